#!/usr/bin/env bash
# Start-ups that end on the login window: no stored token (only "check" is sent), a stored token
# the service refuses, and a refresh answered 200 with an empty object. In each the stored token
# and the settings file are left exactly as they were, and closing the window ends with status 0.
source "$(dirname "$0")/lib.sh"

start_display
payload=$(make_payload)
start_devserver "$payload"
home=$E2E_WORK/home
settings=$home/.config/Talvio/updater_settings.json
defaults='{"save_credentials":true,"proxy":0,"proxy_host":"","need_proxy_authentication":false,"save_proxy_credentials":true,"proxy_username":""}'

store_token() {
  printf '%s' "$1" | secret-tool store --label="Talvio updater user token" \
    xdg:schema fr.talvio.Updater application talvio-updater field user_token
}

request_log() {
  requests_sent |
    python3 -c 'import json,sys; print("\n".join(x["path"] + " " + x["body"] for x in json.load(sys.stdin)))'
}

# Runs the updater up to its login window, closes it, and checks what was printed and sent.
# $1: name; $2: the stored token ("" for none); $3: a devserver rule ("" for none);
# $4: the requests expected, a line each; then the lines expected on standard output.
login_start() {
  local name=$1 token=$2 rule=$3 want_requests=$4; shift 4
  rm -rf "$home"
  mkdir -p "$(dirname "$settings")"
  printf '%s' "$defaults" >"$settings"
  touch -d '2020-01-01 00:00' "$settings"
  secret-tool clear application talvio-updater field user_token 2>/dev/null || true
  [ -z "$token" ] || store_token "$token"
  control reset '{}'
  [ -z "$rule" ] || control rules "$rule"

  start_updater "$name" "$home"
  find_window "^Talvio - Connectez-vous" >/dev/null || fail "$name: no login window"
  screenshot "$name-login"
  [ "$(request_log)" = "$want_requests" ] || fail "$name: requests sent:
$(request_log)"
  wmctrl -c "Talvio - Connectez-vous"
  expect_exit "$name" 0
  expect_lines "$E2E_WORK/$name.out" "$@"
  [ ! -s "$E2E_WORK/$name.err" ] || fail "$name wrote on standard error"

  [ "$(cat "$settings")" = "$defaults" ] || fail "$name: settings file changed"
  [ "$(stat -c %Y "$settings")" = "$(date -d '2020-01-01 00:00' +%s)" ] || fail "$name: settings file rewritten"
  [ "$(secret-tool lookup application talvio-updater field user_token 2>/dev/null)" = "$token" ] \
    || fail "$name: the stored token changed"
}

refresh_of() { printf '/api/check {"os":"linux"}\n/api/get_schools {"authType":"refresh","userToken":"%s"}' "$1"; }

login_start no-token "" "" '/api/check {"os":"linux"}' \
  "HTTP client initialised" "Check updater validity" "Trying refresh user token" \
  "Refresh token is invalid or doesn't exist, opening login window"

login_start refused-token stale-token "" "$(refresh_of stale-token)" \
  "HTTP client initialised" "Check updater validity" "Trying refresh user token" \
  "Refresh token is invalid or doesn't exist, opening login window"

login_start empty-answer kept-token '{"path": "/api/get_schools", "status": 200, "body": "{}"}' \
  "$(refresh_of kept-token)" \
  "HTTP client initialised" "Check updater validity" "Trying refresh user token" \
  "Refresh token is valid, let's choice school"
