// Calgary and CalIOC2 host bridges as a DMA back end: every bus behind
// them translates through its own TCE table, handed out in pages from a
// bitmap; a watchdog shuts a bus off when it reports a DMA error. Found
// only through the firmware's table in the extended BIOS data area and only
// when the "iommu" option asks for it.
#include "asm/calgary.h"
#include "asm/io.h"
#include "asm/page.h"
#include "asm/setup.h"
#include "asm/x86_init.h"
#include "vorix/bitops.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/dma-mapping.h"
#include "vorix/init.h"
#include "vorix/iommu-helper.h"
#include "vorix/io.h"
#include "vorix/jiffies.h"
#include "vorix/panic.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" {
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
int early_pci_allowed(void);
}

int calgary_detected;
int translate_empty_slots;
// Left unspecified, calgary_table_spec sizes the tables from memory; an option value of 0 to 7
// overrides that.
int specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;

// The PHB register offsets in this list are relative to phb_offset() of a PHB; CALGARY_CONFIG_REG
// is relative to the chip's base.
#define PHB_CONFIG_RW_OFFSET 0x160
#define PHB_CSR_OFFSET 0x0110
#define PHB_PLSSR_OFFSET 0x0120
#define PHB_AER_OFFSET 0x0200
#define PHB_MEM_1_LOW 0x0190
#define PHB_MEM_1_HIGH 0x01A0
#define PHB_MEM_1_LIMIT 0x01C0
#define PHB_MEM_2_LOW 0x02B0
#define PHB_MEM_2_HIGH 0x02C0
#define PHB_MEM_2_LIMIT_LOW 0x02D0
#define PHB_MEM_2_LIMIT_HIGH 0x02E0
#define PHB_SAVIOR_L2 0x0DB0
#define PHB_PAGE_MIG_CTRL 0x0DA8
#define PHB_PAGE_MIG_DEBUG 0x0DA0
#define PHB_ROOT_COMPLEX_STATUS 0x0CB0
#define CALGARY_CONFIG_REG 0x0108
#define PHB_TCE_ENABLE 0x20000000u
#define PHB_DAC_DISABLE 0x01000000u
#define PHB_MCSR_ENABLE 0x00100000u
#define PHB_SLOT_DISABLE 0x1C000000u
#define PHB_MEM2_ENABLE 0x4000u
#define PHB_CALIOC2_CSMR 0x0290
#define PHB_CALIOC2_MCK 0x0800
#define PMR_SOFTSTOP 0x80000000u
#define PMR_SOFTSTOPFAULT 0x40000000u
#define PMR_HARDSTOP 0x20000000u
// Leaves out bits 16 to 20 of the CSR. Any other bit set makes calgary_watchdog treat the bus as
// failed.
#define CSR_AGENT_MASK 0xffe0ffffu
#define TAR_SW_BITS 0x0000ffffffff800fULL
#define CCR_2SEC_TIMEOUT 0x000000000000000EULL
#define MAX_NUM_OF_PHBS 4
#define MAX_NUMNODES_CALGARY 1
#define WATCHDOG_JIFFIES 2000	/* 2 seconds */

// PHB register blocks are 4 KB apart: PHB 2 starts at 0xa000, so its CSR is at 0xa000 + 0x110 =
// 0xa110.
static unsigned long phb_offset(unsigned int num) { return 0x8000 + 0x1000UL * num; }
static unsigned long tar_offset(unsigned int num) { return 0x0580 + 8UL * num; }
static unsigned long phb_debug_offset(unsigned int num) { return 0x4000 + 0x1000UL * num; }
static unsigned long split_queue_offset(unsigned int num) { return 0x4870 + 0x1000UL * num; }
static void *calgary_reg(void *bar, unsigned long offset) { return (u8 *)bar + offset; }
// The chip's registers are big-endian and x86 is little-endian, so these helpers swap. Code that
// uses readl or writeq directly either discards the value, reading just to push out a posted
// write, or moves one that is already in chip order, such as tar_val.
static u32 rd32(void *a) { return __builtin_bswap32(readl(a)); }
static void wr32(u32 v, void *a) { writel(__builtin_bswap32(v), a); }
static u64 rd64(void *a) { return __builtin_bswap64(readq(a)); }
static void wr64(u64 v, void *a) { writeq(__builtin_bswap64(v), a); }

// Indexed by PCI bus number, this is how the stages hand results on: option parsing sets
// translation_disabled, detect_calgary sets tce_space, calgary_locate_bbars sets bbar and phbid,
// and calgary_iommu_init sets dev.
struct calgary_bus_info {
	void *tce_space;
	unsigned char translation_disabled;
	// The PHB's index within its chip, 0 to 3. Register offsets are computed from this, not from
	// the bus number.
	signed char phbid;
	// Buses of one chip share a single mapping, so it must be unmapped once, not once per bus.
	void *bbar;
	// Holds a counted reference, dropped by the undo path of calgary_iommu_init.
	pci_dev *dev;
};
static calgary_bus_info bus_info[MAX_PHB_BUS_NUM];
// These point into the firmware's area itself, not at copies, so that memory must stay intact
// until calgary_locate_bbars has read it.
static rio_detail *rio_devs[16];
static int num_rio_devs;
// One size exponent for all buses: a table has 8192 << table_spec entries. The allocation, the
// bitmap and the TAR must agree on it, so it is fixed before the first table is allocated.
static unsigned int table_spec;

// ---- Options ----

