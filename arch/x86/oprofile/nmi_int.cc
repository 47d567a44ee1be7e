// The counter NMI sample source: every CPU's counters programmed to
// overflow after their count, the APIC's performance entry set to NMI
// delivery, and each overflow NMI turned into a sample.
#define MODULE_PARAM_PREFIX "oprofile."
#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpufeature.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/kdebug.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "asm/percpu.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/notifier.h"
#include "vorix/oprofile.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"

// Drives the processor's performance counters as a sample source and hands the profiler core the
// functions for it. op_nmi_init picks a model, tests its counters and fills the operations table;
// setup, start, stop and shutdown then each run a per-CPU function through on_each_cpu. The tables
// in cpu_msrs carry register addresses and saved values from setup to shutdown, and the NMI
// handler passes them to the model. The hotplug and suspend callbacks consult nmi_enabled before
// they touch a counter.
extern spinlock_t oprofilefs_lock;

namespace {

// Null table pointers mean that no setup is in force or that the CPU is not possible; an entry
// with address zero is skipped by save and restore.
op_msrs cpu_msrs[NR_CPUS];
unsigned long saved_lvtpc[NR_CPUS];
// Nonzero from the end of nmi_setup until nmi_shutdown begins, whether or not the counters are
// running.
int nmi_enabled;
bool force_arch_perfmon;
bool using_nmi;

// The model's check_ctrs looks for overflowed counters and records the samples. NOTIFY_STOP is
// returned whatever it finds, so notifiers later in the chain do not see these NMIs.
int profile_exceptions_notify(notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_NMI && val != DIE_NMI_IPI)
		return NOTIFY_DONE;
	die_args *args = (die_args *)data;
	op_model->check_ctrs(args->regs, &cpu_msrs[smp_processor_id()]);
	return NOTIFY_STOP;
}

notifier_block profile_exceptions_nb = {
	.notifier_call = profile_exceptions_notify,
	.next = nullptr,
	.priority = 2,
};

void nmi_cpu_save_registers(op_msrs *msrs)
{
	for (unsigned i = 0; i < op_model->num_counters; ++i)
		if (msrs->counters[i].addr)
			rdmsrl(msrs->counters[i].addr, msrs->counters[i].saved);
	for (unsigned i = 0; i < op_model->num_controls; ++i)
		if (msrs->controls[i].addr)
			rdmsrl(msrs->controls[i].addr, msrs->controls[i].saved);
}

// Runs on the CPU being set up. The old register values and the old LVTPC entry must be read
// before they are overwritten, since nmi_cpu_shutdown puts them back.
void nmi_cpu_setup(void *)
{
	int cpu = smp_processor_id();
	op_msrs *msrs = &cpu_msrs[cpu];
	nmi_cpu_save_registers(msrs);
	unsigned long flags;
	spin_lock_irqsave(&oprofilefs_lock, flags);
	op_model->setup_ctrs(op_model, msrs);
	spin_unlock_irqrestore(&oprofilefs_lock, flags);
	saved_lvtpc[cpu] = apic_read(APIC_LVTPC);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
}

// Also cleans up after a partial allocation, as kfree ignores null. Clearing the pointers matters
// because nmi_cpu_start and nmi_cpu_stop test them.
void free_msrs(void)
{
	for (int i = 0; i < NR_CPUS; ++i) {
		kfree(cpu_msrs[i].counters);
		cpu_msrs[i].counters = nullptr;
		kfree(cpu_msrs[i].controls);
		cpu_msrs[i].controls = nullptr;
	}
}

// Covers possible CPUs, not just those online. Zeroed memory makes each register start out as
// unused, with address zero.
bool allocate_msrs(void)
{
	size_t controls_size = sizeof(op_saved_msr) * op_model->num_controls;
	size_t counters_size = sizeof(op_saved_msr) * op_model->num_counters;
	for (int i = 0; i < NR_CPUS; ++i) {
		if (!cpu_possible((unsigned)i))
			continue;
		cpu_msrs[i].counters = (op_saved_msr *)kzalloc(counters_size, GFP_KERNEL);
		cpu_msrs[i].controls = (op_saved_msr *)kzalloc(controls_size, GFP_KERNEL);
		if (!cpu_msrs[i].counters || !cpu_msrs[i].controls) {
			free_msrs();
			return false;
		}
	}
	return true;
}

