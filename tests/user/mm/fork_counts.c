// A fork while another thread of the parent maps, unmaps and moves the
// heap's end: the child's count of mapped pages (statm's first field) must
// match the regions it got (/proc/self/maps), and its heap's end the
// heap region, whatever the other thread did meanwhile. Values copied
// before the parent's regions were held would be off by the other
// thread's change in some children.
#define _GNU_SOURCE
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vt.h"

#define PG 4096UL
#define CHURN 16	/* pages the other thread maps and unmaps */
#define FORKS 200

static volatile int stop;
static unsigned long heap_base;	/* page-aligned, one page above the start */
static char maps[64 * 1024];

static int run_on(int cpu)
{
	unsigned long m = 1UL << cpu;
	return vt_syscall3(__NR_sched_setaffinity, 0, sizeof(m), &m) == 0;
}

static void *churn(void *arg)
{
	(void)arg;
	run_on(1);
	while (!stop) {
		vt_syscall1(__NR_brk, heap_base + CHURN * PG);
		void *p = mmap(0, CHURN * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p != MAP_FAILED)
			munmap(p, CHURN * PG);
		vt_syscall1(__NR_brk, heap_base);
	}
	return 0;
}

// Counted pages less the pages the maps show, biased to fit an exit
// status; the gate page is shown but not counted, the stack's guard page
// counted but not shown.
static int child_skew(void)
{
	char statm[128];
	if (vt_read_file("/proc/self/statm", statm, sizeof(statm)) <= 0)
		return 255;
	const char *s = statm;
	unsigned long counted = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		counted = counted * 10 + (unsigned long)(*s - '0');
	if (vt_read_file("/proc/self/maps", maps, sizeof(maps)) <= 0)
		return 254;
	unsigned long shown = 0, heap_end = 0;
	for (const char *l = maps; *l; ) {
		const char *e = l;
		while (*e && *e != '\n')
			e++;
		const char *p = l;
		unsigned long start = vt_parse_hex(&p);
		p++;
		unsigned long end = vt_parse_hex(&p);
		int gate = 0;
		for (const char *q = l; q + 4 <= e; q++) {
			if (q[0] == '[' && q[1] == 'v' && q[2] == 's' && q[3] == 'y')
				gate = 1;
			if (q[0] == '[' && q[1] == 'h' && q[2] == 'e' && q[3] == 'a')
				heap_end = end;
		}
		if (!gate)
			shown += (end - start) / PG;
		l = *e ? e + 1 : e;
	}
	unsigned long brk = (unsigned long)vt_syscall1(__NR_brk, 0);
	if (heap_end != ((brk + PG - 1) & ~(PG - 1)))
		return 252;
	long skew = (long)counted - (long)shown;
	return skew < -100 || skew > 100 ? 253 : (int)(skew + 100);
}

int main(void)
{
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_expect_ret("mount-proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	if (!vt_result("on-cpu0", run_on(0), "sched_setaffinity"))
		vt_end();
	unsigned long start = (unsigned long)vt_syscall1(__NR_brk, 0);
	heap_base = ((start + PG - 1) & ~(PG - 1)) + PG;
	if (!vt_result("heap", (unsigned long)vt_syscall1(__NR_brk, heap_base) == heap_base, "brk"))
		vt_end();
	pthread_t t;
	if (!vt_result("thread", pthread_create(&t, 0, churn, 0) == 0, "pthread_create"))
		vt_end();
	int first = -1, odd = 0, odd_status = 0;
	for (int i = 0; i < FORKS; i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(child_skew());
		int status = 0;
		if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
			odd++;
			continue;
		}
		int st = WEXITSTATUS(status);
		if (first < 0)
			first = st;
		else if (st != first && !odd++)
			odd_status = st;
	}
	stop = 1;
	pthread_join(t, 0);
	vt_result("child-counts-its-regions", first >= 99 && first <= 101 && odd == 0,
		  "first child's status %d, %d of %d children differ (one at %d): 100 + counted less shown "
		  "pages, 252 heap end off its region, 253 and up unreadable", first, odd, FORKS, odd_status);
	vt_end();
}
