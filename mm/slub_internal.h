#pragma once
// The object allocator's structures, shared by its files and tests.
#include "vorix/config.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/rwsem.h"
#include "vorix/bitops.h"
#include "vorix/kobject.h"
#include "vorix/sched.h"
#include "vorix/string.h"

#define SLAB_DEBUG_FREE 0x00000100UL
#define SLAB_RED_ZONE 0x00000400UL
#define SLAB_POISON 0x00000800UL
#define SLAB_CACHE_DMA 0x00004000UL
#define SLAB_STORE_USER 0x00010000UL
#define SLAB_MEM_SPREAD 0x00100000UL
#define SLAB_TRACE 0x00200000UL
#define SLAB_NOLEAKTRACE 0x00800000UL
#define __SYSFS_ADD_DEFERRED 0x40000000UL
#define __OBJECT_POISON 0x80000000UL

// A slab counts its objects in 16 bits (page::objects).
#define MAX_OBJS_PER_PAGE 65535

#define SLUB_NEVER_MERGE 0xa90c00UL
#define SLUB_MERGE_SAME 0x24100UL
#define SLAB_DEBUG_FLAGS 0x210d00UL
#define DEBUG_DEFAULT_FLAGS 0x10d00UL	/* what the boot option turns on */
#define DEBUG_METADATA_FLAGS 0x10c00UL

#define KMALLOC_MAX_CLASS 13
#define KMALLOC_MAX_CACHE_SIZE 8192
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

struct kmem_cache_cpu {
	void **freelist;
	struct page *page;
	int node;
	unsigned int offset;	/* in words */
	unsigned int objsize;
};

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial __guarded_by(list_lock);
	list_head partial __guarded_by(list_lock);
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	list_head full __guarded_by(list_lock);
};

// The count of partial slabs without the list lock: a hint for whether to
// look at the list, or keep an empty slab, or a figure to show; it moves
// under the lock.
static inline unsigned long slab_nr_partial_hint(const kmem_cache_node *n) __no_lock_analysis
{
	return READ_ONCE(n->nr_partial);
}

// Order in bits 16 and up, objects per slab below.
struct kmem_cache_order_objects {
	unsigned long x;
};

struct kmem_cache {
	unsigned long flags;
	int size;
	int objsize;
	int offset;
	kmem_cache_order_objects oo;
	kmem_cache_node node;
	kmem_cache_order_objects max;
	kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *);
	int inuse;
	int align;
	unsigned long min_partial;
	const char *name;
	list_head list;
	kobject kobj;		/* the directory in /sys/kernel/slab */
	kmem_cache_cpu *cpu_slab[NR_CPUS];
};

// Last allocating or freeing caller of an object; all zero when not set.
struct track {
	unsigned long addr;
	u32 cpu;
	s32 pid;
	unsigned long when;	/* jiffies */
};

enum track_item { TRACK_ALLOC, TRACK_FREE };

static inline void *get_freepointer(kmem_cache *s, void *object)
{
	return *(void **)((char *)object + s->offset);
}
static inline void set_freepointer(kmem_cache *s, void *object, void *fp)
{
	*(void **)((char *)object + s->offset) = fp;
}

static inline void slab_unlock(page *pg) { clear_bit(PG_slab_lock, &pg->flags); }
static inline bool slab_trylock(page *pg) { return !test_and_set_bit(PG_slab_lock, &pg->flags); }

static inline int oo_order(kmem_cache_order_objects x) { return (int)(x.x >> 16); }
static inline int oo_objects(kmem_cache_order_objects x) { return (int)(x.x & 0xffff); }

__BEGIN_C
extern int slab_state;
extern int slub_min_order, slub_max_order, slub_min_objects, slub_nomerge;
extern kmem_cache kmalloc_caches[KMALLOC_MAX_CLASS + 1];
extern kmem_cache *kmalloc_caches_dma[KMALLOC_MAX_CLASS + 1];
extern list_head slab_caches;

int calculate_sizes(kmem_cache *s, int forced_order);
[[nodiscard]] int calculate_order(int size);
int kmalloc_index(size_t size);
void flush_all(kmem_cache *s);
void kmem_cache_init(void);
int kmem_cache_open(kmem_cache *s, gfp_t gfpflags, const char *name, size_t size, size_t align,
		    unsigned long flags, void (*ctor)(void *));
