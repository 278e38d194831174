#!/usr/bin/env bash
# The user closes the downloading window in the middle of a download: the run ends at once
# with status 0, the application is not started, and no file is left half written.
source "$(dirname "$0")/lib.sh"

start_display
payload=$(make_payload)
start_devserver "$payload"
# lib/modules arrives slowly: about 30 s in pieces of 10 kB.
control rules '{"path": "/files/linux/lib/modules", "chunk_size": 10000, "pause_ms": 1000}'
home=$E2E_WORK/home
mkdir -p "$home"

# A French desktop: the numbers keep their point whatever the locale.
start_updater closed "$home" LANG=fr_FR.UTF-8
sign_in_and_choose_school closed
win=$(find_window "^Talvio - Mise") || fail "no downloading window"
wait_for 30 grep -q "Downloading lib/modules" "$E2E_WORK/closed.out" || fail "no slow download"
sleep 1
screenshot closed-downloading
# The progress shows in the title while the download goes on: partway, two decimals.
title=$(xdotool getwindowname "$win")
pct=$(printf '%s' "$title" | sed -n 's/^Talvio - Mise à jour \([0-9]*\.[0-9][0-9]\)%$/\1/p')
[ -n "$pct" ] || fail "downloading window title: $title"
python3 -c "import sys; sys.exit(0 if 0 < float('$pct') < 100 else 1)" || fail "progress $pct% in the title"
wmctrl -i -c "$(printf '0x%x' "$win")"
expect_exit closed 0

[ ! -e "$E2E_WORK/closed.launched" ] || fail "the application was started"
grep -q "Starting software" "$E2E_WORK/closed.out" && fail "the launch banner was written"
[ ! -e "$home/.local/share/Talvio/lib/modules" ] || fail "a half-received file was written"
[ ! -s "$E2E_WORK/closed.err" ] || fail "standard error: $(cat "$E2E_WORK/closed.err")"
