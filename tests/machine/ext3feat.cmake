# ext3's hashed directories (10,000 names made in the system, each found,
# read once across a concurrent insert, half removed; two names of one hash
# split across two leaves), the name operations (a rename whose new name
# turns its one-block directory into an index among them; the on-disk
# orphan list of two open files that lost their names)
# and directory records naming bad inodes, attributes in the
# inode and in blocks shared between inodes (at most 1024 each, also when
# two take the last place at once), the ioctls and their errors,
# what the inode writer stores (the large-file feature a 2 GiB file turns
# on, overflow ids under nouid32, set-group-ID inheritance), an inode whose
# extra fields fill its slot read with no in-inode attributes, and online growth (the last group extended, two groups added, one with
# backups, a grow of a volume mounted from its backup super block, and two
# resizers racing for one group). Each run returns its volume over the console; e2fsck -fn on
# the host must find it clean.
set(ext3feat_dir ${CMAKE_CURRENT_BINARY_DIR}/ext3feat_images)
set(ext3feat_out)
set(ext3feat_files)
foreach(f idx.img grow.img gdb.img race.img damage.img damage.txt)
  list(APPEND ext3feat_out ${ext3feat_dir}/${f})
  list(APPEND ext3feat_files ${ext3feat_dir}/${f}=/images/${f})
endforeach()
add_custom_command(OUTPUT ${ext3feat_out}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/ext3feat/data/mkimages.sh ${ext3feat_dir}
  DEPENDS ${VORIX_USER_SRC}/ext3feat/data/mkimages.sh ${VORIX_USER_SRC}/ext3feat/data/damage.py COMMENT "Writing the ext3 feature volumes with mke2fs" VERBATIM)
add_custom_target(vorix-ext3feat-images ALL DEPENDS ${ext3feat_out})
vorix_user_program(NAME ext3feat SOURCES ${VORIX_USER_SRC}/ext3feat/ext3feat.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -Wno-unused-function)
vorix_ia32_program(ext3feat-ioctl32 ${VORIX_USER_SRC}/ext3feat/ioctl32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ext3feat INIT ext3feat
  FILES ${ext3feat_files} PROGRAMS ext3feat-ioctl32=/bin/ioctl32
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2"
        "nod /dev/sda 0600 b 8 0")
add_dependencies(vorix-archive-ext3feat vorix-ext3feat-images)

find_program(VORIX_E2FSCK e2fsck PATHS /usr/sbin /sbin)
# Each damaged index is reported by the descent and the directory served
# linearly; a damaged attribute block is reported as bad.
set(ext3feat_expect_index)
foreach(m "dx entry: limit != root limit" "dx entry: no count or count > limit" "Unrecognised inode hash code 3"
          "Unimplemented inode hash depth: 0x0002" "dx entry: limit != node limit")
  list(APPEND ext3feat_expect_index --expect "EXT3-fs warning \\(device ram2\\): dx_probe: ${m}")
endforeach()
list(APPEND ext3feat_expect_index --expect [[^ioctl32\(ioctl32:[0-9]+\): Unknown cmd fd\([0-9]+\) cmd\(80046699\)]]
  --expect [[dx_probe: Corrupt dir inode [0-9]+, running e2fsck is recommended\.]]
  --expect [[ext3_xattr_block_get: inode [0-9]+: bad block [0-9]+]]
  --expect [[EXT3-fs warning \(device ram2\): ext3_orphan_get: bad orphan inode [0-9]+!  e2fsck was run\?]]
  --expect [[NEXT_ORPHAN\(inode\)=4294967040$]]
  --expect [[EXT3-fs error \(device ram2\): ext3_free_inode: bit already cleared for inode [0-9]+]]
  --expect [[ext3_htree_fill_tree: bad entry in directory #[0-9]+: directory entry across blocks - offset=0,]]
  --expect [[ext3_readdir: directory #[0-9]+ contains a hole at offset 1024$]]
  --expect [[ext3_readdir: bad entry in directory #[0-9]+: rec_len is smaller than minimal - offset=0, inode=[0-9]+, rec_len=8, name_len=28$]]
  --expect [[EXT3-fs warning \(device ram2\): ext3_rmdir: empty directory has nlink!=2 \(5\)$]]
  --expect [[EXT3-fs error \(device ram2\): ext3_lookup: bad inode number: 3$]]
  --expect [[EXT3-fs error \(device ram2\): ext3_lookup: deleted inode referenced: [0-9]+$]])
set(ext3feat_expect_grow)
# Two processors for the tasks that share and drop one attribute block and
# race for a full one.
set(ext3feat_smp_index --smp 2)
set(ext3feat_smp_grow)
foreach(run index grow)
  set(name machine.ext3feat-${run}.q35.tcg.256M)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext2_fsck.py --e2fsck ${VORIX_E2FSCK}
            --size 33554432 --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3feat_${run}
            -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 240 -v
            --expect [[^vt: end [0-9]+ passed, 0 failed$]] --expect [[^ext2img end [0-9]+$]]
            ${ext3feat_expect_${run}} --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:]]
            -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
            --cmdline "${VORIX_EARLY} ramdisk_size=32768 ext3feat=${run}"
            --initrd ${VORIX_ARCHIVE_DIR}/ext3feat.cpio.gz --machine q35 --tcg --memory 256M ${ext3feat_smp_${run}})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
endforeach()
