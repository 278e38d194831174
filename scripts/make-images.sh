#!/usr/bin/env bash
# Renders the program's images from their SVG sources into the PNG files that the build
# embeds (src/resources/*.png). Run it after changing an SVG and commit both.
set -euo pipefail
cd "$(dirname "$0")/../src/resources"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (package librsvg2-bin)" >&2; exit 1; }

# name width height
while read -r name width height; do
  rsvg-convert --width "$width" --height "$height" --format png --output "$name.png" "$name.svg"
  echo "$name.png: ${width}x${height}"
done <<'LIST'
app_icon 256 256
settings 163 163
logo 555 193
signout 512 512
LIST
