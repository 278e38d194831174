#!/usr/bin/env bash
# The whole run from outside: a first run from an empty HOME (login, school, download, launch),
# then a second run with the stored token (school choice first, nothing downloaded, launch).
source "$(dirname "$0")/lib.sh"

start_display
payload=$(make_payload)
start_devserver "$payload"
home=$E2E_WORK/home
mkdir -p "$home"
secret-tool clear application talvio-updater field user_token 2>/dev/null || true

# --- first run
start_updater first "$home"
sign_in_and_choose_school first
expect_exit first 0

expect_lines "$E2E_WORK/first.out" \
  "HTTP client initialised" "Check updater validity" "Trying refresh user token" \
  "Refresh token is invalid or doesn't exist, opening login window" \
  "Correct credentials" "Saving settings..." "Saving settings..." \
  "*************************" "*** Starting software ***" "*************************"
files=$(find "$payload" -type f | wc -l)
[ "$(grep -c '^\[.*\] Downloading ' "$E2E_WORK/first.out")" -eq "$files" ] \
  || fail "first run did not download every file"
[ ! -s "$E2E_WORK/first.err" ] || fail "first run wrote on standard error"

# The synchronised tree equals the payload, every file 0755.
(cd "$payload" && find . -type f | sort) >"$E2E_WORK/want.list"
(cd "$home/.local/share/Talvio" && find . -type f | sort) >"$E2E_WORK/got.list"
diff "$E2E_WORK/want.list" "$E2E_WORK/got.list" || fail "synchronised tree differs"
while read -r f; do
  cmp -s "$payload/$f" "$home/.local/share/Talvio/$f" || fail "$f differs"
  [ "$(stat -c %a "$home/.local/share/Talvio/$f")" = 755 ] || fail "$f is not 0755"
done <"$E2E_WORK/want.list"

# The launched command line and working directory.
wait_for 10 test -s "$E2E_WORK/first.launched" || fail "the application was not started"
school=$(requests_sent |
  python3 -c 'import json,sys; r=[x for x in json.load(sys.stdin) if x["path"]=="/api/connect"]; print(json.loads(r[-1]["body"])["schoolId"])')
[ "$school" = 12 ] || fail "the second school listed is Jean Moulin (12), not $school"
# Every argument, each whole: spaces and accents included; no proxy argument (automatic proxy).
want_args="cwd=$home/.config/Talvio
arg=--add-exports
arg=javafx.graphics/com.sun.glass.ui=fr.talvio
arg=-Djavafx.preloader=fr.talvio.graphic.AppPreloader
arg=-m
arg=fr.talvio/fr.talvio.Main
arg=--user-id
arg=42
arg=--school-id
arg=12
arg=--first-name
arg=Ana
arg=--last-name
arg=Martin
arg=--username
arg=ana
arg=--email
arg=ana.martin@example.org
arg=--school-name
arg=Jean Moulin
arg=--school-type
arg=MIDDLE_SCHOOL
arg=--address
arg=3 avenue de la Libération, Grenoble"
got_args=$(cat "$E2E_WORK/first.launched")
[ "$got_args" = "$want_args" ] || fail "launch: expected
$want_args
got
$got_args"
# Standard input, output and error only: no connection or pipe of the updater.
fds=$(cat "$E2E_WORK/first.launched.fds")
[ "$fds" = "0 1 2 " ] || fail "the application inherited the descriptors $fds"

# The settings file: the defaults, no token; the token is in the Secret Service.
want='{"save_credentials":true,"proxy":0,"proxy_host":"","need_proxy_authentication":false,"save_proxy_credentials":true,"proxy_username":""}'
[ "$(cat "$home/.config/Talvio/updater_settings.json")" = "$want" ] || fail "settings file bytes"
token=$(secret-tool lookup application talvio-updater field user_token) || fail "no token stored"
[ -n "$token" ] || fail "empty token stored"
grep -rqF "$token" "$home" && fail "the token is written under HOME"

# --- second run: the stored token signs in again; nothing is downloaded.
start_updater second "$home"
# The refresh's answer is taken over before the school choice shows: a new token is stored.
find_window "^Talvio - Choix de l" >/dev/null || fail "second run: no school choice window"
refreshed=$(secret-tool lookup application talvio-updater field user_token) || fail "token lost"
[ -n "$refreshed" ] && [ "$refreshed" != "$token" ] || fail "the refresh did not store its new token"
choose_second_school second
expect_exit second 0
expect_lines "$E2E_WORK/second.out" \
  "HTTP client initialised" "Check updater validity" "Trying refresh user token" \
  "Refresh token is valid, let's choice school" "Saving settings..." "Saving settings..." \
  "*************************" "*** Starting software ***" "*************************"
grep -q '] Downloading ' "$E2E_WORK/second.out" && fail "second run downloaded"
wait_for 10 test -s "$E2E_WORK/second.launched" || fail "the application was not started again"
