#!/bin/sh
# Connection tracking between network namespaces over veth: entries for
# ICMP, UDP and TCP flows appear in /proc/net/nf_conntrack with their
# states and expire by their timeouts; an ICMP error is taken as related
# to the flow it quotes; a full table evicts unassured entries and keeps
# working; the statistics file and the sysctls are there per namespace.
ip() { /bin/ip "$@"; }
say() { echo "ct: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nsb

ip link add ra type veth peer name bb
ip link set bb netns $ns_pid
ip addr add 10.0.1.1/24 dev ra
ip link set ra up
in_ns /tmp/nsb "ip link set lo up; ip addr add 10.0.1.2/24 dev bb; ip link set bb up"

ct() { cat /proc/net/nf_conntrack; }
nf=/proc/sys/net/netfilter

check sysctls "[ -f $nf/nf_conntrack_count ] && [ -f $nf/nf_conntrack_tcp_timeout_established ] && [ -f $nf/nf_conntrack_udp_timeout ] && [ -f $nf/nf_conntrack_icmp_timeout ] && [ -f $nf/nf_conntrack_generic_timeout ] && [ -f $nf/nf_conntrack_acct ] && [ -f /proc/sys/net/nf_conntrack_max ]"
check tcp-timeout-secs "[ \$(cat $nf/nf_conntrack_tcp_timeout_established) = 432000 ]"
check buckets-rounded "[ \$((\$(cat $nf/nf_conntrack_buckets) % 512)) = 0 ]"
check boot-line "dmesg | grep -q 'nf_conntrack version 0.5.0 ([0-9]* buckets, [0-9]* max)'"

# An echo request and its reply: one ICMP entry, replied; with a 3 s
# ICMP timeout it is gone soon after.
echo 3 > $nf/nf_conntrack_icmp_timeout
check icmp-timeout-set "[ \$(cat $nf/nf_conntrack_icmp_timeout) = 3 ]"
ping -c1 -W2 10.0.1.2 > /dev/null
ct > /tmp/c; cat /tmp/c
check icmp-entry "grep -q '^ipv4     2 icmp     1 [0-9]* src=10.0.1.1 dst=10.0.1.2 type=8 code=0 id=[0-9]* src=10.0.1.2 dst=10.0.1.1 type=0 code=0 id=[0-9]* mark=0 use=2\$' /tmp/c"
check icmp-count "[ \$(cat $nf/nf_conntrack_count) -ge 1 ]"
# B's namespace has its own table with the same flow seen from there.
in_ns /tmp/nsb "cat /proc/net/nf_conntrack" > /tmp/cb
cat /tmp/cb
check per-namespace "grep -q 'icmp     1 [0-9]* src=10.0.1.1 dst=10.0.1.2 type=8' /tmp/cb && [ \$(grep -c . /tmp/cb) = 1 ]"

sleep 5
check icmp-expired "! ct | grep -q 'icmp '"
echo 30 > $nf/nf_conntrack_icmp_timeout

# UDP one way only: unreplied; once answered the next datagram makes it
# assured, with the longer timeout.
in_ns /tmp/nsb "socat -u UDP-RECVFROM:5000 CREATE:/tmp/u1 & sleep 0.5"
echo one | socat -u - UDP-SENDTO:10.0.1.2:5000,sourceport=4000
sleep 0.5
ct > /tmp/c; cat /tmp/c
check udp-unreplied "grep -q 'udp      17 [0-9]* src=10.0.1.1 dst=10.0.1.2 sport=4000 dport=5000 \[UNREPLIED\] src=10.0.1.2 dst=10.0.1.1 sport=5000 dport=4000 mark=0 use=2' /tmp/c"
in_ns /tmp/nsb "echo back | socat -u - UDP-SENDTO:10.0.1.1:4000,sourceport=5000"
sleep 0.5
ct > /tmp/c; cat /tmp/c
check udp-replied "grep -q 'udp      17 [0-9]* src=10.0.1.1 dst=10.0.1.2 sport=4000 dport=5000 src=10.0.1.2 dst=10.0.1.1 sport=5000 dport=4000 mark=0' /tmp/c"
echo two | socat -u - UDP-SENDTO:10.0.1.2:5000,sourceport=4000
sleep 0.5
ct > /tmp/c; cat /tmp/c
check udp-assured "grep -q 'udp      17 1[0-9][0-9] src=10.0.1.1 dst=10.0.1.2 sport=4000 dport=5000 src=10.0.1.2 dst=10.0.1.1 sport=5000 dport=4000 \[ASSURED\] mark=0' /tmp/c"

# An ICMP port unreachable about a UDP flow is related to it: the entry
# stays and the error is counted as tracked-by-error, not as a new flow.
stat_sum() {
	s=0
	for v in $(awk -v c=$1 'NR > 1 { print $c }' /proc/net/stat/nf_conntrack); do s=$((s + 0x$v)); done
	echo $s
}
e0=$(stat_sum 13)
echo x | socat -u - UDP-SENDTO:10.0.1.2:6000,sourceport=4001
sleep 0.5
ct > /tmp/c; cat /tmp/c
e1=$(stat_sum 13)
check related-error "[ \$((e1 - e0)) -ge 1 ] && grep -q 'sport=4001 dport=6000 \[UNREPLIED\]' /tmp/c && ! grep -q 'type=3' /tmp/c"

# TCP: a connection established and assured, then closed.
in_ns /tmp/nsb "socat -u TCP-LISTEN:7000,reuseaddr CREATE:/tmp/t1 & sleep 0.5"
(echo hello; sleep 2) | socat -u - TCP:10.0.1.2:7000,sourceport=4100 &
client=$!
sleep 1
ct > /tmp/c; cat /tmp/c
check tcp-established "grep -q 'tcp      6 43[0-9]* ESTABLISHED src=10.0.1.1 dst=10.0.1.2 sport=4100 dport=7000 src=10.0.1.2 dst=10.0.1.1 sport=7000 dport=4100 \[ASSURED\]' /tmp/c"
wait $client
sleep 0.5
ct > /tmp/c; cat /tmp/c
check tcp-closed "grep -q 'tcp      6 1[0-9]* TIME_WAIT src=10.0.1.1 dst=10.0.1.2 sport=4100 dport=7000' /tmp/c"
check tcp-data "in_ns /tmp/nsb 'cat /tmp/t1' | grep -q hello"

# Timeouts end entries: with the UDP timeout at 2 s and time-wait at 1 s,
# a one-way UDP flow and a closed TCP connection are gone soon after.
echo 2 > $nf/nf_conntrack_udp_timeout
echo 1 > $nf/nf_conntrack_tcp_timeout_time_wait
in_ns /tmp/nsb "socat -u TCP-LISTEN:7001,reuseaddr CREATE:/tmp/t2 & sleep 0.5"
echo bye | socat -u - TCP:10.0.1.2:7001,sourceport=4300
echo y | socat -u - UDP-SENDTO:10.0.1.2:5100,sourceport=4200
sleep 0.3
ct > /tmp/c; cat /tmp/c
check udp-timeout-short "grep -q 'udp      17 [0-2] src=10.0.1.1 dst=10.0.1.2 sport=4200 dport=5100 \[UNREPLIED\]' /tmp/c"
sleep 3
ct > /tmp/c; cat /tmp/c
check udp-expired "! grep -q 'sport=4200 dport=5100' /tmp/c"
check tcp-expired "! grep -q 'sport=4300 dport=7001' /tmp/c && in_ns /tmp/nsb 'cat /tmp/t2' | grep -q bye"
echo 30 > $nf/nf_conntrack_udp_timeout
echo 120 > $nf/nf_conntrack_tcp_timeout_time_wait

# The statistics: a header and one line per possible processor.
cat /proc/net/stat/nf_conntrack
check stat-header "head -1 /proc/net/stat/nf_conntrack | grep -q '^entries  searched found new invalid ignore delete delete_list insert insert_failed drop early_drop icmp_error  expect_new expect_create expect_delete\$'"
cpus=$(grep -c '^processor' /proc/cpuinfo)
check stat-lines "[ \$(wc -l < /proc/net/stat/nf_conntrack) -ge \$((cpus + 1)) ]"
check expect-file "[ -f /proc/net/nf_conntrack_expect ]"

# Accounting counts packets per direction once switched on.
echo 1 > $nf/nf_conntrack_acct
ping -c2 -W2 10.0.1.2 > /dev/null
ct > /tmp/c; cat /tmp/c
check acct "grep -q 'type=8 code=0 id=[0-9]* packets=2 bytes=168 src=10.0.1.2 dst=10.0.1.1 type=0 code=0 id=[0-9]* packets=2 bytes=168' /tmp/c"
echo 0 > $nf/nf_conntrack_acct
# The switch is each namespace's own: B's starts off and, turned on
# there, counts B's flow while this namespace's entry of it goes uncounted.
in_ns /tmp/nsb "cat $nf/nf_conntrack_acct" > /tmp/a
in_ns /tmp/nsb "echo 1 > $nf/nf_conntrack_acct; ping -c2 -W2 10.0.1.1 > /dev/null; cat /proc/net/nf_conntrack; echo 0 > $nf/nf_conntrack_acct" > /tmp/cb
ct > /tmp/c; cat /tmp/cb /tmp/c
check acct-per-namespace "[ \"\$(cat /tmp/a)\" = 0 ] && grep -q 'src=10.0.1.2 dst=10.0.1.1 type=8 code=0 id=[0-9]* packets=2 bytes=168' /tmp/cb && grep 'src=10.0.1.2 dst=10.0.1.1 type=8' /tmp/c > /tmp/c2 && ! grep -q packets= /tmp/c2"

# A full table: new unassured flows evict old ones; the count does not
# grow past the limit, the evictions are counted, and flows keep passing.
old_max=$(cat $nf/nf_conntrack_max)
c0=$(cat $nf/nf_conntrack_count)
[ $c0 -lt 4 ] && c0=4
echo 4 > $nf/nf_conntrack_max
d0=$(stat_sum 12)
ok=0
for i in 1 2 3 4 5 6 7 8; do ping -c1 -W2 10.0.1.2 > /dev/null && ok=$((ok + 1)); done
d1=$(stat_sum 12)
check flood-passes "[ $ok = 8 ]"
check flood-limited "[ \$(cat $nf/nf_conntrack_count) -le $c0 ]"
check flood-early-drop "[ \$((d1 - d0)) -ge 1 ]"
echo $old_max > $nf/nf_conntrack_max

# The bucket count can be changed at run time; it is rounded to 512.
if [ -f /sys/module/nf_conntrack/parameters/hashsize ]; then
	echo 100 > /sys/module/nf_conntrack/parameters/hashsize
	check hashsize "[ \$(cat $nf/nf_conntrack_buckets) = 512 ] && ping -c1 -W2 10.0.1.2 > /dev/null && ct | grep -q icmp"
	echo 0 > /sys/module/nf_conntrack/parameters/hashsize 2>/dev/null
	rc=$?
	check hashsize-zero "[ $rc != 0 ]"
else
	say "hashsize FAILED: no parameter file"
fi

touch /tmp/nsb/quit
say done
