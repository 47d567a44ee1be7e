// Software bounce buffers. A device that cannot reach a buffer is handed a
// run of 2 KiB slabs from a pool in low memory instead; data is copied in
// towards the device and back out on unmap or sync. Each slab's count says
// how many free slabs follow it (itself included) up to the next used one or
// the end of its 128-slab segment, so a fit test is one comparison.
#include "asm/irqflags.h"
#include "asm/page.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/ctype.h"
#include "vorix/dma-mapping.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/iommu-helper.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/swiotlb.h"

// Maps pages and scatterlists for devices, handing back the buffer's own bus address when the
// device's mask covers it and bouncing is not forced, and a pool address otherwise. An init
// function must set up the pool before anything can bounce. map_single claims slabs and records
// what they shadow in io_tlb_orig_addr; sync_single and do_unmap_single find that record again
// from the address alone. io_tlb_lock covers the free counts and the search position, while data
// is copied outside it, because claimed slabs stay with their mapping until unmap.
#define SWIOTLB_FILE "lib/swiotlb"

int swiotlb_force;
char *swiotlb_start, *swiotlb_end;
unsigned long io_tlb_nslabs;
unsigned long io_tlb_overflow = 32 * 1024;
unsigned int *io_tlb_list;		/* under io_tlb_lock */
unsigned int io_tlb_index;		/* under io_tlb_lock */
// Holds one source address per slab, so a sync in the middle of a mapping finds its own. Zero in a
// mapping's first entry means there is nothing to copy back.
phys_addr_t *io_tlb_orig_addr;
void *io_tlb_overflow_buffer;
static int late_alloc;
static spinlock_t io_tlb_lock = __SPIN_LOCK_UNLOCKED(io_tlb_lock);

// Rounds up to whole segments, so 1000 becomes 1024. With a partial last segment, the counts from
// init_list would run past the pool.
static unsigned long slabs_for(unsigned long n) { return ALIGN(n, (unsigned long)IO_TLB_SEGSIZE); }

// Takes comma-separated settings in any order: "65536,force" sets the slab count and then the
// flag. The init functions use their default size only while the count is zero.
static int __init setup_io_tlb_npages(char *str)
{
	while (str && *str) {
		if (isdigit((unsigned char)*str))
			io_tlb_nslabs = slabs_for(simple_strtoul(str, &str, 0));
		if (!strncmp(str, "force", 5))
			swiotlb_force = 1;
		if (!strncmp(str, "nslabs", 6)) {
			char *p = str + 6, *end;
			if (*p == '=')
				p++;
			unsigned long n = simple_strtoul(p, &end, 0);
			if (end != p && n)
				io_tlb_nslabs = slabs_for(n);
		}
		if (!strncmp(str, "overflow", 8)) {
			char *p = str + 8, *end;
			if (*p == '=')
				p++;
			unsigned long n = simple_strtoul(p, &end, 0);
			if (end != p && n)
				io_tlb_overflow = n;
		}
		str += strcspn(str, ",");
		if (*str == ',')
			str++;
	}
	return 1;
}
early_param("swiotlb", setup_io_tlb_npages);

static phys_addr_t swiotlb_virt_to_bus(const void *addr) { return __pa(addr); }
static unsigned long pool_bytes(void) { return io_tlb_nslabs << IO_TLB_SHIFT; }

static const char *drv_name(device *dev) { return dev ? dev_driver_string(dev) : ""; }
static const char *devname(device *dev) { return dev ? dev_name(dev) : ""; }

static void init_list(void)
{
	// Each entry starts as the distance to its segment's end: slab 0 gets 128, slab 127 gets 1 and
	// slab 128 gets 128 again. No count reaches across a segment, so no mapping can either, and
	// none can exceed 128 slabs, or 256 KiB.
	for (unsigned long i = 0; i < io_tlb_nslabs; i++)
		io_tlb_list[i] = IO_TLB_SEGSIZE - (unsigned int)(i % IO_TLB_SEGSIZE);
	io_tlb_index = 0;
}

extern "C" void swiotlb_print_info(void)
{
	unsigned long bytes = pool_bytes();
	printk(KERN_INFO "DMA: Placing %luMB software IO TLB between %p - %p\n", bytes >> 20, swiotlb_start,
	       swiotlb_end);
	printk(KERN_INFO "DMA: software IO TLB at phys %#llx - %#llx\n",
	       (unsigned long long)swiotlb_virt_to_bus(swiotlb_start),
	       (unsigned long long)swiotlb_virt_to_bus(swiotlb_end));
}

