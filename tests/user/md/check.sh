#!/bin/sh
# A RAID1 whose copies were made to differ behind its back: "check"
# counts the differing windows in mismatch_cnt and changes nothing,
# "repair" rewrites the second copy from the first. Then a resync whose
# source cannot read one sector takes that piece from the other copy.
say() { echo "md-check: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
MD=/sys/block/md0/md
idle() { for i in $(seq 1 600); do grep -qx idle $MD/sync_action && return 0; usleep 100000; done; return 1; }
action() { echo "$1" > $MD/sync_action && idle; }
# 2048 sectors of a member's data area as the disk holds them: md writes
# the members under their page cache.
area() {
	blockdev --flushbufs "$1"
	echo 3 > /proc/sys/vm/drop_caches
	dd if="$1" of="$2" bs=512 skip=2048 count=2048 2>/dev/null
}

mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none \
	--data-offset=1M /dev/sda /dev/sdb 2>&1
dd if=/dev/urandom of=/tmp/d bs=64k count=32 2>/dev/null
dd if=/tmp/d of=/dev/md0 bs=64k count=32 conv=fsync 2>/dev/null
check check-clean action check
check clean-count grep -qx 0 $MD/mismatch_cnt

# Two windows of 128 sectors differ on sdb: one page at data sector 64,
# one sector at 1000.
mdadm --stop /dev/md0 2>&1
dd if=/dev/urandom of=/dev/sdb bs=4096 seek=$(((2048 + 64) / 8)) count=1 conv=fsync 2>/dev/null
dd if=/dev/urandom of=/dev/sdb bs=512 seek=$((2048 + 1000)) count=1 conv=fsync 2>/dev/null
mdadm --assemble /dev/md0 /dev/sda /dev/sdb 2>&1
check assembled grep -q "\[2/2\] \[UU\]" /proc/mdstat
area /dev/sda /tmp/a0
area /dev/sdb /tmp/b0
check differs sh -c '! cmp -s /tmp/a0 /tmp/b0'
check check-run action check
n=$(cat $MD/mismatch_cnt)
[ "$n" = 256 ] && say "check-counts ok" || say "check-counts FAILED: $n"
area /dev/sdb /tmp/b1
check check-writes-nothing cmp -s /tmp/b0 /tmp/b1
check check-both-up grep -q "\[2/2\] \[UU\]" /proc/mdstat

check repair-run action repair
n=$(cat $MD/mismatch_cnt)
[ "$n" = 256 ] && say "repair-counts ok" || say "repair-counts FAILED: $n"
area /dev/sda /tmp/a2
area /dev/sdb /tmp/b2
check repair-equal cmp -s /tmp/a2 /tmp/b2
check repair-kept-first cmp -s /tmp/a0 /tmp/a2
dd if=/dev/md0 of=/tmp/d2 bs=64k count=32 iflag=direct 2>/dev/null
check repair-data cmp -s /tmp/d /tmp/d2
check check-after-repair action check
check after-repair-count grep -qx 0 $MD/mismatch_cnt

# The words sync_action takes, and one running at a time.
echo bogus > $MD/sync_action 2>/dev/null && say "bad-word FAILED: accepted" || say "bad-word ok"
echo check > $MD/sync_action
echo check > $MD/sync_action 2>/dev/null && say "busy FAILED: second accepted" || say "busy ok"
echo idle > $MD/sync_action
check idle-stops grep -qx idle $MD/sync_action
idle
mdadm --stop /dev/md0 2>&1

# Every read of sdc that covers its data sector 300 fails (the disk's
# blkdebug rule), writes do not mend it. The initial resync reads that
# window from sdc, the source: the piece comes from sdd instead and is
# written back over sdc, whose read-back still fails: sdc alone is failed,
# and the window is not lost.
mdadm --create /dev/md1 --run --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none \
	--data-offset=1M /dev/sdc /dev/sdd 2>&1
for i in $(seq 1 600); do grep -q "resync\|recovery" /proc/mdstat || break; usleep 100000; done
cat /proc/mdstat
check resync-no-unrecoverable sh -c '! dmesg | grep -q "unrecoverable I/O read error"'
check resync-source-failed grep -q "sdc\[0\](F)" /proc/mdstat
check resync-degraded grep -q "\[2/1\] \[_U\]" /proc/mdstat
mdadm --stop /dev/md1 2>&1

# A read of a clean array running into the bad sector on sdc (sdd is
# write-mostly, so reads start on sdc whatever the partition scan at open
# left the heads at) is served from sdd; sdc's piece is written back over
# sdc, which does not take it, so sdc is failed.
mdadm --zero-superblock /dev/sdc /dev/sdd 2>&1
mdadm --create /dev/md1 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none \
	--data-offset=1M /dev/sdc --write-mostly /dev/sdd 2>&1
dmesg -c > /dev/null
check read-redirected dd if=/dev/md1 of=/dev/null bs=4k count=100 iflag=direct
check read-rewritten-failed grep -q "sdc\[0\](F)" /proc/mdstat
check read-redirect-logged sh -c 'dmesg | grep -q "redirecting sector 296 to another mirror"'
mdadm --stop /dev/md1 2>&1
# On the last copy the failed read is final: an I/O error, no retry.
mdadm --zero-superblock /dev/sdc 2>&1
mdadm --create /dev/md1 --run --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none \
	--data-offset=1M /dev/sdc missing 2>&1
dmesg -c > /dev/null
check last-copy-eio sh -c '! dd if=/dev/md1 of=/dev/null bs=4k count=100 iflag=direct 2>/dev/null'
check last-copy-no-retry sh -c '! dmesg | grep -q "rescheduling sector"'
check last-copy-kept grep -q "\[2/1\] \[U_\]" /proc/mdstat
mdadm --stop /dev/md1 2>&1
say done
