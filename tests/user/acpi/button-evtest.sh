#!/bin/sh
# The fixed power button as an input device: Debian's evtest on every
# event node; the power button's sees the press the monitor's
# system_powerdown makes.
mkdir -p /dev/input
for e in /sys/class/input/event*; do
	name=${e##*/}
	[ -e /dev/input/$name ] || mknod /dev/input/$name c $(cut -d: -f1 $e/dev) $(cut -d: -f2 $e/dev)
	evtest /dev/input/$name > /tmp/evtest.$name 2>&1 &
done
# The press waits until evtest reads the button's node.
n=0
out=
while [ $n -lt 600 ]; do
	out=$(grep -l '^Input device name: "Power Button"$' /tmp/evtest.*)
	[ -n "$out" ] && grep -q '^Testing' $out && break
	sleep 0.1
	n=$((n + 1))
done
[ -n "$out" ] || { echo "button: no event device"; exit 1; }
echo "button: press now"
n=0
while ! grep -q "KEY_POWER), value 0" $out && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
kill $(jobs -p) 2>/dev/null
sed 's/^/evtest: /' $out
echo "button: done"
