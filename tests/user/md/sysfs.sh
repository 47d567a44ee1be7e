#!/bin/sh
# The text attributes of a RAID1's md directory: what each reads, which
# writes it takes and the error of those it refuses, and the system-wide
# speed limits in /proc/sys that arrays without their own follow; a resync held by
# sync_max; an array put together and started through the attributes alone;
# the members' directories and links, and chunks marked in the bitmap.
say() { echo "md-sysfs: $*"; }
MD=/sys/block/md0/md
fails=0
bad() { say "$*"; fails=$((fails + 1)); }

# The attribute NAME of the array, or a file named by its whole path.
at() { case "$1" in /*) echo "$1" ;; *) echo "$MD/$1" ;; esac; }
# read NAME TEXT: the attribute reads exactly TEXT.
read_is() {
	got=$(cat $(at $1) 2>&1)
	[ "$got" = "$2" ] || bad "read $1 FAILED: '$got', want '$2'"
}
# The errno a write gave, by its message.
errname() {
	case "$1" in
	"") echo ok ;;
	*"Invalid argument"*) echo EINVAL ;;
	*[Bb]usy*) echo EBUSY ;;
	*"No space left"*) echo ENOSPC ;;
	*"No such file"* | *"nonexistent directory"*) echo ENOENT ;;
	*"too large"*) echo EOVERFLOW ;;
	*"Argument list too long"*) echo E2BIG ;;
	*"I/O error"*) echo EIO ;;
	*"Permission denied"*) echo EACCES ;;
	*"exists"*) echo EEXIST ;;
	*) echo "other($1)" ;;
	esac
}
# write NAME VALUE RESULT: writing VALUE gives RESULT ("ok" or an errno).
write_is() {
	msg=$( (echo "$2" > $(at $1)) 2>&1) || [ -n "$msg" ] || msg="failed without a message"
	got=$(errname "$msg")
	[ "$got" = "$3" ] || bad "write $1 '$2' FAILED: $got, want $3"
}
# table FILE-OF-LINES: "r NAME TEXT" or "w NAME VALUE RESULT" (VALUE may
# not hold spaces; "-" for an empty write).
table() {
	while read -r op name a b; do
		case "$op" in
		r) if [ -n "$b" ]; then read_is "$name" "$a $b"; else read_is "$name" "$a"; fi ;;
		w) [ "$a" = - ] && a=""; write_is "$name" "$a" "$b" ;;
		esac
	done
}
# link_is SLOT DEV: the link rd<slot> names the member holding it.
link_is() {
	case "$(readlink $MD/rd$1 2>&1)" in
	*/dev-$2 | dev-$2) ;;
	*) bad "rd$1 FAILED: '$(readlink $MD/rd$1 2>&1)', want dev-$2" ;;
	esac
}
gone() { for i in $(seq 1 50); do [ -e "$1" ] || return 0; usleep 100000; done; return 1; }
sync_idle() { for i in $(seq 1 600); do grep -qx idle $MD/sync_action && return 0; usleep 100000; done; return 1; }

mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none \
	--data-offset=1M /dev/sda /dev/sdb 2>&1
dd if=/dev/urandom of=/tmp/d bs=64k count=16 2>/dev/null
dd if=/tmp/d of=/dev/md0 bs=64k count=16 conv=fsync 2>/dev/null
kib=$(cat $MD/component_size)
sectors=$((kib * 2))
[ "$kib" -gt 1024 ] && say "size ok" || bad "size FAILED: $kib"
[ "$(cat $MD/dev-sda/size)" -gt "$(cat $MD/dev-sdb/size)" ] || bad "member-sizes FAILED: sda not the larger"
# The array holds its members: each names it under "holders", and it names
# them under "slaves".
for d in sda sdb; do
	[ -e /sys/block/md0/slaves/$d ] || bad "slaves FAILED: no slaves/$d"
	[ -e /sys/block/$d/holders/md0 ] || bad "holders FAILED: $d has no holders/md0"
done

