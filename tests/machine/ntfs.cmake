# NTFS volumes written by the host's mkntfs and ntfscp, on RAM disks
# (tests/user/ntfs): every file read back against the host's checksums,
# hundreds of names in the root's index blocks, a sparse file, compressed
# files, lookups in other case, a dirty volume kept read-only, damaged
# volumes refused, holes filled on 16 KiB clusters.
set(ntfs_m_dir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_images)
set(ntfs_m_imgs m-plain.img m-comp.img m-comp-bad.img m-dirty.img m-journal.img m-unclean.img m-hiber.img m-hiber0.img m-bad-boot.img m-bad-mft.img m-bad-attr.img m-bad-root.img m-bad-volinfo.img m-bad-bitmap.patch m-bad-files.img m-bad-index.img m-bad-root-ia.img m-sparse-root-ia.img m-ec-root.img m-ext-8k.img m-c16k.img m-c16k-comp.img m-mirror.img m-bad-quota.img m-q-8k.img m-attrdef.img ntfs.list)
set(ntfs_m_out)
set(ntfs_m_files)
foreach(i ${ntfs_m_imgs})
  list(APPEND ntfs_m_out ${ntfs_m_dir}/${i})
  list(APPEND ntfs_m_files ${ntfs_m_dir}/${i}=/images/${i})
endforeach()
add_custom_command(OUTPUT ${ntfs_m_out}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/host/ntfs_fixtures.py --machine ${ntfs_m_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/ntfs_fixtures.py
  COMMENT "Writing the NTFS machine-test volumes with ntfs-3g's tools" VERBATIM)
add_custom_target(vorix-ntfs-images ALL DEPENDS ${ntfs_m_out})
vorix_user_program(NAME ntfs SOURCES ${VORIX_USER_SRC}/ntfs/ntfs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ntfs INIT ntfs FILES ${ntfs_m_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2")
add_dependencies(vorix-archive-ntfs vorix-ntfs-images)
# Twenty-five 8 MiB volumes stay in the root file system, beside the
# compressed archive the kernel keeps: at 380M the run ends out of memory
# after plain-umount2, so 384M left a few MiB, which a loaded host's
# slower write-back and deferred frees used up (a hang in reclaim, once).
vorix_machine_test(NAME ntfs IMAGE vorix ARCHIVE ntfs MACHINES q35 ACCELS tcg MEMORY 448M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=16384"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^NTFS volume version 3\.1\.$]]
         [[NTFS-fs error .device ram2.: [a-z_]+..: .INDEX_ALLOCATION attribute is sparse.$]]
         [[NTFS-fs error .device ram2.: [a-z_]+..: Found encrypted and compressed attribute.$]]
         [[NTFS-fs error .device ram2.: [a-z_]+..: Found compressed data but compression is disabled due to cluster size .16384. > 4kiB.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Volume is dirty.  Mounting read-only.  Run chkdsk and mount in Windows.]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Windows is hibernated.  Mounting read-only.  Run chkdsk.]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: .LogFile is not clean.  Mounting read-only.  Mount in Windows.]]
         [[NTFS-fs error .device ram2.: [a-z_]+..: Primary boot sector is invalid.]]
         [[NTFS-fs error .device ram2.: ntfs_read_inode_mount..: MST fixup failed. .MFT is corrupt.$]]
         [[NTFS-fs error .device ram2.: win32_name..: Illegal file name attribute. Run chkdsk.$]]
         [[NTFS-fs error .device ram2.: read_file_inode..: Mapping pairs of .DATA attribute overlap its compressed size in inode 0x[0-9a-f]+.$]]
         [[NTFS-fs error .device ram2.: load_system_files..: Failed to load .Volume.$]]
         [[NTFS-fs error .device ram2.: load_system_files..: Failed to load .Bitmap.$]]
         [[NTFS-fs error .device ram0.: parse_options..: Unrecognized mount option frobnicate.]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Volume is dirty and neither on_errors=continue nor on_errors=remount-ro was specified.  Run chkdsk and mount in Windows.]]
         [[NTFS-fs error .device ram1.: ntfs_fill_super..: Failed to load system files.$]]
         [[NTFS-fs warning .device ram1.: [a-z_]+..: Volume is dirty.  Will not be able to remount read-write.  Run chkdsk and mount in Windows.]]
         [[NTFS-fs error .device ram1.: ntfs_remount..: Volume is dirty and read-only.  Cannot remount read-write.]]
         [[NTFS-fs warning .device ram0.: parse_options..: Sloppy option given.]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: .MFTMirr does not match .MFT.  Mounting read-only.  Run ntfsfix and/or chkdsk.]]
         [[NTFS-fs error .device ram1.: load_and_init_quota..: Failed to load .Quota.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Failed to load .Quota.  Mounting read-only.  Run chkdsk.]]
         [[NTFS-fs warning .device ram1.: [a-z_]+..: Failed to load .Quota.  Will not be able to remount read-write.  Run chkdsk.]]
         [[NTFS-fs error .device ram0.: [a-z_]+..: Found already allocated name in phase [12].]]
         [[NTFS-fs warning .device ram2.: [a-z_]+..: Hot-fix: Recovery of primary boot sector failed: Read-only mount.]]
         [[NTFS-fs warning .device ram2.: [a-z_]+..: Hot-fix: Recovering invalid primary boot sector from backup copy.]]
         [[NTFS-fs error .device ram2.: [a-z_]+..: Index block size .8192. > PAGE_CACHE_SIZE .4096. is not supported.  Sorry.]]
         [[NTFS-fs error .device ram1.: ntfs_read_locked_index_inode..: Index block size .8192. > PAGE_CACHE_SIZE .4096. is not supported.  Sorry.$]]
         [[NTFS-fs error .device ram1.: load_and_init_quota..: Failed to load .Quota/.Q index.$]]
         [[NTFS-fs error .device ram2.: ntfs_attr_extend_allocation..: Cannot extend allocation of inode 0x[0-9a-f]+, attribute type 0x80, because the new allocation would exceed the maximum allowed size for this attribute type.$]]
  REJECT [[^vt: .* FAILED]])

