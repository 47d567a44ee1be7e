// Sparse memory: the section table, the conversions between frames,
// descriptors and kernel addresses, and the boot-time construction that
// gives every present section its pageblock bitmap and descriptor map.
#include "vorix/bootmem.h"
#include "vorix/init.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

extern "C" {
struct mem_section *mem_section[NR_SECTION_ROOTS];
}

static DEFINE_SPINLOCK(index_init_lock);

extern "C" {
#ifdef VORIX_HOST
page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
unsigned long page_to_pfn(const page *page) { return (unsigned long)(page - vmemmap); }
void *page_address(const page *page) { return __va(PFN_PHYS(page_to_pfn(page))); }
page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
#endif

int pfn_valid(unsigned long pfn)
{
	// Must come first: a larger number would index past the end of mem_section.
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return 0;
	return valid_section(__nr_to_section(pfn_to_section_nr(pfn)));
}

unsigned long *pfn_to_pageblock_bitmap(unsigned long pfn)
{
	// The section is not checked, so the caller must pass a frame whose section has been set up.
	return __pfn_to_section(pfn)->pageblock_flags;
}
}

static struct mem_section *sparse_index_alloc(int nid)
{
	// One block serves a whole root. It has to start zeroed, because memory_present takes a zero
	// map word as a section not yet recorded.
	unsigned long array_size = SECTIONS_PER_ROOT * sizeof(struct mem_section);
	if (slab_is_available())
		return (struct mem_section *)kzalloc(array_size, GFP_KERNEL);
	return (struct mem_section *)__alloc_bootmem_node(NODE_DATA(nid), array_size, SMP_CACHE_BYTES,
							  BOOTMEM_LOW_LIMIT);
}

static void sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);
	// Unlocked shortcut; the test under the lock decides. With 128 sections per root, sections 0
	// to 127 share root 0 and only the first of them allocates.
	if (mem_section[root])
		return;

	// Allocated before taking the lock, since a GFP_KERNEL allocation may sleep and a spinlock
	// holder must not.
	struct mem_section *section = sparse_index_alloc(nid);
	if (!section)
		return;

	bool lost = false;
	spin_lock(&index_init_lock);
	if (mem_section[root])
		lost = true;
	else
		mem_section[root] = section;
	spin_unlock(&index_init_lock);

	// Someone installed the block meanwhile; ours is not needed.
	if (lost) {
		// The block must go back to the allocator it came from, so this repeats the test made in
		// sparse_index_alloc.
		if (slab_is_available())
			kfree(section);
		else
			free_bootmem(__pa(section), SECTIONS_PER_ROOT * sizeof(struct mem_section));
	}
}

extern "C" unsigned long __section_nr(struct mem_section *ms)
{
	unsigned long root_nr;
	struct mem_section *root = nullptr;

	// ms must lie in an installed block, or the result is meaningless. With 128 sections per root,
	// entry 5 of root 2 gives 2 * 128 + 5 = 261.
	for (root_nr = 0; root_nr < NR_SECTION_ROOTS; root_nr++) {
		root = mem_section[root_nr];
		if (root && ms >= root && ms < root + SECTIONS_PER_ROOT)
			break;
	}
	return root_nr * SECTIONS_PER_ROOT + (unsigned long)(ms - root);
}

// Until sparse_init_one_section stores the real map, the map word carries the node number above
// the flag bits.
static unsigned long sparse_encode_early_nid(int nid) { return (unsigned long)nid << SECTION_NID_SHIFT; }

static int sparse_early_nid(const struct mem_section *section)
{
	return (int)(section->section_mem_map >> SECTION_NID_SHIFT);
}

extern "C" void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	// Rounding down makes the steps land on section starts. With 32768-page sections, 40000 to
	// 70000 visits 32768 and 65536; stepping from 40000 would miss the second section.
	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section = pfn_to_section_nr(pfn);
		sparse_index_init(section, nid);
		struct mem_section *ms = __nr_to_section(section);
		// The first report wins: a section already recorded keeps its node.
		if (ms && !ms->section_mem_map)
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_MARKED_PRESENT;
	}
}

extern "C" unsigned long __init node_memmap_size_bytes(int nid, unsigned long start_pfn,
						       unsigned long end_pfn)
{
	unsigned long nr_pages = 0;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		// The frame at each step decides for a whole section's worth of pages.
		if (nid != early_pfn_to_nid(pfn))
			continue;
		if (pfn_present(pfn))
			nr_pages += PAGES_PER_SECTION;
	}
	return nr_pages * sizeof(struct page);
}

// The map word keeps the descriptor address minus the section's first pfn,
// so that adding any pfn of the section gives its descriptor.
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	// The low bits must come out clear, as the flags are ORed into them. Maps from
	// sparse_mem_map_populate all encode to vmemmap itself.
	return (unsigned long)(mem_map - section_nr_to_pfn(pnum));
}

extern "C" struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	// The flags share the word and would shift the pointer if left in.
	coded_mem_map &= SECTION_MAP_MASK;
	return (struct page *)coded_mem_map + section_nr_to_pfn(pnum);
}

extern "C" unsigned long usemap_size(void)
{
	// Three bits per pageblock of 512 pages.
	unsigned long bits = (PAGES_PER_SECTION / 512) * 3;
	// Rounded up to whole longs: 32768 pages make 64 pageblocks, 192 bits, 24 bytes.
	return ALIGN(bits, 8 * sizeof(unsigned long)) / 8;
}

static int __init sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
					  struct page *mem_map, unsigned long *pageblock_bitmap)
{
	if (!present_section(ms))
		return -1;
	// Drops the early node number but keeps the flags; sparse_early_nid is of no use for this
	// section afterwards.
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
	ms->pageblock_flags = pageblock_bitmap;
	return 1;
}

static struct page *__init sparse_early_mem_map_alloc(unsigned long pnum)
{
	struct mem_section *ms = __nr_to_section(pnum);
	struct page *map = sparse_mem_map_populate(pnum, sparse_early_nid(ms));
	if (map)
		return map;

	printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available.\n",
	       "sparse_early_mem_map_alloc");
	// Clears the present mark too, so later walks skip the section.
	ms->section_mem_map = 0;
	return nullptr;
}

extern "C" void __init sparse_init(void)
{
	unsigned long size = sizeof(unsigned long *) * NR_MEM_SECTIONS;
	unsigned long **usemap_map =
		(unsigned long **)__alloc_bootmem(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
	if (!usemap_map)
		panic("can not allocate usemap_map\n");

	// All the small bitmaps are allocated before any map, so that they don't fall between large
	// aligned map blocks and waste the space up to the next boundary.
	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
		if (!present_section_nr(pnum))
			continue;
		usemap_map[pnum] = (unsigned long *)__alloc_bootmem_node(
			NODE_DATA(0), usemap_size(), SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
	}

	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
		if (!present_section_nr(pnum))
			continue;
		unsigned long *usemap = usemap_map[pnum];
		// Without a bitmap the section stays marked present but never gets SECTION_HAS_MEM_MAP.
		if (!usemap)
			continue;
		// Reads the node from the map word, so it has to run before sparse_init_one_section
		// overwrites it.
		struct page *map = sparse_early_mem_map_alloc(pnum);
		if (!map) {
			free_bootmem(__pa(usemap), usemap_size());
			continue;
		}
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
	}

	vmemmap_populate_print_last();
	// Only the temporary pointer array is returned; installed bitmaps now belong to their
	// sections.
	free_bootmem(__pa(usemap_map), size);
}
