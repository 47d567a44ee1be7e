#!/bin/sh
# Debian's tools against /dev/sda (mdev made the nodes from sysfs), by full
# path so that no busybox applet stands in for them: what
# sg3-utils, lsscsi, blockdev and fdisk report agrees with the disk QEMU
# presents and the table sfdisk wrote on the host, and dd reads the first
# partition as the host wrote it.
ok() { echo "disks-sd-debian: $1 ok"; }
bad() { echo "disks-sd-debian: $1 FAILED: $2"; }

out=$(/usr/bin/sg_inq /dev/sda 2>&1)
echo "$out" | grep -q "Vendor identification: ATA" && echo "$out" | grep -q "Product identification: QEMU HARDDISK" &&
	ok sg_inq || bad sg_inq "$out"
out=$(/usr/bin/sg_readcap /dev/sda 2>&1)
echo "$out" | grep -q "Last LBA=16383 (0x3fff), Number of logical blocks=16384" && ok sg_readcap ||
	bad sg_readcap "$out"
[ "$(/sbin/blockdev --getsize64 /dev/sda)" = 8388608 ] && [ "$(/sbin/blockdev --getss /dev/sda)" = 512 ] &&
	[ "$(/sbin/blockdev --getsz /dev/sda1)" = 4096 ] && ok blockdev || bad blockdev "$(/sbin/blockdev --report /dev/sda 2>&1)"
out=$(/sbin/fdisk -l /dev/sda 2>&1)
echo "$out" | grep -q "^Disk /dev/sda: 8 Mi*B, 8388608 bytes, 16384 sectors" &&
	echo "$out" | grep -Eq "^/dev/sda1 +2048 +6143 +4096 +2M +83 +Linux" &&
	echo "$out" | grep -Eq "^/dev/sda6 +8704 +12799 +4096 +2M +83 +Linux" && ok fdisk || bad fdisk "$(echo "$out" | tr '\n' '|')"
out=$(/usr/bin/lsscsi 2>&1)
echo "$out" | grep -q "^\[0:0:0:0\][[:space:]]*disk[[:space:]]*ATA[[:space:]]*QEMU HARDDISK[[:space:]]*2.5+[[:space:]]*/dev/sda" &&
	ok lsscsi || bad lsscsi "$out"
out=$(/usr/bin/lsscsi -g 2>&1)
echo "$out" | grep -q "/dev/sda[[:space:]]*/dev/sg0" && ok lsscsi-g || bad lsscsi-g "$out"
dd if=/dev/sda1 of=/tmp/head bs=512 count=16 2>/dev/null
cmp /tmp/head /etc/part1-head && ok dd || bad dd "differs"
echo "disks-sd-debian: done"
