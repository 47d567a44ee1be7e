// System V IPC wake-ups and room: a process blocked in semop wakes when
// the undo of an exiting holder or a sleeper completed after it gives it
// what it waits for, waits for zero are tried before altering sleepers, a
// signal ends every kind of sleep with EINTR even under SA_RESTART,
// raising a full queue's limit wakes its sender, sleepers are served in
// the order they came, and a queue of the default size takes two
// messages of the largest size.
// Numbers and layouts come from the kernel's headers.

#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define WNOHANG 1
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define STR_(x) #x
#define STR(x) STR_(x)

void ipcwake_restorer(void);
__asm__(".text\n.globl ipcwake_restorer\nipcwake_restorer:\n\tmov $" STR(__NR_rt_sigreturn) ", %eax\n\tsyscall\n\thlt\n");
static void on_signal(int sig) { (void)sig; }

static long semget_(int key, int n, int flg) { return vt_syscall3(__NR_semget, key, n, flg); }
static long semop_(long id, struct sembuf *s, long n) { return vt_syscall3(__NR_semop, id, s, n); }
static long semctl_(long id, int num, int cmd, long arg) { return vt_syscall4(__NR_semctl, id, num, cmd, arg); }

static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}

// The child's exit code once it has ended, or -1 when it is still
// running after many chances (it is then killed).
static long reaped_code(long pid)
{
	int st = 0;
	for (int i = 0; i < 100000; i++) {
		if (vt_syscall4(__NR_wait4, pid, &st, WNOHANG, 0) == pid)
			return (st & 0x7f) ? -(st & 0x7f) : (st >> 8) & 0xff;
		vt_syscall0(__NR_sched_yield);
	}
	vt_syscall2(__NR_kill, pid, SIGKILL);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	return -1;
}

