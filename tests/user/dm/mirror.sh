#!/bin/sh
# The mirror target through Debian's dmsetup: a fresh mirror copies its
# default leg to the other, writes reach both legs, a leg swapped for the
# error target is recorded as failed while writes and reads go on, reads
# move to the other leg when the default one fails, and the disk log
# keeps its header on the log device.
ok() { echo "dm-mirror: $1 ok"; }
bad() { echo "dm-mirror: $1 FAILED: $2"; }
DM="dmsetup --noudevsync"
export DM_DISABLE_UDEV=1
# The guest reads the disks under the mirror too: drop their cached pages.
take() { blockdev --flushbufs "$1"; dd if="$1" of="$2" bs=512 skip="$3" count="$4" 2>/dev/null; }
dmmaj=$(sed -n 's/^ *\([0-9]*\) device-mapper$/\1/p' /proc/devices)
num() { $DM info -c --noheadings -o minor "$1"; }
# Waits for the in-sync count to reach "64/64" (regions of 64 sectors),
# or the count given.
wait_sync() {
	i=0
	while [ $i -lt 200 ]; do
		$DM status "$1" | grep -q " ${2:-64/64} 1 " && return 0
		i=$((i + 1))
		sleep 0.1
	done
	return 1
}
legtable() { echo "0 4096 linear $1 0"; }
swap_leg() {
	$DM suspend "$1" && $DM load "$1" --table "$2" && $DM resume "$1"
}

$DM create leg0 --table "$(legtable /dev/sda)"
$DM create leg1 --table "$(legtable /dev/sdb)"
$DM create mlog --table "0 8 linear /dev/sdb 8000"
$DM mknodes
l0=$dmmaj:$(num leg0)
l1=$dmmaj:$(num leg1)
take /dev/sda /tmp/a0 0 4096

# Refused tables.
out=$($DM create bad --table "0 4096 mirror core 1 64 10 $(for i in 0 1 2 3 4 5 6 7 8 9; do printf '/dev/mapper/leg0 0 '; done)" 2>&1) &&
	bad ten-legs "accepted" || ok ten-legs
dmesg | grep -q "Invalid number of mirrors" && ok ten-legs-message || bad ten-legs-message "none"
$DM remove bad 2>/dev/null
out=$($DM create bad --table "0 4096 mirror core 1 48 2 /dev/mapper/leg0 0 /dev/mapper/leg1 0" 2>&1) &&
	bad region-size "accepted" || ok region-size
dmesg | grep -q "device-mapper: dirty region log: invalid region size 48" && ok region-size-message ||
	bad region-size-message "none"
$DM remove bad 2>/dev/null
out=$($DM create bad --table "0 4096 mirror core 1 64 2 /dev/mapper/leg0 0 /dev/mapper/leg1 0 1 fast" 2>&1) &&
	bad feature "accepted" || ok feature
$DM remove bad 2>/dev/null

# A core log without "nosync": every region is copied from leg 0.
out=$($DM create mir --table "0 4096 mirror core 1 64 2 /dev/mapper/leg0 0 /dev/mapper/leg1 0" 2>&1) ||
	bad create "$out"
$DM mknodes
wait_sync mir && ok resync || bad resync "$($DM status mir)"
take /dev/sdb /tmp/b0 0 4096
cmp /tmp/a0 /tmp/b0 && ok resync-data || bad resync-data "leg 1 differs from leg 0"
out=$($DM status mir)
[ "$out" = "0 4096 mirror 2 $l0 $l1 64/64 1 AA 1 core" ] && ok status || bad status "$out"
out=$($DM table mir)
[ "$out" = "0 4096 mirror core 1 64 2 $l0 0 $l1 0" ] && ok table || bad table "$out"

# Writes land on both legs, across region boundaries.
dd if=/dev/urandom of=/tmp/w1 bs=512 count=200 2>/dev/null
dd if=/tmp/w1 of=/dev/mapper/mir bs=512 seek=30 count=200 conv=fsync 2>/dev/null
take /dev/sda /tmp/a1 30 200
take /dev/sdb /tmp/b1 30 200
cmp /tmp/a1 /tmp/w1 && cmp /tmp/b1 /tmp/w1 && ok write-both || bad write-both "a leg lacks the write"
blockdev --flushbufs /dev/mapper/mir
take /dev/mapper/mir /tmp/m1 30 200
cmp /tmp/m1 /tmp/w1 && ok read-back || bad read-back "mirror reads differ"

# Leg 1 fails: writes still complete (no handle_errors) and reach leg 0.
swap_leg leg1 "0 4096 error" || bad fail-leg "swap"
dd if=/dev/urandom of=/tmp/w2 bs=512 count=64 2>/dev/null
dd if=/tmp/w2 of=/dev/mapper/mir bs=512 seek=1024 count=64 conv=fsync 2>/dev/null && ok degraded-write ||
	bad degraded-write "write failed"
