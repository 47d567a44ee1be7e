// Scheduling domains and load balancing over simulated run queues: the
// domains built for machines of 1 to 8 processors, the flags that options
// and power savings change, partitions and isolation, and the balancing
// decisions (imbalance, which task is pulled, cache-hot and pinned tasks,
// the push by the migration thread).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asm/cpuinfo.h"
#include "host_support.h"
#include "sched_env.h"
#include "vorix/sysdev.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/slab.h"

struct sysdev_class;
extern "C" {
void sched_init_smp(void);
int isolated_cpu_setup(char *str);
int setup_relax_domain_level(char *str);
extern int sched_mc_power_savings, sched_smt_power_savings;
ssize_t sched_mc_power_savings_store(sysdev_class *cls, const char *buf, size_t count);
ssize_t sched_mc_power_savings_show(sysdev_class *cls, char *page);
// What the power-savings files need of the platform and sysfs.
int smp_num_siblings = 1;
x86_cpuinfo boot_cpu_data;
int sysdev_class_create_file(sysdev_class *, sysdev_class_attribute *) { return 0; }
const cpumask *topology_core_cpumask(int c) { return &sim::core_mask[c]; }
// The hot-plug chain, kept to send its actions by hand.
static notifier_block *g_cpu_notifiers[8];
static int g_nr_cpu_notifiers;
int register_cpu_notifier(notifier_block *nb)
{
	for (int i = 0; i < g_nr_cpu_notifiers; i++)
		if (g_cpu_notifiers[i] == nb)
			return 0;
	g_cpu_notifiers[g_nr_cpu_notifiers++] = nb;
	return 0;
}
static void cpu_notify(unsigned long action, int cpu)
{
	for (int i = 0; i < g_nr_cpu_notifiers; i++)
		(void)g_cpu_notifiers[i]->notifier_call(g_cpu_notifiers[i], action, (void *)(long)cpu);
}
}

namespace {

constexpr u64 MS = 1000000;

std::string cpus_str(const cpumask_t *m)
{
	char buf[64];
	cpulist_scnprintf(buf, sizeof(buf), m);
	return buf;
}

// "LEVEL[span] group(power) ..." for each domain of the processor.
std::string chain(int cpu)
{
	std::string s;
	for (sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent) {
		if (!s.empty())
			s += " / ";
		s += std::string(sd->name) + "[" + cpus_str(&sd->span) + "]";
		sched_group *g = sd->groups;
		do {
			s += " " + cpus_str(&g->cpumask) + ":" + std::to_string(g->cpu_power);
			g = g->next;
		} while (g != sd->groups);
	}
	return s.empty() ? "none" : s;
}

class SchedDomains : public ::testing::Test {
protected:
	void TearDown() override
	{
		// Detach everything so that the root domains are freed: with no
		// active processor the fallback partition is empty.
		cpumask_clear(const_cast<cpumask *>(cpu_active_mask));
		partition_sched_domains(0, nullptr, nullptr);
		cpumask_clear(&cpu_isolated_map);
		default_relax_domain_level = -1;
		sched_mc_power_savings = sched_smt_power_savings = 0;
		sim::release_all();
		(void)host_log_take();
	}

	// ncpus processors: threads per core, cores per package, numbered
	// thread first.
	static void machine(unsigned ncpus, unsigned tpc, unsigned cpp)
	{
		sim::boot(ncpus);
		for (unsigned c = 0; c < ncpus; c++) {
			cpumask_clear(&sim::thread_mask[c]);
			cpumask_clear(&sim::core_mask[c]);
			for (unsigned o = 0; o < ncpus; o++) {
				bool same_pkg = o / (tpc * cpp) == c / (tpc * cpp);
				if (same_pkg && o / tpc == c / tpc)
					cpumask_set_cpu(o, &sim::thread_mask[c]);
				if (same_pkg)
					cpumask_set_cpu(o, &sim::core_mask[c]);
			}
		}
	}