int nmi_setup(void)
{
	if (!allocate_msrs())
		return -ENOMEM;
	// The handler has to be in place before any CPU's counters can raise an NMI.
	int err = register_die_notifier(&profile_exceptions_nb);
	if (err) {
		free_msrs();
		return err;
	}
	// CPU 0 reserves; the others use the same registers.
	op_model->fill_in_addresses(&cpu_msrs[0]);
	for (int cpu = 1; cpu < NR_CPUS; ++cpu) {
		if (!cpu_msrs[cpu].counters)
			continue;
		// This copies CPU 0's addresses; the saved values are filled in later by
		// nmi_cpu_save_registers on each CPU itself.
		memcpy(cpu_msrs[cpu].counters, cpu_msrs[0].counters, sizeof(op_saved_msr) * op_model->num_counters);
		memcpy(cpu_msrs[cpu].controls, cpu_msrs[0].controls, sizeof(op_saved_msr) * op_model->num_controls);
	}
	on_each_cpu(nmi_cpu_setup, nullptr, 1);
	WRITE_ONCE(nmi_enabled, 1);
	return 0;
}

void nmi_cpu_restore_registers(op_msrs *msrs)
{
	for (unsigned i = 0; i < op_model->num_controls; ++i)
		if (msrs->controls[i].addr)
			wrmsrl(msrs->controls[i].addr, msrs->controls[i].saved);
	for (unsigned i = 0; i < op_model->num_counters; ++i)
		if (msrs->counters[i].addr)
			wrmsrl(msrs->counters[i].addr, msrs->counters[i].saved);
}

void nmi_cpu_shutdown(void *)
{
	int cpu = smp_processor_id();
	// An error entry firing while LVTPC is rewritten would be lost.
	unsigned int v = apic_read(APIC_LVTERR);
	apic_write(APIC_LVTERR, v | APIC_LVT_MASKED);
	// The old entry may hold a vector below 16 with fixed delivery, which the APIC can report as
	// an error, so LVTERR stays masked across this write.
	apic_write(APIC_LVTPC, (u32)saved_lvtpc[cpu]);
	apic_write(APIC_LVTERR, v);
	nmi_cpu_restore_registers(&cpu_msrs[cpu]);
}

// The order is setup's in reverse: callbacks are turned off first, then every online CPU is
// restored while the handler is still registered, and the tables go last because the earlier steps
// use them.
void nmi_shutdown(void)
{
	WRITE_ONCE(nmi_enabled, 0);
	on_each_cpu(nmi_cpu_shutdown, nullptr, 1);
	(void)unregister_die_notifier(&profile_exceptions_nb);
	op_model->shutdown(&cpu_msrs[0]);
	free_msrs();
}

void nmi_cpu_start(void *)
{
	op_msrs *msrs = &cpu_msrs[smp_processor_id()];
	if (!msrs->controls) {
		WARN_ON_ONCE_AT(1, "arch/x86/oprofile/nmi_int.cc", __LINE__);
		return;
	}
	op_model->start(msrs);
}

int nmi_start(void)
{
	on_each_cpu(nmi_cpu_start, nullptr, 1);
	return 0;
}

void nmi_cpu_stop(void *)
{
	op_msrs *msrs = &cpu_msrs[smp_processor_id()];
	if (!msrs->controls) {
		WARN_ON_ONCE_AT(1, "arch/x86/oprofile/nmi_int.cc", __LINE__);
		return;
	}
	op_model->stop(msrs);
}

void nmi_stop(void) { on_each_cpu(nmi_cpu_stop, nullptr, 1); }

int nmi_create_files(super_block *sb, dentry *root)
{
	unsigned n = op_model->num_virt_counters;
	for (unsigned i = 0; i < n && i < OP_MAX_COUNTER; ++i) {
		// A counter the watchdog holds gets no directory.
		if (!avail_to_resrv_perfctr_nmi_bit(i))
			continue;
		// Room for three digits and the terminator.
		char buf[4];
		snprintf(buf, sizeof(buf), "%u", i);
		dentry *dir = oprofilefs_mkdir(sb, root, buf);
		if (!dir)
			continue;
		op_counter_config *cc = &counter_config[i];
		(void)oprofilefs_create_ulong(sb, dir, "enabled", &cc->enabled);
		(void)oprofilefs_create_ulong(sb, dir, "event", &cc->event);
		(void)oprofilefs_create_ulong(sb, dir, "count", &cc->count);
		(void)oprofilefs_create_ulong(sb, dir, "unit_mask", &cc->unit_mask);
		(void)oprofilefs_create_ulong(sb, dir, "kernel", &cc->kernel);
		(void)oprofilefs_create_ulong(sb, dir, "user", &cc->user);
	}
	return 0;
}

