#!/bin/sh
# The loopback device carries the test's TCP connection.
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up
/bin/nbd
reboot -f
