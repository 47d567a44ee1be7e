// System V IPC from user space: message queues, semaphore arrays and
// shared memory with their limits and errors, the owner/group/other/root
// permission matrix of every call, semaphore undo of a killed process,
// segments that outlive IPC_RMID until their last detach, the /proc and
// sysctl files, and a new IPC namespace that sees none of its parent's
// objects. Numbers and layouts come from the kernel's headers.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vorix/mman.h"
#include "vt.h"

#define SIGKILL 9
#define CLONE_SYSVSEM 0x00040000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWPID 0x20000000
#define SIGCHLD 17
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

struct vt_timespec {
	long tv_sec, tv_nsec;
};
struct msgbuf_t {
	long mtype;
	char mtext[8192 + 16];
};

static struct msgbuf_t mb;

static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long wait_status(long pid)
{
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return status;
}
static long exit_code(long pid)
{
	long st = wait_status(pid);
	return (st & 0x7f) ? -(st & 0x7f) : (st >> 8) & 0xff;
}

static long msgget_(int key, int flg) { return vt_syscall2(__NR_msgget, key, flg); }
static long msgsnd_(long id, void *p, long sz, int flg) { return vt_syscall4(__NR_msgsnd, id, p, sz, flg); }
static long msgrcv_(long id, void *p, long sz, long typ, int flg) { return vt_syscall5(__NR_msgrcv, id, p, sz, typ, flg); }
static long msgctl_(long id, int cmd, void *buf) { return vt_syscall3(__NR_msgctl, id, cmd, buf); }
static long semget_(int key, int n, int flg) { return vt_syscall3(__NR_semget, key, n, flg); }
static long semop_(long id, struct sembuf *s, long n) { return vt_syscall3(__NR_semop, id, s, n); }
static long semtimedop_(long id, struct sembuf *s, long n, struct vt_timespec *t)
{
	return vt_syscall4(__NR_semtimedop, id, s, n, t);
}
static long semctl_(long id, int num, int cmd, long arg) { return vt_syscall4(__NR_semctl, id, num, cmd, arg); }
static long shmget_(int key, long size, int flg) { return vt_syscall3(__NR_shmget, key, size, flg); }
static long shmat_(long id, long addr, int flg) { return vt_syscall3(__NR_shmat, id, addr, flg); }
static long shmdt_(long addr) { return vt_syscall1(__NR_shmdt, addr); }
static long shmctl_(long id, int cmd, void *buf) { return vt_syscall3(__NR_shmctl, id, cmd, buf); }
static long mmap_(long addr, long len, int prot, int flags)
{
	return vt_syscall6(__NR_mmap, addr, len, prot, flags, -1, 0);
}
static long munmap_(long addr, long len) { return vt_syscall2(__NR_munmap, addr, len); }

static long send_text(long id, long type, const char *text, long len)
{
	mb.mtype = type;
	memcpy(mb.mtext, text, (size_t)len);
	return msgsnd_(id, &mb, len, IPC_NOWAIT);
}

