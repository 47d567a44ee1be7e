#!/usr/bin/env python3
"""A power cut during a RAID1's resync: two images of SIZE MiB (sda full
of random bytes, sdb blank) in the work directory; the first boot creates the array and QEMU is
killed as soon as the guest reports the resync part done in the bitmap;
the second boot assembles the array again, the resync ends and the array
is stopped. Then the host's mdadm must examine both superblocks as the
clean two-member array with its bitmap, and both data areas must be equal.

    md_powercut.py --mdadm PATH --workdir DIR --size MIB
                   -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import subprocess
import sys

from disk_case import split_case
from md_check import examine


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mdadm", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    if not a.mdadm or not os.access(a.mdadm, os.X_OK):
        print("md_powercut: mdadm is not installed (tools/deps installs it)")
        return 77
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disks = []
    for n in ("sda", "sdb"):
        path = os.path.join(a.workdir, n + ".img")
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "wb") as f:
            # The first member full of bytes the resync must carry over to
            # the blank second.
            if n == "sda":
                for _ in range(a.size):
                    f.write(os.urandom(1 << 20))
            f.truncate(a.size << 20)
        disks.append(path)
    for d in disks:
        qemu = qemu + ["--disk", d]
    prompt = r"/ # \x1b\x5b6n$"
    rejects = ["--reject", r"^md-pc: .* FAILED", "--reject", "BUG", "--reject", "Oops"]
    # The cut: QEMU is stopped as soon as the line is seen.
    first = checker + ["--expect", r"^md-pc: resync-started ok$", "--expect", r"^md-pc: cut$"] + rejects + [
        "--send", prompt, "/bin/md-powercut cut\r", "--"] + qemu
    run = subprocess.run(first)
    if run.returncode != 0:
        print("md_powercut: the boot cut mid-resync failed")
        return run.returncode
    expects = []
    for c in ("part-done", "assembled", "resumed", "finished", "from-bitmap", "stopped", "bitmap-clean"):
        expects += ["--expect", "^md-pc: %s ok$" % c]
    second = checker + expects + ["--expect", r"^md-pc: done$"] + rejects + [
        "--send", prompt, "/bin/md-powercut resume\r", "--"] + qemu
    run = subprocess.run(second)
    if run.returncode != 0:
        print("md_powercut: the boot resuming the resync failed")
        return run.returncode
    bad = []
    uuids = set()
    roles = set()
    offsets = set()
    for path in disks:
        rc, f = examine(a.mdadm, path)
        if rc != 0:
            bad.append("%s: mdadm --examine failed (%d)" % (path, rc))
            continue
        for key, want in (("Magic", "a92b4efc"), ("Version", "1.2"), ("Raid Level", "raid1"),
                          ("Raid Devices", "2"), ("State", "clean"), ("Array State", "AA")):
            got = (f.get(key) or "").split(" ")[0]
            if got != want:
                bad.append("%s: %s is %r, not %r" % (path, key, f.get(key), want))
        if not f.get("Checksum", "").endswith("- correct"):
            bad.append("%s: checksum %r" % (path, f.get("Checksum")))
        if not f.get("Internal Bitmap"):
            bad.append("%s: no internal bitmap" % path)
        if "Resync Offset" in f:
            bad.append("%s: the resync is not recorded as done (%s)" % (path, f["Resync Offset"]))
        uuids.add(f.get("Array UUID"))
        roles.add(f.get("Device Role"))
        offsets.add(int(f.get("Data Offset", "0 sectors").split()[0]))
    if len(uuids) != 1:
        bad.append("members disagree on the array UUID: %s" % uuids)
    if roles != {"Active device 0", "Active device 1"}:
        bad.append("roles %s" % roles)
    if len(offsets) != 1:
        bad.append("members disagree on the data offset: %s" % offsets)
    if not bad:
        offset = offsets.pop()
        with open(disks[0], "rb") as x, open(disks[1], "rb") as y:
            x.seek(offset * 512)
            y.seek(offset * 512)
            while True:
                p, q = x.read(1 << 20), y.read(1 << 20)
                if p != q:
                    bad.append("the data areas of sda and sdb differ")
                    break
                if not p:
                    break
    for b in bad:
        print("md_powercut: " + b)
    if not bad:
        print("md_powercut: the resync resumed after the cut and both members are equal")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
