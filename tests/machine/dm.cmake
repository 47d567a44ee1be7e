# The device mapper driven by Debian's dmsetup over two AHCI disks the
# build wrote (every byte a function of disk, sector and offset; QEMU keeps
# the guest's writes in a snapshot).
set(dm_disks)
foreach(d 0 1)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/dm-disk${d}.img)
  add_custom_command(OUTPUT ${img}
    COMMAND ${Python3_EXECUTABLE} -c
      "import sys; d=int(sys.argv[2]); open(sys.argv[1],'wb').write(bytes(((s*31)^(j*7)^(s>>8)^(d*0x5b))&255 for s in range(8192) for j in range(512)))"
      ${img} ${d}
    VERBATIM)
  list(APPEND dm_disks ${img})
endforeach()
add_custom_target(vorix-dm-disks ALL DEPENDS ${dm_disks})
vorix_debian_archive(NAME debian-dm PACKAGES dmsetup PROGRAMS /sbin/dmsetup
  LINES "file /bin/dm-dmsetup ${VORIX_USER_SRC}/dm/dmsetup.sh 0755")
set(dm_drives
  -drive file=${CMAKE_CURRENT_BINARY_DIR}/dm-disk0.img,if=none,id=d0,format=raw,snapshot=on
  -device ide-hd,drive=d0,bus=ide.0
  -drive file=${CMAKE_CURRENT_BINARY_DIR}/dm-disk1.img,if=none,id=d1,format=raw,snapshot=on
  -device ide-hd,drive=d1,bus=ide.1)
set(dm_expect)
foreach(c version targets linear-read linear-table linear-status linear-info sysfs linear-write suspend resume
          striped-read striped-split striped-table striped-status striped-deps remove-busy error-target mixed gap gap-message
          bad-chunk bad-chunk-message dup slash rename ls remove-all)
  list(APPEND dm_expect "^dm: ${c} ok$")
endforeach()
vorix_machine_test(NAME dm-dmsetup IMAGE vorix ARCHIVE debian-dm MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${dm_drives}
  EXPECT [[^device-mapper: ioctl: 4\.17\.0-ioctl \(2010-03-05\) initialised: ]] ${dm_expect} [[^dm: done$]]
  REJECT [[^dm: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/dm-dmsetup\r]])

# The control device against malformed and unprivileged calls.
vorix_user_program(NAME dm-ctl SOURCES ${VORIX_USER_SRC}/dm/ctl.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME dm-ctl INIT dm-ctl)
vorix_machine_test(NAME dm-ctl IMAGE vorix ARCHIVE dm-ctl ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# Snapshots over linear devices on the same two disks.
vorix_debian_archive(NAME debian-dm-snap PACKAGES dmsetup PROGRAMS /sbin/dmsetup
  LINES "file /bin/dm-snapshot ${VORIX_USER_SRC}/dm/snapshot.sh 0755")
set(dm_snap_expect)
foreach(c bad-magic bad-magic-message create create-origin fresh origin-written keeps-contents status table origin-status snapshot-write
          origin-untouched header records reload reload-status full-area-status full-area-reload transient-table transient-status full-invalid
          full-origin-writes invalid-eio invalid-message copy-read-error copy-error-message
          copy-error-origin-writes bad-flag bad-chunk bad-count)
  list(APPEND dm_snap_expect "^dm-snap: ${c} ok$")
endforeach()
list(REMOVE_ITEM dm_snap_expect "^dm-snap: create ok$" "^dm-snap: create-origin ok$")
vorix_machine_test(NAME dm-snapshot IMAGE vorix ARCHIVE debian-dm-snap MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${dm_drives}
  EXPECT ${dm_snap_expect} [[^dm-snap: done$]]
  REJECT [[^dm-snap: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/dm-snapshot\r]])

# The mirror target over linear legs on the same two disks, one leg then
# the other swapped for the error target.
vorix_debian_archive(NAME debian-dm-mirror PACKAGES dmsetup PROGRAMS /sbin/dmsetup
  LINES "file /bin/dm-mirror ${VORIX_USER_SRC}/dm/mirror.sh 0755")
set(dm_mirror_expect)
foreach(c ten-legs ten-legs-message region-size region-size-message feature resync resync-data status table
          write-both read-back degraded-write degraded-leg0 degraded-read failed-status nosync-table read-other-leg
          read-retry-message read-failed-status offset-read-retry disk-resync disk-table disk-status disk-header disk-clean-bits)
  list(APPEND dm_mirror_expect "^dm-mirror: ${c} ok$")
endforeach()
vorix_machine_test(NAME dm-mirror IMAGE vorix ARCHIVE debian-dm-mirror MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${dm_drives}
  EXPECT ${dm_mirror_expect} [[^dm-mirror: done$]]
  REJECT [[^dm-mirror: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/dm-mirror\r]])

# A boot of the test image running the named ktest cases, each reported ok.
function(dm_ktest_case)
  cmake_parse_arguments(K "" "NAME;CMDLINE" "CASES;REJECT" ${ARGN})
  set(expect)
  foreach(c ${K_CASES})
    list(APPEND expect "^ktest: ${c} ok$")
  endforeach()
  list(LENGTH K_CASES n)
  list(JOIN K_CASES "," list)
  vorix_machine_test(NAME ${K_NAME} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 180 CMDLINE "${VORIX_EARLY} ${K_CMDLINE}ktest=${list}"
    EXPECT ${expect} "^ktest: ${n} passed, 0 failed" ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]] ${K_REJECT})
