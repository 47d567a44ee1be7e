#!/bin/sh
# Debian's losetup and blockdev (util-linux) over the loop and block
# ioctls: a partitioned image attached, its partitions listed, sizes and
# flags read, the table re-read; a read-only device at an offset with a
# size limit; the devices detached.
ok() { echo "block-debian: $1 ok"; }
bad() { echo "block-debian: $1 FAILED: $2"; }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$*"; fi; }
# The shell's own applets of the same names come first in the path.
losetup() { /sbin/losetup "$@"; }
blockdev() { /sbin/blockdev "$@"; }

cp /disk.img /tmp/img
[ -b /dev/loop0 ] || mknod /dev/loop0 b 7 0
[ -b /dev/loop1 ] || mknod /dev/loop1 b 7 8
check attach losetup /dev/loop0 /tmp/img
losetup /dev/loop0 | grep -q "/tmp/img" && ok losetup-show || bad losetup-show "$(losetup /dev/loop0 2>&1)"
grep -q " loop0p5$" /proc/partitions && ok partitions || bad partitions "$(cat /proc/partitions)"
check getsize64 [ "$(blockdev --getsize64 /dev/loop0)" = 4194304 ]
check getsz [ "$(blockdev --getsz /dev/loop0)" = 8192 ]
check getss [ "$(blockdev --getss /dev/loop0)" = 512 ]
check getro [ "$(blockdev --getro /dev/loop0)" = 0 ]
check setra blockdev --setra 256 /dev/loop0
check getra [ "$(blockdev --getra /dev/loop0)" = 256 ]
check rereadpt blockdev --rereadpt /dev/loop0
n=$(grep -c " loop0p[0-9]*$" /proc/partitions)
check partitions-after-reread [ "$n" = 4 ]
# Read-only, at an offset and with a size limit: the status as losetup
# reads it back, writes refused, the limit kept by a capacity update.
check attach-ro losetup -r -o 1024 --sizelimit 8192 /dev/loop1 /tmp/img
losetup /dev/loop1 | grep -q "offset 1024, sizelimit 8192" && ok status-ro || bad status-ro "$(losetup /dev/loop1 2>&1)"
check getro-ro [ "$(blockdev --getro /dev/loop1)" = 1 ]
dd if=/dev/zero of=/dev/loop1 bs=512 count=1 2>/dev/null && bad write-ro "written" || ok write-ro
check capacity losetup -c /dev/loop1
check limit-kept [ "$(blockdev --getsize64 /dev/loop1)" = 8192 ]
check detach-ro losetup -d /dev/loop1
losetup -d /dev/loop1 2>/dev/null && bad detach-twice "detached again" || ok detach-twice
check detach losetup -d /dev/loop0
check detached [ "$(blockdev --getsize64 /dev/loop0)" = 0 ]
losetup /dev/loop0 >/dev/null 2>&1 && bad status-after-detach "still bound" || ok status-after-detach
echo "block-debian: done"
