#!/bin/sh
# Virtual Ethernet pairs through Debian's ip: created, moved into another
# network namespace, frames both ways seen by tcpdump at each end, carrier
# and counters following the ends, refusals, and both ends going with
# either one or with the namespace that holds one.
# The shell would take its own ip applet for a bare name.
ip() { /bin/ip "$@"; }
say() { echo "veth: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
stat() { cat /sys/class/net/$1/statistics/$2; }
gone() { ! ip link show "$1" >/dev/null 2>&1; }
# The operational state follows the carrier through the link watch, up to
# a second later: true once the condition holds, false if it never does.
settles() { i=0; while ! eval "$1" && [ $i -lt 40 ]; do sleep 0.1; i=$((i + 1)); done; eval "$1"; }
no_carrier() { ip link show "$1" | grep -q NO-CARRIER; }
# Waits until a capture reports that it listens.
listening() { i=0; while [ ! -s "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done; }

ip link set lo up
ip link add type veth
check default-names "ip -d link show veth0 | grep -q 'veth' && ip link show veth1 >/dev/null"
ip link set veth0 up
check default-no-carrier "settles 'no_carrier veth0'"
ip link del veth1
check del-removes-both "gone veth0 && gone veth1"

# A link in dormant mode reports "dormant" where its carrier would make
# it "up"; its peer in the default mode is up.
ip link add vd type veth peer name ve
ip link set vd mode dormant
ip link set vd up
ip link set ve up
check dormant-mode "settles '[ \$(cat /sys/class/net/vd/operstate) = dormant ]' && settles '[ \$(cat /sys/class/net/ve/operstate) = up ]'"
ip link del vd

ip link add va type veth peer name vb
check created "ip -d link show va | grep -q 'veth' && ip link show vb >/dev/null"
ip link set va up
check one-up-no-carrier "settles 'no_carrier va'"

# A second namespace, served by ns_lib.sh.
. /bin/ns_lib.sh
ns_single
ip link set vb netns $ns
check moved "gone vb && in_ns ip link show vb >/dev/null && ! in_ns ip link show va >/dev/null"
in_ns ip link set vb up
check carrier-on "settles '! no_carrier va' && settles '! in_ns ip link show vb | grep -q NO-CARRIER'"

tcpdump -Z root -i va -n -e -c 3 'ether proto 0x88b5' > /tmp/cap-a 2>/tmp/err-a &
ta=$!
in_ns "/usr/bin/tcpdump -Z root -i vb -n -e -c 2 'ether proto 0x88b6' > /tmp/cap-b 2>/tmp/err-b &"
listening /tmp/err-a
listening /tmp/err-b
in_ns /bin/veth_frames vb 0x88b5 3
/bin/veth_frames va 0x88b6 2
wait $ta
i=0
while ! grep -q 'packets captured' /tmp/err-b && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
cat /tmp/cap-a /tmp/cap-b
check b-to-a "[ \$(grep -c 'ethertype Unknown (0x88b5)' /tmp/cap-a) -eq 3 ]"
check a-to-b "[ \$(grep -c 'ethertype Unknown (0x88b6)' /tmp/cap-b) -eq 2 ]"
# Counted as the frame plus a link header, per end and direction.
check counters "[ \$(stat va rx_packets) -eq 3 ] && [ \$(stat va rx_bytes) -eq 222 ] && [ \$(stat va tx_packets) -eq 2 ] && [ \$(stat va tx_bytes) -eq 148 ]"
check ip-stats "ip -s link show va | grep -A1 'RX:' | tail -1 | grep -q '^ *222 *3 '"

in_ns ip link set vb down
check carrier-follows "settles 'no_carrier va'"
in_ns ip link set vb up
check carrier-back "settles '! no_carrier va'"

# Refusals: the peer's address and MTU, a peer name in use; nothing is left.
check peer-addr-short "! ip link add vx type veth peer name vy address 02:11:22:33:44 2>/tmp/e1 && grep -q 'Invalid argument' /tmp/e1"
check peer-addr-group "! ip link add vx type veth peer name vy address 01:00:5e:00:00:01 2>/tmp/e2 && grep -q 'Cannot assign requested address' /tmp/e2"
check peer-mtu "! ip link add vx type veth peer name vy mtu 67 2>/tmp/e3 && grep -q 'Invalid argument' /tmp/e3"
check peer-name-taken "! ip link add vx type veth peer name lo 2>/tmp/e4 && grep -q 'File exists' /tmp/e4"
check nothing-left "gone vx && gone vy"
check peer-attrs "ip link add vx address 02:00:00:00:00:01 type veth peer name vy mtu 9000 address 02:00:00:00:00:02 && ip link show vy | grep -q 'mtu 9000' && ip link show vy | grep -q 02:00:00:00:00:02 && ip link show vx | grep -q 02:00:00:00:00:01"

# The peer made straight into the other namespace.
check peer-netns "ip link add vp type veth peer name vq netns $ns && gone vq && in_ns ip link show vq >/dev/null && ip link show vp >/dev/null"
ip link del vp
check peer-netns-del "gone vp && ! in_ns ip link show vq >/dev/null"

# A namespace that is gone takes no device.
unshare -n sleep 100000 &
dead=$!
kill $dead
wait $dead
check move-to-gone "! ip link set vy netns $dead 2>/tmp/e5 && grep -q 'No such process' /tmp/e5 && ip link show vy >/dev/null"
ip link del vy
check del-peer "gone vx && gone vy"

# The namespace holding vb exits: both ends go.
touch /tmp/ns/quit
wait $ns
i=0
while ip link show va >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
check netns-exit "gone va"
say done
