// The boot processor's local APIC as the firmware tables and the mapping
// left it: a real APIC answers at the recorded address, and its timer
// counts down in one-shot mode without raising its vector while masked,
// and the tick it may carry keeps running afterwards.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/io_apic.h"
#include "asm/irq_vectors.h"
#include "asm/irqflags.h"
#include "vorix/compiler.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/acpi.h"
#include "vorix/cpumask.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"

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

// The two drivers' pure operations and the choice between them, and the
// firmware's global lock word (bit 0 pending, bit 1 owned).
KTEST(apic_drivers_and_global_lock)
{
	static const struct {
		const char *oem_id, *table_id;
		u8 revision;
		u32 flags;
		int physical;
	} madt_rows[] = {
		{"IBMXYZ", "EXAZZZ", 1, 0, 1},
		{"IBM", "EXA", 1, 0, 1},
		{"IBM", "OTHER", 1, 0, 0},
		{"BOCHS", "EXA", 1, 0, 0},
		{"BOCHS", "BXPC", FADT2_REVISION_ID, ACPI_FADT_APIC_PHYSICAL, 1},
		// Only a table of revision 3 or later can ask for physical mode.
		{"BOCHS", "BXPC", FADT2_REVISION_ID - 1, ACPI_FADT_APIC_PHYSICAL, 0},
		{"IBM", "OTHER", FADT2_REVISION_ID, 0, 0},
	};
	u8 saved_rev = acpi_gbl_FADT.header.revision;
	u32 saved_flags = acpi_gbl_FADT.flags;
	for (const auto &r : madt_rows) {
		char oem[8] = {}, table[16] = {};
		memcpy(oem, r.oem_id, strlen(r.oem_id));
		memcpy(table, r.table_id, strlen(r.table_id));
		acpi_gbl_FADT.header.revision = r.revision;
		acpi_gbl_FADT.flags = r.flags;
		KEXPECT(!!apic_physflat.acpi_madt_oem_check(oem, table) == r.physical);
		KEXPECT(apic_flat.acpi_madt_oem_check(oem, table) == 1);
	}
	acpi_gbl_FADT.header.revision = saved_rev;
	acpi_gbl_FADT.flags = saved_flags;

	KEXPECT(apic_flat.get_apic_id(0x05000000UL) == 5 && apic_flat.set_apic_id(5) == 0x05000000UL);
	KEXPECT(apic_flat.dest_logical == APIC_DEST_LOGICAL && apic_physflat.dest_logical == 0);
	KEXPECT(apic_flat.irq_delivery_mode == 1 && apic_flat.irq_dest_mode == 1);
	KEXPECT(apic_physflat.irq_delivery_mode == 0 && apic_physflat.irq_dest_mode == 0);

	// Destinations: the logical bits of online processors, or the first
	// online processor's APIC ID, none giving the bad ID.
	cpumask none, all, offline;
	cpumask_clear(&none);
	cpumask_setall(&all);
	cpumask_clear(&offline);
	cpumask_bits(&offline)[0] = ~cpumask_bits(cpu_online_mask)[0] & 0xff;
	unsigned cpu0_id = per_cpu(x86_cpu_to_apicid, 0);
	KEXPECT(apic_physflat.cpu_mask_to_apicid_and(&all, &offline) == BAD_APICID);
	KEXPECT(apic_physflat.cpu_mask_to_apicid(&none) == BAD_APICID);
	KEXPECT(apic_physflat.cpu_mask_to_apicid_and(&all, cpu_online_mask) == cpu0_id);
	KEXPECT(apic_flat.cpu_mask_to_apicid_and(&all, &offline) == 0);
	KEXPECT(apic_flat.cpu_mask_to_apicid_and(&all, &all) ==
		(cpumask_bits(cpu_online_mask)[0] & 0xff));
	KEXPECT(apic_flat.cpu_mask_to_apicid(&all) == 0xff);
	// Firmware numbers APIC IDs sparsely: one past 63 is present too.
	physid_mask_t saved_map = phys_cpu_present_map;
	physid_set(0xc8, &phys_cpu_present_map);
	KEXPECT(apic_flat.check_phys_apicid_present(0xc8) && !apic_flat.check_phys_apicid_present(0xc9));
	phys_cpu_present_map = saved_map;
	cpumask dom;
	apic_physflat.vector_allocation_domain(0, &dom);
	KEXPECT(cpumask_weight(&dom) == 1 && cpumask_test_cpu(0, &dom));
	apic_flat.vector_allocation_domain(0, &dom);
	KEXPECT(cpumask_weight(&dom) == NR_CPUS);

	static const struct {
		unsigned before;
		int acquire, release;	/* -2: not called */
		unsigned after;
	} lock_rows[] = {
		{0, -1, -2, 2},		/* free: taken */
		{2, 0, -2, 3},		/* owned: wait, pending set */
		{3, 0, -2, 3},
		{3, -2, 1, 0},		/* a waiter is to be signalled */
		{2, -2, 0, 0},
		{0x10, 0, -2, 0x12},	/* other bits: the caller waits */
		{0x12, 0, -2, 0x13},
		{0x13, -2, 1, 0x10},	/* other bits survive the release */
	};
	for (const auto &r : lock_rows) {
		unsigned word = r.before;
		if (r.acquire != -2)
			KEXPECT(__acpi_acquire_global_lock(&word) == r.acquire);
		if (r.release != -2)
			KEXPECT(__acpi_release_global_lock(&word) == r.release);
		KEXPECT(word == r.after);
	}
}

