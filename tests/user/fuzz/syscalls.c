// A system-call fuzzer for an unprivileged user. Pid 1 mounts /proc and
// /tmp, then a runner drops to uid 1000 and, for each fixed seed, forks a
// child that forks a partner (both share one futex page) and issues random
// calls from a table, with arguments drawn from plausible pools: file
// descriptors, pointers into a scratch area, the kernel and the end of
// user space, paths, page ranges of an area of its own for the memory
// calls, futex words, LDT descriptors. Calls that would end or replace the
// child (exit, exec, vfork, sigreturn) are not drawn; signals and process
// ids only reach the child's own group. A timer interrupts calls that
// block; the runner kills a group that outlives its allowance. The run
// passes when the kernel reports nothing and the last line is printed:
// the case's rejects judge the console.
//
// The environment (kernel command line) may change the run:
// fuzz_seed=<first> fuzz_seeds=<count> fuzz_calls=<per process>, and
// fuzz_trace=<seed> prints each call of that seed before it is made.
#include "vorix/futex_abi.h"
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/time_abi.h"
#include "vt.h"
#include "fuzz.h"

#define UNPRIVILEGED 1000
#define PAGE 4096UL
// Scratch for pointer arguments; the memory calls never get it.
#define DATA 0x20000000UL
#define DATA_PAGES 8
// The futex words shared with the partner, low enough for 32-bit calls.
#define FUTEX_PAGE 0x1f000000UL
// Pages the memory calls may map, unmap, move and protect.
#define AREA 0x30000000UL
#define AREA_PAGES 32
#define CONSOLE_FD 100
#define NFDS 32

// Clone flags a child may pass: not those that share the stack or
// memory, or move the new task out of the child's group (the values of
// include/vorix/sched.h, which is not C).
#define CLONE_ALLOWED 0xfff63e00UL

static unsigned long first_seed = 1, nr_seeds = 192, nr_calls = 400;
static long trace_seed = -1;
// Call numbers left out (fuzz_skip=<n>,<n>... and fuzz_skip32= for the
// 32-bit table): a known fault that would end every run before the rest
// is looked at.
struct skip_list {
	long nr[16];
	int n;
};
static struct skip_list skip, skip32;

// ---- random numbers (xorshift64*) ----

static unsigned long rng;
static unsigned long rnd(void)
{
	rng ^= rng >> 12;
	rng ^= rng << 25;
	rng ^= rng >> 27;
	return rng * 2685821657736338717UL;
}
static unsigned long below(unsigned long n) { return rnd() % n; }

// ---- argument kinds ----


static unsigned *futex_page;	/* shared with the partner */
static long my_pid, my_tid;

static const char *const paths[] = {
	"/tmp/fuzz-a", "/tmp/fuzz-b", "/tmp/fuzz-dir", "/tmp/fuzz-dir/c", "/tmp", "/", "/proc/self/status",
	"/proc/self/maps", "/proc/self/fd", "/proc/meminfo", "/dev/null", "/init", "fuzz-rel", "", "/nonexistent/x",
	"/tmp/fuzz-a/../fuzz-b", "/proc/self/cwd/fuzz-a",
};

static char *data_at(unsigned long off) { return (char *)(DATA + off % (DATA_PAGES * PAGE)); }

// Fills a stretch of scratch with bytes, small numbers or scratch pointers.
static void scribble(char *p, unsigned long len)
{
	unsigned long end = DATA + DATA_PAGES * PAGE;
	if ((unsigned long)p + len > end)
		len = end - (unsigned long)p;
	switch (below(4)) {
	case 0:
		for (unsigned long i = 0; i < len; i++)
			p[i] = (char)rnd();
		break;
	case 1:
		for (unsigned long i = 0; i + 8 <= len; i += 8)
			*(unsigned long *)(p + i) = below(4) ? below(256) : DATA + below(DATA_PAGES * PAGE);
		break;
	case 2:
		for (unsigned long i = 0; i < len; i++)
			p[i] = 0;
		break;
	default:
		break;	/* whatever an earlier call left */
	}
}

static unsigned long any_value(void)
{
	static const unsigned long pool[] = {
		0, 1, 2, 3, 4, 8, 16, 64, 255, 4096, 65536, 0x7fffffffUL, 0x80000000UL, 0xffffffffUL,
		0x7fffffffffffffffUL, 0x8000000000000000UL, ~0UL, ~0UL - 4095, 0x7ffffffff000UL,
	};
	switch (below(4)) {
	case 0: return rnd();
	case 1: return below(32);
	default: return pool[below(sizeof(pool) / sizeof(pool[0]))];
	}
}

