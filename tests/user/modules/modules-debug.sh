#!/bin/sh
# A module's warnings and BUGs reported with its own source lines and
# symbols, the live modules' symbols in /proc/kallsyms, and busybox's modprobe
# loading a driver by name with its dependency.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
M=/lib/modules
T=$(printf '\t')

insmod $M/modtest_warn.ko && grep -q "^modtest_warn .* Live " /proc/modules && echo "dbg: warning module live"
insmod $M/modtest_a.ko && echo "dbg: a loaded"
grep -q "^ffffffff[0-9a-f]\{8\} T modtest_a_add$T\[modtest_a\]$" /proc/kallsyms && echo "dbg: exported function listed"
grep -q "^ffffffff[0-9a-f]\{8\} t cleanup_module$T\[modtest_a\]$" /proc/kallsyms && echo "dbg: local function listed"
grep -q "^ffffffff[0-9a-f]\{8\} [dD] _ZL5count$T\[modtest_a\]$" /proc/kallsyms && echo "dbg: data listed"
[ "$(grep -c " modtest_a_add$T" /proc/kallsyms)" = 1 ] && echo "dbg: listed once"
grep -q "^ffffffff[0-9a-f]\{8\} T printk$" /proc/kallsyms && echo "dbg: kernel symbols first"
rmmod modtest_a && ! grep -q "\[modtest_a\]" /proc/kallsyms && echo "dbg: unloaded module not listed"

# The thread's oops must not take the system down.
echo 0 > /proc/sys/kernel/panic_on_oops
insmod $M/modtest_bug.ko && echo "dbg: bug module loaded"
i=0
while [ $i -lt 100 ] && ! dmesg | grep -q "kernel BUG at .*tests/modules/modtest_bug.cc:"; do
	sleep 1; i=$((i + 1))
done
dmesg | grep -q "kernel BUG at .*tests/modules/modtest_bug.cc:[0-9]*!" && echo "dbg: bug site named"
rmmod modtest_bug && rmmod modtest_warn && echo "dbg: both unloaded"
insmod $M/modtest_a.ko && rmmod modtest_a && echo "dbg: kernel runs on"
# Busybox's modprobe by name from the default archive's modules.dep.
modprobe modtest_drv greeting=bb && grep -q "^modtest_a .* modtest_drv, Live" /proc/modules && echo "dbg: modprobe loads the dependency first"
dev=$(cat /sys/class/misc/modtest/dev)
mknod /dev/modtest c "${dev%:*}" "${dev#*:}" && [ "$(cat /dev/modtest)" = "bb 2" ] && echo "dbg: driver read"
# An open file pins its driver's module until the last close: through the
# misc registry once (the operations), through a major of the driver's own
# twice (the device and the operations).
major=$(sed -n 's/^ *\([0-9]*\) modtest$/\1/p' /proc/devices)
mknod /dev/modtest-chr c "$major" 0
for row in /dev/modtest:1 /dev/modtest-chr:2; do
	node=${row%:*} refs=${row#*:}
	exec 3<$node
	[ "$(cat /sys/module/modtest_drv/refcnt)" = "$refs" ] && grep -q "^modtest_drv [0-9]* $refs - Live" /proc/modules &&
		rmmod modtest_drv 2>&1 | grep -q "Resource temporarily unavailable" && echo "dbg: open $node pins the driver"
	exec 3<&-
	[ "$(cat /sys/module/modtest_drv/refcnt)" = 0 ] && echo "dbg: close of $node unpins the driver"
done
modprobe -r modtest_drv && ! grep -q "^modtest_drv " /proc/modules && echo "dbg: modprobe removes the driver"
rmmod modtest_a 2>/dev/null; grep -q modtest /proc/modules || echo "dbg: none left"
echo "dbg: done"
reboot -f
