// Run-time code patching: the NOP fill and an alternative record applied
// to a scratch buffer, and the LOCK prefixes of the kernel's text switched
// to their one-processor form when all but one processor go offline and
// back when they return, with atomic updates from two processors still
// exact afterwards.
#include "asm/alternative.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/err.h"
#include "vorix/cpumask.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" char _text[], _etext[];

KTEST(alternatives_patch_buffers)
{
	bool intel = boot_cpu_data.vendor == X86_VENDOR_INTEL;
	u8 buf[20];
	add_nops(buf, sizeof(buf));
	static const u8 p6_8[8] = {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
	static const u8 k8_8[8] = {0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90};
	static const u8 p6_4[4] = {0x0f, 0x1f, 0x40, 0x00};
	static const u8 k8_4[4] = {0x66, 0x66, 0x66, 0x90};
	KEXPECT(!memcmp(buf, intel ? p6_8 : k8_8, 8) && !memcmp(buf + 8, intel ? p6_8 : k8_8, 8));
	KEXPECT(!memcmp(buf + 16, intel ? p6_4 : k8_4, 4));

	// A five-byte old instruction and a two-byte replacement: the
	// replacement, then one three-byte NOP. An absent feature changes
	// nothing.
	u8 old[5], absent[5];
	memset(old, 0xcc, sizeof(old));
	memset(absent, 0xcc, sizeof(absent));
	u8 repl[2] = {0x31, 0xc0};
	alt_instr recs[2] = {
		{old, repl, X86_FEATURE_FPU, 5, 2, 0, 0},
		{absent, repl, 7 * 32 + 31, 5, 2, 0, 0},
	};
	KEXPECT(boot_cpu_has(X86_FEATURE_FPU) && !boot_cpu_has(7 * 32 + 31));
	apply_alternatives(recs, recs + 2);
	static const u8 want_p6[5] = {0x31, 0xc0, 0x0f, 0x1f, 0x00};
	static const u8 want_k8[5] = {0x31, 0xc0, 0x66, 0x66, 0x90};
	KEXPECT(!memcmp(old, intel ? want_p6 : want_k8, 5));
	for (u8 b : absent)
		KEXPECT(b == 0xcc);
}

// Every recorded prefix of the kernel's text holds this byte.
static bool core_locks_are(u8 byte)
{
	bool any = false;
	for (u8 **p = __smp_locks; p < __smp_locks_end; p++) {
		if (*p < (u8 *)_text || *p > (u8 *)_etext)
			continue;
		any = true;
		if (**p != byte)
			return false;
	}
	return any;
}

struct adder {
	atomic_t *counter;
	completion done;
};

#define ADDS 20000

static int add_many(void *data)
{
	auto *a = (adder *)data;
	for (int i = 0; i < ADDS; i++)
		atomic_inc(a->counter);
	complete(&a->done);
	ktest_sleep_until_stopped();
	return 0;
}

KTEST_THREADED(smp_alternatives_switch)
{
	unsigned int n = num_online_cpus();
	if (n < 2)
		KTEST_SKIP("needs two processors");
	if (noreplace_smp || smp_alt_once)
		KTEST_SKIP("lock prefixes fixed at boot");
	KEXPECT(alternatives_smp_mode() == 1 && !boot_cpu_has(X86_FEATURE_UP));
	KEXPECT(core_locks_are(0xf0));

	for (unsigned int cpu = 1; cpu < n; cpu++)
		KEXPECT(cpu_down(cpu) == 0);
	KEXPECT(num_online_cpus() == 1);
	KEXPECT(alternatives_smp_mode() == 0 && boot_cpu_has(X86_FEATURE_UP));
	KEXPECT(core_locks_are(0x2e));
	atomic_t c = ATOMIC_INIT(5);
	atomic_inc(&c);
	atomic_add(10, &c);
	atomic_dec(&c);
	atomic_sub(3, &c);
	KEXPECT(atomic_read(&c) == 12);

	for (unsigned int cpu = 1; cpu < n; cpu++)
		KEXPECT(cpu_up(cpu) == 0);
	KEXPECT(num_online_cpus() == n);
	KEXPECT(alternatives_smp_mode() == 1 && !boot_cpu_has(X86_FEATURE_UP));
	KEXPECT(core_locks_are(0xf0));

	// Two processors adding at once lose nothing with the prefixes back.
	atomic_t counter = ATOMIC_INIT(0);
	adder a[2];
	task_struct *t[2];
	for (int i = 0; i < 2; i++) {
		a[i].counter = &counter;
		init_completion(&a[i].done);
		t[i] = kthread_create(add_many, &a[i], "altadd/%d", i);
		KEXPECT(!IS_ERR(t[i]));
		if (IS_ERR(t[i]))
			return;
		kthread_bind(t[i], (unsigned int)i);
		wake_up_process(t[i]);
	}
	for (int i = 0; i < 2; i++) {
		wait_for_completion(&a[i].done);
		(void)kthread_stop(t[i]);
	}
	KEXPECT(atomic_read(&counter) == 2 * ADDS);
}
