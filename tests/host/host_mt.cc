// The processors of host_mt.h: tasks on real threads, a non-preemptive
// scheduler per processor, kernel threads, softirqs, the processor masks
// and the per-CPU areas, for test programs built with VORIX_HOST_MT.
#include "host_mt.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "asm/irqflags.h"
#include "asm/percpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/hardirq.h"
#include "vorix/interrupt.h"
#include "vorix/kthread.h"
#include "vorix/notifier.h"
#include "vorix/sched.h"
#include "vorix/wait.h"

#ifndef VORIX_HOST_MT
#error "host_mt.cc is for test programs built with VORIX_HOST_MT"
#endif

using namespace std::chrono_literals;

extern "C" {
// Bounds of the per-CPU variables the program links, if any.
extern char __start_vx_percpu[] __attribute__((weak));
extern char __stop_vx_percpu[] __attribute__((weak));
// The cross-processor call interrupts, when the program links them.
void generic_smp_call_function_interrupt(void) __attribute__((weak));
void generic_smp_call_function_single_interrupt(void) __attribute__((weak));
}

namespace hostmt {
void (*tick_hook)(int cpu, bool user);
void (*switch_hook)(int cpu);
}  // namespace hostmt

namespace {
// A wait longer than this is a lost wake-up or a deadlock.
constexpr auto kStuck = 30s;

struct htask {
	task_struct t{};
	thread_info ti{};
	int cpu = 0;
	bool sleeping = false;		/* off its processor until woken */
	const char *waiting = nullptr;	/* what it waits for, under big */
	bool idle = false;
	std::condition_variable cv;	/* its turn on the processor */
	std::thread thread;
	// Kernel threads.
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	std::atomic<bool> stop{false};
	bool done = false;		/* under big */
	int exit_code = 0;
	task_struct *stopper = nullptr;
};

// A cross-processor call waiting for the target's next interrupt.
struct hcall {
	void (*fn)(void *);
	void *info;
	std::atomic<int> *left;
};

struct hcpu {
	htask *curr = nullptr;
	std::vector<hcall> calls;	/* under big */
	std::deque<htask *> runq;
	htask idle;
	std::thread idle_thread;
	std::atomic<unsigned long> pending{0};
	std::atomic<unsigned long> rounds{0};
	std::atomic<unsigned> ipis{0};	/* IPI_* sent and not yet taken */
	std::atomic<bool> calls_waiting{false};
};
enum { IPI_CALL_SINGLE = 1, IPI_CALL_MANY = 2 };

// Never destroyed: kernel threads nobody stopped still wait on them while
// the program exits.
std::mutex &big = *new std::mutex;	/* the run queues and every task's placement */
std::condition_variable &idle_cv = *new std::condition_variable;
hcpu *const cpus = new hcpu[NR_CPUS];
unsigned nr_up;
bool stopping;
htask &main_task = *new htask;
std::atomic<int> next_pid{1};
softirq_action vec[NR_SOFTIRQS];
std::atomic<unsigned long> switches{0};
wait_queue_head_t bit_queues[64];

thread_local htask *self;
thread_local int preempt;

htask *of(task_struct *t) { return container_of(t, htask, t); }
htask *me() { return self ? self : &main_task; }

void setup(htask *h, const char *name, int cpu)
{
	h->t.stack = &h->ti;
	h->ti.task = &h->t;
	std::snprintf(h->t.comm, TASK_COMM_LEN, "%s", name);
	h->t.lock_depth = -1;
	h->t.prio = h->t.static_prio = h->t.normal_prio = 120;
	atomic_set(&h->t.usage, 2);
	h->t.pid = next_pid++;
	INIT_LIST_HEAD(&h->t.pending.list);
	h->cpu = cpu;
	h->ti.cpu = (unsigned)cpu;
}

// Called with big held, or from a spinning task: names what each
// processor runs, as a lock-up report would.
[[noreturn]] void stuck(const htask *h, const char *what)
{
	std::fprintf(stderr, "hostmt: %s (pid %d) on processor %d %s for %lld s: lost wake-up or deadlock\n",
		     h->t.comm, h->t.pid, h->cpu, what, (long long)kStuck.count());
	for (unsigned c = 0; c < nr_up; c++) {
		const htask *r = cpus[c].curr;
		std::fprintf(stderr, "hostmt:   processor %u runs %s (state %ld%s), waiting:", c,
			     r ? r->t.comm : "nothing", r ? (long)r->t.state : 0L,
			     r && r->sleeping ? ", asleep" : "");
		for (const htask *q : cpus[c].runq)
			std::fprintf(stderr, " %s", q->t.comm);
		std::fprintf(stderr, "\n");
	}
	std::abort();
}

// With big held: the processor goes to the next queued task, or idles.
void hand_on(hcpu *c)
{
	if (c->runq.empty()) {
		c->curr = nullptr;
		idle_cv.notify_all();
		return;
	}
	c->curr = c->runq.front();
	c->runq.pop_front();
	c->curr->cv.notify_all();
}

// With big held: waits until h runs on its processor.
// Kernel threads may idle for ever; the test's own tasks may not.
void wait_turn(std::unique_lock<std::mutex> &l, htask *h, const char *what)
{
	auto ready = [h] { return !h->sleeping && cpus[h->cpu].curr == h; };
	h->waiting = what;
	if (h->fn)
		h->cv.wait(l, ready);
	else if (!h->cv.wait_for(l, kStuck, ready))
		stuck(h, what);
	h->waiting = nullptr;
}

// With big held: h is runnable on its processor.
void enqueue(htask *h)
{
	hcpu *c = &cpus[h->cpu];
	if (!c->curr) {
		c->curr = h;
		h->cv.notify_all();
	} else {
		c->runq.push_back(h);
	}
}

// The calling thread becomes task h and waits for its processor: at
// once queued (a test's thread), or asleep until a wake-up queues it (a
// kernel thread, which may be woken before its thread gets here).
void enter(htask *h, bool queue)
{
	self = h;
	preempt = 0;
	host_eflags = X86_EFLAGS_IF;
	std::unique_lock<std::mutex> l(big);
	if (queue)
		enqueue(h);
	wait_turn(l, h, "waited for its processor");
}

void leave(htask *h)
{
	std::lock_guard<std::mutex> g(big);
	if (cpus[h->cpu].curr == h)
		hand_on(&cpus[h->cpu]);
}

void run_softirqs(int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	preempt += SOFTIRQ_OFFSET;
	for (int round = 0; round < 10; round++) {
		unsigned long pending = cpus[cpu].pending.exchange(0);
		if (!pending)
			break;
		cpus[cpu].rounds++;
		local_irq_enable();
		for (int nr = 0; nr < NR_SOFTIRQS; nr++)
			if ((pending >> nr) & 1 && vec[nr].action)
				vec[nr].action(&vec[nr]);
		local_irq_disable();
	}
	preempt -= SOFTIRQ_OFFSET;
	local_irq_restore(flags);
}

bool interrupt_pending(int cpu) { return cpus[cpu].calls_waiting.load() || cpus[cpu].ipis.load(); }

// In interrupt context: the calls and IPIs sent to this processor.
void run_calls(int cpu)
{
	hcpu *c = &cpus[cpu];
	if (c->calls_waiting.load()) {
		std::vector<hcall> calls;
		{
			std::lock_guard<std::mutex> g(big);
			calls.swap(c->calls);
			c->calls_waiting = false;
		}
		for (const hcall &call : calls) {
			call.fn(call.info);
			call.left->fetch_sub(1);
		}
	}
	unsigned ipis = c->ipis.exchange(0);
	if ((ipis & IPI_CALL_SINGLE) && generic_smp_call_function_single_interrupt)
		generic_smp_call_function_single_interrupt();
	if ((ipis & IPI_CALL_MANY) && generic_smp_call_function_interrupt)
		generic_smp_call_function_interrupt();
}

// Interrupts other than the tick, where interrupts are on.
void other_interrupts()
{
	int cpu = me()->cpu;
	if (irqs_disabled() || !interrupt_pending(cpu))
		return;
	unsigned long flags;
	local_irq_save(flags);
	preempt += HARDIRQ_OFFSET;
	run_calls(cpu);
	preempt -= HARDIRQ_OFFSET;
	local_irq_restore(flags);
}

void send_ipi(int cpu, unsigned kind)
{
	cpus[cpu].ipis |= kind;
	std::lock_guard<std::mutex> g(big);
	idle_cv.notify_all();
}

void timer_interrupt(bool user)
{
	unsigned long flags;
	local_irq_save(flags);
	preempt += HARDIRQ_OFFSET;
	int cpu = me()->cpu;
	run_calls(cpu);
	if (auto hook = hostmt::tick_hook)
		hook(cpu, user);
	preempt -= HARDIRQ_OFFSET;
	if (!in_interrupt() && cpus[cpu].pending.load())
		run_softirqs(cpu);
	local_irq_restore(flags);
}

// A processor's idle task: takes the processor while nothing else wants
// it and a tick hook is set, and ticks.
void idle_loop(int cpu)
{
	htask *h = &cpus[cpu].idle;
	self = h;
	host_eflags = X86_EFLAGS_IF;
	std::unique_lock<std::mutex> l(big);
	while (!stopping) {
		hcpu *c = &cpus[cpu];
		if (c->curr || (!hostmt::tick_hook && !interrupt_pending(cpu))) {
			idle_cv.wait_for(l, 1ms);
			continue;
		}
		c->curr = h;
		l.unlock();
		timer_interrupt(true);
		l.lock();
		hand_on(c);
		idle_cv.wait_for(l, 1ms);
	}
}

// The kernel thread body: asleep until the first wake-up.
void kthread_main(htask *h)
{
	enter(h, false);
	int ret = -EINTR;
	if (!h->stop)
		ret = h->fn(h->data);
	std::lock_guard<std::mutex> g(big);
	h->exit_code = ret;
	h->done = true;
	h->t.state = TASK_DEAD;
	if (h->stopper) {
		htask *s = of(h->stopper);
		s->t.state = TASK_RUNNING;
		if (s->sleeping) {
			s->sleeping = false;
			enqueue(s);
		}
	}
	hand_on(&cpus[h->cpu]);
	self = nullptr;
}
}  // namespace

