// System V semaphores and messages under churn on several processors:
// workers operate (with undo, timeouts and no-wait flags), sleep, are
// interrupted by signals and exit mid-flight, while the parent changes
// values and limits and removes and remakes the objects under the same
// key. Every call must answer one of the errors its state allows, every
// message must arrive whole, and once everything is gone the namespace's
// totals must be back to zero. A waker's hand-over to a sleeper that
// woke on its own (a signal, a timeout) is what this shakes out: a sleeper
// that returns before the final status or message is stored answers a
// value no call has, or reads a record already gone. Numbers come from
// the kernel's headers.
#include <string.h>

#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define STR_(x) #x
#define STR(x) STR_(x)
#define WORKERS 6
#define SEM_KEY 0x7101
#define MSG_KEY 0x7102
#define NSEMS 4

void ipcstress_restorer(void);
__asm__(".text\n.globl ipcstress_restorer\nipcstress_restorer:\n\tmov $" STR(__NR_rt_sigreturn) ", %eax\n\tsyscall\n\thlt\n");
static void on_signal(int sig) { (void)sig; }

struct vt_ts {
	long sec, nsec;
};

static volatile int *stop;

static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static unsigned long rnd_state;
static unsigned rnd(void)
{
	rnd_state = rnd_state * 6364136223846793005UL + 1442695040888963407UL;
	return (unsigned)(rnd_state >> 33);
}

static void catch_usr1(void)
{
	struct k_sigaction ka = {on_signal, SA_RESTORER, ipcstress_restorer, 0};
	vt_syscall4(__NR_rt_sigaction, SIGUSR1, &ka, 0, 8);
}

static void nap(long ns)
{
	struct vt_ts t = {0, ns};
	vt_syscall2(__NR_nanosleep, &t, 0);
}

// One semaphore worker; exits with the number of answers no state allows.
static int sem_worker(int w)
{
	int bad = 0;
	rnd_state = 0x9e3779b97f4a7c15UL * (unsigned long)(w + 1);
	for (unsigned n = 0; !*stop; n++) {
		long id = vt_syscall3(__NR_semget, SEM_KEY, NSEMS, 0);
		if (id < 0) {
			if (id != -ENOENT) {
				vt_printf("worker %d: get %ld\n", w, id);
				bad++;
			}
			vt_syscall0(__NR_sched_yield);
			continue;
		}
		struct sembuf ops[3];
		int nops = 1 + (int)(rnd() % 3);
		for (int i = 0; i < nops; i++) {
			ops[i].sem_num = (unsigned short)(rnd() % NSEMS);
			ops[i].sem_op = (short)((int)(rnd() % 5) - 2);
			ops[i].sem_flg = (short)(((rnd() & 1) ? SEM_UNDO : 0) | ((rnd() % 4) == 0 ? IPC_NOWAIT : 0));
		}
		long r;
		if (rnd() & 1) {
			struct vt_ts t = {0, 1000000 + (long)(rnd() % 4000000)};
			r = vt_syscall4(__NR_semtimedop, id, ops, nops, &t);
		} else {
			r = vt_syscall3(__NR_semop, id, ops, nops);
		}
		if (r && r != -EAGAIN && r != -EINTR && r != -EIDRM && r != -EINVAL && r != -ERANGE) {
			vt_printf("sem worker %d: semop %ld\n", w, r);
			bad++;
		}
		// Leaving the undo list applies it on the spot.
		if ((n % 23) == 0)
			vt_syscall1(__NR_unshare, 0x00040000 /* CLONE_SYSVSEM */);
		// A short-lived child whose undo meets the parent's removals.
		if ((n % 16) == 0) {
			long c = vt_syscall0(__NR_fork);
			if (!c) {
				struct sembuf d = {(unsigned short)(rnd() % NSEMS), 1, SEM_UNDO};
				vt_syscall3(__NR_semop, id, &d, 1);
				sys_exit(0);
			}
			long code = -1;
			int st;
			while (c > 0 && (code = vt_syscall4(__NR_wait4, c, &st, 0, 0)) == -EINTR)
				;
			if (c > 0 && (code != c || st)) {
				vt_printf("sem worker %d: child %ld status %x\n", w, code, st);
				bad++;
			}
		}
	}
	return bad > 250 ? 250 : bad;
}

struct msgbuf_t {
	long mtype;
	unsigned char mtext[6000];
};

