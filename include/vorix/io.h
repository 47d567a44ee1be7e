#pragma once
// Mappings of device memory.
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
void *ioremap_nocache(phys_addr_t phys, unsigned long size);
void *ioremap_cache(phys_addr_t phys, unsigned long size);
void *ioremap_wc(phys_addr_t phys, unsigned long size);
// prot's cache bits (0x18) choose the type.
void *ioremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot);
void iounmap(void *addr);
// A kernel pointer to physical address phys for /dev/mem (NULL if none).
void *xlate_dev_mem_ptr(unsigned long phys);
void unxlate_dev_mem_ptr(unsigned long phys, void *addr);
__END_C
