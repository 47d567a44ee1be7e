// A page source for the object allocator's host tests: an arena of
// frames with descriptors, handed out first-fit in aligned blocks under one
// lock (the threaded tests allocate from several processors at once).
#include <cstdlib>
#include <cstring>
#include "slub_pages.h"

namespace fake {
char *arena;
static page descs[nr_frames];
static bool used[nr_frames];
// Taken for allocation and freeing; reset_frames does not take it, so reset only while no other
// thread uses the frames.
std::mutex frames_lock;
unsigned long free_frames = nr_frames;
long slab_stat;
// Orders from this value up fail: 1 would leave only single frames available. reset_frames does
// not restore it.
int fail_orders_from = 99;

void reset_frames()
{
	// The arena is kept across resets, so frame addresses stay the same; its old contents stay
	// too.
	if (!arena)
		arena = (char *)std::aligned_alloc(PAGE_SIZE, nr_frames * PAGE_SIZE);
	std::memset(descs, 0, sizeof(descs));
	std::memset(used, 0, sizeof(used));
	// A _mapcount of -1 means no mappings; the zero left by memset would count as one.
	for (auto &d : descs)
		atomic_set(&d._mapcount, -1);
	free_frames = nr_frames;
	slab_stat = 0;
}
}  // namespace fake

using namespace fake;

extern "C" {
gfp_t gfp_allowed_mask = __GFP_BITS_MASK;
pglist_data contig_page_data;

zonelist *node_zonelist(int, gfp_t) { return nullptr; }

page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, zonelist *, nodemask *)
{
	std::lock_guard<std::mutex> g(frames_lock);
	if ((int)order >= fail_orders_from)
		return nullptr;
	unsigned long n = 1UL << order;
	// Stepping by n keeps blocks aligned relative to the arena: order 2 tries frames 0, 4, 8, so
	// one used frame at 5 rules out all of 4 to 7.
	for (unsigned long start = 0; start + n <= nr_frames; start += n) {
		bool ok = true;
		for (unsigned long i = 0; i < n && ok; i++)
			ok = !used[start + i];
		if (!ok)
			continue;
		for (unsigned long i = 0; i < n; i++) {
			used[start + i] = true;
			descs[start + i].flags = 0;
		}
		page *p = &descs[start];
		atomic_set(&p->_count, 1);
		if ((gfp & __GFP_COMP) && order) {
			__SetPageHead(p);
			set_compound_page_dtor(p, nullptr);
			set_compound_order(p, order);
			// Each tail points to its head, so a lookup that lands inside the block can still
			// reach the head's state.
			for (unsigned long i = 1; i < n; i++) {
				__SetPageTail(&p[i]);
				p[i].first_page = p;
			}
		}
		if (gfp & __GFP_ZERO)
			std::memset(page_address(p), 0, n * PAGE_SIZE);
		free_frames -= n;
		return p;
	}
	return nullptr;
}

void __free_pages(page *p, unsigned int order)
{
	std::lock_guard<std::mutex> g(frames_lock);
	// The order must match the allocation's, since the block's size is not recorded for order 0 or
	// non-compound blocks.
	unsigned long start = (unsigned long)(p - descs), n = 1UL << order;
	EXPECT_FALSE(PageSlab(p));
	for (unsigned long i = 0; i < n; i++) {
		EXPECT_TRUE(used[start + i]) << "frame " << start + i << " freed twice";
		used[start + i] = false;
		descs[start + i].flags = 0;
		descs[start + i].first_page = nullptr;
	}
	free_frames += n;
}

// Descriptor and frame share an index: &descs[3] maps to arena + 3 * PAGE_SIZE.
void *page_address(const page *p) { return arena + (p - descs) * PAGE_SIZE; }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	page *p = __alloc_pages_nodemask(gfp, order, nullptr, nullptr);
	return p ? (unsigned long)page_address(p) : 0;
}
void free_pages(unsigned long addr, unsigned int order) { __free_pages(virt_to_page((void *)addr), order); }
page *virt_to_page(const void *addr)
{
	// An address below the arena wraps to a huge unsigned offset, so the single upper bound check
	// catches both ends.
	unsigned long off = (unsigned long)((const char *)addr - arena);
	EXPECT_LT(off, nr_frames * PAGE_SIZE);
	return &descs[off / PAGE_SIZE];
}

void mod_zone_page_state(struct zone *, enum zone_stat_item item, int delta)
{
	if (item == NR_SLAB_RECLAIMABLE || item == NR_SLAB_UNRECLAIMABLE)
		slab_stat += delta;
}
void rcu_barrier(void) {}
}

// Sysfs never comes up in these tests (slab_state stays below 3): the
// caches' directories are left out.
extern "C" {
// Weak, so an ordinary definition linked into the same test takes precedence.
__attribute__((weak)) int sysfs_slab_add(kmem_cache *) { return 0; }
__attribute__((weak)) int sysfs_slab_alias(kmem_cache *, const char *) { return 0; }
__attribute__((weak)) void sysfs_slab_remove(kmem_cache *) {}
__attribute__((weak)) void slab_sysfs_add_deferred(void) {}
}
