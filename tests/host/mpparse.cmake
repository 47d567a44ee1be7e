# The MP-table parser's default interrupt records, over the shared
# interrupt-source table.
vorix_host_test(mpparse_test TESTS mpparse_test.cc
  KERNEL arch/x86/kernel/mpparse.cc)
