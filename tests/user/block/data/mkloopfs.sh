#!/bin/sh
# An ext3 volume holding the backing files of the loop-over-ext3 case: an
# empty ext2 volume of 1 KiB blocks (inner.img) and 64 KiB of zeros
# (raw.bin). Usage: mkloopfs.sh IMAGE
set -e
img=$1
dir=$img.d
rm -rf "$img" "$dir"
mkdir "$dir"
mke2fs -q -F -t ext2 -b 1024 -L inner "$dir/inner.img" 2048
truncate -s 64K "$dir/raw.bin"
mke2fs -q -F -t ext3 -b 4096 -L outer -d "$dir" "$img" 16M
rm -rf "$dir"
