#!/bin/sh
# Debian's hwclock (not the shell's own applet) reading the CMOS clock
# through /dev/rtc (QEMU starts the clock at a fixed date), then setting
# it and reading it back.
[ -e /dev/rtc ] || mknod /dev/rtc c 10 135
echo "hwclock-read: $(/sbin/hwclock -r --rtc=/dev/rtc 2>&1)"
/sbin/hwclock --set --date "2012-03-04 05:06:07" --rtc=/dev/rtc 2>&1 && echo "hwclock-set: done"
echo "hwclock-reread: $(/sbin/hwclock -r --rtc=/dev/rtc 2>&1)"
echo "hwclock-proc: $(grep rtc_date /proc/driver/rtc)"
