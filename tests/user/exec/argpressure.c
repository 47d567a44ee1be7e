// Long argument and environment lists through execve while memory is
// short: a second process keeps more anonymous memory busy than is free,
// so that the new program's argument pages are reclaimed and swapped
// while exec copies into them and moves them. Every string has its own
// length (1 to 6000 bytes, so they straddle page boundaries at every
// offset) and contents; the new program checks each one and says where
// the first wrong byte is and whether the page read back as zeros.
#include <string.h>

#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

#define PAGE 4096UL
#define NARGS 160
#define NENV 40
#define ROUNDS 24

static char buf[8192];

static unsigned long mix(unsigned long seed, unsigned long i, unsigned long j)
{
	unsigned long x = seed * 0x9e3779b97f4a7c15UL ^ i * 0xbf58476d1ce4e5b9UL ^ j * 0x94d049bb133111ebUL;
	x ^= x >> 31;
	x *= 0xd6e8feb96aa4e2cbUL;
	return x ^ (x >> 29);
}

static unsigned long str_len(unsigned long seed, unsigned long i) { return 1 + mix(seed, i, 0) % 6000; }
static char str_char(unsigned long seed, unsigned long i, unsigned long j)
{
	return (char)('a' + mix(seed, i, j + 1) % 26);
}

// String i of a round: NAME=VALUE for the environment (i >= NARGS).
static char *make(char *at, unsigned long seed, unsigned long i)
{
	unsigned long n = str_len(seed, i), k = 0;
	if (i >= NARGS) {
		at[k++] = 'E';
		at[k++] = '=';
	}
	for (unsigned long j = 0; j < n; j++)
		at[k++] = str_char(seed, i, j);
	at[k] = 0;
	return at;
}

// Where string i first differs from what was sent, -1 when it is right.
static long first_wrong(const char *s, unsigned long seed, unsigned long i, int *zeros)
{
	unsigned long n = str_len(seed, i), k = 0;
	*zeros = 0;
	if (i >= NARGS) {
		if (s[0] != 'E' || s[1] != '=')
			return 0;
		s += 2;
	}
	for (k = 0; k < n; k++)
		if (s[k] != str_char(seed, i, k))
			break;
	if (k == n && s[n] == 0)
		return -1;
	for (unsigned long z = k; z < n && !s[z]; z++)
		*zeros = 1;
	return (long)k;
}

static int check(int argc, char **argv, char **envp)
{
	unsigned long seed = 0;
	for (const char *p = argv[2]; *p; p++)
		seed = seed * 10 + (unsigned long)(*p - '0');
	if (argc != NARGS + 3) {
		vt_printf("argpressure: round %lu: %d arguments, %d sent\n", seed, argc, NARGS + 3);
		return 1;
	}
	int n = 0;
	while (envp[n])
		n++;
	if (n != NENV) {
		vt_printf("argpressure: round %lu: %d environment strings, %d sent\n", seed, n, NENV);
		return 1;
	}
	for (unsigned long i = 0; i < NARGS + NENV; i++) {
		const char *s = i < NARGS ? argv[3 + i] : envp[i - NARGS];
		int zeros;
		long at = first_wrong(s, seed, i, &zeros);
		if (at >= 0) {
			vt_printf("argpressure: round %lu: string %lu (at %p) wrong from byte %ld of %lu%s\n", seed, i,
				  (const void *)s, at, str_len(seed, i), zeros ? ", zeros" : "");
			return 1;
		}
	}
	return 0;
}

static void write_header(long fd, unsigned last_page)
{
	memset(buf, 0, PAGE);
	unsigned version = 1;
	memcpy(buf + 1024, &version, 4);
	memcpy(buf + 1028, &last_page, 4);
	memcpy(buf + 4086, "SWAPSPACE2", 10);
	vt_syscall4(__NR_pwrite64, fd, buf, PAGE, 0);
}

