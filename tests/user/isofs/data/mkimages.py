#!/usr/bin/env python3
"""The ISO 9660 test images, made by the host's xorriso:

    mkimages.py OUTDIR

manifest.txt lists "SUM SIZE PATH" per file of tree/ (FNV-1a); links.txt
"PATH TARGET" per symbolic link. rr.iso has Rock Ridge and Joliet, with
the files under /z compressed by zisofs and three different times on one
file; joliet.iso has Joliet only;
plain.iso neither, and hs.iso is plain.iso in High Sierra form; multi.iso
holds big.bin as a multi-extent file. The bad-*.iso images are damaged on purpose."""
import os
import shutil
import struct
import subprocess
import sys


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


def binary(n, seed):
    return bytes(((i * 131 + seed * 17 + (i >> 7)) & 0xff) for i in range(n))


LONG = "a rock ridge name that is much longer than any iso level allows, " + "x" * 60 + ".data"
FILES = [
    ("README.TXT", text(1000, 1)), ("empty", b""), ("odd size.bin", binary(2049, 2)),
    ("big.bin", binary(700001, 3)), ("MixedCase.Txt", text(300, 4)), (LONG, binary(5000, 5)),
    ("caf\u00e9 \u20ac.txt", text(77, 6)),
    ("dir/sub/file.txt", text(4096, 7)),
    ("/".join("d%d" % i for i in range(10)) + "/deep.txt", text(123, 8)),
    ("z/compressed.txt", text(300000, 9)), ("z/small.txt", text(100, 10)),
    ("z/page.txt", text(4096 * 3 + 5, 11)), ("z/zeros.bin", bytes(200000)),
]
# rr.iso gives this file these access, modification and change times.
TIMED, ATIME, MTIME, CTIME = "MixedCase.Txt", 1000000000, 1100000000, 1200000000
LINKS = [("link-to-readme", "README.TXT"), ("dir/up", "../dir/sub/file.txt"), ("abs", "/etc/passwd")]