static int __init calgary_parse_options(char *p)
{
	// The position in this list is the table spec itself: 0 is 8192 entries of 8 bytes, or 64 KB,
	// and each step doubles that, up to 7 for 8 MB.
	static const char *const sizes[] = {"64k", "128k", "256k", "512k", "1M", "2M", "4M", "8M"};
	// Each pass handles one comma-separated word, matched by prefix. "1M,disable=2" sets spec 4,
	// then marks bus 2 as untranslated.
	while (*p) {
		for (int i = 0; i < 8; i++)
			if (!strncmp(p, sizes[i], strlen(sizes[i]))) {
				specified_table_size = i;
				break;
			}
		if (!strncmp(p, "translate_empty_slots", 21))
			translate_empty_slots = 1;
		if (!strncmp(p, "disable", 7)) {
			p += 7;
			if (*p == '=')
				++p;
			if (*p == '\0')
				break;
			char *endp;
			// Base 0 accepts decimal, hex and octal. A missing number ends the whole parse, while
			// one beyond bus_info is passed over and parsing goes on.
			unsigned long bridge = simple_strtoul(p, &endp, 0);
			if (p == endp)
				break;
			if (bridge < MAX_PHB_BUS_NUM) {
				printk(KERN_INFO "Calgary: disabling translation for PHB %#lx\n", bridge);
				bus_info[bridge].translation_disabled = 1;
			}
		}
		p = strpbrk(p, ",");
		if (!p)
			break;
		p++;
	}
	return 1;
}
__setup("calgary=", calgary_parse_options);

// ---- The firmware's table ----

extern "C" unsigned long calgary_find_rio_table(const u8 *ebda, unsigned long ebda_size)
{
	// Follows a chain of blocks, each opening with a 16-bit offset of the next block and a 16-bit
	// signature. The table begins after those 4 bytes, so a match returns at least 0x184 and 0 can
	// mean not found.
	unsigned long offset = 0x180;
	while (offset && offset + 4 <= ebda_size) {
		u16 next, sig;
		memcpy(&next, ebda + offset, 2);
		memcpy(&sig, ebda + offset + 2, 2);
		if (sig == 0x4752)
			return offset + 4;
		// Offsets must strictly grow. That ends the walk on a zero link and keeps a chain that
		// points backwards from looping forever.
		if (next <= offset)
			break;
		offset = next;
	}
	return 0;
}

extern "C" int build_detail_arrays(const rio_table_hdr *hdr, const u8 *descs, int *nodes, int *devs)
{
	if (hdr->num_scal_dev > MAX_NUMNODES_CALGARY) {
		printk(KERN_WARNING "Calgary: MAX_NUMNODES too low! Defined as %d, but system has %d nodes.\n",
		       MAX_NUMNODES_CALGARY, hdr->num_scal_dev);
		return -ENODEV;
	}
	unsigned int scal_len, rio_len;
	// Record lengths depend on the table's version. In version 3 with one scal record, the first
	// rio record lies 12 bytes into descs and the next one 15 bytes after it.
	switch (hdr->version) {
	case 2:
		scal_len = 11;
		rio_len = 13;
		break;
	case 3:
		scal_len = 12;
		rio_len = 15;
		break;
	default:
		printk(KERN_WARNING "Calgary: Invalid Rio Grande Table Version: %d\n", hdr->version);
		return -EPROTO;
	}
	*nodes = hdr->num_scal_dev;
	*devs = hdr->num_rio_dev;
	// With descs null only the counts are given back. Otherwise rio_devs is filled afresh, and
	// records beyond its 16 slots are dropped.
	if (descs) {
		const u8 *p = descs + scal_len * hdr->num_scal_dev;
		num_rio_devs = 0;
		for (int i = 0; i < hdr->num_rio_dev && num_rio_devs < 16; i++, p += rio_len)
			rio_devs[num_rio_devs++] = (rio_detail *)p;
	}
	return 0;
}

extern "C" unsigned int calgary_table_spec(unsigned long ram_pages)
{
	if (specified_table_size != TCE_TABLE_SIZE_UNSPECIFIED)
		return (unsigned int)specified_table_size;
	// One entry per page of memory, in tables of 8192 entries doubled.
	unsigned long entries = ram_pages >> 13;
	unsigned int order = 0;
	// Rounds up to a power of two: 4 GB is 1048576 pages, or 128 units of 8192, giving order 7,
	// the 8 MB table. More memory is clamped to the same order, so a table spans at most 4 GB of
	// bus addresses.
	while ((1UL << order) < entries)
		order++;
	return order > TCE_TABLE_SIZE_8M ? TCE_TABLE_SIZE_8M : order;
}

static bool is_calgary(u16 device) { return device == PCI_DEVICE_ID_IBM_CALGARY; }
static bool is_calioc2(u16 device) { return device == PCI_DEVICE_ID_IBM_CALIOC2; }
static bool is_cal_pci_dev(u16 device) { return is_calgary(device) || is_calioc2(device); }

static unsigned int entries_of(unsigned int spec) { return 8192u << spec; }

static void *__init alloc_tce_table(void)
{
	// Aligning a table to its own size, at least 64 KB, leaves the low bits of its physical
	// address zero, which lets build_tce_table OR the size spec into the same register value.
	unsigned long size = (unsigned long)entries_of(table_spec) * sizeof(u64);
	return __alloc_bootmem_low(size, size, 0);
}

