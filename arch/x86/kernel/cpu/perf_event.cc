// The x86 side of performance events: the model chosen at boot, the
// reservation of the counters against the NMI watchdog, turning an event
// into a counter configuration, and putting a CPU's events on counters.
#include "arch/x86/kernel/apic/nmi_rules.h"
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpufeature.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "asm/percpu.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "asm/hw_irq.h"
#include "asm/kdebug.h"
#include "asm/ptrace.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/spinlock.h"
#include "vorix/notifier.h"
#include "vorix/slab.h"
#include "asm/stacktrace.h"
#include "asm/thread_info.h"
#include "vorix/insn.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"

#ifndef X86_FEATURE_DTES64
#define X86_FEATURE_DTES64 (4 * 32 + 2)
#endif

// A processor's own scheduling state. event_list and assign run in parallel for n_events entries:
// the event, and the counter chosen for it.
static DEFINE_PER_CPU(cpu_hw_events, cpu_hw_events);
// Number of live hardware events. The first one reserves the counters and buffers, the last gives
// them back, and the NMI handler ignores NMIs while it is zero.
static atomic_t active_events;
static DEFINE_MUTEX(pmc_reserve_mutex);

static void release_ds_buffers(void);
static int reserve_ds_buffers(void);

// init_hw_perf_events clears the whole x86_pmu when no usable model is found, so both tests fail
// then and the entry points below turn into no-ops or errors.
static bool x86_pmu_initialized(void) { return x86_pmu.handle_irq != nullptr && x86_pmu.num_events > 0; }

// --- reservation -----------------------------------------------------------

static bool reserve_pmc_hardware(void)
{
	int i;
	// The watchdog runs on one of these counters, so it has to let go before the reservation can
	// succeed. It is turned on again if the reservation fails and when the counters are released.
	if (nmi_watchdog == NMI_LOCAL_APIC)
		disable_lapic_nmi_watchdog();
	for (i = 0; i < x86_pmu.num_events; i++)
		if (!reserve_perfctr_nmi(x86_pmu.perfctr + (unsigned)i))
			goto perfctr_fail;
	for (i = 0; i < x86_pmu.num_events; i++)
		if (!reserve_evntsel_nmi(x86_pmu.eventsel + (unsigned)i))
			goto eventsel_fail;
	return true;
eventsel_fail:
	// Here i is the index that failed, so the loop gives back just the ones before it.
	while (--i >= 0)
		release_evntsel_nmi(x86_pmu.eventsel + (unsigned)i);
	// By this point every counter register had been reserved, so i restarts at the full count
	// before falling into the loop that releases them.
	i = x86_pmu.num_events;
perfctr_fail:
	while (--i >= 0)
		release_perfctr_nmi(x86_pmu.perfctr + (unsigned)i);
	if (nmi_watchdog == NMI_LOCAL_APIC)
		enable_lapic_nmi_watchdog();
	return false;
}

static void release_pmc_hardware(void)
{
	for (int i = 0; i < x86_pmu.num_events; i++) {
		release_perfctr_nmi(x86_pmu.perfctr + (unsigned)i);
		release_evntsel_nmi(x86_pmu.eventsel + (unsigned)i);
	}
	if (nmi_watchdog == NMI_LOCAL_APIC)
		enable_lapic_nmi_watchdog();
}

static void hw_perf_event_destroy(perf_event *)
{
	if (atomic_dec_and_test(&active_events)) {
		mutex_lock(&pmc_reserve_mutex);
		release_pmc_hardware();
		release_ds_buffers();
		mutex_unlock(&pmc_reserve_mutex);
	}
}

// --- per-CPU glue of the shared counting code ---------------------------------

static DEFINE_PER_CPU(u64[X86_PMC_IDX_MAX], pmc_prev_left);

// The pointer belongs to the processor running now, so the caller must not be able to move to
// another while using it.
cpu_hw_events *x86_this_cpu_hw_events(void) { return &per_cpu(cpu_hw_events, smp_processor_id()); }
void x86_count_pmi(void) { inc_irq_stat(apic_perf_irqs); }
void x86_pmc_prev_left(int idx, u64 left) { per_cpu(pmc_prev_left, smp_processor_id())[idx] = left; }
void x86_unmask_pmi(void) { apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) & ~APIC_LVT_MASKED); }
// Writes one sample for each branch record from at up to, but not including, top. The header is
// prepared once and space for all records is claimed in one go, so the samples must keep the same
// size; just the source address and the target change between them.
void x86_output_branches(perf_event *event, perf_sample_data *data, const bts_record *at, const bts_record *top)
{
	regs_frame regs = {};
	perf_event_header header;
	perf_prepare_sample(&header, data, event, &regs);
	perf_output_handle handle;
	if (perf_output_begin(&handle, event, (unsigned int)header.size * (unsigned int)(top - at), 1, 1))
		return;
	for (; at < top; at++) {
		regs.ip = (unsigned long)at->from;
		data->addr = at->to;
		perf_output_sample(&handle, &header, data, event, &regs);
	}
	perf_output_end(&handle);
}

