#!/bin/sh
# Debian's ip against the neighbour and rule messages. IPv4 has its ARP
# table and rules; IPv6 has neither, so its changes name a family the
# kernel does not serve.
say() { echo "neigh: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

/bin/ip link set lo up
check neigh-show "[ -z \"\$(/bin/ip neigh show 2>&1)\" ]"
/bin/ip -6 neigh add fe80::9 lladdr 02:00:00:00:00:09 dev lo > /tmp/err 2>&1
cat /tmp/err
check neigh-add-nofamily "grep -q 'Address family not supported' /tmp/err"
/bin/ip -6 neigh del fe80::9 dev lo > /tmp/err 2>&1
check neigh-del-nofamily "grep -q 'Address family not supported' /tmp/err"
/bin/ip neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev nosuch > /tmp/err 2>&1
check neigh-nodev "grep -qi 'cannot find device' /tmp/err"
check ntable-show "/bin/ip ntable show 2>&1 | grep -q arp_cache"
/bin/ip -6 rule show > /tmp/err 2>&1
cat /tmp/err
check rule-show-nofamily "grep -q 'Address family not supported' /tmp/err"
/bin/ip -6 rule add pref 100 table 5 > /tmp/err 2>&1
check rule-add-nofamily "grep -q 'Address family not supported' /tmp/err"
# /proc/net/arp read whole and in pieces smaller than a line: the same
# lines, entries of this namespace's table first, then the proxies.
/bin/ip link add nka type veth peer name nkb
/bin/ip link set nka up
i=1
while [ $i -le 12 ]; do
	/bin/ip neigh add 10.0.0.$i lladdr 02:00:00:00:00:$i dev nka nud permanent
	i=$((i + 1))
done
/bin/ip neigh add proxy 10.9.9.9 dev nka
cat /proc/net/arp > /tmp/arp.whole
dd if=/proc/net/arp of=/tmp/arp.pieces bs=7 2>/dev/null
check arp-lines "[ \$(wc -l < /tmp/arp.whole) -eq 14 ]"
check arp-pieces "cmp -s /tmp/arp.whole /tmp/arp.pieces"
check arp-entry "grep -q '^10.0.0.12 .*02:00:00:00:00:12 .*nka' /tmp/arp.whole"
check arp-proxy-last "tail -n 1 /tmp/arp.whole | grep -q '^10.9.9.9 '"
# The entries come from the table's own cache.
check arp-cache-slab "[ \$(awk '\$1 == \"arp_cache\" { print \$2 }' /proc/slabinfo) -ge 12 ]"
/bin/ip neigh add 10.0.0.1 lladdr 02:00:00:00:00:01 dev nka nud permanent > /tmp/err 2>&1
check neigh-add-excl "grep -q 'File exists' /tmp/err"
/bin/ip neigh del 10.0.0.2 dev nka
check neigh-del-failed "/bin/ip neigh show 10.0.0.2 dev nka | grep -q FAILED"
# A device's set changed over netlink shows in its sysctl directory,
# which has none of the table-wide files.
/bin/ip ntable change name arp_cache dev nka base_reachable 60000
check ntable-set-dev "[ \$(cat /proc/sys/net/ipv4/neigh/nka/base_reachable_time) = 60 ]"
check neigh-dev-dir "[ ! -e /proc/sys/net/ipv4/neigh/nka/gc_interval ] && [ -e /proc/sys/net/ipv4/neigh/default/gc_thresh3 ]"
# Dumps of many buffers (so that some stop within a chain): every entry once, every parameter set
# once and the table's own message once.
i=1
while [ $i -le 900 ]; do
	echo "neigh add 10.1.$((i / 100)).$((i % 100)) lladdr 02:00:00:00:01:01 dev nka nud permanent"
	i=$((i + 1))
done > /tmp/batch
i=1
while [ $i -le 12 ]; do
	echo "link add nv$i type veth peer name nw$i"
	i=$((i + 1))
done >> /tmp/batch
/bin/ip -batch /tmp/batch
/bin/ip neigh show dev nka | grep '^10\.1\.' > /tmp/dump
check neigh-dump-resume "[ \$(wc -l < /tmp/dump) -eq 900 ] && [ \$(sort -u /tmp/dump | wc -l) -eq 900 ]"
/bin/ip ntable show > /tmp/ntable
sets=$(ls /proc/sys/net/ipv4/neigh | grep -vc '^default$')
check ntable-dump-resume "[ \$(grep -c thresh1 /tmp/ntable) -eq 1 ] && [ \$(grep -c '^ *dev ' /tmp/ntable) -eq \$sets ]"
grep -c '^ *dev ' /tmp/ntable
echo "sets $sets"
i=1
while [ $i -le 12 ]; do
	/bin/ip link del nv$i
	i=$((i + 1))
done
/bin/ip link del nka
check arp-gone "[ \$(wc -l < /proc/net/arp) -eq 1 ]"
say done
