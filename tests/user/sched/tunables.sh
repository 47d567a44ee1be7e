#!/bin/sh
# The scheduler's settings through busybox: the sysctl defaults, the
# granularities scaled by the processors online (and rescaled when one
# goes and comes back), range checks (the real-time budget's too), the
# feature mask, the load average and the power-savings files of the
# processor class.
pass=0
fail=0
ok() { echo "st: $1 ok"; pass=$((pass + 1)); }
bad() { echo "st: $1 FAILED: $2"; fail=$((fail + 1)); }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$*"; fi; }
is() { name=$1 file=$2 want=$3; got=$(cat "$file" 2>&1); if [ "$got" = "$want" ]; then ok "$name"; else bad "$name" "$file is '$got', not '$want'"; fi; }
refuse() {
	name=$1 file=$2 value=$3
	before=$(cat "$file" 2>/dev/null)
	if sh -c "echo '$value' > '$file'" 2>/dev/null; then
		bad "$name" "'$value' accepted by $file"
	elif [ "$(cat "$file" 2>/dev/null)" != "$before" ]; then
		bad "$name" "$file changed"
	else
		ok "$name"
	fi
}
# 1 + log2 of the processors online, counting at most 8.
factor() { case $1 in 1) echo 1 ;; 2|3) echo 2 ;; [4-7]) echo 3 ;; *) echo 4 ;; esac; }
online() { grep -c "^processor" /proc/cpuinfo; }
# smt when a core has several threads, mc when a package has several cores
# but is not the whole machine.
factor_topology() {
	sib=$(sed -n 's/^siblings[[:space:]]*: //p' /proc/cpuinfo | head -1)
	cores=$(sed -n 's/^cpu cores[[:space:]]*: //p' /proc/cpuinfo | head -1)
	if [ -n "$sib" ] && [ -n "$cores" ] && [ "$sib" -gt "$cores" ]; then echo smt
	elif [ -n "$sib" ] && [ "$sib" -gt 1 ] && [ "$sib" -lt "$n" ]; then echo mc
	else echo flat; fi
}
scaled() {
	f=$(factor "$2")
	is "$1-latency" $k/sched_latency_ns $((f * 100000000))
	is "$1-min-granularity" $k/sched_min_granularity_ns $((f * 20000000))
	is "$1-wakeup-granularity" $k/sched_wakeup_granularity_ns $((f * 5000000))
	is "$1-shares-ratelimit" $k/sched_shares_ratelimit $((f * 250000))
}

mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
k=/proc/sys/kernel
n=$(online)
echo "st: $n processors"

# An idle machine's ticks go to the idle column (user_hz ticks).
idle0=$(awk '/^cpu /{print $5}' /proc/stat)
sleep 2
idle1=$(awk '/^cpu /{print $5}' /proc/stat)
check idle-ticks [ $((idle1 - idle0)) -ge $((n * 100)) ]

scaled boot "$n"
is child-runs-first $k/sched_child_runs_first 1
is shares-thresh $k/sched_shares_thresh 4
is features $k/sched_features 15834234
is migration-cost $k/sched_migration_cost 500000
is nr-migrate $k/sched_nr_migrate 32
is time-avg $k/sched_time_avg 1000
is timer-migration $k/timer_migration 1
is rt-period $k/sched_rt_period_us 1000000
is rt-runtime $k/sched_rt_runtime_us 950000
is compat-yield $k/sched_compat_yield 0

refuse latency-below-range $k/sched_latency_ns 50000
refuse latency-above-range $k/sched_latency_ns 1000000001
refuse min-granularity-below-range $k/sched_min_granularity_ns 99999
refuse wakeup-granularity-negative $k/sched_wakeup_granularity_ns -1
refuse timer-migration-two $k/timer_migration 2
refuse shares-thresh-negative $k/sched_shares_thresh -1
refuse time-avg-zero $k/sched_time_avg 0
# The real-time budget must fit its period; -1 lifts the limit, and a
# refused write keeps both settings.
refuse rt-runtime-above-period $k/sched_rt_runtime_us 1000001
refuse rt-period-zero $k/sched_rt_period_us 0
refuse rt-period-below-runtime $k/sched_rt_period_us 900000
echo -1 > $k/sched_rt_runtime_us
is rt-runtime-unlimited $k/sched_rt_runtime_us -1
echo 500000 > $k/sched_rt_period_us
is rt-period-short-when-unlimited $k/sched_rt_period_us 500000
refuse rt-runtime-above-short-period $k/sched_rt_runtime_us 600000
echo 1000000 > $k/sched_rt_period_us
echo 950000 > $k/sched_rt_runtime_us
is rt-runtime-restored $k/sched_rt_runtime_us 950000
echo 150000000 > $k/sched_latency_ns
is latency-written $k/sched_latency_ns 150000000

