// The boot-time allocator: first fit over a per-node bitmap of page frames,
// with a hint where the last allocation ended, packing consecutive small
// allocations into the same page. At the end of memory start-up every page
// still free goes to the page allocator and the bitmap with it.
#include "vorix/bootmem.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Keeps one bit per page frame of each node, where a set bit means reserved. A node starts with
// all bits set through init_bootmem_node or init_bootmem; its usable RAM is then freed, special
// ranges are reserved, and allocations take what is left. The public calls turn byte addresses
// into frame numbers, and the core functions turn those into bit indices relative to the node's
// first frame. The node list is sorted by first frame, and both marking and searching depend on
// that. Once free_all_bootmem_core has run for a node, its map pointer is null and it serves
// nothing more.
#define BOOTMEM_FILE "mm/bootmem.cc"

extern "C" {
unsigned long min_low_pfn;
bootmem_data_t bootmem_node_data[MAX_NUMNODES];
}

static list_head bdata_list = LIST_HEAD_INIT(bdata_list);
// Stays 0 unless bootmem_debug is on the command line; calls made before that is parsed print
// nothing.
static int bootmem_debug;

static int __init bootmem_debug_setup(char *buf)
{
	bootmem_debug = 1;
	return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

#define bdebug(name, fmt, ...)                                                              \
	do {                                                                                \
		if (unlikely(bootmem_debug))                                                \
			printk(KERN_INFO "bootmem::%s " fmt "\n", name, ##__VA_ARGS__);     \
	} while (0)

// The node number is the position in bootmem_node_data, so the pointer must be to an element of
// that array.
static ptrdiff_t bdata_nid(const bootmem_data_t *bdata) { return bdata - bootmem_node_data; }

static bootmem_data_t *pgdat_bdata(pglist_data *pgdat) { return &bootmem_node_data[pgdat->node_id]; }

static unsigned long bootmap_bytes(unsigned long pages)
{
	// One bit per frame, rounded up to whole longs because the map is scanned a word at a time:
	// with 8-byte longs, 100 frames need 13 bytes and get 16.
	unsigned long bytes = (pages + 7) / 8;
	return ALIGN(bytes, sizeof(long));
}

extern "C" unsigned long bootmem_bootmap_pages(unsigned long pages)
{
	// Whole pages for the map: with 4096-byte pages, 32768 frames fit in one page and 32769 need
	// two.
	return ALIGN(bootmap_bytes(pages), PAGE_SIZE) >> PAGE_SHIFT;
}

static void __init link_bootmem(bootmem_data_t *bdata)
{
	list_head *iter;
	for (iter = bdata_list.next; iter != &bdata_list; iter = iter->next) {
		bootmem_data_t *ent = container_of(iter, bootmem_data_t, list);
		// Stops at the first node that starts higher and inserts before it. If none does, iter is
		// the list head and the entry goes to the end.
		if (bdata->node_min_pfn < ent->node_min_pfn)
			break;
	}
	list_add_tail(&bdata->list, iter);
}

static unsigned long __init init_bootmem_core(bootmem_data_t *bdata, unsigned long mapstart,
					      unsigned long start, unsigned long end)
{
	// May narrow the range to what the memory model can describe, so start and end must be read
	// after this call.
	mminit_validate_memmodel_limits(&start, &end);
	// The map lives in the RAM it describes, but its own frames get no special mark. If RAM is
	// later freed over them, they must be reserved again, or they would be handed out as free
	// memory.
	bdata->node_bootmem_map = __va(PFN_PHYS(mapstart));
	bdata->node_min_pfn = start;
	bdata->node_low_pfn = end;
	link_bootmem(bdata);

	// Everything is reserved until the architecture frees its RAM.
	unsigned long mapsize = bootmap_bytes(end - start);
	// The spare bits past the last frame are set too, and stay set. free_all_bootmem_core relies
	// on this to leave out frames beyond the end.
	memset(bdata->node_bootmem_map, 0xff, mapsize);

	bdebug("init_bootmem_core", "nid=%td start=%lx map=%lx end=%lx mapsize=%lx", bdata_nid(bdata),
	       start, mapstart, end, mapsize);
	return mapsize;
}

extern "C" unsigned long __init init_bootmem_node(pglist_data *pgdat, unsigned long freepfn,
						  unsigned long startpfn, unsigned long endpfn)
{
	pgdat->bdata = pgdat_bdata(pgdat);
	return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

extern "C" unsigned long __init init_bootmem(unsigned long start, unsigned long pages)
{
	// The second argument serves as the end frame: node 0 covers frames 0 up to it, and start is
	// just where the map is placed.
	max_low_pfn = pages;
	min_low_pfn = start;
	return init_bootmem_core(&bootmem_node_data[0], start, 0, pages);
}

static unsigned long *bdata_map(const bootmem_data_t *bdata)
{
	return (unsigned long *)bdata->node_bootmem_map;
}

static void __init __free(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx)
{
	bdebug("__free", "nid=%td start=%lx end=%lx", bdata_nid(bdata), sidx + bdata->node_min_pfn,
	       eidx + bdata->node_min_pfn);

	// Pulls the hint back to the freed range, so that the next search does not begin beyond it.
	if (bdata->hint_idx > sidx)
		bdata->hint_idx = sidx;
	for (unsigned long idx = sidx; idx < eidx; idx++)
		BUG_ON(!__test_and_clear_bit(idx, bdata_map(bdata)));
}

static int __init __reserve(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx, int flags)
{
	// An exclusive request fails on a frame already taken; otherwise reserving a frame twice is
	// accepted, and overlapping reservations simply merge.
	bool exclusive = flags & BOOTMEM_EXCLUSIVE;

	bdebug("__reserve", "nid=%td start=%lx end=%lx flags=%x", bdata_nid(bdata),
	       sidx + bdata->node_min_pfn, eidx + bdata->node_min_pfn, flags);

	for (unsigned long idx = sidx; idx < eidx; idx++) {
		if (!__test_and_set_bit(idx, bdata_map(bdata)))
			continue;
		if (exclusive) {
			// Undoes just what this call set. For frames 10 to 14 with 12 taken, 10 and 11 are
			// freed again and 12 keeps its earlier reservation.
			__free(bdata, sidx, idx);
			return -EBUSY;
		}
		bdebug("__reserve", "silent double reserve of PFN %lx", idx + bdata->node_min_pfn);
	}
	return 0;
}

static int __init mark_bootmem_node(bootmem_data_t *bdata, unsigned long start, unsigned long end,
				    int reserve, int flags)
{
	bdebug("mark_bootmem_node", "nid=%td start=%lx end=%lx reserve=%d flags=%x", bdata_nid(bdata),
	       start, end, reserve, flags);

	// The range must lie wholly inside a node that still has its map; mark_bootmem cuts ranges to
	// fit before it calls this.
	BUG_ON(!bdata->node_bootmem_map);
	BUG_ON(start < bdata->node_min_pfn);
	BUG_ON(end > bdata->node_low_pfn);

	unsigned long sidx = start - bdata->node_min_pfn;
	unsigned long eidx = end - bdata->node_min_pfn;
	if (reserve)
		return __reserve(bdata, sidx, eidx, flags);
	__free(bdata, sidx, eidx);
	return 0;
}

static int __init mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags)
{
	// Nothing to mark; such a range may sit right at a node's end.
	if (start >= end)
		return 0;

	unsigned long pos = start;
	for (list_head *iter = bdata_list.next; iter != &bdata_list; iter = iter->next) {
		bootmem_data_t *bdata = container_of(iter, bootmem_data_t, list);
		if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
			// A hole between nodes inside the range.
			BUG_ON(pos != start);
			continue;
		}

		// Splits the range at node ends: frames 50 to 150 over nodes 0 to 100 and 100 to 200 are
		// marked as 50 to 100 and then 100 to 150.
		unsigned long max = min(bdata->node_low_pfn, end);
		int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
		if (reserve && err) {
			// The failing node has undone its own part, so only the frames marked in earlier nodes
			// are freed here. If the first node failed, the range is empty and nothing happens.
			mark_bootmem(start, pos, 0, 0);
			return err;
		}
		if (max == end)
			return 0;
		pos = bdata->node_low_pfn;
	}
	// Reached when no node holds the start or the range runs past the last node.
	BUG();
}

extern "C" void __init free_bootmem_node(pglist_data *pgdat, unsigned long physaddr, unsigned long size)
{
	// Freeing rounds inwards so that a page partly in use is kept. With 4096-byte pages, 0x1800 to
	// 0x3800 frees frame 2 alone.
	unsigned long start = PFN_UP(physaddr);
	unsigned long end = PFN_DOWN(physaddr + size);
	if (start < end)
		mark_bootmem_node(pgdat_bdata(pgdat), start, end, 0, 0);
}

extern "C" void __init free_bootmem(unsigned long addr, unsigned long size)
{
	mark_bootmem(PFN_UP(addr), PFN_DOWN(addr + size), 0, 0);
}

extern "C" int __init reserve_bootmem_node(pglist_data *pgdat, unsigned long physaddr,
					   unsigned long size, int flags)
{
	// Reserving rounds outwards so that each touched page is covered: 0x1800 to 0x3800 takes
	// frames 1, 2 and 3.
	return mark_bootmem_node(pgdat_bdata(pgdat), PFN_DOWN(physaddr), PFN_UP(physaddr + size), 1,
				 flags);
}

extern "C" int __init reserve_bootmem(unsigned long addr, unsigned long size, int flags)
{
	return mark_bootmem(PFN_DOWN(addr), PFN_UP(addr + size), 1, flags);
}

// Alignment works on absolute pfns and addresses, so that the result is
// aligned physically, not just relative to the node's start.
static unsigned long align_idx(const bootmem_data_t *bdata, unsigned long idx, unsigned long step)
{
	unsigned long base = bdata->node_min_pfn;
	// For a node starting at frame 3, index 2 and step 4: frame 5 rounds up to 8, which is index
	// 5. Rounding the index itself would give 4, which is frame 7.
	return ALIGN(base + idx, step) - base;
}

static unsigned long align_off(const bootmem_data_t *bdata, unsigned long off, unsigned long align)
{
	unsigned long base = PFN_PHYS(bdata->node_min_pfn);
	return ALIGN(base + off, align) - base;
}

static void *__init alloc_bootmem_core(bootmem_data_t *bdata, unsigned long size, unsigned long align,
				       unsigned long goal, unsigned long limit)
{
	bdebug("alloc_bootmem_core", "nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx",
	       bdata_nid(bdata), size, PFN_UP(size), align, goal, limit);

	// Caller errors, not shortages: a size of zero, an alignment that is not a power of two, or a
	// goal and size that can't fit below the limit.
	BUG_ON(!size);
	BUG_ON(align & (align - 1));
	BUG_ON(limit && goal + size > limit);

	// True for a node not yet set up and for one already handed to the page allocator.
	if (!bdata->node_bootmem_map)
		return nullptr;

	unsigned long min = bdata->node_min_pfn;
	unsigned long max = bdata->node_low_pfn;
	goal >>= PAGE_SHIFT;
	limit >>= PAGE_SHIFT;
	if (limit && max > limit)
		max = limit;
	if (max <= min)
		return nullptr;

	// Alignment in whole frames. Anything below a page shifts to 0 and is raised to 1; the finer
	// alignment is handled by align_off further down.
	unsigned long step = max_t(unsigned long, align >> PAGE_SHIFT, 1);
	// A goal outside this node is ignored and the search starts at the node's first frame, so a
	// goal is a wish and not a lower bound.
	unsigned long start = (goal && min < goal && goal < max) ? ALIGN(goal, step) : ALIGN(min, step);
	unsigned long sidx = start - bdata->node_min_pfn;
	unsigned long midx = max - bdata->node_min_pfn;

	// Start at the hint, coming back to the start once if that fails;
	// fallback is the start index plus one so that index 0 counts too.
	unsigned long fallback = 0;
	if (bdata->hint_idx > sidx) {
		fallback = sidx + 1;
		sidx = align_idx(bdata, bdata->hint_idx, step);
	}

	unsigned long *map = bdata_map(bdata);
	for (;;) {
		// Gives midx when no free frame is left, which the check below treats as out of room.
		sidx = find_next_zero_bit(map, midx, sidx);
		// Rounding up may land on a frame that is taken, so the whole range is still tested bit by
		// bit.
		sidx = align_idx(bdata, sidx, step);
		unsigned long eidx = sidx + PFN_UP(size);

		if (sidx >= midx || eidx > midx) {
			if (!fallback)
				return nullptr;
			sidx = align_idx(bdata, fallback - 1, step);
			// Cleared so that the second failure ends the search; without this the loop would not
			// stop.
			fallback = 0;
			continue;
		}

		bool busy = false;
		for (unsigned long i = sidx; i < eidx; i++) {
			if (test_bit(i, map)) {
				unsigned long next = align_idx(bdata, i, step);
				// Jumps past the busy frame. When it sits on an aligned index, rounding would give
				// the same index again and loop for ever, so a full step is added: with step 4 in
				// a node starting at frame 0, busy 6 leads to 8 and busy 8 to 12.
				sidx = next == i ? next + step : next;
				busy = true;
				break;
			}
		}
		if (busy)
			continue;

		// Share the page the previous allocation ended in when it is
		// the one just below and still reserved.
		unsigned long start_off;
		// Example with 4096-byte pages: the last allocation ended at 0x1200, so last_page is 1 and
		// the hint is 2. If index 2 is found, the new block starts at 0x1200, or at the next
		// aligned offset, instead of at 0x2000. It can't end later than planned, so the range
		// tested above still covers it.
		unsigned long last_page = PFN_DOWN(bdata->last_end_off);
		if ((bdata->last_end_off & (PAGE_SIZE - 1)) && last_page + 1 == sidx &&
		    test_bit(last_page, map))
			start_off = align_off(bdata, bdata->last_end_off, align);
		else
			start_off = PFN_PHYS(sidx);

		// True when the block begins in the shared page. That frame is already reserved, and an
		// exclusive reserve of it would fail, so the reservation starts one frame later.
		bool merge = PFN_DOWN(start_off) < sidx;
		unsigned long end_off = start_off + size;
		bdata->last_end_off = end_off;
		bdata->hint_idx = PFN_UP(end_off);

		// The frames were just found free, so a failure here means the map is corrupt. An empty
		// range, when the block fits in the shared page, is fine.
		BUG_ON(__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE));

		void *region = __va(PFN_PHYS(bdata->node_min_pfn) + start_off);
		// Callers get zeroed memory, matching the kzalloc path used once the object caches work.
		memset(region, 0, size);
		return region;
	}
}

