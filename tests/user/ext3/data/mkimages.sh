#!/bin/sh
# The ext3 test's own volumes, made from the ext2 test's ext3.img (the tree
# mke2fs -t ext3 -d wrote, 1 KiB blocks, a 1 MiB journal):
#   replay.img          a committed transaction in the journal rewrites the
#                       first block of /hello.txt
#   ext3-bad-*.img      damaged in one place each: a group descriptor
#                       outside the disk, an impossible inode size, no
#                       magic, a directory record past its block, a file
#                       size the block map cannot hold, a block bitmap
#                       that shows part of the inode table free
#   ext3-short-dirent.img  a directory record too short for its name
#   ext3-jv1.img        the journal in its first format
#   ext3-fuzz-N.img     random bytes changed in the metadata (fixed seeds)
#   ext3-crafted-K.img  one crafted damage each (ext2/data/craft.py tells
#                       the kinds; the guest gets ext3-crafted-K.diff)
# Usage: mkimages.sh EXT2_IMAGE_DIR OUTDIR
set -e
src=$1/ext3.img
out=$2
PATH=/usr/sbin:/sbin:$PATH
mkdir -p "$out"
cp "$src" "$out/replay.img"
blk=$(debugfs -R "bmap /hello.txt 0" "$src" 2>/dev/null)
python3 -c 'import sys; open(sys.argv[1], "wb").write(b"REPLAYED, ext3\n".ljust(1024, b"\0"))' "$out/replay.blk"
printf 'jo\njw -b %s %s\njc\n' "$blk" "$out/replay.blk" >"$out/replay.cmds"
debugfs -w -f "$out/replay.cmds" "$out/replay.img" >/dev/null 2>&1
rm -f "$out/replay.blk" "$out/replay.cmds"
# A journal of the first format (no features, so no revoke records): the
# journal superblock's type made 3 and everything past its first fields zero.
cp "$src" "$out/ext3-jv1.img"
jblk=$(debugfs -R "bmap <8> 0" "$src" 2>/dev/null)
python3 - "$out/ext3-jv1.img" "$jblk" <<'PY'
import struct, sys
path, blk = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(blk * 1024)
    sb = bytearray(f.read(1024))
    if struct.unpack_from(">II", sb, 0) != (0xC03B3998, 4):
        sys.exit("no second-format journal superblock at block %d" % blk)
    struct.pack_into(">I", sb, 4, 3)
    sb[36:] = bytes(1024 - 36)
    f.seek(blk * 1024)
    f.write(sb)
PY
mk_bad() {
	cp "$src" "$out/$1"
	debugfs -w -R "$2" "$out/$1" >/dev/null 2>&1
}
mk_bad ext3-bad-gd.img "set_bg 0 inode_table 3999999"
mk_bad ext3-bad-isize.img "ssv inode_size 8192"
mk_bad ext3-rev2.img "ssv rev_level 2"
cp "$src" "$out/ext3-bad-magic.img"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(1024 + 56); f.write(b"\x34\x12")' "$out/ext3-bad-magic.img"
mk_bad ext3-bad-size.img "sif /big.bin size 0x7fffffffffffff"
# The block bitmap shows the last block of group 0's inode table free.
itable_end=$(dumpe2fs "$src" 2>/dev/null | sed -n 's/.*Inode table at [0-9]*-\([0-9]*\).*/\1/p' | head -1)
mk_bad ext3-bad-bbitmap.img "freeb $itable_end"
cp "$src" "$out/ext3-bad-dirent.img"
dblk=$(debugfs -R "bmap /dir 0" "$src" 2>/dev/null)
python3 - "$out/ext3-bad-dirent.img" "$dblk" <<'PY'
import struct, sys
path, blk = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(blk * 1024 + 16)   # rec_len of "..", the second record
    f.write(struct.pack("<H", 2000))
PY
# A record of /dir whose rec_len is aligned and inside its block but too
# short for its name: /dir/name-longer gets 12 bytes for 8 + 11.
cp "$src" "$out/ext3-short-dirent.img"
debugfs -w -R "ln /hello.txt /dir/name-longer" "$out/ext3-short-dirent.img" >/dev/null 2>&1
python3 - "$out/ext3-short-dirent.img" $(debugfs -R "blocks /dir" "$src" 2>/dev/null) <<'PY'
import struct, sys
path, blocks = sys.argv[1], [int(b) for b in sys.argv[2:]]
with open(path, "r+b") as f:
    for blk in blocks:
        f.seek(blk * 1024)
        data = f.read(1024)
        off = 0
        while off + 8 <= 1024:
            rec_len, name_len = struct.unpack_from("<HB", data, off + 4)
            if data[off + 8:off + 8 + name_len] == b"name-longer":
                f.seek(blk * 1024 + off + 4)
                f.write(struct.pack("<H", 12))
                sys.exit(0)
            if rec_len < 8:
                break
            off += rec_len
sys.exit("no record named name-longer in /dir")
PY
itable=$(dumpe2fs "$src" 2>/dev/null | sed -n 's/.*Inode table at \([0-9]*\)-.*/\1/p' | head -1)
python3 - "$src" "$out" "$itable" <<'PY'
import random, sys
src, out, itable = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = open(src, "rb").read()
for n in range(8):
    r = random.Random(4300 + n)
    img = bytearray(base)
    for i in range(60 + 30 * n):
        blk = itable + r.randrange(16) if i % 2 else r.randrange(2, 450)
        img[blk * 1024 + r.randrange(1024)] = r.randrange(256)
    open(out + "/ext3-fuzz-%d.img" % n, "wb").write(img)
PY
for k in ind-self dind-loop ind-repeat dind-repeat ind-itable dind-itable ind-gdt ind-journal ibitmap-itable \
	bbitmap-itable bbitmap-gdt ibit-free; do
	python3 "$(dirname "$0")/../../ext2/data/craft.py" "$src" "$out/ext3-crafted-$k.img" "$k"
done