# A processor going and coming back rescales from the normalized values
# (going, its run queue leaves while it still counts as online).
if [ -e /sys/devices/system/cpu/cpu1/online ]; then
	echo 0 > /sys/devices/system/cpu/cpu1/online
	check offline-rescaled [ "$(cat $k/sched_latency_ns)" != 150000000 ]
	echo 150000000 > $k/sched_latency_ns
	echo 1 > /sys/devices/system/cpu/cpu1/online
	scaled online "$n"
fi

# Three busy loops pull the 1-minute average a third of the way or more
# towards 3 (about 30 s, six samples), never past it. On a loaded host the
# guest's ticks come late and in bursts, so the average is watched until it
# gets there rather than read once after a fixed time.
pids=
for i in 1 2 3; do (while :; do :; done) & pids="$pids $!"; done
waited=0
load=0
while [ "$waited" -lt 180 ]; do
	sleep 1
	waited=$((waited + 1))
	load=$(cut -d' ' -f1 /proc/loadavg)
	[ "${load%%.*}" -ge 1 ] && break
done
kill $pids
check loadavg-rises [ "${load%%.*}" -ge 1 -a "${load%%.*}" -lt 3 ]

# Processor 0's levels, lowest first, as "NAME=flags" words.
levels() {
	out=
	for d in $k/sched_domain/cpu0/domain*; do out="$out $(cat $d/name)=$(cat $d/flags)"; done
	echo $out
}
# Without power savings the top two levels prefer siblings (0x1000); the
# thread level shares processor power (0xaf).
case $(factor_topology) in
	smt) want_levels="SIBLING=175 MC=4655 CPU=4143" ;;
	mc) want_levels="MC=4655 CPU=4143" ;;
	*) want_levels= ;;
esac
if [ -n "$want_levels" ]; then
	l=$(levels)
	if [ "$l" = "$want_levels" ]; then ok levels; else bad levels "'$l', not '$want_levels'"; fi
fi

# The power-savings files exist only where the topology has the level; a
# new level rebuilds the domains with the flags it asks for.
c=/sys/devices/system/cpu
if [ -e $c/sched_mc_power_savings ]; then
	is mc-default $c/sched_mc_power_savings 0
	refuse mc-three $c/sched_mc_power_savings 3
	refuse mc-text $c/sched_mc_power_savings x
	echo 2 > $c/sched_mc_power_savings
	is mc-two $c/sched_mc_power_savings 2
	l=$(levels)
	want=$(echo "$want_levels" | sed 's/MC=4655/MC=559/; s/CPU=4143/CPU=303/')
	if [ "$l" = "$want" ]; then ok mc-two-flags; else bad mc-two-flags "'$l', not '$want'"; fi
	echo 0 > $c/sched_mc_power_savings
	is mc-back $c/sched_mc_power_savings 0
	l=$(levels)
	if [ "$l" = "$want_levels" ]; then ok mc-back-flags; else bad mc-back-flags "'$l', not '$want_levels'"; fi
else
	echo "st: no sched_mc_power_savings"
fi
if [ -e $c/sched_smt_power_savings ]; then
	is smt-default $c/sched_smt_power_savings 0
	refuse smt-three $c/sched_smt_power_savings 3
	echo 1 > $c/sched_smt_power_savings
	is smt-one $c/sched_smt_power_savings 1
	l=$(levels)
	want=$(echo "$want_levels" | sed 's/MC=4655/MC=815/; s/CPU=4143/CPU=303/')
	if [ "$l" = "$want" ]; then ok smt-one-flags; else bad smt-one-flags "'$l', not '$want'"; fi
	echo 0 > $c/sched_smt_power_savings
else
	echo "st: no sched_smt_power_savings"
fi

echo "st: end $pass passed, $fail failed"
reboot -f
