#!/bin/sh
# Debian's module tools (kmod's insmod, lsmod, modinfo, rmmod, modprobe) over the
# module loader: load with parameters, list, describe, use across two
# modules, refuse to unload while held, unload, refuse a damaged object.
ok() { echo "kmod-debian: $1 ok"; }
bad() { echo "kmod-debian: $1 FAILED: $2"; }
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
K=/kmod
M=/lib/modules

out=$($K/insmod $M/modtest_a.ko count=7 'name="two words"' 2>&1) && ok insmod || bad insmod "$out"
[ "$(cat /sys/module/modtest_a/parameters/count)" = 7 ] && ok parameters || bad parameters "$(ls /sys/module/modtest_a/parameters)"
$K/lsmod | grep -q "^modtest_a  *[0-9][0-9]*  *0 *$" && ok lsmod || bad lsmod "$($K/lsmod)"
info=$($K/modinfo $M/modtest_a.ko 2>&1)
echo "$info" | grep -q "^license: *GPL" && echo "$info" | grep -q "^parm: *count:how many times to count$" &&
	echo "$info" | grep -q "^vermagic: " && ok modinfo || bad modinfo "$info"
$K/modinfo -F version $M/modtest_a.ko | grep -q "^1.0$" && ok modinfo-field || bad modinfo-field "$($K/modinfo -F version $M/modtest_a.ko 2>&1)"
out=$($K/insmod $M/modtest_b.ko 2>&1) && ok insmod-user || bad insmod-user "$out"
$K/lsmod | grep -q "^modtest_a  *[0-9][0-9]*  *1 modtest_b$" && ok lsmod-used-by || bad lsmod-used-by "$($K/lsmod)"
out=$($K/rmmod modtest_a 2>&1) && bad rmmod-held "unloaded" ||
	{ echo "$out" | grep -q "in use" && grep -q "^modtest_a " /proc/modules && ok rmmod-held || bad rmmod-held "$out"; }
$K/rmmod modtest_b && $K/rmmod modtest_a && ok rmmod || bad rmmod "$(cat /proc/modules)"
grep -q modtest /proc/modules && bad none-left "$(cat /proc/modules)" || ok none-left
# By name from the default archive's /lib/modules/<release>: the driver
# needs modtest_a, which modprobe loads first and removes after it.
out=$($K/modprobe modtest_drv greeting=hi 2>&1) && grep -q "^modtest_a .* modtest_drv, Live" /proc/modules &&
	ok modprobe || bad modprobe "$out $(cat /proc/modules)"
dev=$(cat /sys/class/misc/modtest/dev 2>/dev/null)
mknod /dev/modtest c "${dev%:*}" "${dev#*:}" 2>/dev/null
[ "$(cat /dev/modtest 2>&1)" = "hi 2" ] && ok modprobe-use || bad modprobe-use "$(cat /dev/modtest 2>&1)"
out=$($K/modprobe -r modtest_drv 2>&1) && ! grep -q modtest /proc/modules && ok modprobe-remove ||
	bad modprobe-remove "$out $(cat /proc/modules)"
out=$($K/insmod $M/bad_magic.ko 2>&1) && bad damaged "loaded" ||
	{ echo "$out" | grep -qi "invalid module format" && ok damaged || bad damaged "$out"; }
echo "kmod-debian: done"
