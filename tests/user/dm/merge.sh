#!/bin/sh
# Merging a snapshot back into its origin through Debian's dmsetup, as a
# volume manager does it: the origin's table becomes "snapshot-merge" over
# the snapshot's COW device, the exceptions are handed over from the live
# snapshot and copied back, and the origin ends up as the snapshot was.
ok() { echo "dm-merge: $1 ok"; }
bad() { echo "dm-merge: $1 FAILED: $2"; }
DM="dmsetup --noudevsync"
export DM_DISABLE_UDEV=1
take() { dd if="$1" of="$2" bs=512 skip="$3" count="$4" 2>/dev/null; }
# Until the status shows the store emptied of exceptions (allocated equal
# to metadata), at most 20 s.
merged() {
	for i in $(seq 1 200); do
		st=$($DM status "$1" 2>&1)
		case "$st" in *" 16/${2:-4096} 16") return 0 ;; *Invalid* | *failed*) return 1 ;; esac
		usleep 100000
	done
	return 1
}

$DM create base --table "0 4096 linear /dev/sda 4096"
$DM create cow --table "0 4096 linear /dev/sdb 4096"
$DM create tcow --table "0 512 linear /dev/sdb 0"
$DM mknodes
dd if=/dev/zero of=/dev/mapper/cow bs=4096 count=1 conv=fsync 2>/dev/null
take /dev/mapper/base /tmp/orig 0 4096
$DM create snap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow P 8"
$DM create org --table "0 4096 snapshot-origin /dev/mapper/base"
$DM mknodes

# 300 chunks of the origin overwritten: more than one metadata area of
# records, in runs of consecutive chunks; the snapshot writes one chunk it
# already copied and two it did not.
dd if=/dev/urandom of=/tmp/new bs=512 count=2400 2>/dev/null
dd if=/tmp/new of=/dev/mapper/org bs=4096 count=300 conv=fsync 2>/dev/null
dd if=/dev/urandom of=/tmp/sw bs=512 count=24 2>/dev/null
dd if=/tmp/sw of=/dev/mapper/snap bs=512 seek=8 count=8 conv=fsync 2>/dev/null
dd if=/tmp/sw of=/dev/mapper/snap bs=512 skip=8 seek=3000 count=16 conv=fsync 2>/dev/null
blockdev --flushbufs /dev/mapper/snap
take /dev/mapper/snap /tmp/view 0 4096
dd if=/tmp/orig of=/tmp/want bs=512 count=4096 2>/dev/null
dd if=/tmp/sw of=/tmp/want bs=512 seek=8 count=8 conv=notrunc 2>/dev/null
dd if=/tmp/sw of=/tmp/want bs=512 skip=8 seek=3000 count=16 conv=notrunc 2>/dev/null
cmp /tmp/view /tmp/want && ok snapshot-view || bad snapshot-view "snapshot is not the old origin with its writes"
out=$($DM status snap 2>&1)
[ "$out" = "0 4096 snapshot 2440/4096 24" ] && ok before-status || bad before-status "$out"

# The handover waits for the live snapshot to be suspended.
$DM reload org --table "0 4096 snapshot-merge /dev/mapper/base /dev/mapper/cow P 8" ||
	bad load "merge table refused"
$DM resume org 2>/dev/null && bad needs-suspended "resumed beside a live snapshot" || ok needs-suspended
dmesg | grep -q "device-mapper: snapshots: Unable to perform snapshot handover until source is suspended." &&
	ok needs-suspended-message || bad needs-suspended-message "none"
