// Start-up: from the architecture's hand-over to the first user program.
// start_kernel's steps are in their fixed order; each step lives with the
// subsystem that owns it.
#include "asm/bootparam.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/setup.h"
#include "init/start_steps.h"
#include "vorix/bootmem.h"
#include "vorix/completion.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/moduleparam.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/utsname.h"

extern "C" {
// Takes the kernel from one processor with interrupts off to the first user program. start_kernel
// runs the subsystems' start-up steps and ends in rest_init, which starts two threads and turns
// the boot thread into the idle task. kernel_init, the first of those threads, brings up the other
// processors, runs the initcalls through do_one_initcall and passes to init_post, which frees the
// start-up memory and executes an init program. system_state records the progress, and
// kthreadd_done holds kernel_init back until the second thread is known.
char boot_command_line[COMMAND_LINE_SIZE];
char *saved_command_line;
static char *static_command_line;

int system_state = SYSTEM_BOOTING;
unsigned int reset_devices;
bool initcall_debug;
unsigned long loops_per_jiffy = 1 << 12;
unsigned int setup_max_cpus = NR_CPUS;
unsigned int nr_cpu_ids = NR_CPUS;

DECLARE_COMPLETION(kthreadd_done);

const char vorix_banner[] =
	"Vorix version " VORIX_RELEASE " (vorix@build) (g++ " __VERSION__ ") " UTS_VERSION "\n";
}

[[noreturn]] static noinline void rest_init(void);

// Must follow setup_arch, which supplies command_line. parse_args gets the static copy, so
// saved_command_line stays as it was whatever parsing does to its input.
static void __init setup_command_line(char *command_line)
{
	saved_command_line = (char *)alloc_bootmem(strlen(boot_command_line) + 1);
	static_command_line = (char *)alloc_bootmem(strlen(command_line) + 1);
	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
}

// The highest possible processor number plus one, not a count: with 0, 1 and 4 possible the result
// is 5, so a loop below nr_cpu_ids still reaches processor 4.
static void __init setup_nr_cpu_ids(void)
{
	int last = -1;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			last = (int)cpu;
	nr_cpu_ids = (unsigned)(last + 1);
}

// The boot processor is processor 0 on this platform: nothing to set up.
extern "C" void __init smp_setup_processor_id(void) {}

extern "C" [[noreturn]] void __init start_kernel(void)
{
	char *command_line;

	smp_setup_processor_id();
	cgroup_init_early();
	core_imv_update();

	local_irq_disable();
	early_init_irq_lock_class();
	lock_kernel();
	tick_init();

	boot_cpu_init();
	printk(KERN_NOTICE "%s", vorix_banner);
	setup_arch(&command_line);
	mm_init_owner(&init_mm, &init_task);
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();

	build_all_zonelists();
	page_alloc_init();

	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	(void)parse_args("Booting kernel", static_command_line, __start___param,
			 (unsigned)(__stop___param - __start___param), &unknown_bootoption);

	pidhash_init();
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mem_init();
	kmem_cache_init();
	vmalloc_init();
	sched_init();

	if (!irqs_disabled()) {
		printk(KERN_WARNING "start_kernel(): bug: interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}
	rcu_init();
	early_irq_init();
	init_IRQ();
	prio_tree_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	profile_init();
	if (!irqs_disabled())
		printk(KERN_CRIT "start_kernel(): bug: interrupts were enabled early\n");
	local_irq_enable();

	gfp_allowed_mask = 0x3FFFFF;
	kmem_cache_init_late();
	console_init();
	// Options were parsed before console_init, so a failure found there is held in panic_later
	// until its message can be seen.
	if (panic_later) {
		// Only ever one of the option handling's own literal formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		panic(panic_later, panic_param);
#pragma GCC diagnostic pop
	}

	// An image whose first page frame lies below min_low_pfn is taken as overwritten. Clearing
	// initrd_start makes populate_rootfs skip it.
	if (initrd_start && !initrd_below_start_ok &&
	    PFN_DOWN(__pa(initrd_start)) < min_low_pfn) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
		       PFN_DOWN(__pa(initrd_start)), min_low_pfn);
		initrd_start = 0;
	}

	page_cgroup_init();
	idr_init_cache();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();

	pidmap_init();
	anon_vma_init();
	cred_init();
	fork_init(num_physpages);
	proc_caches_init();
	buffer_init();
	key_init();
	security_init();
	vfs_caches_init(num_physpages);
	radix_tree_init();
	signals_init();
	page_writeback_init();
	proc_root_init();
	cgroup_init();
	cpuset_init();

	imv_init_complete();
	check_bugs();
	acpi_early_init();

	syspage_init();
	kesta_region_init();

	rest_init();
}

// The first kernel thread: brings the other processors up, runs the
// initcall levels and starts the first user program.
static int __init kernel_init(void *unused);
// Not start-up code: it frees the start-up memory and then goes on.
[[noreturn]] static noinline void init_post(void);

