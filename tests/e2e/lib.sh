# Shared helpers of the end-to-end tests: a real X server with a window manager, the devserver
# on the port the test build of the updater talks to, a payload whose bin/java records how it
# was started, and the updater binary run from outside.
set -euo pipefail
: "${TALVIO_BINARY_DIR:?}" "${TALVIO_SOURCE_DIR:?}" "${TALVIO_TEST_SERVICE_PORT:?}"
# The port is fixed: a second suite on the same machine (another build, another checkout)
# waits for the port rather than meeting the other's devserver. ctest keeps one suite's own
# end-to-end tests apart.
# The lock is held by flock itself (-o), so no process the test starts inherits it.
if [ -z "${TALVIO_E2E_PORT_HELD:-}" ]; then
  exec flock -o -w 540 "/tmp/talvio-e2e-port-$TALVIO_TEST_SERVICE_PORT.lock" \
    env TALVIO_E2E_PORT_HELD=1 bash "$0" "$@"
fi
E2E_WORK=$(mktemp -d /tmp/talvio-e2e-XXXXXX)
E2E_PIDS=()
E2E_SHOTS=$TALVIO_BINARY_DIR/screenshots/e2e
mkdir -p "$E2E_SHOTS"
source "$TALVIO_SOURCE_DIR/scripts/x-display.sh"

