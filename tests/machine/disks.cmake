# Disks on QEMU's AHCI controller: an image the host wrote (every byte a
# function of its sector and offset) attached to the q35 machine's own
# controller and to an added one on pc, driven through /dev/sg0 by our
# own program; with the logging level's time-out field up, the driver
# traces each call and request. QEMU keeps the guest's writes in a
# snapshot, so the image stays as the host made it.
set(disks_image ${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img)
add_custom_command(OUTPUT ${disks_image}
  COMMAND ${Python3_EXECUTABLE} -c
    "import sys; open(sys.argv[1],'wb').write(bytes(((s*31)^(j*7)^(s>>8))&255 for s in range(8192) for j in range(512)))"
    ${disks_image}
  VERBATIM)
add_custom_target(vorix-disks-image ALL DEPENDS ${disks_image})

vorix_user_program(NAME disks-sg SOURCES ${VORIX_USER_SRC}/disks/sg.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME disks-sg INIT disks-sg LINES "nod /dev/sg0 0600 c 21 0")
set(disks_drive file=${disks_image},if=none,id=d0,format=raw,snapshot=on)
vorix_machine_test(NAME disks-sg-q35 IMAGE vorix ARCHIVE disks-sg MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} sg.scatter_elem_sz=2048"
  RUN_ARGS -- -drive ${disks_drive} -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ata1\.00: [0-9]+ sectors, multi [0-9]+: LBA48 NCQ \(depth 31/32\)$]]
         [[^scsi 0:0:0:0: Attached scsi generic sg0 type 0$]] [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^sg_cmd_done: Sense Key : Illegal Request \[current\] $]]
         [[^sg_cmd_done: Add\. Sense: Invalid command operation code$]]
         [[^sg_write: queue full$]] [[^sg_write: command length too long$]]
         [[^sg_new_write: queue full$]] [[^sg_common_write: start_req err=-12$]]
         [[^sg_common_write: start_req err=-14$]]
         [[^sg_open: dev=0, flags=0x]] [[^sg_add_sfp: sfp=0x]] [[^sg_ioctl: sg0, cmd=0x2285$]]
         [[^sg_common_write:  scsi opcode=0x00, cmd_size=6$]] [[^sg_write:   scsi opcode=0x00, cmd_size=6$]]
         [[^sg_cmd_done: sg0, pack_id=0, res=0x0$]] [[^sg_poll: sg0, res=0x]] [[^sg_read: sg0, count=36$]]
         [[^sg_finish_rem_req: res_used=0$]] [[^sg_release: sg0$]] [[^sg_remove_sfp: sg0, sfp=0x]]
         [[^vt: scatter_elem_sz at start 4096$]]
  REJECT [[^vt: .* FAILED]] [[exception SAct]])
vorix_machine_test(NAME disks-sg-pc IMAGE vorix ARCHIVE disks-sg MACHINES pc ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -device ahci,id=ahci0 -drive ${disks_drive} -device ide-hd,drive=d0,bus=ahci0.0
  EXPECT [[^scsi 0:0:0:0: Attached scsi generic sg0 type 0$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[exception SAct]])

# Debian's SCSI tools inside Vorix, their libraries with them, against the
# same disk; the first 16 sectors of the image ride along for comparison.
set(disks_head ${CMAKE_CURRENT_BINARY_DIR}/disks-pattern-head.bin)
add_custom_command(OUTPUT ${disks_head}
  COMMAND ${Python3_EXECUTABLE} -c
    "import sys; open(sys.argv[2],'wb').write(open(sys.argv[1],'rb').read(16*512))" ${disks_image} ${disks_head}
  DEPENDS ${disks_image} VERBATIM)
add_custom_target(vorix-disks-head ALL DEPENDS ${disks_head})
vorix_debian_archive(NAME debian-sg PACKAGES sg3-utils lsscsi
  PROGRAMS /usr/bin/sg_inq /usr/bin/sg_readcap /usr/bin/sg_vpd /usr/bin/sg_dd /usr/bin/lsscsi
  LINES "file /bin/disks-debian ${VORIX_USER_SRC}/disks/debian-sg.sh 0755"
        "file /etc/disk-head ${disks_head} 0644")
vorix_machine_test(NAME disks-debian IMAGE vorix ARCHIVE debian-sg MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive ${disks_drive} -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^disks-debian: done$]] [[^disks-debian: sg_inq ok$]] [[^disks-debian: sg_readcap ok$]]
         [[^disks-debian: sg_readcap16 ok$]] [[^disks-debian: sg_vpd ok$]] [[^disks-debian: sg_dd ok$]]
         [[^disks-debian: lsscsi ok$]]
  REJECT [[^disks-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/disks-debian\r]])

