#!/usr/bin/env bash
# A computer lab on one shared cache: User-Mode Linux kernels as computers, each with pupils
# (real uids) running the synchronisation together against the development service, through
# one link of a fixed rate that all its downloads share, with the cache on a network share:
# NFSv3 or NFSv4.2 from a kernel NFS server in one more kernel, SMB3 from Samba's smbd. Every
# address lives in a network namespace made here. Needs root. See docs/LAB.md.
# usage: tests/lab/lab.sh BUILD_DIR ROW...   (rows: see `rows` below; "all" for every row)
# Prints one line of figures per row and exits non-zero when a row misses its targets.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
rate=$((4 << 20))          # bytes per second of the school's link
large_mb=${TALVIO_LAB_LARGE_MB:-12}
stall=10                   # the shared cache's stall bound, seconds
row_limit=${TALVIO_LAB_ROW_SECONDS:-60}

# name: share, computers, pupils per computer, what goes wrong
declare -A rows=(
  [nfs3]="nfs3 3 2 -"          [nfs4]="nfs4 3 2 -"          [smb3]="smb3 3 2 -"
  [smb3-noperm]="smb3-noperm 3 2 -" [smb3-nolease]="smb3-nolease 3 2 -"
  [smb3-sticky]="smb3-sticky 3 2 unshared"
  [smb3-leases]="smb3-leases 3 2 -" [smb3-strict-server-stop]="smb3-strict 3 2 server-stop"
  [nfs3-poweroff]="nfs3 3 2 poweroff" [nfs4-poweroff]="nfs4 3 2 poweroff"
  [smb3-poweroff]="smb3 3 2 poweroff"
  [nfs3-server-stop]="nfs3 3 2 server-stop" [nfs4-server-stop]="nfs4 3 2 server-stop"
  [nfs3-soft-server-stop]="nfs3-soft 3 2 server-stop" [nfs4-soft-server-stop]="nfs4-soft 3 2 server-stop"
  [smb3-server-stop]="smb3 3 2 server-stop"
  [smb3-noperm-poweroff]="smb3-noperm 3 2 poweroff" [smb3-noperm-server-stop]="smb3-noperm 3 2 server-stop"
)
order=(nfs3 nfs4 smb3 smb3-noperm smb3-nolease smb3-sticky smb3-leases smb3-strict-server-stop nfs3-poweroff nfs4-poweroff smb3-poweroff nfs3-server-stop
       nfs4-server-stop nfs3-soft-server-stop nfs4-soft-server-stop smb3-server-stop
       smb3-noperm-poweroff smb3-noperm-server-stop)
wanted=("$@")
[ "${wanted[*]}" != all ] || wanted=("${order[@]}")
for r in "${wanted[@]}"; do [ -n "${rows[$r]:-}" ] || { echo "lab: no row $r" >&2; exit 2; }; done
[ "$(id -u)" -eq 0 ] || { echo "lab: needs root" >&2; exit 2; }

