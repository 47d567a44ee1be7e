#!/bin/sh
# Debian's iperf3, over a veth pair into another namespace and over
# loopback: one server serving test after test (it listens anew on its
# port after each one, over the time-wait sockets the last test left), four
# parallel streams each time, every socket freed with its memory given back.
ip() { /bin/ip "$@"; }
say() { echo "iperf3: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

mount -t proc proc /proc 2>/dev/null
ip link set lo up
. /bin/ns_lib.sh
ns_single
ip link add va type veth peer name vb
ip link set vb netns $ns
ip addr add 10.9.0.1/24 dev va
ip link set va up
in_ns "ip link set lo up; ip addr add 10.9.0.2/24 dev vb; ip link set vb up"
in_ns "iperf3 -s -D -p 5201 --logfile /tmp/iperf3-server"

# listens <where> <address:port in /proc/net/tcp>: the server listens
# (again: after each test it closes its listener and opens a new one).
listens() {
	for i in $(seq 100); do
		$1 "grep -q ' $2 00000000:0000 0A ' /proc/net/tcp" && return 0
		sleep 0.05
	done
	return 1
}
here() { eval "$*"; }
# parallel <name> <address> <port> <where> <listening entry>: four
# streams, again and again.
runs=6
parallel() {
	ok=0
	for i in $(seq $runs); do
		listens $4 $5
		iperf3 -c $2 -p $3 -t 3 -P 4 > /tmp/iperf-$1-$i 2>&1
		if grep -q 'SUM.*receiver' /tmp/iperf-$1-$i; then
			ok=$((ok + 1))
		else
			cat /tmp/iperf-$1-$i
		fi
	done
	say "$1: $ok of $runs runs"
	check $1-runs "[ $ok = $runs ]"
}
parallel veth-parallel 10.9.0.2 5201 in_ns 00000000:1451
iperf3 -s -D -B 127.0.0.1 -p 5202 --logfile /tmp/iperf3-lo-server
parallel lo-parallel 127.0.0.1 5202 here 0100007F:1452
check server-stays "in_ns 'pidof iperf3 >/dev/null'"
in_ns "cat /tmp/iperf3-server" | grep -i 'error\|unable' && say "server-log FAILED"
touch /tmp/ns/quit
wait $ns
say done
