// The HPET: its main counter as the "hpet" clock source, timer 0 in legacy
// replacement mode as the global tick device on line 0, and the further
// MSI-capable timers as per-CPU clock event devices.
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/fixmap.h"
#include "asm/hpet.h"
#include "asm/io.h"
#include "asm/processor.h"
#include "asm/vsyscall.h"
#include "asm/irqflags.h"
#include "asm/mc146818rtc.h"
#include "vorix/bcd.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/clockchips.h"
#include "vorix/clocksource.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hpet_dev.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/irq.h"
#include "vorix/msi.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/workqueue.h"

extern "C" {
// Physical base of the register block. Zero means no usable HPET: hpet_enable clears it on
// failure, which turns is_hpet_capable false for every later caller.
unsigned long hpet_address;
unsigned long force_hpet_address;
int boot_hpet_disable;
int hpet_force_user;
int hpet_verbose;
u8 hpet_msi_disable;
// Null until hpet_set_mapping succeeds and again after hpet_clear_mapping, so hpet_late_init and
// hpet_disable test it before they touch a register.
void *hpet_virt_address;
// The interrupt-controller layer's lines for MSI timers.
int create_irq_nr(unsigned int irq_want, int count, int node);
void destroy_irq(unsigned int irq);
int arch_setup_hpet_msi(unsigned int irq, unsigned int id);
int irq_set_affinity(unsigned int irq, const cpumask *mask);
void force_hpet_resume(void);
}

// Femtoseconds per count, as the block reports it; a 14.318 MHz block gives 69841279.
static unsigned long hpet_period;
static int hpet_legacy_int_enabled;

// The bit number is what test_and_set_bit and clear_bit take; the mask, 1 << 2 = 4, must stay
// distinct from the flags below, which share the same word.
#define HPET_DEV_USED_BIT 2
#define HPET_DEV_USED (1u << HPET_DEV_USED_BIT)
#define HPET_DEV_VALID 0x8
#define HPET_DEV_FSB_CAP 0x1000
#define HPET_DEV_PERI_CAP 0x2000

// One MSI timer and the processor that claimed it. evt has to stay the first member, because
// evt_to_hpet_dev turns a pointer to it into a pointer to the whole by a plain cast.
struct hpet_dev {
	clockevent evt;
	unsigned int num;
	int cpu;
	unsigned int irq;
	unsigned long flags;
	char name[10];
};
static hpet_dev *hpet_devs;
static unsigned long hpet_num_timers;
// The timer each processor holds, or null. CPU_DEAD relies on it to know whether there is a line
// to free.
static hpet_dev *cpu_hpet_dev[NR_CPUS];

extern "C" unsigned int hpet_readl(unsigned int a) { return readl((char *)hpet_virt_address + a); }
static inline void hpet_writel(unsigned int d, unsigned int a) { writel(d, (char *)hpet_virt_address + a); }

static bool is_hpet_capable(void) { return !boot_hpet_disable && hpet_address; }

extern "C" int is_hpet_enabled(void) { return is_hpet_capable() && hpet_legacy_int_enabled; }

