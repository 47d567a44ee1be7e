// The page cache on the real allocator: files of many pages written and
// read back through a mapping and through tmpfs, truncated (the partial
// page zeroed, the rest gone), and their memory found back afterwards.
#include "asm/thread_info.h"
#include "ktest_mm.h"
#include "vorix/aio.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/file.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/printk.h"
#include "vorix/shmem_fs.h"
#include "vorix/signal.h"
#include "vorix/splice.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/syscalls.h"
#include "vorix/uio.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"
#include "vorix/uaccess_scope.h"
#include "fs/vfs/file_internal.h"
#include "fs/vfs/read_write.h"
#include "mm/memcontrol_internal.h"
#include "tests/kernel/ktest_threads.h"

static unsigned long free_pages_now()
{
	lru_add_drain();
	drain_all_pages();
	unsigned long n = 0;
	struct zone *z;
	for_each_populated_zone(z)
		n += zone_nr_free_pages(z);
	return n;
}

static unsigned char pattern(unsigned long index, unsigned long off)
{
	return (unsigned char)(index * 31 + off * 7 + 1);
}

// A mapping of no file system: pages come zeroed from its readpage.
static int zero_readpage(file *, page *page)
{
	memset(page_address(page), 0, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

static const address_space_operations test_aops = {
	.readpage = zero_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
};

static super_block test_sb;
static inode test_inode;

static address_space *test_mapping() { return ktest_mapping(&test_inode, &test_sb, &test_aops, PAGE_SHIFT); }

// A short copy into a memory-only file's page: on a page that held data the
// bytes not copied keep it; on a new page they read back as zeros.
KTEST(pagecache_simple_short_write_keeps_the_uncopied_bytes)
{
	address_space *m = test_mapping();
	page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
	KEXPECT(p);
	if (!p)
		return;
	memset(page_address(p), 'x', PAGE_SIZE);
	SetPageUptodate(p);
	unlock_page(p);
	put_page(p);
	test_inode.i_size = PAGE_SIZE;

	static const struct {
		const char *row;
		loff_t page_start;
		char rest;
	} rows[] = {
		{"page with data", 0, 'x'},
		{"new page", PAGE_SIZE, 0},
	};
	for (auto &r : rows) {
		page *pg = nullptr;
		void *fsdata = nullptr;
		KEXPECT(simple_write_begin(nullptr, m, r.page_start + 100, 200, 0, &pg, &fsdata) == 0);
		if (!pg)
			break;
		char *d = (char *)page_address(pg);
		memset(d + 100, 'y', 50);
		KEXPECT(simple_write_end(nullptr, m, r.page_start + 100, 200, 50, pg, fsdata) == 50);
		bool kept = d[99] == r.rest && d[100] == 'y' && d[149] == 'y';
		for (int o = 150; o < 300; o++)
			kept &= d[o] == r.rest;
		if (!kept)
			printk(KERN_ERR "ktest: %s: byte 150 is %d\n", r.row, d[150]);
		KEXPECT(kept);
	}
	KEXPECT(test_inode.i_size == PAGE_SIZE + 150);
	truncate_inode_pages(m, 0);
}

KTEST(pagecache_pages_round_trip_and_truncate)
{
	const unsigned long nr = 96;
	unsigned long free0 = free_pages_now();
	address_space *m = test_mapping();

	for (unsigned long i = 0; i < nr; i++) {
		if (i == 40)
			continue;	// a hole
		page *p = find_or_create_page(m, i, mapping_gfp_mask(m));
		KEXPECT(p);
		if (!p)
			return;
		unsigned char *d = (unsigned char *)page_address(p);
		for (unsigned long o = 0; o < PAGE_SIZE; o++)
			d[o] = pattern(i, o);
		SetPageUptodate(p);
		set_page_dirty(p);
		unlock_page(p);
		put_page(p);
	}
	test_inode.i_size = (loff_t)nr << PAGE_SHIFT;
	KEXPECT(m->nrpages == nr - 1);

	// The gang lookup stops at the hole.
	page *pages[16];
	unsigned got = find_get_pages_contig(m, 32, 16, pages);
	KEXPECT(got == 8);
	for (unsigned i = 0; i < got; i++) {
		KEXPECT(pages[i]->index == 32 + i);
		put_page(pages[i]);
	}

	bool same = true;
	for (unsigned long i = 0; i < nr; i++) {
		page *p = find_get_page(m, i);
		if (i == 40) {
			KEXPECT(!p);
			continue;
		}
		unsigned char *d = (unsigned char *)page_address(p);
		for (unsigned long o = 0; o < PAGE_SIZE; o += 97)
			same &= d[o] == pattern(i, o);
		put_page(p);
	}
	KEXPECT(same);

	// read_cache_page fills the hole through readpage.
	page *hole = read_mapping_page(m, 40, nullptr);
	KEXPECT(!IS_ERR(hole));
	if (!IS_ERR(hole)) {
		KEXPECT(PageUptodate(hole) && ((unsigned char *)page_address(hole))[123] == 0);
		put_page(hole);
	}

	// Truncating inside page 10 keeps it with its tail zeroed.
	loff_t cut = (10L << PAGE_SHIFT) + 100;
	test_inode.i_size = cut;
	truncate_inode_pages(m, cut);
	KEXPECT(m->nrpages == 11);
	page *p10 = find_get_page(m, 10);
	KEXPECT(p10);
	if (p10) {
		unsigned char *d = (unsigned char *)page_address(p10);
		KEXPECT(d[99] == pattern(10, 99));
		KEXPECT(d[100] == 0 && d[PAGE_SIZE - 1] == 0);
		put_page(p10);
	}
	KEXPECT(!find_get_page(m, 11));

	test_inode.i_size = 0;
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
	unsigned long free1 = free_pages_now();
	// Tree nodes may still wait for their RCU grace period.
	KEXPECT(free1 + 8 >= free0);
}

KTEST(pagecache_invalidate_keeps_dirty_and_locked)
{
	address_space *m = test_mapping();
	page *p[4];
	for (unsigned long i = 0; i < 4; i++) {
		p[i] = find_or_create_page(m, i, mapping_gfp_mask(m));
		KEXPECT(p[i]);
		if (!p[i])
			return;
		SetPageUptodate(p[i]);
		unlock_page(p[i]);
	}
	test_inode.i_size = 4 << PAGE_SHIFT;
	SetPageDirty(p[1]);
	KEXPECT(trylock_page(p[2]));
	for (int i = 0; i < 4; i++)
		put_page(p[i]);
	lru_add_drain();	// the add vector's references would pin the pages
	// Clean idle pages 0 and 3 go; the dirty and the locked page stay.
	KEXPECT(invalidate_mapping_pages(m, 0, ~0UL) == 2);
	KEXPECT(m->nrpages == 2);
	unlock_page(p[2]);
	ClearPageDirty(p[1]);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// Dropping clean pages of a range touches nothing past its last index,
// though a batch that starts after a hole, or at a page locked elsewhere,
// reaches beyond it; a page under writeback stays.
KTEST(pagecache_invalidate_stays_inside_the_range)
{
	static const struct {
		const char *row;
		unsigned long index[2];
		int locked;	// which page is locked elsewhere, -1 none
		int writeback;	// which page is under writeback, -1 none
		unsigned long first, last, removed, left;
	} rows[] = {
		{"hole before the range's end", {1, 5}, -1, -1, 0, 2, 1, 1},
		{"locked page at the range's end", {2, 5}, 0, -1, 0, 2, 0, 2},
		{"range of one page", {3, 4}, -1, -1, 3, 3, 1, 1},
		{"page under writeback", {0, 1}, -1, 0, 0, 1, 1, 1},
	};
	for (const auto &r : rows) {
		address_space *m = test_mapping();
		page *p[2];
		for (int i = 0; i < 2; i++) {
			p[i] = find_or_create_page(m, r.index[i], mapping_gfp_mask(m));
			KEXPECT(p[i]);
			if (!p[i])
				return;
			SetPageUptodate(p[i]);
			unlock_page(p[i]);
		}
		test_inode.i_size = 8 << PAGE_SHIFT;
		if (r.locked >= 0)
			KEXPECT(trylock_page(p[r.locked]));
		if (r.writeback >= 0)
			SetPageWriteback(p[r.writeback]);
		for (int i = 0; i < 2; i++)
			put_page(p[i]);
		lru_add_drain();
		unsigned long removed = invalidate_mapping_pages(m, r.first, r.last);
		if (removed != r.removed || m->nrpages != r.left)
			printk(KERN_ERR "ktest: %s: %lu removed, %lu left\n", r.row, removed, m->nrpages);
		KEXPECT(removed == r.removed && m->nrpages == r.left);
		if (r.locked >= 0)
			unlock_page(p[r.locked]);
		if (r.writeback >= 0)
			ClearPageWriteback(p[r.writeback]);
		truncate_inode_pages(m, 0);
		KEXPECT(m->nrpages == 0);
	}
}

// A page of a mapping reclaim cannot evict (the root's), active when
// reclaim isolates it, goes back on the unevictable list inactive: its
// last reference frees it without a bad-page report.
KTEST(pagecache_unevictable_putback_drops_active)
{
	address_space *m = test_mapping();
	mapping_set_unevictable(m);
	page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
	KEXPECT(p);
	if (!p)
		return;
	SetPageUptodate(p);
	unlock_page(p);
	lru_add_drain();
	mark_page_accessed(p);
	mark_page_accessed(p);
	KEXPECT(PageActive(p) && PageLRU(p));
	KEXPECT(isolate_lru_page(p) == 0);
	putback_lru_page(p);
	KEXPECT(PageLRU(p) && PageUnevictable(p) && !PageActive(p));
	put_page(p);
	test_inode.i_size = 0;
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// A locked region's page leaves the cache with its mlocked state, by
// truncation and by the direct-I/O invalidation: a reference still held
// elsewhere finds it back on an evictable list.
KTEST(pagecache_removal_clears_mlock_and_unevictable)
{
	for (int how = 0; how < 2; how++) {
		address_space *m = test_mapping();
		page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
		KEXPECT(p);
		if (!p)
			return;
		SetPageUptodate(p);
		lru_add_drain();
		mlock_vma_page(p);
		unlock_page(p);
		KEXPECT(PageMlocked(p) && PageUnevictable(p));
		test_inode.i_size = 0;
		if (how == 0)
			truncate_inode_pages(m, 0);
		else
			KEXPECT(invalidate_inode_pages2(m) == 0);
		KEXPECT(m->nrpages == 0);
		KEXPECT(!PageMlocked(p) && PageLRU(p) && !PageUnevictable(p));
		put_page(p);
	}
}

static int launder_result;
static int launder_calls;
static int launder_for_test(page *page)
{
	launder_calls++;
	if (launder_result == 0)
		ClearPageDirty(page);
	return launder_result;
}

static const address_space_operations launder_aops = {
	.readpage = zero_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.launder_page = launder_for_test,
};

// The direct-I/O invalidation keeps a dirty page it cannot launder and
// says -EBUSY, passes a laundering error on, and removes what laundering
// cleaned; a page hit by a memory error is removed only from a regular
// file's mapping.
KTEST(pagecache_invalidate2_launders_or_keeps_dirty_pages)
{
	static const struct {
		const char *row;
		bool launder;
		int result;
		int ret;
		unsigned long left;
	} rows[] = {
		{"no laundering", false, 0, -EBUSY, 1},
		{"laundered clean", true, 0, 0, 0},
		{"laundering failed", true, -EIO, -EIO, 1},
	};
	for (const auto &r : rows) {
		address_space *m = test_mapping();
		if (r.launder)
			m->a_ops = &launder_aops;
		test_inode.i_size = 2 << PAGE_SHIFT;
		for (unsigned long i = 0; i < 2; i++) {
			page *p = find_or_create_page(m, i, mapping_gfp_mask(m));
			KEXPECT(p);
			if (!p)
				return;
			SetPageUptodate(p);
			if (i == 1)
				SetPageDirty(p);
			unlock_page(p);
			put_page(p);
		}
		launder_result = r.result;
		launder_calls = 0;
		int ret = invalidate_inode_pages2(m);
		if (ret != r.ret || m->nrpages != r.left)
			printk(KERN_ERR "ktest: %s: %d, %lu left\n", r.row, ret, m->nrpages);
		KEXPECT(ret == r.ret && m->nrpages == r.left);
		KEXPECT(launder_calls == (r.launder ? 1 : 0));
		page *kept = find_get_page(m, 1);
		KEXPECT(!kept == !r.left);
		if (kept) {
			KEXPECT(PageDirty(kept));
			put_page(kept);
		}
		truncate_inode_pages(m, 0);
		KEXPECT(m->nrpages == 0);
	}

	address_space *m = test_mapping();
	page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
	KEXPECT(p);
	if (!p)
		return;
	KEXPECT(generic_error_remove_page(nullptr, p) == -EINVAL);
	test_inode.i_mode = S_IFDIR | 0755;
	KEXPECT(generic_error_remove_page(m, p) == -EIO && m->nrpages == 1);
	test_inode.i_mode = S_IFREG | 0644;
	KEXPECT(generic_error_remove_page(m, p) == 0 && m->nrpages == 0 && !p->mapping);
	unlock_page(p);
	put_page(p);
}

static int truncate_calls;
static void count_truncate(inode *) { truncate_calls++; }
static const inode_operations counting_iops = {
	.truncate = count_truncate,
};

// vmtruncate to the size a failed write past the end left unchanged drops
// the page that write instantiated; a shrink drops the pages beyond.
KTEST(pagecache_vmtruncate_drops_pages_past_the_size)
{
	address_space *m = test_mapping();
	test_inode.i_op = &counting_iops;
	for (unsigned long i = 0; i < 4; i++) {
		page *p = find_or_create_page(m, i, mapping_gfp_mask(m));
		KEXPECT(p);
		if (!p)
			return;
		SetPageUptodate(p);
		unlock_page(p);
		put_page(p);
	}
	static const struct {
		loff_t size;
		unsigned long pages;
	} steps[] = {
		{2 * PAGE_SIZE + 100, 3},	// page 3 lies past the unchanged size
		{PAGE_SIZE, 1},
	};
	test_inode.i_size = steps[0].size;
	truncate_calls = 0;
	for (const auto &s : steps) {
		KEXPECT(vmtruncate(&test_inode, s.size) == 0);
		KEXPECT(i_size_read(&test_inode) == s.size && m->nrpages == s.pages);
	}
	KEXPECT(truncate_calls == 2);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

static int failing_filler(void *, page *page)
{
	unlock_page(page);	// never up to date
	return 0;
}

KTEST(pagecache_failed_read_is_eio_without_a_reference)
{
	address_space *m = test_mapping();
	page *r = read_cache_page(m, 3, failing_filler, nullptr);
	KEXPECT(IS_ERR(r) && PTR_ERR(r) == -EIO);
	lru_add_drain();
	page *p = find_get_page(m, 3);
	KEXPECT(p);
	if (p) {
		// The cache's reference and ours: nothing leaked.
		KEXPECT(page_count(p) == 2);
		put_page(p);
	}
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// A file whose third page never reads: pages 0 and 1 come with data, page
// 2's read finishes without making it up to date.
static int bad_third_reads;
static int bad_third_readpage(file *, page *page)
{
	if (page->index == 2) {
		bad_third_reads++;
		SetPageError(page);
	} else {
		memset(page_address(page), (int)page->index + 'a', PAGE_SIZE);
		SetPageUptodate(page);
	}
	unlock_page(page);
	return 0;
}

static const address_space_operations bad_third_aops = {
	.readpage = bad_third_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
};

static super_block bad_third_sb;
static inode bad_third_inode;

// A buffered read that meets the failing page returns the pages before it,
// the next read there is EIO, and a fault there is a bus error; each
// failure cuts the file's readahead window to a quarter.
KTEST(filemap_read_error_keeps_the_good_pages_and_is_eio_after)
{
	address_space *m = ktest_mapping(&bad_third_inode, &bad_third_sb, &bad_third_aops, PAGE_SHIFT);
	i_size_write(&bad_third_inode, 3 * PAGE_SIZE);
	file f{};
	f.f_mapping = m;
	file_flags_unshared(&f) = O_RDONLY | O_NOATIME;
	file_ra_state_init(&f.f_ra, m);
	f.f_ra.ra_pages = 32;
	bad_third_reads = 0;

	kernel_uaccess_scope ds;
	static char buf[3 * 4096];
	kiocb kiocb;
	init_sync_kiocb(&kiocb, &f);
	kiocb.ki_pos = 0;
	iovec iov = {buf, sizeof(buf)};
	ssize_t r = generic_file_aio_read(&kiocb, &iov, 1, 0);
	KEXPECT(r == 2 * PAGE_SIZE && kiocb.ki_pos == 2 * PAGE_SIZE);
	KEXPECT(buf[0] == 'a' && buf[PAGE_SIZE] == 'b' && buf[2 * PAGE_SIZE - 1] == 'b');
	KEXPECT(f.f_ra.ra_pages == 8 && bad_third_reads >= 1);

	iov = {buf, 100};
	r = generic_file_aio_read(&kiocb, &iov, 1, kiocb.ki_pos);
	KEXPECT(r == -EIO && kiocb.ki_pos == 2 * PAGE_SIZE);
	KEXPECT(f.f_ra.ra_pages == 2);

	vm_area_struct vma{};
	vma.vm_file = &f;
	vm_fault vmf{};
	vmf.pgoff = 2;
	KEXPECT(filemap_fault(&vma, &vmf) == VM_FAULT_SIGBUS);
	KEXPECT(f.f_ra.ra_pages == 0);
	vmf = vm_fault{};
	vmf.pgoff = 3;
	KEXPECT(filemap_fault(&vma, &vmf) == VM_FAULT_SIGBUS);	// past the end of file
	vmf = vm_fault{};
	vmf.pgoff = 1;
	int ret = filemap_fault(&vma, &vmf);
	KEXPECT(ret == VM_FAULT_LOCKED && vmf.page && PageLocked(vmf.page) && PageUptodate(vmf.page));
	if (vmf.page) {
		unlock_page(vmf.page);
		put_page(vmf.page);
	}
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

static ssize_t file_rw(file *f, bool write, void *buf, size_t len, loff_t pos)
{
	kiocb kiocb;
	init_sync_kiocb(&kiocb, f);
	kiocb.ki_pos = pos;
	kiocb.ki_left = len;
	iovec iov = {buf, len};
	return write ? f->f_op->aio_write(&kiocb, &iov, 1, pos) : f->f_op->aio_read(&kiocb, &iov, 1, pos);
}

KTEST(tmpfs_file_round_trip_and_memory_back)
{
	if (!shm_mnt || IS_ERR(shm_mnt))
		KTEST_SKIP("tmpfs has no internal mount");
	unsigned long free0 = free_pages_now();
	file *f = shmem_file_setup("ktest", 0, VM_NORESERVE);
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;

	kernel_uaccess_scope ds;
	const size_t chunk = 3 * PAGE_SIZE + 123;	// straddles pages
	static unsigned char buf[3 * 4096 + 123], back[3 * 4096 + 123];
	loff_t pos = 0;
	bool ok = true;
	for (int round = 0; round < 40; round++) {
		for (size_t i = 0; i < chunk; i++)
			buf[i] = pattern((unsigned long)round, i);
		ok &= file_rw(f, true, buf, chunk, pos) == (ssize_t)chunk;
		pos += (loff_t)chunk;
	}
	KEXPECT(ok);
	inode *in = f->f_mapping->host;
	KEXPECT(i_size_read(in) == pos);
	KEXPECT(f->f_mapping->nrpages == (unsigned long)((pos + PAGE_SIZE - 1) >> PAGE_SHIFT));

	pos = 0;
	for (int round = 0; round < 40; round++) {
		memset(back, 0xee, chunk);
		ok &= file_rw(f, false, back, chunk, pos) == (ssize_t)chunk;
		for (size_t i = 0; i < chunk; i++)
			ok &= back[i] == pattern((unsigned long)round, i);
		pos += (loff_t)chunk;
	}
	KEXPECT(ok);
	// At end of file a read returns 0.
	KEXPECT(file_rw(f, false, back, 10, pos) == 0);

	// A sparse read into kernel memory: the hole reads as zeros and is
	// filled with a page (user reads of holes allocate nothing).
	unsigned long before = f->f_mapping->nrpages;
	in->i_size = pos + 10 * PAGE_SIZE;
	memset(back, 0xee, 100);
	KEXPECT(file_rw(f, false, back, 100, pos + 5 * PAGE_SIZE) == 100 && back[0] == 0 && back[99] == 0);
	KEXPECT(f->f_mapping->nrpages == before + 1);

	// Truncating to nothing gives every page back.
	i_size_write(in, 0);
	shmem_truncate_range(in, 0, (loff_t)-1);
	KEXPECT(f->f_mapping->nrpages == 0);
	KEXPECT(in->i_blocks == 0);
	unsigned long free1 = free_pages_now();
	KEXPECT(free1 + 16 >= free0);
	fput(f);
}

// Writeback over a mapping whose device accounts dirty pages: the order of
// a cyclic pass, the quota, and errors recorded on the mapping (and an
// answer to keep the page that is none).
static unsigned long written[16];
static int nr_written;
static int writepage_error;

static int record_writepage(page *page, writeback_control *)
{
	if (nr_written < 16)
		written[nr_written++] = page->index;
	if (writepage_error == AOP_WRITEPAGE_ACTIVATE) {
		// Kept: dirty again, still locked for the caller to unlock.
		set_page_dirty(page);
		return AOP_WRITEPAGE_ACTIVATE;
	}
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return writepage_error;
}

static const address_space_operations wb_aops = {
	.writepage = record_writepage,
	.readpage = zero_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

static void dirty_index(address_space *m, unsigned long i)
{
	page *p = find_or_create_page(m, i, mapping_gfp_mask(m));
	if (!p)
		return;
	SetPageUptodate(p);
	set_page_dirty(p);
	unlock_page(p);
	put_page(p);
}

KTEST(writeback_cyclic_order_quota_and_errors)
{
	address_space *m = test_mapping();
	m->a_ops = &wb_aops;
	m->backing_dev_info = &default_backing_dev_info;
	// Only this test writes the pages: reclaim running meanwhile (kswapd
	// after the allocator tests) must not write them back itself.
	mapping_set_unevictable(m);
	test_inode.i_size = 32 << PAGE_SHIFT;

	dirty_index(m, 2);
	dirty_index(m, 20);
	page *p2 = find_get_page(m, 2);
	KEXPECT(p2 && PageDirty(p2));
	if (p2) {
		KEXPECT(set_page_dirty(p2) == 0);	// already dirty: no second count
		put_page(p2);
	}
	KEXPECT(mapping_tagged(m, PAGECACHE_TAG_DIRTY));

	// A cyclic pass from index 10 writes 20 first, then wraps to 2.
	m->writeback_index = 10;
	writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_cyclic = 1;
	nr_written = 0;
	KEXPECT(write_cache_pages(m, &wbc, [](page *p, writeback_control *w, void *) {
		return record_writepage(p, w);
	}, nullptr) == 0);
	KEXPECT(nr_written == 1 && written[0] == 20);
	KEXPECT(m->writeback_index == 21);
	KEXPECT(wbc.nr_to_write == 0);

	wbc.nr_to_write = 8;
	nr_written = 0;
	KEXPECT(do_writepages(m, &wbc) == 0);
	KEXPECT(nr_written == 1 && written[0] == 2);
	KEXPECT(!mapping_tagged(m, PAGECACHE_TAG_DIRTY));

	// -ENOSPC from writepage is reported once by the next wait.
	dirty_index(m, 5);
	writepage_error = -ENOSPC;
	KEXPECT(filemap_fdatawrite(m) == -ENOSPC);
	writepage_error = 0;
	KEXPECT(filemap_fdatawait(m) == -ENOSPC);
	KEXPECT(filemap_fdatawait(m) == 0);
	// A page the writepage keeps (to stay active) is no error at all.
	dirty_index(m, 6);
	writepage_error = AOP_WRITEPAGE_ACTIVATE;
	KEXPECT(filemap_fdatawrite(m) == 0);
	writepage_error = 0;
	KEXPECT(filemap_fdatawait(m) == 0);

	truncate_inode_pages(m, 0);
	// Without pages nothing is called.
	nr_written = 0;
	KEXPECT(filemap_write_and_wait(m) == 0 && nr_written == 0);
}

// The dirty counts move once per page that becomes dirty or goes to the
// device, and only on a device that accounts them; tag lookups move the
// caller's index only when they find something; one page written alone.
KTEST(writeback_dirty_accounting_tags_and_one_page)
{
	address_space *m = test_mapping();
	m->a_ops = &wb_aops;
	m->backing_dev_info = &default_backing_dev_info;
	mapping_set_unevictable(m);
	test_inode.i_size = 32 << PAGE_SHIFT;
	backing_dev_info *bdi = &default_backing_dev_info;

	long r0 = bdi_stat_sum(bdi, BDI_RECLAIMABLE);
	dirty_index(m, 3);
	dirty_index(m, 9);
	KEXPECT(bdi_stat_sum(bdi, BDI_RECLAIMABLE) == r0 + 2);
	page *p3 = find_get_page(m, 3);
	page *p9 = find_get_page(m, 9);
	KEXPECT(p3 && p9);
	if (!p3 || !p9)
		return;
	KEXPECT(set_page_dirty(p3) == 0);
	KEXPECT(bdi_stat_sum(bdi, BDI_RECLAIMABLE) == r0 + 2);

	page *pages[8];
	unsigned long idx = 10;
	KEXPECT(find_get_pages_tag(m, &idx, PAGECACHE_TAG_DIRTY, 8, pages) == 0 && idx == 10);
	idx = 0;
	unsigned n = find_get_pages_tag(m, &idx, PAGECACHE_TAG_DIRTY, 8, pages);
	KEXPECT(n == 2 && idx == 10);
	for (unsigned i = 0; i < n; i++)
		put_page(pages[i]);

	// Written alone and waited for: clean, counted down, tag gone.
	nr_written = 0;
	lock_page(p3);
	KEXPECT(write_one_page(p3, 1) == 0);
	KEXPECT(nr_written == 1 && written[0] == 3 && !PageDirty(p3) && !PageLocked(p3));
	KEXPECT(bdi_stat_sum(bdi, BDI_RECLAIMABLE) == r0 + 1);
	idx = 0;
	n = find_get_pages_tag(m, &idx, PAGECACHE_TAG_DIRTY, 8, pages);
	KEXPECT(n == 1 && pages[0] == p9);
	for (unsigned i = 0; i < n; i++)
		put_page(pages[i]);
	// A clean page is only unlocked.
	lock_page(p3);
	KEXPECT(write_one_page(p3, 1) == 0 && nr_written == 1 && !PageLocked(p3));
	// A page whose write failed is -EIO to the waiter.
	lock_page(p9);
	SetPageError(p9);
	KEXPECT(write_one_page(p9, 1) == -EIO && nr_written == 2);
	ClearPageError(p9);
	KEXPECT(bdi_stat_sum(bdi, BDI_RECLAIMABLE) == r0);

	// A device that does not account dirty pages: no count moves.
	m->backing_dev_info = &noop_backing_dev_info;
	set_page_dirty(p3);
	KEXPECT(PageDirty(p3) && bdi_stat_sum(bdi, BDI_RECLAIMABLE) == r0);
	lock_page(p3);
	KEXPECT(clear_page_dirty_for_io(p3) == 1 && !PageDirty(p3));
	unlock_page(p3);
	KEXPECT(bdi_stat_sum(bdi, BDI_RECLAIMABLE) == r0 &&
		bdi_stat_sum(&noop_backing_dev_info, BDI_RECLAIMABLE) == 0);
	m->backing_dev_info = &default_backing_dev_info;

	put_page(p3);
	put_page(p9);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

static vfsmount *tmpfs_mount(const char *opts)
{
	static char data[64];
	fs_type *type = get_fs_type("tmpfs");
	if (!type)
		return ERR_PTR(-ENODEV);
	strncpy(data, opts, sizeof(data) - 1);
	vfsmount *mnt = vfs_kern_mount(type, 0, "tmpfs", data);
	put_filesystem(type);
	return mnt;
}

KTEST(tmpfs_mount_options_statfs_and_remount)
{
	if (!shm_mnt || IS_ERR(shm_mnt))
		KTEST_SKIP("tmpfs has no internal mount");

	vfsmount *mnt = tmpfs_mount("size=50%,mode=1777,nr_inodes=1k");
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	super_block *sb = mnt->mnt_sb;
	shmem_sb_info *sbi = (shmem_sb_info *)sb->s_fs_info;
	KEXPECT(sbi->max_blocks == (totalram_pages * PAGE_SIZE / 2 + PAGE_SIZE - 1) / PAGE_SIZE);
	KEXPECT(sbi->max_inodes == 1024);
	KEXPECT((sb->s_root->d_inode->i_mode & 07777) == 01777);
	KEXPECT(sb->s_magic == 0x01021994);

	kstatfs st = {};
	KEXPECT(sb->s_op->statfs(sb->s_root, &st) == 0);
	KEXPECT(st.f_type == 0x01021994 && st.f_bsize == (long)PAGE_SIZE && st.f_namelen == 255);
	KEXPECT(st.f_blocks == sbi->max_blocks && st.f_files == 1024);

	// A larger limit is taken; limited to unlimited is taken while no
	// page is in use, but unlimited to limited never.
	int flags = 0;
	char bigger[] = "nr_inodes=2048";
	KEXPECT(sb->s_op->remount_fs(sb, &flags, bigger) == 0);
	KEXPECT(sbi->max_inodes == 2048 && sbi->free_inodes <= 2048);
	char unlimited[] = "size=0";
	KEXPECT(sb->s_op->remount_fs(sb, &flags, unlimited) == 0);
	KEXPECT(sbi->max_blocks == 0);
	char limited[] = "size=1m";
	KEXPECT(sb->s_op->remount_fs(sb, &flags, limited) == -EINVAL);
	KEXPECT(sbi->max_blocks == 0);
	mntput(mnt);

	// Bad values and options fail the mount.
	const char *bad[] = {"size=1x", "mpol=default", "nonsense=1", "mode"};
	for (const char *b : bad) {
		vfsmount *m = tmpfs_mount(b);
		KEXPECT(IS_ERR(m) && PTR_ERR(m) == -EINVAL);
		if (!IS_ERR(m))
			mntput(m);
	}
}

// A file system's error switching it read-only while a remount to
// read-write is under way (here from inside remount_fs, after its own
// checks): the remount's store keeps the switch; the next remount that
// asks for read-write gets it.
static const super_operations *remount_error_base;
static int remount_then_error(super_block *sb, int *flags, char *data)
{
	int err = remount_error_base->remount_fs(sb, flags, data);
	sb_error_rdonly(sb);
	return err;
}

KTEST(remount_keeps_an_error_read_only_switch)
{
	vfsmount *mnt = tmpfs_mount("nr_inodes=1k");
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	super_block *sb = mnt->mnt_sb;
	static super_operations erroring;
	remount_error_base = sb->s_op;
	erroring = *sb->s_op;
	erroring.remount_fs = remount_then_error;
	// The option parser cuts its string up: one each.
	char opts[] = "nr_inodes=2k", again[] = "nr_inodes=2k";
	down_write(&sb->s_umount);
	sb->s_op = &erroring;
	KEXPECT(do_remount_sb(sb, MS_SYNCHRONOUS, opts, 0) == 0);
	KEXPECT((sb->s_flags & (MS_RDONLY | MS_SYNCHRONOUS)) == (MS_RDONLY | MS_SYNCHRONOUS));
	sb->s_op = remount_error_base;
	KEXPECT(do_remount_sb(sb, 0, again, 0) == 0);
	KEXPECT(!(sb->s_flags & (MS_RDONLY | MS_SYNCHRONOUS)));
	up_write(&sb->s_umount);
	mntput(mnt);
}

// On a mount with limits: index pages count as blocks beside data pages,
// short link targets live in the inode, long ones in a page, and a hard
// link takes one of the mount's inodes.
KTEST(tmpfs_index_pages_links_and_limits)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	(void)sys_mkdir("/ktest-tmpfs", 0755);
	static char opts[PAGE_SIZE] = "size=1m,nr_inodes=4";
	long r = sys_mount((char *)"none", (char *)"/ktest-tmpfs", (char *)"tmpfs", 0, opts);
	if (r == -ENOENT)
		KTEST_SKIP("no root file system");
	KEXPECT(r == 0);
	if (r)
		return;

	struct stat st;
	long fd = sys_open("/ktest-tmpfs/f", O_RDWR | O_CREAT, 0644);
	KEXPECT(fd >= 0);
	struct {
		loff_t pos;
		long blocks;	// after the one-byte write
	} writes[] = {
		{15 * 4096, 8},			// the last word in the inode: data only
		{16 * 4096, 8 + 8 + 16},	// top index page and a leaf
		{131088LL * 4096, 32 + 8 + 16},	// a middle page and its leaf
	};
	for (auto &w : writes) {
		KEXPECT(sys_pwrite64((unsigned)fd, "x", 1, w.pos) == 1);
		KEXPECT(sys_newstat("/ktest-tmpfs/f", &st) == 0 && st.st_blocks == w.blocks);
	}
	// A hole frees the index pages wholly inside it: the first leaf with
	// page 16; one reaching the end of the file frees the tail's middle
	// page and leaf with the last page. The top page stays for page 15.
	struct {
		loff_t start, end;
		long blocks;
	} holes[] = {
		{16 * 4096, 528 * 4096 - 1, 56 - 8 - 8},
		{131088LL * 4096, 131089LL * 4096 - 1, 40 - 8 - 16},
	};
	file *hf = fget((unsigned)fd);
	KEXPECT(hf);
	for (auto &h : holes) {
		if (!hf)
			break;
		KEXPECT(vmtruncate_range(hf->f_mapping->host, h.start, h.end) == 0);
		KEXPECT(sys_newstat("/ktest-tmpfs/f", &st) == 0 && st.st_blocks == h.blocks);
	}
	if (hf)
		fput(hf);
	// Truncation gives the data and index pages back.
	KEXPECT(sys_ftruncate((unsigned)fd, 4096) == 0);
	KEXPECT(sys_newstat("/ktest-tmpfs/f", &st) == 0 && st.st_blocks == 0);

	static char target[4097];
	struct {
		const char *name;
		int len;
		long want;
		long blocks;
	} links[] = {
		{"/ktest-tmpfs/s207", 207, 0, 0},
		{"/ktest-tmpfs/s208", 208, 0, 8},
		{"/ktest-tmpfs/s4096", 4096, -ENAMETOOLONG, 0},
	};
	for (auto &l : links) {
		memset(target, 'a', (size_t)l.len);
		target[l.len] = 0;
		KEXPECT(sys_symlink(target, l.name) == l.want);
		if (!l.want)
			KEXPECT(sys_newlstat(l.name, &st) == 0 && st.st_size == l.len && st.st_blocks == l.blocks);
	}
	// Root, f and two links use the four inodes.
	KEXPECT(sys_link("/ktest-tmpfs/f", "/ktest-tmpfs/g") == -ENOSPC);
	KEXPECT(sys_unlink("/ktest-tmpfs/s207") == 0);
	KEXPECT(sys_link("/ktest-tmpfs/f", "/ktest-tmpfs/g") == 0);
	KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(sys_umount((char *)"/ktest-tmpfs", 0) == 0);
	(void)sys_rmdir("/ktest-tmpfs");
}

// A splice read fills holes through readpage: those pages take blocks
// like any other, so a two-block mount stops the read after two pages.
KTEST(tmpfs_splice_read_of_holes_is_charged)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	(void)sys_mkdir("/ktest-tmpfs", 0755);
	static char opts[PAGE_SIZE] = "nr_blocks=2";
	long r = sys_mount((char *)"none", (char *)"/ktest-tmpfs", (char *)"tmpfs", 0, opts);
	if (r == -ENOENT)
		KTEST_SKIP("no root file system");
	KEXPECT(r == 0);
	if (r)
		return;
	long fd = sys_open("/ktest-tmpfs/f", O_RDWR | O_CREAT, 0644);
	KEXPECT(fd >= 0);
	KEXPECT(sys_ftruncate((unsigned)fd, 8 * PAGE_SIZE) == 0);
	file *f = fget((unsigned)fd);
	pipe_inode_info *pipe = alloc_pipe_info(nullptr);
	KEXPECT(f && pipe);
	if (f && pipe) {
		pipe->readers = 1;
		loff_t pos = 0;
		KEXPECT(f->f_op->splice_read(f, &pos, pipe, 8 * PAGE_SIZE, 0) == 2 * PAGE_SIZE);
		struct stat st;
		KEXPECT(sys_newstat("/ktest-tmpfs/f", &st) == 0 && st.st_blocks == 16);
		kstatfs sfs = {};
		KEXPECT(vfs_statfs(f->f_path.dentry, &sfs) == 0 && sfs.f_bfree == 0);
		// The pages left unfilled in the cache still find no block.
		static char buf[PAGE_SIZE];
		KEXPECT(sys_pwrite64((unsigned)fd, buf, 1, 5 * PAGE_SIZE) == -ENOSPC);
		// A shrink into such a page looks it up in read mode: it is a
		// hole, not a page someone is still filling.
		KEXPECT(sys_ftruncate((unsigned)fd, 3 * PAGE_SIZE + 100) == 0);
		KEXPECT(sys_newstat("/ktest-tmpfs/f", &st) == 0 && st.st_size == 3 * PAGE_SIZE + 100 &&
			st.st_blocks == 16);
	}
	if (pipe)
		__free_pipe_info(pipe);
	if (f)
		fput(f);
	KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(sys_unlink("/ktest-tmpfs/f") == 0);
	KEXPECT(sys_umount((char *)"/ktest-tmpfs", 0) == 0);
	(void)sys_rmdir("/ktest-tmpfs");
}

namespace {
struct shrink_race {
	file *f;
	volatile bool stop;
};

// Reads page 1 from kernel memory, which fills the hole with a page.
void fill_page_one(void *arg)
{
	shrink_race *r = (shrink_race *)arg;
	kernel_uaccess_scope ds;
	static char c;
	while (!r->stop) {
		loff_t pos = PAGE_SIZE;
		(void)vfs_read(r->f, &c, 1, &pos);
	}
}
}  // namespace

// A page filled while the file shrinks past it must not stay in the cache
// beyond the new size (reclaim would find it there with no index left).
KTEST_THREADED(tmpfs_shrink_racing_a_fill_leaves_no_page_beyond_the_size)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	file *f = shmem_file_setup("ktest-shrink", 2 * PAGE_SIZE, VM_NORESERVE);
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	static shrink_race r;
	r.f = f;
	r.stop = false;
	ktest_thread *t = ktest_thread_start(fill_page_one, &r);
	KEXPECT(t != nullptr);
	int left_behind = 0;
	for (int i = 0; t && i < 20000 && !left_behind; i++) {
		KEXPECT(do_truncate(f->f_path.dentry, PAGE_SIZE, 0, f) == 0);
		page *pg = find_lock_page(f->f_mapping, 1);
		if (pg) {
			left_behind++;
			unlock_page(pg);
			put_page(pg);
		}
		KEXPECT(do_truncate(f->f_path.dentry, 2 * PAGE_SIZE, 0, f) == 0);
		if (!(i & 255))
			cond_resched();
	}
	r.stop = true;
	if (t)
		KEXPECT(ktest_thread_join(t));
	KEXPECT(left_behind == 0);
	fput(f);
}

namespace {
struct charged_removal {
	address_space *m;
	int how;
};

void remove_charged_page(void *arg)
{
	charged_removal *r = (charged_removal *)arg;
	cpumask_t one{};
	cpumask_set_cpu(1, &one);
	(void)set_cpus_allowed_ptr(current, &one);
	if (r->how == 0)
		truncate_inode_pages(r->m, 0);
	else if (r->how == 1)
		(void)invalidate_inode_pages2(r->m);
	else
		(void)invalidate_mapping_pages(r->m, 0, ~0UL);
	(void)set_cpus_allowed_ptr(current, cpu_possible_mask);
}
}  // namespace

// A page's group charge is released only after tree_lock: the charge's
// lock is held with interrupts enabled (by a group being emptied), and
// writeback completion takes tree_lock from an interrupt, so taking one
// inside the other can deadlock. With the charge's lock held here,
// another processor removing the page gets it out of the cache and lets
// go of tree_lock before it waits for the charge.
KTEST_THREADED(pagecache_removal_releases_the_charge_after_tree_lock)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	if (!mem_cgroup_ready)
		KTEST_SKIP("no memory controller");
	cpumask_t zero{};
	cpumask_set_cpu(0, &zero);
	KEXPECT(set_cpus_allowed_ptr(current, &zero) == 0);
	static const char *const paths[] = {"truncation", "direct-I/O invalidation", "clean-page invalidation"};
	for (int how = 0; how < 3; how++) {
		address_space *m = test_mapping();
		page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
		KEXPECT(p);
		if (!p)
			break;
		SetPageUptodate(p);
		unlock_page(p);
		page_cgroup *pc = page_cgroup_of(p);
		put_page(p);
		lru_add_drain();
		KEXPECT(pc && PageCgroupUsed(pc));
		if (!pc || !PageCgroupUsed(pc)) {
			truncate_inode_pages(m, 0);
			break;
		}
		static charged_removal r;
		r = {m, how};
		lock_page_cgroup(pc);
		ktest_thread *t = ktest_thread_start(remove_charged_page, &r);
		KEXPECT(t != nullptr);
		bool out = false;
		unsigned long deadline = jiffies + 5 * HZ;
		while (t && !out && time_before(jiffies, deadline)) {
			msleep(2);
			unsigned long flags;
			if (m->nrpages == 0 && spin_trylock_irqsave(&m->tree_lock, flags)) {
				spin_unlock_irqrestore(&m->tree_lock, flags);
				out = true;
			}
		}
		if (!out)
			printk(KERN_ERR "ktest: %s: tree_lock held while the charge is released\n", paths[how]);
		KEXPECT(out);
		unlock_page_cgroup(pc);
		if (t)
			KEXPECT(ktest_thread_join(t));
		KEXPECT(m->nrpages == 0);
	}
	KEXPECT(set_cpus_allowed_ptr(current, cpu_possible_mask) == 0);
}

namespace {
struct lock_waiter {
	page *p;
	volatile bool got;
};

void wait_for_page_lock(void *arg)
{
	lock_waiter *w = (lock_waiter *)arg;
	lock_page(w->p);
	w->got = true;
	unlock_page(w->p);
}

}  // namespace

// A killable wait for a page lock that a fatal signal interrupts is -EINTR
// and leaves the lock with its holder; a waiter queued before it still
// gets the lock when the holder lets go.
KTEST_THREADED(pagecache_killable_page_lock_ends_on_a_fatal_signal)
{
	address_space *m = test_mapping();
	page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
	KEXPECT(p);
	if (!p)
		return;
	SetPageUptodate(p);
	static lock_waiter w;
	w = {p, false};
	ktest_thread *t = ktest_thread_start(wait_for_page_lock, &w);
	KEXPECT(t && ktest_wait_asleep(t));
	ktest_set_pending_kill(true);
	int r = lock_page_killable(p);
	ktest_set_pending_kill(false);
	KEXPECT(r == -EINTR && PageLocked(p) && !w.got);
	unlock_page(p);
	if (t)
		KEXPECT(ktest_thread_join(t));
	KEXPECT(w.got && !PageLocked(p));
	put_page(p);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

namespace {
void truncate_all(void *arg)
{
	truncate_inode_pages((address_space *)arg, 0);
}
}  // namespace

// Truncation waits for a page under writeback and removes it once the
// writeback ends.
KTEST_THREADED(pagecache_truncate_waits_for_writeback)
{
	address_space *m = test_mapping();
	page *p = find_or_create_page(m, 0, mapping_gfp_mask(m));
	KEXPECT(p);
	if (!p)
		return;
	SetPageUptodate(p);
	(void)test_set_page_writeback(p);
	unlock_page(p);
	ktest_thread *t = ktest_thread_start(truncate_all, m);
	KEXPECT(t && ktest_wait_asleep(t));
	KEXPECT(m->nrpages == 1 && p->mapping == m);
	end_page_writeback(p);
	if (t)
		KEXPECT(ktest_thread_join(t));
	KEXPECT(m->nrpages == 0 && !p->mapping);
	put_page(p);
}
