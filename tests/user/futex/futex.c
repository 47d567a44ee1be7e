// Futexes from user space: musl's mutexes, condition variables and joins
// under contention with checked counters; the raw operations (wait, wake,
// bitsets, requeue, wake-op, time-outs) and their errors; futexes shared
// between processes through anonymous and file mappings; robust mutexes
// whose owner dies; PI futexes and a low-priority owner lifted by PI.
// Numbers and layouts come from the kernel's headers.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vorix/futex_abi.h"
#include "vt.h"

static long futex(void *uaddr, int op, unsigned val, const void *timeout, void *uaddr2, unsigned val3)
{
	return vt_syscall6(__NR_futex, (long)uaddr, op, val, (long)timeout, (long)uaddr2, val3);
}
static long gettid_(void) { return vt_syscall0(__NR_gettid); }

// ---- musl's locks under contention ----

#define NTHREADS 4
#define ROUNDS 3000

static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
static volatile long counter;

static void *mutex_worker(void *arg)
{
	for (int i = 0; i < ROUNDS; i++) {
		pthread_mutex_lock(&count_lock);
		long v = counter;
		if ((i & 63) == 0)
			sched_yield();	/* hold the lock across a switch: contention */
		counter = v + 1;
		pthread_mutex_unlock(&count_lock);
	}
	return (void *)(long)gettid_();
}

static void test_mutex_contention(void)
{
	pthread_t t[NTHREADS];
	int ok = 1;
	for (int i = 0; i < NTHREADS; i++)
		ok &= pthread_create(&t[i], 0, mutex_worker, 0) == 0;
	for (int i = 0; i < NTHREADS; i++) {
		void *r = 0;
		ok &= pthread_join(t[i], &r) == 0 && (long)r > 1;
	}
	vt_result("mutex-contention", ok && counter == NTHREADS * ROUNDS, "counter %ld want %d", counter,
		  NTHREADS * ROUNDS);
}

// Ping-pong through one condition variable: each side waits for its turn.
static pthread_mutex_t cv_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int turn, pings, bad_turns;

static void *cv_worker(void *arg)
{
	int me = (int)(long)arg;
	for (int i = 0; i < ROUNDS; i++) {
		pthread_mutex_lock(&cv_lock);
		while (turn != me)
			pthread_cond_wait(&cv, &cv_lock);
		if (turn != me)
			bad_turns++;
		pings++;
		turn = (turn + 1) % 3;
		pthread_cond_broadcast(&cv);
		pthread_mutex_unlock(&cv_lock);
	}
	return 0;
}

static void test_condvar(void)
{
	pthread_t t[3];
	for (long i = 0; i < 3; i++)
		pthread_create(&t[i], 0, cv_worker, (void *)i);
	for (int i = 0; i < 3; i++)
		pthread_join(t[i], 0);
	vt_result("condvar-rounds", pings == 3 * ROUNDS && !bad_turns, "pings %d bad %d", pings, bad_turns);
}

// A semaphore-style hand-off with a timed wait that must not time out.
static void test_cond_timedwait(void)
{
	pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t c = PTHREAD_COND_INITIALIZER;
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	ts.tv_nsec += 20 * 1000000;
	if (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}
	pthread_mutex_lock(&m);
	int r = pthread_cond_timedwait(&c, &m, &ts);
	pthread_mutex_unlock(&m);
	vt_expect_ret("cond-timedwait-times-out", r, ETIMEDOUT);
}

// ---- raw operations ----

static unsigned word, word2;

struct waiter {
	unsigned *addr;
	unsigned val;
	int op;
	unsigned bitset;
	long ret;
	volatile int started;
};

static void *raw_waiter(void *arg)
{
	struct waiter *w = arg;
	w->started = 1;
	w->ret = futex(w->addr, w->op, w->val, 0, 0, w->bitset);
	return 0;
}

static void start_waiters(struct waiter *w, pthread_t *t, int n)
{
	for (int i = 0; i < n; i++)
		pthread_create(&t[i], 0, raw_waiter, &w[i]);
	for (int i = 0; i < n; i++)
		while (!w[i].started)
			sched_yield();
	// Let them reach the kernel sleep.
	for (int i = 0; i < 20; i++)
		sched_yield();
	struct timespec d = {0, 20 * 1000000};
	nanosleep(&d, 0);
}

