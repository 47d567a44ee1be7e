// The interrupt layer over a fake controller: descriptor lookups, disable
// depth, the flow handlers' state, pending replay, shared chains, handler
// threads and one-shot lines; and the 8259A's port sequences.
#include <gtest/gtest.h>

#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/irq.h"
#include "asm/irq_show.h"
#include "asm/io.h"
#include "host_support.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/moduleparam.h"
#include "vorix/errno.h"
#include "vorix/irqdesc.h"
#include "vorix/kthread.h"
#include "vorix/sched.h"
#include "vorix/timer.h"

namespace {

std::vector<std::string> chip_log;
int retrigger_result;

void note(const char *op, unsigned int irq) { chip_log.push_back(std::string(op) + " " + std::to_string(irq)); }

void fake_mask(unsigned int irq) { note("mask", irq); }
void fake_unmask(unsigned int irq) { note("unmask", irq); }
void fake_ack(unsigned int irq) { note("ack", irq); }
void fake_eoi(unsigned int irq) { note("eoi", irq); }
void fake_disable(unsigned int irq) { note("disable", irq); }
unsigned int fake_startup(unsigned int irq)
{
	note("startup", irq);
	return 0;
}
int fake_retrigger(unsigned int irq)
{
	note("retrigger", irq);
	return retrigger_result;
}
int fake_set_type(unsigned int irq, unsigned int type)
{
	note(("set_type" + std::to_string(type)).c_str(), irq);
	return 0;
}

irq_chip fake_chip;

// Handler threads: created by the fake kthread_create, run by hand.
struct fake_thread {
	task_struct task;
	int (*fn)(void *);
	void *data;
	bool stopped;
	int woken;
};
std::vector<fake_thread *> threads;
bool stop_requested;
task_struct *running_thread;
int ack_bad_calls;
// Run once when a handler thread first goes to sleep (it lives on), and
// at each wake-up.
std::function<void()> on_sleep;
std::function<void(task_struct *)> on_wake;

fake_thread *thread_of(task_struct *t)
{
	for (auto *ft : threads)
		if (&ft->task == t)
			return ft;
	return nullptr;
}

// Runs the thread body until it has no work left and sleeps; then it is
// told to stop, so that the body returns.
void run_thread(fake_thread *ft)
{
	running_thread = &ft->task;
	stop_requested = false;
	ft->fn(ft->data);
	running_thread = nullptr;
}

}  // namespace

extern "C" {
task_struct *get_current(void) { return running_thread ? running_thread : &init_task; }
task_struct *kthread_create(int (*fn)(void *), void *data, const char namefmt[], ...)
{
	auto *ft = new fake_thread{};
	ft->fn = fn;
	ft->data = data;
	va_list ap;
	va_start(ap, namefmt);
	vsnprintf(ft->task.comm, sizeof(ft->task.comm), namefmt, ap);
	va_end(ap);
	atomic_set(&ft->task.usage, 1);
	threads.push_back(ft);
	return &ft->task;
}
int kthread_stop(task_struct *k)
{
	thread_of(k)->stopped = true;
	return 0;
}
int kthread_should_stop(void) { return stop_requested; }
int wake_up_process(task_struct *p)
{
	if (fake_thread *ft = thread_of(p))
		ft->woken++;
	if (on_wake)
		on_wake(p);
	return 1;
}
// A handler thread with nothing to do sleeps; the test stops it then.
void schedule(void)
{
	if (on_sleep) {
		auto hook = std::move(on_sleep);
		on_sleep = nullptr;
		hook();
		return;
	}
	stop_requested = true;
}
void ack_APIC_irq(void) { ack_bad_calls++; }
wait_queue_head_t *bit_waitqueue(void *, int) { return nullptr; }
// The managed resources' other kinds are not used here.
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
int param_set_bool(const char *, param_entry *) { return 0; }
int param_get_bool(char *, param_entry *) { return 0; }
// Where statically defined timers start (kernel/time/timer.cc); unused here.
struct tvec_base {
	int unused;
};
tvec_base boot_tvec_bases;
// The affinity calls (kernel/irq/migration.cc).
int irq_set_affinity(unsigned int irq, const cpumask *mask);
void move_native_irq(int irq);
// The spurious-interrupt poll timer, armed and fired by hand.
timer_list *armed_timer;
unsigned long armed_expires;
int mod_timer(timer_list *t, unsigned long expires)
{
	armed_timer = t;
	armed_expires = expires;
	return 0;
}
const char *dev_name(const device *) { return "dev"; }
const char *dev_driver_string(const device *) { return ""; }
// The entropy pool (drivers/char/random.cc) is not linked here.
void rand_initialize_irq(int) {}
void add_interrupt_randomness(int) {}

// Two processors online for /proc/interrupts.
unsigned long __per_cpu_offset[NR_CPUS];
unsigned int nr_cpu_ids = 2;
bool cpu_online(unsigned cpu) { return cpu < 2; }
static const cpumask online_two = {{3}};
const cpumask *const cpu_online_mask = &online_two;
DEFINE_PER_CPU(unsigned int, nmi_count);
DEFINE_PER_CPU(vector_irq_t, vector_irq);
void exit_idle(void) {}
void irq_enter(void) {}
void irq_exit(void) {}
bool handle_irq(unsigned int, regs_frame *) { return false; }
int sched_setscheduler(task_struct *, int, const sched_param *) { return 0; }
int set_cpus_allowed_ptr(task_struct *, const cpumask *) { return 0; }
}