extern "C" void __init swiotlb_init_early(size_t default_size, int verbose)
{
	if (!io_tlb_nslabs)
		io_tlb_nslabs = slabs_for(default_size >> IO_TLB_SHIFT);
	unsigned long bytes = pool_bytes();
	swiotlb_start = (char *)alloc_bootmem_low_pages(bytes);
	if (!swiotlb_start)
		panic("DMA: Cannot allocate SWIOTLB buffer");
	swiotlb_end = swiotlb_start + bytes;
	// The bookkeeping stays out of the low memory the pool competes for.
	io_tlb_list = (unsigned int *)__alloc_bootmem(io_tlb_nslabs * sizeof(unsigned int), SMP_CACHE_BYTES,
						      __pa(MAX_DMA_ADDRESS));
	io_tlb_orig_addr = (phys_addr_t *)__alloc_bootmem(io_tlb_nslabs * sizeof(phys_addr_t), SMP_CACHE_BYTES,
							  __pa(MAX_DMA_ADDRESS));
	init_list();
	io_tlb_overflow_buffer = alloc_bootmem_low(io_tlb_overflow);
	if (!io_tlb_overflow_buffer)
		panic("DMA: Cannot allocate SWIOTLB overflow buffer!\n");
	if (verbose)
		swiotlb_print_info();
}

extern "C" void __init swiotlb_init(int verbose) { swiotlb_init_early(IO_TLB_DEFAULT_SIZE, verbose); }

extern "C" int swiotlb_init_late(size_t default_size)
{
	unsigned long req_nslabs = io_tlb_nslabs;
	if (!io_tlb_nslabs)
		io_tlb_nslabs = slabs_for(default_size >> IO_TLB_SHIFT);
	// Whole pages of the order asked for, fewer if memory is short.
	unsigned int order = get_order(pool_bytes());
	// With 4 KiB pages a page holds two slabs, so order 14 gives 32768 slabs, or 64 MiB. The count
	// may grow here, as get_order rounds up to a power of two.
	io_tlb_nslabs = 2UL << order;
	unsigned long start = 0;
	while ((2UL << order) > IO_TLB_MIN_SLABS) {
		start = __get_free_pages(GFP_DMA | __GFP_NOWARN, order);
		if (start)
			break;
		order--;
	}
	if (!start)
		goto cleanup1;
	if (order != get_order(pool_bytes())) {
		printk(KERN_WARNING "DMA: Warning: only able to allocate %ld MB for software IO TLB\n",
		       (long)((PAGE_SIZE << order) >> 20));
		// The count must match what was really allocated, because swiotlb_free derives the page
		// order from it.
		io_tlb_nslabs = 2UL << order;
	}
	swiotlb_start = (char *)start;
	swiotlb_end = swiotlb_start + pool_bytes();
	memset(swiotlb_start, 0, pool_bytes());

	io_tlb_list = (unsigned int *)__get_free_pages(GFP_KERNEL, get_order(io_tlb_nslabs * sizeof(unsigned int)));
	if (!io_tlb_list)
		goto cleanup2;
	init_list();
	io_tlb_orig_addr = (phys_addr_t *)__get_free_pages(GFP_KERNEL,
							   get_order(io_tlb_nslabs * sizeof(phys_addr_t)));
	if (!io_tlb_orig_addr)
		goto cleanup3;
	memset(io_tlb_orig_addr, 0, io_tlb_nslabs * sizeof(phys_addr_t));
	io_tlb_overflow_buffer = (void *)__get_free_pages(GFP_DMA, get_order(io_tlb_overflow));
	if (!io_tlb_overflow_buffer)
		goto cleanup4;
	swiotlb_print_info();
	late_alloc = 1;
	return 0;

cleanup4:
	free_pages((unsigned long)io_tlb_orig_addr, get_order(io_tlb_nslabs * sizeof(phys_addr_t)));
	io_tlb_orig_addr = nullptr;
cleanup3:
	free_pages((unsigned long)io_tlb_list, get_order(io_tlb_nslabs * sizeof(unsigned int)));
	io_tlb_list = nullptr;
cleanup2:
	free_pages((unsigned long)swiotlb_start, order);
	swiotlb_start = swiotlb_end = nullptr;
cleanup1:
	io_tlb_nslabs = req_nslabs;
	return -ENOMEM;
}

