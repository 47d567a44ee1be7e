#!/bin/sh
# Address translation through a router namespace: a private client
# (10.0.1.2) reaches a server (192.168.5.2) that has no route back to it
# through SNAT to the router's address, and sees only that address; an
# ICMP error about a translated flow finds its way back to the client;
# DNAT forwards a port of the router to a server behind it. Rules come
# from iptctl; socat is the peer on both ends.
ip() { /bin/ip "$@"; }
say() { echo "nat: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nsa
nsa=$ns_pid
ns_start /tmp/nss
nss=$ns_pid

ip link add ra type veth peer name aa
ip link add rs type veth peer name ss
ip link set aa netns $nsa
ip link set ss netns $nss
ip addr add 10.0.1.1/24 dev ra
ip addr add 192.168.5.1/24 dev rs
ip link set ra up
ip link set rs up
in_ns /tmp/nsa "ip link set lo up; ip addr add 10.0.1.2/24 dev aa; ip link set aa up; ip route add default via 10.0.1.1"
# The server knows nothing of 10.0.1.0/24.
in_ns /tmp/nss "ip link set lo up; ip addr add 192.168.5.2/24 dev ss; ip link set ss up"
echo 1 > /proc/sys/net/ipv4/ip_forward

# Without translation the server cannot answer.
in_ns /tmp/nsa "ping -c1 -W1 192.168.5.2" > /tmp/p 2>&1
check no-route-back "! grep -q 'bytes from' /tmp/p"

check snat-installed "iptctl snat 192.168.5.1"
in_ns /tmp/nsa "ping -c2 -W2 192.168.5.2" > /tmp/p 2>&1
cat /tmp/p
check snat-ping "grep -q '2 packets received' /tmp/p"

# TCP: the server answers with the peer address it saw.
in_ns /tmp/nss "socat TCP-LISTEN:7000,reuseaddr SYSTEM:'echo peer=\$SOCAT_PEERADDR; cat > /tmp/got' & sleep 0.5"
in_ns /tmp/nsa "echo hello | socat -t3 - TCP:192.168.5.2:7000" > /tmp/o 2>&1
cat /tmp/o
check snat-peer-sees-router "grep -q '^peer=192.168.5.1\$' /tmp/o"
check snat-data "in_ns /tmp/nss 'cat /tmp/got' | grep -q hello"
cat /proc/net/nf_conntrack > /tmp/c; cat /tmp/c
check snat-entry "grep -q 'tcp      6 [0-9]* [A-Z_]* src=10.0.1.2 dst=192.168.5.2 sport=[0-9]* dport=7000 src=192.168.5.2 dst=192.168.5.1 sport=7000 dport=[0-9]* \[ASSURED\]' /tmp/c"

# UDP to a closed port: the server's port unreachable is about the
# translated flow; the router restores both the outer destination and
# the quoted source, and the client takes it as a valid error.
unreach() { awk '/^Icmp:/ { n++; if (n == 2) print $4 }' /proc/net/snmp; }
icmp_err() { awk '/^Icmp:/ { n++; if (n == 2) print $3 }' /proc/net/snmp; }
u0=$(in_ns /tmp/nsa "unreach() { awk '/^Icmp:/ { n++; if (n == 2) print \$4 }' /proc/net/snmp; }; unreach")
in_ns /tmp/nsa "echo x | socat -u - UDP-SENDTO:192.168.5.2:6000,sourceport=4500; sleep 1"
u1=$(in_ns /tmp/nsa "unreach() { awk '/^Icmp:/ { n++; if (n == 2) print \$4 }' /proc/net/snmp; }; unreach")
check icmp-error-translated "[ \$((u1 - u0)) -ge 1 ]"
# A connected socket takes the error only when the quoted packet is the
# one it sent, from its own address and port.
in_ns /tmp/nsa "echo x | socat -T2 - UDP:192.168.5.2:6001,sourceport=4501" > /tmp/o 2>&1
cat /tmp/o
check icmp-error-quoted-restored "grep -q 'Connection refused' /tmp/o"

# A second client port from the same host keeps the router's address.
in_ns /tmp/nss "socat TCP-LISTEN:7002,reuseaddr SYSTEM:'echo peer=\$SOCAT_PEERADDR' & sleep 0.5"
in_ns /tmp/nsa "echo again | socat -t3 - TCP:192.168.5.2:7002,sourceport=700" > /tmp/o 2>&1
cat /tmp/o
check snat-low-port "grep -q '^peer=192.168.5.1:' /tmp/o || grep -q '^peer=192.168.5.1\$' /tmp/o"
grep 'dport=7002' /proc/net/nf_conntrack

# DNAT: port 8080 of the router goes to 10.0.1.2:7001; the outside
# server-side host connects to the router and reaches the private one.
check dnat-installed "iptctl dnat 192.168.5.1 10.0.1.2 7001"
in_ns /tmp/nsa "socat TCP-LISTEN:7001,reuseaddr,fork SYSTEM:'echo private=\$SOCAT_SOCKADDR port=\$SOCAT_SOCKPORT from=\$SOCAT_PEERADDR' & sleep 0.5"
in_ns /tmp/nss "ip route add 10.0.1.0/24 via 192.168.5.1; echo hi | socat -t3 - TCP:192.168.5.1:8080" > /tmp/o 2>&1
cat /tmp/o
check dnat-forwarded "grep -q '^private=10.0.1.2 port=7001 from=192.168.5.2\$' /tmp/o"
cat /proc/net/nf_conntrack > /tmp/c; cat /tmp/c
check dnat-entry "grep -q 'src=192.168.5.2 dst=192.168.5.1 sport=[0-9]* dport=8080 src=10.0.1.2 dst=192.168.5.2 sport=7001 dport=[0-9]*' /tmp/c"

# Malformed target data: two ranges are refused and the table stays.
iptctl snat 192.168.5.1 2 > /tmp/r 2>&1
check bad-range-count "grep -q 'replace failed: -22' /tmp/r && dmesg | grep -q 'SNAT: multiple ranges no longer supported'"
in_ns /tmp/nss "echo hi | socat -t3 - TCP:192.168.5.1:8080" > /tmp/o 2>&1
check dnat-still-works "grep -q '^private=10.0.1.2 port=7001' /tmp/o"

# A server on the router itself, reached through DNAT to the router's
# other address, learns the address its client originally aimed at.
iptctl dnat 192.168.5.1 10.0.1.1 7003
origdst 7003 > /tmp/o 2>&1 &
sleep 0.5
in_ns /tmp/nss "echo hi | socat -T2 - TCP:192.168.5.1:8081" > /dev/null 2>&1
sleep 0.5
cat /tmp/o
check origdst "grep -q '^origdst: family 2 dst 192.168.5.1:8081\$' /tmp/o"
check origdst-short "grep -q '^origdst: short -22\$' /tmp/o"
check origdst-udp "grep -q '^origdst: udp -92\$' /tmp/o"

# A transparent socket sending from a foreign address: its connection
# attempt, translated on OUTPUT, is routed from that address as its own
# and leaves (its entry is confirmed), though no reply can come back.
ip route add 10.0.9.0/24 dev rs
iptctl dnat-out 10.0.9.9 192.168.5.2 7000
socat -T2 - TCP:10.0.9.9:7100,bind=10.99.0.1,transparent,connect-timeout=2 < /dev/null > /tmp/o 2>&1 &
sleep 1
cat /proc/net/nf_conntrack > /tmp/c; grep 10.99 /tmp/c; cat /tmp/o
check transparent-rerouted "grep -q 'src=10.99.0.1 dst=10.0.9.9 sport=[0-9]* dport=7100 \[UNREPLIED\] src=192.168.5.2 dst=10.99.0.1 sport=7000' /tmp/c"

touch /tmp/nsa/quit /tmp/nss/quit
say done
