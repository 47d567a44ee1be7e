// Tree RCU with real threads as processors: readers on several processors
// race an updater that frees what it replaced through call_rcu, ticks
// arrive inside reader sections (with the softirq that invokes callbacks),
// and synchronize_rcu and rcu_barrier return only after every processor
// passed a quiescent state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host_mt.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"

extern "C" {
volatile unsigned long jiffies = 1000;
extern int rcu_scheduler_active;
void rcu_init(void);
void rcu_sched_qs(int cpu);
void rcu_check_callbacks(int cpu, int user);
long rcu_batches_completed(void);
}

namespace {
constexpr unsigned kCpus = 4;
constexpr unsigned long kLive = 0x11fe11feUL, kDead = 0xdeadbeefUL;

struct obj {
	rcu_head head;
	std::atomic<unsigned long> magic;
	long value;
};
obj *gp;
std::atomic<long> freed{0};
std::mutex graveyard_lock;
std::vector<obj *> graveyard;	/* poisoned, released at the end of the test */

void free_obj(rcu_head *h)
{
	obj *o = container_of(h, obj, head);
	o->magic = kDead;
	freed++;
	std::lock_guard<std::mutex> g(graveyard_lock);
	graveyard.push_back(o);
}

class RcuMt : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool once = [] {
			hostmt::boot(kCpus);
			rcu_scheduler_active = 1;
			rcu_init();
			hostmt::tick_hook = [](int cpu, bool user) { rcu_check_callbacks(cpu, user); };
			hostmt::switch_hook = rcu_sched_qs;
			return true;
		}();
		(void)once;
		freed = 0;
	}
	void TearDown() override
	{
		for (obj *o : graveyard)
			delete o;
		graveyard.clear();
	}
};

obj *make(long value)
{
	obj *o = new obj;
	o->magic = kLive;
	o->value = value;
	return o;
}

// An updater replaces and frees the published object again and again
// while readers on the other processors check the one they see.
// Both flavours; a tick inside a bottom-half reader counts for neither.
struct flavour {
	const char *name;
	void (*lock)(void);
	void (*unlock)(void);
	void (*call)(rcu_head *, void (*)(rcu_head *));
	void (*wait_all)(void);	/* its rcu_barrier */
	void (*sync)(void);
} const flavours[] = {
	{"rcu", rcu_read_lock, rcu_read_unlock, call_rcu, rcu_barrier, synchronize_rcu},
	{"rcu_bh", rcu_read_lock_bh, rcu_read_unlock_bh, call_rcu_bh, rcu_barrier_bh, synchronize_rcu_bh},
};

void readers_against_updater(const flavour &f)
{
	constexpr long kUpdates = 3000;
	gp = make(0);
	std::atomic<bool> done{false};
	std::atomic<long> bad{0}, reads{0};
	std::atomic<unsigned> started{0};
	hostmt::run(kCpus, [&](unsigned i) {
		if (i == 0) {
			// Processors that have not started yet are quiescent: without
			// this wait the updates could all end before any reader read.
			while (started.load() != kCpus - 1)
				hostmt::yield();
			for (long n = 1; n <= kUpdates; n++) {
				obj *old = gp;
				rcu_assign_pointer(gp, make(n));
				f.call(&old->head, free_obj);
				hostmt::tick(true);
				hostmt::tick(true);
			}
			f.wait_all();
			done = true;
			return;
		}
		// Bounded: the updater needs these processors to pass quiescent
		// states, which every round does.
		for (long round = 0; round < 5000000 && !done; round++) {
			f.lock();
			obj *p = rcu_dereference(gp);
			long v = p->value;
			// Each stretch is long enough for the updater to replace p and
			// finish a grace period, were one allowed to end; the ticks
			// between them are interrupts inside the section (a processor
			// notes a new grace period at one and reports at the next).
			auto check = [&] {
				for (int k = 0; k < 200; k++)
					if (p->magic != kLive || p->value != v)
						bad++;
			};
			check();
			for (int t = 0; t < 8; t++) {
				hostmt::tick(false);
				check();
			}
			f.unlock();
			reads++;
			if (round == 0)
				started++;
			if (round % 2)
				hostmt::tick(true);
			else
				hostmt::yield();
		}
	});
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
	EXPECT_EQ(freed.load(), kUpdates);	/* all but the one still published */
	EXPECT_EQ(gp->magic.load(), kLive);
	delete gp;
	gp = nullptr;
}

