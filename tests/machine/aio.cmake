# Asynchronous I/O from a user program (tests/user/aio): contexts, the
# ring, batches of reads and writes, vectored requests, bad iocbs, the
# eventfd signal, a full ring, cancel and destroy.
vorix_user_program(NAME aio SOURCES ${VORIX_USER_SRC}/aio/aio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME aio INIT aio)
vorix_machine_test(NAME aio IMAGE vorix ARCHIVE aio MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=256" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[exit_aio:ioctx still alive]])
