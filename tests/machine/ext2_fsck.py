#!/usr/bin/env python3
"""Run a machine case whose guest prints a volume as "ext2img N HEX" lines
(one per non-zero 1 KiB block) and check the rebuilt volume with e2fsck -fn.

    ext2_fsck.py --e2fsck PATH --size BYTES --workdir DIR -- run_case.py ARGS...

Passes when the case passes and e2fsck reports the volume clean."""
import argparse
import os
import re
import subprocess
import sys

LINE = re.compile(r"ext2img (\d+) ([0-9a-f]{2048})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    case = a.case[1:] if a.case and a.case[0] == "--" else a.case
    run = subprocess.run(case, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    out = run.stdout
    blocks = {}
    for m in LINE.finditer(out):
        blocks[int(m.group(1))] = bytes.fromhex(m.group(2))
    # The case's own verdict, without the dump that would drown it.
    print("\n".join(l for l in out.splitlines() if not l.startswith("ext2img ")))
    if run.returncode != 0:
        return run.returncode
    end = re.search(r"ext2img end (\d+)", out)
    if not end or int(end.group(1)) != len(blocks):
        print("ext2_fsck: the dump is incomplete (%d blocks read)" % len(blocks))
        return 1
    os.makedirs(a.workdir, exist_ok=True)
    img = os.path.join(a.workdir, "written.img")
    with open(img, "wb") as f:
        f.truncate(a.size)
        for n, data in blocks.items():
            f.seek(n * 1024)
            f.write(data)
    # Unmounted cleanly: the state word says valid, without errors.
    with open(img, "rb") as f:
        f.seek(1024 + 58)
        state = int.from_bytes(f.read(2), "little")
    if state != 1:
        print("ext2_fsck: the written volume's state is %#x, not clean" % state)
        return 1
    fsck = subprocess.run([a.e2fsck, "-fn", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(fsck.stdout)
    if fsck.returncode != 0:
        print("ext2_fsck: e2fsck -fn found the written volume unclean (status %d)" % fsck.returncode)
        return 1
    print("ext2_fsck: the written volume is clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