static void test_errors(void)
{
	struct timespec zero = {0, 0}, badns = {0, 1000000000}, neg = {-1, 0};
	unsigned char buf[8] __attribute__((aligned(4))) = {0};
	struct {
		const char *name;
		void *addr;
		int op;
		unsigned val;
		const void *timeout;
		long want;
	} cases[] = {
		{"wait-value-differs", &word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, 0, -EAGAIN},
		{"wait-zero-timeout", &word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &zero, -ETIMEDOUT},
		{"wait-bad-nanoseconds", &word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &badns, -EINVAL},
		{"wait-negative-seconds", &word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &neg, -EINVAL},
		{"wait-misaligned", buf + 1, FUTEX_WAIT, 0, 0, -EINVAL},
		{"wait-unmapped", (void *)4096, FUTEX_WAIT, 0, 0, -EFAULT},
		{"wake-realtime-flag", &word, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, 0, -ENOSYS},
		{"wait-bitset-zero", &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, 0, -EINVAL},
		{"wake-nobody", &word, FUTEX_WAKE, 1, 0, 0},
		{"command-13", &word, 13, 0, 0, -ENOSYS},
		{"command-fd-withdrawn", &word, FUTEX_FD, 0, 0, -ENOSYS},
	};
	word = 0;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned val3 = cases[i].op == (FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG) ? 0 : FUTEX_BITSET_MATCH_ANY;
		vt_expect_ret(cases[i].name, futex(cases[i].addr, cases[i].op, cases[i].val, cases[i].timeout, 0, val3),
			      cases[i].want);
	}
	// A relative 30 ms wait really sleeps.
	struct timespec a, b, t30 = {0, 30 * 1000000};
	clock_gettime(CLOCK_MONOTONIC, &a);
	long r = futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &t30, 0, 0);
	clock_gettime(CLOCK_MONOTONIC, &b);
	long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
	vt_result("wait-timeout-sleeps", r == -ETIMEDOUT && ms >= 29, "ret %ld after %ld ms", r, ms);
	// An absolute bitset wait on the realtime clock, already past.
	clock_gettime(CLOCK_REALTIME, &a);
	vt_expect_ret("wait-bitset-realtime-past",
		      futex(&word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 0, &a, 0, FUTEX_BITSET_MATCH_ANY),
		      -ETIMEDOUT);
}

static void test_bitset(void)
{
	struct waiter w = {&word, 0, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0x2, 99, 0};
	pthread_t t;
	word = 0;
	start_waiters(&w, &t, 1);
	long miss = futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0x1);
	long hit = futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0x6);
	pthread_join(t, 0);
	vt_result("wake-bitset", miss == 0 && hit == 1 && w.ret == 0, "miss %ld hit %ld waiter %ld", miss, hit, w.ret);
}

static void test_requeue(void)
{
	struct waiter w[5];
	pthread_t t[5];
	word = 0;
	word2 = 0;
	for (int i = 0; i < 5; i++)
		w[i] = (struct waiter){&word, 0, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, 99, 0};
	start_waiters(w, t, 5);
	long bad = futex(&word, (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG), 1, (void *)2L, &word2, 7);
	long moved = futex(&word, (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG), 1, (void *)2L, &word2, 0);
	long left1 = futex(&word, (FUTEX_WAKE | FUTEX_PRIVATE_FLAG), 10, 0, 0, 0);
	long left2 = futex(&word2, (FUTEX_WAKE | FUTEX_PRIVATE_FLAG), 10, 0, 0, 0);
	for (int i = 0; i < 5; i++)
		pthread_join(t[i], 0);
	vt_result("cmp-requeue", bad == -EAGAIN && moved == 3 && left1 == 2 && left2 == 2,
		  "cmp %ld moved %ld left %ld/%ld", bad, moved, left1, left2);
}

static void test_wake_op(void)
{
	struct waiter w[3];
	pthread_t t[3];
	word = 0;
	word2 = 0;
	w[0] = (struct waiter){&word, 0, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, 99, 0};
	w[1] = (struct waiter){&word, 0, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, 99, 0};
	w[2] = (struct waiter){&word2, 0, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, 99, 0};
	start_waiters(w, t, 3);
	// word2 += 1; compare its old value 0 > 0: false, so only word's waiters.
	long n = futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 2, (void *)1L, &word2,
		       FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0));
	long n2 = futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, (void *)1L, &word2,
			FUTEX_OP(FUTEX_OP_OR, 4, FUTEX_OP_CMP_EQ, 1));
	long bad = futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1L, &word2, 7u << 28);
	for (int i = 0; i < 3; i++)
		pthread_join(t[i], 0);
	vt_result("wake-op", n == 2 && word2 == 5 && n2 == 1 && bad == -ENOSYS, "n %ld n2 %ld word2 %u bad %ld", n,
		  n2, word2, bad);
}

// One wake at a time: real-time waiters leave first, most urgent first;
// the others leave in the order they came.
static void set_fifo(int prio);
// Whether the task (a process, or a thread of this one) sleeps now; it
// reads the task's /proc entry, so /proc must be mounted.
static int task_sleeping(pid_t pid)
{
	char path[64], buf[128];
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(path, sizeof(path), "/proc/%d/stat", pid);
		fd = open(path, O_RDONLY);
	}
	if (fd < 0)
		return 0;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' && (p[2] == 'S' || p[2] == 'D');
}

struct order_waiter {
	int idx, fifo;
	volatile int tid;
};
static volatile int woken_order[3], woken_count;

