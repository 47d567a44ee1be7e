#!/bin/sh
# TCP transfers through the lossy wire (tests/user/net/lossy_relay.c): each
# finishes with every byte in order, the retransmission and SACK counters
# move, and CUBIC and Reno (chosen per socket with TCP_CONGESTION or for
# the system with the sysctl) both recover.
say() { echo "lossy-tcp: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
. /bin/lossy_lib.sh

# counter <file> <block> <name>: a counter of the sender's namespace.
counter() {
	in_ns /tmp/nsa "cat $1" | awk -v b="$2:" -v n="$3" '
		$1 == b && !names { for (i = 2; i <= NF; i++) col[$i] = i; names = 1; next }
		$1 == b && names { print $col[n]; exit }'
}
# sum <block> <names...>: the counters of /proc/net/netstat added up.
sum() {
	b=$1
	shift
	t=0
	for n in "$@"; do
		v=$(counter /proc/net/netstat $b $n)
		t=$((t + ${v:-0}))
	done
	echo $t
}
sack_sum() {
	sum TcpExt TCPSackRecovery TCPSACKReneging TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv TCPDSACKOfoRecv \
		TCPSackShifted TCPSackMerged
}
recovery_sum() { sum TcpExt TCPRenoRecovery TCPSackRecovery TCPFastRetrans TCPTimeouts TCPLoss; }

# xfer <name> <bytes> <client algorithm or ""> : one transfer A -> B.
xfer() {
	name=$1
	in_ns /tmp/nsb "/bin/tcp_xfer server 5001 > /tmp/srv.$name 2>&1 &" >/dev/null
	while ! grep -q listening /tmp/srv.$name 2>/dev/null; do sleep 0.05; done
	in_ns /tmp/nsa "/bin/tcp_xfer client 10.0.9.2 5001 $2 $3" > /tmp/cli.$name 2>&1
	while ! grep -q 'xfer: received' /tmp/srv.$name 2>/dev/null; do sleep 0.1; done
	cat /tmp/cli.$name /tmp/srv.$name
	sent=$(awk '/xfer: sent/ { print $3 " " $4 }' /tmp/cli.$name)
	got=$(awk '/xfer: received/ { print $3 " " $4 }' /tmp/srv.$name)
	[ -n "$sent" ] && [ "$sent" = "$got" ] && [ "${sent%% *}" = "$2" ]
}

# A clean wire first: no retransmissions.
wire_up -s 3
r0=$(counter /proc/net/snmp Tcp RetransSegs)
check clean-transfer "xfer clean 1000000 ''"
check clean-no-retransmissions "[ \$(counter /proc/net/snmp Tcp RetransSegs) -eq $r0 ]"
check default-cubic "grep -q 'xfer: sent .* cubic' /tmp/cli.clean"
wire_down

# 1% and 5% loss with duplication, reordering, delay and bursts, under
# each algorithm.
for rate in 10 50; do
	for how in cubic reno sysctl-reno; do
		name=$how.$rate
		case $how in
		cubic) algo=cubic ;;
		reno) algo=reno ;;
		sysctl-reno) algo= ; echo reno > /proc/sys/net/ipv4/tcp_congestion_control ;;
		esac
		wire_up -s $rate -d $rate -u 10 -r 20 -l 20 -t 20 -b 5 -n 3
		r0=$(counter /proc/net/snmp Tcp RetransSegs)
		s0=$(sack_sum)
		k0=$(sum TcpExt TCPSackRecovery)
		f0=$(sum TcpExt TCPFastRetrans)
		v0=$(recovery_sum)
		check transfer-$name "xfer $name 1000000 '$algo'"
		want=${algo:-reno}
		check algorithm-$name "grep -q 'xfer: sent .* $want\$' /tmp/cli.$name"
		check retransmitted-$name "[ \$(counter /proc/net/snmp Tcp RetransSegs) -gt $r0 ]"
		check recovery-counted-$name "[ \$(recovery_sum) -gt $v0 ]"
		check sack-counted-$name "[ \$(sack_sum) -gt $s0 ]"
		check sack-recovery-$name "[ \$(sum TcpExt TCPSackRecovery) -gt $k0 ]"
		check fast-retransmitted-$name "[ \$(sum TcpExt TCPFastRetrans) -gt $f0 ]"
		wire_down
		check wire-dropped-$name "[ \$(field dropped 1) -gt 0 ] && [ \$(field duplicated 1) -gt 0 ]"
		echo cubic > /proc/sys/net/ipv4/tcp_congestion_control
	done
done

# Without SACK the sender recovers from duplicate ACKs alone.
echo 0 > /proc/sys/net/ipv4/tcp_sack
wire_up -s 50 -d 50 -u 10 -r 20 -l 20 -t 20 -b 5 -n 3
k0=$(sum TcpExt TCPSackRecovery)
v0=$(sum TcpExt TCPRenoRecovery TCPTimeouts)
check transfer-nosack "xfer nosack 1000000 ''"
check reno-recovery-nosack "[ \$(sum TcpExt TCPRenoRecovery TCPTimeouts) -gt $v0 ]"
check no-sack-recovery-nosack "[ \$(sum TcpExt TCPSackRecovery) -eq $k0 ]"
wire_down
echo 1 > /proc/sys/net/ipv4/tcp_sack

touch /tmp/nsa/quit /tmp/nsb/quit
wait $nsa
wait $nsb
say done
