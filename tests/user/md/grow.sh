#!/bin/sh
# Debian's mdadm grows a two-member RAID1 to three members: the spare
# added beforehand takes the new slot and is recovered into; then the
# array shrinks back to two slots with the third member packed down, and
# the recovered member alone still serves the data. Last, a recovery cut
# short resumes on the first write to the array started auto-read-only.
say() { echo "md-grow: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
mdstat_has() { grep -q -- "$1" /proc/mdstat; }
wait_mdstat() { for i in $(seq 1 600); do mdstat_has "$1" && return 0; usleep 100000; done; return 1; }

mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 /dev/sda /dev/sdb 2>&1
dd if=/dev/urandom of=/tmp/d bs=64k count=16 2>/dev/null
dd if=/tmp/d of=/dev/md0 bs=64k count=16 conv=fsync 2>/dev/null
mdadm /dev/md0 --add /dev/sdc 2>&1
cat /proc/mdstat
check spare mdstat_has "sdc\[2\](S)"
check two-slots grep -qx 2 /sys/block/md0/md/raid_disks

mdadm --grow /dev/md0 --raid-devices=3 2>&1
check grown wait_mdstat "\[3/3\] \[UUU\]"
cat /proc/mdstat
check three-slots grep -qx 3 /sys/block/md0/md/raid_disks
check examine-three sh -c 'mdadm --examine /dev/sdc | grep -q "Raid Devices : 3"'

# Back to two slots: the member of slot 2 moves to slot 1.
mdadm /dev/md0 --fail /dev/sdb 2>&1
mdadm /dev/md0 --remove /dev/sdb 2>&1
check degraded wait_mdstat "\[3/2\] \[U_U\]"
mdadm --grow /dev/md0 --raid-devices=2 2>&1
cat /proc/mdstat
check shrunk wait_mdstat "\[2/2\] \[UU\]"
check two-again grep -qx 2 /sys/block/md0/md/raid_disks
check packed-slot sh -c 'mdadm --detail /dev/md0 | grep -Eq "^ +[0-9]+ +8 +32 +1 +active sync +/dev/sdc"'
# Shrinking below the members there are is refused.
out=$(mdadm --grow /dev/md0 --raid-devices=1 2>&1)
check refused-shrink mdstat_has "\[2/2\] \[UU\]"

# Only the recovered member left: it holds the data.
mdadm /dev/md0 --fail /dev/sda 2>&1
echo 3 > /proc/sys/vm/drop_caches
dd if=/dev/md0 of=/tmp/r bs=64k count=16 2>/dev/null
check recovered-data cmp -s /tmp/d /tmp/r
mdadm --stop /dev/md0 2>&1

# A new array over members that differ: the first resync copies slot 0
# over slot 1, so their data areas end up equal.
mdadm --zero-superblock /dev/sda /dev/sdb /dev/sdc 2>&1
dd if=/dev/urandom of=/dev/sdb bs=64k count=96 conv=fsync 2>/dev/null
mdadm --create /dev/md0 --run --level=1 --raid-devices=2 --metadata=1.2 /dev/sda /dev/sdb 2>&1
resynced() { mdstat_has "\[2/2\] \[UU\]" && ! mdstat_has "resync"; }
for i in $(seq 1 600); do resynced && break; usleep 100000; done
cat /proc/mdstat
check resynced resynced
off=$(mdadm --examine /dev/sda | sed -n 's/.*Data Offset : \([0-9]*\) sectors.*/\1/p')
dd if=/dev/sda of=/tmp/m0 bs=512 skip=$off count=4096 2>/dev/null
dd if=/dev/sdb of=/tmp/m1 bs=512 skip=$off count=4096 2>/dev/null
check resync-copies sh -c "test -n '$off' && test -s /tmp/m0 && cmp -s /tmp/m0 /tmp/m1"
# A new slot with no spare to fill it marks the array dirty with no write
# after it; the array still goes clean.
mdadm --grow /dev/md0 --raid-devices=3 --force 2>&1
check grown-clean sh -c 'grep -qx 3 /sys/block/md0/md/raid_disks || exit 1; for i in $(seq 1 50); do grep -qx clean /sys/block/md0/md/array_state && exit 0; usleep 100000; done; cat /sys/block/md0/md/array_state; exit 1'
mdadm --stop /dev/md0 2>&1

# A recovery cut short resumes when an array started auto-read-only with
# it gets its first write: that write is what wakes the waiting resync.
mdadm --zero-superblock /dev/sda /dev/sdb /dev/sdc 2>&1
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 /dev/sda missing 2>&1
echo 1 > /proc/sys/dev/raid/speed_limit_min
echo 1 > /proc/sys/dev/raid/speed_limit_max
mdadm /dev/md0 --add /dev/sdb 2>&1
usleep 1500000
mdadm --stop /dev/md0 2>&1
echo 1000 > /proc/sys/dev/raid/speed_limit_min
echo 200000 > /proc/sys/dev/raid/speed_limit_max
echo 1 > /sys/module/md_mod/parameters/start_ro
mdadm --assemble --run /dev/md0 /dev/sda /dev/sdb 2>&1
echo 0 > /sys/module/md_mod/parameters/start_ro
cat /proc/mdstat
# The member keeps its slot (not a spare), so only the resync thread
# started with the array can finish it.
held() { grep -qx read-auto /sys/block/md0/md/array_state && ! mdstat_has "\[UU\]" && ! mdstat_has "(S)"; }
check held-read-auto held
dd if=/dev/zero of=/dev/md0 bs=4k count=1 oflag=direct 2>/dev/null
check resumed-on-write wait_mdstat "\[2/2\] \[UU\]"
cat /proc/mdstat
mdadm --stop /dev/md0 2>&1

# A running 0.90 array takes an internal bitmap and gives it up again; the
# array record tells which.
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=0.90 /dev/sda /dev/sdb 2>&1
mdadm --grow /dev/md0 --bitmap=internal 2>&1
cat /proc/mdstat
check bitmap-added mdstat_has "bitmap: "
check bitmap-reported sh -c 'mdadm --detail /dev/md0 | grep -q "Intent Bitmap : Internal"'
mdadm --grow /dev/md0 --bitmap=none 2>&1
check bitmap-removed sh -c '! grep -q "bitmap: " /proc/mdstat && ! mdadm --detail /dev/md0 | grep -q "Intent Bitmap"'
mdadm --stop /dev/md0 2>&1

# A 1.0 array keeps its superblock after the data at each member's end; it
# assembles again from what mdadm wrote.
mdadm --zero-superblock /dev/sda /dev/sdb /dev/sdc 2>&1
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --spare-devices=1 --metadata=1.0 \
	/dev/sda /dev/sdb /dev/sdc 2>&1
mdadm --stop /dev/md0 2>&1
mdadm --assemble /dev/md0 /dev/sda /dev/sdb /dev/sdc 2>&1
check v10-assembled mdstat_has "\[2/2\] \[UU\]"
check v10-examined sh -c 'mdadm --examine /dev/sda | grep -q "Version : 1.0"'
# Going dirty and clean again leaves the spare's superblock alone: clean
# counts are even, dirty ones odd, and the way back to clean steps back.
# The array is marked clean by hand and its thread writes that shortly.
events() { mdadm --examine "$1" | sed -n 's/^ *Events : //p'; }
dirty() { dd if=/dev/zero of=/dev/md0 bs=4k count=1 oflag=direct 2>/dev/null; }
mark_clean() {
	was=$(events /dev/sda)
	echo clean > /sys/block/md0/md/array_state
	for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do [ "$(events /dev/sda)" != "$was" ] && break; sleep 1; done
}
echo 10 > /sys/block/md0/md/safe_mode_delay
dirty
mark_clean
clean=$(events /dev/sda)
spare=$(events /dev/sdc)
check v10-clean-even test $((clean % 2)) = 0 -a "$spare" = "$clean"
for round in 1 2; do
	dirty
	check v10-dirty-$round test "$(events /dev/sda)" = $((clean + 1)) -a "$(events /dev/sdc)" = "$spare"
	mark_clean
	check v10-clean-$round test "$(events /dev/sda)" = "$clean" -a "$(events /dev/sdc)" = "$spare"
done
mdadm --stop /dev/md0 2>&1
say done
