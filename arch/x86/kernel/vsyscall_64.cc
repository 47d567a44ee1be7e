// The kernel side of the vsyscall page (vsyscall_page.S): the time record
// user readers poll, kept current from every timekeeping update under a
// sequence counter; the fixed-map entry that shows the page to user space;
// the per-CPU descriptor vgetcpu reads; and the gate area that names the
// page for ptrace and the mapping listings.
#include "asm/vsyscall.h"
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/desc.h"
#include "asm/fixmap.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/clocksource.h"
#include "vorix/cpu.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"

extern "C" {
extern char vsyscall_page[], vsyscall_page_end[];
extern char vgettimeofday[], vtime[], vgetcpu[];
extern char vread_tsc_user[], vread_hpet_user[];
extern vsyscall_gtod_data __vsyscall_gtod_data;
extern volatile unsigned long __jiffies;
}

namespace {

vsyscall_gtod_data &gtod = __vsyscall_gtod_data;

// A clock source's reader as user space calls it: the copy inside the
// page, or none when the counter cannot be read from user mode.
cycle_t (*user_reader(clocksource *clock))(void)
{
	if (!clock || !clock->vread)
		return nullptr;
	if (!strcmp(clock->name, "tsc"))
		return (cycle_t(*)(void))(VSYSCALL_START + (vread_tsc_user - vsyscall_page));
	if (!strcmp(clock->name, "hpet"))
		return (cycle_t(*)(void))(VSYSCALL_START + (vread_hpet_user - vsyscall_page));
	return nullptr;
}

void write_begin(unsigned long *flags) __acquires(gtod.lock)
{
	spin_lock_irqsave(&gtod.lock, *flags);
	gtod.seq++;
	smp_wmb();
}

void write_end(unsigned long flags) __releases(gtod.lock)
{
	smp_wmb();
	gtod.seq++;
	spin_unlock_irqrestore(&gtod.lock, flags);
}

} // namespace

extern "C" {

void update_vsyscall(timespec *wall_time, clocksource *clock, u32 mult)
{
	unsigned long flags;
	write_begin(&flags);
	if (gtod.vsys_mode == 2 && clock) {
		// Coarse readers never read the counter: publish the time as of now,
		// at the adjusted rate timekeeping itself reads the clock with.
		// The kernel's own copy of the user reader: code in the user page
		// is not run in kernel mode.
		cycle_t now = gtod.clock_read && clock->vread ? clock->vread() : clock->read(clock);
		u64 nsec = (u64)wall_time->tv_nsec + ((((now - clock->cycle_last) & clock->mask) * mult) >> clock->shift);
		long sec = wall_time->tv_sec;
		while (nsec > 999999999) {
			nsec -= 1000000000;
			sec++;
		}
		gtod.wall_sec = sec;
		gtod.wall_nsec = (u32)nsec;
	} else {
		gtod.wall_sec = wall_time->tv_sec;
		gtod.wall_nsec = (u32)wall_time->tv_nsec;
	}
	if (clock) {
		gtod.clock_read = user_reader(clock);
		gtod.cycle_base = clock->cycle_last;
		gtod.cycle_mask = clock->mask;
		gtod.cycle_mult = mult;
		gtod.cycle_shift = clock->shift;
	}
	gtod.wall_to_mono_sec = wall_to_monotonic.tv_sec;
	gtod.wall_to_mono_nsec = wall_to_monotonic.tv_nsec;
	timespec coarse = __current_kernel_time();
	gtod.wall_coarse_sec = coarse.tv_sec;
	gtod.wall_coarse_nsec = coarse.tv_nsec;
	__jiffies = jiffies;
	write_end(flags);
}

void update_vsyscall_tz(void)
{
	unsigned long flags;
	write_begin(&flags);
	gtod.tz_minuteswest = sys_tz.tz_minuteswest;
	gtod.tz_dsttime = sys_tz.tz_dsttime;
	write_end(flags);
}

// From the architecture set-up, before timekeeping starts: the record's
// lock is made here, then the page is shown to user space.
void map_vsyscall(void)
{
	spin_lock_init(&gtod.lock);
	gtod.vsys_mode = 1;
	__set_fixmap(VSYSCALL_FIRST_PAGE, __pa(vsyscall_page), __pgprot(__PAGE_KERNEL_VSYSCALL));
}

// The per-CPU descriptor's limit carries (node << 12) | cpu; RDTSCP reads
// the same value from TSC_AUX.
static void cpu_vsyscall_init(void *)
{
	unsigned long cpu = (unsigned long)smp_processor_id();
	if (cpu_has(&boot_cpu_data, X86_FEATURE_RDTSCP))
		wrmsrl(MSR_TSC_AUX, cpu);
	u64 d = 0x0000F40000000000ULL | cpu;
	memcpy(&per_cpu(gdt_page, (int)cpu).gdt[GDT_ENTRY_PER_CPU], &d, sizeof(d));
}

static int cpu_vsyscall_notifier(notifier_block *, unsigned long action, void *arg)
{
	long cpu = (long)arg;
	if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN)
		(void)smp_call_function_single((int)cpu, cpu_vsyscall_init, nullptr, 1);
	return NOTIFY_DONE;
}

static notifier_block cpu_vsyscall_nb = {
	.notifier_call = cpu_vsyscall_notifier,
	.priority = 0,
};

static sysctl_table vsyscall64_table[] = {
	{.name = "vsyscall64", .data = &__vsyscall_gtod_data.vsys_mode, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};
static const sysctl_path kernel_path[] = {{.name = "kernel"}, {}};

// The sysctl tree may be absent from this image.
sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table) __attribute__((weak));

static int __init vsyscall_init(void)
{
	BUG_ON(vgettimeofday - vsyscall_page != VSYSCALL_ENTRY_OFFSET(0));
	BUG_ON(vtime - vsyscall_page != VSYSCALL_ENTRY_OFFSET(1));
	BUG_ON(vgetcpu - vsyscall_page != VSYSCALL_ENTRY_OFFSET(2));
	BUG_ON(vsyscall_page_end - vsyscall_page != PAGE_SIZE);
	if (register_sysctl_paths)
		(void)register_sysctl_paths(kernel_path, vsyscall64_table);
	on_each_cpu(cpu_vsyscall_init, nullptr, 1);
	register_cpu_notifier(&cpu_vsyscall_nb);
	return 0;
}
device_initcall(vsyscall_init);

// The page as a region of every address space, for ptrace and listings.
static vm_area_struct gate_vma = {
	.vm_start = VSYSCALL_START,
	.vm_end = VSYSCALL_START + PAGE_SIZE,
	.vm_page_prot = __pgprot(__PAGE_KERNEL_VSYSCALL),
	.vm_flags = VM_READ | VM_EXEC,
};

// 32-bit tasks have no vsyscall page. Without a task, the region itself
// (for telling it apart from the others).
vm_area_struct *get_gate_vma(task_struct *tsk)
{
	if (tsk && test_tsk_thread_flag(tsk, THR_IA32))
		return nullptr;
	return &gate_vma;
}

const char *arch_vma_name(vm_area_struct *vma)
{
	if (vma->vm_mm && vma->vm_start == (unsigned long)vma->vm_mm->context.vdso)
		return "[vdso]";
	if (vma == &gate_vma)
		return "[vsyscall]";
	return nullptr;
}

int in_gate_area(task_struct *task, unsigned long addr)
{
	const vm_area_struct *vma = get_gate_vma(task);
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

int in_gate_area_no_task(unsigned long addr) { return addr >= VSYSCALL_START && addr < VSYSCALL_END; }

} // extern "C"