static void msg_basics(void)
{
	long id = msgget_(0x1001, IPC_CREAT | 0600);
	vt_result("msg_create", id >= 0, "%ld", id);
	vt_expect_ret("msg_create_again_same_id", msgget_(0x1001, IPC_CREAT | 0600), id);
	vt_expect_ret("msg_excl_exists", msgget_(0x1001, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
	vt_expect_ret("msg_absent_enoent", msgget_(0x1002, 0600), -ENOENT);
	long p1 = msgget_(IPC_PRIVATE, 0600), p2 = msgget_(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
	vt_result("msg_private_always_new", p1 >= 0 && p2 >= 0 && p1 != p2, "%ld %ld", p1, p2);

	mb.mtype = 0;
	vt_expect_ret("msg_type_zero", msgsnd_(id, &mb, 1, IPC_NOWAIT), -EINVAL);
	mb.mtype = -3;
	vt_expect_ret("msg_type_negative", msgsnd_(id, &mb, 1, IPC_NOWAIT), -EINVAL);
	// The largest message spans three chunks; every byte comes back in place.
	static char pattern[8192];
	for (int i = 0; i < 8192; i++)
		pattern[i] = (char)(i * 7 + i / 4000);
	mb.mtype = 1;
	memcpy(mb.mtext, pattern, sizeof(pattern));
	vt_expect_ret("msg_size_msgmax_ok", msgsnd_(id, &mb, 8192, IPC_NOWAIT), 0);
	vt_expect_ret("msg_size_over_msgmax", msgsnd_(id, &mb, 8193, IPC_NOWAIT), -EINVAL);
	vt_expect_ret("msg_size_negative", msgsnd_(id, &mb, -1, IPC_NOWAIT), -EINVAL);
	vt_expect_ret("msg_rcv_size_negative", msgrcv_(id, &mb, -1, 0, IPC_NOWAIT), -EINVAL);
	memset(mb.mtext, 0, sizeof(pattern));
	long big = msgrcv_(id, &mb, 8192, 0, IPC_NOWAIT);
	vt_result("msg_rcv_big", big == 8192 && !memcmp(mb.mtext, pattern, sizeof(pattern)), "%ld", big);
	vt_expect_ret("msg_empty_nowait", msgrcv_(id, &mb, 16, 0, IPC_NOWAIT), -ENOMSG);

	// A negative selector takes the lowest type at or below it, the oldest
	// of that type, wherever it stands in the queue.
	static const struct {
		const char *name;
		long sel;
		long types[5];
		char want;	/* text of the message taken; types are sent as 'a', 'b'... */
	} lesseq[] = {
		{"msg_select_lessequal", -5, {7, 3, 5, 3}, 'b'},
		{"msg_select_lessequal_lowest_later", -5, {4, 5, 3, 2, 2}, 'd'},
		{"msg_select_lessequal_type_one", -9, {2, 1, 3, 1}, 'b'},
		{"msg_select_lessequal_none_low_enough", -2, {3, 4}, 0},
		// Its magnitude is past the largest type: every type qualifies.
		{"msg_select_lessequal_most_negative", -__LONG_MAX__ - 1, {7, 3, 5}, 'b'},
	};
	long r;
	for (unsigned i = 0; i < sizeof(lesseq) / sizeof(lesseq[0]); i++) {
		for (int k = 0; k < 5 && lesseq[i].types[k]; k++)
			send_text(id, lesseq[i].types[k], (char[]){(char)('a' + k)}, 1);
		mb.mtext[0] = 0;
		r = msgrcv_(id, &mb, 16, lesseq[i].sel, IPC_NOWAIT);
		if (lesseq[i].want)
			vt_result(lesseq[i].name, r == 1 && mb.mtext[0] == lesseq[i].want, "%ld type %ld %c", r, mb.mtype,
				  mb.mtext[0]);
		else
			vt_expect_ret(lesseq[i].name, r, -ENOMSG);
		while (msgrcv_(id, &mb, 16, 0, IPC_NOWAIT) >= 0)
			;
	}
	// EXCEPT 2 over 2,2,4 takes 4.
	send_text(id, 2, "a", 1);
	send_text(id, 2, "b", 1);
	send_text(id, 4, "c", 1);
	r = msgrcv_(id, &mb, 16, 2, IPC_NOWAIT | MSG_EXCEPT);
	vt_result("msg_select_except", r == 1 && mb.mtype == 4 && mb.mtext[0] == 'c', "%ld type %ld", r, mb.mtype);
	r = msgrcv_(id, &mb, 16, 2, IPC_NOWAIT);
	vt_result("msg_select_equal_fifo", r == 1 && mb.mtext[0] == 'a', "%ld %c", r, mb.mtext[0]);
	msgrcv_(id, &mb, 16, 0, IPC_NOWAIT);

	// Too small a buffer leaves the message queued; MSG_NOERROR truncates.
	send_text(id, 9, "0123456789abcdefghij", 20);
	vt_expect_ret("msg_e2big", msgrcv_(id, &mb, 10, 0, IPC_NOWAIT), -E2BIG);
	struct msqid64_ds ds;
	msgctl_(id, IPC_STAT, &ds);
	vt_result("msg_e2big_kept", ds.msg_qnum == 1 && ds.msg_cbytes == 20, "qnum %lu cbytes %lu", ds.msg_qnum,
		  ds.msg_cbytes);
	vt_result("msg_times_recorded", ds.msg_stime > 0 && ds.msg_rtime > 0 && ds.msg_ctime > 0, "%ld %ld %ld",
		  (long)ds.msg_stime, (long)ds.msg_rtime, (long)ds.msg_ctime);
	memset(mb.mtext, 0, 32);
	r = msgrcv_(id, &mb, 10, 0, IPC_NOWAIT | MSG_NOERROR);
	vt_result("msg_noerror_truncates", r == 10 && !memcmp(mb.mtext, "0123456789", 10) && mb.mtext[10] == 0, "%ld",
		  r);

	// A receive into a faulting buffer fails and costs no message.
	long page = mmap_(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	munmap_(page + 4096, 4096);
	send_text(id, 5, "keep-me", 7);
	send_text(id, 5, "later", 5);
	vt_expect_ret("msg_rcv_fault_type", msgrcv_(id, (void *)(page + 4096), 16, 0, IPC_NOWAIT), -EFAULT);
	vt_expect_ret("msg_rcv_fault_text", msgrcv_(id, (void *)(page + 4096 - 10), 16, 0, IPC_NOWAIT), -EFAULT);
	msgctl_(id, IPC_STAT, &ds);
	vt_result("msg_rcv_fault_kept", ds.msg_qnum == 2 && ds.msg_cbytes == 12, "qnum %lu", ds.msg_qnum);
	// ...and in its place, ahead of the one sent after it.
	r = msgrcv_(id, &mb, 16, 0, IPC_NOWAIT);
	vt_result("msg_rcv_after_fault", r == 7 && !memcmp(mb.mtext, "keep-me", 7), "%ld", r);
	msgrcv_(id, &mb, 16, 0, IPC_NOWAIT);
	vt_expect_ret("msg_snd_fault", msgsnd_(id, (void *)(page + 4096 - 8), 16, IPC_NOWAIT), -EFAULT);
	msgctl_(id, IPC_STAT, &ds);
	vt_result("msg_snd_fault_nothing_queued", ds.msg_qnum == 0, "qnum %lu", ds.msg_qnum);
	munmap_(page, 4096);

	// A byte limit of 10 takes ten empty messages, not eleven.
	ds.msg_qbytes = 10;
	vt_expect_ret("msg_set_qbytes", msgctl_(id, IPC_SET, &ds), 0);
	int n = 0;
	mb.mtype = 1;
	while (n < 20 && msgsnd_(id, &mb, 0, IPC_NOWAIT) == 0)
		n++;
	vt_result("msg_qbytes_count_limit", n == 10 && msgsnd_(id, &mb, 0, IPC_NOWAIT) == -EAGAIN, "%d", n);
	while (msgrcv_(id, &mb, 16, 0, IPC_NOWAIT) >= 0)
		;
	ds.msg_qbytes = 16384;
	msgctl_(id, IPC_SET, &ds);

	// A waiting receiver gets the message straight from the sender; removal
	// wakes a blocked receiver with EIDRM.
	long child = sys_fork();
	if (!child) {
		struct msgbuf_t m;
		long got = msgrcv_(id, &m, 64, 42, 0);
		if (got != 3 || memcmp(m.mtext, "hey", 3))
			sys_exit(1);
		got = msgrcv_(id, &m, 64, 0, 0);
		sys_exit(got == -EIDRM ? 0 : 2);
	}
	int slept = vt_wait_sleeping(child);
	send_text(id, 42, "hey", 3);
	msgctl_(id, IPC_STAT, &ds);
	int handed = ds.msg_qnum == 0;
	int slept2 = vt_wait_sleeping(child);
	vt_expect_ret("msg_rmid", msgctl_(id, IPC_RMID, 0), 0);
	long code = exit_code(child);
	vt_result("msg_handoff_and_eidrm", slept && slept2 && handed && code == 0, "slept %d handed %d code %ld", slept,
		  handed, code);
	vt_expect_ret("msg_stale_id", msgsnd_(id, &mb, 1, IPC_NOWAIT), -EINVAL);
	long id2 = msgget_(0x1001, IPC_CREAT | 0600);
	vt_result("msg_new_id_differs", id2 >= 0 && id2 != id && id2 % 32768 == id % 32768, "%ld %ld", id, id2);
	vt_expect_ret("msg_stale_seq_eidrm", msgsnd_(id, &mb, 1, IPC_NOWAIT), -EIDRM);
	vt_expect_ret("msg_stat_by_index", msgctl_(id % 32768, MSG_STAT, &ds), id2);
	struct msginfo info;
	long maxid = msgctl_(0, MSG_INFO, &info);
	vt_result("msg_info", maxid >= id2 % 32768 && info.msgpool >= 1 && info.msgmax == 8192 && info.msgmnb == 16384,
		  "max %ld pool %d", maxid, info.msgpool);
	// IPC_INFO reports the fixed pool sizes instead of what is in use.
	maxid = msgctl_(0, IPC_INFO, &info);
	vt_result("msg_ipc_info_fixed",
		  maxid >= id2 % 32768 && info.msgpool == 256 && info.msgmap == 16384 && info.msgtql == 16384 &&
			  info.msgssz == 16 && info.msgseg == 16384 && info.msgmax == 8192,
		  "max %ld pool %d map %d tql %d ssz %d seg %d", maxid, info.msgpool, info.msgmap, info.msgtql, info.msgssz,
		  info.msgseg);
	vt_expect_ret("msg_ctl_bad_cmd", msgctl_(id2, IPC_STAT | IPC_64, &ds), -EINVAL);

	// Removing a queue that holds messages gives their bytes and headers
	// back to the namespace's totals.
	struct msginfo before, held, after;
	msgctl_(0, MSG_INFO, &before);
	send_text(p1, 1, "abcde", 5);
	send_text(p1, 2, "xyz", 3);
	msgctl_(0, MSG_INFO, &held);
	msgctl_(p1, IPC_RMID, 0);
	msgctl_(0, MSG_INFO, &after);
	vt_result("msg_rmid_returns_totals",
		  held.msgtql == before.msgtql + 8 && held.msgmap == before.msgmap + 2 &&
			  after.msgtql == before.msgtql && after.msgmap == before.msgmap,
		  "bytes %d %d %d headers %d %d %d", before.msgtql, held.msgtql, after.msgtql, before.msgmap,
		  held.msgmap, after.msgmap);
	msgctl_(id2, IPC_RMID, 0);
	msgctl_(p2, IPC_RMID, 0);
}

// Sleeping receivers and senders: a receiver whose buffer is too small is
// woken with -E2BIG and passed over, the next one takes the message, which
// never reaches the queue; a sender asleep on a full queue that is
// removed fails with -EIDRM.
static void msg_waiters(void)
{
	long q = msgget_(IPC_PRIVATE, 0600);
	long small = sys_fork();
	if (!small) {
		struct msgbuf_t m;
		sys_exit(msgrcv_(q, &m, 10, 0, 0) == -E2BIG ? 0 : 1);
	}
	int slept = vt_wait_sleeping(small);
	long large = sys_fork();
	if (!large) {
		struct msgbuf_t m;
		long n = msgrcv_(q, &m, 100, 0, 0);
		sys_exit(n == 20 && m.mtype == 5 && !memcmp(m.mtext, "0123456789abcdefghij", 20) ? 0 : 1);
	}
	slept &= vt_wait_sleeping(large);
	long sent = send_text(q, 5, "0123456789abcdefghij", 20);
	long small_code = exit_code(small);
	struct msqid64_ds ds;
	msgctl_(q, IPC_STAT, &ds);
	// The hand-over is done when the send returns: removal only frees a
	// receiver that was passed over too.
	msgctl_(q, IPC_RMID, 0);
	long large_code = exit_code(large);
	vt_result("msg_small_receiver_passed_over",
		  slept && sent == 0 && small_code == 0 && large_code == 0 && ds.msg_qnum == 0 && ds.msg_cbytes == 0,
		  "slept %d sent %ld small %ld large %ld qnum %lu", slept, sent, small_code, large_code, ds.msg_qnum);

	// A receiver asleep with MSG_NOERROR takes a longer message cut to its buffer.
	q = msgget_(IPC_PRIVATE, 0600);
	long cut = sys_fork();
	if (!cut) {
		struct msgbuf_t m;
		memset(m.mtext, 0, 16);
		long n = msgrcv_(q, &m, 4, 0, MSG_NOERROR);
		sys_exit(n == 4 && !memcmp(m.mtext, "0123", 4) && !m.mtext[4] ? 0 : 1);
	}
	slept = vt_wait_sleeping(cut);
	sent = send_text(q, 5, "0123456789", 10);
	vt_result("msg_noerror_sleeper_truncates", slept && sent == 0 && exit_code(cut) == 0, "slept %d sent %ld", slept,
		  sent);
	msgctl_(q, IPC_RMID, 0);

	q = msgget_(IPC_PRIVATE, 0600);
	msgctl_(q, IPC_STAT, &ds);
	ds.msg_qbytes = 10;
	msgctl_(q, IPC_SET, &ds);
	send_text(q, 1, "0123456789", 10);
	long sender = sys_fork();
	if (!sender) {
		mb.mtype = 1;
		sys_exit(msgsnd_(q, &mb, 5, 0) == -EIDRM ? 0 : 1);
	}
	slept = vt_wait_sleeping(sender);
	msgctl_(q, IPC_RMID, 0);
	vt_result("msg_rmid_wakes_sender_eidrm", slept && exit_code(sender) == 0, "slept %d", slept);
}

static long getval(long id, int n) { return semctl_(id, n, GETVAL, 0); }

static void sem_basics(void)
{
	// IPC_INFO reports the limits and the fixed sizes (ipcs -l shows them).
	struct seminfo si;
	memset(&si, 0x55, sizeof(si));
	long smax = semctl_(0, 0, IPC_INFO, (long)&si);
	vt_result("sem_ipc_info",
		  smax >= 0 && si.semmap == 32000 && si.semmni == 128 && si.semmns == 32000 && si.semmnu == 32000 &&
			  si.semmsl == 250 && si.semopm == 32 && si.semume == 32 && si.semusz == 20 &&
			  si.semvmx == 32767 && si.semaem == 32767,
		  "max %ld map %d mni %d mns %d mnu %d msl %d opm %d ume %d usz %d vmx %d aem %d", smax, si.semmap,
		  si.semmni, si.semmns, si.semmnu, si.semmsl, si.semopm, si.semume, si.semusz, si.semvmx, si.semaem);
	vt_expect_ret("sem_nsems_over_semmsl", semget_(IPC_PRIVATE, 251, 0600), -EINVAL);
	vt_expect_ret("sem_nsems_zero_new", semget_(IPC_PRIVATE, 0, 0600), -EINVAL);
	long id = semget_(0x2001, 2, IPC_CREAT | 0600);
	vt_result("sem_create", id >= 0, "%ld", id);
	vt_expect_ret("sem_get_more_than_it_has", semget_(0x2001, 3, 0600), -EINVAL);
	vt_expect_ret("sem_get_fewer", semget_(0x2001, 1, 0600), id);
	vt_expect_ret("sem_setval_max", semctl_(id, 0, SETVAL, 32767), 0);
	vt_expect_ret("sem_setval_over", semctl_(id, 0, SETVAL, 32768), -ERANGE);
	vt_expect_ret("sem_setval_negative", semctl_(id, 0, SETVAL, -1), -ERANGE);
	struct sembuf up = {0, 1, 0};
	vt_expect_ret("sem_op_over_semvmx", semop_(id, &up, 1), -ERANGE);
	vt_expect_ret("sem_op_over_unchanged", getval(id, 0), 32767);
	semctl_(id, 0, SETVAL, 0);
	// Incrementing 0 and decrementing 1 below zero leaves 0 untouched.
	struct sembuf v[2] = {{0, 1, 0}, {1, -1, IPC_NOWAIT}};
	vt_expect_ret("sem_vector_nowait", semop_(id, v, 2), -EAGAIN);
	vt_expect_ret("sem_vector_atomic", getval(id, 0), 0);
	struct sembuf big = {5, 1, 0};
	vt_expect_ret("sem_num_out_of_range", semop_(id, &big, 1), -EFBIG);
	struct sembuf many[33];
	memset(many, 0, sizeof(many));
	vt_expect_ret("sem_too_many_ops", semop_(id, many, 33), -E2BIG);
	// The count is unsigned: one with the top bit set is far too many.
	vt_expect_ret("sem_too_many_ops_top_bit", semop_(id, many, 0x80000000L), -E2BIG);
	vt_expect_ret("sem_no_ops", semop_(id, many, 0), -EINVAL);
	struct sembuf down = {1, -1, 0};
	struct vt_timespec t = {0, 20000000};
	vt_expect_ret("sem_timedop_expires", semtimedop_(id, &down, 1, &t), -EAGAIN);
	static const struct {
		const char *name;
		struct vt_timespec t;
	} bad[] = {
		{"sem_timedop_ns_too_big", {0, 1000000000}},
		{"sem_timedop_negative_ns", {0, -1}},
		{"sem_timedop_negative_sec", {-1, 0}},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		vt_expect_ret(bad[i].name, semtimedop_(id, &down, 1, (struct vt_timespec *)&bad[i].t), -EINVAL);
	unsigned short all[2] = {3, 4}, got[2] = {0, 0};
	vt_expect_ret("sem_setall", semctl_(id, 0, SETALL, (long)all), 0);
	vt_result("sem_getall", semctl_(id, 0, GETALL, (long)got) == 0 && got[0] == 3 && got[1] == 4, "%u %u", got[0],
		  got[1]);
	unsigned short huge[2] = {1, 40000};
	vt_expect_ret("sem_setall_range", semctl_(id, 0, SETALL, (long)huge), -ERANGE);
	vt_expect_ret("sem_setall_range_unchanged", getval(id, 1), 4);

	// An adjustment past -32768 is out of range like a value past 32767,
	// and the whole vector is left undone.
	long u = semget_(IPC_PRIVATE, 2, 0600);
	struct sembuf fill = {0, 32767, SEM_UNDO}, drain = {0, -32767, 0};
	long filled = semop_(u, &fill, 1), drained = semop_(u, &drain, 1);
	struct sembuf past[2] = {{1, 1, 0}, {0, 2, SEM_UNDO}};
	long pr = semop_(u, past, 2);
	vt_result("sem_undo_adjustment_range", filled == 0 && drained == 0 && pr == -ERANGE && getval(u, 0) == 0 &&
							 getval(u, 1) == 0,
		  "fill %ld drain %ld op %ld vals %ld %ld", filled, drained, pr, getval(u, 0), getval(u, 1));
	// Two raises of one semaphore in one vector: each fits the
	// adjustment's range, their sum does not.
	struct sembuf twice[2] = {{0, 1, SEM_UNDO}, {0, 1, SEM_UNDO}};
	long tw = semop_(u, twice, 2);
	vt_result("sem_undo_adjustment_range_summed", tw == -ERANGE && getval(u, 0) == 0, "op %ld val %ld", tw,
		  getval(u, 0));
	struct sembuf within = {0, 1, SEM_UNDO};
	vt_expect_ret("sem_undo_adjustment_edge", semop_(u, &within, 1), 0);
	semctl_(u, 0, IPC_RMID, 0);

	// Only a vector that was applied records the operation time.
	struct semid64_ds sds;
	semctl_(id, 0, IPC_STAT, (long)&sds);
	long otime0 = (long)sds.sem_otime, ctime0 = (long)sds.sem_ctime;

	// A blocked decrement counts in GETNCNT and wakes when satisfied; an
	// IPC_NOWAIT operation of the sleeping vector counts in neither GETNCNT
	// nor GETZCNT.
	semctl_(id, 1, SETVAL, 0);
	semctl_(id, 0, SETVAL, 1);
	long child = sys_fork();
	if (!child) {
		struct sembuf d2[4] = {{1, -1, 0}, {1, -1, 0}, {0, -1, IPC_NOWAIT}, {0, 0, IPC_NOWAIT}};
		sys_exit(semop_(id, d2, 4) == 0 ? 0 : 1);
	}
	int slept = vt_wait_sleeping(child);
	long ncnt1 = semctl_(id, 1, GETNCNT, 0), ncnt0 = semctl_(id, 0, GETNCNT, 0), zcnt0 = semctl_(id, 0, GETZCNT, 0);
	vt_result("sem_ncnt_counts_each_op", slept && ncnt1 == 2 && ncnt0 == 0 && zcnt0 == 0, "slept %d ncnt %ld %ld zcnt %ld",
		  slept, ncnt1, ncnt0, zcnt0);
	struct sembuf up2 = {1, 2, 0};
	semop_(id, &up2, 1);
	vt_result("sem_waiter_woken", exit_code(child) == 0 && getval(id, 1) == 0 && getval(id, 0) == 0, "val %ld %ld",
		  getval(id, 0), getval(id, 1));
	semctl_(id, 0, IPC_STAT, (long)&sds);
	vt_result("sem_times_recorded", otime0 == 0 && ctime0 > 0 && sds.sem_otime > 0, "otime %ld then %ld ctime %ld",
		  otime0, (long)sds.sem_otime, ctime0);

	// A wait for zero counts in GETZCNT and wakes when SETVAL reaches 0.
	semctl_(id, 0, SETVAL, 1);
	child = sys_fork();
	if (!child) {
		struct sembuf z = {0, 0, 0};
		sys_exit(semop_(id, &z, 1) == 0 ? 0 : 1);
	}
	slept = vt_wait_sleeping(child);
	long zcnt = semctl_(id, 0, GETZCNT, 0), zncnt = semctl_(id, 0, GETNCNT, 0);
	semctl_(id, 0, SETVAL, 0);
	long zcode = exit_code(child);
	vt_result("sem_zcnt_and_setval_wakes", slept && zcnt == 1 && zncnt == 0 && zcode == 0, "slept %d zcnt %ld ncnt %ld code %ld",
		  slept, zcnt, zncnt, zcode);
	// SETALL wakes a sleeper it satisfies.
	child = sys_fork();
	if (!child)
		sys_exit(semop_(id, &down, 1) == 0 ? 0 : 1);
	slept = vt_wait_sleeping(child);
	unsigned short give[2] = {0, 1};
	long sa = semctl_(id, 0, SETALL, (long)give);
	long sacode = exit_code(child);
	vt_result("sem_setall_wakes", slept && sa == 0 && sacode == 0 && getval(id, 1) == 0, "slept %d setall %ld code %ld",
		  slept, sa, sacode);

	// Removal wakes a sleeper with EIDRM.
	child = sys_fork();
	if (!child)
		sys_exit(semop_(id, &down, 1) == -EIDRM ? 0 : 1);
	slept = vt_wait_sleeping(child);
	vt_expect_ret("sem_rmid", semctl_(id, 0, IPC_RMID, 0), 0);
	vt_result("sem_rmid_wakes_eidrm", slept && exit_code(child) == 0, "slept %d", slept);
	vt_expect_ret("sem_ctl_bad_cmd", semctl_(id, 0, 20, 0), -EINVAL);

	// SEM_INFO counts the semaphores in use; a removal takes its own off.
	struct seminfo before, held, after;
	semctl_(0, 0, SEM_INFO, (long)&before);
	long three = semget_(IPC_PRIVATE, 3, 0600);
	semctl_(0, 0, SEM_INFO, (long)&held);
	semctl_(three, 0, IPC_RMID, 0);
	semctl_(0, 0, SEM_INFO, (long)&after);
	vt_result("sem_info_counts_removal", three >= 0 && held.semaem == before.semaem + 3 && after.semaem == before.semaem,
		  "%d %d %d", before.semaem, held.semaem, after.semaem);
}

// The undo of a killed process: a decrement of 5 is given back; a SETVAL
// meanwhile clears the adjustment; the exit clamps at 0 and 32767.
// Past the sizes kept on the stack: 600 semaphores set and read in one
// call and a vector of 80 operations with undo, in an array big enough to
// be allocated by pages.
static void sem_large(void)
{
	char limits[64] = "250\t32000\t32\t128\n";
	vt_read_file("/proc/sys/kernel/sem", limits, sizeof(limits));
	vt_write_file("/proc/sys/kernel/sem", "600 32000 100 128\n");
	static unsigned short vals[600], back[600];
	static struct sembuf ops[80];
	long id = semget_(IPC_PRIVATE, 600, 0600);
	for (int i = 0; i < 600; i++)
		vals[i] = (unsigned short)(i * 7);
	long set = semctl_(id, 0, SETALL, (long)vals);
	long got = semctl_(id, 0, GETALL, (long)back);
	int same = !memcmp(vals, back, sizeof(vals));
	for (int i = 0; i < 80; i++)
		ops[i] = (struct sembuf){(unsigned short)(i + 1), -1, SEM_UNDO};
	long op = semop_(id, ops, 80);
	long v80 = getval(id, 80), v81 = getval(id, 81);
	// Limits raised past what one block can hold: a count whose size
	// passes the int range is refused, not wrapped to a small block.
	vt_write_file("/proc/sys/kernel/sem", "536870913 2000000000 100 128\n");
	long wrap = semget_(IPC_PRIVATE, 536870913, 0600);
	vt_write_file("/proc/sys/kernel/sem", limits);
	if (wrap >= 0)
		semctl_(wrap, 0, IPC_RMID, 0);
	vt_expect_ret("sem_count_past_block_size", wrap, -ENOMEM);
	vt_result("sem_large_array", id >= 0 && set == 0 && got == 0 && same && op == 0 && v80 == 559 && v81 == 567,
		  "id %ld set %ld get %ld same %d op %ld v80 %ld v81 %ld", id, set, got, same, op, v80, v81);
	vt_expect_ret("sem_large_rmid", semctl_(id, 0, IPC_RMID, 0), 0);

	// Past the 65536 semaphores an operation can name: a sleeper on
	// semaphore 0 counts there and not at 65536 or 65537.
	vt_write_file("/proc/sys/kernel/sem", "65538 200000 100 128\n");
	id = semget_(IPC_PRIVATE, 65538, 0600);
	vt_write_file("/proc/sys/kernel/sem", limits);
	long child = sys_fork();
	if (!child) {
		struct sembuf down = {0, -1, 0}, zero = {1, 0, 0};
		semctl_(id, 1, SETVAL, 1);
		struct sembuf both[2] = {down, zero};
		sys_exit(semop_(id, both, 2) == -EIDRM ? 0 : 1);
	}
	int slept = vt_wait_sleeping(child);
	long n0 = semctl_(id, 0, GETNCNT, 0), n_wrap = semctl_(id, 65536, GETNCNT, 0);
	long z1 = semctl_(id, 1, GETZCNT, 0), z_wrap = semctl_(id, 65537, GETZCNT, 0);
	semctl_(id, 0, IPC_RMID, 0);
	vt_result("sem_counts_past_65536", id >= 0 && slept && n0 == 1 && n_wrap == 0 && z1 == 1 && z_wrap == 0 &&
						   exit_code(child) == 0,
		  "id %ld slept %d ncnt %ld %ld zcnt %ld %ld", id, slept, n0, n_wrap, z1, z_wrap);
}

static void *undo_down_in_thread(void *arg)
{
	struct sembuf op = {0, -1, SEM_UNDO};
	return (void *)semop_(*(long *)arg, &op, 1);
}

static void sem_undo(void)
{
	static const struct {
		const char *name;
		int start, op, setval, parent_op, want, setall;
		int child_pid;	/* GETPID after the exit: the child's, else the parent's */
	} cases[] = {
		{"sem_undo_restores", 5, -1, -1, 0, 5, 0, 1},
		{"sem_undo_cleared_by_setval", 5, -1, 0, 0, 0, 0, 0},
		{"sem_undo_cleared_by_setall", 5, -1, 0, 0, 0, 1, 1},
		// The exit's adjustment, not the parent's later operation, is the last change.
		{"sem_undo_clamps_low", 5, 3, -1, -7, 0, 0, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long id = semget_(IPC_PRIVATE, 1, 0600);
		semctl_(id, 0, SETVAL, cases[i].start);
		int p[2];
		vt_syscall1(__NR_pipe, p);
		long child = sys_fork();
		if (!child) {
			struct sembuf op = {0, (short)cases[i].op, SEM_UNDO};
			semop_(id, &op, 1);
			vt_syscall3(__NR_write, p[1], "x", 1);
			for (;;)
				vt_syscall0(__NR_pause);
		}
		char c;
		vt_syscall3(__NR_read, p[0], &c, 1);
		long during = getval(id, 0);
		unsigned short all = (unsigned short)cases[i].setval;
		if (cases[i].setval >= 0 && cases[i].setall)
			semctl_(id, 0, SETALL, (long)&all);
		else if (cases[i].setval >= 0)
			semctl_(id, 0, SETVAL, cases[i].setval);
		if (cases[i].parent_op) {
			struct sembuf pop = {0, (short)cases[i].parent_op, 0};
			semop_(id, &pop, 1);
		}
		vt_syscall2(__NR_kill, child, SIGKILL);
		long st = wait_status(child);
		long after = getval(id, 0), pid = semctl_(id, 0, GETPID, 0);
		long want_pid = cases[i].child_pid ? child : vt_syscall0(__NR_getpid);
		vt_result(cases[i].name, (st & 0x7f) == SIGKILL && during == cases[i].start + cases[i].op &&
						 after == cases[i].want && pid == want_pid,
			  "during %ld after %ld pid %ld want %ld", during, after, pid, want_pid);
		semctl_(id, 0, IPC_RMID, 0);
		vt_syscall1(__NR_close, p[0]);
		vt_syscall1(__NR_close, p[1]);
	}
	// SETVAL clears the adjustments of its own semaphore only: the exit
	// still gives back the other one's.
	{
		long id = semget_(IPC_PRIVATE, 2, 0600);
		unsigned short five[2] = {5, 5};
		semctl_(id, 0, SETALL, (long)five);
		int p[2];
		vt_syscall1(__NR_pipe, p);
		long child = sys_fork();
		if (!child) {
			struct sembuf both[2] = {{0, -1, SEM_UNDO}, {1, -2, SEM_UNDO}};
			semop_(id, both, 2);
			vt_syscall3(__NR_write, p[1], "x", 1);
			for (;;)
				vt_syscall0(__NR_pause);
		}
		char c;
		vt_syscall3(__NR_read, p[0], &c, 1);
		semctl_(id, 1, SETVAL, 1);
		vt_syscall2(__NR_kill, child, SIGKILL);
		wait_status(child);
		vt_result("sem_setval_clears_own_adjustment", getval(id, 0) == 5 && getval(id, 1) == 1, "values %ld %ld",
			  getval(id, 0), getval(id, 1));
		semctl_(id, 0, IPC_RMID, 0);
		vt_syscall1(__NR_close, p[0]);
		vt_syscall1(__NR_close, p[1]);
	}
	// High clamp: the undo of -32767 after a SETVAL of 32767 would pass it.
	long id = semget_(IPC_PRIVATE, 1, 0600);
	semctl_(id, 0, SETVAL, 32767);
	long child = sys_fork();
	if (!child) {
		struct sembuf op = {0, -32767, SEM_UNDO};
		semop_(id, &op, 1);
		struct sembuf up = {0, 100, 0};
		semop_(id, &up, 1);
		sys_exit(0);
	}
	long code = exit_code(child);
	vt_result("sem_undo_clamps_semvmx", code == 0 && getval(id, 0) == 32767, "val %ld", getval(id, 0));
	semctl_(id, 0, IPC_RMID, 0);

	// Leaving the undo list with unshare applies it there and then.
	id = semget_(IPC_PRIVATE, 1, 0600);
	semctl_(id, 0, SETVAL, 5);
	child = sys_fork();
	if (!child) {
		struct sembuf op = {0, -1, SEM_UNDO};
		semop_(id, &op, 1);
		long r = vt_syscall1(__NR_unshare, CLONE_SYSVSEM);
		sys_exit(r == 0 ? (int)getval(id, 0) : 100);
	}
	code = exit_code(child);
	vt_result("sem_undo_applied_by_unshare", code == 5 && getval(id, 0) == 5, "child saw %ld", code);
	semctl_(id, 0, IPC_RMID, 0);

	// Threads share their process's undo list: a thread's end applies
	// nothing, the process's end applies the thread's adjustment.
	id = semget_(IPC_PRIVATE, 1, 0600);
	semctl_(id, 0, SETVAL, 5);
	child = sys_fork();
	if (!child) {
		pthread_t t;
		void *ret = (void *)-1L;
		if (pthread_create(&t, 0, undo_down_in_thread, &id) || pthread_join(t, &ret) || ret)
			sys_exit(100);
		sys_exit((int)getval(id, 0));
	}
	code = exit_code(child);
	vt_result("sem_undo_shared_by_threads", code == 4 && getval(id, 0) == 5, "after thread %ld after process %ld", code,
		  getval(id, 0));
	semctl_(id, 0, IPC_RMID, 0);

	// Removing an array drops its undo records: the holder's later exit
	// adjusts nothing, not even the array made next.
	int held[2], go[2];
	vt_syscall1(__NR_pipe, held);
	vt_syscall1(__NR_pipe, go);
	id = semget_(IPC_PRIVATE, 1, 0600);
	semctl_(id, 0, SETVAL, 5);
	child = sys_fork();
	if (!child) {
		struct sembuf op = {0, -1, SEM_UNDO};
		char c;
		long r = semop_(id, &op, 1);
		vt_syscall3(__NR_write, held[1], "x", 1);
		vt_syscall3(__NR_read, go[0], &c, 1);
		sys_exit(r == 0 ? 0 : 1);
	}
	char c;
	vt_syscall3(__NR_read, held[0], &c, 1);
	long rm = semctl_(id, 0, IPC_RMID, 0);
	long next = semget_(IPC_PRIVATE, 1, 0600);
	semctl_(next, 0, SETVAL, 3);
	vt_syscall3(__NR_write, go[1], "x", 1);
	code = exit_code(child);
	vt_result("sem_rmid_drops_undo", rm == 0 && code == 0 && getval(next, 0) == 3, "rm %ld code %ld next %ld", rm, code,
		  getval(next, 0));
	semctl_(next, 0, IPC_RMID, 0);
	for (int k = 0; k < 2; k++) {
		vt_syscall1(__NR_close, held[k]);
		vt_syscall1(__NR_close, go[k]);
	}
}

// The pid an operation records (GETPID, lspid, lrpid) is the caller's
// process in the caller's own pid namespace, also from a second thread;
// only a message handed straight to a sleeping receiver records the
// receiving thread.
static void *up_from_thread(void *arg)
{
	struct sembuf up = {0, 1, 0};
	return (void *)semop_(*(long *)arg, &up, 1);
}

struct rcv_arg {
	long q, tid, got;
};
static void *rcv_in_thread(void *arg)
{
	struct rcv_arg *ra = arg;
	static struct msgbuf_t m;
	__atomic_store_n(&ra->tid, vt_syscall0(__NR_gettid), __ATOMIC_SEQ_CST);
	ra->got = msgrcv_(ra->q, &m, 16, 0, 0);
	return 0;
}

static void recorded_pids(void)
{
	static const struct {
		const char *name;
		unsigned long clone_flags;
	} cases[] = {
		{"ipc_pid_of_child", 0},
		{"ipc_pid_in_new_pid_namespace", CLONE_NEWPID},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long s = semget_(IPC_PRIVATE, 1, 0600), q = msgget_(IPC_PRIVATE, 0600);
		long child = vt_syscall5(__NR_clone, cases[i].clone_flags | SIGCHLD, 0, 0, 0, 0);
		if (!child) {
			struct sembuf up = {0, 1, 0};
			int bad = semop_(s, &up, 1) != 0;
			bad |= send_text(q, 1, "pid", 3) != 0;
			bad |= msgrcv_(q, &mb, 16, 0, 0) != 3;
			sys_exit(bad ? 255 : (int)vt_syscall0(__NR_getpid));
		}
		long own = exit_code(child);
		long want = cases[i].clone_flags ? 1 : child;
		struct msqid64_ds ds;
		memset(&ds, 0, sizeof(ds));
		msgctl_(q, IPC_STAT, &ds);
		long sempid = semctl_(s, 0, GETPID, 0);
		vt_result(cases[i].name, own == (want & 0xff) && sempid == want && ds.msg_lspid == want &&
						 ds.msg_lrpid == want,
			  "own %ld sem %ld lspid %d lrpid %d want %ld", own, sempid, ds.msg_lspid, ds.msg_lrpid, want);
		semctl_(s, 0, IPC_RMID, 0);
		msgctl_(q, IPC_RMID, 0);
	}
	long s = semget_(IPC_PRIVATE, 1, 0600);
	pthread_t t;
	void *ret = (void *)-1L;
	int made = pthread_create(&t, 0, up_from_thread, &s) == 0 && pthread_join(t, &ret) == 0;
	long sempid = semctl_(s, 0, GETPID, 0);
	vt_result("ipc_pid_of_thread_is_process", made && ret == 0 && sempid == vt_syscall0(__NR_getpid), "sem %ld",
		  sempid);
	semctl_(s, 0, IPC_RMID, 0);

	// A message handed to a sleeping receiver records that thread, not
	// its process; one found queued records the process.
	struct rcv_arg ra = {msgget_(IPC_PRIVATE, 0600), 0, 0};
	made = pthread_create(&t, 0, rcv_in_thread, &ra) == 0;
	long tid = 0;
	for (int i = 0; made && i < 100000 && !(tid = __atomic_load_n(&ra.tid, __ATOMIC_SEQ_CST)); i++)
		vt_syscall0(__NR_sched_yield);
	int slept = tid && vt_wait_sleeping(tid);
	long sent = send_text(ra.q, 1, "pid", 3);
	made = made && pthread_join(t, 0) == 0;
	struct msqid64_ds ds;
	memset(&ds, 0, sizeof(ds));
	msgctl_(ra.q, IPC_STAT, &ds);
	int handed = ds.msg_lrpid;
	send_text(ra.q, 1, "pid", 3);
	msgrcv_(ra.q, &mb, 16, 0, IPC_NOWAIT);
	msgctl_(ra.q, IPC_STAT, &ds);
	vt_result("msg_lrpid_of_handoff_is_thread",
		  made && slept && sent == 0 && ra.got == 3 && tid != vt_syscall0(__NR_getpid) && handed == tid &&
			  ds.msg_lrpid == vt_syscall0(__NR_getpid),
		  "slept %d got %ld tid %ld handed %d queued %d", slept, ra.got, tid, handed, ds.msg_lrpid);
	msgctl_(ra.q, IPC_RMID, 0);
}

static void shm_basics(void)
{
	struct shminfo64 hi;
	memset(&hi, 0x55, sizeof(hi));
	long hmax = shmctl_(0, IPC_INFO, &hi);
	vt_result("shm_ipc_info",
		  hmax >= 0 && hi.shmmax == 33554432 && hi.shmmin == 1 && hi.shmmni == 4096 && hi.shmseg == 4096 &&
			  hi.shmall == 2097152 && !hi.__unused1 && !hi.__unused4,
		  "max %ld shmmax %lu min %lu mni %lu seg %lu all %lu", hmax, hi.shmmax, hi.shmmin, hi.shmmni, hi.shmseg,
		  hi.shmall);
	vt_expect_ret("shm_size_zero", shmget_(IPC_PRIVATE, 0, 0600), -EINVAL);
	vt_expect_ret("shm_size_over_shmmax", shmget_(IPC_PRIVATE, 33554433, 0600), -EINVAL);
	// No huge-page pool in this machine: the reservation fails.
	vt_expect_ret("shm_hugetlb_no_pool", shmget_(IPC_PRIVATE, 4096, SHM_HUGETLB | 0600), -ENOMEM);
	long id = shmget_(0x3001, 1, IPC_CREAT | 0600);
	vt_result("shm_one_byte", id >= 0, "%ld", id);
	vt_expect_ret("shm_get_larger", shmget_(0x3001, 8192, 0600), -EINVAL);
	struct shm_info si;
	shmctl_(0, SHM_INFO, &si);
	vt_result("shm_info_pages", si.used_ids >= 1 && si.shm_tot >= 1, "ids %d tot %lu", si.used_ids, si.shm_tot);
	shmctl_(id, IPC_RMID, 0);

	// shmall caps the pages of all segments: with room for two more, a
	// two-page segment fits, one more byte does not until it is removed.
	char shmall[32] = "2097152\n", room[32];
	vt_read_file("/proc/sys/kernel/shmall", shmall, sizeof(shmall));
	shmctl_(0, SHM_INFO, &si);
	snprintf(room, sizeof(room), "%lu\n", si.shm_tot + 2);
	vt_write_file("/proc/sys/kernel/shmall", room);
	long two = shmget_(IPC_PRIVATE, 8192, 0600), over = shmget_(IPC_PRIVATE, 1, 0600);
	shmctl_(two, IPC_RMID, 0);
	long again = shmget_(IPC_PRIVATE, 1, 0600);
	vt_write_file("/proc/sys/kernel/shmall", shmall);
	vt_result("shm_shmall_applies", two >= 0 && over == -ENOSPC && again >= 0, "%ld %ld %ld", two, over, again);
	if (again >= 0)
		shmctl_(again, IPC_RMID, 0);

	// With shmmax raised to the top, the largest sizes need more pages
	// than shmall allows; their page count must not round up to none.
	char shmmax[32] = "33554432\n";
	vt_read_file("/proc/sys/kernel/shmmax", shmmax, sizeof(shmmax));
	vt_write_file("/proc/sys/kernel/shmmax", "18446744073709551615\n");
	long top = shmget_(IPC_PRIVATE, -1L, 0600), top_huge = shmget_(IPC_PRIVATE, -4095L, SHM_HUGETLB | 0600);
	vt_write_file("/proc/sys/kernel/shmmax", shmmax);
	if (top >= 0)
		shmctl_(top, IPC_RMID, 0);
	if (top_huge >= 0)
		shmctl_(top_huge, IPC_RMID, 0);
	vt_result("shm_top_sizes_need_pages", top == -ENOSPC && top_huge == -ENOSPC, "%ld %ld", top, top_huge);

	id = shmget_(0x3002, 10000, IPC_CREAT | 0600);
	long a = shmat_(id, 0, 0);
	vt_result("shm_attach", a > 0 && !(a & 4095), "%lx", a);
	strcpy((char *)a + 9000, "shared!");
	long b = shmat_(id, 0, SHM_RDONLY);
	vt_result("shm_second_attach_sees", b > 0 && !strcmp((char *)b + 9000, "shared!"), "%lx", b);
	// A read-only attach cannot be made writable afterwards.
	vt_expect_ret("shm_rdonly_stays_rdonly", vt_syscall3(__NR_mprotect, b, 4096, PROT_READ | PROT_WRITE), -EACCES);
	struct shmid64_ds ds;
	shmctl_(id, IPC_STAT, &ds);
	vt_result("shm_stat", ds.shm_segsz == 10000 && ds.shm_nattch == 2 && ds.shm_cpid > 0, "nattch %lu",
		  ds.shm_nattch);
	long child = sys_fork();
	if (!child) {
		struct shmid64_ds d;
		shmctl_(id, IPC_STAT, &d);
		((char *)a)[0] = 'c';
		sys_exit(d.shm_nattch == 4 ? 0 : 1);
	}
	vt_result("shm_fork_attaches", exit_code(child) == 0 && ((char *)a)[0] == 'c', "child saw other nattch");
	// An attach records its process as the last to use the segment.
	int att[2], done[2];
	vt_syscall1(__NR_pipe, att);
	vt_syscall1(__NR_pipe, done);
	child = sys_fork();
	if (!child) {
		char c;
		long ca = shmat_(id, 0, SHM_RDONLY);
		vt_syscall3(__NR_write, att[1], "x", 1);
		vt_syscall3(__NR_read, done[0], &c, 1);
		sys_exit(ca > 0 ? 0 : 1);
	}
	char c;
	vt_syscall3(__NR_read, att[0], &c, 1);
	shmctl_(id, IPC_STAT, &ds);
	int lpid = ds.shm_lpid;
	vt_syscall3(__NR_write, done[1], "x", 1);
	vt_result("shm_attach_records_pid", exit_code(child) == 0 && lpid == child, "lpid %d child %ld", lpid, child);
	for (int k = 0; k < 2; k++) {
		vt_syscall1(__NR_close, att[k]);
		vt_syscall1(__NR_close, done[k]);
	}

	vt_expect_ret("shm_attach_unaligned", shmat_(id, a + 1, 0), -EINVAL);
	vt_expect_ret("shm_attach_overlap", shmat_(id, a, 0), -EINVAL);
	vt_expect_ret("shm_remap_without_addr", shmat_(id, 0, SHM_REMAP), -EINVAL);
	long r = shmat_(id, b + 1, SHM_RND | SHM_REMAP);
	vt_result("shm_rnd_remap", r == b, "%lx want %lx", r, b);
	vt_expect_ret("shm_detach_not_attached", shmdt_(a + 4096), -EINVAL);
	vt_expect_ret("shm_detach_b", shmdt_(b), 0);
	shmctl_(id, IPC_STAT, &ds);
	vt_result("shm_times_recorded",
		  ds.shm_atime > 0 && ds.shm_dtime > 0 && ds.shm_ctime > 0 && ds.shm_lpid == vt_syscall0(__NR_getpid),
		  "atime %ld dtime %ld lpid %d", (long)ds.shm_atime, (long)ds.shm_dtime, ds.shm_lpid);
	// SHM_EXEC maps the segment executable as well.
	long x = shmat_(id, 0, SHM_EXEC);
	static char maps[16384];
	char want[32];
	vt_read_file("/proc/self/maps", maps, sizeof(maps));
	snprintf(want, sizeof(want), "%lx-", x);
	char *line = x > 0 ? strstr(maps, want) : 0;
	char *perms = line ? strchr(line, ' ') : 0;
	vt_result("shm_exec_maps_executable", perms && !strncmp(perms + 1, "rwxs", 4), "%lx", x);
	shmdt_(x);

	// Removed while attached: still usable, marked, keyless; freed at the
	// last detach.
	vt_expect_ret("shm_rmid_attached", shmctl_(id, IPC_RMID, 0), 0);
	shmctl_(id, IPC_STAT, &ds);
	vt_result("shm_rmid_marked", (ds.shm_perm.mode & SHM_DEST) && ds.shm_perm.key == 0 && ds.shm_nattch == 1,
		  "mode %o key %d", ds.shm_perm.mode, ds.shm_perm.key);
	char proc[4096];
	vt_read_file("/proc/sysvipc/shm", proc, sizeof(proc));
	vt_result("shm_proc_shows_1600", strstr(proc, " 1600 ") != 0, "%s", proc);
	// Its identifier still attaches, and the new attach counts.
	long late = shmat_(id, 0, SHM_RDONLY);
	shmctl_(id, IPC_STAT, &ds);
	vt_result("shm_rmid_attach_by_id", late > 0 && !strcmp((char *)late + 9000, "shared!") && ds.shm_nattch == 2,
		  "%ld nattch %lu", late, ds.shm_nattch);
	if (late > 0)
		shmdt_(late);
	long id2 = shmget_(0x3002, 10000, IPC_CREAT | 0600);
	vt_result("shm_old_key_new_segment", id2 >= 0 && id2 != id, "%ld", id2);
	vt_result("shm_still_usable", !strcmp((char *)a + 9000, "shared!"), "contents lost");
	vt_expect_ret("shm_last_detach", shmdt_(a), 0);
	vt_expect_ret("shm_freed_after_detach", shmctl_(id, IPC_STAT, &ds), -EINVAL);
	shmctl_(id2, IPC_RMID, 0);
	vt_expect_ret("shm_removed_unattached", shmctl_(id2, IPC_STAT, &ds), -EINVAL);
	vt_expect_ret("shm_ctl_version_flag", shmctl_(0, IPC_STAT | IPC_64, &ds), -EINVAL);

	// Locking: root may; a non-owner may not; an owner without the
	// capability and with no lock allowance may not lock but may unlock.
	long m = shmget_(IPC_PRIVATE, 8192, 0666);
	vt_expect_ret("shm_lock_root", shmctl_(m, SHM_LOCK, 0), 0);
	shmctl_(m, IPC_STAT, &ds);
	int locked = (ds.shm_perm.mode & SHM_LOCKED) != 0;
	vt_expect_ret("shm_unlock_root", shmctl_(m, SHM_UNLOCK, 0), 0);
	shmctl_(m, IPC_STAT, &ds);
	vt_result("shm_locked_flag", locked && !(ds.shm_perm.mode & SHM_LOCKED), "mode %o", ds.shm_perm.mode);
	ds.shm_perm.uid = 1000;
	shmctl_(m, IPC_SET, &ds);
	child = sys_fork();
	if (!child) {
		long rl[2] = {0, 0};
		vt_syscall2(__NR_setrlimit, 8, rl);
		vt_syscall3(__NR_setresuid, 1001, 1001, 1001);
		int bad = shmctl_(m, SHM_LOCK, 0) != -EPERM;
		sys_exit(bad);
	}
	vt_expect_ret("shm_lock_non_owner", exit_code(child), 0);
	child = sys_fork();
	if (!child) {
		long rl[2] = {0, 0};
		vt_syscall2(__NR_setrlimit, 8, rl);
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		int bad = shmctl_(m, SHM_LOCK, 0) != -EPERM || shmctl_(m, SHM_UNLOCK, 0) != 0;
		sys_exit(bad);
	}
	vt_expect_ret("shm_lock_owner_without_allowance", exit_code(child), 0);
	// An owner with an allowance locks what fits in it: one page is too
	// little for the two-page segment, two pages are enough, and the
	// unlock gives them back for the next lock.
	child = sys_fork();
	if (!child) {
		long small[2] = {4096, 8192}, fits[2] = {8192, 8192};
		vt_syscall2(__NR_setrlimit, 8, small);
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		int bad = shmctl_(m, SHM_LOCK, 0) != -ENOMEM;
		vt_syscall2(__NR_setrlimit, 8, fits);
		bad |= (shmctl_(m, SHM_LOCK, 0) != 0) << 1;
		bad |= (shmctl_(m, SHM_UNLOCK, 0) != 0) << 2;
		bad |= (shmctl_(m, SHM_LOCK, 0) != 0) << 3;
		bad |= (shmctl_(m, SHM_UNLOCK, 0) != 0) << 4;
		sys_exit(bad);
	}
	vt_expect_ret("shm_lock_owner_within_allowance", exit_code(child), 0);
	shmctl_(m, IPC_RMID, 0);
	// Removing a locked segment gives its pages back to the allowance:
	// three two-page segments in turn lock within two pages.
	child = sys_fork();
	if (!child) {
		long fits[2] = {8192, 8192};
		vt_syscall2(__NR_setrlimit, 8, fits);
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		int bad = 0;
		for (int i = 0; i < 3; i++) {
			long seg = shmget_(IPC_PRIVATE, 8192, 0600);
			bad |= (seg < 0 || shmctl_(seg, SHM_LOCK, 0) != 0) << i;
			shmctl_(seg, IPC_RMID, 0);
		}
		sys_exit(bad);
	}
	vt_expect_ret("shm_rmid_locked_gives_back_allowance", exit_code(child), 0);
}

// The start of the stack (/proc/self/stat) and the lowest address of its
// mapping (/proc/self/maps, which leaves out the guard page), or 0.
static unsigned long stack_start(unsigned long *vma_start)
{
	static char buf[16384];
	unsigned long start = 0;
	*vma_start = 0;
	vt_read_file("/proc/self/stat", buf, sizeof(buf));
	char *f = strrchr(buf, ')');
	// startstack is field 28; fields from 3 on follow the command name.
	for (int field = 2; f && field < 28; field++)
		f = strchr(f + 1, ' ');
	if (f)
		sscanf(f + 1, "%lu", &start);
	vt_read_file("/proc/self/maps", buf, sizeof(buf));
	char *line = strstr(buf, "[stack]");
	while (line && line > buf && line[-1] != '\n')
		line--;
	if (line && sscanf(line, "%lx-", vma_start) == 1)
		*vma_start -= 4096;
	return start;
}

// A fixed attach must leave five pages of room below the stack's start,
// unless it asks to replace what is there. The stack's mapping reaches
// further down than that at first, so a child trims it to two pages
// below its start, then attaches just under what is left.
static void shm_stack_room(void)
{
	const long size = 1L << 20;
	long id = shmget_(IPC_PRIVATE, size, 0600);
	long child = sys_fork();
	if (!child) {
		unsigned long lo, start = stack_start(&lo);
		unsigned long keep = (start & ~4095UL) - 2 * 4096;
		if (!start || !lo || lo >= keep || munmap_((long)lo, (long)(keep - lo)))
			sys_exit(100);
		long near = (long)(keep - (unsigned long)size - 4096);
		long far = (long)(keep - (unsigned long)size - 8 * 4096);
		int bad = shmat_(id, near, 0) != -EINVAL;
		long r = shmat_(id, far, 0);
		bad |= (r != far) << 1;
		if (r == far)
			shmdt_(far);
		r = shmat_(id, near, SHM_REMAP);
		bad |= (r != near) << 2;
		sys_exit(bad);
	}
	vt_expect_ret("shm_stack_room", exit_code(child), 0);
	shmctl_(id, IPC_RMID, 0);
}

// Detaching at the first address removes every piece of the attach: after
// its first page was unmapped, and after a protection change split it.
static void shm_detach_pieces(void)
{
	struct shmid64_ds ds;
	long id = shmget_(IPC_PRIVATE, 3 * 4096, 0600);
	long a = shmat_(id, 0, 0);
	munmap_(a, 4096);
	long first = shmdt_(a);
	shmctl_(id, IPC_STAT, &ds);
	vt_result("shm_detach_after_partial_unmap", first == 0 && ds.shm_nattch == 0 && shmdt_(a + 4096) == -EINVAL,
		  "detach %ld nattch %lu", first, ds.shm_nattch);
	a = shmat_(id, 0, 0);
	vt_syscall3(__NR_mprotect, a + 4096, 4096, PROT_READ);
	long split = shmdt_(a);
	shmctl_(id, IPC_STAT, &ds);
	vt_result("shm_detach_split_attach", split == 0 && ds.shm_nattch == 0, "detach %ld nattch %lu", split,
		  ds.shm_nattch);
	shmctl_(id, IPC_RMID, 0);
}

// As uid 1000, outside the huge-page group, allowed to lock one huge page:
// a segment of that page without reserve.
static long huge_get_as_user(void)
{
	long lim[2] = {2L << 20, 2L << 20};
	vt_syscall2(__NR_setrlimit, 8, lim);
	vt_syscall2(__NR_setgroups, 0, 0);
	vt_syscall3(__NR_setresgid, 1000, 1000, 1000);
	vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
	return shmget_(IPC_PRIVATE, 2L << 20, SHM_HUGETLB | SHM_NORESERVE | 0600);
}

// Huge-page segments without a pool: no-reserve asks for no pages even
// under the strict overcommit policy, and a get that fails for a full
// table gives the caller's lock allowance back.
static void shm_huge_accounting(void)
{
	char policy[16] = "0\n", mni[16] = "4096\n";
	vt_read_file("/proc/sys/vm/overcommit_memory", policy, sizeof(policy));
	vt_write_file("/proc/sys/vm/overcommit_memory", "2\n");
	long id = shmget_(IPC_PRIVATE, 2L << 20, SHM_HUGETLB | SHM_NORESERVE | 0600);
	vt_write_file("/proc/sys/vm/overcommit_memory", policy);
	vt_result("shm_hugetlb_noreserve_strict", id >= 0, "%ld", id);
	if (id >= 0)
		shmctl_(id, IPC_RMID, 0);

	vt_read_file("/proc/sys/kernel/shmmni", mni, sizeof(mni));
	vt_write_file("/proc/sys/kernel/shmmni", "0\n");
	long child = sys_fork();
	if (!child) {
		int bad = huge_get_as_user() != -ENOSPC;
		bad |= (shmget_(IPC_PRIVATE, 2L << 20, SHM_HUGETLB | SHM_NORESERVE | 0600) != -ENOSPC) << 1;
		sys_exit(bad);
	}
	long full = exit_code(child);
	vt_write_file("/proc/sys/kernel/shmmni", mni);
	child = sys_fork();
	if (!child) {
		long seg = huge_get_as_user();
		if (seg >= 0)
			shmctl_(seg, IPC_RMID, 0);
		sys_exit(seg < 0 ? (int)-seg : 0);
	}
	vt_expect_ret("shm_hugetlb_table_full", full, 0);
	vt_expect_ret("shm_hugetlb_full_table_gives_back_allowance", exit_code(child), 0);
}

// Owner, group member, other and root against objects of mode 0640 owned
// by 1000:1000. Each call's outcome is a bit of the child's exit code.
enum { K_MSGSND, K_MSGRCV, K_MSGSTAT, K_MSGSET, K_SEMOP, K_SEMZ, K_SETVAL, K_SEMSTAT, K_GETVAL, K_SHMRW, K_SHMRO, K_SHMRMID, K_N };
static const char *const call_names[K_N] = {"msgsnd",	     "msgrcv",	     "msgctl_stat", "msgctl_set",
					    "semop_alter",   "semop_zero",   "semctl_setval", "semctl_stat",
					    "semctl_getval", "shmat_rw",     "shmat_ro",    "shmctl_rmid"};

static int try_calls(long q, long s, long m)
{
	int ok = 0;
	struct msgbuf_t *b = &mb;
	struct msqid64_ds mds;
	b->mtype = 1;
	if (msgsnd_(q, b, 1, IPC_NOWAIT) == 0)
		ok |= 1 << K_MSGSND;
	long r = msgrcv_(q, b, 16, 0, IPC_NOWAIT);
	if (r == 1 || r == -ENOMSG)
		ok |= 1 << K_MSGRCV;
	if (msgctl_(q, IPC_STAT, &mds) == 0)
		ok |= 1 << K_MSGSTAT;
	if (msgctl_(q, IPC_STAT, &mds) == 0 ? msgctl_(q, IPC_SET, &mds) == 0 : 0)
		ok |= 1 << K_MSGSET;
	struct sembuf up = {0, 1, IPC_NOWAIT}, z = {1, 0, IPC_NOWAIT};
	if (semop_(s, &up, 1) == 0)
		ok |= 1 << K_SEMOP;
	if (semop_(s, &z, 1) == 0)
		ok |= 1 << K_SEMZ;
	if (semctl_(s, 0, SETVAL, 0) == 0)
		ok |= 1 << K_SETVAL;
	struct semid64_ds sds;
	if (semctl_(s, 0, IPC_STAT, (long)&sds) == 0)
		ok |= 1 << K_SEMSTAT;
	if (semctl_(s, 0, GETVAL, 0) >= 0)
		ok |= 1 << K_GETVAL;
	long a = shmat_(m, 0, 0);
	if (a > 0 && !(a & 4095)) {
		ok |= 1 << K_SHMRW;
		shmdt_(a);
	}
	a = shmat_(m, 0, SHM_RDONLY);
	if (a > 0 && !(a & 4095)) {
		ok |= 1 << K_SHMRO;
		shmdt_(a);
	}
	return ok;
}

static void permission_matrix(void)
{
	static const struct {
		const char *who;
		int uid, gid;
		unsigned mode;
		int want;	/* bits of the calls that succeed */
	} ids[] = {
		{"perm_owner", 1000, 1000, 0640, (1 << K_MSGSND) | (1 << K_MSGRCV) | (1 << K_MSGSTAT) | (1 << K_MSGSET) | (1 << K_SEMOP) |
					       (1 << K_SEMZ) | (1 << K_SETVAL) | (1 << K_SEMSTAT) | (1 << K_GETVAL) | (1 << K_SHMRW) |
					       (1 << K_SHMRO) | (1 << K_SHMRMID)},
		{"perm_group", 1001, 1000, 0640, (1 << K_MSGRCV) | (1 << K_MSGSTAT) | (1 << K_SEMZ) | (1 << K_SEMSTAT) | (1 << K_GETVAL) |
					       (1 << K_SHMRO)},
		{"perm_other", 1002, 1002, 0640, 0},
		{"perm_root", 0, 0, 0, (1 << K_MSGSND) | (1 << K_MSGRCV) | (1 << K_MSGSTAT) | (1 << K_MSGSET) | (1 << K_SEMOP) |
				       (1 << K_SEMZ) | (1 << K_SETVAL) | (1 << K_SEMSTAT) | (1 << K_GETVAL) | (1 << K_SHMRW) |
				       (1 << K_SHMRO) | (1 << K_SHMRMID)},
	};
	for (unsigned i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
		long q = msgget_(IPC_PRIVATE, 0640), s = semget_(IPC_PRIVATE, 2, 0640), m = shmget_(IPC_PRIVATE, 4096, 0640);
		struct msqid64_ds mds;
		struct semid64_ds sds;
		struct shmid64_ds hds;
		msgctl_(q, IPC_STAT, &mds);
		mds.msg_perm.uid = mds.msg_perm.gid = 1000;
		mds.msg_perm.mode = ids[i].mode;
		semctl_(s, 0, IPC_STAT, (long)&sds);
		sds.sem_perm.uid = sds.sem_perm.gid = 1000;
		sds.sem_perm.mode = ids[i].mode;
		shmctl_(m, IPC_STAT, &hds);
		hds.shm_perm.uid = hds.shm_perm.gid = 1000;
		hds.shm_perm.mode = ids[i].mode;
		long set = msgctl_(q, IPC_SET, &mds) | semctl_(s, 0, IPC_SET, (long)&sds) | shmctl_(m, IPC_SET, &hds);
		long child = sys_fork();
		if (!child) {
			if (ids[i].uid) {
				vt_syscall2(__NR_setgroups, 0, 0);
				vt_syscall3(__NR_setresgid, ids[i].gid, ids[i].gid, ids[i].gid);
				vt_syscall3(__NR_setresuid, ids[i].uid, ids[i].uid, ids[i].uid);
			}
			int ok = try_calls(q, s, m);
			long rm = shmctl_(m, IPC_RMID, 0);
			if (rm == 0)
				ok |= 1 << K_SHMRMID;
			else if (rm != -EPERM)
				ok |= 1 << 15;
			sys_exit(ok == ids[i].want ? 0 : 1);
		}
		long code = exit_code(child);
		vt_result(ids[i].who, set == 0 && code == 0, "set %ld code %ld", set, code);
		if (code) {
			// Say which calls disagreed.
			long c2 = sys_fork();
			if (!c2) {
				if (ids[i].uid) {
					vt_syscall2(__NR_setgroups, 0, 0);
					vt_syscall3(__NR_setresgid, ids[i].gid, ids[i].gid, ids[i].gid);
					vt_syscall3(__NR_setresuid, ids[i].uid, ids[i].uid, ids[i].uid);
				}
				int ok = try_calls(q, s, m);
				for (int k = 0; k < K_SHMRMID; k++)
					if (((ok >> k) & 1) != ((ids[i].want >> k) & 1))
						vt_printf("perm %s: %s %s\n", ids[i].who, call_names[k],
							  (ok >> k) & 1 ? "allowed" : "refused");
				sys_exit(0);
			}
			exit_code(c2);
		}
		msgctl_(q, IPC_RMID, 0);
		semctl_(s, 0, IPC_RMID, 0);
		shmctl_(m, IPC_RMID, 0);
	}
	// A non-owner's IPC_SET and IPC_RMID are refused for every kind.
	long q = msgget_(IPC_PRIVATE, 0666), s = semget_(IPC_PRIVATE, 1, 0666);
	long child = sys_fork();
	if (!child) {
		vt_syscall3(__NR_setresuid, 1002, 1002, 1002);
		struct msqid64_ds mds;
		msgctl_(q, IPC_STAT, &mds);
		int bad = msgctl_(q, IPC_SET, &mds) != -EPERM || msgctl_(q, IPC_RMID, 0) != -EPERM ||
			  semctl_(s, 0, IPC_RMID, 0) != -EPERM;
		// Raising the byte limit needs the resource capability even for the owner.
		sys_exit(bad);
	}
	vt_expect_ret("perm_rmid_set_non_owner", exit_code(child), 0);
	struct msqid64_ds mds;
	msgctl_(q, IPC_STAT, &mds);
	mds.msg_perm.uid = 1002;
	msgctl_(q, IPC_SET, &mds);
	child = sys_fork();
	if (!child) {
		vt_syscall3(__NR_setresuid, 1002, 1002, 1002);
		struct msqid64_ds d;
		msgctl_(q, IPC_STAT, &d);
		d.msg_qbytes = 16385;
		sys_exit(msgctl_(q, IPC_SET, &d) == -EPERM ? 0 : 1);
	}
	vt_expect_ret("perm_qbytes_needs_resource_cap", exit_code(child), 0);
	// ...which root holds: the limit goes past msgmnb.
	msgctl_(q, IPC_STAT, &mds);
	mds.msg_qbytes = 32768;
	long raised = msgctl_(q, IPC_SET, &mds);
	memset(&mds, 0, sizeof(mds));
	msgctl_(q, IPC_STAT, &mds);
	vt_result("perm_qbytes_raised_with_resource_cap", raised == 0 && mds.msg_qbytes == 32768, "set %ld qbytes %lu",
		  raised, mds.msg_qbytes);

	// Revoking read permission wakes a waiting receiver, which then fails.
	mds.msg_perm.mode = 0666;
	msgctl_(q, IPC_SET, &mds);
	child = sys_fork();
	if (!child) {
		vt_syscall3(__NR_setresuid, 1003, 1003, 1003);
		struct msgbuf_t m;
		sys_exit(msgrcv_(q, &m, 16, 0, 0) == -EACCES ? 0 : 1);
	}
	int slept = vt_wait_sleeping(child);
	mds.msg_perm.mode = 0600;
	msgctl_(q, IPC_SET, &mds);
	vt_result("perm_revoked_wakes_receiver", slept && exit_code(child) == 0, "slept %d", slept);
	msgctl_(q, IPC_RMID, 0);
	semctl_(s, 0, IPC_RMID, 0);
}

static void proc_and_sysctl(void)
{
	char buf[4096];
	static const char msg_header[] =
		"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n";
	static const char sem_header[] =
		"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";
	vt_read_file("/proc/sysvipc/msg", buf, sizeof(buf));
	vt_result("proc_msg_header", !strncmp(buf, msg_header, sizeof(msg_header) - 1), "%s", buf);
	long q = msgget_(0x4001, IPC_CREAT | 0640);
	send_text(q, 1, "abc", 3);
	vt_read_file("/proc/sysvipc/msg", buf, sizeof(buf));
	vt_result("proc_msg_line", strstr(buf, "     16385 ") && strstr(buf, "   640           3          1 "), "%s", buf);
	msgctl_(q, IPC_RMID, 0);
	vt_read_file("/proc/sysvipc/sem", buf, sizeof(buf));
	vt_result("proc_sem_header", !strncmp(buf, sem_header, sizeof(sem_header) - 1), "%s", buf);
	vt_read_file("/proc/sys/kernel/sem", buf, sizeof(buf));
	vt_result("sysctl_sem", !strcmp(buf, "250\t32000\t32\t128\n"), "%s", buf);
	vt_read_file("/proc/sys/kernel/shmmax", buf, sizeof(buf));
	vt_result("sysctl_shmmax", !strcmp(buf, "33554432\n"), "%s", buf);
	vt_read_file("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf));
	vt_result("sysctl_auto_msgmni_on", !strcmp(buf, "1\n"), "%s", buf);
	vt_expect_ret("sysctl_auto_msgmni_2", vt_write_file("/proc/sys/kernel/auto_msgmni", "2\n"), -EINVAL);
	vt_write_file("/proc/sys/kernel/msgmni", "100\n");
	vt_read_file("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf));
	vt_result("sysctl_msgmni_manual_stops_auto", !strcmp(buf, "0\n"), "%s", buf);
	vt_write_file("/proc/sys/kernel/auto_msgmni", "1\n");
	vt_read_file("/proc/sys/kernel/msgmni", buf, sizeof(buf));
	vt_result("sysctl_auto_msgmni_recomputes", strcmp(buf, "100\n") != 0, "%s", buf);
	// msgmax limits sends.
	vt_write_file("/proc/sys/kernel/msgmax", "100\n");
	q = msgget_(IPC_PRIVATE, 0600);
	mb.mtype = 1;
	vt_expect_ret("sysctl_msgmax_applies", msgsnd_(q, &mb, 101, IPC_NOWAIT), -EINVAL);
	msgctl_(q, IPC_RMID, 0);
	// msgmni caps the queues: the one past it is refused, and a removal
	// makes room again.
	vt_write_file("/proc/sys/kernel/msgmni", "2\n");
	long qs[3];
	for (int i = 0; i < 3; i++)
		qs[i] = msgget_(IPC_PRIVATE, 0600);
	vt_result("sysctl_msgmni_applies", qs[0] >= 0 && qs[1] >= 0 && qs[2] == -ENOSPC, "%ld %ld %ld", qs[0], qs[1],
		  qs[2]);
	msgctl_(qs[0], IPC_RMID, 0);
	qs[0] = msgget_(IPC_PRIVATE, 0600);
	vt_result("sysctl_msgmni_room_again", qs[0] >= 0, "%ld", qs[0]);
	msgctl_(qs[0], IPC_RMID, 0);
	msgctl_(qs[1], IPC_RMID, 0);
	vt_write_file("/proc/sys/kernel/auto_msgmni", "1\n");
}

// A child in a new IPC namespace sees none of the parent's objects and
// the default limits; the parent keeps its own.
static void namespaces(void)
{
	long q = msgget_(0x5001, IPC_CREAT | 0600);
	long m = shmget_(0x5002, 4096, IPC_CREAT | 0600);
	long child = sys_fork();
	if (!child) {
		int bad = 0;
		if (vt_syscall1(__NR_unshare, CLONE_NEWIPC))
			sys_exit(100);
		char buf[1024];
		struct msginfo info;
		if (msgget_(0x5001, 0600) != -ENOENT)
			bad |= 1;
		if (shmget_(0x5002, 4096, 0600) != -ENOENT)
			bad |= 2;
		if (msgctl_(0, MSG_INFO, &info) != 0 || info.msgpool != 0 || info.msgmax != 8192)
			bad |= 4;
		vt_read_file("/proc/sysvipc/msg", buf, sizeof(buf));
		if (strchr(buf, '\n') != buf + strlen(buf) - 1)
			bad |= 8;
		vt_read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf));
		if (strcmp(buf, "8192\n"))
			bad |= 16;
		if (msgget_(0x5001, IPC_CREAT | IPC_EXCL | 0600) < 0)
			bad |= 32;
		sys_exit(bad);
	}
	vt_expect_ret("ns_child_sees_nothing", exit_code(child), 0);
	char buf[64];
	vt_read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf));
	vt_result("ns_parent_keeps_objects", msgget_(0x5001, 0600) == q && shmget_(0x5002, 4096, 0600) == m &&
					       !strcmp(buf, "100\n"),
		  "%s", buf);
	msgctl_(q, IPC_RMID, 0);
	shmctl_(m, IPC_RMID, 0);
	vt_write_file("/proc/sys/kernel/msgmax", "8192\n");

	// Moving to another IPC namespace with setns applies the caller's
	// undo adjustments in the one it leaves.
	long s = semget_(IPC_PRIVATE, 1, 0600);
	semctl_(s, 0, SETVAL, 5);
	child = sys_fork();
	if (!child) {
		long here = vt_syscall2(__NR_open, "/proc/self/ns/ipc", 0);
		if (here < 0 || vt_syscall1(__NR_unshare, CLONE_NEWIPC))
			sys_exit(100);
		long other = vt_syscall2(__NR_open, "/proc/self/ns/ipc", 0);
		struct sembuf down = {0, -1, SEM_UNDO};
		if (other < 0 || vt_syscall2(__NR_setns, 0, here) || semop_(s, &down, 1) || getval(s, 0) != 4)
			sys_exit(101);
		if (vt_syscall2(__NR_setns, 0, other) || vt_syscall2(__NR_setns, 0, here))
			sys_exit(102);
		sys_exit((int)getval(s, 0));
	}
	vt_expect_ret("ns_setns_applies_undo", exit_code(child), 5);
	semctl_(s, 0, IPC_RMID, 0);
}

// The change time is stamped by the commands that change an object's
// attributes or values (IPC_SET, SETVAL, SETALL) and by nothing else; the
// clock is moved a day on before each call so a stamp shows.
enum { T_MSG_SET, T_SEM_SET, T_SETVAL, T_SETALL, T_SEMOP, T_MSGSND };
static void change_times(void)
{
	static const struct {
		const char *name;
		int call, stamps;
	} cases[] = {
		{"msg_set_stamps_ctime", T_MSG_SET, 1},   {"sem_set_stamps_ctime", T_SEM_SET, 1},
		{"sem_setval_stamps_ctime", T_SETVAL, 1}, {"sem_setall_stamps_ctime", T_SETALL, 1},
		{"sem_semop_keeps_ctime", T_SEMOP, 0},    {"msg_send_keeps_ctime", T_MSGSND, 0},
	};
	struct vt_timespec start, now;
	vt_syscall2(__NR_clock_gettime, 0 /* CLOCK_REALTIME */, &start);
	now = start;
	long q = msgget_(IPC_PRIVATE, 0600), s = semget_(IPC_PRIVATE, 2, 0600);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct msqid64_ds mds;
		struct semid64_ds sds;
		int is_msg = cases[i].call == T_MSG_SET || cases[i].call == T_MSGSND;
		long before = is_msg ? (msgctl_(q, IPC_STAT, &mds), (long)mds.msg_ctime)
				     : (semctl_(s, 0, IPC_STAT, (long)&sds), (long)sds.sem_ctime);
		now.tv_sec += 86400;
		long moved = vt_syscall2(__NR_clock_settime, 0, &now);
		unsigned short all[2] = {1, 2};
		struct sembuf up = {0, 1, 0};
		long r = cases[i].call == T_MSG_SET  ? msgctl_(q, IPC_SET, &mds)
			 : cases[i].call == T_SEM_SET ? semctl_(s, 0, IPC_SET, (long)&sds)
			 : cases[i].call == T_SETVAL  ? semctl_(s, 1, SETVAL, 3)
			 : cases[i].call == T_SETALL  ? semctl_(s, 0, SETALL, (long)all)
			 : cases[i].call == T_SEMOP   ? semop_(s, &up, 1)
						      : send_text(q, 1, "t", 1);
		long after = is_msg ? (msgctl_(q, IPC_STAT, &mds), (long)mds.msg_ctime)
				    : (semctl_(s, 0, IPC_STAT, (long)&sds), (long)sds.sem_ctime);
		int ok = cases[i].stamps ? after >= now.tv_sec : after == before;
		vt_result(cases[i].name, moved == 0 && r == 0 && before > 0 && ok, "set clock %ld call %ld ctime %ld then %ld, clock %ld",
			  moved, r, before, after, (long)now.tv_sec);
	}
	msgctl_(q, IPC_RMID, 0);

	// The undo applied at a holder's exit counts as an operation.
	struct sembuf down = {0, -1, SEM_UNDO};
	int p[2];
	vt_syscall1(__NR_pipe, p);
	long child = sys_fork();
	if (!child) {
		semop_(s, &down, 1);
		vt_syscall3(__NR_write, p[1], "x", 1);
		for (;;)
			vt_syscall0(__NR_pause);
	}
	char c;
	vt_syscall3(__NR_read, p[0], &c, 1);
	now.tv_sec += 86400;
	vt_syscall2(__NR_clock_settime, 0, &now);
	vt_syscall2(__NR_kill, child, SIGKILL);
	wait_status(child);
	struct semid64_ds sds;
	semctl_(s, 0, IPC_STAT, (long)&sds);
	vt_result("sem_exit_undo_stamps_otime", (long)sds.sem_otime >= now.tv_sec && getval(s, 0) == 2,
		  "otime %ld clock %ld value %ld", (long)sds.sem_otime, (long)now.tv_sec, getval(s, 0));
	vt_syscall1(__NR_close, p[0]);
	vt_syscall1(__NR_close, p[1]);
	semctl_(s, 0, IPC_RMID, 0);
	vt_syscall2(__NR_clock_gettime, 0, &now);
	now.tv_sec -= 86400L * (long)(sizeof(cases) / sizeof(cases[0]) + 1);
	vt_syscall2(__NR_clock_settime, 0, &now);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	msg_basics();
	msg_waiters();
	sem_basics();
	sem_large();
	sem_undo();
	recorded_pids();
	shm_basics();
	shm_detach_pieces();
	shm_stack_room();
	shm_huge_accounting();
	permission_matrix();
	proc_and_sysctl();
	namespaces();
	change_times();
	vt_end();
}
