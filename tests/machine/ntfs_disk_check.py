#!/usr/bin/env python3
"""An NTFS volume on the AHCI disk, written by Vorix, checked on the host
afterwards: ntfsfix -n finds nothing to fix, and ntfscat reads back the
files with the stretches the guest overwrote, extended and truncated
(tests/user/ntfs/ntfs_write.c), zeros where the file grew over clusters
that held garbage; $Bitmap marks every cluster of the grown file and
counts exactly the clusters it gained, and those of the files that moved
out of their records and of the sparse file's filled holes, which its
compressed size counts too, and those a file of two extent records
gained; the new modification time is in
the record; the quota defaults are marked out of date; the volume is no longer marked dirty and its journal has
been emptied.

    ntfs_disk_check.py --image IMG --workdir DIR -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import shutil
import subprocess
import sys

from disk_case import split_case


def tool(name):
    for d in ('/usr/sbin', '/sbin', '/usr/bin', '/bin'):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    sys.exit('ntfs_disk_check: %s not found (install ntfs-3g: tools/deps)' % name)


def cat(disk, name):
    return subprocess.run([tool('ntfscat'), disk, name], check=True, capture_output=True).stdout


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xff for i in range(n))


def free_clusters(disk):
    info = subprocess.run([tool('ntfsinfo'), '-m', disk], check=True, capture_output=True, text=True).stdout
    return int([l for l in info.splitlines() if 'Free Clusters' in l][0].split(':')[1].split()[0])


def altered_time(disk, path):
    """The modification time $STANDARD_INFORMATION gives (listed first)."""
    info = subprocess.run([tool('ntfsinfo'), '-F', path, disk], check=True, capture_output=True, text=True).stdout
    return [l for l in info.splitlines() if 'File Altered Time' in l][0]


def quota_defaults_flags(disk):
    """Byte offset on the disk of the flags of $Quota's defaults entry
    (key 1 of the "$Q" index root), outside the record's fix-up words."""
    d = open(disk, 'rb').read()
    info = subprocess.run([tool('ntfsinfo'), '-F', '/$Extend/$Quota', disk], check=True, capture_output=True,
                          text=True).stdout
    ino = int([l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0])
    rec = int.from_bytes(d[0x30:0x38], 'little') * 4096 + ino * 1024
    u16 = lambda o: int.from_bytes(d[o:o + 2], 'little')
    u32 = lambda o: int.from_bytes(d[o:o + 4], 'little')
    at = rec + u16(rec + 0x14)
    while u32(at) != 0xffffffff:
        name = d[at + u16(at + 10):at + u16(at + 10) + 2 * d[at + 9]].decode('utf-16-le')
        if u32(at) == 0x90 and name == '$Q':
            ih = at + u16(at + 0x14) + 16
            p, end = ih + u32(ih), ih + u32(ih + 4)
            while p < end and not u16(p + 12) & 2:
                if u16(p + 10) == 4 and u32(p + 16) == 1:
                    off = p + u16(p) + 4
                    assert (off - rec) % 512 < 508, "quota flags under a fix-up word"
                    return off
                p += u16(p + 8)
        at += u32(at + 4)
    sys.exit("ntfs_disk_check: no quota defaults entry")