	// Queues nice-level tasks on a processor without any placement.
	static std::vector<task_struct *> queue(int cpu, const std::vector<int> &nices)
	{
		std::vector<task_struct *> v;
		int saved = sim::cpu;
		sim::cpu = cpu;
		for (int nice : nices) {
			task_struct *p = sim::make_task("busy", nice);
			__sched_fork(p);
			p->state = TASK_RUNNING;
			unsigned long flags;
			local_irq_save(flags);
			spin_lock(&cpu_rq(cpu)->lock);
			update_rq_clock(cpu_rq(cpu));
			activate_task(cpu_rq(cpu), p, 0);
			spin_unlock(&cpu_rq(cpu)->lock);
			local_irq_restore(flags);
			v.push_back(p);
		}
		sim::cpu = saved;
		return v;
	}

	static void drain(int cpu, const std::vector<task_struct *> &tasks)
	{
		unsigned long flags;
		local_irq_save(flags);
		spin_lock(&cpu_rq(cpu)->lock);
		for (task_struct *p : tasks)
			if (task_cpu(p) == cpu && p->se.on_rq)
				deactivate_task(cpu_rq(cpu), p, 0);
		spin_unlock(&cpu_rq(cpu)->lock);
		local_irq_restore(flags);
	}

	// Every clock far past the tasks' last run: nothing is cache-hot.
	static void age(u64 ns)
	{
		for (int c = 0; c < NR_CPUS; c++) {
			sim::clock_ns[c] += ns;
			update_rq_clock(cpu_rq(c));
		}
	}
};

TEST_F(SchedDomains, TopologiesBuildTheirLevels)
{
	struct row {
		unsigned ncpus, tpc, cpp;
		const char *first, *last;
	} rows[] = {
		{1, 1, 1, "none", "none"},
		// Two cores: one level of two groups.
		{2, 1, 2, "MC[0-1] 0:1024 1:1024", "MC[0-1] 1:1024 0:1024"},
		// Two threads of one core share its power.
		{2, 2, 1, "SIBLING[0-1] 0:589 1:589 / MC[0-1] 0-1:1178", "SIBLING[0-1] 1:589 0:589 / MC[0-1] 0-1:1178"},
		// Two packages of one core: only the top level is left.
		{2, 1, 1, "CPU[0-1] 0:1024 1:1024", "CPU[0-1] 1:1024 0:1024"},
		{4, 1, 4, "MC[0-3] 0:1024 1:1024 2:1024 3:1024", "MC[0-3] 3:1024 0:1024 1:1024 2:1024"},
		{4, 2, 2, "SIBLING[0-1] 0:589 1:589 / MC[0-3] 0-1:1178 2-3:1178",
		 "SIBLING[2-3] 3:589 2:589 / MC[0-3] 2-3:1178 0-1:1178"},
		{4, 1, 2, "MC[0-1] 0:1024 1:1024 / CPU[0-3] 0-1:2048 2-3:2048",
		 "MC[2-3] 3:1024 2:1024 / CPU[0-3] 2-3:2048 0-1:2048"},
		{8, 2, 2,
		 "SIBLING[0-1] 0:589 1:589 / MC[0-3] 0-1:1178 2-3:1178 / CPU[0-7] 0-3:2356 4-7:2356",
		 "SIBLING[6-7] 7:589 6:589 / MC[4-7] 6-7:1178 4-5:1178 / CPU[0-7] 4-7:2356 0-3:2356"},
		{8, 1, 8, "MC[0-7] 0:1024 1:1024 2:1024 3:1024 4:1024 5:1024 6:1024 7:1024",
		 "MC[0-7] 7:1024 0:1024 1:1024 2:1024 3:1024 4:1024 5:1024 6:1024"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.ncpus) + " cpus, " + std::to_string(r.tpc) + " threads/core, " +
			     std::to_string(r.cpp) + " cores/package");
		machine(r.ncpus, r.tpc, r.cpp);
		sched_init_smp();
		EXPECT_EQ(chain(0), r.first);
		EXPECT_EQ(chain((int)r.ncpus - 1), r.last);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
		// Every processor is in its domains' spans and first groups, the
		// links agree, and all share one root domain.
		for (unsigned c = 0; c < r.ncpus; c++) {
			for (sched_domain *sd = cpu_rq((int)c)->sd; sd; sd = sd->parent) {
				EXPECT_TRUE(cpumask_test_cpu(c, &sd->span));
				EXPECT_TRUE(cpumask_test_cpu(c, &sd->groups->cpumask));
				if (sd->parent) {
					EXPECT_EQ(sd->parent->child, sd);
				}
			}
			EXPECT_EQ(cpu_rq((int)c)->rd, cpu_rq(0)->rd);
		}
		auto *rd = (root_domain *)cpu_rq(0)->rd;
		EXPECT_EQ(atomic_read(&rd->refcount), (int)r.ncpus);
		EXPECT_EQ(cpumask_weight(&rd->span), (int)r.ncpus);
		TearDown();
	}
}

