#!/usr/bin/env python3
"""A power cut under JFFS2 on a flash over a disk: boot once writing (the
guest gets "cut"), kill QEMU once the guest reports round --cut, boot
again to scan and check (the guest gets "check N"), then walk the image
with the host's jffs2dump.

    jffs2_powercut.py --jffs2dump PATH --workdir DIR --cut N
                      --cmdline-base WORDS -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import subprocess
import sys

from disk_case import split_case


def short_pad(line, page):
    """A page closed with fewer bytes than a padding node takes is filled
    with zeros, which jffs2dump reports as a wrong bitmask."""
    parts = line.split()
    if not page or not line.startswith("Wrong bitmask") or parts[-1] != "0x0000":
        return False
    ofs = int(parts[-2].rstrip(","), 16)
    return page - ofs % page < 13


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jffs2dump", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--cut", type=int, required=True)
    ap.add_argument("--page", type=int, default=0,
                    help="write-buffer page: zero padding too short for a padding node ends such pages")
    ap.add_argument("--cmdline-base", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "flash.img")
    with open(disk, "wb") as f:
        f.write(b"\xff" * 0x200000)
    qemu = qemu + ["--disk", disk]
    first = checker + ["--expect", "^pc-step %d$" % a.cut, "--reject", "^vt: .* FAILED", "--"] + qemu + [
        "--cmdline", "%s cut" % a.cmdline_base]
    if subprocess.run(first).returncode != 0:
        print("jffs2_powercut: the writing boot failed")
        return 1
    second = checker + ["--expect", r"^vt: end [0-9]+ passed, 0 failed$", "--reject", "^vt: .* FAILED", "--"] + qemu + [
        "--cmdline", "%s check %d" % (a.cmdline_base, a.cut)]
    if subprocess.run(second).returncode != 0:
        print("jffs2_powercut: the checking boot failed")
        return 1
    # The host's jffs2dump walks what Vorix wrote: every reported file has
    # its entry, and no node but one torn by the cut fails a CRC.
    d = subprocess.run([a.jffs2dump, "-c", disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if d.returncode != 0:
        print("jffs2_powercut: jffs2dump failed (%d)\n%s" % (d.returncode, d.stdout[-2000:]))
        return 1
    lines = d.stdout.splitlines()
    names = set(l.split("name ")[-1] for l in lines if "Dirent" in l and "name " in l)
    missing = [i for i in range(1, a.cut + 1) if "f%d" % i not in names]
    wrong = [l for l in lines if l.startswith("Wrong") and not short_pad(l, a.page)]
    print("jffs2_powercut: jffs2dump: %d nodes, %d CRC complaints" % (sum("node at" in l for l in lines), len(wrong)))
    for l in wrong:
        print("  " + l)
    if missing or len(wrong) > 1:
        print("jffs2_powercut: entries missing for %s" % missing)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
