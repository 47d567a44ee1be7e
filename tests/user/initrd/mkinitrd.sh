#!/bin/sh
# An ext2 volume of the default system's tree (the built-in archive's
# files) with a start program /vorixrc that records it ran and keeps the
# RAM disk as the root, written plain and gzip-compressed.
# Usage: mkinitrd.sh ARCHIVE.cpio.gz PLAIN.img GZIPPED.img.gz
set -e
archive=$(readlink -f "$1")
plain=$2
packed=$3
PATH=/usr/sbin:/sbin:$PATH
work=$plain.d
rm -rf "$work"
mkdir -p "$work/tree"
(cd "$work/tree" && zcat "$archive" | cpio -idm --quiet --no-absolute-filenames 2>/dev/null || true)
find "$work/tree" \( -type b -o -type c \) -delete
rm -f "$work/tree/init"
cat >"$work/tree/vorixrc" <<'RC'
#!/bin/sh
mount -t proc proc /proc
echo ran >/vorixrc-ran
echo 256 >/proc/sys/kernel/real-root-dev
umount /proc
RC
chmod 0755 "$work/tree/vorixrc"
rm -f "$plain"
mke2fs -q -F -E root_owner=0:0 -t ext2 -b 1024 -L vorix-initrd -d "$work/tree" "$plain" 4096
printf 'cd /dev\nmknod console c 5 1\nmknod null c 1 3\nmknod tty c 5 0\nmknod ttyS0 c 4 64\nsif console mode 020600\nsif null mode 020666\nsif tty mode 020666\nsif ttyS0 mode 020660\n' >"$work/nodes"
debugfs -w -f "$work/nodes" "$plain" >/dev/null 2>&1
gzip -9 -n -c "$plain" >"$packed"
rm -rf "$work"
