#!/usr/bin/env python3
"""NTFS volumes written by the host's ntfs-3g tools for the driver's tests.

Usage: ntfs_fixtures.py OUTDIR
       ntfs_fixtures.py --machine OUTDIR
       ntfs_fixtures.py --mft-list OUTDIR   (mounts with ntfs-3g: root, FUSE)

The second form writes the smaller volumes the machine test mounts
(m-plain.img, m-comp.img, a copy marked dirty m-dirty.img, one whose
journal holds restart pages m-journal.img, two with a hiberfil.sys (m-hiber.img
hibernated, m-hiber0.img not) and damaged copies m-bad-*.img) with ntfs.list:
one line per file, name, size and FNV-1a checksum, tab separated.

Writes, in OUTDIR:
  plain.img   4 KiB clusters: a small (resident) file, a 300 KiB file, a
              sparse file (10000 bytes of data, then a hole to 1 MiB), a
              file with a long Unicode name and 300 more files so that the
              root directory needs index blocks;
  small.img   1 KiB clusters with the same kind of content;
  comp.img    a volume made with compression on: a compressible text, an
              incompressible file and a file with an all-zero stretch;
  manifest.txt  one line per file: image, name (UTF-8), size, the file
              under src/ that holds its data (zeros follow up to the
              size), kind.
The contents are generated from a fixed seed, so they repeat exactly.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time


def tool(name):
    for d in ('/usr/sbin', '/sbin', '/usr/bin', '/bin'):
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    sys.exit('ntfs_fixtures: %s not found (install ntfs-3g: tools/deps)' % name)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def comp_damaged(img, zeros, lines):
    """m-comp-bad.img: text.txt's second compression block starts with a
    back reference (a corrupt stream), its third ends after its first
    sub-block, and zeros.bin's initialized size
    stops 2000 bytes short of its end, inside its last compressed block."""
    d = bytearray(open(img, 'rb').read())
    mft = int.from_bytes(d[0x30:0x38], 'little') * 4096

    def u(off, n):
        return int.from_bytes(d[off:off + n], 'little')

    def data_attr(name):
        info = subprocess.run([tool('ntfsinfo'), '-F', '/' + name, img], check=True, capture_output=True,
                              text=True).stdout
        rec = mft + int([l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0]) * 1024
        at = rec + u(rec + 0x14, 2)
        while u(at, 4) != 0x80:
            at += u(at + 4, 4)
        return at

    def lcn_of(at, want):
        p, vcn, lcn = at + u(at + 0x20, 2), 0, 0
        while d[p]:
            lb, ob = d[p] & 15, d[p] >> 4
            n = u(p + 1, lb)
            if ob:
                lcn += int.from_bytes(d[p + 1 + lb:p + 1 + lb + ob], 'little', signed=True)
                if vcn <= want < vcn + n:
                    return lcn + want - vcn
            vcn, p = vcn + n, p + 1 + lb + ob
        raise SystemExit('ntfs_fixtures: vcn %d of a compressed file is not allocated' % want)

    sb = lcn_of(data_attr('text.txt'), 16) * 4096
    if not u(sb, 2) & 0x8000 or d[sb + 2] & 1:
        raise SystemExit('ntfs_fixtures: text.txt does not start its second block with a literal')
    d[sb + 2] |= 1
    # Its third block's stream ends after one sub-block: the rest of the
    # block reads as zeros.
    sb = lcn_of(data_attr('text.txt'), 32) * 4096
    end = sb + (u(sb, 2) & 0xfff) + 3
    d[end:end + 2] = b'\0\0'
    z = data_attr('zeros.bin')
    d[z + 0x38:z + 0x40] = (len(zeros) - 2000).to_bytes(8, 'little')
    open(os.path.join(os.path.dirname(img), 'm-comp-bad.img'), 'wb').write(d)
    lines.append('m-comp-bad.img\tzeros.bin\t%d\t%08x' % (len(zeros), fnv(zeros[:-2000] + bytes(2000))))


def move_data_out(img, name, ext_no):
    """Moves the unnamed $DATA record of name out of its base record into
    its extent record ext_no, and points the attribute list at it."""
    d = bytearray(open(img, 'rb').read())
    u = lambda o, n: int.from_bytes(d[o:o + n], 'little')
    def put(o, n, v): d[o:o + n] = v.to_bytes(n, 'little')
    mft = u(0x30, 8) * 4096
    info = subprocess.run([tool('ntfsinfo'), '-F', '/' + name, img], check=True, capture_output=True, text=True).stdout
    base_no = int([l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0])
    base, ext = mft + base_no * 1024, mft + ext_no * 1024
    def unfix(r):
        ua, n = u(r + 4, 2), u(r + 6, 2)
        for i in range(1, n):
            d[r + i * 512 - 2:r + i * 512] = d[r + ua + 2 * i:r + ua + 2 * i + 2]
    def fix(r):
        ua, n = u(r + 4, 2), u(r + 6, 2)
        usn = u(r + ua, 2) % 0xfffe + 1
        put(r + ua, 2, usn)
        for i in range(1, n):
            d[r + ua + 2 * i:r + ua + 2 * i + 2] = d[r + i * 512 - 2:r + i * 512]
            put(r + i * 512 - 2, 2, usn)
    unfix(base)
    unfix(ext)
    assert u(ext + 0x20, 6) == base_no
    def attrs(r):
        at = r + u(r + 0x14, 2)
        while u(at, 4) != 0xffffffff:
            yield at
            at += u(at + 4, 4)
        yield at
    a = next(at for at in attrs(base) if u(at, 4) == 0x80 and d[at + 9] == 0)
    al = next(at for at in attrs(base) if u(at, 4) == 0x20)
    n = u(a + 4, 4)
    rec = bytes(d[a:a + n])
    used = u(base + 0x18, 4)
    d[a:base + used] = d[a + n:base + used] + bytes(n)
    put(base + 0x18, 4, used - n)
    eused = u(ext + 0x18, 4)
    assert eused + n <= 1024
    at = next(at for at in attrs(ext) if u(at, 4) >= 0x80)
    inst = u(ext + 0x28, 2)
    put(ext + 0x28, 2, inst + 1)
    d[at:ext + eused + n] = rec + d[at:ext + eused]
    put(at + 0xe, 2, inst)
    put(ext + 0x18, 4, eused + n)
    # The attribute list: resident, or in its first cluster.
    if d[al + 8]:
        mp = al + u(al + 0x20, 2)
        lb, ob = d[mp] & 15, d[mp] >> 4
        p, end = int.from_bytes(d[mp + 1 + lb:mp + 1 + lb + ob], 'little', signed=True) * 4096, None
        end = p + u(al + 0x30, 8)
    else:
        p = al + u(al + 0x14, 2)
        end = p + u(al + 0x10, 4)
    while p < end:
        if u(p, 4) == 0x80 and d[p + 6] == 0 and u(p + 8, 8) == 0:
            put(p + 0x10, 8, ext_no | (u(ext + 0x10, 2) << 48))
            put(p + 0x18, 2, inst)
            break
        p += u(p + 4, 2)
    else:
        sys.exit('ntfs_fixtures: %s has no $DATA entry in its attribute list' % name)
    fix(base)
    fix(ext)
    open(img, 'wb').write(d)


def rename_name(img, old, new, ns):
    """Every $FILE_NAME of old (in its record and in the directory's
    index) becomes new, of the same length and sort position, in
    namespace ns. Records and index blocks are patched with their
    update sequence undone, then protected again."""
    d = bytearray(open(img, 'rb').read())
    u = lambda o, n: int.from_bytes(d[o:o + n], 'little')
    pat = bytes([len(old), 0]) + old.encode('utf-16le')
    n = 0
    for size, magic in ((1024, b'FILE'), (4096, b'INDX')):
        for r in range(0, len(d), size):
            if d[r:r + 4] != magic:
                continue
            ua, cnt = u(r + 4, 2), u(r + 6, 2)
            if cnt != size // 512 + 1:
                continue
            rec = bytearray(d[r:r + size])
            for k in range(1, cnt):
                rec[k * 512 - 2:k * 512] = rec[ua + 2 * k:ua + 2 * k + 2]
            at = rec.find(pat)
            if at < 0:
                continue
            while at >= 0:
                rec[at:at + len(pat)] = bytes([len(new), ns]) + new.encode('utf-16le')
                n += 1
                at = rec.find(pat, at + 1)
            usn = rec[ua:ua + 2]
            for k in range(1, cnt):
                rec[ua + 2 * k:ua + 2 * k + 2] = rec[k * 512 - 2:k * 512]
                rec[k * 512 - 2:k * 512] = usn
            d[r:r + size] = rec
    if n < 2:
        sys.exit('ntfs_fixtures: %s: %d names found' % (old, n))
    open(img, 'wb').write(d)


def restart_pages(log_size, clean):
    """The journal's two restart pages, (offset, bytes), for a volume
    shut down cleanly or not (one client that has the log open)."""
    edits = []
    for pos in (0, 4096):
        page = bytearray(4096)
        page[0:4] = b'RSTR'
        page[4:6] = (30).to_bytes(2, 'little')
        page[6:8] = (9).to_bytes(2, 'little')
        page[16:20] = page[20:24] = (4096).to_bytes(4, 'little')
        page[24:26] = (48).to_bytes(2, 'little')
        page[26:28] = page[28:30] = (1).to_bytes(2, 'little')
        ra = 48
        page[ra:ra + 8] = (5000).to_bytes(8, 'little')
        page[ra + 8:ra + 10] = (1).to_bytes(2, 'little')
        page[ra + 10:ra + 12] = (0xffff).to_bytes(2, 'little')
        page[ra + 12:ra + 14] = (0).to_bytes(2, 'little')
        page[ra + 14:ra + 16] = (2 if clean else 0).to_bytes(2, 'little')
        fsize = log_size - 8192
        page[ra + 16:ra + 20] = (67 - fsize.bit_length()).to_bytes(4, 'little')
        page[ra + 20:ra + 22] = (64 + 160).to_bytes(2, 'little')
        page[ra + 22:ra + 24] = (64).to_bytes(2, 'little')
        page[ra + 24:ra + 32] = fsize.to_bytes(8, 'little')
        page[ra + 36:ra + 38] = (0x30).to_bytes(2, 'little')
        page[ra + 38:ra + 40] = (0x40).to_bytes(2, 'little')
        cr = ra + 64
        page[cr + 16:cr + 20] = b'\xff\xff\xff\xff'
        # Multi-sector protection with update sequence number 1.
        page[30:32] = (1).to_bytes(2, 'little')
        for i in range(8):
            tail = i * 512 + 510
            page[32 + 2 * i:34 + 2 * i] = page[tail:tail + 2]
            page[tail:tail + 2] = (1).to_bytes(2, 'little')
        edits.append((pos, bytes(page)))
    return edits


def machine(out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    rnd = random.Random(96)
    lines = []

    def volume(name, compress=False, cluster=4096):
        img = os.path.join(out, name)
        with open(img, 'wb') as f:
            f.truncate(8 << 20)
        run(*([tool('mkntfs'), '-q', '-F', '-c', str(cluster)] + (['-C'] if compress else []) + [img]))
        return img

    def put(img, name, data, size=None):
        path = os.path.join(out, 'tmp.bin')
        with open(path, 'wb') as f:
            f.write(data)
        run(tool('ntfscp'), '-f', img, path, name)
        os.unlink(path)
        if size is not None:
            info = subprocess.run([tool('ntfsinfo'), '-F', '/' + name, img], check=True, capture_output=True,
                                  text=True).stdout
            ino = [l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0]
            run(tool('ntfstruncate'), img, ino, str(size))
            data = data + bytes(size - len(data))
        lines.append('%s\t%s\t%d\t%08x' % (os.path.basename(img), name, len(data), fnv(data)))

    img = volume('m-plain.img')
    put(img, 'hello.txt', b'Hello from the host.\n')
    put(img, 'big.bin', rnd.randbytes(700 * 1024 + 77))
    put(img, 'sparse.bin', rnd.randbytes(9000), size=3 << 20)
    put(img, 'Ünïcødé ñame — ελληνικά.txt', 'long name\n'.encode())
    for i in range(400):
        put(img, 'entry-%03d.dat' % i, ('file %d\n' % i).encode() * (i % 5 + 1))
    # A sparse file of 320 clusters with every other cluster from VCN 2
    # to 300 allocated: its runs overflow the base record, so the
    # attribute list names a second $DATA extent in another record.
    head = rnd.randbytes(5000)
    put(img, 'frag.bin', head)
    for i in range(1, 151):
        run(tool('ntfsfallocate'), '-o', str(i * 8192), '-l', '4096', img, '/frag.bin')
    info = subprocess.run([tool('ntfsinfo'), '-v', '-F', '/frag.bin', img], check=True, capture_output=True,
                          text=True).stdout
    run(tool('ntfstruncate'), img, [l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0],
        str(320 * 4096))
    frag = head + bytes(320 * 4096 - len(head))
    lines[-1] = '%s\t%s\t%d\t%08x' % ('m-plain.img', 'frag.bin', len(frag), fnv(frag))
    info = subprocess.run([tool('ntfsinfo'), '-v', '-F', '/frag.bin', img], check=True, capture_output=True,
                          text=True).stdout
    if '$ATTRIBUTE_LIST' not in info or info.count('Lowest VCN') < 2:
        sys.exit('ntfs_fixtures: frag.bin has no second $DATA extent')
    # A file whose $DATA lies wholly in an extent record: named streams
    # give it an attribute list and extent records, and its unnamed
    # $DATA record is moved out of the base record into the one that
    # holds its $FILE_NAME.
    put(img, 'moved.bin', rnd.randbytes(3000))
    stream = os.path.join(out, 'tmp.bin')
    with open(stream, 'wb') as f:
        f.write(rnd.randbytes(200))
    for i in range(1, 13):
        run(tool('ntfscp'), '-f', '-N', 's%d' % i, img, stream, 'moved.bin')
    os.unlink(stream)
    info = subprocess.run([tool('ntfsinfo'), '-F', '/moved.bin', img], check=True, capture_output=True,
                          text=True).stdout
    base_no = [l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0]
    ext_no = [l.split()[-2] for l in info.splitlines() if l.startswith('Dumping attribute $FILE_NAME')][0]
    if ext_no == base_no:
        sys.exit('ntfs_fixtures: moved.bin has no extent record')
    move_data_out(img, 'moved.bin', int(ext_no))
    info = subprocess.run([tool('ntfsinfo'), '-F', '/moved.bin', img], check=True, capture_output=True,
                          text=True).stdout
    if 'Dumping attribute $DATA (0x80) from mft record %s ' % ext_no not in info:
        sys.exit('ntfs_fixtures: the $DATA of moved.bin did not move')
    # Names in other case: the host's tools write every name in the
    # POSIX namespace and find names whatever their case, so the second of
    # each pair is written under another name and renamed here, and one
    # pair plus hello.txt move to the Win32 namespace.
    put(img, 'Case.txt', b'upper\n')
    put(img, 'cbse.txt', b'lower case\n')
    put(img, 'Dup.txt', b'first\n')
    put(img, 'dvp.txt', b'second\n')
    for old, new, ns in (('cbse.txt', 'case.txt', 0), ('dvp.txt', 'dup.txt', 1), ('Dup.txt', 'Dup.txt', 1),
                         ('hello.txt', 'hello.txt', 1)):
        rename_name(img, old, new, ns)
        for k, l in enumerate(lines):
            if l.split('\t')[:2] == ['m-plain.img', old]:
                lines[k] = l.replace('\t' + old + '\t', '\t' + new + '\t')
    run(tool('ntfsfix'), '-n', img)
    img = volume('m-comp.img', compress=True)
    put(img, 'text.txt', b''.join(b'line %d of a compressible text\n' % i for i in range(20000)))
    put(img, 'random.bin', rnd.randbytes(150000))
    zeros = rnd.randbytes(3000) + bytes(300000) + rnd.randbytes(3000)
    put(img, 'zeros.bin', zeros)
    comp_damaged(img, zeros, lines)
    # Clusters of four pages, free space full of garbage: what a write
    # into a hole leaves of the rest of its cluster shows after a remount.
    img = volume('m-c16k.img', cluster=16384)
    put(img, 'sparse.bin', rnd.randbytes(5000), size=16 << 20)
    put(img, 'small.txt', b'tiny\n')
    run(tool('ntfswipe'), '-u', '-b', '0xa5', '-f', '-q', img)
    with open(os.path.join(out, 'ntfs.list'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')

    plain = open(os.path.join(out, 'm-plain.img'), 'rb').read()
    mft = int.from_bytes(plain[0x30:0x38], 'little') * 4096

    def damaged(name, edits):
        d = bytearray(plain)
        for off, b in edits:
            d[off:off + len(b)] = b
        open(os.path.join(out, name), 'wb').write(d)

    ao = int.from_bytes(plain[mft + 0x14:mft + 0x16], 'little')
    damaged('m-bad-boot.img', [(3, b'XTFS')])
    damaged('m-bad-mft.img', [(mft + 510, bytes([plain[mft + 510] ^ 0xff]))])
    damaged('m-bad-attr.img', [(mft + ao + 4, (0x4000).to_bytes(4, 'little'))])
    # $Volume marked dirty: its $VOLUME_INFORMATION flags gain 0x0001.
    vol = mft + 3 * 1024
    at = vol + int.from_bytes(plain[vol + 0x14:vol + 0x16], 'little')
    while int.from_bytes(plain[at:at + 4], 'little') != 0x70:
        at += int.from_bytes(plain[at + 4:at + 8], 'little')
    flags = at + int.from_bytes(plain[at + 0x14:at + 0x16], 'little') + 10
    mirr = int.from_bytes(plain[0x38:0x40], 'little') * 4096
    damaged('m-dirty.img', [(flags, bytes([plain[flags] | 1])), (flags - mft + mirr, bytes([plain[flags] | 1]))])
    # $VOLUME_INFORMATION flagged compressed, in both copies: no value of
    # $Volume may be.
    vi_flags = (int.from_bytes(plain[at + 0x0c:at + 0x0e], 'little') | 1).to_bytes(2, 'little')
    damaged('m-bad-volinfo.img', [(at + 0x0c, vi_flags), (at + 0x0c - mft + mirr, vi_flags)])
    # $MFTMirr's copy of $Volume's record no longer that of $MFT.
    damaged('m-mirror.img', [(flags - mft + mirr, bytes([plain[flags] ^ 0x80]))])
    # A journal with two restart pages of a cleanly shut down volume (one
    # client, clean flag) in $LogFile's first two pages: what a volume
    # Windows unmounted looks like, for the driver to empty.
    logrec = mft + 2 * 1024
    at = logrec + int.from_bytes(plain[logrec + 0x14:logrec + 0x16], 'little')
    while int.from_bytes(plain[at:at + 4], 'little') != 0x80:
        at += int.from_bytes(plain[at + 4:at + 8], 'little')
    mp = at + int.from_bytes(plain[at + 0x20:at + 0x22], 'little')
    lb, fb = plain[mp] & 15, plain[mp] >> 4
    log_lcn = int.from_bytes(plain[mp + 1 + lb:mp + 1 + lb + fb], 'little', signed=True)
    log_size = int.from_bytes(plain[at + 0x30:at + 0x38], 'little')
    def journal_pages(clean):
        return [(log_lcn * 4096 + pos, page) for pos, page in restart_pages(log_size, clean)]

    damaged('m-journal.img', journal_pages(True))
    # The same journal left open: Windows did not shut down cleanly.
    damaged('m-unclean.img', journal_pages(False))
    # Windows hibernated on the volume, and a hiberfil.sys of zeros.
    for name, data in (('m-hiber.img', b'hibr' + bytes(8188)), ('m-hiber0.img', bytes(8192))):
        img = os.path.join(out, name)
        open(img, 'wb').write(plain)
        path = os.path.join(out, 'tmp.bin')
        open(path, 'wb').write(data)
        run(tool('ntfscp'), '-f', img, path, 'hiberfil.sys')
        os.unlink(path)
    root = mft + 5 * 1024
    damaged('m-bad-root.img', [(root + 1022, bytes([plain[root + 1022] ^ 0xff]))])

    # Files damaged one way each on a volume that still mounts: big.bin's
    # run points past the volume, hello.txt's $DATA record claims a length
    # past its MFT record, entry-002.dat's record has a torn sector.
    def record_of(name):
        info = subprocess.run([tool('ntfsinfo'), '-F', '/' + name, os.path.join(out, 'm-plain.img')], check=True,
                              capture_output=True, text=True).stdout
        return mft + int([l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0]) * 1024

    def attr_of(rec, type_):
        at = rec + int.from_bytes(plain[rec + 0x14:rec + 0x16], 'little')
        while int.from_bytes(plain[at:at + 4], 'little') != type_:
            at += int.from_bytes(plain[at + 4:at + 8], 'little')
        return at

    data = attr_of(record_of('big.bin'), 0x80)
    pairs = data + int.from_bytes(plain[data + 0x20:data + 0x22], 'little')
    lcn_at = pairs + 1 + (plain[pairs] & 0xf)
    lcn_len = plain[pairs] >> 4
    hello = attr_of(record_of('hello.txt'), 0x80)
    torn = record_of('entry-002.dat')
    # sparse.bin's mapping pairs moved up over its compressed size.
    sp = attr_of(record_of('sparse.bin'), 0x80)
    sp_len, sp_mp = int.from_bytes(plain[sp + 4:sp + 8], 'little'), int.from_bytes(plain[sp + 0x20:sp + 0x22], 'little')
    if plain[sp + 8] != 1 or not plain[sp + 0x0d] & 0x80 or sp_mp != 0x48:
        sys.exit('ntfs_fixtures: sparse.bin is not a sparse non-resident $DATA')
    if any(o % 512 >= 510 for o in range(sp + 0x20, sp + sp_len)):
        sys.exit('ntfs_fixtures: the $DATA of sparse.bin meets a sector end')
    damaged('m-bad-files.img', [(lcn_at, b'\xff' * (lcn_len - 1) + b'\x7f'),
                                (hello + 4, (0x4000).to_bytes(4, 'little')),
                                (torn + 510, bytes([plain[torn + 510] ^ 0xff])),
                                (sp + 0x20, (0x40).to_bytes(2, 'little')),
                                (sp + 0x40, plain[sp + 0x48:sp + sp_len] + bytes(8))])
    # moved.bin known by its short name alone, whose long name is then
    # sought in the $FILE_NAME of its extent record: there the value's
    # offset plus its length wrap past 2^32 to inside the attribute.
    bad_files = os.path.join(out, 'm-bad-files.img')
    rename_name(bad_files, 'moved.bin', 'moved.bin', 2)
    d = bytearray(open(bad_files, 'rb').read())
    fn = attr_of(mft + int(ext_no) * 1024, 0x30)
    if any(o % 512 >= 510 for o in range(fn + 0x10, fn + 0x16)):
        sys.exit('ntfs_fixtures: the $FILE_NAME of moved.bin meets a sector end')
    d[fn + 0x10:fn + 0x14] = (0x100000000 - 0xff00 + 0x18).to_bytes(4, 'little')
    d[fn + 0x14:fn + 0x16] = (0xff00).to_bytes(2, 'little')
    open(bad_files, 'wb').write(d)
    # The root directory's first index block with a torn sector: only
    # the names in that block are lost.
    ia = attr_of(mft + 5 * 1024, 0xa0)
    pairs = ia + int.from_bytes(plain[ia + 0x20:ia + 0x22], 'little')
    nlen, nlcn = plain[pairs] & 0xf, plain[pairs] >> 4
    block = int.from_bytes(plain[pairs + 1 + nlen:pairs + 1 + nlen + nlcn], 'little', signed=True) * 4096
    damaged('m-bad-index.img', [(block + 1022, bytes([plain[block + 1022] ^ 0xff]))])
    # The root's $INDEX_ALLOCATION record claims 4 bytes more than it has.
    ia_len = int.from_bytes(plain[ia + 4:ia + 8], 'little')
    damaged('m-bad-root-ia.img', [(ia + 4, (ia_len + 4).to_bytes(4, 'little'))])
    # The same record flagged sparse: an index allocation never is.
    ia_flags = int.from_bytes(plain[ia + 0x0c:ia + 0x0e], 'little')
    damaged('m-sparse-root-ia.img', [(ia + 0x0c, (ia_flags | 0x8000).to_bytes(2, 'little'))])
    # sparse.bin on 16 KiB clusters flagged compressed: no compression
    # unit fits clusters that large.
    c16 = open(os.path.join(out, 'm-c16k.img'), 'rb').read()
    c16_mft = int.from_bytes(c16[0x30:0x38], 'little') * 16384
    info = subprocess.run([tool('ntfsinfo'), '-F', '/sparse.bin', os.path.join(out, 'm-c16k.img')], check=True,
                          capture_output=True, text=True).stdout
    c16_rec = c16_mft + int([l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0]) * 1024
    at = c16_rec + int.from_bytes(c16[c16_rec + 0x14:c16_rec + 0x16], 'little')
    while int.from_bytes(c16[at:at + 4], 'little') != 0x80:
        at += int.from_bytes(c16[at + 4:at + 8], 'little')
    c16 = bytearray(c16)
    c16[at + 0x0c] |= 0x01
    open(os.path.join(out, 'm-c16k-comp.img'), 'wb').write(c16)
    # The root's index root flagged both encrypted and compressed.
    root_ir = attr_of(mft + 5 * 1024, 0x90)
    ir_flags = int.from_bytes(plain[root_ir + 0x0c:root_ir + 0x0e], 'little')
    damaged('m-ec-root.img', [(root_ir + 0x0c, (ir_flags | 0x4001).to_bytes(2, 'little'))])
    # $Extend's index claims 8 KiB blocks: a size the driver cannot page,
    # which is no damage.
    ir = attr_of(mft + 11 * 1024, 0x90)
    ir_val = ir + int.from_bytes(plain[ir + 0x14:ir + 0x16], 'little')
    damaged('m-ext-8k.img', [(ir_val + 8, (8192).to_bytes(4, 'little'))])
    # $Quota's record with a torn sector: the volume mounts, but not for
    # writing.
    quota = record_of('$Extend/$Quota')
    damaged('m-bad-quota.img', [(quota + 510, bytes([plain[quota + 510] ^ 0xff]))])
    # $Quota's $Q index claims 8 KiB blocks: the view index cannot be
    # paged, which is no damage either.
    at = quota + int.from_bytes(plain[quota + 0x14:quota + 0x16], 'little')
    while True:
        type_ = int.from_bytes(plain[at:at + 4], 'little')
        if type_ == 0xffffffff:
            sys.exit('ntfs_fixtures: $Quota has no $Q index root')
        name = plain[at + int.from_bytes(plain[at + 0x0a:at + 0x0c], 'little'):][:2 * plain[at + 9]]
        if type_ == 0x90 and name == '$Q'.encode('utf-16-le'):
            break
        at += int.from_bytes(plain[at + 4:at + 8], 'little')
    q_val = at + int.from_bytes(plain[at + 0x14:at + 0x16], 'little')
    damaged('m-q-8k.img', [(q_val + 8, (8192).to_bytes(4, 'little'))])
    # $AttrDef lets $DATA hold at most 64 bytes: the bound holds for a
    # value still in its record as for one in clusters.
    ad = attr_of(mft + 4 * 1024, 0x80)
    pairs = ad + int.from_bytes(plain[ad + 0x20:ad + 0x22], 'little')
    nlen, nlcn = plain[pairs] & 0xf, plain[pairs] >> 4
    ad_at = int.from_bytes(plain[pairs + 1 + nlen:pairs + 1 + nlen + nlcn], 'little', signed=True) * 4096
    while int.from_bytes(plain[ad_at + 0x80:ad_at + 0x84], 'little') not in (0, 0x80):
        ad_at += 160
    if int.from_bytes(plain[ad_at + 0x80:ad_at + 0x84], 'little') != 0x80:
        sys.exit('ntfs_fixtures: $AttrDef defines no $DATA')
    damaged('m-attrdef.img', [(ad_at + 0x98, (64).to_bytes(8, 'little'))])
    # $Bitmap's value holds half the bytes the volume's clusters need:
    # the guest writes these 64-bit values over a copy of m-plain.img
    # (one more whole image would not fit the guest's memory).
    bm = attr_of(mft + 6 * 1024, 0x80)
    if any(o % 512 >= 510 for o in range(bm + 0x30, bm + 0x40)):
        sys.exit('ntfs_fixtures: the $DATA of $Bitmap meets a sector end')
    half = (int.from_bytes(plain[0x28:0x30], 'little') // 8 + 7) // 8 // 2
    with open(os.path.join(out, 'm-bad-bitmap.patch'), 'w') as f:
        f.write('%d %d\n%d %d\n' % (bm + 0x30, half, bm + 0x38, half))

def mft_list(out):
    """m-mft-al.img: a volume whose $MFT is so fragmented that its runlist
    spills out of record 0, written by ntfs-3g itself (a FUSE mount): the
    volume is filled with files of two clusters, every other one is cut to
    nothing (records kept, clusters freed), and new files then grow $MFT
    into the holes until ntfs-3g gives it an attribute list and a second
    $DATA extent. The files written last have records in that extent.
    mft-al.list names them (name, size, FNV-1a checksum). Damaged copies:
      m-mal-first.img  the list's first $DATA entry names the extent record
      m-mal-seq.img    the same entry with a stale sequence number
      m-mal-vcn.img    the same entry claims to start at VCN 1
      m-mal-entry.img  the list's first entry has length 0
      m-mal-far.img    the second extent's entry names a record past the
                       part of $MFT the first extent maps
      m-mal-sparse.img the second extent flagged sparse
      m-mal-short.img  record 0 claims one more cluster than the extents map
      m-mal-alvcn.img  the non-resident list itself starts at VCN 1
      m-mal-alcomp.img, m-mal-alsparse.img  the list flagged compressed,
                       sparse
      m-mal-resident.img  the second extent marked resident
      m-mal-big.img    record 0 claims a table of 2^32 records"""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    rnd = random.Random(117)
    img = os.path.join(out, 'm-mft-al.img')
    with open(img, 'wb') as f:
        f.truncate(8 << 20)
    run(tool('mkntfs'), '-q', '-F', '-c', '512', img)
    mnt = os.path.join(out, 'mnt')
    os.makedirs(mnt)
    fuse = subprocess.Popen([tool('ntfs-3g'), '-o', 'no_detach', img, mnt], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    files = []
    try:
        for _ in range(500):
            if os.path.ismount(mnt) or fuse.poll() is not None:
                break
            time.sleep(0.01)
        if not os.path.ismount(mnt):
            sys.exit('ntfs_fixtures: ntfs-3g could not mount %s (FUSE needed)' % img)
        os.mkdir(os.path.join(mnt, 'd'))
        n = 0
        try:
            while True:
                with open(os.path.join(mnt, 'd', 'f%05d' % n), 'wb') as f:
                    f.write(b'x' * 1000)
                n += 1
        except OSError:
            pass
        for i in range(0, n, 2):
            os.truncate(os.path.join(mnt, 'd', 'f%05d' % i), 0)
        for i in range(700):
            open(os.path.join(mnt, 'g%05d' % i), 'wb').close()
        for i in range(690, 700):
            data = rnd.randbytes(1500 + 97 * i % 1000)
            with open(os.path.join(mnt, 'g%05d' % i), 'wb') as f:
                f.write(data)
            files.append(('g%05d' % i, data))
        files.append(('d/f%05d' % (n - 1), b'x' * 1000))
    finally:
        subprocess.run(['umount', mnt], check=False)
        try:
            fuse.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fuse.kill()
            sys.exit('ntfs_fixtures: ntfs-3g did not finish with %s' % img)
    os.rmdir(mnt)
    d = bytearray(open(img, 'rb').read())
    u = lambda o, k: int.from_bytes(d[o:o + k], 'little')
    def put(o, k, v): d[o:o + k] = v.to_bytes(k, 'little', signed=v < 0)
    mft = u(0x30, 8) * 512
    def rec_no(name):
        info = subprocess.run([tool('ntfsinfo'), '-F', '/' + name, img], check=True, capture_output=True,
                              text=True).stdout
        return int([l.split()[2] for l in info.splitlines() if l.startswith('Dumping Inode')][0])
    def unfix(r):
        ua, k = u(r + 4, 2), u(r + 6, 2)
        for i in range(1, k):
            d[r + i * 512 - 2:r + i * 512] = d[r + ua + 2 * i:r + ua + 2 * i + 2]
    def fix(r):
        ua, k = u(r + 4, 2), u(r + 6, 2)
        for i in range(1, k):
            d[r + ua + 2 * i:r + ua + 2 * i + 2] = d[r + i * 512 - 2:r + i * 512]
            d[r + i * 512 - 2:r + i * 512] = d[r + ua:r + ua + 2]
    def attr(r, type_):
        at = r + u(r + 0x14, 2)
        while u(at, 4) != type_:
            if u(at, 4) == 0xffffffff:
                sys.exit('ntfs_fixtures: attribute 0x%x missing' % type_)
            at += u(at + 4, 4)
        return at
    unfix(mft)
    al = attr(mft, 0x20)
    if not d[al + 8]:
        sys.exit('ntfs_fixtures: $MFT\'s attribute list is resident')
    mp = al + u(al + 0x20, 2)
    lb, ob = d[mp] & 15, d[mp] >> 4
    al_pos = int.from_bytes(d[mp + 1 + lb:mp + 1 + lb + ob], 'little', signed=True) * 512
    al_end = al_pos + u(al + 0x30, 8)
    entries = []
    p = al_pos
    while p < al_end:
        entries.append(p)
        p += u(p + 4, 2)
    data = [e for e in entries if u(e, 4) == 0x80]
    if len(data) != 2 or u(data[0] + 0x10, 6) != 0 or u(data[1] + 0x10, 6) == 0:
        sys.exit('ntfs_fixtures: $MFT\'s $DATA is not in record 0 and one extent record')
    ext_no = u(data[1] + 0x10, 6)
    ext = mft + ext_no * 1024
    ext_vcn = u(data[1] + 8, 8)
    base_end = (u(attr(mft, 0x80) + 0x18, 8) + 1) * 512 // 1024
    fix(mft)
    # The files read back lie in the second extent.
    if sum(rec_no(name) * 1024 // 512 >= ext_vcn for name, _ in files) < 5:
        sys.exit('ntfs_fixtures: too few files in the second extent of $MFT')
    run(tool('ntfsfix'), '-n', img)
    for name, data_ in files:
        if subprocess.run([tool('ntfscat'), img, name], check=True, capture_output=True).stdout != data_:
            sys.exit('ntfs_fixtures: ntfscat reads %s otherwise' % name)
    with open(os.path.join(out, 'mft-al.list'), 'w') as f:
        for name, data_ in files:
            f.write('m-mft-al.img\t%s\t%d\t%08x\n' % (name, len(data_), fnv(data_)))
    good = bytes(d)

    def damaged(name, rec, edit):
        nonlocal d
        d = bytearray(good)
        if rec is not None:
            unfix(rec)
        edit()
        if rec is not None:
            fix(rec)
        open(os.path.join(out, name), 'wb').write(d)

    damaged('m-mal-first.img', None, lambda: put(data[0] + 0x10, 8, u(data[1] + 0x10, 8)))
    damaged('m-mal-seq.img', None, lambda: put(data[0] + 0x16, 2, u(data[0] + 0x16, 2) + 1))
    damaged('m-mal-vcn.img', None, lambda: put(data[0] + 8, 8, 1))
    damaged('m-mal-entry.img', None, lambda: put(entries[0] + 4, 2, 0))
    far = base_end + 2
    damaged('m-mal-far.img', None, lambda: put(data[1] + 0x10, 6, far))
    damaged('m-mal-sparse.img', ext, lambda: put(attr(ext, 0x80) + 0x0c, 2, u(attr(ext, 0x80) + 0x0c, 2) | 0x8000))
    damaged('m-mal-short.img', mft, lambda: put(attr(mft, 0x80) + 0x28, 8, u(attr(mft, 0x80) + 0x28, 8) + 512))
    damaged('m-mal-alvcn.img', mft, lambda: put(attr(mft, 0x20) + 0x10, 8, 1))
    for name, flag in (('m-mal-alcomp.img', 0x0001), ('m-mal-alsparse.img', 0x8000)):
        damaged(name, mft, lambda: put(attr(mft, 0x20) + 0x0c, 2, u(attr(mft, 0x20) + 0x0c, 2) | flag))
    damaged('m-mal-resident.img', ext, lambda: put(attr(ext, 0x80) + 8, 1, 0))
    damaged('m-mal-big.img', mft, lambda: put(attr(mft, 0x80) + 0x30, 8, 1 << 42))


def main():
    if sys.argv[1] == '--machine':
        machine(sys.argv[2])
        return
    if sys.argv[1] == '--mft-list':
        mft_list(sys.argv[2])
        return
    out = sys.argv[1]
    src = os.path.join(out, 'src')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(src)
    rnd = random.Random(69)
    manifest = []

    def put(img, name, data, kind='plain'):
        path = os.path.join(src, hashlib.sha1((os.path.basename(img) + '/' + name).encode()).hexdigest())
        with open(path, 'wb') as f:
            f.write(data)
        run(tool('ntfscp'), '-f', img, path, name)
        manifest.append((os.path.basename(img), name, len(data), os.path.basename(path), kind))

    def inode_of(img, name):
        info = subprocess.run([tool('ntfsinfo'), '-F', '/' + name, img], check=True, capture_output=True,
                              text=True).stdout
        for line in info.splitlines():
            if line.startswith('Dumping Inode'):
                return line.split()[2]
        sys.exit('ntfs_fixtures: no inode for ' + name)

    def volume(name, size_mb, cluster, compress=False):
        img = os.path.join(out, name)
        with open(img, 'wb') as f:
            f.truncate(size_mb << 20)
        args = [tool('mkntfs'), '-q', '-F', '-c', str(cluster)]
        if compress:
            args.append('-C')
        run(*args, img)
        return img

    for name, cluster in (('plain.img', 4096), ('small.img', 1024)):
        img = volume(name, 24, cluster)
        put(img, 'hello.txt', b'Hello from the host.\n')
        put(img, 'big.bin', rnd.randbytes(300 * 1024 + 123))
        put(img, 'sparse.bin', rnd.randbytes(10000))
        run(tool('ntfstruncate'), img, inode_of(img, 'sparse.bin'), str(1 << 20))
        manifest[-1] = manifest[-1][:2] + (1 << 20,) + manifest[-1][3:4] + ('sparse',)
        put(img, 'Ünïcødé ñame — ελληνικά и кириллица.txt', 'long name\n'.encode())
        for i in range(300):
            put(img, 'entry-%03d.dat' % i, ('file %d\n' % i).encode() * (i % 7 + 1))

    img = volume('comp.img', 24, 4096, compress=True)
    text = b''.join(b'line %d of a compressible text file, with some repetition\n' % i for i in range(6000))
    put(img, 'text.txt', text, 'compressed')
    put(img, 'random.bin', rnd.randbytes(200000), 'compressed')
    put(img, 'zeros.bin', rnd.randbytes(5000) + bytes(200000) + rnd.randbytes(7000), 'compressed')

    # Named streams enough to overflow the base record: the file gets an
    # attribute list and its attributes spread over extent records.
    img = volume('alist.img', 8, 4096)
    put(img, 'many.bin', rnd.randbytes(300000))
    stream = os.path.join(out, 'alist-stream.bin')
    with open(stream, 'wb') as f:
        f.write(rnd.randbytes(200))
    for i in range(1, 13):
        run(tool('ntfscp'), '-f', '-N', 's%d' % i, img, stream, 'many.bin')
    info = subprocess.run([tool('ntfsinfo'), '-F', '/many.bin', img], check=True, capture_output=True,
                          text=True).stdout
    if '$ATTRIBUTE_LIST' not in info:
        sys.exit('ntfs_fixtures: many.bin has no attribute list')

    with open(os.path.join(out, 'manifest.txt'), 'w', encoding='utf-8') as f:
        for m in manifest:
            f.write('%s\t%s\t%d\t%s\t%s\n' % m)
    for img in ('plain.img', 'small.img', 'comp.img', 'alist.img'):
        subprocess.run([tool('ntfsfix'), '-n', os.path.join(out, img)], check=True, stdout=subprocess.DEVNULL)


if __name__ == '__main__':
    main()
