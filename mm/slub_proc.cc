// /proc/slabinfo: the object caches in the classic statistics format,
// newest first, read under the cache list's lock.
#include "mm/slub_internal.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/proc_fs.h"
#include "vorix/rwsem.h"
#include "vorix/seq_file.h"
#include "vorix/spinlock.h"

// Prints one row per cache by walking slab_caches through the seq_file callbacks, from s_start
// through s_show and s_next to s_stop. Slab and object totals are atomic counters read without a
// lock, while free objects are summed over the partial list under the node's list_lock. The walk
// holds slub_lock for reading, so the list can't change under it.
static unsigned long count_partial_free(kmem_cache_node *n)
{
	unsigned long x = 0;
	unsigned long flags;
	page *pg;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(pg, &n->partial, lru)
		x += (unsigned long)(pg->objects - pg->inuse);
	spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

static void print_slabinfo_header(seq_file *m)
{
	seq_puts(m, "slabinfo - version: 2.1\n");
	seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
	seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
	seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
	seq_putc(m, '\n');
}

// slub_lock is held from s_start to s_stop, across the seq_file calls.
static void *s_start(seq_file *m, loff_t *pos) __acquires_shared(slub_lock)
{
	// A read resumed at a later position gets no second header. The lock is taken even when the
	// list turns out to be finished, because seq_file calls s_stop in that case too.
	loff_t n = *pos;
	down_read(&slub_lock);
	if (!n)
		print_slabinfo_header(m);
	return seq_list_start(&slab_caches, *pos);
}

static void *s_next(seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &slab_caches, pos); }
static void s_stop(seq_file *m, void *p) __releases_shared(slub_lock) { up_read(&slub_lock); }

static int s_show(seq_file *m, void *p)
{
	kmem_cache *s = list_entry((list_head *)p, kmem_cache, list);
	unsigned long nr_slabs = (unsigned long)atomic64_read(&s->node.nr_slabs);
	unsigned long nr_objs = (unsigned long)atomic64_read(&s->node.total_objects);
	unsigned long nr_free = count_partial_free(&s->node);
	// Free objects in slabs that are not on the partial list count as in use here.
	unsigned long nr_inuse = nr_objs - nr_free;
	// The last column is pages per slab: order 3 prints 8.
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, nr_inuse, nr_objs, (unsigned)s->size,
		   (unsigned)oo_objects(s->oo), 1 << oo_order(s->oo));
	seq_printf(m, " : tunables %4u %4u %4u", 0, 0, 0);
	// Active and total slabs show the same counter, and the tunables are fixed zeros that keep the
	// columns in place.
	seq_printf(m, " : slabdata %6lu %6lu %6lu", nr_slabs, nr_slabs, 0UL);
	seq_putc(m, '\n');
	return 0;
}

static const seq_operations slabinfo_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int slabinfo_open(inode *, file *file) { return seq_open(file, &slabinfo_op); }

static constinit const file_operations proc_slabinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = slabinfo_open,
	.release = seq_release,
};

static int __init slab_proc_init(void)
{
	proc_create("slabinfo", S_IRUGO, nullptr, &proc_slabinfo_operations);
	return 0;
}
device_initcall(slab_proc_init);
