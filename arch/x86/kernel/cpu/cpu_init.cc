// Per-processor initialisation: each processor's own GDT and per-CPU
// segment, the shared IDT, its TSS with the exception stacks and the I/O
// bitmap, the system-call MSRs, cleared debug registers and the FPU.
#include "arch/x86/kernel/setup_percpu.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/cpuinfo.h"
#include "asm/desc.h"
#include "asm/i387.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/tss.h"
#include "vorix/cpumask.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// TF, IF, DF, both IOPL bits, NT and AC: a user-set NT would make the next
// IRET in kernel mode fault, a user-set AC would let kernel code touch user
// memory unchecked.
#define X86_EFLAGS_SYSCALL_MASK 0x47700
#define FXSAVE_MXCSR_MASK_OFFSET 28
#define MXCSR_DEFAULT_MASK 0xffbf

extern "C" {
extern u8 init_thread_union[THREAD_SIZE];
void system_call(void);
void syscall32_cpu_init(void);

cpumask_t cpu_initialized_mask;
unsigned long mmu_cr4_features;
unsigned long kernel_eflags;
u32 mxcsr_feature_mask = 0xffffffff;

const unsigned int exception_stack_sizes[N_EXCEPTION_STACKS] = {
	EXCEPTION_STKSZ, EXCEPTION_STKSZ, EXCEPTION_STKSZ, DEBUG_STKSZ, EXCEPTION_STKSZ,
};
}

extern "C" {
// The boot descriptors; every processor starts from this image copy.
__section(".data..percpu..page_aligned") gdt_page per_cpu__gdt_page = {{
	{0},
	{GDT_ENTRY_INIT_KERNEL32_CS},
	{GDT_ENTRY_INIT_KERNEL_CS},
	{GDT_ENTRY_INIT_KERNEL_DS},
	{GDT_ENTRY_INIT_USER32_CS},
	{GDT_ENTRY_INIT_USER_DS},
	{GDT_ENTRY_INIT_USER_CS},
}};
__section(".data..percpu..page_aligned") __aligned(4096)
	char per_cpu__exception_stacks[EXCEPTION_STACKS_SIZE];
DEFINE_PER_CPU(tss_struct, init_tss);
DEFINE_PER_CPU(orig_ist, orig_ist);
DEFINE_PER_CPU(unsigned long, kernel_stack) =
	(unsigned long)init_thread_union + THREAD_SIZE - KERNEL_STACK_OFFSET;
}

static void set_in_cr4(unsigned long mask)
{
	mmu_cr4_features |= mask;
	write_cr4(read_cr4() | mask);
}
static void clear_in_cr4(unsigned long mask)
{
	mmu_cr4_features &= ~mask;
	write_cr4(read_cr4() & ~mask);
}

extern "C" void load_percpu_segment(int cpu)
{
	loadsegment(gs, 0);
	wrmsrl(MSR_GS_BASE, __per_cpu_offset[cpu]);
}

extern "C" void switch_to_new_gdt(int cpu)
{
	desc_ptr gdt_descr = {GDT_ENTRIES * 8 - 1, (unsigned long)&per_cpu(gdt_page, cpu)};
	native_load_gdt(&gdt_descr);
	load_percpu_segment(cpu);
}

extern "C" void syscall_init(void)
{
	wrmsrl(MSR_STAR, ((u64)__USER32_CS << 48) | ((u64)__KERNEL_CS << 32));
	wrmsrl(MSR_LSTAR, (unsigned long)system_call);
	// The 32-bit SYSCALL and SYSENTER doors (arch/x86/ia32/syscall32.cc).
	syscall32_cpu_init();
	wrmsrl(MSR_SYSCALL_MASK, X86_EFLAGS_SYSCALL_MASK);
}

