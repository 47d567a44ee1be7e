// The DMA layer's shared policy and its no-IOMMU back end: the "iommu"
// option, mask checks, coherent memory retried in the DMA zone, the address
// check and its message, and the back-end choice by memory size.
#include <gtest/gtest.h>

#include <string>

#include "asm/gart.h"
#include "asm/calgary.h"
#include "asm/setup.h"
#include "asm/x86_init.h"
#include "host_support.h"
#include "vorix/bootmem.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/swiotlb.h"

// Physical memory is never touched: the direct mapping starts at a fake
// base and the allocator stand-in hands out addresses by zone.
namespace {
constexpr unsigned long fake_base = 0x100000000000UL;
page descriptors[16];
unsigned long pfn_base;	/* pfn of descriptors[0] */
unsigned long high_phys, dma_phys;	/* where a normal and a DMA-zone allocation land */
std::string allocs;	/* zone of each allocation: 'N', 'D' */
int frees, swiotlb_inits, hole_inits;
}  // namespace

extern "C" {
unsigned long host_page_offset = fake_base;
unsigned long max_pfn;
int swiotlb_force;
x86_init_ops x86_init;
page *pfn_to_page(unsigned long pfn) { return &descriptors[pfn - pfn_base]; }
unsigned long page_to_pfn(const page *p) { return pfn_base + (unsigned long)(p - descriptors); }
unsigned long __get_free_pages(gfp_t gfp, unsigned int)
{
	if (allocs.size() >= 8)	/* a retry that never ends */
		return 0;
	allocs += (gfp & __GFP_DMA) ? 'D' : 'N';
	return fake_base + ((gfp & __GFP_DMA) ? dma_phys : high_phys);
}
void free_pages(unsigned long, unsigned int) { frees++; }
void *page_address(const page *) { return nullptr; }
page *virt_to_page(const void *) { return nullptr; }
void *__alloc_bootmem_nopanic(unsigned long, unsigned long, unsigned long) { return nullptr; }
void free_bootmem(unsigned long, unsigned long) {}
const char *dev_name(const device *) { return "0000:00:04.0"; }
const char *dev_driver_string(const device *) { return "nic"; }
void gart_parse_options(char *) {}
void gart_iommu_hole_init(void) { hole_inits++; }
void detect_calgary(void) {}
void swiotlb_init(int) { swiotlb_inits++; }
void swiotlb_free(void) {}
void swiotlb_print_info(void) {}
dma_addr_t swiotlb_map_page(device *, page *, unsigned long, size_t, dma_data_direction, dma_attrs *) { return 0; }
void swiotlb_unmap_page(device *, dma_addr_t, size_t, dma_data_direction, dma_attrs *) {}
int swiotlb_map_sg_attrs(device *, sg_entry *, int, dma_data_direction, dma_attrs *) { return 0; }
void swiotlb_unmap_sg_attrs(device *, sg_entry *, int, dma_data_direction, dma_attrs *) {}
void swiotlb_sync_single_for_cpu(device *, dma_addr_t, size_t, dma_data_direction) {}
void swiotlb_sync_single_for_device(device *, dma_addr_t, size_t, dma_data_direction) {}
void swiotlb_sync_single_range_for_cpu(device *, dma_addr_t, unsigned long, size_t, dma_data_direction) {}
void swiotlb_sync_single_range_for_device(device *, dma_addr_t, unsigned long, size_t, dma_data_direction) {}
void swiotlb_sync_sg_for_cpu(device *, sg_entry *, int, dma_data_direction) {}
void swiotlb_sync_sg_for_device(device *, sg_entry *, int, dma_data_direction) {}
void *swiotlb_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void swiotlb_free_coherent(device *, size_t, void *, dma_addr_t) {}
int swiotlb_dma_supported(device *, u64) { return 1; }
int swiotlb_dma_mapping_error(device *, dma_addr_t) { return 0; }
}

