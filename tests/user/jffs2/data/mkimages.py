#!/usr/bin/env python3
"""The JFFS2 test images, made by the host's mkfs.jffs2 (mtd-utils):

    mkimages.py OUTDIR

manifest.txt lists "SUM SIZE PATH" per file of the tree (FNV-1a), links.txt
"PATH TARGET" per symbolic link. zlib.jffs2 uses mkfs.jffs2's default
compressors, none.jffs2 stores everything as it is, rtime.jffs2 has zlib
disabled. bad-data.jffs2 is zlib.jffs2 with one data node of
/damaged.bin changed after its CRC was taken; incompat.jffs2 carries a node
of an unknown incompatible kind."""
import os
import shutil
import struct
import subprocess
import sys
import zlib

ERASE = 0x10000


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def text(n, seed):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    out = bytearray()
    i = seed
    while len(out) < n:
        out += words[(i * 7 + (i >> 3)) % len(words)] + b" "
        i += 1
    return bytes(out[:n])


def noise(n, seed):
    x = seed * 2654435761 & 0xffffffff
    out = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out.append(x >> 24)
    return bytes(out)


FILES = [
    ("README", text(1000, 1)), ("empty", b""), ("odd.bin", noise(4097, 2)),
    ("big.txt", text(300001, 3)), ("noise.bin", noise(70000, 4)), ("zeros.bin", bytes(50000)),
    ("runs.bin", b"a" * 300 + b"b" * 5000 + text(2000, 5)),
    ("dir/sub/file.txt", text(4096, 7)),
    ("/".join("d%d" % i for i in range(8)) + "/deep.txt", text(123, 8)),
    ("n" * 200, text(10, 9)), ("damaged.bin", text(9000, 10)),
]
LINKS = [("link", "README"), ("dir/up", "../dir/sub/file.txt"), ("abs", "/etc/passwd")]


def crc(b):
    return ~zlib.crc32(b, 0xffffffff) & 0xffffffff


def nodes(img):
    ofs = 0
    while ofs + 12 <= len(img):
        magic, typ, totlen = struct.unpack_from("<HHI", img, ofs)
        if magic != 0x1985 or totlen < 12:
            ofs += 4
            continue
        yield ofs, typ, totlen
        ofs += (totlen + 3) & ~3


def damage(img, name):
    img = bytearray(img)
    ino = None
    for ofs, typ, totlen in nodes(img):
        if typ == 0xe001:
            nsize = img[ofs + 28]
            if bytes(img[ofs + 40:ofs + 40 + nsize]) == name:
                ino = struct.unpack_from("<I", img, ofs + 20)[0]
    for ofs, typ, totlen in nodes(img):
        if typ == 0xe002 and struct.unpack_from("<I", img, ofs + 12)[0] == ino:
            csize = struct.unpack_from("<I", img, ofs + 48)[0]
            if csize:
                img[ofs + 68] ^= 0x55
                start, dsize = struct.unpack_from("<II", img, ofs + 44)[0], struct.unpack_from("<I", img, ofs + 52)[0]
                return bytes(img), start, dsize
    raise SystemExit("no data node of %r" % name)


def main():
    out = sys.argv[1]
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    man = []
    for path, data in FILES:
        p = os.path.join(tree, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if path != "damaged.bin":
            man.append("%08x %d /%s\n" % (fnv(data), len(data), path))
    for path, target in LINKS:
        os.symlink(target, os.path.join(tree, path))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.writelines(man)
    with open(os.path.join(out, "links.txt"), "w") as f:
        f.writelines("/%s %s\n" % l for l in LINKS)
    mk = ["mkfs.jffs2", "-l", "-e", hex(ERASE), "-d", tree, "--squash"]
    for name, extra in (("zlib", []), ("none", ["-m", "none"]), ("rtime", ["-x", "zlib"])):
        subprocess.run(mk + extra + ["-o", os.path.join(out, name + ".jffs2")], check=True)
    img = open(os.path.join(out, "zlib.jffs2"), "rb").read()
    bad, start, dsize = damage(img, b"damaged.bin")
    open(os.path.join(out, "bad-data.jffs2"), "wb").write(bad)
    # The node that fails its CRC is dropped: its range reads as zeros.
    data = dict(FILES)["damaged.bin"]
    want = data[:start] + bytes(dsize) + data[start + dsize:]
    with open(os.path.join(out, "damaged.txt"), "w") as f:
        f.write("%08x %d /damaged.bin\n" % (fnv(want), len(want)))
    pad = img + b"\xff" * ((-len(img)) % 4)
    hdr = struct.pack("<HHI", 0x1985, 0xe0ff, 12)
    open(os.path.join(out, "incompat.jffs2"), "wb").write(pad + hdr + struct.pack("<I", crc(hdr)))


main()
