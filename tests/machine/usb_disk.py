#!/usr/bin/env python3
"""A volume on a USB disk (QEMU's usb-storage behind a USB controller),
checked on the host afterwards: the image is copied, attached, and after a
passing boot e2fsck -fn must find it clean and debugfs must find in it the
file the guest wrote, byte for byte.

    usb_disk.py --e2fsck PATH --debugfs PATH --image IMG --workdir DIR
                --controller "QEMU -device args" --expect-file PATH=SEED:LEN
                -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import shutil
import subprocess
import sys

from disk_case import fsck_clean, split_case


def pattern(seed, n):
    return bytes((((i + seed) * 131) ^ ((i + seed) >> 9)) & 255 for i in range(n))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--debugfs", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--controller", required=True)
    ap.add_argument("--expect-file", action="append", default=[])
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    shutil.copyfile(a.image, disk)
    usb = a.controller.split() + ["-drive", "if=none,id=usbdisk,format=raw,file=" + disk,
                                  "-device", "usb-storage,bus=usbhc.0,drive=usbdisk"]
    run = subprocess.run(checker + ["--"] + qemu + ["--"] + usb)
    if run.returncode != 0:
        return run.returncode
    if not fsck_clean(a.e2fsck, disk, who="usb_disk"):
        return 1
    for spec in a.expect_file:
        path, rest = spec.split("=", 1)
        out = subprocess.run([a.debugfs, "-R", "cat " + path, disk], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        if rest.startswith("text:"):
            want = rest[5:].encode().decode("unicode_escape").encode()
        else:
            seed, n = rest.split(":")
            want = pattern(int(seed), int(n))
        if out != want:
            print("usb_disk: %s in the image: %d bytes, not the %d the guest wrote" % (path, len(out), len(want)))
            return 1
        print("usb_disk: %s holds what the guest wrote" % path)
    print("usb_disk: the volume is clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