# QEMU's blkdebug fails every read that covers sector 200: those reads end
# in a CHECK CONDITION with sense, the reads around them still return the
# host's bytes, and the port goes on after each error.
set(disks_blkdebug ${CMAKE_CURRENT_BINARY_DIR}/disks-blkdebug.conf)
file(WRITE ${disks_blkdebug} "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"200\"\nonce = \"off\"\n")
vorix_machine_test(NAME disks-sg-injected IMAGE vorix ARCHIVE disks-sg MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} injected"
  RUN_ARGS -- -drive file=blkdebug:${disks_blkdebug}:${disks_image},format=raw,if=none,id=d0,snapshot=on
              -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: injected error 200\+1 ok$]] [[^vt: end [0-9]+ passed, 0 failed$]] [[^ata1\.00: configured for UDMA/100$]]
         [[^ata1.00: failed command: READ FPDMA QUEUED$]] [[^ata1.00: status: { DRDY ERR }$]]
         [[^ +res 41/04:00:00:00:00/00:00:00:00:00/a0 Emask 0x1 \(device error\)$]]
         [[^ata1: EH complete$]]
         [[^ata1\.00: exception Emask 0x1 SAct 0x1 SErr 0x0 action 0x0$]] [[^ata1\.00: irq_stat 0x40000000$]]
  REJECT [[^vt: .* FAILED]])

# The disk as /dev/sda with the partitions sfdisk wrote, through tools/qemu-run
# --disk (writes reach the image: one image per case, so no two cases share
# a file). The blkdebug case fails reads of sector 2100 only.
foreach(m q35 pc injected debian ia32 cd entropy)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-${m}.img)
  add_custom_command(OUTPUT ${img} ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-${m}.expect
    COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/disks/data/mkdisk.sh
            ${img} ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-${m}.expect
    DEPENDS ${VORIX_USER_SRC}/disks/data/mkdisk.sh COMMENT "Partitioning the SCSI-disk image (${m})" VERBATIM)
  add_custom_target(vorix-sd-disk-${m} ALL DEPENDS ${img})
endforeach()
vorix_user_program(NAME disks-sd SOURCES ${VORIX_USER_SRC}/disks/sd.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME disks-sd INIT disks-sd FILES ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-q35.expect=/disk.expect
  LINES "nod /dev/sda 0600 b 8 0" "nod /dev/sda1 0600 b 8 1" "nod /dev/sda6 0600 b 8 6")
add_dependencies(vorix-archive-disks-sd vorix-sd-disk-q35)
foreach(m q35 pc)
  vorix_machine_test(NAME disks-sd-${m} IMAGE vorix ARCHIVE disks-sd MACHINES ${m} ACCELS tcg MEMORY 128M
    TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-${m}.img
    EXPECT [[^sd 0:0:0:0: \[sda\] 16384 512-byte logical blocks: \(8\.38 MB/8\.00 MiB\)$]]
           [[^sd 0:0:0:0: \[sda\] Attached SCSI disk$]]
           [[^scsi_dev_info_list_add_str: bad dev info string 'VORIXTST' 'NO FLAGS' '<NULL>'$]]
           [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]])
