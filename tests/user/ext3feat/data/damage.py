#!/usr/bin/env python3
# A volume holding a two-level indexed directory /big (3000 names), a
# file /f with its attribute in a block and an empty directory /moved
# (damage.img), and the faults to
# put into copies of it, one each (damage.txt: "NAME OFFSET HEXBYTES").
# Usage: damage.py OUTDIR MKE2FS E2FSCK DEBUGFS
import os, re, shutil, struct, subprocess, sys, tempfile

out, mke2fs, e2fsck, debugfs = sys.argv[1:5]
tmp = tempfile.mkdtemp()
try:
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "big"))
    for i in range(3000):
        open(os.path.join(tree, "big", "file-%04d-with-a-longer-name" % i), "w").close()
    open(os.path.join(tree, "f"), "w").write("x")
    os.makedirs(os.path.join(tree, "moved"))
    base = os.path.join(tmp, "base.img")
    quiet = dict(stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    subprocess.run([mke2fs, "-q", "-F", "-t", "ext3", "-b", "1024", "-N", "4096", "-d", tree, base, "8M"],
                   check=True, **quiet)
    if subprocess.run([e2fsck, "-fyD", base], **quiet).returncode not in (0, 1):
        sys.exit("e2fsck -fyD failed")
    subprocess.run([debugfs, "-w", "-R", "ea_set /f user.big " + "v" * 300, base], check=True, **quiet)

    def ask(cmd):
        return subprocess.run([debugfs, "-R", cmd, base], check=True, **quiet).stdout.decode()
    root = int(ask("bmap /big 0").split()[0]) * 1024
    node_logical = struct.unpack_from("<I", open(base, "rb").read(root + 1024)[root:], 36)[0] & 0xFFFFFF
    node = int(ask("bmap /big %d" % node_logical).split()[0]) * 1024
    acl = int(re.search(r"File ACL: (\d+)", ask("stat /f")).group(1)) * 1024
    f_ino = int(re.search(r"Inode: (\d+)", ask("stat /f")).group(1))
    m = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", ask("imap /f"))
    f_raw = int(m.group(1)) * 1024 + int(m.group(2), 16)
    f_flags = struct.unpack_from("<I", open(base, "rb").read(f_raw + 36)[f_raw:], 32)[0]
    m = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", ask("imap /moved"))
    moved_raw = int(m.group(1)) * 1024 + int(m.group(2), 16)
    m = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", ask("imap /big"))
    big_raw = int(m.group(1)) * 1024 + int(m.group(2), 16)
    big_flags = struct.unpack_from("<I", open(base, "rb").read(big_raw + 36)[big_raw:], 32)[0]
    img = open(base, "rb").read()
    # A leaf of /big past its first blocks, for a record too short to be one.
    leaf = 20
    while True:
        leaf_at = int(ask("bmap /big %d" % leaf).split()[0]) * 1024
        if struct.unpack_from("<I", img, leaf_at)[0]:
            break
        leaf += 1
    # The root's record naming /f.
    rootdir = int(ask("bmap <2> 0").split()[0]) * 1024
    off = rootdir
    while img[off + 8:off + 8 + img[off + 6]] != b"f":
        off += struct.unpack_from("<H", img, off + 4)[0]
    f_entry = off
    inodes_count = struct.unpack_from("<I", img, 1024)[0]
    first_data, ipg = struct.unpack_from("<I", img, 1024 + 20)[0], struct.unpack_from("<I", img, 1024 + 40)[0]
    f_group, f_bit = (f_ino - 1) // ipg, (f_ino - 1) % ipg
    ibitmap = struct.unpack_from("<I", img, (first_data + 1) * 1024 + f_group * 32 + 4)[0] * 1024
    f_ibyte = ibitmap + f_bit // 8
    damage = {
        "dx-root-limit": [(root + 32, struct.pack("<H", 125))],
        "dx-no-count": [(root + 34, struct.pack("<H", 0))],
        "dx-hash-version": [(root + 28, b"\x03")],
        "dx-depth": [(root + 30, b"\x02")],
        "dx-loop": [(root + 36, struct.pack("<I", 0))],
        "dx-node-count": [(node + 10, struct.pack("<H", 200))],
        # "." claims far more than its block: ".." is not where it says.
        "dx-dot-reclen": [(root + 4, struct.pack("<H", 0xFFFC))],
        "xattr-magic": [(acl, struct.pack("<I", 0xEA010000))],
        "xattr-blocks": [(acl + 8, struct.pack("<I", 2))],
        "xattr-overlap": [(acl + 34, struct.pack("<H", 40))],
        "xattr-size": [(acl + 40, struct.pack("<I", 0x10000))],
        "xattr-entries": [(acl + 52, b"\xff" * (1024 - 52))],
        # A linked orphan that no truncate can take off the list.
        "orphan-immutable": [(1024 + 232, struct.pack("<I", f_ino)),
                             (f_raw + 32, struct.pack("<I", f_flags | 0x10))],
        # A live inode whose bit is clear in its inode bitmap.
        "inode-bit-clear": [(f_ibyte, bytes([img[f_ibyte] & ~(1 << (f_bit % 8)) & 0xFF]))],
        # An orphan whose link to the next one lies beyond the inodes.
        "orphan-next-bad": [(1024 + 232, struct.pack("<I", f_ino)),
                            (f_raw + 20, struct.pack("<I", 0xFFFFFF00))],
        # A directory whose first block is a hole: no "." or ".." to read.
        "dir-hole": [(moved_raw + 40, struct.pack("<I", 0))],
        # /f's record names a reserved inode, or the last one, never used.
        "entry-reserved-ino": [(f_entry, struct.pack("<I", 3))],
        "entry-free-ino": [(f_entry, struct.pack("<I", inodes_count))],
        # /big and /f at the link limit.
        # /big without its index flag (read in block order) and with a
        # hole for its second block.
        "linear-hole": [(big_raw + 32, struct.pack("<I", big_flags & ~0x1000)), (big_raw + 44, struct.pack("<I", 0))],
        # /big read in block order, one of its leaves starting with a
        # record shorter than any.
        "linear-bad-record": [(big_raw + 32, struct.pack("<I", big_flags & ~0x1000)),
                              (leaf_at + 4, struct.pack("<H", 8))],
        "rmdir-nlink": [(moved_raw + 26, struct.pack("<H", 5))],
        "links-max": [(big_raw + 26, struct.pack("<H", 32000)), (f_raw + 26, struct.pack("<H", 32000))],
    }
    os.makedirs(out, exist_ok=True)
    shutil.copy(base, os.path.join(out, "damage.img"))
    with open(os.path.join(out, "damage.txt"), "w") as f:
        for name, patches in damage.items():
            for off, data in patches:
                f.write("%s %d %s\n" % (name, off, data.hex()))
finally:
    shutil.rmtree(tmp)
