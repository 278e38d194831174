#!/usr/bin/env bash
# Behind a real squid that asks for NTLM only (its ntlm_fake_auth helper runs the real
# handshake and takes any password; squid lets only user names beginning with "pupil" through),
# configured as a manual proxy with authentication. A user it refuses: the connection error's
# window, the reason on standard error, nothing reaches the service. A user it lets through: a
# whole run of 34 files, through one tunnel (one NTLM handshake) per client and thread.
source "$(dirname "$0")/lib.sh"

start_display
payload=$(make_payload)
for i in $(seq 1 30); do printf 'part %s\n' "$i" >"$payload/lib/part$i.txt"; done
start_devserver "$payload"

# As root, squid runs as the "proxy" user: its directory is that user's, outside the private
# work directory.
sq=$(mktemp -d /tmp/talvio-e2e-squid-XXXXXX)
trap 'e2e_cleanup; rm -rf "$sq"' EXIT
run_as=""
if [ "$(id -u)" -eq 0 ]; then
  chown proxy: "$sq"
  run_as="cache_effective_user proxy"
fi
sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$sq/squid.conf" <<CONF
http_port 127.0.0.1:$sport
pid_filename $sq/squid.pid
logformat talvio %Ss/%>Hs %rm %ru %un
access_log stdio:$sq/access.log talvio
cache_log $sq/cache.log
coredump_dir $sq
$run_as
cache deny all
cache_store_log none
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
shutdown_lifetime 0 seconds
auth_param ntlm program /usr/lib/squid/ntlm_fake_auth -S
auth_param ntlm children 2 startup=1
acl user proxy_auth_regex ^pupil
acl CONNECT method CONNECT
acl service_port port $TALVIO_TEST_SERVICE_PORT
http_access deny CONNECT !service_port
http_access deny !user
http_access allow all
CONF
squid -N -n "talvio$sport" -f "$sq/squid.conf" >"$sq/squid.out" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 bash -c "echo > /dev/tcp/127.0.0.1/$sport" ||
  fail "squid did not start: $(cat "$sq/squid.out" "$sq/cache.log" 2>/dev/null)"

# The requests squid saw (the start's readiness check, which sent none, left out).
squid_log() { awk '$2 != "-"' "$sq/access.log"; }

home=$E2E_WORK/home
with_proxy_user() {
  rm -rf "$home"
  mkdir -p "$home/.config/Talvio"
  printf '{"save_credentials":true,"proxy":1,"proxy_host":"127.0.0.1:%s","need_proxy_authentication":true,"save_proxy_credentials":true,"proxy_username":"%s","proxy_password":"secret"}' \
    "$sport" "$1" >"$home/.config/Talvio/updater_settings.json"
  secret-tool clear application talvio-updater field user_token 2>/dev/null || true
  secret-tool clear application talvio-updater field proxy_password 2>/dev/null || true
}

# ---- refused
with_proxy_user intruder
start_updater refused "$home"
find_window "^Talvio - Message$" >/dev/null || fail "refused: no message window"
screenshot ntlm-refused
want="Failed to send a request to $DEVSERVER/api/check: proxy authentication refused (407); the proxy offers: NTLM"
[ "$(cat "$E2E_WORK/refused.err")" = "$want" ] || fail "refused: standard error: $(cat "$E2E_WORK/refused.err")"
wmctrl -c "Talvio - Message"
expect_exit refused 0
[ "$(requests_sent)" = "[]" ] || fail "refused: the service was reached: $(requests_sent)"
# Basic refused, NTLM's challenge, its answer refused: the check was sent once more, no more.
wait_for 10 test "$(squid_log | wc -l)" -ge 3 || fail "refused: squid logged $(squid_log)"
[ "$(squid_log | grep -c 'TCP_DENIED/407 CONNECT')" -eq 3 ] && [ "$(squid_log | wc -l)" -eq 3 ] ||
  fail "refused: squid's log:
$(squid_log)"

# ---- let through
with_proxy_user pupil
: >"$sq/access.log"
start_updater ntlm "$home"
sign_in_and_choose_school ntlm
expect_exit ntlm 0
[ ! -s "$E2E_WORK/ntlm.err" ] || fail "ntlm: standard error: $(cat "$E2E_WORK/ntlm.err")"
for i in 1 30; do
  cmp -s "$payload/lib/part$i.txt" "$home/.local/share/Talvio/lib/part$i.txt" ||
    fail "ntlm: lib/part$i.txt not downloaded"
done
files=$(requests_sent | python3 -c 'import json,sys; print(sum(x["path"].startswith("/files/") for x in json.load(sys.stdin)))')
[ "$files" -eq 34 ] || fail "ntlm: $files files requested"
# squid logs a tunnel when it closes: the updater has ended, so all of them are there soon.
tunnels() { squid_log | grep -c 'TCP_TUNNEL/200 CONNECT' || true; }
wait_for 10 test "$(tunnels)" -ge 3 || true
# One per thread that sends requests, each with its own connections: the blocking client's
# (check, connect), the synchronisation's, and the task pool's workers that ran the sign-in
# (one, or a second one when the pool hands a later task to another of its threads, as it
# does on a loaded machine). Far fewer than the 37 requests.
[ "$(tunnels)" -le 5 ] || fail "ntlm: $(tunnels) tunnels for 37 requests:
$(squid_log)"
squid_log | awk '$1 == "TCP_TUNNEL/200" && $4 !~ /^pupil/ { bad = 1 } END { exit bad }' ||
  fail "ntlm: a tunnel without the user:
$(squid_log)"
