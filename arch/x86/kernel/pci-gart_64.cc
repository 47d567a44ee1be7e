// The GART as a DMA back end: the top of the aperture is handed out in
// pages from a bitmap, each mapping written into the translation table;
// the TLB is flushed lazily, when the allocation cursor wraps (or always,
// with the default full flush). Scatterlists are merged into contiguous
// bus segments where the pages allow.
#include "asm/cacheflush.h"
#include "asm/gart.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/setup.h"
#include "asm/x86_init.h"
#include "vorix/agp_backend.h"
#include "vorix/bitops.h"
#include "vorix/dma-mapping.h"
#include "vorix/iommu-helper.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/spinlock.h"
#include "vorix/sysdev.h"

// Gives devices bus addresses inside the GART aperture for memory beyond their masks.
// gart_iommu_init finds the aperture, sets up bitmap and table, and finally points dma_ops at
// gart_dma_ops. A mapping then takes slots from alloc_iommu, writes them through iommu_gatt_base
// and calls flush_gart before the driver gets the address; unmapping resets the slots and then
// frees their bits. Bitmap index, table slot and bus page are the same number, counted from
// iommu_bus_base, and these paths depend on that.
unsigned long iommu_size, iommu_pages;
u32 iommu_bus_base;
u64 bad_dma_addr;
u32 *iommu_gatt_base;
unsigned long *iommu_gart_bitmap;	/* under iommu_bitmap_lock */
unsigned long next_bit;			/* under iommu_bitmap_lock */
bool need_flush;			/* under iommu_bitmap_lock */
u32 gart_unmapped_entry;
int iommu_fullflush = 1;
int no_agp;
static spinlock_t iommu_bitmap_lock = __SPIN_LOCK_UNLOCKED(iommu_bitmap_lock);
static u32 aperture_order_saved, aperture_alloc_saved;
static bool fix_up_north_bridges;

static unsigned long boundary_of(device *dev)
{
	return dev && dev->dma_parms ? dev->dma_parms->segment_boundary_mask : 0xffffffffUL;
}

extern "C" unsigned long alloc_iommu(device *dev, int size, unsigned long align_mask)
{
	unsigned long boundary_size = (boundary_of(dev) + 1) >> PAGE_SHIFT;
	unsigned long base_index = (unsigned long)iommu_bus_base >> PAGE_SHIFT;
	unsigned long flags;
	spin_lock_irqsave(&iommu_bitmap_lock, flags);
	unsigned long offset = iommu_area_alloc(iommu_gart_bitmap, iommu_pages, next_bit, (unsigned int)size,
						base_index, boundary_size, align_mask);
	// Nothing was free from the cursor on, so the search restarts at slot 0. Slots there may have
	// been freed since the last flush and still be cached with old translations, hence the flush
	// request.
	if (offset == ~0UL) {
		need_flush = true;
		offset = iommu_area_alloc(iommu_gart_bitmap, iommu_pages, 0, (unsigned int)size, base_index,
					  boundary_size, align_mask);
	}
	if (offset != ~0UL) {
		next_bit = offset + (unsigned long)size;
		if (next_bit >= iommu_pages) {
			next_bit = 0;
			need_flush = true;
		}
	}
	if (iommu_fullflush)
		need_flush = true;
	spin_unlock_irqrestore(&iommu_bitmap_lock, flags);
	return offset;
}

extern "C" void free_iommu(unsigned long offset, int size)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu_bitmap_lock, flags);
	iommu_area_free(iommu_gart_bitmap, offset, (unsigned int)size);
	// Slots freed ahead of the cursor may still be cached in the GART TLB. Moving the cursor past
	// them keeps them out of use until a wrap, which brings a flush: with the cursor at 100,
	// freeing 4 pages at 200 moves it to 204.
	if (offset >= next_bit)
		next_bit = offset + (unsigned long)size;
	spin_unlock_irqrestore(&iommu_bitmap_lock, flags);
}

static void flush_gart(void)
{
	unsigned long flags;
	spin_lock_irqsave(&iommu_bitmap_lock, flags);
	// Test, flush and clear share one lock hold; otherwise a request made by another CPU between
	// the flush and the clear would be lost.
	if (need_flush) {
		k8_flush_garts();
		need_flush = false;
	}
	spin_unlock_irqrestore(&iommu_bitmap_lock, flags);
}

