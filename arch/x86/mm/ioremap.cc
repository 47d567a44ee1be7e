// ioremap: device memory mapped into the vmalloc window with a caching
// type. There is no PAT here, so there is no memory-type registry: a
// write-combining request becomes uncached-minus and reservations never
// conflict; the direct mapping of the same range (if any) is kept in
// agreement through the page-attribute layer.
#include "asm/cacheflush.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/page.h"
#include "asm/pat.h"
#include "asm/pgalloc.h"
#include "asm/pgtable.h"
#include "asm/setup.h"
#include "asm/stacktrace.h"
#include "asm/tlbflush.h"
#include "vorix/kernel_pte.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/page-flags.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/vmalloc.h"

#define IOREMAP_FILE "arch/x86/mm/ioremap.cc"

static inline bool phys_addr_valid(phys_addr_t addr)
{
	return !(addr >> boot_cpu_data.phys_bits);
}

// Frame 0 and the BIOS area below 1 MB are never RAM.
extern "C" int page_is_ram(unsigned long pagenr)
{
	if (pagenr == 0)
		return 0;
	if (pagenr >= (ISA_START_ADDRESS >> PAGE_SHIFT) && pagenr < (ISA_END_ADDRESS >> PAGE_SHIFT))
		return 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		if (e820.map[i].type != E820_RAM)
			continue;
		u64 addr = (e820.map[i].addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
		u64 end = (e820.map[i].addr + e820.map[i].size) >> PAGE_SHIFT;
		if (pagenr >= addr && pagenr < end)
			return 1;
	}
	return 0;
}

extern "C" int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long prot_val)
{
	unsigned long nrpages = size >> PAGE_SHIFT;
	switch (prot_val) {
	case _PAGE_CACHE_WB:
		return _set_memory_wb(vaddr, nrpages);
	case _PAGE_CACHE_WC:
		return _set_memory_wc(vaddr, nrpages);
	default:
		return _set_memory_uc(vaddr, nrpages);
	}
}

// Only the part of [base, base + size) below the end of the direct
// mapping has a second mapping to keep in agreement.
extern "C" int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags)
{
	u64 hm = __pa((unsigned long)high_memory - 1) + 1;
	if (base >= hm)
		return 0;
	if (base + size > hm)
		size = hm - base;
	if (ioremap_change_attr((unsigned long)__va(base), size, flags) < 0) {
		printk(KERN_INFO "%s:%d ioremap_change_attr failed %s for %Lx-%Lx\n", current->comm,
		       current->pid, cattr_name(flags), (unsigned long long)base,
		       (unsigned long long)(base + size));
		return -EINVAL;
	}
	return 0;
}

// Page tables for a physically contiguous range.

extern "C" int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
				  pgprot_t prot)
{
	BUG_ON(addr >= end);
	phys_addr -= addr;
	while (addr != end) {
		pte_t *pte = kernel_pte_alloc(addr);
		if (!pte)
			return -ENOMEM;
		unsigned long next = pmd_addr_end(addr, end);
		do {
			BUG_ON(!pte_none(*pte));
			set_pte(pte, pfn_pte((phys_addr + addr) >> PAGE_SHIFT, prot));
		} while (pte++, addr += PAGE_SIZE, addr != next);
	}
	return 0;
}

// The mapping itself.