// Not start-up code, and never inlined into it: the boot processor stays
// here as the idle task after the start-up memory is freed.
[[noreturn]] static noinline void rest_init(void)
{
	system_state = SYSTEM_SCHEDULING;
	rcu_scheduler_starting();
	if (kernel_thread(kernel_init, nullptr, CLONE_FS | CLONE_SIGHAND) < 0)
		panic("Cannot start the init thread\n");
	// kernel_init may already be running, but it waits on kthreadd_done, so it does not go on to
	// start anything before kthreadd_task is set.
	long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	kthreadd_task = find_task_by_pid(pid);
	complete(&kthreadd_done);
	unlock_kernel();

	init_idle_bootup_task(current);
	schedule();
	cpu_idle();
}

// Passes on the initcall's own result. An initcall that changes the preemption count or leaves
// interrupts off is reported, and the state is put back so that the next one starts clean.
extern "C" int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	s64 calltime = 0;
	char msgbuf[64];

	if (initcall_debug) {
		printk("calling  %pF @ %i\n", (void *)fn, task_pid_nr(current));
		calltime = ktime_get_ns();
	}

	int ret = fn();

	if (initcall_debug) {
		s64 delta = ktime_get_ns() - calltime;
		// The shift divides by 1024, not 1000, so the figure is slightly low: 5000000 ns is
		// printed as 4882 usecs.
		printk("initcall %pF returned %d after %Ld usecs\n", (void *)fn, ret,
		       (long long)(delta >> 10));
	}

	msgbuf[0] = 0;
	if (ret && ret != -ENODEV && initcall_debug)
		snprintf(msgbuf, sizeof(msgbuf), "error code %d ", ret);
	if (preempt_count() != count) {
		strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set(count);
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	if (msgbuf[0])
		printk("initcall %pF returned with %s\n", (void *)fn, msgbuf);
	return ret;
}

// Results are dropped, so a failing initcall does not stop those after it.
static void __init do_initcalls_range(initcall_t *from, initcall_t *to)
{
	for (initcall_t *call = from; call < to; call++)
		do_one_initcall(*call);
	// Let work that the initcalls queued finish before the next step.
	flush_scheduled_work();
}

static void __init do_basic_setup(void)
{
	init_workqueues();
	cpuset_init_smp();
	usermodehelper_init();
	init_tmpfs();
	driver_init();
	init_irq_proc();
	// The static constructor table is empty (the link checks it).
	do_initcalls_range(__early_initcall_end, __initcall_end);
}

// Stops once setup_max_cpus processors are online. The boot processor counts, so a limit of 2 adds
// one more. A processor that fails to come up is passed over.
static void __init smp_bring_up(void)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (cpu_present(cpu) && !cpu_online(cpu))
			(void)cpu_up(cpu);
	}
	printk(KERN_INFO "Brought up %ld CPUs\n", (long)num_online_cpus());
	smp_cpus_done(setup_max_cpus);
}

static int __init kernel_init(void *unused)
{
	wait_for_completion(&kthreadd_done);
	lock_kernel();
	set_cpus_allowed_all(current);
	cad_pid_set_current();

	smp_prepare_cpus(setup_max_cpus);
	// These early initcalls run before smp_bring_up starts other processors and before
	// init_workqueues; do_basic_setup runs the rest.
	for (initcall_t *call = __initcall_start; call < __early_initcall_end; call++)
		do_one_initcall(*call);
	spawn_desched_task();
	smp_bring_up();
	sched_init_smp();
	(void)qev_eusb_init();

	do_basic_setup();
	// The test image's in-kernel tests run here, in a thread that may
	// block, with every initcall level done.
	run_kernel_tests();

	if (!ramdisk_execute_command)
		ramdisk_execute_command = "/init";
	// Checked after the initcalls because populate_rootfs, one of them, may have unpacked this
	// file. If it cannot be reached, prepare_namespace sets up the root instead and init_post
	// skips the ramdisk command.
	if (sys_access(ramdisk_execute_command, 0) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}

	init_post();
	return 0;
}

// Comes back only if the exec failed, which lets init_post try programs in turn. Just argv_init[0]
// changes; the other arguments go to whichever program is tried.
static void run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	kernel_execve(init_filename, argv_init, envp_init);
}

[[noreturn]] static noinline void init_post(void)
{
	// Work started asynchronously may still use start-up code, so it must end before free_initmem
	// releases that memory.
	async_synchronize_full();
	imv_unref_core_init();
	free_initmem();
	unlock_kernel();
	mark_rodata_ro();
	run_late_fault_tests();
	system_state = SYSTEM_RUNNING;

	// With no descriptor open yet, this one becomes 0 and the two duplicates become 1 and 2: the
	// first program's standard input, output and error.
	if (sys_open("/dev/console", O_RDWR, 0) < 0)
		printk(KERN_WARNING "Warning: unable to open an initial console.\n");
	(void)sys_dup(0);
	(void)sys_dup(0);

	current_make_unkillable();

	if (ramdisk_execute_command) {
		run_init_process(ramdisk_execute_command);
		printk(KERN_WARNING "Failed to execute %s\n", ramdisk_execute_command);
	}
	if (execute_command) {
		run_init_process(execute_command);
		printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n",
		       execute_command);
	}
	run_init_process("/sbin/init");
	run_init_process("/etc/init");
	run_init_process("/bin/init");
	run_init_process("/bin/sh");

	panic("No init found.  Try passing init= option to kernel.");
}
