#!/bin/sh
# SYN cookies across the wire: half-open connections from an address that
# never answers fill a listener's SYN table; with tcp_syncookies off no
# cookie is handed out, with it on a real client is answered with a
# cookie, completes its handshake and transfers, and the cookie counters
# move.
say() { echo "syncookies: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }
. /bin/lossy_lib.sh

ext() {
	cat /proc/net/netstat | awk -v n="$1" '
		$1 == "TcpExt:" && !names { for (i = 2; i <= NF; i++) col[$i] = i; names = 1; next }
		$1 == "TcpExt:" && names { print $col[n]; exit }'
}
# flood <port>: a listener in B and forty half-open connections to it.
flood() {
	in_ns /tmp/nsb "/bin/tcp_xfer server $1 > /tmp/srv.$1 2>&1 &" >/dev/null
	while ! grep -q listening /tmp/srv.$1 2>/dev/null; do sleep 0.05; done
	in_ns /tmp/nsa "/bin/synflood 10.0.9.77 10.0.9.2 $1 40"
}

wire_up -s 5
echo 0 > /proc/sys/net/ipv4/tcp_syncookies
flood 5002
# The half-open connections are listed after their listener: state 03,
# empty queues, the SYN-ACK timer running; every line 149 characters.
in_ns /tmp/nsb "cat /proc/net/tcp" > /tmp/tcp.5002
check listener-listed "grep -q '^ *[0-9]*: [0-9A-F]\\{8\\}:138A 00000000:0000 0A ' /tmp/tcp.5002"
check open-requests-listed "[ \$(grep -c ': 0209000A:138A 4D09000A:[0-9A-F]\\{4\\} 03 00000000:00000000 01:' /tmp/tcp.5002) -ge 1 ]"
check open-requests-after-listener "awk '/ 0A /{l=NR} / 03 /{if (!l || NR < l) bad=1} END{exit bad}' /tmp/tcp.5002"
check proc-lines-149 "[ \$(awk 'length(\$0) != 149' /tmp/tcp.5002 | wc -l) -eq 0 ]"
sent=$(ext SyncookiesSent)
in_ns /tmp/nsa "timeout 6 /bin/tcp_xfer client 10.0.9.2 5002 1000" >/dev/null 2>&1
check off-no-cookies "[ \$(ext SyncookiesSent) -eq $sent ]"

# Without cookies, once fewer than a quarter of tcp_max_syn_backlog's
# places are free, SYNs from peers never seen alive are dropped: 13 of 16
# (the listener's own table holds 16).
check max-syn-backlog-from-table "[ \$(cat /proc/sys/net/ipv4/tcp_max_syn_backlog) -eq 128 ]"
echo 16 > /proc/sys/net/ipv4/tcp_max_syn_backlog
flood 5004
in_ns /tmp/nsb "cat /proc/net/tcp" > /tmp/tcp.5004
check max-syn-backlog-drops "[ \$(grep -c ': 0209000A:138C 4D09000A:[0-9A-F]\\{4\\} 03 ' /tmp/tcp.5004) -eq 13 ] && dmesg | grep -q 'TCP: drop open request from 10.0.9.77/'"
echo 128 > /proc/sys/net/ipv4/tcp_max_syn_backlog

echo 1 > /proc/sys/net/ipv4/tcp_syncookies
flood 5003
# The flood's last SYNs may still be on the wire: wait for its cookies.
sent=$(ext SyncookiesSent)
while sleep 0.3; [ "$(ext SyncookiesSent)" != "$sent" ]; do sent=$(ext SyncookiesSent); done
recv=$(ext SyncookiesRecv)
in_ns /tmp/nsa "timeout 30 /bin/tcp_xfer client 10.0.9.2 5003 200000" > /tmp/cli.5003 2>&1
cat /tmp/cli.5003
n=0
while ! grep -q received /tmp/srv.5003 && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
cat /tmp/srv.5003
check on-accepted "[ \"\$(awk '/xfer: sent/ { print \$3 \" \" \$4 }' /tmp/cli.5003)\" = \"\$(awk '/xfer: received/ { print \$3 \" \" \$4 }' /tmp/srv.5003)\" ] && grep -q 'sent 200000' /tmp/cli.5003"
check cookies-sent "[ \$(ext SyncookiesSent) -gt $sent ]"
check cookies-received "[ \$(ext SyncookiesRecv) -gt $recv ]"
# The client's one SYN got one cookie, and its ACK brought it back.
check cookie-counted-once "[ \$((\$(ext SyncookiesSent) - $sent)) -eq \$((\$(ext SyncookiesRecv) - $recv)) ]"
check flood-warned-once "[ \$(dmesg | grep -c 'possible SYN flooding on port 5003. Sending cookies.') -eq 1 ]"
wire_down
echo 0 > /proc/sys/net/ipv4/tcp_syncookies

touch /tmp/nsa/quit /tmp/nsb/quit
wait $nsa
wait $nsb
say done
