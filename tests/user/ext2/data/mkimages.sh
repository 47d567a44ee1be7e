#!/bin/sh
# The images the ext2 machine test mounts, all written by e2fsprogs:
#   ext2.img      an ext2 volume made from a tree, with ext2.list (the
#                 tree as "type path size checksum-or-target" lines)
#   ext3.img      an ext3 volume whose journal is clean
#   sb.img        a volume with a super block copy at 8193
#   recover.img   the same with the journal marked as needing recovery
#   bad-gd.img, bad-icount.img, bad-dirent.img, bad-block.img
#                 an ext2 volume damaged in one place each
#   fuzz-N.img    copies with random bytes changed
#   crafted-K.img one crafted damage each (craft.py tells the kinds; the
#                 guest gets crafted-K.diff, its blocks that differ): loops
#                 and repeats in /big.bin's indirect blocks, indirect slots
#                 naming metadata, bitmaps placed on other metadata
#   ro-compat.img, rev2.img  one with an unknown read-only feature, one
#                 of a revision above 1
#   rev0.img      an empty 1 MiB volume of revision 0 without features,
#                 with over 1026 inodes
# Usage: mkimages.sh OUTDIR
set -e
out=$1
PATH=/usr/sbin:/sbin:$PATH
rm -rf "$out"
mkdir -p "$out/tree/dir/sub" "$out/tree/empty"
t=$out/tree
printf 'hello, ext2\n' >"$t/hello.txt"
: >"$t/zero-length"
python3 -c '
import sys
# Past the 12 direct blocks and into the double-indirect range (1 KiB blocks).
data = bytes((i * 7 + i // 1024) & 255 for i in range(300 * 1024))
open(sys.argv[1] + "/big.bin", "wb").write(data)
open(sys.argv[1] + "/dir/sub/deep.txt", "w").write("deep " * 500)
for i in range(40):
    open(sys.argv[1] + "/dir/f%02d" % i, "w").write("file %d\n" % i * (i + 1))
' "$t"
ln -s hello.txt "$t/short-link"
ln -s "dir/sub/$(printf 'x%.0s' $(seq 1 70))" "$t/long-link"
ln "$t/hello.txt" "$t/hard-link"
mke2fs -q -F -t ext2 -b 1024 -I 256 -N 256 -L vorix -d "$t" "$out/ext2.img" 4096
python3 - "$t" >"$out/ext2.list" <<'PY'
import os, sys
root = sys.argv[1]
def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h
for d, dirs, files in sorted(os.walk(root)):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(d, name)
        rel = "/" + os.path.relpath(p, root)
        if os.path.islink(p):
            print("l", rel, len(os.readlink(p)), os.readlink(p))
        elif os.path.isdir(p):
            print("d", rel, 0, len(os.listdir(p)))
        else:
            data = open(p, "rb").read()
            print("f", rel, len(data), "%08x" % fnv(data))
PY
mke2fs -q -F -t ext3 -b 1024 -d "$t" "$out/ext3.img" 4096
# Two groups, so a super block copy stands at 8193 (1 KiB units).
mke2fs -q -F -t ext2 -b 1024 -d "$t" "$out/sb.img" 9000
cp "$out/ext3.img" "$out/recover.img"
debugfs -w -R "feature needs_recovery" "$out/recover.img" >/dev/null 2>&1
mk_bad() {
	cp "$out/ext2.img" "$out/$1"
	debugfs -w -R "$2" "$out/$1" >/dev/null 2>&1
}
mk_bad bad-gd.img "set_bg 0 block_bitmap 5000"
# Sound volumes the mount treats specially: an unknown read-only feature
# (0x8), a revision above 1.
mk_bad ro-compat.img "feature huge_file"
mk_bad rev2.img "ssv rev_level 2"
# Revision 0, no features at all: the first large file and the first
# attribute block each set theirs.
# Inodes enough for a block shared by 1026 of them.
mke2fs -q -F -t ext2 -b 1024 -r 0 -N 1100 "$out/rev0.img" 1024
mk_bad bad-icount.img "ssv inodes_count 60000"
mk_bad bad-block.img "sif /big.bin block[5] 3999999"
# A directory entry whose record runs past its block.
cp "$out/ext2.img" "$out/bad-dirent.img"
# The same in the empty directory, which must then not count as empty.
for d in /dir /empty; do
	blk=$(debugfs -R "bmap $d 0" "$out/ext2.img" 2>/dev/null)
	python3 - "$out/bad-dirent.img" "$blk" <<'PY'
import struct, sys
path, blk = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(blk * 1024 + 16)   # rec_len of "..", the second record of the block
    f.write(struct.pack("<H", 2000))
PY
done
# Fuzzed copies: bytes of the metadata and the first data blocks changed
# at random (a fixed seed, so every build makes the same ones).
itable=$(dumpe2fs "$out/ext2.img" 2>/dev/null | sed -n 's/.*Inode table at \([0-9]*\)-.*/\1/p')
python3 - "$out" "$itable" <<'PY'
import random, sys
out, itable = sys.argv[1], int(sys.argv[2])
base = open(out + "/ext2.img", "rb").read()
for n in range(8):
    r = random.Random(4100 + n)
    img = bytearray(base)
    for i in range(60 + 30 * n):
        # Half in the inodes in use (64 per 16 KiB of table), half over
        # the descriptors, bitmaps, directories and indirect blocks.
        blk = itable + r.randrange(16) if i % 2 else r.randrange(2, 450)
        img[blk * 1024 + r.randrange(1024)] = r.randrange(256)
    open(out + "/fuzz-%d.img" % n, "wb").write(img)
PY
for k in ind-self dind-loop ind-repeat dind-repeat ind-itable dind-itable ind-gdt ibitmap-itable bbitmap-itable \
	bbitmap-gdt ibit-free; do
	python3 "$(dirname "$0")/craft.py" "$out/ext2.img" "$out/crafted-$k.img" "$k"
done
rm -rf "$t"
