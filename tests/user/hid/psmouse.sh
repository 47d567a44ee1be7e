#!/bin/sh
# QEMU's PS/2 mouse through the mouse driver: it is found as a wheel mouse
# on the i8042's AUX port, and the monitor's move and click come out of
# /dev/input/mice as PS/2 packets.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/input
mknod /dev/input/mice c 13 63
sed -n '/ImPS\/2/,/^$/p' /proc/bus/input/devices | sed 's/^/psmouse: /'
dd if=/dev/input/mice bs=3 count=2 2>/dev/null | od -An -tx1 -w3 -v | sed 's/^/psmouse: packet/' &
sleep 1
echo "psmouse: move now"
wait
echo "psmouse: done"
reboot -f
