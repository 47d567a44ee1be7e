// The by-index status commands (SHM_STAT, MSG_STAT, SEM_STAT) and the
// information commands after objects came and went, as uid 1000: every
// index from 0 past the highest in use answers EINVAL when free and the
// object's own identifier and figures when used, and the information
// commands count only what is left. A removed segment still attached and
// a huge-page segment sit in the shared-memory table while it is read.
// Then one process creates and removes objects while another reads every
// low index. The case rejects any kernel report, so a lock taken in freed
// or foreign memory fails it even when the figures look right.
#include <stdio.h>

#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vt.h"

#define UNPRIVILEGED 1000
#define WNOHANG 1
#define HUGE_SIZE (2UL << 20)
#define SEQ_MULTIPLIER 32768
#define FIRST 8		/* objects made at first */
#define MAX_OBJS 16
#define PAST_MAX 64	/* indexes read beyond the highest in use */
#define CHURN_ROUNDS 150

// What a status command tells of one object: the permission record and
// the figure of its kind (segment size, semaphore count, queued messages).
struct stat_out {
	struct ipc64_perm perm;
	unsigned long figure;
};

struct kind {
	const char *name;
	// Makes object number i with key and mode; its identifier or -errno.
	long (*create)(int key, int i, int mode);
	long (*remove)(long id);
	long (*stat)(long index, struct stat_out *out);
	// The highest index in use (0 when none) or -errno; *used the count.
	long (*info)(int *used);
	unsigned long (*figure)(int i);
};

static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static __attribute__((noreturn)) void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}

// ---- shared memory ----

static unsigned long shm_figure(int i) { return 4096UL * (unsigned long)(i + 1) + (unsigned long)i; }
static long shm_create(int key, int i, int mode)
{
	return vt_syscall3(__NR_shmget, key, shm_figure(i), IPC_CREAT | IPC_EXCL | mode);
}
static long shm_remove(long id) { return vt_syscall3(__NR_shmctl, id, IPC_RMID, 0); }
static long shm_stat(long index, struct stat_out *out)
{
	struct shmid64_ds ds;
	long r = vt_syscall3(__NR_shmctl, index, SHM_STAT, &ds);
	out->perm = ds.shm_perm;
	out->figure = ds.shm_segsz;
	return r;
}
static long shm_info_(int *used)
{
	struct shm_info info;
	long r = vt_syscall3(__NR_shmctl, 0, SHM_INFO, &info);
	*used = info.used_ids;
	return r;
}

// ---- message queues: queue i holds i messages ----

static unsigned long msg_figure(int i) { return (unsigned long)i; }
static long msg_create(int key, int i, int mode)
{
	struct {
		long mtype;
		char mtext[1];
	} m = {1, {'x'}};
	long id = vt_syscall2(__NR_msgget, key, IPC_CREAT | IPC_EXCL | mode);
	for (int n = 0; id >= 0 && n < i; n++) {
		long r = vt_syscall4(__NR_msgsnd, id, &m, 1, IPC_NOWAIT);
		if (r < 0)
			return r;
	}
	return id;
}
static long msg_remove(long id) { return vt_syscall3(__NR_msgctl, id, IPC_RMID, 0); }
static long msg_stat(long index, struct stat_out *out)
{
	struct msqid64_ds ds;
	long r = vt_syscall3(__NR_msgctl, index, MSG_STAT, &ds);
	out->perm = ds.msg_perm;
	out->figure = ds.msg_qnum;
	return r;
}
static long msg_info_(int *used)
{
	struct msginfo info;
	long r = vt_syscall3(__NR_msgctl, 0, MSG_INFO, &info);
	*used = info.msgpool;
	return r;
}

// ---- semaphore arrays: array i has i + 1 semaphores ----

static unsigned long sem_figure(int i) { return (unsigned long)i + 1; }
static long sem_create(int key, int i, int mode)
{
	return vt_syscall3(__NR_semget, key, sem_figure(i), IPC_CREAT | IPC_EXCL | mode);
}
static long sem_remove(long id) { return vt_syscall4(__NR_semctl, id, 0, IPC_RMID, 0); }
static long sem_stat(long index, struct stat_out *out)
{
	struct semid64_ds ds;
	long r = vt_syscall4(__NR_semctl, index, 0, SEM_STAT, &ds);
	out->perm = ds.sem_perm;
	out->figure = ds.sem_nsems;
	return r;
}
static long sem_info_(int *used)
{
	struct seminfo info;
	long r = vt_syscall4(__NR_semctl, 0, 0, SEM_INFO, &info);
	*used = info.semusz;
	return r;
}

static const struct kind kinds[] = {
	{"shm", shm_create, shm_remove, shm_stat, shm_info_, shm_figure},
	{"msg", msg_create, msg_remove, msg_stat, msg_info_, msg_figure},
	{"sem", sem_create, sem_remove, sem_stat, sem_info_, sem_figure},
};

// ---- the table a kind should show ----

