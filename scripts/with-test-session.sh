#!/usr/bin/env bash
# Runs CMD... inside a private D-Bus session with an unlocked gnome-keyring as the Secret
# Service, so that tests reach a real credential store without touching the user's own.
# Exits with CMD's status.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi

if [ -z "${TALVIO_TEST_SESSION_INNER:-}" ]; then
  exec dbus-run-session -- env TALVIO_TEST_SESSION_INNER=1 bash "$(readlink -f "$0")" "$@"
fi
unset TALVIO_TEST_SESSION_INNER

keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/talvio-keyring-XXXXXX")
mkdir -m 700 "$keyring_home/run"
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$keyring_home"
}
trap cleanup EXIT

# Unlocking at start creates the default ("login") collection; a daemon started by the bus
# would only have the session collection, and writing to the default one would need a prompt.
printf 'test' | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/.local/share" \
  XDG_RUNTIME_DIR="$keyring_home/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$keyring_home/daemon.env" 2>"$keyring_home/daemon.log" &
daemon=$!

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
ready=""
for _ in $(seq 100); do
  if has_owner; then ready=1; break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-test-session: gnome-keyring-daemon did not start" >&2
  cat "$keyring_home/daemon.log" >&2 || true
  exit 1
fi

# Whatever the daemon asks its clients to know (its control socket, when it prints one).
while IFS= read -r line; do
  case "$line" in
    [A-Z_]*=*) export "${line?}" ;;
  esac
done <"$keyring_home/daemon.env"

# The keyring tests refuse to run (and fail) without it, so they never touch a real keyring.
export TALVIO_TEST_SESSION=1
status=0
"$@" || status=$?
exit "$status"
