// The vmalloc window's bookkeeping: reserved ranges (vmap areas) in an
// address-ordered tree and list, their lazy release, which batches the
// TLB flushes of many frees into one, the address-ordered list of named
// area descriptors, and the congruent areas of the per-CPU allocator.
#include "asm/pgtable_64_types.h"
#include "mm/vmalloc_internal.h"
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// The part of a request's flags that matters to the allocation of records.
#define GFP_RECLAIM_MASK 0x11ef0u

extern "C" {
DEFINE_SPINLOCK(vmap_area_lock);
DEFINE_RWLOCK(vmlist_lock);
list_head vmap_area_list = LIST_HEAD_INIT(vmap_area_list);
unsigned long vmap_area_pcpu_hole = VMALLOC_END;
vm_struct *vmlist;
}

extern "C" void flush_tlb_all(void);

static rb_root vmap_area_root = RB_ROOT;
static atomic_t vmap_lazy_nr;
static DEFINE_SPINLOCK(purge_lock);

static inline vmap_area *node_to_va(rb_tree_node *n)
{
	return n ? rb_entry(n, vmap_area, rb_node) : nullptr;
}

// The area starting exactly at addr.
extern "C" vmap_area *__find_vmap_area(unsigned long addr)
{
	rb_tree_node *n = vmap_area_root.rb_node;

	while (n) {
		vmap_area *va = rb_entry(n, vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr > va->va_start)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

// Readers of vmap_area_list walk it without the lock: a new entry is
// published only once its links are set.
static void list_add_published(list_head *n, list_head *prev)
{
	list_head *next = prev->next;
	n->next = next;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n);
	next->prev = n;
}

static void list_del_published(list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->prev = (list_head *)LIST_POISON2;
}

extern "C" void __insert_vmap_area(vmap_area *va)
{
	rb_tree_node **p = &vmap_area_root.rb_node;
	rb_tree_node *parent = nullptr;

	while (*p) {
		parent = *p;
		vmap_area *tmp = rb_entry(parent, vmap_area, rb_node);
		if (va->va_end <= tmp->va_start)
			p = &(*p)->rb_left;
		else if (va->va_start >= tmp->va_end)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&va->rb_node, parent, p);
	rb_insert_color(&va->rb_node, &vmap_area_root);

	// The list follows the tree's order.
	vmap_area *prev = node_to_va(rb_prev(&va->rb_node));
	list_add_published(&va->list, prev ? &prev->list : &vmap_area_list);
}

extern "C" vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
				      unsigned long vstart, unsigned long vend, int node,
				      gfp_t gfp_mask)
{
	BUG_ON(!size);
	BUG_ON(size & ~PAGE_MASK);

	vmap_area *va = (vmap_area *)kmalloc(sizeof(*va), gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(!va))
		return ERR_PTR(-ENOMEM);

	bool purged = false;
	unsigned long addr;
retry:
	addr = ALIGN(vstart, align);
	spin_lock(&vmap_area_lock);
	if (addr + size - 1 < addr)
		goto overflow;

	if (rb_tree_node *n = vmap_area_root.rb_node) {
		// The lowest area that may collide with [addr, addr + size), or
		// the last one below addr.
		vmap_area *first = nullptr;
		do {
			vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
			if (tmp->va_end >= addr) {
				if (!first && tmp->va_start < addr + size)
					first = tmp;
				n = n->rb_left;
			} else {
				first = tmp;
				n = n->rb_right;
			}
		} while (n);

		if (!first)
			goto found;
		if (first->va_end < addr) {
			first = node_to_va(rb_next(&first->rb_node));
			if (!first)
				goto found;
		}
		// Step past each colliding area, leaving one unmapped page.
		while (addr + size > first->va_start && addr + size <= vend) {
			addr = ALIGN(first->va_end + PAGE_SIZE, align);
			if (addr + size - 1 < addr)
				goto overflow;
			first = node_to_va(rb_next(&first->rb_node));
			if (!first)
				goto found;
		}
	}
found:
	if (addr + size > vend) {
overflow:
		spin_unlock(&vmap_area_lock);
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
			goto retry;
		}
		if (printk_ratelimit())
			printk(KERN_WARNING "vmap allocation for size %lu failed: "
					    "use vmalloc=<size> to increase size.\n",
			       size);
		kfree(va);
		return ERR_PTR(-EBUSY);
	}

	BUG_ON(addr & (align - 1));
	va->va_start = addr;
	va->va_end = addr + size;
	va->flags = 0;
	va->priv = nullptr;
	__insert_vmap_area(va);
	spin_unlock(&vmap_area_lock);
	return va;
}

