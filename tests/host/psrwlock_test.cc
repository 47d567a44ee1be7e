// The priority-sifting rwlock's slow paths with tasks run one at a time by
// the fake scheduler: a writer draining thread readers while irq readers
// still get in, failed and interrupted writers undoing every step, reader
// ceilings per context, and the context checks.
#include <gtest/gtest.h>

#include <string>

#include "asm/irqflags.h"
#include "fake_sched.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/preempt.h"
#include "vorix/psrwlock.h"

extern "C" {
bool freezing(task_struct *) { return false; }
bool try_to_freeze(void) { return false; }
}

namespace {

class Psrwlock : public ::testing::Test {
protected:
	psrwlock rw;
	void SetUp() override
	{
		fake::reset();
		host_eflags |= X86_EFLAGS_IF;
		host_log_take();
	}
	void TearDown() override { fake::reset(); }
	void expect_idle()
	{
		EXPECT_EQ(rw.state, 0u);
		EXPECT_EQ(rw.writer_state, 0u);
		for (auto c : rw.context_count)
			EXPECT_EQ(c, 0u);
	}
};

// A contended writer sleeps while a thread reader holds the lock; an irq
// reader still enters (its context is not locked out yet); the thread
// reader's unlock hands over. A thread-only lock never turns interrupts off.
TEST_F(Psrwlock, WriterSiftsReaders)
{
	struct {
		u32 readers;
		bool irqs_off_while_held;
	} cases[] = {{PSR_THREAD_BIT, false}, {PSR_THREAD_BIT | PSR_IRQ_BIT, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.readers);
		fake::reset();
		host_eflags |= X86_EFLAGS_IF;
		psrwlock_init(&rw, c.readers, PSRW_THREAD);
		psread_lock(&rw);
		bool writer_in = false, irqs_off = false;
		fake::spawn("writer", [&] {
			pswrite_lock(&rw);
			writer_in = true;
			irqs_off = irqs_disabled();
			pswrite_unlock(&rw);
		});
		fake::run_others();
		EXPECT_FALSE(writer_in);
		EXPECT_TRUE(rw.state & PSR_SLOW_WRITERS);
		EXPECT_TRUE(rw.state & PSR_WAITERS);
		EXPECT_TRUE(irqs_disabled() == false);
		if (c.readers & PSR_IRQ_BIT) {
			add_preempt_count(HARDIRQ_OFFSET);
			psread_lock_irq_ctx(&rw);
			EXPECT_EQ(rw.state & ~7u, 2 * PSR_READER);
			psread_unlock(&rw);
			sub_preempt_count(HARDIRQ_OFFSET);
			fake::run_others();
			EXPECT_FALSE(writer_in);	/* the thread reader is still inside */
		}
		psread_unlock(&rw);
		fake::run_others();
		EXPECT_TRUE(writer_in);
		EXPECT_EQ(irqs_off, c.irqs_off_while_held);
		EXPECT_FALSE(irqs_disabled());
		expect_idle();
		EXPECT_EQ(host_log_take(), "");
	}
}

TEST_F(Psrwlock, TryAndInterruptedWritersUndoEverything)
{
	psrwlock_init(&rw, PSR_THREAD_BIT | PSR_BH_BIT, PSRW_THREAD);
	psread_lock(&rw);
	EXPECT_EQ(_pswrite_trylock_slow(rw.state, &rw), 0);
	EXPECT_EQ(rw.state, PSR_READER);
	EXPECT_EQ(rw.writer_state, 0u);
	EXPECT_EQ(rw.context_count[PSRW_THREAD], 0u);

	int ret = 1;
	fake::spawn("writer", [&] {
		set_tsk_thread_flag(current, THR_SIGPENDING);
		ret = _pswrite_lock_interruptible_slow(rw.state, &rw);
		clear_tsk_thread_flag(current, THR_SIGPENDING);
	});
	fake::run_others();
	EXPECT_EQ(ret, -EINTR);
	EXPECT_EQ(rw.state, PSR_READER);
	EXPECT_EQ(rw.writer_state, 0u);
	for (auto cc : rw.context_count)
		EXPECT_EQ(cc, 0u);
	psread_unlock(&rw);
	expect_idle();
}

TEST_F(Psrwlock, ReaderTrylockAndCeilings)
{
	psrwlock_init(&rw, PSR_THREAD_BIT | PSR_IRQ_BIT, PSRW_THREAD);
	// A writer has locked the thread context out.
	rw.state = PSR_SLOW_WRITERS;
	rw.context_count[PSRW_THREAD] = 1;
	EXPECT_EQ(_psread_trylock_slow(rw.state, &rw), 0);
	EXPECT_EQ(rw.state, PSR_SLOW_WRITERS);
	EXPECT_EQ(rw.context_count[PSRW_THREAD], 1u);

	// 2^26 - 1 readers inside: thread readers go slow, irq readers not.
	rw.state = PSR_THREAD_LIMIT;
	rw.context_count[PSRW_THREAD] = 0;
	u32 v;
	EXPECT_FALSE(psread_fast_check(&rw, &v, PSR_THREAD_LIMIT));
	EXPECT_TRUE(psread_fast_check(&rw, &v, PSR_IRQ_LIMIT));
	EXPECT_EQ(rw.state, PSR_THREAD_LIMIT + PSR_READER);
}

// Reading from a hard interrupt a lock without irq readers: one warning
// for the check, then the call proceeds.
TEST_F(Psrwlock, WrongContextWarnsOnce)
{
	psrwlock_init(&rw, PSR_THREAD_BIT, PSRW_THREAD);
	rw.state = PSR_SLOW_WRITERS;	/* force the slow path */
	add_preempt_count(HARDIRQ_OFFSET);
	for (int i = 0; i < 2; i++) {
		_psread_lock_slow(rw.state, &rw);
		EXPECT_EQ(rw.state, PSR_SLOW_WRITERS + PSR_READER);
		rw.state -= PSR_READER;
	}
	sub_preempt_count(HARDIRQ_OFFSET);
	EXPECT_EQ(host_log_take(), "<warning>\n");
}

}  // namespace
