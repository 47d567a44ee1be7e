# Bounce buffers and the IOMMU bitmap areas over a simulated physical memory.
vorix_host_test(swiotlb_test TESTS swiotlb_test.cc
  KERNEL lib/swiotlb.cc lib/iommu-helper.cc lib/find_bit.cc lib/scatterlist.cc kernel/locking/spinlock.cc)
