#!/bin/sh
# Debian's control-group tools (cgroup-tools) over the cgroup file system:
# a group they create exists, a program they start runs in it, and they
# remove it again.
ok() { echo "cgroup-debian: $1 ok"; }
bad() { echo "cgroup-debian: $1 FAILED: $2"; }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$*"; fi; }

mkdir -p /cgroup
mount -t tmpfs none /cgroup
mkdir /cgroup/cpuacct /cgroup/devices
mount -t cgroup -o cpuacct none /cgroup/cpuacct
mount -t cgroup -o devices none /cgroup/devices
check cgcreate cgcreate -g cpuacct,devices:/deb
check cgcreate-dirs test -f /cgroup/cpuacct/deb/cpuacct.usage -a -f /cgroup/devices/deb/devices.list
out=$(cgexec -g cpuacct,devices:/deb cat /proc/self/cgroup 2>&1)
echo "$out" | grep -q ":cpuacct:/deb$" && ok cgexec-cpuacct || bad cgexec-cpuacct "$out"
echo "$out" | grep -q ":devices:/deb$" && ok cgexec-devices || bad cgexec-devices "$out"
check cgexec-charged test "$(cat /cgroup/cpuacct/deb/cpuacct.usage)" -gt 0
check cgdelete cgdelete -g cpuacct,devices:/deb
check cgdelete-gone test ! -e /cgroup/cpuacct/deb
echo "cgroup-debian: done"
