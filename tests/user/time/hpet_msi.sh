#!/bin/sh
# Each processor's tick device; processor 1 taken off line and back gets
# its comparator again; then a sleep that needs the ticks.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
grep -E '^(Per CPU device|Clock Event Device)' /proc/timer_list
echo 0 > /sys/devices/system/cpu/cpu1/online && echo 1 > /sys/devices/system/cpu/cpu1/online &&
	echo "cpu1: back on line"
grep -E '^(Per CPU device|Clock Event Device)' /proc/timer_list | sed 's/^/again: /'
sleep 1 && echo "sleep: slept 1 s"
reboot -f
