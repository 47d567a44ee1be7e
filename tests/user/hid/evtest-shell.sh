#!/bin/sh
# QEMU's USB keyboard and mouse as Debian's evtest sees them, and the
# keyboard typing into a shell that reads the first virtual console.
# The USB devices enumerate after the shell starts, the mouse last: wait
# for it and for every input device's event node.
ready() {
	grep -qs "USB Mouse" /sys/class/input/input*/name || return 1
	set -- /sys/class/input/input*
	i=$#
	set -- /sys/class/input/event*
	[ $# -ge $i ]
}
n=0
while ! ready && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done
mkdir -p /dev/input
for e in /sys/class/input/event*; do
	name=${e##*/}
	[ -e /dev/input/$name ] || mknod /dev/input/$name c $(cut -d: -f1 $e/dev) $(cut -d: -f2 $e/dev)
	evtest /dev/input/$name > /tmp/evtest.$name 2>&1 &
done
# The console is open before the keys come, so none is lost; the shell
# reads it without line editing (no terminal answers its queries there).
exec 3< /dev/tty1
sleep 2
echo "hid-shell: type now"
sh <&3 > /dev/console 2>&1
exec 3<&-
echo "hid-shell: move now"
sleep 3
kill $(jobs -p) 2>/dev/null
sleep 1
for f in /tmp/evtest.*; do sed "s|^|${f#/tmp/}: |" $f; done
echo "hid-shell: done"