static unsigned long pointer(void)
{
	static const unsigned long bad[] = {
		0, 1, 0xffff880000000000UL, 0xffffffff81000000UL, 0xffffffffff600000UL, 0x7ffffffff000UL - 8,
		0x7ffffffff000UL, 0x800000000000UL, AREA, DATA + DATA_PAGES * PAGE - 1,
	};
	if (below(8) == 0)
		return bad[below(sizeof(bad) / sizeof(bad[0]))];
	if (below(8) == 0)
		return (unsigned long)futex_page + 4 * below(1024);
	unsigned long off = below(DATA_PAGES * PAGE);
	if (below(2))
		off &= ~7UL;
	char *p = data_at(off);
	scribble(p, below(2) ? 64 : 512);
	return (unsigned long)p;
}

static unsigned long futex_value(unsigned *uaddr)
{
	unsigned cur = 0;
	if ((unsigned long)uaddr >= (unsigned long)futex_page && (unsigned long)uaddr < (unsigned long)futex_page + PAGE)
		cur = *uaddr;
	switch (below(9)) {
	case 0: return cur;
	case 1: return cur + 1;
	case 2: return (unsigned)my_tid;
	case 3: return (unsigned)my_tid | FUTEX_WAITERS;
	case 4: return FUTEX_WAITERS | FUTEX_OWNER_DIED;
	case 5: return 0;
	case 6: return 1;
	case 7: return FUTEX_OP(below(6), below(4096), below(7), below(4096)) | (below(4) ? 0 : 1u << 31);
	default: return (unsigned)rnd();
	}
}

static unsigned long futex_addr(void)
{
	switch (below(12)) {
	case 0: return pointer();
	case 1: return (unsigned long)futex_page + 1 + below(3);
	case 2: return (unsigned long)data_at(below(64) * 4);
	default: return (unsigned long)futex_page + 4 * below(8);
	}
}