namespace hostmt {
void boot(unsigned n)
{
	if (nr_up)
		return;
	if (n < 1 || n > NR_CPUS) {
		std::fprintf(stderr, "hostmt: %u processors asked, 1..%d possible\n", n, NR_CPUS);
		std::abort();
	}
	// Processor 0 keeps the linked copy of the per-CPU variables; the
	// others get copies of its initial values.
	size_t size = (size_t)(__stop_vx_percpu - __start_vx_percpu);
	static char *areas[NR_CPUS];
	for (unsigned c = 1; c < n && size; c++) {
		areas[c] = (char *)std::aligned_alloc(4096, (size + 4095) & ~4095UL);
		std::memcpy(areas[c], __start_vx_percpu, size);
		__per_cpu_offset[c] = (unsigned long)(areas[c] - __start_vx_percpu);
	}
	for (auto &q : bit_queues)
		init_waitqueue_head(&q);
	nr_up = n;
	setup(&main_task, "main", 0);
	self = &main_task;
	{
		std::lock_guard<std::mutex> g(big);
		cpus[0].curr = &main_task;
	}
	for (unsigned c = 0; c < n; c++) {
		char name[TASK_COMM_LEN];
		std::snprintf(name, sizeof(name), "swapper/%u", c);
		setup(&cpus[c].idle, name, (int)c);
		cpus[c].idle.idle = true;
		cpus[c].idle.sleeping = true;
		cpus[c].idle_thread = std::thread(idle_loop, (int)c);
	}
	// The idle threads stay for the whole program.
	std::atexit([] {
		{
			std::lock_guard<std::mutex> g(big);
			stopping = true;
			idle_cv.notify_all();
		}
		for (unsigned c = 0; c < nr_up; c++)
			cpus[c].idle_thread.join();
	});
}

unsigned ncpus() { return nr_up; }

void run(unsigned n, const std::function<void(unsigned)> &body)
{
	htask *caller = me();
	std::vector<htask *> tasks;
	std::mutex done_lock;
	std::condition_variable done_cv;
	unsigned finished = 0;
	for (unsigned i = 0; i < n; i++) {
		htask *h = new htask;
		char name[TASK_COMM_LEN];
		std::snprintf(name, sizeof(name), "mt/%u", i);
		setup(h, name, (int)(i % nr_up));
		tasks.push_back(h);
	}
	leave(caller);
	for (unsigned i = 0; i < n; i++) {
		htask *h = tasks[i];
		h->thread = std::thread([&, h, i] {
			enter(h, true);
			body(i);
			{
				std::lock_guard<std::mutex> g(big);
				h->done = true;
			}
			leave(h);
			self = nullptr;
			std::lock_guard<std::mutex> g(done_lock);
			finished++;
			done_cv.notify_all();
		});
	}
	{
		std::unique_lock<std::mutex> l(done_lock);
		if (!done_cv.wait_for(l, 2 * kStuck, [&] { return finished == n; })) {
			std::fprintf(stderr, "hostmt: %u of %u threads never finished\n", n - finished, n);
			// Each unfinished thread's state; big may be held by a stuck
			// thread, so it is tried, not waited for.
			std::unique_lock<std::mutex> g(big, std::try_to_lock);
			for (const htask *h : tasks)
				if (!h->done)
					std::fprintf(stderr, "hostmt:   %s on processor %d: state %ld%s, %s%s\n", h->t.comm,
						     h->cpu, (long)h->t.state, h->sleeping ? ", asleep" : "",
						     cpus[h->cpu].curr == h ? "running" : "not running",
						     h->waiting ? h->waiting : "in its body");
			for (unsigned c = 0; c < nr_up; c++)
				std::fprintf(stderr, "hostmt:   processor %u runs %s\n", c,
					     cpus[c].curr ? cpus[c].curr->t.comm : "nothing");
			std::abort();
		}
	}
	for (htask *h : tasks) {
		h->thread.join();
		delete h;
	}
	std::unique_lock<std::mutex> l(big);
	enqueue(caller);
	wait_turn(l, caller, "waited for its processor");
}

void yield()
{
	htask *h = me();
	if (auto hook = switch_hook)
		hook(h->cpu);
	std::unique_lock<std::mutex> l(big);
	hcpu *c = &cpus[h->cpu];
	if (c->runq.empty())
		return;
	c->runq.push_back(h);
	hand_on(c);
	wait_turn(l, h, "waited for its processor");
}

// No interrupt gets through while they are disabled.
void tick(bool user)
{
	if (!irqs_disabled())
		timer_interrupt(user);
}

unsigned long softirq_rounds(int cpu) { return cpus[cpu].rounds.load(); }
}  // namespace hostmt

