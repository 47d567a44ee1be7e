#!/usr/bin/env python3
"""A power cut under an ext3 workload: boot once writing to a disk copy of
an mke2fs volume and kill QEMU once the guest reports round --cut, boot
again to mount (replay) and check the volume, then e2fsck -fn on the host.

    ext3_powercut.py --e2fsck PATH --image IMG --workdir DIR --mode MODE --cut N
                     -- run_case.py ARGS... -- qemu-run ARGS...

The qemu-run arguments get "--disk DIR/disk.img" and the guest's command
line gets "cut MODE", then "check MODE" (the case's --cmdline is the last
word before them, given as --cmdline-base)."""
import argparse
import os
import shutil
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--cut", type=int, required=True)
    ap.add_argument("--cmdline-base", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    case = a.case[1:] if a.case and a.case[0] == "--" else a.case
    split = case.index("--")
    checker, qemu = case[:split], case[split + 1:]
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    shutil.copyfile(a.image, disk)
    qemu = qemu + ["--disk", disk]

    # The cut: QEMU is stopped as soon as the round is reported.
    first = checker + ["--expect", "^pc-step %d$" % a.cut, "--reject", "^vt: .* FAILED", "--"] + qemu + [
        "--cmdline", "%s cut %s" % (a.cmdline_base, a.mode)]
    run = subprocess.run(first)
    if run.returncode != 0:
        print("ext3_powercut: the writing boot failed")
        return run.returncode
    second = checker + ["--expect", r"^vt: end [0-9]+ passed, 0 failed$", "--reject", "^vt: .* FAILED",
                        "--reject", "EXT3-fs error",
                        "--expect", r"EXT3-fs: sda: 1 orphan inode deleted", "--"] + qemu + [
        "--cmdline", "%s check %s" % (a.cmdline_base, a.mode)]
    run = subprocess.run(second)
    if run.returncode != 0:
        print("ext3_powercut: the checking boot failed")
        return run.returncode
    fsck = subprocess.run([a.e2fsck, "-fn", disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(fsck.stdout)
    if fsck.returncode != 0:
        print("ext3_powercut: e2fsck -fn found the volume unclean (status %d)" % fsck.returncode)
        return 1
    print("ext3_powercut: the volume is clean after the cut at round %d" % a.cut)
    return 0


if __name__ == "__main__":
    sys.exit(main())
