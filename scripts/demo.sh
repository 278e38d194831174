#!/usr/bin/env bash
# Runs the updater against the development web service and the sample application.
# usage: scripts/demo.sh BUILD_DIR [updater arguments, e.g. --debug]
set -euo pipefail
build=$(cd "$1" && pwd); shift
root=$(cd "$(dirname "$0")/.." && pwd)
state=${XDG_CACHE_HOME:-$HOME/.cache}/talvio-demo
mkdir -p "$state"

# Without a desktop session, run inside a private session bus with its own Secret Service,
# whose keyring lives with the demo's state.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${TALVIO_DEMO_SESSION:-}" ]; then
  exec dbus-run-session -- env TALVIO_DEMO_SESSION=1 "$0" "$build" "$@"
fi
if [ -n "${TALVIO_DEMO_SESSION:-}" ]; then
  mkdir -p "$state/keyring"
  eval "$(printf demo | HOME=$state/keyring XDG_DATA_HOME=$state/keyring \
    gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
fi

port=$(sed -n 's/^TALVIO_TEST_SERVICE_PORT:STRING=//p' "$build/CMakeCache.txt")
echo "Preparing the sample application (a Java runtime image made with jlink)..."
"$root/scripts/make-payload.sh" "$state/payload"

"$build/tools/talvio-devserver" --state-dir "$state/server" --port "$port" \
  --payload "$state/payload" > "$state/devserver.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "listening on" "$state/devserver.log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$state/devserver.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$state/devserver.log" || { echo "devserver did not start" >&2; exit 1; }
echo "Development web service on https://127.0.0.1:$port/ (accounts: $state/server/accounts.json)"

# The updater trusts the devserver's throwaway CA through SSL_CERT_FILE.
export SSL_CERT_FILE=$state/server/ca.pem
updater=("$build/src/talvio-updater-dev" "$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing will be visible)."
  xvfb-run -a -s "-screen 0 1280x1024x24" "${updater[@]}"
else
  "${updater[@]}"
fi