// The interrupt flag of the running thread.
thread_local unsigned long host_mt_eflags = X86_EFLAGS_IF;

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];

task_struct *get_current(void) { return &me()->t; }
int raw_smp_processor_id(void) { return me()->cpu; }
thread_info *current_thread_info(void) { return &me()->ti; }
int preempt_count(void) { return preempt; }
void preempt_count_set(int count) { preempt = count; }
void add_preempt_count(int val) { preempt += val; }
void sub_preempt_count(int val) { preempt -= val; }

unsigned int nr_cpu_ids = NR_CPUS;
bool cpu_online(unsigned cpu) { return cpu < nr_up; }
bool cpu_possible(unsigned cpu) { return cpu < nr_up; }
bool cpu_present(unsigned cpu) { return cpu < nr_up; }
unsigned num_online_cpus(void) { return nr_up; }
int idle_cpu(int cpu)
{
	std::lock_guard<std::mutex> g(big);
	htask *c = cpus[cpu].curr;
	return !c || c->idle;
}
void cpu_maps_update_begin(void) {}
void cpu_maps_update_done(void) {}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
int register_cpu_notifier(notifier_block *) { return 0; }

void open_softirq(int nr, void (*action)(softirq_action *)) { vec[nr].action = action; }
// Bottom halves: the count is part of the preemption count, and enabling
// runs what was raised meanwhile once no interrupt level is left.
void local_bh_disable(void) { preempt += SOFTIRQ_DISABLE_OFFSET; }
void _local_bh_enable(void) { preempt -= SOFTIRQ_DISABLE_OFFSET; }
void local_bh_enable_ip(unsigned long)
{
	preempt -= SOFTIRQ_DISABLE_OFFSET;
	int cpu = me()->cpu;
	if (!in_interrupt() && cpus[cpu].pending.load())
		run_softirqs(cpu);
}
void local_bh_enable(void) { local_bh_enable_ip(0); }
void __raise_softirq_irqoff(unsigned int nr) { cpus[me()->cpu].pending |= 1UL << nr; }
void raise_softirq_irqoff(unsigned int nr) { __raise_softirq_irqoff(nr); }
void raise_softirq(unsigned int nr) { __raise_softirq_irqoff(nr); }
unsigned long local_softirq_pending(void) { return cpus[me()->cpu].pending.load(); }
void smp_send_reschedule(int) {}
void arch_send_call_function_single_ipi(int cpu) { send_ipi(cpu, IPI_CALL_SINGLE); }
void arch_send_call_function_ipi_mask(const cpumask *mask)
{
	for (unsigned c = 0; c < nr_up; c++)
		if (cpumask_test_cpu(c, mask))
			send_ipi((int)c, IPI_CALL_MANY);
}
// A spinning processor with interrupts on takes them.
void host_mt_cpu_relax(void) { other_interrupts(); }

