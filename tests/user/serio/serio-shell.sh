#!/bin/sh
# The i8042 keyboard port in sysfs: its attributes, manual binding and
# rebinding through drvctl, then keys typed on QEMU's PS/2 keyboard as
# evtest sees them on the AT keyboard's event node.
n=0
until grep -qs 'i8042 KBD port' /sys/bus/serio/devices/serio*/description && [ -e /sys/class/input/event0 ]; do
	[ $n -lt 900 ] || break
	sleep 0.1; n=$((n + 1))
done
kbd=
for d in /sys/bus/serio/devices/serio*; do
	[ "$(cat $d/description)" = "i8042 KBD port" ] && kbd=$d
done
echo "serio: kbd port ${kbd##*/}"
bound() { [ -e $kbd/driver ] && echo "$1: bound to $(basename $(readlink $kbd/driver))" || echo "$1: unbound"; }
try() { if printf "$2" > $kbd/$1 2>/dev/null; then echo "$3: accepted"; else echo "$3: refused"; fi; }
wait_bound() { n=0; while [ ! -e $kbd/driver ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done; }

echo "serio: modalias $(cat $kbd/modalias)"
echo "serio: id type $(cat $kbd/id/type) proto $(cat $kbd/id/proto)"
echo "serio: bind_mode $(cat $kbd/bind_mode)"
echo "serio: set $(cat $kbd/set) softraw $(cat $kbd/softraw) err_count $(cat $kbd/err_count)"
bound "serio: at boot"
try bind_mode 'manual\n' "serio: bind_mode manual-newline"
try bind_mode man "serio: bind_mode man"
echo "serio: bind_mode now $(cat $kbd/bind_mode)"
try bind_mode auto "serio: bind_mode auto"
try drvctl none "serio: drvctl none"
bound "serio: after none"
try drvctl nosuchdriver "serio: drvctl nosuchdriver"
try drvctl atkbd "serio: drvctl atkbd"
bound "serio: after atkbd"
try drvctl rescan "serio: drvctl rescan"
wait_bound
bound "serio: after rescan"
try drvctl r "serio: drvctl r"
bound "serio: after reconnect"
try set 4 "serio: set 4"

mkdir -p /dev/input
ev=$(awk '/^N: Name="AT Translated Set 2 keyboard"/ { k = 1 } /^H: Handlers=/ && k { for (i = 1; i <= NF; i++) if ($i ~ /^event/) print $i; k = 0 }' /proc/bus/input/devices)
echo "serio: keyboard events on $ev"
[ -e /dev/input/$ev ] || mknod /dev/input/$ev c $(cut -d: -f1 /sys/class/input/$ev/dev) $(cut -d: -f2 /sys/class/input/$ev/dev)
evtest /dev/input/$ev > /tmp/evtest.out 2>&1 &
sleep 2
echo "serio: type now"
sleep 4
kill $! 2>/dev/null
sleep 1
sed 's|^|evtest: |' /tmp/evtest.out
echo "serio: done"