TEST_F(SchedDomains, RelaxLevelAndPowerSavingsSetFlags)
{
	struct row {
		int relax, mc_ps, smt_ps;
		int sibling, mc, cpu;
	} rows[] = {
		{-1, 0, 0, 0xaf, 0x122f, 0x102f},
		// Level 1: idle and wake-up balancing only between threads.
		{1, 0, 0, 0xbf, 0x122d, 0x102d},
		{2, 0, 0, 0xbf, 0x123f, 0x102d},
		{-1, 2, 0, 0xaf, 0x22f, 0x12f},
		{-1, 0, 1, 0xaf, 0x32f, 0x12f},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.relax) + " " + std::to_string(r.mc_ps) + " " + std::to_string(r.smt_ps));
		machine(8, 2, 2);
		sched_mc_power_savings = r.mc_ps;
		sched_smt_power_savings = r.smt_ps;
		auto *doms = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
		auto *attr = (sched_domain_attr *)kmalloc(sizeof(sched_domain_attr), GFP_KERNEL);
		cpumask_copy(doms, cpu_online_mask);
		attr->relax_domain_level = r.relax;
		partition_sched_domains(1, doms, attr);
		sched_domain *sd = cpu_rq(5)->sd;
		ASSERT_TRUE(sd && sd->parent && sd->parent->parent);
		EXPECT_EQ(sd->flags, r.sibling);
		EXPECT_EQ(sd->parent->flags, r.mc);
		EXPECT_EQ(sd->parent->parent->flags, r.cpu);
		TearDown();
	}
}

TEST_F(SchedDomains, PowerSavingsFileRebuildsTheDomains)
{
	machine(8, 2, 2);
	sched_init_smp();
	char page[16];
	EXPECT_EQ(sched_mc_power_savings_store(nullptr, "3", 1), -EINVAL);
	EXPECT_EQ(sched_mc_power_savings_store(nullptr, "x", 1), -EINVAL);
	EXPECT_EQ(sched_mc_power_savings, 0);
	EXPECT_EQ(cpu_rq(5)->sd->parent->flags, 0x122f);
	EXPECT_EQ(sched_mc_power_savings_store(nullptr, "2\n", 2), 2);
	EXPECT_EQ(sched_mc_power_savings_show(nullptr, page), 2);
	EXPECT_STREQ(page, "2\n");
	sched_domain *sd = cpu_rq(5)->sd;
	EXPECT_EQ(sd->parent->flags, 0x22f);
	EXPECT_EQ(sd->parent->parent->flags, 0x12f);
}

TEST_F(SchedDomains, HotplugRebuildsWithoutTheDepartingProcessor)
{
	machine(4, 1, 4);
	sched_init_smp();
	// Going down: no longer active, then the chain hears of it.
	cpumask_clear_cpu(3, const_cast<cpumask *>(cpu_active_mask));
	cpu_notify(CPU_DOWN_PREPARE, 3);
	EXPECT_EQ(chain(0), "MC[0-2] 0:1024 1:1024 2:1024");
	EXPECT_EQ(cpu_rq(3)->sd, nullptr);
	EXPECT_EQ(cpu_rq(3)->rd, &def_root_domain);
	EXPECT_FALSE(cpu_rq(3)->online);
	EXPECT_EQ(cpus_str(&((root_domain *)cpu_rq(0)->rd)->span), "0-2");
	// It refused to go: back in.
	cpumask_set_cpu(3, const_cast<cpumask *>(cpu_active_mask));
	cpu_notify(CPU_DOWN_FAILED, 3);
	EXPECT_EQ(chain(3), "MC[0-3] 3:1024 0:1024 1:1024 2:1024");
	EXPECT_TRUE(cpu_rq(3)->online);
	EXPECT_EQ(cpu_rq(3)->rd, cpu_rq(0)->rd);
}

