#!/bin/sh
# Debian's lsusb over what QEMU attached. Its list and verbose views find
# devices through libudev, which walks sysfs with O_PATH descriptors this
# kernel does not offer, so they list nothing here; its tree view reads
# sysfs itself: the hub's ports, the drivers bound and the speeds.
n=0
while [ $(ls /sys/bus/usb/devices | grep -c -v :) -lt 5 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
# Attributes of later USB generations (lanes) are not offered: their
# complaints go to the bin.
lsusb -t 2>/dev/null | sed 's/^/lsusb-t: /'
echo "lsusb: done"
