#!/usr/bin/env bash
# The whole run on a Wayland compositor, with no X server at all: weston's headless backend,
# the Qt Wayland platform, the windows driven over the accessibility bus (weston headless has no
# input devices to send keys or clicks through). The login window opens, the sign-in and the
# school choice go through, the application is started, and the program's own closing of its
# last window ends the run with status 0. A compositor places windows itself: the request to
# centre each window is one Wayland ignores.
source "$(dirname "$0")/lib.sh"
unset DISPLAY
command -v weston >/dev/null || fail "weston is not installed"
[ -x /usr/libexec/at-spi-bus-launcher ] || fail "no accessibility bus: at-spi2-core is not installed"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is not installed"

runtime=$E2E_WORK/runtime
mkdir -p -m 700 "$runtime"
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=wl-talvio --idle-time=0 \
  --width=1280 --height=1024 >"$E2E_WORK/weston.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 test -S "$runtime/wl-talvio" || fail "weston did not start"

# The accessibility bus of this session; Qt publishes on it when told to.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$E2E_WORK/atspi.log" 2>&1 &
E2E_PIDS+=($!)

payload=$(make_payload)
start_devserver "$payload"
home=$E2E_WORK/home
mkdir -p "$home"
secret-tool clear application talvio-updater field user_token 2>/dev/null || true

env -i PATH=/usr/bin:/bin HOME="$home" \
  DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:?a session bus is needed}" \
  XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=wl-talvio QT_QPA_PLATFORM=wayland \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 SSL_CERT_FILE="$E2E_WORK/server/ca.pem" \
  TALVIO_E2E_RECORD="$E2E_WORK/wayland.launched" \
  "$TALVIO_BINARY_DIR/src/talvio-updater-dev" >"$E2E_WORK/wayland.out" 2>"$E2E_WORK/wayland.err" &
UPDATER_PID=$!
E2E_PIDS+=($UPDATER_PID)

/usr/bin/python3 "$TALVIO_SOURCE_DIR/tests/e2e/wayland_driver.py" "$UPDATER_PID" \
  "window=Talvio - Connectez-vous" \
  "text=Identifiant / Email=ana" "text=Mot de passe=talvio-ana" "press=Valider" \
  "window=Talvio - Choix de l" "press=Collège Jean Moulin" \
  >"$E2E_WORK/driver.out" 2>"$E2E_WORK/driver.err" || fail "driving the windows: $(cat "$E2E_WORK/driver.err")"
expect_exit wayland 0

expect_lines "$E2E_WORK/wayland.out" \
  "HTTP client initialised" "Check updater validity" "Trying refresh user token" \
  "Refresh token is invalid or doesn't exist, opening login window" \
  "Correct credentials" "Saving settings..." "Saving settings..." \
  "*************************" "*** Starting software ***" "*************************"
wait_for 10 test -s "$E2E_WORK/wayland.launched" || fail "the application was not started"
grep -qx "arg=Jean Moulin" "$E2E_WORK/wayland.launched" || fail "launched for another school"
# Qt's Wayland platform, not a fall-back: no X display existed, and it would have said so.
[ ! -s "$E2E_WORK/wayland.err" ] || fail "standard error: $(cat "$E2E_WORK/wayland.err")"
