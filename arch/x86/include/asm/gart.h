#pragma once
// The northbridge GART: an aperture of bus addresses below 4 GiB whose
// pages are translated through a table in memory, used as an IOMMU when a
// machine has one and needs it. Machines without such a northbridge find
// nothing and keep their DMA back end.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct pci_dev;
struct device;
struct dma_map_ops;

#define AMD64_GARTAPERTURECTL 0x90
#define AMD64_GARTAPERTUREBASE 0x94
#define AMD64_GARTTABLEBASE 0x98
#define AMD64_GARTCACHECTL 0x9c
#define GARTEN (1u << 0)
#define DISGARTCPU (1u << 4)
#define DISGARTIO (1u << 5)

#define GPTE_VALID 1u
#define GPTE_COHERENT 2u

#define AGP_APERTURE_BASE_MASK 0xfe000000u
#define GART_RESERVED_PAGES 32	/* never handed out: 128 KiB below the area */

// One table entry: physical bits 12-31 in place, 32-39 in bits 4-11.
static inline u32 gpte_encode(u64 phys)
{
	return (u32)((phys & 0xfffff000u) | ((phys >> 32) << 4) | GPTE_VALID | GPTE_COHERENT);
}
static inline u64 gpte_decode(u32 e) { return (e & 0xfffff000u) | ((u64)(e & 0xff0u) << 28); }

__BEGIN_C
extern int gart_iommu_aperture, gart_iommu_aperture_disabled, gart_iommu_aperture_allowed;
extern int fix_aperture, fallback_aper_order, fallback_aper_force, gart_fix_e820, no_agp, iommu_fullflush;
extern unsigned long iommu_size, iommu_pages;
extern u32 iommu_bus_base;
extern u64 bad_dma_addr;
extern u32 *iommu_gatt_base;
extern unsigned long *iommu_gart_bitmap;
extern unsigned long next_bit;
extern bool need_flush;
extern u32 gart_unmapped_entry;
extern const dma_map_ops gart_dma_ops;
extern pci_dev **k8_northbridges;
extern int num_k8_northbridges;

int early_is_k8_nb(u32 device);
void early_gart_iommu_check(void);
void gart_iommu_hole_init(void);
void gart_parse_options(char *p);
[[nodiscard]] int cache_k8_northbridges(void);
void k8_flush_garts(void);
int gart_iommu_init(void);
void gart_iommu_shutdown(void);
void set_up_gart_resume(u32 aper_order, u32 aper_alloc);
int gart_suspend(void);
void gart_resume(void);
// The table's physical address, kept to reprogram the bridges on resume.
extern u32 gart_gatt_phys;
// The first page of nr pages of the IOMMU area, or ~0UL.
unsigned long alloc_iommu(device *dev, int size, unsigned long align_mask);
void free_iommu(unsigned long offset, int size);
__END_C
