#!/bin/sh
# Write-behind on a RAID1 whose second member is write-mostly and slow
# (QEMU throttles its writes): a write returns once the fast member has
# it, reads see the new data whichever member serves them, stopping waits
# for the slow member, and both members end up holding the same bytes.
say() { echo "md-behind: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
mdstat_has() { grep -q -- "$1" /proc/mdstat; }
# Writes the slow member's queue still holds.
slow_busy() { set -- $(cat /sys/block/sdb/inflight); test "$2" -gt 0; }
# The array's own page cache must not answer the reads.
fresh() { blockdev --flushbufs /dev/md0 2>/dev/null; echo 3 > /proc/sys/vm/drop_caches; }
area() {
	blockdev --flushbufs "$1"
	fresh
	dd if="$1" of="$2" bs=512 skip=2048 count=512 2>/dev/null
}

create() {
	mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 --bitmap=internal \
		--write-behind=256 --data-offset=1M /dev/sda --write-mostly /dev/sdb 2>&1
}

create
cat /proc/mdstat
check write-mostly mdstat_has "sdb\[1\](W)"
mdadm -X /dev/sdb 2>&1 | tee /tmp/x
check examine-limit grep -q "write behind, max 256" /tmp/x

dd if=/dev/urandom of=/tmp/d1 bs=64k count=4 2>/dev/null
dd if=/tmp/d1 of=/dev/md0 bs=64k count=4 conv=fsync 2>/dev/null
check early slow_busy
fresh
dd if=/dev/md0 of=/tmp/r1 bs=64k count=4 2>/dev/null
check read-new cmp -s /tmp/d1 /tmp/r1
# Failed, the slow member gets no bitmap writes that would drain its
# queue before the stop: the stop itself has to wait for it.
mdadm /dev/md0 --fail /dev/sdb 2>&1
mdadm --stop /dev/md0 2>&1
check stopped sh -c '! grep -q "^md0 :" /proc/mdstat'
area /dev/sda /tmp/m0
area /dev/sdb /tmp/m1
check members-equal sh -c 'cmp -s /tmp/d1 /tmp/m0 && cmp -s /tmp/d1 /tmp/m1'

# With the fast member failed, the write-mostly one serves the read: it
# waits for the behind writes instead of overtaking them (512 KiB of
# them keep the slow member busy for 16 seconds).
mdadm --zero-superblock /dev/sda /dev/sdb 2>&1
create
dd if=/dev/urandom of=/tmp/d2 bs=64k count=8 2>/dev/null
dd if=/tmp/d2 of=/dev/md0 bs=64k count=8 conv=fsync 2>/dev/null
mdadm /dev/md0 --fail /dev/sda 2>&1
check still-behind slow_busy
# Dropping the cache, not flushing the array, which would wait for the
# slow member.
echo 3 > /proc/sys/vm/drop_caches
dd if=/dev/md0 of=/tmp/r2 bs=64k count=8 2>/dev/null &
reader=$!
# The read is held in the array while the behind writes run: none has
# reached the slow member's queue, where it would only trail them.
sleep 1
check read-waits sh -c 'set -- $(cat /sys/block/sdb/inflight); test "$1" -eq 0 -a "$2" -gt 0'
wait $reader
check mostly-read cmp -s /tmp/d2 /tmp/r2
mdadm --stop /dev/md0 2>&1
say done
