// The object allocator on the real machine: every kmalloc class hands out
// distinct, intact objects, and everything goes back to the page allocator.
#include "ktest_mm.h"
#include "fs/sysfs/sysfs.h"
#include "mm/slub_internal.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/swap.h"
#include "vorix/timer.h"
#include "vorix/vmstat.h"

static unsigned long settled_free_pages(void)
{
	kmem_cache *c;
	down_read(&slub_lock);
	list_for_each_entry(c, &slab_caches, list)
		(void)kmem_cache_shrink(c);
	up_read(&slub_lock);
	drain_local_pages(nullptr);
	return (unsigned long)ktest_exact_free_pages();
}

static u64 stamp(unsigned long i, size_t size) { return (i * 0x9e3779b97f4a7c15ULL) ^ size; }

// First and last word: an object handed out twice or too small shows up
// as a clobbered stamp.
static void put_stamps(void *p, unsigned long i, size_t size)
{
	u64 *w = (u64 *)p;
	w[0] = stamp(i, size);
	if (size >= 16)
		w[size / 8 - 1] = ~stamp(i, size);
}

static bool stamps_intact(void *p, unsigned long i, size_t size)
{
	u64 *w = (u64 *)p;
	return w[0] == stamp(i, size) && (size < 16 || w[size / 8 - 1] == ~stamp(i, size));
}

#define SLUB_KTEST_OBJECTS 256

KTEST(slub_every_kmalloc_class)
{
	static const size_t sizes[] = {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192,
				       13, 100, 200, 3000, 8193, 20000};
	static void *objs[SLUB_KTEST_OBJECTS];
	unsigned long before = settled_free_pages();

	for (size_t size : sizes) {
		int n = 0;
		for (; n < SLUB_KTEST_OBJECTS; n++) {
			objs[n] = kmalloc(size, GFP_KERNEL);
			if (!objs[n])
				break;
			put_stamps(objs[n], n, size);
		}
		KEXPECT(n == SLUB_KTEST_OBJECTS);
		int bad = 0;
		for (int i = 0; i < n; i++) {
			if (!stamps_intact(objs[i], i, size))
				bad++;
			if (ksize(objs[i]) < size)
				bad++;
		}
		KEXPECT(bad == 0);
		// Odd ones first, so that slabs go partial before they empty.
		for (int i = 1; i < n; i += 2)
			kfree(objs[i]);
		for (int i = 0; i < n; i += 2)
			kfree(objs[i]);
	}
	KEXPECT(settled_free_pages() == before);
}

KTEST_THREADED(slub_cache_life_cycle)
{
	unsigned long before = settled_free_pages();
	kmem_cache *s = kmem_cache_create("ktest-ctor", 200, 0, SLAB_HWCACHE_ALIGN,
					  [](void *p) { *(u32 *)p = 0xc0ffee; });
	KEXPECT(s != nullptr);
	if (!s)
		return;
	static void *objs[SLUB_KTEST_OBJECTS];
	int good = 0;
	for (int i = 0; i < SLUB_KTEST_OBJECTS; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		good += objs[i] && *(u32 *)objs[i] == 0xc0ffee && kmem_ptr_validate(s, objs[i]);
	}
	KEXPECT(good == SLUB_KTEST_OBJECTS);
	for (int i = 0; i < SLUB_KTEST_OBJECTS; i++)
		kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
	// A cache's arrival and departure are announced to the hot-plug
	// helper, whose short-lived task gives its pages back a little later.
	unsigned long after = settled_free_pages();
	for (int i = 0; i < 50 && after < before; i++) {
		msleep(10);
		after = settled_free_pages();
	}
	KEXPECT(after >= before);
}