# Every attribute of the running array as it starts.
table <<EOF
r level raid1
r layout 0
r raid_disks 2
r chunk_size 0
r resync_start none
r metadata_version 1.2
r safe_mode_delay 0.201
r reshape_position none
r array_size default
r sync_action idle
r mismatch_cnt 0
r sync_speed_min 1000 (system)
r sync_speed_max 200000 (system)
r sync_speed none
r sync_force_parallel 0
r sync_completed none
r sync_min 0
r sync_max max
r suspend_lo 0
r suspend_hi 0
r degraded 0
EOF
cat $MD/new_dev > /dev/null 2>&1 && bad "new_dev-read FAILED: readable"
modes=$(stat -c '%a' $MD/new_dev $MD/sync_completed $MD/mismatch_cnt $MD/sync_max $MD/array_state | tr '\n' ' ')
[ "$modes" = "200 444 444 644 644 " ] || bad "modes FAILED: $modes"
cat $MD/bitmap_set_bits > /dev/null 2>&1 && bad "bitmap_set_bits-read FAILED: readable"
[ "$(stat -c %a $MD/bitmap_set_bits)" = 200 ] || bad "bitmap_set_bits-mode FAILED"
# Without a bitmap the chunks are taken and dropped.
write_is bitmap_set_bits "3 5-7" ok
say "reads ok"

# Writes a running array takes or refuses, each followed by what it reads.
table <<EOF
w level raid1 ok
w level raid5 EINVAL
w level - EINVAL
w layout 1 EINVAL
r layout 0
w layout x EINVAL
w chunk_size 12k EINVAL
w component_size x EINVAL
w resync_start 0 EBUSY
w reshape_position 0 EBUSY
w reshape_position x EBUSY
w metadata_version 0.90 EBUSY
w metadata_version none EBUSY
w safe_mode_delay 0.5 ok
r safe_mode_delay 0.500
w safe_mode_delay 2.25 ok
r safe_mode_delay 2.250
w safe_mode_delay 1.0004 ok
r safe_mode_delay 1.000
w safe_mode_delay 3 ok
r safe_mode_delay 3.000
w safe_mode_delay 0 ok
r safe_mode_delay 0.000
w safe_mode_delay 0.201 ok
w safe_mode_delay 1.2.3 EINVAL
w safe_mode_delay abc EINVAL
w safe_mode_delay . EINVAL
w safe_mode_delay 1234567890123456789012345678901 EINVAL
r safe_mode_delay 0.201
w array_size 99999999999 E2BIG
w array_size 12k EINVAL
w array_size 1024 ok
r array_size 1024
w component_size $kib ok
r array_size 1024
w component_size 0 ok
r component_size $(cat $MD/dev-sdb/size)
w array_size default ok
r array_size default
w sync_speed_min 5000 ok
r sync_speed_min 5000 (local)
w sync_speed_min 0 EINVAL
w sync_speed_min -3 EINVAL
w sync_speed_min 12x EINVAL
w sync_speed_min - EINVAL
w sync_speed_min system ok
r sync_speed_min 1000 (system)
w sync_speed_max 300000 ok
r sync_speed_max 300000 (local)
w sync_speed_max system ok
r sync_speed_max 200000 (system)
r /proc/sys/dev/raid/speed_limit_min 1000
r /proc/sys/dev/raid/speed_limit_max 200000
w /proc/sys/dev/raid/speed_limit_min 7000 ok
r sync_speed_min 7000 (system)
w /proc/sys/dev/raid/speed_limit_max 250000 ok
r sync_speed_max 250000 (system)
w /proc/sys/dev/raid/speed_limit_min 1000 ok
w /proc/sys/dev/raid/speed_limit_max 200000 ok
w sync_force_parallel 1 ok
r sync_force_parallel 1
w sync_force_parallel 2 EINVAL
w sync_force_parallel 0 ok
w sync_max 4096 ok
r sync_max 4096
w sync_min 8192 EINVAL
w sync_min 2048 ok
r sync_min 2048
w sync_max 1024 EINVAL
w sync_max x EINVAL
w sync_min 0 ok
w sync_max max ok
r sync_max max
w suspend_hi 64 ok
r suspend_hi 64
w suspend_lo 32 ok
r suspend_lo 32
w suspend_lo 10 EINVAL
w suspend_lo 50 ok
w suspend_hi 40 EINVAL
w suspend_hi 60 EINVAL
w suspend_hi x EINVAL
r suspend_lo 50
r suspend_hi 64
w suspend_lo 100 ok
w suspend_hi 0 ok
w suspend_lo 0 ok
r suspend_lo 0
r suspend_hi 0
w new_dev 8 EINVAL
w new_dev 8: EINVAL
w new_dev 8:x EINVAL
w new_dev 99999:0 EOVERFLOW
w new_dev 8:32 EINVAL
EOF
dmesg | grep -q "md: personality raid5 not loaded" || bad "level-unknown FAILED: no message"
say "writes ok"
m=$(stat -c %a /proc/sys/dev/raid/speed_limit_min /proc/sys/dev/raid/speed_limit_max 2>&1 | tr '\n' ' ')
[ "$m" = "644 644 " ] || bad "speed-limit modes FAILED: $m"