static int perf_insn_length(const u8 *code, unsigned long)
{
	insn in;
	insn_init(&in, code, 1);
	insn_get_length(&in);
	return in.length;
}

// Samples come in NMI context: user code is read without sleeping or faulting.
static int perf_copy_user_code(u8 *dst, unsigned long addr, int len)
{
	// The copy reports the bytes it could not read. If 15 are asked for and 5 are unreadable, the
	// caller gets 10 and must be ready for a short result.
	unsigned long left = __copy_from_user_inatomic(dst, (const void *)addr, (unsigned long)len);
	return len - (int)left;
}

// --- debug store --------------------------------------------------------------

static void init_debug_store_on_cpu(int cpu)
{
	debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	// A processor without a buffer area keeps its register as it is.
	if (!ds)
		return;
	(void)wrmsrl_safe(MSR_IA32_DS_AREA, (u64)(unsigned long)ds);
}

static void fini_debug_store_on_cpu(int cpu)
{
	if (!per_cpu(cpu_hw_events, cpu).ds)
		return;
	(void)wrmsrl_safe(MSR_IA32_DS_AREA, 0ULL);
}

static void ds_load_this_cpu(void *) { init_debug_store_on_cpu(smp_processor_id()); }
static void ds_clear_this_cpu(void *) { fini_debug_store_on_cpu(smp_processor_id()); }

// Frees the buffers in an order that matters: the processors' registers are cleared first, while
// the ds pointers that fini_debug_store_on_cpu tests are still set, and only then is the memory
// freed. Otherwise a processor could write records into freed memory.
static void release_ds_buffers(void)
{
	unsigned cpu;
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	get_online_cpus();
	(void)on_each_cpu(ds_clear_this_cpu, nullptr, 1);
	for_each_cpu(cpu, cpu_possible_mask) {
		debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
		if (!ds)
			continue;
		per_cpu(cpu_hw_events, cpu).ds = nullptr;
		kfree((void *)(unsigned long)ds->pebs_buffer_base);
		kfree((void *)(unsigned long)ds->bts_buffer_base);
		kfree(ds);
	}
	put_online_cpus();
}

// Allocates for possible processors, not just online ones. One that comes up later finds its area
// ready and loads the register in hw_perf_event_setup_online.
static int reserve_ds_buffers(void)
{
	unsigned cpu;
	int err = 0;
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return 0;
	get_online_cpus();
	for_each_cpu(cpu, cpu_possible_mask) {
		debug_store *ds = (debug_store *)kzalloc(sizeof(*ds), GFP_KERNEL);
		void *bts = x86_pmu.bts ? kzalloc(BTS_BUFFER_SIZE, GFP_KERNEL) : nullptr;
		void *pebs = x86_pmu.pebs ? kzalloc(PEBS_BUFFER_SIZE, GFP_KERNEL) : nullptr;
		// This processor's pieces are not yet recorded in ds, so they are freed here;
		// release_ds_buffers below takes care of the processors already finished.
		if (!ds || (x86_pmu.bts && !bts) || (x86_pmu.pebs && !pebs)) {
			kfree(ds);
			kfree(bts);
			kfree(pebs);
			err = -ENOMEM;
			break;
		}
		intel_ds_init_area(ds, bts, pebs, x86_pmu.pebs_record_size);
		per_cpu(cpu_hw_events, cpu).ds = ds;
	}
	put_online_cpus();
	if (err) {
		release_ds_buffers();
		return err;
	}
	(void)on_each_cpu(ds_load_this_cpu, nullptr, 1);
	return 0;
}

