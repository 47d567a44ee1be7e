// /proc/ioports and /proc/iomem.
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Prints a resource tree as text through seq_file, one line per node, with the root chosen at open
// time. Each read pass takes the lock in r_start, walks with r_next and r_show, and unlocks in
// r_stop, so the tree cannot change between those calls.
extern "C" rwlock_t resource_lock;

// /proc/ioports and /proc/iomem: the tree in pre-order.
#define MAX_IORES_LEVEL 5

static void *r_next(seq_file *m, void *v, loff_t *pos)
{
	auto *p = (resource *)v;
	(*pos)++;
	if (p->child)
		return p->child;
	// A leaf climbs until some ancestor has a sibling; at the root both links are null, which ends
	// the walk.
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

static void *r_start(seq_file *m, loff_t *pos) __acquires_shared(resource_lock)
{
	auto *p = (resource *)m->private_;
	loff_t l = 0;
	read_lock(&resource_lock);
	// Replays the walk from the root's first child, counting in l so *pos stays untouched: *pos of
	// 2 takes two steps.
	for (p = p->child; p && l < *pos; p = (resource *)r_next(m, p, &l))
		;
	return p;
}

static void r_stop(seq_file *m, void *v) __releases_shared(resource_lock) { read_unlock(&resource_lock); }

static int r_show(seq_file *m, void *v)
{
	auto *root = (resource *)m->private_;
	resource *r = (resource *)v, *p;
	// A root ending at 0xffff gets 4 digits, a larger one 8.
	int width = root->end < 0x10000 ? 4 : 8;
	int depth;
	// Children of the root get depth 0; deeper levels stop at 5, or ten spaces.
	for (depth = 0, p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
		if (p->parent == root)
			break;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start, width,
		   (unsigned long long)r->end, r->name ? r->name : "<BAD>");
	return 0;
}

static const seq_operations resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

static int ioports_open(inode *, file *file)
{
	int res = seq_open(file, &resource_op);
	// The seq_file exists only after seq_open succeeds.
	if (!res)
		((seq_file *)file->private_data)->private_ = &ioport_resource;
	return res;
}

static int iomem_open(inode *, file *file)
{
	int res = seq_open(file, &resource_op);
	if (!res)
		((seq_file *)file->private_data)->private_ = &iomem_resource;
	return res;
}

static constinit const file_operations proc_ioports_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ioports_open,
	.release = seq_release,
};

static constinit const file_operations proc_iomem_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = iomem_open,
	.release = seq_release,
};

static int __init ioresources_init(void)
{
	proc_create("ioports", 0, nullptr, &proc_ioports_operations);
	proc_create("iomem", 0, nullptr, &proc_iomem_operations);
	return 0;
}
__initcall(ioresources_init);
