#pragma once
// Resource trees of I/O ports and memory.
#include "vorix/compiler.h"

#define IORESOURCE_IO 0x00000100UL
#define IORESOURCE_MEM 0x00000200UL
#define IORESOURCE_BUSY 0x80000000UL

struct resource {
	resource_size_t start;
	resource_size_t end;	/* inclusive */
	const char *name;
	unsigned long flags;
	resource *parent, *sibling, *child;
};

__BEGIN_C
extern resource ioport_resource;
extern resource iomem_resource;
[[nodiscard]] int request_resource(resource *root, resource *n);
[[nodiscard]] int insert_resource(resource *parent, resource *n);
void insert_resource_expand_to_fit(resource *root, resource *n);
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
			       const char *name);
__END_C