// A deliberate double free on a debug cache: the report goes to the
// console (a machine case checks its text) and the second free changes
// nothing, so the object is handed out once only.
KTEST(slub_debug_double_free)
{
	kmem_cache *s = kmem_cache_create("slub-double-free", 32, 0,
					  SLAB_DEBUG_FREE | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER, nullptr);
	KEXPECT(s != nullptr);
	if (!s)
		return;
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT(p != nullptr);
	if (!p)
		return;
	page *pg = virt_to_page(p);
	kmem_cache_free(s, p);
	void *freelist = pg->freelist;
	int inuse = pg->inuse;
	kmem_cache_free(s, p);
	KEXPECT(pg->freelist == freelist && pg->inuse == inuse);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT(a == p && b != p && b != nullptr);
	// What the user may not touch was restored on the way: poison at
	// allocation, the active red zone.
	KEXPECT(((u8 *)a)[0] == 0x6b && ((u8 *)a)[31] == 0xa5 && ((u8 *)a)[32] == 0xcc);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
}

// Slab pages given back while a task reclaims are counted to its reclaim
// record, or direct reclaim never learns that a shrinker freed anything.
KTEST_THREADED(slub_discard_credits_reclaim)
{
	kmem_cache *s = kmem_cache_create("ktest-reclaim", 1000, 0, SLAB_NOLEAKTRACE, nullptr);
	KEXPECT(s != nullptr);
	if (!s)
		return;
	static void *objs[SLUB_KTEST_OBJECTS];
	int n = 0;
	while (n < SLUB_KTEST_OBJECTS && (objs[n] = kmem_cache_alloc(s, GFP_KERNEL)))
		n++;
	KEXPECT(n == SLUB_KTEST_OBJECTS);
	unsigned long pages = (unsigned long)atomic64_read(&s->node.nr_slabs) << oo_order(s->oo);
	reclaim_state rs = {0};
	reclaim_state *saved = current->reclaim_state;
	current->reclaim_state = &rs;
	for (int i = 0; i < n; i++)
		kmem_cache_free(s, objs[i]);
	(void)kmem_cache_shrink(s);
	current->reclaim_state = saved;
	KEXPECT(atomic64_read(&s->node.nr_slabs) == 0);
	// A current slab flushed on another processor is credited to the
	// task running there.
	KEXPECT(rs.reclaimed_slab + (num_online_cpus() << oo_order(s->oo)) >= pages);
	kmem_cache_destroy(s);
}

// A merge whose name cannot be linked in sysfs fails and gives its
// reference back; the cache without a directory stands in for any link
// failure.
KTEST_THREADED(slub_merge_alias_failure)
{
	kmem_cache *a = kmem_cache_create("ktest-merge-a", 4040, 0, 0, nullptr);
	KEXPECT(a != nullptr);
	if (!a)
		return;
	if (a->refcount != 1) {
		kmem_cache_destroy(a);
		KTEST_SKIP("another cache of this size exists");
	}
	sysfs_slab_remove(a);
	kmem_cache *b = kmem_cache_create("ktest-merge-b", 4040, 0, 0, nullptr);
	KEXPECT(b == nullptr);
	KEXPECT(a->refcount == 1);
	if (b)
		kmem_cache_destroy(b);
	kmem_cache_destroy(a);
}

// Turning poison on and off again (the sysfs layout switches) moves the
// free pointer out of the object and back into it; the processors' fast
// paths must follow it, or the third object comes from whatever the first
// one held, and a free pointer left past the object lands in its
// neighbour, so a free clobbers a live object.
static int stale_cpu_offsets(kmem_cache *s)
{
	int stale = 0;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (s->cpu_slab[cpu] && s->cpu_slab[cpu]->offset * sizeof(void *) != (unsigned)s->offset)
			stale++;
	return stale;
}