// The CPU number travels in the data pointer. Stopping waits for completion because the CPU is
// about to go away; starting need not wait. CPU_DOWN_FAILED restarts what CPU_DOWN_PREPARE
// stopped.
int oprofile_cpu_notifier(notifier_block *, unsigned long action, void *data)
{
	int cpu = (int)(unsigned long)data;
	switch (action) {
	case CPU_DOWN_FAILED:
	case CPU_ONLINE:
		if (READ_ONCE(nmi_enabled))
			(void)smp_call_function_single(cpu, nmi_cpu_start, nullptr, 0);
		break;
	case CPU_DOWN_PREPARE:
		if (READ_ONCE(nmi_enabled))
			(void)smp_call_function_single(cpu, nmi_cpu_stop, nullptr, 1);
		break;
	}
	return NOTIFY_DONE;
}

notifier_block oprofile_cpu_nb = {
	.notifier_call = oprofile_cpu_notifier,
	.next = nullptr,
	.priority = 0,
};

// Acts only on the CPU it is called on, as does nmi_resume.
int nmi_suspend(sys_device *, int)
{
	if (READ_ONCE(nmi_enabled))
		nmi_cpu_stop(nullptr);
	return 0;
}

int nmi_resume(sys_device *)
{
	if (READ_ONCE(nmi_enabled))
		nmi_cpu_start(nullptr);
	return 0;
}

sysdev_class oprofile_sysclass = {
	.name = "oprofile",
	.suspend = nmi_suspend,
	.resume = nmi_resume,
};

sys_device device_oprofile = {
	.id = 0,
	.cls = &oprofile_sysclass,
};

// Other names are ignored without an error. The flag is read only in op_nmi_init, so it must be
// set before that runs.
int set_cpu_type(const char *str, param_entry *)
{
	if (!strcmp(str, "arch_perfmon") || !strcmp(str, "arch_perfmon\n")) {
		force_arch_perfmon = true;
		printk(KERN_INFO "oprofile: forcing architectural perfmon\n");
	}
	return 0;
}

// Counts cycles briefly on the first counter: true when it moved. A
// counter someone else holds is taken on trust.
bool counters_count(const op_x86_model_spec *model)
{
	unsigned int ctr, sel;
	u64 event;
	if (model == &op_amd_spec) {
		ctr = 0xc0010004u, sel = 0xc0010000u, event = 0x76;
	} else if (model == &op_ppro_spec || model == &op_arch_perfmon_spec) {
		ctr = 0xc1u, sel = 0x186u, event = model == &op_ppro_spec ? 0x79 : 0x3c;
	} else {
		// For the remaining models the test is only whether this register can be read; nothing is
		// counted.
		u64 v;
		return rdmsrl_safe(0x300u, &v) == 0;
	}
	u64 old_ctr, old_sel;
	if (rdmsrl_safe(ctr, &old_ctr) || rdmsrl_safe(sel, &old_sel))
		return false;
	if (!reserve_perfctr_nmi(ctr))
		return true;
	if (!reserve_evntsel_nmi(sel)) {
		release_perfctr_nmi(ctr);
		return true;
	}
	u64 after = 0;
	// The counter is zeroed first, so any nonzero reading later means it moved. For event 0x76 the
	// select value is 0x430076.
	bool ok = wrmsrl_safe(ctr, 0) == 0 &&
		  wrmsrl_safe(sel, event | (1ULL << 16) | (1ULL << 17) | (1ULL << 22)) == 0;
	if (ok) {
		// The empty asm statement keeps the compiler from removing the delay loop.
		for (int i = 0; i < 10000; i++)
			asm volatile("" ::: "memory");
		ok = rdmsrl_safe(ctr, &after) == 0 && after != 0;
	}
	(void)wrmsrl_safe(sel, old_sel);
	(void)wrmsrl_safe(ctr, old_ctr);
	release_evntsel_nmi(sel);
	release_perfctr_nmi(ctr);
	return ok;
}

}  // namespace