namespace {

constexpr unsigned int LINE = 40;

class Irq : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool booted;
		if (!booted) {
			early_irq_init();
			booted = true;
		}
		fake_chip = irq_chip{.name = "FAKE",
				     .startup = fake_startup,
				     .disable = fake_disable,
				     .ack = fake_ack,
				     .mask = fake_mask,
				     .unmask = fake_unmask,
				     .eoi = fake_eoi,
				     .retrigger = fake_retrigger,
				     .set_type = fake_set_type};
		for (unsigned int irq = LINE; irq < LINE + 2; irq++) {
			dynamic_irq_init(irq);
			dynamic_irq_cleanup(irq);
		}
		chip_log.clear();
		retrigger_result = 1;
		ack_bad_calls = 0;
		host_log_take();
	}
	void TearDown() override
	{
		on_sleep = nullptr;
		on_wake = nullptr;
		for (auto *ft : threads)
			delete ft;
		threads.clear();
	}
	static irq_desc *line(unsigned int irq = LINE) { return irq_to_desc(irq); }
	void setup(irq_flow_handler_t flow, unsigned int irq = LINE)
	{
		set_irq_chip_and_handler_name(irq, &fake_chip, flow, "fake");
		chip_log.clear();
	}
	static void fire(unsigned int irq = LINE) { line(irq)->handle_irq(irq, line(irq)); }
	static std::string log()
	{
		std::string s;
		for (auto &e : chip_log)
			s += e + ";";
		chip_log.clear();
		return s;
	}
};

int calls_a, calls_b;
std::vector<unsigned int> status_seen;
int handler_a(int, void *) { return ++calls_a, IRQ_HANDLED; }
int handler_b(int, void *) { return ++calls_b, IRQ_HANDLED; }
int handler_none(int, void *) { return IRQ_NONE; }
int thread_calls;
int thread_fn(int, void *)
{
	thread_calls++;
	status_seen.push_back(irq_to_desc(LINE)->status);
	return IRQ_HANDLED;
}

TEST_F(Irq, LinesBeyondTheTableAreRefused)
{
	EXPECT_EQ(irq_to_desc(NR_IRQS), nullptr);
	EXPECT_EQ(irq_to_desc_alloc_node(NR_IRQS, 0), nullptr);
	EXPECT_NE(irq_to_desc(NR_IRQS - 1), nullptr);
	EXPECT_EQ(kstat_irqs_cpu(NR_IRQS, 0), 0u);
	EXPECT_EQ(set_irq_chip(NR_IRQS, &fake_chip), -EINVAL);
	EXPECT_NE(host_log_take().find("Trying to install chip for IRQ768"), std::string::npos);
	EXPECT_EQ(set_irq_type(NR_IRQS, IRQ_TYPE_EDGE_RISING), -ENODEV);
	EXPECT_EQ(set_irq_data(NR_IRQS, nullptr), -EINVAL);
	EXPECT_EQ(set_irq_chip_data(NR_IRQS, nullptr), -EINVAL);
	EXPECT_EQ(request_irq(NR_IRQS, handler_a, 0, "x", nullptr), -EINVAL);
}

TEST_F(Irq, BootStateOfEveryLine)
{
	irq_desc *d = irq_to_desc(700);
	EXPECT_EQ(d->irq, 700u);
	EXPECT_EQ(d->handle_irq, handle_bad_irq);
	EXPECT_EQ(d->chip, &no_irq_chip);
	EXPECT_EQ(d->status, (unsigned)IRQ_DISABLED);
	EXPECT_EQ(d->depth, 1u);
	EXPECT_EQ(d->affinity.bits[0], 0xffUL);
	// A line without a controller takes no handler.
	EXPECT_EQ(request_irq(700, handler_a, 0, "x", nullptr), -ENOSYS);
}

TEST_F(Irq, SetTypeZeroTouchesNothing)
{
	setup(handle_level_irq);
	EXPECT_EQ(set_irq_type(LINE, 0), 0);
	EXPECT_EQ(log(), "");
	EXPECT_EQ(set_irq_type(LINE, IRQ_TYPE_LEVEL_LOW), 0);
	EXPECT_EQ(log(), "set_type8 40;");
	EXPECT_EQ(line()->status & (IRQ_TYPE_SENSE_MASK | IRQ_LEVEL), (unsigned)(8 | IRQ_LEVEL));
}

TEST_F(Irq, DisableNestsAndEnableUnwinds)
{
	setup(handle_level_irq);
	ASSERT_EQ(request_irq(LINE, handler_a, 0, "dev", nullptr), 0);
	EXPECT_EQ(line()->depth, 0u);
	EXPECT_FALSE(line()->status & IRQ_DISABLED);
	EXPECT_EQ(log(), "startup 40;");

	disable_irq_nosync(LINE);
	disable_irq(LINE);
	EXPECT_EQ(line()->depth, 2u);
	EXPECT_EQ(log(), "disable 40;");	// the controller sees only the first
	enable_irq(LINE);
	EXPECT_EQ(line()->depth, 1u);
	EXPECT_TRUE(line()->status & IRQ_DISABLED);
	EXPECT_EQ(log(), "");
	enable_irq(LINE);
	EXPECT_EQ(line()->depth, 0u);
	EXPECT_FALSE(line()->status & IRQ_DISABLED);
	EXPECT_TRUE(line()->status & IRQ_NOPROBE);
	EXPECT_EQ(log(), "unmask 40;");

	host_log_take();
	enable_irq(LINE);
	EXPECT_EQ(line()->depth, 0u);
	EXPECT_NE(host_log_take().find("Unbalanced enable for IRQ 40"), std::string::npos);
	free_irq(LINE, nullptr);
}

