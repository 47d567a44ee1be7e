# The per-CPU allocator's chunks over fake page tables and vmalloc areas.
vorix_host_test(percpu_test TESTS percpu_test.cc KERNEL mm/percpu.cc lib/find_bit.cc lib/bitmap.cc lib/hweight.cc)
# Memory pools and DMA pools over scripted allocators.
vorix_host_test(mempool_test TESTS mempool_test.cc KERNEL mm/mempool.cc mm/dmapool.cc)