static void *__ioremap_caller(phys_addr_t phys_addr, unsigned long size, unsigned long prot_val,
			      void *caller)
{
	phys_addr_t last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;

	if (!phys_addr_valid(phys_addr)) {
		printk(KERN_WARNING "ioremap: invalid physical address %llx\n",
		       (unsigned long long)phys_addr);
		WARN_ON_ONCE_AT(true, IOREMAP_FILE, __LINE__);
		return nullptr;
	}

	// The ISA hole is always in the direct mapping.
	if (is_ISA_range(phys_addr, last_addr))
		return __va(phys_addr);

	static bool warned_bars;
	if (iomem_map_sanity_check(phys_addr, size) && !warned_bars) {
		warned_bars = true;
		WARN_AT(1, IOREMAP_FILE, __LINE__, KERN_INFO "Info: mapping multiple BARs. Your kernel is fine.");
	}

	// Ordinary RAM belongs to the allocator; only reserved RAM (firmware
	// tables and the like) may be remapped. The page of the last byte
	// counts too, or a one-page request would never be checked.
	for (unsigned long pfn = phys_addr >> PAGE_SHIFT; pfn <= (last_addr >> PAGE_SHIFT); pfn++) {
		if (!page_is_ram(pfn))
			continue;
		if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
			return nullptr;
		WARN_ON_ONCE_AT(true, IOREMAP_FILE, __LINE__);
	}

	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	unsigned long new_prot_val;
	int retval = reserve_memtype(phys_addr, (u64)phys_addr + size, prot_val, &new_prot_val);
	if (retval) {
		printk(KERN_ERR "ioremap reserve_memtype failed %d\n", retval);
		return nullptr;
	}
	if (prot_val != new_prot_val) {
		if (!is_new_memtype_allowed(phys_addr, phys_addr + size, prot_val, new_prot_val)) {
			printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%lx, got 0x%lx\n",
			       (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size),
			       prot_val, new_prot_val);
			free_memtype(phys_addr, phys_addr + size);
			return nullptr;
		}
		prot_val = new_prot_val;
	}

	pgprot_t prot;
	switch (prot_val) {
	case _PAGE_CACHE_WB:
		prot = PAGE_KERNEL_IO;
		break;
	case _PAGE_CACHE_WC:
		prot = __pgprot(__PAGE_KERNEL_IO | _PAGE_CACHE_WC);
		break;
	case _PAGE_CACHE_UC_MINUS:
		prot = __pgprot(__PAGE_KERNEL_IO | _PAGE_CACHE_UC_MINUS);
		break;
	case _PAGE_CACHE_UC:
	default:
		prot = __pgprot(__PAGE_KERNEL_IO | _PAGE_CACHE_UC);
		break;
	}

	vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area)
		return nullptr;
	area->phys_addr = phys_addr;
	unsigned long vaddr = (unsigned long)area->addr;

	if (kernel_map_sync_memtype(phys_addr, size, prot_val) ||
	    ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
		free_memtype(phys_addr, phys_addr + size);
		free_vm_area(area);
		return nullptr;
	}
	return (void *)(vaddr + offset);
}

extern "C" void *ioremap_nocache(phys_addr_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_UC_MINUS, __builtin_return_address(0));
}

extern "C" void *ioremap_wc(phys_addr_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_UC_MINUS, __builtin_return_address(0));
}

extern "C" void *ioremap_cache(phys_addr_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_WB, __builtin_return_address(0));
}

extern "C" void *ioremap_prot(phys_addr_t phys_addr, unsigned long size, unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size, prot_val & _PAGE_CACHE_MASK,
				__builtin_return_address(0));
}

extern "C" void iounmap(void *addr)
{
	if ((void *)addr <= high_memory)
		return;
	// The ISA hole was never remapped.
	if ((unsigned long)addr >= (unsigned long)__va(ISA_START_ADDRESS) &&
	    (unsigned long)addr < (unsigned long)__va(ISA_END_ADDRESS))
		return;

	addr = (void *)(PAGE_MASK & (unsigned long)addr);

	vm_struct *p;
	read_lock(&vmlist_lock);
	for (p = vmlist; p; p = p->next)
		if (p->addr == addr)
			break;
	read_unlock(&vmlist_lock);

	if (!p) {
		printk(KERN_ERR "iounmap: bad address %p\n", addr);
		dump_stack();
		return;
	}

	free_memtype(p->phys_addr, p->phys_addr + p->size);
	vm_struct *o = remove_vm_area(addr);
	BUG_ON(p != o || o == nullptr);
	kfree(p);
}

// /dev/mem: RAM through the direct mapping, anything else through a
// cached mapping of its page.
extern "C" void *xlate_dev_mem_ptr(unsigned long phys)
{
	unsigned long start = phys & PAGE_MASK;
	if (page_is_ram(start >> PAGE_SHIFT))
		return __va(phys);
	char *addr = (char *)ioremap_cache(start, PAGE_SIZE);
	if (addr)
		addr += phys & ~PAGE_MASK;
	return addr;
}

extern "C" void unxlate_dev_mem_ptr(unsigned long phys, void *addr)
{
	if (page_is_ram(phys >> PAGE_SHIFT))
		return;
	iounmap((void *)((unsigned long)addr & PAGE_MASK));
}
