// A module that links against a sample of what each subsystem exports
// to modules: loading it fails on any of them left unexported.
#include "asm/nmi.h"
#include "fs/fat/fat.h"
#include "vorix/device-mapper.h"
#include "vorix/dm-io.h"
#include "vorix/module.h"
#include "vorix/oprofile.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/raid/md_k.h"

namespace {

// One row per subsystem: an address the loader must resolve.
void *const samples[] = {
	(void *)&register_md_personality, (void *)&md_do_sync, (void *)&sync_page_io,
	(void *)&bitmap_startwrite, (void *)&dm_register_target, (void *)&dm_kcopyd_copy,
	(void *)&fat_search_long, (void *)&fat_fill_super, (void *)&oprofile_put_buff,
	(void *)&oprofile_add_sample, (void *)&reserve_perfctr_nmi,
};

int modtest_exports_init(void)
{
	int n = 0;
	for (void *p : samples)
		n += p != nullptr;
	printk(KERN_INFO "modtest_exports: %d linked\n", n);
	return 0;
}

void modtest_exports_exit(void) {}

} // namespace

module_init(modtest_exports_init);
module_exit(modtest_exports_exit);
MODULE_LICENSE("GPL");
