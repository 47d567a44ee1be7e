// Stand-in until the DMA mapping layer is built: no IOMMU and no bounce
// pool, so there is nothing to set aside before boot memory is released.
extern "C" {
void pci_iommu_alloc(void) {}
}
