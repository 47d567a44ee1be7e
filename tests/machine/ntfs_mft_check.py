#!/usr/bin/env python3
"""$MFT/$BITMAP grown on the AHCI disk by the in-kernel test
(tests/kernel/ntfs_ktest.cc), then checked on the host: mkntfs makes a
volume of 512-byte clusters (one cluster of bitmap is 4096 records), Vorix
allocates records past them and frees all but three; afterwards ntfsfix -n
finds nothing to fix, ntfsresize's cluster accounting agrees with $Bitmap,
the bitmap has two clusters, both $MFT/$BITMAP's by ntfscluster, and the
kept records are in use.

With --image, the disk is a copy of IMG, a volume whose $MFT runlist goes
on in an extent record, where Vorix must fail to grow $MFT: afterwards
ntfsfix -n finds nothing to fix and $MFT's $DATA extents are as they were.

    ntfs_mft_check.py [--image IMG] --workdir DIR -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import re
import shutil
import subprocess
import sys

from disk_case import split_case

KEPT = (4096, 4096 + 130)


def tool(name):
    for d in ('/usr/sbin', '/sbin', '/usr/bin', '/bin'):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    sys.exit('ntfs_mft_check: %s not found (install ntfs-3g: tools/deps)' % name)


def out(*cmd):
    r = subprocess.run(list(cmd), capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def bitmap_runs(disk):
    """(lcn, length) of $MFT/$BITMAP's runs, and its allocated size."""
    _, info = out(tool('ntfsinfo'), '-v', '-f', '-i', '0', disk)
    part = info[info.index('Dumping attribute $BITMAP'):]
    alloc = int(re.search(r'Allocated size:\s+(\d+)', part).group(1))
    runs = [(int(m.group(2), 16), int(m.group(3), 16))
            for m in re.finditer(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)$', part, re.M)]
    return runs, alloc


def data_extents(disk):
    """Where each $DATA extent of $MFT is, what it spans and maps (its
    data and initialised sizes grow over the records formatted)."""
    _, info = out(tool('ntfsinfo'), '-v', '-f', '-i', '0', disk)
    return ['\n'.join(l for l in p.split('Dumping attribute')[0].splitlines()
                      if 'mft record' in l or 'VCN' in l or 'Allocated size' in l or l.startswith('\t\t\t0x'))
            for p in info.split('Dumping attribute $DATA')[1:]]


def ntfsfix_clean(disk):
    """Whether the host's ntfsfix -n finds nothing to fix."""
    rc, text = out(tool('ntfsfix'), '-n', disk)
    if rc != 0 or 'FAILED' in text or 'error' in text.lower():
        print(text)
        print('ntfs_mft_check: ntfsfix -n found something to fix')
        return False
    return True


def extents_kept(disk, checker, qemu):
    before = data_extents(disk)
    if len(before) < 2:
        sys.exit('ntfs_mft_check: %s has one $DATA extent of $MFT' % disk)
    run = subprocess.run(checker + ['--'] + qemu + ['--disk', disk])
    if run.returncode != 0:
        return run.returncode
    ok = ntfsfix_clean(disk)
    if data_extents(disk) != before:
        print('ntfs_mft_check: $MFT/$DATA changed:\n%s\n----\n%s' % (''.join(before), ''.join(data_extents(disk))))
        ok = False
    print('ntfs_mft_check: %s' % ('volume consistent' if ok else 'FAILED'))
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--workdir', required=True)
    ap.add_argument('--image')
    ap.add_argument('case', nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, 'disk.img')
    if os.path.exists(disk):
        os.unlink(disk)
    if a.image:
        shutil.copy(a.image, disk)
        return extents_kept(disk, checker, qemu)
    with open(disk, 'wb') as f:
        f.truncate(64 << 20)
    subprocess.run([tool('mkntfs'), '-F', '-f', '-q', '-c', '512', disk], check=True, capture_output=True)
    runs, alloc = bitmap_runs(disk)
    if alloc != 512:
        sys.exit('ntfs_mft_check: mkntfs gave $MFT/$BITMAP %d bytes, not one cluster' % alloc)
    run = subprocess.run(checker + ['--'] + qemu + ['--disk', disk])
    if run.returncode != 0:
        return run.returncode
    ok = ntfsfix_clean(disk)
    rc, text = out(tool('ntfsresize'), '-i', '-f', '-P', disk)
    if rc != 0 or 'ERROR' in text or 'Accounting clusters' not in text:
        print(text)
        print('ntfs_mft_check: ntfsresize\'s cluster accounting disagrees with $Bitmap')
        ok = False
    runs, alloc = bitmap_runs(disk)
    if alloc != 1024 or sum(n for _, n in runs) != 2:
        print('ntfs_mft_check: $MFT/$BITMAP has %d bytes in runs %s, expected two clusters' % (alloc, runs))
        ok = False
    for lcn, n in runs:
        for c in range(lcn, lcn + n):
            rc, text = out(tool('ntfscluster'), '-f', '-c', str(c), disk)
            if 'Inode 0 /$MFT/$BITMAP' not in text:
                print(text)
                print('ntfs_mft_check: cluster %d is not $MFT/$BITMAP\'s' % c)
                ok = False
    for r in KEPT:
        rc, text = out(tool('ntfsinfo'), '-f', '-i', str(r), disk)
        if rc != 0 or 'MFT Record Flags:\t IN_USE' not in text:
            print(text)
            print('ntfs_mft_check: record %d is not in use' % r)
            ok = False
    rc, text = out(tool('ntfsinfo'), '-f', '-i', str(KEPT[1] - 1), disk)
    if 'IN_USE' in text:
        print(text)
        print('ntfs_mft_check: record %d was freed but is in use' % (KEPT[1] - 1))
        ok = False
    print('ntfs_mft_check: %s' % ('volume consistent' if ok else 'FAILED'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
