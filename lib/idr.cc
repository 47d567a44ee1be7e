// Integer identifier allocators. Each layer holds 64 slots and a bitmap:
// in a leaf a set bit means the slot is allocated, above it means the
// subtree below the slot is full, so the search for the lowest free
// identifier skips full subtrees without descending into them.
//
// Callers serialise allocation and removal; the idr's own lock guards only
// the list of preallocated layers. Layers leave the tree through call_rcu
// so that lock-free lookups never touch freed memory.
#include "vorix/idr.h"
#include "vorix/bitops.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" void dump_stack(void);

// Search outcomes besides an identifier.
#define IDR_NEED_LAYER -1	/* a layer was needed, none preallocated */
#define IDR_NEED_TO_GROW -2	/* the next candidate lies above the tree */
#define IDR_NOMORE_SPACE -3

static kmem_cache *idr_layer_cache;

static idr_layer *get_from_free_list(idr *idp)
{
	spin_guard_irqsave guard(&idp->lock);
	idr_layer *p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
		p->ary[0] = nullptr;
	}
	return p;
}

static void __move_to_free_list(idr *idp, idr_layer *p) __requires(idp->lock)
{
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

static void idr_layer_rcu_free(rcu_head *head)
{
	kmem_cache_free(idr_layer_cache, container_of(head, idr_layer, rcu_head));
}

static void free_layer(idr_layer *p)
{
	call_rcu(&p->rcu_head, idr_layer_rcu_free);
}

static int first_clear_from(unsigned long bitmap, int n)
{
	unsigned long free = ~bitmap & (~0UL << n);
	return free ? (int)__ffs(free) : IDR_SIZE;
}

// Marks the leaf slot of id taken and, while layers become full, the slot
// of each in its parent. pa[] is the path from the leaf, NULL-terminated.
static void idr_mark_full(idr_layer **pa, int id)
{
	idr_layer *p = pa[0];
	int l = 0;

	__set_bit(id & IDR_MASK, &p->bitmap);
	while (p->bitmap == IDR_FULL) {
		p = pa[++l];
		if (!p)
			break;
		id >>= IDR_BITS;
		__set_bit(id & IDR_MASK, &p->bitmap);
	}
}

// Descends from the root towards the lowest free identifier at or above
// *starting_id, creating missing layers on the way and filling pa[] with
// the path (pa[0] the leaf). Returns the identifier, IDR_NEED_TO_GROW
// with the next candidate in *starting_id, or another search outcome.
static int sub_alloc(idr *idp, int *starting_id, idr_layer **pa)
{
	int id = *starting_id;
	idr_layer *p;
	int l;

restart:
	p = idp->top;
	l = idp->layers;
	pa[l--] = nullptr;
	for (;;) {
		int n = (id >> (IDR_BITS * l)) & IDR_MASK;
		int m = first_clear_from(p->bitmap, n);

		if (m == IDR_SIZE) {
			// Nothing free here: try the next subtree one level up.
			int oid = id;
			l++;
			id = (id | ((1 << (IDR_BITS * l)) - 1)) + 1;
			if (id >= 1 << (idp->layers * IDR_BITS)) {
				*starting_id = id;
				return IDR_NEED_TO_GROW;
			}
			p = pa[l];
			int sh = IDR_BITS * (l + 1);
			if (oid >> sh == id >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = IDR_BITS * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= MAX_ID_BIT || id < 0)
			return IDR_NOMORE_SPACE;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			idr_layer *c = get_from_free_list(idp);
			if (!c)
				return IDR_NEED_LAYER;
			c->layer = l - 1;
			rcu_assign_pointer(p->ary[m], c);
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}
	pa[l] = p;
	return id;
}

// Finds the lowest free identifier at or above starting_id, growing the
// tree as needed, and leaves its path in pa[]. Returns the identifier or
// IDR_NEED_LAYER / IDR_NOMORE_SPACE.
static int idr_get_empty_slot(idr *idp, int starting_id, idr_layer **pa)
{
	int id = starting_id;

	for (;;) {
		// Identifiers end below 2^30: nothing above may ever be handed out.
		if (id < 0 || id >= MAX_ID_BIT)
			return IDR_NOMORE_SPACE;

		idr_layer *p = idp->top;
		int layers = idp->layers;
		if (unlikely(!p)) {
			p = get_from_free_list(idp);
			if (!p)
				return IDR_NEED_LAYER;
			p->layer = 0;
			layers = 1;
		}
		while (layers < MAX_LEVEL && id >= 1 << (layers * IDR_BITS)) {
			layers++;
			if (!p->count) {
				// An empty root simply becomes taller.
				p->layer++;
				continue;
			}
			idr_layer *n = get_from_free_list(idp);
			if (!n) {
				// Give back the roots built in this step; the tree
				// itself is untouched.
				spin_guard_irqsave guard(&idp->lock);
				while (p && p != idp->top) {
					idr_layer *below = p->ary[0];
					p->ary[0] = nullptr;
					p->bitmap = 0;
					p->count = 0;
					__move_to_free_list(idp, p);
					p = below;
				}
				return IDR_NEED_LAYER;
			}
			n->ary[0] = p;
			n->count = 1;
			n->layer = layers - 1;
			if (p->bitmap == IDR_FULL)
				__set_bit(0, &n->bitmap);
			p = n;
		}
		rcu_assign_pointer(idp->top, p);
		idp->layers = layers;

		int v = sub_alloc(idp, &id, pa);
		if (v < 0 && v != IDR_NEED_TO_GROW && !p->count) {
			// An empty root kept here would be made taller in place by
			// the next growth while lock-free lookups may still walk it
			// at its old height, taking the layers below for pointers:
			// withdraw it, the tree is as it was.
			rcu_assign_pointer(idp->top, nullptr);
			idp->layers = 0;
			free_layer(p);
		}
		if (v != IDR_NEED_TO_GROW)
			return v;
	}
}

static int idr_get_new_above_int(idr *idp, void *ptr, int starting_id)
{
	idr_layer *pa[MAX_LEVEL + 1];
	int id = idr_get_empty_slot(idp, starting_id, pa);

	if (id >= 0) {
		rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], (idr_layer *)ptr);
		pa[0]->count++;
		idr_mark_full(pa, id);
	}
	return id;
}