TEST_F(SchedDomains, BootOptions)
{
	struct row {
		const char *text;
		int level;
	} rows[] = {{"1", 1}, {"0", 0}, {"5", 5}, {"6", -1}, {"x", -1}, {"-1", -1}};
	for (const row &r : rows) {
		default_relax_domain_level = -1;
		char buf[8];
		strcpy(buf, r.text);
		EXPECT_EQ(setup_relax_domain_level(buf), 1);
		EXPECT_EQ(default_relax_domain_level, r.level) << r.text;
	}
	char list[] = "2-3";
	EXPECT_EQ(isolated_cpu_setup(list), 1);
	EXPECT_EQ(cpus_str(&cpu_isolated_map), "2-3");
}

TEST_F(SchedDomains, IsolatedProcessorsStayOutside)
{
	machine(4, 1, 4);
	char list[] = "2-3";
	(void)isolated_cpu_setup(list);
	sched_init_smp();
	EXPECT_EQ(chain(0), "MC[0-1] 0:1024 1:1024");
	for (int c : {2, 3}) {
		EXPECT_EQ(cpu_rq(c)->sd, nullptr);
		EXPECT_EQ(cpu_rq(c)->rd, &def_root_domain);
	}
	auto *rd = (root_domain *)cpu_rq(0)->rd;
	EXPECT_NE(rd, &def_root_domain);
	EXPECT_EQ(cpus_str(&rd->span), "0-1");
	EXPECT_EQ(cpus_str(&def_root_domain.span), "2-7");
	EXPECT_EQ(cpus_str(&rd->online), "0-1");
}

TEST_F(SchedDomains, PartitionsGetTheirOwnRootAndKeepThemWhenUnchanged)
{
	machine(4, 1, 4);
	auto two = [] {
		auto *d = (cpumask_t *)kmalloc(2 * sizeof(cpumask_t), GFP_KERNEL);
		cpumask_clear(&d[0]);
		cpumask_clear(&d[1]);
		cpumask_set_cpu(0, &d[0]);
		cpumask_set_cpu(1, &d[0]);
		cpumask_set_cpu(2, &d[1]);
		cpumask_set_cpu(3, &d[1]);
		return d;
	};
	partition_sched_domains(2, two(), nullptr);
	void *rd0 = cpu_rq(0)->rd, *rd2 = cpu_rq(2)->rd;
	EXPECT_NE(rd0, rd2);
	EXPECT_EQ(cpu_rq(1)->rd, rd0);
	EXPECT_EQ(chain(2), "MC[2-3] 2:1024 3:1024");
	(void)host_log_take();

	// The same partition again: nothing is detached or rebuilt.
	partition_sched_domains(2, two(), nullptr);
	EXPECT_EQ(cpu_rq(0)->rd, rd0);
	EXPECT_EQ(cpu_rq(2)->rd, rd2);
	EXPECT_EQ(host_log_take().find("attaching"), std::string::npos);

	// No masks: one partition of every active processor.
	partition_sched_domains(0, nullptr, nullptr);
	EXPECT_EQ(chain(0), "MC[0-3] 0:1024 1:1024 2:1024 3:1024");
	EXPECT_EQ(cpu_rq(3)->rd, cpu_rq(0)->rd);
	// And once more: the fallback is rebuilt, not lost.
	partition_sched_domains(0, nullptr, nullptr);
	EXPECT_EQ(chain(1), "MC[0-3] 1:1024 2:1024 3:1024 0:1024");
}

