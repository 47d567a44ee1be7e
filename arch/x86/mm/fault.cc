// Page faults: vmalloc-area repairs, demand paging of user address
// spaces through the region code, signals for bad user accesses, and for
// kernel faults the exception-table fix-up or an oops.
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
#include "vorix/cred.h"
#include "vorix/extable.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/oom.h"
#include "vorix/spinlock.h"
#include "vorix/vmalloc.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/uaccess.h"
#include "vorix/hardirq.h"
#include "vorix/kprobes.h"
#include "vorix/perf_event.h"
#include "asm/thread_info.h"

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
	static const char *const names[] = {"PGD", "PUD", "PMD"};
	static const int shifts[] = {39, 30, 21, 12};

	for (int level = 0; level < 4; level++) {
		unsigned long entry;
		const unsigned long *p =
			(const unsigned long *)__va(table) + ((address >> shifts[level]) & 511);
		if (safe_read_ulong(p, &entry)) {
			printk("BAD\n");
			return;
		}
		if (level == 3) {
			printk("PTE %lx", entry);
			break;
		}
		printk("%s %lx ", names[level], entry);
		if (!(entry & PTE_PRESENT) || (level > 0 && (entry & PTE_LARGE)))
			break;
		table = entry & PTE_ADDR_MASK;
	}
	printk("\n");
}

// Processor erratum: a kernel code address, in the image's text or in
// module space, reported with the upper half cleared.
static int is_errata93(regs_frame *regs, unsigned long address)
{
	static int once;

	if (address != regs->ip || (address >> 32))
		return 0;
	address |= 0xffffffffUL << 32;
	if ((address < (unsigned long)_text || address >= (unsigned long)_etext) &&
	    (address < MODULES_VADDR || address >= MODULES_END))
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
		if (error_code & PF_INSTR) {
			int level;
			pte_t *pte = lookup_address(address, &level);
			if (pte && pte_present(*pte) && (pte_val(*pte) & _PAGE_NX))
				printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? "
						 "(uid: %d)\n",
				       (int)current_uid());
		}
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
	if (*end_of_stack(tsk) != STACK_END_MAGIC)
		printk(KERN_ALERT "Thread overran stack, or stack corrupted\n");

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


static bool fault_in_atomic(void) { return (preempt_count() & ~PREEMPT_ACTIVE) != 0; }

static unsigned long fault_task_size(void)
{
	if (test_thread_flag(THR_IA32))
		return TASK_SIZE_32_OF(current->personality);
	return TASK_SIZE_MAX;
}

static void force_sig_info_fault(int si_signo, int si_code, unsigned long address, task_struct *tsk)
{
	siginfo info = {};
	info.si_signo = si_signo;
	info.si_errno = 0;
	info.si_code = si_code;
	info.si_addr = (void *)address;
	(void)force_sig_info(si_signo, &info, tsk);
}

static void record_fault(task_struct *tsk, unsigned long address, unsigned long error_code)
{
	tsk->thread.fault_addr = address;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.trap_error = error_code;
}

static void __bad_area_nosemaphore(regs_frame *regs, unsigned long error_code,
				   unsigned long address, int si_code)
{
	task_struct *tsk = current;

	if (error_code & PF_USER) {
		local_irq_enable();
		if (is_prefetch(regs, error_code))
			return;
		// Erratum 100: 32-bit code faulting above 4 GiB.
		if ((regs->cs == 0x23 || (regs->cs & (1 << 2))) && (address >> 32))
			return;
		if (log_unhandled_fault(tsk, SIGSEGV)) {
			printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx",
			       tsk->pid > 1 ? KERN_INFO : KERN_EMERG, tsk->comm, tsk->pid, address,
			       (void *)regs->ip, (void *)regs->sp, error_code);
			print_vma_addr(KERN_CONT " in ", regs->ip);
			printk(KERN_CONT "\n");
		}
		record_fault(tsk, address, error_code | (address >= fault_task_size()));
		force_sig_info_fault(SIGSEGV, si_code, address, tsk);
		return;
	}
	no_context(regs, error_code, address);
}

