#!/usr/bin/env python3
"""Loop devices over files of an ext3 volume: after a passing boot the
volume must be clean for e2fsck -fn, and so must the ext2 volume that
Vorix filled through a loop device inside its inner.img (taken out with
debugfs), whose data.bin must hold the pattern the guest wrote.

    loop_fsck.py --e2fsck PATH --debugfs PATH --image IMG --workdir DIR
                 -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import shutil
import subprocess
import sys

from disk_case import fsck_clean, split_case

DATA_SIZE = 600 * 1024 + 333


def pattern(n):
    return bytes((i * 7 + (i >> 12) * 13 + 1) & 0xff for i in range(n))


def debugfs(tool, image, request, out=None):
    run = subprocess.run([tool, "-R", request, image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if run.returncode != 0:
        print("loop_fsck: debugfs -R '%s' failed (status %d)" % (request, run.returncode))
        return None
    return run.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--debugfs", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    inner = os.path.join(a.workdir, "inner.img")
    shutil.copyfile(a.image, disk)
    run = subprocess.run(checker + ["--"] + qemu + ["--disk", disk])
    if run.returncode != 0:
        return run.returncode
    if not fsck_clean(a.e2fsck, disk, who="loop_fsck"):
        return 1
    if os.path.exists(inner):
        os.unlink(inner)
    if debugfs(a.debugfs, disk, "dump /inner.img %s" % inner) is None or not os.path.exists(inner):
        return 1
    if not fsck_clean(a.e2fsck, inner, who="loop_fsck"):
        return 1
    data = debugfs(a.debugfs, inner, "cat /data.bin")
    if data != pattern(DATA_SIZE):
        got = len(data) if data is not None else -1
        first = next((i for i in range(min(got, DATA_SIZE)) if data[i] != pattern(DATA_SIZE)[i]), None)
        print("loop_fsck: data.bin differs (%d bytes, first difference at %s)" % (got, first))
        return 1
    listing = debugfs(a.debugfs, inner, "ls /dir") or b""
    names = sum(1 for w in listing.split() if w.startswith(b"f") and len(w) == 3)
    if names != 20:
        print("loop_fsck: /dir lists %d of the 20 files" % names)
        return 1
    print("loop_fsck: both volumes are clean and data.bin is intact")
    return 0


if __name__ == "__main__":
    sys.exit(main())
