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
echo "ipv4: done"
reboot -f