extern "C" void swiotlb_free(void)
{
	// Both init functions allocate the overflow buffer last, so null here means that no pool was
	// completed or that it has already been freed.
	if (!io_tlb_overflow_buffer)
		return;
	if (late_alloc) {
		free_pages((unsigned long)io_tlb_overflow_buffer, get_order(io_tlb_overflow));
		free_pages((unsigned long)io_tlb_orig_addr, get_order(io_tlb_nslabs * sizeof(phys_addr_t)));
		free_pages((unsigned long)io_tlb_list, get_order(io_tlb_nslabs * sizeof(unsigned int)));
		free_pages((unsigned long)swiotlb_start, get_order(pool_bytes()));
	} else {
		free_bootmem_late(__pa(io_tlb_overflow_buffer), io_tlb_overflow);
		free_bootmem_late(__pa(io_tlb_orig_addr), io_tlb_nslabs * sizeof(phys_addr_t));
		free_bootmem_late(__pa(io_tlb_list), io_tlb_nslabs * sizeof(unsigned int));
		free_bootmem_late(__pa(swiotlb_start), pool_bytes());
	}
	io_tlb_overflow_buffer = nullptr;
	io_tlb_orig_addr = nullptr;
	io_tlb_list = nullptr;
	swiotlb_start = swiotlb_end = nullptr;
}

// The end is exclusive. Without a pool the answer is false, which turns unmap and sync calls into
// no-ops.
extern "C" int is_swiotlb_buffer(phys_addr_t paddr)
{
	return swiotlb_start && paddr >= __pa(swiotlb_start) && paddr < __pa(swiotlb_end);
}

// Any direction but DMA_TO_DEVICE copies back to the original, so callers first turn
// DMA_BIDIRECTIONAL into the one they need. Despite its name, dma_addr is a virtual pointer.
extern "C" void swiotlb_bounce(phys_addr_t phys, char *dma_addr, size_t size, dma_data_direction dir)
{
	if (dir == DMA_TO_DEVICE)
		memcpy(dma_addr, __va(phys), size);
	else
		memcpy(__va(phys), dma_addr, size);
}

// Slabs for a mapping of size bytes shadowing phys, or null when the pool
// has no run that fits within the device's segment boundary.
static char *map_single(device *hwdev, phys_addr_t phys, size_t size, dma_data_direction dir)
{
	unsigned long mask = hwdev && hwdev->dma_parms ? hwdev->dma_parms->segment_boundary_mask : 0xffffffffUL;
	phys_addr_t start_bus = swiotlb_virt_to_bus(swiotlb_start);
	unsigned long offset_slots = ((start_bus & mask) + IO_TLB_SLAB - 1) >> IO_TLB_SHIFT;
	// Boundary window size in slabs: a mask of 0xffffffff gives 2^32 / 2048 = 2097152. With a mask
	// of all ones, mask + 1 wraps to zero, so the size comes from a shift instead.
	unsigned long max_slots = mask + 1 ? (mask + IO_TLB_SLAB) >> IO_TLB_SHIFT : 1UL << (64 - IO_TLB_SHIFT);

	BUG_ON(!size);
	// Rounds up, so 5000 bytes take 3 slabs.
	unsigned int nslots = (unsigned int)((size + IO_TLB_SLAB - 1) >> IO_TLB_SHIFT);
	// Large mappings start on page boundaries more often.
	unsigned int stride = size > PAGE_SIZE ? 2 : 1;

	unsigned long flags;
	spin_lock_irqsave(&io_tlb_lock, flags);
	// The search resumes where the last mapping ended. Aligning can push index to the end of the
	// pool, hence the wrap to zero.
	unsigned long index = ALIGN((unsigned long)io_tlb_index, (unsigned long)stride);
	if (index >= io_tlb_nslabs)
		index = 0;
	unsigned long wrap = index;
	for (;;) {
		if (!iommu_is_span_boundary((unsigned int)index, nslots, offset_slots, max_slots) &&
		    io_tlb_list[index] >= nslots)
			break;
		index += stride;
		if (index >= io_tlb_nslabs)
			index = 0;
		// Back at the starting slab, every candidate has been tried. The stride divides the slab
		// count, so index is sure to land on wrap again.
		if (index == wrap) {
			spin_unlock_irqrestore(&io_tlb_lock, flags);
			return nullptr;
		}
	}
	for (unsigned long i = index; i < index + nslots; i++)
		io_tlb_list[i] = 0;
	// The free run before the mapping now ends at it.
	unsigned long seg = index - index % IO_TLB_SEGSIZE;
	unsigned int count = 0;
	// Taking slabs 10 to 12 of a fresh segment leaves slab 9 with 1, slab 8 with 2 and slab 0 with
	// 10. The walk stops at the segment start or at a used slab, since counts before that do not
	// change.
	for (unsigned long i = index; i > seg && io_tlb_list[i - 1]; i--)
		io_tlb_list[i - 1] = ++count;
	io_tlb_index = index + nslots < io_tlb_nslabs ? (unsigned int)(index + nslots) : 0;
	spin_unlock_irqrestore(&io_tlb_lock, flags);

	char *dma_addr = swiotlb_start + (index << IO_TLB_SHIFT);
	// Written after the lock is dropped, as the zeroed counts already keep other mappings off
	// these slabs.
	for (unsigned int i = 0; i < nslots; i++)
		io_tlb_orig_addr[index + i] = phys + ((phys_addr_t)i << IO_TLB_SHIFT);
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(phys, dma_addr, size, DMA_TO_DEVICE);
	return dma_addr;
}

