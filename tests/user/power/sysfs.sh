#!/bin/sh
# The power-management trees left by the in-kernel tests' own drivers:
# the cpufreq policy files driven from here, the idle states, a thermal
# zone, the power supplies, a DMA channel and a memory controller.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
ok() { echo "power: $1 ok"; }
bad() { echo "power: $1 FAILED: $2"; }
is() {
	name="$1"; file="$2"; want="$3"
	got="$(cat "$file" 2>&1)"
	if [ "$got" = "$want" ]; then ok "$name"; else bad "$name" "$file is '$got', want '$want'"; fi
}
refused() {
	name="$1"; file="$2"; value="$3"
	if printf "$value" > "$file" 2>/dev/null; then bad "$name" "write '$value' to $file accepted"; else ok "$name"; fi
}

cf=/sys/devices/system/cpu/cpu0/cpufreq
is cpufreq-driver $cf/scaling_driver ktest-freq
is cpufreq-governor $cf/scaling_governor userspace
is cpufreq-governors $cf/scaling_available_governors "ktslow userspace performance "
is cpufreq-affected $cf/affected_cpus 0
is cpufreq-related $cf/related_cpus 0
is cpufreq-latency $cf/cpuinfo_transition_latency 10000
echo 1200000 > $cf/scaling_setspeed
is cpufreq-setspeed $cf/scaling_cur_freq 1200000
# Below the minimum: the CPU goes to the minimum, the wish is kept.
echo 500000 > $cf/scaling_setspeed
is cpufreq-clamped $cf/scaling_cur_freq 800000
echo 1600000 > $cf/scaling_min_freq
is cpufreq-min-raised $cf/scaling_cur_freq 1600000
refused cpufreq-min-above-max $cf/scaling_min_freq "3000000"
refused cpufreq-unknown-governor $cf/scaling_governor "nosuch"
echo performance > $cf/scaling_governor
is cpufreq-performance $cf/scaling_cur_freq 2000000
is cpufreq-no-setspeed $cf/scaling_setspeed "<unsupported>"
refused cpufreq-setspeed-refused $cf/scaling_setspeed "1000000"
# A governor too slow for the hardware falls back to performance.
echo ktslow > $cf/scaling_governor
is cpufreq-latency-fallback $cf/scaling_governor performance
dmesg | grep -q "ktslow governor failed, too long transition latency of HW, fallback to performance governor" &&
	ok cpufreq-latency-warning || bad cpufreq-latency-warning "no warning"
echo USERSPACE > $cf/scaling_governor
is cpufreq-back-to-userspace $cf/scaling_governor userspace
[ -e /sys/devices/system/cpu/cpufreq ] && ok cpufreq-global || bad cpufreq-global missing
# A CPU taken offline loses its policy; back online it gets the governor
# it had.
c1=/sys/devices/system/cpu/cpu1
echo performance > $c1/cpufreq/scaling_governor
echo 0 > $c1/online
[ -e $c1/cpufreq ] && bad cpufreq-offline "cpu1 still has cpufreq" || ok cpufreq-offline
echo 1 > $c1/online
is cpufreq-online-governor $c1/cpufreq/scaling_governor performance
is cpufreq-online-freq $c1/cpufreq/scaling_cur_freq 2000000

ci=/sys/devices/system/cpu/cpuidle
is cpuidle-driver $ci/current_driver ktest_idle
is cpuidle-governor $ci/current_governor_ro ladder
is cpuidle-c0 /sys/devices/system/cpu/cpu0/cpuidle/state0/name C0
is cpuidle-c0-power /sys/devices/system/cpu/cpu0/cpuidle/state0/power 4294967295
is cpuidle-c1 /sys/devices/system/cpu/cpu0/cpuidle/state1/name C1
is cpuidle-c1-desc /sys/devices/system/cpu/cpu0/cpuidle/state1/desc "ktest halt"
u1="$(cat /sys/devices/system/cpu/cpu0/cpuidle/state1/usage)"
sleep 1
u2="$(cat /sys/devices/system/cpu/cpu0/cpuidle/state1/usage)"
[ "$u2" -gt "$u1" ] && ok cpuidle-halts || bad cpuidle-halts "usage $u1 then $u2"

tz=""
for z in /sys/class/thermal/thermal_zone*; do
	[ "$(cat $z/type)" = ktest-zone ] && tz=$z
done
[ -n "$tz" ] && ok thermal-zone || bad thermal-zone "no ktest-zone"
is thermal-temp $tz/temp 50000
is thermal-trip-type $tz/trip_point_0_type passive
is thermal-trip-temp $tz/trip_point_0_temp 60000
is thermal-cdev-trip $tz/cdev0_trip_point 0
[ -e $tz/passive ] && bad thermal-no-passive-file present || ok thermal-no-passive-file
refused thermal-mode-newline $tz/mode "disabled\n"
printf disabled > $tz/mode && is thermal-mode $tz/mode disabled
cd=$(readlink -f $tz/cdev0)
is thermal-cdev-type $cd/type Processor
is thermal-cdev-max $cd/max_state 3
echo 2 > $cd/cur_state
is thermal-cdev-cur $cd/cur_state 2
# Forced passive cooling on a zone without a passive trip binds the
# processor cooling devices with no trip, and unbinds them again.
hz=""
for z in /sys/class/thermal/thermal_zone*; do
	[ "$(cat $z/type)" = ktest-hot ] && hz=$z
