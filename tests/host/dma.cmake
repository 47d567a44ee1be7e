# Bounce buffers and the IOMMU bitmap areas over a simulated physical memory.
vorix_host_test(swiotlb_test TESTS swiotlb_test.cc
  KERNEL lib/swiotlb.cc lib/iommu-helper.cc lib/find_bit.cc lib/scatterlist.cc kernel/locking/spinlock.cc)
# The DMA layer's policy, the back-end choice and the no-IOMMU back end.
vorix_host_test(dma_layer_test TESTS dma_layer_test.cc
  KERNEL arch/x86/kernel/pci-dma.cc arch/x86/kernel/pci-nommu.cc arch/x86/kernel/pci-swiotlb.cc lib/scatterlist.cc
         lib/cmdline.cc)