def xorriso(args):
    subprocess.run(["xorriso", "-report_about", "SORRY"] + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def records(data, extent, size):
    """(offset, length) of each record of a directory extent."""
    pos = extent * 2048
    end = pos + size
    while pos < end:
        ln = data[pos]
        if ln == 0:
            pos = (pos // 2048 + 1) * 2048
            continue
        yield pos, ln
        pos += ln


def find_record(data, path):
    """(offset, length) of a record by its Rock Ridge path from the root."""
    root = 16 * 2048 + 156
    extent, size = struct.unpack_from("<I", data, root + 2)[0], struct.unpack_from("<I", data, root + 10)[0]
    parts = path.split("/")
    for k, part in enumerate(parts):
        for off, ln in records(data, extent, size):
            su = data[off + 33 + data[off + 32] + ((data[off + 32] + 1) & 1):off + ln]
            i = su.find(b"NM")
            name = su[i + 5:i + su[i + 2]] if i >= 0 else b""
            if name == part.encode():
                if k == len(parts) - 1:
                    return off, ln
                extent = struct.unpack_from("<I", data, off + 2)[0]
                size = struct.unpack_from("<I", data, off + 10)[0]
                break
        else:
            raise SystemExit("mkimages: no record for %r" % path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    lines = []
    for path, data in FILES:
        p = os.path.join(tree, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        lines.append("%08x %d /%s" % (fnv(data), len(data), path))
    for path, target in LINKS:
        os.symlink(target, os.path.join(tree, path))
    os.chmod(os.path.join(tree, "README.TXT"), 0o640)
    with open(os.path.join(out, "manifest.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "links.txt"), "w") as f:
        f.write("".join("/%s %s\n" % l for l in LINKS))

    for name, extra in (("rr.iso", ["-joliet", "on"]), ("joliet.iso", ["-rockridge", "off", "-joliet", "on"]),
                        ("plain.iso", ["-rockridge", "off"])):
        img = os.path.join(out, name)
        if os.path.exists(img):
            os.unlink(img)
        args = ["-outdev", img] + extra + ["-map", tree, "/"]
        if name == "rr.iso":
            args += ["-set_filter_r", "--zisofs", "/z", "--"]
            # Access, modification and change times of one file, each its own.
            for kind, secs in (("a-c", ATIME), ("m-c", MTIME), ("c", CTIME)):
                args += ["-alter_date", kind, "=%d" % secs, "/" + TIMED, "--"]
        xorriso(args + ["-commit"])

    rr = os.path.join(out, "rr.iso")
    data = bytearray(open(rr, "rb").read())
    # A record whose name runs past its own length.
    bad = bytearray(data)
    off, ln = find_record(data, "odd size.bin")
    bad[off + 32] = ln
    open(os.path.join(out, "bad-dirrec.iso"), "wb").write(bad)
    # The long name's record continues its system-use area elsewhere (CE):
    # make it name its own area again, or a block past the image.
    root = 16 * 2048 + 156
    rext, rsize = struct.unpack_from("<I", data, root + 2)[0], struct.unpack_from("<I", data, root + 10)[0]
    for off, ln in records(data, rext, rsize):
        su_off = off + 33 + data[off + 32] + ((data[off + 32] + 1) & 1)
        ce = data.find(b"CE", su_off, off + ln)
        if data[off + 32] == 1 and data[off + 33] in (0, 1):
            continue	# "." and ".." carry the volume's own entries
        if ce >= 0 and data[ce + 2] == 28:
            break
    else:
        raise SystemExit("mkimages: no record with a continuation area")
    for fname, target, toff, size in (("bad-ce-loop.iso", su_off // 2048, su_off % 2048, off + ln - su_off),
                                      ("bad-ce-past.iso", 0x7fffff, 0, 64)):
        img = bytearray(data)
        img[ce + 4:ce + 12] = struct.pack("<I", target) + struct.pack(">I", target)
        img[ce + 12:ce + 20] = struct.pack("<I", toff) + struct.pack(">I", toff)
        img[ce + 20:ce + 28] = struct.pack("<I", size) + struct.pack(">I", size)
        open(os.path.join(out, fname), "wb").write(img)
    # The same continuation reached through a second one that fills the
    # last 28 bytes of block 1 (the system area, zeros).
    hop = bytearray(data)
    assert not any(hop[2 * 2048 - 28:2 * 2048]), "room in the system area"
    hop[2 * 2048 - 28:2 * 2048] = data[ce:ce + 28]
    for at, value in ((4, 1), (12, 2048 - 28), (20, 28)):
        hop[ce + at:ce + at + 8] = struct.pack("<I", value) + struct.pack(">I", value)
    open(os.path.join(out, "ce-hop.iso"), "wb").write(hop)
    # A record whose last entry claims to be PX with 17 bytes left for it.
    px = bytearray(data)
    off, ln = find_record(data, "odd size.bin")
    nm = data.find(b"NM", off + 34, off + ln)
    assert nm >= 0 and off + ln - nm < 36, "NM last and short"
    px[nm:nm + 2] = b"PX"
    open(os.path.join(out, "bad-px.iso"), "wb").write(px)
    # The zisofs file's block table with a start past its end.
    zt = bytearray(data)
    off, ln = find_record(data, "z/compressed.txt")
    extent = struct.unpack_from("<I", data, off + 2)[0]
    base = extent * 2048
    assert data[base:base + 8] == bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07]), "zisofs magic"
    hdr = data[base + 12] * 4
    first, second = struct.unpack_from("<II", data, base + hdr)
    struct.pack_into("<I", zt, base + hdr + 4, first - 1)
    open(os.path.join(out, "bad-zisofs.iso"), "wb").write(zt)
    # Its first block cut to half its compressed bytes.
    zs = bytearray(data)
    struct.pack_into("<I", zs, base + hdr + 4, first + (second - first) // 2)
    open(os.path.join(out, "bad-zisofs-short.iso"), "wb").write(zs)

    # Relocations that loop: dir/sub's "." names sub itself, d0's names z
    # and z's names d0. And a link whose first component claims more bytes
    # than its SL entry holds.
    lp = bytearray(data)
    def dot_entry(path, sig):
        off, ln = find_record(data, path)
        dot = struct.unpack_from("<I", data, off + 2)[0] * 2048
        at = data.find(sig, dot + 34, dot + data[dot])
        assert at >= 0, "no %r in the \".\" of %s" % (sig, path)
        return dot // 2048, at
    for path, to in (("dir/sub", "dir/sub"), ("d0", "z"), ("z", "d0")):
        _, px = dot_entry(path, b"PX")
        assert data[px + 2] >= 12, "PX room for a CL"
        lp[px:px + 2] = b"CL"
        lp[px + 4:px + 12] = struct.pack("<I", dot_entry(to, b"PX")[0]) + struct.pack(">I", dot_entry(to, b"PX")[0])
    off, ln = find_record(data, "link-to-readme")
    sl = data.find(b"SL", off + 34, off + ln)
    assert sl >= 0 and data[sl + 6] == len("README.TXT"), "SL with one component"
    lp[sl + 6] = 200
    open(os.path.join(out, "bad-links.iso"), "wb").write(lp)

    # Joliet's root directory moved to block 1 (zeros), the primary's intact.
    jr = bytearray(open(os.path.join(out, "joliet.iso"), "rb").read())
    for vd in range(17, 32):
        d = vd * 2048
        if jr[d] == 2 and jr[d + 1:d + 6] == b"CD001" and jr[d + 88:d + 90] == b"\x25\x2f":
            jr[d + 156 + 2:d + 156 + 10] = struct.pack("<I", 1) + struct.pack(">I", 1)
            break
    else:
        raise SystemExit("mkimages: no Joliet descriptor")
    open(os.path.join(out, "bad-joliet-root.iso"), "wb").write(jr)

    # A logical block size of 256: smaller than any device block.
    plain = bytearray(open(os.path.join(out, "plain.iso"), "rb").read())
    plain[16 * 2048 + 128:16 * 2048 + 132] = struct.pack("<H", 256) + struct.pack(">H", 256)
    open(os.path.join(out, "bad-zone-256.iso"), "wb").write(plain)

    # The plain image in High Sierra form: its descriptor, and every
    # directory record with a 6-byte date and the flags in byte 24.
    hs = bytearray(open(os.path.join(out, "plain.iso"), "rb").read())
    iso_pd = bytes(hs[16 * 2048:17 * 2048])
    todo, seen = [struct.unpack_from("<I4xI", iso_pd, 156 + 2)], set()
    while todo:
        extent, size = todo.pop()
        if extent in seen:
            continue
        seen.add(extent)
        for off, ln in records(hs, extent, size):
            flags = hs[off + 25]
            if flags & 2 and not (hs[off + 32] == 1 and hs[off + 33] in (0, 1)):
                todo.append(struct.unpack_from("<I4xI", hs, off + 2))
            hs[off + 24], hs[off + 25] = flags, 0
    pd = bytearray(2048)
    pd[0:8] = struct.pack("<I", 16) + struct.pack(">I", 16)
    pd[8], pd[9:14], pd[14] = 1, b"CDROM", 1
    pd[88:96] = iso_pd[80:88]
    pd[136:140] = iso_pd[128:132]
    root = bytearray(iso_pd[156:190])
    root[24], root[25] = root[25], 0
    pd[180:214] = root
    hs[16 * 2048:17 * 2048] = pd
    open(os.path.join(out, "hs.iso"), "wb").write(hs)

    # A multi-extent file: big.bin alone on a plain image, its record split
    # into three sections, the first two flagged as continued. Files need
    # 4 GiB before the tools split them, so the split is made here.
    one = os.path.join(out, "one")
    shutil.rmtree(one, ignore_errors=True)
    os.makedirs(one)
    with open(os.path.join(one, "big.bin"), "wb") as f:
        f.write(dict(FILES)["big.bin"])
    img = os.path.join(out, "multi.iso")
    if os.path.exists(img):
        os.unlink(img)
    xorriso(["-outdev", img, "-rockridge", "off", "-map", one, "/", "-commit"])
    shutil.rmtree(one)
    mx = bytearray(open(img, "rb").read())
    root = 16 * 2048 + 156
    rext, rsize = struct.unpack_from("<I", mx, root + 2)[0], struct.unpack_from("<I", mx, root + 10)[0]
    off, ln = next((o, n) for o, n in records(mx, rext, rsize) if mx[o + 33:o + 33 + mx[o + 32]] == b"BIG.BIN;1")
    rec = bytes(mx[off:off + ln])
    extent, size = struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0]
    sections = []
    for start, blocks in ((0, 100), (100, 150), (250, None)):
        part = bytearray(rec)
        length = blocks * 2048 if blocks else size - start * 2048
        part[2:10] = struct.pack("<I", extent + start) + struct.pack(">I", extent + start)
        part[10:18] = struct.pack("<I", length) + struct.pack(">I", length)
        part[25] = (part[25] | 0x80) if blocks else (part[25] & ~0x80)
        sections.append(bytes(part))
    tail = off + ln
    assert tail % 2048 + 2 * ln <= 2048 and not any(mx[tail:tail + 2 * ln]), "room for the sections"
    mx[off:off + 3 * ln] = b"".join(sections)
    open(img, "wb").write(mx)


if __name__ == "__main__":
    main()
