#pragma once
// Small integer identifiers mapped to pointers (idr) or merely handed out
// (ida). Both are trees of 64-way layers. Lookups may run under RCU;
// allocation never sleeps and fails with -EAGAIN once the layers
// preallocated by idr_pre_get/ida_pre_get are used up, so callers
// preallocate, take their own lock, allocate, and start again on -EAGAIN.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"

#define IDR_BITS 6
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define IDR_FULL (~0UL)
#define MAX_LEVEL 5
#define MAX_ID_SHIFT (MAX_LEVEL * IDR_BITS)
#define MAX_ID_BIT (1 << MAX_ID_SHIFT)
#define MAX_ID_MASK (MAX_ID_BIT - 1)
// Lookups accept any non-negative int and report what lies beyond the
// tree as absent.
#define IDR_LOOKUP_MASK 0x7fffffff
#define IDR_FREE_MAX 12

struct idr_layer {
	unsigned long bitmap;	/* leaf: slot allocated; upper: subtree full */
	idr_layer *ary[IDR_SIZE];
	int count;		/* non-NULL slots (leaf: allocated slots) */
	int layer;		/* height, 0 for leaves */
	struct rcu_head rcu_head;
};
static_assert(sizeof(idr_layer) == 544);

struct idr {
	idr_layer *top;
	idr_layer *id_free __guarded_by(lock);	/* preallocated layers, chained through ary[0] */
	int layers;
	int id_free_cnt __guarded_by(lock);
	spinlock_t lock;	/* guards id_free and id_free_cnt only */
};

// The count of preallocated layers, to decide whether to fill or trim
// the stock: both then take layers one by one under the lock, so a stale
// count only makes one more or one fewer.
static inline int idr_free_count_hint(const idr *idp) __no_lock_analysis { return READ_ONCE(idp->id_free_cnt); }

#define IDR_INIT(name) {nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_IDR(name) idr name = IDR_INIT(name)

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS ((int)(IDA_BITMAP_LONGS * sizeof(long) * 8))

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 960);

struct ida {
	struct idr idr;
	ida_bitmap *free_bitmap;
};

#define IDA_INIT(name) {IDR_INIT(name.idr), nullptr}
#define DEFINE_IDA(name) ida name = IDA_INIT(name)

__BEGIN_C
void idr_init(idr *idp);
// May sleep with sleeping flags; call without the caller's lock. Returns 1
// when IDR_FREE_MAX layers are preallocated, 0 when an allocation failed.
int idr_pre_get(idr *idp, gfp_t gfp_mask);
// 0 and the identifier in *id; -EAGAIN (preallocate and retry), -ENOSPC,
// -EINVAL for a negative start.
[[nodiscard]] int idr_get_new(idr *idp, void *ptr, int *id);
[[nodiscard]] int idr_get_new_above(idr *idp, void *ptr, int starting_id, int *id);
void *idr_find(idr *idp, int id);
// The previous pointer, or ERR_PTR(-EINVAL) beyond the tree, ERR_PTR(-ENOENT)
// when the identifier is not allocated.
void *idr_replace(idr *idp, void *ptr, int id);
void idr_remove(idr *idp, int id);
void idr_remove_all(idr *idp);
void idr_destroy(idr *idp);
int idr_for_each(idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(idr *idp, int *nextid);
void idr_init_cache(void);

void ida_init(ida *ida);
int ida_pre_get(ida *ida, gfp_t gfp_mask);
[[nodiscard]] int ida_get_new_above(ida *ida, int starting_id, int *p_id);
[[nodiscard]] int ida_get_new(ida *ida, int *p_id);
void ida_remove(ida *ida, int id);
void ida_destroy(ida *ida);
__END_C
