// TLB shootdown. A processor that changes a mapping other processors may
// have cached sends them one of the eight invalidation vectors; each
// sender owns the slot of its number modulo 8 (there are at most 8
// processors), so up to eight shootdowns run at once. Local-only flushes
// send nothing.
#include "asm/irqflags.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/tlbflush.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Whole address space.
#define TLB_FLUSH_ALL (~0UL)

struct flush_state {
	mm_struct *flush_mm __guarded_by(tlbstate_lock);	/* none: flush everything */
	unsigned long flush_va __guarded_by(tlbstate_lock);	/* TLB_FLUSH_ALL: the whole space */
	spinlock_t tlbstate_lock;
	cpumask flush_cpumask;		/* targets still to acknowledge */
};

// For a target still in flush_cpumask: the sender holds tlbstate_lock
// until every target has acknowledged, so the request cannot change.
static inline mm_struct *flush_request_mm(const flush_state *f) __no_lock_analysis { return READ_ONCE(f->flush_mm); }
static inline unsigned long flush_request_va(const flush_state *f) __no_lock_analysis { return f->flush_va; }

#define FLUSH_STATE_INIT {nullptr, 0, __RAW_SPIN_LOCK_UNLOCKED, CPU_MASK_NONE}
// Usable before init_smp_flush: the first flushes come early in start-up.
static flush_state flush_state[NUM_INVALIDATE_TLB_VECTORS] = {
	FLUSH_STATE_INIT, FLUSH_STATE_INIT, FLUSH_STATE_INIT, FLUSH_STATE_INIT,
	FLUSH_STATE_INIT, FLUSH_STATE_INIT, FLUSH_STATE_INIT, FLUSH_STATE_INIT,
};

extern "C" {
tlb_state cpu_tlbstate[NR_CPUS];
unsigned int irq_tlb_count[NR_CPUS];

// Provided by the address-space and APIC code.
cpumask *mm_cpumask(mm_struct *mm);
mm_struct *vma_mm(vm_area_struct *vma);
void apic_send_IPI_mask(const cpumask *mask, int vector);
void ack_APIC_irq(void);
}

static void load_reference_table(void) { write_cr3(__pa(init_level4_pgt)); }

// With no other processor online there is nobody to interrupt.
static void send_invalidate_ipi(const cpumask *mask, int vector)
{
	if (num_online_cpus() > 1)
		apic_send_IPI_mask(mask, vector);
}

extern "C" void leave_mm(int cpu)
{
	if (cpu_tlbstate[cpu].state == TLBSTATE_OK)
		BUG();
	if (mm_struct *mm = cpu_tlbstate[cpu].active_mm)
		cpumask_clear_cpu(cpu, mm_cpumask(mm));
	load_reference_table();
}

extern "C" void smp_invalidate_interrupt(regs_frame *regs)
{
	unsigned int cpu = smp_processor_id();
	unsigned int sender = ~regs->orig_ax - INVALIDATE_TLB_VECTOR_START;
	struct flush_state *f = &flush_state[sender % NUM_INVALIDATE_TLB_VECTORS];

	// The sender may have sampled a mask this processor has since left.
	if (cpumask_test_cpu(cpu, &f->flush_cpumask)) {
		mm_struct *mm = flush_request_mm(f);
		if (!mm) {
			__flush_tlb_all();
			if (cpu_tlbstate[cpu].state == TLBSTATE_LAZY)
				leave_mm(cpu);
		} else if (mm == cpu_tlbstate[cpu].active_mm) {
			if (cpu_tlbstate[cpu].state == TLBSTATE_OK) {
				unsigned long va = flush_request_va(f);
				if (va == TLB_FLUSH_ALL)
					__flush_tlb();
				else
					__flush_tlb_one(va);
			} else {
				leave_mm(cpu);
			}
		}
	}
	ack_APIC_irq();
	smp_mb();
	cpumask_clear_cpu(cpu, &f->flush_cpumask);
	irq_tlb_count[cpu]++;
}

extern "C" void flush_tlb_others_ipi(const cpumask *mask, mm_struct *mm, unsigned long va)
{
	unsigned int cpu = smp_processor_id();
	unsigned int slot = cpu % NUM_INVALIDATE_TLB_VECTORS;
	struct flush_state *f = &flush_state[slot];

	spin_lock(&f->tlbstate_lock);
	f->flush_mm = mm;
	f->flush_va = va;
	cpumask_copy(&f->flush_cpumask, mask);
	cpumask_clear_cpu(cpu, &f->flush_cpumask);
	if (!cpumask_empty(&f->flush_cpumask)) {
		// The targets' acknowledgements are seen as their bits clear.
		smp_mb();
		send_invalidate_ipi(&f->flush_cpumask, INVALIDATE_TLB_VECTOR_START + slot);
		while (!cpumask_empty(&f->flush_cpumask))
			cpu_relax();
	}
	f->flush_mm = nullptr;
	f->flush_va = 0;
	spin_unlock(&f->tlbstate_lock);
}

extern "C" void native_flush_tlb_others(const cpumask *mask, mm_struct *mm, unsigned long va)
{
	flush_tlb_others_ipi(mask, mm, va);
}

extern "C" void init_smp_flush(void)
{
	for (unsigned i = 0; i < NUM_INVALIDATE_TLB_VECTORS; i++)
		__raw_spin_lock_init(&flush_state[i].tlbstate_lock, "&flush_state[i].tlbstate_lock",
				     nullptr);
}

// Shoots down mm's translations on the other processors of its mask.
static void flush_others_of(mm_struct *mm, unsigned long va)
{
	unsigned int cpu = smp_processor_id();
	const cpumask *mask = mm_cpumask(mm);
	if (cpumask_any_but(mask, cpu) < (int)nr_cpu_ids)
		flush_tlb_others(mask, mm, va);
}

extern "C" void flush_tlb_current_task(void)
{
	mm_struct *mm = current_mm();
	__flush_tlb();
	if (mm)
		flush_others_of(mm, TLB_FLUSH_ALL);
}

extern "C" void flush_tlb_mm(mm_struct *mm)
{
	if (current->active_mm == mm) {
		if (current_mm())
			__flush_tlb();
		else
			leave_mm(smp_processor_id());
	}
	flush_others_of(mm, TLB_FLUSH_ALL);
}

extern "C" void flush_tlb_page(vm_area_struct *vma, unsigned long va)
{
	mm_struct *mm = vma_mm(vma);
	if (current->active_mm == mm) {
		if (current_mm())
			__flush_tlb_one(va);
		else
			leave_mm(smp_processor_id());
	}
	flush_others_of(mm, va);
}

extern "C" void flush_tlb_all(void)
{
	unsigned int cpu = smp_processor_id();
	cpumask online;

	cpumask_clear(&online);
	for (unsigned i = 0; i < nr_cpu_ids; i++)
		if (cpu_online(i))
			cpumask_set_cpu(i, &online);
	flush_tlb_others_ipi(&online, nullptr, TLB_FLUSH_ALL);

	__flush_tlb_all();
	if (cpu_tlbstate[cpu].state == TLBSTATE_LAZY)
		leave_mm(cpu);
}
