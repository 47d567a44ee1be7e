# A shared file mapping written while truncation and msync work on its
# pages, on one processor (tests/user/mm/shared_truncate.c), over a copy
# of the ext2 case's volume on the AHCI disk; e2fsck -fn finds it clean.
vorix_user_program(NAME mm-shared-truncate SOURCES ${VORIX_USER_SRC}/mm/shared_truncate.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME mm-shared-truncate INIT mm-shared-truncate LINES "nod /dev/sda 0600 b 8 0")
set(name machine.mm-shared-truncate.q35.tcg.128M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_disk_fsck.py --e2fsck ${VORIX_E2FSCK}
          --image ${ext2_img_dir}/ext2.img --workdir ${CMAKE_CURRENT_BINARY_DIR}/mm_shared_truncate
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]]
          --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|soft lockup]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY}" --initrd ${VORIX_ARCHIVE_DIR}/mm-shared-truncate.cpio.gz
          --machine q35 --tcg --memory 128M --smp 1)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