// A FIFO task of the given user priority on a processor: queued there
// and made its running task when run is set, or asleep when queue is not.
static task_struct *fifo_task(int cpu, int rtprio, bool queue = true, bool run = true)
{
	int saved = sim::cpu;
	sim::cpu = cpu;
	task_struct *p = sim::make_task("fifo", 0);
	__sched_fork(p);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	p->policy = SCHED_FIFO;
	p->rt_priority = (unsigned)rtprio;
	p->normal_prio = p->prio = MAX_RT_PRIO - 1 - rtprio;
	p->sched_class = &rt_sched_class;
	set_load_weight(p);
	p->state = queue ? TASK_RUNNING : TASK_INTERRUPTIBLE;
	if (queue) {
		unsigned long flags;
		local_irq_save(flags);
		spin_lock(&cpu_rq(cpu)->lock);
		update_rq_clock(cpu_rq(cpu));
		activate_task(cpu_rq(cpu), p, 0);
		spin_unlock(&cpu_rq(cpu)->lock);
		local_irq_restore(flags);
		if (run)
			sim::resched();
	}
	sim::cpu = saved;
	return p;
}

// Real-time pushes and pulls stay inside a partition: each root domain
// has its own overload mask and priority map.
TEST_F(SchedDomains, RealTimePushStaysInItsRootDomain)
{
	machine(4, 1, 4);
	auto *d = (cpumask_t *)kmalloc(2 * sizeof(cpumask_t), GFP_KERNEL);
	cpumask_clear(&d[0]);
	cpumask_clear(&d[1]);
	cpumask_set_cpu(0, &d[0]);
	cpumask_set_cpu(1, &d[0]);
	cpumask_set_cpu(2, &d[1]);
	cpumask_set_cpu(3, &d[1]);
	partition_sched_domains(2, d, nullptr);
	auto *rd0 = (root_domain *)cpu_rq(0)->rd, *rd2 = (root_domain *)cpu_rq(2)->rd;
	ASSERT_NE(rd0, rd2);

	// Processor 1 runs something stronger; 2 and 3, in the other
	// partition, run nothing real-time.
	(void)fifo_task(1, 60);
	task_struct *a = fifo_task(0, 50);
	ASSERT_EQ(cpu_curr(0), a);
	task_struct *b = fifo_task(0, 40, true, false);
	ASSERT_EQ(cpu_rq(0)->rt.overloaded, 1);
	EXPECT_TRUE(cpumask_test_cpu(0, &rd0->rto_mask));
	EXPECT_EQ(atomic_read(&rd0->rto_count), 1);
	EXPECT_EQ(atomic_read(&rd2->rto_count), 0);
	EXPECT_EQ(rd0->cpupri.cpu_to_pri[0], cpupri_convert(a->prio));
	EXPECT_EQ(rd2->cpupri.cpu_to_pri[0], CPUPRI_INVALID);

	// Processor 0 schedules again and tries to push b: nowhere to go in
	// its own partition.
	sim::cpu = 0;
	sim::resched();
	EXPECT_EQ(cpu_curr(0), a);
	EXPECT_EQ(task_cpu(b), 0);
	EXPECT_EQ(cpu_rq(2)->nr_running, 0u);
	EXPECT_EQ(cpu_rq(3)->nr_running, 0u);
}

// A woken real-time task that must leave its busy processor goes to the
// weaker processor nearest to it: the smallest wake-affine domain of its
// own processor that holds a candidate, the waker's when that one is in it.
TEST_F(SchedDomains, RealTimeWakeupGoesToTheNearestWeakerProcessor)
{
	struct row {
		const char *what;
		int waker;
		bool cpu1_busy;
		int want;
	} rows[] = {
		{"waker in the other package: the sibling core", 3, false, 1},
		{"waker next to it: the waker", 1, false, 1},
		{"only the waker's package has room", 3, true, 3},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Two packages of two cores: 0-1 and 2-3.
		machine(4, 1, 2);
		sched_init_smp();
		ASSERT_EQ(chain(0).substr(0, 7), "MC[0-1]");
		(void)fifo_task(0, 60);
		(void)fifo_task(2, 60);
		if (r.cpu1_busy)
			(void)fifo_task(1, 60);
		task_struct *p = fifo_task(0, 50, false);
		sim::cpu = r.waker;
		EXPECT_EQ(wake_up_process(p), 1);
		sim::cpu = 0;
		EXPECT_EQ(task_cpu(p), r.want);
		TearDown();
	}
}

