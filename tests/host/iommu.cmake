# The northbridge GART's DMA back end over a simulated aperture.
vorix_host_test(gart_test TESTS gart_test.cc
  KERNEL arch/x86/kernel/pci-gart_64.cc lib/iommu-helper.cc lib/find_bit.cc lib/scatterlist.cc kernel/locking/spinlock.cc)
# The Calgary bridges' TCE tables and back end.
vorix_host_test(calgary_test TESTS calgary_test.cc
  KERNEL arch/x86/kernel/pci-calgary_64.cc arch/x86/kernel/tce_64.cc lib/iommu-helper.cc lib/find_bit.cc
         lib/scatterlist.cc kernel/locking/spinlock.cc)
# The aperture's validation and rewriting at boot over simulated northbridges.
vorix_host_test(aperture_test TESTS aperture_test.cc
  KERNEL arch/x86/kernel/aperture_64.cc lib/cmdline.cc)
