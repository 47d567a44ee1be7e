# The 64-bit system-call table.
vorix_host_test(syscall_table_test TESTS syscall_table_test.cc syscall_table_calls.cc
  KERNEL arch/x86/kernel/syscall_table_64.cc kernel/sys_ni.cc)