class SchedBalance : public SchedDomains {
protected:
	// Two single-thread cores of one package; tasks queued per processor
	// before the domains exist, so that no placement moves them.
	void two_cores(const std::vector<int> &cpu0, const std::vector<int> &cpu1)
	{
		machine(2, 1, 2);
		t0 = queue(0, cpu0);
		t1 = queue(1, cpu1);
		sched_init_smp();
		(void)host_log_take();
		age(100 * MS);
	}
	std::vector<task_struct *> t0, t1;

	// Two tasks on processor 1, one running there, the other allowed
	// nowhere else: only a push can balance. Its migration thread, or
	// null on a failed setup.
	task_struct *only_the_running_task_may_move(task_struct **running, task_struct **other)
	{
		two_cores({}, {0, 0});
		sim::cpu = 1;
		sim::resched();
		sim::cpu = 0;
		*running = cpu_curr(1);
		*other = *running == t1[0] ? t1[1] : t1[0];
		if (*running != t1[0] && *running != t1[1])
			return nullptr;
		cpumask_clear(&(*other)->cpus_allowed);
		cpumask_set_cpu(1, &(*other)->cpus_allowed);
		task_struct *mig = sim::make_task("migration/1", 0);
		cpu_rq(1)->migration_thread = mig;
		return mig;
	}
};

TEST_F(SchedBalance, ImbalanceOfTwoProcessors)
{
	struct row {
		std::vector<int> cpu0, cpu1;
		bool busiest;
		unsigned long imbalance;
	} rows[] = {
		{{}, {0, 0, 0}, true, 1536},
		{{}, {0, 0}, true, 1024},
		{{0}, {0, 0}, true, 1024},
		{{0, 0}, {0, 0, 0}, true, 1024},
		// A single task is never worth pulling.
		{{}, {0}, false, 0},
		{{0}, {0}, false, 0},
		// Within the imbalance percentage (5 x 1024 <= 1.25 x 4 x 1024).
		{{0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, 0},
		// A heavy and a light task: the small-imbalance rule moves one
		// task's average.
		{{}, {-5, 10}, true, 1615},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.imbalance));
		two_cores(r.cpu0, r.cpu1);
		sched_domain *sd = cpu_rq(0)->sd;
		cpumask_t cpus;
		cpumask_copy(&cpus, cpu_online_mask);
		int sd_idle = 0;
		unsigned long imbalance = 12345;
		sched_group *g = find_busiest_group(sd, 0, &imbalance, CPU_NEWLY_IDLE, &sd_idle, &cpus, nullptr);
		EXPECT_EQ(g != nullptr, r.busiest);
		EXPECT_EQ(imbalance, r.imbalance);
		if (g) {
			EXPECT_EQ(cpus_str(&g->cpumask), "1");
			EXPECT_EQ(find_busiest_queue(g, CPU_NEWLY_IDLE, imbalance, &cpus), cpu_rq(1));
		}
		TearDown();
	}
}

TEST_F(SchedBalance, PeriodicBalancePullsWhatFitsTheImbalance)
{
	two_cores({}, {0, 0, 0});
	int balance = 1;
	sched_domain *sd = cpu_rq(0)->sd;
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 1);
	// 1536 to move: one task (1024), the next one's half exceeds the rest.
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_EQ(cpu_rq(1)->nr_running, 2u);
	EXPECT_EQ(sd->lb_gained[CPU_IDLE], 1u);
	EXPECT_EQ(sd->nr_balance_failed, 0u);
	EXPECT_EQ(sd->balance_interval, 1u);
	int moved = 0;
	for (task_struct *p : t1)
		moved += task_cpu(p) == 0;
	EXPECT_EQ(moved, 1);

	// Balanced processors: the interval doubles up to the domain maximum.
	TearDown();
	two_cores({0}, {0});
	sd = cpu_rq(0)->sd;
	for (unsigned want : {2u, 4u, 4u}) {
		EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
		EXPECT_EQ(sd->balance_interval, want);
	}
	EXPECT_EQ(sd->lb_balanced[CPU_IDLE], 3u);
}

