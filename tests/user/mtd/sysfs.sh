#!/bin/sh
# The flash the in-kernel test left behind, as user space sees it: the
# table in /proc/mtd and each device's files in the "mtd" class.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
check() { if eval "$2"; then echo "mtd: $1 ok"; else echo "mtd: $1 FAILED"; fi; }
n=0
for d in /sys/class/mtd/mtd[0-9]*; do
	case "$d" in *ro) ;; *) [ "$(cat $d/name)" = shell-flash ] && n=${d##*/mtd} ;; esac
done
boot=$((n + 1)); data=$((n + 2))
cat /proc/mtd
check "proc header" '[ "$(head -n1 /proc/mtd)" = "dev:    size   erasesize  name" ]'
check "proc master" 'grep -qx "mtd$n: 00100000 00010000 \"shell-flash\"" /proc/mtd'
check "proc boot" 'grep -qx "mtd$boot: 00020000 00010000 \"shell-boot\"" /proc/mtd'
check "proc data" 'grep -qx "mtd$data: 000e0000 00010000 \"shell-data\"" /proc/mtd'
c=/sys/class/mtd
check "sysfs type" '[ "$(cat $c/mtd$n/type)" = nor ]'
check "sysfs size" '[ "$(cat $c/mtd$data/size)" = 917504 ]'
check "sysfs erasesize" '[ "$(cat $c/mtd$boot/erasesize)" = 65536 ]'
check "sysfs writesize" '[ "$(cat $c/mtd$boot/writesize)" = 1 ]'
check "sysfs read-only flags" '[ "$(cat $c/mtd$boot/flags)" = 0x800 ]'
check "sysfs writeable flags" '[ "$(cat $c/mtd$data/flags)" = 0xc00 ]'
check "sysfs name" '[ "$(cat $c/mtd$data/name)" = shell-data ]'
check "sysfs regions" '[ "$(cat $c/mtd$data/numeraseregions)" = 0 ]'
check "sysfs numbers" '[ "$(cat $c/mtd$boot/dev)" = "90:$((2 * boot))" ] && [ "$(cat $c/mtd${boot}ro/dev)" = "90:$((2 * boot + 1))" ]'
check "sysfs read-only attributes" '! echo x > $c/mtd$n/name 2>/dev/null'
echo "mtd: done"
reboot -f
