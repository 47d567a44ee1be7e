#!/bin/sh
# One AHCI controller with a disk on each of its first two ports: one ATA
# host, so every port's SCSI host hangs off the same PCI device, numbered
# in port order, and each disk sits behind its own port's SCSI host.
pass=0
fail=0
ok() { echo "ah: $1 ok"; pass=$((pass + 1)); }
bad() { echo "ah: $1 FAILED: $2"; fail=$((fail + 1)); }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$*"; fi; }
same() { [ "$1" = "$2" ]; }

mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mknod /dev/sda b 8 0
mknod /dev/sdb b 8 16
mknod /dev/zero c 1 5

hosts=$(ls /sys/class/scsi_host | tr '\n' ' ')
check six-scsi-hosts same "$hosts" "host0 host1 host2 host3 host4 host5 "
ctrl=$(dirname "$(readlink -f /sys/class/scsi_host/host0/device)")
for h in host1 host2 host5; do
	check "$h-same-controller" same "$(dirname "$(readlink -f /sys/class/scsi_host/$h/device)")" "$ctrl"
done
check controller-is-pci same "${ctrl##*/}" "0000:00:1f.2"
check driver-version-once same "$(dmesg | grep -c 'version 3\.0$')" "1"
check driver-version-line sh -c "dmesg | grep -q '^ahci 0000:00:1f.2: version 3.0$'"
check marvell-enable-param same "$(cat /sys/module/ahci/parameters/marvell_enable 2>&1)" 1
for h in 0 1 5; do
	check "host$h-proc-name" same "$(cat /sys/class/scsi_host/host$h/proc_name)" ahci
	check "host$h-unique-id" same "$(cat /sys/class/scsi_host/host$h/unique_id)" $((h + 1))
done
check host0-running same "$(cat /sys/class/scsi_host/host0/state)" running
check host-state-unknown-refused sh -c "! echo bogus > /sys/class/scsi_host/host2/state 2>/dev/null"
check host-state-illegal-refused sh -c "! echo created > /sys/class/scsi_host/host2/state 2>/dev/null"
check host-state-kept same "$(cat /sys/class/scsi_host/host2/state)" running
check sda-on-port0 same "$(readlink -f /sys/block/sda/device)" "$ctrl/host0/target0:0:0/0:0:0:0"
check sdb-on-port1 same "$(readlink -f /sys/block/sdb/device)" "$ctrl/host1/target1:0:0/1:0:0:0"
check no-third-disk [ ! -e /sys/block/sdc ]
a=$(dd if=/dev/sda bs=512 count=8 2>/dev/null | md5sum)
b=$(dd if=/dev/sdb bs=512 count=8 2>/dev/null | md5sum)
check disks-read-alike same "$a" "$b"
check disk-read-something [ "${a%% *}" != "$(dd if=/dev/zero bs=512 count=8 2>/dev/null | md5sum | cut -d' ' -f1)" ]
# The midlayer's trace at queueing and completion level 2, and the disk
# driver's at queueing level 3: each command built, sent and finished.
echo $(((2 << 9) | (2 << 12) | (3 << 21))) > /proc/sys/dev/scsi/logging_level
dd if=/dev/sda of=/dev/null bs=512 count=8 skip=1024 2>/dev/null
echo 0 > /proc/sys/dev/scsi/logging_level
check trace-send sh -c "dmesg | grep -q '^sd 0:0:0:0: \[sda\] Send: $'"
check trace-cdb sh -c "dmesg | grep -q '^sd 0:0:0:0: \[sda\] CDB: Read(10): 28 00 00 00 04 00 '"
check trace-done sh -c "dmesg | grep -q '^sd 0:0:0:0: \[sda\] Done: SUCCESS$'"
check trace-disk-block sh -c "dmesg | grep -q '^sd 0:0:0:0: \[sda\] block=1024$'"
check trace-disk-count sh -c "dmesg | grep -q '^sd 0:0:0:0: \[sda\] reading 8/8 512 byte blocks\.$'"
check trace-result sh -c "dmesg | grep -q '^sd 0:0:0:0: \[sda\] Result: hostbyte=DID_OK driverbyte=DRIVER_OK$'"
# The disk driver's ioctl field, then its completion field, each alone at
# level 2: each gates its own trace and not the other's.
echo $((2 << 27)) > /proc/sys/dev/scsi/logging_level
blockdev --flushbufs /dev/sda
dd if=/dev/sda of=/dev/null bs=512 count=8 skip=2048 2>/dev/null
echo 0 > /proc/sys/dev/scsi/logging_level
check trace-ioctl sh -c "dmesg | grep -q '^sd_ioctl: disk=sda, cmd=0x1261$'"
check trace-ioctl-alone sh -c "! dmesg | grep -q ' sectors total, [0-9]* bytes done\.$'"
echo $((2 << 24)) > /proc/sys/dev/scsi/logging_level
dd if=/dev/sda of=/dev/null bs=512 count=8 skip=3072 2>/dev/null
echo 0 > /proc/sys/dev/scsi/logging_level
check trace-disk-done sh -c "dmesg | grep -q '^[0-9]* sectors total, [0-9]* bytes done\.$'"