static int msg_worker(int w)
{
	static struct msgbuf_t m;
	int bad = 0;
	rnd_state = 0x2545f4914f6cdd1dUL * (unsigned long)(w + 1);
	for (unsigned n = 0; !*stop; n++) {
		long id = vt_syscall2(__NR_msgget, MSG_KEY, 0);
		if (id < 0) {
			if (id != -ENOENT) {
				vt_printf("worker %d: get %ld\n", w, id);
				bad++;
			}
			vt_syscall0(__NR_sched_yield);
			continue;
		}
		long type = 1 + (long)(rnd() % 4);
		if (rnd() & 1) {
			long len = (long)(rnd() % 6000);
			m.mtype = type;
			for (long i = 0; i < len; i++)
				m.mtext[i] = (unsigned char)(type * 31 + i);
			int flg = (rnd() % 4) == 0 ? IPC_NOWAIT : 0;
			long r = vt_syscall4(__NR_msgsnd, id, &m, len, flg);
			if (r && r != -EAGAIN && r != -EINTR && r != -EIDRM && r != -EINVAL)
				bad++;
		} else {
			long sel = (long)(rnd() % 7) - 3;
			long size = (rnd() & 1) ? 6000 : (long)(rnd() % 6000);
			int flg = ((rnd() % 4) == 0 ? IPC_NOWAIT : 0) | ((rnd() & 1) ? MSG_NOERROR : 0) |
				  (sel > 0 && (rnd() & 1) ? MSG_EXCEPT : 0);
			long r = vt_syscall5(__NR_msgrcv, id, &m, size, sel, flg);
			if (r >= 0) {
				// The text is a pattern of the type alone, so a cut
				// message checks as far as it came.
				long t = m.mtype;
				int ok = t >= 1 && t <= 4 && r <= size;
				for (long i = 0; ok && i < r; i++)
					ok = m.mtext[i] == (unsigned char)(t * 31 + i);
				if (sel == 0)
					;
				else if (sel < 0)
					ok &= t <= -sel;
				else if (flg & MSG_EXCEPT)
					ok &= t != sel;
				else
					ok &= t == sel;
				if (!ok)
					bad++;
			} else if (r != -ENOMSG && r != -E2BIG && r != -EINTR && r != -EIDRM && r != -EINVAL) {
				bad++;
			}
		}
	}
	return bad > 250 ? 250 : bad;
}

static void run(const char *name, int kind)
{
	long pids[WORKERS];
	long id = kind ? vt_syscall2(__NR_msgget, MSG_KEY, IPC_CREAT | 0600)
		       : vt_syscall3(__NR_semget, SEM_KEY, NSEMS, IPC_CREAT | 0600);
	*stop = 0;
	// Inherited, so a worker is never signalled before it has the handler.
	catch_usr1();
	for (int w = 0; w < WORKERS; w++) {
		pids[w] = vt_syscall0(__NR_fork);
		if (!pids[w])
			sys_exit(kind ? msg_worker(w) : sem_worker(w));
	}
	rnd_state = 12345;
	int remakes = 0;
	for (int round = 0; round < 1500; round++) {
		nap(200000 + (long)(rnd() % 800000));
		vt_syscall2(__NR_kill, pids[rnd() % WORKERS], SIGUSR1);
		if (kind) {
			struct msqid64_ds ds;
			if (vt_syscall3(__NR_msgctl, id, IPC_STAT, &ds) == 0) {
				ds.msg_qbytes = (rnd() & 1) ? 100 : 16384;
				vt_syscall3(__NR_msgctl, id, IPC_SET, &ds);
			}
		} else {
			unsigned short all[NSEMS];
			for (int i = 0; i < NSEMS; i++)
				all[i] = (unsigned short)(rnd() % 3);
			if (rnd() & 1)
				vt_syscall4(__NR_semctl, id, 0, SETALL, (long)all);
			else
				vt_syscall4(__NR_semctl, id, rnd() % NSEMS, SETVAL, rnd() % 3);
		}
		if ((round % 25) == 24) {
			if (kind) {
				vt_syscall3(__NR_msgctl, id, IPC_RMID, 0);
				id = vt_syscall2(__NR_msgget, MSG_KEY, IPC_CREAT | 0600);
			} else {
				vt_syscall4(__NR_semctl, id, 0, IPC_RMID, 0);
				id = vt_syscall3(__NR_semget, SEM_KEY, NSEMS, IPC_CREAT | 0600);
			}
			remakes += id >= 0;
		}
	}
	*stop = 1;
	long worst = 0;
	for (int w = 0; w < WORKERS; w++) {
		// Sleepers leave with the removal; the loop makes sure each did.
		long code;
		for (;;) {
			if (kind)
				vt_syscall3(__NR_msgctl, id, IPC_RMID, 0);
			else
				vt_syscall4(__NR_semctl, id, 0, IPC_RMID, 0);
			int st;
			if (vt_syscall4(__NR_wait4, pids[w], &st, 1 /* WNOHANG */, 0) == pids[w]) {
				code = (st & 0x7f) ? 100 + (st & 0x7f) : (st >> 8) & 0xff;
				break;
			}
			nap(1000000);
		}
		if (code > worst)
			worst = code;
	}
	long left;
	if (kind) {
		struct msginfo info;
		left = vt_syscall3(__NR_msgctl, 0, MSG_INFO, &info);
		vt_result(name, worst == 0 && remakes == 60 && info.msgpool == 0 && info.msgmap == 0 && info.msgtql == 0,
			  "worst %ld remakes %d queues %d messages %d bytes %d max %ld", worst, remakes, info.msgpool,
			  info.msgmap, info.msgtql, left);
	} else {
		struct seminfo info;
		left = vt_syscall4(__NR_semctl, 0, 0, SEM_INFO, (long)&info);
		vt_result(name, worst == 0 && remakes == 60 && info.semusz == 0 && info.semaem == 0,
			  "worst %ld remakes %d arrays %d sems %d max %ld", worst, remakes, info.semusz, info.semaem, left);
	}
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	stop = (volatile int *)vt_syscall6(__NR_mmap, 0, 4096, 3, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
	run("sem_churn", 0);
	run("msg_churn", 1);
	vt_end();
}
