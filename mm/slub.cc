// Object caches: slab geometry, cache life cycle, and the allocation and
// free paths over per-processor current slabs and the partial list.
#include "mm/slub_internal.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bitops.h"
#include "vorix/bootmem.h"
#include "asm/stacktrace.h"
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/notifier.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"

extern "C" {
int slab_state;
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
int slub_nomerge;
LIST_HEAD(slab_caches);
// Held for writing while slab_caches or a cache's refcount changes, and for reading by the hotplug
// callback while it walks the list. Creation and destruction also hold it around handing out and
// returning per-processor records, since the record free lists have no lock of their own.
DECLARE_RWSEM(slub_lock);
}

// Per-processor pools of records, so that records of many caches share
// cache lines.
#define NR_KMEM_CACHE_CPU 100
static kmem_cache_cpu kmem_cache_cpu_pool[NR_CPUS][NR_KMEM_CACHE_CPU];
// Head of a list threaded through the freelist field of the unused records, so an idle record
// needs no extra link field.
static kmem_cache_cpu *kmem_cache_cpu_free[NR_CPUS];
static bool kmem_cache_cpu_pool_ready[NR_CPUS];

static void init_alloc_cpu_cpu(int cpu)
{
	// A processor can come up more than once. Threading its pool again would put records that
	// caches still use back on the free list.
	if (kmem_cache_cpu_pool_ready[cpu])
		return;
	// Pushing from the highest index down leaves record 0 on top, so records are handed out in
	// address order.
	for (int i = NR_KMEM_CACHE_CPU - 1; i >= 0; i--) {
		kmem_cache_cpu *c = &kmem_cache_cpu_pool[cpu][i];
		c->freelist = (void **)kmem_cache_cpu_free[cpu];
		kmem_cache_cpu_free[cpu] = c;
	}
	kmem_cache_cpu_pool_ready[cpu] = true;
}

void slub_init_cpu_pools(void)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			init_alloc_cpu_cpu((int)cpu);
}

// Takes a record from the processor's pool, or from kmalloc once the pool has run out. Null is
// returned only when both fail.
static kmem_cache_cpu *alloc_kmem_cache_cpu(kmem_cache *s, int cpu, gfp_t flags)
{
	kmem_cache_cpu *c = kmem_cache_cpu_free[cpu];
	if (c)
		kmem_cache_cpu_free[cpu] = (kmem_cache_cpu *)c->freelist;
	else
		c = (kmem_cache_cpu *)kmalloc(ALIGN(sizeof(*c), SMP_CACHE_BYTES), flags);
	if (!c)
		return nullptr;
	// On a pooled record this field still holds the free-list link, which the allocation path
	// would otherwise take for an object.
	c->freelist = nullptr;
	c->page = nullptr;
	c->node = 0;
	// Counted in words, not bytes, because the paths index the object as an array of pointers: a
	// byte offset of 16 becomes 2 with 8-byte pointers.
	c->offset = (unsigned)s->offset / sizeof(void *);
	c->objsize = (unsigned)s->objsize;
	return c;
}

static void free_kmem_cache_cpu(kmem_cache_cpu *c, int cpu)
{
	// The address alone tells where a record came from, so cpu must be the processor it was
	// allocated for. With another number a pooled record would fail the range test and go to
	// kfree.
	if (c >= &kmem_cache_cpu_pool[cpu][0] && c < &kmem_cache_cpu_pool[cpu][NR_KMEM_CACHE_CPU]) {
		c->freelist = (void **)kmem_cache_cpu_free[cpu];
		kmem_cache_cpu_free[cpu] = c;
	} else {
		kfree(c);
	}
}

// Geometry.

static kmem_cache_order_objects oo_make(int order, unsigned long size)
{
	// Packs both values into one word, so order and object count are read and replaced together.
	// The order sits above bit 16 and the count below it: order 1 with 4096-byte pages and size 96
	// gives 8192 / 96 = 85 objects, stored as 0x10055.
	return {((unsigned long)order << 16) | ((PAGE_SIZE << order) / size)};
}