work=$(mktemp -d /var/tmp/talvio-lab.XXXXXX)
chmod 755 "$work"
ns=talvio-lab-$$
subnet=10.234.$(($$ % 200 + 20))
hostip=$subnet.1
kids=()
cleanup() {
  set +e
  for pg in "${kids[@]}"; do kill -KILL -- "-$pg" 2>/dev/null; done
  sleep 0.5
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  [ -n "${TALVIO_LAB_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
in_ns() { ip netns exec "$ns" "$@"; }
# Starts a command in the namespace in a process group of its own; its group id in $started.
start_bg() { setsid ip netns exec "$ns" "$@" </dev/null & started=$!; disown "$started"; kids+=("$started"); }

# The network: a bridge with a tap for every kernel, the host's side on .1.
ip netns add "$ns"
in_ns ip link set lo up
in_ns ip link add br0 type bridge
in_ns ip addr add "$hostip/24" dev br0
for t in 0 1 2 3; do
  in_ns ip tuntap add "tap$t" mode tap
  in_ns ip link set "tap$t" master br0 up
done
in_ns ip link set br0 up

# The payload: one large file and many small ones.
python3 - "$work/payload" "$large_mb" >"$work/sizes.json" <<'EOF'
import json, os, random, sys
root, large = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
sizes = {}
def put(path, size):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(rng.randbytes(size))
    sizes[path] = size
put("lib/modules", large << 20)
for k in range(40):
    put(f"lib/app/part{k}.bin", 16384 + k * 512)
put("bin/java", 40000)
print(json.dumps(sizes))
EOF
python3 - "$work/payload" "$work/answer.json" <<'EOF'
import hashlib, json, os, sys
root, out = sys.argv[1], sys.argv[2]
files = []
for d, _, names in os.walk(root):
    for n in sorted(names):
        full = os.path.join(d, n)
        data = open(full, "rb").read()
        files.append({"path": os.path.relpath(full, root), "size": len(data),
                      "sha1": hashlib.sha1(data).hexdigest()})
json.dump({"files": sorted(files, key=lambda f: f["path"])}, open(out, "w"))
EOF

large_sha=$(python3 -c 'import json, sys
print(next(f["sha1"] for f in json.load(open(sys.argv[1]))["files"] if f["path"] == "lib/modules"))' "$work/answer.json")

# The service on the bridge's address, with a certificate that names it.
(cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca-key.pem \
    -out ca.pem -days 2 -subj "/CN=Lab CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server-key.pem \
    -out server.csr -subj "/CN=$hostip" 2>/dev/null &&
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s,IP:127.0.0.1\n' \
    "$hostip" >ext.cnf &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out server.pem \
    -days 2 -sha256 -extfile ext.cnf 2>/dev/null)
start_bg "$build/tools/talvio-devserver" --state-dir "$work/devserver" --host 0.0.0.0 \
  --payload "$work/payload" --cert "$work/server.pem" --key "$work/server-key.pem" \
  >"$work/devserver.out" 2>"$work/devserver.err"
for _ in $(seq 100); do [ -s "$work/devserver/port" ] && break; sleep 0.1; done
port=$(cat "$work/devserver/port")
control() { in_ns curl -sf --cacert "$work/ca.pem" "https://127.0.0.1:$port/_control/$1" "${@:2}"; }
control requests >/dev/null

# smbd on the host's side of the bridge, with a configuration and a user of its own.
smb_user=nobody smb_pass=talvio-lab
start_smbd() {
  local d=$work/smb
  rm -rf "$d"
  mkdir -p "$d"/{private,lock,state,cache,pid,ncalrpc,share}
  chmod 1777 "$d/share"
  cat >"$d/smb.conf" <<EOF
[global]
  server role = standalone server
  passdb backend = tdbsam:$d/private/passdb.tdb
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  ncalrpc dir = $d/ncalrpc
  log file = $d/log.%m
  interfaces = $hostip/24
  bind interfaces only = yes
  disable netbios = yes
  smb ports = 445
  load printers = no
  printcap name = /dev/null
  log level = ${TALVIO_LAB_SMB_LOG:-0}
[cache]
  path = $d/share
  read only = no
EOF
  printf '%s\n%s\n' "$smb_pass" "$smb_pass" | smbpasswd -c "$d/smb.conf" -s -a "$smb_user" >/dev/null
  start_bg smbd --foreground --no-process-group --debug-stdout -s "$d/smb.conf" >"$d/smbd.log" 2>&1
  smbd_pg=$started
  for _ in $(seq 100); do in_ns bash -c ">/dev/tcp/$hostip/445" 2>/dev/null && return 0; sleep 0.1; done
  echo "lab: smbd did not start" >&2
  return 1
}

# The computer of the pupil who owns the largest fill seen on the share; 1 when none is known.
filler_of() {
  python3 - "$1" "$2" "$large_sha" <<'EOF'
import glob, sys
d, computers, sha = sys.argv[1], int(sys.argv[2]), sys.argv[3]
best = (-1, 1)
for f in glob.glob(d + "/out/pc*/fills.txt"):
    for line in open(f, errors="replace"):
        parts = line.split()
        if len(parts) == 3 and sha in parts[2] and parts[0].isdigit():
            pc = (int(parts[0]) - 62000) // 10
            if 1 <= pc <= computers and int(parts[1]) > best[0]:
                best = (int(parts[1]), pc)
print(best[1])
EOF
}

# One kernel: ROLE, number, share, address (its tap is tap$number, .1$number on the bridge).
boot() {
  local role=$1 n=$2 share=$3 dir=$4
  start_bg linux.uml mem=384M root=/dev/root rootfstype=hostfs rootflags=/ ro \
    "init=$here/uml-init.sh" con=null con0=fd:0,fd:1 \
    "vec0:transport=tap,ifname=tap$n,gro=1" \
    ROLE="$role" N="$n" LAB="$dir" SHARE="$share" IP="$subnet.1$n" SERVER="$server_ip" \
    SMBUSER="$smb_user" SMBPASS="$smb_pass" >"$dir/uml-$n.log" 2>&1
  booted=$started
}

wait_for() {  # FILE SECONDS
  local until=$((SECONDS + $2))
  while [ ! -e "$1" ]; do [ $SECONDS -lt $until ] || return 1; sleep 0.1; done
}

# Runs one class: the row's directory, share, computers, pupils each, fault. Leaves in the
# directory the pupils' outputs, the service's requests and the class's time.
run_class() {
  local dir=$1 share=$2 computers=$3 each=$4 fault=$5 pc u
  mkdir -p "$dir/out"
  chmod 755 "$dir"
  cp "$build/tests/talvio-sync-runner" "$work/answer.json" "$work/ca.pem" "$dir/"
  echo "https://$hostip:$port/" >"$dir/url"
  local pcs=() server_pg=
  for ((pc = 1; pc <= computers; pc++)); do
    pcs+=("$pc")
    for ((u = 1; u <= each; u++)); do echo $((62000 + pc * 10 + u)); done >"$dir/pupils-pc$pc"
  done
  server_ip=$hostip
  case $share in
    nfs*) server_ip=$subnet.10
          boot server 0 "$share" "$dir"; server_pg=$booted
          wait_for "$dir/out/pc0/ready" 60 || { echo "lab: no NFS server" >&2; return 1; } ;;
    smb3*) start_smbd; server_pg=$smbd_pg ;;
  esac
  declare -A pgs=()
  for pc in "${pcs[@]}"; do boot computer "$pc" "$share" "$dir"; pgs[$pc]=$booted; done
  for pc in "${pcs[@]}"; do
    wait_for "$dir/out/pc$pc/ready" 90 || { echo "lab: computer $pc not ready" >&2; return 1; }
  done
  if [ -n "$server_pg" ] && [[ $share = nfs* ]]; then
    wait_for "$dir/out/pc0/grace-over" 60 || { echo "lab: the NFS server stays in grace" >&2; return 1; }
  fi
  control reset -X POST -d '' >/dev/null
  control rules -X POST -d "{\"path\":\"/files/linux/*\",\"rate\":$rate}" >/dev/null
  # The filler-to-be starts a second ahead of the others when its computer is to go off.
  if [ "$fault" = poweroff ]; then for pc in "${pcs[@]:1}"; do echo 1 >"$dir/delay-pc$pc"; done; fi
  local start=$EPOCHREALTIME
  : >"$dir/go"
  local struck=
  if [ "$fault" = poweroff ] || [ "$fault" = server-stop ]; then
    # A few seconds into the largest file.
    local until=$((SECONDS + 60))
    until control requests | grep -q '"/files/linux/lib/modules"' || [ $SECONDS -ge $until ]; do sleep 0.1; done
    sleep 2
    case $fault in
      poweroff)
        # The computer whose pupil fills the largest file, by the fill's owner (a share that
        # keeps no owners shows the mount's user: then computer 1, which started first).
        struck=$(filler_of "$dir" "$computers")
        echo "$struck" >"$dir/struck-pc"
        kill -KILL -- "-${pgs[$struck]}" ;;
      server-stop) kill -KILL -- "-$server_pg" ;;
    esac
    echo "$EPOCHREALTIME" >"$dir/struck-at"
  fi
  # Each pupil's end, as the host sees its status appear.
  local until=$((SECONDS + row_limit)) left
  : >"$dir/ends"
  while :; do
    left=0
    for pc in "${pcs[@]}"; do
      [ "$pc" != "$struck" ] || continue
      for u in $(cat "$dir/pupils-pc$pc"); do
        if [ -e "$dir/out/pc$pc/status-$u" ]; then
          grep -q "^$u " "$dir/ends" || echo "$u $EPOCHREALTIME" >>"$dir/ends"
        else
          left=$((left + 1))
        fi
      done
    done
    [ $left -gt 0 ] && [ $SECONDS -lt $until ] || break
    sleep 0.1
  done
  echo "$start" >"$dir/start"
  # Their trees and the share's listing, once every pupil has ended.
  if [ $left -eq 0 ]; then
    for pc in "${pcs[@]}"; do [ "$pc" = "$struck" ] || wait_for "$dir/out/pc$pc/done" 10 || true; done
  fi
  control requests >"$dir/requests.json"
  if [[ $share = smb3* ]]; then
    ls -a "$work/smb/share" >"$dir/share-server.txt"
    cp "$work/smb/smbd.log" "$dir/" 2>/dev/null || true
  fi
  for pc in "${pcs[@]}"; do kill -KILL -- "-${pgs[$pc]}" 2>/dev/null || true; done
  [ -z "$server_pg" ] || kill -KILL -- "-$server_pg" 2>/dev/null || true
  sleep 0.3
}

