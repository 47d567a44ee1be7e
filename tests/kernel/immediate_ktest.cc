// Immediate values: flipping one changes the path taken on every
// processor; sites with a probe's breakpoint or an odd size are refused,
// and forgotten sites are left alone.
#include "asm/alternative.h"
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/immediate.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/profile.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"

extern "C" {
extern const imv_site __start___imv[], __stop___imv[];
}

namespace {

DEFINE_IMV(char, ktest_imv_flag);
DEFINE_IMV(int, ktest_imv_word);
DEFINE_IMV(char, ktest_imv_gone);

noinline int flag_path(void)
{
	if (imv_read(ktest_imv_flag))
		return 1;
	return 0;
}

noinline int word_value(void) { return imv_read(ktest_imv_word); }

noinline int gone_value(void) { return imv_read(ktest_imv_gone); }

atomic_t cpus_seen, cpus_wrong;

void check_on_cpu(void *want)
{
	atomic_inc(&cpus_seen);
	if (flag_path() != (int)(long)want)
		atomic_inc(&cpus_wrong);
}

int check_all(int want)
{
	atomic_set(&cpus_seen, 0);
	atomic_set(&cpus_wrong, 0);
	(void)on_each_cpu(check_on_cpu, (void *)(long)want, 1);
	return atomic_read(&cpus_wrong) == 0 && (unsigned)atomic_read(&cpus_seen) == num_online_cpus() ? 1 : 0;
}

// The site of a table entry, found by its variable.
const imv_site *site_of(const void *var)
{
	for (const imv_site *s = __start___imv; s < __stop___imv; s++)
		if (s->var_addr == (unsigned long)var)
			return s;
	return nullptr;
}

}  // namespace

KTEST_THREADED(imv_flip_changes_path_on_every_cpu)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	imv_set(ktest_imv_flag, 0);
	KEXPECT(check_all(0));
	imv_set(ktest_imv_flag, 1);
	KEXPECT(flag_path() == 1);
	KEXPECT(check_all(1));
	imv_set(ktest_imv_flag, 0);
	KEXPECT(check_all(0));
	imv_set(ktest_imv_word, 0x12345678);
	KEXPECT(word_value() == 0x12345678);
	imv_set(ktest_imv_word, -2);
	KEXPECT(word_value() == -2);
	// The variable itself is never what the code reads.
	const imv_site *s = site_of(&ktest_imv_word__imv);
	KEXPECT(s && s->imm_size == 4 && s->insn_size >= 5 && s->insn_size <= 6);
	if (s)
		KEXPECT(*(const int *)s->imm_addr == -2);
}

KTEST(imv_refused_and_forgotten_sites)
{
	static char var = 5;
	// A probe's breakpoint on the instruction: refused, nothing written.
	static u8 probed[2] = {0xcc, 0x00};
	imv_site bp = {(unsigned long)&var, (unsigned long)&probed[1], 1, 2};
	KEXPECT(arch_imv_update(&bp, 0) == -EBUSY);
	KEXPECT(probed[1] == 0);
	// Three bytes is no immediate size.
	static u8 odd[4] = {0xb8, 0, 0, 0};
	imv_site bad = {(unsigned long)&var, (unsigned long)&odd[1], 3, 4};
	KEXPECT(arch_imv_update(&bad, 0) == -EINVAL);
	KEXPECT(odd[1] == 0 && odd[2] == 0 && odd[3] == 0);
	// A site that already holds the value is not touched at all.
	static u8 same[2] = {0xb0, 5};
	imv_site eq = {(unsigned long)&var, (unsigned long)&same[1], 1, 2};
	KEXPECT(arch_imv_update(&eq, 0) == 0);

	// A forgotten site keeps its old value.
	imv_set(ktest_imv_gone, 3);
	KEXPECT(gone_value() == 3);
	const imv_site *s = site_of(&ktest_imv_gone__imv);
	KEXPECT(s != nullptr);
	if (!s)
		return;
	u8 *code = (u8 *)s->imm_addr;
	imv_unref((imv_site *)s, (imv_site *)s + 1, code, 1);
	KEXPECT(s->imm_addr == 0);
	imv_set(ktest_imv_gone, 4);
	KEXPECT(gone_value() == 3);
}

namespace {

struct site_loop {
	volatile unsigned long calls;
	volatile int last;
	volatile int stop;
	completion done;
};

int site_loop_thread(void *data)
{
	auto *l = (site_loop *)data;
	while (!READ_ONCE(l->stop)) {
		l->last = flag_path();
		l->calls = l->calls + 1;
		if ((l->calls & 255) == 0)
			cond_resched();
	}
	complete(&l->done);
	return 0;
}

// The value the loop reads once it has gone round twice more.
int loop_reads(site_loop *l)
{
	unsigned long from = l->calls;
	for (int i = 0; i < 10000 && l->calls - from < 2; i++)
		msleep(1);
	return l->calls - from >= 2 ? l->last : -1;
}

}  // namespace

// Another processor running the site the whole time reads each new value
// as soon as the update has returned, and never anything but 0 or 1.
KTEST_THREADED(imv_flip_under_a_running_site)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	site_loop l = {0, 0, 0, {}};
	init_completion(&l.done);
	unsigned int other = cpumask_next(smp_processor_id(), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	task_struct *t = kthread_create(site_loop_thread, &l, "imv-site/%u", other);
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	kthread_bind(t, other);
	wake_up_process(t);
	for (int round = 0; round < 40; round++) {
		int want = (round + 1) & 1;
		imv_set(ktest_imv_flag, (char)want);
		KEXPECT(loop_reads(&l) == want);
	}
	imv_set(ktest_imv_flag, 0);
	WRITE_ONCE(l.stop, 1);
	wait_for_completion(&l.done);
}

// The profiling kind is read through its two sites, the scheduler's and
// the tick's, each a two-byte load that holds the current kind.
KTEST(imv_profiling_kind_sites)
{
	int n = 0;
	for (const imv_site *s = __start___imv; s < __stop___imv; s++) {
		if (s->var_addr != (unsigned long)&prof_on__imv)
			continue;
		n++;
		KEXPECT(s->imm_size == 1 && s->insn_size == 2);
		if (s->imm_addr)
			KEXPECT(*(const char *)s->imm_addr == prof_on__imv);
	}
	KEXPECT(n == 2);
}
