// The GART back end's table logic over a simulated aperture: page
// allocation with its lazy flushing, translated and untranslated single
// mappings, the reserved pages below the area, scatterlists merged into one
// bus segment, and the table entries' encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_support.h"
#include "asm/gart.h"
#include "asm/x86_init.h"
#include "vorix/agp_backend.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/pci.h"
#include "vorix/sysdev.h"

namespace {
page descriptors[1 << 14];
int flushes;
}  // namespace

extern "C" {
unsigned long host_page_offset = 0;
int no_iommu, force_iommu, iommu_merge, panic_on_overflow, swiotlb;
const dma_map_ops *dma_ops;
unsigned long max_pfn, max_pfn_mapped;
int gart_iommu_aperture;
pci_dev **k8_northbridges;
int num_k8_northbridges;
void k8_flush_garts(void) { flushes++; }
int cache_k8_northbridges(void) { return 0; }
page *pfn_to_page(unsigned long pfn) { return &descriptors[pfn]; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - descriptors); }
void *page_address(const page *p) { return (void *)(page_to_pfn(p) << 12); }
page *virt_to_page(const void *a) { return pfn_to_page((unsigned long)a >> 12); }
void *dma_generic_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
// Set-up's tables, bitmap and scratch page, freed when its test ends.
std::vector<void *> setup_pages;
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	void *p = aligned_alloc(4096, 4096UL << order);
	memset(p, 0, 4096UL << order);
	setup_pages.push_back(p);
	return (unsigned long)p;
}
void free_pages(unsigned long, unsigned int) {}
const char *dev_name(const device *) { return "0000:00:05.0"; }
const char *dev_driver_string(const device *) { return "test"; }
x86_platform_ops x86_platform;
int _set_memory_uc(unsigned long, int) { return 0; }
int set_memory_np(unsigned long, int) { return 0; }
int wbinvd_on_all_cpus(void) { return 0; }
unsigned long init_memory_mapping(unsigned long, unsigned long) { return 0; }
// Northbridge registers by function and offset, for the resume path.
u32 nb_regs[2][256];
pci_dev nb_devs[2];
int nb_index(const pci_dev *d) { return (int)(d - nb_devs); }
int pci_read_config_dword(pci_dev *d, int where, u32 *v)
{
	*v = (d >= nb_devs && d < nb_devs + 2) ? nb_regs[nb_index(d)][where] : 0;
	return 0;
}
int pci_write_config_dword(pci_dev *d, int where, u32 v)
{
	if (d >= nb_devs && d < nb_devs + 2)
		nb_regs[nb_index(d)][where] = v;
	return 0;
}
int sysdev_class_register(sysdev_class *) { return 0; }
int sysdev_register(sys_device *) { return 0; }
// An AGP bridge for the set-up path, present or not.
int agp_answer;
agp_bridge_state *agp_bridge;
u32 *agp_gatt_table;
int agp_amd64_init(void) { return agp_answer; }
int agp_copy_info(agp_bridge_state *, agp_bridge_summary *info)
{
	info->aper_base = 0xd0000000;
	info->aper_size = 64;	/* MiB */
	return 0;
}
}

