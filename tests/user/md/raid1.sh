#!/bin/sh
# Debian's mdadm drives a RAID1 with an internal bitmap over three AHCI
# disks: create it with ext3 on it, write and read back, fail a member and
# keep going, add a spare and watch it recover, stop and assemble again.
say() { echo "md-raid1: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
mdstat_has() { grep -q -- "$1" /proc/mdstat; }
same() { cmp -s "$1" "$2"; }

for d in sda sdb sdc; do [ -b /dev/$d ] || say "no /dev/$d FAILED"; done
# mdadm makes /dev/md0 itself once the kernel has the array.
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 \
	--bitmap=internal /dev/sda /dev/sdb 2>&1
created() { mdstat_has "^md0 : active raid1 " && mdstat_has "sda\[0\]" && mdstat_has "sdb\[1\]"; }
check create created
cat /proc/mdstat
check mirrors mdstat_has "\[2/2\] \[UU\]"
check bitmap mdstat_has "bitmap: "

dd if=/dev/urandom of=/tmp/a bs=64k count=16 2>/dev/null
dd if=/dev/urandom of=/tmp/b bs=64k count=16 2>/dev/null
# Debian's mke2fs, not the shell's applet of that name.
check mke2fs /sbin/mke2fs -q -F -t ext3 -b 1024 /dev/md0
mkdir -p /mnt
check mount mount -t ext3 /dev/md0 /mnt
cp /tmp/a /mnt/a && sync
check a-written same /tmp/a /mnt/a
# The array's own disk counts what it was given: reads, writes, sectors.
counted() { awk '$3 == "md0" { found = 1; ok = $4 > 0 && $6 > 0 && $8 > 0 && $10 > 0 } END { exit !(found && ok) }' /proc/diskstats; }
check diskstats counted

mdadm /dev/md0 --fail /dev/sdb 2>&1
cat /proc/mdstat
check fail mdstat_has "sdb\[1\](F)"
check degraded mdstat_has "\[2/1\] \[U_\]"
cp /tmp/b /mnt/b && sync
echo 3 > /proc/sys/vm/drop_caches
check a-degraded same /tmp/a /mnt/a
check b-degraded same /tmp/b /mnt/b

# Back in its old slot, sdb needs only what the bitmap recorded meanwhile.
mdadm /dev/md0 --remove /dev/sdb 2>&1
mdadm /dev/md0 --re-add /dev/sdb 2>&1
for i in $(seq 1 600); do mdstat_has "\[2/2\] \[UU\]" && break; usleep 100000; done
cat /proc/mdstat
check re-added mdstat_has "\[2/2\] \[UU\]"
check re-added-slot mdstat_has "sdb\[1\]"
sync; echo 3 > /proc/sys/vm/drop_caches
check b-re-added same /tmp/b /mnt/b

mdadm /dev/md0 --fail /dev/sdb 2>&1
mdadm /dev/md0 --remove /dev/sdb 2>&1
mdadm /dev/md0 --add /dev/sdc 2>&1
seen=no
for i in $(seq 1 600); do
	grep -q "recovery =" /proc/mdstat && { [ $seen = no ] && cat /proc/mdstat; seen=yes; }
	mdstat_has "\[2/2\] \[UU\]" && break
	usleep 100000
done
cat /proc/mdstat
[ $seen = yes ] && say "recovery seen ok" || say "recovery seen FAILED"
check recovered mdstat_has "\[2/2\] \[UU\]"
check umount umount /mnt
# Quiet for the safe-mode delay, the running array is recorded clean by
# the array thread's next pass.
for i in $(seq 1 120); do grep -qx clean /sys/block/md0/md/array_state && break; usleep 100000; done
check idle-clean grep -qx clean /sys/block/md0/md/array_state
check idle-clean-sb sh -c 'mdadm --examine /dev/sda | grep -q "State : clean"'

mdadm --stop /dev/md0 2>&1
check stopped sh -c '! grep -q "^md0 :" /proc/mdstat'
# The spare alone now holds one of the two copies.
mdadm --assemble /dev/md0 /dev/sda /dev/sdc 2>&1
cat /proc/mdstat
check assembled mdstat_has "\[2/2\] \[UU\]"
check remount mount -t ext3 -o ro /dev/md0 /mnt
check a-assembled same /tmp/a /mnt/a
check b-assembled same /tmp/b /mnt/b
umount /mnt
# Stopped right after a write, before the safe-mode delay: the stop itself
# must leave clean superblocks.
dd if=/dev/md0 of=/tmp/blk bs=4k count=1 skip=100 2>/dev/null
dd if=/tmp/blk of=/dev/md0 bs=4k seek=100 conv=notrunc 2>/dev/null; mdadm --stop /dev/md0 2>&1
check stopped-clean sh -c 'mdadm --examine /dev/sda | grep -q "State : clean"'
say done