# A repair held at sync_max: sync_completed shows where it waits, out of
# the whole size; raising the limit lets it finish, and "none" follows.
echo 1024 > $MD/sync_max
# Starting and reaping the run each tell sync_action's pollers.
md-poll $MD/sync_action 5000 > /tmp/poll &
usleep 300000
echo repair > $MD/sync_action
wait
[ "$(cat /tmp/poll)" = changed ] || bad "sync-start-notify FAILED: $(cat /tmp/poll)"
for i in $(seq 1 300); do [ "$(cat $MD/sync_completed)" = "1024 / $sectors" ] && break; usleep 100000; done
read_is sync_completed "1024 / $sectors"
read_is sync_action repair
write_is sync_max 512 EBUSY
write_is sync_min 0 EBUSY
write_is sync_action check EBUSY
usleep 500000
read_is sync_completed "1024 / $sectors"
grep -q "resync = " /proc/mdstat || bad "held-mdstat FAILED: $(cat /proc/mdstat)"
# A superblock update while held (a write marks the array dirty) tells
# sync_completed's pollers too. The write puts back what is there.
md-poll $MD/sync_completed 5000 > /tmp/poll &
usleep 300000
dd if=/tmp/d of=/dev/md0 bs=4k count=1 oflag=direct 2>/dev/null || bad "held-write FAILED"
wait
[ "$(cat /tmp/poll)" = changed ] || bad "held-sb-notify FAILED: $(cat /tmp/poll)"
md-poll $MD/sync_action 60000 > /tmp/poll &
usleep 300000
echo max > $MD/sync_max
wait
[ "$(cat /tmp/poll)" = changed ] || bad "sync-end-notify FAILED: $(cat /tmp/poll)"
sync_idle || bad "held-release FAILED: $(cat $MD/sync_action)"
# Marked clean once writes stop, and its pollers are told.
delay=$(cat $MD/safe_mode_delay)
echo 1 > $MD/safe_mode_delay
dd if=/tmp/d of=/dev/md0 bs=4k count=1 oflag=direct 2>/dev/null || bad "clean-write FAILED"
md-poll $MD/array_state 5000 > /tmp/poll
[ "$(cat /tmp/poll)" = changed ] || bad "clean-notify FAILED: $(cat /tmp/poll)"
read_is array_state clean
echo $delay > $MD/safe_mode_delay
read_is sync_completed none
read_is sync_max max
read_is mismatch_cnt 0
say "held-resync ok"

# The array's state words on a running array, and back. A check asked for
# while read-only waits unseen until the array is writable.
table <<EOF
w array_state readonly ok
r array_state readonly
w sync_action check ok
r sync_action idle
w array_state clean ok
r array_state clean
w array_state active ok
w array_state read-auto ok
r array_state read-auto
w array_state active ok
w array_state suspended EINVAL
w array_state write-pending EINVAL
w array_state active-idle EINVAL
w array_state bogus EINVAL
EOF
case "$(cat $MD/array_state)" in active|clean) ;; *) bad "active FAILED: $(cat $MD/array_state)" ;; esac
dd if=/dev/md0 of=/dev/null bs=64k count=1 2>/dev/null || bad "after-states FAILED: unreadable"
say "states ok"

