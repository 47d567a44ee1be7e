#!/bin/sh
# The idle framework's governor files with "cpuidle_sysfs_switch": the
# governor can be chosen by its exact name only.
mount -t sysfs sysfs /sys 2>/dev/null
ci=/sys/devices/system/cpu/cpuidle
check() { if [ "$2" = "$3" ]; then echo "idle: $1 ok"; else echo "idle: $1 FAILED: '$2', want '$3'"; fi; }
check available "$(cat $ci/available_governors)" "ladder "
check current "$(cat $ci/current_governor)" ladder
check driver "$(cat $ci/current_driver)" ktest_idle
[ -e $ci/current_governor_ro ] && echo "idle: no-ro FAILED: present" || echo "idle: no-ro ok"
echo ladder > $ci/current_governor && echo "idle: exact ok" || echo "idle: exact FAILED"
echo LADDER > $ci/current_governor 2>/dev/null && echo "idle: case FAILED: accepted" || echo "idle: case ok"
echo ladderladderladder > $ci/current_governor 2>/dev/null && echo "idle: long FAILED: accepted" || echo "idle: long ok"
u1="$(cat /sys/devices/system/cpu/cpu1/cpuidle/state1/usage)"
sleep 1
u2="$(cat /sys/devices/system/cpu/cpu1/cpuidle/state1/usage)"
[ "$u2" -gt "$u1" ] && echo "idle: cpu1-halts ok" || echo "idle: cpu1-halts FAILED: $u1 then $u2"
echo "idle: done"
reboot -f