KTEST(slub_layout_change_moves_fast_path)
{
	kmem_cache *s = kmem_cache_create("ktest-layout", 100, 0, SLAB_NOLEAKTRACE, nullptr);
	KEXPECT(s != nullptr);
	if (!s)
		return;
	s->flags |= SLAB_POISON;
	(void)calculate_sizes(s, -1);
	int stale = stale_cpu_offsets(s);
	KEXPECT(s->offset != 0 && stale == 0);
	s->flags &= ~SLAB_POISON;
	(void)calculate_sizes(s, -1);
	stale += stale_cpu_offsets(s);
	KEXPECT(s->offset + (int)sizeof(void *) <= s->size && stale == 0);
	if (stale)
		return;	/* allocating now would follow a wild pointer */
	static void *objs[SLUB_KTEST_OBJECTS];
	int good = 0;
	for (int i = 0; i < SLUB_KTEST_OBJECTS; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		if (objs[i] && kmem_ptr_validate(s, objs[i])) {
			put_stamps(objs[i], (unsigned long)i, 96);
			good++;
		}
	}
	KEXPECT(good == SLUB_KTEST_OBJECTS);
	int intact = 0;
	for (int i = 0; i < good; i++)
		intact += stamps_intact(objs[i], (unsigned long)i, 96);
	KEXPECT(intact == good);
	// Neighbours of freed objects keep what their users wrote.
	for (int i = 0; i < good; i += 2)
		kmem_cache_free(s, objs[i]);
	int kept = 0, odd = 0;
	for (int i = 1; i < good; i += 2, odd++)
		kept += stamps_intact(objs[i], (unsigned long)i, 96);
	KEXPECT(kept == odd);
	for (int i = 1; i < good; i += 2)
		kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
}

// A store to one of the cache's files, as a write to it would make it.
static ssize_t slab_file_store(kmem_cache *s, const char *name, const char *text)
{
	mutex_lock(&sysfs_mutex);
	sysfs_dirent *sd = s->kobj.sd ? sysfs_find_dirent(s->kobj.sd, nullptr, name) : nullptr;
	attribute *attr = sd ? sd->attr.attr : nullptr;
	mutex_unlock(&sysfs_mutex);
	if (!attr)
		return -ENOENT;
	return get_ktype(&s->kobj)->sysfs_ops->store(&s->kobj, attr, text, strlen(text));
}

// An order whose slab cannot hold one object is refused and the layout
// stays; an order that fits is taken, and the cache works with it.
KTEST_THREADED(slub_order_file_refuses_orders_too_small)
{
	kmem_cache *s = kmem_cache_create("ktest-order", 5000, 0, SLAB_NOLEAKTRACE, nullptr);
	KEXPECT(s != nullptr);
	if (!s)
		return;
	if (!s->kobj.sd) {
		kmem_cache_destroy(s);
		KTEST_SKIP("cache has no sysfs directory");
	}
	kmem_cache_order_objects before = s->oo;
	KEXPECT(oo_order(before) >= 1);
	KEXPECT(slab_file_store(s, "order", "0\n") == -EINVAL);
	KEXPECT(s->oo.x == before.x);
	KEXPECT(slab_file_store(s, "order", "1\n") == 2);
	KEXPECT(oo_order(s->oo) == 1 && oo_objects(s->oo) == 1);
	static void *objs[8];
	int good = 0;
	for (int i = 0; i < 8; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		if (objs[i] && kmem_ptr_validate(s, objs[i])) {
			memset(objs[i], 0x11 * (i + 1), 5000);
			good++;
		}
	}
	KEXPECT(good == 8);
	int intact = 0;
	for (int i = 0; i < good; i++)
		intact += ((u8 *)objs[i])[0] == 0x11 * (i + 1) && ((u8 *)objs[i])[4999] == 0x11 * (i + 1);
	KEXPECT(intact == good);
	for (int i = 0; i < good; i++)
		kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);

	// Under a raised order limit, an order whose slab would hold more
	// objects than a slab's count can say is refused too.
	kmem_cache *t = kmem_cache_create("ktest-order-8", 8, 0, SLAB_NOLEAKTRACE, nullptr);
	KEXPECT(t != nullptr);
	if (!t)
		return;
	int saved_max = slub_max_order;
	slub_max_order = 7;
	before = t->oo;
	KEXPECT(slab_file_store(t, "order", "7\n") == -EINVAL);
	KEXPECT(t->oo.x == before.x);
	KEXPECT(slab_file_store(t, "order", "6\n") == 2);
	KEXPECT(oo_order(t->oo) == 6 && oo_objects(t->oo) == 32768);
	slub_max_order = saved_max;
	kmem_cache_destroy(t);
}

