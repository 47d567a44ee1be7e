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
/bin/ip link del nka
check arp-gone "[ \$(wc -l < /proc/net/arp) -eq 1 ]"
say done
