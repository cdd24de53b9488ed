# A box: Debian's own systemd booted as PID 1 in private namespaces on this machine, for tests that
# need the real service manager. Sourced by tests/systemd/run.
#
#   box_boot         boots it; afterwards box_pid is the box's PID 1 as this machine sees it
#   box CMD...       runs CMD inside (all its namespaces, its root, a clean environment)
#   box_poweroff     shuts it down and removes everything it left on this machine
#
# What the box sees is an overlay: this machine's / as the read-only lower layer and a tmpfs as the
# upper one, so everything written inside (units, /etc, /usr/local/bin, /var/lib) vanishes with it.
# /dev, /run and /tmp are its own, /proc/sys and /sys are read-only, it has its own network with
# loopback only, and systemd runs in container mode with a target of its own, the units that would
# reach this machine's hardware or kernel settings masked and its generators off. It is started
# under setpriv --pdeathsig and unshare --kill-child: when the test run dies, so does the box.
#
# Needs root, util-linux (unshare, nsenter, setpriv, script) and systemd.

box_pid=
box_dir=
box_cgroups=()
box_script_pid=

box_die() {
  echo "systemd box: $*" >&2
  exit 1
}

# Every unit here would reach past the box: kernel settings, modules, devices, the clock, swap, or
# services this machine has enabled for itself.
box_masked_units=(
  systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket
  systemd-udev-trigger.service systemd-udev-settle.service systemd-hwdb-update.service
  systemd-sysctl.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount
  proc-sys-fs-binfmt_misc.mount systemd-modules-load.service kmod-static-nodes.service
  systemd-timesyncd.service systemd-random-seed.service systemd-pstore.service
  systemd-journald-audit.socket systemd-journal-flush.service systemd-remount-fs.service
  systemd-firstboot.service systemd-machine-id-commit.service systemd-repart.service
  systemd-pcrphase.service systemd-pcrphase-sysinit.service systemd-update-utmp.service
  systemd-sysusers.service systemd-hostnamed.service systemd-logind.service
  sys-kernel-config.mount sys-kernel-debug.mount sys-kernel-tracing.mount
  sys-fs-fuse-connections.mount dev-hugepages.mount dev-mqueue.mount tmp.mount
  swap.target cryptsetup.target integritysetup.target veritysetup.target timers.target
  getty.target console-getty.service e2scrub_reap.service dbus.socket dbus.service
)

# The cgroup hierarchies the box's systemd gets: a sub-cgroup of this machine's, made here, which
# the box's cgroup namespace then shows as its root. On a hybrid host (tmpfs at /sys/fs/cgroup with
# the named systemd hierarchy and cgroup2 at unified) both, on a cgroup2-only host the one.
box_cgroup_mode() {
  case $(stat -fc %T /sys/fs/cgroup 2>/dev/null) in
    cgroup2fs) echo unified ;;
    tmpfs)
      [[ -d /sys/fs/cgroup/systemd && $(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]] ||
        box_die "cannot boot systemd: /sys/fs/cgroup is neither cgroup2 nor the hybrid layout (named systemd hierarchy and cgroup2 at unified)"
      echo hybrid ;;
    *) box_die "cannot boot systemd: no cgroup file system at /sys/fs/cgroup" ;;
  esac
}

box_check_machine() {
  [[ $(id -u) -eq 0 ]] || box_die "cannot boot systemd: needs root (namespaces, mounts, cgroups)"
  local p
  for p in unshare nsenter setpriv script mount; do
    command -v "$p" >/dev/null || box_die "cannot boot systemd: $p is missing (Debian package util-linux or mount)"
  done
  [[ -x /lib/systemd/systemd ]] || box_die "cannot boot systemd: /lib/systemd/systemd is missing (Debian package systemd)"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
  grep -qw overlay /proc/filesystems || box_die "cannot boot systemd: the kernel has no overlay file system"
}

box_init=$(dirname "${BASH_SOURCE[0]}")/box-init.sh

