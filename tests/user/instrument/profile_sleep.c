// /proc/profile after booting with profile=sleep: a parent blocked while
// its vfork child sleeps is credited with the time it spent blocked,
// about one count per millisecond.
#include <unistd.h>

#include "vt.h"
#include "vt_sys.h"

static unsigned int counters[1 << 20];

// Total of all counters, the last bucket (addresses outside the text)
// included.
static unsigned long long total_hits(unsigned int *step)
{
	long fd = vt_syscall3(__NR_open, "/proc/profile", 0, 0);
	unsigned long long sum = 0;
	long got;
	if (fd < 0)
		return 0;
	if (vt_syscall3(__NR_read, fd, step, 4) != 4) {
		vt_syscall1(__NR_close, fd);
		return 0;
	}
	while ((got = vt_syscall3(__NR_read, fd, counters, sizeof(counters))) > 0)
		for (long i = 0; i < got / 4; i++)
			sum += counters[i];
	vt_syscall1(__NR_close, fd);
	return sum;
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	unsigned int step = 0;
	unsigned long long before = total_hits(&step);
	vt_result("sleep-profile-step", step == 1, "step %u", step);
	// Five blocks of at least 20 ms each.
	for (int i = 0; i < 5; i++) {
		pid_t pid = vfork();
		if (pid == 0) {
			long ts[2] = {0, 20 * 1000 * 1000};
			vt_syscall2(__NR_nanosleep, (long)ts, 0);
			_exit(0);
		}
		vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	}
	unsigned long long after = total_hits(&step);
	vt_result("sleep-profile-blocked-time", after >= before + 5 * 15, "before %llu after %llu", before, after);
	vt_end();
}
