#!/bin/sh
# Control groups through busybox: hierarchies and mount options, groups
# and attachment, bad writes, cpusets with processor hot-plug, the
# freezer, the device lists, cpuacct and the release agent.
pass=0
fail=0
ok() { echo "cg: $1 ok"; pass=$((pass + 1)); }
bad() { echo "cg: $1 FAILED: $2"; fail=$((fail + 1)); }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$*"; fi; }
# A write that must be refused and leave the file as it was.
refuse() {
	name=$1 file=$2 value=$3
	before=$(cat "$file" 2>/dev/null)
	if sh -c "echo '$value' > '$file'" 2>/dev/null; then
		bad "$name" "'$value' accepted by $file"
	elif [ "${file##*/}" != tasks ] && [ "$(cat "$file" 2>/dev/null)" != "$before" ]; then
		bad "$name" "$file changed"
	else
		ok "$name"
	fi
}
has_line() { grep -qxF "$2" "$1"; }
field() { sed -n "s/^$2:[[:space:]]*//p" "$1"; }
cputime() { awk '{print $14 + $15}' /proc/$1/stat; }

mkdir -p /cg /tmp /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs none /cg

# Every enabled controller in one hierarchy, then apart.
mkdir /cg/all
check mount-all mount -t cgroup none /cg/all
check all-has-cpuset test -f /cg/all/cpuset.cpus
check all-has-freezer-dir-only test ! -e /cg/all/freezer.state
check proc-cgroups grep -q "^devices	[1-9][0-9]*	1	1$" /proc/cgroups
check self-cgroup grep -q "^[0-9]*:.*devices.*:/$" /proc/self/cgroup
check umount-all umount /cg/all
if mount -t cgroup -o noprefix,devices none /cg/all 2>/dev/null; then bad mount-noprefix-devices accepted; umount /cg/all; else ok mount-noprefix-devices; fi
if mount -t cgroup -o nosuch none /cg/all 2>/dev/null; then bad mount-unknown accepted; umount /cg/all; else ok mount-unknown; fi

# Binding order (a mount binds in index order, each at the head), reuse of
# a hierarchy by its set or its name, remount of a populated hierarchy.
mkdir /cg/n1 /cg/n2
check mount-order mount -t cgroup -o cpuset,memory none /cg/n1
check order-options grep -q " /cg/n1 cgroup [^ ]*,memory,cpuset[ ,]" /proc/mounts
check order-self grep -q "^[0-9]*:memory,cpuset:/$" /proc/self/cgroup
check mount-same-set mount -t cgroup -o memory,cpuset none /cg/n2
mkdir /cg/n1/g
check same-set-shared test -d /cg/n2/g
umount /cg/n2
if mount -o remount,cpuset,memory,devices /cg/n1 2>/dev/null; then bad remount-populated accepted; else ok remount-populated; fi
check remount-kept-binding test ! -e /cg/n1/devices.list
rmdir /cg/n1/g
check remount-add mount -o remount,cpuset,memory,devices /cg/n1
check remount-added-first grep -q " /cg/n1 cgroup [^ ]*,devices,memory,cpuset[ ,]" /proc/mounts
umount /cg/n1
# An unnamed hierarchy stays mounted meanwhile: a name matches only its own.
mkdir /cg/n3
check mount-unnamed mount -t cgroup -o cpuset none /cg/n3
if mount -t cgroup -o name=nx none /cg/n1 2>/dev/null; then bad name-alone-unmounted accepted; umount /cg/n1; else ok name-alone-unmounted; fi
check mount-none-named mount -t cgroup -o none,name=nx none /cg/n1
check none-named-bare test ! -e /cg/n1/cpuset.cpus -a ! -e /cg/n1/devices.list
check self-named grep -q "^[0-9]*:name=nx:/$" /proc/self/cgroup
check name-reopens mount -t cgroup -o name=nx none /cg/n2
mkdir /cg/n1/h
check name-shared test -d /cg/n2/h
rmdir /cg/n1/h
umount /cg/n2
if mount -t cgroup -o freezer,name=nx none /cg/n2 2>/dev/null; then bad name-taken accepted; umount /cg/n2; else ok name-taken; fi
umount /cg/n1
umount /cg/n3
# The "cpuset" type: the cpuset hierarchy alone with bare file names and its
# own release agent, whatever options the mount asked for.
mkdir /cg/cpf
check mount-cpuset-type mount -t cpuset -o devices,release_agent=/bin/cg-agent none /cg/cpf
check cpuset-type-bare-names test -f /cg/cpf/cpus -a -f /cg/cpf/memory_pressure_enabled -a ! -e /cg/cpf/cpuset.cpus
check cpuset-type-cpuset-only test ! -e /cg/cpf/devices.list
check cpuset-type-agent has_line /cg/cpf/release_agent /sbin/cpuset_release_agent
check cpuset-type-options grep -q " /cg/cpf cgroup [^ ]*cpuset,noprefix,release_agent=/sbin/cpuset_release_agent[ ,]" /proc/mounts
umount /cg/cpf

