/*
 * Describes address ranges as nodes of a tree, one root for I/O ports and one for memory, and
 * declares the calls that place, move, claim and release them. The region macros are thin wrappers
 * that pick the root, so a claim and its release have to use the same space. Claims are released
 * by start and length rather than by node.
 */
#pragma once
// Resource trees of I/O ports and memory.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define IORESOURCE_IO 0x00000100UL
#define IORESOURCE_MEM 0x00000200UL
#define IORESOURCE_IRQ 0x00000400UL
#define IORESOURCE_DMA 0x00000800UL
// Covers bits 8 to 12, so flags & IORESOURCE_TYPE_BITS isolates the kind of resource from the
// modifier bits above it.
#define IORESOURCE_TYPE_BITS 0x00001f00UL
#define IORESOURCE_SIZEALIGN 0x00020000UL	/* the alignment is the size */
#define IORESOURCE_STARTALIGN 0x00040000UL	/* the alignment is the start */
// Small enough for the int flags parameter of __request_region(), through which
// request_mem_region_exclusive() passes it.
#define IORESOURCE_EXCLUSIVE 0x08000000UL	/* no user-space mapping */
#define IORESOURCE_BUSY 0x80000000UL

struct resource {
	resource_size_t start;
	// Eight ports at 0x3f8 end at 0x3ff, and resource_size() adds the one back: 0x3ff - 0x3f8 + 1
	// = 8.
	resource_size_t end;	/* inclusive */
	const char *name;
	unsigned long flags;
	// child leads to the ranges nested inside this one, which are chained through sibling. The
	// links point at the nodes themselves, so a node must stay allocated while it is in a tree.
	resource *parent, *sibling, *child;
};

__BEGIN_C
extern resource ioport_resource;
extern resource iomem_resource;
[[nodiscard]] int request_resource(resource *root, resource *n);
[[nodiscard]] int insert_resource(resource *parent, resource *n);
// Unlinks n from its parent; -EINVAL when it is not in a tree.
[[nodiscard]] int release_resource(resource *n);
void insert_resource_expand_to_fit(resource *root, resource *n);
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
			       const char *name);
[[nodiscard]] int allocate_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
				    resource_size_t max, resource_size_t align,
				    void (*alignf)(void *, resource *, resource_size_t, resource_size_t),
				    void *alignf_data);
// Takes a size, not an inclusive end: start 0x1000 with size 0x100 means an end of 0x10ff.
[[nodiscard]] int adjust_resource(resource *res, resource_size_t start, resource_size_t size);
resource_size_t resource_alignment(resource *res);
// Busy claims: the new node, or null when something busy is in the way.
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name,
			   int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
[[nodiscard]] int __check_region(resource *parent, resource_size_t start, resource_size_t n);
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int iomem_is_exclusive(u64 addr);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
struct device;
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
				const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n);
__END_C

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define check_region(start, n) __check_region(&ioport_resource, (start), (n))
static inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
