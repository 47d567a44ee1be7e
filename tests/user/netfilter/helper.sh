#!/bin/sh
# A connection helper (the test module nf_helper_test, port 2121) between
# two namespaces over veth: a client announces on its control connection
# where it waits, "PORT 10,0,2,1,11,184" (port 3000); both namespaces then
# hold an expectation for the server's connection back, the connection
# back is made from it (related to the control connection, counted as
# expect_new), a second announcement on one connection replaces the
# first (one per connection), an expectation nobody uses times out, and
# unloading the helper takes the pending ones with it.
ip() { /bin/ip "$@"; }
say() { echo "help: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nss

ip link add ca type veth peer name sb
ip link set sb netns $ns_pid
ip addr add 10.0.2.1/24 dev ca
ip link set ca up
in_ns /tmp/nss "ip link set lo up; ip addr add 10.0.2.2/24 dev sb; ip link set sb up"

# The sum over processors of a column of the statistics file (from 1:
# 14 expect_new, 16 expect_delete); the counters are in hex.
stat_col() {
	sc_file=$1; sc_col=$2; sc_sum=0
	tail -n +2 $sc_file > /tmp/st
	while read -r line; do
		set -- $line
		eval sc_v=\${$sc_col}
		sc_sum=$((sc_sum + 0x$sc_v))
	done < /tmp/st
	echo $sc_sum
}
expect_new() { stat_col $1 14; }
exp() { cat /proc/net/nf_conntrack_expect; }

insmod /lib/modules/nf_helper_test.ko
check loaded "grep -q '^nf_helper_test ' /proc/modules"
check expect-empty "[ -z \"\$(exp)\" ]"

# The server side reads control connections and keeps them open.
in_ns /tmp/nss "socat -u TCP-LISTEN:2121,reuseaddr,fork OPEN:/tmp/ctl,creat,append & sleep 0.5"
# The client waits for data on port 3000, then opens a control connection
# and announces it.
socat -u TCP-LISTEN:3000,reuseaddr CREATE:/tmp/data &
( printf 'PORT 10,0,2,1,11,184\r\n'; sleep 3 ) | socat -u - TCP:10.0.2.2:2121 &
sleep 1
exp > /tmp/e; cat /tmp/e
check expect-listed "grep -q '^[0-9]* l3proto = 2 proto=6 src=10.0.2.2 dst=10.0.2.1 sport=0 dport=3000 \$' /tmp/e && [ \$(grep -c . /tmp/e) = 1 ]"
in_ns /tmp/nss "cat /proc/net/nf_conntrack_expect" > /tmp/es; cat /tmp/es
check expect-both-sides "grep -q 'l3proto = 2 proto=6 src=10.0.2.2 dst=10.0.2.1 sport=0 dport=3000' /tmp/es"

before=$(expect_new /proc/net/stat/nf_conntrack)
in_ns /tmp/nss "echo payload | socat -u - TCP:10.0.2.1:3000"
sleep 0.5
after=$(expect_new /proc/net/stat/nf_conntrack)
check related-counted "[ \$after = \$((before + 1)) ]"
check related-data "[ \"\$(cat /tmp/data)\" = payload ]"
check related-logged "dmesg | grep -q 'nf_helper_test: related flow 10.0.2.2 -> 10.0.2.1:3000 of master port 2121\$'"
check expect-consumed "[ -z \"\$(exp)\" ]"
cat /proc/net/nf_conntrack
check related-entry "grep -q 'src=10.0.2.2 dst=10.0.2.1 sport=[0-9]* dport=3000 ' /proc/net/nf_conntrack"

# A connection to a port nobody announced is new, not related.
socat -u TCP-LISTEN:3100,reuseaddr CREATE:/tmp/other &
sleep 0.3
before=$(expect_new /proc/net/stat/nf_conntrack)
in_ns /tmp/nss "echo x | socat -u - TCP:10.0.2.1:3100"
sleep 0.3
check unrelated-not-counted "[ \$(expect_new /proc/net/stat/nf_conntrack) = \$before ]"

# One expectation per control connection: the second announcement (3002)
# takes the place of the first (3001). Nobody connects: it lives 8 s.
deleted=$(stat_col /proc/net/stat/nf_conntrack 16)
( printf 'PORT 10,0,2,1,11,185\r\n'; sleep 1; printf 'PORT 10,0,2,1,11,186\r\n'; sleep 12 ) |
	socat -u - TCP:10.0.2.2:2121 &
sleep 2
exp > /tmp/e; cat /tmp/e
check second-replaces-first "grep -q 'dport=3002 \$' /tmp/e && [ \$(grep -c . /tmp/e) = 1 ]"
sleep 8
check expect-timed-out "[ -z \"\$(exp)\" ]"
check expect-deleted "[ \$(stat_col /proc/net/stat/nf_conntrack 16) = \$((deleted + 2)) ]"

# An expectation goes with its master: once the control connection has
# closed and its entry ended (time-wait of 1 s here), long before the
# expectation's own 8 s, even while a related connection it made still
# holds the master entry.
tw=/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_time_wait
old_tw=$(cat $tw)
echo 1 > $tw
in_ns /tmp/nss "echo 1 > $tw"
socat -u TCP-LISTEN:3005,reuseaddr CREATE:/tmp/data5 &
sleep 0.3
( printf 'PORT 10,0,2,1,11,189\r\n'; sleep 1; printf 'PORT 10,0,2,1,11,190\r\n'; sleep 1 ) |
	socat -u - TCP:10.0.2.2:2121 &
sleep 0.5
in_ns /tmp/nss "(echo data; sleep 6) | socat -u - TCP:10.0.2.1:3005 > /dev/null 2>&1 &"
sleep 1
check pending-with-master "exp | grep -q 'dport=3006 '"
sleep 3
cat /proc/net/nf_conntrack
check child-holds-master "grep -q 'ESTABLISHED src=10.0.2.2 dst=10.0.2.1 sport=[0-9]* dport=3005 ' /proc/net/nf_conntrack"
check master-gone-removes-expect "! exp | grep -q 'dport=3006 '"
echo $old_tw > $tw
in_ns /tmp/nss "echo $old_tw > $tw"

# A pending expectation goes with its helper.
( printf 'PORT 10,0,2,1,11,187\r\n'; sleep 3 ) | socat -u - TCP:10.0.2.2:2121 &
sleep 1
check pending-before-unload "exp | grep -q 'dport=3003 '"
rmmod nf_helper_test
check unloaded "! grep -q '^nf_helper_test ' /proc/modules"
check unload-removes-expect "[ -z \"\$(exp)\" ]"
in_ns /tmp/nss "cat /proc/net/nf_conntrack_expect" > /tmp/es
check unload-removes-expect-all-ns "[ ! -s /tmp/es ]"
sleep 3
touch /tmp/nss/quit
say done