struct obj {
	long id;
	int key;
	unsigned int mode;	/* as the status command reports it */
	unsigned long figure;
	int live;
};

static struct obj objs[MAX_OBJS];

static int mode_of(int i) { return 0600 | ((i & 7) << 3); }

static int make(const struct kind *k, int i, int key)
{
	long id = k->create(key, i, mode_of(i));
	objs[i] = (struct obj){id, key, (unsigned)mode_of(i), k->figure(i), id >= 0};
	if (id < 0)
		vt_result(k->name, 0, "create %d: %ld", i, id);
	return id >= 0;
}

static void drop(const struct kind *k, int i)
{
	long r = k->remove(objs[i].id);
	objs[i].live = 0;
	if (r != 0)
		vt_result(k->name, 0, "remove %d (id %ld): %ld", i, objs[i].id, r);
}

static const struct obj *at_index(long index)
{
	for (int i = 0; i < MAX_OBJS; i++)
		if (objs[i].live && objs[i].id % SEQ_MULTIPLIER == index)
			return &objs[i];
	return 0;
}

// Whether one index's status is what the expected table says; a
// difference is printed.
static int stat_matches(const struct kind *k, long index)
{
	struct stat_out st = {{0}, 0};
	const struct obj *o = index >= 0 && index < SEQ_MULTIPLIER ? at_index(index) : 0;
	long r = k->stat(index, &st);
	if (!o) {
		if (r == -EINVAL)
			return 1;
		vt_printf("vt: %s index %ld is free but gave %ld\n", k->name, index, r);
		return 0;
	}
	if (r != o->id || st.perm.key != o->key || st.perm.uid != UNPRIVILEGED || st.perm.cuid != UNPRIVILEGED ||
	    st.perm.gid != UNPRIVILEGED || st.perm.cgid != UNPRIVILEGED || st.perm.mode != o->mode ||
	    st.perm.seq != (unsigned short)(o->id / SEQ_MULTIPLIER) || st.figure != o->figure) {
		vt_printf("vt: %s index %ld: got %ld key %d uid %u cuid %u mode %o seq %u figure %lu, "
			  "want %ld key %d mode %o figure %lu\n",
			  k->name, index, r, st.perm.key, st.perm.uid, st.perm.cuid, st.perm.mode, st.perm.seq,
			  st.figure, o->id, o->key, o->mode, o->figure);
		return 0;
	}
	return 1;
}

// Every index from -1 to PAST_MAX beyond the highest in use, and the last
// index of the table, against the expected objects; the information
// command's highest index and count.
static void check_table(const struct kind *k, const char *phase)
{
	char name[64];
	long max = -1;
	int used = 0, bad = 0;
	for (int i = 0; i < MAX_OBJS; i++) {
		if (!objs[i].live)
			continue;
		used++;
		if (objs[i].id % SEQ_MULTIPLIER > max)
			max = objs[i].id % SEQ_MULTIPLIER;
	}
	if (max < 0)
		max = 0;	/* what the information commands answer for none */
	snprintf(name, sizeof(name), "%s_%s_info", k->name, phase);
	int got_used = -1;
	long got_max = k->info(&got_used);
	vt_result(name, got_max == max && got_used == used, "highest %ld used %d, want %ld used %d", got_max,
		  got_used, max, used);
	for (long index = -1; index <= max + PAST_MAX; index++)
		bad += !stat_matches(k, index);
	bad += !stat_matches(k, SEQ_MULTIPLIER - 1);
	bad += !stat_matches(k, 0x7fffffffL);
	snprintf(name, sizeof(name), "%s_%s_stat", k->name, phase);
	vt_result(name, bad == 0, "%d indexes wrong", bad);
}

// Objects made, some removed (the first, inner ones and the highest),
// their indexes taken again by new objects with a new sequence number,
// then all removed.
static void come_and_go(const struct kind *k, int key_base)
{
	for (int i = 0; i < MAX_OBJS; i++)
		objs[i].live = 0;
	for (int i = 0; i < FIRST; i++)
		if (!make(k, i, key_base + i))
			return;
	check_table(k, "all");
	long old0 = objs[0].id, old2 = objs[2].id;
	drop(k, 0);
	drop(k, 2);
	drop(k, 3);
	drop(k, 5);
	drop(k, 7);
	check_table(k, "holes");
	// The lowest free indexes are handed out first.
	if (!make(k, 8, key_base + 8) || !make(k, 9, IPC_PRIVATE))
		return;
	char name[32];
	snprintf(name, sizeof(name), "%s_lowest_free_reused", k->name);
	vt_result(name, objs[8].id % SEQ_MULTIPLIER == old0 % SEQ_MULTIPLIER && objs[8].id != old0 &&
				   objs[9].id % SEQ_MULTIPLIER == old2 % SEQ_MULTIPLIER && objs[9].id != old2,
		  "reused %ld %ld after %ld %ld", objs[8].id, objs[9].id, old0, old2);
	check_table(k, "reused");
	for (int i = 0; i < MAX_OBJS; i++)
		if (objs[i].live)
			drop(k, i);
	check_table(k, "empty");
}

