#!/usr/bin/env python3
"""An md case on blank disks: three images of SIZE MiB are made in the
work directory and attached in order (sda, sdb, sdc); after a passing
boot the host's mdadm must examine the superblocks on sda and sdc as the
clean two-member array the guest left, the data areas of sda and sdc
must be equal, and the ext3 volume in them clean for e2fsck -fn.

    md_check.py --mdadm PATH --e2fsck PATH --workdir DIR --size MIB
                -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import re
import subprocess
import sys

from disk_case import fsck_clean, split_case


def examine(mdadm, image):
    run = subprocess.run([mdadm, "--examine", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout)
    fields = {}
    for line in run.stdout.splitlines():
        m = re.match(r"\s*([A-Za-z ]+?) : (.*)$", line)
        if m:
            fields[m.group(1)] = m.group(2).strip()
    return run.returncode, fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mdadm", required=True)
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    if not a.mdadm or not os.access(a.mdadm, os.X_OK):
        print("md_check: mdadm is not installed (tools/deps installs it)")
        return 77
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disks = []
    for n in ("sda", "sdb", "sdc"):
        path = os.path.join(a.workdir, n + ".img")
        with open(path, "wb") as f:
            f.truncate(a.size << 20)
        disks.append(path)
    args = []
    for d in disks:
        args += ["--disk", d]
    run = subprocess.run(checker + ["--"] + qemu + args)
    if run.returncode != 0:
        return run.returncode
    bad = []
    uuids = set()
    roles = {}
    for path, want_state in ((disks[0], "AA"), (disks[2], "AA")):
        rc, f = examine(a.mdadm, path)
        if rc != 0:
            bad.append("%s: mdadm --examine failed (%d)" % (path, rc))
            continue
        for key, want in (("Magic", "a92b4efc"), ("Version", "1.2"), ("Raid Level", "raid1"),
                          ("Raid Devices", "2"), ("State", "clean"), ("Array State", want_state)):
            got = (f.get(key) or "").split(" ")[0]
            if got != want:
                bad.append("%s: %s is %r, not %r" % (path, key, f.get(key), want))
        if not f.get("Checksum", "").endswith("- correct"):
            bad.append("%s: checksum %r" % (path, f.get("Checksum")))
        if not f.get("Internal Bitmap"):
            bad.append("%s: no internal bitmap" % path)
        uuids.add(f.get("Array UUID"))
        roles[path] = f.get("Device Role")
        offset = int(f.get("Data Offset", "0 sectors").split()[0])
    if len(uuids) != 1:
        bad.append("members disagree on the array UUID: %s" % uuids)
    if sorted(roles.values()) != ["Active device 0", "Active device 1"]:
        bad.append("roles %s" % roles)
    if not bad:
        with open(disks[0], "rb") as x, open(disks[2], "rb") as y:
            x.seek(offset * 512)
            y.seek(offset * 512)
            data = x.read()
            if data != y.read():
                bad.append("the data areas of sda and sdc differ")
        volume = os.path.join(a.workdir, "volume.img")
        with open(volume, "wb") as v:
            v.write(data)
        if not fsck_clean(a.e2fsck, volume, who="md_check"):
            bad.append("the ext3 volume on the array is not clean")
    for b in bad:
        print("md_check: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