// Records which counter the event got, and the processor and tag that let hw_perf_enable recognise
// later that the event still sits there.
static void x86_assign_hw_event(perf_event *event, cpu_hw_events *cpuc, int i)
{
	hw_perf_event *hwc = &event->hw;
	hwc->idx = cpuc->assign[i];
	hwc->last_cpu = smp_processor_id();
	hwc->last_tag = ++cpuc->tags[i];
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS) {
		hwc->config_base = 0;
		hwc->event_base = 0;
	} else if (hwc->idx >= X86_PMC_IDX_FIXED) {
		hwc->config_base = 0x38d;
		// Register addresses are formed as event_base + idx. Subtracting the first fixed index
		// makes that index land on 0x309 and the next on 0x30a.
		hwc->event_base = 0x309 - X86_PMC_IDX_FIXED;
	} else {
		hwc->config_base = x86_pmu.eventsel;
		hwc->event_base = x86_pmu.perfctr;
	}
}

static int x86_pmu_start(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	int idx = event->hw.idx;
	if (idx == -1)
		return -EAGAIN;
	(void)x86_perf_event_set_period(event);
	// The event is entered in events and active_mask before the counter is switched on, so the
	// bookkeeping is in place when the first overflow arrives.
	cpuc->events[idx] = event;
	cpuc->active_mask |= 1ULL << idx;
	x86_pmu.enable(event);
	perf_event_update_userpage(event);
	return 0;
}

// Nothing touches the counters until hw_perf_enable.
static int x86_pmu_enable(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	int n0 = cpuc->n_events;
	// Adds the event to the list without committing it. n_events changes only after the whole set
	// has been given counters, so a failure leaves the earlier events and their assignments as
	// they were.
	int n = x86_collect_events(cpuc, event, false);
	if (n < 0)
		return n;
	int assign[X86_PMC_IDX_MAX];
	int ret = x86_schedule_events(cpuc, n, assign);
	if (ret)
		return ret;
	for (int i = 0; i < n; i++)
		cpuc->assign[i] = assign[i];
	cpuc->n_events = n;
	// Tells hw_perf_enable that there are events to place.
	cpuc->n_added += n - n0;
	return 0;
}

static void x86_pmu_disable(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	x86_pmu_stop(event);
	for (int i = 0; i < cpuc->n_events; i++) {
		if (cpuc->event_list[i] != event)
			continue;
		if (x86_pmu.put_event_constraints)
			x86_pmu.put_event_constraints(cpuc, event);
		// Closes the gap in both arrays together, so that an event keeps its own assignment.
		// Removing entry 1 of 4 moves entries 2 and 3 down by one.
		for (int j = i; j < cpuc->n_events - 1; j++) {
			cpuc->event_list[j] = cpuc->event_list[j + 1];
			cpuc->assign[j] = cpuc->assign[j + 1];
		}
		--cpuc->n_events;
		break;
	}
	// An index of -1 means the event is on no counter; x86_pmu_start refuses such an event with
	// -EAGAIN.
	event->hw.idx = -1;
	perf_event_update_userpage(event);
}

static void x86_pmu_read(perf_event *event) { (void)x86_perf_event_update(event); }

static void x86_pmu_unthrottle(perf_event *event)
{
	if (x86_pmu_start(event))
		WARN_ON_ONCE_AT(1, "arch/x86/kernel/cpu/perf_event", __LINE__);
}

static const pmu x86_pmu_ops = {
	.enable = x86_pmu_enable,
	.disable = x86_pmu_disable,
	.start = x86_pmu_start,
	.stop = x86_pmu_stop,
	.read = x86_pmu_read,
	.unthrottle = x86_pmu_unthrottle,
};

// The whole group goes on the counters as one or not at all; the core's
// member-by-member path runs only where there are no counters.
extern "C" int hw_perf_group_sched_in(perf_event *leader, perf_cpu_context *cpuctx, perf_event_context *ctx, int cpu)
{
	if (!x86_pmu_initialized())
		return 0;
	return x86_group_sched_in(&per_cpu(cpu_hw_events, cpu), leader, cpuctx, ctx, cpu);
}

extern "C" void hw_perf_disable(void)
{
	if (!x86_pmu_initialized())
		return;
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	// A second disable in a row returns here, so n_added is not reset again.
	if (!cpuc->enabled)
		return;
	cpuc->n_added = 0;
	// The flag is cleared before the counters are stopped, and barrier() keeps the compiler from
	// swapping the two. An interrupt arriving in between then sees the processor as disabled.
	cpuc->enabled = 0;
	barrier();
	x86_pmu.disable_all();
}