static unsigned long argument(enum kind k, unsigned long prev[6], int i)
{
	switch (k) {
	case K_NONE: return 0;
	case K_ANY: return any_value();
	case K_FD: return below(16) ? below(NFDS) : any_value();
	case K_PTR: return below(16) ? pointer() : 0;
	case K_LEN: return below(8) ? below(1024) : any_value();
	case K_PATH:
		if (below(16) == 0)
			return pointer();
		return (unsigned long)paths[below(sizeof(paths) / sizeof(paths[0]))];
	case K_ADDR: return below(16) ? AREA + below(AREA_PAGES) * PAGE : AREA + below(AREA_PAGES * PAGE);
	case K_SIZE: return below(16) ? (1 + below(AREA_PAGES / 2)) * PAGE : any_value() & 0xffffffUL;
	case K_PID:
		switch (below(5)) {
		case 0: return 0;
		case 1: return (unsigned long)my_pid;
		case 2: return (unsigned long)my_tid;
		case 3: return 0x3fff0000UL;	/* nobody */
		default: return (unsigned long)-vt_syscall0(__NR_getpgrp);
		}
	case K_SIG: {
		// Ignored by default, or caught by the child.
		static const int harmless[] = {0, SIGCHLD, SIGURG, SIGWINCH, SIGALRM, SIGUSR1, 65, -1};
		return (unsigned long)(long)harmless[below(sizeof(harmless) / sizeof(harmless[0]))];
	}
	case K_FLAGS: return below(4) ? (unsigned)rnd() & (unsigned)rnd() : rnd();
	case K_SMALL: return below(16);
	case K_MODE: return below(01000);
	case K_UADDR: return futex_addr();
	case K_FOP: {
		unsigned op = (unsigned)below(14);
		if (below(2))
			op |= FUTEX_PRIVATE_FLAG;
		if (below(6) == 0)
			op |= FUTEX_CLOCK_REALTIME;
		return op;
	}
	case K_FVAL: return futex_value((unsigned *)prev[0]);
	case K_FTIME: {
		unsigned cmd = (unsigned)prev[1] & FUTEX_CMD_MASK;
		// Requeue and wake-op take a count here, not a time.
		if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
			return below(4) ? below(4) : any_value();
		struct timespec *ts = (struct timespec *)data_at(DATA_PAGES * PAGE - 64);
		// The PI waits restart after a signal: most get a time-out soon
		// after now, on the clock each one reads.
		if ((cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_REQUEUE_PI) && below(16)) {
			int clock = cmd == FUTEX_LOCK_PI || (prev[1] & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
			vt_syscall2(__NR_clock_gettime, clock, ts);
			ts->tv_nsec += (long)below(50000000);
			if (ts->tv_nsec >= 1000000000) {
				ts->tv_sec++;
				ts->tv_nsec -= 1000000000;
			}
			return (unsigned long)ts;
		}
		if (below(3) == 0)
			return 0;
		ts->tv_sec = below(4) ? 0 : (long)any_value();
		ts->tv_nsec = below(4) ? (long)below(2000000) : (long)any_value();
		return (unsigned long)ts;
	}
	case K_LDTFUNC: {
		static const unsigned long funcs[] = {0, 1, 2, 0x11, 0x11, 1, 3, 0x10};
		return funcs[below(sizeof(funcs) / sizeof(funcs[0]))];
	}
	case K_LDTDESC: {
		// The 16-byte descriptor record: entry, base, limit, flag bits.
		unsigned *d = (unsigned *)data_at(below(DATA_PAGES * PAGE / 16 - 1) * 16);
		d[0] = below(4) ? (unsigned)below(16) : (unsigned)below(8200);
		d[1] = (unsigned)(below(2) ? below(0x10000) : rnd());
		d[2] = (unsigned)(below(2) ? 0xfffff : rnd());
		d[3] = (unsigned)(below(2) ? below(0x100) : rnd());
		return (unsigned long)d;
	}
	case K_PRIO_WHICH: return below(4);
	case K_ARCH_CODE: {
		static const unsigned long codes[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1000, 0};
		return codes[below(sizeof(codes) / sizeof(codes[0]))];
	}
	case K_CLONE: return (rnd() & rnd() & CLONE_ALLOWED) | (below(4) ? SIGCHLD : below(70));
	}
	(void)i;
	return 0;
}

// ---- the table ----


static const struct call calls[] = {
	C(read, K_FD, K_PTR, K_LEN), C(write, K_FD, K_PTR, K_LEN), C(open, K_PATH, K_FLAGS, K_MODE),
	C(open, K_PATH, K_SMALL, K_MODE), C(close, K_FD), C(newstat, K_PATH, K_PTR), C(newfstat, K_FD, K_PTR),
	C(newlstat, K_PATH, K_PTR), C(poll, K_PTR, K_SMALL, K_SMALL), C(lseek, K_FD, K_ANY, K_SMALL),
	C(mmap, K_ADDR, K_SIZE, K_SMALL, K_FLAGS, K_FD, K_ANY), C(mmap, K_ADDR, K_SIZE, K_SMALL, K_SMALL, K_FD, K_SMALL),
	C(mprotect, K_ADDR, K_SIZE, K_SMALL), C(munmap, K_ADDR, K_SIZE), C(brk, K_ANY),
	C(rt_sigaction, K_SIG, K_PTR, K_PTR, K_SMALL), C(rt_sigprocmask, K_SMALL, K_PTR, K_PTR, K_SMALL),
	C(ioctl, K_FD, K_FLAGS, K_PTR), C(pread64, K_FD, K_PTR, K_LEN, K_ANY), C(pwrite64, K_FD, K_PTR, K_LEN, K_ANY),
	C(readv, K_FD, K_PTR, K_SMALL), C(writev, K_FD, K_PTR, K_SMALL), C(access, K_PATH, K_SMALL),
	C(pipe, K_PTR), C(select, K_SMALL, K_PTR, K_PTR, K_PTR, K_PTR), C(sched_yield),
	C(mremap, K_ADDR, K_SIZE, K_SIZE, K_SMALL, K_ADDR), C(msync, K_ADDR, K_SIZE, K_SMALL),
	C(mincore, K_ADDR, K_SIZE, K_PTR), C(madvise, K_ADDR, K_SIZE, K_SMALL), C(shmget, K_ANY, K_LEN, K_FLAGS),
	C(shmat, K_ANY, K_NONE, K_FLAGS), C(shmctl, K_ANY, K_SMALL, K_PTR), C(dup, K_FD), C(dup2, K_FD, K_FD),
	C(pause), C(nanosleep, K_PTR, K_PTR), C(getitimer, K_SMALL, K_PTR), C(alarm, K_SMALL),
	C(setitimer, K_SMALL, K_PTR, K_PTR), C(getpid), C(sendfile64, K_FD, K_FD, K_PTR, K_LEN),
	C(socket, K_SMALL, K_SMALL, K_SMALL), C(socket, K_SMALL, K_FLAGS, K_ANY), C(connect, K_FD, K_PTR, K_LEN),
	C(accept, K_FD, K_PTR, K_PTR), C(sendto, K_FD, K_PTR, K_LEN, K_FLAGS, K_PTR, K_LEN),
	C(recvfrom, K_FD, K_PTR, K_LEN, K_FLAGS, K_PTR, K_PTR), C(sendmsg, K_FD, K_PTR, K_FLAGS),
	C(recvmsg, K_FD, K_PTR, K_FLAGS), C(shutdown, K_FD, K_SMALL), C(bind, K_FD, K_PTR, K_LEN),
	C(listen, K_FD, K_SMALL), C(getsockname, K_FD, K_PTR, K_PTR), C(getpeername, K_FD, K_PTR, K_PTR),
	C(socketpair, K_SMALL, K_SMALL, K_SMALL, K_PTR), C(setsockopt, K_FD, K_SMALL, K_FLAGS, K_PTR, K_LEN),
	C(getsockopt, K_FD, K_SMALL, K_FLAGS, K_PTR, K_PTR), F(clone, K_CLONE, K_NONE, K_PTR, K_PTR, K_NONE),
	F(fork), C(wait4, K_PID, K_PTR, K_SMALL, K_PTR), C(kill, K_PID, K_SIG), C(uname, K_PTR),
	C(semget, K_ANY, K_SMALL, K_FLAGS), C(semop, K_ANY, K_PTR, K_SMALL), C(semctl, K_ANY, K_SMALL, K_SMALL, K_PTR),
	C(shmdt, K_ADDR), C(msgget, K_ANY, K_FLAGS), C(msgsnd, K_ANY, K_PTR, K_LEN, K_FLAGS),
	C(msgrcv, K_ANY, K_PTR, K_LEN, K_ANY, K_FLAGS), C(msgctl, K_ANY, K_SMALL, K_PTR),
	C(fcntl, K_FD, K_SMALL, K_ANY), C(fcntl, K_FD, K_SMALL, K_PTR), C(flock, K_FD, K_SMALL), C(fsync, K_FD),
	C(fdatasync, K_FD), C(truncate, K_PATH, K_LEN), C(ftruncate, K_FD, K_LEN), C(getdents, K_FD, K_PTR, K_LEN),
	C(getcwd, K_PTR, K_LEN), C(chdir, K_PATH), C(fchdir, K_FD), C(rename, K_PATH, K_PATH), C(mkdir, K_PATH, K_MODE),
	C(rmdir, K_PATH), C(creat, K_PATH, K_MODE), C(link, K_PATH, K_PATH), C(unlink, K_PATH),
	C(symlink, K_PATH, K_PATH), C(readlink, K_PATH, K_PTR, K_LEN), C(chmod, K_PATH, K_MODE),
	C(fchmod, K_FD, K_MODE), C(chown, K_PATH, K_ANY, K_ANY), C(fchown, K_FD, K_ANY, K_ANY),
	C(lchown, K_PATH, K_ANY, K_ANY), C(umask, K_MODE), C(gettimeofday, K_PTR, K_PTR),
	C(getrlimit, K_SMALL, K_PTR), C(getrusage, K_ANY, K_PTR), C(sysinfo, K_PTR), C(times, K_PTR),
	C(ptrace, K_SMALL, K_PID, K_PTR, K_PTR), C(ptrace, K_ANY, K_PID, K_ANY, K_PTR), C(getuid),
	C(syslog, K_SMALL, K_PTR, K_LEN), C(getgid), C(setuid, K_ANY), C(setgid, K_ANY), C(geteuid), C(getegid),
	C(getppid), C(getpgrp), C(setreuid, K_ANY, K_ANY), C(setregid, K_ANY, K_ANY),
	C(getgroups, K_SMALL, K_PTR), C(setgroups, K_SMALL, K_PTR), C(setresuid, K_ANY, K_ANY, K_ANY),
	C(getresuid, K_PTR, K_PTR, K_PTR), C(setresgid, K_ANY, K_ANY, K_ANY), C(getresgid, K_PTR, K_PTR, K_PTR),
	C(getpgid, K_PID), C(setfsuid, K_ANY), C(setfsgid, K_ANY), C(getsid, K_PID), C(capget, K_PTR, K_PTR),
	C(capset, K_PTR, K_PTR), C(rt_sigpending, K_PTR, K_SMALL), C(rt_sigtimedwait, K_PTR, K_PTR, K_PTR, K_SMALL),
	C(rt_sigqueueinfo, K_PID, K_SIG, K_PTR), C(rt_sigsuspend, K_PTR, K_SMALL), C(sigaltstack, K_PTR, K_PTR),
	C(utime, K_PATH, K_PTR), C(mknod, K_PATH, K_FLAGS, K_ANY), C(personality, K_ANY), C(ustat, K_ANY, K_PTR),
	C(statfs, K_PATH, K_PTR), C(fstatfs, K_FD, K_PTR), C(sysfs, K_SMALL, K_ANY, K_PTR),
	C(getpriority, K_PRIO_WHICH, K_PID), C(setpriority, K_PRIO_WHICH, K_PID, K_SMALL),
	C(sched_setparam, K_PID, K_PTR), C(sched_getparam, K_PID, K_PTR), C(sched_setscheduler, K_PID, K_SMALL, K_PTR),
	C(sched_getscheduler, K_PID), C(sched_get_priority_max, K_SMALL), C(sched_get_priority_min, K_SMALL),
	C(sched_rr_get_interval, K_PID, K_PTR), C(mlock, K_ADDR, K_SIZE), C(munlock, K_ADDR, K_SIZE),
	C(mlockall, K_SMALL), C(munlockall), C(vhangup), C(pivot_root, K_PATH, K_PATH),
	C(sysctl, K_PTR), C(prctl, K_SMALL, K_ANY, K_ANY, K_ANY, K_ANY), C(prctl, K_ANY, K_PTR, K_PTR, K_ANY, K_ANY),
	C(arch_prctl, K_ARCH_CODE, K_ANY), C(arch_prctl, K_ARCH_CODE, K_PTR), C(adjtimex, K_PTR),
	C(setrlimit, K_SMALL, K_PTR), C(chroot, K_PATH), C(sync), C(settimeofday, K_PTR, K_PTR),
	C(mount, K_PATH, K_PATH, K_PATH, K_FLAGS, K_PTR), C(umount, K_PATH, K_FLAGS), C(swapon, K_PATH, K_FLAGS),
	C(swapoff, K_PATH), C(sethostname, K_PTR, K_LEN), C(setdomainname, K_PTR, K_LEN), C(iopl, K_SMALL),
	C(ioperm, K_ANY, K_ANY, K_SMALL), C(init_module, K_PTR, K_LEN, K_PTR), C(delete_module, K_PTR, K_FLAGS),
	C(nfsservctl, K_SMALL, K_PTR, K_PTR), C(gettid), C(readahead, K_FD, K_ANY, K_LEN),
	C(setxattr, K_PATH, K_PTR, K_PTR, K_LEN, K_SMALL), C(lsetxattr, K_PATH, K_PTR, K_PTR, K_LEN, K_SMALL),
	C(fsetxattr, K_FD, K_PTR, K_PTR, K_LEN, K_SMALL), C(getxattr, K_PATH, K_PTR, K_PTR, K_LEN),
	C(lgetxattr, K_PATH, K_PTR, K_PTR, K_LEN), C(fgetxattr, K_FD, K_PTR, K_PTR, K_LEN),
	C(listxattr, K_PATH, K_PTR, K_LEN), C(llistxattr, K_PATH, K_PTR, K_LEN), C(flistxattr, K_FD, K_PTR, K_LEN),
	C(removexattr, K_PATH, K_PTR), C(lremovexattr, K_PATH, K_PTR), C(fremovexattr, K_FD, K_PTR),
	C(tkill, K_PID, K_SIG), C(time, K_PTR), C(sched_setaffinity, K_PID, K_LEN, K_PTR),
	C(sched_getaffinity, K_PID, K_LEN, K_PTR), C(io_setup, K_LEN, K_PTR), C(io_destroy, K_ANY),
	C(io_getevents, K_ANY, K_SMALL, K_SMALL, K_PTR, K_PTR), C(io_submit, K_ANY, K_SMALL, K_PTR),
	C(io_cancel, K_ANY, K_PTR, K_PTR), C(lookup_dcookie, K_ANY, K_PTR, K_LEN), C(epoll_create, K_SMALL),
	C(remap_file_pages, K_ADDR, K_SIZE, K_SMALL, K_SMALL, K_FLAGS), C(getdents64, K_FD, K_PTR, K_LEN),
	C(set_tid_address, K_PTR), C(restart_syscall), C(semtimedop, K_ANY, K_PTR, K_SMALL, K_PTR),
	C(fadvise64, K_FD, K_ANY, K_ANY, K_SMALL), C(timer_create, K_SMALL, K_PTR, K_PTR),
	C(timer_settime, K_SMALL, K_SMALL, K_PTR, K_PTR), C(timer_gettime, K_SMALL, K_PTR),
	C(timer_getoverrun, K_SMALL), C(timer_delete, K_SMALL), C(clock_settime, K_SMALL, K_PTR),
	C(clock_gettime, K_SMALL, K_PTR), C(clock_getres, K_SMALL, K_PTR), C(clock_nanosleep, K_SMALL, K_SMALL, K_PTR, K_PTR),
	C(epoll_wait, K_FD, K_PTR, K_SMALL, K_SMALL), C(epoll_ctl, K_FD, K_SMALL, K_FD, K_PTR),
	C(tgkill, K_PID, K_PID, K_SIG), C(utimes, K_PATH, K_PTR), C(kexec_load, K_ANY, K_SMALL, K_PTR, K_FLAGS),
	C(waitid, K_SMALL, K_PID, K_PTR, K_FLAGS, K_PTR), C(add_key, K_PTR, K_PTR, K_PTR, K_LEN, K_ANY),
	C(request_key, K_PTR, K_PTR, K_PTR, K_ANY), C(keyctl, K_SMALL, K_ANY, K_ANY, K_ANY, K_ANY),
	C(ioprio_set, K_SMALL, K_PID, K_ANY), C(ioprio_get, K_SMALL, K_PID), C(inotify_init),
	C(inotify_add_watch, K_FD, K_PATH, K_FLAGS), C(inotify_rm_watch, K_FD, K_ANY),
	C(openat, K_FD, K_PATH, K_FLAGS, K_MODE), C(mkdirat, K_FD, K_PATH, K_MODE),
	C(mknodat, K_FD, K_PATH, K_FLAGS, K_ANY), C(fchownat, K_FD, K_PATH, K_ANY, K_ANY, K_FLAGS),
	C(futimesat, K_FD, K_PATH, K_PTR), C(newfstatat, K_FD, K_PATH, K_PTR, K_FLAGS), C(unlinkat, K_FD, K_PATH, K_FLAGS),
	C(renameat, K_FD, K_PATH, K_FD, K_PATH), C(linkat, K_FD, K_PATH, K_FD, K_PATH, K_FLAGS),
	C(symlinkat, K_PATH, K_FD, K_PATH), C(readlinkat, K_FD, K_PATH, K_PTR, K_LEN),
	C(fchmodat, K_FD, K_PATH, K_MODE), C(faccessat, K_FD, K_PATH, K_SMALL),
	C(pselect6, K_SMALL, K_PTR, K_PTR, K_PTR, K_PTR, K_PTR), C(ppoll, K_PTR, K_SMALL, K_PTR, K_PTR, K_SMALL),
	C(unshare, K_FLAGS), C(set_robust_list, K_PTR, K_LEN), C(set_robust_list, K_PTR, K_NONE),
	C(get_robust_list, K_PID, K_PTR, K_PTR), C(splice, K_FD, K_PTR, K_FD, K_PTR, K_LEN, K_FLAGS),
	C(tee, K_FD, K_FD, K_LEN, K_FLAGS), C(sync_file_range, K_FD, K_ANY, K_ANY, K_SMALL),
	C(vmsplice, K_FD, K_PTR, K_SMALL, K_FLAGS), C(utimensat, K_FD, K_PATH, K_PTR, K_FLAGS),
	C(epoll_pwait, K_FD, K_PTR, K_SMALL, K_SMALL, K_PTR, K_SMALL), C(signalfd, K_FD, K_PTR, K_SMALL),
	C(timerfd_create, K_SMALL, K_FLAGS), C(eventfd, K_ANY), C(fallocate, K_FD, K_SMALL, K_ANY, K_LEN),
	C(timerfd_settime, K_FD, K_SMALL, K_PTR, K_PTR), C(timerfd_gettime, K_FD, K_PTR),
	C(accept4, K_FD, K_PTR, K_PTR, K_FLAGS), C(signalfd4, K_FD, K_PTR, K_SMALL, K_FLAGS), C(eventfd2, K_ANY, K_FLAGS),
	C(epoll_create1, K_FLAGS), C(dup3, K_FD, K_FD, K_FLAGS), C(pipe2, K_PTR, K_FLAGS), C(inotify_init1, K_FLAGS),
	C(preadv, K_FD, K_PTR, K_SMALL, K_ANY), C(pwritev, K_FD, K_PTR, K_SMALL, K_ANY),
	C(rt_tgsigqueueinfo, K_PID, K_PID, K_SIG, K_PTR), C(perf_event_open, K_PTR, K_PID, K_ANY, K_FD, K_FLAGS),
	C(msa, K_ANY, K_PTR, K_ANY, K_ANY), C(setns, K_FD, K_FLAGS), C(setvrf, K_ANY, K_ANY), C(getvrf, K_ANY, K_PTR),
};
#define NCALLS (sizeof(calls) / sizeof(calls[0]))

// Drawn more often than the rest: every futex command on words shared
// with the partner, and LDT reads and writes.
static const struct call futex_call = C(futex, K_UADDR, K_FOP, K_FVAL, K_FTIME, K_UADDR, K_FVAL);
static const struct call ldt_calls[] = {
	C(modify_ldt, K_LDTFUNC, K_LDTDESC, K_LEN),
	C(modify_ldt, K_LDTFUNC, K_PTR, K_ANY),
	C(modify_ldt, K_LDTFUNC, K_LDTDESC, K_SMALL),
};

static const struct call *pick(void)
{
	unsigned long p = below(16);
	if (p < 2)
		return &futex_call;
	if (p == 2)
		return &ldt_calls[below(sizeof(ldt_calls) / sizeof(ldt_calls[0]))];
	if (p == 3) {
		p = below(8);
		return p == 0 ? &futex32_call : p == 1 ? &ldt32_call : &calls32[below(ncalls32)];
	}
	return &calls[below(NCALLS)];
}

// A 32-bit call from this 64-bit task: the compat table and records.
static long call32(long nr, unsigned long a[6])
{
	long ret;
	unsigned long a5 = a[5];
	__asm__ volatile("xchg %[a5], %%rbp\n\tint $0x80\n\txchg %[a5], %%rbp"
			 : "=a"(ret), [a5] "+r"(a5)
			 : "a"(nr), "b"(a[0]), "c"(a[1]), "d"(a[2]), "S"(a[3]), "D"(a[4])
			 : "r8", "r9", "r10", "r11", "memory");
	return ret;
}

// ---- the child ----

void fuzz_restorer(void);
#define STR_(x) #x
#define STR(x) STR_(x)
__asm__(".text\n.globl fuzz_restorer\nfuzz_restorer:\n\tmov $" STR(__NR_rt_sigreturn) ", %eax\n\tsyscall\n\thlt\n");

static void on_signal(int sig) { (void)sig; }

static void handle(int sig)
{
	struct k_sigaction ka = {on_signal, SA_RESTORER, fuzz_restorer, 0};
	(void)vt_syscall4(__NR_rt_sigaction, sig, &ka, 0, 8);
}

// Interrupts whatever the next call blocks in.
static void arm_interrupt(void)
{
	unsigned long unblock = 1UL << (SIGALRM - 1);
	struct itimerval it = {{0, 0}, {0, 20000}};
	handle(SIGALRM);
	handle(SIGUSR1);
	(void)vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, &unblock, 0, 8);
	(void)vt_syscall3(__NR_setitimer, 0, &it, 0);
}

