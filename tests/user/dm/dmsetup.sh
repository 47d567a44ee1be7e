#!/bin/sh
# Debian's dmsetup against the device mapper over two AHCI disks whose
# every byte the host wrote as a function of disk, sector and offset:
# linear and striped devices read back block by block as their members,
# writes land where the table says, the status, table and info texts, the
# error target, and tables the kernel refuses.
ok() { echo "dm: $1 ok"; }
bad() { echo "dm: $1 FAILED: $2"; }
DM="dmsetup --noudevsync"
export DM_DISABLE_UDEV=1

# dd one range of 512-byte sectors of a device to a file.
take() { dd if="$1" of="$2" bs=512 skip="$3" count="$4" 2>/dev/null; }

out=$($DM version 2>&1)
echo "$out" | grep -q "^Driver version: *4\.17\.0$" && ok version || bad version "$out"
out=$($DM targets 2>&1)
echo "$out" | grep -q "^striped *v1\.3\.0$" && echo "$out" | grep -q "^linear *v1\.1\.0$" &&
	echo "$out" | grep -q "^error *v1\.0\.1$" && ok targets || bad targets "$out"

# Linear: 4096 sectors of sda from sector 2048.
out=$($DM create lin --table "0 4096 linear /dev/sda 2048" 2>&1) || bad lin-create "$out"
$DM mknodes
take /dev/mapper/lin /tmp/l 0 4096
take /dev/sda /tmp/s 2048 4096
cmp /tmp/l /tmp/s && ok linear-read || bad linear-read "differs from sda"
out=$($DM table lin 2>&1)
[ "$out" = "0 4096 linear 8:0 2048" ] && ok linear-table || bad linear-table "$out"
out=$($DM status lin 2>&1)
echo "$out" | grep -q "^0 4096 linear *$" && ok linear-status || bad linear-status "$out"
out=$($DM info lin 2>&1)
echo "$out" | grep -q "^State: *ACTIVE$" && echo "$out" | grep -q "^Open count: *0$" &&
	echo "$out" | grep -q "^Number of targets: *1$" && echo "$out" | grep -q "^Name: *lin$" &&
	ok linear-info || bad linear-info "$out"
d=/sys/block/$(basename $(readlink -f /sys/dev/block/$($DM info -c --noheadings -o major,minor lin | tr -d ' ')))/dm
out="$(cat $d/name) $(cat $d/uuid)| $(cat $d/suspended)"
[ "$out" = "lin | 0" ] && ok sysfs || bad sysfs "$out"
# A write through the mapping lands at sector 2048 + 100 of sda.
dd if=/dev/urandom of=/tmp/w bs=512 count=8 2>/dev/null
dd if=/tmp/w of=/dev/mapper/lin bs=512 seek=100 count=8 conv=fsync 2>/dev/null
# sda's own page cache still holds what it read before.
blockdev --flushbufs /dev/sda
take /dev/sda /tmp/r 2148 8
cmp /tmp/w /tmp/r && ok linear-write || bad linear-write "not at sda 2148"

# Suspend queues I/O; resume lets it through.
$DM suspend lin
out=$($DM info lin 2>&1)
echo "$out" | grep -q "^State: *SUSPENDED$" && [ "$(cat $d/suspended)" = 1 ] && ok suspend || bad suspend "$out"
(take /dev/mapper/lin /tmp/q 0 8; echo done > /tmp/qdone) &
sleep 1
[ -e /tmp/qdone ] && bad suspend-holds "read finished while suspended"
$DM resume lin
wait
[ -e /tmp/qdone ] && take /dev/sda /tmp/qs 2048 8 && cmp /tmp/q /tmp/qs && ok resume || bad resume "read lost"

