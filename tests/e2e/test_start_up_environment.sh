#!/usr/bin/env bash
# Start-up in a broken environment, from outside: the program's own fatal stop, never a death
# by signal or the toolkit's abort.
source "$(dirname "$0")/lib.sh"
updater=$TALVIO_BINARY_DIR/src/talvio-updater-dev

# --- Standard error read by nobody. The data directory cannot be created, so the stop comes
# before any library that might ignore SIGPIPE has been used: the report fails to be written,
# and the run still ends with the fatal stop's status rather than killed by SIGPIPE.
home=$E2E_WORK/pipe-home
mkdir -p "$home/.local"
echo x >"$home/.local/share"
status=$(python3 - "$updater" "$home" <<'EOF'
import os, subprocess, sys
reader, writer = os.pipe()
os.close(reader)
run = subprocess.run([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=writer, env={"PATH": "/usr/bin:/bin", "HOME": sys.argv[2]},
                     timeout=60)
print(run.returncode)
EOF
)
[ "$status" = 1 ] || fail "with standard error closed: status $status (negative: killed by that signal)"

# --- Standard descriptors closed at start. Inside the updater each one is /dev/null, never a
# file or socket that it opened later (the settings file, libcurl's socket pair), into which its
# lines would go. A manual proxy where nothing listens fails the check at once; the message
# window then stays up, offscreen, while the descriptors are read.
home=$E2E_WORK/closed-home
mkdir -p "$home/.config/Talvio" "$E2E_WORK/closed-runtime"
chmod 700 "$E2E_WORK/closed-runtime"
printf '{"proxy":1,"proxy_host":"127.0.0.1:1"}' >"$home/.config/Talvio/updater_settings.json"
closed_env=(env -i PATH=/usr/bin:/bin HOME="$home" QT_QPA_PLATFORM=offscreen
  XDG_RUNTIME_DIR="$E2E_WORK/closed-runtime")
descriptors_are_null() {  # pid, then the descriptors that must be /dev/null
  local pid=$1 fd target; shift
  for fd in "$@"; do
    target=$(readlink "/proc/$pid/fd/$fd") || target="(closed)"
    [ "$target" = /dev/null ] || fail "started with descriptor $fd closed, it is now $target"
  done
}
"${closed_env[@]}" "$updater" <&- >&- 2>"$E2E_WORK/closed.err" &
pid=$!
E2E_PIDS+=($pid)
wait_for 60 grep -q "Failed to send a request" "$E2E_WORK/closed.err" ||
  fail "with input and output closed, the check did not fail as expected"
descriptors_are_null "$pid" 0 1
kill "$pid"
"${closed_env[@]}" "$updater" <&- >"$E2E_WORK/closed.out" 2>&- &
pid=$!
E2E_PIDS+=($pid)
wait_for 60 grep -q "Check updater validity" "$E2E_WORK/closed.out" ||
  fail "with input and error closed, no check"
descriptors_are_null "$pid" 0 2
kill "$pid"
[ "$(cat "$home/.config/Talvio/updater_settings.json")" = '{"proxy":1,"proxy_host":"127.0.0.1:1"}' ] ||
  fail "the settings file changed: $(cat "$home/.config/Talvio/updater_settings.json")"

# --- An X display that answers, but no xcb platform plugin. The plugin directory is replaced,
# in a mount namespace of the updater's own, by a copy without the xcb plugin, so that neither
# the program nor Qt can find it.
start_display
plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS)/platforms
[ -f "$plugins/libqxcb.so" ] || fail "no xcb platform plugin in $plugins"
copy=$E2E_WORK/platforms
mkdir -p "$copy"
for f in "$plugins"/*.so; do
  [ "$(basename "$f")" = libqxcb.so ] || cp "$f" "$copy/"
done
home=$E2E_WORK/xcb-home
mkdir -p "$home" "$E2E_WORK/runtime"
chmod 700 "$E2E_WORK/runtime"
namespace=(unshare --mount)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount)
status=0
"${namespace[@]}" sh -c 'mount --bind "$1" "$2" && [ ! -e "$2/libqxcb.so" ] && shift 2 && exec "$@"' \
  hide "$copy" "$plugins" \
  env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$E2E_WORK/runtime" \
  DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:?a session bus is needed}" \
  timeout 120 "$updater" >"$E2E_WORK/xcb.out" 2>"$E2E_WORK/xcb.err" || status=$?
[ "$status" = 1 ] || fail "without the xcb plugin: status $status"
last=$(tail -1 "$E2E_WORK/xcb.err")
[ "$last" = "Failed to run application: the X11 platform plugin (xcb) is not installed" ] ||
  fail "without the xcb plugin, standard error ends with: $last"
grep -q "qt.qpa" "$E2E_WORK/xcb.err" && fail "Qt reported the missing plugin itself"
exit 0
