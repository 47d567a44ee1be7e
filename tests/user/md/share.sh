#!/bin/sh
# Two RAID1 arrays on partitions of the same two disks resync one after the
# other: the second waits for the first (the kernel says so and mdstat shows
# it delayed) until it is allowed to run in parallel.
say() { echo "md-share: $*"; }
fails=0
bad() { say "$*"; fails=$((fails + 1)); }
# The md1 paragraph of mdstat.
md1_status() { sed -n '/^md1 /,/^$/p' /proc/mdstat; }

mdadm --create /dev/md0 --run --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none /dev/sda1 /dev/sdb1 2>&1
# Slow enough that its resync is still running when md1 comes.
echo 1 > /sys/block/md0/md/sync_speed_min
echo 20 > /sys/block/md0/md/sync_speed_max
mdadm --create /dev/md1 --run --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none /dev/sda2 /dev/sdb2 2>&1
for i in 1 2 3 4 5 6 7 8 9 10; do
	dmesg | grep -q "md: delaying resync of md1 until md0 has finished" && break
	sleep 1
done
dmesg | grep -q "^md: delaying resync of md1 until md0 has finished (they share one or more physical units)$" ||
	bad "delayed FAILED: no message"
md1_status | grep -q "resync=DELAYED" || bad "delayed FAILED: mdstat: $(md1_status)"
[ "$(cat /sys/block/md0/md/sync_action)" = resync ] || bad "delayed FAILED: md0 not resyncing"
say "delayed ok"

echo 1 > /sys/block/md1/md/sync_force_parallel
for i in 1 2 3 4 5 6 7 8 9 10; do
	md1_status | grep -q "resync=DELAYED" || break
	sleep 1
done
md1_status | grep -q "resync=DELAYED" && bad "parallel FAILED: still delayed"
[ "$(cat /sys/block/md0/md/sync_action)" = resync ] || bad "parallel FAILED: md0 not resyncing"
say "parallel ok"

mdadm --stop /dev/md1 2>&1
mdadm --stop /dev/md0 2>&1
# An array made by opening its node lasts until its first ioctl or
# attribute write; after one, the last close lets it go.
gone() { for i in $(seq 1 50); do [ -e "$1" ] || return 0; usleep 100000; done; return 1; }
mknod /dev/md5 b 9 5
: < /dev/md5
[ -d /sys/block/md5 ] || bad "held FAILED: md5 gone after the first close"
exec 3< /dev/md5
echo 65536 > /sys/block/md5/md/chunk_size
[ -d /sys/block/md5 ] || bad "open FAILED: md5 gone while open"
exec 3<&-
gone /sys/block/md5 || bad "released FAILED: md5 still there after a store and a close"
# With no opener the write's own reference is the last one. The node
# went with the array.
[ -b /dev/md5 ] || mknod /dev/md5 b 9 5
: < /dev/md5
echo 65536 > /sys/block/md5/md/chunk_size
gone /sys/block/md5 || bad "released-by-write FAILED: md5 still there after the write"
say "released ok"

[ $fails = 0 ] && say done || say "$fails FAILED"
