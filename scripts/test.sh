#!/usr/bin/env bash
# Runs every test of a build tree inside a private session bus with an unlocked gnome-keyring.
# Tests start the services they need themselves (devserver, tinyproxy, Xvfb).
# usage: scripts/test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# No display of the caller's leaks into the tests: GUI tests use offscreen or their own Xvfb.
unset DISPLAY WAYLAND_DISPLAY
"$root/scripts/with-test-session.sh" \
  ctest --test-dir "$build" --output-on-failure --timeout 900 -j2