# One pupil alone, without a cache: the reference for lines, trees and time.
run_class "$work/alone" none 1 1 - >/dev/null
[ -e "$work/alone/out/pc1/status-62011" ] || { echo "lab: the run alone did not end" >&2; exit 1; }

failed=() failed_dirs=()
printf '%-18s %8s %8s %6s %6s %6s %s\n' row served/p class/1 large trees lines "left on the share / notes"
try=0
for r in "${wanted[@]}"; do
  read -r share computers each fault <<<"${rows[$r]}"
  row_start=$SECONDS
  try=$((try + 1))
  dir=$work/$try-$r  # a row may be named more than once
  run_class "$dir" "$share" "$computers" "$each" "$fault" || true
  python3 "$here/judge.py" "$dir" "$work/alone" "$work/sizes.json" "$fault" "$stall" "$r" \
    | tee "$dir/judged.txt" || { failed+=("$r"); failed_dirs+=("$dir"); }
  echo "    ($r: $((SECONDS - row_start)) s)"
done
if [ ${#failed[@]} -gt 0 ]; then
  # Again at the end, with what shows why: a long log's reader sees its end first.
  for d in "${failed_dirs[@]}"; do cat "$d/judged.txt" "$d/explain.txt" 2>/dev/null; done
  echo "lab: rows that missed their targets: ${failed[*]}"
  exit 1
fi
echo "lab: every row met its targets: ${wanted[*]}"
