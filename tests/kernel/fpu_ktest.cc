// Lazy FPU switching on the running task: the first SSE instruction traps
// and loads the task's area, a save puts the changed register back into
// it, and fork copies the area.
#include "asm/cpufeature.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/i387.h"
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "asm/xsave.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Only inside asm: the test image itself is built without SSE code.
static u64 read_xmm0(void)
{
	u64 v;
	__asm__ __volatile__("movq %%xmm0, %0" : "=r"(v) : : "memory");
	return v;
}

static void write_xmm0(u64 v) { __asm__ __volatile__("movq %0, %%xmm0" : : "r"(v) : "memory"); }

static u64 area_xmm0(task_struct *t)
{
	u64 v;
	memcpy(&v, t->thread.fpu_area->fxsave.xmm_space, sizeof(v));
	return v;
}

static void set_area_xmm0(task_struct *t, u64 v)
{
	memcpy(t->thread.fpu_area->fxsave.xmm_space, &v, sizeof(v));
	// Under XSAVE a clear component bit loads the initial state instead.
	if (task_thread_info(t)->status & THS_XSAVE)
		t->thread.fpu_area->xsave.xsave_hdr.xstate_bv |= XSTATE_SSE;
}

// This workplace's KVM (a hypervisor inside a virtual machine) fails to
// emulate an SSE instruction that must raise device-not-available, so the
// trap cases run under the emulator only (tests/machine/entry.cmake).
static bool nm_trap_unusable(void)
{
	u32 a, b, c, d;
	cpuid(0x40000000, &a, &b, &c, &d);
	return b == 0x4b4d564b && c == 0x564b4d56 && d == 0x4d;
}

static bool owns_fpu(task_struct *t) { return task_thread_info(t)->status & THS_USED_FPU; }
static bool ts_set(void) { return read_cr0() & X86_CR0_TS; }

KTEST(fpu_lazy_restore_save_and_fork_copy)
{
	task_struct *me = current;
	bool xsave = boot_cpu_has(X86_FEATURE_XSAVE);
	u8 count_before = me->thread.fpu_use_count;

	if (nm_trap_unusable())
		KTEST_SKIP("the FPU trap is not emulated under KVM");

	if (!task_xstate_cachep)
		arch_task_cache_init();
	KEXPECT(xsave ? xstate_size >= 576 && sig_xstate_size == xstate_size + 4
		      : xstate_size == 512 && sig_xstate_size == 512);
	KEXPECT(!!(task_thread_info(me)->status & THS_XSAVE) == xsave);

	KEXPECT(init_fpu(me) == 0);
	if (!me->thread.fpu_area)
		return;
	KEXPECT(me->flags & TASK_USED_FPU);
	KEXPECT(me->thread.fpu_area->fxsave.cwd == FPU_DEFAULT_CWD);
	KEXPECT(me->thread.fpu_area->fxsave.mxcsr == MXCSR_DEFAULT);
	KEXPECT(((unsigned long)me->thread.fpu_area & 63) == 0);
	KEXPECT(!owns_fpu(me) && ts_set());

	// The trap loads the area: the register reads what was put there.
	set_area_xmm0(me, 0x1122334455667788ull);
	KEXPECT(read_xmm0() == 0x1122334455667788ull);
	KEXPECT(owns_fpu(me) && !ts_set());
	KEXPECT(me->thread.fpu_use_count == (u8)(count_before + 1));

	// A change in the register survives the save.
	write_xmm0(0xa5a5a5a55a5a5a5aull);
	unlazy_fpu(me);
	KEXPECT(!owns_fpu(me) && ts_set());
	KEXPECT(area_xmm0(me) == 0xa5a5a5a55a5a5a5aull);
	if (xsave)
		KEXPECT(me->thread.fpu_area->xsave.xsave_hdr.xstate_bv & XSTATE_SSE);

	// Not owning the FPU, a save only resets the use count.
	unlazy_fpu(me);
	KEXPECT(me->thread.fpu_use_count == 0);

	set_area_xmm0(me, 0x0f0f0f0ff0f0f0f0ull);
	KEXPECT(read_xmm0() == 0x0f0f0f0ff0f0f0f0ull);

	// Fork saves the live state first, then copies it into a new area.
	write_xmm0(0x123456789abcdef0ull);
	auto *child = (task_struct *)kmalloc(sizeof(task_struct), GFP_KERNEL);
	KEXPECT(child != nullptr);
	if (child) {
		prepare_to_copy(me);
		KEXPECT(!owns_fpu(me));
		KEXPECT(arch_dup_task_struct(child, me) == 0);
		KEXPECT(child->thread.fpu_area && child->thread.fpu_area != me->thread.fpu_area);
		if (child->thread.fpu_area) {
			KEXPECT(area_xmm0(child) == 0x123456789abcdef0ull);
			KEXPECT(!memcmp(child->thread.fpu_area, me->thread.fpu_area, xstate_size));
		}
		free_thread_xstate(child);
		KEXPECT(!child->thread.fpu_area);
		kfree(child);
	}

	// init_fpu on a task that has its state keeps it.
	KEXPECT(init_fpu(me) == 0);
	KEXPECT(area_xmm0(me) == 0x123456789abcdef0ull);

	free_thread_xstate(me);
	me->flags &= ~TASK_USED_FPU;
	me->thread.fpu_use_count = count_before;
}