mkdir /cg/cs /cg/fz /cg/dev /cg/acct
check mount-cpuset mount -t cgroup -o cpuset none /cg/cs
check mount-freezer mount -t cgroup -o freezer,release_agent=/bin/cg-agent none /cg/fz
check mount-devices mount -t cgroup -o devices none /cg/dev
check mount-cpuacct mount -t cgroup -o cpuacct none /cg/acct
if mount -t cgroup -o cpuset,devices none /cg/all 2>/dev/null; then bad bound-elsewhere accepted; umount /cg/all; else ok bound-elsewhere; fi
check show-options grep -q " /cg/fz cgroup .*freezer,release_agent=/bin/cg-agent" /proc/mounts

# Groups and attachment.
check mkdir mkdir /cg/cs/a
check new-cpuset-empty test -z "$(cat /cg/cs/a/cpuset.cpus)"
if sh -c 'echo $$ > /cg/cs/a/tasks' 2>/dev/null; then bad attach-empty-cpuset accepted; else ok attach-empty-cpuset; fi
refuse top-cpus /cg/cs/cpuset.cpus 0
refuse cpus-outside /cg/cs/a/cpuset.cpus 0-40
refuse cpus-malformed /cg/cs/a/cpuset.cpus abc
refuse relax-level-high /cg/cs/a/cpuset.sched_relax_domain_level 6
refuse relax-level-low /cg/cs/a/cpuset.sched_relax_domain_level -2
refuse relax-level-wrapping /cg/cs/a/cpuset.sched_relax_domain_level 18446744073709551615
refuse memory-pressure /cg/cs/a/cpuset.memory_pressure 1
refuse tasks-malformed /cg/cs/tasks 12abc
refuse tasks-nosuch /cg/cs/tasks 99999
refuse notify-malformed /cg/cs/a/notify_on_release x
echo 0 > /cg/cs/a/cpuset.cpus && echo 0 > /cg/cs/a/cpuset.mems
check cpus-written has_line /cg/cs/a/cpuset.cpus 0
refuse tasks-wrapping /cg/cs/a/tasks 4294967297
check tasks-wrapping-init-stays sh -c "! grep -qx 1 /cg/cs/a/tasks"
sh -c 'echo $$ > /cg/cs/a/tasks; exec sleep 1000' &
child=$!
sleep 1
check tasks-lists-child has_line /cg/cs/a/tasks $child
check procs-lists-child has_line /cg/cs/a/cgroup.procs $child
check top-drops-child sh -c "! grep -qx $child /cg/cs/tasks"
check proc-cpuset has_line /proc/$child/cpuset /a
check proc-cgroup grep -q "^[0-9]*:cpuset:/a$" /proc/$child/cgroup
check cpus-allowed-list test "$(field /proc/$child/status Cpus_allowed_list)" = 0
check mems-allowed-list test "$(field /proc/$child/status Mems_allowed_list)" = 0
# A new processor list reaches the tasks already in the cpuset.
if [ -e /sys/devices/system/cpu/cpu1 ]; then
	echo 0-1 > /cg/cs/a/cpuset.cpus
	check cpus-widen-reaches-task test "$(field /proc/$child/status Cpus_allowed_list)" = 0-1
	echo 1 > /cg/cs/a/cpuset.cpus
	check cpus-move-reaches-task test "$(field /proc/$child/status Cpus_allowed_list)" = 1
	echo 0 > /cg/cs/a/cpuset.cpus
fi
# The spreading flags reach the tasks in the cpuset (task flag 0x1000000 in
# the ninth field of their stat file).
spread() { echo $(( $(awk '{print $9}' /proc/$child/stat) & 0x1000000 )); }
echo 1 > /cg/cs/a/cpuset.memory_spread_page
check spread-page-reaches-task test "$(spread)" != 0
echo 0 > /cg/cs/a/cpuset.memory_spread_page
check spread-page-cleared test "$(spread)" = 0
if rmdir /cg/cs/a 2>/dev/null; then bad rmdir-busy removed; else ok rmdir-busy; fi
check mkdir-child mkdir /cg/cs/a/b
refuse parent-shrink-below-child /cg/cs/a/cpuset.mems ""
rmdir /cg/cs/a/b
kill $child; wait $child 2>/dev/null
check rmdir-after-exit rmdir /cg/cs/a
check rename-other-parent sh -c 'mkdir /cg/cs/x /cg/cs/y && ! mv /cg/cs/x /cg/cs/y/x 2>/dev/null && rmdir /cg/cs/x /cg/cs/y'