// Matches by prefix, so only the leading letters of the option count. Returning 1 marks the option
// as handled.
static int __init hpet_setup(char *str)
{
	if (str) {
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = 1;
		if (!strncmp("force", str, 5))
			hpet_force_user = 1;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = 1;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *)
{
	boot_hpet_disable = 1;
	return 1;
}
__setup("nohpet", disable_hpet);

static void _hpet_print_config(const char *function, int line)
{
	printk(KERN_INFO "hpet: %s(%d):\n", function, line);
	u32 l = hpet_readl(HPET_ID), h = hpet_readl(HPET_PERIOD);
	// The ID field holds the index of the last timer, hence the + 1: a field of 2 means three
	// timers.
	unsigned timers = ((l & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	printk(KERN_INFO "hpet: ID: 0x%x, PERIOD: 0x%x\n", l, h);
	l = hpet_readl(HPET_CFG);
	h = hpet_readl(HPET_STATUS);
	printk(KERN_INFO "hpet: CFG: 0x%x, STATUS: 0x%x\n", l, h);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	printk(KERN_INFO "hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);
	for (unsigned i = 0; i < timers; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		printk(KERN_INFO "hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		printk(KERN_INFO "hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_ROUTE(i));
		h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
		printk(KERN_INFO "hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}
#define hpet_print_config()                                        \
	do {                                                       \
		if (hpet_verbose)                                  \
			_hpet_print_config(__func__, __LINE__);    \
	} while (0)

// Makes two uncached mappings of the same registers, one for the kernel and one readable from user
// mode. On failure the pointer stays null, which hpet_enable checks.
static void hpet_set_mapping(void)
{
	hpet_virt_address = ioremap_nocache(hpet_address, HPET_MMAP_SIZE);
	// The user-mode time functions read the counter through this slot.
	if (hpet_virt_address)
		__set_fixmap(VSYSCALL_HPET, hpet_address,
			     __pgprot(__PAGE_KERNEL_VSYSCALL | _PAGE_PCD | _PAGE_PWT));
}

// The user-readable slot goes too: a block turned down may be no HPET at
// all, and its page must not stay open to every process.
static void hpet_clear_mapping(void)
{
	clear_fixmap(VSYSCALL_HPET);
	iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
}

static void hpet_stop_counter(void)
{
	hpet_writel(hpet_readl(HPET_CFG) & ~HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter(void)
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
}

// The counter is written as two 32-bit halves, so it must stand still meanwhile; otherwise a carry
// between the writes could leave a wrong value.
static void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

// The restart begins again at zero and keeps the other configuration bits as it finds them; the
// legacy bit is set again separately, by mode_resume on timer 0.
static void hpet_resume_counter(clocksource *)
{
	force_hpet_resume();
	hpet_restart_counter();
}

static void hpet_enable_legacy_int(void)
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_int_enabled = 1;
}

// Programs timer's comparator; the 128-count margin stands in for reading
// the comparator back.
static int hpet_next_event(unsigned long delta, unsigned int timer)
{
	u32 cnt = hpet_readl(HPET_COUNTER);
	cnt += (u32)delta;
	hpet_writel(cnt, HPET_Tn_CMP(timer));
	// The signed difference survives a wrap of the 32-bit counter. Armed at 0xfffffff0 with delta
	// 0x100, cnt is 0xf0; if the counter now reads 0xfffffff8, the difference is 248 and the event
	// stands. At 0x80 only 112 counts would remain, and -ETIME tells the caller that the event may
	// be missed.
	s32 res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < 128 ? -ETIME : 0;
}

static void hpet_set_mode(clockevent_mode mode, clockevent *evt, unsigned int timer);

static void hpet_legacy_set_mode(clockevent_mode mode, clockevent *evt) { hpet_set_mode(mode, evt, 0); }
static int hpet_legacy_next_event(unsigned long delta, clockevent *) { return hpet_next_event(delta, 0); }

static cpumask_t hpet_boot_cpumask;

static clockevent hpet_clockevent = {
	.name = "hpet",
	.features = feat_periodic | feat_oneshot,
	.shift = 32,
	.rating = 50,
	.irq = 0,
	.set_next_event = hpet_legacy_next_event,
	.set_mode = hpet_legacy_set_mode,
};

static void hpet_legacy_clockevent_register(void)
{
	hpet_enable_legacy_int();
	// Above 2^32 for blocks faster than 1 GHz: the scale is 64 bits wide.
	hpet_clockevent.mult = (1000000ULL << hpet_clockevent.shift) / hpet_period;
	// At most 2^31 - 1 counts, so that a fresh delta still looks positive in the signed comparison
	// of hpet_next_event.
	hpet_clockevent.max_delta_ns = clockevent_delta2ns(0x7fffffff, &hpet_clockevent);
	// 192 counts: the 128 of the margin in hpet_next_event plus 64 for the time the register
	// accesses take.
	hpet_clockevent.min_delta_ns = clockevent_delta2ns(0x80 + 0x40, &hpet_clockevent);
	cpumask_clear(&hpet_boot_cpumask);
	cpumask_set_cpu((unsigned)smp_processor_id(), &hpet_boot_cpumask);
	hpet_clockevent.cpumask = &hpet_boot_cpumask;
	clockevents_register_device(&hpet_clockevent);
	global_clock_event = &hpet_clockevent;
	printk(KERN_DEBUG "hpet clockevent registered\n");
}

// Valid only for an event embedded in an hpet_dev. The static hpet_clockevent is not, so its
// pointer must never come through here.
static hpet_dev *evt_to_hpet_dev(clockevent *evt) { return (hpet_dev *)evt; }

static int hpet_setup_msi_irq(unsigned int irq);

static void hpet_set_mode(clockevent_mode mode, clockevent *evt, unsigned int timer)
{
	switch (mode) {
	case mode_periodic: {
		// The counter is halted so that now is still current when the comparator is written. It is
		// not reset, because it is also the clock source and must not jump back.
		hpet_stop_counter();
		// One 1 ms tick in counts.
		u64 delta = ((u64)NSEC_PER_MSEC * evt->mult) >> evt->shift;
		// At 14.318 MHz delta is 14318 counts.
		u32 now = hpet_readl(HPET_COUNTER);
		u32 cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_LEVEL;
		// SETVAL lets software set the accumulator of a periodic timer: the first comparator write
		// below gives the first expiry, the second the interval.
		cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		hpet_writel(now + (u32)delta, HPET_Tn_CMP(timer));
		udelay(1);
		// Some chipsets take the period only from a second write.
		hpet_writel((u32)delta, HPET_Tn_CMP(timer));
		hpet_start_counter();
		hpet_print_config();
		break;
	}
	// Only switches the timer to one-shot; the expiry itself comes later from hpet_next_event.
	case mode_oneshot: {
		u32 cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_PERIODIC;
		cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		break;
	}
	case mode_unused:
	case mode_shutdown: {
		u32 cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_ENABLE;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		break;
	}
	case mode_resume:
		if (timer == 0) {
			hpet_enable_legacy_int();
		} else {
			hpet_dev *hdev = evt_to_hpet_dev(evt);
			// The message is set up again for the line the timer already has. The line is then
			// disabled while its affinity is narrowed to hdev->cpu, so that the move does not race
			// with a delivery.
			hpet_setup_msi_irq(hdev->irq);
			disable_irq(hdev->irq);
			cpumask_t m = CPU_MASK_NONE;
			cpumask_set_cpu((unsigned)hdev->cpu, &m);
			irq_set_affinity(hdev->irq, &m);
			enable_irq(hdev->irq);
		}
		hpet_print_config();
		break;
	}
}

// ---- The clock source ----------------------------------------------------

static cycle_t read_hpet(clocksource *) { return (cycle_t)hpet_readl(HPET_COUNTER); }
// Goes through the fixmap slot, since user mode cannot reach the kernel's own mapping at
// hpet_virt_address.
static cycle_t vread_hpet(void) { return readl((const volatile void *)(fix_to_virt(VSYSCALL_HPET) + HPET_COUNTER)); }

// Only the low half of the counter is read, hence the 32-bit mask: at 14.318 MHz it wraps about
// every 300 seconds. mult stays unset until hpet_clocksource_register has the period.
static clocksource clocksource_hpet = {
	.name = "hpet",
	.rating = 250,
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.vread = vread_hpet,
	.resume = hpet_resume_counter,
};

static int hpet_clocksource_register(void)
{
	hpet_restart_counter();

	// A counter that does not move is emulated badly or not started.
	u64 t1 = hpet_readl(HPET_COUNTER);
	// The wait is timed by the TSC, independent of the counter under test. 200000 cycles are 100
	// microseconds at 2 GHz, in which a 14.318 MHz counter moves some 1400 counts.
	u64 start = rdtsc(), now;
	do {
		cpu_relax();
		now = rdtsc();
	} while ((now - start) < 200000UL);
	if (t1 == hpet_readl(HPET_COUNTER)) {
		printk(KERN_WARNING "HPET counter not counting. HPET disabled\n");
		return -ENODEV;
	}

	// Nanoseconds per count, scaled by 2^22: a period of 69841279 gives 292935555, or 69.84 ns.
	// The shift needs 64 bits, as the product is far beyond 32.
	clocksource_hpet.mult = (u32)(((u64)hpet_period << clocksource_hpet.shift) / 1000000);
	clocksource_register(&clocksource_hpet);
	return 0;
}

// Returns 1 only when timer 0 has become the tick device. 0 covers both failure and a block
// without legacy routing, whose clock source stays registered; hpet_virt_address tells the two
// apart.
extern "C" int hpet_enable(void)
{
	if (!is_hpet_capable())
		return 0;

	hpet_set_mapping();
	if (!hpet_virt_address)
		goto out_nohpet;

	hpet_period = hpet_readl(HPET_PERIOD);

	// Some chipsets emulate the block in management code that starts on
	// the first access; give it time.
	{
		unsigned i;
		// All ones is what a bus read typically yields when nothing answers. The loop gives up at
		// the 1001st such read.
		for (i = 0; hpet_readl(HPET_CFG) == 0xFFFFFFFF; i++) {
			if (i == 1000) {
				printk(KERN_WARNING "HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
				goto out_nohpet;
			}
		}
	}

	// The period is a divisor in the scale calculations below, so it must pass this check before
	// any device is registered.
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		goto out_nohpet;

	{
		// The braces keep id out of scope at out_nohpet: C++ forbids a goto that jumps past an
		// initialised variable into its scope.
		unsigned int id = hpet_readl(HPET_ID);
		hpet_print_config();
		// Timer 0 is the tick and timer 1 the CMOS emulation: one is
		// not enough.
		if (!(id & HPET_ID_NUMBER))
			goto out_nohpet;

		// The clock source goes first because it also proves that the counter runs; a tick device
		// on a dead counter would never fire.
		if (hpet_clocksource_register())
			goto out_nohpet;

		if (id & HPET_ID_LEGSUP) {
			hpet_legacy_clockevent_register();
			return 1;
		}
		return 0;
	}

out_nohpet:
	if (hpet_virt_address)
		hpet_clear_mapping();
	// From here on the block counts as absent, though hpet_late_init may still try
	// force_hpet_address.
	hpet_address = 0;
	return 0;
}

// Gives the legacy lines back and halts the counter in a single register write, leaving the other
// configuration bits alone. Clearing the flag also shuts the CMOS emulation's entry points.
extern "C" void hpet_disable(void)
{
	if (!is_hpet_capable() || !hpet_virt_address)
		return;
	unsigned int cfg = hpet_readl(HPET_CFG);
	if (hpet_legacy_int_enabled) {
		cfg &= ~HPET_CFG_LEGACY;
		hpet_legacy_int_enabled = 0;
	}
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

// ---- Per-CPU MSI devices -------------------------------------------------

#define NR_IRQS_HPET 768
// Finds the timer behind an interrupt line for the message callbacks below, which get only the
// line number.
static hpet_dev *irq_hpet_dev[NR_IRQS_HPET];

static hpet_dev *hpet_dev_of_irq(unsigned int irq) { return irq < NR_IRQS_HPET ? irq_hpet_dev[irq] : nullptr; }

extern "C" {
// The line must already be in irq_hpet_dev, as the lookup result is used unchecked. Masking and
// unmasking switch only the message delivery bit; the timer's own enable bit belongs to
// hpet_set_mode.
void hpet_msi_unmask(unsigned int irq)
{
	hpet_dev *hdev = hpet_dev_of_irq(irq);
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
	hpet_writel(cfg | HPET_TN_FSB, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_mask(unsigned int irq)
{
	hpet_dev *hdev = hpet_dev_of_irq(irq);
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
	hpet_writel(cfg & ~HPET_TN_FSB, HPET_Tn_CFG(hdev->num));
}

// The route register takes the data in its low word and a 32-bit address in its high word. There
// is no room for address_hi, which hpet_msi_read therefore reports as 0.
void hpet_msi_write(unsigned int irq, msi_msg *msg)
{
	hpet_dev *hdev = hpet_dev_of_irq(irq);
	hpet_writel(msg->data, HPET_Tn_ROUTE(hdev->num));
	hpet_writel(msg->address_lo, HPET_Tn_ROUTE(hdev->num) + 4);
}

void hpet_msi_read(unsigned int irq, msi_msg *msg)
{
	hpet_dev *hdev = hpet_dev_of_irq(irq);
	msg->data = hpet_readl(HPET_Tn_ROUTE(hdev->num));
	msg->address_lo = hpet_readl(HPET_Tn_ROUTE(hdev->num) + 4);
	msg->address_hi = 0;
}
}

static void hpet_msi_set_mode(clockevent_mode mode, clockevent *evt)
{
	hpet_set_mode(mode, evt, evt_to_hpet_dev(evt)->num);
}

static int hpet_msi_next_event(unsigned long delta, clockevent *evt)
{
	return hpet_next_event(delta, evt_to_hpet_dev(evt)->num);
}

// On failure the line is already destroyed on return, so callers must not destroy it a second
// time.
static int hpet_setup_msi_irq(unsigned int irq)
{
	if (arch_setup_hpet_msi(irq, 0)) {
		destroy_irq(irq);
		return -EINVAL;
	}
	return 0;
}

static int hpet_assign_irq(hpet_dev *dev)
{
	int irq = create_irq_nr(0, 1, -1);
	if (irq <= 0)
		return -EINVAL;
	if (irq >= NR_IRQS_HPET) {
		destroy_irq((unsigned)irq);
		return -EINVAL;
	}
	// Entered before the setup, because the message callbacks can find the timer only through this
	// table; taken out again if the setup fails.
	irq_hpet_dev[irq] = dev;
	if (hpet_setup_msi_irq((unsigned)irq)) {
		irq_hpet_dev[irq] = nullptr;
		return -EINVAL;
	}
	dev->irq = (unsigned)irq;
	return 0;
}

static int hpet_interrupt_handler(int, void *data)
{
	hpet_dev *dev = (hpet_dev *)data;
	// The line is requested before the device is registered, so an interrupt can arrive while no
	// event handler is set.
	if (!dev->evt.event_handler) {
		printk(KERN_INFO "Spurious HPET timer interrupt on HPET timer %d\n", dev->num);
		return IRQ_HANDLED;
	}
	dev->evt.event_handler(&dev->evt);
	return IRQ_HANDLED;
}

// Static, because the registered device keeps a pointer to its mask long after the function that
// fills it has returned.
static cpumask_t hpet_msi_cpumask[NR_CPUS];

static void init_one_hpet_msi_clockevent(hpet_dev *hdev, int cpu)
{
	// The route may have changed since the lookup.
	if (hpet_setup_msi_irq(hdev->irq))
		return;
	hdev->cpu = cpu;
	cpu_hpet_dev[cpu] = hdev;
	hdev->evt.name = hdev->name;

	if (request_irq(hdev->irq, hpet_interrupt_handler,
			IRQF_DISABLED | IRQF_FIXED_AFFINITY | IRQF_KEEP_AWAKE | 0x200 | 0x10000, hdev->name, hdev)) {
		// Not this processor's: going off line it has no handler to
		// free, and the timer is free for the next one.
		cpu_hpet_dev[cpu] = nullptr;
		clear_bit(HPET_DEV_USED_BIT, &hdev->flags);
		return;
	}
	// Disabled while the affinity changes, so that no interrupt is delivered to another processor
	// in between.
	disable_irq(hdev->irq);
	cpumask_clear(&hpet_msi_cpumask[cpu]);
	cpumask_set_cpu((unsigned)cpu, &hpet_msi_cpumask[cpu]);
	irq_set_affinity(hdev->irq, &hpet_msi_cpumask[cpu]);
	enable_irq(hdev->irq);
	printk(KERN_DEBUG "hpet: %s irq %d for MSI\n", hdev->name, hdev->irq);

	clockevent *evt = &hdev->evt;
	evt->irq = (int)hdev->irq;
	// Higher than the 50 of the legacy device, so the per-CPU timer is preferred to the global
	// one.
	evt->rating = 110;
	evt->features = feat_oneshot;
	if (hdev->flags & HPET_DEV_PERI_CAP)
		evt->features |= feat_periodic;
	evt->set_mode = hpet_msi_set_mode;
	evt->set_next_event = hpet_msi_next_event;
	// mult is counts per nanosecond scaled by 2^32: about 61.5 million for a 14.318 MHz block.
	evt->shift = 32;
	// Counts per second shifted by 32 pass 64 bits for the fastest blocks.
	evt->mult = (u64)(((unsigned __int128)(FSEC_PER_SEC / hpet_period) << evt->shift) / NSEC_PER_SEC);
	evt->max_delta_ns = clockevent_delta2ns(0x7fffffff, evt);
	evt->min_delta_ns = 5000;
	evt->cpumask = &hpet_msi_cpumask[cpu];
	clockevents_register_device(evt);
}

// Claims the first free valid timer for this processor.
static void hpet_work_on_this_cpu(int cpu)
{
	for (unsigned long i = 0; i < hpet_num_timers; i++) {
		hpet_dev *hdev = &hpet_devs[i];
		if (!(hdev->flags & HPET_DEV_VALID))
			continue;
		// Test and set in one atomic step, so two processors cannot claim the same timer.
		if (test_and_set_bit(HPET_DEV_USED_BIT, &hdev->flags))
			continue;
		WARN_ON_AT(cpu != smp_processor_id(), "arch/x86/kernel/hpet", 0);
		init_one_hpet_msi_clockevent(hdev, cpu);
		return;
	}
}

// Lives on the stack of hpet_bring_up_cpu, which must not return before the work has signalled
// complete.
struct hpet_work_struct {
	delayed_work work;
	int cpu;
	completion complete;
};

// Runs on the processor being brought up, so the device it registers is
// that processor's own.
static void hpet_work(work_struct *w)
{
	hpet_work_struct *hw = container_of(w, hpet_work_struct, work.work);
	hpet_work_on_this_cpu(hw->cpu);
	// Must be the last access to hw: once the waiter wakes, its stack frame may be gone.
	complete(&hw->complete);
}

static void hpet_bring_up_cpu(int cpu)
{
	hpet_work_struct work;
	INIT_DELAYED_WORK(&work.work, hpet_work);
	work.cpu = cpu;
	init_completion(&work.complete);
	(void)schedule_delayed_work_on(cpu, &work.work, 0);
	wait_for_completion(&work.complete);
}

static int hpet_cpuhp_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	hpet_dev *hdev = cpu_hpet_dev[cpu];

	// Dropping the frozen bit treats processors that go and come during suspend like ordinary
	// hotplug.
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		hpet_bring_up_cpu(cpu);
		break;
	case CPU_DEAD:
		if (hdev) {
			// The handler is removed before the used bit is cleared; in the other order another
			// processor could claim the timer while the old handler is still attached. The valid
			// bit and the line number remain for the next claim.
			free_irq(hdev->irq, hdev);
			clear_bit(HPET_DEV_USED_BIT, &hdev->flags);
			cpu_hpet_dev[cpu] = nullptr;
		}
		break;
	}
	return NOTIFY_OK;
}

static notifier_block hpet_cpuhp_nb = {
	.notifier_call = hpet_cpuhp_notify,
	.next = nullptr,
	.priority = -20,
};

static void hpet_msi_capability_lookup(unsigned int start_timer)
{
	if (hpet_msi_disable)
		return;
	// With ARAT the local APIC timer keeps running in deep idle states, so no per-CPU HPET timers
	// are set up.
	if (boot_cpu_has(X86_FEATURE_ARAT))
		return;

	unsigned int id = hpet_readl(HPET_ID);
	unsigned int num_timers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	hpet_print_config();

	hpet_devs = (hpet_dev *)kzalloc(sizeof(hpet_dev) * num_timers, GFP_KERNEL);
	if (!hpet_devs)
		return;
	// Counts all slots, including those that stay empty. Empty slots are zeroed, so users of the
	// array must test HPET_DEV_VALID.
	hpet_num_timers = num_timers;

	unsigned possible = 0;
	for (int c = 0; c < NR_CPUS; c++)
		possible += cpu_possible(c);

	unsigned int num_timers_used = 0;
	// The last timer is left to other users.
	for (unsigned int i = start_timer; i + 1 < num_timers; i++) {
		// The slot index advances only after a line has been assigned, so a timer that fails
		// leaves its slot to the next candidate. With start_timer 2 and eight timers, the
		// candidates are 2 to 6.
		hpet_dev *hdev = &hpet_devs[num_timers_used];
		unsigned int cfg = hpet_readl(HPET_Tn_CFG(i));
		if (!(cfg & HPET_TN_FSB_CAP))
			continue;
		hdev->flags = 0;
		if (cfg & HPET_TN_PERIODIC_CAP)
			hdev->flags |= HPET_DEV_PERI_CAP;
		hdev->num = i;
		snprintf(hdev->name, sizeof(hdev->name), "hpet%d", i);
		if (hpet_assign_irq(hdev))
			continue;
		hdev->flags |= HPET_DEV_FSB_CAP | HPET_DEV_VALID;
		num_timers_used++;
		// More timers than possible processors would never be claimed.
		if (num_timers_used == possible)
			break;
	}
	printk(KERN_INFO "HPET: %d timers in total, %d timers will be used for per-cpu timer\n", num_timers,
	       num_timers_used);
}

// Offers the block to /dev/hpet with the comparators the kernel uses
// held back: 0 and 1 (the legacy lines 2 and 8) and the per-processor
// ones.
static void __init hpet_reserve_platform_timers(unsigned int id)
{
	hpet_registration hd;
	unsigned int nrtimers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;

	memset(&hd, 0, sizeof(hd));
	hd.regs_phys = hpet_address;
	hd.address = hpet_virt_address;
	hd.nentries = (u16)nrtimers;
	// Bits 0 and 1 mark timers 0 and 1 as taken.
	hd.state = 0x3;
	hd.irq[0] = 2;
	hd.irq[1] = 8;
	// Bits 9 to 13 of a timer's configuration hold its routed line: 0x2800 gives 20. The loop
	// after this one overwrites the entry of each per-processor timer with its MSI line.
	for (unsigned int i = 2; i < nrtimers && i < HPET_MAX_IRQ; i++)
		hd.irq[i] = (hpet_readl(HPET_Tn_CFG(i)) >> 9) & 0x1f;
	for (unsigned long i = 0; i < hpet_num_timers; i++)
		if ((hpet_devs[i].flags & HPET_DEV_VALID) && hpet_devs[i].num < HPET_MAX_IRQ) {
			hd.state |= 1u << hpet_devs[i].num;
			hd.irq[hpet_devs[i].num] = hpet_devs[i].irq;
		}
	(void)hpet_alloc(&hd);
}

// Needs working scheduling and workqueues, since hpet_bring_up_cpu queues work on each processor
// and sleeps until it is done.
static int __init hpet_late_init(void)
{
	if (boot_hpet_disable)
		return -ENODEV;
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;

	// With legacy routing timers 0 and 1 are spoken for, so the search starts at 2.
	if (hpet_readl(HPET_ID) & HPET_ID_LEGSUP)
		hpet_msi_capability_lookup(2);
	else
		hpet_msi_capability_lookup(0);

	hpet_print_config();
	// Has to follow the lookup, whose results decide which timers are held back.
	hpet_reserve_platform_timers(hpet_readl(HPET_ID));
	if (hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT))
		return 0;

	// Each online processor claims its device; later ones when they come
	// up.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			hpet_bring_up_cpu(cpu);
	(void)register_cpu_notifier(&hpet_cpuhp_nb);
	return 0;
}
fs_initcall(hpet_late_init);

// Emulation of the CMOS clock's interrupts on timer 1. In legacy mode
// timer 1 owns line 8, so the chip's update, alarm and periodic interrupts
// no longer arrive: timer 1 runs at a 64 Hz base instead and each of its
// interrupts produces the flag word the chip's would have.
#define RTC_NUM_INTS 1
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10
#define RTC_CMOS_SECONDS 0x00
#define RTC_CMOS_MINUTES 0x02
#define RTC_CMOS_HOURS 0x04
#define RTC_CMOS_DAY 0x07
#define RTC_CMOS_MONTH 0x08
#define RTC_CMOS_YEAR 0x09
#define RTC_CMOS_FREQ_SELECT 0x0a
#define RTC_CMOS_CONTROL 0x0b
#define RTC_CMOS_UIP 0x80
#define DEFAULT_RTC_SHIFT 6	/* 64 Hz */
// The emulated interrupt enables, as in the chip's control register.
#define RTC_PIE 0x40
#define RTC_AIE 0x20
#define RTC_UIE 0x10
#define HPET_T1_CFG HPET_Tn_CFG(1)
#define HPET_T1_CMP HPET_Tn_CMP(1)

typedef void (*rtc_irq_handler)(int interrupt, void *cookie);

static rtc_irq_handler irq_handler;
// The emulated interrupts now switched on, as RTC_PIE, RTC_AIE and RTC_UIE bits. When it drops to
// zero, timer 1 is stopped at its next interrupt.
static unsigned long hpet_rtc_flags;
// The second last seen by the update emulation, or -1 when there is no reference yet.
static int hpet_prev_update_sec;
static struct {
	unsigned int sec, min, hour;
} hpet_alarm_time;
static unsigned long hpet_pie_count;
// The value last written to the comparator. Re-arming steps from here and not from the counter, so
// interrupt latency does not add up to drift.
static u32 hpet_t1_cmp;
static unsigned long hpet_default_delta;
static unsigned long hpet_pie_delta;
// Base interrupts per periodic one for rates up to 64 Hz; 0 means that timer 1 itself runs at the
// periodic rate, with hpet_pie_delta.
static unsigned long hpet_pie_limit;

extern "C" {
int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (irq_handler)
		return -EBUSY;
	irq_handler = handler;
	return 0;
}
EXPORT_SYMBOL(hpet_register_irq_handler);

// Clearing the flags is enough to stop timer 1, which hpet_rtc_timer_reinit disables when it next
// fires.
void hpet_unregister_irq_handler(rtc_irq_handler)
{
	if (!is_hpet_enabled())
		return;
	irq_handler = nullptr;
	hpet_rtc_flags = 0;
}
EXPORT_SYMBOL(hpet_unregister_irq_handler);

int hpet_rtc_timer_init(void)
{
	if (!is_hpet_enabled())
		return 0;
	if (!hpet_default_delta) {
		// The product passes 64 bits for blocks faster than about 4 GHz.
		unsigned __int128 clc = (unsigned __int128)hpet_clockevent.mult * NSEC_PER_SEC;
		// The extra shift of 6 divides counts per second by 64: 14318180 Hz gives 223721 counts
		// per base interrupt.
		clc >>= hpet_clockevent.shift + DEFAULT_RTC_SHIFT;
		hpet_default_delta = (unsigned long)clc;
	}
	unsigned long delta = (!(hpet_rtc_flags & RTC_PIE) || hpet_pie_limit) ? hpet_default_delta : hpet_pie_delta;

	unsigned long flags;
	// An interrupt between reading the counter and writing the comparator could let the counter
	// pass the target, and the timer would then not fire until the counter wraps.
	local_irq_save(flags);
	u32 cnt = hpet_readl(HPET_COUNTER) + (u32)delta;
	hpet_writel(cnt, HPET_T1_CMP);
	hpet_t1_cmp = cnt;
	u32 cfg = hpet_readl(HPET_T1_CFG);
	// One-shot, so each interrupt has to re-arm the timer through hpet_rtc_timer_reinit.
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_T1_CFG);
	local_irq_restore(flags);
	return 1;
}
EXPORT_SYMBOL(hpet_rtc_timer_init);

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags &= ~bit_mask;
	return 1;
}
EXPORT_SYMBOL(hpet_mask_rtc_irq_bit);

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	unsigned long oldbits = hpet_rtc_flags;

	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags |= bit_mask;
	if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
		hpet_prev_update_sec = -1;
	// Starts timer 1 only on the step from no interrupts to some. If it already runs, a changed
	// rate takes effect at the next re-arm.
	if (!oldbits)
		(void)hpet_rtc_timer_init();
	return 1;
}
EXPORT_SYMBOL(hpet_set_rtc_irq_bit);

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	// Plain binary values, since they are compared with the CMOS time after its conversion from
	// BCD.
	hpet_alarm_time.hour = hrs;
	hpet_alarm_time.min = min;
	hpet_alarm_time.sec = sec;
	return 1;
}
EXPORT_SYMBOL(hpet_set_alarm_time);

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled())
		return 0;
	// freq must not be 0, as both branches divide by it. 16 Hz gives a limit of 4, so every fourth
	// base interrupt counts; 1024 Hz on a 14.318 MHz block gives a delta of 13982 counts and a
	// limit of 0.
	if (freq <= (1UL << DEFAULT_RTC_SHIFT)) {
		hpet_pie_limit = (1UL << DEFAULT_RTC_SHIFT) / freq;
	} else {
		unsigned __int128 clc = (unsigned __int128)hpet_clockevent.mult * NSEC_PER_SEC;
		clc /= freq;
		clc >>= hpet_clockevent.shift;
		hpet_pie_delta = (unsigned long)clc;
		hpet_pie_limit = 0;
	}
	return 1;
}
EXPORT_SYMBOL(hpet_set_periodic_freq);

int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }
EXPORT_SYMBOL(hpet_rtc_dropped_irq);
}