// A forked or cloned copy leaves at once: the new task would otherwise
// fuzz on, outside anyone's count.
static long fork_call(long nr, unsigned long a[6])
{
	long ret;
	register long r10 __asm__("r10") = (long)a[3];
	register long r8 __asm__("r8") = (long)a[4];
	register long r9 __asm__("r9") = (long)a[5];
	__asm__ volatile("syscall\n\ttest %%rax, %%rax\n\tjnz 1f\n\tmov %[ex], %%eax\n\txor %%edi, %%edi\n\tsyscall\n1:"
			 : "=a"(ret)
			 : "a"(nr), "D"(a[0]), "S"(a[1]), "d"(a[2]), "r"(r10), "r"(r8), "r"(r9), [ex] "i"(__NR_exit)
			 : "rcx", "r11", "memory");
	return ret;
}

static void limit(int res, unsigned long v)
{
	struct rlimit r = {v, v};
	(void)vt_syscall2(__NR_setrlimit, res, &r);
}

static long map_fixed(unsigned long addr, unsigned long len, int shared)
{
	// PROT_READ|PROT_WRITE; MAP_FIXED|MAP_ANONYMOUS and shared or private.
	return vt_syscall6(__NR_mmap, addr, len, 3, 0x10 | 0x20 | (shared ? 0x01 : 0x02), -1, 0);
}