static void bad_area_nosemaphore(regs_frame *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

static void __bad_area(mm_struct *mm, regs_frame *regs, unsigned long error_code, unsigned long address,
		       int si_code) __releases_shared(mm->mmap_sem)
{
	up_read(&mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, si_code);
}

static void pgtable_bad(regs_frame *regs, unsigned long error_code, unsigned long address)
{
	task_struct *tsk = current;
	unsigned long flags = oops_begin();
	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", tsk->comm, address);
	dump_pagetable(address);
	record_fault(tsk, address, error_code);
	int sig = SIGKILL;
	if (__die("Bad pagetable", regs, (long)error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

static void mm_fault_error(mm_struct *mm, regs_frame *regs, unsigned long error_code, unsigned long address,
			   unsigned int fault) __releases_shared(mm->mmap_sem)
{
	up_read(&mm->mmap_sem);
	if (fault & VM_FAULT_OOM) {
		if (!(error_code & PF_USER)) {
			no_context(regs, error_code, address);
			return;
		}
		// The OOM killer picks its victim, which need not be us.
		pagefault_out_of_memory();
		return;
	}
	BUG_ON(!(fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON)));
	if (!(error_code & PF_USER)) {
		no_context(regs, error_code, address);
		return;
	}
	if (is_prefetch(regs, error_code))
		return;
	record_fault(current, address, error_code);
	force_sig_info_fault(SIGBUS, BUS_ADRERR, address, current);
}

static int access_error(unsigned long error_code, int write, vm_area_struct *vma)
{
	if (write) {
		if (!(vma->vm_flags & VM_WRITE))
			return 1;
		return 0;
	}
	if (error_code & PF_PROT)	/* a read of a present page */
		return 1;
	if (!(vma->vm_flags & (VM_READ | VM_EXEC | VM_WRITE)))
		return 1;
	return 0;
}

// Kernel-half faults that a stale TLB entry explains: the tables already
// allow the access.
static int spurious_fault_check(unsigned long error_code, unsigned long entry)
{
	if ((error_code & PF_WRITE) && !(entry & _PAGE_RW))
		return 0;
	if ((error_code & PF_INSTR) && (entry & _PAGE_NX))
		return 0;
	return 1;
}

static int spurious_fault(unsigned long error_code, unsigned long address)
{
	if (error_code & (PF_USER | PF_RSVD))
		return 0;
	pgd_t *pgd = pgd_offset_k(address);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_large(*pud))
		return spurious_fault_check(error_code, pud_val(*pud));
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return spurious_fault_check(error_code, pmd_val(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	int ret = spurious_fault_check(error_code, pte_val(*pte));
	if (!ret)
		return 0;
	ret = spurious_fault_check(error_code, pmd_val(*pmd));
	static int warned;
	if (!ret && !warned) {
		warned = 1;
		printk(KERN_WARNING "PMD has incorrect permission bits\n");
	}
	return ret;
}

// A kernel fault taken while a probe is being handled on this processor
// goes to the probe first: a stepped copy is restarted at the probed
// address, a handler's fault goes to the probe's own fault handler.
static int notify_page_fault(regs_frame *regs)
{
	int ret = 0;
	if (!user_mode(regs)) {
		preempt_disable();
		if (kprobe_running() && kprobe_fault_handler(regs, X86_TRAP_PF))
			ret = 1;
		preempt_enable();
	}
	return ret;
}

// Probes may not be placed here: the faults of their own handlers come
// through it. The space's lock is taken through tsk->mm and dropped by the
// error helpers through current->mm, one record the analysis cannot tell
// is one.
extern "C" void __kprobes do_page_fault(regs_frame *regs, unsigned long error_code) __no_lock_analysis
{
	unsigned long address = read_cr2();
	task_struct *tsk = current;
	mm_struct *mm = tsk->mm;

	if (unlikely(address >= TASK_SIZE_MAX)) {
		// Only a kernel access to a missing page can be a vmalloc fault.
		if (!(error_code & (PF_RSVD | PF_USER | PF_PROT)) && vmalloc_fault(address) >= 0)
			return;
		if (spurious_fault(error_code, address))
			return;
		// Lazily synced and stale-TLB faults are no probe's business.
		if (notify_page_fault(regs))
			return;
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (unlikely(notify_page_fault(regs)))
		return;

	if (user_mode(regs)) {
		local_irq_enable();
		error_code |= PF_USER;
	} else if (regs->flags & X86_EFLAGS_IF) {
		local_irq_enable();
	}
	if (unlikely(error_code & PF_RSVD))
		pgtable_bad(regs, error_code, address);

	// Counted before anything can turn it away: a fault with page faults
	// disabled is still one.
	perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, 0, regs, address);

	// Atomic context (page faults disabled among it) or no user space:
	// only the fix-up can help.
	if (unlikely(fault_in_atomic() || !mm)) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}

	if (unlikely(!down_read_trylock(&mm->mmap_sem))) {
		if (!(error_code & PF_USER) && !search_exception_tables(regs->ip)) {
			bad_area_nosemaphore(regs, error_code, address);
			return;
		}
		down_read(&mm->mmap_sem);
	} else {
		might_sleep();
	}

	vm_area_struct *vma = find_vma(mm, address);
	if (unlikely(!vma)) {
		__bad_area(mm, regs, error_code, address, SEGV_MAPERR);
		return;
	}
	if (likely(vma->vm_start > address)) {
		if (unlikely(!(vma->vm_flags & VM_GROWSDOWN))) {
			__bad_area(mm, regs, error_code, address, SEGV_MAPERR);
			return;
		}
		// Accesses far below the stack pointer are bugs, not growth.
		if ((error_code & PF_USER) && address + 65536 + 32 * sizeof(unsigned long) < regs->sp) {
			__bad_area(mm, regs, error_code, address, SEGV_MAPERR);
			return;
		}
		if (unlikely(expand_stack(vma, address))) {
			__bad_area(mm, regs, error_code, address, SEGV_MAPERR);
			return;
		}
	}

	int write = error_code & PF_WRITE;
	if (unlikely(access_error(error_code, write, vma))) {
		__bad_area(mm, regs, error_code, address, SEGV_ACCERR);
		return;
	}

	int fault = handle_mm_fault(mm, vma, address, write ? FAULT_FLAG_WRITE : 0);
	if (unlikely(fault & VM_FAULT_ERROR)) {
		mm_fault_error(mm, regs, error_code, address, (unsigned int)fault);
		return;
	}
	if (fault & VM_FAULT_MAJOR) {
		tsk->maj_flt++;
		perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MAJ, 1, 0, regs, address);
	} else {
		tsk->min_flt++;
		perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, 0, regs, address);
	}
	up_read(&mm->mmap_sem);
}
