#!/usr/bin/env python3
# Fixtures of ext3's host tests, made by e2fsprogs: the hashes debugfs
# computes for a table of names under every version, with and without a
# seed; indexed directories (one index level with 4 KiB blocks, two with
# 1 KiB) dumped as flat files beside their images; and a file whose
# attributes debugfs set, its 256-byte on-disk inode and attribute block
# copied out.
import os, re, shutil, struct, subprocess, sys, tempfile

out, mke2fs, e2fsck, debugfs = sys.argv[1:5]
SEED = "4f1c2b3a-9d8e-4a7b-b6c5-d4e3f2a1b0c9"

names = [b"a", b".", b"..", b"hello", b"lost+found", b"0123456789abcde", b"0123456789abcdef",
         b"0123456789abcdefg", b"x" * 31, b"y" * 32, b"z" * 33, b"m" * 64, b"n" * 100, b"q" * 255,
         "\u00e9".encode(), "caf\u00e9-cr\u00e8me".encode(), b"\xff\xfe\x80\x7f", b"\x80" * 40]

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw).stdout

os.makedirs(out, exist_ok=True)
tmp = tempfile.mkdtemp()
try:
    scratch = os.path.join(tmp, "scratch.img")
    run([mke2fs, "-q", "-F", scratch, "1M"])
    cmds = []
    for version in range(6):
        for seed in (None, SEED):
            for name in names:
                cmds.append(b"dx_hash -h %d %s%s\n" % (version, b"-s %s " % seed.encode() if seed else b"", name))
    cmdfile = os.path.join(tmp, "cmds")
    with open(cmdfile, "wb") as f:
        f.writelines(cmds)
    text = run([debugfs, "-f", cmdfile, scratch])
    found = re.findall(rb"Hash of .*? is 0x([0-9a-f]+) \(minor 0x([0-9a-f]+)\)", text, re.S)
    if len(found) != len(cmds):
        sys.exit("debugfs answered %d of %d hash requests" % (len(found), len(cmds)))
    with open(os.path.join(out, "hashes.txt"), "w") as f:
        i = 0
        for version in range(6):
            for seed in (None, SEED):
                for name in names:
                    f.write("%d %s %s %s %s\n" % (version, seed or "-", name.hex(), found[i][0].decode(),
                                                 found[i][1].decode()))
                    i += 1

    # Indexed directories: mke2fs fills them linearly, e2fsck -D indexes.
    for bs, count in ((1024, 3000), (4096, 2000)):
        tree = os.path.join(tmp, "tree%d" % bs)
        os.makedirs(os.path.join(tree, "big"))
        with open(os.path.join(out, "names-%d.txt" % bs), "w") as f:
            for i in range(count):
                name = "file-with-a-longish-name-%05d" % i
                open(os.path.join(tree, "big", name), "w").close()
                f.write(name + "\n")
        img = os.path.join(out, "dx-%d.img" % bs)
        run([mke2fs, "-q", "-F", "-t", "ext3", "-b", str(bs), "-d", tree, img, "16M"])
        rc = subprocess.run([e2fsck, "-fyD", img], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if rc not in (0, 1):
            sys.exit("e2fsck -fyD failed on %s" % img)
        dump = os.path.join(out, "dx-%d.dir" % bs)
        if os.path.exists(dump):
            os.unlink(dump)
        run([debugfs, "-R", "dump /big %s" % dump, img])

    # Attributes: small ones land in the inode, a large one in the block.
    img = os.path.join(tmp, "xattr.img")
    run([mke2fs, "-q", "-F", "-t", "ext3", "-I", "256", "-b", "1024", img, "4M"])
    data = os.path.join(tmp, "data")
    with open(data, "w") as f:
        f.write("hi\n")
    with open(cmdfile, "w") as f:
        f.write("write %s f\n" % data)
        f.write("ea_set /f user.colour blue\n")
        f.write("ea_set /f trusted.t 123456\n")
        f.write("ea_set /f user.big %s\n" % ("v" * 300))
    run([debugfs, "-w", "-f", cmdfile, img])
    ino = int(re.search(rb"Inode: (\d+)", run([debugfs, "-R", "stat /f", img])).group(1))
    with open(img, "rb") as f:
        raw = f.read()
    sb = raw[1024:2048]
    inodes_per_group, = struct.unpack_from("<I", sb, 40)
    inode_size, = struct.unpack_from("<H", sb, 88)
    first_data, = struct.unpack_from("<I", sb, 20)
    bs = 1024 << struct.unpack_from("<I", sb, 24)[0]
    group, index = divmod(ino - 1, inodes_per_group)
    gd = (first_data + 1) * bs + group * 32
    table, = struct.unpack_from("<I", raw, gd + 8)
    at = table * bs + index * inode_size
    inode = raw[at:at + inode_size]
    acl, = struct.unpack_from("<I", inode, 104)
    with open(os.path.join(out, "xattr.inode"), "wb") as f:
        f.write(inode)
    with open(os.path.join(out, "xattr.block"), "wb") as f:
        f.write(raw[acl * bs:(acl + 1) * bs])
finally:
    shutil.rmtree(tmp)
