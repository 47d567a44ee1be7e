#!/bin/sh
# Debian's mdadm keeps a RAID1's write-intent bitmap in a file on an ext2
# volume: the array starts with it, mdstat and mdadm name the file, bits a
# degraded write sets reach the file's blocks, no one else may write the
# file while the array holds it, and the file serves a second assembly
# and a restart from inactive, and is let go at the last stop.
# An array without superblocks recovers a member given back only where
# the bitmap file says.
say() { echo "md-bmfile: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
mdstat_has() { grep -q -- "$1" /proc/mdstat; }
# The array writes the file's blocks beneath the file system's cache.
fresh() { echo 3 > /proc/sys/vm/drop_caches; }
dirty() { fresh; mdadm -X /mnt/bm 2>&1 | sed -n 's/.*Bitmap : .* bits (chunks), \([0-9]*\) dirty.*/\1/p'; }

mke2fs -q -F /dev/sdc 2>&1
mkdir -p /mnt
mount -t ext2 /dev/sdc /mnt || say "mount FAILED"
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 \
	--bitmap=/mnt/bm --bitmap-chunk=64 /dev/sda /dev/sdb 2>&1
cat /proc/mdstat
check running mdstat_has "\[2/2\] \[UU\]"
check mdstat-file mdstat_has "bitmap: .* 64KB chunk, file: /mnt/bm$"
mdadm --detail /dev/md0 2>&1 | tee /tmp/detail
check detail-file grep -q "Intent Bitmap : /mnt/bm" /tmp/detail
mdadm -X /mnt/bm 2>&1 | tee /tmp/x
check examine grep -q "Chunksize : 64 KB" /tmp/x
# The bits set at creation are cleared by the daemon's passes and the
# cleared words written back to the file.
wait_clean() { for i in $(seq 1 60); do test "$(dirty)" = 0 && return 0; sleep 1; done; return 1; }
check clean wait_clean
# The array holds the file: any other writer is refused.
check write-refused sh -c '! dd if=/dev/zero of=/mnt/bm bs=1 count=1 seek=300 conv=notrunc 2>/dev/null'

# Degraded, a write leaves its chunks' bits set in the file itself.
mdadm /dev/md0 --fail /dev/sdb 2>&1
dd if=/dev/urandom of=/tmp/d bs=64k count=8 2>/dev/null
dd if=/tmp/d of=/dev/md0 bs=64k count=8 conv=fsync 2>/dev/null
sleep 1
fresh
mdadm -X /mnt/bm 2>&1
n=$(dirty)
check dirty-in-file test "${n:-0}" -ge 8
mdadm /dev/md0 --remove /dev/sdb 2>&1
mdadm --stop /dev/md0 2>&1
check stopped sh -c '! grep -q "^md0 :" /proc/mdstat'
check write-allowed dd if=/mnt/bm of=/mnt/bm bs=1 count=1 conv=notrunc 2>/dev/null

mdadm --assemble /dev/md0 --run --bitmap=/mnt/bm /dev/sda 2>&1
cat /proc/mdstat
check assembled mdstat_has "file: /mnt/bm$"
dd if=/dev/md0 of=/tmp/r bs=64k count=8 2>/dev/null
check data cmp -s /tmp/d /tmp/r
# Stopped to inactive and started again, the array takes its bitmap back
# from the file, and lets the file go at the final stop.
echo inactive > /sys/block/md0/md/array_state
echo active > /sys/block/md0/md/array_state
cat /proc/mdstat
check restarted mdstat_has "file: /mnt/bm$"
mdadm --stop /dev/md0 2>&1

# Without superblocks a member given back in sync gets only the chunks its
# bitmap marks: the rest of it is left as it is.
mdadm --build /dev/md1 --assume-clean --level=1 --raid-devices=2 --bitmap=/mnt/bm2 --bitmap-chunk=64 \
	/dev/sda /dev/sdb 2>&1
cat /proc/mdstat
wait_clean2() { for i in $(seq 1 60); do fresh; n=$(mdadm -X /mnt/bm2 2>&1 | sed -n 's/.*Bitmap : .* bits (chunks), \([0-9]*\) dirty.*/\1/p'); test "$n" = 0 && return 0; sleep 1; done; return 1; }
wait_clean2
mdadm -X /mnt/bm2 2>&1
mdadm /dev/md1 --fail /dev/sdb 2>&1
mdadm /dev/md1 --remove /dev/sdb 2>&1
dd if=/dev/urandom of=/tmp/m bs=64k count=1 2>/dev/null
dd if=/tmp/m of=/dev/sdb bs=64k seek=100 count=1 conv=fsync 2>/dev/null
dd if=/tmp/d of=/dev/md1 bs=64k count=8 conv=fsync 2>/dev/null
mdadm /dev/md1 --re-add /dev/sdb 2>&1 || mdadm /dev/md1 --add /dev/sdb 2>&1
mdadm --wait /dev/md1 2>&1
cat /proc/mdstat
dd if=/dev/sdb of=/tmp/r bs=64k count=8 2>/dev/null
check build-recovered cmp -s /tmp/d /tmp/r
dd if=/dev/sdb of=/tmp/r bs=64k skip=100 count=1 2>/dev/null
check build-clean-kept cmp -s /tmp/m /tmp/r
mdadm --stop /dev/md1 2>&1
check unmounted umount /mnt
say done
