#!/bin/sh
# Debian's readprofile on /proc/profile (profile=2) with the image's symbol
# map: after the kernel spends its time clearing pages for reads of
# /dev/zero, a function on that path leads the ticks.
ok() { echo "readprofile: $1 ok"; }
bad() { echo "readprofile: $1 FAILED: $2"; }
readprofile -r 2>/dev/null
dd if=/dev/zero of=/dev/null bs=65536 count=30000 2>/dev/null
readprofile -m /boot/System.map >/tmp/rp 2>&1
rc=$?
total=$(awk '$2 == "total" { print $1 }' /tmp/rp)
top=$(grep -v ' total ' /tmp/rp | sort -nr | head -1)
echo "readprofile: top: $top"
if [ $rc -eq 0 ] && [ -n "$total" ] && [ "$total" -gt 0 ]; then ok total; else bad total "rc $rc"; cat /tmp/rp; fi
case "$top" in
*clear_user*|*read_zero*|*memset*|*copy_user*) ok busy ;;
*) bad busy "$top" ;;
esac
echo "readprofile: done"
