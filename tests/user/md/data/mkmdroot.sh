#!/bin/sh
# A disk with two partitions of the RAID auto-detect type, each holding
# the same ext3 volume with the default system's tree (the built-in
# archive's files) and, in its last 64 KiB, a 0.90 superblock of one
# clean two-member RAID1 at minor 0: the kernel assembles it at start-up
# and mounts its root from it. Usage: mkmdroot.sh ARCHIVE.cpio.gz DISK.img
set -e
archive=$(readlink -f "$1")
disk=$2
PATH=/usr/sbin:/sbin:$PATH
work=$disk.d
rm -rf "$work"
mkdir -p "$work/tree"
(cd "$work/tree" && zcat "$archive" | cpio -idm --quiet --no-absolute-filenames 2>/dev/null || true)
find "$work/tree" \( -type b -o -type c \) -delete
mke2fs -q -F -E root_owner=0:0 -t ext3 -b 1024 -L vorix-md-root -d "$work/tree" "$work/part.img" 24576
printf 'cd /dev\nmknod console c 5 1\nmknod null c 1 3\nmknod tty c 5 0\nmknod ttyS0 c 4 64\nsif console mode 020600\nsif null mode 020666\nsif tty mode 020666\nsif ttyS0 mode 020660\n' >"$work/nodes"
debugfs -w -f "$work/nodes" "$work/part.img" >/dev/null 2>&1
rm -f "$disk"
truncate -s 50M "$disk"
# 49152 sectors of data and 128 for the superblock area per partition.
printf 'start=2048, size=49280, type=fd\nstart=51328, size=49280, type=fd\n' | sfdisk -q "$disk" >/dev/null
for start in 2048 51328; do
	dd if="$work/part.img" of="$disk" bs=512 seek=$start conv=notrunc status=none
done
python3 - "$disk" <<'PY'
import struct, sys
disk = sys.argv[1]
members = [(0, 2048, 1), (1, 51328, 2)]  # slot, partition start, minor of sdaN
def superblock(slot, minor):
    w = [0] * 1024
    w[0], w[1], w[2], w[3] = 0xa92b4efc, 0, 90, 0
    w[5], w[6], w[7], w[8] = 0x1badcafe, 1700000000, 1, 24576
    w[9], w[10], w[11] = 2, 2, 0
    w[13], w[14], w[15] = 0x0d15ea5e, 0x5eed0001, 0x00c0ffee
    w[32], w[33], w[34], w[35] = 1700000000, 1, 2, 2
    w[39], w[41], w[43] = 1, 1, 0xffffffff
    for s, _, m in members:
        d = 128 + 32 * s
        w[d:d + 5] = [s, 8, m, s, (1 << 1) | (1 << 2)]
    w[992:992 + 5] = [slot, 8, minor, slot, (1 << 1) | (1 << 2)]
    total = sum(w)
    w[38] = ((total & 0xffffffff) + (total >> 32)) & 0xffffffff
    return struct.pack("<1024I", *w)
with open(disk, "r+b") as f:
    for slot, start, minor in members:
        f.seek((start + 49152) * 512)
        f.write(superblock(slot, minor))
PY
rm -rf "$work"