TEST_F(Irq, LevelFlowMasksWhileRunningAndDropsWhileDisabled)
{
	setup(handle_level_irq);
	ASSERT_EQ(request_irq(LINE, handler_a, 0, "dev", nullptr), 0);
	log();
	calls_a = 0;
	fire();
	EXPECT_EQ(calls_a, 1);
	EXPECT_EQ(log(), "mask 40;ack 40;unmask 40;");
	EXPECT_EQ(kstat_irqs_cpu(LINE, 0), 1u);

	disable_irq_nosync(LINE);
	log();
	fire();
	EXPECT_EQ(calls_a, 1);
	EXPECT_EQ(log(), "mask 40;ack 40;");	// stays masked
	EXPECT_EQ(kstat_irqs_cpu(LINE, 0), 2u);
	enable_irq(LINE);
	free_irq(LINE, nullptr);
}

// A second interrupt of the line while its chain runs on another CPU.
int reentering_handler(int irq, void *)
{
	calls_a++;
	status_seen.push_back(irq_to_desc((unsigned)irq)->status);
	if (calls_a == 1)
		irq_to_desc((unsigned)irq)->handle_irq((unsigned)irq, irq_to_desc((unsigned)irq));
	return IRQ_HANDLED;
}

TEST_F(Irq, EdgeArrivingDuringTheChainIsReplayed)
{
	setup(handle_edge_irq);
	ASSERT_EQ(request_irq(LINE, reentering_handler, 0, "dev", nullptr), 0);
	log();
	calls_a = 0;
	status_seen.clear();
	fire();
	EXPECT_EQ(calls_a, 2);
	ASSERT_EQ(status_seen.size(), 2u);
	EXPECT_TRUE(status_seen[0] & IRQ_INPROGRESS);
	EXPECT_TRUE(status_seen[1] & IRQ_INPROGRESS);
	EXPECT_FALSE(status_seen[1] & (IRQ_PENDING | IRQ_MASKED));
	// ack; the nested arrival masks and acks; the replay unmasks first.
	EXPECT_EQ(log(), "ack 40;mask 40;ack 40;unmask 40;");
	EXPECT_FALSE(line()->status & (IRQ_INPROGRESS | IRQ_PENDING | IRQ_MASKED));
	free_irq(LINE, nullptr);
}

TEST_F(Irq, LevelInterruptDuringTheChainIsDropped)
{
	setup(handle_level_irq);
	ASSERT_EQ(request_irq(LINE, reentering_handler, 0, "dev", nullptr), 0);
	log();
	calls_a = 0;
	status_seen.clear();
	fire();
	EXPECT_EQ(calls_a, 1);
	EXPECT_EQ(log(), "mask 40;ack 40;mask 40;ack 40;unmask 40;");
	free_irq(LINE, nullptr);
}

TEST_F(Irq, EdgePendingWhileDisabledIsResentOnEnable)
{
	setup(handle_edge_irq);
	ASSERT_EQ(request_irq(LINE, handler_a, 0, "dev", nullptr), 0);
	calls_a = 0;
	disable_irq(LINE);
	fire();
	EXPECT_EQ(calls_a, 0);
	EXPECT_TRUE(line()->status & IRQ_PENDING);
	log();
	enable_irq(LINE);
	EXPECT_EQ(log(), "unmask 40;retrigger 40;");
	EXPECT_FALSE(line()->status & IRQ_PENDING);
	EXPECT_TRUE(line()->status & IRQ_REPLAY);
	// The resent interrupt arrives and clears the replay mark.
	fire();
	EXPECT_EQ(calls_a, 1);
	EXPECT_FALSE(line()->status & IRQ_REPLAY);
	free_irq(LINE, nullptr);
}

TEST_F(Irq, LevelLinesAreNeverResent)
{
	setup(handle_fasteoi_irq);
	ASSERT_EQ(request_irq(LINE, handler_a, IRQ_TYPE_LEVEL_HIGH, "dev", nullptr), 0);
	EXPECT_TRUE(line()->status & IRQ_LEVEL);
	disable_irq(LINE);
	fire();
	EXPECT_TRUE(line()->status & IRQ_PENDING);
	log();
	enable_irq(LINE);
	EXPECT_EQ(log(), "unmask 40;");
	free_irq(LINE, nullptr);
}

TEST_F(Irq, SharedChainRunsInOrderAndFreesByCookie)
{
	setup(handle_fasteoi_irq);
	int ca, cb, cc;
	ASSERT_EQ(request_irq(LINE, handler_a, IRQF_SHARED_LINE, "a", &ca), 0);
	ASSERT_EQ(request_irq(LINE, handler_none, IRQF_SHARED_LINE, "none", &cc), 0);
	ASSERT_EQ(request_irq(LINE, handler_b, IRQF_SHARED_LINE, "b", &cb), 0);
	irq_action *a = line()->action;
	ASSERT_TRUE(a && a->next && a->next->next);
	EXPECT_EQ(a->oneshot_bit, 1ul);
	EXPECT_EQ(a->next->oneshot_bit, 2ul);
	EXPECT_EQ(a->next->next->oneshot_bit, 4ul);
	EXPECT_EQ(a->next->next->line, (int)LINE);

	calls_a = calls_b = 0;
	log();
	fire();
	EXPECT_EQ(calls_a, 1);
	EXPECT_EQ(calls_b, 1);
	EXPECT_EQ(log(), "eoi 40;");

	// Every action of a shared line must say so, with the same trigger.
	EXPECT_EQ(request_irq(LINE, handler_a, 0, "solo", &ca), -EBUSY);
	EXPECT_EQ(request_irq(LINE, handler_a, IRQF_SHARED_LINE | IRQ_TYPE_EDGE_RISING, "t", &ca), -EBUSY);
	EXPECT_EQ(request_irq(LINE, handler_a, IRQF_SHARED_LINE, "nocookie", nullptr), -EINVAL);
	EXPECT_EQ(can_request_irq(LINE, IRQF_SHARED_LINE), 1);
	EXPECT_EQ(can_request_irq(LINE, 0), 0);

	host_log_take();
	free_irq(LINE, &calls_a);	// nobody's cookie
	EXPECT_NE(host_log_take().find("Trying to free already-free IRQ 40"), std::string::npos);
	free_irq(LINE, &ca);
	EXPECT_EQ(line()->action->name, std::string("none"));
	free_irq(LINE, &cc);
	log();
	calls_b = 0;
	fire();
	EXPECT_EQ(calls_b, 1);
	log();
	free_irq(LINE, &cb);
	EXPECT_EQ(line()->action, nullptr);
	EXPECT_TRUE(line()->status & IRQ_DISABLED);
	EXPECT_EQ(log(), "disable 40;");	// shutdown falls back to the chip's disable
}

