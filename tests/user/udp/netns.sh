#!/bin/sh
# UDP between two network namespaces over a veth pair, with Debian's socat
# as the peer at both ends: an echo server and its clients, many clients on
# one server socket, the receiver's counters against what was sent, and a
# connected socket told ECONNREFUSED by the far namespace's ICMP, and
# Debian's iperf3 in UDP mode with its loss against the kernel's counters.
ip() { /bin/ip "$@"; }
say() { echo "udp: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nsb
nsb=$ns_pid
udp_in() { awk '/^Udp:/ { n++; if (n == 2) print $2 }' "$1"; }

ip link add va type veth peer name vb
ip link set vb netns $nsb
ip addr add 10.9.0.1/24 dev va
ip link set va up
in_ns /tmp/nsb "ip link set lo up; ip addr add 10.9.0.2/24 dev vb; ip link set vb up"

# An echo server in the other namespace: socat forks a child per peer.
in_ns /tmp/nsb "cat /proc/net/snmp > /tmp/nsb/snmp0; socat UDP4-RECVFROM:7000,fork EXEC:/bin/cat > /tmp/nsb/socat.log 2>&1 &"
sleep 1
reply=$(echo hello-udp | socat -t 5 -T 5 - UDP4-SENDTO:10.9.0.2:7000)
check echo "[ \"$reply\" = hello-udp ]"

# Many clients at once on the one server socket, each answered with its own line.
# The server takes them one at a time (a fork and an exec each), so the last
# is answered seconds after it sent: a client waits for its answer as long as
# it waits for anything (-t as -T; socat's own wait after its input ends is
# half a second).
i=0
while [ $i -lt 12 ]; do
	( echo "client-$i" | socat -t 8 -T 8 - UDP4-SENDTO:10.9.0.2:7000 > /tmp/reply.$i ) &
	i=$((i + 1))
done
wait_clients() { j=0; while [ $j -lt 200 ]; do n=0; for f in /tmp/reply.*; do [ -s $f ] && n=$((n + 1)); done; [ $n -ge 12 ] && return 0; sleep 0.1; j=$((j + 1)); done; return 1; }
wait_clients
all_right() { i=0; while [ $i -lt 12 ]; do grep -qx "client-$i" /tmp/reply.$i || return 1; i=$((i + 1)); done; }
check many-clients "all_right"

# The server's counters: every datagram sent to it was received.
in_ns /tmp/nsb "cat /proc/net/snmp > /tmp/nsb/snmp1"
got=$(( $(udp_in /tmp/nsb/snmp1) - $(udp_in /tmp/nsb/snmp0) ))
check counters "[ $got -ge 13 ]"
say "server InDatagrams +$got"
check listing "in_ns /tmp/nsb cat /proc/net/udp | grep -q ':1B58 '"

# iperf3 in UDP mode between the namespaces. At a fixed low rate nothing
# is lost and the server's InDatagrams moved by what the receiver counted
# (plus iperf3's few control datagrams). Unlimited, into a receive buffer
# of about one datagram, about half is lost: what the receiver says it
# lost was dropped at the socket and counted as InErrors (RcvbufErrors
# among them), and no more was dropped than was sent and not received.
udp_field() { awk -v f="$2" '/^Udp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) c[$i] = i; else print $c[f] }' "$1"; }
# iperf_run PORT ARGS...: each run on a port of its own, so that the last
# run's server cannot still hold it; the client starts once the server
# listens.
iperf_run() {
	port=$1
	shift
	in_ns /tmp/nsb "cat /proc/net/snmp > /tmp/nsb/snmp-a"
	in_ns /tmp/nsb "iperf3 -s -1 -D -p $port"
	hex=$(printf '%04X' $port)
	for i in $(seq 50); do
		in_ns /tmp/nsb "grep -q ' 00000000:$hex 00000000:0000 0A ' /proc/net/tcp" && break
		sleep 0.1
	done
	iperf3 -c 10.9.0.2 -p $port -u -l 1000 "$@" > /tmp/iperf-u 2>&1
	cat /tmp/iperf-u
	sleep 0.5
	in_ns /tmp/nsb "cat /proc/net/snmp > /tmp/nsb/snmp-b"
	# ... lost/total (percent) receiver|sender
	r_total=$(sed -n 's|.* \([0-9]*\)/\([0-9]*\) (.*receiver|\2|p' /tmp/iperf-u | tail -1)
	r_lost=$(sed -n 's|.* \([0-9]*\)/\([0-9]*\) (.*receiver|\1|p' /tmp/iperf-u | tail -1)
	s_total=$(sed -n 's|.* \([0-9]*\)/\([0-9]*\) (.*sender|\2|p' /tmp/iperf-u | tail -1)
	in_d=$(( $(udp_field /tmp/nsb/snmp-b InDatagrams) - $(udp_field /tmp/nsb/snmp-a InDatagrams) ))
	drops=$(( $(udp_field /tmp/nsb/snmp-b RcvbufErrors) - $(udp_field /tmp/nsb/snmp-a RcvbufErrors) ))
	errs=$(( $(udp_field /tmp/nsb/snmp-b InErrors) - $(udp_field /tmp/nsb/snmp-a InErrors) ))
	got=$(( ${r_total:-0} - ${r_lost:-0} ))
	say "iperf3 $*: sent ${s_total:-?}, receiver ${r_lost:-?} lost of ${r_total:-?}; server InDatagrams +$in_d RcvbufErrors +$drops InErrors +$errs"
}
iperf_run 5201 -b 1M -t 3
check iperf3-udp-runs "[ -n \"$r_total\" ] && [ -n \"$s_total\" ] && [ \"$r_total\" -gt 300 ]"
check iperf3-udp-no-loss "[ \"$r_lost\" = 0 ] && [ $drops = 0 ] && [ $errs = 0 ]"
check iperf3-udp-counters "[ $in_d -ge $got ] && [ $in_d -le $((got + 8)) ]"
iperf_run 5202 -b 0 -w 1K -t 2
check iperf3-udp-flood-runs "[ -n \"$r_total\" ] && [ -n \"$s_total\" ] && [ \"$r_total\" -gt 300 ]"
check iperf3-udp-loss-counted "[ -n \"$r_lost\" ] && [ $r_lost -gt 0 ] && [ $errs -ge $r_lost ] && [ $errs -le $((s_total - got)) ] && [ $drops -le $errs ]"
check iperf3-udp-flood-counters "[ $in_d -ge $got ] && [ $in_d -le $((got + 8)) ]"

# Nothing listens on 7999 there: ICMP port unreachable comes back.
check refused-across "/bin/udp-test refused 10.9.0.2 7999 | grep -q 'refused ok'"

touch /tmp/nsb/quit
ip link del va
say done