// Touches its memory round and round until killed.
static void hog(unsigned long pages)
{
	unsigned char *m = (unsigned char *)vt_syscall6(__NR_mmap, 0, pages * PAGE, PROT_READ | PROT_WRITE,
							MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if ((long)m < 0 && (long)m > -4096)
		vt_syscall1(__NR_exit, 2);
	for (unsigned char v = 1;; v++)
		for (unsigned long p = 0; p < pages; p++)
			m[p * PAGE + (v & 63) * 64] = v;
}

static char strings[(NARGS + NENV) * 6004];

int main(int argc, char **argv, char **envp)
{
	if (argc >= 3 && !strcmp(argv[1], "check"))
		return check(argc, argv, envp);

	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall3(__NR_mknod, "/ram0", 060600, (1 << 8) | 0);
	long fd = vt_syscall2(__NR_open, "/ram0", O_RDWR);
	long size = vt_syscall3(__NR_lseek, fd, 0, 2);
	vt_syscall3(__NR_lseek, fd, 0, 0);
	memset(buf, 0xa5, sizeof(buf));
	for (long off = 0; off < size; off += (long)sizeof(buf))
		vt_syscall3(__NR_write, fd, buf, sizeof(buf));
	write_header(fd, (unsigned)(size / (long)PAGE));
	vt_syscall1(__NR_fsync, fd);
	vt_syscall1(__NR_close, fd);
	vt_expect_ret("swapon", vt_syscall2(__NR_swapon, "/ram0", 0), 0);

	// Free memory and a quarter of the swap area: the argument pages of
	// every exec compete with it.
	long total = vt_meminfo_kb("SwapTotal");
	unsigned long pages = (unsigned long)(vt_meminfo_kb("MemFree") + total / 4) / 4;
	long hog_pid = vt_syscall0(__NR_fork);
	if (hog_pid == 0)
		hog(pages);
	for (int i = 0; i < 2000 && vt_meminfo_kb("SwapFree") == total; i++)
		vt_syscall0(__NR_sched_yield);
	vt_result("memory under pressure", vt_meminfo_kb("SwapFree") < total, "SwapFree %ld of %ld kB",
		  vt_meminfo_kb("SwapFree"), total);

	int bad = 0, failed_exec = 0;
	for (unsigned long round = 0; round < ROUNDS; round++) {
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			static char *args[NARGS + 4], *env[NENV + 1];
			char seed[24];
			int k = 0;
			unsigned long r = round;
			do
				buf[k++] = (char)('0' + r % 10);
			while ((r /= 10));
			for (int j = 0; j < k; j++)
				seed[j] = buf[k - 1 - j];
			seed[k] = 0;
			char *at = strings;
			args[0] = argv[0];
			args[1] = "check";
			args[2] = seed;
			for (unsigned long i = 0; i < NARGS + NENV; i++) {
				char *s = make(at, round, i);
				at += strlen(s) + 1;
				if (i < NARGS)
					args[3 + i] = s;
				else
					env[i - NARGS] = s;
			}
			long e = vt_syscall3(__NR_execve, argv[0], args, env);
			vt_printf("argpressure: round %lu: execve %ld\n", round, e);
			vt_syscall1(__NR_exit, 3);
		}
		int status = -1;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		if ((status & 0x7f) == 0 && ((status >> 8) & 0xff) == 3)
			failed_exec++;
		else if (status != 0)
			bad++;
	}
	vt_result("every exec saw its arguments", bad == 0 && failed_exec == 0, "%d of %d rounds wrong, %d execs failed",
		  bad, ROUNDS, failed_exec);
	vt_result("memory was still short", vt_meminfo_kb("SwapFree") < total, "SwapFree %ld of %ld kB", vt_meminfo_kb("SwapFree"),
		  total);
	vt_syscall2(__NR_kill, hog_pid, SIGKILL);
	vt_syscall4(__NR_wait4, hog_pid, 0, 0, 0);
	vt_end();
}
