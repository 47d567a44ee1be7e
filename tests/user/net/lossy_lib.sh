# Helpers of the lossy-wire cases (sourced): two namespaces A and B served
# served by ns_lib.sh, and the relay between them.
ip() { /bin/ip "$@"; }
mount -t proc proc /proc 2>/dev/null
ip link set lo up

. /bin/ns_lib.sh
ns_start /tmp/nsa
nsa=$ns_pid
ns_start /tmp/nsb
nsb=$ns_pid
in_ns /tmp/nsa "ip link set lo up"
in_ns /tmp/nsb "ip link set lo up"

# wire_up <relay options>: a relay with fresh taps, A 10.0.9.1 and B 10.0.9.2.
wire_up() {
	rm -f /tmp/relay.quit /tmp/relay.out
	/bin/lossy_relay "$@" -q /tmp/relay.quit tla tlb > /tmp/relay.out &
	relay=$!
	while ! grep -q 'relay: ready' /tmp/relay.out 2>/dev/null; do
		kill -0 $relay 2>/dev/null || { cat /tmp/relay.out; say "relay FAILED to start"; return 1; }
		sleep 0.05
	done
	ip link set tla netns $nsa && ip link set tlb netns $nsb || return 1
	in_ns /tmp/nsa "ip addr add 10.0.9.1/24 dev tla; ip link set tla address 02:00:00:00:09:01; ip link set tla up" &&
	in_ns /tmp/nsb "ip addr add 10.0.9.2/24 dev tlb; ip link set tlb address 02:00:00:00:09:02; ip link set tlb up"
}
# wire_down: ends the relay (its counts stay in /tmp/relay.out) and
# waits for its taps to go.
wire_down() {
	sleep 0.3
	touch /tmp/relay.quit
	wait $relay
	cat /tmp/relay.out
	while in_ns /tmp/nsa "ip link show tla" >/dev/null 2>&1 || in_ns /tmp/nsb "ip link show tlb" >/dev/null 2>&1; do
		sleep 0.1
	done
}
# field <what> <direction 1|2>: a count of the last run.
field() { awk -v w="$1" -v c="$2" '$1 == "relay:" && $2 == w { print $(2 + c) }' /tmp/relay.out; }