// A platform's own record, taken off with remove_irq from the head of a
// shared chain and installed again, goes to the chain's end alone: the
// link it kept from its old place would close the chain into a ring.
TEST_F(Irq, CallersRecordInstalledAgainEndsTheChain)
{
	setup(handle_fasteoi_irq);
	int ca, cb;
	irq_action rec = {};
	rec.handler = handler_a;
	rec.flags = IRQF_SHARED_LINE;
	rec.name = "rec";
	rec.cookie = &ca;
	ASSERT_EQ(setup_irq(LINE, &rec), 0);
	ASSERT_EQ(request_irq(LINE, handler_b, IRQF_SHARED_LINE, "b", &cb), 0);
	remove_irq(LINE, &rec);
	ASSERT_EQ(setup_irq(LINE, &rec), 0);
	irq_action *b = line()->action;
	ASSERT_NE(b, &rec);
	EXPECT_EQ(b->next, &rec);
	EXPECT_EQ(rec.next, nullptr);
	free_irq(LINE, &cb);
	remove_irq(LINE, &rec);
}

// A managed handler goes with its device's resources; freeing it early
// drops its record, and a refused request leaves none.
TEST_F(Irq, ManagedHandlersAreFreedWithTheDevice)
{
	setup(handle_fasteoi_irq);
	device dev{};
	spin_lock_init(&dev.devres_lock);
	INIT_LIST_HEAD(&dev.devres_list);
	int ca, cb;
	ASSERT_EQ(devm_request_threaded_irq(&dev, LINE, handler_a, nullptr, IRQF_SHARED_LINE, "a", &ca), 0);
	ASSERT_EQ(devm_request_threaded_irq(&dev, LINE, handler_b, nullptr, IRQF_SHARED_LINE, "b", &cb), 0);
	EXPECT_EQ(devm_request_threaded_irq(&dev, LINE, handler_a, nullptr, 0, "solo", &ca), -EBUSY);

	host_log_take();
	devm_free_irq(&dev, LINE, &ca);
	EXPECT_EQ(host_log_take(), "");
	ASSERT_NE(line()->action, nullptr);
	EXPECT_EQ(line()->action->name, std::string("b"));
	EXPECT_EQ(devres_release_all(&dev), 1);
	EXPECT_EQ(line()->action, nullptr);

	// A handler the device does not manage is still freed, with a warning.
	ASSERT_EQ(request_irq(LINE, handler_a, 0, "plain", &ca), 0);
	devm_free_irq(&dev, LINE, &ca);
	EXPECT_EQ(host_log_take(), "<warning>\n");
	EXPECT_EQ(line()->action, nullptr);
}

TEST_F(Irq, BusyRequestStopsTheThreadItCreated)
{
	setup(handle_level_irq);
	EXPECT_EQ(can_request_irq(LINE, IRQF_SHARED_LINE), 1);
	ASSERT_EQ(request_irq(LINE, handler_a, 0, "first", nullptr), 0);
	// A line held unshared takes no other handler, shared or not.
	EXPECT_EQ(can_request_irq(LINE, IRQF_SHARED_LINE), 0);
	EXPECT_EQ(can_request_irq(LINE, 0), 0);
	EXPECT_EQ(request_threaded_irq(LINE, handler_a, thread_fn, 0, "second", nullptr), -EBUSY);
	ASSERT_EQ(threads.size(), 1u);
	EXPECT_TRUE(threads[0]->stopped);
	EXPECT_EQ(threads[0]->woken, 0);
	EXPECT_STREQ(threads[0]->task.comm, "irq/40-second");
	free_irq(LINE, nullptr);
	EXPECT_EQ(can_request_irq(LINE, 0), 1);
}

TEST_F(Irq, ThreadOnlyRequestWakesTheThreadEveryTime)
{
	setup(handle_simple_irq);
	ASSERT_EQ(request_threaded_irq(LINE, nullptr, thread_fn, 0, "thr", nullptr), 0);
	ASSERT_EQ(threads.size(), 1u);
	fake_thread *ft = threads[0];
	EXPECT_EQ(line()->action->handler, irq_default_primary_handler);
	EXPECT_EQ(ft->woken, 1);	// started once installed
	thread_calls = 0;
	fire();
	fire();
	EXPECT_EQ(ft->woken, 3);
	EXPECT_TRUE(test_bit(IRQTF_RUNTHREAD, &line()->action->thread_state));
	// Busy from the wake-up on: synchronize_irq (and free_irq) waits for
	// the run that has not begun yet.
	EXPECT_EQ(atomic_read(&line()->busy_threads), 1);
	run_thread(ft);
	EXPECT_EQ(thread_calls, 1);	// the two wake-ups merged into one run
	EXPECT_EQ(atomic_read(&line()->busy_threads), 0);
	free_irq(LINE, nullptr);
	EXPECT_TRUE(ft->stopped);
}

