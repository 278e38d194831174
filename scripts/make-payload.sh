#!/usr/bin/env bash
# Builds the sample application payload: a Java runtime image (jlink) holding the module
# fr.talvio, the shape of the real application (bin/java, lib/modules, ...).
# usage: scripts/make-payload.sh OUT_DIR
set -euo pipefail
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/demo/app
stamp=$out.built-from  # beside the payload: everything inside it is served
want=$(cat "$src"/fr.talvio/module-info.java "$src"/fr.talvio/fr/talvio/*.java | sha1sum | cut -d' ' -f1)
if [ -x "$out/bin/java" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
javac -d "$tmp/mods/fr.talvio" $(find "$src/fr.talvio" -name '*.java')
rm -rf "$out"
jlink --module-path "$tmp/mods" --add-modules fr.talvio --output "$out" \
  --strip-debug --no-header-files --no-man-pages
echo "$want" > "$stamp"
