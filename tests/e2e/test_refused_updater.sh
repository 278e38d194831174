#!/usr/bin/env bash
# The service refuses this updater: the message window is the only window; closing it with the
# window manager ends the run with status 0, and nothing but "check" was asked. The window's
# frame is centred on the screen.
source "$(dirname "$0")/lib.sh"

start_display
payload=$(make_payload)
start_devserver "$payload"
control rules '{"path": "/api/check", "status": 400, "body": "Outdated client"}'
home=$E2E_WORK/home
mkdir -p "$home"

start_updater refused "$home"
win=$(find_window "^Talvio - Message$") || fail "no message window"
screenshot refused-message
expect_centred_frame "$win"
wmctrl -c "Talvio - Message" || xdotool key --window "$win" alt+F4
expect_exit refused 0
expect_lines "$E2E_WORK/refused.out" "HTTP client initialised" "Check updater validity"
paths=$(requests_sent |
  python3 -c 'import json,sys; print(" ".join(x["path"] for x in json.load(sys.stdin)))')
[ "$paths" = "/api/check" ] || fail "requests sent: $paths"
