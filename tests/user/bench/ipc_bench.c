// System V IPC benchmarks: a message send and receive round trip between
// two processes (each side sleeps in msgrcv until the other's message
// arrives), and an uncontended semaphore up and down.
#include "bench.h"
#include "vorix/ipc_abi.h"

#define ROUNDS 2000
#define SEMOPS 20000

// The kernel expects the type first and the payload after it. Sizes passed to msgsnd and msgrcv
// count text alone, 16 bytes, without mtype.
struct msg {
	long mtype;
	char text[16];
};

static void msg_round_trip(void)
{
	long q = vt_syscall2(__NR_msgget, IPC_PRIVATE, 0600);
	if (q < 0) {
		bench_fail("msg_round_trip", "msgget failed");
		return;
	}
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct msg m;
		// One queue carries both directions: type 1 is the request, type 2 the answer. Receiving
		// by type keeps a process from taking back its own message. The count must equal the
		// parent's, 2000 + 125.
		for (int i = 0; i < ROUNDS + ROUNDS / 16; i++) {
			if (vt_syscall6(__NR_msgrcv, q, (long)&m, sizeof(m.text), 1, 0, 0) < 0)
				break;
			m.mtype = 2;
			vt_syscall4(__NR_msgsnd, q, &m, sizeof(m.text), 0);
		}
		for (;;)
			(void)vt_syscall1(__NR_exit_group, 0);
	}
	struct msg m = {1, "ping"};
	unsigned long t0 = 0;
	for (int i = 0; i < ROUNDS + ROUNDS / 16; i++) {
		// The first 125 rounds are warm-up; the clock covers the remaining 2000.
		if (i == ROUNDS / 16)
			t0 = bench_tsc();
		// Set again each round, because the receive below leaves 2 in the same buffer.
		m.mtype = 1;
		vt_syscall4(__NR_msgsnd, q, &m, sizeof(m.text), 0);
		vt_syscall6(__NR_msgrcv, q, (long)&m, sizeof(m.text), 2, 0, 0);
	}
	unsigned long total = bench_tsc() - t0;
	int status = -1;
	int ok = vt_syscall4(__NR_wait4, pid, &status, 0, 0) == pid && status == 0;
	// Removed only after the child is reaped, since it may still be using the queue, and on
	// failure too, because a queue outlives its processes.
	vt_syscall3(__NR_msgctl, q, IPC_RMID, 0);
	if (!ok) {
		bench_fail("msg_round_trip", "child failed");
		return;
	}
	bench_report("msg_round_trip", total, 0, ROUNDS);
}

static void semop_up_down(void)
{
	long s = vt_syscall3(__NR_semget, IPC_PRIVATE, 1, 0600);
	if (s < 0) {
		bench_fail("semop_up_down", "semget failed");
		return;
	}
	// Up goes first, so the down that follows finds a count to take and does not sleep. One
	// reported op is the pair, two system calls.
	struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
	for (int i = 0; i < SEMOPS / 16; i++) {
		vt_syscall3(__NR_semop, s, &up, 1);
		vt_syscall3(__NR_semop, s, &down, 1);
	}
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < SEMOPS; i++) {
		vt_syscall3(__NR_semop, s, &up, 1);
		vt_syscall3(__NR_semop, s, &down, 1);
	}
	unsigned long total = bench_tsc() - t0;
	vt_syscall4(__NR_semctl, s, 0, IPC_RMID, 0);
	bench_report("semop_up_down", total, 0, SEMOPS);
}

int main(void)
{
	msg_round_trip();
	semop_up_down();
	bench_done();
}