// Once the object caches work, boot memory is the wrong source.
static void *__init alloc_arch_preferred_bootmem(unsigned long size)
{
	if (WARN_ON_ONCE_AT(slab_is_available(), BOOTMEM_FILE, __LINE__))
		return kzalloc(size, GFP_NOWAIT);
	return nullptr;
}

static void *__init ___alloc_bootmem_nopanic(unsigned long size, unsigned long align,
					     unsigned long goal, unsigned long limit)
{
	// From this point the alignment, goal and limit are not applied: the request is served by the
	// object caches with the size alone.
	if (slab_is_available())
		return alloc_arch_preferred_bootmem(size);

	for (;;) {
		for (list_head *iter = bdata_list.next; iter != &bdata_list; iter = iter->next) {
			bootmem_data_t *bdata = container_of(iter, bootmem_data_t, list);
			// Nodes that end at or below the goal can't meet it. They get their chance in the
			// second pass, where the goal is 0.
			if (goal && bdata->node_low_pfn <= PFN_DOWN(goal))
				continue;
			// The list is sorted, so all later nodes start beyond the limit as well.
			if (limit && bdata->node_min_pfn >= PFN_DOWN(limit))
				break;
			void *region = alloc_bootmem_core(bdata, size, align, goal, limit);
			if (region)
				return region;
		}
		if (!goal)
			return nullptr;
		// Drops the goal and tries once more over all nodes; the limit stays in force.
		goal = 0;
	}
}

