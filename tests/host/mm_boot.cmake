# Boot-time memory: the boot allocator, the first per-CPU chunk and the
# split of the direct mapping into page sizes.
vorix_host_test(bootmem_test TESTS bootmem_test.cc KERNEL mm/bootmem.cc lib/find_bit.cc)
vorix_host_test(percpu_first_chunk_test TESTS percpu_first_chunk_test.cc
  KERNEL mm/percpu_first_chunk.cc)
vorix_host_test(direct_map_test TESTS direct_map_test.cc KERNEL arch/x86/mm/mapping_ranges.cc)
vorix_host_test(sparse_test TESTS sparse_test.cc KERNEL mm/sparse.cc)
