#!/bin/sh
# Debian's ping (iputils): over loopback and across a veth pair into
# another namespace, also bound to a device by name. It asks for an ICMP
# datagram socket first and takes a raw one when the family has none.
say() { echo "ipv4: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
/bin/ip link set lo up
/bin/ping -c3 -W2 127.0.0.1 > /tmp/p1 2>&1
cat /tmp/p1
check debian-ping-lo "grep -q '3 packets transmitted, 3 received' /tmp/p1"
. /bin/ns_lib.sh
ns_single
/bin/ip link add va type veth peer name vb
/bin/ip link set vb netns $ns
/bin/ip addr add 10.0.1.1/24 dev va
/bin/ip link set va up
in_ns "/bin/ip link set lo up; /bin/ip addr add 10.0.1.2/24 dev vb; /bin/ip link set vb up"
/bin/ping -c3 -W2 10.0.1.2 > /tmp/p2 2>&1
cat /tmp/p2
check debian-ping-peer "grep -q '3 packets transmitted, 3 received' /tmp/p2 && grep -q 'ttl=64' /tmp/p2"
# Bound to the device by name: through va the peer answers, through lo
# it is not reached.
/bin/ping -c2 -W2 -I va 10.0.1.2 > /tmp/p3 2>&1
cat /tmp/p3
check debian-ping-dev "grep -q '2 packets transmitted, 2 received' /tmp/p3"
/bin/ping -c1 -W1 -I lo 10.0.1.2 > /tmp/p4 2>&1
cat /tmp/p4
check debian-ping-other-dev "grep -q '1 packets transmitted, 0 received' /tmp/p4"
touch /tmp/ns/quit
wait $ns
say done
