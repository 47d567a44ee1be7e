// The resource trees of I/O ports and memory addresses: claims, nesting,
// allocation of free ranges, and the /proc/ioports and /proc/iomem files.
#include "vorix/errno.h"
#include "vorix/cmdline.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/memory_model.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" {
// Root of the port tree. Ranges include both ends, so a range holds end - start + 1 units.
resource ioport_resource = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO};
resource iomem_resource = {.start = 0, .end = ~0ULL, .name = "PCI mem", .flags = IORESOURCE_MEM};
}

extern "C" {
// Guards the parent, sibling and child links of both trees. Walks take it for reading, changes for
// writing.
DEFINE_RWLOCK(resource_lock);
}
// Off by default, which makes iomem_is_exclusive answer 0 for any address.
static int strict_iomem_checks;

// Links n among root's children; otherwise returns what is in the way:
// the overlapping child, or root itself when n does not fit inside it.
static resource *__request_resource(resource *root, resource *n)
{
	resource_size_t start = n->start, end = n->end;
	// The first test also catches a range whose end wrapped around below its start.
	if (end < start || start < root->start || end > root->end)
		return root;
	// Points at the link rather than the node, so inserting at the head and in the middle work
	// alike.
	resource **p = &root->child;
	for (;;) {
		resource *tmp = *p;
		// Children are sorted and do not overlap, so the first one starting past end closes the
		// gap. With children 0-9 and 20-29, a request for 10-19 skips the first and is linked
		// before the second.
		if (!tmp || tmp->start > end) {
			n->sibling = tmp;
			*p = n;
			n->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

// Unlinks old alone; its own children stay attached to it and leave the tree with it.
static int __release_resource(resource *old)
{
	for (resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

// Goes down while a child contains n, then makes n the parent of the run
// of children it covers.
static resource *__insert_resource(resource *parent, resource *n)
{
	resource *first, *next;
	for (;; parent = first) {
		first = __request_resource(parent, n);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (first->start > n->start || first->end < n->end)
			break;
		// An equal range stops the descent, so n becomes the parent of its twin and not its child.
		if (first->start == n->start && first->end == n->end)
			break;
	}
	for (next = first;; next = next->sibling) {
		// Children must lie wholly inside n. With children 10-19 and 30-39, a new 5-45 takes in
		// both, while 15-45 cuts the first and gets it back as the conflict.
		if (next->start < n->start || next->end > n->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > n->end)
			break;
	}
	n->parent = parent;
	// n takes over the link behind the run before that link is cut; the other order would lose the
	// remaining siblings.
	n->sibling = next->sibling;
	n->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = n;
	if (parent->child == first) {
		parent->child = n;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = n;
	}
	return nullptr;
}

extern "C" {
// The tree links the caller's object itself, so it must stay allocated until released. -EBUSY
// covers both an overlap and a range outside root.
int request_resource(resource *root, resource *n)
{
	write_lock(&resource_lock);
	resource *conflict = __request_resource(root, n);
	write_unlock(&resource_lock);
	return conflict ? -EBUSY : 0;
}

int release_resource(resource *old)
{
	write_lock(&resource_lock);
	int retval = old->parent ? __release_resource(old) : -EINVAL;
	write_unlock(&resource_lock);
	return retval;
}

int insert_resource(resource *parent, resource *n)
{
	write_lock(&resource_lock);
	resource *conflict = __insert_resource(parent, n);
	write_unlock(&resource_lock);
	return conflict ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource *root, resource *n)
{
	if (n->parent)
		return;
	write_lock(&resource_lock);
	// A conflict other than root partly overlaps n, so each round widens n and the loop ends. With
	// 10-19 in the way, 15-45 grows to 10-45 and then covers it.
	for (;;) {
		resource *conflict = __insert_resource(root, n);
		if (!conflict || conflict == root)
			break;
		if (conflict->start < n->start)
			n->start = conflict->start;
		if (conflict->end > n->end)
			n->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", n->name, conflict->name);
	}
	write_unlock(&resource_lock);
}

// Gives 0, no alignment, when neither flag or both are set.
resource_size_t resource_alignment(resource *res)
{
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return resource_size(res);
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}
}

static int find_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
			 resource_size_t max, resource_size_t align,
			 void (*alignf)(void *, resource *, resource_size_t, resource_size_t), void *alignf_data)
{
	resource *this_res = root->child;
	n->start = root->start;
	// A first child at 0 would give a gap that ends below its start.
	if (this_res && this_res->start == 0) {
		n->start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	for (;;) {
		// Looks at the gap before this_res, or at the rest of root after the last child.
		if (this_res)
			n->end = this_res->start - 1;
		else
			n->end = root->end;
		if (n->start < min)
			n->start = min;
		if (n->end > max)
			n->end = max;
		// Needs a power of two: 0x1234 aligned to 0x100 becomes 0x1300.
		if (align)
			n->start = (n->start + align - 1) & ~(align - 1);
		if (alignf)
			alignf(alignf_data, n, size, align);
		// The first test rejects empty gaps, whose end lies below their start. Between 0x00-0x0f
		// and 0x10-0x1f the gap would run from 0x10 to 0x0f, and the subtraction would wrap.
		if (n->start < n->end && n->end - n->start >= size - 1) {
			n->end = n->start + size - 1;
			return 0;
		}
		if (!this_res)
			break;
		n->start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	return -EBUSY;
}

extern "C" {
int allocate_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align,
		      void (*alignf)(void *, resource *, resource_size_t, resource_size_t), void *alignf_data)
{
	// Search and claim share one hold of the lock, so nobody can take the gap in between. A failed
	// search still leaves n's start and end overwritten.
	write_lock(&resource_lock);
	int err = find_resource(root, n, size, min, max, align, alignf, alignf_data);
	if (err >= 0 && __request_resource(root, n))
		err = -EBUSY;
	write_unlock(&resource_lock);
	return err;
}

// Moves or resizes a resource in place; res must already have a parent. The new range has to stay
// inside the parent, still hold the children and clear both neighbours, so the sibling order stays
// valid and no link changes.
int adjust_resource(resource *res, resource_size_t start, resource_size_t size)
{
	resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;
	int result = -EBUSY;
	write_lock(&resource_lock);
	if (start < parent->start || end > parent->end)
		goto out;
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			goto out;
	if (res->sibling && res->sibling->start <= end)
		goto out;
	tmp = parent->child;
	if (tmp != res) {
		// Siblings are linked one way, so the one before res is found by walking.
		while (tmp->sibling != res)
			tmp = tmp->sibling;
		if (start <= tmp->end)
			goto out;
	}
	res->start = start;
	res->end = end;
	result = 0;
out:
	write_unlock(&resource_lock);
	return result;
}
}

// Claims what is free in the range, going around resources in the way. Reserving 0-99 around an
// existing 40-59 claims 0-39 and 60-99 as separate entries.
static void __reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
					const char *name)
{
	// Atomic because the caller holds resource_lock. If memory runs out, this piece stays
	// unclaimed and no error is returned.
	auto *res = (resource *)kzalloc(sizeof(resource), GFP_ATOMIC);
	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = IORESOURCE_BUSY;
	resource *conflict = __request_resource(root, res);
	if (!conflict)
		return;
	kfree(res);
	// The conflict covers the whole range: nothing is left to claim.
	if (conflict->start <= start && conflict->end >= end)
		return;
	if (conflict->start > start)
		__reserve_region_with_split(root, start, conflict->start - 1, name);
	if (conflict->end < end)
		__reserve_region_with_split(root, conflict->end + 1, end, name);
}

extern "C" {
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name)
{
	write_lock(&resource_lock);
	__reserve_region_with_split(root, start, end, name);
	write_unlock(&resource_lock);
}

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name,
			   int flags)
{
	// Allocated before taking the lock, since GFP_KERNEL may sleep.
	auto *res = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = IORESOURCE_BUSY | (unsigned long)flags;
	write_lock(&resource_lock);
	for (;;) {
		resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		// A conflict that is not busy is a container, so the claim is tried again inside it:
		// 0x1200-0x12ff goes below a non-busy 0x1000-0x1fff. A busy one, or a range that sticks
		// out of the container, fails.
		if (conflict != parent) {
			parent = conflict;
			if (!(conflict->flags & IORESOURCE_BUSY))
				continue;
		}
		kfree(res);
		res = nullptr;
		break;
	}
	write_unlock(&resource_lock);
	return res;
}

// Tests by claiming and releasing again. The answer can be out of date on return, so a driver
// still has to check its own claim.
int __check_region(resource *parent, resource_size_t start, resource_size_t n)
{
	resource *res = __request_region(parent, start, n, "check-region", 0);
	if (!res)
		return -EBUSY;
	(void)release_resource(res);
	kfree(res);
	return 0;
}

void __release_region(resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	write_lock(&resource_lock);
	resource **p = &parent->child;
	for (;;) {
		resource *res = *p;
		if (!res)
			break;
		// Goes down through non-busy containers to the busy entry, which must match both ends
		// exactly; part of a region cannot be released.
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			write_unlock(&resource_lock);
			kfree(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
	       (unsigned long long)end);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	resource_size_t start = (resource_size_t)start_pfn << PAGE_SHIFT;
	resource_size_t end = ((resource_size_t)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	// Returned unchanged when no whole page of RAM lies in the range.
	int ret = -1;
	read_lock(&resource_lock);
	for (resource *p = iomem_resource.child; p; p = p->sibling) {
		if (p->flags != (IORESOURCE_MEM | IORESOURCE_BUSY) || strcmp(p->name, "System RAM") != 0)
			continue;
		if (p->start > end || p->end < start)
			continue;
		resource_size_t s = p->start > start ? p->start : start;
		resource_size_t e = p->end < end ? p->end : end;
		// Partial pages are dropped by rounding the start up and the end down. With 4 KiB pages,
		// 0x1800-0x4fff yields pages 2 to 4.
		unsigned long pfn = (unsigned long)((s + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_pfn = (unsigned long)((e + 1) >> PAGE_SHIFT);
		if (end_pfn > pfn) {
			// The callback runs unlocked, so it may sleep or use the tree. The walk goes on from p
			// afterwards and relies on it staying linked.
			read_unlock(&resource_lock);
			ret = func(pfn, end_pfn - pfn, arg);
			read_lock(&resource_lock);
			if (ret)
				break;
		}
	}
	read_unlock(&resource_lock);
	return ret;
}

int iomem_is_exclusive(u64 addr)
{
	int err = 0;
	int size = PAGE_SIZE;
	if (!strict_iomem_checks)
		return 0;
	// The whole page holding addr is tested, not the single address.
	addr &= PAGE_MASK;
	read_lock(&resource_lock);
	for (resource *p = iomem_resource.child; p;) {
		// The walk visits parents before children in rising start order, so nothing later can
		// reach this page.
		if (p->start >= addr + (u64)size)
			break;
		if (p->end < addr) {
			// Not here: the next node at this level or above.
			while (!p->sibling && p->parent)
				p = p->parent;
			p = p->sibling;
			continue;
		}
		if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
			err = 1;
			break;
		}
		if (p->child) {
			p = p->child;
			continue;
		}
		// Climbs to the nearest level with a next sibling. The root has neither sibling nor
		// parent, so the climb ends there and p becomes null.
		while (!p->sibling && p->parent)
			p = p->parent;
		p = p->sibling;
	}
	read_unlock(&resource_lock);
	return err;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	int err = 0;
	read_lock(&resource_lock);
	resource *p = iomem_resource.child;
	while (p) {
		if (p->start < addr + size && p->end >= addr) {
			// Compared by page, so sticking out within the same page is accepted. With 4 KiB
			// pages, mapping 0x1800-0x27ff over a resource at 0x1000-0x1fff reaches page 2 and
			// conflicts, unless that resource is busy.
			if ((p->start >> PAGE_SHIFT) > (addr >> PAGE_SHIFT) ||
			    (p->end >> PAGE_SHIFT) < ((addr + size - 1) >> PAGE_SHIFT)) {
				if (!(p->flags & IORESOURCE_BUSY)) {
					printk(KERN_WARNING "resource map sanity check conflict: 0x%llx 0x%llx 0x%llx 0x%llx %s\n",
					       (unsigned long long)addr, (unsigned long long)(addr + size - 1),
					       (unsigned long long)p->start, (unsigned long long)p->end, p->name);
					err = -1;
					break;
				}
			}
		}
		if (p->child) {
			p = p->child;
			continue;
		}
		while (!p->sibling && p->parent && p->parent != &iomem_resource)
			p = p->parent;
		p = p->sibling;
	}
	read_unlock(&resource_lock);
	return err;
}
}

static int __init strict_iomem(char *str)
{
	// If both words appear, strict wins because it is tested last.
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);

#define MAXRESERVE 4
static int __init reserve_setup(char *str)
{
	// Static because the entries stay linked in the tree, and repeated reserve= options go on
	// filling the same slots.
	static int reserved;
	static resource reserve[MAXRESERVE];
	for (;;) {
		unsigned int io_start, io_num;
		int x = reserved;
		// 2 means a number followed by a comma, so the option is read as start,size pairs. Pairs
		// beyond the fourth slot are parsed but ignored.
		if (get_option(&str, (int *)&io_start) != 2)
			break;
		if (get_option(&str, (int *)&io_num) == 0)
			break;
		if (x < MAXRESERVE) {
			resource *res = reserve + x;
			res->name = "reserved";
			res->start = io_start;
			res->end = io_start + io_num - 1;
			res->flags = IORESOURCE_BUSY;
			res->child = nullptr;
			// The start picks the tree: 0x300,32 reserves ports 0x300-0x31f, while a start of
			// 0x10000 or more is taken as memory. A refused claim leaves the slot free for the
			// next pair.
			if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