take /dev/mapper/snap /tmp/v2 0 4096
cmp /tmp/v2 /tmp/want && ok source-still-live || bad source-still-live "snapshot changed before the handover"
$DM suspend snap
out=$($DM resume org 2>&1) && ok handover || bad handover "$out"
merged org && ok merged || bad merged "$($DM status org 2>&1)"
out=$($DM table org 2>&1)
dmmaj=$(sed -n 's/^ *\([0-9]*\) device-mapper$/\1/p' /proc/devices)
echo "$out" | grep -q "^0 4096 snapshot-merge $dmmaj:[0-9]* $dmmaj:[0-9]* P 8$" && ok merge-table || bad merge-table "$out"
blockdev --flushbufs /dev/mapper/org
take /dev/mapper/org /tmp/m1 0 4096
cmp /tmp/m1 /tmp/want && ok origin-is-snapshot || bad origin-is-snapshot "merged origin differs"
blockdev --flushbufs /dev/mapper/base
take /dev/mapper/base /tmp/m2 0 4096
cmp /tmp/m2 /tmp/want && ok base-is-snapshot || bad base-is-snapshot "the device under the origin differs"
# The source gave its exceptions away: it serves no more I/O.
out=$($DM status snap 2>&1)
[ "$out" = "0 4096 snapshot Invalid" ] && ok source-invalid || bad source-invalid "$out"
# Every record of both metadata areas is cleared.
n=$(dd if=/dev/mapper/cow bs=512 skip=8 count=8 2>/dev/null | tr -d '\000' | wc -c)
m=$(dd if=/dev/mapper/cow bs=512 skip=2064 count=8 2>/dev/null | tr -d '\000' | wc -c)
[ "$n$m" = "00" ] && ok records-cleared || bad records-cleared "$n and $m bytes left"
# The snapshot goes; the origin becomes a plain linear device again.
$DM remove snap && ok source-removed || bad source-removed "remove failed"
$DM reload org --table "0 4096 linear /dev/mapper/base 0"
$DM resume org
take /dev/mapper/org /tmp/m3 0 4096
cmp /tmp/m3 /tmp/want && ok after-linear || bad after-linear "contents changed"
$DM remove org
# The emptied store loads as a snapshot without exceptions.
$DM create snap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow P 8"
out=$($DM status snap 2>&1)
[ "$out" = "0 4096 snapshot 16/4096 16" ] && ok reload-empty || bad reload-empty "$out"

# A merge loaded straight from the store's records, with writes to the
# merging device while it runs: they are newer than every record, so they
# must win wherever the merge stands when they arrive.
$DM create org --table "0 4096 snapshot-origin /dev/mapper/base"
$DM mknodes
take /dev/mapper/snap /tmp/view2 0 4096
dd if=/dev/urandom of=/dev/mapper/org bs=4096 seek=100 count=280 conv=fsync 2>/dev/null
$DM remove org
$DM remove snap
dd if=/dev/urandom of=/tmp/late bs=512 count=1024 2>/dev/null
$DM create mrg --table "0 4096 snapshot-merge /dev/mapper/base /dev/mapper/cow P 8"
$DM mknodes
dd if=/tmp/late of=/dev/mapper/mrg bs=4096 seek=256 count=128 oflag=direct 2>/dev/null
merged mrg && ok direct-merged || bad direct-merged "$($DM status mrg 2>&1)"
dd if=/tmp/view2 of=/tmp/want2 bs=512 count=4096 2>/dev/null
dd if=/tmp/late of=/tmp/want2 bs=512 seek=2048 count=1024 conv=notrunc 2>/dev/null
blockdev --flushbufs /dev/mapper/base
take /dev/mapper/base /tmp/m4 0 4096
cmp /tmp/m4 /tmp/want2 && ok writes-during-merge || bad writes-during-merge "$(cmp /tmp/m4 /tmp/want2 2>&1)"

# A store written by hand with its records out of order: (11 -> 3) before
# (10 -> 2) folds into one run by its start, (20 -> 5), (21 -> 6) by its
# end; the snapshot reads each chunk from its own place, and merging takes
# the runs apart from their ends and starts.
$DM create cow2 --table "0 512 linear /dev/sdb 512"
$DM mknodes
dd if=/dev/zero of=/dev/mapper/cow2 bs=4096 count=8 conv=fsync 2>/dev/null
printf 'SnAp\001\000\000\000\001\000\000\000\010\000\000\000' | dd of=/dev/mapper/cow2 conv=notrunc,fsync 2>/dev/null
rec() { printf "\\$(printf %03o $1)\\000\\000\\000\\000\\000\\000\\000\\$(printf %03o $2)\\000\\000\\000\\000\\000\\000\\000"; }
{ rec 11 3; rec 10 2; rec 20 5; rec 21 6; } |
	dd of=/dev/mapper/cow2 bs=512 seek=8 conv=notrunc,fsync 2>/dev/null