take /dev/sda /tmp/a2 1024 64
cmp /tmp/a2 /tmp/w2 && ok degraded-leg0 || bad degraded-leg0 "leg 0 lacks the write"
blockdev --flushbufs /dev/mapper/mir
take /dev/mapper/mir /tmp/m2 1024 64
cmp /tmp/m2 /tmp/w2 && ok degraded-read || bad degraded-read "reads differ"
out=$($DM status mir)
echo "$out" | grep -q "^0 4096 mirror 2 $l0 $l1 6[34]/64 1 AD 1 core$" && ok failed-status || bad failed-status "$out"
$DM remove mir || bad remove "busy"

# The default leg fails on a mirror in sync: reads are served by leg 1.
swap_leg leg1 "$(legtable /dev/sdb)"
$DM create mir --table "0 4096 mirror core 2 64 nosync 2 /dev/mapper/leg0 0 /dev/mapper/leg1 0" 2>&1 ||
	bad create-nosync "refused"
$DM mknodes
out=$($DM table mir)
[ "$out" = "0 4096 mirror core 2 64 nosync 2 $l0 0 $l1 0" ] && ok nosync-table || bad nosync-table "$out"
dd if=/dev/urandom of=/tmp/w3 bs=512 count=128 2>/dev/null
dd if=/tmp/w3 of=/dev/mapper/mir bs=512 seek=2048 count=128 conv=fsync 2>/dev/null
swap_leg leg0 "0 4096 error" || bad fail-default "swap"
blockdev --flushbufs /dev/mapper/mir
take /dev/mapper/mir /tmp/m3 2048 128
cmp /tmp/m3 /tmp/w3 && ok read-other-leg || bad read-other-leg "reads differ"
dmesg | grep -q "Trying alternative device" && ok read-retry-message || bad read-retry-message "none"
out=$($DM status mir)
echo "$out" | grep -q " 1 RA 1 core$" && ok read-failed-status || bad read-failed-status "$out"
$DM remove mir
swap_leg leg0 "$(legtable /dev/sda)"

# Legs that start past the mirror's 33 regions: a read failing on the
# default leg is retried as a read of its region on the mirror, which is
# in sync, not of the leg's sector, which would be region 33.
$DM create oleg0 --table "0 8192 linear /dev/sda 0"
$DM create oleg1 --table "0 8192 linear /dev/sdb 0"
$DM mknodes
$DM create omir --table "0 2112 mirror core 1 64 2 /dev/mapper/oleg0 2112 /dev/mapper/oleg1 2112"
$DM mknodes
wait_sync omir 33/33 || bad offset-resync "$($DM status omir)"
swap_leg oleg0 "0 8192 error" || bad offset-fail-default "swap"
dd if=/dev/mapper/omir of=/tmp/o1 bs=32768 count=1 iflag=direct 2>/dev/null || bad offset-read-retry "read failed"
take /dev/sdb /tmp/o2 2112 64
cmp /tmp/o1 /tmp/o2 && ok offset-read-retry || bad offset-read-retry "reads differ"
$DM remove omir
$DM remove oleg0
$DM remove oleg1

# A disk log: its header (magic, version 2, 64 regions) on the log device.
dd if=/dev/zero of=/dev/mapper/mlog bs=512 count=8 conv=fsync 2>/dev/null
out=$($DM create mir --table "0 4096 mirror disk 2 /dev/mapper/mlog 64 2 /dev/mapper/leg0 0 /dev/mapper/leg1 0 1 handle_errors" 2>&1) ||
	bad create-disk "$out"
$DM mknodes
wait_sync mir && ok disk-resync || bad disk-resync "$($DM status mir)"
lg=$dmmaj:$(num mlog)
out=$($DM table mir)
[ "$out" = "0 4096 mirror disk 2 $lg 64 2 $l0 0 $l1 0 1 handle_errors" ] && ok disk-table || bad disk-table "$out"
out=$($DM status mir)
[ "$out" = "0 4096 mirror 2 $l0 $l1 64/64 1 AA 3 disk $lg A" ] && ok disk-status || bad disk-status "$out"
$DM suspend mir && $DM resume mir
blockdev --flushbufs /dev/mapper/mlog
out=$(dd if=/dev/mapper/mlog bs=16 count=1 2>/dev/null | hexdump -v -e '16/1 "%02x" "\n"')
[ "$out" = "7252694d020000004000000000000000" ] && ok disk-header || bad disk-header "$out"
out=$(dd if=/dev/mapper/mlog bs=1 skip=1024 count=8 2>/dev/null | hexdump -v -e '8/1 "%02x" "\n"')
[ "$out" = "ffffffffffffffff" ] && ok disk-clean-bits || bad disk-clean-bits "$out"
$DM remove mir
$DM remove_all
echo "dm-mirror: done"
