#!/bin/sh
# A disk whose first partition holds an ext3 volume with the default
# system's tree (the built-in archive's files), for booting with the root
# on ext3. Usage: mkroot.sh ARCHIVE.cpio.gz DISK.img
set -e
archive=$(readlink -f "$1")
disk=$2
PATH=/usr/sbin:/sbin:$PATH
work=$disk.d
rm -rf "$work"
mkdir -p "$work/tree"
# Device nodes are made on the volume by debugfs, not on the host.
(cd "$work/tree" && zcat "$archive" | cpio -idm --quiet --no-absolute-filenames 2>/dev/null || true)
find "$work/tree" \( -type b -o -type c \) -delete
mke2fs -q -F -E root_owner=0:0 -t ext3 -b 1024 -L vorix-root -d "$work/tree" "$work/part.img" 24576
printf 'cd /dev\nmknod console c 5 1\nmknod null c 1 3\nmknod tty c 5 0\nmknod ttyS0 c 4 64\nsif console mode 020600\nsif null mode 020666\nsif tty mode 020666\nsif ttyS0 mode 020660\n' >"$work/nodes"
debugfs -w -f "$work/nodes" "$work/part.img" >/dev/null 2>&1
rm -f "$disk"
truncate -s 26M "$disk"
printf 'start=2048, size=49152, type=83\n' | sfdisk -q "$disk" >/dev/null
dd if="$work/part.img" of="$disk" bs=512 seek=2048 conv=notrunc status=none
rm -rf "$work"
