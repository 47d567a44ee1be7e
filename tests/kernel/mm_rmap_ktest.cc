// The munlock walk of a file page: what it answers tells munlock whether
// the page stayed locked (some locked region mlocked it again) or was let
// go, which the unevictable statistics count.
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/rmap.h"
#include "vorix/swap.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

// try_to_munlock as munlock calls it: the page locked and off the LRU.
static int munlock_walk(ktest_state *__t, page *pg)
{
	KEXPECT(lru_add_drain_all() == 0);
	lock_page(pg);
	int iso = isolate_lru_page(pg);
	KEXPECT(iso == 0);
	int r = iso == 0 ? try_to_munlock(pg) : -1;
	if (iso == 0)
		putback_lru_page(pg);
	unlock_page(pg);
	return r;
}

KTEST_THREADED(mm_munlock_walk_of_a_file_page_answers_what_it_did)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-munlock-walk", 2 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	KEXPECT(a == 0x50000000UL);
	for (int i = 0; i < 2; i++) {
		u64 v = (u64)i + 1;
		KEXPECT(copy_to_user((void *)(a + (unsigned long)i * PAGE_SIZE), &v, sizeof(v)) == 0);
	}
	page *pg = find_get_page(f->f_mapping, 0);
	KEXPECT(pg);
	if (!pg) {
		ktest_drop_file_space(mm, f);
		return;
	}
	unsigned long b = 0x50100000UL;
	struct {
		const char *row;
		int want;
	} rows[] = {
		{"only an unlocked region maps it", SWAP_SUCCESS},
		{"a locked non-linear region is only seen", SWAP_AGAIN},
		{"a locked region maps it and mlocks it", SWAP_MLOCK},
	};
	for (int i = 0; i < 3; i++) {
		if (i == 1) {
			// A second mapping goes non-linear (file page 1 at its first
			// address) and is locked; the walk cannot tell what it maps.
			KEXPECT(ktest_mmap_shared(mm, f, b, 2 * PAGE_SIZE, MAP_FIXED) == b);
			KEXPECT(sys_remap_file_pages(b, PAGE_SIZE, 0, 1, 0) == 0);
			KEXPECT(sys_mlock(b, 2 * PAGE_SIZE) == 0);
		} else if (i == 2) {
			KEXPECT(sys_mlock(a, PAGE_SIZE) == 0);
		}
		int r = munlock_walk(__t, pg);
		if (r != rows[i].want)
			printk(KERN_ERR "ktest: munlock walk, %s: %d\n", rows[i].row, r);
		KEXPECT(r == rows[i].want);
	}
	KEXPECT(PageMlocked(pg));
	put_page(pg);
	ktest_drop_file_space(mm, f);
}
