// The header of a swap area as mkswap writes it: the signature, the
// version (a header of the other byte order is turned round in place),
// the size and the list of bad pages.
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/swapfile.h"

static u32 swab32(u32 x) { return __builtin_bswap32(x); }

extern "C" int swap_header_check(swap_header *h, unsigned long size_pages, bool regular_file,
				 unsigned int *last_page)
{
	if (memcmp("SWAPSPACE2", h->magic_page + sizeof(h->magic_page) - 10, 10)) {
		printk(KERN_ERR "Unable to find swap-space signature\n");
		return -EINVAL;
	}
	// Written on a machine of the other byte order.
	if (swab32(h->info.version) == 1) {
		h->info.version = 1;
		h->info.last_page = swab32(h->info.last_page);
		h->info.nr_badpages = swab32(h->info.nr_badpages);
		unsigned int n = h->info.nr_badpages <= SWAP_HEADER_MAX_BADPAGES ? h->info.nr_badpages
										 : SWAP_HEADER_MAX_BADPAGES;
		for (unsigned int i = 0; i < n; i++)
			h->info.badpages[i] = swab32(h->info.badpages[i]);
	}
	if (h->info.version != 1) {
		printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)h->info.version);
		return -EINVAL;
	}
	if (!h->info.last_page)
		return -EINVAL;
	if (size_pages && size_pages < h->info.last_page) {
		printk(KERN_WARNING "Swap area shorter than signature indicates\n");
		return -EINVAL;
	}
	if (h->info.nr_badpages && regular_file)
		return -EINVAL;
	if (h->info.nr_badpages > SWAP_HEADER_MAX_BADPAGES)
		return -EINVAL;
	*last_page = h->info.last_page;
	return 0;
}

extern "C" int swap_map_from_header(const swap_header *h, u16 *map, unsigned int last_page)
{
	// More bad pages than slots would leave a negative count of good ones.
	if (h->info.nr_badpages >= last_page - 1) {
		printk(KERN_WARNING "Empty swap-file\n");
		return -EINVAL;
	}
	for (unsigned int i = 0; i < h->info.nr_badpages; i++) {
		unsigned int page_nr = h->info.badpages[i];
		if (page_nr == 0 || page_nr >= last_page)
			return -EINVAL;
		map[page_nr] = SWAP_MAP_BAD;
	}
	unsigned int good = last_page - 1 - h->info.nr_badpages;
	if (!good) {
		printk(KERN_WARNING "Empty swap-file\n");
		return -EINVAL;
	}
	map[0] = SWAP_MAP_BAD;
	return (int)good;
}
