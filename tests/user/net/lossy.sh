#!/bin/sh
# The lossy wire (tests/user/net/lossy_relay.c) between two network
# namespaces, proven with busybox's ping: a clean wire passes every
# frame; a lossy one drops, duplicates, delays and reorders by its seed,
# the same seed giving the same counts and another seed other ones.
say() { echo "lossy: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
. /bin/lossy_lib.sh

wire_up -s 1
in_ns /tmp/nsa "ping -c5 -W2 10.0.9.2" > /tmp/p0 2>&1
cat /tmp/p0
wire_down
check clean-ping "grep -q '5 packets received' /tmp/p0 && ! grep -q DUP /tmp/p0"
check clean-counts "[ \$(field ipv4 1) -eq 5 ] && [ \$(field passed 1) -ge 5 ] && [ \$(field dropped 1) -eq 0 ] && [ \$(field ipv4 2) -eq 5 ]"

# 10% loss, 10% duplicated, 10% delayed, 10% reordered, 2% bursts of 3.
lossy="-d 100 -u 100 -l 100 -t 40 -r 100 -b 20 -n 3"
run() {
	wire_up -s $1 $lossy
	in_ns /tmp/nsa "ping -c60 -i 0.05 -W1 10.0.9.2" > /tmp/p$1 2>&1
	tail -3 /tmp/p$1
	wire_down
	grep 'relay:' /tmp/relay.out > /tmp/counts$1.$2
}
run 7 first
check lossy-ping "grep -q '60 packets transmitted' /tmp/p7 && ! grep -q ' 60 packets received' /tmp/p7 && ! grep -q ' 0 packets received' /tmp/p7"
check lossy-dropped "[ \$(field dropped 1) -gt 0 ] && [ \$(field burst-dropped 1) -gt 0 ]"
check lossy-duplicated "[ \$(field duplicated 1) -gt 0 ] && grep -q DUP /tmp/p7"
check lossy-delayed-reordered "[ \$(field delayed 1) -gt 0 ] && [ \$(field reordered 1) -gt 0 ]"
# Every frame is accounted for: passed = seen - lost + duplicated.
check lossy-accounted "[ \$(field passed 1) -eq \$((\$(field frames 1) - \$(field dropped 1) - \$(field burst-dropped 1) + \$(field duplicated 1))) ] && [ \$(field write-errors 1) -eq 0 ]"
run 7 second
check same-seed-same-counts "cmp -s /tmp/counts7.first /tmp/counts7.second"
run 8 first
check other-seed-other-counts "! cmp -s /tmp/counts7.first /tmp/counts8.first"

touch /tmp/nsa/quit /tmp/nsb/quit
wait $nsa
wait $nsb
say done