static void *order_waiter(void *arg)
{
	struct order_waiter *w = arg;
	if (w->fifo)
		set_fifo(w->fifo);
	w->tid = (int)gettid_();
	futex(&word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	woken_order[__atomic_fetch_add(&woken_count, 1, __ATOMIC_SEQ_CST)] = w->idx;
	return 0;
}

static void test_wake_order(void)
{
	struct {
		const char *name;
		int fifo[3], want[3];
	} cases[] = {
		{"wake-order-real-time-first", {0, 10, 20}, {2, 1, 0}},
		{"wake-order-oldest-first", {0, 0, 0}, {0, 1, 2}},
	};
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		struct order_waiter w[3];
		pthread_t t[3];
		struct timespec d = {0, 20 * 1000000};
		word = 0;
		woken_count = 0;
		// Each one asleep on the word before the next comes: it does
		// nothing else once it has told its id.
		for (int i = 0; i < 3; i++) {
			w[i] = (struct order_waiter){i, cases[c].fifo[i], 0};
			pthread_create(&t[i], 0, order_waiter, &w[i]);
			while (!w[i].tid)
				sched_yield();
			for (int j = 0; j < 1000 && !task_sleeping(w[i].tid); j++)
				nanosleep(&d, 0);
		}
		int ok = 1;
		for (int i = 0; i < 3; i++) {
			long n = futex(&word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0);
			for (int j = 0; j < 200 && woken_count <= i; j++)
				nanosleep(&d, 0);
			ok &= n == 1 && woken_count == i + 1;
		}
		for (int i = 0; i < 3; i++)
			pthread_join(t[i], 0);
		for (int i = 0; i < 3; i++)
			ok &= woken_order[i] == cases[c].want[i];
		vt_result(cases[c].name, ok, "woken %d: %d %d %d", woken_count, woken_order[0], woken_order[1],
			  woken_order[2]);
	}
}

static long monotonic_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A waiter stopped and continued goes back to sleep instead of failing
// with EINTR; a timed one keeps its first deadline (2 s, passed while it
// was stopped for 2.5 s) and returns as soon as it runs again, where a new
// deadline would keep it 2 s more. Both margins are a second or more, so
// a loaded host does not blur them.
static void test_wait_restart(void)
{
	// The futex word, the waiter's "about to wait" flag, then the time
	// the parent let it run again.
	unsigned *w = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	volatile long *continued_ms = (volatile long *)(w + 2);
	struct {
		const char *name;
		int timed;
	} cases[] = {{"wait-restarts-after-stop", 0}, {"wait-timed-restarts-to-first-deadline", 1}};
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		w[0] = 0;
		__atomic_store_n(&w[1], 0, __ATOMIC_SEQ_CST);
		pid_t pid = fork();
		if (pid == 0) {
			struct timespec t = {2, 0};
			__atomic_store_n(&w[1], 1, __ATOMIC_SEQ_CST);
			long r = futex(w, FUTEX_WAIT, 0, cases[c].timed ? &t : 0, 0, 0);
			long after_continue = monotonic_ms() - *continued_ms;
			if (!cases[c].timed)
				_exit(r == 0 ? 0 : 1);
			_exit(r != -ETIMEDOUT ? 1 : after_continue >= 1000 ? 2 : 0);
		}
		struct timespec d10 = {0, 10 * 1000000}, d50 = {0, 50 * 1000000}, d300 = {0, 300 * 1000000},
				d2500 = {2, 500 * 1000000};
		for (int i = 0; i < 500 && !__atomic_load_n(&w[1], __ATOMIC_SEQ_CST); i++)
			nanosleep(&d10, 0);
		nanosleep(&d300, 0);
		kill(pid, SIGSTOP);
		nanosleep(cases[c].timed ? &d2500 : &d300, 0);
		*continued_ms = monotonic_ms();
		kill(pid, SIGCONT);
		for (int i = 0; i < 200 && !cases[c].timed; i++) {
			nanosleep(&d50, 0);
			if (futex(w, FUTEX_WAKE, 1, 0, 0, 0) == 1)
				break;
		}
		int st = -1;
		waitpid(pid, &st, 0);
		vt_result(cases[c].name, WIFEXITED(st) && WEXITSTATUS(st) == 0,
			  "status %x (1 interrupted or not woken, 2 a new deadline)", st);
	}
	munmap(w, 4096);
}

// The encoded operation of wake-op: what it does to the second word and
// whether its comparison (signed) wakes the second word's waiter.
static void test_wake_op_decode(void)
{
	struct {
		const char *name;
		unsigned before, op;
		long want;
		unsigned after;
	} cases[] = {
		{"wake-op-set-eq", 3, FUTEX_OP(FUTEX_OP_SET, 5, FUTEX_OP_CMP_EQ, 3), 1, 5},
		{"wake-op-add-negative-lt", 0, FUTEX_OP(FUTEX_OP_ADD, -1, FUTEX_OP_CMP_LT, 0), 0, 0xffffffffu},
		{"wake-op-signed-compare", 0xffffffffu, FUTEX_OP(FUTEX_OP_OR, 0, FUTEX_OP_CMP_LT, 0), 1, 0xffffffffu},
		{"wake-op-andn-ne", 0xf, FUTEX_OP(FUTEX_OP_ANDN, 6, FUTEX_OP_CMP_NE, 0xf), 0, 9},
		{"wake-op-xor-le", 0x0f, FUTEX_OP(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_LE, 0x0f), 1, 0xf0},
		{"wake-op-oparg-shift", 0, FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 36, FUTEX_OP_CMP_GT, -1), 1, 16},
		{"wake-op-negative-cmparg", 0x80000000u, FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_GE, -2048), 0, 0},
		{"wake-op-unknown-cmp", 0, FUTEX_OP(FUTEX_OP_ADD, 1, 6, 0), -ENOSYS, 1},
	};
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		struct waiter w = {&word2, cases[c].before, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, 99, 0};
		pthread_t t;
		word = 0;
		word2 = cases[c].before;
		start_waiters(&w, &t, 1);
		long n = futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1L, &word2, cases[c].op);
		unsigned after = word2;
		if (n != 1)
			futex(&word2, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0);
		pthread_join(t, 0);
		vt_result(cases[c].name, n == cases[c].want && after == cases[c].after, "ret %ld word %#x", n, after);
	}
}

