#!/bin/sh
# TUN/TAP interfaces made, listed and removed by Debian's ip: persistent
# interfaces with an owner and a group, refusal of a second one by the
# same name, and the interface files the listing reads.
say() { echo "tuntap: $*"; }
# The shell's own ip has no tuntap: the Debian one.
ip() { /bin/ip "$@"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
mkdir -p /proc /sys
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null

ip tuntap add dev vpeer0 mode tap user 1000 group 2000 > /tmp/add 2>&1
check add "[ \$? -eq 0 ] && [ -e /sys/class/net/vpeer0 ]"
cat /tmp/add
check owner "[ \"\$(cat /sys/class/net/vpeer0/owner)\" = 1000 ]"
check group "[ \"\$(cat /sys/class/net/vpeer0/group)\" = 2000 ]"
check flags "[ \"\$(cat /sys/class/net/vpeer0/tun_flags)\" = 0x1002 ]"
ip tuntap add dev vpeer1 mode tun > /tmp/add1 2>&1
check add-tun "[ -e /sys/class/net/vpeer1 ] && [ \"\$(cat /sys/class/net/vpeer1/owner)\" = -1 ]"
ip tuntap show > /tmp/show 2>&1
cat /tmp/show
check show-tap "grep -q '^vpeer0: tap' /tmp/show"
check show-tun "grep -q '^vpeer1: tun' /tmp/show"
check show-user "grep '^vpeer0:' /tmp/show | grep -q 'user 1000' && grep '^vpeer0:' /tmp/show | grep -q 'group 2000'"
ip tuntap add dev vpeer0 mode tap > /tmp/again 2>&1
check add-again-refused "[ \$? -ne 0 ]"
cat /tmp/again
ip link set vpeer0 up
check up "ip link show vpeer0 | grep -q UP"
ip tuntap del dev vpeer0 mode tap > /tmp/del 2>&1
check del "[ ! -e /sys/class/net/vpeer0 ]"
cat /tmp/del
ip tuntap del dev vpeer1 mode tun
check del-tun "[ ! -e /sys/class/net/vpeer1 ]"
check show-empty "[ -z \"\$(ip tuntap show)\" ]"
say done
