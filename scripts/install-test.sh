#!/usr/bin/env bash
# Installs the package into a fresh minimal Debian system (Debian 12, bookworm, by default; the
# package built on Debian 12 is the one shipped for both 12 and 13) and runs it there:
#  - `apt-get install ./talvio-updater_*.deb` resolves every dependency from Debian's archive;
#  - without a display the installed program stops with "Failed to run application";
#  - on an X server it shows its login window against the devserver, and closing that window
#    ends it with status 0;
#  - `apt-get purge` leaves no file of the package behind, only the user's own.
# The package is tested as shipped: the host of its service address (TALVIO_SERVICE_URL of the
# package build) points at 127.0.0.1 in the test system's /etc/hosts, where the devserver answers
# with a certificate for that name, trusted through SSL_CERT_FILE.
# The X server (Xvfb with openbox) runs outside the test system, which reaches it through the
# shared X socket, so that nothing but the package and its dependencies is installed there.
# The minimal system (mmdebstrap, variant apt, from deb.debian.org or TALVIO_DEBIAN_MIRROR) is
# cached for the day in TALVIO_ROOTFS_CACHE (/var/cache/talvio-install-test by default) and
# unpacked afresh for every run. Downloaded packages are kept there too, one directory per
# release: apt checks each one against the day's package lists before using it.
# usage: scripts/install-test.sh PACKAGE_BUILD_DIR [SUITE]   (as root; the .deb and the devserver
#        are taken from that build of scripts/package.sh; SUITE: bookworm or trixie)
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$root_dir/scripts/x-display.sh"
build=$(cd "${1:?usage: scripts/install-test.sh PACKAGE_BUILD_DIR [SUITE]}" && pwd)
suite=${2:-bookworm}
deb=$(ls "$build"/talvio-updater_*_amd64.deb)
devserver=$build/tools/talvio-devserver
cache=${TALVIO_ROOTFS_CACHE:-/var/cache/talvio-install-test}
mirror=${TALVIO_DEBIAN_MIRROR:-}
user=pupil

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '== %s (%ss)\n' "$*" "$SECONDS"; }
[ "$(id -u)" -eq 0 ] || fail "the install test needs root (mmdebstrap --mode=root, chroot)"
[ -x "$devserver" ] || fail "no devserver in $build"

