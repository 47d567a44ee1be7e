#!/bin/sh
# Bridges through Debian's brctl, ip and bridge with tcpdump as witness:
# three veth pairs to three network namespaces behind one bridge (learning,
# flooding, forwarding to one port, ageing), a loop of two bridges joined
# twice with the spanning tree on, refusals, and a port removed under
# traffic.
# The shell would take its own applets for bare names.
ip() { /bin/ip "$@"; }
brctl() { /sbin/brctl "$@"; }
bridge() { /sbin/bridge "$@"; }
say() { echo "bridge: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
state() { cat /sys/class/net/$1/brport/state; }
stat() { cat /sys/class/net/$1/statistics/$2; }
listening() { i=0; while [ ! -s "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done; }
# True once the condition holds, false if it never does within ~10 s.
settles() { i=0; while ! eval "$1" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; eval "$1"; }

# Namespace n is served from /tmp/ns<n> (ns_lib.sh); in_ns n runs there.
. /bin/ns_lib.sh
in_ns() {
	ns_n=$1
	shift
	ns_run /tmp/ns$ns_n "$@"
}
for n in 1 2 3; do
	ns_start /tmp/ns$n
	eval pid$n=\$ns_pid
done

ip link set lo up
# The ioctl and record checks with a real port.
ip link add cp type veth peer name cq
ip link set cq up
# A veth reports 10000 Mb/s: path cost 2.
/bin/bridge-conf cp 2 > /tmp/conf
grep 'FAILED' /tmp/conf
check conf "grep -q 'vt: end [0-9]* passed, 0 failed' /tmp/conf"
ip link del cp

brctl addbr br0
check addbr "[ -d /sys/class/net/br0/bridge ] && brctl show | grep -q '^br0'"
brctl setfd br0 0
for n in 1 2 3; do
	ip link add bp$n type veth peer name h$n
	ip link set h$n address 02:00:00:00:00:0$n
	eval ip link set h$n netns \$pid$n
	in_ns $n ip link set h$n up
	ip link set bp$n up
	brctl addif br0 bp$n
done
ip link set br0 up
check ports "[ \$(ls /sys/class/net/br0/brif | wc -l) -eq 3 ] && brctl show br0 | grep -q bp3"
check forwarding "settles '[ \$(state bp1)\$(state bp2)\$(state bp3) = 333 ]'"
check bridge-link "bridge link show | grep bp2 | grep -q 'master br0 state forwarding'"
check mtu "[ \$(cat /sys/class/net/br0/mtu) -eq 1500 ]"

# Captures frames of one ethertype in namespace n until told to stop.
capture() {
	in_ns $1 "/usr/bin/tcpdump -Z root -i h$1 -n -e 'ether proto $2' > /tmp/ns$1/cap 2>/tmp/ns$1/err &"
	listening /tmp/ns$1/err
}
stop_captures() {
	sleep 0.5
	for n in 1 2 3; do
		in_ns $n "kill %1 2>/dev/null; wait" >/dev/null
	done
}
seen() { grep -c "$2" /tmp/ns$1/cap; }

H1=02:00:00:00:00:01 H2=02:00:00:00:00:02 H3=02:00:00:00:00:03
for n in 1 2 3; do capture $n 0x88b5; done
# h2 is not known yet: flooded to every port but the one it came from.
in_ns 1 /bin/bridge_frames h1 $H2 $H1 0x88b5 2
# h1 is known now: h3 does not see the answer.
in_ns 2 /bin/bridge_frames h2 $H1 $H2 0x88b5 3
in_ns 1 /bin/bridge_frames h1 $H2 $H1 0x88b5 4
in_ns 3 /bin/bridge_frames h3 ff:ff:ff:ff:ff:ff $H3 0x88b5 1
stop_captures
cat /tmp/ns1/cap /tmp/ns2/cap /tmp/ns3/cap
check flooded "[ \$(seen 3 '$H1 > $H2') -eq 2 ]"
check forwarded-known "[ \$(seen 2 '$H1 > $H2') -eq 6 ] && [ \$(seen 1 '$H2 > $H1') -eq 3 ] && [ \$(seen 3 '$H2 > $H1') -eq 0 ]"
# A capture sees its own frames too: nothing more came back.
check not-back "[ \$(seen 1 '$H1 > $H2') -eq 6 ] && [ \$(seen 3 '$H3 > ff:ff:ff:ff:ff:ff') -eq 1 ]"
check broadcast "[ \$(seen 1 '$H3 > ff:ff:ff:ff:ff:ff') -eq 1 ] && [ \$(seen 2 '$H3 > ff:ff:ff:ff:ff:ff') -eq 1 ]"
# Link-local groups, bad sources, hairpin mode.
for n in 1 2 3; do capture $n '0x88b5 or ether proto 0x8808'; done
in_ns 1 /bin/bridge_frames h1 01:80:c2:00:00:00 $H1 0x88b5 1
in_ns 1 /bin/bridge_frames h1 01:80:c2:00:00:0e $H1 0x88b5 1
in_ns 1 /bin/bridge_frames h1 01:80:c2:00:00:01 $H1 0x8808 1
in_ns 1 /bin/bridge_frames h1 ff:ff:ff:ff:ff:ff 00:00:00:00:00:00 0x88b5 1
in_ns 1 /bin/bridge_frames h1 ff:ff:ff:ff:ff:ff 01:00:00:00:00:01 0x88b5 1
# To a port's own address: delivered through the bridge, not forwarded.
BP2=$(cat /sys/class/net/bp2/address)
in_ns 1 /bin/bridge_frames h1 $BP2 $H1 0x88b5 1
echo 1 > /sys/class/net/bp1/brport/hairpin_mode
in_ns 1 /bin/bridge_frames h1 02:00:00:00:00:77 $H1 0x88b5 1
echo 0 > /sys/class/net/bp1/brport/hairpin_mode
stop_captures
check stp-group-forwarded "[ \$(seen 2 '> 01:80:c2:00:00:00') -eq 1 ] && [ \$(seen 3 '> 01:80:c2:00:00:00') -eq 1 ]"
check link-local-kept "[ \$(seen 2 '> 01:80:c2:00:00:0e') -eq 0 ] && [ \$(seen 2 '> 01:80:c2:00:00:01') -eq 0 ]"
check bad-source-dropped "[ \$(seen 2 '00:00:00:00:00:00 >') -eq 0 ] && [ \$(seen 2 '01:00:00:00:00:01 >') -eq 0 ]"
check local-not-forwarded "[ \$(seen 1 '> $BP2') -eq 1 ] && [ \$(seen 2 '> $BP2') -eq 0 ] && [ \$(seen 3 '> $BP2') -eq 0 ]"
check hairpin "[ \$(seen 1 '> 02:00:00:00:00:77') -eq 2 ] && [ \$(seen 2 '> 02:00:00:00:00:77') -eq 1 ]"
# Link-local frames the bridge keeps reach the port's own protocol
# handlers, except pause frames.
recv() {
	rm -f /tmp/recv-ready
	/bin/bridge_recv bp1 $1 1500 > /tmp/recv &
	while [ ! -f /tmp/recv-ready ]; do sleep 0.05; done
	in_ns 1 /bin/bridge_frames h1 $2 $H1 $1 1
	wait $!
	cat /tmp/recv
}
check link-local-local "[ \$(recv 0x88b9 01:80:c2:00:00:0e) -eq 1 ]"
check pause-dropped "[ \$(recv 0x8808 01:80:c2:00:00:01) -eq 0 ]"
# The bridge's MTU follows its smallest port.
ip link set bp2 mtu 1400
check mtu-follows "[ \$(cat /sys/class/net/br0/mtu) -eq 1400 ]"
ip link set bp2 mtu 1500
brctl showmacs br0 > /tmp/macs
cat /tmp/macs
learned() { grep -q "^[[:space:]]*$1[[:space:]]*$2[[:space:]]*no" /tmp/macs; }
check learned "learned 1 $H1 && learned 2 $H2 && learned 3 $H3"
check local-entries "[ \$(grep -c 'yes' /tmp/macs) -eq 3 ]"
brctl showstp br0 > /tmp/stp
check showstp "grep -q 'bp1 (1)' /tmp/stp && grep -q 'forwarding' /tmp/stp"
brctl setageing br0 1
check aged "settles '[ \$(brctl showmacs br0 | grep -c \" no \") -eq 0 ]'"
check locals-stay "[ \$(brctl showmacs br0 | grep -c yes) -eq 3 ]"

# Refusals through brctl.
brctl addbr br1
check refuse-loopback "! brctl addif br0 lo 2>/tmp/e && grep -q 'Invalid argument' /tmp/e"
check refuse-bridge "! brctl addif br0 br1 2>/dev/null && [ ! -e /sys/class/net/br1/brport ]"
check refuse-itself "! brctl addif br0 br0 2>/dev/null"
check refuse-other-bridge "! brctl addif br1 bp1 2>/dev/null && [ \$(ls /sys/class/net/br1/brif | wc -l) -eq 0 ]"
check refuse-delete-up "! brctl delbr br0 2>/dev/null && [ -d /sys/class/net/br0 ]"
brctl delbr br1

# A port removed while frames cross it; then the bridge goes.
brctl setageing br0 300
in_ns 1 "/bin/bridge_frames h1 $H2 $H1 0x88b7 100000 &"
in_ns 2 "/bin/bridge_frames h2 ff:ff:ff:ff:ff:ff $H2 0x88b7 100000 &"
sleep 1
brctl delif br0 bp2
check port-removed "[ ! -e /sys/class/net/bp2/brport ] && [ \$(ls /sys/class/net/br0/brif | wc -l) -eq 2 ]"
brctl delif br0 bp1
in_ns 1 "wait"
in_ns 2 "wait"
ip link set br0 down
brctl delbr br0
check bridge-gone "[ ! -e /sys/class/net/br0 ] && [ ! -e /sys/class/net/bp3/brport ]"
for n in 1 2 3; do ip link del bp$n; done

# Two bridges joined by two veth pairs: with the spanning tree on, one
# port blocks and a broadcast does not circle.
brctl addbr bra
brctl addbr brb
for b in bra brb; do
	brctl stp $b on
	brctl setfd $b 2
	brctl sethello $b 1
done
brctl setbridgeprio bra 4096
ip link add la1 type veth peer name lb1
ip link add la2 type veth peer name lb2
ip link add hx type veth peer name hy
for i in la1 la2 lb1 lb2 hx hy; do ip link set $i up; done
brctl addif bra la1
brctl addif bra la2
brctl addif bra hx
brctl addif brb lb1
brctl addif brb lb2
ip link set bra up
ip link set brb up
check stp-kernel "[ \$(cat /sys/class/net/bra/bridge/stp_state) -eq 1 ]"
states() { echo $(state la1)$(state la2)$(state lb1)$(state lb2); }
check stp-converged "settles '[ \$(states) = 3334 ]'"
states
check stp-root "[ \$(cat /sys/class/net/brb/bridge/root_port) -eq 1 ] && [ \$(cat /sys/class/net/bra/bridge/root_port) -eq 0 ] && grep -q '^1000\\.' /sys/class/net/brb/bridge/root_id"
check stp-blocked-showstp "brctl showstp brb | grep -A1 'lb2 (2)' | grep -q blocking"
before=$(stat hy rx_packets)
/bin/bridge_frames hy ff:ff:ff:ff:ff:ff 02:00:00:00:00:99 0x88b8 5
sleep 3
after=$(stat hy rx_packets)
say "loop rx $before -> $after, la1 tx $(stat la1 tx_packets), lb2 rx $(stat lb2 rx_packets)"
check stp-no-storm "[ \$((after - before)) -lt 20 ] && [ \$(stat lb2 rx_packets) -lt 200 ]"
# The root's ports stop: the blocked port takes over as root port.
ip link set la1 down
check stp-reconverged "settles '[ \$(state lb2) = 3 ]'"
# The root falls silent with its links up: what brb heard on its root port
# ages out, and brb takes the root itself.
brctl setmaxage bra 4
sleep 2
ip link set bra down
check stp-neighbour-lost "settles '[ \$(cat /sys/class/net/brb/bridge/root_port) -eq 0 ]' && dmesg | grep -q 'lost on port 2(lb2)'"
ip link set brb down
brctl delbr bra
brctl delbr brb
for i in la1 la2 hx; do ip link del $i; done
check nothing-left "[ \$(ls /sys/class/net | wc -l) -eq \$(ls /sys/class/net | grep -c -v -e br -e '^l[ab]' -e '^h[xy]') ]"

touch /tmp/ns1/quit /tmp/ns2/quit /tmp/ns3/quit
wait
say done