static int skipped(const struct call *c)
{
	const struct skip_list *l = c->special == S_INT80 ? &skip32 : &skip;
	for (int i = 0; i < l->n; i++)
		if (l->nr[i] == c->nr)
			return 1;
	return 0;
}

static void fuzz(unsigned long seed, int trace)
{
	rng = seed * 0x9e3779b97f4a7c15UL + 1;
	my_pid = vt_syscall0(__NR_getpid);
	my_tid = vt_syscall0(__NR_gettid);
	if (map_fixed(DATA, DATA_PAGES * PAGE, 0) != (long)DATA || map_fixed(AREA, AREA_PAGES * PAGE, 0) != (long)AREA)
		vt_syscall1(__NR_exit, 3);
	for (unsigned long n = 0; n < nr_calls; n++) {
		const struct call *c = pick();
		if (skipped(c))
			continue;
		unsigned long a[6];
		for (int i = 0; i < 6; i++)
			a[i] = argument((enum kind)c->k[i], a, i);
		if (trace)
			vt_printf("fuzz: %lu.%lu %s(%lx, %lx, %lx, %lx, %lx, %lx)\n", seed, n, c->name, a[0], a[1], a[2],
				  a[3], a[4], a[5]);
		arm_interrupt();
		long ret;
		if (c->special == S_FORK)
			ret = fork_call(c->nr, a);
		else if (c->special == S_INT80)
			ret = call32(c->nr, a);
		else
			ret = vt_syscall6(c->nr, (long)a[0], (long)a[1], (long)a[2], (long)a[3], (long)a[4], (long)a[5]);
		if (trace) {
			vt_syscall2(__NR_dup2, CONSOLE_FD, 1);
			vt_printf("fuzz: %lu.%lu = %ld\n", seed, n, ret);
		}
		// Now and then a word is set by hand, as a user-space lock does.
		if (below(8) == 0)
			futex_page[below(8)] = (unsigned)futex_value(0);
	}
}