TEST_F(SchedBalance, PinnedTasksMakeItTryTheNextProcessor)
{
	machine(3, 1, 3);
	auto pinned = queue(1, {0, 0, 0, 0});
	auto free = queue(2, {0, 0, 0});
	for (task_struct *p : pinned) {
		cpumask_clear(&p->cpus_allowed);
		cpumask_set_cpu(1, &p->cpus_allowed);
	}
	sched_init_smp();
	age(100 * MS);
	int balance = 1;
	sched_domain *sd = cpu_rq(0)->sd;
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 1);
	EXPECT_EQ(cpu_rq(1)->nr_running, 4u);
	EXPECT_EQ(cpu_rq(2)->nr_running, 2u);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	for (task_struct *p : pinned)
		EXPECT_GE(p->se.nr_failed_migrations_affine, 1u);

	// Only pinned tasks left anywhere: balanced, and the interval grows
	// past the domain maximum up to 512 ms.
	drain(2, free);
	sd->balance_interval = 256;
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
	EXPECT_EQ(sd->balance_interval, 512u);
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
	EXPECT_EQ(sd->balance_interval, 512u);
}

TEST_F(SchedBalance, CanMigrateTask)
{
	two_cores({}, {0, 0});
	sched_domain *sd = cpu_rq(0)->sd;
	task_struct *p = t1[0];
	struct row {
		bool allowed, running;
		u64 ran_ago;
		unsigned failed;
		int result;
		bool pinned_cleared;
	} rows[] = {
		{false, false, 100 * MS, 0, 0, false},
		{true, true, 100 * MS, 0, 0, true},
		{true, false, 100 * MS, 0, 1, true},
		// Ran 0.1 ms ago: hot until balancing failed more than
		// cache_nice_tries (1) times.
		{true, false, MS / 10, 0, 0, true},
		{true, false, MS / 10, 1, 0, true},
		{true, false, MS / 10, 2, 1, true},
	};
	for (const row &r : rows) {
		cpumask_setall(&p->cpus_allowed);
		if (!r.allowed)
			cpumask_clear_cpu(0, &p->cpus_allowed);
		p->oncpu = r.running;
		p->se.exec_start = cpu_rq(1)->clock - r.ran_ago;
		sd->nr_balance_failed = r.failed;
		int pinned = 1;
		EXPECT_EQ(can_migrate_task(p, cpu_rq(1), 0, sd, CPU_IDLE, &pinned), r.result)
			<< r.allowed << r.running << r.ran_ago << r.failed;
		EXPECT_EQ(pinned == 0, r.pinned_cleared);
	}
	p->oncpu = 0;
	EXPECT_EQ(p->se.nr_forced_migrations, 1u);
	EXPECT_EQ(sd->lb_hot_gained[CPU_IDLE], 1u);
}

TEST_F(SchedBalance, HotTasksMoveOnlyAfterFailures)
{
	two_cores({}, {0, 0, 0});
	for (task_struct *p : t1)
		p->se.exec_start = cpu_rq(1)->clock - MS / 10;
	int balance = 1;
	sched_domain *sd = cpu_rq(0)->sd;
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
	EXPECT_EQ(cpu_rq(0)->nr_running, 0u);
	EXPECT_EQ(sd->nr_balance_failed, 2u);
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 1);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_EQ(sd->nr_balance_failed, 0u);
}

