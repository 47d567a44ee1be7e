// The page cache: lock-free lookup of a cached page, and cached copies out
// of and into page-cache pages against a plain memcpy of the same size.
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/string.h"

static const address_space_operations bench_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
};
static inode bench_inode;
static char bench_buf[4096];

// A 64-page mapping of no file system, filled once.
static address_space *bench_mapping()
{
	address_space *m = &bench_inode.i_data;
	if (m->host)
		return m;
	bench_inode.i_mapping = m;
	m->host = &bench_inode;
	INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
	spin_lock_init(&m->tree_lock);
	INIT_LIST_HEAD(&m->i_mmap_nonlinear);
	m->a_ops = &bench_aops;
	m->backing_dev_info = &noop_backing_dev_info;
	mapping_set_gfp_mask(m, GFP_HIGHUSER_MOVABLE);
	for (unsigned long i = 0; i < 64; i++) {
		page *p = find_or_create_page(m, i, GFP_KERNEL);
		if (!p) {
			kbench_fail("page-cache page allocation failed");
			break;
		}
		SetPageUptodate(p);
		unlock_page(p);
		put_page(p);
	}
	bench_inode.i_size = 64 * PAGE_SIZE;
	return m;
}

KBENCH(pagecache_find_get_page, 200000)
{
	address_space *m = bench_mapping();
	for (unsigned long i = 0; i < __iterations; i++) {
		page *p = find_get_page(m, i & 63);
		if (!p) {
			kbench_fail("cached page missing");
			return;
		}
		put_page(p);
	}
}

// A cached 4 KiB read: lookup, copy out, accessed mark, release.
KBENCH(pagecache_cached_read_4k, 100000)
{
	address_space *m = bench_mapping();
	for (unsigned long i = 0; i < __iterations; i++) {
		page *p = find_get_page(m, i & 63);
		if (!p) {
			kbench_fail("cached page missing");
			return;
		}
		memcpy(bench_buf, page_address(p), PAGE_SIZE);
		mark_page_accessed(p);
		put_page(p);
	}
}

// A cached 4 KiB overwrite: lookup and lock, copy in, dirty, unlock.
KBENCH(pagecache_cached_write_4k, 100000)
{
	address_space *m = bench_mapping();
	for (unsigned long i = 0; i < __iterations; i++) {
		page *p = find_lock_page(m, i & 63);
		if (!p) {
			kbench_fail("cached page missing");
			return;
		}
		memcpy(page_address(p), bench_buf, PAGE_SIZE);
		set_page_dirty(p);
		unlock_page(p);
		put_page(p);
	}
}

// The floor both copies are measured against.
KBENCH(pagecache_memcpy_4k, 100000)
{
	static char dst[4096];
	for (unsigned long i = 0; i < __iterations; i++) {
		memcpy(dst, bench_buf, sizeof(dst));
		// The copy is only kept if the compiler must assume dst is read.
		__asm__ __volatile__("" : : "r"(dst) : "memory");
	}
}
