// The espfix stacks: a return to a stack segment that may be 16-bit IRETs
// from here (entry_64.S), so the high word of the program's ESP holds no
// address of the kernel's. The window lies in the kernel's last top-level
// slot, whose tables every address space shares, so one mapping made at
// boot serves them all.
#include "asm/espfix.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "vorix/config.h"
#include "vorix/init.h"

static_assert(ESPFIX_BASE % (1UL << 32) == 0);
static_assert(NR_CPUS * PAGE_SIZE <= 0x10000, "the high word of ESP must stay zero");

DEFINE_PER_CPU(unsigned long, espfix_stack);

static u8 espfix_pages[NR_CPUS][PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));

// From trap_init, before any program runs.
extern "C" void __init init_espfix(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		unsigned long va = ESPFIX_BASE + cpu * PAGE_SIZE;
		set_pte_vaddr(va, pfn_pte(__pa(espfix_pages[cpu]) >> PAGE_SHIFT, PAGE_KERNEL));
		per_cpu(espfix_stack, cpu) = va + ESPFIX_FRAME_OFFSET;
	}
}