static void rcu_free_va(rcu_head *head)
{
	kfree(container_of(head, vmap_area, rcu_head));
}

static void __free_vmap_area(vmap_area *va)
{
	BUG_ON(RB_EMPTY_NODE(&va->rb_node));
	rb_erase(&va->rb_node, &vmap_area_root);
	RB_CLEAR_NODE(&va->rb_node);
	list_del_published(&va->list);

	// The per-CPU search starts below the highest hole seen.
	if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
		vmap_area_pcpu_hole = max(va->va_end, vmap_area_pcpu_hole);

	// A purge may still be walking the list through this record.
	call_rcu(&va->rcu_head, rcu_free_va);
}

extern "C" void free_vmap_area(vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	__free_vmap_area(va);
	spin_unlock(&vmap_area_lock);
}

// 32 MB of address space for each doubling of the processors.
extern "C" unsigned long lazy_max_pages(void)
{
	return (unsigned long)fls((int)num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

extern "C" void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync,
				       int force_flush)
{
	LIST_HEAD(valist);
	unsigned long nr = 0;

	// An opportunistic purge gives way to one already running.
	if (!sync && !force_flush) {
		if (!spin_trylock(&purge_lock))
			return;
	} else {
		spin_lock(&purge_lock);
	}

	if (sync)
		purge_fragmented_blocks_allcpus();

	rcu_read_lock();
	vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (READ_ONCE(va->flags) & VM_LAZY_FREE) {
			if (va->va_start < *start)
				*start = va->va_start;
			if (va->va_end > *end)
				*end = va->va_end;
			nr += (va->va_end - va->va_start) >> PAGE_SHIFT;
			list_add_tail(&va->purge_list, &valist);
			va->flags = (va->flags & ~VM_LAZY_FREE) | VM_LAZY_FREEING;
		}
	}
	rcu_read_unlock();

	if (nr)
		atomic_sub((int)nr, &vmap_lazy_nr);
	// A kernel range is flushed whole, on every processor.
	if (nr || force_flush)
		flush_tlb_all();

	if (nr) {
		vmap_area *n_va;
		spin_lock(&vmap_area_lock);
		list_for_each_entry_safe(va, n_va, &valist, purge_list)
			__free_vmap_area(va);
		spin_unlock(&vmap_area_lock);
	}
	spin_unlock(&purge_lock);
}

static void try_purge_vmap_area_lazy(void)
{
	unsigned long start = ULONG_MAX, end = 0;
	__purge_vmap_area_lazy(&start, &end, 0, 0);
}

extern "C" void purge_vmap_area_lazy(void)
{
	unsigned long start = ULONG_MAX, end = 0;
	__purge_vmap_area_lazy(&start, &end, 1, 0);
}

// The range's page tables are already cleared; its TLB entries go with
// the next purge, and only then can the range be reused.
extern "C" void free_vmap_area_noflush(vmap_area *va)
{
	va->flags |= VM_LAZY_FREE;
	atomic_add((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
	if (unlikely((unsigned long)atomic_read(&vmap_lazy_nr) > lazy_max_pages()))
		try_purge_vmap_area_lazy();
}

extern "C" vmap_area *find_vmap_area(unsigned long addr)
{
	spin_lock(&vmap_area_lock);
	vmap_area *va = __find_vmap_area(addr);
	spin_unlock(&vmap_area_lock);
	return va;
}

extern "C" void set_iounmap_nonlazy(void)
{
	atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1);
}

extern "C" void setup_vmalloc_vm(vm_struct *vm, vmap_area *va, unsigned long flags, void *caller)
{
	vm->flags = flags;
	vm->addr = (void *)va->va_start;
	vm->size = va->va_end - va->va_start;
	vm->caller = caller;
	va->priv = vm;
	va->flags |= VM_VM_AREA;
}

extern "C" void insert_vmalloc_vmlist(vm_struct *vm)
{
	vm->flags &= ~VM_UNLIST;
	write_lock(&vmlist_lock);
	vm_struct **p, *tmp;
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr)
			break;
	}
	vm->next = *p;
	*p = vm;
	write_unlock(&vmlist_lock);
}

