// A program laid out the way the dynamic loader lays out a library with a
// large zero-filled tail, run afresh many times: each run is a new exec,
// so the stack top and the mapping base are drawn again. The loader maps
// the file over the library's whole span, maps its last page writable,
// zeroes that page past the file's end and maps anonymous memory over the
// rest. Every run must then find its bss zero-filled and writable, keep
// at least 127 MiB between the mappings and its stack, and grow the stack
// by 6 MiB; a run whose mapping base fell among the places the stack can
// be put gets the library right below its stack, and the stack's first
// growth dies with SIGBUS or SIGSEGV. A program run with the
// no-randomise personality gets the fixed layout although its parent's
// was randomised.
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/personality_abi.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define PG 4096UL
#define MIB (1024UL * 1024)
#define BSS (136 * MIB + 0x52c88)	/* the zero-filled tail */
#define ROOM (127 * MIB)
#define STACK_GROWTH (6 * MIB)
#define RUNS 1500
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

// Exit statuses of a run, beside death by a signal.
enum { RUN_OK = 0, RUN_MAP = 2, RUN_ZERO = 3, RUN_ROOM = 4, RUN_MAPS = 5, RUN_STACK = 6 };

static long sys_mmap(unsigned long a, unsigned long len, long prot, long flags, long fd, long off)
{
	return vt_syscall6(__NR_mmap, a, len, prot, flags, fd, off);
}

// The start and end of the [stack] line of /proc/self/maps; 0 when absent.
static int stack_region(unsigned long *start, unsigned long *end)
{
	static char buf[16384];
	if (vt_read_file("/proc/self/maps", buf, sizeof(buf)) <= 0)
		return 0;
	for (const char *line = buf; *line;) {
		const char *p = line;
		unsigned long s = vt_parse_hex(&p);
		p++;
		unsigned long e = vt_parse_hex(&p);
		const char *nl = line;
		while (*nl && *nl != '\n')
			nl++;
		for (const char *q = line; q + 7 <= nl; q++) {
			if (q[0] == '[' && q[1] == 's' && q[2] == 't' && q[3] == 'a' && q[4] == 'c' &&
			    q[5] == 'k' && q[6] == ']') {
				*start = s;
				*end = e;
				return 1;
			}
		}
		line = *nl ? nl + 1 : nl;
	}
	return 0;
}

// Touches a page of each 16 KiB frame on the way down, as a deep call
// chain does.
static int grow(unsigned long left)
{
	volatile char frame[16384];
	for (unsigned long i = 0; i < sizeof(frame); i += PG)
		frame[i] = (char)i;
	if (left <= sizeof(frame))
		return frame[0];
	return grow(left - sizeof(frame)) + frame[PG];
}

static int run(const char *self)
{
	long fd = vt_syscall2(__NR_open, self, O_RDONLY);
	if (fd < 0)
		return RUN_MAP;
	unsigned long size = (unsigned long)vt_syscall3(__NR_lseek, fd, 0, SEEK_END);
	unsigned long file_end = (size + PG - 1) & ~(PG - 1);
	unsigned long span = file_end + BSS;

	// The whole span from the file, then the data page writable at its
	// own place, its tail past the file's end zeroed, and the rest
	// anonymous over the file mapping.
	long base = sys_mmap(0, span, PROT_READ, MAP_PRIVATE, fd, 0);
	if (base < 0)
		return RUN_MAP;
	unsigned long last = file_end - PG;
	if (sys_mmap(base + last, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, (long)last) !=
	    (long)(base + last))
		return RUN_MAP;
	for (unsigned long i = size; i < file_end; i++)
		((volatile char *)base)[i] = 0;
	unsigned long bss = base + file_end;
	unsigned long bss_end = (base + span + PG - 1) & ~(PG - 1);
	if (sys_mmap(bss, bss_end - bss, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS,
		     -1, 0) != (long)bss)
		return RUN_MAP;
	vt_syscall1(__NR_close, fd);

	// The first page past the file's page-rounded end, and the last one.
	volatile long *first = (volatile long *)bss;
	volatile long *tail = (volatile long *)(bss_end - PG);
	if (first[0] != 0 || tail[PG / 8 - 1] != 0)
		return RUN_ZERO;
	first[0] = 1;
	tail[PG / 8 - 1] = 2;
	if (first[1] != 0 || first[0] != 1 || tail[PG / 8 - 1] != 2)
		return RUN_ZERO;

	unsigned long st, se;
	if (!stack_region(&st, &se))
		return RUN_MAPS;
	if (se < bss_end || se - bss_end < ROOM)
		return RUN_ROOM;
	if (grow(STACK_GROWTH) < 0)
		return RUN_STACK;
	return RUN_OK;
}

// Without randomisation the first mapping in the low 2 GiB window is at
// the window's start.
static int fixed_window(void)
{
	long a = sys_mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	return a == 0x40000000L ? RUN_OK : RUN_MAP;
}

static long spawn(const char *self, const char *mode, long persona)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char *args[] = {(char *)self, (char *)mode, 0};
		char *env[] = {0};
		if (persona)
			vt_syscall1(__NR_personality, persona);
		vt_syscall3(__NR_execve, self, args, env);
		vt_syscall1(__NR_exit, 127);
	}
	return pid;
}

int main(int argc, char **argv)
{
	if (argc > 1)
		return argv[1][0] == 'f' ? fixed_window() : run(argv[0]);

	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	int died_bus = 0, died_segv = 0, died_other = 0, crowded = 0, failed = 0, status = 0, last_failure = 0;
	for (int i = 0; i < RUNS; i++) {
		long pid = spawn(argv[0], "run", 0);
		if (pid < 0 || vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid) {
			failed++;
			continue;
		}
		if ((status & 0x7f) == SIGBUS)
			died_bus++;
		else if ((status & 0x7f) == SIGSEGV)
			died_segv++;
		else if (status & 0x7f)
			died_other++;
		else if (status == RUN_ROOM << 8)
			crowded++;
		else if (status)
			failed++;
		else
			continue;
		last_failure = status;
	}
	vt_result("loader_bss_runs", died_bus + died_segv + died_other + crowded + failed == 0,
		  "of %d runs %d died of SIGBUS, %d of SIGSEGV, %d of another signal, %d had their mappings"
		  " closer than 127 MiB to the stack, %d failed otherwise (last status %x)",
		  RUNS, died_bus, died_segv, died_other, crowded, failed, last_failure);

	long pid = spawn(argv[0], "fixed", ADDR_NO_RANDOMIZE);
	status = -1;
	if (pid > 0)
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("no_randomize_exec_fixed_window", status == 0, "status %x", status);
	vt_end();
}
