#!/bin/sh
# Debian's socat relaying over Unix stream and datagram sockets and pipes;
# the class attributes and counters of lo as the shell and ip see them.
say() { echo "socat: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
# Waits (by count, not by time) until a path of the given type exists.
await() { i=0; while [ ! "$1" "$2" ] && [ $i -lt 100000 ]; do i=$((i + 1)); done; }

/bin/ip link set lo up

# Stream: a listener writes what it receives into a file.
socat -u UNIX-LISTEN:/tmp/s1 CREATE:/tmp/out1 &
l=$!
await -S /tmp/s1
echo hello-stream | socat -u - UNIX-CONNECT:/tmp/s1
wait $l
check stream "grep -qx hello-stream /tmp/out1"

# A relay: listener -> socat -> second listener, with an abstract name.
socat -u ABSTRACT-LISTEN:vx-relay CREATE:/tmp/out2 &
l2=$!
socat -u UNIX-LISTEN:/tmp/s2 ABSTRACT-CONNECT:vx-relay &
l1=$!
await -S /tmp/s2
printf 'line-one\nline-two\n' | socat -u - UNIX-CONNECT:/tmp/s2
wait $l1
wait $l2
check relay "[ \"\$(cat /tmp/out2)\" = \"\$(printf 'line-one\nline-two')\" ]"

# Datagrams: one packet to a bound receiver.
socat -u UNIX-RECVFROM:/tmp/d1 CREATE:/tmp/out3 &
d=$!
await -S /tmp/d1
echo hello-dgram | socat -u - UNIX-SENDTO:/tmp/d1
wait $d
check dgram "grep -qx hello-dgram /tmp/out3"

# Pipes: a named pipe's data into a stream socket and back out of a pipe.
mkfifo /tmp/fifo
socat -u UNIX-LISTEN:/tmp/s3 SYSTEM:'cat >/tmp/out4' &
l3=$!
await -S /tmp/s3
socat -u PIPE:/tmp/fifo UNIX-CONNECT:/tmp/s3 &
p=$!
echo through-pipes > /tmp/fifo
wait $p
wait $l3
check pipes "grep -qx through-pipes /tmp/out4"
check sockstat "grep -q '^sockets: used [0-9]' /proc/net/sockstat"

# ip reads the counters sysfs shows.
rx=$(cat /sys/class/net/lo/statistics/rx_packets)
/bin/ip -s link show lo > /tmp/ipstat 2>&1
cat /tmp/ipstat
check ip-stats "awk '/RX:/{getline; print \$2}' /tmp/ipstat | grep -qx \$rx"

cd /sys/class/net/lo
for f in *; do [ -f "$f" ] && printf '%s=' "$f" && cat "$f" 2>/dev/null || echo; done > /tmp/attrs
cat /tmp/attrs
check sysfs-attrs "grep -qx 'mtu=16436' /tmp/attrs && grep -qx 'operstate=unknown' /tmp/attrs && grep -qx 'type=772' /tmp/attrs"
check sysfs-stats "[ \$(ls statistics | wc -l) -eq 23 ]"
cd /
say done