// The other processors take the call at their next interrupt (a tick, a
// cpu_relax with interrupts on, or at once when idle); the caller spins
// meanwhile, as on the machine. Weak: kernel/smp.cc's, when linked, sends
// real IPIs.
__attribute__((weak)) int on_each_cpu(void (*func)(void *), void *info, int wait)
{
	std::atomic<int> left{0};
	int self_cpu = me()->cpu;
	{
		std::lock_guard<std::mutex> g(big);
		for (unsigned c = 0; c < nr_up; c++) {
			if ((int)c == self_cpu)
				continue;
			left++;
			cpus[c].calls.push_back({func, info, &left});
			cpus[c].calls_waiting = true;
		}
		idle_cv.notify_all();
	}
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	// The record lives on this stack: wait even when not asked to.
	(void)wait;
	auto until = std::chrono::steady_clock::now() + kStuck;
	while (left.load()) {
		if (std::chrono::steady_clock::now() > until)
			stuck(me(), "waited for a cross-processor call");
		// Interrupts stay on while it spins: calls to this processor
		// get through.
		other_interrupts();
		std::this_thread::yield();
	}
	return 0;
}

void __might_sleep(const char *, int, int) {}
unsigned long long nr_context_switches(void) { return switches.load(); }
wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
	return &bit_queues[((unsigned long)word / sizeof(long) * 31 + (unsigned)bit) % 64];
}

