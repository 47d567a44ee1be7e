#!/bin/sh
# The congestion-control sysctls and CUBIC's parameters from the shell:
# the default and the lists after start-up, a new default, the allowed
# list written all or nothing, and the SYN cookie switch.
say() { echo "tcpcc: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
d=/proc/sys/net/ipv4
is() { [ "$(cat $d/$1)" = "$2" ]; }
check start-default "is tcp_congestion_control cubic"
check start-available "is tcp_available_congestion_control 'cubic reno'"
check start-allowed "is tcp_allowed_congestion_control 'cubic reno'"
check set-default "echo reno > $d/tcp_congestion_control && is tcp_congestion_control reno && is tcp_available_congestion_control 'reno cubic'"
check unknown-default "! echo vegas > $d/tcp_congestion_control 2>/dev/null && is tcp_congestion_control reno"
check allowed-write "echo cubic > $d/tcp_allowed_congestion_control && is tcp_allowed_congestion_control cubic"
check allowed-unknown "! echo 'reno vegas' > $d/tcp_allowed_congestion_control 2>/dev/null && is tcp_allowed_congestion_control cubic"
check available-read-only "! echo reno > $d/tcp_available_congestion_control 2>/dev/null && is tcp_available_congestion_control 'reno cubic'"
check back-to-cubic "echo cubic > $d/tcp_congestion_control && echo 'cubic reno' > $d/tcp_allowed_congestion_control && is tcp_allowed_congestion_control 'cubic reno'"
check syncookies "echo 1 > $d/tcp_syncookies && is tcp_syncookies 1 && echo 0 > $d/tcp_syncookies && is tcp_syncookies 0"
check max-ssthresh "is tcp_max_ssthresh 0"
check cubic-params "[ \"\$(cat /sys/module/tcp_cubic/parameters/beta)\" = 717 ] && [ \"\$(cat /sys/module/tcp_cubic/parameters/hystart_low_window)\" = 16 ]"
# Booted with thash_entries=16384: the limits that follow the table's size,
# and the memory limits that follow the memory's.
check thash-limits "is tcp_max_orphans 8192 && is tcp_max_tw_buckets 8192 && is tcp_max_syn_backlog 128"
mem_limits() {
	set -- $(cat $d/tcp_mem)
	[ $1 -eq $(($2 / 4 * 3)) ] && [ $3 -eq $(($1 * 2)) ] || return 1
	share=$(($2 * 32)); [ $share -gt 4194304 ] && share=4194304
	w=$share; [ $w -lt 65536 ] && w=65536
	r=$share; [ $r -lt 87380 ] && r=87380
	is tcp_wmem "4096	16384	$w" && is tcp_rmem "4096	87380	$r"
}
check mem-limits mem_limits
say done
reboot -f
