#!/bin/sh
# Boot-time IP configuration from the command line: the static settings
# of "ip=" name the host, and with no network card at start-up the named
# device is reported missing and the network left alone.
say() { echo "ipconfig: $*"; }
mount -t proc proc /proc 2>/dev/null
say "host $(hostname)"
say "domain $(cat /proc/sys/kernel/domainname)"
cat /proc/net/pnp
grep -q '^#MANUAL$' /proc/net/pnp && say "pnp manual"
ip addr show 2>/dev/null | grep -q 10.0.0.5 || say "no address set"
say done
reboot -f