// As the real switch core: a task that set a sleeping state leaves its
// processor unless a signal it can take is pending or a lock hand-off
// already woke it; the interrupt flag stays with the task.
void __schedule(void)
{
	htask *h = me();
	if (auto hook = hostmt::switch_hook)
		hook(h->cpu);
	std::unique_lock<std::mutex> l(big);
	long state = h->t.state;
	bool sleeps = state && !(state & TASK_RUNNING_MUTEX) && !(preempt & PREEMPT_ACTIVE);
	if (sleeps && signal_pending_state(state, &h->t)) {
		h->t.state = TASK_RUNNING;
		sleeps = false;
	}
	hcpu *c = &cpus[h->cpu];
	switches++;
	if (sleeps) {
		h->t.nvcsw++;
		h->sleeping = true;
	} else {
		h->t.nivcsw++;
		if (c->runq.empty())
			return;
		c->runq.push_back(h);
	}
	hand_on(c);
	wait_turn(l, h, sleeps ? "slept" : "waited for its processor");
}

void schedule(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__schedule();
	local_irq_restore(flags);
}

int try_to_wake_up(task_struct *p, unsigned int state, int, int mutex)
{
	std::lock_guard<std::mutex> g(big);
	htask *h = of(p);
	if (!(p->state & (long)state))
		return 0;
	int success = 0;
	if (h->sleeping && !h->done) {
		h->sleeping = false;
		enqueue(h);
		success = 1;
	}
	if (mutex)
		p->state = p->state | TASK_RUNNING_MUTEX;
	else
		p->state = TASK_RUNNING;
	return success;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 0); }
