#!/bin/sh
# The power button from the monitor: the SCI and fixed-event counters move,
# and a listener on the acpi_event netlink family gets the event.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
I=/sys/firmware/acpi/interrupts
ls $I | tr '\n' ' ' | sed 's/^/events: files /'; echo
for f in sci ff_pwr_btn gpe_all; do echo "events: before $f $(cat $I/$f)"; done
sci0=$(cat $I/sci | awk '{print $1}')
btn0=$(cat $I/ff_pwr_btn | awk '{print $1}')
/bin/acpi-listen > /tmp/listen.out &
pid=$!
while ! grep -q joined /tmp/listen.out 2>/dev/null; do sleep 1; done
echo "events: ready"
wait $pid
cat /tmp/listen.out
sci1=$(cat $I/sci | awk '{print $1}')
btn1=$(cat $I/ff_pwr_btn | awk '{print $1}')
for f in sci ff_pwr_btn gpe_all; do echo "events: after $f $(cat $I/$f)"; done
[ "$sci1" -gt "$sci0" ] && echo "events: sci counted"
[ "$btn1" -gt "$btn0" ] && echo "events: power button counted"
grep -q enabled $I/ff_pwr_btn && echo "events: power button enabled"
grep -q invalid $I/ff_slp_btn && echo "events: sleep button invalid"
# Writing a number sets a counter, writing to sci clears them all.
echo 5 > $I/ff_pwr_btn; echo "events: set $(cat $I/ff_pwr_btn)"
# A command that does not fit the state is taken as a number: 0.
echo enable > $I/ff_pwr_btn; echo "events: enable when enabled $(cat $I/ff_pwr_btn)"
echo disable > $I/ff_pwr_btn; grep -q disabled $I/ff_pwr_btn && echo "events: power button disabled"
echo enable > $I/ff_pwr_btn; grep -q enabled $I/ff_pwr_btn && echo "events: power button enabled again"
echo 0 > $I/sci; echo "events: cleared $(cat $I/ff_pwr_btn | awk '{print $1}') $(cat $I/gpe_all | awk '{print $1}')"
echo enable > $I/ff_slp_btn 2>/dev/null || echo "events: invalid event refused"
echo "events: done"
poweroff -f
