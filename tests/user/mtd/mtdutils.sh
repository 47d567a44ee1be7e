#!/bin/sh
# Debian's mtd-utils against the RAM flash an in-kernel case left (1 MiB of
# 64 KiB NOR blocks in two partitions): mtdinfo and mtd_debug read what the
# device tells of itself; mtd_debug and flash_erase erase, write and read
# back through the ioctls; the read-only partition refuses.
check() { if eval "$2"; then echo "mtd-utils: $1 ok"; else echo "mtd-utils: $1 FAILED"; fi; }
for d in /sys/class/mtd/mtd*; do
	m=${d##*/}
	[ -e /dev/$m ] || mknod /dev/$m c $(cut -d: -f1 $d/dev) $(cut -d: -f2 $d/dev)
	case "$m" in *ro) ;; *) [ "$(cat $d/name)" = shell-data ] && data=/dev/$m; [ "$(cat $d/name)" = shell-boot ] && boot=/dev/$m ;; esac
done
[ -e /dev/urandom ] || mknod /dev/urandom c 1 9
mtdinfo $data 2>&1 | sed 's/^/mtdinfo: /'
mtd_debug info $data 2>&1 | sed 's/^/mtd_debug: /'
dd if=/dev/urandom of=/tmp/pattern bs=4096 count=1 2>/dev/null
mtd_debug erase $data 65536 131072 2>&1 | sed 's/^/mtd_debug: /'
mtd_debug write $data 65536 4096 /tmp/pattern 2>&1 | sed 's/^/mtd_debug: /'
mtd_debug write $data 131072 4096 /tmp/pattern > /dev/null 2>&1
mtd_debug read $data 65536 4096 /tmp/back 2>&1 | sed 's/^/mtd_debug: /'
check "read back" 'cmp -s /tmp/pattern /tmp/back'
flash_erase $data 65536 1 2>&1 | sed 's/^/flash_erase: /'
mtd_debug read $data 65536 4096 /tmp/erased > /dev/null 2>&1
check "erased" '[ "$(tr -d "\377" < /tmp/erased | wc -c)" = 0 ]'
# The next block keeps what was written there.
mtd_debug read $data 131072 4096 /tmp/beside > /dev/null 2>&1
check "neighbour kept" 'cmp -s /tmp/pattern /tmp/beside'
flash_erase $boot 0 1 > /tmp/ro 2>&1
check "read-only refused" '! grep -q "100 % complete" /tmp/ro'
sed 's/^/flash_erase-ro: /' /tmp/ro
echo "mtd-utils: done"