endfunction()

# The request-based path in the kernel, over a memory disk of the test image:
# clones, the target's map and completion answers, busy, flush clones.
dm_ktest_case(NAME dm-rq-ktest
  CASES dm_rq_clone_carries_data_both_ways dm_rq_target_answers_decide_the_parent
    dm_rq_busy_target_holds_requests dm_rq_flush_clones_per_flush_number dm_rq_table_type_rules
    dm_rq_prep_clones_once dm_rq_parent_follows_clone_bios
  REJECT [[completed twice]] [[unimplemented target]])

# The copy engine and dm-io over two RAM disks.
dm_ktest_case(NAME dm-kcopyd-ktest CMDLINE "ramdisk_size=4096 "
  CASES kcopyd_copies_every_piece kcopyd_errors_stop_the_copy kcopyd_waits_for_pages dm_io_region_rules
    dm_io_barrier_refused_then_plain)

# Bio-based devices over a RAM disk: bios arriving while suspended, requeues,
# a suspend ended by a signal; a striped device whose stripe fails; logical
# blocks of a table that span targets.
dm_ktest_case(NAME dm-bio-ktest
  CASES dm_bio_suspended_device_defers dm_bio_requeue_needs_noflush dm_bio_interrupted_suspend_resumes_io
    dm_stripe_errors_raise_events dm_table_blocks_may_span_targets dm_bio_merge_stops_at_the_target_end)

# Snapshot tables over RAM disks: their block sizes, refused merges, an
# origin write with two snapshots, persistent headers.
dm_ktest_case(NAME dm-snap-ktest CASES dm_snapshot_tables_over_both_devices dm_origin_write_copies_to_every_snapshot
  dm_persistent_header_decides)

# The block major given on the boot line.
dm_ktest_case(NAME dm-major-ktest CMDLINE "dm_mod.major=240 " CASES dm_major_follows_parameter)

# A snapshot merged back into its origin over the same two disks: the
# handover from the live snapshot, a merge loaded from the store alone with
# writes arriving while it runs, and the loads refused.
vorix_debian_archive(NAME debian-dm-merge PACKAGES dmsetup PROGRAMS /sbin/dmsetup
  LINES "file /bin/dm-merge ${VORIX_USER_SRC}/dm/merge.sh 0755")
set(dm_merge_expect)
foreach(c snapshot-view before-status needs-suspended needs-suspended-message source-still-live handover merged
          merge-table origin-is-snapshot base-is-snapshot source-invalid records-cleared source-removed after-linear
          reload-empty direct-merged writes-during-merge crafted-status crafted-runs crafted-merged crafted-clean
          crafted-origin second-merge second-merge-message transient
          transient-message third third-message cancelled cancelled-invalid)
  list(APPEND dm_merge_expect "^dm-merge: ${c} ok$")
endforeach()
vorix_machine_test(NAME dm-merge IMAGE vorix ARCHIVE debian-dm-merge MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${dm_drives}
  EXPECT ${dm_merge_expect} [[^dm-merge: done$]]
  REJECT [[^dm-merge: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/dm-merge\r]])

# Logical volumes with Debian's volume manager over the same two disks: a
# snapshot kept while its origin is overwritten, then merged back. Its
# configuration leaves udev and the daemons out.
vorix_debian_archive(NAME debian-lvm PACKAGES lvm2 dmsetup PROGRAMS /sbin/lvm /sbin/dmsetup
  LINES "file /etc/lvm/lvm.conf ${VORIX_USER_SRC}/dm/lvm.conf 0644" "file /bin/dm-lvm ${VORIX_USER_SRC}/dm/lvm.sh 0755")
set(lvm_expect)
foreach(c pvcreate pvs vgcreate lvcreate lv-node zeroed labels-kept lv-table lvs snapshot-create origin-table snapshot-table
          keeps-contents origin-written snapshot-lvs merge merged snapshot-gone merged-table deactivate activate
          reactivated lvremove vgremove)
  list(APPEND lvm_expect "^lvm: ${c} ok$")
endforeach()
vorix_machine_test(NAME dm-lvm IMAGE vorix ARCHIVE debian-lvm MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${dm_drives}
  EXPECT ${lvm_expect} [[^lvm: done$]]
  REJECT [[^lvm: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/dm-lvm\r]])