static int idr_search_error(int outcome)
{
	return outcome == IDR_NEED_LAYER ? -EAGAIN : -ENOSPC;
}

extern "C" {
void idr_init_cache(void)
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC,
					    nullptr);
}

void idr_init(idr *idp)
{
	memset(idp, 0, sizeof(*idp));
	spin_lock_init(&idp->lock);
}

int idr_pre_get(idr *idp, gfp_t gfp_mask)
{
	while (idr_free_count_hint(idp) < IDR_FREE_MAX) {
		idr_layer *p = (idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
		if (!p)
			return 0;
		spin_guard_irqsave guard(&idp->lock);
		__move_to_free_list(idp, p);
	}
	return 1;
}

int idr_get_new_above(idr *idp, void *ptr, int starting_id, int *id)
{
	if (starting_id < 0)
		return -EINVAL;
	int rv = idr_get_new_above_int(idp, ptr, starting_id);
	if (rv < 0)
		return idr_search_error(rv);
	*id = rv;
	return 0;
}

int idr_get_new(idr *idp, void *ptr, int *id)
{
	return idr_get_new_above(idp, ptr, 0, id);
}

void *idr_find(idr *idp, int id)
{
	idr_layer *p = rcu_dereference(idp->top);
	if (!p)
		return nullptr;
	int n = (READ_ONCE(p->layer) + 1) * IDR_BITS;
	id &= IDR_LOOKUP_MASK;
	if (id >= 1 << n)
		return nullptr;
	for (n -= IDR_BITS; n > 0 && p; n -= IDR_BITS)
		p = rcu_dereference(p->ary[(id >> n) & IDR_MASK]);
	return p ? (void *)rcu_dereference(p->ary[id & IDR_MASK]) : nullptr;
}

void *idr_replace(idr *idp, void *ptr, int id)
{
	idr_layer *p = idp->top;
	if (!p)
		return ERR_PTR(-EINVAL);
	int n = (p->layer + 1) * IDR_BITS;
	id &= IDR_LOOKUP_MASK;
	if (id >= 1 << n)
		return ERR_PTR(-EINVAL);
	for (n -= IDR_BITS; n > 0 && p; n -= IDR_BITS)
		p = p->ary[(id >> n) & IDR_MASK];
	n = id & IDR_MASK;
	if (!p || !test_bit(n, &p->bitmap))
		return ERR_PTR(-ENOENT);
	void *old = p->ary[n];
	rcu_assign_pointer(p->ary[n], (idr_layer *)ptr);
	return old;
}
}

static void idr_remove_warning(int id)
{
	printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
	dump_stack();
}

