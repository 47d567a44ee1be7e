#!/usr/bin/env python3
"""FAT volumes on the AHCI disks, checked on the host afterwards: the
images are copied, QEMU gets them as its disks, and after a passing boot
fsck.fat -n must find each clean and mtools must read back every file the
guest listed ("fatsum SUM SIZE PATH") with that checksum and size, and
find no file the guest did not list.

    fat_check.py --disk IMG [--disk IMG...] --workdir DIR
                 -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

from disk_case import split_case

SUM = re.compile(r"^fatsum ([0-9a-f]{8}) (\d+) (/.*)$", re.M)
ENV = dict(os.environ, LC_ALL="C.UTF-8", MTOOLS_SKIP_CHECK="1")
FSCK = shutil.which("fsck.fat", path="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def top_bits_kept(img):
    """The FAT32 volume's reserved top bits, set by mkimages.py on entries
    2000..5999 of both FATs, survived the guest's writes."""
    data = open(img, "rb").read()
    bps, res, nfats = struct.unpack_from("<H", data, 11)[0], struct.unpack_from("<H", data, 14)[0], data[16]
    fatsz = struct.unpack_from("<I", data, 36)[0]
    lost = 0
    for k in range(nfats):
        base = (res + k * fatsz) * bps
        lost += sum(1 for e in range(2000, 6000) if struct.unpack_from("<I", data, base + e * 4)[0] >> 28 != 0xf)
    if lost:
        print("fat_check: %s: %d FAT32 entries lost their reserved top bits" % (img, lost))
    return lost == 0


def mtools_files(img):
    """Every file of the volume by mdir -/ -b, read with mcopy."""
    run = subprocess.run(["mdir", "-/", "-b", "-a", "-i", img, "::/"], stdout=subprocess.PIPE, env=ENV)
    got = {}
    for line in run.stdout.decode("utf-8", "replace").splitlines():
        path = line.strip()
        if not path.startswith("::/") or path.endswith("/"):
            continue
        cat = subprocess.run(["mtype", "-i", img, path], stdout=subprocess.PIPE, env=ENV)
        got[path[2:]] = (fnv(cat.stdout), len(cat.stdout))
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--disk", action="append", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disks = []
    for i, img in enumerate(a.disk):
        d = os.path.join(a.workdir, "disk%d.img" % i)
        shutil.copyfile(img, d)
        disks += ["--disk", d]
    log = os.path.join(a.workdir, "console.log")
    with open(log, "wb") as out:
        run = subprocess.run(checker + ["--"] + qemu + disks, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out.write(run.stdout)
    text = run.stdout.decode("utf-8", "replace")
    sys.stdout.write(text)
    if run.returncode != 0:
        return run.returncode
    # Each volume's listing lies between its read-only remount and the
    # unmount that follows, in disk order; the "sync" volume's, never
    # unmounted, between its last change and the end.
    sections = [(r"vt: w-remount ok", r"vt: w-umount ok"), (r"vt: m-remount ok", r"vt: m-umount2 ok"),
                (r"vt: s-two-cluster-run ok", r"vt: end ")]
    bad = 0
    for idx, img in enumerate(disks[1::2]):
        fsck = subprocess.run([FSCK, "-n", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(fsck.stdout)
        if fsck.returncode != 0:
            print("fat_check: fsck.fat -n found %s unclean (status %d)" % (img, fsck.returncode))
            bad += 1
        if idx == 0 and not top_bits_kept(img):
            bad += 1
        start, end = sections[idx]
        m = re.search(start + r"(.*?)" + end, text, re.S)
        part = m.group(1) if m else ""
        want = {m.group(3): (int(m.group(1), 16), int(m.group(2))) for m in SUM.finditer(part)}
        got = mtools_files(img)
        if not want:
            print("fat_check: the guest listed no files for %s" % img)
            bad += 1
            continue
        # msdos lists its names in lower case; mtools shows them stored.
        if idx == 1:
            got = {k.lower(): v for k, v in got.items()}
        if got != want:
            for p in sorted(set(got) | set(want)):
                if got.get(p) != want.get(p):
                    print("fat_check: %s: %s: mtools %s, guest %s" % (img, p, got.get(p), want.get(p)))
            bad += 1
        else:
            print("fat_check: mtools reads the %d files the guest wrote on %s" % (len(want), img))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