def runlist(disk, path):
    """The (lcn, length) runs of a file's unnamed $DATA (every extent), as
    ntfsinfo lists them."""
    info = subprocess.run([tool('ntfsinfo'), '-v', '-F', path, disk], check=True, capture_output=True,
                          text=True).stdout.splitlines()
    runs = []
    data = False
    for i, line in enumerate(info):
        if line.startswith('Dumping attribute'):
            data = line.startswith('Dumping attribute $DATA')
        elif data and line.strip().startswith('Name length:') and int(line.split()[2]):
            data = False
        if data and 'Runlist:' in line:
            for l in info[i + 1:]:
                f = l.split()
                if len(f) != 3 or not f[0].startswith('0x'):
                    break
                if f[1].startswith('0x'):
                    runs.append((int(f[1], 16), int(f[2], 16)))
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("case", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    shutil.copyfile(a.image, disk)
    # Free clusters hold garbage, so that zeros the guest owes a file
    # cannot come from a freshly formatted disk.
    subprocess.run([tool('ntfswipe'), '-u', '-b', '0xa5', '-f', '-q', disk], check=True, capture_output=True)
    # sparse.bin is initialized to byte 9000, inside its third cluster:
    # the rest of that cluster gets garbage, which must read as zeros.
    lcn0 = runlist(disk, '/sparse.bin')[0][0]
    with open(disk, 'r+b') as f:
        f.seek((lcn0 + 2) * 4096 + 9000 - 8192)
        f.write(b'\x5a' * (12288 - 9000))
    altered = altered_time(disk, '/big.bin')
    # Quota tracking switched on, so the guest has to mark the quota
    # defaults out of date.
    flags_at = quota_defaults_flags(disk)
    with open(disk, 'r+b') as f:
        f.seek(flags_at)
        qflags = int.from_bytes(f.read(4), 'little') | 0x0010
        f.seek(flags_at)
        f.write(qflags.to_bytes(4, 'little'))
    want = {name: bytearray(cat(disk, name))
            for name in ('big.bin', 'sparse.bin', 'hello.txt', 'entry-000.dat', 'entry-001.dat', 'entry-002.dat',
                         'entry-003.dat', 'entry-004.dat', 'entry-010.dat', 'entry-012.dat', 'frag.bin',
                         'moved.bin')}
    want['big.bin'][5000:105000] = pattern(100000, 3)
    want['sparse.bin'][100:1100] = pattern(1000, 5)
    want['sparse.bin'][200000:201000] = pattern(1000, 9)
    want['hello.txt'][0:5] = pattern(5, 1)
    del want['hello.txt'][2:]
    want['entry-004.dat'][0:1] = b'F'
    del want['sparse.bin'][300000:]
    want['sparse.bin'] += bytes(5000)
    want['entry-003.dat'] += bytes(5000 - len(want['entry-003.dat']))
    want['entry-000.dat'] += pattern(200, 21)
    want['entry-002.dat'] += bytes(100 - len(want['entry-002.dat'])) + pattern(10, 25) + bytes(40)
    want['entry-001.dat'] += pattern(10000, 23) + pattern(1000, 27) + bytes(86)
    # Two writes of three segments each, and one whose source turned
    # unreadable after 1000 bytes.
    del want['entry-010.dat'][8:]
    for n, seed in ((3000, 31), (5000, 33), (2500, 35), (1000, 37), (4000, 39), (1500, 41)):
        want['entry-010.dat'] += pattern(n, seed)
    want['entry-012.dat'] += pattern(1000, 43) + bytes(3996 - 1024) + pattern(100, 45)
    want['moved.bin'][100:600] = pattern(500, 61)
    want['moved.bin'][3000:] = pattern(6000, 63)
    del want['moved.bin'][5000:]
    want['moved.bin'] += bytes(7168 - 5000) + pattern(512, 65) + bytes(8192 - 7680)
    fsz = 320 * 4096
    frag = want['frag.bin']
    frag[299 * 4096 + 7:299 * 4096 + 1007] = pattern(1000, 53)
    frag += bytes(3000) + pattern(1500, 55) + bytes(12200 - 4500)
    frag[320 * 4096 + 4400:320 * 4096 + 4450] = pattern(50, 67)
    sparse_before = runlist(disk, '/sparse.bin')
    frag_before = runlist(disk, '/frag.bin')
    # The peer's count, which need not match the runs it allocated.
    info = subprocess.run([tool('ntfsinfo'), '-v', '-F', '/frag.bin', disk], check=True, capture_output=True,
                          text=True).stdout
    frag_compressed = int([l for l in info.splitlines() if 'Compressed size' in l][0].split()[2])
    big = want['big.bin']
    big += pattern(3000, 11) + pattern(2000, 1)
    big += bytes(800000 - len(big)) + pattern(5000, 13)
    del big[802000:]
    big += bytes(810000 - len(big)) + pattern(100, 17)
    free_before = free_clusters(disk)
    run = subprocess.run(checker + ["--"] + qemu + ["--disk", disk])
    if run.returncode != 0:
        return run.returncode
    fix = subprocess.run([tool('ntfsfix'), '-n', disk], capture_output=True, text=True)
    print(fix.stdout)
    if fix.returncode != 0 or 'dirty' in fix.stdout.lower() or 'error' in fix.stdout.lower():
        print("ntfs_disk_check: ntfsfix -n found faults")
        return 1
    log = subprocess.run([tool('ntfscat'), '-i', '2', disk], check=True, capture_output=True).stdout
    if not log or log.count(0xff) != len(log):
        print("ntfs_disk_check: $LogFile was not emptied")
        return 1
    info = subprocess.run([tool('ntfsinfo'), '-m', disk], capture_output=True, text=True).stdout
    flags = [l.split(':')[1].strip() for l in info.splitlines() if 'Volume Flags' in l]
    if flags != ['0x0000']:
        print("ntfs_disk_check: volume flags after unmount: %s" % flags)
        return 1
    runs = runlist(disk, '/big.bin')
    bitmap = subprocess.run([tool('ntfscat'), '-i', '6', disk], check=True, capture_output=True).stdout
    clusters = sum(n for _, n in runs)
    if clusters != 811008 // 4096:
        print("ntfs_disk_check: big.bin has %d clusters, not %d" % (clusters, 811008 // 4096))
        return 1
    for lcn, n in runs:
        for c in range(lcn, lcn + n):
            if not bitmap[c >> 3] & (1 << (c & 7)):
                print("ntfs_disk_check: cluster %d of big.bin is free in $Bitmap" % c)
                return 1
    # moved.bin (its $DATA in an extent record) grew from one cluster to
    # three and was cut to two, then written through a loop device;
    # entry-001.dat moved out of its record into three clusters by a
    # write (the three more a short write took went back when a truncate
    # grew it), entry-003.dat into two by a truncate, entry-010.dat into
    # five by two writes, entry-012.dat into one by a short write (a
    # write too large for the volume then kept to that cluster); the write into
    # sparse.bin's hole filled two and growing it took one more.
    converted = []
    for name, want_n in (('/entry-001.dat', 3), ('/entry-003.dat', 2), ('/entry-010.dat', 5),
                         ('/entry-012.dat', 1), ('/moved.bin', 2)):
        r = runlist(disk, name)
        if sum(n for _, n in r) != want_n:
            print("ntfs_disk_check: %s has runs %s, not %d clusters" % (name, r, want_n))
            return 1
        converted += r
    sparse_runs = runlist(disk, '/sparse.bin')
    filled = sum(n for _, n in sparse_runs) - sum(n for _, n in sparse_before)
    if filled != 3:
        print("ntfs_disk_check: sparse.bin gained %d clusters, not 3 (%s)" % (filled, sparse_runs))
        return 1
    info = subprocess.run([tool('ntfsinfo'), '-v', '-F', '/sparse.bin', disk], check=True, capture_output=True,
                          text=True).stdout
    compressed = int([l for l in info.splitlines() if 'Compressed size' in l][-1].split()[2])
    if compressed != sum(n for _, n in sparse_runs) * 4096:
        print("ntfs_disk_check: sparse.bin's compressed size %d does not count its clusters" % compressed)
        return 1
    # frag.bin: a hole filled in its second extent (the one refused in
    # the first gave its cluster back), two clusters added by the write
    # past its end and one by the truncate that grew it, each counted in
    # the compressed size its first extent holds.
    frag_runs = runlist(disk, '/frag.bin')
    if sum(n for _, n in frag_runs) - sum(n for _, n in frag_before) != 4:
        print("ntfs_disk_check: frag.bin gained %d clusters, not 4 (%s)"
              % (sum(n for _, n in frag_runs) - sum(n for _, n in frag_before), frag_runs))
        return 1
    info = subprocess.run([tool('ntfsinfo'), '-v', '-F', '/frag.bin', disk], check=True, capture_output=True,
                          text=True).stdout
    compressed = int([l for l in info.splitlines() if 'Compressed size' in l][0].split()[2])
    if compressed != frag_compressed + 4 * 4096 or info.count('Dumping attribute $DATA') < 2:
        print("ntfs_disk_check: frag.bin's compressed size %d did not grow by 4 clusters from %d"
              % (compressed, frag_compressed))
        return 1
    sparse_runs += frag_runs
    for lcn, n in converted + sparse_runs:
        for c in range(lcn, lcn + n):
            if not bitmap[c >> 3] & (1 << (c & 7)):
                print("ntfs_disk_check: cluster %d of a written file is free in $Bitmap" % c)
                return 1
    if len(set(c for lcn, n in converted + sparse_runs + runs for c in range(lcn, lcn + n))) != \
            sum(n for _, n in converted + sparse_runs + runs):
        print("ntfs_disk_check: written files share clusters")
        return 1
    gained = clusters - 720896 // 4096 + 3 + 2 + 3 + 5 + 1 + 4 + 1
    if free_clusters(disk) != free_before - gained:
        print("ntfs_disk_check: free clusters %d, expected %d" % (free_clusters(disk), free_before - gained))
        return 1
    with open(disk, 'rb') as f:
        f.seek(flags_at)
        after = int.from_bytes(f.read(4), 'little')
    if after != qflags | 0x0200:
        print("ntfs_disk_check: quota defaults flags 0x%x, expected 0x%x" % (after, qflags | 0x0200))
        return 1
    if altered_time(disk, '/big.bin') == altered:
        print("ntfs_disk_check: big.bin's modification time was not written back")
        return 1
    for name, data in want.items():
        if cat(disk, name) != bytes(data):
            print("ntfs_disk_check: %s does not read back as written" % name)
            return 1
    print("ntfs_disk_check: the volume is clean and reads back as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