TEST_F(Irq, OneShotLineStaysMaskedUntilTheThreadRan)
{
	setup(handle_level_irq);
	calls_a = 0;
	ASSERT_EQ(request_threaded_irq(LINE, handler_a, thread_fn, IRQF_ONE_SHOT, "os", nullptr), 0);
	EXPECT_TRUE(line()->status & IRQ_ONE_SHOT_LINE);
	fake_thread *ft = threads[0];
	log();
	fire();
	EXPECT_EQ(calls_a, 0);	// the primary handler is skipped
	EXPECT_EQ(log(), "mask 40;ack 40;");
	EXPECT_TRUE(line()->status & IRQ_MASKED);
	EXPECT_EQ(line()->oneshot_mask, 1ul);

	thread_calls = 0;
	status_seen.clear();
	run_thread(ft);
	EXPECT_EQ(thread_calls, 1);
	ASSERT_EQ(status_seen.size(), 1u);
	EXPECT_TRUE(status_seen[0] & IRQ_MASKED);	// masked while the thread works
	// Once after its work, which also takes its bit off the line.
	EXPECT_EQ(log(), "unmask 40;");
	EXPECT_FALSE(line()->status & IRQ_MASKED);
	EXPECT_EQ(line()->oneshot_mask, 0ul);
	free_irq(LINE, nullptr);
}

// The thread has served its run and sleeps, alive; the driver turns the
// line off, an interrupt comes meanwhile and leaves the line masked.
// Turned on again, the line opens and the next interrupt reaches the
// thread.
TEST_F(Irq, OneShotLineOpensOnEnableOnceItsThreadServedItsRun)
{
	setup(handle_level_irq);
	ASSERT_EQ(request_threaded_irq(LINE, handler_a, thread_fn, IRQF_ONE_SHOT, "os", nullptr), 0);
	fake_thread *ft = threads[0];
	fire();
	thread_calls = 0;
	unsigned long mask_while_asleep = ~0ul;
	std::string seen;
	on_sleep = [&] {
		mask_while_asleep = line()->oneshot_mask;
		log();
		disable_irq_nosync(LINE);
		fire();
		enable_irq(LINE);
		seen = log();
		fire();
	};
	run_thread(ft);
	EXPECT_EQ(mask_while_asleep, 0ul);
	EXPECT_EQ(seen, "disable 40;mask 40;ack 40;unmask 40;");
	EXPECT_EQ(thread_calls, 2);
	EXPECT_FALSE(line()->status & IRQ_MASKED);
	free_irq(LINE, nullptr);
}

