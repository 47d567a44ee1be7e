#pragma once
// Mappings of device memory.
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
void *ioremap_nocache(phys_addr_t phys, unsigned long size);
void *ioremap_cache(phys_addr_t phys, unsigned long size);
void iounmap(void *addr);
__END_C