// Re-arms timer 1 past the counter; the steps it had to skip are lost
// interrupts (counted for the periodic divider, never replayed).
static void hpet_rtc_timer_reinit(void)
{
	// Starts at -1 because the first step of the loop is the regular one. With the comparator at
	// 1000, a delta of 100 and the counter at 1250, it steps to 1100, 1200 and 1300 and ends at 2
	// lost.
	int lost_ints = -1;

	if (unlikely(!hpet_rtc_flags)) {
		hpet_writel(hpet_readl(HPET_T1_CFG) & ~HPET_TN_ENABLE, HPET_T1_CFG);
		return;
	}
	unsigned long delta = (!(hpet_rtc_flags & RTC_PIE) || hpet_pie_limit) ? hpet_default_delta : hpet_pie_delta;
	do {
		hpet_t1_cmp += (u32)delta;
		hpet_writel(hpet_t1_cmp, HPET_T1_CMP);
		lost_ints++;
	} while ((s32)(hpet_readl(HPET_COUNTER) - hpet_t1_cmp) > 0);

	if (lost_ints) {
		if (hpet_rtc_flags & RTC_PIE)
			hpet_pie_count += (unsigned long)lost_ints;
		if (printk_ratelimit())
			printk(KERN_WARNING "hpet1: lost %d rtc interrupts\n", lost_ints);
	}
}