# A test run killed outright (SIGKILL) takes its box along but cannot remove the box's directory and
# cgroups; the next run does, for every box whose PID 1 is gone.
box_clear_stale() {
  local dir pid cg
  for dir in "${TMPDIR:-/tmp}"/tolv-box-*; do
    [[ -f $dir/pid ]] || continue
    pid=$(<"$dir/pid")
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && continue
    for cg in /sys/fs/cgroup/systemd/"${dir##*/}" /sys/fs/cgroup/unified/"${dir##*/}" /sys/fs/cgroup/"${dir##*/}"; do
      [[ -d $cg ]] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    rm -rf "$dir"
  done
}

box_boot() {
  box_check_machine
  box_clear_stale
  local mode
  mode=$(box_cgroup_mode)
  box_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolv-box-XXXXXX")
  local name=${box_dir##*/}
  if [[ $mode == hybrid ]]; then
    box_cgroups=(/sys/fs/cgroup/systemd/"$name" /sys/fs/cgroup/unified/"$name")
  else
    box_cgroups=(/sys/fs/cgroup/"$name")
  fi
  mkdir "${box_cgroups[@]}" || box_die "cannot boot systemd: cannot make a cgroup for it under /sys/fs/cgroup"

  # The launcher moves itself into the box's cgroups, then unshares: its cgroup namespace's root is
  # that cgroup. A pty (script) is the box's console, logged to a file that shows why a boot failed.
  (
    for cg in "${box_cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
    exec setpriv --pdeathsig KILL script -qfec \
      "exec setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup \
         --propagation private -- /bin/sh $(realpath "$box_init") $box_dir $mode '${box_masked_units[*]}'" \
      "$box_dir/console.log" </dev/null >/dev/null 2>&1
  ) &
  box_script_pid=$!

  local deadline=$((SECONDS + 60))
  until [[ -s $box_dir/pid ]]; do
    kill -0 "$box_script_pid" 2>/dev/null || box_fail_boot "the box ended while it was being set up"
    ((SECONDS < deadline)) || box_fail_boot "no box after 60 s"
    sleep 0.05
  done
  box_pid=$(<"$box_dir/pid")
  # systemd is up when its private socket answers; the box is booted when its target is reached.
  local state
  until state=$(box systemctl is-system-running 2>/dev/null) && [[ $state == running || $state == degraded ]]; do
    kill -0 "$box_pid" 2>/dev/null || box_fail_boot "systemd ended during boot"
    ((SECONDS < deadline)) || box_fail_boot "not booted after 60 s (state: ${state:-no answer})"
    sleep 0.1
  done
  if [[ $state == degraded ]]; then
    echo "systemd box: booted degraded; failed units:" >&2
    box systemctl --failed --no-legend >&2 || true
  fi
}

box_fail_boot() {
  echo "systemd box: cannot boot systemd: $*" >&2
  if [[ -s $box_dir/console.log ]]; then
    echo "--- the box's console ---" >&2
    tail -n 60 "$box_dir/console.log" >&2
  fi
  box_poweroff
  exit 1
}

box() {
  nsenter -t "$box_pid" -a -- /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 LANG=C.UTF-8 "$@"
}

# SIGRTMIN+4 asks a systemd in a container to power off. Whatever is left after a while is killed.
box_poweroff() {
  if [[ -n $box_pid ]] && kill -0 "$box_pid" 2>/dev/null; then
    kill -s RTMIN+4 "$box_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 20))
    while kill -0 "$box_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$box_pid" 2>/dev/null || true
  fi
  if [[ -n $box_script_pid ]]; then
    wait "$box_script_pid" 2>/dev/null || true
    box_script_pid=
  fi
  local cg
  for cg in "${box_cgroups[@]}"; do
    [[ -d $cg ]] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    [[ -d $cg ]] && echo "systemd box: could not remove cgroup $cg" >&2
  done
  box_cgroups=()
  [[ -n $box_dir && -d $box_dir ]] && rm -rf "$box_dir"
  box_dir=
  box_pid=
}
