#!/usr/bin/env python3
"""A volume on the AHCI disk, checked on the host afterwards: the image is
copied (and with --grow-to enlarged with truncate, as a grown disk would
be), QEMU gets it as its disk (with --blkdebug through QEMU's blkdebug
driver, whose configuration fails the writes it names), and after a
passing boot e2fsck -fn must find it clean.

    ext3_disk_fsck.py --e2fsck PATH --image IMG [--grow-to BYTES] [--blkdebug CONF]
                      --workdir DIR -- run_case.py ARGS... -- qemu-run ARGS..."""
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
    ap.add_argument("--grow-to", type=int)
    ap.add_argument("--blkdebug")
    ap.add_argument("--workdir", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    shutil.copyfile(a.image, disk)
    if a.grow_to:
        os.truncate(disk, a.grow_to)
    if a.blkdebug:
        # The first AHCI port, as --disk would give it.
        drive = ["-drive", "driver=raw,if=none,id=bd0,file.driver=blkdebug,file.config=%s,file.image.filename=%s"
                 % (a.blkdebug.replace(",", ",,"), disk.replace(",", ",,")),
                 "-device", "ide-hd,drive=bd0,bus=ide.0"]
        qemu = qemu + drive if "--" in qemu else qemu + ["--"] + drive
    else:
        qemu = qemu + ["--disk", disk]
    run = subprocess.run(checker + ["--"] + qemu)
    if run.returncode != 0:
        return run.returncode
    if not fsck_clean(a.e2fsck, disk, who="ext3_disk_fsck"):
        return 1
    print("ext3_disk_fsck: the volume is clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
