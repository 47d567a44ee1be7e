// The boot processor's local APIC as the firmware tables and the mapping
// left it: a real APIC answers at the recorded address, and its timer
// counts down in one-shot mode without raising its vector while masked,
// and the tick it may carry keeps running afterwards.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/irqflags.h"
#include "vorix/compiler.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"

extern "C" void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen);

static bool lapic_usable(void) { return !disable_apic && boot_cpu_has(X86_FEATURE_APIC); }

static void check_identity(ktest_state *__t)
{
	KEXPECT(apic_phys == mp_lapic_addr);
	KEXPECT(read_apic_id_reg() == (unsigned)boot_cpu_physical_apicid);
	u32 lvr = apic_read(APIC_LVR);
	// An integrated APIC, with the version the set-up recorded.
	KEXPECT(APIC_INTEGRATED(GET_APIC_VERSION(lvr)));
	KEXPECT((int)GET_APIC_VERSION(lvr) == apic_version[boot_cpu_physical_apicid & 0xff]);
	KEXPECT(lapic_get_maxlvt() >= 3);
	KEXPECT(verify_local_APIC() == 1);
	// The probe leaves the ID as it found it.
	KEXPECT(read_apic_id_reg() == (unsigned)boot_cpu_physical_apicid);
}

static bool timer_vector_pending(void)
{
	u32 irr = apic_read(APIC_IRR + (LOCAL_TIMER_VECTOR / 32) * 0x10);
	return irr & (1u << (LOCAL_TIMER_VECTOR % 32));
}

// Returns whether the timer was running unmasked (carrying the tick).
static bool check_oneshot_timer_masked(ktest_state *__t)
{
	unsigned long flags;
	local_irq_save(flags);
	// The timer may be this processor's tick by now: put it back as found.
	u32 saved_lvtt = apic_read(APIC_LVTT);
	u32 saved_tmict = apic_read(APIC_TMICT);

	__setup_APIC_LVTT(0, 1, 0);
	// A tick that fired before the mask went on is still pending: let it be
	// taken now, or the check below could not tell it from a masked one.
	if (timer_vector_pending() && !irqs_disabled_flags(flags)) {
		local_irq_enable();
		udelay(10);
		local_irq_disable();
	}
	bool was_pending = timer_vector_pending();
	u32 lvtt = apic_read(APIC_LVTT);
	KEXPECT((lvtt & 0xff) == LOCAL_TIMER_VECTOR);
	KEXPECT(lvtt & APIC_LVT_MASKED);
	KEXPECT(!(lvtt & APIC_LVT_TIMER_PERIODIC));
	KEXPECT((apic_read(APIC_TDCR) & 0xf) == APIC_TDR_DIV_16);

	apic_write(APIC_TMICT, 0x10000000);
	u32 c1 = apic_read(APIC_TMCCT);
	udelay(2000);
	u32 c2 = apic_read(APIC_TMCCT);
	KEXPECT(c1 <= 0x10000000);
	KEXPECT(c2 < c1);

	// A short count runs out; masked, the vector never becomes pending.
	apic_write(APIC_TMICT, 100);
	for (int i = 0; i < 100000 && apic_read(APIC_TMCCT); i++)
		udelay(1);
	KEXPECT(apic_read(APIC_TMCCT) == 0);
	if (!was_pending)
		KEXPECT(!timer_vector_pending());

	apic_write(APIC_LVTT, saved_lvtt);
	apic_write(APIC_TMICT, saved_tmict);
	local_irq_restore(flags);
	return !(saved_lvtt & APIC_LVT_MASKED) && saved_tmict;
}

KTEST(lapic)
{
	if (!lapic_usable())
		KTEST_SKIP("no usable local APIC");
	check_identity(__t);
	if (check_oneshot_timer_masked(__t) && !irqs_disabled()) {
		unsigned long j = READ_ONCE(jiffies);
		mdelay(20);
		KEXPECT(READ_ONCE(jiffies) != j);
	}
}
