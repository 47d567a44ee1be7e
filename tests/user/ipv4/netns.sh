#!/bin/sh
# IPv4 between network namespaces over veth pairs with Debian's ip and
# busybox's ping (Debian's asks for an ICMP datagram socket first and
# falls back to a raw one only once a datagram protocol is registered):
# resolution through ARP, forwarding by a router namespace with the TTL
# decremented (and nothing when forwarding is off), ICMP errors limited
# per route, and a datagram larger than the link fragmented and reassembled.
ip() { /bin/ip "$@"; }
say() { echo "ipv4: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

# Namespaces B and C, served by ns_lib.sh.
. /bin/ns_lib.sh
ns_start /tmp/nsb
nsb=$ns_pid
ns_start /tmp/nsc
nsc=$ns_pid

# What ARP learns, by how it learned it (busybox's arping on a pair of
# its own): the sender of a request is STALE at the receiver, a unicast
# reply to our own request makes its sender REACHABLE, and an
# unsolicited broadcast reply (taken in under arp_accept) is STALE.
ip link add xa type veth peer name xb
ip link set xb netns $nsb
ip addr add 10.0.3.1/24 dev xa
ip link set xa up
in_ns /tmp/nsb "ip link set xb up; ip addr add 10.0.3.2/24 dev xb; ip addr add 10.0.3.3/24 dev xb"
arping -c1 -w2 -I xa 10.0.3.2 > /tmp/a1 2>&1
cat /tmp/a1
in_ns /tmp/nsb "ip neigh show dev xb" > /tmp/n0
cat /tmp/n0
check arp-request-stale "grep -q '^10.0.3.1 lladdr ..:..:..:..:..:.. STALE' /tmp/n0"
ping -c1 -W2 10.0.3.2 > /dev/null 2>&1
ip neigh show dev xa > /tmp/n0
cat /tmp/n0
check arp-reply-reachable "grep -q '^10.0.3.2 lladdr ..:..:..:..:..:.. REACHABLE' /tmp/n0"
echo 1 > /proc/sys/net/ipv4/conf/all/arp_accept
in_ns /tmp/nsb "arping -A -c1 -w1 -I xb 10.0.3.3"
ip neigh show dev xa > /tmp/n0
echo 0 > /proc/sys/net/ipv4/conf/all/arp_accept
cat /tmp/n0
check arp-broadcast-reply-stale "grep -q '^10.0.3.3 lladdr ..:..:..:..:..:.. STALE' /tmp/n0"
# A probe from address 0 for a taken address is answered (to address 0);
# arp_ignore 8 on the owner's interface answers nothing.
arping -D -c1 -w2 -I xa 10.0.3.2 > /tmp/a1 2>&1
cat /tmp/a1
check arp-probe-answered "grep -q 'Received 1 response' /tmp/a1"
in_ns /tmp/nsb "echo 8 > /proc/sys/net/ipv4/conf/xb/arp_ignore"
arping -c1 -w2 -I xa 10.0.3.2 > /tmp/a1 2>&1
cat /tmp/a1
in_ns /tmp/nsb "echo 0 > /proc/sys/net/ipv4/conf/xb/arp_ignore"
check arp-ignore-never "grep -q 'Received 0 response' /tmp/a1"
# SIOCDARP (busybox's arp -d) marks an entry failed whatever its state
# but NOARP, a fresh one in state NONE included.
ip neigh add 10.0.3.9 dev xa nud none
arp -i xa -d 10.0.3.9 > /tmp/a1 2>&1; echo "rc $?" >> /tmp/a1
ip neigh show dev xa > /tmp/n0
cat /tmp/a1 /tmp/n0
check arp-delete-none "grep -q '^rc 0' /tmp/a1 && grep -q '^10.0.3.9  *FAILED' /tmp/n0"
ip link del xa

# Short neighbour timers for the devices made from here on, so that an
# entry ages within the test.
echo 1000 > /proc/sys/net/ipv4/neigh/default/base_reachable_time_ms
echo 1 > /proc/sys/net/ipv4/neigh/default/delay_first_probe_time

# This namespace routes between B (10.0.1.0/24) and C (10.0.2.0/24).
ip link add ra type veth peer name bb
ip link add rc type veth peer name cc
ip link set bb netns $nsb
ip link set cc netns $nsc
ip addr add 10.0.1.1/24 dev ra
ip addr add 10.0.2.1/24 dev rc
ip link set ra up
ip link set rc up
in_ns /tmp/nsb "ip link set lo up; ip addr add 10.0.1.2/24 dev bb; ip link set bb up; ip route add default via 10.0.1.1"
in_ns /tmp/nsc "ip link set lo up; ip addr add 10.0.2.2/24 dev cc; ip link set cc up; ip route add default via 10.0.2.1"

ping -c3 -W2 10.0.1.2 > /tmp/p1 2>&1
cat /tmp/p1
check ping-peer "grep -q '3 packets received' /tmp/p1"
ip neigh show dev ra > /tmp/n1
cat /tmp/n1
check arp-entry "grep -q '^10.0.1.2 lladdr ..:..:..:..:..:.. ' /tmp/n1"
in_ns /tmp/nsb "ip neigh show dev bb" > /tmp/n2
check arp-entry-peer "grep -q '^10.0.1.1 lladdr ' /tmp/n2"
# Unused, the entry goes stale; traffic takes it out of that state again.
n=0
while [ $n -lt 40 ] && ! ip neigh show dev ra | grep -q '^10.0.1.2 .* STALE'; do
	sleep 0.25
	n=$((n + 1))
done
ip neigh show dev ra > /tmp/n3
cat /tmp/n3
check neigh-sysctls "[ \$(cat /proc/sys/net/ipv4/neigh/ra/base_reachable_time_ms) = 1000 ]"
check arp-stale "grep -q '^10.0.1.2 lladdr ..:..:..:..:..:.. STALE' /tmp/n3"
ping -c1 -W2 10.0.1.2 > /dev/null 2>&1
ip neigh show dev ra > /tmp/n4
cat /tmp/n4
check arp-refreshed "grep -q -E '^10.0.1.2 lladdr ..:..:..:..:..:.. (DELAY|PROBE|REACHABLE)' /tmp/n4"

echo 0 > /proc/sys/net/ipv4/ip_forward
in_ns /tmp/nsb "ping -c2 -W1 10.0.2.2" > /tmp/p2 2>&1
cat /tmp/p2
check no-forwarding "grep -q ' 0 packets received' /tmp/p2"
echo 1 > /proc/sys/net/ipv4/ip_forward
in_ns /tmp/nsb "ping -c3 -W2 10.0.2.2" > /tmp/p3 2>&1
cat /tmp/p3
check forwarded "grep -q '3 packets received' /tmp/p3"
check ttl-decremented "grep -q 'ttl=63' /tmp/p3"
fwd=$(awk '/^Ip:/ { n++; if (n == 2) print $7 }' /proc/net/snmp)
check forw-counted "[ \"$fwd\" -ge 6 ]"

# TTL 1 at the router: an echo request draws a time-exceeded error; an
# ICMP error never draws another.
in_ns /tmp/nsb "/bin/ipv4-raw ttl1 10.0.2.2 8" > /tmp/t1
in_ns /tmp/nsb "/bin/ipv4-raw ttl1 10.0.2.2 3" >> /tmp/t1
cat /tmp/t1
check ttl-expired "grep -q 'ttl1 type 8 drew 1 time-exceeded' /tmp/t1"
check no-error-about-error "grep -q 'ttl1 type 3 drew 0 time-exceeded' /tmp/t1"

# Twenty datagrams of an unknown protocol draw six protocol-unreachable
# errors at once: the rest wait for the bucket to refill.
in_ns /tmp/nsb "/bin/ipv4-raw flood 10.0.1.1" > /tmp/f1
cat /tmp/f1
check icmp-rate-limited "grep -q 'flood drew 6 errors' /tmp/f1"

# A 4000-byte echo over a 1280-byte link: fragments both ways.
ip link set ra mtu 1280
in_ns /tmp/nsb "ip link set bb mtu 1280"
before=$(awk '/^Ip:/ { n++; if (n == 2) print $16 }' /proc/net/snmp)
ping -c2 -W2 -s 4000 10.0.1.2 > /tmp/p4 2>&1
cat /tmp/p4
check fragmented "grep -q '2 packets received' /tmp/p4 && grep -q '4008 bytes from' /tmp/p4"
after=$(awk '/^Ip:/ { n++; if (n == 2) print $16 }' /proc/net/snmp)
check reassembled "[ \$((after - before)) -eq 2 ]"
check no-queues-left "grep -q '^FRAG: inuse 0 memory 0' /proc/net/sockstat"

# The listings: the cached route to the peer, and a large table read whole
# and in small pieces that stop and restart the walk between entries. With
# the peer's address resolved for good, its route's header cache is shown
# held by the neighbour and the route, and up to date.
ip neigh change 10.0.1.2 dev ra nud permanent
ping -c1 -W2 10.0.1.2 > /dev/null 2>&1
cat /proc/net/rt_cache > /tmp/c1
check rt-cache-listing "grep -q '^ra	0201000A' /tmp/c1 && [ \$(awk 'length != 127' /tmp/c1 | wc -l) -eq 0 ]"
rt_hh_fresh() { awk -F'\t' '$1 == "ra" && $2 == "0201000A" && $13 >= 2 && $14 == 1 { n++ } END { exit !n }' /tmp/c1; }
grep "^ra	0201000A" /tmp/c1
check rt-cache-hh rt_hh_fresh
i=0
while [ $i -lt 400 ]; do
	echo "route add 10.$((60 + i / 200)).$((i % 200)).0/24 dev ra"
	i=$((i + 1))
done > /tmp/routes
ip -batch /tmp/routes
cat /proc/net/route > /tmp/r1
dd if=/proc/net/route of=/tmp/r2 bs=77 2>/dev/null
check route-listing "[ \$(grep -c '^ra	00..3[CD]0A' /tmp/r1) -eq 400 ] && cmp -s /tmp/r1 /tmp/r2"
check route-lines-padded "[ \$(awk 'length != 127' /tmp/r1 | wc -l) -eq 0 ]"
sed 's/^route add/route del/' /tmp/routes > /tmp/routes.del
ip -batch /tmp/routes.del
check route-listing-emptied "! grep -q '^ra	00..3[CD]0A' /proc/net/route"

touch /tmp/nsb/quit /tmp/nsc/quit
wait $nsb
wait $nsc
say done