// Finds the smallest order that holds min_objects and wastes at most 1/fract_leftover of the slab.
// When none qualifies the result is above max_order, which callers must test for. Example with
// 4096-byte pages: size 700 and 16 objects need 11200 bytes, so the search starts at order 2;
// 16384 % 700 = 284 is within 16384 / 16 = 1024, and order 2 is taken.
static int slab_order(int size, int min_objects, int max_order, int fract_leftover)
{
	// The object count has to fit its field in oo_make and in the page, so very small objects get
	// a lower order than slub_min_order asks for.
	if ((PAGE_SIZE << slub_min_order) / (unsigned long)size > MAX_OBJS_PER_PAGE)
		return (int)get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;
	int order = max(slub_min_order, fls(min_objects * size - 1) - PAGE_SHIFT);
	for (; order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size < (unsigned long)(min_objects * size))
			continue;
		if (slab_size % size <= slab_size / fract_leftover)
			break;
	}
	return order;
}

int calculate_order(int size)
{
	int min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (fls((int)nr_cpu_ids) + 1);
	int max_objects = (int)((PAGE_SIZE << slub_max_order) / size);
	// Large objects may not fit that many times even at slub_max_order. The cap can reach 1 or 0,
	// and then the loop below is skipped.
	min_objects = min(min_objects, max_objects);

	// The waste limit is relaxed from 1/16 to 1/8 to 1/4 before an object is given up, so a fuller
	// slab is preferred over a tighter one.
	while (min_objects > 1) {
		for (int fraction = 16; fraction >= 4; fraction /= 2) {
			int order = slab_order(size, min_objects, slub_max_order, fraction);
			if (order <= slub_max_order)
				return order;
		}
		min_objects--;
	}
	// One object per slab with a fraction of 1 accepts any leftover. If even that does not fit
	// under slub_max_order, the next attempt ignores the tunable and is bound by MAX_ORDER alone.
	int order = slab_order(size, 1, slub_max_order, 1);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, MAX_ORDER, 1);
	if (order < MAX_ORDER)
		return order;
	return -ENOSYS;
}

static unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned long ralign = SMP_CACHE_BYTES;
		// Small objects share a cache line instead of each taking one. With 64-byte lines, size 20
		// halves the alignment to 32 and stops there, as 20 is more than 16.
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	if (align < sizeof(void *))
		align = sizeof(void *);
	return ALIGN(align, sizeof(void *));
}

// Lays out one object and derives the slab orders from its final size; returns 0 if no order fits.
// Example with 8-byte words: objsize 20 with red zone and poison is padded to 24, which is inuse;
// the free pointer goes at 24, a closing red-zone word at 32, and size becomes 40 if alignment
// adds nothing. A forced_order of 0 or more replaces the computed order.
int calculate_sizes(kmem_cache *s, int forced_order)
{
	unsigned long flags = s->flags;
	unsigned long size = ALIGN((unsigned long)s->objsize, sizeof(void *));

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= __OBJECT_POISON;
	else
		s->flags &= ~__OBJECT_POISON;
	// Padding up to the word boundary already leaves bytes to check behind the object. Only an
	// object that fills its last word needs an extra one.
	if ((flags & SLAB_RED_ZONE) && size == (unsigned long)s->objsize)
		size += sizeof(void *);
	s->inuse = (int)size;
	// A layout recomputed after poison was switched off puts the free
	// pointer back into the object; left past it, it lands in the next one.
	// One store: the order file recomputes a cache that is in use.
	int offset = 0;
	// In these cases the object's own bytes must survive while it is free: RCU readers may still
	// look at it, the poison pattern is checked, or the constructor's work must last. The free
	// pointer therefore moves behind the object.
	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
		offset = (int)size;
		size += sizeof(void *);
	}
	s->offset = offset;
	if (flags & SLAB_STORE_USER)
		size += 48;
	if (flags & SLAB_RED_ZONE)
		size += sizeof(void *);
	// The fast paths follow the free pointer where the records say it is.
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (s->cpu_slab[cpu])
			s->cpu_slab[cpu]->offset = (unsigned)s->offset / sizeof(void *);

	unsigned long align = calculate_alignment(flags, (unsigned long)s->align, (unsigned long)s->objsize);
	s->align = (int)align;
	size = ALIGN(size, align);
	s->size = (int)size;

	int order = forced_order >= 0 ? forced_order : calculate_order((int)size);
	if (order < 0)
		return 0;
	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= __GFP_DMA;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;
	s->oo = oo_make(order, size);
	// The smallest order that holds one object, used by allocate_slab as the fallback when the
	// preferred order cannot be had.
	s->min = oo_make(get_order(size), size);
	// Only ever grows, because slabs built with an earlier order may still exist after a change.
	// kmem_cache_shrink sizes its table from it.
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return oo_objects(s->oo) != 0;
}

