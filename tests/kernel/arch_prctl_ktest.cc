// The FS base limit for a 32-bit task set by another (a tracer): the 3 GB
// personality bit of the caller decides it, not the target's.
#include "asm/ldt.h"
#include "asm/thread_info.h"
#include "ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// A helper thread parked on a completion serves as the target: the test marks it 32-bit, sets its
// FS base under several personality pairs, then restores it before letting it finish.
static completion arch_prctl_go;
static void arch_prctl_wait(void *) { wait_for_completion(&arch_prctl_go); }

KTEST_THREADED(arch_prctl_32bit_limit_from_caller_personality)
{
	init_completion(&arch_prctl_go);
	ktest_thread *t = ktest_thread_start(arch_prctl_wait, nullptr);
	KEXPECT(t != nullptr);
	if (!t)
		return;
	// Asleep, the target is not running on the thread state changed below.
	KEXPECT(ktest_wait_asleep(t));
	task_struct *p = ktest_thread_task(t);
	u64 tls0 = p->thread.tls_desc[0];
	u16 fs_sel = p->thread.fs_sel;
	unsigned long fs_base = p->thread.fs_base;
	unsigned int pers = p->personality, my_pers = current->personality;
	set_tsk_thread_flag(p, THR_IA32);
	constexpr unsigned int LIMIT_3GB = 0x8000000;
	// The first refused address is 0xc0000000 with the caller's bit set, 0xffffe000 without it.
	// Rows one and two swap the bit between the tasks, so consulting the target's would fail both.
	static const struct {
		unsigned int caller, target;
		unsigned long addr;
		long want;
	} rows[] = {
		{0, LIMIT_3GB, 0xc0000000UL, 0},
		{LIMIT_3GB, 0, 0xc0000000UL, -EPERM},
		{LIMIT_3GB, 0, 0xbfffffffUL, 0},
		{0, 0, 0xffffe000UL, -EPERM},
		{0, 0, 0xffffdfffUL, 0},
	};
	for (const auto &r : rows) {
		current->personality = r.caller;
		p->personality = r.target;
		KEXPECT(do_arch_prctl(p, 0x1002 /* ARCH_SET_FS */, r.addr) == r.want);
	}
	// Restore before completing, because the woken thread resumes with these fields.
	current->personality = my_pers;
	p->personality = pers;
	clear_tsk_thread_flag(p, THR_IA32);
	p->thread.tls_desc[0] = tls0;
	p->thread.fs_sel = fs_sel;
	p->thread.fs_base = fs_base;
	complete(&arch_prctl_go);
	KEXPECT(ktest_thread_join(t));
}