// Copies data back if the direction calls for it, then frees the slabs. size must be the mapped
// size, since the slab count is worked out from it and not stored.
static void do_unmap_single(device *, char *dma_addr, size_t size, dma_data_direction dir)
{
	unsigned int nslots = (unsigned int)((size + IO_TLB_SLAB - 1) >> IO_TLB_SHIFT);
	unsigned long index = (unsigned long)(dma_addr - swiotlb_start) >> IO_TLB_SHIFT;
	phys_addr_t phys = io_tlb_orig_addr[index];
	// The copy has to come before the counts are restored, or a new mapping could overwrite the
	// slabs first.
	if (phys && (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
		swiotlb_bounce(phys, dma_addr, size, DMA_FROM_DEVICE);

	unsigned long flags;
	spin_lock_irqsave(&io_tlb_lock, flags);
	unsigned long seg_end = ALIGN(index + 1, (unsigned long)IO_TLB_SEGSIZE);
	// Starts from the free run just after the mapping, unless the mapping ends its segment.
	// Freeing slabs 10 to 12 while slab 13 holds 115 gives 116, 117 and 118 to slabs 12, 11 and
	// 10; the second loop then carries on through the free slabs before them, up to 128 at slab 0.
	unsigned int count = index + nslots < seg_end ? io_tlb_list[index + nslots] : 0;
	for (unsigned long i = index + nslots; i > index; i--)
		io_tlb_list[i - 1] = ++count;
	unsigned long seg = index - index % IO_TLB_SEGSIZE;
	for (unsigned long i = index; i > seg && io_tlb_list[i - 1]; i--)
		io_tlb_list[i - 1] = ++count;
	spin_unlock_irqrestore(&io_tlb_lock, flags);
}

static void sync_single(char *dma_addr, size_t size, dma_data_direction dir, int target)
{
	unsigned long index = (unsigned long)(dma_addr - swiotlb_start) >> IO_TLB_SHIFT;
	// For an address 2304 bytes into the pool, index is 1 and the low bits add 256, so a sync may
	// start anywhere within a slab.
	phys_addr_t phys = io_tlb_orig_addr[index] + ((unsigned long)dma_addr & (IO_TLB_SLAB - 1));
	switch (target) {
	case SYNC_FOR_CPU:
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(phys, dma_addr, size, DMA_FROM_DEVICE);
		else
			BUG_ON(dir != DMA_TO_DEVICE);
		break;
	case SYNC_FOR_DEVICE:
		if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(phys, dma_addr, size, DMA_TO_DEVICE);
		else
			BUG_ON(dir != DMA_FROM_DEVICE);
		break;
	default:
		BUG();
	}
}

// Returns if do_panic is zero or the transfer fits the overflow buffer. Otherwise the device would
// run past that buffer, so it panics with a message that matches the direction.
extern "C" void swiotlb_full(device *dev, size_t size, dma_data_direction dir, int do_panic)
{
	printk(KERN_ERR "%s %s: DMA: Out of SW-IOMMU space for %zu bytes.", drv_name(dev), devname(dev), size);
	if (!do_panic || size <= io_tlb_overflow)
		return;
	if (dir == DMA_BIDIRECTIONAL)
		panic("DMA: Random memory could be DMA accessed\n");
	if (dir == DMA_FROM_DEVICE)
		panic("DMA: Random memory could be DMA written\n");
	if (dir == DMA_TO_DEVICE)
		panic("DMA: Random memory could be DMA read\n");
}

// Tests the last byte of the range, not the first. A null device or one without a mask counts as
// unable to reach anything.
static bool dma_capable(device *dev, dma_addr_t addr, size_t size)
{
	return dev && dev->dma_mask && addr + size - 1 <= *dev->dma_mask;
}

extern "C" dma_addr_t swiotlb_map_page(device *dev, page *page, unsigned long offset, size_t size,
				       dma_data_direction dir, dma_attrs *)
{
	BUG_ON(dir == DMA_NONE);
	phys_addr_t phys = PFN_PHYS(page_to_pfn(page)) + offset;
	if (dma_capable(dev, phys, size) && !swiotlb_force)
		return phys;
	char *map = map_single(dev, phys, size, dir);
	if (!map) {
		swiotlb_full(dev, size, dir, 1);
		// The caller gets a real bus address even on failure, and swiotlb_dma_mapping_error
		// recognizes it by comparing with this buffer.
		map = (char *)io_tlb_overflow_buffer;
	}
	dma_addr_t dev_addr = swiotlb_virt_to_bus(map);
	if (!dma_capable(dev, dev_addr, size))
		panic("map_single: bounce buffer is not DMA'ble");
	return dev_addr;
}

// Gives null when the device was handed the original buffer or the overflow one; unmap and sync
// then have nothing to do.
static char *pool_addr(dma_addr_t dev_addr)
{
	return is_swiotlb_buffer(dev_addr) ? (char *)__va(dev_addr) : nullptr;
}

extern "C" void swiotlb_unmap_page(device *dev, dma_addr_t dev_addr, size_t size, dma_data_direction dir,
				   dma_attrs *)
{
	BUG_ON(dir == DMA_NONE);
	if (char *p = pool_addr(dev_addr))
		do_unmap_single(dev, p, size, dir);
}

extern "C" void swiotlb_unmap_sg_attrs(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir,
				       dma_attrs *attrs)
{
	BUG_ON(dir == DMA_NONE);
	sg_entry *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i)
		swiotlb_unmap_page(dev, sg->dma_addr, sg->dma_len, dir, attrs);
}

extern "C" int swiotlb_map_sg_attrs(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir,
				    dma_attrs *attrs)
{
	BUG_ON(dir == DMA_NONE);
	sg_entry *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i) {
		phys_addr_t phys = PFN_PHYS(page_to_pfn(sg_page(sg))) + sg->offset;
		dma_addr_t addr = phys;
		if (swiotlb_force || !dma_capable(dev, phys, sg->length)) {
			char *map = map_single(dev, phys, sg->length, dir);
			if (!map) {
				// No panic here, because the caller learns of the failure from the return value of
				// 0. The i entries already mapped are released first.
				swiotlb_full(dev, sg->length, dir, 0);
				swiotlb_unmap_sg_attrs(dev, sgl, i, dir, attrs);
				sgl[0].dma_len = 0;
				return 0;
			}
			addr = swiotlb_virt_to_bus(map);
		}
		sg->dma_addr = addr;
		sg->dma_len = sg->length;
	}
	return nelems;
}