static void seed_child(unsigned long seed)
{
	int trace = (long)seed == trace_seed;
	vt_syscall0(__NR_setsid);
	// The console only for the trace; the calls get /dev/null.
	if (trace)
		vt_syscall2(__NR_dup2, 1, CONSOLE_FD);
	long null = vt_syscall2(__NR_open, "/dev/null", 2);
	for (int fd = 0; fd < 3; fd++)
		vt_syscall2(__NR_dup2, null, fd);
	if (null > 2)
		vt_syscall1(__NR_close, null);
	if (trace)
		vt_syscall2(__NR_dup2, CONSOLE_FD, 1);	/* vt_printf writes fd 1 */
	limit(RLIMIT_AS, 24UL << 20);
	limit(RLIMIT_NOFILE, 64);
	limit(RLIMIT_NPROC, 48);
	limit(RLIMIT_FSIZE, 1UL << 20);
	limit(RLIMIT_MEMLOCK, 64UL << 10);
	limit(RLIMIT_CORE, 0);
	long fp = map_fixed(FUTEX_PAGE, PAGE, 1);
	if (fp != (long)FUTEX_PAGE)
		vt_syscall1(__NR_exit, 2);
	futex_page = (unsigned *)fp;
	long partner = vt_syscall0(__NR_fork);
	fuzz(seed * 2 + (partner == 0), trace);
	if (partner == 0)
		vt_syscall1(__NR_exit, 0);
	vt_syscall1(__NR_exit, 0);
}