namespace {

void run_iommu(const char *list) { ASSERT_NE(host_run_setup("iommu", list), -1); }

struct DmaLayer : ::testing::Test {
	u64 mask = DMA_BIT_MASK(32);
	device dev{};
	void SetUp() override
	{
		no_iommu = force_iommu = iommu_merge = panic_on_overflow = iommu_sac_force = forbid_dac = 0;
		iommu_pass_through = swiotlb = use_calgary = 0;
		swiotlb_force = 0;
		dma_ops = &nommu_dma_ops;
		dev.dma_mask = &mask;
		allocs.clear();
		frees = swiotlb_inits = hole_inits = 0;
		host_log_take();
	}
};

TEST_F(DmaLayer, IommuItemsMatchByPrefixAndUsedacEndsTheList)
{
	struct {
		const char *list;
		int *flag;
		int want;
	} cases[] = {
		{"off", &no_iommu, 1},
		{"forcesac", &force_iommu, 1},
		{"forcesac", &iommu_sac_force, 1},
		{"merge", &force_iommu, 1},
		{"force,noforce", &force_iommu, 0},
		{"force,noforce", &iommu_merge, 0},
		{"nodac", &forbid_dac, 1},
		{"nodac,allowdac", &forbid_dac, 0},
		{"usedac", &forbid_dac, -1},
		{"usedac,soft", &swiotlb, 0},
		{"soft,usedac", &swiotlb, 1},
		{"panic", &panic_on_overflow, 1},
		{"panic,nopanic", &panic_on_overflow, 0},
		{"pt", &iommu_pass_through, 1},
		{"calgary", &use_calgary, 1},
	};
	for (auto &c : cases) {
		SetUp();
		run_iommu(c.list);
		EXPECT_EQ(*c.flag, c.want) << c.list;
	}
	SetUp();
	run_iommu("nomerge");
	EXPECT_EQ(iommu_merge, 0);
	SetUp();
	run_iommu("pt");
	EXPECT_EQ(iommu_merge, 1) << "every list turns merging on first";
}

TEST_F(DmaLayer, MasksBelow24BitsDacAndForcedSacAreRefused)
{
	EXPECT_EQ(dma_supported(&dev, 0xffffff), 1);
	EXPECT_EQ(dma_supported(&dev, 0xfffffe), 0);
	EXPECT_EQ(dma_supported(&dev, DMA_BIT_MASK(64)), 1);
	EXPECT_EQ(host_log_take(), "");

	forbid_dac = 1;
	EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(64)), -EIO);
	EXPECT_EQ(mask, DMA_BIT_MASK(32));
	EXPECT_EQ(host_log_take(), "<6>nic 0000:00:04.0: PCI: Disallowing DAC for device\n");
	EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(31)), 0);
	EXPECT_EQ(mask, DMA_BIT_MASK(31));

	forbid_dac = 0;
	iommu_sac_force = 1;
	EXPECT_EQ(dma_supported(&dev, DMA_BIT_MASK(39)), 1);
	EXPECT_EQ(dma_supported(&dev, DMA_BIT_MASK(40)), 0);
	EXPECT_EQ(host_log_take(), "<6>nic 0000:00:04.0: Force SAC with mask ffffffffff\n");

	device bare{};
	EXPECT_EQ(dma_set_mask(&bare, DMA_BIT_MASK(32)), -EIO);
}