void slub_init_cpu_pools(void);
void slub_set_kmem_size(void);
unsigned long slub_kmem_size(void);
void slub_register_cpu_notifier(void);
void *__slab_alloc(kmem_cache *s, gfp_t gfpflags, kmem_cache_cpu *c, unsigned long addr);
void __slab_free(kmem_cache *s, struct page *pg, void *x, unsigned long addr);
// What the fast paths below leave: an empty free list, a zeroed object,
// a caller that must not sleep asking to, a slab that is not the
// processor's own. Entered with interrupts held
// off as irqflags saved them; they restore them. addr is the caller
// recorded by debug tracking.
void *slab_alloc_slow(kmem_cache *s, gfp_t gfpflags, kmem_cache_cpu *c, unsigned long addr,
		      unsigned long irqflags);
void slab_free_slow(kmem_cache *s, struct page *pg, void *x, unsigned long addr, unsigned long irqflags);

// The entry points call nothing but their slow paths' tail calls: without
// a frame of their own they read their caller straight off the stack.
#define SLUB_NO_FRAME __attribute__((optimize("omit-frame-pointer")))

// The fast paths, inline in every entry point: an object from or back to
// the processor's own free list with interrupts held off. Everything else
// is a tail call, so the common case saves no registers.
// A caller that may sleep and can: the saved flags tell whether interrupts
// were on, so might_sleep's test costs no second flags read.
static __always_inline bool slab_sleep_fine(gfp_t gfpflags, unsigned long irqflags)
{
	return !(gfpflags & __GFP_WAIT) || (!(preempt_count() & ~PREEMPT_ACTIVE) && (irqflags & X86_EFLAGS_IF));
}

static __always_inline void *slab_alloc(kmem_cache *s, gfp_t gfpflags, unsigned long addr)
{
	gfpflags &= gfp_allowed_mask;
	unsigned long flags;
	local_irq_save(flags);
	kmem_cache_cpu *c = s->cpu_slab[smp_processor_id()];
	void **object = c->freelist;
	if (unlikely(!object || (gfpflags & __GFP_ZERO) || !slab_sleep_fine(gfpflags, flags)))
		return slab_alloc_slow(s, gfpflags, c, addr, flags);
	c->freelist = (void **)object[c->offset];
	local_irq_restore(flags);
	return object;
}

static __always_inline void slab_free(kmem_cache *s, struct page *pg, void *x, unsigned long addr)
{
	unsigned long flags;
	local_irq_save(flags);
	kmem_cache_cpu *c = s->cpu_slab[smp_processor_id()];
	if (unlikely(pg != c->page || c->node < 0))
		return slab_free_slow(s, pg, x, addr, flags);
	((void **)x)[c->offset] = c->freelist;
	c->freelist = (void **)x;
	local_irq_restore(flags);
}
extern rw_semaphore slub_lock;
void kmem_cache_init_late(void);
// The caches' sysfs directories (mm/slub_sysfs.cc).
[[nodiscard]] int sysfs_slab_add(kmem_cache *s);
[[nodiscard]] int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_remove(kmem_cache *s);
void slab_sysfs_add_deferred(void);

// Debugging (mm/slub_debug.cc).
extern unsigned long slub_debug;
extern char *slub_debug_slabs;
extern int disable_higher_order_debug;
unsigned long kmem_cache_flags(size_t objsize, unsigned long flags, const char *name, void (*ctor)(void *));
void setup_object_debug(kmem_cache *s, page *pg, void *object);
int alloc_debug_processing(kmem_cache *s, page *pg, void *object, unsigned long addr);
int free_debug_processing(kmem_cache *s, page *pg, void *object, unsigned long addr);
void discard_slab_debug(kmem_cache *s, page *pg);
void list_slab_objects(kmem_cache *s, page *pg, const char *text);
struct track *get_track(kmem_cache *s, void *object, enum track_item alloc);
[[nodiscard]] long validate_slab_cache(kmem_cache *s);
[[nodiscard]] long slub_validate_store(kmem_cache *s, const char *buf, size_t length);
[[nodiscard]] long list_locations(kmem_cache *s, char *buf, enum track_item alloc);
__END_C
