#!/bin/sh
# Debian's ip against IPv4 addresses, routes, rules and route queries.
say() { echo "ip4: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

/bin/ip link set lo up
/bin/ip addr show dev lo > /tmp/lo 2>&1
cat /tmp/lo
check lo-addr "grep -q 'inet 127.0.0.1/24 scope host lo' /tmp/lo"

/bin/ip addr add 10.0.0.1/24 brd + dev lo
/bin/ip addr add 10.0.0.2/24 dev lo
/bin/ip addr add 10.5.0.1/16 dev lo label lo:five
/bin/ip addr show dev lo > /tmp/a 2>&1
cat /tmp/a
check addr-add "grep -q 'inet 10.0.0.1/24 brd 10.0.0.255 scope global lo' /tmp/a"
check addr-secondary "grep -q 'inet 10.0.0.2/24 scope global secondary lo' /tmp/a"
check addr-label "grep -q 'inet 10.5.0.1/16 scope global lo:five' /tmp/a"
check addr-dup "! /bin/ip addr add 10.0.0.1/24 dev lo 2>/tmp/err && grep -q 'File exists' /tmp/err"
check addr-bad-prefix "! /bin/ip addr add 10.9.0.1/33 dev lo 2>/dev/null && ! /bin/ip addr show dev lo | grep -q 10.9.0.1"
check addr-del-missing "! /bin/ip addr del 10.77.0.1/24 dev lo 2>/tmp/err && grep -q 'Cannot assign' /tmp/err"

/bin/ip route show table local > /tmp/rl 2>&1
cat /tmp/rl
check route-local "grep -q 'local 10.0.0.1 dev lo proto kernel scope host src 10.0.0.1' /tmp/rl"
check route-brd "grep -q 'broadcast 10.0.0.255 dev lo proto kernel scope link src 10.0.0.1' /tmp/rl"

/bin/ip route add 192.168.7.0/24 via 10.0.0.9 dev lo
/bin/ip route add 192.168.8.0/24 dev lo metric 7
/bin/ip route add unreachable 192.168.9.0/24
/bin/ip link add v0 type veth peer name v1
# A link made dormant from the start keeps the mode it was made with.
/bin/ip link add v2 mode dormant type veth peer name v3
/bin/ip link show v2 > /tmp/lm 2>&1
cat /tmp/lm
check link-add-mode "grep -q 'mode DORMANT' /tmp/lm && ! /bin/ip link show v3 | grep -q 'mode DORMANT'"
/bin/ip link del v2
/bin/ip link set v1 up
/bin/ip link set v0 up
/bin/ip addr add 10.8.0.1/24 dev v0
/bin/ip route add 172.16.0.0/12 via 10.8.0.9 table 100
/bin/ip route add 172.16.0.0/12 dev lo
/bin/ip route show > /tmp/r 2>&1
cat /tmp/r
check route-via "grep -q '192.168.7.0/24 via 10.0.0.9 dev lo' /tmp/r"
check route-metric "grep -q '192.168.8.0/24 dev lo scope link metric 7' /tmp/r"
check route-unreach "grep -q 'unreachable 192.168.9.0/24' /tmp/r"
check route-table "/bin/ip route show table 100 | grep -q '172.16.0.0/12 via 10.8.0.9 dev v0' && ! grep -q 'via 10.8.0.9' /tmp/r"
check route-bad-prefix "! /bin/ip route add 10.1.0.0/33 dev lo 2>/dev/null"
check route-host-bits "! /bin/ip route add 10.1.0.0/8 dev lo 2>/tmp/err && grep -q 'Invalid argument' /tmp/err"
check route-del-missing "! /bin/ip route del 10.99.0.0/16 2>/tmp/err && grep -q 'No such process' /tmp/err"
check route-del-table "! /bin/ip route del 10.99.0.0/16 table 4000 2>/dev/null"
check route-dup "! /bin/ip route add 192.168.8.0/24 dev lo metric 7 2>/tmp/err && grep -q 'File exists' /tmp/err"
/bin/ip route del 192.168.8.0/24 dev lo metric 7
check route-del "! /bin/ip route show | grep -q 192.168.8.0"

/bin/ip rule add from 10.5.0.0/16 table 100
/bin/ip rule show > /tmp/rules 2>&1
cat /tmp/rules
check rule-add "grep -q '^32765:	from 10.5.0.0/16 lookup 100' /tmp/rules && grep -q '^0:	from all lookup local' /tmp/rules"
/bin/ip route get 172.16.1.1 from 10.5.0.1 > /tmp/g1 2>&1
cat /tmp/g1
check route-get-rule "grep -q '172.16.1.1 from 10.5.0.1 via 10.8.0.9 dev v0' /tmp/g1"
/bin/ip route get 172.16.1.1 from 10.0.0.1 > /tmp/g3 2>&1
cat /tmp/g3
check route-get-norule "grep -q '172.16.1.1 from 10.0.0.1 dev lo' /tmp/g3"
/bin/ip route get 10.0.0.2 > /tmp/g2 2>&1
cat /tmp/g2
check route-get-local "grep -q 'local 10.0.0.2 dev lo' /tmp/g2"
check route-get-unreach "! /bin/ip route get 192.168.9.5 2>/dev/null"
check route-get-iif "! /bin/ip route get 10.0.0.2 from 10.0.0.7 iif nosuch 2>/dev/null"

check conf-dirs "[ -f /proc/sys/net/ipv4/conf/all/forwarding ] && [ -f /proc/sys/net/ipv4/conf/default/rp_filter ] && [ -f /proc/sys/net/ipv4/conf/lo/accept_redirects ]"
check conf-defaults "[ \$(cat /proc/sys/net/ipv4/conf/all/accept_redirects) = 1 ] && [ \$(cat /proc/sys/net/ipv4/conf/default/accept_source_route) = 1 ] && [ \$(cat /proc/sys/net/ipv4/conf/all/accept_source_route) = 0 ]"
echo 1 > /proc/sys/net/ipv4/conf/all/forwarding
check conf-forward "[ \$(cat /proc/sys/net/ipv4/conf/lo/forwarding) = 1 ] && [ \$(cat /proc/sys/net/ipv4/conf/default/forwarding) = 1 ] && [ \$(cat /proc/sys/net/ipv4/conf/all/accept_redirects) = 0 ]"
echo 0 > /proc/sys/net/ipv4/conf/all/forwarding
echo 1 > /proc/sys/net/ipv4/conf/default/rp_filter
check conf-default "[ \$(cat /proc/sys/net/ipv4/conf/lo/forwarding) = 0 ] && [ \$(cat /proc/sys/net/ipv4/conf/v0/rp_filter) = 0 ] && [ \$(cat /proc/sys/net/ipv4/conf/v1/rp_filter) = 1 ]"
check route-file "grep -q '^lo	0007A8C0	0900000A	0003' /proc/net/route"
# A host route, a rejecting one without a device and one with metrics; the
# header and every line are 127 characters.
/bin/ip route add 10.77.0.9 dev lo
/bin/ip route add 10.79.0.0/16 dev lo metric 3 advmss 1360 window 8000
cat /proc/net/route
check route-file-kinds "grep -q '^lo	09004D0A	00000000	0005	0	0	0	FFFFFFFF	0	0	0 ' /proc/net/route && grep -q '^\*	0009A8C0	00000000	0201	0	0	0	00FFFFFF	0	0	0 ' /proc/net/route && grep -q '^lo	00004F0A	00000000	0001	0	0	3	0000FFFF	1400	8000	0 ' /proc/net/route"
check route-file-lines "head -1 /proc/net/route | grep -q '^Iface	Destination	Gateway 	Flags	RefCnt	Use	Metric	Mask		MTU	Window	IRTT *$' && awk 'length(\$0) != 127 { bad = 1 } END { exit bad }' /proc/net/route"
/bin/ip route del 10.77.0.9 dev lo
/bin/ip route del 10.79.0.0/16 dev lo
check rt-cache-file "head -1 /proc/net/rt_cache | grep -q '^Iface	Destination	Gateway'"
# Every line, header and entries alike, is padded to 127 characters; the
# statistics give the entry count and 16 counters per processor.
/bin/ip route get 10.0.0.2 > /dev/null 2>&1 # the settings above swept the cache
check rt-cache-lines "[ \$(wc -l < /proc/net/rt_cache) -gt 1 ] && awk 'length(\$0) != 127 { bad = 1 } END { exit bad }' /proc/net/rt_cache"
check rt-cache-stat "head -1 /proc/net/stat/rt_cache | grep -q '^entries  in_hit in_slow_tot in_slow_mc' && sed -n 2p /proc/net/stat/rt_cache | awk '{ exit NF != 17 }'"
echo 0 > /proc/sys/net/ipv4/route/flush
check flush-read "! cat /proc/sys/net/ipv4/route/flush 2>/dev/null"

check eperm-addr "! /bin/asuser /bin/ip addr add 10.6.0.1/24 dev lo 2>/tmp/err && grep -q 'Operation not permitted' /tmp/err"
check eperm-route "! /bin/asuser /bin/ip route add 10.6.0.0/24 dev lo 2>/tmp/err && grep -q 'Operation not permitted' /tmp/err"
check eperm-rule "! /bin/asuser /bin/ip rule add from 10.6.0.0/16 table 5 2>/dev/null"
check user-show "/bin/asuser /bin/ip addr show dev lo | grep -q 10.0.0.1"

/bin/ip -s -s addr flush dev lo > /tmp/fl 2>&1
cat /tmp/fl
/bin/ip addr show dev lo > /tmp/a2 2>&1
cat /tmp/a2
check addr-flush "! grep -q 'inet ' /tmp/a2"
check flush-routes "! /bin/ip route show | grep -q 192.168.7.0 && ! /bin/ip route show table local | grep -q 10.0.0.1"
say done
