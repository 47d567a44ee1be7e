#!/bin/sh
# UDP between two network namespaces over a veth pair, with Debian's socat
# as the peer at both ends: an echo server and its clients, many clients on
# one server socket, the receiver's counters against what was sent, and a
# connected socket told ECONNREFUSED by the far namespace's ICMP.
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
reply=$(echo hello-udp | socat -T 5 - UDP4-SENDTO:10.9.0.2:7000)
check echo "[ \"$reply\" = hello-udp ]"

# Many clients at once on the one server socket, each answered with its own line.
i=0
while [ $i -lt 12 ]; do
	( echo "client-$i" | socat -T 8 - UDP4-SENDTO:10.9.0.2:7000 > /tmp/reply.$i ) &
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

# Nothing listens on 7999 there: ICMP port unreachable comes back.
check refused-across "/bin/udp-test refused 10.9.0.2 7999 | grep -q 'refused ok'"

touch /tmp/nsb/quit
ip link del va
say done