// Every processor runs this as it comes up, possibly together with
// another one: the save area is its own, and the shared mask only loses
// bits, atomically.
static void mxcsr_feature_mask_init(void)
{
	u8 fx_scratch[512] __aligned(16);

	clts();
	memset(fx_scratch, 0, sizeof(fx_scratch));
	fxsave_to(fx_scratch);
	u32 mask;
	memcpy(&mask, fx_scratch + FXSAVE_MXCSR_MASK_OFFSET, sizeof(mask));
	if (!mask)
		mask = MXCSR_DEFAULT_MASK;
	__atomic_and_fetch(&mxcsr_feature_mask, mask, __ATOMIC_RELAXED);
	stts();
}

extern "C" void fpu_init(void)
{
	set_in_cr4(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);
	write_cr0(read_cr0() & ~(X86_CR0_TS | X86_CR0_EM));

	if (!smp_processor_id())
		init_thread_xstate();
	if (boot_cpu_has(X86_FEATURE_XSAVE)) {
		set_in_cr4(X86_CR4_OSXSAVE);
		xsetbv(0, pcntxt_mask);
	}
	mxcsr_feature_mask_init();

	// The idle task's state: every later task inherits it with the copy
	// of its thread record. (Task flags, with the used-FPU flag, come
	// with the process code.)
	current_thread_info()->status = boot_cpu_has(X86_FEATURE_XSAVE) ? THS_XSAVE : 0;
}

static void set_tss_desc(int cpu, tss_struct *t)
{
	auto *d = (ldttss_desc64 *)&per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_TSS];
	pack_descriptor64(d, (unsigned long)t, TSS_LIMIT, DESC_TSS);
}

// Runs once on every processor, on its idle task's stack, with interrupts
// off.
extern "C" void cpu_init(void)
{
	thread_info *ti = current_thread_info();
	int cpu = (int)ti->cpu;
	task_struct *me = current;
	tss_struct *t = &per_cpu(init_tss, cpu);
	orig_ist *oist = &per_cpu(orig_ist, cpu);

	if (cpumask_test_and_set_cpu((unsigned)cpu, &cpu_initialized_mask))
		panic("CPU#%d already initialized!\n", cpu);
	printk(KERN_INFO "Initializing CPU#%d\n", cpu);

	clear_in_cr4(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	switch_to_new_gdt(cpu);
	loadsegment(fs, 0);
	native_load_idt(&idt_descr);

	memset(me->thread.tls_desc, 0, sizeof(me->thread.tls_desc));

	syscall_init();
	wrmsrl(MSR_FS_BASE, 0);
	wrmsrl(MSR_KERNEL_GS_BASE, 0);
	barrier();

	check_efer();

	// A processor coming back keeps the IST entries of its first run.
	if (!oist->ist[0]) {
		char *estacks = &per_cpu(exception_stacks, cpu)[0];
		for (int v = 0; v < N_EXCEPTION_STACKS; v++) {
			estacks += exception_stack_sizes[v];
			oist->ist[v] = t->x86_tss.ist[v] = (unsigned long)estacks;
		}
	}

	// Every port denied, including the long past the last bitmap byte.
	t->x86_tss.io_bitmap_base = TSS_IO_BITMAP_OFFSET;
	for (unsigned i = 0; i <= IO_BITMAP_LONGS; i++)
		t->io_bitmap[i] = ~0UL;

	// The idle task runs on the kernel's own address space and holds a
	// reference to it, which its first switch to another task gives up.
	mmgrab(&init_mm);
	me->active_mm = &init_mm;
	BUG_ON(current_mm());
	enter_lazy_tlb(&init_mm, me);

	t->x86_tss.sp0 = (unsigned long)ti + THREAD_SIZE;
	set_tss_desc(cpu, t);
	native_load_tr(GDT_ENTRY_TSS * 8);
	native_load_ldt(0);

	set_debugreg(0, 0);
	set_debugreg(0, 1);
	set_debugreg(0, 2);
	set_debugreg(0, 3);
	set_debugreg(0, 6);
	set_debugreg(0, 7);

	fpu_init();

	local_save_flags(kernel_eflags);
}
