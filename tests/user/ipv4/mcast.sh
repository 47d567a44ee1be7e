#!/bin/sh
# Multicast between network namespaces over veth pairs and a bridge, with
# Debian's ip, brctl and tcpdump: a sender, two receivers that joined and
# one that did not; include and exclude source filters; the groups in
# /proc/net/igmp; the reports on the wire as tcpdump decodes them; queries
# of each version and the fall-back they cause; malformed IGMP dropped and
# counted (tests/user/ipv4/mcast.c does the socket work).
ip() { /bin/ip "$@"; }
brctl() { /sbin/brctl "$@"; }
say() { echo "mcast: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
settles() { i=0; while ! eval "$1" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; eval "$1"; }
listening() { i=0; while [ ! -s "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
for n in s r1 r2 r3; do
	ns_start /tmp/$n
	eval pid_$n=\$ns_pid
done
in_ns() {
	ns_n=$1
	shift
	ns_run /tmp/$ns_n "$@"
}

# The options and their refusals, on a device of this namespace.
ip link add oa type veth peer name ob
ip addr add 10.8.0.1/24 dev oa
ip link set oa up
ip link set ob up
ip route add 224.0.0.0/4 dev oa
/bin/mcast opts oa > /tmp/opts 2>&1
cat /tmp/opts
check opts "grep -q 'vt: end [0-9]* passed, 0 failed' /tmp/opts"
ip link del oa

brctl addbr br0
brctl setfd br0 0
i=1
for n in s r1 r2 r3; do
	ip link add p$n type veth peer name h$n
	eval ip link set h$n netns \$pid_$n
	ip link set p$n up
	brctl addif br0 p$n
	in_ns $n "ip link set lo up; ip addr add 10.9.0.$i/24 dev h$n; ip link set h$n up; ip route add 224.0.0.0/4 dev h$n"
	i=$((i + 1))
done
in_ns s "ip addr add 10.9.0.9/24 dev hs"
ip link set br0 up
state() { cat /sys/class/net/$1/brport/state; }
check bridge-forwarding "settles '[ \$(state ps)\$(state pr1)\$(state pr2)\$(state pr3) = 3333 ]'"

# Every report the receivers send, decoded.
/usr/bin/tcpdump -Z root -i br0 -n -vv -l igmp > /tmp/cap 2>/tmp/caperr &
cap=$!
listening /tmp/caperr

# A plain join in r1 and r2, nothing in r3.
in_ns r1 "/bin/mcast recv hr1 224.1.1.1 join 6 > /tmp/r1/got &"
in_ns r2 "/bin/mcast recv hr2 224.1.1.1 join 6 > /tmp/r2/got &"
in_ns r3 "/bin/mcast recv hr3 224.1.1.1 none 6 > /tmp/r3/got &"
check joined-listed "settles 'in_ns r1 cat /proc/net/igmp | grep -q \"010101E0     1 \"' && in_ns r2 cat /proc/net/igmp | grep -q 010101E0"
in_ns r1 cat /proc/net/igmp
check not-joined-unlisted "! in_ns r3 cat /proc/net/igmp | grep -q 010101E0"
check all-hosts-listed "in_ns r3 cat /proc/net/igmp | grep -q '010000E0     1 0:00000000'"
in_ns s "/bin/mcast send 10.9.0.1 224.1.1.1 5"
settles '[ -s /tmp/r1/got ] && [ -s /tmp/r2/got ] && [ -s /tmp/r3/got ]'
cat /tmp/r1/got /tmp/r2/got /tmp/r3/got
check member-r1-got "grep -q 'from 10.9.0.1 5' /tmp/r1/got"
check member-r2-got "grep -q 'from 10.9.0.1 5' /tmp/r2/got"
check non-member-nothing "grep -q 'nothing' /tmp/r3/got"
check left-unlisted "settles '! in_ns r1 cat /proc/net/igmp | grep -q 010101E0'"
check report-join "settles 'grep -q \"gaddr 224.1.1.1 to_ex\" /tmp/cap'"
check report-leave "settles 'grep -q \"gaddr 224.1.1.1 to_in\" /tmp/cap'"
check report-v3-destination "grep -q '> 224.0.0.22: igmp v3 report' /tmp/cap"
check report-router-alert "grep -q 'options (RA)' /tmp/cap"

# Source filters: r1 takes only 10.9.0.1, r2 everything but 10.9.0.1.
in_ns r1 "/bin/mcast recv hr1 224.1.1.2 include 10.9.0.1 6 > /tmp/r1/got &"
in_ns r2 "/bin/mcast recv hr2 224.1.1.2 exclude 10.9.0.1 6 > /tmp/r2/got &"
check filters-listed "settles 'in_ns r1 cat /proc/net/mcfilter | grep -q \"0xe0010102 0x0a090001      1      0\"' && settles 'in_ns r2 cat /proc/net/mcfilter | grep -q \"0xe0010102 0x0a090001      0      1\"'"
# A plain member beside r1's include filter, once that filter is on the
# wire: the interface takes every source, the filtering socket still only
# its own.
settles 'grep -q "gaddr 224.1.1.2 allow" /tmp/cap'
in_ns r1 "/bin/mcast recv hr1 224.1.1.2 join 5 > /tmp/r1/all &"
settles 'in_ns r1 cat /proc/net/igmp | grep -q "020101E0     2 "'
in_ns s "/bin/mcast send 10.9.0.1 224.1.1.2 4; /bin/mcast send 10.9.0.9 224.1.1.2 3"
settles '[ -s /tmp/r1/got ] && [ -s /tmp/r2/got ] && [ -s /tmp/r1/all ]'
cat /tmp/r1/got /tmp/r2/got
check include-wanted "grep -q 'from 10.9.0.1 4' /tmp/r1/got"
check include-others-dropped "! grep -q 'from 10.9.0.9' /tmp/r1/got"
check plain-member-beside-filter "grep -q 'from 10.9.0.9 3' /tmp/r1/all && grep -q 'from 10.9.0.1 4' /tmp/r1/all"
check exclude-others "grep -q 'from 10.9.0.9 3' /tmp/r2/got"
check exclude-blocked-dropped "! grep -q 'from 10.9.0.1' /tmp/r2/got"
check report-include-source "grep -q 'gaddr 224.1.1.2 allow { 10.9.0.1 }' /tmp/cap && grep -q 'gaddr 224.1.1.2 to_in { 10.9.0.1 }' /tmp/cap"
check report-exclude-source "grep -q 'gaddr 224.1.1.2 block { 10.9.0.1 }' /tmp/cap && grep -q 'gaddr 224.1.1.2 to_ex { 10.9.0.1 }' /tmp/cap"

# A general version 3 query: a current-state report from each member.
in_ns r1 "/bin/mcast recv hr1 224.1.1.3 join 5 > /tmp/r1/got &"
settles 'in_ns r1 cat /proc/net/igmp | grep -q 030101E0'
in_ns s "/bin/mcast igmp 224.0.0.1 v3query"
check v3-query-answered "settles 'grep -q \"gaddr 224.1.1.3 is_ex\" /tmp/cap'"

# Malformed IGMP: dropped and counted; a 10-byte query changes nothing.
disc() { in_ns r1 cat /proc/net/snmp | awk '/^Ip:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "InDiscards") c = i; h = 1 } else print $c }'; }
before=$(disc)
in_ns s "/bin/mcast igmp 224.0.0.1 short; /bin/mcast igmp 224.0.0.1 badsum; /bin/mcast igmp 224.0.0.1 q10"
sleep 1
after=$(disc)
say "discards $before -> $after"
check malformed-counted "[ \$((after - before)) -ge 2 ]"
check ten-byte-ignored "in_ns r1 cat /proc/net/igmp | grep -q 'hr1.*V3'"

# An older querier: version 2, then version 1, and the reports follow.
in_ns s "/bin/mcast igmp 224.0.0.1 v2query"
check v2-fallback "settles 'in_ns r1 cat /proc/net/igmp | grep -q \"hr1.*V2\"'"
in_ns r2 "/bin/mcast recv hr2 224.2.2.2 join 4 > /tmp/r2/got &"
check v2-report "settles 'grep -q \"> 224.2.2.2: igmp v2 report 224.2.2.2\" /tmp/cap'"
# Reported once, with the unsolicited repeats still to come.
check v2-timer-reporter "in_ns r2 cat /proc/net/igmp | grep -q '020202E0     1 1:[0-9A-F]*[[:space:]]*1\$'"
check v2-leave "settles 'grep -q \"> 224.0.0.2: igmp leave 224.2.2.2\" /tmp/cap'"
in_ns s "/bin/mcast igmp 224.0.0.1 v1query"
check v1-fallback "settles 'in_ns r2 cat /proc/net/igmp | grep -q \"hr2.*V1\"'"
in_ns r2 "/bin/mcast recv hr2 224.3.3.3 join 2 > /tmp/r2/got &"
check v1-report "settles 'grep -q \"> 224.3.3.3: igmp v1 report 224.3.3.3\" /tmp/cap'"
sleep 3
check v1-no-leave "! grep -q 'igmp leave 224.3.3.3' /tmp/cap"
cat /tmp/cap

# Over UDP with Debian's socat: the two that joined (by interface address)
# get the datagram, the one that did not join gets nothing.
in_ns r1 "socat -u -T 10 UDP4-RECV:5004,ip-add-membership=224.4.4.4:10.9.0.2 OPEN:/tmp/r1/udp,creat,append > /tmp/r1/socat.log 2>&1 &"
in_ns r2 "socat -u -T 10 UDP4-RECV:5004,ip-add-membership=224.4.4.4:10.9.0.3 OPEN:/tmp/r2/udp,creat,append > /tmp/r2/socat.log 2>&1 &"
in_ns r3 "socat -u -T 10 UDP4-RECV:5004 OPEN:/tmp/r3/udp,creat,append > /tmp/r3/socat.log 2>&1 &"
settles 'in_ns r1 cat /proc/net/igmp | grep -q 040404E0 && in_ns r2 cat /proc/net/igmp | grep -q 040404E0'
sleep 1
in_ns s "echo udp-group-data | socat -u - UDP4-DATAGRAM:224.4.4.4:5004"
check udp-members "settles 'grep -q udp-group-data /tmp/r1/udp 2>/dev/null && grep -q udp-group-data /tmp/r2/udp 2>/dev/null'"
check udp-non-member "! grep -q udp-group-data /tmp/r3/udp 2>/dev/null"
cat /tmp/r1/socat.log /tmp/r3/socat.log

# Two UDP sockets on one port in one namespace: the one that asked for
# 10.9.0.1 alone gets nothing from 10.9.0.9, though the plain member beside
# it makes the interface take both senders' datagrams.
in_ns r1 "/bin/mcast udp hr1 224.5.5.5 5005 include 10.9.0.1 5 > /tmp/r1/udp-inc &"
in_ns r1 "/bin/mcast udp hr1 224.5.5.5 5005 join 5 > /tmp/r1/udp-all &"
settles 'in_ns r1 cat /proc/net/igmp | grep -q "050505E0     2 "'
in_ns s "echo from-one | socat -u - UDP4-DATAGRAM:224.5.5.5:5005,bind=10.9.0.1; echo from-nine | socat -u - UDP4-DATAGRAM:224.5.5.5:5005,bind=10.9.0.9"
settles '[ -s /tmp/r1/udp-inc ] && [ -s /tmp/r1/udp-all ]'
cat /tmp/r1/udp-inc /tmp/r1/udp-all
check udp-plain-beside-include "grep -q 'from 10.9.0.1 1' /tmp/r1/udp-all && grep -q 'from 10.9.0.9 1' /tmp/r1/udp-all"
check udp-include-wanted "grep -q 'from 10.9.0.1 1' /tmp/r1/udp-inc"
check udp-include-others-dropped "! grep -q 'from 10.9.0.9' /tmp/r1/udp-inc"

sleep 3
check filters-released "! in_ns r1 cat /proc/net/mcfilter | grep -q 0xe0 && ! in_ns r2 cat /proc/net/mcfilter | grep -q 0xe0"
kill $cap
wait $cap 2>/dev/null
for n in s r1 r2 r3; do touch /tmp/$n/quit; done
wait
say done
