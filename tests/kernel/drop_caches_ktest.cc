// "drop_caches": a write of 1 drops every unlocked, clean, unmapped
// page-cache page of every file system (a RAM disk's cache among them)
// and keeps locked and dirty ones (a memory-only file's pages); 0 and 2
// leave the page cache as it is.
#include "vorix/blkdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess_scope.h"

namespace {

int write_drop_caches(const char *text)
{
	sysctl_table t = {.name = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644};
	size_t len = strlen(text);
	loff_t pos = 0;
	return drop_caches_sysctl_handler(&t, 1, (void *)text, &len, &pos);
}

} // namespace

KTEST_THREADED(drop_caches_drops_clean_pages_and_keeps_the_rest)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	// A RAM disk past the sixteen made at start-up, made on first open
	// here and used by no other test, so its cache starts empty.
	bdev *bd = open_by_devnum(MKDEV(1, 21), FMODE_READ);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	address_space *disk = bd->bd_inode->i_mapping;

	// A memory-only file: its pages are dirty for good.
	const char *name = "/ktest-drop-caches";
	long fd = sys_open(name, O_CREAT | O_RDWR, 0600);
	KEXPECT(fd >= 0);
	static char block[PAGE_SIZE];
	memset(block, 'x', sizeof(block));
	if (fd >= 0)
		KEXPECT(sys_write((unsigned)fd, block, sizeof(block)) == (long)sizeof(block));

	for (int round = 0; round < 4; round++) {
		for (unsigned long i = 0; i < 3; i++) {
			page *pg = read_mapping_page(disk, i, nullptr);
			KEXPECT(!IS_ERR(pg) && !PageDirty(pg));
			if (!IS_ERR(pg))
				page_cache_release(pg);
		}
		KEXPECT(mapping_nrpages(disk) == 3);
		// A locked page stays; so does everything on 0 and 2.
		page *locked = round == 3 ? find_lock_page(disk, 1) : nullptr;
		static const char *const texts[] = {"0", "2", "1\n", "3"};
		KEXPECT(write_drop_caches(texts[round]) == 0);
		unsigned long left = mapping_nrpages(disk);
		KEXPECT(left == (round < 2 ? 3UL : round == 3 ? 1UL : 0UL));
		if (locked) {
			KEXPECT(find_get_page(disk, 1) == locked);
			page_cache_release(locked);
			unlock_page(locked);
			page_cache_release(locked);
		}
		if (fd >= 0) {
			file *f = fget((unsigned)fd);
			KEXPECT(f && mapping_nrpages(f->f_mapping) == 1);
			if (f)
				fput(f);
		}
	}
	KEXPECT(sysctl_drop_caches == 3);
	KEXPECT(write_drop_caches("0") == 0);

	if (fd >= 0)
		KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(sys_unlink(name) == 0);
	KEXPECT(blkdev_put(bd, FMODE_READ) == 0);
}
