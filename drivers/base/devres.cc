// Managed device resources: records on the device's list released in
// reverse order of acquisition, nestable groups bracketed by markers, the
// managed allocator and managed DMA buffers.
#define MODULE_PARAM_PREFIX "devres."
#include "drivers/base/base.h"
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Ties resources to a device so that they are released with it, newest first. A record is
// allocated detached, handed to callers as a pointer to its data, and put on dev->devres_list by
// devres_add; its release callback also serves as the type that searches go by. Groups are pairs
// of marker nodes on the same list, which lets a stretch of records be released together. The list
// is changed under devres_lock, but release callbacks run after the lock is dropped. The managed
// memory and DMA functions at the end are users of these records.
struct devres_node {
	list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

// Header and payload are one allocation. Callers hold the address of data, which is not what
// kmalloc returned, so it must go to devres_free or devm_kfree and not to kfree.
struct devres {
	devres_node node;
	unsigned long long data[];	/* aligned for 64-bit values */
};

// Both markers live in this one allocation, so the group is freed once, through its opening
// marker. While node[1] is off the list, the group counts as open.
struct devres_group {
	devres_node node[2];	/* open and close markers */
	void *id;
	// Scratch counter for remove_nodes: how many ends of the group fall in the range being
	// released.
	int color;
};

static int log_devres;
module_param_named(log, log_devres, int, 0644);

static void devres_log(device *dev, devres_node *node, const char *op)
{
	if (unlikely(log_devres))
		printk(KERN_ERR "%s %s: DEVRES %3s %p %s (%lu bytes)\n", dev_driver_string(dev), dev_name(dev), op,
		       node, node->name, (unsigned long)node->size);
}

// The two empty functions are tags and are not called: node_to_group tells markers from records,
// and opening from closing, by their addresses, which must therefore differ.
static void group_open_release(device *, void *) {}
static void group_close_release(device *, void *) {}

static devres_group *node_to_group(devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, devres_group, node[1]);
	return nullptr;
}

// Valid only for pointers obtained from __devres_alloc, since it steps back over the header
// without any check.
static devres *to_dr(void *res) { return container_of((unsigned long long *)res, devres, data[0]); }

// The caller holds devres_lock. The node must be off the list, which an initialised entry shows by
// pointing to itself.
static void add_dr(device *dev, devres_node *node)
{
	devres_log(dev, node, "ADD");
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_list);
}

