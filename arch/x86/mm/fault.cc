// Page faults, for now only as far as the kernel's own accesses go: a
// fault with an exception-table entry resumes at its fix-up, any other
// kernel fault is an oops. Faults from user mode and the demand paging of
// the memory manager come with the address-space code.
#include "asm/kdebug.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/pgalloc.h"
#include "asm/pgtable.h"
#include "asm/probe.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/sections.h"
#include "asm/stacktrace.h"
#include "asm/traps.h"
#include "vorix/bug.h"
#include "vorix/extable.h"
#include "vorix/mm.h"
#include "vorix/spinlock.h"
#include "vorix/vmalloc.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

extern "C" int is_prefetch(regs_frame *regs, unsigned long error_code);

#define PF_PROT 0x1
#define PF_WRITE 0x2
#define PF_USER 0x4
#define PF_RSVD 0x8
#define PF_INSTR 0x10

#define PTE_PRESENT 0x1UL
#define PTE_LARGE 0x80UL
#define PTE_ADDR_MASK 0x000ffffffffff000UL

// The top of the largest user address space.
#define TASK_SIZE_MAX 0x7ffffffff000UL

// The page-table lock of an address space (the address-space code).
extern "C" spinlock_t *mm_page_table_lock(mm_struct *mm);

// Prints the page-table entries that map the address, each read only when
// it is readable.
static void dump_pagetable(unsigned long address)
{
	unsigned long table = read_cr3() & PTE_ADDR_MASK;
	static const char *const names[] = {"PGD", "PUD", "PMD", "PTE"};
	static const int shifts[] = {39, 30, 21, 12};

	for (int level = 0; level < 4; level++) {
		unsigned long entry;
		const unsigned long *p =
			(const unsigned long *)__va(table) + ((address >> shifts[level]) & 511);
		if (safe_read_ulong(p, &entry)) {
			printk("BAD\n");
			return;
		}
		printk("%s %lx ", names[level], entry);
		if (!(entry & PTE_PRESENT) || (level > 0 && level < 3 && (entry & PTE_LARGE)))
			break;
		table = entry & PTE_ADDR_MASK;
	}
	printk("\n");
}

// Processor erratum: a kernel text address reported with the upper half
// cleared.
static int is_errata93(regs_frame *regs, unsigned long address)
{
	static int once;

	if (address != regs->ip || (address >> 32))
		return 0;
	address |= 0xffffffffUL << 32;
	if (address < (unsigned long)_text || address >= (unsigned long)_etext)
		return 0;
	if (!once) {
		printk(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
				"******* Working around it, but it may cause SEGVs or burn power.\n"
				"******* Please consider a BIOS update.\n"
				"******* Disabling USB legacy in the BIOS may also help.\n");
		once = 1;
	}
	regs->ip = address;
	return 1;
}

static void no_context(regs_frame *regs, unsigned long error_code, unsigned long address)
{
	task_struct *tsk = current;

	if (fixup_exception(regs))
		return;
	if (is_prefetch(regs, error_code))
		return;
	if (is_errata93(regs, address))
		return;

	unsigned long flags = oops_begin();
	if (oops_may_print()) {
		printk(KERN_ALERT "BUG: unable to handle kernel ");
		if (address < PAGE_SIZE)
			printk(KERN_CONT "NULL pointer dereference");
		else
			printk(KERN_CONT "paging request");
		printk(KERN_CONT " at %p\n", (void *)address);
		printk(KERN_ALERT "IP:");
		printk_address(regs->ip, 1);
		dump_pagetable(address);
	}

	tsk->thread.fault_addr = address;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.trap_error = error_code;
	int sig = SIGKILL;
	if (__die("Oops", regs, (long)error_code))
		sig = 0;
	printk(KERN_EMERG "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

// Kernel mappings of the vmalloc window are made in the reference tables
// only; a top-level table that lacks the entry gets it copied on the
// first fault. The tables below the top level are shared by all.
static int vmalloc_fault(unsigned long address)
{
	if (!(address >= VMALLOC_START && address < VMALLOC_END))
		return -1;

	pgd_t *pgd = (pgd_t *)__va(read_cr3() & PTE_ADDR_MASK) + pgd_index(address);
	pgd_t *pgd_ref = pgd_offset_k(address);
	if (pgd_none(*pgd_ref))
		return -1;
	if (pgd_none(*pgd))
		set_pgd(pgd, *pgd_ref);
	else
		BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));

	pud_t *pud_ref = pud_offset(pgd_ref, address);
	if (pud_none(*pud_ref) || !pud_present(*pud_ref))
		return -1;
	pud_t *pud = pud_offset(pgd, address);
	BUG_ON(pud_none(*pud) || pud_page_vaddr(*pud) != pud_page_vaddr(*pud_ref));

	pmd_t *pmd_ref = pmd_offset(pud_ref, address);
	if (pmd_none(*pmd_ref) || !pmd_present(*pmd_ref))
		return -1;
	pmd_t *pmd = pmd_offset(pud, address);
	BUG_ON(pmd_none(*pmd) || pmd_page_vaddr(*pmd) != pmd_page_vaddr(*pmd_ref));

	pte_t *pte_ref = pte_offset_kernel(pmd_ref, address);
	if (!pte_present(*pte_ref))
		return -1;
	pte_t *pte = pte_offset_kernel(pmd, address);
	BUG_ON(!pte_present(*pte) || pte_pfn(*pte) != pte_pfn(*pte_ref));
	return 0;
}

extern "C" void vmalloc_sync_all(void)
{
	for (unsigned long address = VMALLOC_START & PGDIR_MASK; address < VMALLOC_END + 1;
	     address += PGDIR_SIZE) {
		const pgd_t *pgd_ref = pgd_offset_k(address);
		if (pgd_none(*pgd_ref))
			continue;

		unsigned long flags;
		spin_lock_irqsave(&pgd_lock, flags);
		page *pg;
		list_for_each_entry(pg, &pgd_list, lru) {
			pgd_t *pgd = (pgd_t *)page_address(pg) + pgd_index(address);
			spinlock_t *pgt_lock = mm_page_table_lock(pgd_page_get_mm(pg));
			spin_lock(pgt_lock);
			if (pgd_none(*pgd))
				set_pgd(pgd, *pgd_ref);
			else
				BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));
			spin_unlock(pgt_lock);
		}
		spin_unlock_irqrestore(&pgd_lock, flags);
	}
}

extern "C" void do_page_fault(regs_frame *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();

	// Only a kernel access to a missing page can be a vmalloc fault.
	if (address >= TASK_SIZE_MAX && !(error_code & (PF_RSVD | PF_USER | PF_PROT)) &&
	    vmalloc_fault(address) >= 0)
		return;

	if (user_mode(regs)) {
		if (regs->flags & X86_EFLAGS_IF)
			local_irq_enable();
		current->thread.fault_addr = address;
		current->thread.trap_nr = X86_TRAP_PF;
		current->thread.trap_error = error_code | PF_USER;
		force_sig(SIGSEGV, current);
		return;
	}
	no_context(regs, error_code, address);
}