# Writes on the AHCI disk (tests/user/ntfs/ntfs_write.c): data overwritten
# in place, files extended and truncated, resident values grown in their
# record and moved out of it, holes of a sparse file filled, all read back
# through a remount; then on the host ntfsfix -n finds nothing to fix, the
# volume is no longer marked dirty and ntfscat reads what the guest wrote.
vorix_user_program(NAME ntfs-write SOURCES ${VORIX_USER_SRC}/ntfs/ntfs_write.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ntfs-write INIT ntfs-write LINES "nod /dev/sda 0600 b 8 0" "nod /dev/loop0 0600 b 7 0")
set(name machine.ntfs-write.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ntfs_disk_check.py --image ${ntfs_m_dir}/m-journal.img
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_write
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --reject [[^vt: .* FAILED]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY}"
          --initrd ${VORIX_ARCHIVE_DIR}/ntfs-write.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
add_dependencies(vorix-archive-ntfs-write vorix-ntfs-images)

# A journal larger than 64 MiB, with the restart pages of a clean
# shutdown: the volume mounts read-write on the AHCI disk and takes a
# write (tests/user/ntfs/big_journal.c); then the host's ntfsfix -n finds
# nothing to fix, the journal is emptied and the write is there
# (tests/machine/ntfs_journal_check.py).
vorix_user_program(NAME ntfs-big-journal SOURCES ${VORIX_USER_SRC}/ntfs/big_journal.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ntfs-big-journal INIT ntfs-big-journal LINES "nod /dev/sda 0600 b 8 0")
set(name machine.ntfs-big-journal.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ntfs_journal_check.py
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_big_journal
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --reject [[^vt: .* FAILED]] --reject [[NTFS-fs error]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY}"
          --initrd ${VORIX_ARCHIVE_DIR}/ntfs-big-journal.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)

# The benchmark boot "ntfs" (bench/run): cached 4 KiB reads and the root
# directory listed, per entry (tests/user/bench/ntfs_bench.c).
vorix_user_program(NAME bench-ntfs SOURCES ${VORIX_USER_SRC}/bench/ntfs_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-ntfs INIT bench-ntfs FILES ${ntfs_m_dir}/m-plain.img=/images/m-plain.img
  LINES "nod /dev/ram0 0600 b 1 0")
add_dependencies(vorix-archive-bench-ntfs vorix-ntfs-images)

# $MFT/$BITMAP grown past its first cluster on the AHCI disk by the
# in-kernel test (tests/kernel/ntfs_ktest.cc) on a volume of 512-byte
# clusters; the volume mounts again in Vorix (tests/user/ntfs/mft_grow.c),
# then ntfsfix, ntfsresize's cluster accounting, ntfscluster and ntfsinfo
# check it on the host (tests/machine/ntfs_mft_check.py).
vorix_user_program(NAME ntfs-mft-grow SOURCES ${VORIX_USER_SRC}/ntfs/mft_grow.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ntfs-mft-grow INIT ntfs-mft-grow LINES "nod /dev/sda 0600 b 8 0")
set(name machine.ntfs-mft-grow.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ntfs_mft_check.py
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_mft_grow
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^ktest: ntfs_mft_bitmap_grows_on_disk ok$]] --expect [[^vt: end [0-9]+ passed, 0 failed$]]
          --reject [[^vt: .* FAILED]] --reject [[ktest: .* FAILED]] --reject [[^ktest: [a-z_]+ skipped]]
          --reject [[NTFS-fs error]]
          -- --image $<TARGET_FILE:vorix-test> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} ktest=ntfs_mft_bitmap_grows_on_disk"
          --initrd ${VORIX_ARCHIVE_DIR}/ntfs-mft-grow.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)