extern "C" void __init detect_calgary(void)
{
	// This early half probes config space and takes the tables from boot memory. The half that
	// needs ioremap and kmalloc waits in calgary_iommu_init, hooked in at the end.
	if (no_iommu || iommu_detected || !use_calgary || !early_pci_allowed())
		return;
	printk(KERN_DEBUG "Calgary: detecting Calgary via BIOS EBDA area\n");
	// The word at physical 0x40e holds the segment of the extended BIOS data area: segment 0x9fc0
	// means address 0x9fc00. A zero segment skips the search.
	unsigned long ebda_seg = *(u16 *)__va(0x40e);
	const u8 *ebda = (const u8 *)__va(ebda_seg << 4);
	unsigned long hdr_off = ebda_seg ? calgary_find_rio_table(ebda, 1024) : 0;
	if (!hdr_off) {
		printk(KERN_DEBUG "Calgary: Unable to locate Rio Grande table in EBDA - bailing!\n");
		return;
	}
	auto *hdr = (const rio_table_hdr *)(ebda + hdr_off);
	int nodes, devs;
	// The records follow directly after the 3-byte header.
	int ret = build_detail_arrays(hdr, ebda + hdr_off + 3, &nodes, &devs);
	if (ret) {
		printk(KERN_DEBUG "Calgary: build_detail_arrays ret %d\n", ret);
		return;
	}
	table_spec = calgary_table_spec(max_pfn);
	bool found = false;
	for (int bus = 0; bus < MAX_PHB_BUS_NUM; bus++) {
		u16 pci_device = read_pci_config_16((u8)bus, 0, 0, PCI_DEVICE_ID);
		if (!is_cal_pci_dev(pci_device))
			continue;
		calgary_bus_info *info = &bus_info[bus];
		if (info->translation_disabled)
			continue;
		// A CalIOC2 bus counts as populated without a probe. On a Calgary bus, function 0 of
		// devices 1 to 7 is tried, an all-ones answer meaning an empty slot; device 0 is the
		// bridge that was just identified.
		bool has_devs = is_calioc2(pci_device);
		for (int dev = 1; dev < 8 && !has_devs; dev++)
			has_devs = read_pci_config((u8)bus, (u8)dev, 0, PCI_VENDOR_ID) != 0xffffffff;
		if (has_devs || translate_empty_slots) {
			void *tbl = alloc_tce_table();
			if (!tbl) {
				// The tables taken so far go back to boot memory.
				unsigned long size = (unsigned long)entries_of(table_spec) * sizeof(u64);
				for (--bus; bus >= 0; --bus)
					if (bus_info[bus].tce_space) {
						free_bootmem(__pa(bus_info[bus].tce_space), size);
						bus_info[bus].tce_space = nullptr;
					}
				return;
			}
			info->tce_space = tbl;
			found = true;
		}
	}
	printk(KERN_DEBUG "Calgary: finished detection, Calgary %s\n", found ? "found" : "not found");
	if (found) {
		// Reached only with every wanted table in hand. The failure return above leaves these
		// flags clear and the set-up hook untouched.
		iommu_detected = 1;
		calgary_detected = 1;
		printk(KERN_INFO "PCI-DMA: Calgary IOMMU detected.\n");
		printk(KERN_INFO "PCI-DMA: Calgary TCE table spec is %d\n", table_spec);
		x86_init.iommu.iommu_init = calgary_iommu_init;
	}
}

// ---- Allocation ----

extern "C" void iommu_range_reserve(iommu_table *tbl, unsigned long start_addr, unsigned int npages)
{
	// Takes a bus address, not a table index. A range that starts past the table is ignored and
	// one that runs over its end is cut short, so callers can pass windows the table does not
	// reach.
	unsigned long index = start_addr >> PAGE_SHIFT;
	if (index >= tbl->it_size)
		return;
	unsigned long end = index + npages;
	if (end > tbl->it_size)
		end = tbl->it_size;
	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	iommu_area_reserve(tbl->it_map, index, (int)(end - index));
	spin_unlock_irqrestore(&tbl->it_lock, flags);
}

extern "C" unsigned long iommu_range_alloc(device *dev, iommu_table *tbl, unsigned int npages)
{
	// The result is a table index with 0 for failure, which works because build_tce_table reserves
	// entry 0.
	BUG_ON(npages == 0);
	unsigned long boundary = dev && dev->dma_parms ? dev->dma_parms->segment_boundary_mask : 0xffffffffUL;
	// The area allocator wants the boundary in pages: a mask of 0xffffffff becomes 0x100000 pages,
	// so no range crosses a 4 GB line.
	unsigned long boundary_size = (boundary + 1) >> PAGE_SHIFT;
	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	// The search runs forward from it_hint, so entries freed behind it are reused only after a
	// wrap. The chip may still cache their old translations, hence the flush before the search
	// restarts at 0. That flush runs with it_lock held and interrupts off, so a chip's
	// tce_cache_blast must not take the lock.
	unsigned long offset = iommu_area_alloc(tbl->it_map, tbl->it_size, tbl->it_hint, npages, 0, boundary_size, 0);
	if (offset == ~0UL) {
		tbl->chip_ops->tce_cache_blast(tbl);
		offset = iommu_area_alloc(tbl->it_map, tbl->it_size, 0, npages, 0, boundary_size, 0);
		if (offset == ~0UL) {
			printk(KERN_WARNING "Calgary: IOMMU full.\n");
			spin_unlock_irqrestore(&tbl->it_lock, flags);
			if (panic_on_overflow)
				panic("Calgary: fix the allocator.\n");
			return 0;
		}
	}
	// The hint may equal it_size, in which case the next forward search finds nothing and wraps.
	tbl->it_hint = offset + npages;
	BUG_ON(tbl->it_hint > tbl->it_size);
	spin_unlock_irqrestore(&tbl->it_lock, flags);
	return offset;
}

extern "C" dma_addr_t iommu_alloc(device *dev, iommu_table *tbl, void *vaddr, unsigned int npages, int direction)
{
	unsigned long entry = iommu_range_alloc(dev, tbl, npages);
	if (!entry) {
		printk(KERN_WARNING "Calgary: failed to allocate %u pages in iommu %p\n", npages, (void *)tbl);
		return 0;
	}
	// No lock is needed here: the bits set in the bitmap already make these entries the caller's
	// own.
	tce_build(tbl, entry, npages, (unsigned long)vaddr & PAGE_MASK, direction);
	// The offset within the page is carried over: entry 0x150 and a buffer address ending in 0x345
	// give 0x150345.
	return ((dma_addr_t)entry << PAGE_SHIFT) | ((unsigned long)vaddr & ~PAGE_MASK);
}

