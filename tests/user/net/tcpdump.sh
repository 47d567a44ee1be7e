#!/bin/sh
# Debian's tcpdump captures on lo through the memory-mapped ring with a
# filter compiled to classic BPF, while another program sends frames.
say() { echo "tcpdump: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

/bin/ip link set lo up
tcpdump -Z root -i lo -n -e -c 3 'ether proto 0x88b5' > /tmp/cap 2>/tmp/err &
t=$!
i=0
while [ ! -s /tmp/err ] && [ $i -lt 100000 ]; do i=$((i + 1)); done
cat /tmp/err
/bin/sendframes 0x88b6 2
/bin/sendframes 0x88b5 3
wait $t
cat /tmp/cap
check captured "[ \$(grep -c 'ethertype Unknown (0x88b5)' /tmp/cap) -eq 3 ]"
check filtered "! grep -q 0x88b6 /tmp/cap"
check counted "grep -q '3 packets captured' /tmp/err"
say done