// Returns the newest record of the given type that match accepts; a null match accepts the first
// one met. The caller holds devres_lock, so match runs with interrupts off and must not sleep.
static devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_list, entry) {
		devres *dr = container_of(node, devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

static void group_init_marker(devres_node *node, dr_release_t release, const char *name)
{
	INIT_LIST_HEAD(&node->entry);
	node->release = release;
	node->name = name;
	node->size = 0;
}

static devres_group *find_group(device *dev, void *id)
{
	devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_list, entry) {
		if (node->release != &group_open_release)
			continue;
		devres_group *grp = container_of(node, devres_group, node[0]);
		// An id finds the newest group bearing it, open or closed; a null id finds the newest
		// group that is still open.
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

// Moves the records of [first, end) to todo and counts them; group
// markers go too when their whole group lies in the range.
static int remove_nodes(device *dev, list_head *first, list_head *end, list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	// The first pass takes out the plain records and leaves the markers in place, with their
	// counters reset for the second.
	list_head *cur = first;
	while (cur != end) {
		devres_node *node = container_of(cur, devres_node, entry);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			// The second pass starts at first, so first must step past a record that leaves the
			// list.
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	// The second pass meets only markers. With the list g<, A, B, g> all in range, A and B have
	// already moved; g< raises color to 1 and g> to 2, so the group goes too. If g> lies beyond
	// the range, color stays 1 and the group remains.
	cur = first;
	while (cur != end) {
		devres_node *node = container_of(cur, devres_node, entry);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		// An open group has no closing marker to meet, so its opening marker counts for both ends
		// and gives 2.
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

// Entered with devres_lock held and left with it released. The callbacks can then sleep or use the
// device's list themselves, because the records were first moved to a private one.
static int release_nodes(device *dev, list_head *first, list_head *end, unsigned long flags)
	__releases(dev->devres_lock)
{
	LIST_HEAD(todo);
	int cnt = remove_nodes(dev, first, end, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);

	// Newest first.
	while (!list_empty(&todo)) {
		devres_node *node = list_entry(todo.prev, devres_node, entry);
		list_del(&node->entry);
		devres_log(dev, node, "REL");
		devres_group *grp = node_to_group(node);
		if (grp) {
			kfree(grp);
		} else {
			devres *dr = container_of(node, devres, node);
			// The callback gives up what the record describes; the record's own memory is freed
			// here and must not be freed by the callback. The result counts records, not groups.
			node->release(dev, dr->data);
			kfree(dr);
		}
	}
	return cnt;
}

extern "C" {

void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name)
{
	// The payload is zeroed whatever flags the caller passes.
	auto *dr = (devres *)kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO);
	if (unlikely(!dr))
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	dr->node.name = name;
	dr->node.size = size;
	return dr->data;
}

// For records that are not on a list. An attached one stops the kernel instead of leaving a
// dangling entry behind; null is accepted.
void devres_free(void *res)
{
	if (res) {
		devres *dr = to_dr(res);
		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}

void devres_add(device *dev, void *res)
{
	devres *dr = to_dr(res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &dr->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = find_dr(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

// Search and insertion happen under one hold of the lock, so two racing callers end up with the
// same record. If one exists already, new_res is freed, so the caller must go on with the returned
// pointer.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data)
{
	devres *new_dr = to_dr(new_res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_dr(dev, &new_dr->node);
		dr = new_dr;
		new_dr = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_dr ? new_dr->data : nullptr);
	return dr->data;
}

// Takes the record off the list without running its release callback; the caller then owns it and
// frees it with devres_free.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = find_dr(dev, release, match, match_data);
	if (dr) {
		// The entry is reinitialised, not just unlinked, because devres_free insists on an empty
		// one.
		list_del_init(&dr->node.entry);
		devres_log(dev, &dr->node, "REM");
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

// Frees the record but does not run its release callback: the resource itself is the caller's to
// give up.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
	auto *grp = (devres_group *)kmalloc(sizeof(devres_group), gfp);
	if (unlikely(!grp))
		return nullptr;
	group_init_marker(&grp->node[0], &group_open_release, "grp<");
	group_init_marker(&grp->node[1], &group_close_release, "grp>");
	// Without an id the group's own address serves, which no other live group can share.
	grp->id = id ? id : grp;
	grp->color = 0;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &grp->node[0]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

void devres_close_group(device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	// A group named by id must still be open, or add_dr stops on its attached closing marker.
	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON_AT(1, "drivers/base/devres", 461);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// Dissolves the group but keeps its records, which from then on belong to any enclosing group or
// to the device alone.
void devres_remove_group(device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
		devres_log(dev, &grp->node[0], "REM");
	} else {
		WARN_ON_AT(1, "drivers/base/devres", 486);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	kfree(grp);
}

int devres_release_group(device *dev, void *id)
{
	unsigned long flags;
	int cnt = 0;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp) {
		list_head *first = &grp->node[0].entry;
		list_head *end = &dev->devres_list;
		// The end is exclusive, so it lies one past the closing marker. For a group still open,
		// everything added since it was opened is released.
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = release_nodes(dev, first, end, flags);
	} else {
		WARN_ON_AT(1, "drivers/base/devres", 514);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
	}
	return cnt;
}

int devres_release_all(device *dev)
{
	// A device whose list was never initialised.
	if (WARN_ON_AT(device_devres_unset(dev), "drivers/base/devres", 535))
		return -ENODEV;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	// An empty list gives first equal to end, and the result is 0.
	return release_nodes(dev, dev->devres_list.next, &dev->devres_list, flags);
}

} // extern "C"

// Nothing to do: the memory is the record's own payload, freed together with it.
static void devm_kzalloc_release(device *, void *) {}

static int devm_kzalloc_match(device *, void *res, void *data) { return res == data; }

extern "C" {

void *devm_kzalloc(device *dev, size_t size, gfp_t gfp)
{
	void *dr = devres_alloc(devm_kzalloc_release, size, gfp);
	if (unlikely(!dr))
		return nullptr;
	devres_add(dev, dr);
	return dr;
}

void devm_kfree(device *dev, void *p)
{
	// The record is found by its payload address; a pointer that this device does not own gives a
	// warning.
	int rc = devres_destroy(dev, devm_kzalloc_release, devm_kzalloc_match, p);
	WARN_ON_AT(rc, "drivers/base/devres", 601);
}

} // extern "C"

struct dma_devres {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
};

// Has the same body as the noncoherent one, yet both are needed: the function's address keeps the
// two kinds of buffer apart in searches.
static void dmam_coherent_release(device *dev, void *res)
{
	auto *this_ = (dma_devres *)res;
	WARN_ON_ONCE_AT(irqs_disabled(), "arch/x86/include/asm/dma-mapping", 149);
	dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

static void dmam_noncoherent_release(device *dev, void *res)
{
	auto *this_ = (dma_devres *)res;
	WARN_ON_ONCE_AT(irqs_disabled(), "arch/x86/include/asm/dma-mapping", 149);
	dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

static int dmam_match(device *, void *res, void *match_data)
{
	auto *this_ = (dma_devres *)res, *match = (dma_devres *)match_data;
	// The address alone identifies the buffer. A different size or handle for it is a caller's
	// mistake, which is warned about but still matches.
	if (this_->vaddr == match->vaddr) {
		WARN_ON_AT(this_->size != match->size || this_->dma_handle != match->dma_handle,
			   "drivers/base/dma-mapping", 32);
		return 1;
	}
	return 0;
}

static void *dmam_alloc(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, dr_release_t release,
			const char *name)
{
	// The record comes first, so that once the buffer exists no later step can fail and leave it
	// unmanaged.
	auto *dr = (dma_devres *)__devres_alloc(release, sizeof(dma_devres), gfp, name);
	if (!dr)
		return nullptr;
	// A device that does no DMA gets nothing.
	void *vaddr = (dev->dma_mask && *dev->dma_mask) ? dma_alloc_coherent(dev, size, dma_handle, gfp) : nullptr;
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	devres_add(dev, dr);
	return vaddr;
}

extern "C" {

void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release, "dmam_coherent_release");
}

void *dmam_alloc_noncoherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release, "dmam_noncoherent_release");
}

void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dma_devres match_data = {size, vaddr, dma_handle};
	dma_free_coherent(dev, size, vaddr, dma_handle);
	// The record is destroyed without its release callback, so the buffer freed above is not freed
	// a second time when the device goes.
	WARN_ON_AT(devres_destroy(dev, dmam_coherent_release, dmam_match, &match_data), "drivers/base/dma-mapping",
		   61);
}

void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dma_devres match_data = {size, vaddr, dma_handle};
	dma_free_coherent(dev, size, vaddr, dma_handle);
	WARN_ON_AT(devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match_data),
		   "drivers/base/dma-mapping", 120);
}

} // extern "C"
