#!/bin/sh
# Snapshots through Debian's dmsetup: a snapshot keeps the origin's old
# contents while the origin is overwritten, its own writes stay on the
# COW device, the persistent store's header and records reload, and a
# full transient store invalidates only the snapshot.
ok() { echo "dm-snap: $1 ok"; }
bad() { echo "dm-snap: $1 FAILED: $2"; }
DM="dmsetup --noudevsync"
export DM_DISABLE_UDEV=1
take() { dd if="$1" of="$2" bs=512 skip="$3" count="$4" 2>/dev/null; }

$DM create base --table "0 4096 linear /dev/sda 4096"
$DM create cow --table "0 2048 linear /dev/sdb 4096"
$DM create tcow --table "0 64 linear /dev/sdb 0"
$DM mknodes
take /dev/mapper/base /tmp/orig 0 4096
# The COW device still holds the disk's pattern: not a store.
out=$($DM create snap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow P 8" 2>&1) &&
	bad bad-magic "accepted" || ok bad-magic
dmesg | grep -q "device-mapper: persistent snapshot: Invalid or corrupt snapshot" && ok bad-magic-message ||
	bad bad-magic-message "none"
$DM remove snap 2>/dev/null
dd if=/dev/zero of=/dev/mapper/cow bs=4096 count=1 conv=fsync 2>/dev/null
out=$($DM create snap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow P 8" 2>&1) || bad create "$out"
out=$($DM create org --table "0 4096 snapshot-origin /dev/mapper/base" 2>&1) || bad create-origin "$out"
$DM mknodes
take /dev/mapper/snap /tmp/s0 0 4096
cmp /tmp/s0 /tmp/orig && ok fresh || bad fresh "snapshot differs from origin"

# Overwrite the first 256 sectors (32 chunks) of the origin.
dd if=/dev/urandom of=/tmp/new bs=512 count=256 2>/dev/null
dd if=/tmp/new of=/dev/mapper/org bs=4096 count=32 conv=fsync 2>/dev/null
take /dev/mapper/org /tmp/o1 0 256
cmp /tmp/o1 /tmp/new && ok origin-written || bad origin-written "origin lost the write"
blockdev --flushbufs /dev/mapper/snap
take /dev/mapper/snap /tmp/s1 0 4096
cmp /tmp/s1 /tmp/orig && ok keeps-contents || bad keeps-contents "snapshot changed with the origin"
out=$($DM status snap 2>&1)
[ "$out" = "0 4096 snapshot 272/2048 16" ] && ok status || bad status "$out"
out=$($DM table snap 2>&1)
# The device mapper's major is handed out at start-up: read it.
dmmaj=$(sed -n 's/^ *\([0-9]*\) device-mapper$/\1/p' /proc/devices)
echo "$out" | grep -q "^0 4096 snapshot $dmmaj:[0-9]* $dmmaj:[0-9]* P 8$" && ok table || bad table "$out"
out=$($DM status org 2>&1)
echo "$out" | grep -q "^0 4096 snapshot-origin *$" && ok origin-status || bad origin-status "$out"

# A write to the snapshot itself changes neither the origin nor base.
dd if=/dev/urandom of=/tmp/sw bs=512 count=16 2>/dev/null
dd if=/tmp/sw of=/dev/mapper/snap bs=512 seek=1000 count=16 conv=fsync 2>/dev/null
blockdev --flushbufs /dev/mapper/snap
take /dev/mapper/snap /tmp/s2 1000 16
cmp /tmp/s2 /tmp/sw && ok snapshot-write || bad snapshot-write "snapshot lost its write"
blockdev --flushbufs /dev/mapper/org
take /dev/mapper/org /tmp/o2 1000 16
dd if=/tmp/orig of=/tmp/o2want bs=512 skip=1000 count=16 2>/dev/null
cmp /tmp/o2 /tmp/o2want && ok origin-untouched || bad origin-untouched "snapshot write reached the origin"

# The persistent header: magic "SnAp", valid 1, version 1, chunk size 8.
out=$(dd if=/dev/mapper/cow bs=16 count=1 2>/dev/null | hexdump -v -e '16/1 "%02x" "\n"')
[ "$out" = "536e417001000000010000000800000000" ] || [ "$out" = "536e4170010000000100000008000000" ] &&
	ok header || bad header "$out"
# The first metadata area (chunk 1) holds a record (old chunk, new chunk)
# for each of the 34 chunks copied, the new ones from chunk 2 on. Records
# go in as their copies complete, which concurrent copies may finish in
# any order: the sets are compared.
recs=$(dd if=/dev/mapper/cow bs=512 skip=8 count=2 2>/dev/null | hexdump -v -e '4/4 "%u " "\n"' | head -34)
olds=$(echo "$recs" | while read lo hi nlo nhi; do [ "$hi$nhi" = 00 ] && echo "$lo"; done | sort -n | tr '\n' ' ')
news=$(echo "$recs" | while read lo hi nlo nhi; do [ "$hi$nhi" = 00 ] && echo "$nlo"; done | sort -n | tr '\n' ' ')
[ "$olds" = "$(seq 0 31 | tr '\n' ' ')125 126 " ] && [ "$news" = "$(seq 2 35 | tr '\n' ' ')" ] &&
	ok records || bad records "$recs"

# Reloading the snapshot from its COW device keeps every exception.
$DM remove org
$DM remove snap
out=$($DM create snap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow P 8" 2>&1) || bad reload "$out"
$DM mknodes
take /dev/mapper/snap /tmp/s3 0 1000
dd if=/tmp/orig of=/tmp/s3want bs=512 count=1000 2>/dev/null
take /dev/mapper/snap /tmp/s4 1000 16
cmp /tmp/s3 /tmp/s3want && cmp /tmp/s4 /tmp/sw && ok reload || bad reload "exceptions lost"
out=$($DM status snap 2>&1)
[ "$out" = "0 4096 snapshot 288/2048 16" ] && ok reload-status || bad reload-status "$out"
$DM remove snap

# With 2-sector chunks an area holds 64 records: 64 copies fill area 0
# (data chunks 2 to 65), and area 1 is chunk 66. Reloaded, the store must
# put the next copy after area 1, not over it.
$DM create fcow --table "0 512 linear /dev/sdb 1024"
$DM mknodes
dd if=/dev/zero of=/dev/mapper/fcow bs=4096 count=1 conv=fsync 2>/dev/null
take /dev/mapper/base /tmp/forig 0 4096
fload() {
	$DM create fsnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/fcow P 2"
	$DM create org --table "0 4096 snapshot-origin /dev/mapper/base"
	$DM mknodes
}
fload
dd if=/dev/urandom of=/dev/mapper/org bs=4096 count=16 conv=fsync 2>/dev/null
$DM remove org
$DM remove fsnap
fload
# Chunks 100 to 103 go to data chunks 67 to 70.
dd if=/dev/urandom of=/dev/mapper/org bs=4096 seek=25 count=1 conv=fsync 2>/dev/null
out=$($DM status fsnap 2>&1)
[ "$out" = "0 4096 snapshot 142/512 6" ] && ok full-area-status || bad full-area-status "$out"
$DM remove org
$DM remove fsnap
$DM create fsnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/fcow P 2"
$DM mknodes
take /dev/mapper/fsnap /tmp/fs 0 4096
cmp /tmp/fs /tmp/forig && ok full-area-reload || bad full-area-reload "$(cmp /tmp/fs /tmp/forig 2>&1)"
$DM remove fsnap

# A transient store of 64 sectors holds 8 chunks; the ninth invalidates.
$DM create tsnap --table "0 4096 snapshot /dev/mapper/base /dev/mapper/tcow N 8"
$DM create org --table "0 4096 snapshot-origin /dev/mapper/base"
$DM mknodes
out=$($DM table tsnap 2>&1)
echo "$out" | grep -q " N 8$" && ok transient-table || bad transient-table "$out"
dd if=/dev/urandom of=/dev/mapper/org bs=4096 seek=100 count=4 conv=fsync 2>/dev/null
out=$($DM status tsnap 2>&1)
[ "$out" = "0 4096 snapshot 32/64 0" ] && ok transient-status || bad transient-status "$out"
dd if=/dev/urandom of=/tmp/big bs=4096 count=8 2>/dev/null
dd if=/tmp/big of=/dev/mapper/org bs=4096 seek=200 count=8 conv=fsync 2>/dev/null
out=$($DM status tsnap 2>&1)
[ "$out" = "0 4096 snapshot Invalid" ] && ok full-invalid || bad full-invalid "$out"
take /dev/mapper/org /tmp/b2 1600 64
cmp /tmp/b2 /tmp/big && ok full-origin-writes || bad full-origin-writes "origin write lost"
take /dev/mapper/tsnap /tmp/x 0 8 && bad invalid-eio "read succeeded" || ok invalid-eio
dmesg | grep -q "device-mapper: snapshots: Invalidating snapshot: Unable to allocate exception." &&
	ok invalid-message || bad invalid-message "none"

# A copy whose read of the origin fails invalidates only the snapshot.
printf '0 64 linear /dev/sda 8000\n64 64 error\n' | $DM create ebase
$DM create ecow --table "0 64 linear /dev/sdb 128"
$DM mknodes
$DM create esnap --table "0 128 snapshot /dev/mapper/ebase /dev/mapper/ecow N 8"
$DM create eorg --table "0 128 snapshot-origin /dev/mapper/ebase"
$DM mknodes
dd if=/dev/zero of=/dev/mapper/eorg bs=4096 seek=8 count=1 oflag=direct 2>/dev/null &&
	bad copy-read-error "write to the error half succeeded"
out=$($DM status esnap 2>&1)
[ "$out" = "0 128 snapshot Invalid" ] && ok copy-read-error || bad copy-read-error "$out"
dmesg | grep -q "device-mapper: snapshots: Invalidating snapshot: Error reading/writing." &&
	ok copy-error-message || bad copy-error-message "none"
dd if=/dev/zero of=/dev/mapper/eorg bs=4096 count=1 oflag=direct 2>/dev/null && ok copy-error-origin-writes ||
	bad copy-error-origin-writes "origin write after invalidation failed"

# Bad snapshot lines.
out=$($DM create bad1 --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow X 8" 2>&1) &&
	bad bad-flag "accepted" || ok bad-flag
out=$($DM create bad2 --table "0 4096 snapshot /dev/mapper/base /dev/mapper/cow P 12" 2>&1) &&
	bad bad-chunk "accepted" || ok bad-chunk
out=$($DM create bad3 --table "0 4096 snapshot /dev/mapper/base P 8" 2>&1) &&
	bad bad-count "accepted" || ok bad-count
$DM remove_all
echo "dm-snap: done"