static task_struct *fpu_back_to;
static bool seen_owned, seen_ts;
static u64 seen_xmm0;

static void fpu_task_entry(void)
{
	seen_owned = owns_fpu(current);
	seen_ts = ts_set();
	seen_xmm0 = read_xmm0();
	switch_to(current, fpu_back_to);
	for (;;)
		;	/* never resumed */
}

// A task that used the FPU in more than five slices running gets its
// state at the switch; otherwise at its first FPU instruction.
KTEST(fpu_preload_after_five_using_slices)
{
	task_struct *me = current;
	unsigned order = get_order(THREAD_SIZE + sizeof(task_struct));
	if (nm_trap_unusable())
		KTEST_SKIP("the FPU trap is not emulated under KVM");
	unsigned long mem = __get_free_pages(GFP_KERNEL, order);
	KEXPECT(mem != 0);
	if (!task_xstate_cachep)
		arch_task_cache_init();
	if (!mem)
		return;
	void *stack = (void *)mem;
	task_struct *p = (task_struct *)(mem + THREAD_SIZE);

	static const struct {
		u8 count;
		bool preloaded;
		u8 count_after;
	} cases[] = {
		{0, false, 1},
		{5, false, 6},
		{6, true, 7},
		{255, true, 0},
	};
	for (const auto &c : cases) {
		memset((void *)p, 0, sizeof(*p));
		memset(stack, 0, THREAD_SIZE);
		p->stack = stack;
		task_thread_info(p)->task = p;
		task_thread_info(p)->status = task_thread_info(me)->status & THS_XSAVE;
		p->thread.kstack_top = (unsigned long)stack + THREAD_SIZE;
		unsigned long *sp = (unsigned long *)((unsigned long)stack + THREAD_SIZE - 72);
		sp[7] = (unsigned long)fpu_task_entry;
		sp[6] = 0x2;
		p->thread.switch_sp = (unsigned long)sp;
		KEXPECT(init_fpu(p) == 0);
		if (!p->thread.fpu_area)
			break;
		set_area_xmm0(p, 0xfeedface00000000ull | c.count);
		p->thread.fpu_use_count = c.count;

		unsigned long flags;
		local_irq_save(flags);
		fpu_back_to = me;
		switch_to(me, p);
		local_irq_restore(flags);

		KEXPECT(seen_owned == c.preloaded);
		KEXPECT(seen_ts == !c.preloaded);
		KEXPECT(seen_xmm0 == (0xfeedface00000000ull | c.count));
		KEXPECT(p->thread.fpu_use_count == c.count_after);
		// Switching away saved it and gave up the FPU.
		KEXPECT(!owns_fpu(p) && ts_set());
		free_thread_xstate(p);
	}
	free_pages(mem, order);
}
