// Processors taken offline and back through their sysfs "online" files
// while busy processes run: the processes keep running, only where their
// allowed sets let them (a process pinned to the processor that left is
// widened), sched_setaffinity moves a running process, masks without an
// online processor are refused, and repeated cycles leave everything
// running. Needs four processors.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vt.h"

typedef long (*getcpu_fn)(unsigned *, unsigned *, void *);
#define vgetcpu ((getcpu_fn)0xffffffffff600800UL)

// The parent starts a new round by changing gen; the worker alone writes
// seen (the processors it ran on in round seen_gen), so no reset races
// with the worker's own update.
struct worker {
	volatile unsigned long loops;
	volatile unsigned long gen;
	volatile unsigned long seen_gen;
	volatile unsigned long seen;
};

#define NW 4
static struct worker *w;
static pid_t pid[NW];
// Everywhere, only 2, 1-2 and 2-3.
static const unsigned long start_mask[NW] = {0xf, 0x4, 0x6, 0xc};

static long setaff(pid_t p, unsigned long mask)
{
	return vt_syscall3(__NR_sched_setaffinity, p, sizeof(mask), (long)&mask);
}

static unsigned long getaff(pid_t p)
{
	unsigned long m = 0;
	return vt_syscall3(__NR_sched_getaffinity, p, sizeof(m), (long)&m) < 0 ? 0 : m;
}

static void run_worker(struct worker *me)
{
	unsigned long gen = 0, mask = 0;
	for (;;) {
		unsigned cpu = 0;
		vgetcpu(&cpu, 0, 0);
		if (me->gen != gen) {
			gen = me->gen;
			mask = 0;
		}
		mask |= 1UL << cpu;
		me->seen = mask;
		me->seen_gen = gen;
		me->loops++;
	}
}

// The write's result: the count, or minus the errno.
static long write_online(int cpu, const char *text)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
	return vt_write_file(path, text);
}

static int file_is(const char *path, const char *want)
{
	char buf[64];
	return vt_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want);
}

// The low word of an interrupt's affinity mask, 0 when it cannot be read.
static unsigned long irq_affinity(int irq)
{
	char path[64], buf[128];
	snprintf(path, sizeof(path), "/proc/irq/%d/smp_affinity", irq);
	if (vt_read_file(path, buf, sizeof(buf)) <= 0)
		return 0;
	const char *last = strrchr(buf, ',');
	return strtoul(last ? last + 1 : buf, 0, 16);
}

// Every worker makes progress; then, in a second round (so that no
// processor read before the change is counted), the processors it runs
// on stay within allowed[i].
static int settle(const char *name, const unsigned long allowed[NW])
{
	static unsigned long gen;
	for (int round = 0; round < 2; round++) {
		unsigned long base[NW];
		gen++;
		for (int i = 0; i < NW; i++) {
			w[i].gen = gen;
			base[i] = w[i].loops;
		}
		for (int i = 0; i < NW; i++) {
			int tries = 0;
			while (w[i].loops < base[i] + 20000 && tries++ < 3000)
				usleep(10000);
			if (w[i].loops < base[i] + 20000)
				return vt_result(name, 0, "worker %d stopped (%lu loops)", i, w[i].loops - base[i]);
		}
	}
	for (int i = 0; i < NW; i++)
		if (w[i].seen_gen != gen || (w[i].seen & ~allowed[i]))
			return vt_result(name, 0, "worker %d ran on %lx in round %lu of %lu, allowed %lx", i, w[i].seen,
					 w[i].seen_gen, gen, allowed[i]);
	return vt_result(name, 1, "%s", "");
}

