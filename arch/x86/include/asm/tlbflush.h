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

// Keeping every processor's TLB coherent with page-table changes
// (arch/x86/mm/tlb.cc). The per-processor state is set by the context
// switch: TLBSTATE_LAZY while a kernel thread borrows an address space.
#include "vorix/compiler.h"
#include "vorix/config.h"

#define TLBSTATE_OK 1
#define TLBSTATE_LAZY 2

// The eight invalidation vectors; a sender uses slot cpu % 8.
#define INVALIDATE_TLB_VECTOR_START 0xf0
#define INVALIDATE_TLB_VECTOR_END 0xf7
#define NUM_INVALIDATE_TLB_VECTORS 8

struct cpumask;
struct mm_struct;
struct vm_area_struct;
struct regs_frame;

struct tlb_state {
	mm_struct *active_mm;
	int state;
};

__BEGIN_C
extern tlb_state cpu_tlbstate[NR_CPUS];
extern unsigned int irq_tlb_count[NR_CPUS];

void flush_tlb_current_task(void);
void flush_tlb_mm(mm_struct *mm);
void flush_tlb_page(vm_area_struct *vma, unsigned long va);
void flush_tlb_all(void);
void native_flush_tlb_others(const cpumask *cpumask, mm_struct *mm, unsigned long va);
void flush_tlb_others_ipi(const cpumask *cpumask, mm_struct *mm, unsigned long va);
void leave_mm(int cpu);
void smp_invalidate_interrupt(regs_frame *regs);
void init_smp_flush(void);
__END_C

#define flush_tlb() flush_tlb_current_task()
#define flush_tlb_others(mask, mm, va) native_flush_tlb_others(mask, mm, va)

// A kernel range is flushed whole: one full flush is cheaper than many
// single-entry invalidations on every processor.
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	flush_tlb_all();
}
