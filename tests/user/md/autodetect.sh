#!/bin/sh
# Arrays from partitions of the auto-detect type: the partition scan at
# boot recorded sda1, sda2 and sda3 (type 0xfd; sda3 holds no
# superblock). A RAID1 with 0.90 superblocks is made on sda1 and sda2 and
# stopped; the kernel's auto-run then assembles it by itself from the
# recorded partitions, at the minor its superblocks name.
say() { echo "md-auto: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
up() { grep -q "^md0 : active raid1 " /proc/mdstat && grep -q "sda1\[0\]" /proc/mdstat &&
	grep -q "sda2\[1\]" /proc/mdstat && grep -q "\[2/2\] \[UU\]" /proc/mdstat; }

# (The scan's log line may be split by another processor's message.)
check partitions sh -c 'for p in sda1 sda2 sda3; do grep -q " $p$" /proc/partitions || exit 1; done'
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=0.90 /dev/sda1 /dev/sda2 2>&1
dd if=/dev/urandom of=/tmp/d bs=64k count=4 2>/dev/null
dd if=/tmp/d of=/dev/md0 bs=64k count=4 conv=fsync 2>/dev/null
mdadm --stop /dev/md0 2>&1
check stopped sh -c '! grep -q "^md0 :" /proc/mdstat'

dmesg -c >/dev/null
mdadm --auto-detect 2>&1
cat /proc/mdstat
check scanned sh -c 'dmesg | grep -q "^md: Scanned 3 and added 2 devices\.$"'
check running sh -c 'dmesg | grep -q "^md: running: <sda2><sda1>$\|^md: running: <sda1><sda2>$"'
check assembled up
dd if=/dev/md0 of=/tmp/d2 bs=64k count=4 2>/dev/null
check data cmp -s /tmp/d /tmp/d2

# Nothing is left recorded; a stop hands the members back for the next run.
dmesg -c >/dev/null
mdadm --auto-detect 2>&1
check nothing-left sh -c 'dmesg | grep -q "^md: Scanned 0 and added 0 devices\.$"'
mdadm --stop /dev/md0 2>&1
dmesg -c >/dev/null
mdadm --auto-detect 2>&1
check again sh -c 'dmesg | grep -q "^md: Scanned 2 and added 2 devices\.$"'
check again-assembled up
mdadm --stop /dev/md0 2>&1

# A recorded unit no md device can have ends the run: the members not yet
# considered wait, listed at the foot of mdstat, and a next run without the
# bad one takes them.
mdadm --create /dev/md1 --run --level=1 --raid-devices=2 --metadata=0.90 /dev/sda3 missing 2>&1
mdadm --stop /dev/md1 2>&1
check bad-unit-written md-sbminor /dev/sda3 0x100000
blockdev --rereadpt /dev/sda
dmesg -c >/dev/null
mdadm --auto-detect 2>&1
cat /proc/mdstat
check bad-unit sh -c 'dmesg | grep -q "^md: unit number in sda3 is bad: 1048576$"'
check waiting grep -q "^unused devices: sda[12] sda[12] $" /proc/mdstat
mdadm --zero-superblock /dev/sda3 2>&1
mdadm --auto-detect 2>&1
check waiting-assembled up
check none-waiting grep -q "^unused devices: <none>$" /proc/mdstat
mdadm --stop /dev/md0 2>&1
say done
