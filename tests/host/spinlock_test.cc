// The lock entry points: what each form disables and restores, reader
// and writer rules, and the lock text range.
#include <gtest/gtest.h>
#include "vorix/spinlock.h"

extern "C" {
extern char __start_spinlock_text[], __stop_spinlock_text[];
extern unsigned long host_eflags;

// Bottom halves as the entry points drive them.
static int bh_disabled, bh_enables;
// Last address handed to local_bh_enable_ip, kept so a test can check where the enable was
// attributed.
static unsigned long bh_enable_ip;
void local_bh_disable(void) { bh_disabled++; }
void local_bh_enable(void) { bh_disabled--; }
// Only this variant counts in bh_enables, so the tests can tell that an unlock or failed trylock
// came through here.
void local_bh_enable_ip(unsigned long ip)
{
	bh_disabled--;
	bh_enables++;
	bh_enable_ip = ip;
}
}

namespace {

bool irqs_on() { return host_eflags & X86_EFLAGS_IF; }

class LockEntry : public ::testing::Test {
protected:
	// The flags word and the counters are globals that outlive a test, so each test starts with
	// interrupts on, counts at zero and both locks free.
	void SetUp() override
	{
		host_eflags = X86_EFLAGS_IF;
		bh_disabled = bh_enables = 0;
		spin_lock_init(&s);
		rwlock_init(&rw);
	}
	spinlock_t s;
	rwlock_t rw;
};

TEST_F(LockEntry, InterruptFormsDisableAndRestore)
{
	spin_lock_irq(&s);
	EXPECT_FALSE(irqs_on());
	EXPECT_TRUE(spin_is_locked(&s));
	spin_unlock_irq(&s);
	EXPECT_TRUE(irqs_on());

	unsigned long flags;
	spin_lock_irqsave(&s, flags);
	EXPECT_FALSE(irqs_on());
	// flags holds the state from before the lock, so the interrupt bit is set in it although
	// interrupts are now off.
	EXPECT_TRUE(flags & X86_EFLAGS_IF);
	spin_unlock_irqrestore(&s, flags);
	EXPECT_TRUE(irqs_on());

	// Saved while already disabled: they stay disabled.
	local_irq_disable();
	// This time the saved word has the interrupt bit clear, so restoring it must not turn
	// interrupts on as a plain irq unlock would.
	spin_lock_irqsave(&s, flags);
	spin_unlock_irqrestore(&s, flags);
	EXPECT_FALSE(irqs_on());
	EXPECT_FALSE(spin_is_locked(&s));
	local_irq_enable();

	read_lock_irqsave(&rw, flags);
	EXPECT_FALSE(irqs_on());
	read_unlock_irqrestore(&rw, flags);
	write_lock_irq(&rw);
	EXPECT_FALSE(irqs_on());
	write_unlock_irq(&rw);
	EXPECT_TRUE(irqs_on());
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
}

TEST_F(LockEntry, BottomHalfFormsPairDisableWithEnable)
{
	spin_lock_bh(&s);
	EXPECT_EQ(bh_disabled, 1);
	spin_unlock_bh(&s);
	EXPECT_EQ(bh_disabled, 0);
	EXPECT_EQ(bh_enables, 1);
	// The recorded address must be the caller's, not one inside the lock text.
	EXPECT_FALSE(in_lock_functions(bh_enable_ip));

	read_lock_bh(&rw);
	read_unlock_bh(&rw);
	write_lock_bh(&rw);
	EXPECT_EQ(bh_disabled, 1);
	write_unlock_bh(&rw);
	EXPECT_EQ(bh_disabled, 0);
	EXPECT_TRUE(irqs_on());
}

TEST_F(LockEntry, FailedBottomHalfTrylockEnablesThemAgain)
{
	ASSERT_EQ(spin_trylock_bh(&s), 1);
	EXPECT_EQ(bh_disabled, 1);
	// The lock is already held, so this attempt disables bottom halves, fails and must undo its
	// own disable. The count returns to 1, the holder's share.
	EXPECT_EQ(spin_trylock_bh(&s), 0);
	EXPECT_EQ(bh_disabled, 1);
	EXPECT_EQ(bh_enables, 1);
	spin_unlock_bh(&s);
	EXPECT_EQ(bh_disabled, 0);
	EXPECT_EQ(spin_trylock(&s), 1);
	EXPECT_EQ(spin_trylock(&s), 0);
	spin_unlock(&s);
}

TEST_F(LockEntry, TicketsAreServedInOrder)
{
	spin_lock(&s);
	// The second byte is the next ticket and the low byte the one being served: taking the lock
	// moves 0 to 0x100, and unlocking gives 0x101.
	EXPECT_EQ(s.slock, 0x100u);
	EXPECT_FALSE(spin_is_contended(&s));
	// Now 0x200: two tickets are out and number 0 is being served, so someone is waiting behind
	// the holder.
	s.slock += 0x100;	/* a waiter's ticket */
	EXPECT_TRUE(spin_is_contended(&s));
	s.slock -= 0x100;
	spin_unlock(&s);
	EXPECT_EQ(s.slock, 0x101u);
	EXPECT_FALSE(spin_is_contended(&s));
	// With the first round this makes 301 acquisitions, so both bytes wrap past 255 and end at 45.
	// A carry from the low byte into the ticket byte would leave them unequal.
	for (int i = 0; i < 300; i++) {
		spin_lock(&s);
		spin_unlock(&s);
	}
	// The bytes wrap independently.
	EXPECT_EQ(s.slock & 0xff, (s.slock >> 8) & 0xff);
	EXPECT_FALSE(spin_is_locked(&s));
}

TEST_F(LockEntry, ReadersShareAndKeepWritersOut)
{
	read_lock(&rw);
	read_lock(&rw);
	// Each reader takes 1 from the bias.
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS - 2);
	EXPECT_EQ(write_trylock(&rw), 0);
	// A failed writer must give back whatever it took, leaving just the two readers counted.
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS - 2);
	EXPECT_EQ(read_trylock(&rw), 1);
	read_unlock(&rw);
	read_unlock(&rw);
	read_unlock(&rw);
	ASSERT_EQ(write_trylock(&rw), 1);
	// A writer takes the whole bias, so the word reaches 0 and no reader can enter.
	EXPECT_EQ(rw.lock, 0);
	EXPECT_EQ(read_trylock(&rw), 0);
	EXPECT_EQ(rw.lock, 0);
	write_unlock(&rw);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
}

TEST(LockText, HoldsExactlyTheEntryPoints)
{
	unsigned long start = (unsigned long)__start_spinlock_text;
	unsigned long end = (unsigned long)__stop_spinlock_text;
	EXPECT_TRUE(in_lock_functions(start));
	// The range is half open: its last byte belongs to it, the end symbol does not.
	EXPECT_TRUE(in_lock_functions(end - 1));
	EXPECT_FALSE(in_lock_functions(end));
	EXPECT_FALSE(in_lock_functions(start - 1));
	for (auto fn : {(unsigned long)_raw_spin_lock, (unsigned long)_raw_spin_unlock_irqrestore,
			(unsigned long)_raw_read_lock_bh, (unsigned long)_raw_write_trylock})
		EXPECT_TRUE(in_lock_functions(fn));
	EXPECT_FALSE(in_lock_functions((unsigned long)in_lock_functions));
	EXPECT_FALSE(in_lock_functions((unsigned long)do_raw_spin_lock));
}

}  // namespace