extern "C" int swiotlb_map_sg(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir)
{
	return swiotlb_map_sg_attrs(dev, sgl, nelems, dir, nullptr);
}

extern "C" void swiotlb_unmap_sg(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir)
{
	swiotlb_unmap_sg_attrs(dev, sgl, nelems, dir, nullptr);
}

static void sync_single_common(dma_addr_t dev_addr, size_t size, dma_data_direction dir, int target)
{
	BUG_ON(dir == DMA_NONE);
	if (char *p = pool_addr(dev_addr))
		sync_single(p, size, dir, target);
}

extern "C" void swiotlb_sync_single_for_cpu(device *, dma_addr_t dev_addr, size_t size, dma_data_direction dir)
{
	sync_single_common(dev_addr, size, dir, SYNC_FOR_CPU);
}

extern "C" void swiotlb_sync_single_for_device(device *, dma_addr_t dev_addr, size_t size,
					       dma_data_direction dir)
{
	sync_single_common(dev_addr, size, dir, SYNC_FOR_DEVICE);
}

extern "C" void swiotlb_sync_single_range_for_cpu(device *, dma_addr_t dev_addr, unsigned long offset,
						  size_t size, dma_data_direction dir)
{
	// Adding the offset works because sync_single looks up the slab that holds the address, not
	// the first slab of the mapping.
	sync_single_common(dev_addr + offset, size, dir, SYNC_FOR_CPU);
}

