#!/bin/sh
# TCP between two network namespaces over a veth pair, with real
# programs: busybox httpd served and fetched by curl and busybox wget with
# checksums compared, nc both ways, socat copying a file, iperf3 for ten
# seconds with no retransmission on the clean wire, and keepalive ending
# a connection whose peer went silent.
ip() { /bin/ip "$@"; }
say() { echo "tcpveth: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

ip link set lo up
cat > /tmp/serve <<'EOS'
ip() { /bin/ip "$@"; }
touch /tmp/ns-ready
while [ ! -f /tmp/quit ]; do
	if [ -f /tmp/cmd ]; then
		{ . /tmp/cmd; } > /tmp/out 2>&1
		echo $? > /tmp/rc.new
		rm /tmp/cmd
		mv /tmp/rc.new /tmp/rc
	else
		sleep 0.05
	fi
done
EOS
unshare -n /bin/sh /tmp/serve &
ns=$!
while [ ! -f /tmp/ns-ready ]; do sleep 0.05; done
in_ns() {
	rm -f /tmp/rc
	echo "$*" > /tmp/cmd.new
	mv /tmp/cmd.new /tmp/cmd
	while [ ! -f /tmp/rc ]; do sleep 0.05; done
	cat /tmp/out
	return $(cat /tmp/rc)
}
ip link add va type veth peer name vb
ip link set vb netns $ns
ip addr add 10.9.0.1/24 dev va
ip link set va up
in_ns "ip link set lo up; ip addr add 10.9.0.2/24 dev vb; ip link set vb up"
sleep 1
check ping "ping -c 1 -W 2 10.9.0.2 >/dev/null"

mkdir -p /www
dd if=/dev/urandom of=/www/big bs=1024 count=16384 2>/dev/null
sum=$(md5sum < /www/big)
in_ns "httpd -p 8080 -h /www"
sleep 0.5
check curl-fetch "curl -s -o /tmp/got http://10.9.0.2:8080/big && [ \"\$(md5sum < /tmp/got)\" = \"$sum\" ]"
rm -f /tmp/got
check wget-fetch "wget -q -O /tmp/got http://10.9.0.2:8080/big && [ \"\$(md5sum < /tmp/got)\" = \"$sum\" ]"
rm -f /tmp/got

in_ns "nc -l -p 7001 > /tmp/nc-in &"
sleep 0.5
echo "over the wire" | nc -w 2 10.9.0.2 7001
sleep 0.5
check nc-c2s "[ \"\$(cat /tmp/nc-in)\" = 'over the wire' ]"

in_ns "socat -u TCP-LISTEN:7002,reuseaddr OPEN:/tmp/socat-in,creat,trunc &"
sleep 0.5
socat -u OPEN:/www/big TCP:10.9.0.2:7002
sleep 1
check socat-copy "[ \"\$(md5sum < /tmp/socat-in)\" = \"$sum\" ]"

# 50 MiB of a known pattern, hashed on both sides.
in_ns "/bin/tcp_xfer server 7004 > /tmp/big-srv 2>&1 &"
while ! grep -q listening /tmp/big-srv 2>/dev/null; do sleep 0.05; done
/bin/tcp_xfer client 10.9.0.2 7004 52428800 > /tmp/big-cli 2>&1
i=0
while ! grep -q 'xfer: received' /tmp/big-srv && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
cat /tmp/big-cli /tmp/big-srv
sent=$(awk '/xfer: sent/ { print $3 " " $4 }' /tmp/big-cli)
got=$(awk '/xfer: received/ { print $3 " " $4 }' /tmp/big-srv)
check big-xfer "[ -n \"$sent\" ] && [ \"$sent\" = \"$got\" ] && [ \"\${sent%% *}\" = 52428800 ]"

in_ns "iperf3 -s -1 -D"
sleep 1
iperf3 -c 10.9.0.2 -t 10 > /tmp/iperf 2>&1
cat /tmp/iperf
check iperf3-runs "grep -q 'sender' /tmp/iperf && grep -q 'receiver' /tmp/iperf"
check iperf3-no-retrans "grep 'sender' /tmp/iperf | awk '{ if (\$(NF-1) == 0) ok = 1 } END { exit !ok }'"
check tcp-retrans-zero "awk '/^Tcp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) f[\$i] = i; else v = \$f[\"RetransSegs\"] } END { exit v != 0 }' /proc/net/snmp"

# The same over loopback, with the throughput it reports.
iperf3 -s -1 -D -B 127.0.0.1 -p 5210
sleep 1
iperf3 -c 127.0.0.1 -p 5210 -t 10 > /tmp/iperf-lo 2>&1
cat /tmp/iperf-lo
check iperf3-lo-runs "grep -q 'sender' /tmp/iperf-lo && grep -q 'receiver' /tmp/iperf-lo"
check iperf3-lo-no-retrans "grep 'sender' /tmp/iperf-lo | awk '{ if (\$(NF-1) == 0) ok = 1 } END { exit !ok }'"

# iperf3 in UDP mode at a fixed rate: the receiver's report of datagrams
# and the receiving namespace's Udp InDatagrams agree.

in_ns "udp_in() { awk '/^Udp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) f[\$i] = i; else print \$f[\"InDatagrams\"] }' /proc/net/snmp; }; udp_in" > /tmp/udp-before
# Its own port, so that the first run's server cannot still hold it; the
# client starts once the server listens.
in_ns "iperf3 -s -1 -D -p 5202"
for i in $(seq 50); do
	in_ns "grep -q ' 00000000:1452 00000000:0000 0A ' /proc/net/tcp" && break
	sleep 0.1
done
iperf3 -c 10.9.0.2 -p 5202 -u -b 2M -l 1000 -t 3 > /tmp/iperf-u 2>&1
cat /tmp/iperf-u
sleep 0.5
in_ns "awk '/^Udp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) f[\$i] = i; else print \$f[\"InDatagrams\"] }' /proc/net/snmp" > /tmp/udp-after
# The receiver line: ... lost/total (percent) receiver
total=$(grep 'receiver' /tmp/iperf-u | sed -n 's|.* \([0-9]*\)/\([0-9]*\) (.*|\2|p' | tail -1)
lost=$(grep 'receiver' /tmp/iperf-u | sed -n 's|.* \([0-9]*\)/\([0-9]*\) (.*|\1|p' | tail -1)
delta=$(( $(cat /tmp/udp-after) - $(cat /tmp/udp-before) ))
echo "iperf3 udp: $lost lost of $total, Udp InDatagrams +$delta"
check iperf3-udp-runs "[ -n \"$total\" ] && [ \"$total\" -gt 500 ]"
check iperf3-udp-no-loss "[ \"$lost\" = 0 ]"
# The counter also sees iperf3's few control datagrams.
check iperf3-udp-counters "[ $delta -ge $total ] && [ $delta -le $((total + 8)) ]"

# Keepalive: the peer's link goes down while the connection idles; after
# idle 2 s, then 3 probes 1 s apart, the connection ends.
in_ns "socat -u TCP-LISTEN:7003,reuseaddr OPEN:/dev/null &"
sleep 0.5
mkfifo /tmp/ka-fifo
sleep 1000 > /tmp/ka-fifo &
writer=$!
(socat FD:0 TCP:10.9.0.2:7003,keepalive,keepidle=2,keepintvl=1,keepcnt=3 < /tmp/ka-fifo > /dev/null 2>/tmp/ka-err; echo $? > /tmp/ka-rc) &
client=$!
sleep 0.5
in_ns "ip link set vb down"
i=0
while grep -q ' 0200090A:1B5B 01 ' /proc/net/tcp && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
netstat_field() { awk -v f="$1" '/^TcpExt:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) c[$i] = i; else print $c[f] }' /proc/net/netstat; }
check keepalive-ends "[ \$(netstat_field TCPAbortOnTimeout) -ge 1 ] && ! grep -q ' 0200090A:1B5B 01 ' /proc/net/tcp"

kill $writer $client 2>/dev/null
touch /tmp/quit
wait $ns
say done
