// The 64-bit vDSO: clock_gettime, gettimeofday and getcpu answered from
// the vsyscall page's time record without entering the kernel, falling
// back to the system calls where the record cannot answer. Built as a
// position-independent shared object and mapped into every 64-bit
// process; the kernel fills the three address slots at boot.
#include "asm/unistd_64.h"
#include "asm/vsyscall.h"
#include "arch/x86/vdso/vdso_vars.h"

namespace {

struct k_timespec {
	long tv_sec;
	long tv_nsec;
};
struct k_timeval {
	long tv_sec;
	long tv_usec;
};

constexpr long NSEC_PER_SEC = 1000000000;

// jiffies, vgetcpu mode, time record; marker until the kernel fills them.
__attribute__((section(".vdso_vars"), used)) const volatile unsigned long vdso_vars[VDSO_NR_VARS] = {
	VDSO_VAR_MARKER, VDSO_VAR_MARKER, VDSO_VAR_MARKER};

const volatile vsyscall_gtod_data *gtod() { return (const volatile vsyscall_gtod_data *)vdso_vars[VDSO_VAR_GTOD]; }

long sys2(long nr, long a, long b)
{
	long r;
	asm volatile("syscall" : "=a"(r) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return r;
}

unsigned read_begin(const volatile vsyscall_gtod_data *g)
{
	unsigned s;
	while ((s = g->seq) & 1)
		asm volatile("pause");
	asm volatile("" ::: "memory");
	return s;
}

bool read_retry(const volatile vsyscall_gtod_data *g, unsigned s)
{
	asm volatile("" ::: "memory");
	return g->seq != s;
}

// Nanoseconds since the last accumulation; 128-bit so a long gap since
// the last update cannot overflow the product.
unsigned long cycles_ns(const volatile vsyscall_gtod_data *g, u64 (*rd)(void))
{
	u64 d = (rd() - g->cycle_base) & g->cycle_mask;
	return (unsigned long)(((unsigned __int128)d * g->cycle_mult) >> g->cycle_shift);
}

void normalise(long &sec, long &nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		sec++;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec--;
	}
}

// False when no user-mode counter is published.
bool do_realtime(k_timespec *ts, bool mono)
{
	const volatile vsyscall_gtod_data *g = gtod();
	long sec, nsec;
	unsigned s;
	do {
		s = read_begin(g);
		u64 (*rd)(void) = g->clock_read;
		if (!rd)
			return false;
		sec = g->wall_sec;
		nsec = (long)g->wall_nsec;
		// In coarse mode the record's time already includes the cycles up
		// to its update; adding them again would run ahead.
		if (g->vsys_mode != 2)
			nsec += (long)cycles_ns(g, rd);
		if (mono) {
			sec += g->wall_to_mono_sec;
			nsec += g->wall_to_mono_nsec;
		}
	} while (read_retry(g, s));
	normalise(sec, nsec);
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
	return true;
}

void do_coarse(k_timespec *ts, bool mono)
{
	const volatile vsyscall_gtod_data *g = gtod();
	long sec, nsec;
	unsigned s;
	do {
		s = read_begin(g);
		sec = g->wall_coarse_sec;
		nsec = g->wall_coarse_nsec;
		if (mono) {
			sec += g->wall_to_mono_sec;
			nsec += g->wall_to_mono_nsec;
		}
	} while (read_retry(g, s));
	normalise(sec, nsec);
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}

} // namespace

#define VDSO_EXPORT extern "C" __attribute__((visibility("default")))

VDSO_EXPORT int __vdso_clock_gettime(int clock, k_timespec *ts)
{
	if (gtod()->vsys_mode) {
		switch (clock) {
		case 0:
			if (do_realtime(ts, false))
				return 0;
			break;
		case 1:
			if (do_realtime(ts, true))
				return 0;
			break;
		case 5:
			do_coarse(ts, false);
			return 0;
		case 6:
			do_coarse(ts, true);
			return 0;
		}
	}
	return (int)sys2(__NR_clock_gettime, clock, (long)ts);
}

VDSO_EXPORT int __vdso_gettimeofday(k_timeval *tv, void *tz)
{
	const volatile vsyscall_gtod_data *g = gtod();
	if (g->vsys_mode && g->clock_read) {
		k_timespec ts;
		if (!tv || do_realtime(&ts, false)) {
			if (tv) {
				tv->tv_sec = ts.tv_sec;
				tv->tv_usec = ts.tv_nsec / 1000;
			}
			if (tz) {
				int *z = (int *)tz;
				z[0] = g->tz_minuteswest;
				z[1] = g->tz_dsttime;
			}
			return 0;
		}
	}
	return (int)sys2(__NR_gettimeofday, (long)tv, (long)tz);
}

VDSO_EXPORT int __vdso_getcpu(unsigned *cpu, unsigned *node, void *)
{
	unsigned p;
	if (*(const volatile int *)vdso_vars[VDSO_VAR_VGETCPU_MODE] == 1) {
		unsigned lo, hi;
		asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(p));
	} else {
		asm volatile("lsl %1, %0" : "=r"(p) : "r"(0x7bu));
	}
	if (cpu)
		*cpu = p & 0xfff;
	if (node)
		*node = p >> 12;
	return 0;
}

extern "C" int clock_gettime(int, k_timespec *) __attribute__((weak, alias("__vdso_clock_gettime"), visibility("default")));
extern "C" int gettimeofday(k_timeval *, void *) __attribute__((weak, alias("__vdso_gettimeofday"), visibility("default")));
extern "C" int getcpu(unsigned *, unsigned *, void *) __attribute__((weak, alias("__vdso_getcpu"), visibility("default")));

// The release note: "Vorix", type 0, release 2.6.32.
asm(".pushsection .note.Vorix, \"a\", @note\n"
    "\t.balign 4\n\t.long 6\n\t.long 4\n\t.long 0\n\t.asciz \"Vorix\"\n\t.balign 4\n"
    "\t.long 0x00020620\n\t.popsection\n");