static void set_min_partial(kmem_cache *s, unsigned long min)
{
	// The caller passes the base-2 logarithm of the size, so a 256-byte object keeps 8 empty or
	// partial slabs, a 16-byte one 5 rather than 4, and a 4096-byte one 10 rather than 12.
	s->min_partial = min < 5 ? 5 : min > 10 ? 10 : min;
}

// Opening and creation.

static void free_kmem_cache_cpus(kmem_cache *s)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (s->cpu_slab[cpu]) {
			free_kmem_cache_cpu(s->cpu_slab[cpu], (int)cpu);
			s->cpu_slab[cpu] = nullptr;
		}
	}
}

// Fills in a cache whose memory the caller owns, returning 1 on success and 0 on failure, or
// panicking on failure with SLAB_PANIC. On failure the records are already returned, but the
// kmem_cache itself is left to the caller.
int kmem_cache_open(kmem_cache *s, gfp_t gfpflags, const char *name, size_t size, size_t align,
		    unsigned long flags, void (*ctor)(void *))
{
	// The structure may have been allocated with only nr_cpu_ids slots in cpu_slab, so clearing
	// sizeof(*s) bytes could run past its end. The array is cleared separately, by its real
	// length.
	memset(s, 0, sizeof(*s) - sizeof(s->cpu_slab));
	memset(s->cpu_slab, 0, nr_cpu_ids * sizeof(s->cpu_slab[0]));
	s->name = name;
	s->ctor = ctor;
	s->objsize = (int)size;
	s->align = (int)align;
	s->flags = kmem_cache_flags(size, flags, name, ctor);
	if (!calculate_sizes(s, -1))
		goto error;
	// Metadata that would raise the page order is dropped on request.
	if (disable_higher_order_debug && get_order((unsigned long)s->size) > get_order(size)) {
		s->flags &= ~DEBUG_METADATA_FLAGS;
		s->offset = 0;
		if (!calculate_sizes(s, -1))
			goto error;
	}
	set_min_partial(s, __fls((unsigned long)s->size));
	s->refcount = 1;
	spin_lock_init(&s->node.list_lock);
	INIT_LIST_HEAD(&s->node.partial);
	INIT_LIST_HEAD(&s->node.full);
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		// Processors that are offline keep a null slot, which slab_cpuup_callback fills when they
		// are brought up.
		if (!cpu_online(cpu))
			continue;
		s->cpu_slab[cpu] = alloc_kmem_cache_cpu(s, (int)cpu, gfpflags);
		if (!s->cpu_slab[cpu]) {
			free_kmem_cache_cpus(s);
			goto error;
		}
	}
	return 1;
error:
	if (flags & SLAB_PANIC)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
		      (unsigned long)size, s->size, oo_order(s->oo), s->offset, flags);
	return 0;
}

static unsigned long kmem_size = sizeof(kmem_cache);

void slub_set_kmem_size(void)
{
	// Trims the trailing pointer array to the processors that can exist. Until this has run,
	// kmem_size covers the full array.
	kmem_size = offsetof(kmem_cache, cpu_slab) + nr_cpu_ids * sizeof(kmem_cache_cpu *);
}

unsigned long slub_kmem_size(void) { return kmem_size; }

static bool slab_unmergeable(kmem_cache *s)
{
	// A constructor ties the contents to one user, and a negative refcount marks a cache that is
	// not to be shared.
	return slub_nomerge || (s->flags & SLUB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

static kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
				  void (*ctor)(void *))
{
	flags = kmem_cache_flags(size, flags, name, ctor);
	if (slub_nomerge || (flags & SLUB_NEVER_MERGE) || ctor)
		return nullptr;
	// Repeats the rounding of a plain layout, so the result can be compared directly with the size
	// of an existing cache.
	size = ALIGN(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size != (size_t)s->size)
			continue;
		if ((flags & SLUB_MERGE_SAME) != (s->flags & SLUB_MERGE_SAME))
			continue;
		if (s->size % align)
			continue;
		return s;
	}
	return nullptr;
}

