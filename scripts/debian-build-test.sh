#!/usr/bin/env bash
# Builds every target with -DTALVIO_WERROR=ON in a fresh Debian system of another release
# (Debian 13, trixie, by default) and runs there the tests that need no display: the unit,
# integration (devserver, tinyproxy, squid, gnome-keyring) and GUI (Qt offscreen) tests.
#  - The system is made with mmdebstrap (variant apt) and `./run deps`, so the project's own
#    package list is what installs the build and test packages there. It is cached for the day
#    in TALVIO_ROOTFS_CACHE (/var/cache/talvio-install-test by default), keyed by ./run too, and
#    unpacked afresh into memory for every run.
#  - The source tree is mounted read-only; BUILD_DIR (on this machine) holds the build, so a
#    second run only rebuilds what changed.
#  - Everything runs in namespaces of its own: its mounts go with it, its processes end with it
#    (a PID namespace), and the tests' servers listen on a loopback of their own, so they meet
#    no other test run of this machine on their ports.
# Warnings that only an optimised build shows are kept (-O2, as the main build), but no debug
# information is written: it is most of a full build's time and nothing here reads it.
# usage: scripts/debian-build-test.sh BUILD_DIR [SUITE]   (as root; SUITE: trixie by default)
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '== %s (%ss)\n' "$*" "$SECONDS"; }

if [ -n "${TALVIO_BUILD_TEST_INSIDE:-}" ]; then
  # --- inside the namespaces: pid 1, a private mount table, a loopback of our own
  sys=$1 build=$2 tarball=$3
  SECONDS=$4
  ip link set lo up
  # The system takes about 2.5 GB; the rest is the tests' own files, some of them 1.5 GB at
  # once (a class of pupils with large files), many tests at a time on a machine of many cores.
  mount -t tmpfs -o size=12g,mode=755 talvio-build-test "$sys"
  tar -C "$sys" -xf "$tarball"
  mount -t proc proc "$sys/proc"
  mkdir -p "$sys/dev/shm" "$sys/dev/pts" "$sys/src" "$sys/build"
  mount -t tmpfs -o mode=1777 shm "$sys/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$sys/dev/pts"
  mount --bind -o ro "$root_dir" "$sys/src"
  mount --bind "$build" "$sys/build"
  install -d -m 700 "$sys/tmp/runtime"
  step "unpacked"
  exec chroot "$sys" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
    XDG_RUNTIME_DIR=/tmp/runtime CI="${CI:-}" T0=$SECONDS bash -euo pipefail -c '
    SECONDS=$T0
    step() { printf "== %s (%ss)\n" "$*" "$SECONDS"; }
    . /etc/os-release
    step "$PRETTY_NAME: $(c++ --version | head -1)"
    # Every package of the list is there already: this only checks it.
    /src/run deps
    step "build"
    cmake -S /src -B /build -G Ninja -DTALVIO_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
    # The benchmarks are not in "all": build them by name.
    benches=$(ninja -C /build -t targets all | sed -n "s/^\(bench_[a-z_]*\): phony$/\1/p" |
      grep -vx bench_support || true)
    [ -n "$benches" ] || { echo "no benchmark target" >&2; exit 1; }
    cmake --build /build -j"$(nproc)" --target all $benches
    step "tests (no display)"
    /src/scripts/with-test-session.sh ctest --test-dir /build --output-on-failure --timeout 900 \
      -j"$(nproc)" -LE "^e2e$"
    step "done"
  '
fi

build=$(mkdir -p "${1:?usage: scripts/debian-build-test.sh BUILD_DIR [SUITE]}" && cd "$1" && pwd)
suite=${2:-trixie}
cache=${TALVIO_ROOTFS_CACHE:-/var/cache/talvio-install-test}
mirror=${TALVIO_DEBIAN_MIRROR:-}
[ "$(id -u)" -eq 0 ] || fail "the build test needs root (mmdebstrap --mode=root, namespaces, chroot)"
for tool in mmdebstrap unshare ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./run deps installs it)"
done

work=$(mktemp -d /tmp/talvio-build-test-XXXXXX)
ns=""
cleanup() {
  # The namespaces' first process ignores a plain TERM (as any init without a handler for it):
  # unshare is killed outright, and --kill-child takes the namespace's processes with it.
  if [ -n "$ns" ]; then
    kill -KILL "$ns" 2>/dev/null || true
    wait "$ns" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # a time-out still ends the namespaces and removes the work directory

# --- the day's system with the project's packages
mkdir -p "$cache"
options=(--variant=apt --mode=root --format=tar "$suite")
[ -z "$mirror" ] || options+=("$mirror")
key=$(date -u +%Y%m%d)-$({ printf '%s\n' "${options[@]}"; cat "$root_dir/run"; } | sha1sum | cut -c1-12)
tarball=$cache/$suite-build-$key.tar
if [ ! -s "$tarball" ]; then
  step "mmdebstrap ${options[*]} and ./run deps"
  find "$cache" -maxdepth 1 -name "$suite-build-*.tar*" -delete
  # Services that the packages would start (squid) stay down: the tests start their own.
  mmdebstrap --quiet "${options[@]}" \
    --customize-hook='printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d"; chmod 755 "$1/usr/sbin/policy-rc.d"' \
    --customize-hook="copy-in $root_dir/run /tmp" \
    --customize-hook='chroot "$1" /tmp/run deps' \
    --customize-hook='rm -f "$1/tmp/run" "$1/usr/sbin/policy-rc.d"' \
    "$tarball.part" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -50 "$work/mmdebstrap.log" >&2; fail "mmdebstrap"; }
  mv "$tarball.part" "$tarball"
fi

step "unpacking $tarball"
mkdir "$work/root"
# Its mounts go when its last process ends; --kill-child ends them all when unshare ends.
TALVIO_BUILD_TEST_INSIDE=1 unshare --mount --propagation private --net --pid --fork --kill-child \
  -- "$0" "$work/root" "$build" "$tarball" "$SECONDS" &
ns=$!
status=0
wait "$ns" || status=$?
ns=""
exit "$status"
