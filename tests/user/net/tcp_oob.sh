#!/bin/sh
mount -t proc proc /proc 2>/dev/null
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up
/bin/net-tcp-oob
reboot -f