static void iommu_full(device *dev, size_t size, int dir)
{
	printk(KERN_ERR "%s %s: PCI-DMA: Out of IOMMU space for %lu bytes\n", dev ? dev_driver_string(dev) : "",
	       dev ? dev_name(dev) : "", (unsigned long)size);
	// A request of up to GART_RESERVED_PAGES pages may simply fail, because bad_dma_addr points at
	// reserved slots that no mapping gets. A longer transfer there would run on into live
	// mappings, so it panics.
	if (size > PAGE_SIZE * GART_RESERVED_PAGES) {
		if (dir == DMA_BIDIRECTIONAL || dir == DMA_FROM_DEVICE)
			panic("PCI-DMA: Memory would be corrupted\n");
		if (dir == DMA_TO_DEVICE)
			panic(KERN_ERR "PCI-DMA: Random memory would be DMAed\n");
	}
}

static bool reachable(device *dev, u64 addr, size_t size)
{
	u64 mask = dev && dev->dma_mask ? *dev->dma_mask : DMA_BIT_MASK(32);
	return addr + size - 1 <= mask;
}

static bool need_iommu(device *dev, u64 addr, size_t size) { return force_iommu || !reachable(dev, addr, size); }
// Leaves force_iommu out: this tells whether the device truly cannot do without a mapping, which
// the fallbacks need to know when space runs out.
static bool nonforced_iommu(device *dev, u64 addr, size_t size) { return !reachable(dev, addr, size); }

// Counts the pages touched, not size over page size: with 4 KB pages, 4096 bytes at offset 0x800
// take two slots.
static unsigned long pages_of(u64 addr, size_t size) { return iommu_num_pages(addr, size, PAGE_SIZE); }

static dma_addr_t dma_map_area(device *dev, u64 phys_mem, size_t size, int dir, unsigned long align_mask)
{
	unsigned long npages = pages_of(phys_mem, size);
	unsigned long iommu_page = alloc_iommu(dev, (int)npages, align_mask);
	if (iommu_page == ~0UL) {
		// Only force_iommu asked for this mapping, so the device can use the physical address as
		// it is.
		if (!nonforced_iommu(dev, phys_mem, size))
			return phys_mem;
		if (panic_on_overflow)
			panic("dma_map_area overflow %lu bytes\n", (unsigned long)size);
		iommu_full(dev, size, dir);
		return bad_dma_addr;
	}
	for (unsigned long i = 0; i < npages; i++) {
		iommu_gatt_base[iommu_page + i] = gpte_encode(phys_mem);
		phys_mem += PAGE_SIZE;
	}
	// phys_mem has advanced by whole pages, so its offset within the page is unchanged. Slot 10
	// and offset 0x123 give iommu_bus_base + 0xa123.
	return iommu_bus_base + iommu_page * PAGE_SIZE + (phys_mem & ~PAGE_MASK);
}

static dma_addr_t gart_map_page(device *dev, page *page, unsigned long offset, size_t size,
				dma_data_direction dir, dma_attrs *)
{
	u64 paddr = PFN_PHYS(page_to_pfn(page)) + offset;
	if (!need_iommu(dev, paddr, size))
		return paddr;
	dma_addr_t bus = dma_map_area(dev, paddr, size, dir, 0);
	flush_gart();
	return bus;
}

static void gart_unmap_page(device *, dma_addr_t dma_addr, size_t size, dma_data_direction, dma_attrs *)
{
	// Addresses handed out untranslated, and bad_dma_addr itself, own no slots. This test makes
	// unmapping them do nothing, which gart_unmap_sg and gart_free_coherent rely on.
	if (dma_addr < iommu_bus_base + GART_RESERVED_PAGES * PAGE_SIZE ||
	    dma_addr >= (u64)iommu_bus_base + iommu_size)
		return;
	unsigned long iommu_page = (unsigned long)(dma_addr - iommu_bus_base) >> PAGE_SHIFT;
	unsigned long npages = pages_of(dma_addr, size);
	// Slots are reset before their bits are freed; in the other order a new owner could have its
	// fresh entries overwritten.
	for (unsigned long i = 0; i < npages; i++)
		iommu_gatt_base[iommu_page + i] = gart_unmapped_entry;
	free_iommu(iommu_page, (int)npages);
}

