# Asynchronous I/O from a user program (tests/user/aio): contexts, the
# ring, batches of reads and writes, vectored requests, bad iocbs, the
# eventfd signal, a full ring, cancel and destroy.
vorix_user_program(NAME aio SOURCES ${VORIX_USER_SRC}/aio/aio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME aio INIT aio)
vorix_machine_test(NAME aio IMAGE vorix ARCHIVE aio MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=256" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[exit_aio:ioctx still alive]])

# Asynchronous direct I/O on an AHCI disk (tests/user/aio/aio_disk.c): an
# ext2 volume mke2fs writes at build time, then the raw disk; QEMU keeps
# the guest's writes in a snapshot.
set(aio_disk_img ${CMAKE_CURRENT_BINARY_DIR}/aio-disk.img)
add_custom_command(OUTPUT ${aio_disk_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} mke2fs -q -F -t ext2 -b 4096 ${aio_disk_img} 8M
  COMMENT "Writing the asynchronous-I/O test volume with mke2fs" VERBATIM)
add_custom_target(vorix-aio-disk-image ALL DEPENDS ${aio_disk_img})
vorix_user_program(NAME aio-disk SOURCES ${VORIX_USER_SRC}/aio/aio_disk.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME aio-disk INIT aio-disk LINES "nod /dev/sda 0600 b 8 0")
vorix_machine_test(NAME aio-disk IMAGE vorix ARCHIVE aio-disk MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive file=${aio_disk_img},if=none,id=d0,format=raw,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[exit_aio:ioctx still alive]] [[BUG]])