// A holder changes the value with SEM_UNDO; a waiter blocks on the
// result; the holder's end (exit or SIGKILL) undoes the change, which is
// what the waiter waits for.
static void sem_undo_wakes(void)
{
	static const struct {
		const char *name;
		int start, hold, wait, kill;
	} cases[] = {
		{"sem_undo_exit_wakes_decrement", 1, -1, -1, 0},
		{"sem_undo_kill_wakes_decrement", 1, -1, -1, 1},
		{"sem_undo_exit_wakes_wait_for_zero", 0, 1, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long id = semget_(IPC_PRIVATE, 1, 0600);
		semctl_(id, 0, SETVAL, cases[i].start);
		int held[2], go[2];
		vt_syscall1(__NR_pipe, held);
		vt_syscall1(__NR_pipe, go);
		long holder = vt_syscall0(__NR_fork);
		if (!holder) {
			struct sembuf op = {0, (short)cases[i].hold, SEM_UNDO};
			long r = semop_(id, &op, 1);
			vt_syscall3(__NR_write, held[1], "x", 1);
			char c;
			vt_syscall3(__NR_read, go[0], &c, 1);
			sys_exit(r == 0 ? 0 : 1);
		}
		char c;
		vt_syscall3(__NR_read, held[0], &c, 1);
		long waiter = vt_syscall0(__NR_fork);
		if (!waiter) {
			struct sembuf op = {0, (short)cases[i].wait, 0};
			sys_exit(semop_(id, &op, 1) == 0 ? 0 : 1);
		}
		int slept = vt_wait_sleeping(waiter);
		if (cases[i].kill)
			vt_syscall2(__NR_kill, holder, SIGKILL);
		else
			vt_syscall3(__NR_write, go[1], "x", 1);
		long hcode = reaped_code(holder);
		long wcode = reaped_code(waiter);
		long val = semctl_(id, 0, GETVAL, 0);
		vt_result(cases[i].name,
			  slept && hcode == (cases[i].kill ? -SIGKILL : 0) && wcode == 0 &&
				  val == cases[i].start + cases[i].wait,
			  "slept %d holder %ld waiter %ld value %ld", slept, hcode, wcode, val);
		semctl_(id, 0, IPC_RMID, 0);
		for (int k = 0; k < 2; k++) {
			vt_syscall1(__NR_close, held[k]);
			vt_syscall1(__NR_close, go[k]);
		}
	}
}

// The default room (msgmnb, 16384 bytes) holds two messages of msgmax
// (8192) exactly; a third byte does not fit.
static void msg_room(void)
{
	static struct {
		long mtype;
		char mtext[8192];
	} mb;
	long id = vt_syscall2(__NR_msgget, IPC_PRIVATE, 0600);
	mb.mtype = 1;
	vt_expect_ret("msg_first_full_size", vt_syscall4(__NR_msgsnd, id, &mb, 8192, IPC_NOWAIT), 0);
	vt_expect_ret("msg_second_fills_room", vt_syscall4(__NR_msgsnd, id, &mb, 8192, IPC_NOWAIT), 0);
	vt_expect_ret("msg_no_room_left", vt_syscall4(__NR_msgsnd, id, &mb, 1, IPC_NOWAIT), -EAGAIN);
	struct msqid64_ds ds;
	vt_syscall3(__NR_msgctl, id, IPC_STAT, &ds);
	vt_result("msg_room_counts", ds.msg_qnum == 2 && ds.msg_cbytes == 16384 && ds.msg_qbytes == 16384,
		  "qnum %lu cbytes %lu qbytes %lu", ds.msg_qnum, ds.msg_cbytes, ds.msg_qbytes);
	vt_syscall3(__NR_msgctl, id, IPC_RMID, 0);
}

// A completed altering sleeper can satisfy one queued before it: A waits
// to take 1 from semaphore 0, B waits to move 1 from semaphore 1 to 0;
// giving semaphore 1 completes B and then A.
static void sem_wake_rescans(void)
{
	long id = semget_(IPC_PRIVATE, 2, 0600);
	long a = vt_syscall0(__NR_fork);
	if (!a) {
		struct sembuf take = {0, -1, 0};
		sys_exit(semop_(id, &take, 1) == 0 ? 0 : 1);
	}
	int slept = vt_wait_sleeping(a);
	long b = vt_syscall0(__NR_fork);
	if (!b) {
		struct sembuf move[2] = {{1, -1, 0}, {0, 1, 0}};
		sys_exit(semop_(id, move, 2) == 0 ? 0 : 1);
	}
	slept &= vt_wait_sleeping(b);
	struct sembuf give = {1, 1, 0};
	long r = semop_(id, &give, 1);
	long bcode = reaped_code(b), acode = reaped_code(a);
	long v0 = semctl_(id, 0, GETVAL, 0), v1 = semctl_(id, 1, GETVAL, 0);
	vt_result("sem_wake_rescans_earlier_sleepers", slept && r == 0 && acode == 0 && bcode == 0 && v0 == 0 && v1 == 0,
		  "slept %d op %ld a %ld b %ld values %ld %ld", slept, r, acode, bcode, v0, v1);
	semctl_(id, 0, IPC_RMID, 0);
}

// A wait for zero is tried before the altering sleepers, whenever it
// came: B sleeps to move 1 from semaphore 1 to 0, then A to see 0 at 0
// (which holds 1). Taking 1 from semaphore 0 while giving 1 to semaphore
// 1 lets A see its zero before B's move refills it.
static void sem_zero_waiters_first(void)
{
	long id = semget_(IPC_PRIVATE, 2, 0600);
	semctl_(id, 0, SETVAL, 1);
	long b = vt_syscall0(__NR_fork);
	if (!b) {
		struct sembuf move[2] = {{1, -1, 0}, {0, 1, 0}};
		sys_exit(semop_(id, move, 2) == 0 ? 0 : 1);
	}
	int slept = vt_wait_sleeping(b);
	long a = vt_syscall0(__NR_fork);
	if (!a) {
		struct sembuf zero = {0, 0, 0};
		sys_exit(semop_(id, &zero, 1) == 0 ? 0 : 1);
	}
	slept &= vt_wait_sleeping(a);
	struct sembuf flip[2] = {{0, -1, 0}, {1, 1, 0}};
	long r = semop_(id, flip, 2);
	long acode = reaped_code(a), bcode = reaped_code(b);
	long v0 = semctl_(id, 0, GETVAL, 0), v1 = semctl_(id, 1, GETVAL, 0);
	vt_result("sem_zero_waiters_first", slept && r == 0 && acode == 0 && bcode == 0 && v0 == 1 && v1 == 0,
		  "slept %d op %ld a %ld b %ld values %ld %ld", slept, r, acode, bcode, v0, v1);
	semctl_(id, 0, IPC_RMID, 0);
}

// Sleepers are served in the order they came: of two altering semaphore
// sleepers the first is completed by the first give, and of two
// receivers asleep on one queue the first takes the first message, which
// each child reports as its exit code.
static void first_come_first_served(void)
{
	static const struct {
		const char *name;
		int msg;
	} cases[] = {
		{"sem_altering_sleepers_fifo", 0},
		{"msg_receivers_fifo", 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long id = cases[i].msg ? vt_syscall2(__NR_msgget, IPC_PRIVATE, 0600) : semget_(IPC_PRIVATE, 1, 0600);
		long kids[2];
		int slept = 1;
		for (int k = 0; k < 2; k++) {
			kids[k] = vt_syscall0(__NR_fork);
			if (!kids[k]) {
				struct {
					long mtype;
					char mtext[8];
				} m;
				struct sembuf take = {0, -1, 0};
				if (cases[i].msg)
					sys_exit(vt_syscall5(__NR_msgrcv, id, &m, 8, 0, 0) == 1 ? m.mtext[0] : 99);
				sys_exit(semop_(id, &take, 1) == 0 ? 0 : 99);
			}
			slept &= vt_wait_sleeping(kids[k]);
		}
		long first, second_asleep, second;
		if (cases[i].msg) {
			struct {
				long mtype;
				char mtext[8];
			} m = {1, "a"};
			vt_syscall4(__NR_msgsnd, id, &m, 1, 0);
			first = reaped_code(kids[0]);
			second_asleep = vt_wait_sleeping(kids[1]);
			m.mtext[0] = 'b';
			vt_syscall4(__NR_msgsnd, id, &m, 1, 0);
			second = reaped_code(kids[1]);
			vt_result(cases[i].name, slept && first == 'a' && second_asleep && second == 'b',
				  "slept %d first %ld second %ld", slept, first, second);
			vt_syscall3(__NR_msgctl, id, IPC_RMID, 0);
		} else {
			struct sembuf give = {0, 1, 0};
			semop_(id, &give, 1);
			first = reaped_code(kids[0]);
			second_asleep = vt_wait_sleeping(kids[1]);
			semop_(id, &give, 1);
			second = reaped_code(kids[1]);
			vt_result(cases[i].name, slept && first == 0 && second_asleep && second == 0,
				  "slept %d first %ld second asleep %ld then %ld", slept, first, second_asleep, second);
			semctl_(id, 0, IPC_RMID, 0);
		}
	}
}

// A signal with an SA_RESTART handler ends a sleeping semop (timed or
// not), msgrcv and msgsnd with EINTR (none of them is restarted; a timed
// wait with time left is interrupted, not expired), and the sleeper leaves
// no trace on the object: no waiter is counted and a later message is
// queued rather than handed to the gone receiver.
enum { W_SEMOP, W_SEMTIMEDOP, W_MSGRCV, W_MSGSND };
static void signal_ends_sleep(void)
{
	static const struct {
		const char *name;
		int kind;
	} cases[] = {
		{"sem_signal_eintr", W_SEMOP},
		{"sem_timed_signal_eintr", W_SEMTIMEDOP},
		{"msgrcv_signal_eintr", W_MSGRCV},
		{"msgsnd_signal_eintr", W_MSGSND},
	};
	static struct {
		long mtype;
		char mtext[16];
	} m = {1, "0123456789"};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long s = semget_(IPC_PRIVATE, 1, 0600), q = vt_syscall2(__NR_msgget, IPC_PRIVATE, 0600);
		struct msqid64_ds ds;
		vt_syscall3(__NR_msgctl, q, IPC_STAT, &ds);
		ds.msg_qbytes = 10;
		vt_syscall3(__NR_msgctl, q, IPC_SET, &ds);
		if (cases[i].kind == W_MSGSND)
			vt_syscall4(__NR_msgsnd, q, &m, 10, IPC_NOWAIT);
		long child = vt_syscall0(__NR_fork);
		if (!child) {
			struct k_sigaction ka = {on_signal, SA_RESTART | SA_RESTORER, ipcwake_restorer, 0};
			vt_syscall4(__NR_rt_sigaction, SIGUSR1, &ka, 0, 8);
			struct sembuf down = {0, -1, 0};
			struct {
				long sec, nsec;
			} hour = {3600, 0};
			long r = cases[i].kind == W_SEMOP        ? semop_(s, &down, 1)
				 : cases[i].kind == W_SEMTIMEDOP ? vt_syscall4(__NR_semtimedop, s, &down, 1, &hour)
				 : cases[i].kind == W_MSGRCV     ? vt_syscall5(__NR_msgrcv, q, &m, 16, 0, 0)
								 : vt_syscall4(__NR_msgsnd, q, &m, 5, 0);
			sys_exit(r < 0 ? (int)-r : 100);
		}
		int slept = vt_wait_sleeping(child);
		vt_syscall2(__NR_kill, child, SIGUSR1);
		long code = reaped_code(child);
		long ncnt = semctl_(s, 0, GETNCNT, 0);
		if (cases[i].kind == W_MSGSND)
			vt_syscall5(__NR_msgrcv, q, &m, 16, 0, IPC_NOWAIT);
		long sent = vt_syscall4(__NR_msgsnd, q, &m, 3, IPC_NOWAIT);
		vt_syscall3(__NR_msgctl, q, IPC_STAT, &ds);
		vt_result(cases[i].name, slept && code == EINTR && ncnt == 0 && sent == 0 && ds.msg_qnum == 1,
			  "slept %d code %ld ncnt %ld sent %ld qnum %lu", slept, code, ncnt, sent, ds.msg_qnum);
		semctl_(s, 0, IPC_RMID, 0);
		vt_syscall3(__NR_msgctl, q, IPC_RMID, 0);
	}
}

// Raising the byte limit of a full queue wakes the sender waiting for room.
static void msg_set_wakes_sender(void)
{
	static struct {
		long mtype;
		char mtext[16];
	} m = {1, "0123456789"};
	long q = vt_syscall2(__NR_msgget, IPC_PRIVATE, 0600);
	struct msqid64_ds ds;
	vt_syscall3(__NR_msgctl, q, IPC_STAT, &ds);
	ds.msg_qbytes = 10;
	vt_syscall3(__NR_msgctl, q, IPC_SET, &ds);
	vt_syscall4(__NR_msgsnd, q, &m, 10, IPC_NOWAIT);
	long child = vt_syscall0(__NR_fork);
	if (!child)
		sys_exit(vt_syscall4(__NR_msgsnd, q, &m, 5, 0) == 0 ? 0 : 1);
	int slept = vt_wait_sleeping(child);
	ds.msg_qbytes = 100;
	long set = vt_syscall3(__NR_msgctl, q, IPC_SET, &ds);
	long code = reaped_code(child);
	vt_syscall3(__NR_msgctl, q, IPC_STAT, &ds);
	vt_result("msg_set_qbytes_wakes_sender", slept && set == 0 && code == 0 && ds.msg_qnum == 2,
		  "slept %d set %ld code %ld qnum %lu", slept, set, code, ds.msg_qnum);
	vt_syscall3(__NR_msgctl, q, IPC_RMID, 0);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sem_undo_wakes();
	sem_wake_rescans();
	sem_zero_waiters_first();
	first_come_first_served();
	signal_ends_sleep();
	msg_set_wakes_sender();
	msg_room();
	vt_end();
}
