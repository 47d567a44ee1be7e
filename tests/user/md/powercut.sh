#!/bin/sh
# A RAID1 with an internal bitmap whose first resync is cut by a power cut
# ("cut": the machine is stopped once the bitmap on the disk records part of
# the resync done), then assembled again ("resume"): the resync goes on over
# the chunks the bitmap still marks, not over the whole array.
say() { echo "md-pc: $*"; }
check() { n=$1; shift; if "$@"; then say "$n ok"; else say "$n FAILED"; fi; }
# "N D": the bitmap's chunks and those dirty, as the disk (sda, or the one
# named) holds them.
bits() {
	dev=${1:-/dev/sda}
	blockdev --flushbufs $dev
	mdadm -X $dev 2>/dev/null | sed -n 's/^ *Bitmap : \([0-9]*\) bits (chunks), \([0-9]*\) dirty.*/\1 \2/p'
}
# Sectors written to sda and sdb together.
written() { awk '$3 == "sda" || $3 == "sdb" { n += $10 } END { print n + 0 }' /proc/diskstats; }
CHUNK_KIB=1024

case "$1" in
cut)
	mdadm --create /dev/md0 --run --level=1 --raid-devices=2 --metadata=1.2 --bitmap=internal \
		--bitmap-chunk=$CHUNK_KIB --delay=1 /dev/sda /dev/sdb 2>&1
	check resync-started grep -q "resync" /proc/mdstat
	# Until the disk's bitmap shows some chunks clean while the resync
	# still runs.
	for i in $(seq 1 600); do
		set -- $(bits)
		if [ -n "$2" ] && [ "$2" -lt "$1" ] && [ "$2" -gt 0 ] && grep -q "resync" /proc/mdstat; then
			cat /proc/mdstat
			say "bits $1 dirty $2"
			say cut
			sleep 60
		fi
		usleep 200000
	done
	say "cut FAILED: the resync never stood part done in the bitmap"
	cat /proc/mdstat
	;;
resume)
	set -- $(bits)
	total=$1 dirty=$2
	say "bits $total dirty $dirty"
	check part-done [ -n "$dirty" ] && [ "$dirty" -gt 0 ] && [ "$dirty" -lt "$total" ]
	# The cut can fall between the two members' bitmap writes; the array
	# may start from either copy, and the older one marks more chunks.
	set -- $(bits /dev/sdb)
	if [ -n "$2" ] && [ "$2" -gt "$dirty" ]; then
		say "sdb's bitmap marks $2 dirty"
		dirty=$2
	fi
	before=$(written)
	mdadm --assemble /dev/md0 /dev/sda /dev/sdb 2>&1
	check assembled grep -q "^md0 : active raid1 " /proc/mdstat
	cat /proc/mdstat
	check resumed grep -q "resync" /proc/mdstat
	for i in $(seq 1 1200); do grep -q "resync" /proc/mdstat || break; usleep 100000; done
	cat /proc/mdstat
	check finished eval '! grep -q "resync" /proc/mdstat && grep -q "\[2/2\] \[UU\]" /proc/mdstat'
	after=$(written)
	n=$((after - before))
	# Each chunk resynced is written once to one member; the superblocks and
	# the bitmap add a few sectors more.
	limit=$((dirty * CHUNK_KIB * 2 + 2048))
	say "resync wrote $n sectors for $dirty dirty chunks (at most $limit)"
	check from-bitmap [ "$n" -le "$limit" ]
	mdadm --stop /dev/md0 2>&1
	check stopped eval '! grep -q "^md0 :" /proc/mdstat'
	# The daemon clears the bits lazily; the stop writes them out.
	set -- $(bits)
	check bitmap-clean [ "$2" = 0 ]
	;;
esac
say done
