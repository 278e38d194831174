#!/bin/sh
# The first process of a lab kernel (User-Mode Linux, the host's root as its own through
# hostfs, read-only). The kernel's command line gives, as environment variables:
#   ROLE=server|computer  N=the computer's number  LAB=the lab's directory on the host
#   SHARE=nfs3|nfs4|nfs3-soft|nfs4-soft|smb3|smb3-strict|smb3-leases|smb3-sticky|smb3-noperm|smb3-nolease|none  IP=the address on the lab's bridge
# A server exports a tmpfs over NFS. A computer mounts the share, waits for the lab's start
# signal, runs its pupils (real uids) together and writes what they did under $LAB/out/pcN.
# Either powers its kernel off at the end.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc proc /proc
mount -t sysfs sys /sys
for d in /tmp /run /mnt /var/lib; do mount -t tmpfs tmpfs "$d"; done
mkdir -p /mnt/lab && mount -t hostfs -o "$LAB" none /mnt/lab
out=/mnt/lab/out/pc$N
mkdir -p "$out"
exec >"$out/console.log" 2>&1
say() { echo "$(date +%s.%N) $*"; }
off() { sync; poweroff -f; }
hostname "pc$N"

# The kernel's modules live on the host under /usr/lib/uml; modprobe looks in DIR/lib/modules.
release=$(uname -r)
mkdir -p "/mnt/mods/lib/modules/$release"
mount -t hostfs -o "/usr/lib/uml/modules/$release" none "/mnt/mods/lib/modules/$release"
# SMB3's crypto is loaded by the kernel itself, through this path.
printf '#!/bin/sh\nexec /sbin/modprobe -d /mnt/mods "$@"\n' >/run/modprobe
chmod 755 /run/modprobe
echo /run/modprobe >/proc/sys/kernel/modprobe

ip link set lo up
ip link set vec0 up
ip addr add "$IP/24" dev vec0

if [ "$ROLE" = server ]; then
  # lockd's grace period is 50 s by default, during which every lock waits (in the client's
  # nlm_bind_host and retries): as short as nfsd's, below.
  modprobe -d /mnt/mods lockd nlm_grace_period=10
  modprobe -d /mnt/mods nfsd
  mkdir -p /proc/fs/nfsd && mount -t nfsd nfsd /proc/fs/nfsd
  mkdir -p /var/lib/nfs/v4recovery /var/lib/nfs/sm /var/lib/nfs/sm.bak /run/rpcbind /mnt/export
  : >/var/lib/nfs/etab
  : >/var/lib/nfs/rmtab
  mount -t tmpfs -o mode=1777 tmpfs /mnt/export
  rpcbind -w
  rpc.statd --no-notify
  exportfs -o rw,sync,no_subtree_check,no_root_squash,fsid=0 '*:/mnt/export'
  # A short grace period: the computers mount as soon as they boot.
  rpc.nfsd -G 10 -V 3 -V 4 -V 4.2 8
  rpc.mountd
  say "server ready"
  : >"$out/ready"
  # A server that has been up for a while: the class starts once its grace period is over.
  sleep 11
  say "grace over"
  : >"$out/grace-over"
  # Serves until the lab powers the kernel off.
  while :; do sleep 3600; done
fi