extern "C" void iommu_free(iommu_table *tbl, dma_addr_t dma_addr, unsigned int npages)
{
	// Entries this low are reserved at set-up and never handed out. The test also catches the 0
	// that a failed mapping returns.
	if (dma_addr < CALGARY_RESERVED_ENTRIES * PAGE_SIZE) {
		printk(KERN_ERR "Calgary: driver tried unmapping bad DMA address 0x%Lx\n", (unsigned long long)dma_addr);
		return;
	}
	unsigned long entry = (unsigned long)(dma_addr >> PAGE_SHIFT);
	BUG_ON(entry + npages > tbl->it_size);
	// Entries are torn down before their bits are cleared. The other way round, another processor
	// could claim the range and have its new translations wiped.
	tce_free(tbl, (long)entry, npages);
	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	iommu_area_free(tbl->it_map, entry, npages);
	spin_unlock_irqrestore(&tbl->it_lock, flags);
}

extern "C" iommu_table *find_iommu_table(device *dev)
{
	// Climbs from the device's bus towards the root. A child bus can share its parent's sysdata,
	// so a table counts only on the bus whose number it carries. Null means that no bridge above
	// the device translates.
	pci_dev *pdev = to_pci_dev(dev);
	for (pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		auto *tbl = (iommu_table *)((pci_sysdata *)bus->sysdata)->iommu;
		if (tbl && tbl->it_busno == bus->number)
			return tbl;
	}
	return nullptr;
}

// ---- The back end ----

static unsigned int pages_of(unsigned long addr, size_t size)
{
	// Counts the pages touched, not just the size rounded up: 0x20 bytes starting at page offset
	// 0xff0 span two pages. Unmapping gets the same count because the bus address keeps that
	// offset.
	return (unsigned int)iommu_num_pages(addr, size, PAGE_SIZE);
}

static void calgary_unmap_sg(device *dev, sg_entry *sglist, int nelems, dma_data_direction, dma_attrs *)
{
	iommu_table *tbl = find_iommu_table(dev);
	sg_entry *s;
	int i;
	for_each_sg(sglist, s, nelems, i) {
		// A zero dma_len marks the end of the mapped part. calgary_map_sg puts one on the entry
		// that failed, so its error path can call this with the full nelems.
		if (s->dma_len == 0)
			break;
		iommu_free(tbl, s->dma_addr, pages_of(s->dma_addr, s->dma_len));
	}
}

static int calgary_map_sg(device *dev, sg_entry *sg, int nelems, dma_data_direction dir, dma_attrs *)
{
	iommu_table *tbl = find_iommu_table(dev);
	sg_entry *s;
	int i;
	// Each entry gets a range of its own and none are merged, so success returns nelems unchanged.
	for_each_sg(sg, s, nelems, i) {
		BUG_ON(!sg_page(s));
		auto vaddr = (unsigned long)sg_virt(s);
		unsigned int npages = pages_of(vaddr, s->length);
		unsigned long entry = iommu_range_alloc(dev, tbl, npages);
		if (!entry) {
			s->dma_len = 0;
			goto error;
		}
		s->dma_addr = ((dma_addr_t)entry << PAGE_SHIFT) | s->offset;
		tce_build(tbl, entry, npages, vaddr & PAGE_MASK, dir);
		s->dma_len = s->length;
	}
	return nelems;
error:
	calgary_unmap_sg(dev, sg, nelems, dir, nullptr);
	// Wipes the whole list, including entries already unmapped, so that no stale bus address is
	// left behind with the 0 result.
	for_each_sg(sg, s, nelems, i) {
		s->dma_addr = 0;
		s->dma_len = 0;
	}
	return 0;
}

static dma_addr_t calgary_map_page(device *dev, page *page, unsigned long offset, size_t size,
				   dma_data_direction dir, dma_attrs *)
{
	void *vaddr = (u8 *)page_address(page) + offset;
	return iommu_alloc(dev, find_iommu_table(dev), vaddr, pages_of((unsigned long)vaddr, size), dir);
}

static void calgary_unmap_page(device *dev, dma_addr_t dma_addr, size_t size, dma_data_direction, dma_attrs *)
{
	iommu_free(find_iommu_table(dev), dma_addr, pages_of(dma_addr, size));
}

static void *calgary_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag)
{
	// Clearing and mapping both work on whole pages. calgary_free_coherent repeats this rounding
	// to find the page count and order, so it must be given the same size.
	size = ALIGN(size, (size_t)PAGE_SIZE);
	unsigned int order = get_order(size);
	void *ret = (void *)__get_free_pages(flag, order);
	if (!ret)
		return nullptr;
	memset(ret, 0, size);
	dma_addr_t mapping = iommu_alloc(dev, find_iommu_table(dev), ret, (unsigned int)(size >> PAGE_SHIFT),
					 DMA_BIDIRECTIONAL);
	if (!mapping) {
		free_pages((unsigned long)ret, order);
		return nullptr;
	}
	*dma_handle = mapping;
	return ret;
}

static void calgary_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	size = ALIGN(size, (size_t)PAGE_SIZE);
	// The mapping is dropped before the pages are freed, so no live table entry points at memory
	// that someone else may be given.
	iommu_free(find_iommu_table(dev), dma_handle, (unsigned int)(size >> PAGE_SHIFT));
	unsigned int order = get_order(size);
	free_pages((unsigned long)vaddr, order);
}

// calgary_iommu_init attaches these only to devices for which find_iommu_table succeeds, which is
// why the callbacks use its result without a test.
const dma_map_ops calgary_dma_ops = {
	.alloc_coherent = calgary_alloc_coherent,
	.free_coherent = calgary_free_coherent,
	.map_page = calgary_map_page,
	.unmap_page = calgary_unmap_page,
	.map_sg = calgary_map_sg,
	.unmap_sg = calgary_unmap_sg,
	.sync_single_for_cpu = nullptr,
	.sync_single_for_device = nullptr,
	.sync_single_range_for_cpu = nullptr,
	.sync_single_range_for_device = nullptr,
	.sync_sg_for_cpu = nullptr,
	.sync_sg_for_device = nullptr,
	.mapping_error = nullptr,
	.dma_supported = nullptr,
	.set_dma_mask = nullptr,
	.is_phys = 0,
};