TEST_F(DmaLayer, CoherentMemoryOutOfReachIsRetriedInTheDmaZoneOnce)
{
	dma_addr_t bus = 0;
	dev.coherent_dma_mask = DMA_BIT_MASK(30);
	high_phys = 0x50000000;
	dma_phys = 0x200000;
	void *p = dma_generic_alloc_coherent(&dev, 8192, &bus, GFP_KERNEL | __GFP_DMA32);
	EXPECT_EQ(allocs, "ND");
	EXPECT_EQ(frees, 1);
	EXPECT_EQ(bus, dma_phys);
	EXPECT_EQ(p, (void *)(fake_base + dma_phys));

	// Out of reach in the DMA zone too, or with a 32-bit limit: none.
	SetUp();
	dma_phys = 0x48000000;
	EXPECT_EQ(dma_generic_alloc_coherent(&dev, 8192, &bus, GFP_KERNEL), nullptr);
	EXPECT_EQ(allocs, "ND");
	EXPECT_EQ(frees, 2);
	SetUp();
	dev.coherent_dma_mask = 0;
	high_phys = 0x100000000UL;
	EXPECT_EQ(dma_generic_alloc_coherent(&dev, 4096, &bus, GFP_KERNEL), nullptr);
	EXPECT_EQ(allocs, "N");
}

TEST_F(DmaLayer, NoIommuMappingsFailTheirMaskAndSpeakOnlyForWideMasks)
{
	const dma_map_ops *ops = get_dma_ops(&dev);
	pfn_base = 0x80000;	/* 2 GiB */
	EXPECT_EQ(ops->map_page(&dev, &descriptors[1], 0x10, 256, DMA_TO_DEVICE, nullptr), 0x80001010u);
	EXPECT_EQ(ops->map_page(nullptr, &descriptors[1], 0, 256, DMA_TO_DEVICE, nullptr), 0x80001000u);

	mask = DMA_BIT_MASK(31);
	EXPECT_EQ(ops->map_page(&dev, &descriptors[1], 0, 256, DMA_TO_DEVICE, nullptr), 0u);
	EXPECT_EQ(host_log_take(), "");

	pfn_base = 0xfffff;	/* the last page below 4 GiB; the buffer runs past it */
	mask = DMA_BIT_MASK(32);
	EXPECT_EQ(ops->map_page(&dev, &descriptors[0], 0xf00, 0x100, DMA_TO_DEVICE, nullptr), 0xfffffF00u);
	EXPECT_EQ(ops->map_page(&dev, &descriptors[0], 0xf00, 0x101, DMA_TO_DEVICE, nullptr), 0u);
	EXPECT_EQ(host_log_take(), "<3>nommu_map_single: overflow ffffff00+257 of device mask ffffffff\n");

	sg_entry sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], &descriptors[0], 0x80, 0);
	sg_set_page(&sg[1], &descriptors[1], 0x80, 0);
	EXPECT_EQ(ops->map_sg(&dev, sg, 2, DMA_FROM_DEVICE, nullptr), 0);
	EXPECT_EQ(host_log_take(), "<3>nommu_map_sg: overflow 100000000+128 of device mask ffffffff\n");
	mask = DMA_BIT_MASK(64);
	EXPECT_EQ(ops->map_sg(&dev, sg, 2, DMA_FROM_DEVICE, nullptr), 2);
	EXPECT_EQ(sg[1].dma_addr, 0x100000000u);
	EXPECT_EQ(sg[1].dma_len, 0x80u);
}

TEST_F(DmaLayer, MemoryAbove4GChoosesBounceBuffersUnlessTheIommuIsOff)
{
	max_pfn = 0x140000;
	pci_iommu_alloc();
	EXPECT_EQ(swiotlb, 1);
	EXPECT_EQ(dma_ops, &swiotlb_dma_ops);
	EXPECT_EQ(swiotlb_inits, 1);
	EXPECT_EQ(hole_inits, 1) << "an IOMMU may still take over";

	SetUp();
	run_iommu("off");
	pci_iommu_alloc();
	EXPECT_EQ(swiotlb, 0);
	EXPECT_EQ(dma_ops, &nommu_dma_ops);
	EXPECT_EQ(swiotlb_inits, 0);

	// Asked for: no aperture search.
	SetUp();
	max_pfn = 0x100000;
	run_iommu("soft");
	pci_iommu_alloc();
	EXPECT_EQ(dma_ops, &swiotlb_dma_ops);
	EXPECT_EQ(hole_inits, 0);
}

}  // namespace