// Frees id in a tree whose root covers it; returns false when it was not
// allocated.
static bool sub_remove(idr *idp, int id)
{
	idr_layer **pa[MAX_LEVEL + 1];	/* addresses of the slots on the path */
	idr_layer ***paa = &pa[0];
	idr_layer *p = idp->top;
	int shift = (idp->layers - 1) * IDR_BITS;

	*paa = nullptr;
	*++paa = &idp->top;
	for (; shift > 0 && p; shift -= IDR_BITS) {
		int n = (id >> shift) & IDR_MASK;
		__clear_bit(n, &p->bitmap);
		*++paa = &p->ary[n];
		p = p->ary[n];
	}
	int n = id & IDR_MASK;
	if (!p || !test_bit(n, &p->bitmap))
		return false;
	__clear_bit(n, &p->bitmap);
	rcu_assign_pointer(p->ary[n], nullptr);
	// Unlink every layer left empty, from the leaf up.
	while (*paa && --(**paa)->count == 0) {
		idr_layer *empty = **paa;
		rcu_assign_pointer(**paa, nullptr);
		paa--;
		free_layer(empty);
	}
	if (!*paa)
		idp->layers = 0;
	return true;
}

extern "C" {
void idr_remove(idr *idp, int id)
{
	id &= IDR_LOOKUP_MASK;
	// An identifier beyond the root's reach must not alias one inside it.
	if (!idp->top || (id >> (IDR_BITS * idp->layers)) != 0 || !sub_remove(idp, id)) {
		idr_remove_warning(id);
		return;
	}
	idr_layer *p = idp->top;
	if (p && p->count == 1 && idp->layers > 1 && p->ary[0]) {
		rcu_assign_pointer(idp->top, p->ary[0]);
		idp->layers--;
		free_layer(p);
	}
	while (idr_free_count_hint(idp) >= IDR_FREE_MAX) {
		idr_layer *q = get_from_free_list(idp);
		if (!q)
			break;
		kmem_cache_free(idr_layer_cache, q);
	}
}
}

static void free_subtree(idr_layer *p)
{
	if (p->layer > 0) {
		for (int i = 0; i < IDR_SIZE; i++)
			if (p->ary[i])
				free_subtree(p->ary[i]);
	}
	free_layer(p);
}

// Calls fn for every allocated identifier at or above id in ascending
// order, skipping missing subtrees whole; stops at and returns the first
// non-zero result.
static int idr_walk(idr *idp, int id, int (*fn)(int id, void *p, void *data), void *data)
{
	idr_layer *pa[MAX_LEVEL];
	idr_layer *root = rcu_dereference(idp->top);
	if (!root || id < 0)
		return 0;
	int top = READ_ONCE(root->layer);
	int max = 1 << (IDR_BITS * (top + 1));
	int l = top;

	pa[top] = root;
	while (id < max) {
		while (l > 0) {
			idr_layer *c = rcu_dereference(pa[l]->ary[(id >> (IDR_BITS * l)) & IDR_MASK]);
			if (!c)
				break;
			pa[--l] = c;
		}
		if (l == 0) {
			idr_layer *leaf = pa[0];
			unsigned long bits = READ_ONCE(leaf->bitmap) & (~0UL << (id & IDR_MASK));
			for (; bits; bits &= bits - 1) {
				int i = (int)__ffs(bits);
				int r = fn((id & ~IDR_MASK) | i, rcu_dereference(leaf->ary[i]), data);
				if (r)
					return r;
			}
			id = (id | IDR_MASK) + 1;
			l = 1;
		} else {
			id = (id | ((1 << (IDR_BITS * l)) - 1)) + 1;
		}
		if (id >= max)
			break;
		// Climb out of every layer the step has finished.
		while ((id & ((1 << (IDR_BITS * (l + 1))) - 1)) == 0)
			l++;
	}
	return 0;
}

struct idr_next {
	int id;
	void *ptr;
};

static int idr_take_first(int id, void *p, void *data)
{
	if (!p)
		return 0;
	idr_next *n = (idr_next *)data;
	n->id = id;
	n->ptr = p;
	return 1;
}

extern "C" {
void idr_remove_all(idr *idp)
{
	idr_layer *p = idp->top;
	rcu_assign_pointer(idp->top, nullptr);
	if (p)
		free_subtree(p);
	idp->layers = 0;
}

void idr_destroy(idr *idp)
{
	while (idr_layer *p = get_from_free_list(idp))
		kmem_cache_free(idr_layer_cache, p);
}

int idr_for_each(idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	return idr_walk(idp, 0, fn, data);
}

void *idr_get_next(idr *idp, int *nextidp)
{
	idr_next n = {0, nullptr};
	if (!idr_walk(idp, *nextidp, idr_take_first, &n))
		return nullptr;
	*nextidp = n.id;
	return n.ptr;
}
}

