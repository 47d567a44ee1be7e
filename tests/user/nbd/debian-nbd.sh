#!/bin/sh
# A server in a second namespace exports the disk (nbd-serve: Debian's
# nbd-server waits for ever on this system, its thread pool counting on a
# scheduler call the system does not have), Debian's nbd-client attaches
# it as /dev/nbd0 over a veth pair: the ext2 volume on it is written, read
# back after a reconnect and left for the host's e2fsck; then the server is
# killed while a reader runs, and the reader and the connection end
# instead of hanging.
. /bin/ns_lib.sh
ip() { /bin/ip "$@"; }
say() { echo "nbd: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; return 1; fi; }
# wait_for <tenths> <condition>
wait_for() { n=$1; shift; while [ $n -gt 0 ]; do eval "$*" && return 0; sleep 0.1; n=$((n - 1)); done; return 1; }

ip link set lo up
ns_single
ip link add va type veth peer name vb
ip link set vb netns $ns
ip addr add 10.9.0.1/24 dev va
ip link set va up
in_ns "ip link set lo up; ip addr add 10.9.0.2/24 dev vb; ip link set vb up"
in_ns "nbd-serve 10809 /dev/sda > /dev/null 2>&1 &"
attach() { nbd-client -N disk -nonetlink 10.9.0.2 10809 /dev/nbd0 && wait_for 100 "[ -s /sys/block/nbd0/pid ]"; }
check attach attach
check size "[ \"\$(cat /sys/block/nbd0/size)\" = 32768 ]"
mkdir -p /mnt
check mount "mount -t ext2 /dev/nbd0 /mnt"
dd if=/dev/urandom of=/mnt/data bs=1024 count=3000 2>/dev/null
mkdir -p /mnt/dir/sub
echo "over the network" > /mnt/dir/sub/note
sum=$(md5sum < /mnt/data)
check umount "umount /mnt"
check disconnect "nbd-client -nonetlink -d /dev/nbd0 && wait_for 100 '[ ! -e /sys/block/nbd0/pid ]'"
check emptied "[ \"\$(cat /sys/block/nbd0/size)\" = 0 ]"
check reattach attach
check remount "mount -t ext2 -o ro /dev/nbd0 /mnt"
check data-back "[ \"\$(wc -c < /mnt/data)\" = 3072000 ] && [ \"\$(md5sum < /mnt/data)\" = \"$sum\" ] && [ \"\$(cat /mnt/dir/sub/note)\" = 'over the network' ]"
umount /mnt

# Read the whole disk over and over, each pass from the wire, until the
# connection goes; then kill the server under it.
( while [ -e /sys/block/nbd0/pid ]; do
	echo 3 > /proc/sys/vm/drop_caches
	dd if=/dev/nbd0 of=/dev/null bs=65536 2>/dev/null
  done; echo ended > /tmp/reader ) &
sleep 1
in_ns "kill -9 \$(pidof nbd-serve)"
check connection-ends "wait_for 300 '[ ! -e /sys/block/nbd0/pid ]'"
check reader-ends "wait_for 300 '[ -f /tmp/reader ]'" || { ps; echo w > /proc/sysrq-trigger; }
check no-data-after "[ \"\$(dd if=/dev/nbd0 bs=4096 count=1 2>/dev/null | wc -c)\" = 0 ]"
touch /tmp/ns/quit
say done
