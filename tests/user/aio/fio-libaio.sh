#!/bin/sh
# fio's libaio engine over the kernel's asynchronous I/O: write-and-verify
# jobs on the raw disk and on a file of an ext2 volume, direct and buffered,
# and fio's verify-only pass over what was written after a remount.
ok() { echo "fio-aio: $1 ok"; }
bad() { echo "fio-aio: $1 FAILED: $2"; }
# The volume takes the disk's first 16 MiB; the raw jobs use the rest.
job="--ioengine=libaio --iodepth=8 --rw=randwrite --bs=4k --size=8m --verify=crc32c"
run() {
	name=$1; shift
	if fio --name="$name" $job "$@" >/tmp/fio.out 2>&1 && grep -q "err= 0:" /tmp/fio.out; then
		ok "$name"
		grep "err= 0:\|WRITE:\|READ:" /tmp/fio.out
	else
		bad "$name" "$(cat /tmp/fio.out)"
	fi
}
# fio refuses to write a disk that has a volume mounted.
run raw-direct --filename=/dev/sda --offset=16m --direct=1
run raw-buffered --filename=/dev/sda --offset=24m --size=4m --direct=0
# Space never written fails the verify pass: the pass really reads and checks.
if fio --name=unwritten $job --filename=/dev/sda --offset=28m --size=1m --direct=1 --verify_only \
	>/tmp/fio.out 2>&1; then
	bad unwritten-verify-only "passed: $(cat /tmp/fio.out)"
else
	grep -q "verify: bad magic header" /tmp/fio.out && ok unwritten-verify-only ||
		bad unwritten-verify-only "$(cat /tmp/fio.out)"
fi
mkdir -p /mnt
mount -t ext2 /dev/sda /mnt || bad mount "ext2 volume"
run file-direct --filename=/mnt/direct --direct=1
run file-buffered --filename=/mnt/buffered --direct=0 --size=4m
umount /mnt || bad umount "ext2 volume"
mount -t ext2 /dev/sda /mnt || bad remount "ext2 volume"
run file-direct-verify-only --filename=/mnt/direct --direct=1 --verify_only
run file-buffered-verify-only --filename=/mnt/buffered --direct=0 --size=4m --verify_only
umount /mnt || bad umount "ext2 volume"
run raw-direct-verify-only --filename=/dev/sda --offset=16m --direct=1 --verify_only
run raw-buffered-verify-only --filename=/dev/sda --offset=24m --size=4m --direct=0 --verify_only
echo "fio-aio: done"
