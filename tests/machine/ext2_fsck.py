#!/usr/bin/env python3
"""Run a machine case whose guest prints a volume as "ext2img N HEX" lines
(one per non-zero 1 KiB block) and check the rebuilt volume with e2fsck -fn.

    ext2_fsck.py --e2fsck PATH --size BYTES --workdir DIR -- run_case.py ARGS...

Passes when the case passes and e2fsck reports the volume clean. With
--debugfs, the guest's "ext3sum SUM SIZE PATH" lines (FNV-1a of each file it
wrote) must match the files debugfs rdump takes out of the volume. With
--crafted DIR, each crafted volume the guest worked on comes back as
"craftimg NAME BASE N HEX" lines (the blocks differing from DIR/BASE) and
e2fsck -fn may find in it blocks left allocated that no file owns, and the
counts that follow, but nothing else."""
import argparse
import os
import re
import shutil
import subprocess
import sys

LINE = re.compile(r"ext2img (\d+) ([0-9a-f]{2048})")
SUM = re.compile(r"^ext3sum ([0-9a-f]{8}) (\d+) (/\S+)$", re.M)
CRAFT = re.compile(r"^craftimg (\S+) (\S+) (\d+) ([0-9a-f]{2048})$", re.M)
CRAFT_END = re.compile(r"^craftimg (\S+) end (\d+)$", re.M)
# What e2fsck -fn may say of a crafted volume once its damage was met: a
# block the kernel refused to free stays allocated (a leak, "-" in the
# differences); a block in use but free ("+"), or any other finding, is
# damage the kernel spread.
LEAK_ONLY = [re.compile(p) for p in (
    r"^$", r"^e2fsck \d", r"^Pass \d", r"^Fix\? no$", r"contains a file system with errors, check forced",
    r"^Block bitmap differences: (\s+-(\d+|\(\d+--\d+\)))+$",
    r"^Free blocks count wrong( for group #\d+)? \(\d+, counted=\d+\)\.$",
    r"WARNING: Filesystem still has errors", r": \d+/\d+ files \(.*\), \d+/\d+ blocks$")]


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def compare_rdump(debugfs, img, workdir, out):
    """The files the guest listed are in the volume with the sums it saw."""
    want = {m.group(3): (int(m.group(1), 16), int(m.group(2))) for m in SUM.finditer(out)}
    if not want:
        print("ext2_fsck: the guest listed no files")
        return 1
    dump = os.path.join(workdir, "rdump")
    shutil.rmtree(dump, ignore_errors=True)
    os.makedirs(dump)
    tops = sorted({p.split("/")[1] for p in want})
    for top in tops:
        subprocess.run([debugfs, "-R", "rdump /%s %s" % (top, dump), img], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    got = {}
    for d, _, files in os.walk(dump):
        for f in files:
            p = os.path.join(d, f)
            if not os.path.islink(p):
                data = open(p, "rb").read()
                got["/" + os.path.relpath(p, dump)] = (fnv(data), len(data))
    if got != want:
        for p in sorted(set(got) | set(want)):
            if got.get(p) != want.get(p):
                print("ext2_fsck: %s: volume %s, guest %s" % (p, got.get(p), want.get(p)))
        return 1
    print("ext2_fsck: debugfs rdump holds the %d files the guest wrote" % len(want))
    return 0


def print_damaged_lines(out):
    """Says how each dump line that did not parse went wrong, so that a lost
    or broken line shows its cause: another message inside it, a cut, or
    bytes that never came."""
    for line in out.splitlines():
        if "ext2img " not in line or line.startswith("ext2img end") or LINE.fullmatch(line):
            continue
        head = re.match(r"ext2img (\d+) ([0-9a-f]*)", line[line.find("ext2img "):])
        at = line.find("ext2img ")
        print("ext2_fsck: damaged dump line (%d characters, 'ext2img' at %d, block %s, %d hex digits): %r ... %r"
              % (len(line), at, head.group(1) if head else "?", len(head.group(2)) if head else 0,
                 line[:80], line[-80:]))


def check_crafted(e2fsck, base_dir, workdir, out):
    """Every crafted volume the guest sent shows at most leaked blocks."""
    vols = {}
    for m in CRAFT.finditer(out):
        vols.setdefault(m.group(1), (m.group(2), {}))[1][int(m.group(3))] = bytes.fromhex(m.group(4))
    ends = {m.group(1): int(m.group(2)) for m in CRAFT_END.finditer(out)}
    bad = 0
    for name in sorted(set(ends) | set(vols)):
        base, blocks = vols.get(name, (None, {}))
        if len(blocks) != ends.get(name, -1):
            print("ext2_fsck: %s: the dump is incomplete (%d blocks read)" % (name, len(blocks)))
            bad += 1
            continue
        if not base:
            continue
        data = bytearray(open(os.path.join(base_dir, base), "rb").read())
        for n, b in blocks.items():
            data[n * 1024:(n + 1) * 1024] = b
        img = os.path.join(workdir, name + ".img")
        with open(img, "wb") as f:
            f.write(data)
        fsck = subprocess.run([e2fsck, "-fn", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        worse = [l for l in fsck.stdout.splitlines() if not any(p.search(l) for p in LEAK_ONLY)]
        if worse:
            print("ext2_fsck: %s: e2fsck -fn finds more than leaked blocks:\n%s" % (name, fsck.stdout))
            bad += 1
        else:
            print("ext2_fsck: %s: e2fsck -fn finds at most leaked blocks" % name)
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--debugfs")
    ap.add_argument("--crafted")
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    case = a.case[1:] if a.case and a.case[0] == "--" else a.case
    run = subprocess.run(case, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    out = run.stdout
    blocks = {}
    for m in LINE.finditer(out):
        blocks[int(m.group(1))] = bytes.fromhex(m.group(2))
    # The case's own verdict, without the dump that would drown it.
    print("\n".join(l for l in out.splitlines() if not l.startswith("ext2img ") and not CRAFT.match(l)))
    if run.returncode != 0:
        return run.returncode
    end = re.search(r"ext2img end (\d+)", out)
    if not end or int(end.group(1)) != len(blocks):
        print("ext2_fsck: the dump is incomplete (%d blocks read)" % len(blocks))
        print_damaged_lines(out)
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
    if a.crafted and check_crafted(a.e2fsck, a.crafted, a.workdir, out):
        return 1
    if a.debugfs:
        return compare_rdump(a.debugfs, img, a.workdir, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