static void *__init ___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
				     unsigned long limit)
{
	void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
	if (mem)
		return mem;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	// For callers that can't go on without the memory, so they need not check for null. The
	// nopanic variants return null instead.
	panic("Out of memory");
}

static void *__init ___alloc_bootmem_node(bootmem_data_t *bdata, unsigned long size,
					  unsigned long align, unsigned long goal, unsigned long limit)
{
	if (slab_is_available())
		return alloc_arch_preferred_bootmem(size);

	void *ptr = alloc_bootmem_core(bdata, size, align, goal, limit);
	if (ptr)
		return ptr;
	// The node is a preference: on failure all nodes are tried, and only then does the call panic.
	return ___alloc_bootmem(size, align, goal, limit);
}

extern "C" {
void *__init __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

void *__init __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, 0);
}

void *__init __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	// The limit holds through the retries too, so low memory running out ends in a panic and not
	// in a block above it.
	return ___alloc_bootmem(size, align, goal, BOOTMEM_LOW_MAX_ADDR);
}

void *__init __alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
				  unsigned long goal)
{
	return ___alloc_bootmem_node(pgdat_bdata(pgdat), size, align, goal, 0);
}

void *__init __alloc_bootmem_low_node(pglist_data *pgdat, unsigned long size, unsigned long align,
				      unsigned long goal)
{
	return ___alloc_bootmem_node(pgdat_bdata(pgdat), size, align, goal, BOOTMEM_LOW_MAX_ADDR);
}

