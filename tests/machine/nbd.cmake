# The network block device against a server of the test's own over a Unix
# stream socket (and once over TCP): the wire records, replies out of order, a server error,
# broken replies, a server that hangs up and one that stalls a send past
# its timeout (tests/user/nbd/nbd.c).
vorix_user_program(NAME nbd SOURCES ${VORIX_USER_SRC}/nbd/nbd.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME nbd BUSYBOX SCRIPTS ${VORIX_USER_SRC}/nbd/nbd.sh=/init PROGRAMS nbd
  LINES "nod /dev/nbd0 0600 b 43 0")
vorix_machine_test(NAME nbd IMAGE vorix ARCHIVE nbd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^nbd0: Wrong magic \(0x12345678\)$]]
         [[^nbd0: Unexpected reply \(]] [[^nbd0: Other side returned error \(5\)$]]
         [[^nbd0: Receive data failed \(result -32\)$]] [[^nbd0: queue cleared$]]
         [[^nbd: killing hung xmit \(nbd0, pid: [0-9]+\)$]]
         [[^nbd0: request .*: sending control \(write@[0-9]+,[0-9]+B\)$]]
         [[^nbd0: request .*: sending [0-9]+ bytes data$]] [[^nbd0: request .*: sending control \(read@0,]]
         [[^nbd0: request .*: sending control \(disconnect@18446744073709551104,0B\)$]]
         [[^nbd0: nbd_ioctl cmd=disconnect\(0xab08\) arg=0$]] [[^nbd0: request .*: dequeued \(flags=1\)$]]
         [[^nbd0: request .*: got reply$]] [[^nbd0: request .*: got [0-9]+ bytes data$]] [[^nbd0: request .*: done$]]
         [[^nbd0: next = (\S+), prev = \1, head = \1$]]
         [[^nbd0: Attempted send on closed socket$]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops]])

# Debian's nbd-client against a server of the test's own in a second
# namespace over a veth pair, exporting the AHCI disk's ext2 volume
# (tests/user/nbd/debian-nbd.sh); the host's e2fsck checks what went over
# the wire.
set(nbd_disk_img ${CMAKE_CURRENT_BINARY_DIR}/nbd-disk.img)
add_custom_command(OUTPUT ${nbd_disk_img}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${nbd_disk_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} mke2fs -q -F -t ext2 -b 1024 ${nbd_disk_img} 16M
  COMMENT "Writing the network block device's volume with mke2fs" VERBATIM)
add_custom_target(vorix-nbd-disk-image ALL DEPENDS ${nbd_disk_img})
vorix_user_program(NAME nbd-serve SOURCES ${VORIX_USER_SRC}/nbd/serve.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-nbd PACKAGES nbd-client iproute2
  PROGRAMS /sbin/nbd-client /bin/ip
  LINES "file /bin/nbd-debian ${VORIX_USER_SRC}/nbd/debian-nbd.sh 0755"
        "file /bin/nbd-serve ${VORIX_USER_DIR}/nbd-serve 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "nod /dev/nbd0 0600 b 43 0" "nod /dev/sda 0600 b 8 0")
set(name machine.nbd-debian.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_disk_fsck.py --e2fsck ${VORIX_E2FSCK}
          --image ${nbd_disk_img} --workdir ${CMAKE_CURRENT_BINARY_DIR}/nbd_debian
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 300 -v
          --expect [[^nbd: done$]] --expect [[^nbd: attach ok$]] --expect [[^nbd: data-back ok$]]
          --expect [[^nbd: connection-ends ok$]] --expect [[^nbd: reader-ends ok$]]
          --reject [[^nbd: .* FAILED]] --reject [[kernel BUG|WARNING: at|Oops|EXT2-fs error]]
          --send [[/ # \x1b\x5b6n$]] [[/bin/nbd-debian\r]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY}"
          --initrd ${VORIX_ARCHIVE_DIR}/debian-nbd.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400 LABELS machine)