// ---- the runner and pid 1 ----

static volatile int watchdog_fired;
static void on_watchdog(int sig) { (void)sig; watchdog_fired = 1; }

static void runner(void)
{
	unsigned long killed = 0, signalled = 0, by[65] = {0};
	if (vt_syscall1(__NR_setgid, UNPRIVILEGED) || vt_syscall1(__NR_setuid, UNPRIVILEGED)) {
		vt_printf("vt: fuzz-unprivileged FAILED\n");
		vt_syscall1(__NR_exit, 1);
	}
	vt_syscall1(__NR_chdir, "/tmp");
	struct k_sigaction ka = {on_watchdog, SA_RESTORER, fuzz_restorer, 0};
	vt_syscall4(__NR_rt_sigaction, SIGALRM, &ka, 0, 8);
	for (unsigned long s = first_seed; s < first_seed + nr_seeds; s++) {
		vt_printf("fuzz: seed %lu\n", s);
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0)
			seed_child(s);
		int status = 0;
		watchdog_fired = 0;
		vt_syscall1(__NR_alarm, 3);
		for (;;) {
			long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
			if (w == pid && (status & 0xff) != 0x7f)
				break;	/* exited or killed */
			if (w < 0 && w != -4 /* EINTR */) {
				vt_printf("vt: fuzz-wait FAILED: %ld\n", w);
				break;
			}
			if (w == pid || watchdog_fired) {
				// Stopped (traced or job control) or past its time.
				vt_syscall2(__NR_kill, pid, SIGKILL);
				if (watchdog_fired)
					killed++;
				watchdog_fired = 0;
			}
		}
		vt_syscall1(__NR_alarm, 0);
		vt_syscall2(__NR_kill, -pid, SIGKILL);	/* the partner and leftovers */
		if (status & 0x7f) {
			signalled++;
			by[status & 0x7f]++;
		}
	}
	// Whatever escaped its group: every task of this user but the runner.
	vt_syscall2(__NR_kill, -1, SIGKILL);
	vt_printf("fuzz: %lu seeds of %lu calls, %lu ended by a signal, %lu past their time\n", nr_seeds,
		  nr_calls, signalled, killed);
	for (int sig = 1; sig < 65; sig++)
		if (by[sig])
			vt_printf("fuzz: %lu by signal %d\n", by[sig], sig);
	vt_syscall1(__NR_exit, 0);
}