// The thread may be done before the flow handler that woke it (on another
// processor) has marked the line masked after the chain; it waits for that
// handler, or the line would stay masked with nobody left to open it.
TEST_F(Irq, OneShotThreadOpensTheLineOnlyAfterTheHandlerThatWokeIt)
{
	setup(handle_level_irq);
	ASSERT_EQ(request_threaded_irq(LINE, handler_a, thread_fn, IRQF_ONE_SHOT, "os", nullptr), 0);
	fake_thread *ft = threads[0];
	std::thread other;
	on_wake = [&](task_struct *) {
		on_wake = nullptr;
		other = std::thread([ft] { run_thread(ft); });
		// The thread runs while this handler is still in its chain.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	};
	thread_calls = 0;
	log();
	fire();
	other.join();
	EXPECT_EQ(thread_calls, 1);
	EXPECT_EQ(log(), "mask 40;ack 40;unmask 40;");
	EXPECT_FALSE(line()->status & IRQ_MASKED);
	free_irq(LINE, nullptr);
}

int waiter_woken;
int note_waiter_woken(wait_queue_t *, unsigned, int, void *) { return ++waiter_woken, 1; }

// free_irq of a line's last handler waits for that handler's thread after
// unlinking it; a handler installed meanwhile as the line's first keeps
// that waiter, which the thread's end of run then wakes.
TEST_F(Irq, FirstHandlerKeepsAWaiterOfTheLastOneFreed)
{
	setup(handle_level_irq);
	wait_queue_t waiter = {0, nullptr, note_waiter_woken, {nullptr, nullptr}};
	INIT_LIST_HEAD(&waiter.task_list);
	add_wait_queue(&line()->thread_waiters, &waiter);
	ASSERT_EQ(request_irq(LINE, handler_a, 0, "first", nullptr), 0);
	EXPECT_TRUE(waitqueue_active(&line()->thread_waiters));
	waiter_woken = 0;
	wake_up_all(&line()->thread_waiters);
	EXPECT_EQ(waiter_woken, 1);
	remove_wait_queue(&line()->thread_waiters, &waiter);
	free_irq(LINE, nullptr);
}

TEST_F(Irq, WakeThreadWithoutThreadFunctionWarnsOnce)
{
	setup(handle_simple_irq);
	auto wake = [](int, void *) { return IRQ_WAKE_THREAD; };
	ASSERT_EQ(request_irq(LINE, wake, 0, "nothread", nullptr), 0);
	host_log_take();
	fire();
	fire();
	std::string out = host_log_take();
	const std::string msg = "IRQ 40 device nothread returned IRQ_WAKE_THREAD but no thread function";
	ASSERT_NE(out.find(msg), std::string::npos);
	EXPECT_EQ(out.find(msg, out.find(msg) + 1), std::string::npos);
	free_irq(LINE, nullptr);
}

TEST_F(Irq, WakeEnableNestsAndNeedsAController)
{
	setup(handle_level_irq);
	EXPECT_EQ(set_irq_wake(LINE, 1), -ENXIO);
	EXPECT_EQ(line()->wake_count, 0u);
	host_log_take();
	EXPECT_EQ(set_irq_wake(LINE, 0), 0);
	EXPECT_NE(host_log_take().find("Unbalanced IRQ 40 wake disable"), std::string::npos);
}

TEST_F(Irq, BadLineDumpsAndAcknowledges)
{
	host_log_take();
	handle_bad_irq(LINE + 1, line(LINE + 1));
	std::string out = host_log_take();
	EXPECT_NE(out.find("irq 41, desc: "), std::string::npos);
	EXPECT_NE(out.find("  IRQ_DISABLED set\n"), std::string::npos);
	EXPECT_NE(out.find("unexpected IRQ trap at vector 29\n"), std::string::npos);
	EXPECT_EQ(ack_bad_calls, 1);	// the local APIC is acknowledged
	EXPECT_EQ(kstat_irqs_cpu(LINE + 1, 0), 1u);
}

// The 8259A pair, through the port hooks.
std::vector<std::pair<u16, u8>> outs;
u8 isr_value, last_ocw3_master, last_ocw3_slave;
void record_out(u8 v, u16 port)
{
	outs.push_back({port, v});
	if (port == PIC_MASTER_CMD && (v == 0x0a || v == 0x0b))
		last_ocw3_master = v;
	if (port == PIC_SLAVE_CMD && (v == 0x0a || v == 0x0b))
		last_ocw3_slave = v;
}
u8 read_in(u16 port)
{
	if (port == PIC_MASTER_CMD && last_ocw3_master == 0x0b)
		return isr_value;
	if (port == PIC_SLAVE_CMD && last_ocw3_slave == 0x0b)
		return isr_value;
	return 0;
}

class I8259 : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_outb = record_out;
		host_inb = read_in;
		outs.clear();
		isr_value = 0;
		cached_irq_mask = 0xffff;
		irq_err_count = 0;
		host_log_take();
	}
	void TearDown() override
	{
		host_outb = nullptr;
		host_inb = nullptr;
	}
	static int count(u16 port, u8 v)
	{
		int n = 0;
		for (auto &o : outs)
			n += o.first == port && o.second == v;
		return n;
	}
};

TEST_F(I8259, InitProgramsBothControllers)
{
	init_8259A(0);
	std::vector<std::pair<u16, u8>> expect = {
		{0x21, 0xff}, {0xa1, 0xff}, {0x20, 0x11}, {0x21, 0x30}, {0x21, 0x04}, {0x21, 0x01},
		{0x80, 0x00}, {0xa0, 0x11}, {0xa1, 0x38}, {0xa1, 0x02}, {0xa1, 0x01}, {0x21, 0xff},
		{0xa1, 0xff},
	};
	EXPECT_EQ(outs, expect);
	EXPECT_EQ(i8259A_chip.mask_ack, mask_and_ack_8259A);
}

TEST_F(I8259, MaskedInputSevenNotInServiceIsSpurious)
{
	mask_and_ack_8259A(7);
	mask_and_ack_8259A(7);
	EXPECT_EQ(irq_err_count, 2);
	std::string out = host_log_take();
	const std::string msg = "spurious 8259A interrupt: IRQ7.";
	ASSERT_NE(out.find(msg), std::string::npos);
	EXPECT_EQ(out.find(msg, out.find(msg) + 1), std::string::npos);
	EXPECT_EQ(count(0x20, 0x67), 2);	// still acknowledged each time
}

TEST_F(I8259, MaskedLineInServiceIsReal)
{
	isr_value = 1 << 3;
	mask_and_ack_8259A(3);
	EXPECT_EQ(irq_err_count, 0);
	EXPECT_EQ(count(0x20, 0x63), 1);
}

TEST_F(I8259, UnmaskedSlaveLineGetsTwoEoisAndTheCascadeOne)
{
	enable_8259A_irq(12);
	EXPECT_EQ(cached_irq_mask, 0xefffu);
	outs.clear();
	mask_and_ack_8259A(12);
	EXPECT_EQ(count(0xa0, 0x64), 2);
	EXPECT_EQ(count(0x20, 0x62), 1);
	EXPECT_EQ(count(0xa1, 0xff), 1);	// the slave's mask byte, now with 12 masked
	EXPECT_EQ(cached_irq_mask, 0xffffu);
	EXPECT_EQ(irq_err_count, 0);
}

extern "C" {
int i8259A_suspend(void *);
int i8259A_resume(void *);
int i8259A_shutdown(void *);
}

u8 elcr_in(u16 port)
{
	if (port == PIC_ELCR1 || port == PIC_ELCR2)
		return 0xff;
	return read_in(port);
}

