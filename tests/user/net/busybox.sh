#!/bin/sh
# Busybox's programs over local sockets: syslogd receiving on the datagram
# socket /dev/log what logger sends, netstat listing local sockets from
# /proc/net/unix, sysctl reading the network settings.
mount -t proc proc /proc 2>/dev/null
syslogd -n -O /tmp/messages &
i=0
while [ ! -S /dev/log ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -S /dev/log ] && echo "net: syslogd bound /dev/log"
logger -t vt "hello over a local socket"
i=0
while ! grep -q "hello over a local socket" /tmp/messages 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
grep -q "vt: hello over a local socket" /tmp/messages && echo "net: logger reached syslogd"
netstat -x 2>/dev/null | grep -q "/dev/log" && echo "net: netstat lists /dev/log"
[ "$(sysctl -n net.unix.max_dgram_qlen)" = "10" ] && echo "net: sysctl max_dgram_qlen"
[ "$(sysctl -n net.core.somaxconn)" = "128" ] && echo "net: sysctl somaxconn"
kill %1
echo "net: done"
reboot -f