static u32 icr_low(void) { return apic_read(APIC_ICR) & ~APIC_ICR_BUSY; }

// The raw send sequences as the interrupt command register keeps them: the
// addressing mode of each driver, an NMI sent without a vector number, and
// the all-but-self send that never uses the shorthand (it would reach
// offline processors). Every message goes to this processor or to nobody
// but the online ones, and is a reschedule, which asks nothing of them.
KTEST(apic_ipi_send_sequences)
{
	if (!lapic_usable())
		KTEST_SKIP("no usable local APIC");
	unsigned long flags;
	local_irq_save(flags);
	unsigned self = (unsigned)smp_processor_id();
	cpumask me;
	cpumask_clear(&me);
	cpumask_set_cpu(self, &me);

	// The sender alone: destination 0, sent all the same.
	apic_flat.send_IPI_mask_allbutself(&me, RESCHEDULE_VECTOR);
	KEXPECT(apic_read(APIC_ICR2) == 0);
	KEXPECT(icr_low() == (APIC_DEST_LOGICAL | RESCHEDULE_VECTOR));
	__default_send_IPI_dest_field(0, NMI_VECTOR, APIC_DEST_LOGICAL);
	KEXPECT(icr_low() == (APIC_DEST_LOGICAL | APIC_DM_NMI));
	// An NMI sent between another send's two writes leaves the
	// destination that send wrote (here one nobody answers to).
	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(0x80));
	__default_send_IPI_dest_field(0, NMI_VECTOR, APIC_DEST_LOGICAL);
	KEXPECT(apic_read(APIC_ICR2) == (u32)SET_APIC_DEST_FIELD(0x80));

	apic_flat.send_IPI_mask(&me, RESCHEDULE_VECTOR);
	KEXPECT(apic_read(APIC_ICR2) == SET_APIC_DEST_FIELD(1u << self));
	KEXPECT(icr_low() == (APIC_DEST_LOGICAL | RESCHEDULE_VECTOR));
	apic_physflat.send_IPI_mask(&me, RESCHEDULE_VECTOR);
	KEXPECT(apic_read(APIC_ICR2) == SET_APIC_DEST_FIELD((u32)per_cpu(x86_cpu_to_apicid, self)));
	KEXPECT(icr_low() == RESCHEDULE_VECTOR);

	apic_send_IPI_self(RESCHEDULE_VECTOR);
	KEXPECT(icr_low() == (APIC_DEST_SELF | RESCHEDULE_VECTOR));
	apic_flat.send_IPI_allbutself(RESCHEDULE_VECTOR);
	u32 others = (u32)(cpumask_bits(cpu_online_mask)[0] & ~(1UL << self) & 0xff);
	if (!others) {
		KEXPECT(icr_low() == (APIC_DEST_SELF | RESCHEDULE_VECTOR));	/* nothing sent */
	} else {
		KEXPECT(apic_read(APIC_ICR2) == SET_APIC_DEST_FIELD(others));
		KEXPECT(icr_low() == (APIC_DEST_LOGICAL | RESCHEDULE_VECTOR));
	}
	local_irq_restore(flags);
}