// Segments that stay in the table past the removal: one still attached
// (private key and SHM_DEST until its last detach) and a huge-page one.
static void shm_special(void)
{
	const struct kind *k = &kinds[0];
	for (int i = 0; i < MAX_OBJS; i++)
		objs[i].live = 0;
	if (!make(k, 0, 0x5100) || !make(k, 1, 0x5101) || !make(k, 2, 0x5102))
		return;
	long huge = vt_syscall3(__NR_shmget, 0x5103, HUGE_SIZE, IPC_CREAT | IPC_EXCL | SHM_HUGETLB | 0600);
	objs[3] = (struct obj){huge, 0x5103, 0600, HUGE_SIZE, huge >= 0};
	if (!vt_result("shm_huge_create", huge >= 0, "%ld", huge))
		return;
	long addr = vt_syscall3(__NR_shmat, objs[1].id, 0, 0);
	if (!vt_result("shm_attach", addr > 0, "%lx", addr))
		return;
	*(volatile char *)addr = 1;
	drop(k, 1);
	objs[1].live = 1;
	objs[1].key = IPC_PRIVATE;
	objs[1].mode |= SHM_DEST;
	drop(k, 0);
	check_table(k, "attached_removed");
	vt_expect_ret("shm_detach", vt_syscall1(__NR_shmdt, addr), 0);
	objs[1].live = 0;
	check_table(k, "detached");
	drop(k, 2);
	drop(k, 3);
	check_table(k, "special_empty");
}

// One process creates and removes private objects of every kind while
// this one reads every low index: each answer is EINVAL or an object of
// that index that the other made.
static void churn(void)
{
	long ids[3][3];
	for (int round = 0; round < CHURN_ROUNDS; round++) {
		for (int k = 0; k < 3; k++)
			for (int j = 0; j < 3; j++) {
				ids[k][j] = kinds[k].create(IPC_PRIVATE, j, 0600);
				if (ids[k][j] < 0)
					sys_exit(10 + k);
			}
		// Out of order, so that lower indexes free up before higher ones.
		for (int k = 0; k < 3; k++)
			for (int j = 0; j < 3; j++)
				if (kinds[k].remove(ids[k][(j + round) % 3]) != 0)
					sys_exit(20 + k);
	}
	sys_exit(0);
}

static void stat_while_churning(void)
{
	long pid = sys_fork();
	if (pid == 0)
		churn();
	long sweeps = 0, seen = 0, bad = 0;
	int status = -1;
	for (;;) {
		long w = vt_syscall4(__NR_wait4, pid, &status, WNOHANG, 0);
		for (int k = 0; k < 3; k++)
			for (long index = 0; index < 16; index++) {
				struct stat_out st = {{0}, 0};
				long r = kinds[k].stat(index, &st);
				if (r == -EINVAL)
					continue;
				seen++;
				if (r < 0 || r % SEQ_MULTIPLIER != index || st.perm.key != IPC_PRIVATE ||
				    st.perm.uid != UNPRIVILEGED || (st.perm.mode & 0777) != 0600 ||
				    st.figure > kinds[k].figure(2)) {
					if (!bad)
						vt_printf("vt: %s index %ld: %ld key %d uid %u mode %o figure %lu\n",
							  kinds[k].name, index, r, st.perm.key, st.perm.uid, st.perm.mode,
							  st.figure);
					bad++;
				}
			}
		sweeps++;
		if (w != 0)
			break;
	}
	vt_result("churn_child", status == 0, "status %x", status);
	vt_result("stat_while_churning", bad == 0, "%ld of %ld answers wrong in %ld sweeps", bad, seen, sweeps);
	for (int k = 0; k < 3; k++) {
		int used = -1;
		long max = kinds[k].info(&used);
		char name[32];
		snprintf(name, sizeof(name), "%s_churned_info", kinds[k].name);
		vt_result(name, max == 0 && used == 0, "after churning: info %ld used %d", max, used);
	}
}

static void as_user(void)
{
	if (vt_syscall1(__NR_setgid, UNPRIVILEGED) || vt_syscall1(__NR_setuid, UNPRIVILEGED))
		sys_exit(2);
	for (int k = 0; k < 3; k++)
		come_and_go(&kinds[k], 0x4000 + 0x100 * k);
	shm_special();
	stat_while_churning();
	sys_exit(vt_failed ? 1 : 0);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long w1 = vt_write_file("/proc/sys/vm/nr_hugepages", "1\n");
	long w2 = vt_write_file("/proc/sys/vm/hugetlb_shm_group", "1000\n");
	vt_result("setup", w1 > 0 && w2 > 0, "nr_hugepages %ld hugetlb_shm_group %ld", w1, w2);
	long pid = sys_fork();
	if (pid == 0)
		as_user();
	int status = -1;
	long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("user_cases", w == pid && status == 0, "wait %ld status %x", w, status);
	vt_end();
}