static unsigned long number(const char *s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

static void parse_skips(struct skip_list *l, const char *p)
{
	for (; *p && l->n < 16; p++) {
		l->nr[l->n++] = (long)number(p);
		while (p[1] && *p != ',')
			p++;
	}
}

static int starts(const char *s, const char *p)
{
	while (*p)
		if (*s++ != *p++)
			return 0;
	return 1;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	for (char **e = envp; *e; e++) {
		if (starts(*e, "fuzz_seed="))
			first_seed = number(*e + 10);
		else if (starts(*e, "fuzz_seeds="))
			nr_seeds = number(*e + 11);
		else if (starts(*e, "fuzz_calls="))
			nr_calls = number(*e + 11);
		else if (starts(*e, "fuzz_trace="))
			trace_seed = (long)number(*e + 11);
		else if (starts(*e, "fuzz_skip="))
			parse_skips(&skip, *e + 10);
		else if (starts(*e, "fuzz_skip32="))
			parse_skips(&skip32, *e + 12);
	}
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, (long)"mode=1777,size=16m", 0);
	vt_syscall2(__NR_chmod, "/tmp", 01777);
	vt_printf("fuzz: %lu seeds from %lu, %lu calls each, %lu calls in the table\n", nr_seeds, first_seed, nr_calls,
		  (unsigned long)NCALLS + 1 + sizeof(ldt_calls) / sizeof(ldt_calls[0]) + ncalls32 + 2);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		runner();
	// Pid 1 reaps every orphan until the runner is done.
	int status = -1;
	for (;;) {
		int st;
		long w = vt_syscall4(__NR_wait4, -1, &st, 0, 0);
		if (w == pid)
			status = st;
		if (w < 0)
			break;
	}
	if (status == 0)
		vt_printf("fuzz: end\n");
	else
		vt_printf("vt: fuzz-runner FAILED: status %x\n", status);
	vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, VT_REBOOT_CMD_RESTART, 0);
	for (;;)
		;
}