# Growing that $MFT takes a FUSE mount of ntfs-3g on the build host: as
# root with /dev/fuse only; elsewhere the two cases below are not made.
execute_process(COMMAND id -u OUTPUT_VARIABLE vorix_build_uid OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(VORIX_NTFS_3G ntfs-3g PATHS /usr/bin /bin)
if(NOT EXISTS /dev/fuse OR NOT vorix_build_uid STREQUAL "0" OR NOT VORIX_NTFS_3G)
  message(STATUS "ntfs-mft-list and ntfs-mft-extents left out: they need root, /dev/fuse and ntfs-3g")
else()
# A volume whose $MFT ntfs-3g grew into fragmented free space until its
# runlist went on in an extent record named by an attribute list
# (tests/host/ntfs_fixtures.py --mft-list mounts it with ntfs-3g through
# FUSE): files with records in that extent read back; damaged copies are
# refused at mount, each with its message (tests/user/ntfs/mft_list.c).
set(ntfs_al_dir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_mft_list)
set(ntfs_al_out)
set(ntfs_al_files)
foreach(i m-mft-al m-mal-first m-mal-seq m-mal-vcn m-mal-entry m-mal-far m-mal-sparse m-mal-short m-mal-alvcn m-mal-alcomp m-mal-alsparse m-mal-resident m-mal-big)
  list(APPEND ntfs_al_out ${ntfs_al_dir}/${i}.img)
  list(APPEND ntfs_al_files ${ntfs_al_dir}/${i}.img=/images/${i}.img)
endforeach()
list(APPEND ntfs_al_out ${ntfs_al_dir}/mft-al.list)
list(APPEND ntfs_al_files ${ntfs_al_dir}/mft-al.list=/images/mft-al.list)
add_custom_command(OUTPUT ${ntfs_al_out}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/host/ntfs_fixtures.py --mft-list ${ntfs_al_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/ntfs_fixtures.py
  COMMENT "Growing a fragmented $MFT with ntfs-3g" VERBATIM)
add_custom_target(vorix-ntfs-mft-list-images ALL DEPENDS ${ntfs_al_out})
vorix_user_program(NAME ntfs-mft-list SOURCES ${VORIX_USER_SRC}/ntfs/mft_list.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ntfs-mft-list INIT ntfs-mft-list FILES ${ntfs_al_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1")
add_dependencies(vorix-archive-ntfs-mft-list vorix-ntfs-mft-list-images)
vorix_machine_test(NAME ntfs-mft-list IMAGE vorix ARCHIVE ntfs-mft-list MACHINES q35 ACCELS tcg MEMORY 384M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ramdisk_size=16384"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: BUG: The first .DATA extent of .MFT is not in the base mft record.]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Couldn't find first extent of .DATA attribute in attribute list. .MFT is corrupt. Run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Failed to lookup .MFT/.DATA attribute extent. .MFT is corrupt. Run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: .MFT must be uncompressed, non-sparse, and unencrypted but a compressed/sparse/encrypted extent was found. .MFT is corrupt. Run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Failed to load the complete runlist for .MFT/.DATA. Driver bug or corrupt .MFT. Run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Attribute list has non zero lowest_vcn. .MFT is corrupt. You should run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Attribute list attribute is compressed.  Not allowed.  .MFT is corrupt.  You should run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Non-resident attribute list attribute is encrypted/sparse.  Not allowed.  .MFT is corrupt.  You should run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: .MFT must be non-resident but a resident extent was found. .MFT is corrupt. Run chkdsk.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: .MFT is too big! Aborting.$]]
         [[NTFS-fs error .device ram1.: [a-z_]+..: Failed. Marking inode as bad.$]]
  REJECT [[^vt: .* FAILED]] [[NTFS-fs error .device ram0]])

# The same volume on the AHCI disk: the in-kernel test takes records up to
# the end of $MFT's allocation and finds $MFT is not grown past it; the
# volume mounts again and the host's ntfsfix -n finds nothing to fix, with
# $MFT's extents as they were (tests/machine/ntfs_mft_check.py --image).
set(name machine.ntfs-mft-extents.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ntfs_mft_check.py --image ${ntfs_al_dir}/m-mft-al.img
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_mft_extents
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^ktest: ntfs_mft_extents_not_grown ok$]] --expect [[^vt: end [0-9]+ passed, 0 failed$]]
          --expect [[NTFS-fs error .device sda.: [a-z_]+..: .MFT/.DATA has extents in other mft records.  Cannot extend it yet.$]]
          --reject [[^vt: .* FAILED]] --reject [[ktest: .* FAILED]] --reject [[^ktest: [a-z_]+ skipped]]
          -- --image $<TARGET_FILE:vorix-test> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} ktest=ntfs_mft_extents_not_grown"
          --initrd ${VORIX_ARCHIVE_DIR}/ntfs-mft-grow.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
endif()