// ---- Chip operations ----

static void calgary_tce_cache_blast(iommu_table *tbl)
{
	void *bbar = tbl->bbar;
	unsigned int phb = (unsigned int)bus_info[tbl->it_busno].phbid;
	// Stop arbitration, let the split queues drain, then rewrite the TAR.
	void *aer = calgary_reg(bbar, phb_offset(phb) + PHB_AER_OFFSET);
	// Saved and restored with plain readl and writel: the value goes back in the byte order it
	// came in, so no swap is needed.
	u32 aer_saved = readl(aer);
	writel(0, aer);
	void *sq = calgary_reg(bbar, split_queue_offset(phb));
	int i = 0;
	// The poll gives up after 100 reads. The bound matters because iommu_range_alloc calls this
	// with interrupts off.
	do {
		if (++i > 100) {
			printk(KERN_WARNING "Calgary: PCI bus not quiesced, continuing anyway\n");
			break;
		}
	} while ((rd32(sq) & 0xff) != 0xff);
	writeq(tbl->tar_val, calgary_reg(bbar, tar_offset(phb)));
	writel(aer_saved, aer);
	(void)readl(aer);
}

static void calioc2_tce_cache_blast(iommu_table *tbl)
{
	// The order is soft stop, drain the split queues, check for a soft-stop fault, hard stop,
	// rewrite the TAR, then release. The TAR must not be rewritten while the bus is still
	// translating.
	void *bbar = tbl->bbar;
	unsigned char bus = tbl->it_busno;
	unsigned int phb = (unsigned int)bus_info[bus].phbid;
	void *target;
	u32 val;
	int count = 1, i = 0;
begin:
	printk(KERN_DEBUG "Calgary: CalIOC2 bus 0x%x entering tce cache blast sequence - count %d\n", bus, count);
	target = calgary_reg(bbar, phb_offset(phb) + PHB_PAGE_MIG_CTRL);
	val = rd32(target);
	printk(KERN_DEBUG "1a. read 0x%x [LE] from %p\n", val, target);
	val |= PMR_SOFTSTOP;
	printk(KERN_DEBUG "1b. writing 0x%x [LE] to %p\n", val, target);
	wr32(val, target);
	printk(KERN_DEBUG "2a. starting to poll split queues\n");
	target = calgary_reg(bbar, split_queue_offset(phb));
	do {
		val = rd32(target);
		if (++i > 100) {
			printk(KERN_WARNING "CalIOC2: PCI bus not quiesced, continuing anyway\n");
			break;
		}
	} while ((val & 0xff) != 0xff);
	target = calgary_reg(bbar, phb_offset(phb) + PHB_PAGE_MIG_DEBUG);
	val = rd32(target);
	printk(KERN_DEBUG "3. read 0x%x [LE] from %p\n", val, target);
	// A fault sends the whole sequence back to the soft stop. As count starts at 1, the 99th
	// faulting round is the last.
	if (val & PMR_SOFTSTOPFAULT) {
		if (++count < 100)
			goto begin;
		printk(KERN_WARNING "CalIOC2: too many SoftStopFaults, aborting TCE cache flush sequence!\n");
		return;
	}
	target = calgary_reg(bbar, phb_offset(phb) + PHB_PAGE_MIG_CTRL);
	printk(KERN_DEBUG "5a. slamming into HardStop by reading %p\n", target);
	// The read itself brings on the hard stop. Its value is only logged, but the access must stay.
	val = rd32(target);
	printk(KERN_DEBUG "5b. read 0x%x [LE] from %p\n", val, target);
	target = calgary_reg(bbar, phb_offset(phb) + PHB_PAGE_MIG_DEBUG);
	val = rd32(target);
	printk(KERN_DEBUG "5c. read 0x%x [LE] from %p (debug)\n", val, target);
	printk(KERN_DEBUG "6. invalidating TCE cache\n");
	// Writing the TAR's unchanged value is what invalidates the cached entries; tar_val is already
	// in chip byte order.
	writeq(tbl->tar_val, calgary_reg(bbar, tar_offset(phb)));
	printk(KERN_DEBUG "7a. Re-reading PMCR\n");
	target = calgary_reg(bbar, phb_offset(phb) + PHB_PAGE_MIG_CTRL);
	val = rd32(target);
	printk(KERN_DEBUG "7b. read 0x%x [LE] from %p\n", val, target);
	printk(KERN_DEBUG "8a. removing HardStop from PMCR\n");
	// Zero also clears the soft-stop request set at the start, and the read that follows pushes
	// the write out to the chip.
	val = 0;
	printk(KERN_DEBUG "8b. writing 0x%x [LE] to %p\n", val, target);
	wr32(val, target);
	val = rd32(target);
	printk(KERN_DEBUG "8c. read 0x%x [LE] from %p\n", val, target);
}

static void calgary_set_split_completion_timeout(void *bbar, unsigned char busnum, u64 timeout)
{
	// All PHBs share one register, each with a 4-bit field, hence the read-modify-write. The
	// fields are unevenly spaced: a timeout of 0xe lands at bit 40 for PHB 1 and at bit 28 for PHB
	// 3.
	static const unsigned int shifts[] = {44, 40, 36, 28};
	unsigned int phb = (unsigned int)bus_info[busnum].phbid;
	BUG_ON(phb > 3);
	void *target = calgary_reg(bbar, CALGARY_CONFIG_REG);
	u64 val64 = rd64(target);
	val64 &= ~(0xfULL << shifts[phb]);
	val64 |= timeout << shifts[phb];
	wr64(val64, target);
	(void)readq(target);
}