TEST_F(RcuMt, ReadersNeverSeeFreedData)
{
	for (const flavour &f : flavours) {
		SCOPED_TRACE(f.name);
		readers_against_updater(f);
		freed = 0;
	}
}

// The updater waits for a grace period while readers on the other
// processors stay inside their sections; a helper on the updater's
// processor keeps ticking there meanwhile and then lets the readers go.
void sync_against_readers(const flavour &f)
{
	std::atomic<int> in_section{0};
	std::atomic<bool> waiting{false}, release{false}, returned{false};
	std::atomic<long> early{0};
	hostmt::run(kCpus + 1, [&](unsigned i) {
		if (i == 0) {
			while (in_section.load() != (int)kCpus - 1)
				hostmt::yield();
			waiting = true;
			f.sync();
			returned = true;
			if (!release)
				early++;
			return;
		}
		if (i == kCpus) {	/* the helper, also on processor 0 */
			while (!waiting)
				hostmt::yield();
			for (int t = 0; t < 3000; t++) {
				hostmt::tick(true);
				if (t % 100 == 0)
					std::this_thread::yield();
			}
			if (returned)
				early++;
			release = true;
			return;
		}
		// No bound on either wait: a reader that left its section on a
		// count while the helper was not scheduled would let the grace
		// period end early and look like the fault this test looks for.
		f.lock();
		in_section++;
		for (long t = 0; !release; t++) {
			if (t % 64 == 0)
				hostmt::tick(false);
			if (returned)
				early++;
		}
		f.unlock();
		while (!returned)
			hostmt::tick(true);
	});
	EXPECT_EQ(early.load(), 0);
	EXPECT_TRUE(returned);
}

TEST_F(RcuMt, SynchronizeWaitsForEveryReader)
{
	for (const flavour &f : flavours) {
		SCOPED_TRACE(f.name);
		sync_against_readers(f);
	}
}

// Callbacks queued on every processor: each runs once, on the processor
// that queued it, after a grace period that began after the call, and
// rcu_barrier waits for all of them.
TEST_F(RcuMt, CallbacksRunOnceOnTheirProcessorAfterAGracePeriod)
{
	constexpr int kPer = 500;
	struct cb {
		rcu_head head;
		int cpu;
		long batches_at_queue;
		std::atomic<int> runs{0};
		std::atomic<int> ran_on{-1};
		long batches_at_run = 0;
	};
	static std::vector<cb> cbs;
	cbs = std::vector<cb>(kCpus * kPer);
	hostmt::run(kCpus, [&](unsigned i) {
		for (int n = 0; n < kPer; n++) {
			cb &c = cbs[i * kPer + n];
			c.cpu = (int)i;
			c.batches_at_queue = rcu_batches_completed();
			call_rcu(&c.head, [](rcu_head *h) {
				cb *c = container_of(h, cb, head);
				c->runs++;
				c->ran_on = smp_processor_id();
				c->batches_at_run = rcu_batches_completed();
			});
			hostmt::tick(n % 3 == 0);
		}
		rcu_barrier();
	});
	for (const cb &c : cbs) {
		ASSERT_EQ(c.runs.load(), 1);
		EXPECT_EQ(c.ran_on.load(), c.cpu);
		EXPECT_GT(c.batches_at_run, c.batches_at_queue);
	}
}
}  // namespace
