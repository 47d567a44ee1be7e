#!/bin/sh
# The volumes of the damaged-root test, written by mke2fs and damaged by
# debugfs (or by hand where debugfs cannot): for ext2 and for ext3 alike,
# good.img and one FS-KIND.img per kind of damage to the root inode, its
# directory block or the inode geometry of the super block.
# Usage: mkbadroot.sh OUTDIR
set -e
out=$1
PATH=/usr/sbin:/sbin:$PATH
rm -rf "$out"
mkdir -p "$out/tree/sub"
t=$out/tree
printf 'hello, root\n' >"$t/hello.txt"
printf 'below\n' >"$t/sub/file"
for fs in ext2 ext3; do
	mke2fs -q -F -t $fs -b 1024 -I 256 -N 64 -O ^dir_index,^resize_inode -d "$t" "$out/$fs-good.img" 2048
	root_blk=$(debugfs -R "bmap <2> 0" "$out/$fs-good.img" 2>/dev/null)
	bad() {
		img=$out/$fs-$1.img
		cp "$out/$fs-good.img" "$img"
		shift 1
		for req in "$@"; do
			debugfs -w -R "$req" "$img" >/dev/null 2>&1
		done
	}
	# Byte poke into the root directory's first block: offset, packing, value.
	poke() {
		cp "$out/$fs-good.img" "$out/$fs-$1.img"
		python3 -c '
import struct, sys
path, off, fmt, val = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(path, "r+b") as f:
    f.seek(off)
    f.write(struct.pack(fmt, int(val, 0)) if fmt != "s" else val.encode())
' "$out/$fs-$1.img" $(($root_blk * 1024 + $2)) "$3" "$4"
	}
	bad reg "sif <2> mode 0100644"
	bad reg-unlinked "sif <2> mode 0100644" "sif <2> links_count 0"
	bad nlink0 "sif <2> links_count 0"
	bad mode0 "sif <2> mode 0"
	bad symlink "sif <2> mode 0120777"
	bad chr "sif <2> mode 020644"
	bad deleted "sif <2> links_count 0" "sif <2> dtime 1"
	bad size0 "sif <2> size 0"
	bad blocks0 "sif <2> blocks 0"
	bad size-huge "sif <2> size 0xfffffc00"
	bad block-far "sif <2> block[0] 99999999"
	bad block-sb "sif <2> block[0] 1"
	bad icount1 "ssv inodes_count 1"
	bad first-ino0 "ssv first_ino 0"
	bad first-ino-huge "ssv first_ino 100000"
	# The first record named "x", not "."; the first record of length 0.
	poke not-dot 8 s x
	poke reclen0 4 "<H" 0
done
rm -rf "$t"