void *__init __alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size,
					  unsigned long align, unsigned long goal)
{
	if (slab_is_available())
		return alloc_arch_preferred_bootmem(size);

	void *ptr = alloc_bootmem_core(pgdat_bdata(pgdat), size, align, goal, 0);
	if (ptr)
		return ptr;
	// Falls back to all nodes like the variant above, but a shortage comes back as null.
	return __alloc_bootmem_nopanic(size, align, goal);
}

void *__init alloc_bootmem_section(unsigned long size, unsigned long section_nr)
{
	unsigned long pfn = section_nr_to_pfn(section_nr);
	unsigned long goal = PFN_PHYS(pfn);
	unsigned long limit = PFN_PHYS(section_nr_to_pfn(section_nr + 1));
	bootmem_data_t *bdata = &bootmem_node_data[early_pfn_to_nid(pfn)];
	// A node ending below the section would serve memory outside it.
	if (bdata->node_low_pfn <= pfn)
		return nullptr;
	// Goal and limit fence the block into the section, and there is no retry on other nodes. A
	// full section gives null, which the caller must handle.
	return alloc_bootmem_core(bdata, size, SMP_CACHE_BYTES, goal, limit);
}
}

static unsigned long __init free_all_bootmem_core(bootmem_data_t *bdata)
{
	if (!bdata->node_bootmem_map)
		return 0;

	unsigned long start = bdata->node_min_pfn;
	unsigned long end = bdata->node_low_pfn;
	// The 64-frame blocks freed below must start on a multiple of their size. If the node does not
	// start on such a frame, no word does, and its pages go one at a time.
	bool aligned = !(start & (BITS_PER_LONG - 1));
	unsigned long *map = bdata_map(bdata);
	unsigned long count = 0;

	bdebug("free_all_bootmem_core", "nid=%td start=%lx end=%lx aligned=%d", bdata_nid(bdata), start,
	       end, aligned);

	for (; start < end; start += BITS_PER_LONG) {
		unsigned long idx = start - bdata->node_min_pfn;
		// Inverted, so a set bit now means a free frame.
		unsigned long vec = ~map[idx / BITS_PER_LONG];

		// Frames whose section lost its descriptors stay out.
		if (aligned && vec == ~0UL && start + BITS_PER_LONG < end) {
			if (pfn_valid(start)) {
				// Order 6 is 64 pages, one whole word of the map freed in a single call. A word
				// that reaches the node's end is left to the loop below.
				__free_pages_bootmem(pfn_to_page(start), 6);
				count += BITS_PER_LONG;
			}
			continue;
		}
		// Stops as soon as no free bits remain; a fully reserved word costs nothing.
		for (unsigned long off = 0; vec && off < BITS_PER_LONG; vec >>= 1, off++) {
			if ((vec & 1) && pfn_valid(start + off)) {
				__free_pages_bootmem(pfn_to_page(start + off), 0);
				count++;
			}
		}
	}

	// The bitmap goes last; nothing may use this node's allocator after.
	page *page = virt_to_page(bdata->node_bootmem_map);
	// Worked out from the same range as at set-up, so exactly the map's pages are given back. They
	// were reserved until now, and so were not released by the loop above.
	unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
	// Later allocations from this node now fail over to others, and a second call returns 0
	// instead of freeing the pages again.
	bdata->node_bootmem_map = nullptr;
	count += pages;
	while (pages--)
		__free_pages_bootmem(page++, 0);

	bdebug("free_all_bootmem_core", "nid=%td released=%lx", bdata_nid(bdata), count);
	return count;
}

extern "C" unsigned long __init free_all_bootmem_node(pglist_data *pgdat)
{
	return free_all_bootmem_core(pgdat_bdata(pgdat));
}

extern "C" unsigned long __init free_all_bootmem(void)
{
	// Covers node 0 alone, the one init_bootmem sets up; other nodes go through
	// free_all_bootmem_node. The result is the number of pages released, map included.
	return free_all_bootmem_core(&bootmem_node_data[0]);
}

extern "C" void free_bootmem_late(unsigned long addr, unsigned long size)
{
	unsigned long end = PFN_DOWN(addr + size);
	// Works without the map, so it can be used after that is gone. Pages only partly inside the
	// range are kept, and a range without a whole page frees nothing.
	for (unsigned long cursor = PFN_UP(addr); cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), 0);
		// Counted here page by page, whereas free_all_bootmem_core leaves the total alone and
		// returns its count.
		totalram_pages++;
	}
}