// Lines 0, 1, 2, 8 and 13 come back edge-triggered whatever the chipset
// held; resume programs the pair again and restores the masks it had.
TEST_F(I8259, SuspendResumeKeepsTheTriggersButTheAlwaysEdgeLines)
{
	host_inb = elcr_in;
	enable_8259A_irq(3);
	enable_8259A_irq(12);
	EXPECT_EQ(i8259A_suspend(nullptr), 0);
	outs.clear();
	EXPECT_EQ(i8259A_resume(nullptr), 0);
	ASSERT_GE(outs.size(), 4u);
	EXPECT_EQ(outs[2], std::make_pair((u16)0x20, (u8)0x11));	// the pair set up again
	std::vector<std::pair<u16, u8>> tail(outs.end() - 4, outs.end());
	std::vector<std::pair<u16, u8>> expect = {{0x21, 0xf7}, {0xa1, 0xef}, {0x4d0, 0xf8}, {0x4d1, 0xde}};
	EXPECT_EQ(tail, expect);
}

TEST_F(I8259, MaskAllAndShutdownLeaveTheCachedMask)
{
	enable_8259A_irq(1);
	outs.clear();
	mask_8259A();
	EXPECT_EQ(i8259A_shutdown(nullptr), 0);
	std::vector<std::pair<u16, u8>> expect = {{0x21, 0xff}, {0xa1, 0xff}, {0x21, 0xff}, {0xa1, 0xff}};
	EXPECT_EQ(outs, expect);
	EXPECT_EQ(cached_irq_mask, 0xfffdu);
	outs.clear();
	unmask_8259A();
	expect = {{0x21, 0xfd}, {0xa1, 0xff}};
	EXPECT_EQ(outs, expect);
}

std::string show(loff_t pos)
{
	static char buf[4096];
	irq_show_buf p = {buf, sizeof(buf), 0};
	show_interrupts(&p, &pos);
	return std::string(buf, p.len);
}

TEST_F(Irq, ProcInterruptsWithTwoProcessors)
{
	setup(handle_level_irq);
	int c1, c2;
	ASSERT_EQ(request_irq(LINE, handler_a, IRQF_SHARED_LINE, "first", &c1), 0);
	ASSERT_EQ(request_irq(LINE, handler_b, IRQF_SHARED_LINE, "second", &c2), 0);
	fire();
	line()->kstat_irqs[1] = 7;

	EXPECT_EQ(show(0), std::string(11, ' ') + "CPU0       CPU1       \n");
	EXPECT_EQ(show(LINE), " 40:          1          7      FAKE-fake      first, second\n");
	EXPECT_EQ(show(LINE + 1), "");	// no handler, no counts
	irq_to_desc(LINE + 1)->kstat_irqs[0] = 3;
	EXPECT_NE(show(LINE + 1), "");	// counts alone keep a line listed
	irq_to_desc(LINE + 1)->kstat_irqs[0] = 0;

	// Per-CPU variables share one copy on the host: both columns show it.
	per_cpu(irq_stat, 1).irq_resched_count = 5;
	irq_err_count = 2;
	std::string arch = show(NR_IRQS);
	int rows = 0;
	for (char ch : arch)
		rows += ch == '\n';
	EXPECT_EQ(rows, 12 + 2);	// no platform row without the extension
	EXPECT_NE(arch.find("RES:          5          5   Rescheduling interrupts\n"), std::string::npos);
	EXPECT_NE(arch.find("MCP:          0          0   Machine check polls\n"), std::string::npos);
	EXPECT_NE(arch.find("ERR:          2\nMIS:          0\n"), std::string::npos);
	EXPECT_EQ(arch.find("PLT:"), std::string::npos);
	generic_interrupt_extension = [] {};
	EXPECT_NE(show(NR_IRQS).find("PLT:          0          0   Platform interrupts\n"), std::string::npos);
	EXPECT_EQ(arch_irq_stat_cpu(1), 5u);
	generic_interrupt_extension = nullptr;
	EXPECT_EQ(show(NR_IRQS + 1), "");
	per_cpu(irq_stat, 1).irq_resched_count = 0;
	irq_err_count = 0;
	free_irq(LINE, &c1);
	free_irq(LINE, &c2);
}

// Affinity changes: made at once on a line that may be moved from process
// context, else left pending for the line's next interrupt.
const cpumask *cpu_only(unsigned int cpu)
{
	static cpumask masks[2];
	cpumask_clear(&masks[cpu]);
	cpumask_set_cpu(cpu, &masks[cpu]);
	return &masks[cpu];
}

int fake_set_affinity(unsigned int irq, const cpumask *m)
{
	note(("set_affinity" + std::to_string(cpumask_bits(m)[0])).c_str(), irq);
	return 0;
}

