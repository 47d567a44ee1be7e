#!/usr/bin/env python3
"""fsync with barriers reaches the disk: two boots over copies of one
volume on the AHCI disk, the guest's "barrier 0" and "barrier 1" runs,
with QEMU tracing the ATA commands it executes. barrier=1 must send at
least one FLUSH CACHE per fsync that found nothing to commit (eight) and
one per commit block (eight more fsyncs, each committing a write) beyond
what barrier=0 sends.

    ext3_barrier.py --image IMG --workdir DIR --cmdline-base WORDS
                    -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import re
import shutil
import subprocess
import sys

from disk_case import fsck_clean, split_case

FLUSHES = re.compile(r"ide_exec_cmd .*cmd 0x(e7|ea)\b", re.I)


def boot(a, checker, qemu, barrier):
    disk = os.path.join(a.workdir, "disk%d.img" % barrier)
    trace = os.path.join(a.workdir, "trace%d.log" % barrier)
    shutil.copyfile(a.image, disk)
    if os.path.exists(trace):
        os.remove(trace)
    run = subprocess.run(checker + ["--expect", r"^vt: end [0-9]+ passed, 0 failed$", "--reject", "^vt: .* FAILED",
                                    "--"] + qemu + ["--disk", disk, "--cmdline", "%s barrier %d" % (a.cmdline_base, barrier),
                                                    "--", "-trace", "enable=ide_exec_cmd,file=%s" % trace])
    if run.returncode != 0:
        return run.returncode, 0
    with open(trace, errors="replace") as f:
        return 0, sum(1 for line in f if FLUSHES.search(line))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--cmdline-base", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    counts = []
    for barrier in (0, 1):
        rc, n = boot(a, checker, qemu, barrier)
        if rc:
            print("ext3_barrier: the barrier=%d boot failed" % barrier)
            return rc
        print("ext3_barrier: barrier=%d: %d cache flushes" % (barrier, n))
        counts.append(n)
    if counts[1] < counts[0] + 16:
        print("ext3_barrier: barrier=1 sent %d flushes, barrier=0 %d: fsync did not flush" % (counts[1], counts[0]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
