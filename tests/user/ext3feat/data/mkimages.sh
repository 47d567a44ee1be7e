#!/bin/sh
# The volumes of the ext3 index, attribute, ioctl and growth test, written
# by mke2fs: idx.img (1 KiB blocks, 256-byte inodes, room for 16384
# files, no large-file feature) and grow.img (12 MiB of a 32 MiB RAM disk, the last group
# partial, with reserved descriptor blocks for growth), gdb.img (32 full
# groups of 256 blocks: the next one needs a new descriptor block), race.img
# (as grow.img, with 768-block inode tables and a 1 MiB journal), and damage.img
# with the faults of damage.txt (see damage.py).
# Usage: mkimages.sh OUTDIR
set -e
out=$1
PATH=/usr/sbin:/sbin:$PATH
mkdir -p "$out"
rm -f "$out/idx.img" "$out/grow.img" "$out/gdb.img" "$out/race.img"
: >"$out/idx.img"
: >"$out/grow.img"
: >"$out/gdb.img"
: >"$out/race.img"
mke2fs -q -F -t ext3 -b 1024 -I 256 -N 16384 -O dir_index,^large_file "$out/idx.img" 16M
mke2fs -q -F -t ext3 -b 1024 -I 128 -O resize_inode,sparse_super -E resize=65536 "$out/grow.img" 12M 2>/dev/null
mke2fs -q -F -t ext3 -b 1024 -I 128 -i 1024 -J size=1 -O resize_inode,sparse_super -E resize=65536 "$out/race.img" 12M 2>/dev/null
mke2fs -q -F -t ext3 -b 1024 -g 256 -I 128 -O resize_inode,sparse_super -E resize=65536 "$out/gdb.img" 8193 2>/dev/null
# A volume with an indexed directory and an attribute block, and faults.
python3 "$(dirname "$0")/damage.py" "$out" "$(command -v mke2fs)" "$(command -v e2fsck)" "$(command -v debugfs)"