extern "C" void swiotlb_sync_single_range_for_device(device *, dma_addr_t dev_addr, unsigned long offset,
						     size_t size, dma_data_direction dir)
{
	sync_single_common(dev_addr + offset, size, dir, SYNC_FOR_DEVICE);
}

extern "C" void swiotlb_sync_sg_for_cpu(device *, sg_entry *sgl, int nelems, dma_data_direction dir)
{
	sg_entry *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i)
		sync_single_common(sg->dma_addr, sg->dma_len, dir, SYNC_FOR_CPU);
}

extern "C" void swiotlb_sync_sg_for_device(device *, sg_entry *sgl, int nelems, dma_data_direction dir)
{
	sg_entry *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i)
		sync_single_common(sg->dma_addr, sg->dma_len, dir, SYNC_FOR_DEVICE);
}

extern "C" void *swiotlb_alloc_coherent(device *hwdev, size_t size, dma_addr_t *dma_handle, gfp_t flags)
{
	unsigned int order = get_order(size);
	u64 limit = hwdev && hwdev->coherent_dma_mask ? hwdev->coherent_dma_mask : DMA_BIT_MASK(32);
	void *ret = (void *)__get_free_pages(flags, order);
	// Pages that end above the coherent limit are given back, and the pool is tried instead.
	if (ret && swiotlb_virt_to_bus(ret) + size - 1 > limit) {
		free_pages((unsigned long)ret, order);
		ret = nullptr;
	}
	if (!ret) {
		// Nothing to copy: the shadowed address is none.
		ret = map_single(hwdev, 0, size, DMA_FROM_DEVICE);
		if (!ret)
			return nullptr;
	}
	memset(ret, 0, size);
	dma_addr_t dev_addr = swiotlb_virt_to_bus(ret);
	// Only pool memory can fail here, as pages from the allocator passed the same test above; that
	// is why do_unmap_single does the cleanup. DMA_TO_DEVICE keeps it from copying back.
	if (dev_addr + size - 1 > limit) {
		printk(KERN_ERR "%s %s: DMA: hwdev DMA mask = 0x%016Lx, dev_addr = 0x%016Lx\n", drv_name(hwdev),
		       devname(hwdev), (unsigned long long)limit, (unsigned long long)dev_addr);
		do_unmap_single(hwdev, (char *)ret, size, DMA_TO_DEVICE);
		return nullptr;
	}
	*dma_handle = dev_addr;
	return ret;
}

extern "C" void swiotlb_free_coherent(device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr)
{
	WARN_ON_AT(irqs_disabled(), SWIOTLB_FILE, 630);
	if (!is_swiotlb_buffer(dev_addr))
		free_pages((unsigned long)vaddr, get_order(size));
	else
		do_unmap_single(hwdev, (char *)vaddr, size, DMA_TO_DEVICE);
}

extern "C" int swiotlb_dma_mapping_error(device *, dma_addr_t dma_addr)
{
	return dma_addr == swiotlb_virt_to_bus(io_tlb_overflow_buffer);
}

extern "C" int swiotlb_dma_supported(device *, u64 mask)
{
	// The pool's last byte must be reachable, since a mapping may land anywhere in the pool.
	return swiotlb_virt_to_bus(swiotlb_end - 1) <= mask;
}
