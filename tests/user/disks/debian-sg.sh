#!/bin/sh
# Debian's sg3-utils and lsscsi over /dev/sg0 (mdev made the node from
# sysfs): what they report agrees with the disk QEMU presents, and sg_dd
# reads the first sectors byte for byte as the host wrote them.
ok() { echo "disks-debian: $1 ok"; }
bad() { echo "disks-debian: $1 FAILED: $2"; }

out=$(sg_inq /dev/sg0 2>&1)
echo "$out" | grep -q "Vendor identification: ATA" && echo "$out" | grep -q "Product identification: QEMU HARDDISK" &&
	ok sg_inq || bad sg_inq "$out"
out=$(sg_readcap /dev/sg0 2>&1)
echo "$out" | grep -q "Last LBA=8191 (0x1fff), Number of logical blocks=8192" &&
	echo "$out" | grep -q "Logical block length=512 bytes" && ok sg_readcap || bad sg_readcap "$out"
out=$(sg_readcap --16 /dev/sg0 2>&1)
echo "$out" | grep -q "Last LBA=8191 (0x1fff), Number of logical blocks=8192" && ok sg_readcap16 ||
	bad sg_readcap16 "$out"
out=$(sg_vpd -p sn /dev/sg0 2>&1)
echo "$out" | grep -q "Unit serial number: QM00001" && ok sg_vpd || bad sg_vpd "$out"
out=$(sg_dd if=/dev/sg0 of=/tmp/head bs=512 count=16 2>&1)
cmp /tmp/head /etc/disk-head && ok sg_dd || bad sg_dd "$out"
out=$(lsscsi 2>&1)
echo "$out" | grep -q "^\[0:0:0:0\][[:space:]]*disk[[:space:]]*ATA[[:space:]]*QEMU HARDDISK[[:space:]]*2.5+" &&
	ok lsscsi || bad lsscsi "$out"
echo "disks-debian: done"