int main(void)
{
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	if (!VT_CHECK("four processors online", file_is("/sys/devices/system/cpu/online", "0-3\n")))
		vt_end();
	// The boot processor cannot be taken down: it has no "online" file.
	vt_expect_ret("boot processor has no online file", write_online(0, "0"), -ENOENT);
	VT_CHECK("cpu1 reads online", file_is("/sys/devices/system/cpu/cpu1/online", "1\n"));

	w = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (w == MAP_FAILED) {
		vt_result("shared page", 0, "errno %d", errno);
		vt_end();
	}
	for (int i = 0; i < NW; i++) {
		pid[i] = fork();
		if (pid[i] == 0) {
			if (setaff(0, start_mask[i]))
				_exit(2);
			run_worker(&w[i]);
		}
	}
	settle("workers run within their sets", start_mask);

	// The serial line's interrupt, sent to cpu2 alone, is moved off it
	// when it goes.
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_result("serial interrupt on cpu2", vt_write_file("/proc/irq/4/smp_affinity", "4\n") > 0, "%s", "");
	vt_result("serial interrupt reads cpu2", irq_affinity(4) == 0x4, "%lx", irq_affinity(4));
	usleep(100000);	/* the move is made at the line's next interrupt: these lines' output */

	// cpu2 goes: the pinned worker is widened, the others keep to what is
	// left of their sets.
	vt_expect_ret("cpu2 offline", write_online(2, "0"), 1);
	unsigned long moved_irq = irq_affinity(4);
	vt_result("serial interrupt moved off cpu2", moved_irq && !(moved_irq & 0x4), "%lx", moved_irq);
	// Said by the leaving processor, whose lines reach the log but not
	// the console.
	static char log[1 << 17];
	long n = vt_syscall3(__NR_syslog, 3 /* read all */, log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	vt_result("broken serial affinity logged", strstr(log, "Broke affinity for irq 4\n") != 0, "%ld bytes", n);
	VT_CHECK("online set without cpu2", file_is("/sys/devices/system/cpu/online", "0-1,3\n"));
	VT_CHECK("offline set is cpu2", file_is("/sys/devices/system/cpu/offline", "2\n"));
	VT_CHECK("cpu2 reads offline", file_is("/sys/devices/system/cpu/cpu2/online", "0\n"));
	static const unsigned long without2[NW] = {0xb, 0xb, 0x2, 0x8};
	settle("workers run on without cpu2", without2);
	vt_result("pinned worker widened", getaff(pid[1]) == 0xb, "affinity %lx", getaff(pid[1]));
	vt_result("1-2 worker keeps its set", getaff(pid[2]) == 0x2, "affinity %lx", getaff(pid[2]));
	vt_expect_ret("cpu2 offline again", write_online(2, "0"), -EINVAL);
	vt_expect_ret("online file refuses other text", write_online(2, "x"), -EINVAL);

	vt_expect_ret("cpu2 online", write_online(2, "1"), 1);
	vt_expect_ret("cpu2 online again", write_online(2, "1"), -EINVAL);
	VT_CHECK("all four online again", file_is("/sys/devices/system/cpu/online", "0-3\n"));
	static const unsigned long back[NW] = {0xf, 0xf, 0x6, 0xc};
	settle("workers run with cpu2 back", back);

	// sched_setaffinity moves a process that is running right now.
	vt_expect_ret("move running worker to cpu2", setaff(pid[0], 0x4), 0);
	static const unsigned long moved[NW] = {0x4, 0xf, 0x6, 0xc};
	settle("moved worker runs on cpu2 only", moved);

	// Sets with no online processor.
	vt_expect_ret("cpu3 offline", write_online(3, "0"), 1);
	static const struct {
		const char *name;
		unsigned long mask;
	} refused[] = {
		{"affinity to an offline processor", 0x8},
		{"affinity to no processor", 0},
		{"affinity to an absent processor", 0x80},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		vt_expect_ret(refused[i].name, setaff(pid[0], refused[i].mask), -EINVAL);
	vt_result("refused affinity left unchanged", getaff(pid[0]) == 0x4, "affinity %lx", getaff(pid[0]));
	vt_expect_ret("cpu3 online", write_online(3, "1"), 1);

	// Cycles with the work running.
	vt_expect_ret("unpin moved worker", setaff(pid[0], 0xf), 0);
	int cycles_ok = 1;
	for (int i = 0; i < 6 && cycles_ok; i++) {
		int c = 1 + i % 3;
		unsigned long all_but[NW], all[NW];
		for (int j = 0; j < NW; j++) {
			all[j] = 0xf;
			all_but[j] = 0xf & ~(1UL << c);
		}
		cycles_ok &= write_online(c, "0") == 1;
		cycles_ok &= settle("cycle: running while one is away", all_but);
		cycles_ok &= write_online(c, "1") == 1;
		cycles_ok &= settle("cycle: running with it back", all);
	}
	VT_CHECK("six offline/online cycles", cycles_ok);
	VT_CHECK("all four online at the end", file_is("/sys/devices/system/cpu/online", "0-3\n"));

	for (int i = 0; i < NW; i++)
		kill(pid[i], SIGKILL);
	int reaped = 0, status;
	while (wait(&status) > 0)
		reaped++;
	vt_result("workers reaped", reaped == NW, "%d", reaped);
	vt_end();
}