done
is thermal-passive-none $hz/passive 0
echo 80000 > $hz/passive
is thermal-passive-set $hz/passive 80000
is thermal-passive-trip $hz/cdev1_trip_point -1
[ "$(readlink -f $hz/cdev1)" = "$cd" ] && ok thermal-passive-link || bad thermal-passive-link "$(readlink -f $hz/cdev1)"
echo 0 > $hz/passive
[ -e $hz/cdev1 ] && bad thermal-passive-unbound "cdev1 still there" || ok thermal-passive-unbound
is thermal-fan-left $hz/cdev0_trip_point 0

ps=/sys/class/power_supply
is psy-type $ps/ktest-bat/type Battery
is psy-status $ps/ktest-bat/status Charging
is psy-capacity $ps/ktest-bat/capacity 80
is psy-model $ps/ktest-bat/model_name KT-1
is psy-ac-type $ps/ktest-ac/type Mains
is psy-ac-online $ps/ktest-ac/online 1
grep -q '^POWER_SUPPLY_CAPACITY=80$' $ps/ktest-bat/uevent && ok psy-uevent || bad psy-uevent "$(cat $ps/ktest-bat/uevent)"
grep -q TEMP $ps/ktest-bat/uevent && bad psy-uevent-absent "TEMP present" || ok psy-uevent-absent

dc=/sys/class/dma/dma0chan0
[ -e $dc ] || dc=/sys/class/dma/dma0chan1
is dma-in-use $dc/in_use 1
total=0
for c in /sys/class/dma/dma0chan*; do total=$((total + $(cat $c/memcpy_count))); done
[ "$total" = 2 ] && ok dma-memcpy-count || bad dma-memcpy-count "$total"
bytes=0
for c in /sys/class/dma/dma0chan*; do bytes=$((bytes + $(cat $c/bytes_transferred))); done
[ "$bytes" = 4112 ] && ok dma-bytes || bad dma-bytes "$bytes"

mc=/sys/devices/system/edac/mc/mc2
is edac-name $mc/mc_name ktest-mc
is edac-size $mc/size_mb 3
is edac-ce $mc/ce_count 2
is edac-ue $mc/ue_count 2
[ -d $mc/csrow0 ] && [ -d $mc/csrow2 ] && [ ! -e $mc/csrow1 ] && ok edac-rows || bad edac-rows "$(ls $mc)"
is edac-label $mc/csrow2/ch0_dimm_label DIMM_A
printf DIMM_Z > $mc/csrow2/ch1_dimm_label
is edac-label-set $mc/csrow2/ch1_dimm_label DIMM_Z
is edac-scrub $mc/sdram_scrub_rate -1
printf 5000 > $mc/sdram_scrub_rate && ok edac-scrub-set || bad edac-scrub-set "5000 refused"
refused edac-scrub-too-fast $mc/sdram_scrub_rate 2000000
refused edac-scrub-garbage $mc/sdram_scrub_rate fast
echo 1 > $mc/reset_counters
is edac-reset $mc/ce_count 0
is edac-since-reset $mc/seconds_since_reset 0
[ -d /sys/devices/system/edac/mc/mc0 ] && bad edac-removed "mc0 still there" || ok edac-removed
ed=/sys/devices/system/edac/ktcache
[ -d $ed/ktcache1/ktblock1 ] && [ -d $ed/ktcache1/ktblock2 ] && [ ! -e $ed/ktcache1/ktblock0 ] && ok edac-device-blocks || bad edac-device-blocks "$(ls $ed/ktcache1)"
is edac-device-block-ce $ed/ktcache1/ktblock2/ce_count 1
is edac-device-instance-ue $ed/ktcache1/ue_count 1
is edac-device-log-ce $ed/log_ce 1
echo 7 > $ed/log_ce
is edac-device-log-ce-set $ed/log_ce 1
echo 0 > $ed/log_ce
is edac-device-log-ce-off $ed/log_ce 0
is edac-device-poll $ed/poll_msec 10
ep=/sys/devices/system/edac/pci
is edac-pci-check $ep/check_pci_errors 0
refused edac-pci-check-garbage $ep/check_pci_errors abc
is edac-pci-check-unchanged $ep/check_pci_errors 0
is edac-pci-parity $ep/pci_parity_count 0
is edac-pci-pe $ep/pci0/pe_count 1
[ -e $ep/pci0/device ] && ok edac-pci-link || bad edac-pci-link missing
pm=/sys/module/edac_core/parameters
is edac-poll-boot-param $pm/edac_mc_poll_msec 700
echo 0x200 > $pm/edac_mc_poll_msec && is edac-poll-param $pm/edac_mc_poll_msec 512
refused edac-poll-param-bad $pm/edac_mc_poll_msec "abc"
is edac-poll-param-kept $pm/edac_mc_poll_msec 512
is edac-log-ce-param $pm/edac_mc_log_ce 1
is cpufreq-debug-param /sys/module/cpufreq/parameters/debug 0
echo "power: done"
reboot -f