// Carries out what x86_pmu_enable only planned. It works in two passes, because a counter that one
// event is moving to may still be held by another: all movers are stopped first, then those
// without a counter are started.
extern "C" void hw_perf_enable(void)
{
	if (!x86_pmu_initialized())
		return;
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	if (cpuc->enabled)
		return;
	int cpu = smp_processor_id();
	// Saved because n_added is zeroed below, before enable_all is told how many events were added.
	int added = cpuc->n_added;
	if (cpuc->n_added) {
		// Events whose counter changed leave the old one first.
		for (int i = 0; i < cpuc->n_events; i++) {
			perf_event *event = cpuc->event_list[i];
			hw_perf_event *hwc = &event->hw;
			// An event stays in place only if counter, processor and tag all match. A differing
			// tag shows that the list slot was assigned again since.
			if (hwc->idx == -1 || (hwc->idx == cpuc->assign[i] && hwc->last_cpu == cpu &&
					       hwc->last_tag == cpuc->tags[i]))
				continue;
			x86_pmu_stop(event);
			hwc->idx = -1;
		}
		for (int i = 0; i < cpuc->n_events; i++) {
			perf_event *event = cpuc->event_list[i];
			if (event->hw.idx == -1) {
				x86_assign_hw_event(event, cpuc, i);
				(void)x86_pmu_start(event);
			}
		}
		cpuc->n_added = 0;
		perf_events_lapic_init();
	}
	cpuc->enabled = 1;
	barrier();
	x86_pmu.enable_all(added);
}

// --- creating a hardware event ---------------------------------------------

// Each validation has a scratch state of its own: opens on several
// processors validate at once.
static int validate_event(perf_event *event)
{
	auto *fake = (cpu_hw_events *)kzalloc(sizeof(cpu_hw_events), GFP_KERNEL);
	if (!fake)
		return -ENOMEM;
	int ret;
	// Checks that the event could be counted on an otherwise empty processor. A model with its own
	// scheduler is asked directly; for others, a constraint that allows at least one counter is
	// enough.
	if (x86_pmu.schedule_events) {
		fake->event_list[0] = event;
		ret = x86_schedule_events(fake, 1, nullptr) ? -ENOSPC : 0;
	} else {
		const event_constraint *c = x86_get_event_constraints(fake, event);
		ret = (!c || !c->weight) ? -ENOSPC : 0;
		if (x86_pmu.put_event_constraints)
			x86_pmu.put_event_constraints(fake, event);
	}
	kfree(fake);
	return ret;
}

// Checks that the event fits on the counters together with its group. The leader's group is
// collected first and the new event added after it, then the set is scheduled with no place to
// store the result, as only the answer counts.
static int validate_group(perf_event *event)
{
	auto *fake = (cpu_hw_events *)kzalloc(sizeof(cpu_hw_events), GFP_KERNEL);
	if (!fake)
		return -ENOMEM;
	int ret = -ENOSPC;
	int n = x86_collect_events(fake, event->group_leader, true);
	if (n >= 0) {
		// The second collection appends after n_events, so the count must be stored first or the
		// new event would overwrite the group.
		fake->n_events = n;
		n = x86_collect_events(fake, event, false);
		if (n >= 0)
			ret = x86_schedule_events(fake, n, nullptr) ? -ENOSPC : 0;
	}
	kfree(fake);
	return ret;
}

