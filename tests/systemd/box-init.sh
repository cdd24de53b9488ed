#!/bin/sh
# The first process of a box (tests/systemd/box.sh), run as PID 1 of its new namespaces before
# systemd: builds the box's root and becomes systemd.
#
#   box-init.sh WORK MODE MASKED
#
# WORK is a directory of this machine's that holds the box's tmpfs; MODE is "hybrid" or "unified",
# the cgroup layout of this machine; MASKED the units to mask, separated by blanks.
set -eu
work=$1 mode=$2 masked=$3
# The PID of this process as this machine sees it, for the outside: /proc is still its own.
read -r host_pid _ </proc/self/stat
echo "$host_pid" >"$work/pid"
console=$(tty)

mkdir "$work/box"
mount -t tmpfs -o mode=0755 tolv-box "$work/box"
mkdir "$work/box/upper" "$work/box/work" "$work/box/root"
mount -t overlay -o "lowerdir=/,upperdir=$work/box/upper,workdir=$work/box/work" tolv-box "$work/box/root"
r=$work/box/root

mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
for p in sys sysrq-trigger; do [ -e "$r/proc/$p" ] || continue; mount --bind "$r/proc/$p" "$r/proc/$p"; mount -o remount,bind,ro "$r/proc/$p" "$r/proc/$p"; done
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
mount -t tmpfs -o mode=0755,nosuid,nodev,noexec cgroup "$r/sys/fs/cgroup"
if [ "$mode" = hybrid ]; then
  mkdir "$r/sys/fs/cgroup/systemd" "$r/sys/fs/cgroup/unified"
  mount -t cgroup -o none,name=systemd,xattr cgroup "$r/sys/fs/cgroup/systemd"
  mount -t cgroup2 -o nsdelegate cgroup2 "$r/sys/fs/cgroup/unified"
  # Read-only, so systemd cannot add the controller hierarchies (memory, devices, pids...): their
  # roots are this machine's own cgroups, and it would make its slices in them.
  mount -o remount,ro "$r/sys/fs/cgroup"
else
  umount "$r/sys/fs/cgroup"
  mount -t cgroup2 -o nsdelegate cgroup2 "$r/sys/fs/cgroup"
fi

mount -t tmpfs -o mode=0755,nosuid tolv-dev "$r/dev"
for d in null zero full random urandom tty; do : >"$r/dev/$d"; mount --bind "/dev/$d" "$r/dev/$d"; done
: >"$r/dev/console"; mount --bind "$console" "$r/dev/console"
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
ln -s /proc/self/fd "$r/dev/fd"
ln -s /proc/self/fd/0 "$r/dev/stdin"; ln -s /proc/self/fd/1 "$r/dev/stdout"; ln -s /proc/self/fd/2 "$r/dev/stderr"
mount -t tmpfs -o mode=0755,nosuid,nodev tolv-run "$r/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tolv-tmp "$r/tmp"

# Its own target, masks, no generators, a journal in memory.
s=$r/etc/systemd/system
mkdir -p "$s" "$r/etc/systemd/system-generators" "$r/etc/systemd/journald.conf.d"
printf "[Unit]\nDescription=tolv-connect test box\nRequires=basic.target\nAfter=basic.target\nAllowIsolate=yes\n" >"$s/tolv-box.target"
for u in $masked; do rm -rf "$s/$u"; ln -s /dev/null "$s/$u"; done
for g in /lib/systemd/system-generators/* /usr/lib/systemd/system-generators/*; do
  [ -e "$g" ] && ln -sf /dev/null "$r/etc/systemd/system-generators/${g##*/}"
done
printf "[Journal]\nStorage=volatile\n" >"$r/etc/systemd/journald.conf.d/volatile.conf"
# Whatever this machine has of the program stays out of sight: the box starts without it.
rm -rf "$s/tolv-connect.service" "$s/tolv-connect.service.d" "$s/multi-user.target.wants/tolv-connect.service" \
  "$r/etc/xb-operation-tolv-connect.json" "$r/usr/local/bin/tolv-connect" "$r/var/lib/tolv-connect"
: >"$r/etc/machine-id"

cd "$r"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
exec env -i container=tolv-box TERM=dumb /lib/systemd/systemd --unit=tolv-box.target --log-level=debug --log-target=journal-or-kmsg --show-status=false