module_param_call(cpu_type, set_cpu_type, nullptr, nullptr, 0);

// The APIC can mask this entry when it delivers a counter interrupt; until the bit is cleared no
// further one arrives. The other bits are kept.
extern "C" void op_x86_unmask_lvtpc(void) { apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) & ~APIC_LVT_MASKED); }

// Yields 0 or 1: with two siblings, APIC id 4 gives 0 and 5 gives 1.
extern "C" int op_p4_get_stagger(void)
{
	if (smp_num_siblings != 2)
		return 0;
	// The second thread of a core has the odd initial APIC id.
	return per_cpu(cpu_info, smp_processor_id()).initial_apicid & 1;
}

// Fills ops only once everything has succeeded; a failure undoes the earlier registrations and
// returns the error, on which oprofile_arch_init tries the NMI timer.
extern "C" int op_nmi_init(oprofile_operations *ops)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	op_cpu_probe p = {};
	p.vendor = boot_cpu_data.vendor;
	p.family = boot_cpu_data.family;
	p.model = boot_cpu_data.model;
	p.siblings = smp_num_siblings;
	p.arch_perfmon = boot_cpu_has(X86_FEATURE_ARCH_PERFMON);
	p.force_arch_perfmon = force_arch_perfmon;
	// Without this leaf cpuid_a_eax stays zero from the initializer.
	if (p.arch_perfmon && boot_cpu_data.cpuid_level >= 0xa) {
		u32 ebx, ecx, edx;
		cpuid(0xa, &p.cpuid_a_eax, &ebx, &ecx, &edx);
	}
	op_x86_choice choice;
	if (!op_x86_choose(&p, &choice)) {
		if (p.vendor == X86_VENDOR_INTEL && p.family == 0xf && p.siblings > 2 &&
		    !(p.force_arch_perfmon && p.arch_perfmon)) {
			printk(KERN_INFO "oprofile: P4 HyperThreading detected with > 2 threads\n");
			printk(KERN_INFO "oprofile: Reverting to timer mode.\n");
		}
		return -ENODEV;
	}
	op_model = choice.model;
	// An emulator may name a processor whose counters it does not have,
	// or keep the registers without counting.
	if (!counters_count(choice.model)) {
		op_model = nullptr;
		return -ENODEV;
	}
	register_cpu_notifier(&oprofile_cpu_nb);
	int ret = 0;
	if (op_model->init)
		ret = op_model->init();
	if (ret) {
		unregister_cpu_notifier(&oprofile_cpu_nb);
		op_model = nullptr;
		return ret;
	}
	// Checked after init, which may set the number itself; zero means one virtual counter for each
	// hardware counter.
	if (!op_model->num_virt_counters)
		op_model->num_virt_counters = op_model->num_counters;
	ret = sysdev_class_register(&oprofile_sysclass);
	if (!ret) {
		ret = sysdev_register(&device_oprofile);
		if (ret)
			sysdev_class_unregister(&oprofile_sysclass);
	}
	if (ret) {
		unregister_cpu_notifier(&oprofile_cpu_nb);
		if (op_model->exit)
			op_model->exit();
		op_model = nullptr;
		return ret;
	}
	ops->create_files = nmi_create_files;
	ops->setup = nmi_setup;
	ops->shutdown = nmi_shutdown;
	ops->start = nmi_start;
	ops->stop = nmi_stop;
	ops->cpu_type = choice.cpu_type;
	using_nmi = true;
	printk(KERN_INFO "oprofile: using NMI interrupt.\n");
	return 0;
}

// Does nothing unless op_nmi_init succeeded, and a second call is harmless because using_nmi is
// cleared. The model's exit comes after the callbacks that use the model are gone.
extern "C" void op_nmi_exit(void)
{
	if (!using_nmi)
		return;
	sysdev_unregister(&device_oprofile);
	sysdev_class_unregister(&oprofile_sysclass);
	unregister_cpu_notifier(&oprofile_cpu_nb);
	if (op_model->exit)
		op_model->exit();
	using_nmi = false;
}