# Striped: 2 stripes of 64 sectors over sda and sdb from sector 0.
out=$($DM create str --table "0 2048 striped 2 64 /dev/sda 0 /dev/sdb 0" 2>&1) || bad str-create "$out"
$DM mknodes
take /dev/mapper/str /tmp/st 0 2048
fail=""
i=0
while [ $i -lt 32 ]; do
	if [ $((i % 2)) -eq 0 ]; then d=/dev/sda; else d=/dev/sdb; fi
	take "$d" /tmp/m $(((i / 2) * 64)) 64
	dd if=/tmp/st of=/tmp/c bs=512 skip=$((i * 64)) count=64 2>/dev/null
	cmp -s /tmp/m /tmp/c || fail="$fail $i"
	i=$((i + 1))
done
[ -z "$fail" ] && ok striped-read || bad striped-read "chunks$fail"
# One direct 4 KiB read from sector 60 crosses the chunk boundary at 64
# inside a single page: it comes back in two pieces from both disks.
dd if=/dev/mapper/str of=/tmp/dx bs=4096 count=1 skip=30720 iflag=direct,skip_bytes 2>/dev/null
take /dev/sda /tmp/d0 60 4
take /dev/sdb /tmp/d1 0 4
cat /tmp/d0 /tmp/d1 > /tmp/dw
cmp /tmp/dx /tmp/dw && ok striped-split || bad striped-split "$(ls -l /tmp/dx)"
out=$($DM table str 2>&1)
[ "$out" = "0 2048 striped 2 64 8:0 0 8:16 0" ] && ok striped-table || bad striped-table "$out"
out=$($DM status str 2>&1)
[ "$out" = "0 2048 striped 2 8:0 8:16 1 AA" ] && ok striped-status || bad striped-status "$out"
out=$($DM deps str 2>&1)
echo "$out" | grep -q "2 dependencies" && ok striped-deps || bad striped-deps "$out"

# A device in use cannot be removed.
exec 3</dev/mapper/str
out=$($DM remove str 2>&1) && bad remove-busy "removed an open device" || ok remove-busy
exec 3<&-

# The error target fails every read.
$DM create err --table "0 64 error"
$DM mknodes
out=$(dd if=/dev/mapper/err of=/tmp/e bs=512 count=1 2>&1) && bad error-target "read succeeded" ||
	{ echo "$out" | grep -q "Input/output error" && ok error-target || bad error-target "$out"; }

# Two lines: linear then error; the second half fails, the first reads.
printf '0 32 linear /dev/sdb 0\n32 32 error\n' | $DM create mix
$DM mknodes
take /dev/mapper/mix /tmp/x 0 32 && take /dev/sdb /tmp/y 0 32 && cmp /tmp/x /tmp/y &&
	! take /dev/mapper/mix /tmp/x 32 1 && ok mixed || bad mixed "wrong split"

# Refused tables leave no device behind.
out=$(printf '0 32 linear /dev/sda 0\n33 32 linear /dev/sda 0\n' | $DM create gap 2>&1) &&
	bad gap "accepted" || ok gap
dmesg | grep -q "device-mapper: table: [0-9]*:[0-9]*: linear: Gap in table" && ok gap-message ||
	bad gap-message "$(dmesg | grep device-mapper | tail -3)"
out=$($DM create badchunk --table "0 2048 striped 2 24 /dev/sda 0 /dev/sdb 0" 2>&1) &&
	bad bad-chunk "accepted" || ok bad-chunk
dmesg | grep -q "striped: Invalid chunk size" && ok bad-chunk-message || bad bad-chunk-message "no message"
out=$($DM create dup --table "0 64 error" 2>&1) || bad dup "$out"
out=$($DM create dup --table "0 64 error" 2>&1) && bad dup "second accepted" || ok dup
out=$($DM create a/b --table "0 64 error" 2>&1) && bad slash "accepted" || ok slash

$DM rename dup dup2 && $DM info dup2 >/dev/null 2>&1 && ok rename || bad rename "$($DM ls 2>&1)"
out=$($DM ls 2>&1)
n=$(echo "$out" | grep -c .)
[ "$n" = 5 ] && ok ls || bad ls "$out"
$DM remove_all
out=$($DM ls 2>&1)
echo "$out" | grep -q "No devices found" && ok remove-all || bad remove-all "$out"
echo "dm: done"