static void calgary_handle_quirks(iommu_table *tbl, pci_dev *)
{
	// Bus 1 carries the slow devices: give their splits time.
	if (tbl->it_busno == 1)
		calgary_set_split_completion_timeout(tbl->bbar, tbl->it_busno, CCR_2SEC_TIMEOUT);
}

static void calioc2_handle_quirks(iommu_table *tbl, pci_dev *)
{
	void *target =
		calgary_reg(tbl->bbar, phb_offset((unsigned int)bus_info[tbl->it_busno].phbid) + PHB_SAVIOR_L2);
	wr32(rd32(target) | 0x00800000u, target);
}

static void calgary_dump_error_regs(iommu_table *tbl)
{
	unsigned int phb = (unsigned int)bus_info[tbl->it_busno].phbid;
	u32 csr = rd32(calgary_reg(tbl->bbar, phb_offset(phb) + PHB_CSR_OFFSET));
	u32 plssr = rd32(calgary_reg(tbl->bbar, phb_offset(phb) + PHB_PLSSR_OFFSET));
	printk(KERN_EMERG "Calgary: DMA error on Calgary PHB 0x%x, 0x%08x@CSR 0x%08x@PLSSR\n", tbl->it_busno, csr,
	       plssr);
}

static void calioc2_dump_error_regs(iommu_table *tbl)
{
	unsigned int phb = (unsigned int)bus_info[tbl->it_busno].phbid;
	unsigned long phboff = phb_offset(phb);
	u32 csr = rd32(calgary_reg(tbl->bbar, phboff + PHB_CSR_OFFSET));
	u32 plssr = rd32(calgary_reg(tbl->bbar, phboff + PHB_PLSSR_OFFSET));
	u32 csmr = rd32(calgary_reg(tbl->bbar, phboff + PHB_CALIOC2_CSMR));
	u32 mck = rd32(calgary_reg(tbl->bbar, phboff + PHB_CALIOC2_MCK));
	printk(KERN_EMERG "Calgary: DMA error on CalIOC2 PHB 0x%x\n", tbl->it_busno);
	printk(KERN_EMERG "Calgary: 0x%08x@CSR 0x%08x@PLSSR 0x%08x@CSMR 0x%08x@MCK\n", csr, plssr, csmr, mck);
	printk(KERN_EMERG "Calgary: ");
	// Seven registers, 0x810 through 0x870 in steps of 0x10, continued on the log line opened
	// above.
	for (unsigned long off = 0x810; off <= 0x870; off += 0x10)
		printk(KERN_CONT "0x%08x@0x%lx ", rd32(calgary_reg(tbl->bbar, phboff + off)), off);
	printk(KERN_CONT "\n");
	printk(KERN_EMERG "Calgary: 0x%08x@0x%x\n", rd32(calgary_reg(tbl->bbar, phboff + PHB_ROOT_COMPLEX_STATUS)),
	       PHB_ROOT_COMPLEX_STATUS);
}

// build_tce_table picks one of the two sets by device ID; the allocator, the watchdog and the
// set-up code then call through chip_ops without testing the chip.
static const cal_chipset_ops calgary_chip_ops = {
	.handle_quirks = calgary_handle_quirks,
	.tce_cache_blast = calgary_tce_cache_blast,
	.dump_error_regs = calgary_dump_error_regs,
};

static const cal_chipset_ops calioc2_chip_ops = {
	.handle_quirks = calioc2_handle_quirks,
	.tce_cache_blast = calioc2_tce_cache_blast,
	.dump_error_regs = calioc2_dump_error_regs,
};

// ---- Set-up ----

static iommu_table *table_of(pci_dev *dev) { return (iommu_table *)((pci_sysdata *)dev->bus->sysdata)->iommu; }

static void calgary_watchdog(unsigned long data)
{
	// The timer re-arms itself only while the CSR shows no error. After one it is left to lapse,
	// so a failing bus is dumped and shut off once.
	auto *dev = (pci_dev *)data;
	iommu_table *tbl = table_of(dev);
	unsigned int phb = (unsigned int)bus_info[tbl->it_busno].phbid;
	void *target = calgary_reg(tbl->bbar, phb_offset(phb) + PHB_CSR_OFFSET);
	if (!(rd32(target) & CSR_AGENT_MASK)) {
		mod_timer(&tbl->watchdog_timer, jiffies + WATCHDOG_JIFFIES);
		return;
	}
	tbl->chip_ops->dump_error_regs(tbl);
	// The dump has to come before this write, which clears the error it reports.
	wr32(0, target);
	// The bus stays off: errant DMA cannot go on.
	target = calgary_reg(tbl->bbar, phb_offset(phb) + PHB_CONFIG_RW_OFFSET);
	wr32(rd32(target) | PHB_SLOT_DISABLE, target);
	(void)readl(target);
}

static void reserve_window(iommu_table *tbl, u64 start, u64 limit)
{
	// Bus addresses inside a window belong to device memory and must not be handed out for DMA.
	// The limit counts through the end of its megabyte: start 0xe0000000 and limit 0xe0f00000 give
	// a last byte of 0xe0ffffff, or 4096 pages.
	iommu_range_reserve(tbl, (unsigned long)start, (unsigned int)(((limit | 0xfffff) - start + 1) >> PAGE_SHIFT));
}