# A stopped array records what the running one refuses. Until it is
# configured, an array lasts only as long as someone holds it open.
mknod /dev/md1 b 9 1
exec 3< /dev/md1
M1=$MD
MD=/sys/block/md1/md
table <<EOF
r array_state clear
w resync_start 100 ok
r resync_start 100
w resync_start none EINVAL
w reshape_position 512 ok
r reshape_position 512
w reshape_position x EINVAL
w layout 2 ok
r layout 2 (0)
w level 0123456789abcdef ENOSPC
w level raid1 ok
r level raid1
w raid_disks 2 ok
r raid_disks 2 (0)
w component_size 4096 ok
r component_size 4096
w component_size 8192 ENOSPC
w component_size 2048 ok
w component_size 2048 ENOSPC
r component_size 2048
w metadata_version 2.0 ENOENT
w metadata_version 1.x EINVAL
w metadata_version 1 EINVAL
w metadata_version 1:2 EINVAL
w metadata_version external:imsm ok
r metadata_version external:imsm
w metadata_version none ok
r metadata_version none
w metadata_version 0.90 ok
r metadata_version 0.90
EOF
# Only 0.90 goes unnamed in mdstat: another minor of version 0 is shown.
grep -qx "md1 : inactive" /proc/mdstat || bad "stopped-mdstat FAILED: $(cat /proc/mdstat)"
write_is metadata_version 0.91 ok
grep -qx "md1 : inactive super 0.91" /proc/mdstat || bad "minor-mdstat FAILED: $(cat /proc/mdstat)"
exec 3<&-
table <<EOF
w array_state clear ok
EOF
gone /sys/block/md1 || bad "stopped-clear FAILED: md1 left after clear"
MD=$M1
say "stopped ok"

# Put together again through the attributes: the members by device
# number (sdc carries another array's superblock, and is refused), started
# read-only, then made writable.
mdadm --create /dev/md1 --run --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none /dev/sdc missing 2>&1
mdadm --stop /dev/md1 2>&1
mdadm --stop /dev/md0 2>&1
# Its node goes with the stopped array's deletion.
gone /sys/block/md0 || bad "stop FAILED: md0 left after stop"
[ -b /dev/md0 ] || mknod /dev/md0 b 9 0
exec 3< /dev/md0
table <<EOF
r array_state clear
w metadata_version 1.2 ok
w new_dev 8:0 ok
EOF
exec 3<&-
table <<EOF
w new_dev 8:0 EBUSY
w new_dev 8:32 EINVAL
w metadata_version none EBUSY
w new_dev 8:16 ok
r array_state inactive
w array_state readonly ok
r array_state readonly
r level raid1
r raid_disks 2
r degraded 0
w array_state active ok
r array_state clean
w array_state clean ok
r array_state clean
EOF
grep -q "md0 : active raid1 sda\[0\] sdb\[1\]" /proc/mdstat || bad "assembled-mdstat FAILED: $(cat /proc/mdstat)"
dd if=/dev/md0 of=/tmp/d2 bs=64k count=16 iflag=direct 2>/dev/null
cmp -s /tmp/d /tmp/d2 || bad "assembled-data FAILED"
table <<EOF
EOF
link_is 0 sda
link_is 1 sdb
table <<EOF
w array_state inactive ok
r array_state inactive
EOF
[ -e $MD/rd0 ] || [ -e $MD/rd1 ] && bad "inactive-links FAILED: a stopped array keeps rd links"
[ -d $MD/dev-sda ] || bad "inactive-dirs FAILED: dev-sda gone with the members still bound"
# Cleared with no opener, the array goes with the write.
table <<EOF
w array_state clear ok
EOF
gone /sys/block/md0 || bad "assembled-clear FAILED: md0 left after clear"
say "assembled ok"

# The members' directories, on an array made afresh with an internal
# bitmap and a spare.
mdadm --zero-superblock /dev/sda /dev/sdb /dev/sdc 2>&1
mdadm --create /dev/md0 --run --assume-clean --level=1 --raid-devices=2 --metadata=1.2 --bitmap=internal \
	--bitmap-chunk=64 --data-offset=1M /dev/sda /dev/sdb 2>&1
