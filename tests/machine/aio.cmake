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

# fio's libaio engine (tests/user/aio/fio-libaio.sh): fio is built from
# Debian's source package with only the engines that need libaio and the
# C library (tools/build-fio), and packed with Debian's libaio1 and C
# library. The disk holds a 16 MiB ext2 volume made by mke2fs, then raw
# space; QEMU keeps the guest's writes in a snapshot.
set(fio_bin ${VORIX_DEPS_DIR}/fio/fio)
add_custom_command(OUTPUT ${fio_bin}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/build-fio ${VORIX_DEPS_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/build-fio COMMENT "Building fio from Debian's source package" VERBATIM)
add_custom_target(vorix-fio ALL DEPENDS ${fio_bin})
set(fio_disk_img ${CMAKE_CURRENT_BINARY_DIR}/fio-disk.img)
add_custom_command(OUTPUT ${fio_disk_img}
  COMMAND rm -f ${fio_disk_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} mke2fs -q -F -t ext2 -b 4096 ${fio_disk_img} 16M
  COMMAND truncate -s 32M ${fio_disk_img}
  COMMENT "Writing the fio test disk with mke2fs" VERBATIM)
add_custom_target(vorix-fio-disk-image ALL DEPENDS ${fio_disk_img})
vorix_debian_archive(NAME debian-fio PACKAGES libaio1 libc6 zlib1g BUILT /usr/bin/fio=${fio_bin}
  LINES "file /bin/fio-libaio ${VORIX_USER_SRC}/aio/fio-libaio.sh 0755" "nod /dev/sda 0600 b 8 0")
add_dependencies(vorix-archive-debian-fio vorix-fio)
vorix_machine_test(NAME aio-fio IMAGE vorix ARCHIVE debian-fio MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive file=${fio_disk_img},if=none,id=d0,format=raw,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^fio-aio: done$]] [[^fio-aio: raw-direct ok$]] [[^fio-aio: raw-buffered ok$]]
         [[^fio-aio: file-direct ok$]] [[^fio-aio: file-buffered ok$]]
         [[^fio-aio: file-direct-verify-only ok$]] [[^fio-aio: file-buffered-verify-only ok$]]
         [[^fio-aio: raw-direct-verify-only ok$]] [[^fio-aio: raw-buffered-verify-only ok$]]
         [[^fio-aio: unwritten-verify-only ok$]]
  REJECT [[^fio-aio: .* FAILED]] [[BUG]] [[exit_aio:ioctx still alive]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/fio-libaio\r]])
