#!/bin/sh
# Debian's tc against the kernel's disciplines, classes, filters and statistics.
say() { echo "tc: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

/bin/ip link set lo up
/sbin/tc qdisc add dev lo root mq > /tmp/err 2>&1
cat /tmp/err
check mq-single-queue "grep -q 'Operation not supported' /tmp/err"
/sbin/tc qdisc add dev lo root handle 1: est 1sec 8sec pfifo limit 30
/sbin/tc -s qdisc show dev lo > /tmp/s 2>&1
cat /tmp/s
check stats "grep -q '^qdisc pfifo 1: root refcnt 2 limit 30p' /tmp/s && grep -q 'Sent 0 bytes 0 pkt (dropped 0, overlimits 0 requeues 0)' /tmp/s"
check stats-backlog "grep -q 'backlog 0b 0p requeues 0' /tmp/s"
check class-none "[ -z \"\$(/sbin/tc class show dev lo)\" ]"
/sbin/tc filter add dev lo parent 1: protocol all prio 10 cgroup > /tmp/err 2>&1
cat /tmp/err
check filter-classless "grep -q 'Invalid argument' /tmp/err"
check filter-none "[ -z \"\$(/sbin/tc filter show dev lo)\" ]"
/sbin/tc qdisc replace dev lo root handle 2: stab overhead 24 mtu 2048 bfifo limit 4000
/sbin/tc -d qdisc show dev lo > /tmp/d 2>&1
cat /tmp/d
check stab "grep -q 'bfifo 2: root' /tmp/d && grep -q 'overhead 24' /tmp/d"
# Frames are counted at the size the table gives them: 60 + 24 bytes.
/bin/sendframes 88b5 3
/sbin/tc -s qdisc show dev lo > /tmp/s 2>&1
cat /tmp/s
check stab-sent "grep -q 'Sent 252 bytes 3 pkt' /tmp/s"
# A change swaps the table in: the next frames count 60 + 40 bytes.
/sbin/tc qdisc change dev lo root handle 2: stab overhead 40 mtu 2048 bfifo limit 4000
/sbin/tc -d qdisc show dev lo > /tmp/d 2>&1
/bin/sendframes 88b5 3
/sbin/tc -s qdisc show dev lo > /tmp/s 2>&1
cat /tmp/d /tmp/s
check stab-change "grep -q 'overhead 40' /tmp/d && grep -q 'Sent 552 bytes 6 pkt' /tmp/s"
check psched "[ \"\$(cut -d' ' -f1-3 /proc/net/psched)\" = '000003e8 00000040 000f4240' ]"
# Without options a fifo on a device of no queue length holds one packet.
/sbin/tc qdisc replace dev lo root handle 3: pfifo
/sbin/tc qdisc show dev lo > /tmp/s 2>&1
cat /tmp/s
check pfifo-default "grep -q '^qdisc pfifo 3: root refcnt 2 limit 1p' /tmp/s"
# A black hole takes every frame as sent and counts each as dropped.
/sbin/tc qdisc replace dev lo root handle 4: blackhole
/bin/sendframes 88b5 3 > /tmp/err 2>&1; echo "rc $?" >> /tmp/err
/sbin/tc -s qdisc show dev lo > /tmp/s 2>&1
cat /tmp/err /tmp/s
check blackhole "grep -q 'rc 0' /tmp/err && grep -q '^qdisc blackhole 4: root' /tmp/s && grep -q 'Sent 0 bytes 0 pkt (dropped 3, overlimits 0 requeues 0)' /tmp/s"
/sbin/tc qdisc del dev lo root
check del "[ -z \"\$(/sbin/tc qdisc show dev lo)\" ]"
say done