static void gart_unmap_sg(device *dev, sg_entry *sg, int nents, dma_data_direction dir, dma_attrs *)
{
	sg_entry *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		// gart_map_sg can fill fewer segments than there are entries and puts a zero dma_len after
		// the last; going on would unmap stale addresses.
		if (!s->dma_len || !s->length)
			break;
		gart_unmap_page(dev, s->dma_addr, s->dma_len, dir, nullptr);
	}
}

// Entry by entry, for when a merged mapping did not fit.
static int dma_map_sg_nonforce(device *dev, sg_entry *sg, int nents, int dir)
{
	sg_entry *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		u64 addr = PFN_PHYS(page_to_pfn(sg_page(s))) + s->offset;
		// Only entries the device cannot reach take slots, even under force_iommu, so this pass
		// can succeed where the merged one ran out.
		if (nonforced_iommu(dev, addr, s->length)) {
			addr = dma_map_area(dev, addr, s->length, dir, 0);
			if (addr == bad_dma_addr) {
				if (i > 0)
					gart_unmap_sg(dev, sg, i, (dma_data_direction)dir, nullptr);
				// A zero first length makes a later gart_unmap_sg on this list stop at once, after
				// the entries already mapped were undone above.
				sg[0].dma_len = 0;
				return 0;
			}
		}
		s->dma_addr = addr;
		s->dma_len = s->length;
	}
	flush_gart();
	return nents;
}

// One contiguous area for the run [start, start + nelems) of pages.
static int __dma_map_cont(device *dev, sg_entry *start, int nelems, sg_entry *sout, unsigned long pages)
{
	unsigned long iommu_start = alloc_iommu(dev, (int)pages, 0);
	if (iommu_start == ~0UL)
		return -1;
	unsigned long iommu_page = iommu_start;
	sg_entry *s;
	int i;
	for_each_sg(start, s, nelems, i) {
		u64 addr = PFN_PHYS(page_to_pfn(sg_page(s))) + s->offset;
		if (s != start)
			s->dma_len = 0;
		if (i == 0) {
			sout->dma_addr = iommu_bus_base + iommu_start * PAGE_SIZE + s->offset;
			sout->dma_len = s->length;
		} else {
			sout->dma_len += s->length;
		}
		// Within a run only the first entry can start inside a page and only the last can end
		// inside one, so consecutive slots form a bus range without gaps.
		unsigned long n = pages_of(s->offset, s->length);
		for (u64 a = addr & PAGE_MASK; n > 0; n--, a += PAGE_SIZE)
			iommu_gatt_base[iommu_page++] = gpte_encode(a);
	}
	return 0;
}

static int dma_map_cont(device *dev, sg_entry *start, int nelems, sg_entry *sout, unsigned long pages,
			bool need)
{
	// Such a run holds a single entry, since gart_map_sg joins entries only when both need
	// translation. The physical address it stored in start is the result.
	if (!need) {
		sout->dma_addr = start->dma_addr;
		sout->dma_len = start->length;
		return 0;
	}
	return __dma_map_cont(dev, start, nelems, sout, pages);
}

// Collects entries into a run and hands it to dma_map_cont when the next entry cannot join. sgmap
// never gets ahead of start, so results land only in entries the loop has passed. With merging on,
// three 4096-byte entries at offset 0 that need translation become one segment of 12288 bytes and
// the call returns 1; if the second were 512 bytes long, the third would open a new run.
static int gart_map_sg(device *dev, sg_entry *sg, int nents, dma_data_direction dir, dma_attrs *)
{
	if (nents == 0)
		return 0;
	unsigned int max_seg_size = dev && dev->dma_parms ? dev->dma_parms->max_segment_size : 65536;
	sg_entry *s, *ps = nullptr, *start = sg, *sgmap = sg;
	int start_i = 0, out = 0, i;
	unsigned long pages = 0;
	unsigned int seg_size = 0;
	bool need = false, nextneed;
	for_each_sg(sg, s, nents, i) {
		u64 addr = PFN_PHYS(page_to_pfn(sg_page(s))) + s->offset;
		s->dma_addr = addr;
		nextneed = need_iommu(dev, addr, s->length);
		if (i > start_i) {
			// Merging needs both sides translated, the new entry at a
			// page start and the previous one ending on a page boundary.
			if (!iommu_merge || !nextneed || !need || s->offset || seg_size + s->length > max_seg_size ||
			    (ps->offset + ps->length) % PAGE_SIZE) {
				if (dma_map_cont(dev, start, i - start_i, sgmap, pages, need) < 0)
					goto error;
				out++;
				seg_size = 0;
				sgmap = sg_next(sgmap);
				pages = 0;
				start = s;
				start_i = i;
			}
		}
		seg_size += s->length;
		need = nextneed;
		pages += pages_of(s->offset, s->length);
		ps = s;
	}
	// A run is closed in the loop only when a later entry breaks it, so the last one is still open
	// here.
	if (dma_map_cont(dev, start, i - start_i, sgmap, pages, need) < 0)
		goto error;
	out++;
	flush_gart();
	if (out < nents) {
		sgmap = sg_next(sgmap);
		sgmap->dma_len = 0;
	}
	return out;

error:
	flush_gart();
	// Only the first out entries hold finished segments; the run that failed got no slots.
	gart_unmap_sg(dev, sg, out, dir, nullptr);
	// The retry helps where the first pass asked for more than it had to: reachable entries forced
	// through the table, or a merged area too long for the free space.
	if (force_iommu || iommu_merge) {
		out = dma_map_sg_nonforce(dev, sg, nents, dir);
		if (out > 0)
			return out;
	}
	if (panic_on_overflow)
		panic("dma_map_sg: overflow on %lu pages\n", pages);
	iommu_full(dev, pages << PAGE_SHIFT, dir);
	for_each_sg(sg, s, nents, i)
		s->dma_addr = bad_dma_addr;
	return 0;
}

