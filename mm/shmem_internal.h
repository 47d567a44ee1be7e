#pragma once
// tmpfs's swap vector (mm/shmem_swap.cc), shared with mm/shmem.cc.
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/shmem_fs.h"
#include "vorix/swapfile.h"

struct page;

extern list_head shmem_swaplist;
extern struct mutex shmem_swaplist_mutex;

unsigned long *shmem_swp_entry(shmem_inode_info *info, unsigned long idx, page **newpage);
// Stores an entry, keeping swapped and the leaf's count.
void shmem_swp_set(shmem_inode_info *info, unsigned long *entry, unsigned long value) __requires(info->lock);
unsigned long shmem_free_swp_range(shmem_inode_info *info, unsigned long from, unsigned long to, unsigned long upto)
	__requires(info->lock);