dd if=/dev/urandom of=/tmp/c bs=4096 count=4 2>/dev/null
dd if=/tmp/c of=/dev/mapper/cow2 bs=4096 seek=2 count=2 conv=notrunc,fsync 2>/dev/null
dd if=/tmp/c of=/dev/mapper/cow2 bs=4096 skip=2 seek=5 count=2 conv=notrunc,fsync 2>/dev/null
blockdev --flushbufs /dev/mapper/base
take /dev/mapper/base /tmp/base3 0 4096
$DM create csnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow2 P 8"
$DM mknodes
out=$($DM status csnap 2>&1)
[ "$out" = "0 4096 snapshot 56/512 16" ] && ok crafted-status || bad crafted-status "$out"
take /dev/mapper/csnap /tmp/cv 0 4096
dd if=/tmp/base3 of=/tmp/cwant bs=512 count=4096 2>/dev/null
dd if=/tmp/c of=/tmp/cwant bs=4096 seek=10 count=2 conv=notrunc 2>/dev/null
dd if=/tmp/c of=/tmp/cwant bs=4096 skip=2 seek=20 count=2 conv=notrunc 2>/dev/null
cmp /tmp/cv /tmp/cwant && ok crafted-runs || bad crafted-runs "$(cmp /tmp/cv /tmp/cwant 2>&1)"
$DM remove csnap
$DM create cmrg --table "0 4096 snapshot-merge /dev/mapper/base /dev/mapper/cow2 P 8"
merged cmrg 512 && ok crafted-merged || bad crafted-merged "$($DM status cmrg 2>&1)"
dmesg | grep -q "Corruption detected\|from the middle of a chunk range" && bad crafted-clean "table and store disagreed" ||
	ok crafted-clean
$DM remove cmrg
blockdev --flushbufs /dev/mapper/base
take /dev/mapper/base /tmp/cm 0 4096
cmp /tmp/cm /tmp/cwant && ok crafted-origin || bad crafted-origin "$(cmp /tmp/cm /tmp/cwant 2>&1)"

# Refusals: a second merge on the origin, a store that cannot merge, a
# third table on one COW device.
dd if=/dev/zero of=/dev/mapper/tcow bs=4096 count=1 conv=fsync 2>/dev/null
$DM create tsnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/tcow P 8"
out=$($DM create mrg2 --table "0 4096 snapshot-merge /dev/mapper/base /dev/mapper/tcow P 8" 2>&1) &&
	bad second-merge "accepted" || ok second-merge
dmesg | grep -q "snapshot-merge: A snapshot is already merging.$" && ok second-merge-message ||
	bad second-merge-message "none"
$DM remove mrg
$DM remove tsnap
$DM remove mrg2 2>/dev/null
$DM create tsnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/tcow N 8"
out=$($DM create mrg2 --table "0 4096 snapshot-merge /dev/mapper/base /dev/mapper/tcow N 8" 2>&1) &&
	bad transient "accepted" || ok transient
dmesg | grep -q "snapshot-merge: Snapshot exception store does not support snapshot-merge.$" &&
	ok transient-message || bad transient-message "none"
$DM remove mrg2 2>/dev/null
$DM remove tsnap
dd if=/dev/zero of=/dev/mapper/tcow bs=4096 count=1 conv=fsync 2>/dev/null
$DM create tsnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/tcow P 8"
$DM create waiting --notable
$DM load waiting --table "0 4096 snapshot-merge /dev/mapper/base /dev/mapper/tcow P 8" || bad third "no destination"
out=$($DM create third --table "0 4096 snapshot /dev/mapper/base /dev/mapper/tcow P 8" 2>&1) &&
	bad third "accepted" || ok third
dmesg | grep -q "snapshot: Snapshot cow pairing for exception table handover failed$" && ok third-message ||
	bad third-message "none"
$DM remove third 2>/dev/null
# The source going away leaves the waiting table with nothing to take.
$DM remove tsnap
dmesg | grep -q "device-mapper: snapshots: Cancelling snapshot handover.$" && ok cancelled || bad cancelled "none"
$DM resume waiting 2>/dev/null
out=$($DM status waiting 2>&1)
[ "$out" = "0 4096 snapshot-merge Invalid" ] && ok cancelled-invalid || bad cancelled-invalid "$out"
$DM remove_all
echo "dm-merge: done"