endforeach()
set(sd_blkdebug ${CMAKE_CURRENT_BINARY_DIR}/sd-blkdebug.conf)
file(WRITE ${sd_blkdebug} "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"2100\"\nonce = \"off\"\n")
vorix_machine_test(NAME disks-sd-injected IMAGE vorix ARCHIVE disks-sd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} injected"
  RUN_ARGS -- -drive file=blkdebug:${sd_blkdebug}:${CMAKE_CURRENT_BINARY_DIR}/sd-disk-injected.img,format=raw,if=none,id=d0,snapshot=on
              -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: block with the bad sector ok$]] [[^vt: block after ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^sd 0:0:0:0: \[sda\] Result: hostbyte=DID_OK driverbyte=DRIVER_SENSE$]]
         [[^sd 0:0:0:0: \[sda\] Sense Key : Aborted Command \[current\] \[descriptor\]$]]
         [[^sd 0:0:0:0: \[sda\] CDB: Read\(10\): 28 00 00 00 08 30 00 00 08 00$]]
  REJECT [[^vt: .* FAILED]])
# The same sector failing once: EH retries the read and it succeeds. Then
# host resets while another process reads: nothing read differs from the host's.
set(sd_blkdebug_once ${CMAKE_CURRENT_BINARY_DIR}/sd-blkdebug-once.conf)
file(WRITE ${sd_blkdebug_once} "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"2100\"\nonce = \"on\"\n")
vorix_machine_test(NAME disks-sd-retried IMAGE vorix ARCHIVE disks-sd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} retried"
  RUN_ARGS -- -drive file=blkdebug:${sd_blkdebug_once}:${CMAKE_CURRENT_BINARY_DIR}/sd-disk-injected.img,format=raw,if=none,id=d0,snapshot=on
              -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: block read after a retry ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^ata1\.00: failed command: READ FPDMA QUEUED$]] [[^ata1: EH complete$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME disks-sd-quiesce IMAGE vorix ARCHIVE disks-sd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} quiesce"
  RUN_ARGS -- -drive file=${CMAKE_CURRENT_BINARY_DIR}/sd-disk-injected.img,format=raw,if=none,id=d0,snapshot=on
              -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: no reads while quiesced ok$]] [[^vt: reads resume with the host's bytes ok$]]
         [[^vt: read after offline ok$]] [[^sd 0:0:0:0: rejecting I/O to offline device$]]
         [[^sd 0:0:0:0: \[sda\] Synchronizing SCSI cache$]]
         [[^vt: target removed with its unit ok$]] [[^scsi: unlocking floptical drive$]] [[vt: target back ok$]]
         [[vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME disks-sd-resets IMAGE vorix ARCHIVE disks-sd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} resets"
  RUN_ARGS -- -drive file=${CMAKE_CURRENT_BINARY_DIR}/sd-disk-injected.img,format=raw,if=none,id=d0,snapshot=on
              -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: three host resets ok$]] [[^vt: reads across the resets ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^ata1: hard resetting link$]] [[^ata1: EH complete$]]
  REJECT [[^vt: .* FAILED]] [[^ata1\.00: disabled$]])

# Debian's tools on /dev/sda; the first 16 sectors of its first partition
# ride along for comparison.
set(sd_head ${CMAKE_CURRENT_BINARY_DIR}/sd-part1-head.bin)
add_custom_command(OUTPUT ${sd_head}
  COMMAND ${Python3_EXECUTABLE} -c
    "import sys; f=open(sys.argv[1],'rb'); f.seek(2048*512); open(sys.argv[2],'wb').write(f.read(16*512))"
    ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-debian.img ${sd_head}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-debian.img VERBATIM)
add_custom_target(vorix-sd-head ALL DEPENDS ${sd_head})
vorix_debian_archive(NAME debian-sd PACKAGES sg3-utils lsscsi util-linux fdisk
  PROGRAMS /usr/bin/sg_inq /usr/bin/sg_readcap /usr/bin/lsscsi /sbin/blockdev /sbin/fdisk
  LINES "file /bin/disks-sd-debian ${VORIX_USER_SRC}/disks/debian-sd.sh 0755"
        "file /etc/part1-head ${sd_head} 0644")