TEST_F(Irq, AffinityChangeNowOrAtTheNextInterrupt)
{
	setup(handle_edge_irq);
	EXPECT_EQ(irq_set_affinity(LINE, cpu_only(1)), -EINVAL);	// no set_affinity
	fake_chip.set_affinity = fake_set_affinity;
	ASSERT_EQ(request_threaded_irq(LINE, handler_a, thread_fn, 0, "aff", nullptr), 0);
	irq_action *action = line()->action;
	log();

	line()->status |= IRQ_MOVE_IN_PROCESS;
	EXPECT_EQ(irq_set_affinity(LINE, cpu_only(1)), 0);
	EXPECT_EQ(log(), "set_affinity2 40;");
	EXPECT_EQ(cpumask_bits(&line()->affinity)[0], 2ul);
	EXPECT_TRUE(line()->status & IRQ_AFFINITY_BY_USER);
	EXPECT_TRUE(test_and_clear_bit(IRQTF_AFFINITY, &action->thread_state));	// the thread follows

	line()->status &= ~(IRQ_MOVE_IN_PROCESS | IRQ_AFFINITY_BY_USER);
	EXPECT_EQ(irq_set_affinity(LINE, cpu_only(0)), 0);
	EXPECT_EQ(log(), "");
	EXPECT_TRUE(line()->status & IRQ_AFFINITY_PENDING);
	EXPECT_TRUE(line()->status & IRQ_AFFINITY_BY_USER);
	EXPECT_EQ(cpumask_bits(&line()->pending_affinity)[0], 1ul);
	EXPECT_EQ(cpumask_bits(&line()->affinity)[0], 2ul);
	EXPECT_FALSE(test_bit(IRQTF_AFFINITY, &action->thread_state));

	// At the next interrupt the line is masked around the move, unless
	// the flow handler (chain running elsewhere) or a one-shot thread
	// already holds it masked: that mask must survive the move.
	static const struct {
		unsigned int status;
		unsigned long oneshot;
		const char *want;
	} cases[] = {
		{0, 0, "mask 40;set_affinity1 40;unmask 40;"},
		{IRQ_INPROGRESS, 0, "set_affinity1 40;"},
		{0, 1, "set_affinity1 40;"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		cpumask_copy(&line()->affinity, cpu_only(1));
		cpumask_copy(&line()->pending_affinity, cpu_only(0));
		line()->status |= IRQ_AFFINITY_PENDING | c.status;
		line()->oneshot_mask = c.oneshot;
		unsigned long flags;
		spin_lock_irqsave(&line()->lock, flags);
		move_native_irq((int)LINE);
		spin_unlock_irqrestore(&line()->lock, flags);
		EXPECT_EQ(log(), c.want);
		EXPECT_EQ(cpumask_bits(&line()->affinity)[0], 1ul);
		EXPECT_TRUE(cpumask_empty(&line()->pending_affinity));
		EXPECT_FALSE(line()->status & IRQ_AFFINITY_PENDING);
		EXPECT_TRUE(test_and_clear_bit(IRQTF_AFFINITY, &action->thread_state));
		line()->status &= ~c.status;
		line()->oneshot_mask = 0;
	}
	free_irq(LINE, nullptr);
	fake_chip.set_affinity = nullptr;
}

void armed_timer_fire()
{
	timer_list *t = armed_timer;
	armed_timer = nullptr;
	t->function(t->data);
}

// 100000 interrupts of which more than 99900 went unclaimed switch the
// line off and poll its shared handlers instead; 99900 do not.
TEST_F(Irq, StuckLineIsSwitchedOffAndPolled)
{
	for (unsigned int unclaimed : {99900u, 99901u}) {
		SCOPED_TRACE(unclaimed);
		setup(handle_level_irq);
		calls_a = 0;
		ASSERT_EQ(request_irq(LINE, handler_a, IRQF_SHARED_LINE, "stuck", &calls_a), 0);
		irq_desc *d = line();
		unsigned int depth = d->depth;
		jiffies = 5000;
		d->last_unhandled = jiffies;
		armed_timer = nullptr;
		log();
		host_log_take();
		for (unsigned int i = 0; i < 100000; i++)
			note_interrupt(LINE, d, i < unclaimed ? IRQ_NONE : IRQ_HANDLED);
		std::string out = host_log_take();
		bool off = unclaimed > 99900;
		EXPECT_EQ(d->count, 0u);
		EXPECT_EQ(d->unhandled, 0u);
		EXPECT_EQ(out.find("Disabling IRQ #40\n") != std::string::npos, off) << out;
		EXPECT_EQ(out.find("irq 40: nobody cared (try booting with the \"irqpoll\" option)\n") !=
				  std::string::npos,
			  off);
		EXPECT_EQ((d->status & (IRQ_DISABLED | IRQ_SPURIOUS_OFF)) == (IRQ_DISABLED | IRQ_SPURIOUS_OFF), off);
		EXPECT_EQ(d->depth, depth + off);
		EXPECT_EQ(log(), off ? "disable 40;" : "");
		if (off) {
			ASSERT_NE(armed_timer, nullptr);
			EXPECT_EQ(armed_expires, 5000ul + 100);
			armed_timer_fire();
			EXPECT_EQ(calls_a, 1);	// the shared handler polled
			ASSERT_NE(armed_timer, nullptr);	// and the poll goes on
		}
		free_irq(LINE, &calls_a);
		dynamic_irq_init(LINE);
		dynamic_irq_cleanup(LINE);
	}
}

TEST_F(Irq, UnclaimedCountRestartsAfterAQuietSpell)
{
	setup(handle_level_irq);
	ASSERT_EQ(request_irq(LINE, handler_none, 0, "quiet", nullptr), 0);
	irq_desc *d = line();
	jiffies = 10000;
	d->last_unhandled = jiffies;
	d->unhandled = 0;
	note_interrupt(LINE, d, IRQ_NONE);
	note_interrupt(LINE, d, IRQ_NONE);
	EXPECT_EQ(d->unhandled, 2u);
	for (int i = 0; i < 3; i++) {
		jiffies = jiffies + 101;
		note_interrupt(LINE, d, IRQ_NONE);
		EXPECT_EQ(d->unhandled, 1u);
	}
	jiffies = jiffies + 100;	// not more than 100: still one spell
	note_interrupt(LINE, d, IRQ_NONE);
	EXPECT_EQ(d->unhandled, 2u);
	EXPECT_EQ(d->last_unhandled, jiffies);

	// A bogus handler result counts as unclaimed and is reported.
	host_log_take();
	note_interrupt(LINE, d, 6);
	EXPECT_EQ(d->unhandled, 3u);
	EXPECT_NE(host_log_take().find("irq event 40: bogus return value 6\n"), std::string::npos);
	free_irq(LINE, nullptr);
}

}  // namespace