// The areas around end: next ends above it, prev at or below it. False
// when the tree is empty.
static bool pvm_find_next_prev(unsigned long end, vmap_area **pnext, vmap_area **pprev)
{
	rb_tree_node *n = vmap_area_root.rb_node;
	vmap_area *va = nullptr;

	while (n) {
		va = rb_entry(n, vmap_area, rb_node);
		if (end < va->va_end)
			n = n->rb_left;
		else if (end > va->va_end)
			n = n->rb_right;
		else
			break;
	}
	if (!va)
		return false;
	if (va->va_end > end) {
		*pnext = va;
		*pprev = node_to_va(rb_prev(&va->rb_node));
	} else {
		*pprev = va;
		*pnext = node_to_va(rb_next(&va->rb_node));
	}
	return true;
}

// The highest aligned end below next that no area at or below it
// crosses; moves next and prev down as needed.
static unsigned long pvm_determine_end(vmap_area **pnext, vmap_area **pprev, unsigned long align)
{
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	unsigned long addr;

	if (*pnext)
		addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
	else
		addr = vmalloc_end;
	while (*pprev && (*pprev)->va_end > addr) {
		*pnext = *pprev;
		*pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
	}
	return addr;
}

static inline bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }

extern "C" vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
					 int nr_vms, size_t align, gfp_t gfp_mask)
{
	const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	vmap_area **vas = nullptr, *prev = nullptr, *next = nullptr;
	vm_struct **vms = nullptr;
	int area, last_area, term_area;
	unsigned long base, start, end, last_end;
	bool purged = false;

	gfp_mask &= GFP_RECLAIM_MASK;

	BUG_ON((align & ~PAGE_MASK) || !is_power_of_2(align));
	last_area = 0;
	for (area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(start, align));
		BUG_ON(!IS_ALIGNED(end - start, align));
		if (start > offsets[last_area])
			last_area = area;
		for (int area2 = 0; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];
			if (area2 == area)
				continue;
			BUG_ON(start2 >= start && start2 < end);
			BUG_ON(end2 <= end && end2 > start);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON_AT(true, "mm/vmalloc", __LINE__);
		return nullptr;
	}

	vms = (vm_struct **)kzalloc(sizeof(vms[0]) * nr_vms, gfp_mask);
	vas = (vmap_area **)kzalloc(sizeof(vas[0]) * nr_vms, gfp_mask);
	if (!vas || !vms)
		goto err_free;
	for (area = 0; area < nr_vms; area++) {
		vas[area] = (vmap_area *)kzalloc(sizeof(vmap_area), gfp_mask);
		vms[area] = (vm_struct *)kzalloc(sizeof(vm_struct), gfp_mask);
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	spin_lock(&vmap_area_lock);

	// Scan downwards from the hole, beginning with the highest area.
	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];

	if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
		base = vmalloc_end - last_end;
		goto found;
	}
	base = pvm_determine_end(&next, &prev, align) - end;

	while (true) {
		BUG_ON(next && next->va_end <= base + end);
		BUG_ON(prev && prev->va_end > base + end);

		// base may have wrapped below zero: compare with last_end added.
		if (base + last_end < vmalloc_start + last_end) {
			spin_unlock(&vmap_area_lock);
			if (!purged) {
				purge_vmap_area_lazy();
				purged = true;
				goto retry;
			}
			goto err_free;
		}

		// next overlaps: move base right below it and recheck.
		if (next && next->va_start < base + end) {
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		// prev overlaps: shift both down and move below the new next.
		if (prev && prev->va_end > base + start) {
			next = prev;
			prev = node_to_va(rb_prev(&next->rb_node));
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		// This one fits; go on with the previous area until every one
		// has been checked against the same base.
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		pvm_find_next_prev(base + end, &next, &prev);
	}
found:
	for (area = 0; area < nr_vms; area++) {
		vmap_area *va = vas[area];
		va->va_start = base + offsets[area];
		va->va_end = va->va_start + sizes[area];
		__insert_vmap_area(va);
	}
	vmap_area_pcpu_hole = base + offsets[last_area];
	spin_unlock(&vmap_area_lock);

	for (area = 0; area < nr_vms; area++) {
		setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, (void *)pcpu_get_vm_areas);
		insert_vmalloc_vmlist(vms[area]);
	}
	kfree(vas);
	return vms;

err_free:
	for (area = 0; area < nr_vms; area++) {
		if (vas)
			kfree(vas[area]);
		if (vms)
			kfree(vms[area]);
	}
	kfree(vas);
	kfree(vms);
	return nullptr;
}
