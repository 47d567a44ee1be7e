#!/bin/sh
mount -t proc proc /proc 2>/dev/null
ip link set lo up
/bin/udp-sockets
reboot -f