add_dependencies(vorix-archive-debian-sd vorix-sd-head)
vorix_machine_test(NAME disks-sd-debian IMAGE vorix ARCHIVE debian-sd MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-debian.img
  EXPECT [[^disks-sd-debian: done$]] [[^disks-sd-debian: sg_inq ok$]] [[^disks-sd-debian: sg_readcap ok$]]
         [[^disks-sd-debian: blockdev ok$]] [[^disks-sd-debian: fdisk ok$]] [[^disks-sd-debian: lsscsi ok$]]
         [[^disks-sd-debian: lsscsi-g ok$]] [[^disks-sd-debian: dd ok$]]
  REJECT [[^disks-sd-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/disks-sd-debian\r]])

# A CD image (raw 2048-byte blocks the host wrote) after the disk: the
# packet path answers through /dev/sg1.
set(cd_image ${CMAKE_CURRENT_BINARY_DIR}/disks-cd.img)
add_custom_command(OUTPUT ${cd_image}
  COMMAND ${Python3_EXECUTABLE} -c
    "import sys; open(sys.argv[1],'wb').write(bytes(((b*29)^(j*3))&255 for b in range(512) for j in range(2048)))"
    ${cd_image}
  VERBATIM)
add_custom_target(vorix-disks-cd-image ALL DEPENDS ${cd_image})
vorix_user_program(NAME disks-cd SOURCES ${VORIX_USER_SRC}/disks/cd.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME disks-cd INIT disks-cd LINES "nod /dev/sg1 0600 c 21 1")
vorix_machine_test(NAME disks-cd IMAGE vorix ARCHIVE disks-cd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-cd.img --cdrom ${cd_image}
  EXPECT [[^ata2\.00: ATAPI: QEMU DVD-ROM, 2\.5\+, max [A-Z]+[0-9/]+$]] [[^scsi 1:0:0:0: Attached scsi generic sg1 type 5$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Reads of the disk past the page cache credit the entropy pool.
vorix_user_program(NAME disks-entropy SOURCES ${VORIX_USER_SRC}/disks/entropy.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME disks-entropy INIT disks-entropy
  LINES "nod /dev/sda 0600 b 8 0" "nod /dev/random 0644 c 1 8")
add_dependencies(vorix-archive-disks-entropy vorix-sd-disk-entropy)
vorix_machine_test(NAME disks-entropy IMAGE vorix ARCHIVE disks-entropy MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-entropy.img
  EXPECT [[^vt: disk reads credit the pool ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# The device information list's lookups and keyed tables
# (tests/kernel/scsi_devinfo_ktest.cc).
vorix_machine_test(NAME scsi-devinfo-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 60
  CMDLINE "${VORIX_EARLY} ktest=scsi_devinfo_lists_and_lookups"
  EXPECT [[^ktest: scsi_devinfo_lists_and_lookups ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# A device's request queue over a host driver played in the kernel
# (tests/kernel/scsi_queue_ktest.cc): a request prepared before its device
# went offline is killed, a target's or host's busy answer holds its
# requests for the back-off, and a target or host at its limit keeps its
# other units starved; a unit's busy status waits out its back-off (one sent
# past the queue as well, also when the host refused it with nothing
# outstanding), and a time-out no error handler can take
# finishes the command as timed out; a non-blocking reset request is refused while the host is in any recovery,
# and a blocking caller waits through any recovery, a user's reset included;
# a unit's completed command ends its target's back-off; a host being
# removed still takes commands until it is deleted; a pass-through command
# with a check condition gets its status and sense, and fails only on a
# current error; a retried command waits while its unit is blocked, the
# error handler's retry of a timed-out one as well, a command sent past
# the queue to a blocked unit (without holding back another unit's) and a
# request prepared before its unit was blocked; a timed-out command no
# handler takes, finished late by its driver, gives back its place, and one
# taken from its driver for recovery with no handler finishes as timed out.
vorix_machine_test(NAME scsi-queue-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=scsi_queue_kill_and_target_backoff,scsi_queue_nonblockable_reset_in_recovery,scsi_recovery_waiters_wait_for_every_recovery,scsi_queue_completion_ends_target_backoff,scsi_host_being_removed_still_takes_commands,scsi_queue_passthrough_sense_and_error,scsi_queue_retry_waits_for_unblock,scsi_queue_eh_retry_waits_for_unblock,scsi_blocked_unit_gets_no_commands,scsi_queue_prepared_request_waits_for_unblock,scsi_timed_out_command_finished_late_releases_its_place,scsi_aborted_command_without_handler_finishes_timed_out"
  EXPECT [[^ktest: scsi_queue_kill_and_target_backoff ok$]] [[^ktest: scsi_queue_nonblockable_reset_in_recovery ok$]]
         [[^ktest: scsi_recovery_waiters_wait_for_every_recovery ok$]]
         [[^ktest: scsi_queue_completion_ends_target_backoff ok$]]
         [[^ktest: scsi_host_being_removed_still_takes_commands ok$]]
         [[^ktest: scsi_queue_passthrough_sense_and_error ok$]]
         [[^ktest: scsi_queue_retry_waits_for_unblock ok$]] [[^ktest: scsi_queue_eh_retry_waits_for_unblock ok$]]
         [[^ktest: scsi_blocked_unit_gets_no_commands ok$]]
         [[^ktest: scsi_queue_prepared_request_waits_for_unblock ok$]]
         [[^ktest: scsi_timed_out_command_finished_late_releases_its_place ok$]]
         [[^ktest: scsi_aborted_command_without_handler_finishes_timed_out ok$]]
         [[^ktest: 12 passed, 0 failed]]
         [[^scsi [0-9:]+: rejecting I/O to offline device$]] [[^scsi [0-9:]+: killing request$]]
         [[: unblocking target at zero depth$]] [[^scsi[0-9]+ unblocking host at zero depth$]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# SCSI hosts over a driver played in the kernel
# (tests/kernel/scsi_host_ktest.cc): the template's limits or their
# defaults, a second removal of a host that changes nothing, host numbers
# a freed host does not give back, a whole-host scan that waits for the
# host's scan mutex, no device added with scanning turned off, and a
# SCSI-3 target with no unit at LUN 0 whose other LUNs REPORT LUNS finds;
# the bus binds only connected units and names their type in the uevent; a
# recovery run asked for without a failed command gives the host back, the
# handler logging its waking and its sleep; a unit the host driver refuses
# to allocate or configure is reported, one it has no unit for (-ENXIO) is
# not; a target scan passes over the adapter's own id; the scan's trace
# names the host; a REPORT LUNS scan keeps to the LUN limit it sized its
# buffer with when the limit is raised meanwhile; a host removed while its
# asynchronous scan waits for its turn stays until the scan is done; ids
# are scanned in increasing order, or decreasing when the host asks; a
# host driver that scans by itself adds units from its own scan without
# waiting for that scan, and a second whole-host scan while the first is
# pending runs in the caller; the device list is asked again with a longer
# INQUIRY answer's names, and a new unit has no type or name before it; a
# REPORT LUNS limit too large for a buffer is an allocation failure; a
# unit taken offline before its host's scan ends is announced all the same;
# a unit is removable as its INQUIRY says, a CD-ROM drive too.
vorix_machine_test(NAME scsi-host-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=scsi_host_template_limits_or_defaults,scsi_host_removed_twice_and_numbers_not_reused,scsi_scan_host_waits_for_the_scan_mutex,scsi_report_luns_without_a_unit_at_lun_0,scsi_bus_binds_connected_units_and_names_their_type,scsi_scheduled_recovery_gives_the_host_back,scsi_scan_reports_refused_units_but_not_absent_ones,scsi_scan_target_skips_the_adapters_own_id,scsi_scan_trace_names_the_host_and_each_inquiry,scsi_report_luns_keeps_the_limit_it_started_with,scsi_async_scan_holds_its_host,scsi_scan_goes_through_the_ids_in_the_hosts_order,scsi_driver_scan_adds_units_during_its_own_scan,scsi_scan_host_twice_scans_in_the_caller,scsi_inquiry_flags_follow_the_last_answer,scsi_report_luns_limit_too_large_for_a_buffer,scsi_driver_scan_announces_a_unit_gone_offline,scsi_scan_takes_the_removable_bit_from_the_inquiry"
  EXPECT [[^ktest: scsi_host_template_limits_or_defaults ok$]] [[^ktest: scsi_host_removed_twice_and_numbers_not_reused ok$]]
         [[^ktest: scsi_scan_host_waits_for_the_scan_mutex ok$]] [[^ktest: scsi_report_luns_without_a_unit_at_lun_0 ok$]]
         [[^ktest: scsi_bus_binds_connected_units_and_names_their_type ok$]]
         [[^ktest: scsi_scheduled_recovery_gives_the_host_back ok$]]
         [[^ktest: scsi_scan_reports_refused_units_but_not_absent_ones ok$]]
         [[^ktest: scsi_scan_target_skips_the_adapters_own_id ok$]]
         [[^ktest: scsi_scan_trace_names_the_host_and_each_inquiry ok$]]
         [[^ktest: scsi_report_luns_keeps_the_limit_it_started_with ok$]]
         [[^ktest: scsi_async_scan_holds_its_host ok$]]
         [[^ktest: scsi_scan_goes_through_the_ids_in_the_hosts_order ok$]]
         [[^ktest: scsi_driver_scan_adds_units_during_its_own_scan ok$]]
         [[^ktest: scsi_scan_host_twice_scans_in_the_caller ok$]]
         [[^ktest: scsi_inquiry_flags_follow_the_last_answer ok$]]
         [[^ktest: scsi_report_luns_limit_too_large_for_a_buffer ok$]]
         [[^ktest: scsi_driver_scan_announces_a_unit_gone_offline ok$]]
         [[^ktest: scsi_scan_takes_the_removable_bit_from_the_inquiry ok$]]
         [[^Error handler scsi_eh_[0-9]+ waking up$]] [[^Error handler scsi_eh_[0-9]+ sleeping$]]
         [[^ktest: 18 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])
# A unit whose extra attribute clashes with a standard one (sysfs warns
# of the duplicate name) leaves no entry on the bus once the scan drops it;
# a host whose extra attribute clashes is refused and leaves no device
# registered; a unit a host driver added during its own scan whose
# announcement fails is deleted.
vorix_machine_test(NAME scsi-sysfs-fail-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=scsi_unit_failing_sysfs_leaves_the_bus,scsi_host_failing_sysfs_leaves_nothing,scsi_driver_scan_unit_failing_sysfs_is_deleted"
  NO_DEFAULT_REJECTS
  EXPECT [[failed to add device: -17$]] [[^ktest: scsi_unit_failing_sysfs_leaves_the_bus ok$]]
         [[^ktest: scsi_host_failing_sysfs_leaves_nothing ok$]]
         [[^ktest: scsi_driver_scan_unit_failing_sysfs_is_deleted ok$]] [[^ktest: 3 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops]] [[BUG]])
# A host's class device held past the host's removal keeps the record until
# its last reference, then releases it and itself; a host never added is
# removed and released too.
vorix_machine_test(NAME scsi-host-release-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=scsi_host_class_device_keeps_the_record,scsi_host_removed_before_it_was_added"
  EXPECT [[^ktest: scsi_host_class_device_keeps_the_record ok$]] [[^ktest: scsi_host_removed_before_it_was_added ok$]]
         [[^ktest: 2 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]] [[does not have a release]])
vorix_machine_test(NAME scsi-scan-none-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} scsi_mod.scan=none ktest=scsi_add_device_refused_without_scanning"
  EXPECT [[^ktest: scsi_add_device_refused_without_scanning ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# The generic driver over a host driver played in the kernel
# (tests/kernel/sg_ktest.cc): a unit attention in either sense format marks
# a removable unit's medium as changed; deferred sense and other keys do not;
# a detach ends reads with -ENODEV and notes a command it left in flight;
# the table size is the tighter of the queue's two segment limits; an open
# file holds its unit, and a unit being removed is opened no more.
vorix_machine_test(NAME sg-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sg_unit_attention_marks_the_medium_changed,sg_detach_with_a_command_in_flight,sg_table_size_is_the_queues_tighter_limit,sg_open_holds_the_unit_and_refuses_one_going"
  EXPECT [[^ktest: sg_unit_attention_marks_the_medium_changed ok$]]
         [[^ktest: sg_detach_with_a_command_in_flight ok$]]
         [[^ktest: sg_table_size_is_the_queues_tighter_limit ok$]]
         [[^ktest: sg_open_holds_the_unit_and_refuses_one_going ok$]] [[^ktest: 4 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[ktest: .* skipped \(]] [[WARNING: at]] [[Oops]] [[BUG]])
# The driver's parameters on the command line: the reserve size of new
# opens and direct I/O, as /proc/scsi/sg shows them.
vorix_machine_test(NAME sg-params-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} sg.def_reserved_size=65536 sg.allow_dio=1 ktest=sg_parameters_given_at_boot"
  EXPECT [[^ktest: sg_parameters_given_at_boot ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[ktest: .* skipped \(]] [[WARNING: at]] [[Oops]] [[BUG]])

# A removable disk over a host driver played in the kernel
# (tests/kernel/sd_media_ktest.cc): a noted media change is reported by
# the next media check, once; a new medium's unit attention is a change
# with the medium present, and with none only a non-delaying open gets the
# disk; cache_type saves the page the unit can save;
# a 32-bit ioctl on the whole disk reaches the host's own 32-bit hook.
vorix_machine_test(NAME sd-media-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sd_media_change_reported_once"
  EXPECT [[^ktest: sd_media_change_reported_once ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# A disk whose host driver moves less than a read asked for, with good
# status and the rest as residue (tests/kernel/sd_short_read_ktest.cc): the
# missing bytes are read again, not handed up as data; a unit becoming
# ready gets the read again after its back-off, one needing a start fails it.
vorix_machine_test(NAME sd-short-read-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sd_short_read_resends_the_rest,sd_not_ready_waits_or_fails"
  EXPECT [[^ktest: sd_short_read_resends_the_rest ok$]] [[^ktest: sd_not_ready_waits_or_fails ok$]]
         [[^ktest: 2 passed, 0 failed]] [[ Device not ready$]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# Revalidation over a host driver played in the kernel
# (tests/kernel/sd_revalidate_ktest.cc): an unsupported protection type
# keeps the disk at size 0; READ CAPACITY(16) refused as unknown falls back
# to READ CAPACITY(10) without a failure; a block size of 2^31 bytes is
# unsupported, not a failed read that kept the unscaled block count; a
# caching page answered bare, with no mode header, is read as it is; a last
# block of 0xffffffff with no READ CAPACITY(16) gives 2^32 blocks; write
# protection and the cache settings come from the mode pages, shutdown
# flushes a write-back cache and stops a managed disk unless the machine
# is restarting, and a caching
# page cut off at the end of the answer is malformed. A read ending with
# sense data hands up the blocks before a bad one, goes again after NO
# SENSE and keeps the data a recovered error moved, reading the rest again.
# The queue's debug lines name the probe, open and release.
vorix_machine_test(NAME sd-revalidate-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sd_revalidate_reads_what_the_disk_says,sd_done_counts_good_bytes_after_sense"
  EXPECT [[ formatted with unsupported protection type 5\. Disabling disk!$]]
         [[ Using 0xffffffff as device size$]] [[ sd_open$]] [[ sd_release$]] [[ sd_attach$]]
         [[ Malformed MODE SENSE response$]] [[ Unsupported sector size -2147483648\.$]]
         [[ Missing header in MODE_SENSE response$]]
         [[^ktest: sd_revalidate_reads_what_the_disk_says ok$]]
         [[^ktest: sd_done_counts_good_bytes_after_sense ok$]] [[^ktest: 2 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[READ CAPACITY\(16\) failed]] [[WARNING: at]] [[Oops]] [[BUG]])

# A started request with no command: the request function reports it and
# stops with a fatal assertion (tests/kernel/scsi_queue_ktest.cc).
vorix_machine_test(NAME scsi-queue-impossible IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=scsi_queue_request_without_command" NO_DEFAULT_REJECTS
  EXPECT [[^impossible request in scsi_request_fn\.$]]
         [[^please mail a stack trace to scsi-maintainers@vorix\.invalid$]] [[^foo: dev \?: type=]]
  UNTIL [[^kernel BUG at (\.\./)?drivers/scsi/scsi_queue\.cc:[0-9]+!$]])