extern "C" kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					  void (*ctor)(void *))
{
	if (WARN_ON_AT(!name, "mm/slub.cc", __LINE__))
		return nullptr;
	down_write(&slub_lock);
	kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (s) {
		s->refcount++;
		// The shared cache must cover its largest user. The records carry their own copy of
		// objsize, used for zeroing, so they have to follow or __GFP_ZERO would leave the tail of
		// a larger object uncleared.
		s->objsize = max(s->objsize, (int)size);
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (s->cpu_slab[cpu])
				s->cpu_slab[cpu]->objsize = (unsigned)s->objsize;
		s->inuse = max(s->inuse, (int)ALIGN(size, sizeof(void *)));
		up_write(&slub_lock);
		if (sysfs_slab_alias(s, name)) {
			// The name cannot be shown, so it is not given.
			down_write(&slub_lock);
			s->refcount--;
			up_write(&slub_lock);
			goto err;
		}
		return s;
	}
	s = (kmem_cache *)kmalloc(kmem_size, GFP_KERNEL);
	if (s) {
		if (kmem_cache_open(s, GFP_KERNEL, name, size, align, flags, ctor)) {
			list_add(&s->list, &slab_caches);
			up_write(&slub_lock);
			// A cache that cannot show itself is not made.
			if (sysfs_slab_add(s)) {
				// The per-processor record pools change only under slub_lock.
				down_write(&slub_lock);
				list_del(&s->list);
				free_kmem_cache_cpus(s);
				up_write(&slub_lock);
				kfree(s);
				goto err;
			}
			return s;
		}
		kfree(s);
	}
	up_write(&slub_lock);
err:
	if (flags & SLAB_PANIC)
		panic("Cannot create slabcache %s\n", name);
	return nullptr;
}

// Slab pages.

static inline void slab_lock(page *pg)
{
	// The inner loop only reads, so waiters do not keep pulling the cache line away from the
	// holder with atomic writes.
	while (test_and_set_bit(PG_slab_lock, &pg->flags))
		while (test_bit(PG_slab_lock, &pg->flags))
			cpu_relax();
}