struct rtc_time_now {
	unsigned int sec, min, hour, mday, mon, year, control;
};

static void hpet_read_cmos(rtc_time_now *t)
{
	unsigned long flags;

	// An update in progress settles within 2 ms; wait it out.
	if (CMOS_READ(RTC_CMOS_FREQ_SELECT) & RTC_CMOS_UIP)
		mdelay(20);
	// A CMOS read selects a register and then fetches it, so another user of the chip in between
	// would spoil the result.
	spin_lock_irqsave(&rtc_lock, flags);
	t->sec = bcd2bin(CMOS_READ(RTC_CMOS_SECONDS));
	t->min = bcd2bin(CMOS_READ(RTC_CMOS_MINUTES));
	t->hour = bcd2bin(CMOS_READ(RTC_CMOS_HOURS));
	t->mday = bcd2bin(CMOS_READ(RTC_CMOS_DAY));
	t->mon = bcd2bin(CMOS_READ(RTC_CMOS_MONTH));
	t->year = bcd2bin(CMOS_READ(RTC_CMOS_YEAR));
	t->control = CMOS_READ(RTC_CMOS_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);
	// Years count from 1900 and months from 0: a chip year of 24 becomes 124, while 99 stays 99.
	if (t->year < 70)
		t->year += 100;
	t->mon--;
}