modprobe -d /mnt/mods nfs nfsv3 nfsv4 cifs
mkdir -p /mnt/share
cache=/mnt/share/
[ "${SHARE%-soft}" != nfs3 ] || { mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak; rpcbind -w; rpc.statd --no-notify; }
tries=0
until case $SHARE in
  nfs3) mount -t nfs -o vers=3 "$SERVER:/mnt/export" /mnt/share ;;
  nfs4) mount -t nfs -o vers=4.2 "$SERVER:/" /mnt/share ;;
  # Calls give up after about 3 s of a silent server instead of waiting for it.
  nfs3-soft) mount -t nfs -o vers=3,soft,timeo=10,retrans=2 "$SERVER:/mnt/export" /mnt/share ;;
  nfs4-soft) mount -t nfs -o vers=4.2,soft,timeo=10,retrans=2 "$SERVER:/" /mnt/share ;;
  # Writable by every pupil, sticky bit set, as the README's school section asks.
  smb3) mount -t cifs -o "vers=3.1.1,username=$SMBUSER,password=$SMBPASS,dir_mode=0777,file_mode=0666,nolease,cache=loose" "//$SERVER/cache" /mnt/share ;;
  smb3-strict) mount -t cifs -o "vers=3.1.1,username=$SMBUSER,password=$SMBPASS,dir_mode=0777,file_mode=0666,nolease" "//$SERVER/cache" /mnt/share ;;
  smb3-leases) mount -t cifs -o "vers=3.1.1,username=$SMBUSER,password=$SMBPASS,dir_mode=0777,file_mode=0666" "//$SERVER/cache" /mnt/share ;;
  smb3-sticky) mount -t cifs -o "vers=3.1.1,username=$SMBUSER,password=$SMBPASS,dir_mode=01777" "//$SERVER/cache" /mnt/share ;;
  smb3-noperm) mount -t cifs -o "vers=3.1.1,username=$SMBUSER,password=$SMBPASS,noperm" "//$SERVER/cache" /mnt/share ;;
  # The same without asking the server for leases (which another computer's open must break).
  smb3-nolease) mount -t cifs -o "vers=3.1.1,username=$SMBUSER,password=$SMBPASS,noperm,nolease" "//$SERVER/cache" /mnt/share ;;
  none) cache= ;;
esac; do
  tries=$((tries + 1))
  [ $tries -lt 30 ] || { say "no share"; : >"$out/no-share"; off; }
  sleep 1
done
say "mounted $SHARE"
grep /mnt/share /proc/mounts

# The pupils: real uids, each with a home of its own on this computer's disk.
pupils=$(cat "/mnt/lab/pupils-pc$N")
for u in $pupils; do
  mkdir -p "/tmp/home-$u" && chown "$u:$u" "/tmp/home-$u"
done
: >"$out/ready"
until [ -e /mnt/lab/go ]; do sleep 0.05; done
[ ! -e "/mnt/lab/delay-pc$N" ] || sleep "$(cat "/mnt/lab/delay-pc$N")"
say "go"
runs=
for u in $pupils; do
  (
    setpriv --reuid="$u" --regid="$u" --clear-groups -- /usr/bin/env -i "HOME=/tmp/home-$u" \
      "SSL_CERT_FILE=/mnt/lab/ca.pem" PATH=/usr/bin:/bin /bin/sh -c 'umask 077; exec "$@"' sh \
      /mnt/lab/talvio-sync-runner /mnt/lab/answer.json "$(cat /mnt/lab/url)" "$cache" \
      >"$out/run-$u.txt" 2>&1
    echo $? >"$out/status-$u"
    say "pupil $u ended"
  ) &
  runs="$runs $!"
done
# Who fills what, as this computer sees the share: the owner, size and name of every fill.
# A listing waits for a server that has gone, holding the directory: it is killed soon, or a
# pupil's link in that directory would wait behind it for good.
[ -z "$cache" ] || (while :; do
  timeout -s KILL 2 sh -c 'stat -c "%u %s %n" /mnt/share/.fill-*' >"$out/fills.new" 2>/dev/null
  mv "$out/fills.new" "$out/fills.txt"
  sleep 0.3
done) &
fills=$!
# Where the pupils wait, every 5 s while they run (for a class that does not end).
# A thread in uninterruptible sleep shows its system call and kernel stack.
(while sleep 5; do
  say ps
  ps -L -o pid,lwp,stat,wchan:32,args -u "$(echo $pupils | tr ' ' ,)"
  for t in /proc/[0-9]*/task/[0-9]*; do
    grep -q '^State:.*D' "$t/status" 2>/dev/null || continue
    echo "$t: syscall $(cat "$t/syscall" 2>/dev/null)"
    cat "$t/stack" 2>/dev/null
  done
done) >"$out/ps.txt" 2>&1 &
watcher=$!
wait $runs
kill "$watcher" ${fills:-}
say "class ended"
for u in $pupils; do
  (cd "/tmp/home-$u/.local/share/Talvio" 2>/dev/null && find . -type f -exec sha1sum {} + | sort -k2) \
    >"$out/tree-$u.txt"
done
# A share whose server was stopped never answers: the listing is not waited for.
[ -z "$cache" ] || timeout -s KILL 3 ls -a /mnt/share >"$out/share.txt"
: >"$out/done"
umount -f -l /mnt/share 2>/dev/null
off
