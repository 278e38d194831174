#!/usr/bin/env bash
# A whole first run driven over the desktop's accessibility bus only (AT-SPI, as a screen
# reader or voice control drives it): the form filled through the editable-text interface,
# every press and toggle an accessible action, the errors and the new windows and controls
# read from the events, a table of role, name and states checked for every window, and the
# progress bar's value read while the files download. Then the usual outcome: status 0 and
# the application started for the chosen school. screen_reader_driver.py says what driving
# the bus headless takes.
source "$(dirname "$0")/lib.sh"

[ -x /usr/libexec/at-spi-bus-launcher ] || fail "no accessibility bus: at-spi2-core is not installed"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is not installed"

start_display
# The accessibility bus of this session (the test runs inside its own dbus-run-session).
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$E2E_WORK/at-spi.log" 2>&1 &
E2E_PIDS+=($!)

payload=$(make_payload)
start_devserver "$payload"
# lib/modules arrives in 15 pieces over about 2 s: the bar is read partway.
control rules '{"path": "/files/linux/lib/modules", "chunk_size": 20000, "pause_ms": 150}'
home=$E2E_WORK/home
mkdir -p "$home"
secret-tool clear application talvio-updater field user_token 2>/dev/null || true

# The driver listens before the updater starts (Qt sends only the events listened to when
# it starts); it finds the updater by its process id.
/usr/bin/python3 "$TALVIO_SOURCE_DIR/tests/e2e/screen_reader_driver.py" \
  --pid-file "$E2E_WORK/updater.pid" --ready "$E2E_WORK/driver.ready" \
  --devserver "$DEVSERVER" --ca "$E2E_WORK/server/ca.pem" ${TALVIO_A11Y_VERBOSE:+--verbose} \
  >"$E2E_WORK/driver.out" 2>"$E2E_WORK/driver.err" &
driver=$!
E2E_PIDS+=($driver)
wait_for 30 test -s "$E2E_WORK/driver.ready" || fail "the driver did not start"

start_updater reader "$home" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
echo "$UPDATER_PID" >"$E2E_WORK/updater.pid"

status=0
wait "$driver" || status=$?
cat "$E2E_WORK/driver.out"
[ "$status" -eq 0 ] || fail "driven over the accessibility bus: $(cat "$E2E_WORK/driver.err")"
expect_exit reader 0

wait_for 10 test -s "$E2E_WORK/reader.launched" || fail "the application was not started"
grep -qx 'arg=Jean Moulin' "$E2E_WORK/reader.launched" || fail "not started for Jean Moulin"
# The settings validated with "Aucun" were saved.
grep -q '"proxy":2' "$home/.config/Talvio/updater_settings.json" || fail "proxy setting not saved"
[ ! -s "$E2E_WORK/reader.err" ] || fail "standard error: $(cat "$E2E_WORK/reader.err")"