static int build_tce_table(pci_dev *dev, void *bbar)
{
	auto *sysdata = (pci_sysdata *)dev->bus->sysdata;
	if (sysdata->iommu) {
		printk(KERN_ERR "Calgary: dev %p has sysdata->iommu %p\n", (void *)dev, sysdata->iommu);
		BUG();
	}
	auto *tbl = (iommu_table *)kzalloc(sizeof(iommu_table), GFP_KERNEL);
	if (!tbl) {
		printk(KERN_ERR "Calgary: error allocating iommu_table\n");
		return -ENOMEM;
	}
	tbl->it_size = entries_of(table_spec);
	tbl->it_busno = dev->bus->number;
	spin_lock_init(&tbl->it_lock);
	// One bit per entry: 8192 entries need 1024 bytes.
	tbl->it_map = (unsigned long *)kzalloc(tbl->it_size / 8, GFP_KERNEL);
	if (!tbl->it_map) {
		printk(KERN_ERR "Calgary: cannot allocate bitmap\n");
		kfree(tbl);
		return -ENOMEM;
	}
	tbl->bbar = bbar;
	tbl->it_base = (unsigned long)bus_info[dev->bus->number].tce_space;
	// Boot memory may hold anything, so the entries are cleared before the TAR points the chip at
	// them.
	memset((void *)tbl->it_base, 0, tbl->it_size * sizeof(u64));
	tbl->chip_ops = is_calgary(dev->device) ? &calgary_chip_ops : &calioc2_chip_ops;
	sysdata->iommu = tbl;

	// Keeps entry 0 out of circulation, on which the 0-means-failure convention rests, and matches
	// the lower bound tested in iommu_free.
	iommu_range_reserve(tbl, 0, CALGARY_RESERVED_ENTRIES);
	// Calgary leaves out 640 KB to 1 MB, which is 96 pages of 4 KB; CalIOC2 leaves out the whole
	// first megabyte, 256 pages.
	if (is_calgary(dev->device))
		iommu_range_reserve(tbl, 640 * 1024, 96);
	else
		iommu_range_reserve(tbl, 0, 256);
	unsigned int phb = (unsigned int)bus_info[dev->bus->number].phbid;
	unsigned long phboff = phb_offset(phb);
	u64 start = ((u64)rd32(calgary_reg(bbar, phboff + PHB_MEM_1_HIGH)) << 32) |
		    rd32(calgary_reg(bbar, phboff + PHB_MEM_1_LOW));
	reserve_window(tbl, start, rd32(calgary_reg(bbar, phboff + PHB_MEM_1_LIMIT)));
	if (rd32(calgary_reg(bbar, phboff + PHB_CONFIG_RW_OFFSET)) & PHB_MEM2_ENABLE) {
		start = ((u64)rd32(calgary_reg(bbar, phboff + PHB_MEM_2_HIGH)) << 32) |
			rd32(calgary_reg(bbar, phboff + PHB_MEM_2_LOW));
		u64 limit = ((u64)rd32(calgary_reg(bbar, phboff + PHB_MEM_2_LIMIT_HIGH)) << 32) |
			    rd32(calgary_reg(bbar, phboff + PHB_MEM_2_LIMIT_LOW));
		reserve_window(tbl, start, limit);
	}
	void *target = calgary_reg(bbar, tar_offset(phb));
	// Keeps bits 4 to 14 and 48 to 63, clearing the room for the table's address and, in the low
	// four bits, its size spec.
	u64 val64 = rd64(target) & 0xffff000000007ff0ULL;
	val64 |= __pa(tbl->it_base);
	BUG_ON(table_spec > TCE_TABLE_SIZE_8M);
	val64 |= table_spec;
	// Kept in chip byte order so that the cache flushes can write it back with a plain writeq.
	tbl->tar_val = __builtin_bswap64(val64);
	writeq(tbl->tar_val, target);
	(void)readq(target);
	return 0;
}

static void calgary_enable_translation(pci_dev *dev)
{
	iommu_table *tbl = table_of(dev);
	unsigned char busnum = dev->bus->number;
	void *target =
		calgary_reg(tbl->bbar, phb_offset((unsigned int)bus_info[busnum].phbid) + PHB_CONFIG_RW_OFFSET);
	// From this write on, DMA from the bus goes through the table, so build_tce_table must already
	// have loaded the TAR.
	u32 val32 = rd32(target) | PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE;
	printk(KERN_INFO "Calgary: enabling translation on %s PHB %#x\n",
	       is_calgary(dev->device) ? "Calgary" : "CalIOC2", busnum);
	printk(KERN_INFO "Calgary: errant DMAs will now be prevented on this bus.\n");
	wr32(val32, target);
	(void)readl(target);
	setup_timer(&tbl->watchdog_timer, calgary_watchdog, (unsigned long)dev);
	// Expires at once, so the first check comes without delay; the watchdog then sets its own
	// interval.
	mod_timer(&tbl->watchdog_timer, jiffies);
}

static void calgary_disable_translation(pci_dev *dev)
{
	iommu_table *tbl = table_of(dev);
	unsigned char busnum = dev->bus->number;
	void *target =
		calgary_reg(tbl->bbar, phb_offset((unsigned int)bus_info[busnum].phbid) + PHB_CONFIG_RW_OFFSET);
	u32 val32 = rd32(target) & ~(PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE);
	printk(KERN_INFO "Calgary: disabling translation on PHB %#x!\n", busnum);
	wr32(val32, target);
	(void)readl(target);
	// Also waits for a watchdog that is already running. The timer lives inside the iommu_table,
	// which free_tce_table frees next.
	del_timer_sync(&tbl->watchdog_timer);
}

static void free_tce_table(pci_dev *dev)
{
	auto *sysdata = (pci_sysdata *)dev->bus->sysdata;
	auto *tbl = (iommu_table *)sysdata->iommu;
	void *target = calgary_reg(tbl->bbar, tar_offset((unsigned int)bus_info[dev->bus->number].phbid));
	// Only the table's address and size go: the TAR must not point at it.
	wr64(rd64(target) & 0xffff000000007ff0ULL, target);
	(void)readq(target);
	// Only the pointer is dropped; the table's boot memory is not given back here.
	bus_info[dev->bus->number].tce_space = nullptr;
	kfree(tbl->it_map);
	kfree(tbl);
	sysdata->iommu = nullptr;
}