static ssize_t slab_file_show(kmem_cache *s, const char *name, char *buf)
{
	mutex_lock(&sysfs_mutex);
	sysfs_dirent *sd = s->kobj.sd ? sysfs_find_dirent(s->kobj.sd, nullptr, name) : nullptr;
	attribute *attr = sd ? sd->attr.attr : nullptr;
	mutex_unlock(&sysfs_mutex);
	if (!attr)
		return -ENOENT;
	ssize_t n = get_ktype(&s->kobj)->sysfs_ops->show(&s->kobj, attr, buf);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

// The tuning files: min_partial is clamped, the layout switches wait
// until the cache has no slab, and a merged general cache shows under
// its generated name with a link for each name that shares it.
KTEST_THREADED(slub_sysfs_tuning_and_names)
{
	kmem_cache *s = kmem_cache_create("ktest-files", 300, 0, SLAB_NOLEAKTRACE, nullptr);
	KEXPECT(s != nullptr);
	if (!s)
		return;
	if (!s->kobj.sd) {
		kmem_cache_destroy(s);
		KTEST_SKIP("cache has no sysfs directory");
	}
	static char buf[PAGE_SIZE];
	static const struct {
		const char *text;
		unsigned long want;
	} partial[] = {{"0\n", 5}, {"7\n", 7}, {"100\n", 10}};
	for (const auto &c : partial)
		KEXPECT(slab_file_store(s, "min_partial", c.text) == (ssize_t)strlen(c.text) &&
			s->min_partial == c.want);
	KEXPECT(slab_file_store(s, "min_partial", "x\n") == -EINVAL && s->min_partial == 10);

	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT(p != nullptr);
	int size = s->size;
	KEXPECT(slab_file_store(s, "red_zone", "1\n") == -EBUSY);
	KEXPECT(!(s->flags & SLAB_RED_ZONE) && s->size == size);
	if (p)
		kmem_cache_free(s, p);
	(void)kmem_cache_shrink(s);
	KEXPECT(slab_file_show(s, "slabs", buf) > 0 && strcmp(buf, "0\n") == 0);
	KEXPECT(slab_file_show(s, "objects", buf) > 0 && strcmp(buf, "0\n") == 0);
	KEXPECT(slab_file_store(s, "red_zone", "1\n") == 2);
	KEXPECT((s->flags & SLAB_RED_ZONE) && s->size > size);
	KEXPECT(slab_file_store(s, "red_zone", "0\n") == 2);
	KEXPECT(!(s->flags & SLAB_RED_ZONE) && s->size == size);
	kmem_cache_destroy(s);

	kmem_cache *m = kmem_cache_create("ktest-files-64", 64, 0, 0, nullptr);
	KEXPECT(m != nullptr);
	if (!m)
		return;
	if (m == &kmalloc_caches[6] && m->kobj.sd) {
		KEXPECT(strcmp(kobject_name(&m->kobj), ":t-0000064") == 0);
		KEXPECT(slab_file_show(m, "aliases", buf) > 0 && simple_strtol(buf, nullptr, 10) == m->refcount - 1);
		mutex_lock(&sysfs_mutex);
		sysfs_dirent *dir = m->kobj.parent ? m->kobj.parent->sd : nullptr;
		bool linked = dir && sysfs_find_dirent(dir, nullptr, "ktest-files-64") &&
			      sysfs_find_dirent(dir, nullptr, "kmalloc-64");
		mutex_unlock(&sysfs_mutex);
		KEXPECT(linked);
	}
	kmem_cache_destroy(m);
}