// IDA: the idr's leaf slots point to 960-bit bitmaps; a leaf bit is set
// when its bitmap is full.

static void free_bitmap(struct ida *ida, ida_bitmap *bitmap)
{
	{
		spin_guard_irqsave guard(&ida->idr.lock);
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			bitmap = nullptr;
		}
	}
	kfree(bitmap);
}

// Clears id in its bitmap (and the "full" marks above it); false when it
// was not allocated.
static bool ida_clear(struct ida *ida, int id)
{
	idr_layer *p = ida->idr.top;
	if (id < 0 || !p)
		return false;
	int idr_id = id / IDA_BITMAP_BITS;
	int offset = id % IDA_BITMAP_BITS;
	if ((idr_id >> (IDR_BITS * ida->idr.layers)) != 0)
		return false;

	for (int shift = (ida->idr.layers - 1) * IDR_BITS; shift > 0 && p; shift -= IDR_BITS) {
		int n = (idr_id >> shift) & IDR_MASK;
		__clear_bit(n, &p->bitmap);
		p = p->ary[n];
	}
	if (!p)
		return false;
	int n = idr_id & IDR_MASK;
	__clear_bit(n, &p->bitmap);
	ida_bitmap *bitmap = (ida_bitmap *)p->ary[n];
	if (!bitmap || !test_bit(offset, bitmap->bitmap))
		return false;
	__clear_bit(offset, bitmap->bitmap);
	if (--bitmap->nr_busy == 0) {
		// idr_remove frees only allocated leaf slots.
		__set_bit(n, &p->bitmap);
		idr_remove(&ida->idr, idr_id);
		free_bitmap(ida, bitmap);
	}
	return true;
}

extern "C" {
void ida_init(struct ida *ida)
{
	memset(ida, 0, sizeof(*ida));
	idr_init(&ida->idr);
}

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	if (!idr_pre_get(&ida->idr, gfp_mask))
		return 0;
	if (!ida->free_bitmap) {
		ida_bitmap *bitmap = (ida_bitmap *)kmalloc(sizeof(ida_bitmap), gfp_mask);
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	idr_layer *pa[MAX_LEVEL + 1];
	if (starting_id < 0)
		return -EINVAL;
	int idr_id = starting_id / IDA_BITMAP_BITS;
	int offset = starting_id % IDA_BITMAP_BITS;

	for (;;) {
		int t = idr_get_empty_slot(&ida->idr, idr_id, pa);
		if (t < 0)
			return idr_search_error(t);
		if ((long)t * IDA_BITMAP_BITS > INT_MAX)
			return -ENOSPC;
		if (t != idr_id)
			offset = 0;
		idr_id = t;

		ida_bitmap *bitmap = (ida_bitmap *)pa[0]->ary[idr_id & IDR_MASK];
		if (!bitmap) {
			{
				spin_guard_irqsave guard(&ida->idr.lock);
				bitmap = ida->free_bitmap;
				ida->free_bitmap = nullptr;
			}
			if (!bitmap)
				return -EAGAIN;
			memset(bitmap, 0, sizeof(*bitmap));
			rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], (idr_layer *)bitmap);
			pa[0]->count++;
		}

		int bit = (int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
		if (bit == IDA_BITMAP_BITS) {
			idr_id++;
			offset = 0;
			continue;
		}
		long id = (long)idr_id * IDA_BITMAP_BITS + bit;
		if (id > INT_MAX)
			return -ENOSPC;
		__set_bit(bit, bitmap->bitmap);
		if (++bitmap->nr_busy == IDA_BITMAP_BITS)
			idr_mark_full(pa, idr_id);
		*p_id = (int)id;

		// One bitmap serves 960 identifiers: keep the footprint small by
		// giving back a preallocated layer after each allocation.
		if (idr_free_count_hint(&ida->idr) || ida->free_bitmap) {
			idr_layer *p = get_from_free_list(&ida->idr);
			if (p)
				kmem_cache_free(idr_layer_cache, p);
		}
		return 0;
	}
}

int ida_get_new(struct ida *ida, int *p_id)
{
	return ida_get_new_above(ida, 0, p_id);
}

void ida_remove(struct ida *ida, int id)
{
	if (!ida_clear(ida, id))
		printk(KERN_WARNING "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
}
}
