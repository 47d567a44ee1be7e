#!/bin/sh
# Debian's mkfs.fat and fsck.fat (dosfstools) on loop devices over files
# in /tmp: the host's volume found clean here too; volumes mkfs.fat makes
# here (FAT12, FAT16, FAT32) mounted as vfat, written and unmounted, then
# found clean; a damaged volume found damaged.
ok() { echo "dosfstools: $1 ok"; }
bad() { echo "dosfstools: $1 FAILED: $2"; }
check() { name=$1; shift; if "$@" >/tmp/out 2>&1; then ok "$name"; else bad "$name" "$* => $(tail -3 /tmp/out)"; fi; }

for i in 0 1 2; do [ -b /dev/loop$i ] || mknod /dev/loop$i b 7 $i; done
mkdir -p /mnt
workload() {
	mkdir -p "/mnt/a long directory/b" && echo hello >"/mnt/a long directory/b/File With Long Name.txt" &&
		cp /bin/busybox /mnt/bb && mv "/mnt/a long directory" /mnt/c &&
		dd if=/dev/zero of=/mnt/z bs=1k count=300 2>/dev/null &&
		for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do echo $n >"/mnt/c/name number $n"; done &&
		rm "/mnt/c/name number 5" && cmp /bin/busybox /mnt/bb
}

cp /images/fat16.img /tmp/host.img
check attach losetup /dev/loop0 /tmp/host.img
check fsck-host-volume fsck.fat -n /dev/loop0
check mount-host-volume mount -t vfat /dev/loop0 /mnt
check workload-host-volume workload
check umount-host-volume umount /mnt
check fsck-after-workload fsck.fat -n /dev/loop0

dd if=/dev/zero of=/tmp/new.img bs=1M count=40 2>/dev/null
check attach-new losetup /dev/loop1 /tmp/new.img
for fat in 12 16 32; do
	check mkfs-$fat mkfs.fat -F $fat /dev/loop1
	check mount-$fat mount -t vfat /dev/loop1 /mnt
	check workload-$fat workload
	check umount-$fat umount /mnt
	check fsck-$fat fsck.fat -n /dev/loop1
done

cp /images/chain-free.img /tmp/bad.img
check attach-bad losetup /dev/loop2 /tmp/bad.img
fsck.fat -n /dev/loop2 >/tmp/out 2>&1 && bad fsck-finds-damage "clean" || ok fsck-finds-damage
echo "dosfstools: done"