# A stop flushes the bits of the new bitmap: it starts all clean.
mdadm --stop /dev/md0 2>&1
mdadm --assemble /dev/md0 /dev/sda /dev/sdb 2>&1
mdadm /dev/md0 --add /dev/sdc 2>&1

# Chunks marked through bitmap_set_bits reach the members' bitmaps: the
# bad word ends the list, a reversed range and a chunk past the array mark
# nothing.
dirty() {
	blockdev --flushbufs /dev/sda
	mdadm -X /dev/sda 2>/dev/null | sed -n 's/^ *Bitmap : [0-9]* bits (chunks), \([0-9]*\) dirty.*/\1/p'
}
d0=$(dirty)
write_is bitmap_set_bits "3 5-7 x 9" ok
d1=$(dirty)
write_is bitmap_set_bits "0x10 12-11 99999" ok
d2=$(dirty)
[ "$d0 $d1 $d2" = "0 4 5" ] && say "set-bits ok" || bad "set-bits FAILED: dirty $d0, then $d1, then $d2"

table <<EOF
r dev-sda/state in_sync
r dev-sda/slot 0
r dev-sdb/slot 1
r dev-sda/errors 0
r dev-sda/offset 2048
r dev-sdc/state spare
r dev-sdc/slot none
w dev-sda/state bogus EINVAL
w dev-sda/state writemostly ok
r dev-sda/state in_sync,write_mostly
w dev-sda/state -writemostly ok
w dev-sda/state blocked ok
r dev-sda/state in_sync,blocked
w dev-sda/state -blocked ok
r dev-sda/state in_sync
w dev-sda/state insync EINVAL
w dev-sda/state remove EBUSY
w dev-sda/errors 7 ok
r dev-sda/errors 7
w dev-sda/errors - EINVAL
w dev-sda/errors 3x EINVAL
w dev-sda/errors 0 ok
r dev-sda/errors 0
w dev-sda/offset 4096 EBUSY
w dev-sda/offset x EINVAL
r dev-sda/offset 2048
w dev-sda/slot 1 EBUSY
w dev-sda/slot x EINVAL
w dev-sda/slot -1 EINVAL
w dev-sda/slot none EBUSY
r dev-sda/slot 0
w dev-sda/size x EINVAL
w dev-sda/size 1 EBUSY
w dev-sda/size 0 ok
r dev-sda/size 19456
w dev-sdc/slot none EEXIST
w dev-sdc/slot 0 EEXIST
w dev-sdc/state writemostly ok
r dev-sdc/state write_mostly,spare
w dev-sdc/state -writemostly ok
w dev-sdc/offset x EINVAL
EOF
write_is dev-sdc/offset "$(cat $MD/dev-sdc/offset)" ok
modes=$(stat -c '%a' $MD/dev-sda/state $MD/dev-sda/errors $MD/dev-sda/slot $MD/dev-sda/offset $MD/dev-sda/size | tr '\n' ' ')
[ "$modes" = "644 644 644 644 644 " ] || bad "member-modes FAILED: $modes"
[ -L $MD/dev-sda/block ] || bad "block-link FAILED"
link_is 0 sda
link_is 1 sdb
[ -e $MD/rd2 ] && bad "rd2 FAILED: a spare has a link"
say "members ok"

# A failed member's slot goes to the spare, and its link with it; the
# rebuilt array tells degraded's pollers. The recovery waits at sync_max
# as a resync does, until the limit is lifted.
echo 1024 > $MD/sync_max
write_is dev-sdb/state faulty ok
csectors=$(($(cat $MD/component_size) * 2))
for i in $(seq 1 300); do [ "$(cat $MD/sync_completed)" = "1024 / $csectors" ] && break; usleep 100000; done
usleep 500000
read_is sync_action recover
read_is sync_completed "1024 / $csectors"
md-poll $MD/degraded 60000 > /tmp/poll &
usleep 300000
echo max > $MD/sync_max
wait
[ "$(cat /tmp/poll)" = changed ] || bad "degraded-notify FAILED: $(cat /tmp/poll)"
for i in $(seq 1 600); do grep -qx 0 $MD/degraded && grep -qx idle $MD/sync_action && break; usleep 100000; done
table <<EOF
r degraded 0
r dev-sdb/state faulty
r dev-sdb/slot none
r dev-sdc/slot 1
r dev-sdc/state in_sync
EOF
link_is 1 sdc
say "rebuilt ok"