static void *gart_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag)
{
	if (force_iommu && !(flag & __GFP_DMA)) {
		flag &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
		unsigned int order = get_order(size);
		unsigned long vaddr = __get_free_pages(flag | __GFP_ZERO, order);
		if (!vaddr)
			return nullptr;
		// The mask aligns the area to the block size: a 16 KB buffer has order 2 and mask 3, so it
		// starts at a slot number divisible by 4.
		dma_addr_t paddr = dma_map_area(dev, __pa(vaddr), size, DMA_BIDIRECTIONAL, (1UL << order) - 1);
		flush_gart();
		if (paddr != bad_dma_addr) {
			*dma_addr = paddr;
			return (void *)vaddr;
		}
		free_pages(vaddr, order);
		return nullptr;
	}
	return dma_generic_alloc_coherent(dev, size, dma_addr, flag);
}

static void gart_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_addr)
{
	// Unmapping comes first so that the pages are not reused while slots still point at them.
	gart_unmap_page(dev, dma_addr, size, DMA_BIDIRECTIONAL, nullptr);
	unsigned int order = get_order(size);
	free_pages((unsigned long)vaddr, order);
}

static int gart_mapping_error(device *, dma_addr_t dma_addr) { return dma_addr == bad_dma_addr; }

const dma_map_ops gart_dma_ops = {
	.alloc_coherent = gart_alloc_coherent,
	.free_coherent = gart_free_coherent,
	.map_page = gart_map_page,
	.unmap_page = gart_unmap_page,
	.map_sg = gart_map_sg,
	.unmap_sg = gart_unmap_sg,
	.sync_single_for_cpu = nullptr,
	.sync_single_for_device = nullptr,
	.sync_single_range_for_cpu = nullptr,
	.sync_single_range_for_device = nullptr,
	.sync_sg_for_cpu = nullptr,
	.sync_sg_for_device = nullptr,
	.mapping_error = gart_mapping_error,
	.dma_supported = nullptr,
	.set_dma_mask = nullptr,
	.is_phys = 0,
};

extern "C" void set_up_gart_resume(u32 aper_order, u32 aper_alloc)
{
	fix_up_north_bridges = true;
	aperture_order_saved = aper_order;
	aperture_alloc_saved = aper_alloc;
}

// Every northbridge must report the same aperture, below 4 GiB.
static bool read_aperture(u32 *base, u32 *size)
{
	u32 aper_base = 0, aper_size = 0;
	for (int i = 0; i < num_k8_northbridges; i++) {
		pci_dev *dev = k8_northbridges[i];
		u32 ctl;
		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
		// Bits 1 to 3 hold the order and the base register counts 32 MB units: order 1 means 64
		// MB, and a base field of 0x40 means 0x80000000.
		u32 order = (ctl >> 1) & 7;
		u32 gart_base;
		pci_read_config_dword(dev, AMD64_GARTAPERTUREBASE, &gart_base);
		gart_base = (gart_base & 0x7fff) << 25;
		u32 aper = (32u << 20) << order;
		if (!gart_base || (u64)gart_base + aper > 0x100000000ULL)
			return false;
		if (aper_base && (aper_base != gart_base || aper_size != aper))
			return false;
		aper_base = gart_base;
		aper_size = aper;
	}
	if (!aper_base)
		return false;
	*base = aper_base;
	*size = aper_size;
	return true;
}

