#!/usr/bin/env python3
"""A volume whose $LogFile is larger than 64 MiB (mkntfs makes at most
that much; ntfscp grows it with two restart pages of a clean shutdown in
front), written by Vorix on the AHCI disk (tests/user/ntfs/big_journal.c):
afterwards ntfsfix -n finds nothing to fix, the journal is all 0xff and
the file reads back as the guest wrote it.

    ntfs_journal_check.py --workdir DIR -- run_case.py ARGS... -- qemu-run ARGS..."""
import argparse
import os
import subprocess
import sys

from disk_case import split_case

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'host'))
from ntfs_fixtures import restart_pages  # noqa: E402

LOG_SIZE = 68 << 20


def tool(name):
    for d in ('/usr/sbin', '/sbin', '/usr/bin', '/bin'):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    sys.exit('ntfs_journal_check: %s not found (install ntfs-3g: tools/deps)' % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--workdir', required=True)
    ap.add_argument('case', nargs=argparse.REMAINDER)
    a = ap.parse_args()
    checker, qemu = split_case(a.case)
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, 'disk.img')
    if os.path.exists(disk):
        os.unlink(disk)
    with open(disk, 'wb') as f:
        f.truncate(96 << 20)
    subprocess.run([tool('mkntfs'), '-F', '-f', '-q', disk], check=True, capture_output=True)
    log = bytearray(b'\xff' * LOG_SIZE)
    for pos, page in restart_pages(LOG_SIZE, True):
        log[pos:pos + len(page)] = page
    for name, data in (('$LogFile', log), ('hello.txt', b'Hello from the host.\n')):
        src = os.path.join(a.workdir, 'src.bin')
        with open(src, 'wb') as f:
            f.write(data)
        subprocess.run([tool('ntfscp'), '-f', disk, src, name], check=True, capture_output=True)
        os.unlink(src)
    run = subprocess.run(checker + ['--'] + qemu + ['--disk', disk])
    if run.returncode != 0:
        return run.returncode
    ok = True
    fix = subprocess.run([tool('ntfsfix'), '-n', disk], capture_output=True, text=True)
    if fix.returncode != 0 or 'dirty' in fix.stdout.lower() or 'error' in fix.stdout.lower():
        print(fix.stdout + fix.stderr)
        print('ntfs_journal_check: ntfsfix -n found faults')
        ok = False
    log = subprocess.run([tool('ntfscat'), '-i', '2', disk], check=True, capture_output=True).stdout
    if len(log) != LOG_SIZE or log.count(0xff) != len(log):
        print('ntfs_journal_check: $LogFile (%d bytes) was not emptied' % len(log))
        ok = False
    text = subprocess.run([tool('ntfscat'), disk, 'hello.txt'], check=True, capture_output=True).stdout
    if text != b'Vorix from the host.\n':
        print('ntfs_journal_check: hello.txt reads %r' % text)
        ok = False
    print('ntfs_journal_check: %s' % ('volume consistent' if ok else 'FAILED'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