int wake_up_process_sync(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 0); }
int wake_up_process_mutex(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 1); }
int wake_up_process_mutex_sync(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 1); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0, 0); }

// Timed sleeps in milliseconds of real time per jiffy; only a bound on
// waits, never a measure.
long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout <= 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	htask *h = me();
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
	std::thread timer([h, until] {
		std::unique_lock<std::mutex> l(big);
		while (h->t.state != TASK_RUNNING && std::chrono::steady_clock::now() < until)
			h->cv.wait_until(l, until);
		if (h->t.state != TASK_RUNNING) {
			h->t.state = TASK_RUNNING;
			if (h->sleeping) {
				h->sleeping = false;
				enqueue(h);
			}
		}
	});
	schedule();
	{
		std::lock_guard<std::mutex> g(big);
		h->t.state = TASK_RUNNING;
		h->cv.notify_all();
	}
	timer.join();
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
	return left.count() > 0 ? (long)left.count() : 0;
}
long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}
long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
int _cond_resched(void)
{
	hostmt::yield();
	return 0;
}

void set_user_nice(task_struct *, long) {}
int sched_setscheduler(task_struct *, int, const sched_param *) { return 0; }
int sched_setscheduler_nocheck(task_struct *, int, const sched_param *) { return 0; }
void set_freezable(void) {}
bool freezing(task_struct *) { return false; }
bool try_to_freeze(void) { return false; }

task_struct *kthread_create(int (*fn)(void *), void *data, const char namefmt[], ...)
{
	htask *h = new htask;
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	std::vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	setup(h, name, me()->cpu);
	h->fn = fn;
	h->data = data;
	h->t.state = TASK_UNINTERRUPTIBLE;
	h->sleeping = true;
	h->thread = std::thread(kthread_main, h);
	return &h->t;
}

void kthread_bind(task_struct *p, unsigned int cpu)
{
	std::lock_guard<std::mutex> g(big);
	htask *h = of(p);
	if (!h->sleeping) {
		std::fprintf(stderr, "hostmt: kthread_bind of a running %s\n", p->comm);
		std::abort();
	}
	h->cpu = (int)cpu;
	h->ti.cpu = cpu;
}

int kthread_should_stop(void) { return me()->stop; }

int kthread_stop(task_struct *p)
{
	htask *h = of(p);
	{
		std::lock_guard<std::mutex> g(big);
		h->stop = true;
		h->stopper = current;
	}
	wake_up_process(p);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		{
			std::lock_guard<std::mutex> g(big);
			if (h->done)
				break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	h->thread.join();
	int ret = h->exit_code;
	delete h;
	return ret;
}
}