# Hot-plug: a cpuset whose only processor goes offline hands its tasks up.
if [ -e /sys/devices/system/cpu/cpu1/online ]; then
	mkdir /cg/cs/one
	echo 1 > /cg/cs/one/cpuset.cpus && echo 0 > /cg/cs/one/cpuset.mems
	sh -c 'echo $$ > /cg/cs/one/tasks; exec sleep 1000' &
	child=$!
	sleep 1
	check cpuset-confines test "$(field /proc/$child/status Cpus_allowed_list)" = 1
	echo 0 > /sys/devices/system/cpu/cpu1/online
	check offline-moves-tasks has_line /proc/$child/cpuset /
	check offline-empties-cpus test -z "$(cat /cg/cs/one/cpuset.cpus)"
	check moved-task-widened test "$(field /proc/$child/status Cpus_allowed_list)" != 1
	echo 1 > /sys/devices/system/cpu/cpu1/online
	kill $child; wait $child 2>/dev/null
	rmdir /cg/cs/one
fi

# The freezer stops a busy loop (its CPU time stops growing) and thaws it.
mkdir /cg/fz/f
check freezer-thawed has_line /cg/fz/f/freezer.state THAWED
refuse freezer-freezing /cg/fz/f/freezer.state FREEZING
refuse freezer-lowercase /cg/fz/f/freezer.state frozen
sh -c 'echo $$ > /cg/fz/f/tasks; while :; do :; done' &
busy=$!
sleep 1
echo FROZEN > /cg/fz/f/freezer.state 2>/dev/null
n=0
while [ "$(cat /cg/fz/f/freezer.state)" != FROZEN ] && [ $n -lt 50 ]; do sleep 1; n=$((n + 1)); done
check freezer-frozen has_line /cg/fz/f/freezer.state FROZEN
t1=$(cputime $busy); sleep 2; t2=$(cputime $busy)
check frozen-time-stops test "$t1" = "$t2"
if sh -c "echo $busy > /cg/fz/tasks" 2>/dev/null; then bad frozen-task-stays moved; else ok frozen-task-stays; fi
if sh -c 'echo $$ > /cg/fz/f/tasks' 2>/dev/null; then bad frozen-group-refuses accepted; else ok frozen-group-refuses; fi
echo THAWED > /cg/fz/f/freezer.state
check freezer-thaw has_line /cg/fz/f/freezer.state THAWED
sleep 2; t3=$(cputime $busy)
check thawed-time-grows test "$t3" -gt "$t2"
kill $busy; wait $busy 2>/dev/null
mkdir /cg/fz/e
echo FROZEN > /cg/fz/e/freezer.state
check freezer-empty-frozen has_line /cg/fz/e/freezer.state FROZEN
rmdir /cg/fz/e

# The release agent runs with the group's path once its last task leaves.
rm -f /tmp/released
echo 1 > /cg/fz/f/notify_on_release
sh -c 'echo $$ > /cg/fz/f/tasks; exit 0'
n=0
while [ ! -s /tmp/released ] && [ $n -lt 50 ]; do sleep 1; n=$((n + 1)); done
check release-agent has_line /tmp/released /f
check release-agent-read has_line /cg/fz/release_agent /bin/cg-agent
rmdir /cg/fz/f 2>/dev/null
# A group with a child is released only once that child is removed too.
rm -f /tmp/released
mkdir /cg/fz/p /cg/fz/p/c
echo 1 > /cg/fz/p/notify_on_release
sh -c 'echo $$ > /cg/fz/p/tasks; exit 0'
sleep 1
check release-waits-for-child test ! -e /tmp/released
rmdir /cg/fz/p/c
n=0
while [ ! -s /tmp/released ] && [ $n -lt 50 ]; do sleep 1; n=$((n + 1)); done
check release-after-last-child has_line /tmp/released /p
rmdir /cg/fz/p 2>/dev/null

