#!/bin/sh
# Debian's ip against the kernel's links: listing, changing, monitoring.
say() { echo "iproute: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

/bin/ip link > /tmp/list 2>&1
cat /tmp/list
check link-list "grep -q '^1: lo: <LOOPBACK> mtu 16436 .*state DOWN' /tmp/list"
check link-ether "grep -q 'link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00' /tmp/list"

/bin/ip link set lo up
/bin/ip link show lo > /tmp/up 2>&1
cat /tmp/up
check link-up "grep -q '^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 16436' /tmp/up"
/bin/ip link set dev lo mtu 9000
check link-mtu "/bin/ip link show lo | grep -q 'mtu 9000'"
/bin/ip link set lo down
check link-down "/bin/ip link show lo | grep -q '<LOOPBACK> mtu 9000'"
check link-nodev "! /bin/ip link show nosuch 2>/tmp/err && grep -q 'does not exist' /tmp/err"
check link-stats "/bin/ip -s link show lo | grep -q 'RX:.*bytes.*packets'"
# No link kind of that name: nothing is created; lo was not made by a kind.
check link-add-unknown "! /bin/ip link add kt0 type nosuchkind 2>/tmp/err && grep -q 'not supported' /tmp/err && ! /bin/ip link show kt0 2>/dev/null"
check link-del-nokind "! /bin/ip link del lo 2>/tmp/err && grep -q 'not supported' /tmp/err && /bin/ip link show lo >/dev/null"
# A kind's devices without names are named by its template; a change by
# index renames and sets the queue length; deleting one end through the
# kind takes the pair.
check link-add-template "/bin/ip link add type veth && /bin/ip link show veth0 >/dev/null && /bin/ip link show veth1 >/dev/null"
/bin/ip link set veth0 txqueuelen 77
/bin/ip link set veth0 name kq0
/bin/ip link show kq0 > /tmp/kq 2>&1
cat /tmp/kq
check link-rename-qlen "grep -q '^[0-9]*: kq0: .* qlen 77' /tmp/kq && ! /bin/ip link show veth0 2>/dev/null"
check link-del-kind "/bin/ip link del kq0 && ! /bin/ip link show veth1 2>/dev/null && ! /bin/ip link show kq0 2>/dev/null"

# Another process watches the group; toggle until it has seen both.
/bin/ip monitor link > /tmp/mon 2>&1 &
mon=$!
i=0
while [ $i -lt 200 ]; do
	/bin/ip link set lo up
	/bin/ip link set lo down
	if grep -q 'lo: <LOOPBACK,UP,LOWER_UP>' /tmp/mon && grep -q 'lo: <LOOPBACK> mtu' /tmp/mon; then break; fi
	i=$((i + 1))
done
kill $mon
cat /tmp/mon | head -4
check monitor "grep -q 'lo: <LOOPBACK,UP,LOWER_UP>' /tmp/mon"

check proc-dev "grep -q '^ *lo:' /proc/net/dev"
/usr/sbin/genl ctrl list > /tmp/genl 2>&1
cat /tmp/genl
check genl-list "grep -q 'Name: nlctrl' /tmp/genl && grep -q 'ID: 0x10 ' /tmp/genl && grep -q 'ID-0x10  name: notify' /tmp/genl"
check genl-get "/usr/sbin/genl ctrl get name nlctrl | grep -q 'Name: nlctrl'"
check genl-unknown "! /usr/sbin/genl ctrl get name nosuch 2>/dev/null"
# Queueing disciplines: lo has none of its own until one is added.
check tc-empty "[ -z \"$(/sbin/tc qdisc show dev lo)\" ]"
check link-noqueue "/bin/ip link show lo | grep -q 'qdisc noqueue'"
/sbin/tc qdisc add dev lo root handle 1: pfifo limit 100
/sbin/tc qdisc show dev lo > /tmp/tc 2>&1
cat /tmp/tc
check tc-add "grep -q '^qdisc pfifo 1: root refcnt 2 limit 100p' /tmp/tc"
check tc-exclusive "! /sbin/tc qdisc add dev lo root pfifo 2>/dev/null"
/sbin/tc qdisc replace dev lo root bfifo limit 3000
check tc-replace "/sbin/tc qdisc show dev lo | grep -q '^qdisc bfifo 8001: root refcnt 2 limit 3000b'"
/sbin/tc -s qdisc show dev lo > /tmp/tcs 2>&1
cat /tmp/tcs
check tc-stats "grep -q 'Sent 0 bytes 0 pkt (dropped 0, overlimits 0 requeues 0)' /tmp/tcs"
check tc-unknown "! /sbin/tc qdisc replace dev lo root nosuchkind 2>/dev/null"
/sbin/tc qdisc del dev lo root
check tc-del "[ -z \"$(/sbin/tc qdisc show dev lo)\" ]"
say done