url=$(sed -n 's/^TALVIO_SERVICE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $url =~ ^https://([^/:]+)(:([0-9]+))?/$ ]] ||
  fail "service address $url: the test serves https://HOST[:PORT]/ only"
host=${BASH_REMATCH[1]}
port=${BASH_REMATCH[3]:-443}

work=$(mktemp -d "/tmp/talvio-install-$suite-XXXXXX")
sys=$work/root
pids=()
cleanup() {
  local pid m
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Unmount before anything is removed, and never cross into another file system.
  for m in tmp/.X11-unix dev/shm proc ""; do
    mountpoint -q "$sys/$m" 2>/dev/null && umount -l "$sys/$m"
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # a time-out still unmounts and removes the test system

# --- the minimal system, cached for the day
archives=$cache/archives/$suite
mkdir -p "$archives"
find "$cache/archives" -name '*.deb' -mtime +30 -delete
options=(--variant=apt --mode=root --format=tar --skip=cleanup/apt/lists "$suite")
[ -z "$mirror" ] || options+=("$mirror")
key=$(date -u +%Y%m%d)-$(printf '%s\n' "${options[@]}" | sha1sum | cut -c1-12)
tarball=$cache/$suite-$key.tar
if [ ! -s "$tarball" ]; then
  step "mmdebstrap ${options[*]}"
  find "$cache" -maxdepth 1 -name "$suite-[0-9]*.tar*" -delete
  mmdebstrap --quiet "${options[@]}" "$tarball.part" >"$work/mmdebstrap.log" 2>&1 ||
    { cat "$work/mmdebstrap.log" >&2; fail "mmdebstrap"; }
  mv "$tarball.part" "$tarball"
fi
step "unpacking $tarball"
# In memory: unpacking, installing and throwing away 700 MB of small files is then quick.
mkdir "$sys"
mount -t tmpfs -o size=4g,mode=755 talvio-install-test "$sys"
tar -C "$sys" -xf "$tarball"
mount -t proc proc "$sys/proc"
mkdir -p "$sys/dev/shm"
mount -t tmpfs -o mode=1777 shm "$sys/dev/shm"
cp /etc/resolv.conf "$sys/etc/resolv.conf"
# A throw-away system: dpkg need not wait for each file to reach the disk.
echo force-unsafe-io >"$sys/etc/dpkg/dpkg.cfg.d/unsafe-io"
in_sys() { chroot "$sys" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# --- install: apt resolves the dependencies
step "apt-get install ./$(basename "$deb")"
cp "$deb" "$sys/tmp/"
find "$archives" -maxdepth 1 -name '*.deb' -exec cp -t "$sys/var/cache/apt/archives/" {} +
in_sys apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get update"; }
in_sys env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" \
  >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
grep -E '^(Need to get|After this operation|[0-9]+ upgraded)' "$work/apt.log" || true
cp -n "$sys"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
in_sys dpkg -L talvio-updater | sort >"$work/package.list"
# The machine-wide cache: its tmpfiles.d entry, and the directory made at installation.
grep -qx /usr/lib/tmpfiles.d/talvio-updater.conf "$work/package.list" ||
  fail "no tmpfiles.d entry for the shared cache"
cache_mode=$(in_sys stat -c '%a %U:%G' /var/cache/talvio-updater) ||
  fail "the shared cache /var/cache/talvio-updater was not created"
[ "$cache_mode" = "1777 root:root" ] || fail "the shared cache is $cache_mode, not 1777 root:root"
step "shared cache: /var/cache/talvio-updater $cache_mode"
in_sys useradd --create-home --shell /bin/bash "$user"
home=/home/$user
in_sys install -d -o "$user" -g "$user" -m 700 /tmp/runtime

# --- without a display
step "no display"
status=0
in_sys chroot --userspec="$user:$user" / env HOME="$home" \
  XDG_RUNTIME_DIR=/tmp/runtime talvio-updater >"$work/nodisplay.out" 2>"$work/nodisplay.err" || status=$?
[ "$status" -ne 0 ] || fail "without a display the program ended with status 0"
grep -q "^Failed to run application" "$work/nodisplay.err" ||
  fail "without a display: $(cat "$work/nodisplay.err")"

# --- on an X server, against the devserver
step "login window under Xvfb"
"$devserver" --state-dir "$work/server" --host 127.0.0.1 --port "$port" \
  $([[ $host =~ ^[0-9.]+$ ]] || echo "--cert-name $host") >"$work/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -qs "listening on" "$work/devserver.log" && break; sleep 0.1; done
grep -q "listening on" "$work/devserver.log" || fail "devserver: $(cat "$work/devserver.log")"
[[ $host =~ ^[0-9.]+$ ]] || echo "127.0.0.1 $host" >>"$sys/etc/hosts"
cp "$work/server/ca.pem" "$sys/tmp/ca.pem"
chmod 644 "$sys/tmp/ca.pem"

start_x_display "$work" pids || fail "no X display"
mkdir -p "$sys/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$sys/tmp/.X11-unix"

# Inside the test system: a private session bus with the Secret Service the package
# recommends (gnome-keyring), through the project's own session script.
cp "$root_dir/scripts/with-test-session.sh" "$sys/tmp/"
in_sys chroot --userspec="$user:$user" / env HOME="$home" DISPLAY="$DISPLAY" \
  XDG_RUNTIME_DIR=/tmp/runtime SSL_CERT_FILE=/tmp/ca.pem \
  bash /tmp/with-test-session.sh talvio-updater >"$work/x.out" 2>"$work/x.err" &
app=$!
pids+=($app)
win=""
for _ in $(seq 300); do
  win=$(xdotool search --onlyvisible --name '^Talvio - Connectez-vous' 2>/dev/null | head -1) && [ -n "$win" ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[ -n "$win" ] || fail "no login window; output: $(cat "$work/x.out" "$work/x.err")"
sleep 0.5
import -display "$DISPLAY" -window root "$build/install-test-login-$suite.png" 2>/dev/null || true
# The window manager may not have taken the window in yet: its client list comes with it.
closed=""
for _ in $(seq 100); do wmctrl -c "Talvio - Connectez-vous" 2>/dev/null && { closed=yes; break; }; sleep 0.1; done
[ -n "$closed" ] || fail "the window manager did not take the login window in: $(cat "$work/openbox.log")"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "closing the login window: status $status; $(cat "$work/x.err")"
grep -qx "Refresh token is invalid or doesn't exist, opening login window" "$work/x.out" ||
  fail "standard output: $(cat "$work/x.out")"
curl -sS --fail --cacert "$work/server/ca.pem" --resolve "$host:$port:127.0.0.1" \
  "https://$host:$port/_control/requests" |
  grep -q '"/api/check"' || fail "the devserver was not asked"

# --- purge: nothing of the package is left, only the user's own files
step "apt-get purge"
umount -l "$sys/tmp/.X11-unix"
snapshot() {
  in_sys find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path "$home" \
    -o -path /var/cache/apt -o -path /var/lib/apt/lists -o -path /var/log \) -prune -o -print | sort
}
snapshot >"$work/before"
in_sys env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q talvio-updater >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge"; }
snapshot >"$work/after"
comm -13 "$work/before" "$work/after" >"$work/added"
comm -23 "$work/before" "$work/after" >"$work/removed"
[ ! -s "$work/added" ] || fail "the purge added: $(cat "$work/added")"
# Everything removed was the package's; everything of the package that is gone.
comm -23 "$work/removed" "$work/package.list" |
  grep -v -e '^/var/lib/dpkg/info/talvio-updater\.' -e '^/var/cache/talvio-updater$' \
  >"$work/others" || true
[ ! -s "$work/others" ] || fail "the purge removed files of other packages: $(cat "$work/others")"
while read -r path; do
  [ -d "$sys$path" ] || fail "the purge left the package's $path"
done < <(comm -12 "$work/package.list" "$work/after")
left=$(grep -i talvio "$work/after" || true)
[ -z "$left" ] || fail "left behind: $left"
[ -d "$sys$home/.config/Talvio" ] || fail "the user's own files are gone"
step "done: $(wc -l <"$work/removed") paths removed by the purge"
