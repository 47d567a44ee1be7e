#!/bin/sh
# The IPv4 filter table between network namespaces over veth pairs, set
# by iptctl (its own rule-set client) and checked with busybox's ping:
# DROP at INPUT, OUTPUT and FORWARD stops pings and its rule's counter
# moves; REJECT answers with an ICMP error the sender counts; LOG puts
# its line in the kernel log; malformed rule sets and unprivileged
# requests are refused.
ip() { /bin/ip "$@"; }
say() { echo "nf: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nsb
nsb=$ns_pid
ns_start /tmp/nsc
nsc=$ns_pid

# This namespace routes between B (10.0.1.0/24) and C (10.0.2.0/24).
ip link add ra type veth peer name bb
ip link add rc type veth peer name cc
ip link set bb netns $nsb
ip link set cc netns $nsc
ip addr add 10.0.1.1/24 dev ra
ip addr add 10.0.2.1/24 dev rc
ip link set ra up
ip link set rc up
in_ns /tmp/nsb "ip link set lo up; ip addr add 10.0.1.2/24 dev bb; ip link set bb up; ip route add default via 10.0.1.1"
in_ns /tmp/nsc "ip link set lo up; ip addr add 10.0.2.2/24 dev cc; ip link set cc up; ip route add default via 10.0.2.1"
echo 1 > /proc/sys/net/ipv4/ip_forward

pings() { ping -c$1 -W1 $2 > /tmp/p 2>&1; grep -q "$1 packets received" /tmp/p; }
# No reply at all (a packet dropped on its way out fails the send itself).
none() { ping -c$1 -W1 $2 > /tmp/p 2>&1; cat /tmp/p; ! grep -q 'bytes from' /tmp/p; }
rule_pkts() { iptctl show | awk -v n="$1" '$3 == n { print $6 }'; }

check initial-ping "pings 2 10.0.1.2"
check initial-table "iptctl show | grep -q 'rule 3 ERROR'"

# OUTPUT here drops echo requests: the send fails, the rule counts it.
iptctl drop-ping OUT
check out-drop "none 3 10.0.1.2 && grep -q 'Operation not permitted' /tmp/p"
iptctl show
check out-counted "[ \"$(rule_pkts 2)\" -ge 1 ]"
iptctl flush
check out-flushed "pings 2 10.0.1.2"

# INPUT in B drops them: B's rule counts, its policy does not.
in_ns /tmp/nsb "iptctl drop-ping IN"
check in-drop "none 2 10.0.1.2"
in_ns /tmp/nsb "iptctl show" > /tmp/s
cat /tmp/s
check in-counted "grep -q 'rule 0 standard pkts 2 bytes 168' /tmp/s"
in_ns /tmp/nsb "iptctl flush"
check in-flushed "pings 2 10.0.1.2"

# FORWARD in the router drops B's pings to C; the reverse direction's
# replies never happen either.
iptctl drop-ping FWD
in_ns /tmp/nsb "ping -c2 -W1 10.0.2.2" > /tmp/p 2>&1
check fwd-drop "grep -q ' 0 packets received' /tmp/p"
check fwd-counted "[ \"$(rule_pkts 1)\" = 2 ]"
iptctl flush
in_ns /tmp/nsb "ping -c2 -W1 10.0.2.2" > /tmp/p 2>&1
check fwd-flushed "grep -q '2 packets received' /tmp/p"

# REJECT in B: the sender gets a destination-unreachable for each ping.
unreach() { awk '/^Icmp:/ { n++; if (n == 2) print $4 }' /proc/net/snmp; }
before=$(unreach)
in_ns /tmp/nsb "iptctl reject-ping"
check reject-no-reply "none 2 10.0.1.2"
after=$(unreach)
check reject-icmp-error "[ \$((after - before)) -ge 2 ]"
in_ns /tmp/nsb "iptctl flush"

# TCP connects to B: DROP at B's INPUT lets no SYN through (the connect
# times out, the rule counts the SYN and its retransmissions); REJECT
# answers each with a port unreachable that fails the connect at once.
rule0_pkts() { awk '$3 == 0 { print $6 }' /tmp/s; }
in_ns /tmp/nsb "nc -l -p 7100 > /tmp/nc-got &"
in_ns /tmp/nsb "iptctl drop-tcp IN 7100"
echo lost | nc -w 2 10.0.1.2 7100 > /tmp/r 2>&1
check tcp-drop "! grep -q -i refused /tmp/r && [ -z \"\$(in_ns /tmp/nsb 'cat /tmp/nc-got')\" ]"
in_ns /tmp/nsb "iptctl show" > /tmp/s
check tcp-drop-counted "[ \"\$(rule0_pkts)\" -ge 1 ]"
in_ns /tmp/nsb "iptctl reject-tcp 7100"
echo refused | nc -w 2 10.0.1.2 7100 > /tmp/r 2>&1
cat /tmp/r
in_ns /tmp/nsb "iptctl show" > /tmp/s
check tcp-reject "grep -q 'Connection refused' /tmp/r && [ \"\$(rule0_pkts)\" = 1 ]"
in_ns /tmp/nsb "iptctl flush"
echo through | nc -w 2 10.0.1.2 7100
sleep 0.5
check tcp-flushed "[ \"\$(in_ns /tmp/nsb 'cat /tmp/nc-got')\" = through ]"

# LOG in B: the packets pass and the kernel log has their line.
in_ns /tmp/nsb "iptctl log-ping 'nftest: '"
check log-passes "pings 1 10.0.1.2"
dmesg | grep 'nftest: ' > /tmp/l
cat /tmp/l
check log-line "grep -q 'nftest: IN=bb OUT= SRC=10.0.1.1 DST=10.0.1.2 LEN=84 .* PROTO=ICMP TYPE=8 CODE=0' /tmp/l"
in_ns /tmp/nsb "iptctl flush"

check proc-files "grep -q '^ 2 ipt_LOG (ipt_LOG)' /proc/net/netfilter/nf_log && grep -q '^ 2 NONE' /proc/net/netfilter/nf_queue"
check nf-log-sysctl "[ \"$(cat /proc/sys/net/netfilter/nf_log/2)\" = ipt_LOG ]"
echo NONE > /proc/sys/net/netfilter/nf_log/2
check nf-log-unbound "grep -q '^ 2 NONE (ipt_LOG)' /proc/net/netfilter/nf_log"
check nf-log-unknown "! echo bogus > /proc/sys/net/netfilter/nf_log/2"
echo ipt_log > /proc/sys/net/netfilter/nf_log/2
check nf-log-rebound "grep -q '^ 2 ipt_LOG (ipt_LOG)' /proc/net/netfilter/nf_log"

check xt-files "grep -qx filter /proc/net/ip_tables_names && grep -qx mangle /proc/net/ip_tables_names && grep -qx raw /proc/net/ip_tables_names && grep -qx icmp /proc/net/ip_tables_matches && grep -qx REJECT /proc/net/ip_tables_targets && ! grep -qx '' /proc/net/ip_tables_targets"
in_ns /tmp/nsb "cat /proc/net/ip_tables_names" > /tmp/n
check xt-names-per-ns "grep -qx filter /tmp/n"
# Read a few bytes at a time (a walk restarted at every read), the listing
# files say what they say read whole, and name nothing twice; each read's
# stop step frees what its start took, so iptctl below is not kept waiting.
small_same() { [ "$(dd if=$1 bs=$2 2>/dev/null)" = "$(cat $1)" ] && [ -z "$(sort $1 | uniq -d)" ]; }
check listings-small-reads "small_same /proc/net/ip_tables_matches 3 && small_same /proc/net/ip_tables_targets 2 && small_same /proc/net/ip_tables_names 1 && small_same /proc/net/netfilter/nf_log 5"
for f in /proc/net/ip_tables_matches /proc/net/ip_tables_targets /proc/net/ip_tables_names /proc/net/netfilter/nf_log; do
	head -c 4 $f > /dev/null
done
# The raw and mangle tables take rule sets too; their hooks then see every
# packet, at all five points for mangle, and pings still pass.
iptctl -t raw accept-all
iptctl -t mangle accept-all
check raw-mangle-pass "pings 2 10.0.1.2"
iptctl -t mangle show > /tmp/s
cat /tmp/s
mangle_pkts() { awk -v n="$1" '$3 == n { print $6 }' /tmp/s; }
check mangle-counted "[ \"$(mangle_pkts 0)\" -ge 2 ] && [ \"$(mangle_pkts 1)\" -ge 2 ] && [ \"$(mangle_pkts 3)\" -ge 2 ] && [ \"$(mangle_pkts 4)\" -ge 2 ]"
iptctl -t raw show | grep -q 'rule 2 ERROR'
check raw-layout "[ $? = 0 ]"
# Saved as the kernel hands it out (rules and counters), replaced by an
# empty rule set and restored with its counters, the table saves again
# byte for byte.
iptctl -t mangle save /tmp/m1
iptctl -t mangle accept-all
iptctl -t mangle restore /tmp/m1
iptctl -t mangle save /tmp/m2
iptctl -t mangle show > /tmp/s
check save-restore-same "cmp /tmp/m1 /tmp/m2 && [ \"$(mangle_pkts 0)\" -ge 2 ]"
# A 32-bit client's rules: a jump into a chain of its own, converted on
# the way in (the drop works, the native client sees the rules and their
# counters) and on the way out (saved and restored in 32 bits, the table
# saves again byte for byte; a native rule set reads back in 32 bits).
iptctl32 jump-ping OUT
check jump32-drop "none 2 10.0.1.2"
iptctl show > /tmp/s
cat /tmp/s
check jump32-seen-native "grep -q 'rule 4 standard pkts [1-9]' /tmp/s && grep -q 'rule 6 ERROR' /tmp/s"
iptctl32 save /tmp/j1
iptctl32 flush
iptctl32 restore /tmp/j1
iptctl32 save /tmp/j2
# Only the rule after the jump may differ: the walk keeps its return point
# there (bytes 693-696 of the file), set again by the next packet through.
same_but_return() { cmp -l /tmp/j1 /tmp/j2 | awk '$1 < 693 || $1 > 696 { bad = 1 } END { exit bad }'; }
check jump32-save-restore "same_but_return && none 1 10.0.1.2"
iptctl jump-ping OUT
iptctl32 show > /tmp/s
cat /tmp/s
check jump64-seen-32 "none 1 10.0.1.2 && iptctl32 show | grep -q 'rule 4 standard pkts [1-9]'"
iptctl32 flush
check jump32-flushed "pings 1 10.0.1.2"
iptctl bad
iptctl32 bad
iptctl unpriv
check still-works "pings 1 10.0.1.2"
touch /tmp/nsb/quit /tmp/nsc/quit
say done
