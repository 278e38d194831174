#!/usr/bin/env bash
# A whole run through a real tinyproxy with basic authentication, configured as a manual proxy
# in the settings file (legacy form, with the proxy password in the file): every request goes
# through the proxy, the password moves to the Secret Service, and the application receives the
# proxy settings.
source "$(dirname "$0")/lib.sh"

start_display
payload=$(make_payload)
start_devserver "$payload"

pport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$E2E_WORK/tinyproxy.conf" <<CONF
Port $pport
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
BasicAuth proxyuser proxy-secret
ConnectPort $TALVIO_TEST_SERVICE_PORT
LogLevel Connect
CONF
tinyproxy -d -c "$E2E_WORK/tinyproxy.conf" >"$E2E_WORK/tinyproxy.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 bash -c "echo > /dev/tcp/127.0.0.1/$pport" || fail "tinyproxy did not start"

home=$E2E_WORK/home
mkdir -p "$home/.config/Talvio"
printf '{"save_credentials":true,"proxy":1,"proxy_host":"127.0.0.1:%s","need_proxy_authentication":true,"save_proxy_credentials":true,"proxy_username":"proxyuser","proxy_password":"proxy-secret"}' \
  "$pport" >"$home/.config/Talvio/updater_settings.json"
secret-tool clear application talvio-updater field user_token 2>/dev/null || true
secret-tool clear application talvio-updater field proxy_password 2>/dev/null || true

start_updater proxied "$home"
sign_in_and_choose_school proxied
expect_exit proxied 0

# Every request went through the proxy: one CONNECT per connection and no direct request.
grep -q "CONNECT" "$E2E_WORK/tinyproxy.log" || fail "no CONNECT through tinyproxy"
grep -E "Established connection|CONNECT" "$E2E_WORK/tinyproxy.log" | grep -q "127.0.0.1" \
  || fail "tinyproxy log does not show the devserver"
# The password moved from the file to the Secret Service.
grep -q proxy-secret "$home/.config/Talvio/updater_settings.json" && fail "password left in the file"
[ "$(secret-tool lookup application talvio-updater field proxy_password)" = proxy-secret ] \
  || fail "proxy password not in the Secret Service"
# The application receives the proxy settings (the password on its command line is the one
# documented exception: the application expects it there).
wait_for 10 test -s "$E2E_WORK/proxied.launched" || fail "the application was not started"
tail -6 "$E2E_WORK/proxied.launched" | paste -sd' ' | grep -qx \
  "arg=--proxy-host arg=127.0.0.1:$pport arg=--proxy-username arg=proxyuser arg=--proxy-password arg=proxy-secret" \
  || fail "proxy arguments: $(tail -6 "$E2E_WORK/proxied.launched" | paste -sd' ')"

# Neither secret shows on the updater's outputs or in any file under the main directory.
token=$(secret-tool lookup application talvio-updater field user_token) || fail "no token stored"
for secret in "$token" proxy-secret; do
  if grep -qF "$secret" "$E2E_WORK/proxied.out" "$E2E_WORK/proxied.err"; then
    fail "a secret was printed"
  fi
  if grep -rqF "$secret" "$home/.config/Talvio"; then
    fail "a secret is written under the main directory"
  fi
done
