#!/bin/sh
# Debian's stress-ng iomix (writers, O_SYNC writers, fsync, fdatasync,
# sync, fadvise, write-back and the journal-data flag on one file) on an
# ext3 volume mounted with data=journal, started as the first program.
# The run must end on its own and report success: a write that held its
# transaction while it waited for a page that write-back had locked, with
# write-back waiting for the commit, stopped every worker.
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
mkdir -p /mnt
if mount -t ext3 -o data=journal /dev/sda /mnt; then
	if stress-ng --iomix 3 --iomix-bytes 16m -t 30 --verify --temp-path /mnt >/tmp/sng.out 2>&1; then
		echo "iomix: run ok"
	else
		echo "iomix: run FAILED: exit $?"
	fi
	cat /tmp/sng.out
	umount /mnt && echo "iomix: umount ok" || echo "iomix: umount FAILED"
else
	echo "iomix: mount FAILED"
fi
t=$(cat /proc/sys/kernel/tainted)
[ "$t" = 0 ] && echo "iomix: untainted ok" || echo "iomix: untainted FAILED: tainted $t"
echo "iomix: done"
reboot -f
