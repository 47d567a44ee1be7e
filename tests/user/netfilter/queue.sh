#!/bin/sh
# Queueing: a rule on INPUT queues echo requests; with no queue handler
# they are dropped, with the test handler (module nf_queue_test) each is
# given back with the verdict set in its parameter, accept or drop, and
# counted there. Offloaded packets are queued as their segments.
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
# Offloaded TCP over lo is queued segment by segment, none above the MTU
# (a small MTU lets the sender build packets of many segments).
ip link set lo mtu 1500
iptctl queue-tcp OUTPUT 5001
dd if=/dev/urandom of=/tmp/big bs=1024 count=512 2>/dev/null
socat -u TCP-LISTEN:5001,reuseaddr CREATE:/tmp/got &
sleep 0.5
socat -u OPEN:/tmp/big TCP:127.0.0.1:5001
sleep 1
check tcp-data-intact "cmp -s /tmp/big /tmp/got"
check gso-queued-as-segments "[ \$(cat $par/largest) -le \$(cat /sys/class/net/lo/mtu) ]"
cat $par/largest
ip link set lo mtu 16436
iptctl queue-ping INPUT
rmmod nf_queue_test
check handler-gone "grep -q '^ 2 NONE\$' /proc/net/netfilter/nf_queue"
check dropped-again "none 1"
iptctl flush
check flushed-passes "pings 1"
touch /tmp/nsb/quit
say done