# A failed test's work directory is kept, with what the devserver received, for a look later.
e2e_cleanup() {
  local status=$? pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -eq 0 ]; then
    rm -rf "$E2E_WORK"
  else
    echo "the test's work directory is kept: $E2E_WORK" >&2
  fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -display "$DISPLAY" -window root "$E2E_SHOTS/failure-$(basename "$0" .sh).png" 2>/dev/null || true
  [ -n "${DEVSERVER:-}" ] && requests_sent >"$E2E_WORK/requests.json" 2>/dev/null || true
  for f in "$E2E_WORK"/*.out "$E2E_WORK"/*.err; do
    [ -f "$f" ] && { echo "--- $f"; tail -50 "$f"; } >&2
  done
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

start_display() {
  start_x_display "$E2E_WORK" E2E_PIDS || fail "no X display"
}

# A payload of a few files whose bin/java writes its arguments, one per line, and its working
# directory to $TALVIO_E2E_RECORD (inherited through the environment), and the numbers of the
# descriptors it was started with to $TALVIO_E2E_RECORD.fds, on one line.
make_payload() {
  local dir=$E2E_WORK/payload
  mkdir -p "$dir/bin" "$dir/lib/app" "$dir/conf"
  cat >"$dir/bin/java" <<'JAVA'
#!/bin/sh
# ls inherits what this shell was given; the descriptor it reads the directory with is left out.
LC_ALL=C ls -l /proc/self/fd |
  awk '$(NF - 1) == "->" && $NF !~ "^/proc/[0-9]+/fd$" { print $(NF - 2) }' |
  sort -n | tr '\n' ' ' > "$TALVIO_E2E_RECORD.fds"
{ echo "cwd=$(pwd)"; for a in "$@"; do echo "arg=$a"; done; } > "$TALVIO_E2E_RECORD.part"
mv "$TALVIO_E2E_RECORD.part" "$TALVIO_E2E_RECORD"
JAVA
  head -c 300000 /dev/urandom >"$dir/lib/modules"
  head -c 5000 /dev/urandom >"$dir/lib/app/talvio.jar"
  printf 'locale=fr\n' >"$dir/conf/app.properties"
  echo "$dir"
}

start_devserver() {
  local payload=$1
  "$TALVIO_BINARY_DIR/tools/talvio-devserver" --state-dir "$E2E_WORK/server" \
    --port "$TALVIO_TEST_SERVICE_PORT" --payload "$payload" >"$E2E_WORK/devserver.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 30 grep -q "listening on" "$E2E_WORK/devserver.log" || fail "devserver did not start"
  DEVSERVER=https://127.0.0.1:$TALVIO_TEST_SERVICE_PORT
}

# POSTs a JSON body to a control route of the devserver.
control() {
  curl -sS --fail --cacert "$E2E_WORK/server/ca.pem" -X POST -H 'content-type: application/json' \
    --data "$2" "$DEVSERVER/_control/$1" >/dev/null
}

# The requests the devserver has received since it started or was last reset, as JSON.
requests_sent() {
  curl -sS --fail --cacert "$E2E_WORK/server/ca.pem" "$DEVSERVER/_control/requests"
}

# Starts the test build of the updater in the background with a clean environment.
# Sets UPDATER_PID; its output goes to $E2E_WORK/NAME.out and .err.
start_updater() {
  local name=$1 home=$2; shift 2
  mkdir -p -m 700 "$E2E_WORK/runtime"
  env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:?a session bus is needed}" \
    XDG_RUNTIME_DIR="$E2E_WORK/runtime" SSL_CERT_FILE="$E2E_WORK/server/ca.pem" \
    TALVIO_E2E_RECORD="$E2E_WORK/$name.launched" QT_QPA_PLATFORM=xcb "$@" \
    "$TALVIO_BINARY_DIR/src/talvio-updater-dev" >"$E2E_WORK/$name.out" 2>"$E2E_WORK/$name.err" &
  UPDATER_PID=$!
  E2E_PIDS+=($UPDATER_PID)
}

# Waits for the updater to end; fails unless its status is $2.
expect_exit() {
  local name=$1 want=$2 waited=0
  while kill -0 "$UPDATER_PID" 2>/dev/null; do
    [ $waited -lt 600 ] || fail "$name: the updater did not end"
    sleep 0.1; waited=$((waited + 1))
  done
  local status=0
  wait "$UPDATER_PID" || status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, expected $want"
}

# The id of the visible window whose title matches the regular expression $1 (ASCII only:
# the X title properties are not matched reliably beyond it).
find_window() {
  # A search that meets a window being destroyed fails with BadWindow: search again.
  local id="" end=$((SECONDS + 30))
  while [ -z "$id" ] && [ $SECONDS -lt $end ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
    [ -n "$id" ] || sleep 0.1
  done
  [ -n "$id" ] || return 1
  sleep 0.3  # let the window map and take focus before keys are sent
  echo "$id"
}

# Fails unless the frame of window $1, decorations included, sits in the middle of the work
# area (to the pixel: an odd remainder goes right or down).
expect_centred_frame() {
  local win=$1 x y w h left right top bottom wx wy ww wh _
  wait_for 10 sh -c "xprop -id $win _NET_FRAME_EXTENTS | grep -q '='" || fail "window $win has no frame extents"
  sleep 0.5  # a correction of the position, if any, is done
  read -r x y w h < <(xwininfo -id "$win" |
    awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /^ *Width/ {w=$NF} /^ *Height/ {h=$NF} END {print x, y, w, h}')
  read -r left right top bottom < <(xprop -id "$win" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  # One work area per desktop: the first is the current one here.
  read -r wx wy ww wh _ < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g')
  [[ "$x $y $w $h $left $right $top $bottom $wx $wy $ww $wh" =~ ^-?[0-9]+( -?[0-9]+){11}$ ]] ||
    fail "cannot read the geometry of window $win"
  local fx=$((x - left)) fy=$((y - top)) fw=$((w + left + right)) fh=$((h + top + bottom))
  local want_x=$((wx + (ww - fw) / 2)) want_y=$((wy + (wh - fh) / 2))
  [ "$fx,$fy" = "$want_x,$want_y" ] ||
    fail "frame ${fw}x${fh} at $fx,$fy (client ${w}x${h} at $x,$y, extents $left $right $top $bottom); centred it is at $want_x,$want_y"
}

screenshot() {
  import -display "$DISPLAY" -window root "$E2E_SHOTS/$1.png" 2>/dev/null || true
}

# Standard output without the synchronisation's numbered lines.
main_lines() {
  grep -v -E '^(\[ *[0-9]+/[0-9]+\] |          (Downloaded to|Deleted))' "$1" || true
}

expect_lines() {
  local file=$1; shift
  local want got
  want=$(printf '%s\n' "$@")
  got=$(main_lines "$file")
  [ "$got" = "$want" ] || fail "standard output of $(basename "$file"):
--- expected
$want
--- got
$got"
}

# The sign-ins (get_schools with a user's credentials) the devserver has answered, one line
# each: the username and password they carried.
sign_ins_answered() {
  requests_sent | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r["path"] == "/api/get_schools" and r["sent"] > 0:
        body = json.loads(r["body"] or "null")
        if isinstance(body, dict) and body.get("authType") == "connect":
            print(body.get("username"), body.get("password"))'
}

# From the login window to the downloading window: types ana's credentials, presses Valider
# (focus starts in the identifier input; Tab follows reading order), waits for the sign-in's
# answer, then chooses the first school. The keys go one keysym each: xdotool's "type" lost
# the password's "-" now and then on a busy machine.
sign_in_and_choose_school() {
  local win before n
  win=$(find_window "^Talvio - Connectez-vous") || fail "no login window"
  screenshot "$1-login"
  before=$(sign_ins_answered | wc -l)
  xdotool key --window "$win" --delay 20 a n a Tab t a l v i o minus a n a
  xdotool key --window "$win" Tab Tab Tab Tab space   # Cliquez ici, ?, Créer un compte, Valider
  # The sign-in goes through proxies and a busy machine: its answer is waited for as long as
  # the updater runs (up to 300 s), and the school choice window follows it.
  local end=$((SECONDS + 300))
  until n=$(sign_ins_answered | wc -l) && [ "$n" -gt "$before" ]; do
    kill -0 "$UPDATER_PID" 2>/dev/null || fail "$1: the updater ended before its sign-in was answered"
    [ $SECONDS -lt $end ] || fail "$1: no sign-in answered within 300 s: $(requests_sent)"
    sleep 0.2
  done
  [ "$(sign_ins_answered | tail -1)" = "ana talvio-ana" ] ||
    fail "$1: the sign-in carried '$(sign_ins_answered | tail -1)', not the keys typed"
  choose_second_school "$1"
}

choose_second_school() {
  local win
  win=$(find_window "^Talvio - Choix de l") || fail "no school choice window"
  screenshot "$1-school"
  xdotool key --window "$win" Tab Tab space   # from "Ce n'est pas moi": Victor Hugo, Jean Moulin
}