TEST_F(SchedBalance, RunningTaskIsPushedByTheMigrationThread)
{
	task_struct *running, *other;
	task_struct *mig = only_the_running_task_may_move(&running, &other);
	ASSERT_TRUE(mig);

	int balance = 1;
	sched_domain *sd = cpu_rq(0)->sd;
	// cache_nice_tries (1) + 3 failures before the push is asked for.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
		EXPECT_EQ(sim::migration_wakeups[1], 0);
	}
	EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
	EXPECT_EQ(sim::migration_wakeups[1], 1);
	EXPECT_EQ(sim::migration_refs, 0);
	EXPECT_EQ(cpu_rq(1)->active_balance, 1);
	EXPECT_EQ(cpu_rq(1)->push_cpu, 0);
	EXPECT_EQ(sd->nr_balance_failed, 2u);
	EXPECT_EQ(sd->balance_interval, 2u);
	// Failing again while that push is pending asks for none and wakes
	// no one.
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(load_balance(0, cpu_rq(0), sd, CPU_IDLE, &balance), 0);
	EXPECT_EQ(sd->nr_balance_failed, 2u);
	EXPECT_EQ(sim::migration_wakeups[1], 1);
	EXPECT_EQ(sim::migration_refs, 0);

	// The migration thread preempted it: now it is only queued.
	unsigned long flags;
	local_irq_save(flags);
	spin_lock(&cpu_rq(1)->lock);
	running->sched_class->put_prev_task(cpu_rq(1), running);
	cpu_rq(1)->curr = mig;
	running->oncpu = 0;
	mig->oncpu = 1;
	active_load_balance(cpu_rq(1), 1);
	spin_unlock(&cpu_rq(1)->lock);
	local_irq_restore(flags);
	EXPECT_EQ(task_cpu(running), 0);
	EXPECT_EQ(task_cpu(other), 1);
	EXPECT_EQ(sd->alb_pushed, 1u);
	mig->oncpu = 0;
}

// The newly-idle pass as schedule() runs it: processor 0's queue locked,
// interrupts off.
static void idle_balance_locked(struct rq *rq)
{
	unsigned long flags;
	local_irq_save(flags);
	spin_lock(&rq->lock);
	idle_balance(0, rq);
	spin_unlock(&rq->lock);
	local_irq_restore(flags);
}

// With power savings at the wake-up level, a processor going idle asks
// for the push itself on its third failure, and wakes the thread once.
TEST_F(SchedBalance, NewlyIdleBalanceAsksForAPush)
{
	task_struct *running, *other;
	ASSERT_TRUE(only_the_running_task_may_move(&running, &other));
	sched_mc_power_savings = 2;
	struct rq *rq = cpu_rq(0);
	for (int i = 0; i < 4; i++) {
		rq->avg_idle = 1000000;
		idle_balance_locked(rq);
		EXPECT_EQ(rq->nr_running, 0u) << i;
		// The fourth finds the push pending and asks for none.
		EXPECT_EQ(sim::migration_wakeups[1], i < 2 ? 0 : 1) << i;
		EXPECT_EQ(sim::migration_refs, 0) << i;
	}
	EXPECT_EQ(cpu_rq(1)->active_balance, 1);
	EXPECT_EQ(cpu_rq(1)->push_cpu, 0);
}

TEST_F(SchedBalance, NewlyIdleBalanceNeedsEnoughIdleTime)
{
	for (u64 avg_idle : {400000ULL, 1000000ULL}) {
		two_cores({}, {0, 0});
		struct rq *rq = cpu_rq(0);
		rq->avg_idle = avg_idle;
		idle_balance_locked(rq);
		EXPECT_EQ(rq->nr_running, avg_idle >= 500000 ? 1u : 0u) << avg_idle;
		EXPECT_EQ(rq->idle_stamp, avg_idle >= 500000 ? 0u : rq->clock);
		TearDown();
	}
}

TEST_F(SchedBalance, TickRaisesTheSoftirqWhenBalanceIsDue)
{
	two_cores({}, {0, 0, 0});
	cpu_rq(0)->next_balance = jiffies + 5;
	sim::softirqs_raised = 0;
	sim::tick(MS);
	EXPECT_EQ(sim::softirqs_raised, 0);
	jiffies = jiffies + 5;
	sim::tick(MS);
	EXPECT_EQ(sim::softirqs_raised, 1);
	// The softirq balances (idle at the tick) and sets the next time.
	run_rebalance_domains(nullptr);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_TRUE(time_after(cpu_rq(0)->next_balance, jiffies));
}

}  // namespace