static page *allocate_slab(kmem_cache *s, gfp_t flags)
{
	kmem_cache_order_objects oo = s->oo;
	flags = (flags & 0x71ef0u) | s->allocflags;
	// The preferred order is only an attempt: it fails quickly and quietly, even for __GFP_NOFAIL
	// callers. The retry at the minimum order uses the caller's own flags.
	page *pg = alloc_pages((flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL, (unsigned)oo_order(oo));
	if (!pg) {
		oo = s->min;
		pg = alloc_pages(flags, (unsigned)oo_order(oo));
		if (!pg)
			return nullptr;
	}
	// Recorded per slab because the fallback order holds fewer objects than s->oo says.
	pg->objects = (u16)oo_objects(oo);
	mod_zone_page_state(page_zone(pg),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    1 << oo_order(oo));
	return pg;
}

// Gets pages and threads all objects into one free list in address order, ending in null. The slab
// is returned unlocked, not frozen and on no list, so the caller has to place it.
static page *new_slab(kmem_cache *s, gfp_t flags)
{
	BUG_ON(flags & (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK));
	page *pg = allocate_slab(s, flags);
	if (!pg)
		return nullptr;
	atomic64_inc(&s->node.nr_slabs);
	atomic64_add(pg->objects, &s->node.total_objects);
	pg->slab = s;
	__SetPageSlab(pg);
	if (s->flags & SLAB_DEBUG_FLAGS)
		__SetPageError(pg);

	char *start = (char *)page_address(pg);
	if (s->flags & SLAB_POISON)
		memset(start, 0x5a, PAGE_SIZE << compound_order(pg));
	char *last = start;
	for (int i = 0; i < pg->objects; i++) {
		char *p = start + (size_t)i * s->size;
		// Debug setup and constructor run before the object's free pointer is written, so neither
		// overwrites the link.
		setup_object_debug(s, pg, p);
		if (s->ctor)
			s->ctor(p);
		if (i)
			set_freepointer(s, last, p);
		last = p;
	}
	set_freepointer(s, last, nullptr);
	pg->freelist = start;
	pg->inuse = 0;
	return pg;
}

static void __free_slab(kmem_cache *s, page *pg)
{
	int pages = 1 << compound_order(pg);
	if (PageError(pg)) {
		discard_slab_debug(s, pg);
		__ClearPageError(pg);
	}
	mod_zone_page_state(page_zone(pg),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    -pages);
	__ClearPageSlab(pg);
	reset_page_mapcount(pg);
	pg->slab = nullptr;
	pg->freelist = nullptr;
	// Direct reclaim counts what shrinkers gave back through here.
	if (current->reclaim_state)
		current->reclaim_state->reclaimed_slab += pages;
	__free_pages(pg, (unsigned)compound_order(pg));
}

static void rcu_free_slab(rcu_head *h)
{
	// The page's lru links held the RCU head. pg->slab is still set, as __free_slab clears it, so
	// the cache must outlive this callback.
	page *pg = container_of((list_head *)h, page, lru);
	__free_slab(pg->slab, pg);
}

static_assert(sizeof(rcu_head) <= sizeof(list_head), "a slab's RCU head lives in its lru links");

// The slab must be off every list first, because the RCU case reuses its lru links. The counters
// drop at once, even though the pages may be freed only after a grace period.
static void discard_slab(kmem_cache *s, page *pg)
{
	atomic64_dec(&s->node.nr_slabs);
	atomic64_sub(pg->objects, &s->node.total_objects);
	if (s->flags & SLAB_DESTROY_BY_RCU)
		call_rcu((rcu_head *)&pg->lru, rcu_free_slab);
	else
		__free_slab(s, pg);
}

// Partial list.

static void add_partial(kmem_cache_node *n, page *pg, int tail)
{
	spin_lock(&n->list_lock);
	n->nr_partial++;
	if (tail)
		list_add_tail(&pg->lru, &n->partial);
	else
		list_add(&pg->lru, &n->partial);
	spin_unlock(&n->list_lock);
}

static void remove_partial(kmem_cache_node *n, page *pg)
{
	spin_lock(&n->list_lock);
	list_del(&pg->lru);
	n->nr_partial--;
	spin_unlock(&n->list_lock);
}

static void add_full(kmem_cache_node *n, page *pg)
{
	spin_lock(&n->list_lock);
	list_add(&pg->lru, &n->full);
	spin_unlock(&n->list_lock);
}

static void remove_full(kmem_cache *s, page *pg)
{
	// Mirrors the condition in unfreeze_slab: without SLAB_STORE_USER full slabs are not listed,
	// and there is nothing to unlink.
	if (!(s->flags & SLAB_STORE_USER))
		return;
	spin_lock(&s->node.list_lock);
	list_del(&pg->lru);
	spin_unlock(&s->node.list_lock);
}

// Takes a partial slab locked and frozen, skipping slabs that are busy.
static page *get_partial(kmem_cache *s)
{
	kmem_cache_node *n = &s->node;
	// Read without the lock, so it may be stale; a wrong zero merely costs a new slab.
	if (!slab_nr_partial_hint(n))
		return nullptr;
	page *found = nullptr, *pg;
	spin_lock(&n->list_lock);
	list_for_each_entry(pg, &n->partial, lru) {
		// Other paths take list_lock while holding a slab lock. Waiting for a slab lock here, with
		// list_lock held, could deadlock, hence only a try.
		if (slab_trylock(pg)) {
			list_del(&pg->lru);
			n->nr_partial--;
			__SetPageActive(pg);
			found = pg;
			break;
		}
	}
	spin_unlock(&n->list_lock);
	return found;
}

// The slab is locked; unlocks it.
static void unfreeze_slab(kmem_cache *s, page *pg, int tail)
{
	kmem_cache_node *n = &s->node;
	__ClearPageActive(pg);
	if (pg->inuse) {
		if (pg->freelist)
			add_partial(n, pg, tail);
		else if (PageError(pg) && (s->flags & SLAB_STORE_USER))
			add_full(n, pg);
		slab_unlock(pg);
	} else if (slab_nr_partial_hint(n) < s->min_partial) {
		// At the tail, so that slabs with objects in use are taken first and this one has a chance
		// to stay empty.
		add_partial(n, pg, 1);
		slab_unlock(pg);
	} else {
		slab_unlock(pg);
		discard_slab(s, pg);
	}
}

static void deactivate_slab(kmem_cache *s, kmem_cache_cpu *c)
{
	page *pg = c->page;
	int tail = 1;
	// Objects still on the processor's list were counted as in use when they were taken over, so
	// each one returned lowers inuse. If there were any, the slab goes to the head of the partial
	// list, otherwise to the tail.
	while (c->freelist) {
		void **object = c->freelist;
		tail = 0;
		c->freelist = (void **)object[c->offset];
		object[c->offset] = pg->freelist;
		pg->freelist = object;
		pg->inuse--;
	}
	c->page = nullptr;
	unfreeze_slab(s, pg, tail);
}

static void flush_slab(kmem_cache *s, kmem_cache_cpu *c)
{
	slab_lock(c->page);
	deactivate_slab(s, c);
}

static void flush_cpu_slab(void *d)
{
	kmem_cache *s = (kmem_cache *)d;
	kmem_cache_cpu *c = s->cpu_slab[smp_processor_id()];
	if (c && c->page)
		flush_slab(s, c);
}

void flush_all(kmem_cache *s)
{
	// Each processor flushes its own record, so the records need no lock. The last argument waits
	// until all have finished.
	on_each_cpu(flush_cpu_slab, s, 1);
}

static void slab_out_of_memory(kmem_cache *s, gfp_t gfpflags)
{
	printk("<4>SLUB: Unable to allocate memory on node %d (gfp=0x%x)\n", -1, gfpflags);
	printk("<4>  cache: %s, object size: %d, buffer size: %d, default order: %d, min order: %d\n",
	       s->name, s->objsize, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > (int)get_order((unsigned long)s->objsize))
		printk("<4>  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);
	unsigned long nr_free = 0;
	page *pg;
	unsigned long flags;
	spin_lock_irqsave(&s->node.list_lock, flags);
	// Covers only the partial list; free objects held by processors are not counted.
	list_for_each_entry(pg, &s->node.partial, lru)
		nr_free += pg->objects - pg->inuse;
	spin_unlock_irqrestore(&s->node.list_lock, flags);
	printk("<4>  node %d: slabs: %ld, objs: %ld, free: %ld\n", 0, atomic64_read(&s->node.nr_slabs),
	       atomic64_read(&s->node.total_objects), (long)nr_free);
}

// Interrupts are disabled; may enable them around the page allocator.
void *__slab_alloc(kmem_cache *s, gfp_t gfpflags, kmem_cache_cpu *c, unsigned long addr)
{
	// slab_alloc_slow clears the one object it hands out, so the slab need not be cleared.
	gfpflags &= ~__GFP_ZERO;
	void **object;
	page *pg;

	if (!c->page)
		goto new_slab;
	slab_lock(c->page);
load_freelist:
	object = (void **)c->page->freelist;
	if (!object)
		goto another_slab;
	// Debug slabs give out one object at a time and leave c->freelist null, so that the next
	// allocation comes back here and is checked too.
	if (PageError(c->page)) {
		if (!alloc_debug_processing(s, c->page, object, addr))
			goto another_slab;
		c->page->inuse++;
		c->page->freelist = get_freepointer(s, object);
		c->node = -1;
		slab_unlock(c->page);
		return object;
	}
	// Takes the whole free list for this processor. Inuse is set to the full count although some
	// objects are still free: with 30 of 32 used, one is returned, one stays on c->freelist and
	// inuse reads 32; deactivate_slab later brings it back to 31. Frees that go through
	// __slab_free meanwhile collect on the page's own list.
	c->freelist = (void **)get_freepointer(s, object);
	c->page->inuse = c->page->objects;
	c->page->freelist = nullptr;
	c->node = 0;
	slab_unlock(c->page);
	return object;

another_slab:
	deactivate_slab(s, c);
new_slab:
	pg = get_partial(s);
	if (pg) {
		c->page = pg;
		goto load_freelist;
	}
	if (gfpflags & __GFP_WAIT)
		local_irq_enable();
	pg = new_slab(s, gfpflags);
	if (gfpflags & __GFP_WAIT)
		local_irq_disable();
	if (pg) {
		// With interrupts enabled the task may have moved to another processor, or an interrupt
		// may have installed a slab here. The record is looked up again and any slab it holds is
		// flushed before being replaced.
		c = s->cpu_slab[smp_processor_id()];
		if (c->page)
			flush_slab(s, c);
		slab_lock(pg);
		__SetPageActive(pg);
		c->page = pg;
		goto load_freelist;
	}
	if (!(gfpflags & __GFP_NOWARN) && printk_ratelimit())
		slab_out_of_memory(s, gfpflags);
	return nullptr;
}

// Entered with interrupts disabled; irqflags is the state to restore on return. It can also be
// reached with objects on c->freelist, so that list is tried before __slab_alloc.
noinline void *slab_alloc_slow(kmem_cache *s, gfp_t gfpflags, kmem_cache_cpu *c, unsigned long addr,
		      unsigned long irqflags)
{
	if (!slab_sleep_fine(gfpflags, irqflags)) {
		local_irq_restore(irqflags);
		might_sleep();
		local_irq_save(irqflags);
		// Interrupts were on and the task may have slept, so the old record may belong to another
		// processor.
		c = s->cpu_slab[smp_processor_id()];
	}
	// Read now, because once interrupts are restored the record may no longer be this processor's.
	// Clearing is left until after that point to keep the disabled section short.
	unsigned int objsize = c->objsize;
	void **object = c->freelist;
	if (object)
		c->freelist = (void **)object[c->offset];
	else
		object = (void **)__slab_alloc(s, gfpflags, c, addr);
	local_irq_restore(irqflags);
	if ((gfpflags & __GFP_ZERO) && object)
		memset(object, 0, objsize);
	return object;
}

extern "C" SLUB_NO_FRAME void *kmem_cache_alloc(kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc(s, gfpflags, (unsigned long)__builtin_return_address(0));
}

// Puts an object back on its slab's own list under the slab lock, then fixes the slab's list
// membership. The earlier list head tells where the slab was: null means it had no free object on
// the page and so was not on the partial list.
void __slab_free(kmem_cache *s, page *pg, void *x, unsigned long addr)
{
	void *prior;
	slab_lock(pg);
	if (PageError(pg) && !free_debug_processing(s, pg, x, addr)) {
		slab_unlock(pg);
		return;
	}
	prior = pg->freelist;
	set_freepointer(s, x, prior);
	pg->freelist = x;
	pg->inuse--;
	// A frozen slab belongs to a processor and is on no list. Its owner places it in
	// unfreeze_slab, even if it is now empty.
	if (PageActive(pg)) {
		slab_unlock(pg);
		return;
	}
	if (!pg->inuse) {
		// A slab of a single object goes straight from full to empty, so it may have no partial
		// entry to remove.
		if (prior)
			remove_partial(&s->node, pg);
		else if (PageError(pg))
			remove_full(s, pg);
		slab_unlock(pg);
		discard_slab(s, pg);
		return;
	}
	if (!prior) {
		if (PageError(pg))
			remove_full(s, pg);
		// The first free into a full slab makes it findable again for get_partial.
		add_partial(&s->node, pg, 1);
	}
	slab_unlock(pg);
}

noinline void slab_free_slow(kmem_cache *s, page *pg, void *x, unsigned long addr, unsigned long irqflags)
{
	__slab_free(s, pg, x, addr);
	local_irq_restore(irqflags);
}

extern "C" SLUB_NO_FRAME void kmem_cache_free(kmem_cache *s, void *x)
{
	page *pg = compound_head(virt_to_page(x));
	slab_free(s, pg, x, (unsigned long)__builtin_return_address(0));
}

// Destruction and shrinking.

static void free_partial(kmem_cache *s)
{
	kmem_cache_node *n = &s->node;
	page *pg, *h;
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(pg, h, &n->partial, lru) {
		if (!pg->inuse) {
			list_del(&pg->lru);
			n->nr_partial--;
			discard_slab(s, pg);
		} else {
			list_slab_objects(s, pg, "Objects remaining on kmem_cache_close()");
		}
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

extern "C" void kmem_cache_destroy(kmem_cache *s)
{
	down_write(&slub_lock);
	// Merged caches share one structure, so all but the last destroy only drop a reference.
	if (--s->refcount) {
		up_write(&slub_lock);
		return;
	}
	list_del(&s->list);
	up_write(&slub_lock);
	sysfs_slab_remove(s);
	// Slabs held by processors are on no list. They must be flushed while the records still exist,
	// or free_partial would not see them and the cache would look busy.
	flush_all(s);
	down_write(&slub_lock);
	free_kmem_cache_cpus(s);
	up_write(&slub_lock);
	free_partial(s);
	bool busy = atomic64_read(&s->node.nr_slabs) != 0;
	if (busy) {
		printk("<3>SLUB %s: %s called for cache that still has objects.\n", s->name, __func__);
		dump_stack();
	}
	// Discarded slabs have already left nr_slabs, but their callbacks still read the cache through
	// pg->slab. They must finish before the kfree below.
	if (s->flags & SLAB_DESTROY_BY_RCU)
		rcu_barrier();
	// Slabs still in use name the cache, so it stays allocated.
	if (!busy && (s < &kmalloc_caches[0] || s > &kmalloc_caches[KMALLOC_MAX_CLASS]))
		kfree(s);
}

// Frees empty partial slabs and sorts the rest fullest first, so new allocations fill nearly full
// slabs and sparse ones can drain.
int kmem_cache_shrink(kmem_cache *s)
{
	int objects = oo_objects(s->max);
	// One bucket per possible inuse count. A partial slab has at least one free object, so its
	// inuse stays below the count in s->max.
	list_head *slabs_by_inuse = (list_head *)kmalloc(sizeof(list_head) * objects, GFP_KERNEL);
	if (!slabs_by_inuse)
		return -ENOMEM;
	flush_all(s);
	kmem_cache_node *n = &s->node;
	for (int i = 0; i < objects; i++)
		INIT_LIST_HEAD(slabs_by_inuse + i);
	unsigned long flags;
	page *pg, *t;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(pg, t, &n->partial, lru) {
		if (!pg->inuse && slab_trylock(pg)) {
			list_del(&pg->lru);
			n->nr_partial--;
			slab_unlock(pg);
			discard_slab(s, pg);
		} else {
			// An empty slab whose lock is taken lands in bucket 0 and stays on the list.
			list_move(&pg->lru, slabs_by_inuse + pg->inuse);
		}
	}
	// Each bucket is appended at the tail, from high to low: a slab with 7 in use ends up ahead of
	// one with 3.
	for (int i = objects - 1; i >= 0; i--)
		list_splice(slabs_by_inuse + i, n->partial.prev);
	spin_unlock_irqrestore(&n->list_lock, flags);
	kfree(slabs_by_inuse);
	return 0;
}

unsigned int kmem_cache_size(kmem_cache *s) { return (unsigned)s->objsize; }
const char *kmem_cache_name(kmem_cache *s) { return s->name; }

// Returns 1 if the pointer is the start of an object slot in a slab of this cache. It does not
// tell whether that object is allocated. With size 64, offset 128 passes and 130 does not, since
// 130 % 64 = 2.
int kmem_ptr_validate(kmem_cache *s, const void *object)
{
	if (ZERO_OR_NULL_PTR(object))
		return 0;
	page *pg = compound_head(virt_to_page(object));
	if (!PageSlab(pg) || pg->slab != s)
		return 0;
	char *base = (char *)page_address(pg);
	if ((const char *)object < base || (const char *)object >= base + (size_t)pg->objects * s->size)
		return 0;
	return ((const char *)object - base) % s->size == 0;
}

// Processor hotplug.

// A processor that cannot have a record for every cache is refused: its
// start is then cancelled and the records it did get are returned.
static int slab_cpuup_callback(notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	int ret = NOTIFY_OK;
	unsigned long flags;
	kmem_cache *s;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		init_alloc_cpu_cpu(cpu);
		down_read(&slub_lock);
		list_for_each_entry(s, &slab_caches, list) {
			// A record left from before is kept. The walk goes on after a failure, and the cancel
			// case below copes with caches that have none.
			if (!s->cpu_slab[cpu])
				s->cpu_slab[cpu] = alloc_kmem_cache_cpu(s, cpu, GFP_KERNEL);
			if (!s->cpu_slab[cpu])
				ret = NOTIFY_BAD;
		}
		up_read(&slub_lock);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		down_read(&slub_lock);
		list_for_each_entry(s, &slab_caches, list) {
			kmem_cache_cpu *c = s->cpu_slab[cpu];
			local_irq_save(flags);
			if (c) {
				// The processor is not running, so its slab is flushed from here; interrupts are
				// off because the slab lock is taken.
				if (c->page)
					flush_slab(s, c);
				free_kmem_cache_cpu(c, cpu);
			}
			s->cpu_slab[cpu] = nullptr;
			local_irq_restore(flags);
		}
		up_read(&slub_lock);
		break;
	}
	return ret;
}

static constinit notifier_block slab_notifier = {.notifier_call = slab_cpuup_callback};

void slub_register_cpu_notifier(void) { (void)register_cpu_notifier(&slab_notifier); }

// Boot options.

static int __init setup_slub_min_order(char *str)
{
	get_option(&str, &slub_min_order);
	// Orders the page allocator can never satisfy would fail every cache.
	slub_min_order = max(0, min(slub_min_order, MAX_ORDER - 1));
	return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slub_max_order(char *str)
{
	get_option(&str, &slub_max_order);
	// If this ends up below slub_min_order, the attempts bound by it fail in calculate_order and
	// the last one, bound by MAX_ORDER, chooses the order.
	slub_max_order = max(0, min(slub_max_order, MAX_ORDER - 1));
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

// Left at zero, the minimum is computed from the number of processors in calculate_order.
boot_int("slub_min_objects=", slub_min_objects);

boot_flag("slub_nomerge", slub_nomerge, 1);
