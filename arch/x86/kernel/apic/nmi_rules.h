#pragma once
// The NMI watchdog's decisions, apart from the hardware: the boot option
// and the lock-up count. Also compiled into the host tests.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define NMI_NONE 0
#define NMI_IO_APIC 1
#define NMI_LOCAL_APIC 2

// "nmi_watchdog=": an optional "panic" prefix (then the rest after a
// comma), then "lapic", "ioapic" or the mode as 0, 1 or 2. Sets *panic
// for the prefix and *mode when one is named (else leaves it); returns -1
// when the value names no mode it knows, so the option is not handled.
static inline int nmi_watchdog_option(const char *s, int *mode, int *panic)
{
	auto starts = [](const char *str, const char *prefix) {
		while (*prefix)
			if (*str++ != *prefix++)
				return false;
		return true;
	};
	if (starts(s, "panic")) {
		*panic = 1;
		while (*s && *s != ',')
			s++;
		if (!*s)
			return 0;
		s++;
	}
	if (starts(s, "lapic")) {
		*mode = NMI_LOCAL_APIC;
		return 0;
	}
	if (starts(s, "ioapic")) {
		*mode = NMI_IO_APIC;
		return 0;
	}
	if (*s < '0' || *s > '9')
		return -1;
	int v = 0;
	while (*s >= '0' && *s <= '9' && v < 10)
		v = v * 10 + (*s++ - '0');
	if (v > NMI_LOCAL_APIC)
		return -1;
	*mode = v;
	return 0;
}

// One NMI's look at a processor's timer-interrupt sum. Progress, or a
// touch, resets the count; the lock-up is reported once, when the count
// reaches exactly five seconds' worth of NMIs, and again only after
// progress has reset it. Returns true when the lock-up is to be reported.
static inline bool nmi_lockup_step(u32 *last_sum, u64 *alerts, u32 sum, int touched,
				   unsigned int hz)
{
	if (touched || *last_sum != sum) {
		*last_sum = sum;
		*alerts = 0;
		return false;
	}
	return ++*alerts == 5ULL * hz;
}

// The boot test's verdict on one processor: the NMIs and the local timer
// interrupts it took since the test began, against the timer interrupts the
// test's window holds. More than five NMIs: working (1). Five or fewer
// after a whole window of its own ticks: stuck (-1). Otherwise it has not
// run long enough to tell (0): a host may leave a virtual processor
// unscheduled for longer than the window.
static inline int nmi_boot_verdict(unsigned int nmis, unsigned int ticks, unsigned int window_ticks)
{
	if (nmis > 5)
		return 1;
	return ticks >= window_ticks ? -1 : 0;
}

// A counter written through its low 32 bits is sign-extended by the
// hardware, so a period must fit in 31 bits: the rate is raised until the
// count of cycles per NMI does.
static inline unsigned int perfctr_rate_for_32bit(u64 cpu_khz, unsigned int hz)
{
	u64 cycles = cpu_khz * 1000;
	if (hz && cycles / hz > 0x7fffffffULL)
		hz = (unsigned int)(cycles / 0x7fffffffULL + 1);
	return hz;
}