# Device lists: the top group allows everything; a child denied /dev/null
# cannot open it.
check devices-top has_line /cg/dev/devices.list "a *:* rwm"
mkdir /cg/dev/d
refuse devices-bad-type /cg/dev/d/devices.allow "z 1:3 r"
refuse devices-bad-major /cg/dev/d/devices.allow "c x:3 r"
refuse devices-no-access /cg/dev/d/devices.allow "c 1:3"
echo a > /cg/dev/d/devices.deny
check devices-deny-all test -z "$(cat /cg/dev/d/devices.list)"
echo "c 1:5 r" > /cg/dev/d/devices.allow
echo "c 1:5 w" > /cg/dev/d/devices.allow
check devices-merge test "$(cat /cg/dev/d/devices.list)" = "c 1:5 rw"
echo "c 1:7 rw" > /cg/dev/d/devices.allow
echo "c 1:* w" > /cg/dev/d/devices.deny
echo "c 1:7 w" > /cg/dev/d/devices.deny
check devices-deny test "$(cat /cg/dev/d/devices.list | tr '\n' ';')" = "c 1:5 rw;c 1:7 r;"
mkdir /cg/dev/d/e
if sh -c 'echo "c 4:1 r" > /cg/dev/d/e/devices.allow' 2>/dev/null; then bad devices-child-beyond-parent accepted; else ok devices-child-beyond-parent; fi
rmdir /cg/dev/d/e
# A parent with every character device still cannot hand out all devices.
echo "c *:* rwm" > /cg/dev/d/devices.allow
mkdir /cg/dev/d/e
refuse devices-child-all-beyond-parent /cg/dev/d/e/devices.allow a
rmdir /cg/dev/d/e
echo "c *:* rwm" > /cg/dev/d/devices.deny
check devices-deny-wildcard test "$(cat /cg/dev/d/devices.list | tr '\n' ';')" = "c 1:5 rw;c 1:7 r;"
check devices-open-null-denied sh -c 'echo $$ > /cg/dev/d/tasks; ! cat /dev/null 2>/dev/null'
check devices-open-zero-allowed sh -c 'echo $$ > /cg/dev/d/tasks; test "$(head -c 1 /dev/zero | wc -c)" = 1'
check devices-mknod-denied sh -c 'echo $$ > /cg/dev/d/tasks; ! mknod /tmp/n c 1 3 2>/dev/null'
check devices-fifo-allowed sh -c 'echo $$ > /cg/dev/d/tasks; mknod /tmp/fifo p && rm /tmp/fifo'
check devices-outside-group sh -c 'cat /dev/null'
rmdir /cg/dev/d

# cpuacct: a busy group is charged; usage resets only to 0.
mkdir /cg/acct/b
sh -c 'echo $$ > /cg/acct/b/tasks; i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done'
u=$(cat /cg/acct/b/cpuacct.usage)
check cpuacct-charged test "$u" -gt 0
check cpuacct-top-includes test "$(cat /cg/acct/cpuacct.usage)" -ge "$u"
check cpuacct-stat grep -q "^user [0-9]*$" /cg/acct/b/cpuacct.stat
refuse cpuacct-reset-nonzero /cg/acct/b/cpuacct.usage 5
echo 0 > /cg/acct/b/cpuacct.usage
check cpuacct-reset test "$(cat /cg/acct/b/cpuacct.usage)" = 0
rmdir /cg/acct/b
# One value per present processor, however many more could be plugged in.
present=$(ls -d /sys/devices/system/cpu/cpu[0-9]* | wc -l)
check cpuacct-percpu-present test "$(wc -w < /cg/acct/cpuacct.usage_percpu)" = "$present"

# cpu shares: two busy groups pinned to one processor share it 1:2, as the
# scheduler's own accounting (cpuacct) measures it.
mkdir /cg/cpu
check mount-cpu mount -t cgroup -o cpu none /cg/cpu
mkdir /cg/cpu/g1 /cg/cpu/g2 /cg/acct/g1 /cg/acct/g2 /cg/cs/pin
echo 0 > /cg/cs/pin/cpuset.cpus && echo 0 > /cg/cs/pin/cpuset.mems
check shares-default has_line /cg/cpu/g1/cpu.shares 1024
refuse shares-root /cg/cpu/cpu.shares 2048
refuse shares-negative /cg/cpu/g1/cpu.shares -5
refuse rt-period-zero /cg/cpu/g1/cpu.rt_period_us 0
check rt-runtime-default has_line /cg/cpu/g1/cpu.rt_runtime_us 0
refuse rt-runtime-above-parent /cg/cpu/g1/cpu.rt_runtime_us 960000
# The global budget cannot fall below what a group was granted.
k=/proc/sys/kernel
echo 500000 > /cg/cpu/g1/cpu.rt_runtime_us
refuse rt-global-below-group $k/sched_rt_runtime_us 400000
check rt-global-above-group sh -c "echo 600000 > $k/sched_rt_runtime_us"
echo 950000 > $k/sched_rt_runtime_us
echo 0 > /cg/cpu/g1/cpu.rt_runtime_us
echo 1 > /cg/cpu/g2/cpu.shares
check shares-clamped-low has_line /cg/cpu/g2/cpu.shares 2
echo 1000000 > /cg/cpu/g2/cpu.shares
check shares-clamped-high has_line /cg/cpu/g2/cpu.shares 262144
echo 2048 > /cg/cpu/g2/cpu.shares
# A sleeper on processor 0 that falls behind while the groups run there.
sh -c 'echo $$ > /cg/cs/pin/tasks; exec sleep 1000' &
sleeper=$!
loops=
for g in g1 g2; do
	sh -c "echo \$\$ > /cg/cs/pin/tasks; echo \$\$ > /cg/acct/$g/tasks; echo \$\$ > /cg/cpu/$g/tasks; while :; do :; done" &
	loops="$loops $!"