extern "C" int hpet_rtc_interrupt(int, void *dev_id)
{
	unsigned long rtc_int_flag = 0;
	rtc_time_now curr_time = {};

	// Re-armed before the slow CMOS read, so that the time spent there does not delay the next
	// expiry.
	hpet_rtc_timer_reinit();
	if (hpet_rtc_flags & (RTC_UIE | RTC_AIE))
		hpet_read_cmos(&curr_time);

	if (hpet_rtc_flags & RTC_UIE && (int)curr_time.sec != hpet_prev_update_sec) {
		// The first reading only sets the reference second.
		if (hpet_prev_update_sec >= 0)
			rtc_int_flag = RTC_UF;
		hpet_prev_update_sec = (int)curr_time.sec;
	}
	// With a limit of 0 the comparison holds every time, so each interrupt of timer 1 is a
	// periodic one.
	if (hpet_rtc_flags & RTC_PIE && ++hpet_pie_count >= hpet_pie_limit) {
		rtc_int_flag |= RTC_PF;
		hpet_pie_count = 0;
	}
	if (hpet_rtc_flags & RTC_AIE && curr_time.sec == hpet_alarm_time.sec &&
	    curr_time.min == hpet_alarm_time.min && curr_time.hour == hpet_alarm_time.hour)
		rtc_int_flag |= RTC_AF;

	if (rtc_int_flag) {
		// The flags fill the low byte and the interrupt count starts at bit 8: a lone periodic
		// interrupt is reported as 0x1c0.
		rtc_int_flag |= RTC_IRQF | (RTC_NUM_INTS << 8);
		if (irq_handler)
			irq_handler((int)rtc_int_flag, dev_id);
	}
	return IRQ_HANDLED;
}
EXPORT_SYMBOL(hpet_rtc_interrupt);
