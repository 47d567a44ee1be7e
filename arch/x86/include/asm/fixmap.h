#pragma once
// Fixed virtual pages at the top of the address space, each backed by one
// kernel page-table entry. Index i maps at FIXADDR_TOP - i * 4096. The
// platform's permanent slots lie below FIX_BTMAP_END; the 256 boot-time
// slots above it are the four windows of the early remapping service.
#include "asm/pgtable_types.h"
#include "asm/page.h"

#define FIXADDR_TOP 0xffffffffffdff000UL
#define VSYSCALL_START 0xffffffffff600000UL
#define VSYSCALL_END 0xffffffffffe00000UL
#define MAX_IO_APICS 128

#define NR_FIX_BTMAPS 64	/* pages per early window */
#define FIX_BTMAPS_SLOTS 4
#define TOTAL_FIX_BTMAPS (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

enum fixed_addresses {
	VSYSCALL_LAST_PAGE = 0,
	VSYSCALL_FIRST_PAGE = VSYSCALL_LAST_PAGE + ((VSYSCALL_END - VSYSCALL_START) >> PAGE_SHIFT) - 1,
	VSYSCALL_HPET,
	FIX_DBGP_BASE,
	FIX_EARLYCON_MEM_BASE,
	FIX_APIC_BASE,
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + MAX_IO_APICS - 1,
	FIX_TEXT_POKE1,
	FIX_TEXT_POKE0,
	__end_of_permanent_fixed_addresses,
	FIX_BTMAP_END = 2304,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	__end_of_fixed_addresses
};
static_assert(VSYSCALL_FIRST_PAGE == 0x7ff);
static_assert(__end_of_permanent_fixed_addresses <= FIX_BTMAP_END);
static_assert(__end_of_fixed_addresses == 2560);

#define FIXADDR_SIZE ((unsigned long)__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)

static constexpr inline unsigned long __fix_to_virt(unsigned long idx) { return FIXADDR_TOP - (idx << PAGE_SHIFT); }
static constexpr inline unsigned long __virt_to_fix(unsigned long v) { return (FIXADDR_TOP - (v & PAGE_MASK)) >> PAGE_SHIFT; }
#define fix_to_virt(idx) __fix_to_virt(idx)
#define virt_to_fix(v) __virt_to_fix(v)
static_assert(__fix_to_virt(FIX_BTMAP_BEGIN) == 0xffffffffff400000UL);
static_assert(__fix_to_virt(FIX_BTMAP_END) == 0xffffffffff4ff000UL);

__BEGIN_C
// Installs one fixmap page; a protection without the present bit clears it.
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
extern int fixmaps_set;

void early_ioremap_init(void);
void early_ioremap_reset(void);
bool is_early_ioremap_ptep(pte_t *ptep);
void *early_ioremap(phys_addr_t phys, unsigned long size);
void *early_memremap(phys_addr_t phys, unsigned long size);
void *__early_ioremap(phys_addr_t phys, unsigned long size, pgprot_t prot);
void early_iounmap(void *addr, unsigned long size);
int check_early_ioremap_leak(void);
__END_C

#define __set_fixmap(idx, phys, flags) native_set_fixmap(idx, phys, flags)
#define set_fixmap(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL)
#define set_fixmap_nocache(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE)
#define set_fixmap_io(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL_IO)
#define clear_fixmap(idx) __set_fixmap(idx, 0, __pgprot(0))
