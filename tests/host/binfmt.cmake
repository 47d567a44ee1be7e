# Program loading without a machine: ELF header and program-header checks
# over malformed files, the "#!" line, a real static program, and the
# rules of the miscellaneous formats.
vorix_host_test(binfmt_test TESTS binfmt_test.cc
  KERNEL fs/exec/binfmt_elf_check.cc fs/exec/binfmt_script_line.cc fs/exec/binfmt_misc_parse.cc)
set(bb ${VORIX_BUSYBOX})
if(NOT bb)
  set(bb /bin/busybox)
endif()
target_compile_definitions(binfmt_test PRIVATE BUSYBOX_PATH="${bb}")