# /proc/scsi/scsi: a unit behind each of the first two ports' hosts, none elsewhere.
units=$(grep -c '^Host: scsi' /proc/scsi/scsi)
check proc-two-units same "$units" 2
check proc-unit-port0 grep -q '^Host: scsi0 Channel: 00 Id: 00 Lun: 00$' /proc/scsi/scsi
check proc-unit-port1 grep -q '^Host: scsi1 Channel: 00 Id: 00 Lun: 00$' /proc/scsi/scsi

# Both disks at once: readers of each disk and a writer per disk over a
# range the readers do not touch, all in flight together.
whole=$(dd if=/dev/sda bs=512 count=4096 2>/dev/null | md5sum)
dd if=/dev/zero bs=4096 count=64 2>/dev/null | tr '\000' 'A' > /tmp/A
for d in sda sdb; do
	(for i in 1 2 3; do dd if=/dev/$d bs=4096 count=512 2>/dev/null | md5sum; done > /tmp/$d.sums) &
	(dd if=/tmp/A of=/dev/$d bs=4096 seek=768 conv=fsync 2>/dev/null; echo done > /tmp/$d.w) &
done
wait
for d in sda sdb; do
	check "$d-concurrent-reads" same "$(sort -u /tmp/$d.sums)" "$whole"
	check "$d-concurrent-write" same "$(cat /tmp/$d.w)" done
	check "$d-written-back" same "$(dd if=/dev/$d bs=4096 skip=768 count=64 2>/dev/null | tr -d A | wc -c)" 0
done

# The depth of a queuing disk through sysfs: 1 turns queuing off, more
# than the disk and the host take is cut down to what both take.
qd=/sys/block/sda/device/queue_depth
check queue-depth-ncq same "$(cat $qd)" 31
echo 1 > $qd
check queue-depth-off same "$(cat $qd)" 1
echo 64 > $qd
check queue-depth-limited same "$(cat $qd)" 31
check queue-depth-zero-refused sh -c "! echo 0 > $qd 2>/dev/null"
check reads-after-depth-changes [ "$(dd if=/dev/sda bs=512 count=8 2>/dev/null | md5sum)" = "$a" ]

# The host's modes and protection marks; modes are never written.
h=/sys/class/scsi_host/host0
check host-isa-dma same "$(cat $h/unchecked_isa_dma)" 0
check host-supported-mode same "$(cat $h/supported_mode)" Initiator
check host-active-mode same "$(cat $h/active_mode)" Initiator
check host-mode-refused sh -c "! echo Target > $h/supported_mode 2>/dev/null"
check host-prot same "$(cat $h/prot_capabilities) $(cat $h/prot_guard_type)" "0 0"
# The disk's command time limit in seconds, set through sysfs.
t=/sys/block/sda/device/timeout
check timeout-default same "$(cat $t)" 30
echo 45 > $t
check timeout-set same "$(cat $t)" 45
check timeout-bad-refused sh -c "! echo soon > $t 2>/dev/null"
check timeout-kept same "$(cat $t)" 45
check reads-after-timeout [ "$(dd if=/dev/sda bs=512 count=8 2>/dev/null | md5sum)" = "$a" ]
# The controller's interrupt: one MSI vector, or the shared INTx line when
# MSI is turned off at boot.
case " $(cat /proc/cmdline) " in
*" pci=nomsi "*) check intx-interrupt sh -c "grep ahci /proc/interrupts | grep -q IO-APIC && ! grep ahci /proc/interrupts | grep -q MSI" ;;
*) check msi-interrupt sh -c "grep ahci /proc/interrupts | grep -q PCI-MSI" ;;
esac
check queue-type-simple same "$(cat /sys/block/sda/device/queue_type)" simple

# The time limit of each INQUIRY the scan sends is a setting.
check inq-timeout-param same "$(cat /sys/module/scsi_mod/parameters/inq_timeout 2>&1)" 20

# The translation's and the internal commands' settings, at their defaults
# unless the command line gives them.
fua=0 probe=0
case " $(cat /proc/cmdline) " in *" libata.fua=1 "*) fua=1 ;; esac
case " $(cat /proc/cmdline) " in *" libata.ata_probe_timeout=30 "*) probe=30 ;; esac
p=/sys/module/libata/parameters
check libata-params same "$(cat $p/fua $p/allow_tpm $p/atapi_passthru16 $p/ata_probe_timeout 2>&1 | tr '\n' ' ')" "$fua 0 1 $probe "

# The scan's own trace (scan level 3) while the second disk is taken away
# and found again: INQUIRY first at 36 bytes, then at the length the unit
# gives. The removal runs from a work item; the port's error handler
# probes and its hot-plug work adds the unit again.
echo $((3 << 6)) > /proc/sys/dev/scsi/logging_level
echo 1 > /sys/block/sdb/device/delete
for i in $(seq 100); do [ -e /sys/block/sdb ] || break; sleep 0.1; done
echo "- - -" > /sys/class/scsi_host/host1/scan
for i in $(seq 100); do [ -e /sys/block/sdb ] && break; sleep 0.1; done
echo 0 > /proc/sys/dev/scsi/logging_level
check rescan-disk-back [ -e /sys/block/sdb ]
check rescan-inquiry-pass1 sh -c "dmesg | grep -q '^scsi 1:0:0:0: scsi scan: INQUIRY pass 1 length 36$'"
check rescan-inquiry-pass2 sh -c "dmesg | grep -q '^scsi 1:0:0:0: scsi scan: INQUIRY pass 2 length 96$'"

echo "ah: end $pass passed, $fail failed"
reboot -f
