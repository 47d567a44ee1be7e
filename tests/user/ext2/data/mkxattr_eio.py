#!/usr/bin/env python3
"""The volume of the failed attribute writes: an ext2 volume whose file /a
carries user.k = "v" in a block of its own, with the hashes that let
another inode share it (debugfs leaves them 0, which means never shared),
and a QEMU blkdebug configuration that fails every write of that block and
of the block a new attribute block would take next.

    mkxattr_eio.py OUTDIR MKE2FS DEBUGFS"""
import os
import re
import struct
import subprocess
import sys


def debugfs(tool, img, req, write=False):
    cmd = [tool] + (["-w"] if write else []) + ["-R", req, img]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def entry_hash(name, value):
    h = 0
    for c in name:
        c = c - 256 if c > 127 else c
        h = ((h << 5) ^ (h >> 27) ^ (c & 0xffffffff)) & 0xffffffff
    value += b"\0" * (-len(value) % 4)
    for (w,) in struct.iter_unpack("<I", value):
        h = ((h << 16) ^ (h >> 16) ^ w) & 0xffffffff
    return h


def main():
    out, mke2fs, dbg = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    img = os.path.join(out, "xattr-eio.img")
    empty = os.path.join(out, "empty")
    open(empty, "wb").close()
    if os.path.exists(img):
        os.remove(img)
    # 128-byte inodes: no room in the inode, so the attribute takes a block.
    subprocess.run([mke2fs, "-q", "-F", "-t", "ext2", "-I", "128", "-b", "1024", img, "4M"], check=True,
                   stderr=subprocess.DEVNULL)
    debugfs(dbg, img, "write %s a" % empty, write=True)
    debugfs(dbg, img, "ea_set a user.k v", write=True)
    block = int(re.search(r"File ACL: (\d+)", debugfs(dbg, img, "stat a")).group(1))
    # The first free block from the group's start: where the allocator
    # puts the next attribute block of a file in group 0.
    following = int(re.search(r"Free blocks found: (\d+)", debugfs(dbg, img, "ffb 1 1")).group(1))
    with open(img, "r+b") as f:
        f.seek(block * 1024)
        data = bytearray(f.read(1024))
        # One entry right after the 32-byte header: name "k", index 1.
        name_len, index, offs, vblock, vsize = struct.unpack_from("<BBHII", data, 32)
        assert (name_len, index, vblock, vsize) == (1, 1, 0, 1), "unexpected attribute layout"
        h = entry_hash(bytes(data[48:48 + name_len]), bytes(data[offs:offs + vsize]))
        struct.pack_into("<I", data, 44, h)
        # Block hash over the one entry: (0 << 16) ^ (0 >> 16) ^ h.
        struct.pack_into("<I", data, 12, h)
        f.seek(block * 1024)
        f.write(data)
    with open(os.path.join(out, "xattr-eio.blkdebug"), "w") as f:
        for b in (block, following):
            f.write('[inject-error]\nevent = "write_aio"\niotype = "write"\nerrno = "5"\nsector = "%d"\n'
                    'once = "off"\nimmediately = "on"\n\n' % (b * 2))
    print("xattr-eio: attribute block %d, next block %d" % (block, following))


if __name__ == "__main__":
    main()