static void enable_gart_translations(u32 gatt_phys)
{
	for (int i = 0; i < num_k8_northbridges; i++) {
		pci_dev *dev = k8_northbridges[i];
		// For a page-aligned table the shift leaves the page number above four zero bits:
		// 0x12345000 becomes 0x123450. The base is written before GARTEN is set, so that
		// translation does not start on an old table.
		pci_write_config_dword(dev, AMD64_GARTTABLEBASE, gatt_phys >> 8);
		u32 ctl;
		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
		ctl |= GARTEN;
		ctl &= ~(DISGARTCPU | DISGARTIO);
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, ctl);
	}
	k8_flush_garts();
}

extern "C" void gart_iommu_shutdown(void)
{
	if (no_agp)
		return;
	for (int i = 0; i < num_k8_northbridges; i++) {
		u32 ctl;
		pci_read_config_dword(k8_northbridges[i], AMD64_GARTAPERTURECTL, &ctl);
		pci_write_config_dword(k8_northbridges[i], AMD64_GARTAPERTURECTL, ctl & ~GARTEN);
	}
}

u32 gart_gatt_phys;

extern "C" int gart_suspend(void) { return 0; }

// Firmware may have rewritten the northbridges across a suspend: the
// aperture the kernel moved is put back, then the table and enable bit.
extern "C" void gart_resume(void)
{
	printk(KERN_INFO "PCI-DMA: Resuming GART IOMMU\n");
	if (fix_up_north_bridges) {
		printk(KERN_INFO "PCI-DMA: Restoring GART aperture settings\n");
		for (int i = 0; i < num_k8_northbridges; i++) {
			pci_dev *dev = k8_northbridges[i];
			// The inverse of the decoding in read_aperture. The control word carries just the
			// order, so translation waits until enable_gart_translations has written the table
			// base.
			pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, aperture_order_saved << 1);
			pci_write_config_dword(dev, AMD64_GARTAPERTUREBASE, aperture_alloc_saved >> 25);
		}
	}
	enable_gart_translations(gart_gatt_phys);
}

static int gart_sysdev_suspend(sys_device *, int) { return gart_suspend(); }
static int gart_sysdev_resume(sys_device *)
{
	gart_resume();
	return 0;
}

static sysdev_class gart_sysdev_class = {
	.name = "gart",
	.suspend = gart_sysdev_suspend,
	.resume = gart_sysdev_resume,
};

// Registered only in alloc_gatt, so the suspend and resume hooks are in place just when the table
// is this code's own.
static sys_device device_gart = {
	.id = 0,
	.cls = &gart_sysdev_class,
};

// The IOMMU's own table over the whole aperture, when no AGP driver made one.
static u32 *alloc_gatt(u32 aper_size)
{
	unsigned int gatt_order = 0;
	// One 4-byte entry for each aperture page: 64 MB is 16384 entries or 64 KB, which gives order
	// 4.
	while ((PAGE_SIZE << gatt_order) < (aper_size >> PAGE_SHIFT) * 4)
		gatt_order++;
	auto *gatt = (u32 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, gatt_order);
	if (!gatt)
		panic("Cannot allocate GATT table");
	// Uncacheable, so that an entry written by a CPU reaches memory, where the GART looks it up,
	// and does not linger in a cache.
	if (_set_memory_uc((unsigned long)gatt, 1 << gatt_order))
		panic("Could not set GART PTEs to uncacheable pages");
	if (sysdev_class_register(&gart_sysdev_class) || sysdev_register(&device_gart))
		panic("Could not register gart_sysdev -- would corrupt data on next suspend");
	return gatt;
}

