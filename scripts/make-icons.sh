#!/usr/bin/env bash
# Renders the application icon (src/resources/app_icon.svg) at the hicolor theme sizes into
# data/icons/, installed by `cmake --install`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for size in 16 24 32 48 64 128 256; do
  dir=$root/data/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" "$root/src/resources/app_icon.svg" -o "$dir/talvio-updater.png"
done
mkdir -p "$root/data/icons/hicolor/scalable/apps"
cp "$root/src/resources/app_icon.svg" "$root/data/icons/hicolor/scalable/apps/talvio-updater.svg"