// Two processes, the futex at different addresses in each: an anonymous
// shared mapping inherited at fork, and a file mapped twice.
static void shared_case(const char *name, unsigned *mine, unsigned *theirs_in_child)
{
	*mine = 0;
	pid_t pid = fork();
	if (pid == 0) {
		long r = futex(theirs_in_child, FUTEX_WAIT, 0, 0, 0, 0);
		_exit(r == 0 ? 0 : 1);
	}
	long woken = 0;
	for (int i = 0; i < 200 && !woken; i++) {
		struct timespec d = {0, 5 * 1000000};
		nanosleep(&d, 0);
		woken = futex(mine, FUTEX_WAKE, 1, 0, 0, 0);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result(name, woken == 1 && WIFEXITED(st) && WEXITSTATUS(st) == 0, "woken %ld status %x", woken, st);
}

static void test_shared(void)
{
	unsigned *anon = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	shared_case("shared-anonymous", anon, anon);

	int fd = open("/tmp/futex-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	char page[8192] = {0};
	int wr = write(fd, page, sizeof(page)) == (long)sizeof(page);
	char *a = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *b = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096);
	vt_result("file-maps", wr && a != MAP_FAILED && b != MAP_FAILED, "mmap failed");
	shared_case("shared-file-two-addresses", (unsigned *)(a + 4096 + 64), (unsigned *)(b + 64));

	// Private futexes of two processes at one address do not meet.
	unsigned *priv = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	*priv = 0;
	pid_t pid = fork();
	if (pid == 0) {
		struct timespec t = {0, 100 * 1000000};
		_exit(futex(priv, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &t, 0, 0) == -ETIMEDOUT ? 0 : 1);
	}
	long woken = 0;
	for (int i = 0; i < 10; i++) {
		struct timespec d = {0, 5 * 1000000};
		nanosleep(&d, 0);
		woken += futex(priv, (FUTEX_WAKE | FUTEX_PRIVATE_FLAG), 1, 0, 0, 0);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("private-not-shared", woken == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0, "woken %ld st %x", woken,
		  st);
}

// ---- robust lists ----

static void test_robust(void)
{
	struct robust_list_head head = {{&head.list}, 0, 0};
	vt_expect_ret("set-robust-list-bad-length", vt_syscall2(__NR_set_robust_list, &head, 16), -EINVAL);
	struct robust_list_head *got = 0;
	unsigned long len = 0;
	long r = vt_syscall3(__NR_get_robust_list, 0, &got, &len);
	vt_result("get-robust-list-self", r == 0 && len == 24, "ret %ld len %lu", r, len);
	vt_expect_ret("get-robust-list-no-such-pid", vt_syscall3(__NR_get_robust_list, 99999, &got, &len), -ESRCH);
	{
		// Another user's list is shown only to a caller that may trace it.
		pid_t parent = getpid();
		pid_t child = fork();
		if (child == 0) {
			if (setgid(1000) || setuid(1000))
				_exit(2);
			_exit(vt_syscall3(__NR_get_robust_list, parent, &got, &len) == -EPERM ? 0 : 1);
		}
		int st = -1;
		waitpid(child, &st, 0);
		vt_result("get-robust-list-other-user", WIFEXITED(st) && WEXITSTATUS(st) == 0, "st %x", st);
	}

	// A process-shared robust mutex whose owner exits holding it.
	pthread_mutex_t *m = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);
	pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
	pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
	pthread_mutex_init(m, &a);
	volatile int *ready = (volatile int *)(m + 1);
	*ready = 0;
	pid_t pid = fork();
	if (pid == 0) {
		pthread_mutex_lock(m);
		*ready = 1;
		struct timespec d = {0, 50 * 1000000};
		nanosleep(&d, 0);
		_exit(0);	/* no unlock: the kernel's robust-list walk must */
	}
	while (!*ready)
		sched_yield();
	int lr = pthread_mutex_lock(m);	/* sleeps until the owner died */
	int cr = lr == EOWNERDEAD ? pthread_mutex_consistent(m) : -1;
	pthread_mutex_unlock(m);
	int st;
	waitpid(pid, &st, 0);
	vt_result("robust-owner-dies", lr == EOWNERDEAD && cr == 0, "lock %d consistent %d", lr, cr);

	// The raw walk: two locks held at exit get the owner-died bit.
	struct {
		struct robust_list_head head;
		struct { struct robust_list link; unsigned word; } e[2];
	} *rl = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	pid = fork();
	if (pid == 0) {
		unsigned tid = (unsigned)gettid_();
		rl->head.futex_offset = (long)&rl->e[0].word - (long)&rl->e[0].link;
		rl->head.list_op_pending = 0;
		rl->e[0].word = tid;
		rl->e[1].word = tid | FUTEX_WAITERS;
		rl->head.list.next = &rl->e[0].link;
		rl->e[0].link.next = &rl->e[1].link;
		rl->e[1].link.next = &rl->head.list;
		vt_syscall2(__NR_set_robust_list, &rl->head, sizeof(rl->head));
		_exit(0);
	}
	waitpid(pid, &st, 0);
	vt_result("robust-list-walk", rl->e[0].word == FUTEX_OWNER_DIED &&
					      rl->e[1].word == (FUTEX_OWNER_DIED | FUTEX_WAITERS),
		  "words %x %x", rl->e[0].word, rl->e[1].word);

	// A list that loops forever is walked a bounded number of entries.
	pid = fork();
	if (pid == 0) {
		rl->head.futex_offset = (long)&rl->e[0].word - (long)&rl->e[0].link;
		rl->e[0].word = 0;
		rl->e[0].link.next = &rl->e[0].link;
		rl->head.list.next = &rl->e[0].link;
		vt_syscall2(__NR_set_robust_list, &rl->head, sizeof(rl->head));
		_exit(0);
	}
	waitpid(pid, &st, 0);
	vt_result("robust-list-loop-ends", WIFEXITED(st), "status %x", st);

	// The walk stops after ROBUST_LIST_LIMIT entries; the pending entry,
	// the last one here, is marked all the same.
	enum { N = ROBUST_LIST_LIMIT + 2 };
	struct lim {
		struct robust_list_head head;
		struct { struct robust_list link; unsigned word; } e[N];
	} *lim = mmap(0, sizeof(struct lim), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	pid = fork();
	if (pid == 0) {
		unsigned tid = (unsigned)gettid_();
		lim->head.futex_offset = (long)&lim->e[0].word - (long)&lim->e[0].link;
		lim->head.list.next = &lim->e[0].link;
		for (int i = 0; i < N; i++) {
			lim->e[i].word = tid;
			lim->e[i].link.next = i + 1 < N ? &lim->e[i + 1].link : &lim->head.list;
		}
		lim->head.list_op_pending = &lim->e[N - 1].link;
		vt_syscall2(__NR_set_robust_list, &lim->head, sizeof(lim->head));
		_exit(0);
	}
	waitpid(pid, &st, 0);
	int marked = 0;
	while (marked < N && lim->e[marked].word == FUTEX_OWNER_DIED)
		marked++;
	vt_result("robust-list-walk-limit", marked == ROBUST_LIST_LIMIT &&
						   lim->e[N - 2].word == (unsigned)pid &&
						   lim->e[N - 1].word == FUTEX_OWNER_DIED,
		  "marked %d, then %x %x", marked, lim->e[N - 2].word, lim->e[N - 1].word);
	munmap(lim, sizeof(struct lim));
}

// ---- PI futexes ----

static unsigned pi_word;
static volatile int helper_hold, helper_release;

static void *pi_holder(void *arg)
{
	long r = futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0);
	helper_hold = r == 0 ? 1 : -1;
	while (!helper_release)
		sched_yield();
	futex(&pi_word, (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0);
	return 0;
}

static void test_pi_raw(void)
{
	unsigned tid = (unsigned)gettid_();
	pi_word = 0;
	long r = futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0);
	vt_result("lock-pi-free", r == 0 && pi_word == tid, "ret %ld word %x", r, pi_word);
	vt_expect_ret("lock-pi-own-deadlock", futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0), -EDEADLK);
	vt_expect_ret("unlock-pi-owner", futex(&pi_word, (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0), 0);
	vt_result("unlock-pi-clears", pi_word == 0, "word %x", pi_word);

	pi_word = 0x3ffffff0;	/* no such thread */
	vt_expect_ret("lock-pi-no-such-owner", futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0), -ESRCH);
	pi_word = 0x3ffffff0 | FUTEX_OWNER_DIED;
	r = futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0);
	vt_result("lock-pi-dead-owner-taken", r == 0 && (pi_word & ~FUTEX_WAITERS) == (tid | FUTEX_OWNER_DIED), "ret %ld word %x", r,
		  pi_word);
	pi_word = 0;

	// Try-lock PI takes what lock PI would take without sleeping.
	struct {
		const char *name;
		unsigned before;
		long want;
		unsigned after;	/* waiters bit ignored */
	} tries[] = {
		{"trylock-pi-free", 0, 0, tid},
		{"trylock-pi-own", tid, -EDEADLK, tid},
		{"trylock-pi-no-such-owner", 0x3ffffff0, -ESRCH, 0x3ffffff0},
		{"trylock-pi-dead-owner-taken", 0x3ffffff0 | FUTEX_OWNER_DIED, 0, tid | FUTEX_OWNER_DIED},
		{"trylock-pi-no-owner-died-taken", FUTEX_OWNER_DIED, 0, tid | FUTEX_OWNER_DIED},
	};
	for (unsigned i = 0; i < sizeof(tries) / sizeof(tries[0]); i++) {
		pi_word = tries[i].before;
		r = futex(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
		vt_result(tries[i].name, r == tries[i].want && (pi_word & ~FUTEX_WAITERS) == tries[i].after,
			  "ret %ld word %x", r, pi_word);
	}
	pi_word = 0;

	pthread_t t;
	helper_hold = helper_release = 0;
	pthread_create(&t, 0, pi_holder, 0);
	while (!helper_hold)
		sched_yield();
	vt_expect_ret("unlock-pi-not-owner", futex(&pi_word, (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0), -EPERM);
	vt_expect_ret("trylock-pi-held", futex(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0),
		      -EAGAIN);
	struct timespec past;
	clock_gettime(CLOCK_REALTIME, &past);
	past.tv_nsec += 30 * 1000000;
	if (past.tv_nsec >= 1000000000) {
		past.tv_sec++;
		past.tv_nsec -= 1000000000;
	}
	vt_expect_ret("lock-pi-timeout", futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, &past, 0, 0), -ETIMEDOUT);
	helper_release = 1;
	// Blocks in the kernel until the holder unlocks and hands over.
	r = futex(&pi_word, (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0);
	vt_result("lock-pi-handed-over", r == 0 && (pi_word & FUTEX_TID_MASK) == tid, "ret %ld word %x", r, pi_word);
	futex(&pi_word, (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG), 0, 0, 0, 0);
	pthread_join(t, 0);
	vt_result("pi-word-free-at-end", pi_word == 0, "word %x", pi_word);

	vt_expect_ret("cmp-requeue-pi-nr-wake-2",
		      futex(&word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 2, (void *)1L, &pi_word, 0), -EINVAL);
	// Nobody requeues it: the wait ends at its deadline, long past.
	static unsigned cond_word;
	struct timespec epoch = {0, 0};
	vt_expect_ret("wait-requeue-pi-times-out",
		      futex(&cond_word, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, &epoch, &pi_word, 0), -ETIMEDOUT);
}

// Two threads each holding one PI futex and asking for the other's: the
// one that closes the cycle hears -EDEADLK, and once it lets go of its
// own lock the other gets it.
static unsigned dl_a, dl_b;
static volatile int dl_b_held, dl_main_tid;
static volatile long dl_ret = 1;

static void *dl_thread(void *arg)
{
	futex(&dl_b, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	dl_b_held = 1;
	struct timespec d = {0, 1000000};
	for (int i = 0; i < 2000 && !((__atomic_load_n(&dl_b, __ATOMIC_SEQ_CST) & FUTEX_WAITERS) &&
				      task_sleeping(dl_main_tid)); i++)
		nanosleep(&d, 0);
	dl_ret = futex(&dl_a, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	if (dl_ret == 0)
		futex(&dl_a, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	futex(&dl_b, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	return 0;
}

static void test_pi_deadlock(void)
{
	dl_a = dl_b = 0;
	dl_main_tid = (int)gettid_();
	long ra = futex(&dl_a, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	pthread_t t;
	pthread_create(&t, 0, dl_thread, 0);
	while (!dl_b_held)
		sched_yield();
	long rb = futex(&dl_b, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	int b_mine = (dl_b & FUTEX_TID_MASK) == (unsigned)dl_main_tid;
	if (rb == 0)
		futex(&dl_b, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	futex(&dl_a, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	pthread_join(t, 0);
	vt_result("pi-abba-deadlock", ra == 0 && dl_ret == -EDEADLK && rb == 0 && b_mine && dl_a == 0 && dl_b == 0,
		  "closer %ld, other %ld (word %s), words %x %x", dl_ret, rb, b_mine ? "mine" : "not mine", dl_a, dl_b);
}

// Three real-time threads on one processor: low owns a PI mutex, medium
// spins, high waits for the mutex. Only a boost of low lets high in before
// medium gives up.
static pthread_mutex_t pi_mutex;
static volatile int low_has_lock, medium_running, medium_done, high_got_lock, high_before_medium;

static void set_fifo(int prio)
{
	struct sched_param sp = {.sched_priority = prio};
	vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &sp);
}
static void pin_cpu0(void)
{
	unsigned long mask = 1;
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), &mask);
}

static void *low_thread(void *arg)
{
	pin_cpu0();
	set_fifo(10);
	pthread_mutex_lock(&pi_mutex);
	low_has_lock = 1;
	// Work that needs the processor while medium spins above us.
	for (volatile long i = 0; i < 2000000; i++)
		;
	pthread_mutex_unlock(&pi_mutex);
	return 0;
}

static void *medium_thread(void *arg)
{
	pin_cpu0();
	set_fifo(30);
	medium_running = 1;
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	do {
		clock_gettime(CLOCK_MONOTONIC, &b);
	} while (!high_got_lock && (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < 3000);
	medium_done = 1;
	return 0;
}

static void *high_thread(void *arg)
{
	pin_cpu0();
	set_fifo(50);
	pthread_mutex_lock(&pi_mutex);
	high_got_lock = 1;
	high_before_medium = !medium_done;
	pthread_mutex_unlock(&pi_mutex);
	return 0;
}

static void test_pi_boost(void)
{
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);
	pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
	pthread_mutex_init(&pi_mutex, &a);
	pin_cpu0();
	set_fifo(80);	/* the test thread itself only starts the others */
	pthread_t lo, me, hi;
	pthread_create(&lo, 0, low_thread, 0);
	struct timespec d = {0, 2 * 1000000};
	while (!low_has_lock)
		nanosleep(&d, 0);
	pthread_create(&me, 0, medium_thread, 0);
	while (!medium_running)
		nanosleep(&d, 0);
	pthread_create(&hi, 0, high_thread, 0);
	pthread_join(hi, 0);
	pthread_join(me, 0);
	pthread_join(lo, 0);
	struct sched_param sp = {0};
	vt_syscall3(__NR_sched_setscheduler, 0, SCHED_OTHER, &sp);
	vt_result("pi-lifts-low-owner", high_got_lock && high_before_medium, "high %d before medium %d",
		  high_got_lock, high_before_medium);
}

// A robust PI owner dies with a waiter queued: its clean-up hands the
// rt-mutex to the waiter, and the word says no owner until that waiter
// runs and writes its id. A third locker arriving in that window must queue
// behind the waiter, not take the word. All on one processor, the owner
// and the third locker real-time, so the woken waiter cannot run first.
struct pi_death {
	unsigned word, go;
	int ready, inside, clash;
	struct robust_list_head head;
	struct robust_list entry;
};

// Each taker makes the lock consistent again, as a robust mutex's owner
// does, whichever of the two gets it first.
static void pi_death_enter(struct pi_death *d)
{
	if (__atomic_exchange_n(&d->inside, 1, __ATOMIC_SEQ_CST))
		__atomic_store_n(&d->clash, 1, __ATOMIC_SEQ_CST);
	__atomic_fetch_and(&d->word, ~FUTEX_OWNER_DIED, __ATOMIC_SEQ_CST);
}

static int pi_death_third_locker(struct pi_death *d)
{
	pin_cpu0();
	pid_t owner = fork();
	if (owner == 0) {
		set_fifo(20);
		if (futex(&d->word, FUTEX_LOCK_PI, 0, 0, 0, 0))
			_exit(1);
		d->head.list.next = (struct robust_list *)((unsigned long)&d->entry | 1);
		d->entry.next = &d->head.list;
		d->head.futex_offset = (long)&d->word - (long)&d->entry;
		d->head.list_op_pending = 0;
		vt_syscall2(__NR_set_robust_list, &d->head, sizeof(d->head));
		__atomic_store_n(&d->ready, 1, __ATOMIC_SEQ_CST);
		while (!__atomic_load_n(&d->go, __ATOMIC_SEQ_CST))
			futex(&d->go, FUTEX_WAIT, 0, 0, 0, 0);
		_exit(0);	/* holding the lock */
	}
	while (!__atomic_load_n(&d->ready, __ATOMIC_SEQ_CST))
		sched_yield();
	pid_t waiter = fork();
	if (waiter == 0) {
		if (futex(&d->word, FUTEX_LOCK_PI, 0, 0, 0, 0))
			_exit(1);
		pi_death_enter(d);
		if ((__atomic_load_n(&d->word, __ATOMIC_SEQ_CST) & FUTEX_TID_MASK) != (unsigned)gettid_())
			_exit(1);
		struct timespec t = {0, 20 * 1000000};
		nanosleep(&t, 0);
		__atomic_store_n(&d->inside, 0, __ATOMIC_SEQ_CST);
		_exit(futex(&d->word, FUTEX_UNLOCK_PI, 0, 0, 0, 0) ? 1 : 0);
	}
	for (int i = 0; !(__atomic_load_n(&d->word, __ATOMIC_SEQ_CST) & FUTEX_WAITERS) || !task_sleeping(waiter); i++) {
		if (i == 100000) {
			kill(waiter, SIGKILL);
			kill(owner, SIGKILL);
			return 1;	/* the waiter never slept on the lock */
		}
		sched_yield();
	}
	set_fifo(10);
	__atomic_store_n(&d->go, 1, __ATOMIC_SEQ_CST);
	futex(&d->go, FUTEX_WAKE, 1, 0, 0, 0);
	int st, bad = 0;
	waitpid(owner, &st, 0);
	// The owner is gone, the waiter not yet run: this must queue on the
	// lock (it may take it from the woken waiter, being above it).
	if (futex(&d->word, FUTEX_LOCK_PI, 0, 0, 0, 0))
		bad |= 2;
	pi_death_enter(d);
	struct timespec t = {0, 20 * 1000000};
	nanosleep(&t, 0);
	if ((__atomic_load_n(&d->word, __ATOMIC_SEQ_CST) & FUTEX_TID_MASK) != (unsigned)gettid_())
		bad |= 4;
	__atomic_store_n(&d->inside, 0, __ATOMIC_SEQ_CST);
	if (futex(&d->word, FUTEX_UNLOCK_PI, 0, 0, 0, 0))
		bad |= 8;
	waitpid(waiter, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		bad |= 16;
	if (d->clash)
		bad |= 32;
	return bad;
}

static void test_pi_robust_death(void)
{
	struct pi_death *d = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	memset(d, 0, sizeof(*d));
	pid_t c = fork();
	if (c == 0)
		_exit(pi_death_third_locker(d));
	int st = -1;
	waitpid(c, &st, 0);
	vt_result("pi-robust-death-third-locker-waits", WIFEXITED(st) && WEXITSTATUS(st) == 0 && d->word == 0,
		  "status %x word %x (2 lock, 4 word, 8 unlock, 16 waiter, 32 two owners)", st, d->word);
	munmap(d, 4096);
}

// A waiter moved onto a PI futex and handed its lock by the requeue (it
// was taken from a less urgent pending owner) finds the word read-only when
// it goes to write its id: it fails with -EFAULT, and must let go of the
// lock it was given, or the task it took the lock from would wait for ever.
struct rq_fault {
	unsigned *pi, cond;
	volatile int x_tid, w_tid, x_done, w_done, writable;
	volatile long x_ret, w_ret, x_unlock;
};

static int wait_for(volatile int *flag, int sleeping_tid, int ms)
{
	struct timespec d = {0, 1000000};
	for (int i = 0; i < ms; i++) {
		if (flag ? *flag : task_sleeping(sleeping_tid))
			return 1;
		nanosleep(&d, 0);
	}
	return 0;
}

static void *rq_fault_x(void *arg)
{
	struct rq_fault *f = arg;
	struct sched_param sp = {0};
	vt_syscall3(__NR_sched_setscheduler, 0, SCHED_OTHER, &sp);
	f->x_tid = (int)gettid_();
	f->x_ret = futex(f->pi, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	f->x_done = 1;
	wait_for(&f->writable, 0, 5000);
	if (f->x_ret == 0)
		f->x_unlock = futex(f->pi, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0);
	return 0;
}

static void *rq_fault_w(void *arg)
{
	struct rq_fault *f = arg;
	set_fifo(20);
	f->w_tid = (int)gettid_();
	f->w_ret = futex(&f->cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, 0, f->pi, 0);
	f->w_done = 1;
	return 0;
}

static int requeue_pi_fault_run(void)
{
	static struct rq_fault f;
	f.pi = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	*f.pi = 0;
	pin_cpu0();
	set_fifo(30);
	if (futex(f.pi, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0))
		return 1;
	pthread_t x, w;
	pthread_create(&x, 0, rq_fault_x, &f);
	if (!wait_for(&f.x_tid, 0, 2000) || !wait_for(0, f.x_tid, 2000) || !(*f.pi & FUTEX_WAITERS))
		return 2;
	pthread_create(&w, 0, rq_fault_w, &f);
	if (!wait_for(&f.w_tid, 0, 2000) || !wait_for(0, f.w_tid, 2000))
		return 3;
	// x is handed the lock as pending owner but cannot run before us.
	if (futex(f.pi, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0))
		return 4;
	// w, more urgent, takes it from x on its way onto the PI futex.
	if (futex(&f.cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)1L, f.pi, 0) != 1)
		return 5;
	mprotect(f.pi, 4096, PROT_READ);
	if (!wait_for(&f.w_done, 0, 2000))
		return 6;
	mprotect(f.pi, 4096, PROT_READ | PROT_WRITE);
	f.writable = 1;
	if (f.w_ret != -EFAULT)
		return 7;
	if (!wait_for(&f.x_done, 0, 3000))
		return 8;	/* x never got the lock */
	pthread_join(x, 0);
	pthread_join(w, 0);
	return f.x_ret == 0 && f.x_unlock == 0 && *f.pi == 0 ? 0 : 9;
}

static void test_requeue_pi_fault(void)
{
	pid_t c = fork();
	if (c == 0)
		_exit(requeue_pi_fault_run());
	int st = -1;
	waitpid(c, &st, 0);
	vt_result("requeue-pi-given-lock-word-fault-lets-go", WIFEXITED(st) && WEXITSTATUS(st) == 0,
		  "status %x (step %d)", st, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

int main(void)
{
	// The order and death tests see whether a task sleeps in its /proc entry.
	mount("proc", "/proc", "proc", 0, 0);
	test_errors();
	test_bitset();
	test_requeue();
	test_wake_op();
	test_wake_op_decode();
	test_wake_order();
	test_wait_restart();
	test_mutex_contention();
	test_condvar();
	test_cond_timedwait();
	test_shared();
	test_robust();
	test_pi_raw();
	test_pi_deadlock();
	test_pi_boost();
	test_pi_robust_death();
	test_requeue_pi_fault();
	vt_end();
}
