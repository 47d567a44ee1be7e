// Reading and writing MSRs on a chosen processor, or on a set of them,
// through cross-processor calls.
#include "asm/msr.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/preempt.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"

// The request, on the caller's stack.
struct msr_info {
	u32 msr_no;
	msr reg;
	// Null for a single-processor request, which then uses reg; otherwise an array indexed by
	// processor number.
	msr *msrs;
	int err;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

// Runs on the processor that does the access, so smp_processor_id() names the target, not the
// requester. With an array, processor 3 uses msrs[3] whatever its position in the mask, and
// concurrent workers never share an element.
static msr *slot(msr_info *rv)
{
	return rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;
}

static void __rdmsr_on_cpu(void *info)
{
	msr_info *rv = (msr_info *)info;
	msr *reg = slot(rv);
	reg->q = native_read_msr(rv->msr_no);
}

static void __wrmsr_on_cpu(void *info)
{
	msr_info *rv = (msr_info *)info;
	msr *reg = slot(rv);
	native_write_msr(rv->msr_no, reg->q);
}

// The access result travels back in rv->err, because the cross-call's own return value only tells
// whether the worker could be run.
static void __rdmsr_safe_on_cpu(void *info)
{
	msr_info *rv = (msr_info *)info;
	u64 v;
	rv->err = native_read_msr_safe(rv->msr_no, &v);
	rv->reg.q = v;
}

static void __wrmsr_safe_on_cpu(void *info)
{
	msr_info *rv = (msr_info *)info;
	rv->err = native_write_msr_safe(rv->msr_no, rv->reg.q);
}

extern "C" int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	msr_info rv;
	// Zeroing leaves msrs null, which makes slot() choose rv.reg, and makes the outputs 0 if the
	// call fails before the worker runs.
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

extern "C" int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	// The final 1 waits for the worker to finish; rv lives on this stack and must outlast its use.
	return smp_call_function_single((int)cpu, __wrmsr_on_cpu, &rv, 1);
}

extern "C" int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_safe_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	// A failed cross-call takes precedence; rv.err says something about the MSR only if the worker
	// ran.
	return err ? err : rv.err;
}

extern "C" int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

// Works directly on the caller's register array through the pointer, so the results need no
// copying back.
static void __rdmsr_safe_regs_on_cpu(void *info)
{
	msr_regs_info *rv = (msr_regs_info *)info;
	rv->err = native_rdmsr_safe_regs(rv->regs);
}

static void __wrmsr_safe_regs_on_cpu(void *info)
{
	msr_regs_info *rv = (msr_regs_info *)info;
	rv->err = native_wrmsr_safe_regs(rv->regs);
}

// The error starts as -EIO, so a worker that never ran reports failure.
extern "C" int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single((int)cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

extern "C" int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

// One request is shared by all the workers: they only read msr_no and msrs, and each touches just
// its own array element.
static void __rwmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs, void (*fn)(void *))
{
	msr_info rv;
	memset(&rv, 0, sizeof(rv));
	rv.msrs = msrs;
	rv.msr_no = msr_no;

	// Keeps the task on one processor, so that the one tested against the mask is also the one
	// that runs fn and that the cross-call leaves out.
	preempt_disable();
	// smp_call_function_many skips the calling processor, so its share is done here, with
	// interrupts off as they are in a cross-call handler.
	if (cpumask_test_cpu((unsigned)smp_processor_id(), mask)) {
		unsigned long flags;
		local_irq_save(flags);
		fn(&rv);
		local_irq_restore(flags);
	}
	smp_call_function_many(mask, fn, &rv, true);
	preempt_enable();
}

extern "C" void rdmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

// The element of each processor in the mask must be filled in beforehand, since the workers write
// whatever it holds.
extern "C" void wrmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

// One value per possible processor, indexed by processor number.
extern "C" msr *msrs_alloc(void)
{
	// Sized by NR_CPUS, not by the mask, because slot() indexes by processor number.
	msr *msrs = (msr *)kmalloc(NR_CPUS * sizeof(msr), GFP_KERNEL);
	if (!msrs) {
		printk(KERN_WARNING "%s: error allocating msrs\n", __func__);
		return nullptr;
	}
	memset(msrs, 0, NR_CPUS * sizeof(msr));
	return msrs;
}

extern "C" void msrs_free(msr *msrs) { kfree(msrs); }

static void __wbinvd(void *) { native_wbinvd(); }

extern "C" void wbinvd_on_cpu(int cpu) { (void)smp_call_function_single(cpu, __wbinvd, nullptr, 1); }

extern "C" int wbinvd_on_all_cpus(void) { return on_each_cpu(__wbinvd, nullptr, 1); }
