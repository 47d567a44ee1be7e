// Stand-in resource trees until the resource subsystem is built: children
// sorted by start under each node, enough to keep start-up's claims in
// order. No lock (one processor during start-up) and no /proc files.
#include "vorix/errno.h"
#include "vorix/ioport.h"
#include "vorix/slab.h"

extern "C" {
resource ioport_resource = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO};
resource iomem_resource = {.start = 0, .end = ~0ULL, .name = "PCI mem", .flags = IORESOURCE_MEM};
}

// Links n among root's children; otherwise returns what is in the way:
// the overlapping child, or root itself when n does not fit inside it.
static resource *request_child(resource *root, resource *n)
{
	if (n->end < n->start || n->start < root->start || n->end > root->end)
		return root;
	resource **p = &root->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp || tmp->start > n->end) {
			n->sibling = tmp;
			*p = n;
			n->parent = root;
			return nullptr;
		}
		if (tmp->end >= n->start)
			return tmp;
		p = &tmp->sibling;
	}
}

// Goes down while a child contains n, then makes n the parent of the
// children it covers. Returns the conflicting resource on a partial
// overlap.
static resource *insert_child(resource *parent, resource *n)
{
	resource *first;
	for (;;) {
		first = request_child(parent, n);
		if (!first || first == parent || first == n)
			return first;
		bool same = first->start == n->start && first->end == n->end;
		if (first->start <= n->start && first->end >= n->end && !same) {
			parent = first;
			continue;
		}
		break;
	}

	resource *last = first;
	for (;;) {
		if (last->start < n->start || last->end > n->end)
			return last;
		if (!last->sibling || last->sibling->start > n->end)
			break;
		last = last->sibling;
	}
	n->parent = parent;
	n->child = first;
	n->sibling = last->sibling;
	last->sibling = nullptr;
	for (resource *c = first; c; c = c->sibling)
		c->parent = n;
	resource **p = &parent->child;
	while (*p != first)
		p = &(*p)->sibling;
	*p = n;
	return nullptr;
}

extern "C" {
int request_resource(resource *root, resource *n) { return request_child(root, n) ? -EBUSY : 0; }

int insert_resource(resource *parent, resource *n) { return insert_child(parent, n) ? -EBUSY : 0; }

void insert_resource_expand_to_fit(resource *root, resource *n)
{
	for (;;) {
		resource *conflict = insert_child(root, n);
		if (!conflict || conflict == root || conflict == n)
			return;
		if (conflict->start < n->start)
			n->start = conflict->start;
		if (conflict->end > n->end)
			n->end = conflict->end;
	}
}

void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
			       const char *name)
{
	auto *res = (resource *)kzalloc(sizeof(resource), GFP_ATOMIC);
	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = IORESOURCE_BUSY;
	resource *conflict = request_child(root, res);
	if (!conflict)
		return;
	kfree(res);
	if (conflict == root || (conflict->start <= start && conflict->end >= end))
		return;
	if (conflict->start > start)
		reserve_region_with_split(root, start, conflict->start - 1, name);
	if (conflict->end < end)
		reserve_region_with_split(root, conflict->end + 1, end, name);
}
}
