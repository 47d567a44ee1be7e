#!/usr/bin/env python3
"""Writes one crafted copy of a volume mke2fs made (1 KiB blocks, one group,
/big.bin reaching into the double-indirect range), damaged in one way, and
beside it (OUT with .diff for .img) the blocks in which it differs from the
source: a 4-byte little-endian block number and the block's 1 KiB, for each.
The guest lays that over a copy of the source, which keeps its archive small.

    craft.py SOURCE OUT.img KIND

  ind-self       /big.bin's indirect block names itself among its data
  dind-loop      the indirect block under the double-indirect one names
                 the double-indirect block
  ind-repeat     a data block named twice in the indirect block
  dind-repeat    the double-indirect block names its indirect block twice
  ind-itable     the inode's indirect slot names the inode table
  dind-itable    the double-indirect block's second slot names a block of
                 the inode table
  ind-gdt        the inode's indirect slot names the descriptor block, and
                 a direct slot the super block
  ind-journal    the inode's indirect slot names the journal's first block
  ibitmap-itable the group's inode bitmap is a block of its inode table
  bbitmap-itable the group's block bitmap likewise
  bbitmap-gdt    the group's block bitmap is its descriptor block
  ibit-free      /hello.txt's bit is clear in the inode bitmap (and the free
                 inode counts count it)

Block numbers come from debugfs and dumpe2fs; the changes are made with
debugfs where it has a command for them, else written in place."""
import re
import shutil
import struct
import subprocess
import sys


def run(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def debugfs_w(img, cmd):
    subprocess.run(["debugfs", "-w", "-R", cmd, img], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)


def put_slot(img, block, slot, value):
    with open(img, "r+b") as f:
        f.seek(block * 1024 + slot * 4)
        f.write(struct.pack("<I", value))


def get_slot(img, block, slot):
    with open(img, "rb") as f:
        f.seek(block * 1024 + slot * 4)
        return struct.unpack("<I", f.read(4))[0]


def main():
    src, out, kind = sys.argv[1:4]
    shutil.copyfile(src, out)
    stat = run("debugfs", "-R", "stat /big.bin", src)
    ind = int(re.search(r"\(IND\):(\d+)", stat).group(1))
    dind = int(re.search(r"\(DIND\):(\d+)", stat).group(1))
    dind_ind = int(re.search(r"\(DIND\):\d+, \(IND\):(\d+)", stat).group(1))
    dump = run("dumpe2fs", src)
    itable = int(re.search(r"Inode table at (\d+)-", dump).group(1))
    first = int(re.search(r"First block:\s+(\d+)", dump).group(1))
    if kind == "ind-self":
        put_slot(out, ind, 20, ind)
    elif kind == "dind-loop":
        put_slot(out, dind_ind, 10, dind)
    elif kind == "ind-repeat":
        put_slot(out, ind, 30, get_slot(src, ind, 10))
    elif kind == "dind-repeat":
        put_slot(out, dind, 1, dind_ind)
    elif kind == "ind-itable":
        debugfs_w(out, "sif /big.bin block[IND] %d" % itable)
    elif kind == "dind-itable":
        put_slot(out, dind, 1, itable + 2)
    elif kind == "ind-gdt":
        debugfs_w(out, "sif /big.bin block[IND] %d" % (first + 1))
        debugfs_w(out, "sif /big.bin block[3] %d" % first)
    elif kind == "ind-journal":
        journal = int(re.search(r"\(0-11\):(\d+)", run("debugfs", "-R", "stat <8>", src)).group(1))
        debugfs_w(out, "sif /big.bin block[IND] %d" % journal)
    elif kind == "ibitmap-itable":
        debugfs_w(out, "set_bg 0 inode_bitmap %d" % (itable + 1))
    elif kind == "bbitmap-itable":
        debugfs_w(out, "set_bg 0 block_bitmap %d" % (itable + 1))
    elif kind == "bbitmap-gdt":
        debugfs_w(out, "set_bg 0 block_bitmap %d" % (first + 1))
    elif kind == "ibit-free":
        # The counts say what the bitmap says, so that only the bit is wrong.
        debugfs_w(out, "freei /hello.txt")
        free = int(re.search(r"(\d+) free inodes", dump).group(1))
        debugfs_w(out, "set_bg 0 free_inodes_count %d" % (free + 1))
        debugfs_w(out, "ssv free_inodes_count %d" % (free + 1))
    else:
        sys.exit("craft.py: unknown kind " + kind)
    a, b = open(src, "rb").read(), open(out, "rb").read()
    with open(out[:-len(".img")] + ".diff", "wb") as f:
        for n in range(len(b) // 1024):
            if a[n * 1024:(n + 1) * 1024] != b[n * 1024:(n + 1) * 1024]:
                f.write(struct.pack("<I", n) + b[n * 1024:(n + 1) * 1024])


if __name__ == "__main__":
    main()
