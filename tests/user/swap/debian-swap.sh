#!/bin/sh
# Debian's swap tools over the kernel's calls: an area written by mkswap
# is switched on, listed by swapon -s and counted by free, then off again.
ok() { echo "swap-debian: $1 ok"; }
bad() { echo "swap-debian: $1 FAILED: $2"; }
[ -e /proc/meminfo ] || mount -t proc proc /proc

out=$(/sbin/mkswap /dev/ram0 2>&1) && ok mkswap || bad mkswap "$out"
out=$(/sbin/swapon -p 3 /dev/ram0 2>&1) && ok swapon || bad swapon "$out"
# The machine is small: a few pages may be out already.
set -- $(/sbin/swapon -s | sed -n 's|^/dev/ram0  *partition[	 ]*\([0-9]*\)[	 ]*\([0-9]*\)[	 ]*3$|\1 \2|p')
size=$1
[ -n "$size" ] && [ "$size" -gt 4000 ] && ok swapon-s || bad swapon-s "$(/sbin/swapon -s)"
/usr/bin/free | grep -q "^Swap: *$size " && ok free || bad free "$(/usr/bin/free)"
/sbin/swapon /dev/ram0 2>/dev/null && bad swapon-twice "accepted" || ok swapon-twice
/sbin/swapoff /dev/ram0 && ok swapoff || bad swapoff "exit $?"
[ "$(/sbin/swapon -s | grep -c ram0)" = 0 ] && ok swapoff-gone || bad swapoff-gone "$(/sbin/swapon -s)"
/usr/bin/free | grep -q "^Swap: *0 *0 *0$" && ok free-after || bad free-after "$(/usr/bin/free)"
echo "swap-debian: done"
