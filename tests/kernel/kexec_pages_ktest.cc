// The pages a kexec image takes for its data and lists: none of them may
// lie where some segment will be copied to, or the copy would overwrite a
// page before it is read; a page kept aside for that reason is handed out
// when its own address is asked for.
#include "vorix/kexec_image.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/string.h"

namespace {
phys_addr_t phys_of(page *pg) { return (phys_addr_t)page_to_pfn(pg) << PAGE_SHIFT; }

void release(page *pg)
{
	ClearPageReserved(pg);
	set_page_private(pg, 0);
	__free_pages(pg, 0);
}

void release_list(list_head *list)
{
	while (!list_empty(list)) {
		page *pg = list_first_entry(list, page, lru);
		list_del(&pg->lru);
		release(pg);
	}
}
}  // namespace

KTEST(kexec_pages_avoid_segment_destinations)
{
	// The allocator hands a page just freed out again first: a segment
	// over the 4 MiB around it makes the next pages fall inside.
	page *probe = alloc_pages(GFP_KERNEL, 0);
	KEXPECT(probe);
	if (!probe)
		return;
	phys_addr_t hot = phys_of(probe);
	__free_pages(probe, 0);

	static kimage image;
	memset(&image, 0, sizeof(image));
	image.entry = image.last_entry = &image.head;
	INIT_LIST_HEAD(&image.control_pages);
	INIT_LIST_HEAD(&image.dest_pages);
	INIT_LIST_HEAD(&image.unuseable_pages);
	image.nr_segments = 1;
	image.segment[0].mem = hot & ~((4UL << 20) - 1);
	image.segment[0].memsz = 4UL << 20;
	unsigned long seg_start = image.segment[0].mem, seg_end = seg_start + image.segment[0].memsz;

	page *pg = kimage_alloc_page(&image, GFP_KERNEL, KIMAGE_NO_DEST);
	KEXPECT(pg);
	if (pg) {
		phys_addr_t a = phys_of(pg);
		KEXPECT(a < seg_start || a >= seg_end);
		release(pg);
	}
	// The page kept aside at the hot address is the one its destination gets.
	bool kept = false;
	list_for_each_entry(pg, &image.dest_pages, lru)
		kept |= phys_of(pg) == hot;
	if (kept) {
		pg = kimage_alloc_page(&image, GFP_KERNEL, hot);
		KEXPECT(pg && phys_of(pg) == hot);
		if (pg)
			release(pg);
	}
	release_list(&image.dest_pages);
	release_list(&image.unuseable_pages);
}

// A page that is the destination of a source already listed takes that
// source's data and its place in the list; the old source page is handed
// out instead, so no source is ever copied over before it is read.
KTEST(kexec_pages_take_over_a_listed_source)
{
	page *src = alloc_pages(GFP_KERNEL, 0), *list = alloc_pages(GFP_KERNEL, 0);
	page *probe = alloc_pages(GFP_KERNEL, 0);
	KEXPECT(src && list && probe);
	if (!src || !list || !probe)
		return;
	phys_addr_t hot = phys_of(probe);
	__free_pages(probe, 0);
	memset(page_address(src), 0x5a, PAGE_SIZE);

	static kimage image;
	memset(&image, 0, sizeof(image));
	INIT_LIST_HEAD(&image.control_pages);
	INIT_LIST_HEAD(&image.dest_pages);
	INIT_LIST_HEAD(&image.unuseable_pages);
	image.nr_segments = 1;
	image.segment[0].mem = hot;
	image.segment[0].memsz = PAGE_SIZE;
	auto *words = (kimage_entry_t *)page_address(list);
	words[0] = hot | IND_DESTINATION;
	words[1] = phys_of(src) | IND_SOURCE;
	words[2] = IND_DONE;
	image.head = phys_of(list) | IND_INDIRECTION;

	page *pg = kimage_alloc_page(&image, GFP_KERNEL, KIMAGE_NO_DEST);
	KEXPECT(pg == src);
	KEXPECT(words[1] == (hot | IND_SOURCE));
	page *taken = pfn_to_page(hot >> PAGE_SHIFT);
	KEXPECT(((unsigned char *)page_address(taken))[PAGE_SIZE - 1] == 0x5a);
	if (words[1] == (hot | IND_SOURCE))
		release(taken);
	if (pg && pg != src)
		release(pg);
	__free_pages(src, 0);
	__free_pages(list, 0);
	release_list(&image.dest_pages);
	release_list(&image.unuseable_pages);
}
