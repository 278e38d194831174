#!/usr/bin/env bash
# What a blind pupil hears: the real screen reader (Orca) on the test's own display and
# accessibility bus, speaking French through a private speech-dispatcher into a null sound
# device, and the updater driven with real keystrokes. orca_walk.py holds the table of steps:
# the words each must speak, and a typed password's characters, which none may speak.
source "$(dirname "$0")/lib.sh"

for tool in orca speech-dispatcher spd-say; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x /usr/lib/speech-dispatcher-modules/sd_espeak-ng ] || fail "speech-dispatcher-espeak-ng is not installed"
[ -x /usr/libexec/at-spi-bus-launcher ] || fail "no accessibility bus: at-spi2-core is not installed"
locale -a | grep -qx 'fr_FR.utf8' || fail "the fr_FR.UTF-8 locale is not generated"

start_display
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$E2E_WORK/at-spi.log" 2>&1 &
E2E_PIDS+=($!)

# Orca, speech-dispatcher and the updater share a home of their own and a French desktop.
home=$E2E_WORK/home
mkdir -p "$home" -m 700 "$E2E_WORK/runtime" "$E2E_WORK/speechd/modules" "$E2E_WORK/orca-prefs"
export HOME=$home XDG_RUNTIME_DIR=$E2E_WORK/runtime LANG=fr_FR.UTF-8 LANGUAGE=fr
echo 'pcm.!default { type null }' >"$home/.asoundrc"
cp /etc/speech-dispatcher/modules/espeak-ng.conf "$E2E_WORK/speechd/modules/"
cat >"$E2E_WORK/speechd/speechd.conf" <<CONF
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultModule espeak-ng
DefaultLanguage "fr"
AudioOutputMethod "alsa"
LogDir "$E2E_WORK/speechd"
CONF
# Started here rather than by Orca: with no sound device, Orca's own start of it can hang.
speech-dispatcher -s -t 0 -C "$E2E_WORK/speechd" >"$E2E_WORK/speechd.out" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 test -S "$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock" || fail "speech-dispatcher did not start"
timeout 20 spd-say -w -l fr "essai" || fail "speech-dispatcher does not speak"

# Before the updater: Qt sees a screen reader at start and publishes its windows.
/usr/bin/python3 "$TALVIO_SOURCE_DIR/tests/e2e/orca_run.py" "$E2E_WORK/orca.log" \
  -u "$E2E_WORK/orca-prefs" --disable=braille-monitor --disable=braille \
  >"$E2E_WORK/screen-reader.out" 2>"$E2E_WORK/screen-reader.err" &
E2E_PIDS+=($!)
wait_for 30 grep -q "SPEECH OUTPUT" "$E2E_WORK/orca.log" || fail "Orca did not start"
# Qt asks the accessibility bus once, at its start, whether a screen reader runs: Orca's first
# words may come before it has said so, on a loaded machine.
a11y_enabled() {
  /usr/bin/python3 -c '
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
answer = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", ("org.a11y.Status", "IsEnabled")), None, 0, 2000, None)
raise SystemExit(0 if answer.unpack()[0] else 1)' 2>/dev/null
}
wait_for 30 a11y_enabled || fail "Orca did not turn the accessibility bus on"

payload=$(make_payload)
start_devserver "$payload"
secret-tool clear application talvio-updater field user_token 2>/dev/null || true
# Refused once as outdated: the walk begins in the message window.
control rules '{"path": "/api/check", "status": 400, "body": "Outdated client", "times": 1}'
# The largest file of the download comes in pieces, over about five seconds.
control rules '{"path": "/files/linux/lib/modules", "chunk_size": 20000, "pause_ms": 300}'
# The third waits for the walk's step.
control rules '{"path": "/files/linux/lib/app/talvio.jar", "step": true}'
start_updater orca "$home" LANG=fr_FR.UTF-8 LANGUAGE=fr

status=0
/usr/bin/python3 "$TALVIO_SOURCE_DIR/tests/e2e/orca_walk.py" "$E2E_WORK/orca.log" \
  "$DEVSERVER" "$E2E_WORK/server/ca.pem" >"$E2E_WORK/walk.out" 2>&1 || status=$?
cat "$E2E_WORK/walk.out"
[ "$status" -eq 0 ] || fail "what Orca said differs from the table"