namespace {

constexpr unsigned long PAGES = 256;	/* 1 MiB of IOMMU area */
constexpr u32 BUS = 0xe0000000;

struct Gart : ::testing::Test {
	u32 gatt[PAGES];
	unsigned long bitmap[PAGES / 64];
	u64 mask = DMA_BIT_MASK(24);	/* reaches the first 16 MiB only */
	device dev{};
	void SetUp() override
	{
		std::memset(gatt, 0, sizeof(gatt));
		std::memset(bitmap, 0, sizeof(bitmap));
		iommu_gart_bitmap = bitmap;
		iommu_gatt_base = gatt;
		iommu_pages = PAGES;
		iommu_size = PAGES * 4096;
		iommu_bus_base = BUS;
		bad_dma_addr = BUS;
		next_bit = 0;
		need_flush = false;
		iommu_fullflush = 1;
		force_iommu = 0;
		iommu_merge = 1;
		gart_unmapped_entry = 0x5a5a0003;
		for (unsigned long i = 0; i < GART_RESERVED_PAGES; i++)
			bitmap[i / 64] |= 1UL << (i % 64);
		dev.dma_mask = &mask;
		flushes = 0;
		host_log_take();
	}
};

TEST(GartEntry, EncodesFortyBitAddresses)
{
	EXPECT_EQ(gpte_encode(0x12345000ULL), 0x12345003u);
	EXPECT_EQ(gpte_encode(0xab12345000ULL), 0x12345ab3u);
	EXPECT_EQ(gpte_decode(0x12345ab3u), 0xab12345000ULL);
}

TEST_F(Gart, ReachableBuffersAreNotTranslatedUnlessForced)
{
	dma_addr_t a = gart_dma_ops.map_page(&dev, pfn_to_page(0x10), 0x20, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(a, 0x10020u);
	force_iommu = 1;
	a = gart_dma_ops.map_page(&dev, pfn_to_page(0x10), 0x20, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(a, BUS + GART_RESERVED_PAGES * 4096 + 0x20);
	// Two pages: the buffer crosses a page boundary.
	EXPECT_EQ(gatt[GART_RESERVED_PAGES], gpte_encode(0x10000));
	EXPECT_EQ(gatt[GART_RESERVED_PAGES + 1], gpte_encode(0x11000));
	gart_dma_ops.unmap_page(&dev, a, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(gatt[GART_RESERVED_PAGES], gart_unmapped_entry);
	EXPECT_EQ(gatt[GART_RESERVED_PAGES + 1], gart_unmapped_entry);
}

TEST_F(Gart, UnmapsBelowTheAreaAreIgnored)
{
	gatt[3] = 0x1234;
	gart_dma_ops.unmap_page(&dev, BUS + 3 * 4096, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(gatt[3], 0x1234u);
	EXPECT_TRUE(bitmap[0] & (1UL << 3));
	EXPECT_TRUE(gart_dma_ops.mapping_error(&dev, BUS));
}

TEST_F(Gart, WithoutFullFlushOnlyTheWrapFlushes)
{
	iommu_fullflush = 0;
	unsigned long got[7];
	// 224 free pages, but an area never ends on the last one: six
	// 32-page mappings fit.
	for (int n = 0; n < 6; n++) {
		got[n] = alloc_iommu(&dev, 32, 0);
		ASSERT_EQ(got[n], 32u * (n + 1)) << n;
	}
	EXPECT_FALSE(need_flush);
	free_iommu(got[2], 32);
	EXPECT_FALSE(need_flush);
	got[6] = alloc_iommu(&dev, 32, 0);
	EXPECT_EQ(got[6], got[2]);
	EXPECT_TRUE(need_flush);	/* found only by searching from the start again */
	EXPECT_EQ(alloc_iommu(&dev, 32, 0), ~0UL);
	iommu_fullflush = 1;
	need_flush = false;
	free_iommu(got[0], 32);
	EXPECT_NE(alloc_iommu(&dev, 1, 0), ~0UL);
	EXPECT_TRUE(need_flush);
}

TEST_F(Gart, PageSizedEntriesMergeIntoOneSegment)
{
	sg_entry sg[3];
	sg_init_table(sg, 3);
	for (int i = 0; i < 3; i++)
		sg_set_page(&sg[i], pfn_to_page(0x2000 + 5 * i), 4096, 0);
	ASSERT_EQ(gart_dma_ops.map_sg(&dev, sg, 3, DMA_TO_DEVICE, nullptr), 1);
	EXPECT_EQ(sg[0].dma_addr, BUS + GART_RESERVED_PAGES * 4096);
	EXPECT_EQ(sg[0].dma_len, 12288u);
	EXPECT_EQ(sg[1].dma_len, 0u);	/* the list ends after the one segment */
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(gatt[GART_RESERVED_PAGES + i], gpte_encode((0x2000ULL + 5 * i) << 12)) << i;
	EXPECT_GE(flushes, 1);
	gart_dma_ops.unmap_sg(&dev, sg, 3, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(gatt[GART_RESERVED_PAGES], gart_unmapped_entry);
	// An entry with an offset starts a segment of its own; a reachable
	// one keeps its address.
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], pfn_to_page(0x2000), 4096, 0);
	sg_set_page(&sg[1], pfn_to_page(0x2005), 100, 8);
	sg_set_page(&sg[2], pfn_to_page(0x20), 100, 0);
	ASSERT_EQ(gart_dma_ops.map_sg(&dev, sg, 3, DMA_TO_DEVICE, nullptr), 3);
	EXPECT_EQ(sg[1].dma_addr & 0xfff, 8u);
	EXPECT_EQ(sg[2].dma_addr, 0x20000u);
	iommu_merge = 0;
}

TEST_F(Gart, ExhaustionFallsBackOrReports)
{
	// A reachable buffer is handed out untranslated when the area is full.
	force_iommu = 1;
	for (unsigned long i = GART_RESERVED_PAGES; i < PAGES; i++)
		bitmap[i / 64] |= 1UL << (i % 64);
	dma_addr_t a = gart_dma_ops.map_page(&dev, pfn_to_page(0x10), 0, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(a, 0x10000u);
	a = gart_dma_ops.map_page(&dev, pfn_to_page(0x2000), 0, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_TRUE(gart_dma_ops.mapping_error(&dev, a));
	EXPECT_NE(host_log_take().find("test 0000:00:05.0: PCI-DMA: Out of IOMMU space for 4096 bytes"),
		  std::string::npos);
}

// Resume puts back the aperture the kernel chose at boot (firmware may
// have restored its own), then the table base and the enable bit, on
// every northbridge; without a recorded aperture only the table is set.
TEST(GartResume, RestoresApertureTableAndEnable)
{
	pci_dev *nbs[] = {&nb_devs[0], &nb_devs[1], nullptr};
	k8_northbridges = nbs;
	num_k8_northbridges = 2;
	gart_gatt_phys = 0x3f000000;
	for (auto &r : nb_regs) {
		std::memset(r, 0, sizeof(r));
		r[AMD64_GARTAPERTURECTL] = (3 << 1) | DISGARTCPU | DISGARTIO;	/* what firmware left */
		r[AMD64_GARTAPERTUREBASE] = 0x7f;
	}
	host_log_take();
	EXPECT_EQ(gart_suspend(), 0);
	gart_resume();
	std::string log = host_log_take();
	EXPECT_NE(log.find("PCI-DMA: Resuming GART IOMMU\n"), std::string::npos);
	EXPECT_EQ(log.find("Restoring GART aperture settings"), std::string::npos);
	for (auto &r : nb_regs) {
		EXPECT_EQ(r[AMD64_GARTTABLEBASE], 0x3f000000u >> 8);
		EXPECT_EQ(r[AMD64_GARTAPERTURECTL], (3u << 1) | GARTEN);
		EXPECT_EQ(r[AMD64_GARTAPERTUREBASE], 0x7fu);
	}
	set_up_gart_resume(1, 0x40000000);
	for (auto &r : nb_regs)
		r[AMD64_GARTAPERTURECTL] = 0;
	gart_resume();
	EXPECT_NE(host_log_take().find("PCI-DMA: Restoring GART aperture settings\n"), std::string::npos);
	for (auto &r : nb_regs) {
		EXPECT_EQ(r[AMD64_GARTAPERTURECTL], (1u << 1) | GARTEN);
		EXPECT_EQ(r[AMD64_GARTAPERTUREBASE], 0x40000000u >> 25);
		EXPECT_EQ(r[AMD64_GARTTABLEBASE], 0x3f000000u >> 8);
	}
	k8_northbridges = nullptr;
	num_k8_northbridges = 0;
}

// Set-up over two northbridges with a 64 MiB aperture at 0xd0000000. With
// an AGP bridge the IOMMU takes the upper half of the AGP driver's aperture
// and table; without one it uses the northbridges' aperture whole, with a
// table of its own.
TEST(GartInit, SharesTheApertureWithAgpOrTakesItWhole)
{
	static u32 agp_table[16384];
	pci_dev *nbs[] = {&nb_devs[0], &nb_devs[1], nullptr};
	struct {
		int agp;
		const char *log;
		unsigned long size, bus;
		bool own_table;
	} cases[] = {
		{0, nullptr, 32UL << 20, 0xd2000000, false},
		{-ENODEV, "PCI-DMA: Disabling AGP.\n", 64UL << 20, 0xd0000000, true},
	};
	for (auto &c : cases) {
		k8_northbridges = nbs;
		num_k8_northbridges = 2;
		for (auto &r : nb_regs) {
			std::memset(r, 0, sizeof(r));
			r[AMD64_GARTAPERTURECTL] = 1 << 1;	/* 64 MiB */
			r[AMD64_GARTAPERTUREBASE] = 0xd0000000u >> 25;
		}
		agp_answer = c.agp;
		agp_gatt_table = agp_table;
		no_agp = 0;
		iommu_size = 0;
		gart_iommu_aperture = 1;
		force_iommu = 1;
		dma_ops = nullptr;
		host_log_take();
		EXPECT_EQ(gart_iommu_init(), 0);
		std::string log = host_log_take();
		EXPECT_EQ(no_agp, c.agp ? 1 : 0);
		EXPECT_EQ(log.find("Disabling AGP") != std::string::npos, c.log != nullptr) << log;
		EXPECT_EQ(iommu_size, c.size);
		EXPECT_EQ(iommu_bus_base, c.bus);
		EXPECT_EQ(dma_ops, &gart_dma_ops);
		bool own = iommu_gatt_base < agp_table || iommu_gatt_base >= agp_table + 16384;
		EXPECT_EQ(own, c.own_table);
		if (!c.own_table) {
			EXPECT_EQ(iommu_gatt_base, agp_table + 8192);
		}
		for (auto &r : nb_regs)
			EXPECT_TRUE(r[AMD64_GARTAPERTURECTL] & GARTEN);
	}
	k8_northbridges = nullptr;
	num_k8_northbridges = 0;
	force_iommu = 0;
	for (void *p : setup_pages)
		free(p);
	setup_pages.clear();
}

// The GART takes over only where an IOMMU is wanted: not with "iommu=off",
// not on a machine whose memory all lies below 4 GiB unless forced.
TEST(GartInit, TakesOverOnlyWhenNeededOrForcedAndNotSwitchedOff)
{
	pci_dev *nbs[] = {&nb_devs[0], &nb_devs[1], nullptr};
	struct {
		int off, force;
		unsigned long pfns;
		int aperture;
		bool used, told;
	} cases[] = {
		{0, 0, 0x140000, 1, true, false},
		{0, 1, 0x80000, 1, true, false},
		{0, 0, 0x80000, 1, false, false},
		{1, 0, 0x140000, 1, false, true},
		{1, 1, 0x80000, 1, false, false},
		{0, 1, 0x140000, 0, false, true},
	};
	for (auto &c : cases) {
		k8_northbridges = nbs;
		num_k8_northbridges = 2;
		for (auto &r : nb_regs) {
			std::memset(r, 0, sizeof(r));
			r[AMD64_GARTAPERTURECTL] = 1 << 1;
			r[AMD64_GARTAPERTUREBASE] = 0xd0000000u >> 25;
		}
		agp_answer = -ENODEV;
		no_agp = 0;
		iommu_size = 0;
		no_iommu = c.off;
		force_iommu = c.force;
		max_pfn = c.pfns;
		gart_iommu_aperture = c.aperture;
		swiotlb = 1;
		dma_ops = nullptr;
		host_log_take();
		EXPECT_EQ(gart_iommu_init(), 0);
		std::string log = host_log_take();
		SCOPED_TRACE(testing::Message() << "off " << c.off << " force " << c.force << " pfns " << c.pfns
						<< " aperture " << c.aperture);
		EXPECT_EQ(dma_ops == &gart_dma_ops, c.used) << log;
		EXPECT_EQ(swiotlb, c.used ? 0 : 1);
		for (auto &r : nb_regs)
			EXPECT_EQ((r[AMD64_GARTAPERTURECTL] & GARTEN) != 0, c.used);
		EXPECT_EQ(log.find("<4>More than 4GB of memory but GART IOMMU not available.\n"
				   "<4>falling back to iommu=soft.\n") != std::string::npos,
			  c.told)
			<< log;
	}
	k8_northbridges = nullptr;
	num_k8_northbridges = 0;
	no_iommu = force_iommu = 0;
	max_pfn = 0;
	swiotlb = 0;
	for (void *p : setup_pages)
		free(p);
	setup_pages.clear();
}

}  // namespace
