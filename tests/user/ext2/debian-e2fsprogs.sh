#!/bin/sh
# Debian's mke2fs and e2fsck (e2fsprogs) on loop devices over files in
# /tmp: the host's volume found clean here too, a volume mke2fs makes
# here mounted, written and unmounted by ext2, then found clean; the same
# after a write workload on the host's volume and on one with meta groups;
# and a damaged volume found damaged.
# The programs by their path: busybox's own mke2fs comes first in PATH
# and knows neither meta groups nor revision 0.
ok() { echo "e2fsprogs: $1 ok"; }
bad() { echo "e2fsprogs: $1 FAILED: $2"; }
check() { name=$1; shift; if "$@" >/tmp/out 2>&1; then ok "$name"; else bad "$name" "$* => $(tail -3 /tmp/out)"; fi; }

for i in 0 1 2 3; do [ -b /dev/loop$i ] || mknod /dev/loop$i b 7 $i; done
mkdir -p /mnt
workload() {
	mkdir -p /mnt/t/a/b && echo hello >/mnt/t/a/b/f && cp /bin/busybox /mnt/t/bb &&
		ln /mnt/t/bb /mnt/t/bb2 && ln -s a/b/f /mnt/t/s && mv /mnt/t/a /mnt/t/c &&
		dd if=/dev/zero of=/mnt/t/z bs=1k count=300 2>/dev/null && rm /mnt/t/bb2 &&
		for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do echo $n >/mnt/t/c/n$n; done &&
		rm /mnt/t/c/n5 && cmp /bin/busybox /mnt/t/bb
}

cp /images/ext2.img /tmp/host.img
check attach losetup /dev/loop0 /tmp/host.img
check fsck-host-volume /sbin/e2fsck -fn /dev/loop0
check mount-host-volume mount -t ext2 /dev/loop0 /mnt
check workload-host-volume workload
check umount-host-volume umount /mnt
check fsck-after-workload /sbin/e2fsck -fn /dev/loop0

dd if=/dev/zero of=/tmp/new.img bs=1M count=8 2>/dev/null
check attach-new losetup /dev/loop1 /tmp/new.img
check mke2fs-4k /sbin/mke2fs -q -F -b 4096 /dev/loop1
check mount-new mount -t ext2 /dev/loop1 /mnt
check workload-new workload
check umount-new umount /mnt
check fsck-new /sbin/e2fsck -fn /dev/loop1
check mke2fs-1k-rev0 /sbin/mke2fs -q -F -b 1024 -r 0 /dev/loop1
check mount-rev0 mount -t ext2 /dev/loop1 /mnt
check workload-rev0 workload
check umount-rev0 umount /mnt
check fsck-rev0 /sbin/e2fsck -fn /dev/loop1

# Meta groups: 36 groups of 256 blocks, the descriptors of groups 32 on
# in group 32's head.
dd if=/dev/zero of=/tmp/meta.img bs=1k count=9216 2>/dev/null
check attach-meta losetup /dev/loop3 /tmp/meta.img
check mke2fs-meta-bg /sbin/mke2fs -q -F -b 1024 -g 256 -O meta_bg,^resize_inode /dev/loop3
check mount-meta-bg mount -t ext2 /dev/loop3 /mnt
check workload-meta-bg workload
check umount-meta-bg umount /mnt
check fsck-meta-bg /sbin/e2fsck -fn /dev/loop3

cp /images/bad-dirent.img /tmp/bad.img
check attach-bad losetup /dev/loop2 /tmp/bad.img
/sbin/e2fsck -fn /dev/loop2 >/tmp/out 2>&1 && bad fsck-finds-damage "clean" || ok fsck-finds-damage
echo "e2fsprogs: done"
