#!/bin/sh
# Debian's stress-ng (a glibc program) on the calls that once broke:
# msync of shared file mappings on the root (ramfs) with verification, and
# flock contention on tmpfs from several workers; verified message queues,
# epoll over Unix sockets, every /proc file read, timerfds. Each run must
# end on its own, report success and leave the kernel untainted.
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
run msg --msg 2 -t 3 --verify
run epoll --epoll 1 -t 3 --temp-path /mnt/tmpfs
run procfs --procfs 2 -t 3
# The open-file limit here is 1024 and stays so (glibc reaches the limits
# through a call this system numbers otherwise), so fewer timers than the
# default leave room for the stressor's own files.
run timerfd --timerfd 1 -t 3 --timerfd-fds 512 --temp-path /mnt/tmpfs
t=$(cat /proc/sys/kernel/tainted)
[ "$t" = 0 ] && echo "stress: untainted ok" || echo "stress: untainted FAILED: tainted $t"
echo "stress: done"