done
sleep 1
echo 0 > /cg/acct/g1/cpuacct.usage
echo 0 > /cg/acct/g2/cpuacct.usage
sleep 6
check sched-debug-groups grep -q "^cfs_rq\[0\]:/g2$" /proc/sched_debug
# That queue holds the group's one busy task, of nice-0 weight, which has
# run on it.
g2q=$(sed -n '/^cfs_rq\[0\]:\/g2$/,/^$/p' /proc/sched_debug)
check sched-debug-group-count sh -c 'echo "$1" | grep -q "^  \.nr_running  *: 1$"' - "$g2q"
check sched-debug-group-load sh -c 'echo "$1" | grep -q "^  \.load  *: 1024$"' - "$g2q"
check sched-debug-group-ran sh -c 'echo "$1" | grep "^  \.exec_clock  *: " | grep -qv ": 0\.000000$"' - "$g2q"
check sched-debug-rt-groups grep -q "^rt_rq\[0\]:/g2$" /proc/sched_debug
u1=$(cat /cg/acct/g1/cpuacct.usage)
u2=$(cat /cg/acct/g2/cpuacct.usage)
kill $loops 2>/dev/null; wait $loops
# Moved into a group, it starts behind that group's queue floor like a new
# task instead of bringing the lag it gathered elsewhere.
ns() { sed -n "s/^$1 *: *//p" | tr -d ' .'; }
echo $sleeper > /cg/cpu/g1/tasks
v=$(ns se.vruntime < /proc/$sleeper/sched)
m=$(sed -n '/^cfs_rq\[0\]:\/g1$/,/^$/p' /proc/sched_debug | ns '  \.min_vruntime')
check moved-task-placed-as-new test "$v" -gt "$m"
kill $sleeper; wait $sleeper
ratio=$((u2 * 100 / (u1 + 1)))
echo "cg: shares usage $u1 $u2 ratio $ratio"
check shares-ratio test "$ratio" -ge 190 -a "$ratio" -le 210
rmdir /cg/cpu/g1 /cg/cpu/g2 /cg/acct/g1 /cg/acct/g2 /cg/cs/pin
check rmdir-cpu-groups test ! -e /cg/cpu/g1

# The scheduler's text files.
check schedstat-version has_line /proc/schedstat "version 15"
check schedstat-cpu0 grep -q "^cpu0 [0-9 ]*$" /proc/schedstat
check sched-debug-head grep -q "^Sched Debug Version: v0.09, " /proc/sched_debug
check sched-debug-cpu grep -q "^cpu#0, " /proc/sched_debug
# The reader itself runs on one of the processors listed.
check sched-debug-curr grep -q "^  \.curr->pid  *: [1-9]" /proc/sched_debug
mkdir -p /sys/kernel/debug
mount -t debugfs none /sys/kernel/debug
f=/sys/kernel/debug/sched_features
check features-read grep -q " LAST_BUDDY " $f
echo NO_LAST_BUDDY > $f
check features-clear grep -q " NO_LAST_BUDDY " $f
echo LAST_BUDDY > $f
check features-set grep -q " LAST_BUDDY " $f
refuse features-unknown $f NO_SUCH_FEATURE
sleep 1000 &
s=$!
sleep 1
echo 0 > /proc/$s/sched
check proc-sched-head grep -q "^sleep ($s, #threads: 1)$" /proc/$s/sched
check proc-sched-reset grep -q "^nr_voluntary_switches  *: *0$" /proc/$s/sched
check proc-sched-minus-one grep -q "^avg_per_cpu  *: *0.000001$" /proc/$s/sched
kill $s

echo "cg: end $pass passed, $fail failed"
reboot -f