# Removal through the member's own state file, with readers and writers of
# its files racing it, and the device bound again at once each time.
( while :; do cat $MD/dev-sdb/state $MD/dev-sdb/slot $MD/dev-sdb/size > /dev/null 2>&1; done ) &
reader=$!
( while :; do echo -writemostly 2> /dev/null > $MD/dev-sdb/state; done ) &
writer=$!
for i in 1 2 3 4 5; do
	write_is dev-sdb/state remove ok
	write_is new_dev 8:16 ok
	read_is dev-sdb/slot none
done
# Straight from the shell, with no process started between: the next
# write comes before the old directory's deletion has had a chance to run.
for i in $(seq 1 20); do
	{ echo remove > $MD/dev-sdb/state && echo 8:16 > $MD/new_dev; } 2> /dev/null || bad "re-add $i FAILED"
done
kill $reader $writer
wait $reader $writer 2> /dev/null
write_is dev-sdb/state remove ok
gone $MD/dev-sdb || bad "dev-sdb FAILED: still there after remove"
[ -e /sys/block/md0/slaves/sdb ] && bad "slaves-removed FAILED: slaves/sdb left"
[ -e /sys/block/sdb/holders/md0 ] && bad "holders-removed FAILED: sdb still holds md0"
write_is dev-sdb/state remove ENOENT
say "removed ok"

# Slots given and taken by hand while recovery is held off. A failure
# from the ioctl tells the member's state pollers, and the recovery it
# asks for, dropped while frozen, tells sync_action's.
# Freezing an idle array starts and stops nothing, yet its pollers are told.
md-poll $MD/sync_action 5000 > /tmp/poll &
usleep 300000
echo frozen > $MD/sync_action
wait
[ "$(cat /tmp/poll)" = changed ] || bad "frozen-notify FAILED: $(cat /tmp/poll)"
read_is sync_action frozen
# mdstat's pollers see the failure as an event; with none, only readable.
md-poll /proc/mdstat 1000 > /tmp/poll3
[ "$(cat /tmp/poll3)" = unchanged ] || bad "mdstat-quiet FAILED: $(cat /tmp/poll3)"
md-poll $MD/dev-sdc/state 5000 > /tmp/poll &
md-poll $MD/sync_action 5000 > /tmp/poll2 &
md-poll /proc/mdstat 5000 > /tmp/poll3 &
usleep 300000
mdadm /dev/md0 --fail /dev/sdc > /dev/null 2>&1 || bad "ioctl-fail FAILED"
wait
[ "$(cat /tmp/poll)" = changed ] || bad "fail-state-notify FAILED: $(cat /tmp/poll)"
[ "$(cat /tmp/poll2)" = changed ] || bad "dropped-recovery-notify FAILED: $(cat /tmp/poll2)"
[ "$(cat /tmp/poll3)" = changed ] || bad "mdstat-event FAILED: $(cat /tmp/poll3)"
table <<EOF
r degraded 1
r dev-sdc/state faulty
w dev-sdc/slot none ok
r dev-sdc/slot none
EOF
[ -e $MD/rd1 ] && bad "rd1 FAILED: left after its slot was given up"
# An event before mdstat's reader first reads it is one it has seen.
md-poll /proc/mdstat 500 1500 > /tmp/poll3 &
usleep 300000
write_is dev-sdc/state remove ok
wait
[ "$(cat /tmp/poll3)" = unchanged ] || bad "mdstat-seen FAILED: $(cat /tmp/poll3)"
table <<EOF
w new_dev 8:16 ok
r dev-sdb/state spare
w dev-sdb/slot 1 ok
r dev-sdb/slot 1
w dev-sdb/slot 0 EBUSY
w dev-sdb/slot none EBUSY
EOF
link_is 1 sdb
echo recover > $MD/sync_action
for i in $(seq 1 600); do grep -qx 0 $MD/degraded && grep -qx idle $MD/sync_action && break; usleep 100000; done
table <<EOF
r degraded 0
r dev-sdb/state in_sync
r dev-sdb/slot 1
EOF
link_is 1 sdb
say "slots ok"

