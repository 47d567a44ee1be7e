#pragma once
// Local TLB flushes: one address, everything but global entries, or
// everything.
#include "asm/irqflags.h"
#include "asm/processor.h"

#ifndef X86_CR4_PSE
#define X86_CR4_PSE 0x0010UL
#endif
#ifndef X86_CR4_PAE
#define X86_CR4_PAE 0x0020UL
#endif
#ifndef X86_CR4_PGE
#define X86_CR4_PGE 0x0080UL
#endif

static inline void __flush_tlb(void) { write_cr3(read_cr3()); }

// Global entries go only when the global-page switch is toggled.
static inline void __flush_tlb_global(void)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned long cr4 = read_cr4();
	write_cr4(cr4 & ~X86_CR4_PGE);
	write_cr4(cr4);
	local_irq_restore(flags);
}

static inline void __flush_tlb_all(void)
{
	if (read_cr4() & X86_CR4_PGE)
		__flush_tlb_global();
	else
		__flush_tlb();
}

static inline void __flush_tlb_one(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}
