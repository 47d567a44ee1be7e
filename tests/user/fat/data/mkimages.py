#!/usr/bin/env python3
"""The FAT test volumes, made by the host's dosfstools and mtools:

    mkimages.py OUTDIR

tree/ is the source tree (odd sizes, long and non-ASCII names, deep
directories); manifest.txt lists "SUM SIZE FLAG PATH" per file (FNV-1a,
FLAG s for a name msdos can reach as it stands); fat12/16/32.img hold the
tree (fat32.img, on a disk, is written afterwards, and so is the empty
fat12w.img and fat16s.img); the bad-*.img and
chain-*.img volumes are damaged on purpose."""
import os
import shutil
import struct
import subprocess
import sys

MKFS = shutil.which("mkfs.fat", path="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
ENV = dict(os.environ, LC_ALL="C.UTF-8", MTOOLS_SKIP_CHECK="1")


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def pattern(n, seed):
    return bytes(((i * 31 + seed * 7 + (i >> 9)) & 0xff) for i in range(n))


# The FAT32 entries whose reserved top bits are set (fat_check.py).
TOP_BITS_FIRST, TOP_BITS_END = 2000, 6000

FILES = [
    ("README.TXT", 0, "s"), ("EMPTY.DAT", 0, "s"), ("ONE.BIN", 1, "s"), ("SECTOR.BIN", 512, "s"),
    ("ODD.BIN", 513, "s"), ("PAGE.BIN", 4097, "s"), ("BIG.BIN", 300001, "s"),
    ("DATA/BLOCK.BIN", 65537, "s"), ("DATA/NESTED/DEEP.TXT", 777, "s"),
    ("A long file name with spaces.txt", 4095, "l"), ("lower.txt", 100, "l"),
    ("MixedCase.Txt", 200, "l"), ("caf\u00e9 cr\u00e8me.txt", 3000, "l"),
    ("\u00dcber \u00c4rger \u00d6l.bin", 12345, "l"), ("euro \u20ac sign.txt", 17, "l"),
    ("name.with.many.dots.tar.gz", 1025, "l"),
    ("Long directory name/another long directory/file in the deep.txt", 8191, "l"),
]
DEEP = "/".join("level%02d" % i for i in range(12)) + "/leaf.txt"
FILES.append((DEEP, 2049, "l"))


def run(cmd):
    subprocess.run(cmd, check=True, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def mkfs(img, size, fat, extra=()):
    if os.path.exists(img):
        os.unlink(img)
    run([MKFS, "-C", "-F", str(fat), "-n", "VORIX"] + list(extra) + [img, str(size // 1024)])


def fill(img, tree):
    for name in sorted(os.listdir(tree)):
        run(["mcopy", "-s", "-Q", "-i", img, os.path.join(tree, name), "::/"])


def entries(img):
    """The boot sector's layout: (bytes/sector, sec/clus, reserved, fats,
    root entries, fat sectors, first data sector)."""
    with open(img, "rb") as f:
        bs = f.read(512)
    bps, spc, res, nfats, rootents = struct.unpack_from("<HBHBH", bs, 11)
    fatsz = struct.unpack_from("<H", bs, 22)[0] or struct.unpack_from("<I", bs, 36)[0]
    data = res + nfats * fatsz + (rootents * 32 + bps - 1) // bps
    return bps, spc, res, nfats, rootents, fatsz, data


def root_start(img, name83):
    """The first cluster of a file in a FAT12/16 root directory."""
    bps, spc, res, nfats, rootents, fatsz, data = entries(img)
    with open(img, "rb") as f:
        f.seek((res + nfats * fatsz) * bps)
        root = f.read(rootents * 32)
    for i in range(rootents):
        e = root[i * 32:(i + 1) * 32]
        if e[:11] == name83:
            return struct.unpack_from("<H", e, 26)[0]
    raise SystemExit("mkimages: %r not in the root" % name83)


def set_fat16(img, cluster, value):
    bps, spc, res, nfats, rootents, fatsz, data = entries(img)
    with open(img, "r+b") as f:
        for k in range(nfats):
            f.seek((res + k * fatsz) * bps + cluster * 2)
            f.write(struct.pack("<H", value))


def patch(src, dst, offset, data):
    shutil.copyfile(src, dst)
    with open(dst, "r+b") as f:
        f.seek(offset)
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    lines = []
    for i, (path, size, flag) in enumerate(FILES):
        p = os.path.join(tree, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        data = pattern(size, i)
        with open(p, "wb") as f:
            f.write(data)
        lines.append("%08x %d %s /%s" % (fnv(data), size, flag, path))
    with open(os.path.join(out, "manifest.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    # Short-name tree for FAT12 (msdos reads it): only the 8.3 files.
    tree83 = os.path.join(out, "tree83")
    shutil.rmtree(tree83, ignore_errors=True)
    for path, size, flag in FILES:
        if flag == "s":
            os.makedirs(os.path.dirname(os.path.join(tree83, path)), exist_ok=True)
            shutil.copyfile(os.path.join(tree, path), os.path.join(tree83, path))

    mkfs(os.path.join(out, "fat12.img"), 1440 * 1024, 12)
    fill(os.path.join(out, "fat12.img"), tree83)
    mkfs(os.path.join(out, "fat16.img"), 8 << 20, 16, ["-s", "2"])
    fill(os.path.join(out, "fat16.img"), tree)
    mkfs(os.path.join(out, "fat32.img"), 40 << 20, 32, ["-s", "1"])
    fill(os.path.join(out, "fat32.img"), tree)
    run(["mcopy", "-i", os.path.join(out, "fat32.img"), os.path.join(tree, "lower.txt"), "::/Old Name.txt"])
    # FAT32 entries carry four reserved top bits: set them on entries the
    # write workload takes and gives back, which must keep them.
    f32 = os.path.join(out, "fat32.img")
    bps, spc, res, nfats, rootents, fatsz, data = entries(f32)
    img = bytearray(open(f32, "rb").read())
    for k in range(nfats):
        base = (res + k * fatsz) * bps
        for e in range(TOP_BITS_FIRST, TOP_BITS_END):
            v = struct.unpack_from("<I", img, base + e * 4)[0]
            struct.pack_into("<I", img, base + e * 4, v | 0xf0000000)
    open(f32, "wb").write(img)
    mkfs(os.path.join(out, "fat12w.img"), 1440 * 1024, 12)
    # The disk the guest writes with "sync" and never unmounts.
    mkfs(os.path.join(out, "fat16s.img"), 8 << 20, 16, ["-s", "1"])

    f16 = os.path.join(out, "fat16.img")
    patch(f16, os.path.join(out, "bad-media.img"), 0x15, b"\xf7")
    patch(f16, os.path.join(out, "bad-secsize.img"), 0x0b, struct.pack("<H", 520))
    patch(f16, os.path.join(out, "bad-reserved.img"), 0x0e, struct.pack("<H", 0))
    patch(f16, os.path.join(out, "bad-fats.img"), 0x10, b"\x00")
    patch(f16, os.path.join(out, "bad-clusters.img"), 0x16, struct.pack("<H", 0xffff))
    # FAT16 volume claiming more clusters than its type allows.
    patch(f16, os.path.join(out, "bad-count.img"), 0x13, struct.pack("<H", 0))
    with open(os.path.join(out, "bad-count.img"), "r+b") as f:
        f.seek(0x20)
        f.write(struct.pack("<I", 0x7fffffff))
        f.seek(0x0d)
        f.write(b"\x01")
        f.seek(0x16)
        f.write(struct.pack("<H", 0x200))
    # A fixed root with room for no entry at all.
    patch(f16, os.path.join(out, "root-zero.img"), 0x11, struct.pack("<H", 0))
    # DATA's chain points back to itself; BIG.BIN's third cluster points
    # past the last cluster, or into free space.
    loop = os.path.join(out, "chain-loop.img")
    shutil.copyfile(f16, loop)
    data_start = root_start(f16, b"DATA       ")
    set_fat16(loop, data_start, data_start)
    start = root_start(f16, b"BIG     BIN")
    past = os.path.join(out, "chain-past.img")
    shutil.copyfile(f16, past)
    set_fat16(past, start + 2, 0xfff0)
    # MixedCase.Txt's long-name slots with a checksum that is not its
    # alias's: only the short name remains.
    bps, spc, res, nfats, rootents, fatsz, data = entries(f16)
    cks = os.path.join(out, "bad-checksum.img")
    shutil.copyfile(f16, cks)
    with open(cks, "r+b") as f:
        base = (res + nfats * fatsz) * bps
        f.seek(base)
        root = bytearray(f.read(rootents * 32))
        i = next(i for i in range(rootents) if root[i * 32:i * 32 + 11] == b"MIXEDC~1TXT")
        k = i - 1
        while k >= 0 and root[k * 32 + 11] == 0x0f:
            root[k * 32 + 13] ^= 0x5a
            k -= 1
        # The long name's run broken by a plain entry: that entry lists
        # on its own, the alias keeps the file.
        i = next(i for i in range(rootents) if root[i * 32:i * 32 + 11] == b"ALONGF~1TXT")
        assert root[(i - 2) * 32] == 0x02 and root[(i - 2) * 32 + 11] == 0x0f
        root[(i - 2) * 32:(i - 1) * 32] = b"X       TXT\x20" + bytes(20)
        f.seek(base)
        f.write(root)
    # A small FAT32 volume whose FSINFO claims 1234 free clusters: as it
    # is, with a damaged lead signature, and with the boot sector's
    # FSINFO field 0 (sector 1 all the same).
    fi = os.path.join(out, "fsinfo-count.img")
    mkfs(fi, 4 << 20, 32, ["-s", "1"])
    with open(fi, "r+b") as f:
        f.seek(0x30)
        sector = struct.unpack("<H", f.read(2))[0]
        f.seek(0x0b)
        bps = struct.unpack("<H", f.read(2))[0]
        f.seek(sector * bps + 0x1e8)
        f.write(struct.pack("<I", 1234))
    patch(fi, os.path.join(out, "fsinfo-bad.img"), sector * bps, b"XXXX")
    patch(fi, os.path.join(out, "fsinfo-zero.img"), 0x30, struct.pack("<H", 0))
    # Its boot sector alone, naming an FSINFO sector past the disk's end.
    with open(fi, "rb") as f:
        head = bytearray(f.read(4096))
    struct.pack_into("<H", head, 0x30, 0xffff)
    with open(os.path.join(out, "fsinfo-past.img"), "wb") as f:
        f.write(head)
    # A subdirectory of exactly 2 MiB, every one of its 65536 entries in
    # use: the most a FAT directory may hold. Only the volume's head is
    # kept (the guest writes the entries itself, its memory is short).
    full = os.path.join(out, "dir-full.img")
    mkfs(full, 2304 << 10, 12, ["-s", "8"])
    bps, spc, res, nfats, rootents, fatsz, data = entries(full)
    img = bytearray(open(full, "rb").read())
    nclus = (2 << 20) // (bps * spc)
    for k in range(nfats):
        base = (res + k * fatsz) * bps
        for c in range(2, 2 + nclus):
            v = c + 1 if c + 1 < 2 + nclus else 0xfff
            o = base + c + c // 2
            if c & 1:
                img[o] = (img[o] & 0x0f) | ((v << 4) & 0xf0)
                img[o + 1] = v >> 4
            else:
                img[o] = v & 0xff
                img[o + 1] = (img[o + 1] & 0xf0) | (v >> 8)
    root = (res + nfats * fatsz) * bps
    i = next(i for i in range(rootents) if img[root + i * 32] == 0)
    img[root + i * 32:root + i * 32 + 32] = b"FULL       \x10" + bytes(14) + struct.pack("<HI", 2, 0)
    open(full, "wb").write(img[:data * bps])
    free = os.path.join(out, "chain-free.img")
    shutil.copyfile(f16, free)
    set_fat16(free, start + 2, 0)


if __name__ == "__main__":
    main()