# A stopped array's members have no links; a slot is checked against the
# array's size.
mdadm --stop /dev/md0 2>&1
# Its node goes with the stopped array's deletion.
gone /sys/block/md0 || bad "stop FAILED: md0 left after stop"
[ -b /dev/md0 ] || mknod /dev/md0 b 9 0
exec 3< /dev/md0
gone $MD/dev-sda || bad "stopped-dirs FAILED: dev-sda still there"
table <<EOF
w metadata_version 1.2 ok
w new_dev 8:0 ok
EOF
exec 3<&-
table <<EOF
r dev-sda/slot none
w dev-sda/slot 5 ENOSPC
w dev-sda/offset x EINVAL
w array_state clear ok
EOF
gone $MD/dev-sda || bad "cleared-dirs FAILED: dev-sda still there"
[ -e $MD/rd0 ] && bad "stopped-links FAILED: rd0 left"
say "stopped-members ok"

# Two arrays with external metadata sharing sda: a member may not grow
# over the other array's part of the disk, and its offset is fixed once it
# has a size.
[ -b /dev/md1 ] || mknod /dev/md1 b 9 1
[ -b /dev/md2 ] || mknod /dev/md2 b 9 2
exec 3< /dev/md1 4< /dev/md2
M0=$MD
MD=/sys/block/md1/md
table <<EOF
w metadata_version external:imsm ok
w new_dev 8:0 ok
w dev-sda/offset 0 ok
w dev-sda/size 4096 ok
EOF
MD=/sys/block/md2/md
table <<EOF
w metadata_version external:imsm ok
w new_dev 8:0 ok
EOF
exec 3<&- 4<&-
table <<EOF
w dev-sda/offset 8192 ok
w dev-sda/size 2048 ok
w dev-sda/offset 0 EBUSY
r dev-sda/offset 8192
EOF
grep -q "^md2 : inactive sda\[0\](S)$" /proc/mdstat && grep -q "blocks super external:imsm$" /proc/mdstat ||
	bad "external-mdstat FAILED: $(cat /proc/mdstat)"
MD=/sys/block/md1/md
table <<EOF
w dev-sda/size 8192 EBUSY
r dev-sda/size 4096
w dev-sda/size 4095 ok
w dev-sda/size 4096 ok
w array_state clear ok
EOF
MD=/sys/block/md2/md
table <<EOF
w array_state clear ok
EOF
MD=$M0
say "external-size ok"

# With external metadata, user space marks the array clean: the safe-mode
# timer tells array_state's pollers once writes have stopped.
[ -b /dev/md1 ] || mknod /dev/md1 b 9 1
exec 3< /dev/md1
MD=/sys/block/md1/md
table <<EOF
w metadata_version external:imsm ok
w level raid1 ok
w raid_disks 1 ok
w new_dev 8:0 ok
w dev-sda/offset 0 ok
w dev-sda/size 4096 ok
w component_size 4096 ok
w dev-sda/slot 0 ok
w resync_start 18446744073709551615 ok
w array_state active ok
w safe_mode_delay 3 ok
r array_state clean
EOF
dd if=/dev/zero of=/dev/md1 bs=4k count=1 oflag=direct 2>/dev/null &
writer=$!
usleep 500000
read_is array_state write-pending
write_is array_state active ok
wait $writer || bad "external-write FAILED"
md-poll $MD/array_state 8000 > /tmp/poll
[ "$(cat /tmp/poll)" = changed ] || bad "external-idle-notify FAILED: $(cat /tmp/poll)"
table <<EOF
r array_state active-idle
w array_state clean ok
r array_state clean
EOF
exec 3<&-
table <<EOF
w array_state clear ok
EOF
MD=$M0
say "external-clean ok"