static int calgary_init_one(pci_dev *dev)
{
	// The one step that can fail, and it comes before the extra reference is taken, so a failure
	// leaves the caller just its own reference to drop.
	int ret = build_tce_table(dev, bus_info[dev->bus->number].bbar);
	if (ret)
		return ret;
	// This reference outlives the caller's device walk, which drops its own on moving to the next
	// device. It is the one recorded in bus_info.
	pci_dev_get(dev);
	if (dev->bus->parent) {
		if (dev->bus->parent->self)
			printk(KERN_WARNING "Calgary: IEEEE, dev %p has bus->parent->self!\n", (void *)dev);
		dev->bus->parent->self = dev;
	} else {
		dev->bus->self = dev;
	}
	iommu_table *tbl = table_of(dev);
	// Quirks are applied before translation is switched on, but after build_tce_table, since they
	// reach the registers through tbl->bbar.
	tbl->chip_ops->handle_quirks(tbl, dev);
	calgary_enable_translation(dev);
	return 0;
}

static void unmap_bbars(void)
{
	for (int bus = 0; bus < MAX_PHB_BUS_NUM; bus++) {
		void *b = bus_info[bus].bbar;
		if (!b)
			continue;
		// Clears every bus that shares this mapping, so that a later pass of the outer loop does
		// not unmap it a second time.
		for (int j = bus; j < MAX_PHB_BUS_NUM; j++)
			if (bus_info[j].bbar == b)
				bus_info[j].bbar = nullptr;
		iounmap(b);
	}
}

static int calgary_locate_bbars(void)
{
	for (int i = 0; i < num_rio_devs; i++) {
		rio_detail *rio = rio_devs[i];
		if (rio->type != CALGARY_TYPE && rio->type != CALGARY_TYPE_ALT)
			continue;
		u32 offset;
		// The register block's address starts at byte 1 of the record and is therefore unaligned,
		// hence memcpy.
		memcpy(&offset, (u8 *)rio + 1, 4);
		void *bbar = ioremap_nocache(offset, 1024 * 1024);
		if (!bbar) {
			unmap_bbars();
			return -ENODATA;
		}
		for (unsigned int phb = 0; phb < MAX_NUM_OF_PHBS; phb++) {
			// The register holds the PHB's bus range: 0x00020500 means buses 2 to 5. An end of 0
			// stands for the start bus alone.
			u32 val = rd32(calgary_reg(bbar, phb_debug_offset(phb) + 0x20));
			unsigned int start_bus = (val & 0x00ff0000) >> 16;
			unsigned int end_bus = (val & 0x0000ff00) >> 8;
			if (!end_bus)
				end_bus = start_bus;
			for (unsigned int bus = start_bus; bus <= end_bus; bus++) {
				bus_info[bus].bbar = bbar;
				bus_info[bus].phbid = (signed char)phb;
			}
		}
	}
	return 0;
}

static bool is_cal_dev(const pci_dev *dev)
{
	return dev->vendor == PCI_VENDOR_ID_IBM && is_cal_pci_dev(dev->device);
}

extern "C" int __init calgary_iommu_init(void)
{
	printk(KERN_INFO "PCI-DMA: Using Calgary IOMMU\n");
	int ret = calgary_locate_bbars();
	pci_dev *dev = nullptr;
	if (ret)
		goto fail;
	// pci_get_device drops the reference on the device passed in and takes one on the device it
	// returns, so leaving the loop early needs the explicit put below.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (!is_cal_dev(dev))
			continue;
		calgary_bus_info *info = &bus_info[dev->bus->number];
		if (info->translation_disabled) {
			// A bus left untranslated is only recorded. The undo path drops its reference but has
			// no table to tear down.
			info->dev = pci_dev_get(dev);
			continue;
		}
		if (!info->tce_space && !translate_empty_slots)
			continue;
		ret = calgary_init_one(dev);
		if (ret) {
			pci_dev_put(dev);
			goto undo;
		}
		info->dev = dev;
	}
	// dev is null again after the first walk, so this is a second full one. It has to wait until
	// the bridges have their tables, because a device finds its table by climbing to the bridge's
	// bus.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (find_iommu_table(&dev->dev))
			dev->dev.archdata.dma_ops = &calgary_dma_ops;
	return 0;
undo:
	// Takes down the buses set up so far, switching translation off before the table goes so the
	// chip is not left using it, then falls through to the failure message.
	for (auto &info : bus_info) {
		pci_dev *d = info.dev;
		if (!d)
			continue;
		if (!info.translation_disabled && table_of(d)) {
			calgary_disable_translation(d);
			free_tce_table(d);
		}
		pci_dev_put(d);
		info.dev = nullptr;
	}
fail:
	printk(KERN_ERR "PCI-DMA: Calgary init failed %d, falling back to no_iommu\n", ret);
	return ret;
}

static int __init calgary_fixup_tce_spaces(void)
{
	if (no_iommu || swiotlb || !calgary_detected)
		return -ENODEV;
	printk(KERN_DEBUG "Calgary: fixing up tce spaces\n");
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (!is_cal_dev(dev) || bus_info[dev->bus->number].translation_disabled)
			continue;
		iommu_table *tbl = table_of(dev);
		if (!tbl)
			continue;
		// Bridge memory windows hold device addresses, which must not be given out as DMA
		// addresses. An unset window, with start 0, is skipped.
		for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++) {
			resource *r = &dev->resource[i];
			if (!(r->flags & IORESOURCE_MEM) || !r->start)
				continue;
			unsigned long start = (unsigned long)(r->start & PAGE_MASK);
			// r->end is the last byte, not one past it: 0xe0000000 to 0xe00fffff gives a limit of
			// 0xe0100000 and 256 pages.
			unsigned long limit = (unsigned long)((r->end + PAGE_SIZE) & PAGE_MASK);
			iommu_range_reserve(tbl, start, (unsigned int)((limit - start) >> PAGE_SHIFT));
		}
	}
	return 0;
}
// Runs after the plain fs_initcalls and before the device_initcalls, so the windows are reserved
// ahead of drivers that start at device level.
fs_initcall_sync(calgary_fixup_tce_spaces);
