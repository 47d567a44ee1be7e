#!/bin/sh
# Queueing: a rule on INPUT queues echo requests; with no queue handler
# they are dropped, with the test handler (module nf_queue_test) each is
# given back with the verdict set in its parameter, accept or drop, and
# counted there.
ip() { /bin/ip "$@"; }
say() { echo "nfq: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nsb
ip link add qa type veth peer name qb
ip link set qb netns $ns_pid
ip addr add 10.0.5.1/24 dev qa
ip link set qa up
in_ns /tmp/nsb "ip link set lo up; ip addr add 10.0.5.2/24 dev qb; ip link set qb up"

pings() { in_ns /tmp/nsb "ping -c$1 -W1 10.0.5.1" > /tmp/p 2>&1; grep -q "$1 packets received" /tmp/p; }
none() { in_ns /tmp/nsb "ping -c$1 -W1 10.0.5.1" > /tmp/p 2>&1; cat /tmp/p; grep -q ' 0 packets received' /tmp/p; }
par=/sys/module/nf_queue_test/parameters

check before-rule "pings 1"
iptctl queue-ping INPUT
check no-handler-drops "none 2"
check proc-none "grep -q '^ 2 NONE\$' /proc/net/netfilter/nf_queue"

insmod /lib/modules/nf_queue_test.ko
check handler-listed "grep -q '^ 2 nf_queue_test\$' /proc/net/netfilter/nf_queue"
check handler-accepts "pings 2"
check accepts-counted "[ \$(cat $par/accepted) = 2 ] && [ \$(cat $par/dropped) = 0 ]"
echo 0 > $par/verdict
check handler-drops "none 2"
check drops-counted "[ \$(cat $par/dropped) = 2 ]"
echo 1 > $par/verdict
check accepts-again "pings 1"
rmmod nf_queue_test
check handler-gone "grep -q '^ 2 NONE\$' /proc/net/netfilter/nf_queue"
check dropped-again "none 1"
iptctl flush
check flushed-passes "pings 1"
touch /tmp/nsb/quit
say done
