// Futex and epoll benchmarks: a wake with nobody waiting; a wake-and-wait
// round trip between two processes on a shared word (each side sleeps in
// the kernel until the other wakes it); an epoll_wait that reports 64
// ready eventfds.
#include "bench.h"
#include "vorix/eventpoll_abi.h"
#include "vorix/futex_abi.h"

#define WAKES 20000
#define ROUNDS 2000
#define WAITS 2000
#define NREADY 64

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define MAP_ANONYMOUS 0x20

static long futex(volatile unsigned *uaddr, int op, unsigned val)
{
	return vt_syscall6(__NR_futex, (long)uaddr, op, val, 0, 0, 0);
}

static void wake_uncontended(void)
{
	static unsigned word;
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < WAKES; i++)
		(void)futex(&word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
	bench_report("futex_wake_uncontended", bench_tsc() - t0, 0, WAKES);
}

// turn: 0 the parent's, 1 the child's. Each hand-over is a store, a wake
// and, on the other side, the wait that returns.
static void wake_round_trip(void)
{
	volatile unsigned *turn = (volatile unsigned *)vt_syscall6(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE,
								   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if ((long)turn < 0) {
		bench_fail("futex_wake_round_trip", "mmap failed");
		return;
	}
	*turn = 0;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		for (int i = 0; i < ROUNDS + ROUNDS / 16; i++) {
			while (__atomic_load_n(turn, __ATOMIC_ACQUIRE) == 0)
				(void)futex(turn, FUTEX_WAIT, 0);
			__atomic_store_n(turn, 0, __ATOMIC_RELEASE);
			(void)futex(turn, FUTEX_WAKE, 1);
		}
		for (;;)
			(void)vt_syscall1(__NR_exit_group, 0);
	}
	unsigned long t0 = 0;
	for (int i = 0; i < ROUNDS + ROUNDS / 16; i++) {
		if (i == ROUNDS / 16)
			t0 = bench_tsc();
		__atomic_store_n(turn, 1, __ATOMIC_RELEASE);
		(void)futex(turn, FUTEX_WAKE, 1);
		while (__atomic_load_n(turn, __ATOMIC_ACQUIRE) == 1)
			(void)futex(turn, FUTEX_WAIT, 1);
	}
	unsigned long total = bench_tsc() - t0;
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid || status != 0) {
		bench_fail("futex_wake_round_trip", "child failed");
		return;
	}
	bench_report("futex_wake_round_trip", total, 0, ROUNDS);
}

static void epoll_many_ready(void)
{
	long ep = vt_syscall1(__NR_epoll_create1, 0);
	for (int i = 0; i < NREADY; i++) {
		long efd = vt_syscall2(__NR_eventfd2, 1, 0);
		struct epoll_event ev = {EPOLLIN, (unsigned long long)i};
		if (efd < 0 || vt_syscall4(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, efd, &ev)) {
			bench_fail("epoll_wait_64_ready", "set-up failed");
			return;
		}
	}
	static struct epoll_event out[NREADY];
	for (int i = 0; i < WAITS / 16; i++)
		(void)vt_syscall4(__NR_epoll_wait, ep, out, NREADY, 0);
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < WAITS; i++) {
		if (vt_syscall4(__NR_epoll_wait, ep, out, NREADY, 0) != NREADY) {
			bench_fail("epoll_wait_64_ready", "not all ready");
			return;
		}
	}
	bench_report("epoll_wait_64_ready", bench_tsc() - t0, 0, WAITS);
}

int main(void)
{
	wake_uncontended();
	wake_round_trip();
	epoll_many_ready();
	bench_done();
}