static int __hw_perf_event_init(perf_event *event)
{
	perf_event_attr *attr = &event->attr;
	hw_perf_event *hwc = &event->hw;
	if (!x86_pmu_initialized())
		return -ENODEV;

	// Later events just raise the count. At zero the mutex is taken and the count read again,
	// since another opener may have finished the reservation while this one waited.
	if (!atomic_inc_not_zero(&active_events)) {
		int err = 0;
		mutex_lock(&pmc_reserve_mutex);
		if (atomic_read(&active_events) == 0) {
			if (!reserve_pmc_hardware()) {
				err = -EBUSY;
			} else {
				err = reserve_ds_buffers();
				if (err)
					release_pmc_hardware();
			}
		}
		// The count rises only after the reservation succeeded, so a non-zero value implies that
		// counters and buffers are held.
		if (!err)
			atomic_inc(&active_events);
		mutex_unlock(&pmc_reserve_mutex);
		if (err)
			return err;
	}
	// Set once the event holds its share of active_events. An error after this point is undone by
	// hw_perf_event_init through destroy; one before it has nothing to give back.
	event->destroy = hw_perf_event_destroy;

	// Values no real assignment has, so the event is not mistaken for one already placed on a
	// counter.
	hwc->idx = -1;
	hwc->last_cpu = -1;
	hwc->last_tag = ~0ULL;
	if (x86_pmu.hw_config) {
		(void)x86_pmu.hw_config(attr, hwc);
	} else {
		hwc->config = ARCH_PERFMON_EVENTSEL_INT;
		if (!perf_attr_flag(attr, PERF_ATTR_EXCLUDE_USER))
			hwc->config |= ARCH_PERFMON_EVENTSEL_USR;
		if (!perf_attr_flag(attr, PERF_ATTR_EXCLUDE_KERNEL))
			hwc->config |= ARCH_PERFMON_EVENTSEL_OS;
	}

	// An event without a period just counts. It gets the longest period so that it interrupts as
	// rarely as possible. A requested period means sampling, which needs the APIC's interrupt.
	if (!hwc->sample_period) {
		hwc->sample_period = x86_pmu.max_period;
		hwc->last_period = hwc->sample_period;
		atomic64_set(&hwc->period_left, (long)hwc->sample_period);
	} else if (!x86_pmu.apic) {
		return -EOPNOTSUPP;
	}

	int err = x86_event_config(attr, &hwc->config);
	if (err)
		return err;
	// This bit counts the sibling thread's work too, so a raw event asking for it needs privilege
	// when the paranoia level is above zero.
	if (attr->type == PERF_TYPE_RAW && (hwc->config & ARCH_PERFMON_EVENTSEL_ANY) &&
	    sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	err = x86_branch_trace_check(attr, hwc);
	if (err)
		return err;

	return event->group_leader != event ? validate_group(event) : validate_event(event);
}

// Returns the operation table, or the error encoded as a pointer. After a failure destroy is
// cleared, so the share of active_events cannot be dropped twice.
extern "C" const pmu *hw_perf_event_init(perf_event *event)
{
	int err = __hw_perf_event_init(event);
	if (err) {
		if (event->destroy)
			event->destroy(event);
		event->destroy = nullptr;
		return (const pmu *)ERR_PTR(err);
	}
	return &x86_pmu_ops;
}

// --- interrupts ------------------------------------------------------------------

extern "C" void perf_events_lapic_init(void)
{
	if (!x86_pmu_initialized() || !x86_pmu.apic)
		return;
	// Delivers counter overflows as NMIs. The mask bit is not part of the value, so the write also
	// unmasks the entry.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
}

static int perf_event_nmi_handler(notifier_block *, unsigned long cmd, void *data)
{
	// Without hardware events the NMI cannot come from this code, so it is passed on untouched.
	if (!atomic_read(&active_events))
		return NOTIFY_DONE;
	if (cmd != DIE_NMI && cmd != DIE_NMI_IPI)
		return NOTIFY_DONE;
	die_args *args = (die_args *)data;
	// The entry masks itself on delivery.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	// An NMI no counter raised goes on to the watchdog and the backtrace
	// requests behind this notifier, which would otherwise go unseen while
	// any hardware event exists.
	return x86_pmu.handle_irq(args->regs) ? NOTIFY_STOP : NOTIFY_DONE;
}

static notifier_block perf_event_nmi_notifier = {
	.notifier_call = perf_event_nmi_handler,
	.next = nullptr,
	.priority = 1,
};

// Sends this processor an ordinary interrupt, so that work requested from an NMI runs later in
// smp_perf_pending_interrupt, where more is allowed. Without an APIC nothing is sent.
extern "C" void set_perf_event_pending(void)
{
	if (!x86_pmu_initialized() || !x86_pmu.apic)
		return;
	apic_send_IPI_self(LOCAL_PENDING_VECTOR);
}

extern "C" void smp_perf_pending_interrupt(regs_frame *)
{
	ack_APIC_irq();
	inc_irq_stat(apic_pending_irqs);
	perf_event_do_pending();
}

// --- call chains -------------------------------------------------------------------

struct perf_callchain_entry {
	// Must stay first and be a u64: perf_callchain returns the entry as a plain u64 array, with
	// the count in front of the addresses.
	u64 nr;
	u64 ip[PERF_MAX_STACK_DEPTH];
};

// Two buffers, because an NMI can arrive while an interrupt's chain is being built on the same
// processor and would overwrite a shared one.
static DEFINE_PER_CPU(perf_callchain_entry, pmc_irq_entry);
static DEFINE_PER_CPU(perf_callchain_entry, pmc_nmi_entry);

static void callchain_store(perf_callchain_entry *entry, u64 ip)
{
	// Addresses beyond the maximum depth are dropped, so a deep stack gives a shortened chain
	// rather than an error.
	if (entry->nr < PERF_MAX_STACK_DEPTH)
		entry->ip[entry->nr++] = ip;
}

static void backtrace_warning(void *, const char *) {}
static void backtrace_warning_symbol(void *, const char *, unsigned long) {}
static int backtrace_stack(void *, const char *) { return 0; }

static void backtrace_address(void *data, unsigned long addr, int reliable)
{
	// Addresses the stack walker merely found lying on the stack are left out; the chain holds
	// those it could confirm.
	if (reliable)
		callchain_store((perf_callchain_entry *)data, addr);
}

static const stacktrace_ops backtrace_ops = {
	.warning = backtrace_warning,
	.warning_symbol = backtrace_warning_symbol,
	.address = backtrace_address,
	.stack = backtrace_stack,
};

static void perf_callchain_kernel(regs_frame *regs, perf_callchain_entry *entry)
{
	// The marker tells the reader that the addresses after it are kernel ones, up to the next
	// marker.
	callchain_store(entry, PERF_CONTEXT_KERNEL);
	callchain_store(entry, regs->ip);
	dump_trace(nullptr, regs, nullptr, regs->bp, &backtrace_ops, entry);
}

static regs_frame *task_user_regs(task_struct *p)
{
	// The user registers saved on kernel entry sit at the very top of the task's kernel stack, one
	// frame below its end.
	return (regs_frame *)((unsigned long)p->stack + THREAD_SIZE) - 1;
}

// A user frame is read without faulting: the sample may come from an NMI.
static void perf_callchain_user(regs_frame *regs, perf_callchain_entry *entry)
{
	// Kernel threads have no user memory to walk.
	if (!current_mm())
		return;
	// The sample hit kernel code, so the walk starts from the registers the task entered the
	// kernel with.
	if (!user_mode(regs))
		regs = task_user_regs(current);
	callchain_store(entry, PERF_CONTEXT_USER);
	callchain_store(entry, regs->ip);
	unsigned long fp = regs->bp;
	while (entry->nr < PERF_MAX_STACK_DEPTH) {
		unsigned long frame[2];	/* next frame pointer, return address */
		// The frame pointer is the program's: never a kernel address.
		if (fp + sizeof(frame) < fp || fp + sizeof(frame) > TASK_SIZE_64)
			break;
		if (__copy_from_user_inatomic(frame, (const void *)fp, sizeof(frame)))
			break;
		// A frame below the stack pointer cannot be live, so the chain ends before its address is
		// stored.
		if (fp < regs->sp)
			break;
		callchain_store(entry, frame[1]);
		fp = frame[0];
	}
}

extern "C" u64 *perf_callchain(regs_frame *regs)
{
	perf_callchain_entry *entry =
		in_nmi() ? &per_cpu(pmc_nmi_entry, smp_processor_id()) : &per_cpu(pmc_irq_entry, smp_processor_id());
	entry->nr = 0;
	// The empty chain is still a valid result: the count was set to zero above.
	if (!regs || is_idle_task(current))
		return (u64 *)entry;
	if (user_mode(regs) && current->state != TASK_RUNNING)
		return (u64 *)entry;
	// A sample in kernel mode yields the kernel part followed by the user part; one in user mode
	// yields the user part alone.
	if (!user_mode(regs))
		perf_callchain_kernel(regs, entry);
	perf_callchain_user(regs, entry);
	return (u64 *)entry;
}

// The precise-sample drain marks an exact address in a flags bit the
// processor keeps reserved (always clear in a real frame).
extern "C" unsigned int perf_misc_flags(regs_frame *regs)
{
	unsigned int misc = user_mode(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;
	if (regs->flags & PERF_SAMPLE_EXACT_IP)
		misc |= PERF_RECORD_MISC_EXACT;
	return misc;
}

// --- processors coming and going ----------------------------------------------

static cpu_hw_events *amd_cpuc_of(int cpu) { return &per_cpu(cpu_hw_events, cpu); }
static amd_nb *amd_nb_alloc(int) { return (amd_nb *)kzalloc(sizeof(amd_nb), GFP_KERNEL); }
static void amd_nb_free(amd_nb *nb) { kfree(nb); }
static bool amd_online(int cpu) { return cpu_online((unsigned)cpu); }

extern "C" void hw_perf_event_setup_online(int cpu)
{
	// The area's register is the new processor's own.
	if (per_cpu(cpu_hw_events, cpu).ds) {
		// The register can be written only on its own processor, so for another one the write is
		// sent over and waited for.
		if (cpu == smp_processor_id())
			init_debug_store_on_cpu(cpu);
		else
			(void)smp_call_function_single(cpu, ds_load_this_cpu, nullptr, 1);
	}
	if (boot_cpu_data.vendor == X86_VENDOR_AMD && x86_pmu_initialized())
		amd_pmu_cpu_online(cpu);
	if (x86_pmu.schedule_events == p4_pmu_schedule_events) {
		x86_cpuinfo *c = &per_cpu(cpu_info, cpu);
		// With two threads to a core, the low bit of the APIC id tells them apart.
		per_cpu(cpu_hw_events, cpu).p4_thread = smp_num_siblings == 2 && (c->apicid & 1);
	}
}

extern "C" void hw_perf_event_setup_offline(int cpu)
{
	if (boot_cpu_data.vendor == X86_VENDOR_AMD)
		amd_pmu_cpu_offline(cpu);
}

static int perf_event_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	// Dropping the frozen bit handles suspend and resume like ordinary hotplug.
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		hw_perf_event_setup_online(cpu);
		break;
	case CPU_DEAD:
		hw_perf_event_setup_offline(cpu);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block perf_event_cpu_nb = {
	.notifier_call = perf_event_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

// --- debug dump --------------------------------------------------------------

extern "C" void perf_event_print_debug(void)
{
	if (!x86_pmu.num_events)
		return;
	unsigned long flags;
	// Keeps the dump on one processor, so the registers and the per-processor data printed belong
	// together.
	local_irq_save(flags);
	int cpu = smp_processor_id();
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	if (x86_pmu.version >= 2) {
		u64 ctrl, status, overflow, fixed, pebs;
		rdmsrl(MSR_CORE_PERF_GLOBAL_CTRL, ctrl);
		rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS, status);
		rdmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, overflow);
		rdmsrl(MSR_CORE_PERF_FIXED_CTR_CTRL, fixed);
		// Not every processor has this register, so a failed read is shown as zero instead of
		// faulting.
		if (rdmsrl_safe(MSR_IA32_PEBS_ENABLE, &pebs))
			pebs = 0;
		printk(KERN_INFO "\n");
		printk(KERN_INFO "CPU#%d: ctrl:       %016llx\n", cpu, (unsigned long long)ctrl);
		printk(KERN_INFO "CPU#%d: status:     %016llx\n", cpu, (unsigned long long)status);
		printk(KERN_INFO "CPU#%d: overflow:   %016llx\n", cpu, (unsigned long long)overflow);
		printk(KERN_INFO "CPU#%d: fixed:      %016llx\n", cpu, (unsigned long long)fixed);
		printk(KERN_INFO "CPU#%d: pebs:       %016llx\n", cpu, (unsigned long long)pebs);
	}
	printk(KERN_INFO "CPU#%d: active:     %016llx\n", cpu, (unsigned long long)cpuc->active_mask);
	for (int idx = 0; idx < x86_pmu.num_events; idx++) {
		u64 ctl, count;
		if (rdmsrl_safe(x86_pmu.eventsel + (unsigned)idx, &ctl))
			ctl = 0;
		if (rdmsrl_safe(x86_pmu.perfctr + (unsigned)idx, &count))
			count = 0;
		printk(KERN_INFO "CPU#%d:   gen-PMC%d ctrl:  %016llx\n", cpu, idx, (unsigned long long)ctl);
		printk(KERN_INFO "CPU#%d:   gen-PMC%d count: %016llx\n", cpu, idx, (unsigned long long)count);
		printk(KERN_INFO "CPU#%d:   gen-PMC%d left:  %016llx\n", cpu, idx,
		       (unsigned long long)per_cpu(pmc_prev_left, cpu)[idx]);
	}
	for (int idx = 0; idx < x86_pmu.num_events_fixed; idx++) {
		u64 count;
		if (rdmsrl_safe(MSR_CORE_PERF_FIXED_CTR0 + (unsigned)idx, &count))
			count = 0;
		printk(KERN_INFO "CPU#%d: fixed-PMC%d count: %016llx\n", cpu, idx, (unsigned long long)count);
	}
	local_irq_restore(flags);
}

// --- boot ------------------------------------------------------------------

extern "C" void init_hw_perf_events(void)
{
	printk(KERN_INFO "Performance Events: ");
	// Gathers what is known about the boot processor in one structure, from which x86_pmu_select
	// picks the model.
	x86_pmu_probe p = {};
	p.vendor = boot_cpu_data.vendor;
	p.family = boot_cpu_data.family;
	p.model = boot_cpu_data.model;
	p.stepping = boot_cpu_data.stepping;
	p.arch_perfmon = boot_cpu_has(X86_FEATURE_ARCH_PERFMON);
	p.apic = boot_cpu_has(X86_FEATURE_APIC);
	p.bts = boot_cpu_has(X86_FEATURE_BTS);
	p.pebs = boot_cpu_has(X86_FEATURE_PEBS);
	p.ds64 = boot_cpu_has(X86_FEATURE_DTES64);
	p.siblings = smp_num_siblings;
	if (p.arch_perfmon && boot_cpu_data.cpuid_level >= 0xa) {
		u32 ecx;
		cpuid(0xa, &p.cpuid_a_eax, &p.cpuid_a_ebx, &ecx, &p.cpuid_a_edx);
		// The capabilities register is read only when the low byte of the leaf, the version, is at
		// least 2; a failed read counts as no capabilities.
		if ((p.cpuid_a_eax & 0xff) >= 2 && rdmsrl_safe(MSR_IA32_PERF_CAPABILITIES, &p.perf_capabilities))
			p.perf_capabilities = 0;
	}
	if (p.vendor == X86_VENDOR_INTEL && p.family == 15 && !p.arch_perfmon &&
	    rdmsrl_safe(MSR_IA32_MISC_ENABLE, &p.misc_enable))
		p.misc_enable = 0;
	if (x86_pmu_select(&p)) {
		// Emptying the structure makes x86_pmu_initialized false, which leaves software events
		// working alone.
		x86_pmu = (struct x86_pmu){};
		printk(KERN_CONT "no PMU driver, software events only.\n");
		return;
	}
	// An emulator may name a model whose counters it does not carry.
	u64 probe;
	if (rdmsrl_safe(x86_pmu.perfctr, &probe) || rdmsrl_safe(x86_pmu.eventsel, &probe)) {
		x86_pmu = (struct x86_pmu){};
		printk(KERN_CONT "no PMU driver, software events only.\n");
		return;
	}
	// Counting still works without an APIC. With apic cleared, events that ask for a sampling
	// period are refused when created.
	if (!p.apic) {
		x86_pmu.apic = 0;
		printk(KERN_CONT "no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n");
		printk(KERN_INFO "no hardware sampling interrupt available.\n");
	}
	printk(KERN_CONT "%s PMU driver.\n", x86_pmu.name);
	perf_max_events = x86_pmu.num_events;
	perf_events_lapic_init();
	(void)register_die_notifier(&perf_event_nmi_notifier);
	// These hooks must be in place before hw_perf_event_setup_online below, which enters the AMD
	// code on such processors.
	if (p.vendor == X86_VENDOR_AMD) {
		amd_cpu_hw_events = amd_cpuc_of;
		amd_alloc_nb = amd_nb_alloc;
		amd_free_nb = amd_nb_free;
		amd_cpu_nb_id = amd_get_nb_id;
		amd_cpu_is_online = amd_online;
		amd_nr_cpus = (int)nr_cpu_ids;
		amd_cores_per_package = boot_cpu_data.max_cores;
	}
	intel_insn_length = perf_insn_length;
	intel_copy_user_code = perf_copy_user_code;
	// The boot processor is already online and raises no hotplug event, so its setup is called by
	// hand; the notifier registered next serves those that come later.
	hw_perf_event_setup_online(smp_processor_id());
	register_cpu_notifier(&perf_event_cpu_nb);
	printk(KERN_INFO "... version:                %d\n", x86_pmu.version);
	printk(KERN_INFO "... bit width:              %d\n", x86_pmu.event_bits);
	printk(KERN_INFO "... generic registers:      %d\n", x86_pmu.num_events);
	printk(KERN_INFO "... value mask:             %016llx\n", (unsigned long long)x86_pmu.event_mask);
	printk(KERN_INFO "... max period:             %016llx\n", (unsigned long long)x86_pmu.max_period);
	printk(KERN_INFO "... fixed-purpose events:   %d\n", x86_pmu.num_events_fixed);
	printk(KERN_INFO "... event mask:             %016llx\n", (unsigned long long)x86_pmu.intel_ctrl);
}
