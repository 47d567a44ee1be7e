#!/bin/sh
# VLAN devices with Debian's ip and tcpdump as peers. lo is the real
# device: what a VLAN device sends comes back through lo tagged, and the
# VLAN device receives it again with the tag gone.
say() { echo "vlan: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
# Waits until file $1 has $2 lines matching $3 (or gives up).
wait_lines() {
	i=0
	while [ "$(grep -c "$3" "$1")" -lt "$2" ] && [ $i -lt 3000 ]; do i=$((i + 1)); done
}

/bin/ip link set lo up
# lo has no address to lend: a VLAN device on it has none either, and no
# device comes up without one.
/bin/ip link add link lo name lo.6 type vlan id 6
check no-address "! /bin/ip link set lo.6 up 2>/tmp/e && grep -q 'Cannot assign requested address' /tmp/e"
/bin/ip link del lo.6
/bin/ip link add link lo name lo.5 address 02:00:00:00:00:05 type vlan id 5 egress-qos-map 20:4 ingress-qos-map 5:3
/bin/ip link set lo.5 up
/bin/ip -d link show lo.5 > /tmp/detail 2>&1
cat /tmp/detail
check detail "grep -q 'vlan .*id 5 <REORDER_HDR>' /tmp/detail && grep -q 'ingress-qos-map { 5:3 }' /tmp/detail && grep -q 'egress-qos-map { 20:4 }' /tmp/detail"
check link-of "grep -q '^[0-9]*: lo.5@lo: <.*UP,LOWER_UP>' /tmp/detail"
cat /proc/net/vlan/config
check config "grep -q '^Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD$' /proc/net/vlan/config && grep -q '^lo.5           | 5  | lo$' /proc/net/vlan/config"

# Tagged on lo with the mapped priority, untagged on lo.5.
tcpdump -Z root -U -i lo -n -e > /tmp/cap 2>/tmp/err &
t=$!
wait_lines /tmp/err 1 listening
/bin/vlan recv lo.5 0x88b5 5 > /tmp/recv &
r=$!
wait_lines /tmp/recv 1 ready
/bin/vlan send lo.5 0x88b5 3 20
/bin/vlan send lo.5 0x88b5 2 0
wait $r
cat /tmp/recv
wait_lines /tmp/cap 5 'vlan 5'
kill -INT $t
wait $t
cat /tmp/cap
# libpcap leaves out what lo sends: each frame shows once, as received.
check tagged-pcp "[ \$(grep -c 'ethertype 802.1Q (0x8100), length 64: vlan 5, p 4, ethertype Unknown (0x88b5)' /tmp/cap) -eq 3 ]"
check tagged-pcp0 "[ \$(grep -c 'ethertype 802.1Q (0x8100), length 64: vlan 5, p 0, ethertype Unknown (0x88b5)' /tmp/cap) -eq 2 ]"
check untagged "grep -q '^recv: 5 untagged 0 tagged 0 other$' /tmp/recv"
cat /proc/net/vlan/lo.5
check proc-counts "grep -q '^ *total frames received            5$' /proc/net/vlan/lo.5 && grep -q '^ *total encap on xmit            5$' /proc/net/vlan/lo.5"

# Without reorder-header the tag stays visible on the VLAN device.
/bin/ip link set lo.5 type vlan reorder_hdr off
check reorder-off-shown "/bin/ip -d link show lo.5 | grep -q 'vlan .*id 5 ' && ! /bin/ip -d link show lo.5 | grep -q REORDER_HDR"
/bin/vlan recv lo.5 0x88b5 2 > /tmp/recv2 &
r=$!
wait_lines /tmp/recv2 1 ready
/bin/vlan send lo.5 0x88b5 2 0
wait $r
cat /tmp/recv2
check tagged-on-vlan "grep -q '^recv: 0 untagged 2 tagged 0 other$' /tmp/recv2"

# Refusals: nothing is created.
refused() { ! /bin/ip link add link lo name "$1" type vlan $2 2>/tmp/e && cat /tmp/e && grep -q "$3" /tmp/e && ! /bin/ip link show "$1" 2>/dev/null; }
check id-4095 "refused bad1 'id 4095' 'out of range'"
check id-0x1000 "refused bad2 'id 4096' 'out of range'"
check duplicate "refused bad3 'id 5' 'File exists'"
check mtu-above "! /bin/ip link add link lo name bad4 mtu 20000 type vlan id 6 2>/tmp/e && cat /tmp/e && grep -q 'Invalid argument' /tmp/e && ! /bin/ip link show bad4 2>/dev/null"
check no-link "! /bin/ip link add name bad5 type vlan id 6 2>/tmp/e && grep -q 'Invalid argument' /tmp/e"
check mtu-range "! /bin/ip link set lo.5 mtu 20000 2>/tmp/e && grep -q 'out of range' /tmp/e"
check real-mtu-lowers "/bin/ip link set lo mtu 1500 && /bin/ip link show lo.5 | grep -q 'mtu 1500' && /bin/ip link set lo mtu 9000 && /bin/ip link show lo.5 | grep -q 'mtu 1500'"
check real-down "/bin/ip link set lo down && ! /bin/ip link show lo.5 | grep -q UP && /bin/ip link set lo up && /bin/ip link show lo.5 | grep -q 'UP,LOWER_UP'"

# A new name moves the device's file along.
/bin/ip link set lo.5 down
/bin/ip link set lo.5 name vl5
check renamed "[ -e /proc/net/vlan/vl5 ] && ! [ -e /proc/net/vlan/lo.5 ] && grep -q '^vl5  VID: 5' /proc/net/vlan/vl5 && grep -q '^vl5            | 5  | lo$' /proc/net/vlan/config"
/bin/ip link del vl5
check deleted "! /bin/ip link show vl5 2>/dev/null && ! [ -e /proc/net/vlan/vl5 ] && ! grep -q 'vl5' /proc/net/vlan/config"

# Over a veth pair: tagged on the wire with the mapped priority, untagged
# on the peer's VLAN device; an identifier the peer has no device for is
# dropped there.
/bin/ip link add va type veth peer name vb
/bin/ip link add link va name va.5 type vlan id 5 egress-qos-map 3:6
/bin/ip link add link va name va.7 type vlan id 7
/bin/ip link add link vb name vb.5 type vlan id 5
for d in va vb va.5 va.7 vb.5; do /bin/ip link set $d up; done
tcpdump -Z root -U -i vb -n -e > /tmp/vcap 2>/tmp/verr &
t=$!
wait_lines /tmp/verr 1 listening
/bin/vlan recv vb.5 0x88b5 3 > /tmp/vrecv &
r=$!
wait_lines /tmp/vrecv 1 ready
/bin/vlan send va.7 0x88b6 2 0
/bin/vlan send va.5 0x88b5 3 3
wait $r
cat /tmp/vrecv
wait_lines /tmp/vcap 5 'vlan'
kill -INT $t
wait $t
cat /tmp/vcap
check veth-tagged "[ \$(grep -c 'ethertype 802.1Q (0x8100), length 64: vlan 5, p 6, ethertype Unknown (0x88b5)' /tmp/vcap) -eq 3 ] && [ \$(grep -c 'vlan 7, p 0, ethertype Unknown (0x88b6)' /tmp/vcap) -eq 2 ]"
check veth-untagged "grep -q '^recv: 3 untagged 0 tagged 0 other$' /tmp/vrecv"
check veth-unknown-id-dropped "grep -q '^ *total frames received            3$' /proc/net/vlan/vb.5"
# The real device goes, and its VLAN devices with it (and the peer's with the peer).
/bin/ip link del va
check real-dev-deleted "! /bin/ip link show va.5 2>/dev/null && ! /bin/ip link show va.7 2>/dev/null && ! /bin/ip link show vb.5 2>/dev/null && ! grep -q '^v[ab]\.' /proc/net/vlan/config && ! [ -e /proc/net/vlan/va.5 ]"

/bin/vlan ioctl
say done
