# JFFS2 images made at build time by mkfs.jffs2 (mtd-utils) with each
# compressor, loaded into RAM flashes through /dev/mtdN and read back with
# every file's checksum; a damaged data node, an incompatible node, foreign
# data and a blank flash.
set(jffs2_img_dir ${CMAKE_CURRENT_BINARY_DIR}/jffs2_images)
set(jffs2_imgs manifest.txt links.txt damaged.txt zlib.jffs2 none.jffs2 rtime.jffs2 bad-data.jffs2 incompat.jffs2)
set(jffs2_img_out)
set(jffs2_img_files)
foreach(i ${jffs2_imgs})
  list(APPEND jffs2_img_out ${jffs2_img_dir}/${i})
  list(APPEND jffs2_img_files ${jffs2_img_dir}/${i}=/images/${i})
endforeach()
add_custom_command(OUTPUT ${jffs2_img_out}
  COMMAND ${Python3_EXECUTABLE} ${VORIX_USER_SRC}/jffs2/data/mkimages.py ${jffs2_img_dir}
  DEPENDS ${VORIX_USER_SRC}/jffs2/data/mkimages.py COMMENT "Writing the JFFS2 test images with mkfs.jffs2" VERBATIM)
add_custom_target(vorix-jffs2-images ALL DEPENDS ${jffs2_img_out})
set(jffs2_nodes)
foreach(n RANGE 0 8)
  math(EXPR m "${n} * 2")
  list(APPEND jffs2_nodes "nod /dev/mtd${n} 0600 c 90 ${m}" "nod /dev/mtdblock${n} 0600 b 31 ${n}")
endforeach()
vorix_user_program(NAME jffs2 SOURCES ${VORIX_USER_SRC}/jffs2/jffs2.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME jffs2 INIT jffs2 FILES ${jffs2_img_files} LINES ${jffs2_nodes})
add_dependencies(vorix-archive-jffs2 vorix-jffs2-images)

vorix_machine_test(NAME jffs2-images IMAGE vorix-test ARCHIVE jffs2 MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=jffs2_flashes_left_for_user_space"
  EXPECT [[^ktest: jffs2_flashes_left_for_user_space ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^JFFS2 version 2\.2\. \(NAND\) ]] [[Incompatible feature node \(0xe0ff\) found]] [[Cowardly refusing to erase blocks]]
         [[wrong data CRC in data node]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops]])

# Vorix writes a blank RAM flash: the workload reads back the same before
# and after a rescan, a churn of rewrites needs garbage collection, and a
# full volume reports ENOSPC and recovers after a delete. Before that, in
# the kernel, an unmount stops the collector before the inodes are evicted.
vorix_user_program(NAME jffs2-rw SOURCES ${VORIX_USER_SRC}/jffs2/rw.c)
vorix_test_archive(NAME jffs2-rw INIT jffs2-rw)
vorix_machine_test(NAME jffs2-write IMAGE vorix-test ARCHIVE jffs2-rw MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=jffs2_collector_stops_before_inodes_are_evicted,jffs2_flashes_left_for_user_space"
  EXPECT [[^ktest: jffs2_collector_stops_before_inodes_are_evicted ok$]]
         [[^ktest: jffs2_flashes_left_for_user_space ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops]] [[Eep\.|eep\.|Argh]] [[ktest: .* FAILED]])

# The same workload on NAND through the write buffer: whole pages, each
# written once, clean markers out of band; then on a NAND whose 40th page
# write fails, which the buffer's recovery must hide from every file.
set(jffs2-nand_expect [[^ktest: jffs2_nand_flashes_left_for_user_space ok$]])
set(jffs2-nand-flaky_expect [[^jffs2_flush_wbuf\(\): Write failed with -5$]] [[^Recovery of wbuf succeeded to 00[0-9a-f]+$]])
foreach(nand jffs2-nand jffs2-nand-flaky)
  vorix_machine_test(NAME ${nand}-write IMAGE vorix-test ARCHIVE jffs2-rw MACHINES q35 ACCELS tcg MEMORY 256M
    TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=jffs2_nand_flashes_left_for_user_space ${nand}"
    EXPECT [[^ktest: jffs2_nand_flashes_left_for_user_space ok$]] [[^vt: end [0-9]+ passed, 0 failed$]] ${${nand}_expect}
    REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops]] [[Eep\.|eep\.|Argh]] [[programmed twice]]
           [[Data loss ensues]])
endforeach()

# A power cut (QEMU killed) while Vorix writes JFFS2 on a flash over a
# disk: the rescan keeps every fsynced file exactly and the rest old or
# new; the host's jffs2dump then walks the image Vorix wrote.
find_program(VORIX_JFFS2DUMP jffs2dump PATHS /usr/sbin /sbin REQUIRED)
vorix_user_program(NAME jffs2-powercut SOURCES ${VORIX_USER_SRC}/jffs2/powercut.c)
vorix_test_archive(NAME jffs2-powercut INIT jffs2-powercut)
# The same on NOR with ECC through the write buffer: what fsync flushed
# survives, a page still in the buffer is simply lost.
foreach(variant "jffs2-powercut;jffs2_disk_flash_left_for_user_space;0"
                "jffs2-wbuf-powercut;jffs2_disk_wbuf_flash_left_for_user_space;2048")
list(GET variant 0 pc)
list(GET variant 1 pc_ktest)
list(GET variant 2 pc_page)
set(name machine.${pc}.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/jffs2_powercut.py --jffs2dump ${VORIX_JFFS2DUMP}
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/${pc} --cut 12 --page ${pc_page}
          --cmdline-base "${VORIX_EARLY} ktest=${pc_ktest}"
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          -- --image $<TARGET_FILE:vorix-test> --loader $<TARGET_FILE:loader>
          --initrd ${VORIX_ARCHIVE_DIR}/jffs2-powercut.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420 LABELS machine)
endforeach()

# The benchmark's archive (bench/run: "jffs2").
vorix_user_program(NAME bench-jffs2 SOURCES ${VORIX_USER_SRC}/bench/jffs2_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-jffs2 INIT bench-jffs2)
