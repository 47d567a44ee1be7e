# The memory-type policy of mappings.
vorix_host_test(pat_test TESTS pat_test.cc KERNEL arch/x86/mm/pat.cc)
