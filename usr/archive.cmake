# The built-in archive: Debian's static busybox (installed by tools/deps,
# packed at build time, never committed) with all its applet links, its
# init as "/init", /etc and the first device nodes, packed by
# tools/mkarchive into an object that places it between
# __initramfs_start and __initramfs_end. With
# -DVORIX_TEST_FIXTURES=<dir> the test image's archive also holds that
# directory as /fixtures.

set(VORIX_MKARCHIVE ${CMAKE_SOURCE_DIR}/tools/mkarchive)
set(VORIX_BUSYBOX /bin/busybox CACHE FILEPATH "static busybox packed into the archives")
set(VORIX_TEST_FIXTURES "" CACHE PATH "directory added as /fixtures to the test image's archive")
if(NOT EXISTS ${VORIX_BUSYBOX})
  message(FATAL_ERROR "${VORIX_BUSYBOX} not found: run tools/deps (package busybox-static)")
endif()

# Lines of the list file every test archive starts with.
set(VORIX_ARCHIVE_BASE
  "dir /dev 0755" "nod /dev/console 0600 c 5 1" "nod /dev/null 0666 c 1 3"
  "nod /dev/tty 0666 c 5 0" "nod /dev/ttyS0 0660 c 4 64" "dir /dev/pts 0755"
  "nod /dev/ptmx 0666 c 5 2" "nod /dev/random 0666 c 1 8" "nod /dev/urandom 0666 c 1 9"
  "dir /proc 0555" "dir /sys 0555" "dir /tmp 01777" "dir /bin 0755" "dir /sbin 0755"
  "dir /etc 0755" "dir /root 0700")

function(vorix_busybox_lines out)
  # Every applet gets a link, at the path busybox names for it with /usr
  # folded into / (so PATH=/sbin:/bin reaches them all, and a Debian
  # program at its /usr path is not hidden by a link of the same name).
  set(${out} "file /bin/busybox ${VORIX_BUSYBOX} 0755" "applets /bin/busybox ${VORIX_BUSYBOX}"
      PARENT_SCOPE)
endfunction()

# vorix_archive_object(<target> <archive name> <list lines...>): packs the
# archive and assembles it into the object library <target>.
function(vorix_archive_object tgt name)
  set(dir ${CMAKE_BINARY_DIR}/usr)
  list(JOIN ARGN "\n" text)
  file(CONFIGURE OUTPUT ${dir}/${name}.list CONTENT "${text}\n" @ONLY)
  set(deps)
  foreach(line ${ARGN})
    if(line MATCHES "^file [^ ]+ ([^ ]+) ")
      list(APPEND deps ${CMAKE_MATCH_1})
    elseif(line MATCHES "^tree [^ ]+ ([^ ]+)$")
      file(GLOB_RECURSE t CONFIGURE_DEPENDS ${CMAKE_MATCH_1}/*)
      list(APPEND deps ${t})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${dir}/${name}.cpio.gz
    COMMAND ${VORIX_MKARCHIVE} ${dir}/${name}.list -o ${dir}/${name}.cpio.gz
    DEPENDS ${VORIX_MKARCHIVE} ${dir}/${name}.list ${deps}
    COMMENT "Packing the built-in archive ${name}" VERBATIM)
  file(CONFIGURE OUTPUT ${dir}/${name}.S CONTENT
"\t.section .init.ramfs,\"a\"\n\t.incbin \"${dir}/${name}.cpio.gz\"\n\t.section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${dir}/${name}.S PROPERTIES OBJECT_DEPENDS ${dir}/${name}.cpio.gz)
  add_library(${tgt} OBJECT ${dir}/${name}.S)
  vorix_kernel_target(${tgt})
endfunction()

# The default system: busybox init (/init is its link) with the files of
# usr/etc; only the nodes needed before mdev fills /dev from sysfs.
vorix_busybox_lines(vorix_bb_lines)
set(e ${CMAKE_SOURCE_DIR}/usr/etc)
set(vorix_default_lines
  "dir /dev 0755" "nod /dev/console 0600 c 5 1" "nod /dev/null 0666 c 1 3"
  "dir /dev/pts 0755" "dir /dev/shm 01777" "dir /proc 0555" "dir /sys 0555" "dir /tmp 01777"
  "dir /bin 0755" "dir /sbin 0755" "dir /usr/bin 0755" "dir /usr/sbin 0755" "dir /root 0700"
  "dir /home 0755" "dir /home/user 0755 1000 1000" "dir /etc 0755"
  ${vorix_bb_lines} "slink /init /sbin/init"
  "file /etc/inittab ${e}/inittab 0644" "file /etc/init.d/rcS ${e}/init.d/rcS 0755"
  "file /etc/passwd ${e}/passwd 0644" "file /etc/group ${e}/group 0644"
  "file /etc/shadow ${e}/shadow 0600" "file /etc/hostname ${e}/hostname 0644"
  "file /etc/hosts ${e}/hosts 0644" "file /etc/mdev.conf ${e}/mdev.conf 0644"
  "file /etc/profile ${e}/profile 0644" "file /etc/nsswitch.conf ${e}/nsswitch.conf 0644"
  "file /etc/shells ${e}/shells 0644" "file /etc/securetty ${e}/securetty 0644"
  "slink /etc/mtab /proc/mounts")
# The modules built from the tree, loadable by name (modprobe).
include(${CMAKE_SOURCE_DIR}/cmake/module.cmake)
vorix_default_modules(vorix_module_lines)
list(APPEND vorix_default_lines ${vorix_module_lines})
vorix_archive_object(vorix_initramfs initramfs_data ${vorix_default_lines})
if(VORIX_TEST_FIXTURES)
  get_filename_component(fx ${VORIX_TEST_FIXTURES} ABSOLUTE)
  vorix_archive_object(vorix_initramfs_test initramfs_test_data ${vorix_default_lines}
                       "tree /fixtures ${fx}")
else()
  add_library(vorix_initramfs_test ALIAS vorix_initramfs)
endif()
