#!/bin/sh
# A volume whose journal lives on a second disk: mke2fs -O journal_dev
# writes the journal device, mke2fs -t ext3 the file system. mke2fs binds
# the two only through a block device, which a build cannot make, so the
# binding it writes is written here the same way: the volume names the
# journal's UUID and an old device number (the mount's journal_dev= moves
# it), the journal lists the volume's UUID as its one user.
# Usage: mkjdev.sh FS_IMAGE JOURNAL_IMAGE
set -e
fs=$1
j=$2
PATH=/usr/sbin:/sbin:$PATH
rm -f "$fs" "$j"
truncate -s 4M "$j"
mke2fs -q -F -O journal_dev -b 1024 "$j"
truncate -s 8M "$fs"
mke2fs -q -F -t ext3 -O ^has_journal -b 1024 -E root_owner=0:0 "$fs"
juuid=$(dumpe2fs -h "$j" 2>/dev/null | sed -n 's/^Filesystem UUID: *//p')
fuuid=$(dumpe2fs -h "$fs" 2>/dev/null | sed -n 's/^Filesystem UUID: *//p')
debugfs -w -f - "$fs" >/dev/null 2>&1 <<CMDS
feature has_journal
ssv journal_uuid $juuid
ssv journal_dev 0x0700
CMDS
python3 - "$j" "$fuuid" <<'PY'
import struct, sys, uuid
path, fs_uuid = sys.argv[1], uuid.UUID(sys.argv[2]).bytes
with open(path, "r+b") as f:
    f.seek(2048 + 64)            # the journal super block's s_nr_users
    f.write(struct.pack(">I", 1))
    f.seek(2048 + 256)           # s_users[0]
    f.write(fs_uuid)
PY