extern "C" int gart_iommu_init(void)
{
	if (cache_k8_northbridges() < 0 || num_k8_northbridges == 0)
		return 0;
	// With an AGP bridge the aperture and its table are the AGP driver's,
	// which keeps the lower half for itself.
	agp_bridge_summary info;
	if (!no_agp && (agp_amd64_init() < 0 || agp_copy_info(agp_bridge, &info) < 0))
		no_agp = 1;
	bool above_4g = max_pfn > (1UL << (32 - PAGE_SHIFT));
	u32 aper_base = 0, aper_size = 0;
	bool use = !no_iommu && (force_iommu || above_4g) && gart_iommu_aperture;
	if (use && !no_agp) {
		aper_base = (u32)info.aper_base;
		aper_size = (u32)(info.aper_size << 20);
	} else if (use) {
		printk(KERN_INFO "PCI-DMA: Disabling AGP.\n");
		if (!read_aperture(&aper_base, &aper_size)) {
			printk(KERN_WARNING "PCI-DMA: More than 4GB of RAM and no IOMMU\nfalling back to iommu=soft.\n");
			use = false;
		}
	}
	// dma_ops and swiotlb are left alone, so the back end in force stays; 0 is returned because
	// doing without a GART is not an error.
	if (!use) {
		if (above_4g) {
			printk(KERN_WARNING "More than 4GB of memory but GART IOMMU not available.\n");
			printk(KERN_WARNING "falling back to iommu=soft.\n");
		}
		return 0;
	}
	u32 *gatt = agp_gatt_table;
	if (no_agp) {
		gatt = alloc_gatt(aper_size);
		k8_flush_garts();
		printk(KERN_INFO "PCI-DMA: aperture base @ %x size %u KB\n", aper_base, aper_size >> 10);
	}
	if (((u64)aper_base + aper_size) >> PAGE_SHIFT > max_pfn_mapped)
		init_memory_mapping(aper_base, aper_base + aper_size);
	printk(KERN_INFO "PCI-DMA: using GART IOMMU.\n");

	if (!iommu_size)
		iommu_size = no_agp ? aper_size : aper_size / 2;
	// Brings the end down to a 2 MB line: 65 MB at 0xd0000000 becomes 64 MB. A size that would
	// shrink to nothing is kept.
	unsigned long end = (aper_base + iommu_size) & ~((2UL << 20) - 1);
	if (end > aper_base)
		iommu_size = end - aper_base;
	if (iommu_size < 64UL << 20)
		printk(KERN_WARNING "PCI-DMA: Warning: Small IOMMU %luMB. Consider increasing the AGP aperture in BIOS\n",
		       iommu_size >> 20);
	iommu_pages = iommu_size >> PAGE_SHIFT;
	unsigned int bitmap_order = 0;
	while ((PAGE_SIZE << bitmap_order) < iommu_pages / 8)
		bitmap_order++;
	iommu_gart_bitmap = (unsigned long *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, bitmap_order);
	if (!iommu_gart_bitmap)
		panic("Cannot allocate iommu bitmap\n");
	iommu_area_reserve(iommu_gart_bitmap, 0, GART_RESERVED_PAGES);
	printk(KERN_INFO "PCI-DMA: Reserving %luMB of IOMMU area in the AGP aperture\n", iommu_size >> 20);

	// A 128 MB aperture at 0xd0000000 with an iommu_size of 64 MB gives 0xd4000000 here; the table
	// pointer skips the 16384 slots below, so that slot 0 matches that address.
	iommu_bus_base = aper_base + aper_size - (u32)iommu_size;
	bad_dma_addr = iommu_bus_base;
	iommu_gatt_base = gatt + ((aper_size - iommu_size) >> PAGE_SHIFT);
	(void)set_memory_np((unsigned long)__va(iommu_bus_base), (int)iommu_pages);
	// Must follow the removal of the CPU mapping, or lines could be cached again, and must precede
	// enabling, or a late write-back could go out through the aperture.
	wbinvd_on_all_cpus();
	gart_gatt_phys = (u32)__pa(gatt);
	enable_gart_translations(gart_gatt_phys);

	unsigned long scratch = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
	if (!scratch)
		panic("Cannot allocate iommu scratch page");
	// Idle slots point at a zeroed page so that a stray device read, such as a bridge prefetch,
	// finds real memory.
	gart_unmapped_entry = gpte_encode(__pa(scratch));
	for (unsigned long i = GART_RESERVED_PAGES; i < iommu_pages; i++)
		iommu_gatt_base[i] = gart_unmapped_entry;
	k8_flush_garts();
	// Switched only now that bitmap, table and idle slots are ready for a first mapping.
	dma_ops = &gart_dma_ops;
	x86_platform.iommu_shutdown = gart_iommu_shutdown;
	swiotlb = 0;
	return 0;
}
