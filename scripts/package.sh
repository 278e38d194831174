#!/usr/bin/env bash
# Builds the Debian package: a Release build of the updater with Debian's hardening flags
# (from dpkg-buildflags), then CPack. Prints the path of the .deb on its last line.
# usage: scripts/package.sh BUILD_DIR [CMAKE_ARG...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/package.sh BUILD_DIR [CMAKE_ARG...]}
shift
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake's Release flags choose the optimisation; no debug information is packaged.
export DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIO_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
rm -f "$build"/talvio-updater_*.deb
cmake --build "$build" -j"$(nproc)" --target package >&2
deb=$(ls "$build"/talvio-updater_*.deb)
echo "$deb"
