#!/bin/sh
# Debian's stress-ng (a glibc program) on the calls that once broke:
# msync of shared file mappings on the root (ramfs) with verification, and
# flock contention on tmpfs from several workers. Each run must end on its
# own, report success and leave the kernel untainted.
run() {
	name=$1; shift
	if stress-ng "$@" >/tmp/sng.out 2>&1; then
		echo "stress: $name ok"
	else
		echo "stress: $name FAILED: exit $?"
		cat /tmp/sng.out
	fi
}
mkdir -p /mnt/tmpfs && mount -t tmpfs none /mnt/tmpfs
run msync --msync 1 -t 5 --verify --temp-path /
run flock --flock 4 -t 10 --temp-path /mnt/tmpfs
t=$(cat /proc/sys/kernel/tainted)
[ "$t" = 0 ] && echo "stress: untainted ok" || echo "stress: untainted FAILED: tainted $t"
echo "stress: done"
