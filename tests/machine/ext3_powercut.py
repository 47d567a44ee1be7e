#!/usr/bin/env python3
"""A power cut under an ext3 workload: boot once writing to a disk copy of
an mke2fs volume and kill QEMU once the guest reports round --cut, boot
again to mount (replay) and check the volume, then e2fsck -fn on the host.

    ext3_powercut.py --e2fsck PATH --image IMG [--journal-image IMG] --workdir DIR
                     --mode MODE --cut N [--also-expect REGEX]...
                     -- run_case.py ARGS... -- qemu-run ARGS...

The qemu-run arguments get "--disk DIR/disk.img" and the guest's command
line gets "cut MODE", then "check MODE" (the case's --cmdline is the last
word before them, given as --cmdline-base). With --journal-image the
journal device is the second disk, the guest gets "jdev" after MODE and
e2fsck reads the journal from that disk."""
import argparse
import os
import shutil
import subprocess
import sys

from disk_case import fsck_clean, split_case


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--journal-image")
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--cut", type=int, required=True)
    ap.add_argument("--cmdline-base", required=True)
    ap.add_argument("--also-expect", action="append", default=[],
                    help="a further line the checking boot must print (repeatable)")
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    shutil.copyfile(a.image, disk)
    qemu = qemu + ["--disk", disk]
    words, fsck_args, jexpect = a.mode, [], []
    if a.journal_image:
        jdisk = os.path.join(a.workdir, "journal.img")
        shutil.copyfile(a.journal_image, jdisk)
        qemu += ["--disk", jdisk]
        words += " jdev"
        fsck_args = ["-j", jdisk]
        jexpect = ["--expect", r"EXT3 FS on sda, external journal on sdb"]

    # The cut: QEMU is stopped as soon as the round is reported.
    if a.journal_image:
        jexpect_first = jexpect + ["--expect", "external journal device major/minor numbers have changed"]
    else:
        jexpect_first = []
    first = checker + ["--expect", "^pc-step %d$" % a.cut, "--reject", "^vt: .* FAILED"] + jexpect_first + [
        "--"] + qemu + ["--cmdline", "%s cut %s" % (a.cmdline_base, words)]
    run = subprocess.run(first)
    if run.returncode != 0:
        print("ext3_powercut: the writing boot failed")
        return run.returncode
    second = checker + ["--expect", r"^vt: end [0-9]+ passed, 0 failed$", "--reject", "^vt: .* FAILED",
                        "--reject", "EXT3-fs error",
                        "--expect", r"EXT3-fs: sda: 1 orphan inode deleted"] + jexpect + [
                        w for e in a.also_expect for w in ("--expect", e)] + ["--"] + qemu + [
        "--cmdline", "%s check %s" % (a.cmdline_base, words)]
    run = subprocess.run(second)
    if run.returncode != 0:
        print("ext3_powercut: the checking boot failed")
        return run.returncode
    if not fsck_clean(a.e2fsck, disk, fsck_args, who="ext3_powercut"):
        return 1
    print("ext3_powercut: the volume is clean after the cut at round %d" % a.cut)
    return 0


if __name__ == "__main__":
    sys.exit(main())
