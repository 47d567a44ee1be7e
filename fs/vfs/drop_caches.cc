// Dropping clean caches on request: unused page-cache pages of every file,
// and the object caches with shrinkers (dentries and inodes among them).
#include "vorix/fs.h"
#include "vorix/pagemap.h"
#include "vorix/swap.h"
#include "vorix/sysctl.h"
#include "fs/vfs/internal.h"

extern "C" {

int sysctl_drop_caches;

} // extern "C"

// Each inode's reference is dropped one inode later, outside inode_lock,
// so the list position stays valid and no final release runs under it.
static void drop_pagecache_sb(super_block *sb)
{
	struct inode *inode, *toput_inode = nullptr;

	spin_lock(&inode_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE | I_NEW))
			continue;
		if (mapping_nrpages(inode->i_mapping) == 0)
			continue;
		__iget(inode);
		spin_unlock(&inode_lock);
		invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
		iput(toput_inode);
		toput_inode = inode;
		spin_lock(&inode_lock);
	}
	spin_unlock(&inode_lock);
	iput(toput_inode);
}

extern "C" {

static void drop_pagecache(void)
{
	walk_supers(nullptr,
		    [](super_block *sb, void *) {
			    if (sb->s_root)
				    drop_pagecache_sb(sb);
		    },
		    nullptr, sb_hold::read);
}

static void drop_slab(void)
{
	unsigned long nr_objects;
	do {
		nr_objects = shrink_slab(1000, GFP_KERNEL, 1000);
	} while (nr_objects > 10);
}

// "drop_caches": a write of bit 0 drops page-cache pages, of bit 1 the
// shrinkable object caches. A write that fails changes nothing and says so.
int drop_caches_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1)
		drop_pagecache();
	if (sysctl_drop_caches & 2)
		drop_slab();
	return 0;
}

} // extern "C"
