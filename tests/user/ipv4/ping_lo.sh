#!/bin/sh
# Busybox ping over loopback: echo requests answered by the kernel's ICMP,
# and the counters of /proc/net/snmp moving with them.
say() { echo "ipv4: $*"; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up
ip addr add 127.0.0.1/8 dev lo 2>/dev/null
before=$(awk '/^Icmp:/ { n++; if (n == 2) print $2 }' /proc/net/snmp)
if ping -c3 127.0.0.1 > /tmp/ping.out 2>&1; then say "ping lo ok"; else say "ping lo FAILED"; cat /tmp/ping.out; fi
grep -q "3 packets received" /tmp/ping.out && say "three replies"
after=$(awk '/^Icmp:/ { n++; if (n == 2) print $2 }' /proc/net/snmp)
# Each request and each reply is received once on lo.
[ "$((after - before))" -ge 6 ] && say "snmp InMsgs moved"
grep -q "^RAW: inuse 0" /proc/net/sockstat && say "raw sockets released"
# Settings refuse values outside their range and keep the old value.
d=/proc/sys/net/ipv4
tab=$(printf '\t')
for row in "ip_local_port_range|40000 30000|32768${tab}61000" "ip_local_port_range|0 100|32768${tab}61000" \
	"tcp_retries1|256|3"; do
	name=${row%%|*}; rest=${row#*|}; val=${rest%%|*}; want=${rest#*|}
	if echo "$val" > $d/$name 2>/dev/null; then say "sysctl $name '$val' accepted FAILED"
	elif [ "$(cat $d/$name)" = "$want" ]; then say "sysctl $name refuses '$val'"
	else say "sysctl $name changed to '$(cat $d/$name)' FAILED"; fi
done
# Forwarding off shows as 2; MaxConn as -1.
awk '/^Ip:/ { n++; if (n == 2 && $2 == 2) print "ipv4: snmp forwarding 2" }
     /^Tcp:/ { t++; if (t == 2 && $5 == -1) print "ipv4: snmp maxconn -1" }' /proc/net/snmp
echo "ipv4: done"
reboot -f