# The md layer's own parameters: arrays made by name, and arrays started
# auto-read-only until their first write.
P=/sys/module/md_mod/parameters
table <<EOF
r $P/start_ro 0
r $P/start_dirty_degraded 0
w $P/new_array md_big ok
w $P/new_array md_big EEXIST
w $P/new_array mdbig EINVAL
w $P/new_array md_12345678901234567890123456789 E2BIG
w $P/new_array md_second ok
w $P/start_ro 1x EINVAL
w $P/start_ro 1 ok
r $P/start_ro 1
EOF
modes=$(stat -c '%a' $P/start_ro $P/start_dirty_degraded $P/new_array | tr '\n' ' ')
[ "$modes" = "600 644 200 " ] || bad "param-modes FAILED: $modes"
big=$(cat /sys/block/md_big/dev 2>&1)
second=$(cat /sys/block/md_second/dev 2>&1)
# A refused name may use up the number it was tried on.
case "$big $second" in "9:512 9:51"[3-9]) ;; *) false ;; esac || bad "named-numbers FAILED: '$big' '$second'"
MD=/sys/block/md_big/md
table <<EOF
r array_state clear
w array_state clear ok
EOF
# Cleared, the named array goes with the write's own reference, the last.
gone /sys/block/md_big || bad "named-clear FAILED: md_big left after clear"
MD=/sys/block/md_second/md
table <<EOF
w array_state clear ok
EOF
MD=$M0
[ -b /dev/md0 ] || mknod /dev/md0 b 9 0
exec 3< /dev/md0
table <<EOF
w metadata_version 1.2 ok
w new_dev 8:0 ok
w new_dev 8:16 ok
w array_state active ok
r array_state read-auto
EOF
grep -q "md0 : active (auto-read-only) raid1" /proc/mdstat || bad "read-auto-mdstat FAILED: $(cat /proc/mdstat)"
md-poll $MD/array_state 5000 > /tmp/poll &
usleep 300000
dd if=/dev/zero of=/dev/md0 bs=4k count=1 oflag=direct 2>/dev/null || bad "read-auto-write FAILED"
wait
[ "$(cat /tmp/poll)" = changed ] || bad "read-auto-notify FAILED: $(cat /tmp/poll)"
case "$(cat $MD/array_state)" in active|active-idle|clean) ;; *) bad "read-auto-written FAILED: $(cat $MD/array_state)" ;; esac
exec 3<&-
# An md command (a remove that finds no such member) also ends auto-read-only,
# and says so.
table <<EOF
w array_state read-auto ok
r array_state read-auto
EOF
md-poll $MD/array_state 5000 > /tmp/poll &
usleep 300000
mdadm /dev/md0 --remove /dev/sdc > /dev/null 2>&1 && bad "read-auto-remove FAILED: accepted"
wait
[ "$(cat /tmp/poll)" = changed ] || bad "read-auto-ioctl-notify FAILED: $(cat /tmp/poll)"
case "$(cat $MD/array_state)" in read-auto|readonly) bad "read-auto-ioctl FAILED: $(cat $MD/array_state)" ;; esac
table <<EOF
w $P/start_ro 0 ok
EOF
say "params ok"

# The ioctls that switch to read-only and back, and the one that starts an
# array put together, tell array_state's pollers.
notified() {
	md-poll $MD/array_state 5000 > /tmp/poll &
	usleep 300000
	"$@" > /dev/null 2>&1 || bad "$1 $2 $3 FAILED"
	wait
	[ "$(cat /tmp/poll)" = changed ]
}
notified mdadm --readonly /dev/md0 || bad "readonly-notify FAILED: $(cat /tmp/poll)"
read_is array_state readonly
notified mdadm --readwrite /dev/md0 || bad "readwrite-notify FAILED: $(cat /tmp/poll)"
mdadm --stop /dev/md0 2>&1
gone /sys/block/md0 || bad "stop FAILED: md0 left after stop"
[ -b /dev/md0 ] || mknod /dev/md0 b 9 0
exec 3< /dev/md0
notified mdadm --assemble --run /dev/md0 /dev/sda || bad "run-notify FAILED: $(cat /tmp/poll)"
exec 3<&-
read_is degraded 1
table <<EOF
w array_state inactive ok
w array_state clear ok
EOF
say "ioctl-notify ok"
[ $fails = 0 ] && say done || say "$fails FAILED"
