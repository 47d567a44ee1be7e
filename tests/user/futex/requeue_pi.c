// Requeue from a plain futex to a PI futex, as an unprivileged user:
// a waiter may never be moved onto the futex it waits on (one address, or
// one shared page seen through two mappings), and waiters moved onto a PI
// futex that already has an owner and waiters get it in turn, with the
// word naming each owner, whether the owner unlocks or dies; the plain
// wake-op and requeue leave tasks waiting for a PI lock where they are.
// Numbers and layouts come from the kernel's headers.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "vorix/futex_abi.h"
#include "vt.h"

#define UNPRIVILEGED 1000

static long futex(void *uaddr, int op, unsigned val, const void *timeout, void *uaddr2, unsigned val3)
{
	return vt_syscall6(__NR_futex, (long)uaddr, op, val, (long)timeout, (long)uaddr2, val3);
}
static unsigned gettid_(void) { return (unsigned)vt_syscall0(__NR_gettid); }
static unsigned load(unsigned *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

// ---- one futex named twice ----

struct alias {
	const char *name;
	unsigned *a, *b;	/* the same futex */
	int flags;
};

static void same_key(const struct alias *al)
{
	char name[96];
	// An absolute time long past: a wait that is let in returns at once.
	struct timespec past = {0, 0};

	*al->a = 0;
	snprintf(name, sizeof(name), "wait-requeue-pi-same-key-%s", al->name);
	vt_expect_ret(name, futex(al->a, FUTEX_WAIT_REQUEUE_PI | al->flags, 0, &past, al->b, 0), -EINVAL);
	snprintf(name, sizeof(name), "cmp-requeue-pi-same-key-%s", al->name);
	vt_expect_ret(name, futex(al->a, FUTEX_CMP_REQUEUE_PI | al->flags, 1, (void *)1L, al->b, 0), -EINVAL);
}

// ---- takers of a PI futex ----

static unsigned cond_word, pi_word;
static int order;		/* bumped by each taker while it holds the lock */

struct taker {
	int requeued;		/* waits on cond_word to be moved, else locks */
	unsigned *pi;		/* the PI futex it locks, pi_word if not set */
	const struct timespec *until;	/* the requeued wait's deadline */
	volatile int hold;	/* keeps the lock until cleared */
	int user_unlock;	/* makes it consistent, unlocks in user space */
	volatile int *linger;	/* stays alive after unlocking until set */
	volatile int started, done;
	long ret, unlock_ret;
	unsigned tid, seen;	/* the word while it held the lock */
	int rank;
};

static void *taker(void *arg)
{
	struct taker *t = arg;
	unsigned *pi = t->pi ? t->pi : &pi_word;
	t->tid = gettid_();
	t->started = 1;
	if (t->requeued)
		t->ret = futex(&cond_word, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, t->until, pi, 0);
	else
		t->ret = futex(pi, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	if (t->ret == 0) {
		while (t->hold)
			sched_yield();
		t->seen = load(pi);
		t->rank = order++;
		unsigned tid = t->tid;
		// As a robust mutex does: clear the owner-died bit, then try the
		// release without the kernel, which only a word without the
		// waiters bit lets through.
		if (t->user_unlock) {
			__atomic_fetch_and(pi, ~FUTEX_OWNER_DIED, __ATOMIC_SEQ_CST);
			if (__atomic_compare_exchange_n(pi, &tid, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
				t->unlock_ret = 0;
			else
				t->unlock_ret = futex(pi, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
		} else {
			t->unlock_ret = futex(pi, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
		}
	}
	t->done = 1;
	while (t->linger && !*t->linger)
		sched_yield();
	return 0;
}

struct owner {
	int dies, robust;
	volatile int holding, release;
	long ret;
};

static void *owner(void *arg)
{
	struct owner *o = arg;
	struct {
		struct robust_list_head head;
		struct robust_list entry;
	} r;
	if (o->robust) {
		r.head.list.next = (struct robust_list *)((unsigned long)&r.entry | 1);
		r.head.futex_offset = (long)((char *)&pi_word - (char *)&r.entry);
		r.head.list_op_pending = 0;
		r.entry.next = &r.head.list;
		vt_syscall2(__NR_set_robust_list, &r.head, sizeof(r.head));
	}
	o->ret = futex(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	o->holding = 1;
	while (!o->release)
		sched_yield();
	if (!o->dies)
		o->ret = futex(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	// Dying holding it: the thread's exit hands the lock on.
	return 0;
}

// Moves the waiter that is about to sleep on cond_word onto pi_word.
static long requeue_one(void)
{
	for (;;) {
		long r = futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)(long)INT_MAX,
			       &pi_word, 0);
		if (r != 0)
			return r;
		sched_yield();
	}
}

struct handover {
	const char *name;
	int dies, robust, lockers, requeued;
};

static void handover(const struct handover *c)
{
	struct owner o = {.dies = c->dies, .robust = c->robust};
	struct taker t[4] = {{0}};
	pthread_t ot, tt[4];
	int n = c->lockers + c->requeued, bad = 0;
	long moved_ret = 1;

	cond_word = pi_word = 0;
	order = 0;
	pthread_create(&ot, 0, owner, &o);
	while (!o.holding)
		sched_yield();
	// Takers start one at a time, so that their turns follow their order.
	for (int i = 0; i < n; i++) {
		t[i].requeued = i >= c->lockers;
		pthread_create(&tt[i], 0, taker, &t[i]);
		while (!t[i].started)
			sched_yield();
		if (t[i].requeued) {
			long r = requeue_one();
			if (r != 1)
				moved_ret = r;
		} else {
			// The locker is queued once the kernel marked the word.
			while (!(load(&pi_word) & FUTEX_WAITERS))
				sched_yield();
		}
	}
	o.release = 1;
	pthread_join(ot, 0);
	for (int i = 0; i < n; i++)
		pthread_join(tt[i], 0);

	for (int i = 0; i < n; i++) {
		unsigned died = t[i].seen & FUTEX_OWNER_DIED;
		if (t[i].ret || t[i].unlock_ret || (t[i].seen & FUTEX_TID_MASK) != t[i].tid ||
		    died != (t[i].rank == 0 && c->dies ? FUTEX_OWNER_DIED : 0u)) {
			vt_printf("%s: taker %d (rank %d) ret %ld unlock %ld word %x tid %u\n", c->name, i,
				  t[i].rank, t[i].ret, t[i].unlock_ret, t[i].seen, t[i].tid);
			bad++;
		}
	}
	vt_result(c->name, o.ret == 0 && moved_ret == 1 && !bad && load(&pi_word) == 0,
		  "owner %ld requeue %ld bad takers %d word at end %x", o.ret, moved_ret, bad, load(&pi_word));
}

// A waiter already moved onto pi_word is not moved again from pi_word to
// itself, even when user space cleared the word.
static void requeued_onto_itself(void)
{
	struct taker t = {.requeued = 1};
	pthread_t tt;
	unsigned me = gettid_();

	cond_word = pi_word = 0;
	order = 0;
	long r = futex(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	pthread_create(&tt, 0, taker, &t);
	while (!t.started)
		sched_yield();
	long moved = requeue_one();
	__atomic_store_n(&pi_word, 0, __ATOMIC_SEQ_CST);
	long again = futex(&pi_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)1L, &pi_word, 0);
	__atomic_store_n(&pi_word, me | FUTEX_WAITERS, __ATOMIC_SEQ_CST);
	long u = futex(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	pthread_join(tt, 0);
	vt_result("cmp-requeue-pi-requeued-onto-itself",
		  r == 0 && moved == 1 && again == -EINVAL && u == 0 && t.ret == 0 && t.unlock_ret == 0 &&
			  (t.seen & FUTEX_TID_MASK) == t.tid && load(&pi_word) == 0,
		  "lock %ld moved %ld again %ld unlock %ld waiter %ld/%ld word %x", r, moved, again, u, t.ret,
		  t.unlock_ret, load(&pi_word));
}

// A robust owner that died with nobody waiting leaves the word at the
// owner-died bit alone. One requeue hands that lock to the first waiter
// and moves the second behind it: the word must keep the waiters bit, or
// the new owner, once it made the lock consistent, releases it in user
// space and the moved waiter sleeps on for ever.
static void requeue_pi_dead_owners_word(void)
{
	static unsigned other;
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += 5;
	struct taker t[2] = {{.requeued = 1, .hold = 1, .user_unlock = 1}, {.requeued = 1, .until = &until}};
	t[0].linger = &t[1].done;
	pthread_t tt[2];

	cond_word = 0;
	pi_word = FUTEX_OWNER_DIED;
	order = 0;
	pthread_create(&tt[0], 0, taker, &t[0]);
	// A plain requeue refuses to move a requeue-to-PI waiter: so the
	// first one is asleep on cond_word once it answers -EINVAL.
	while (futex(&cond_word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 0, (void *)1L, &other, 0) != -EINVAL)
		sched_yield();
	pthread_create(&tt[1], 0, taker, &t[1]);
	while (!t[1].started)
		sched_yield();
	struct timespec d = {0, 50 * 1000000};
	nanosleep(&d, 0);
	long both = futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)1L, &pi_word, 0);
	// The second one was late: move it behind the first on its own.
	long late = both == 1 ? requeue_one() : 1;
	t[0].hold = 0;
	pthread_join(tt[0], 0);
	pthread_join(tt[1], 0);
	vt_result("requeue-pi-dead-owners-word-keeps-waiters",
		  (both == 2 || both == 1) && late == 1 && t[0].ret == 0 && t[0].unlock_ret == 0 &&
			  t[0].seen == (t[0].tid | FUTEX_OWNER_DIED | FUTEX_WAITERS) && t[1].ret == 0 &&
			  t[1].unlock_ret == 0 && (t[1].seen & FUTEX_TID_MASK) == t[1].tid && load(&pi_word) == 0,
		  "requeue %ld/%ld first %ld/%ld word %x second %ld/%ld word %x end %x", both, late, t[0].ret,
		  t[0].unlock_ret, t[0].seen, t[1].ret, t[1].unlock_ret, t[1].seen, load(&pi_word));
}

// A plain operation that reaches a task waiting in LOCK_PI is refused:
// woken or moved, the waiter would leave the chain its PI state is found
// through while it still sleeps on the rt-mutex.
struct plain_op {
	const char *name;
	int op;
	unsigned nr_wake;
	long nr2;	/* nr_requeue or nr_wake2 */
	unsigned val3;
	int pi_second;	/* the PI futex as the second futex */
};

static void plain_op_on_pi_waiter(const struct plain_op *c, unsigned words[2])
{
	unsigned *pi = &words[0], *other = &words[1];
	struct taker t = {.requeued = 0, .pi = pi};
	pthread_t tt;
	char name[96];

	*pi = *other = 0;
	order = 0;
	long r = futex(pi, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	pthread_create(&tt, 0, taker, &t);
	while (!(load(pi) & FUTEX_WAITERS))
		sched_yield();
	unsigned *first = c->pi_second ? other : pi, *second = c->pi_second ? pi : other;
	unsigned val3 = c->op == FUTEX_CMP_REQUEUE ? load(first) : c->val3;
	long got = futex(first, c->op | FUTEX_PRIVATE_FLAG, c->nr_wake, (void *)c->nr2, second, val3);
	vt_expect_ret(c->name, got, -EINVAL);
	// A waiter taken off its chain is never handed the lock: leave it.
	if (got != -EINVAL)
		return;
	long u = futex(pi, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	pthread_join(tt, 0);
	snprintf(name, sizeof(name), "%s-handed-over", c->name);
	vt_result(name,
		  r == 0 && u == 0 && t.ret == 0 && t.unlock_ret == 0 && (t.seen & FUTEX_TID_MASK) == t.tid &&
			  load(pi) == 0,
		  "lock %ld unlock %ld waiter %ld/%ld word %x", r, u, t.ret, t.unlock_ret, load(pi));
}

static void run(void)
{
	static unsigned private_word;
	unsigned *anon = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	int fd = open("/tmp/requeue-pi", O_RDWR | O_CREAT | O_TRUNC, 0600);
	char *m1 = MAP_FAILED, *m2 = MAP_FAILED;
	if (fd >= 0 && ftruncate(fd, 4096) == 0) {
		m1 = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		m2 = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	}
	int maps = anon != MAP_FAILED && m1 != MAP_FAILED && m2 != MAP_FAILED && m1 != m2;
	vt_result("maps", maps, "anon %p file %p %p", (void *)anon, (void *)m1, (void *)m2);

	vt_expect_ret("setgid", vt_syscall1(__NR_setgid, UNPRIVILEGED), 0);
	vt_expect_ret("setuid", vt_syscall1(__NR_setuid, UNPRIVILEGED), 0);
	if (!maps)
		return;

	const struct alias aliases[] = {
		{"private", &private_word, &private_word, FUTEX_PRIVATE_FLAG},
		{"shared-anonymous", anon, anon, 0},
		{"file-two-mappings", (unsigned *)(m1 + 128), (unsigned *)(m2 + 128), 0},
	};
	for (unsigned i = 0; i < sizeof(aliases) / sizeof(aliases[0]); i++)
		same_key(&aliases[i]);
	requeued_onto_itself();

	const struct handover cases[] = {
		{"requeue-pi-owner-unlocks", 0, 0, 1, 2},
		{"requeue-pi-owner-dies", 1, 0, 0, 2},
		{"requeue-pi-robust-owner-dies", 1, 1, 0, 2},
		{"requeue-pi-robust-owner-dies-with-locker", 1, 1, 1, 2},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		handover(&cases[i]);
	requeue_pi_dead_owners_word();

	// The wake-op adds 0 to the second word; the comparison holds for
	// the free word (0) and for the held PI word (not 0).
	static unsigned words[5][2];
	const struct plain_op ops[] = {
		{"wake-op-pi-waiter-first", FUTEX_WAKE_OP, 1, 0, FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_EQ, 0), 0},
		{"wake-op-pi-waiter-second", FUTEX_WAKE_OP, 0, 1, FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_NE, 0), 1},
		{"requeue-wakes-pi-waiter", FUTEX_REQUEUE, 1, 0, 0, 0},
		{"requeue-moves-pi-waiter", FUTEX_REQUEUE, 0, 1, 0, 0},
		{"cmp-requeue-moves-pi-waiter", FUTEX_CMP_REQUEUE, 0, 1, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(ops) / sizeof(ops[0]); i++)
		plain_op_on_pi_waiter(&ops[i], words[i]);
}

int main(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		run();
		vt_end();
	}
	int status = -1;
	long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	if (w != pid || status != 0)
		vt_printf("vt: requeue-pi-child FAILED: wait %ld status %x\n", w, status);
	vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, VT_REBOOT_CMD_RESTART, 0);
	for (;;)
		;
}
