// Memory statistics: thresholds, delta folding, the exact free estimate,
// events, and the texts of the statistics files and the memory report.
#include <sstream>
#include "mm_sim.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/sysinfo.h"
#include "vorix/workqueue.h"

using sim::zone_of;

// The folding workers' queueing, as the workqueue would see it.
namespace {
// One recorded queueing request. The work pointer is kept so that a test can later call the
// worker's function by hand and compare which item was queued.
struct queued {
	int cpu;
	delayed_work *work;
	unsigned long delay;
};
// Both vectors outlive a single test and nothing empties them on its own, so a test that counts
// entries has to clear them first. Entries stay in call order, which is why the test can use fixed
// indexes.
std::vector<queued> g_queued;
std::vector<delayed_work *> g_cancelled;
}  // namespace

extern "C" {
// Only records the request; the work is never run and no time passes. The return value 1 tells the
// caller that the item was queued.
int schedule_delayed_work_on(int cpu, delayed_work *work, unsigned long delay)
{
	g_queued.push_back({cpu, work, delay});
	return 1;
}
int cancel_delayed_work_sync(delayed_work *work)
{
	g_cancelled.push_back(work);
	return 1;
}
}

namespace {

// std::getline drops each newline and yields no extra element after a final one, so the vector's
// size equals the line count. Blank lines inside the text stay as empty strings, and the index
// checks rely on that.
std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

// A 64 KB output buffer with its writer state. t points into the buf of the same object, so a copy
// would still write to the original's buffer. str() takes its length from t.len and needs no
// terminating NUL.
struct text {
	char buf[65536];
	stat_text t{buf, sizeof(buf), 0};
	std::string str() const { return std::string(buf, t.len); }
};

TEST(Threshold, GrowsWithProcessorsAndZoneSize)
{
	// The expected values fit 2 * fls(cpus) * (1 + fls(present >> 15)), capped at 125. For 8
	// processors and 1 << 20 pages: fls(8) = 4, 1 << 5 has fls 6, so 2 * 4 * 7 = 56. With 1 << 30
	// pages the product is 2 * 4 * 17 = 136 and the cap applies; 1000 pages shift down to 0 and
	// give 2 * 1 * 1 = 2.
	struct {
		int cpus;
		unsigned long present;
		int threshold;
	} cases[] = {
		{1, 262144, 10}, {8, 1UL << 20, 56}, {8, 1UL << 24, 88}, {8, 1UL << 30, 125},
		{1, 1000, 2},    {2, 32768, 8},
	};
	for (auto &c : cases) {
		sim::nr_cpus = c.cpus;
		struct zone z = {};
		z.present_pages = c.present;
		EXPECT_EQ(calculate_zone_stat_threshold(&z), c.threshold) << c.cpus << " " << c.present;
	}
	// The processor count is a global shared with the following tests, which work with processors
	// 0 and 1.
	sim::nr_cpus = 2;
}

TEST(Threshold, RefreshSetsEveryOnlineSetAndTheDriftMark)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	// The gap between the low and min marks is only 5 pages, less than the drift that two
	// processors can hide in their deltas, so a drift mark is called for. It has to lie above the
	// high mark by the whole possible drift: one threshold per online processor.
	z->watermark[WMARK_MIN] = 100;
	z->watermark[WMARK_LOW] = 105;
	z->watermark[WMARK_HIGH] = 150;
	refresh_zone_stat_thresholds();
	int t = calculate_zone_stat_threshold(z);
	EXPECT_EQ(z->pageset[0].stat_threshold, t);
	EXPECT_EQ(z->pageset[1].stat_threshold, t);
	// Processor 2 has a pageset but is not online, so the refresh leaves its threshold at 0.
	EXPECT_EQ(z->pageset[2].stat_threshold, 0);
	EXPECT_EQ(z->percpu_drift_mark, 150u + 2 * (unsigned long)t);
}

// Gives the tests one counter, NR_FILE_PAGES, in the three places it lives: the zone total, the
// global total and processor 0's pending delta. The threshold is overwritten with 10 after boot,
// so the numbers in the tests do not depend on the zone's size.
class Deltas : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::boot();
		z = zone_of(ZONE_NORMAL);
		z->pageset[0].stat_threshold = 10;
	}
	long zone_count() { return atomic64_read(&z->vm_stat[NR_FILE_PAGES]); }
	long global_count() { return atomic64_read(&vm_stat[NR_FILE_PAGES]); }
	// Returns a reference, so a test can plant a starting delta as well as read the result.
	s8 &delta() { return z->pageset[0].vm_stat_diff[NR_FILE_PAGES]; }
	struct zone *z;
};

TEST_F(Deltas, IncrementPastTheThresholdFoldsWithHeadroom)
{
	// The delta goes from 10 to 11, past the threshold of 10. The fold moves 11 plus half the
	// threshold, 16, into both totals and leaves -5 behind, so the sum is still 11 while the next
	// fold is pushed further away.
	delta() = 10;
	__inc_zone_state(z, NR_FILE_PAGES);
	EXPECT_EQ(zone_count(), 16);
	EXPECT_EQ(global_count(), 16);
	EXPECT_EQ(delta(), -5);
	// The mirror case: -10 becomes -11, the fold moves -11 - 5 = -16, and the zone total drops
	// from 16 to 0 with +5 left in the delta.
	delta() = -10;
	__dec_zone_state(z, NR_FILE_PAGES);
	EXPECT_EQ(zone_count(), 0);
	EXPECT_EQ(delta(), 5);
	// Within the threshold only the delta moves.
	inc_zone_page_state(pfn_to_page(0x10000), NR_FILE_PAGES);
	EXPECT_EQ(delta(), 6);
	EXPECT_EQ(zone_count(), 0);
}

TEST_F(Deltas, ModFoldsTheWholeAmount)
{
	// 3 + 7 = 10 only reaches the threshold, so nothing folds; one more makes 11 and all of it
	// moves, with no headroom left behind. Then -22 folds at once to 11 - 22 = -11, which the
	// page-state readers report as 0 because their result is unsigned.
	delta() = 3;
	__mod_zone_page_state(z, NR_FILE_PAGES, 7);
	EXPECT_EQ(delta(), 10);
	mod_zone_page_state(z, NR_FILE_PAGES, 1);
	EXPECT_EQ(delta(), 0);
	EXPECT_EQ(zone_count(), 11);
	__mod_zone_page_state(z, NR_FILE_PAGES, -22);
	EXPECT_EQ(zone_count(), -11);
	EXPECT_EQ(zone_page_state(z, NR_FILE_PAGES), 0u);
	EXPECT_EQ(global_page_state(NR_FILE_PAGES), 0u);
}

TEST_F(Deltas, FoldingAProcessorMovesItsDeltas)
{
	// Two zones with opposite signs show that each zone receives its own delta while the global
	// total receives the sum, 7 - 2 = 5.
	z->pageset[1].vm_stat_diff[NR_FILE_PAGES] = 7;
	zone_of(ZONE_DMA32)->pageset[1].vm_stat_diff[NR_FILE_PAGES] = -2;
	refresh_cpu_vm_stats(1);
	EXPECT_EQ(zone_count(), 7);
	EXPECT_EQ(atomic64_read(&zone_of(ZONE_DMA32)->vm_stat[NR_FILE_PAGES]), -2);
	EXPECT_EQ(global_count(), 5);
	EXPECT_EQ(z->pageset[1].vm_stat_diff[NR_FILE_PAGES], 0);
}

// Every online processor has a worker that folds its deltas and comes
// back after stat_interval; hot-plug stops and restarts it.
TEST_F(Deltas, FoldingWorkersRunPerProcessorAndFollowHotplug)
{
	g_queued.clear();
	g_cancelled.clear();
	// The simulation holds a single notifier pointer. The present one is set aside so that the one
	// registered by setup_vmstat() can be picked up, and it is put back before any assertion can
	// end the test early.
	notifier_block *page_alloc_nb = sim::cpu_notifier;
	sim::cpu_notifier = nullptr;
	EXPECT_EQ(setup_vmstat(), 0);
	notifier_block *nb = sim::cpu_notifier;
	sim::cpu_notifier = page_alloc_nb;
	ASSERT_NE(nb, nullptr);
	ASSERT_EQ(g_queued.size(), 2u);
	for (int c = 0; c < 2; c++) {
		EXPECT_EQ(g_queued[c].cpu, c);
		EXPECT_EQ(g_queued[c].delay, (unsigned long)HZ);
	}
	EXPECT_NE(g_queued[0].work, g_queued[1].work);

	delayed_work *w1 = g_queued[1].work;
	z->pageset[1].vm_stat_diff[NR_FILE_PAGES] = 7;
	// Plays the part of the workqueue by calling the function with its embedded work item. The
	// worker must fold processor 1's delta and then queue the same item again on processor 1, now
	// with the sysctl interval as its delay.
	w1->work.func(&w1->work);
	EXPECT_EQ(zone_count(), 7);
	EXPECT_EQ(z->pageset[1].vm_stat_diff[NR_FILE_PAGES], 0);
	ASSERT_EQ(g_queued.size(), 3u);
	EXPECT_EQ(g_queued[2].cpu, 1);
	EXPECT_EQ(g_queued[2].work, w1);
	EXPECT_EQ(g_queued[2].delay, (unsigned long)sysctl_stat_interval);

	// Taking the processor down must cancel its item and clear the function pointer; bringing it
	// online must set the function again and queue a fourth entry.
	nb->notifier_call(nb, CPU_DOWN_PREPARE, (void *)1L);
	EXPECT_EQ(g_cancelled, std::vector<delayed_work *>(1, w1));
	EXPECT_EQ(w1->work.func, nullptr);
	nb->notifier_call(nb, CPU_ONLINE, (void *)1L);
	ASSERT_EQ(g_queued.size(), 4u);
	EXPECT_EQ(g_queued[3].cpu, 1);
	EXPECT_NE(w1->work.func, nullptr);
}

TEST_F(Deltas, FreeEstimateIsExactBelowTheDriftMarkWhileTheDaemonRuns)
{
	// The plain counter misses the -4 pending on processor 1. A mark of 0 is never above the
	// counter, so the plain value is returned; a mark of counter + 1 puts the counter below it,
	// and the deltas are then added in.
	long counter = atomic64_read(&z->vm_stat[NR_FREE_PAGES]);
	z->pageset[1].vm_stat_diff[NR_FREE_PAGES] = -4;
	z->percpu_drift_mark = 0;
	EXPECT_EQ(zone_nr_free_pages(z), (unsigned long)counter);
	z->percpu_drift_mark = (unsigned long)counter + 1;
	EXPECT_EQ(zone_nr_free_pages(z), (unsigned long)counter - 4);
	// A sleeping daemon waits on its queue: the plain counter is used.
	list_head waiter;
	list_add(&waiter, &z->zone_pgdat->kswapd_wait.task_list);
	EXPECT_EQ(zone_nr_free_pages(z), (unsigned long)counter);
	// The waiter lives on this stack frame, so it must be unlinked before the function returns, or
	// the zone's wait queue would keep a dangling entry.
	list_del(&waiter);
	z->pageset[1].vm_stat_diff[NR_FREE_PAGES] = 0;
}

TEST(Events, SummedOverProcessorsAndFolded)
{
	sim::boot();
	vm_event_states[0].event[PGFAULT] = 5;
	vm_event_states[1].event[PGFAULT] = 7;
	vm_event_states[2].event[PGFAULT] = 100;	// not online
	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	EXPECT_EQ(ev[PGFAULT], 12u);
	// Folding moves processor 1's 7 events onto processor 0, which then holds 5 + 7 = 12; the
	// source is cleared so that nothing is counted twice.
	vm_events_fold_cpu(1);
	EXPECT_EQ(vm_event_states[0].event[PGFAULT], 12u);
	EXPECT_EQ(vm_event_states[1].event[PGFAULT], 0u);
	// Allocation and free events.
	unsigned long normal = vm_event_states[0].event[PGALLOC_NORMAL];
	// Both events count pages and not calls: one block of order 2 adds 1 << 2 = 4 to each.
	unsigned long frees = vm_event_states[0].event[PGFREE];
	page *p = alloc_pages(GFP_KERNEL, 2);
	__free_pages(p, 2);
	EXPECT_EQ(vm_event_states[0].event[PGALLOC_NORMAL], normal + 4);
	EXPECT_EQ(vm_event_states[0].event[PGFREE], frees + 4);
}

TEST(Files, VmstatHas69LinesWithSectorsHalved)
{
	sim::boot();
	// The counters hold sectors and the file shows half of that, rounded down: 9 becomes 4 and 4
	// becomes 2.
	vm_event_states[0].event[PGPGIN] = 9;
	vm_event_states[1].event[PGPGOUT] = 4;
	text t;
	ASSERT_EQ(vmstat_text_show(&t.t), 0);
	auto v = lines(t.str());
	ASSERT_EQ(v.size(), 69u);
	char free_line[64];
	snprintf(free_line, sizeof(free_line), "nr_free_pages %lu", global_page_state(NR_FREE_PAGES));
	EXPECT_EQ(v[0], free_line);
	EXPECT_EQ(v[23], "pgpgin 4");
	EXPECT_EQ(v[24], "pgpgout 2");
	EXPECT_EQ(v[68].rfind("unevictable_pgs_mlockfreed ", 0), 0u);
	// With the allocation failing, the function must report the error before it has written any
	// text, so the length stays 0.
	sim::svc.kmalloc_fails = true;
	text u;
	EXPECT_EQ(vmstat_text_show(&u.t), -ENOMEM);
	EXPECT_EQ(u.t.len, 0u);
}

TEST(Files, BuddyinfoAndPagetypeinfo)
{
	sim::boot();
	text t;
	buddyinfo_text_show(&t.t);
	auto v = lines(t.str());
	ASSERT_EQ(v.size(), 3u);
	std::string normal = "Node 0, zone   Normal ";
	for (int o = 0; o < MAX_ORDER; o++) {
		char n[16];
		// The column format ends in a space, so the expected line has a trailing space after the
		// last order.
		snprintf(n, sizeof(n), "%6lu ", zone_of(ZONE_NORMAL)->free_area[o].nr_free);
		normal += n;
	}
	EXPECT_EQ(v[2], normal);
	EXPECT_EQ(v[0].rfind("Node 0, zone      DMA ", 0), 0u);

	text p;
	pagetypeinfo_text_show(&p.t);
	auto w = lines(p.str());
	EXPECT_EQ(w[0], "Page block order: 9");
	EXPECT_EQ(w[1], "Pages per block:  512");
	EXPECT_EQ(w[2], "");
	EXPECT_EQ(w[3].rfind("Free pages count per migrate type at order       0      1 ", 0), 0u);
	EXPECT_EQ(w[4].rfind("Node    0, zone      DMA, type    Unmovable ", 0), 0u);
	// 3 zones x 5 types, a blank line, the header, 3 zone lines.
	ASSERT_EQ(w.size(), 4u + 15 + 1 + 1 + 3);
	// Index 20 follows from the layout: 4 heading lines, 15 type lines at 4 to 18, and the blank
	// line at 19. The zone lines are then 21 to 23, with Normal last.
	EXPECT_EQ(w[20], "Number of blocks type     Unmovable  Reclaimable      Movable      Reserve      Isolate ");
	// Normal: 64 pageblocks, one kept as the reserve.
	EXPECT_EQ(w[23], "Node 0, zone   Normal            0            0           63            1            0 ");
}

TEST(Files, Zoneinfo)
{
	sim::boot();
	text t;
	zoneinfo_text_show(&t.t);
	std::string s = t.str();
	struct zone *z = zone_of(ZONE_NORMAL);
	char head[512];
	// Values that depend on the state after boot are read from the zone, while the fixed layout
	// and sizes are literal. The block is searched for within the text because other zones are
	// printed before it.
	snprintf(head, sizeof(head),
		 "Node 0, zone   Normal\n  pages free     %lu\n        min      %lu\n        low      %lu\n"
		 "        high     %lu\n        scanned  0\n        spanned  32768\n        present  32256\n"
		 "    nr_free_pages %lu\n    nr_inactive_anon 0\n",
		 zone_nr_free_pages(z), z->watermark[0], z->watermark[1], z->watermark[2],
		 zone_page_state(z, NR_FREE_PAGES));
	EXPECT_NE(s.find(head), std::string::npos) << s;
	EXPECT_NE(s.find("\n    nr_shmem     0\n        protection: (0, 0, 0, 0)\n  pagesets\n    cpu: 0\n"
			 "              count: 0\n              high:  42\n              batch: 7\n"
			 "  vm stats threshold: "),
		  std::string::npos);
	EXPECT_NE(s.find("\n  all_unreclaimable: 0\n  prev_priority:     12\n  start_pfn:         65536\n"
			 "  inactive_ratio:    1\n"),
		  std::string::npos);
	// The zone without pages must not appear in the text at all.
	EXPECT_EQ(s.find("Movable"), std::string::npos);
}

TEST(Report, FreeAreasAndSummary)
{
	sim::boot();
	// Drains the log so that messages from boot do not mix with the report.
	host_log_take();
	show_free_areas();
	std::string log = host_log_take();
	EXPECT_NE(log.find("Normal per-cpu:\nCPU    0: hi:   42, btch:   7 usd:   0\nCPU    1: hi:   42, btch:   7 usd:   0\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("active_anon:0 inactive_anon:0 isolated_anon:0\n active_file:0"), std::string::npos);
	EXPECT_NE(log.find("Normal free:131072kB min:"), std::string::npos) << log;
	EXPECT_NE(log.find(" all_unreclaimable? no\nlowmem_reserve[]: 0 0 0 0\n"), std::string::npos);
	// Two blocks of the highest order, 2 * 65536 kB, account for the whole 131072 kB, which is
	// 32768 pages of 4 kB.
	EXPECT_NE(log.find("Normal: 0*4kB 0*8kB 0*16kB 0*32kB 0*64kB 0*128kB 0*256kB 0*512kB 0*1024kB "
			   "0*2048kB 0*4096kB 0*8192kB 0*16384kB 0*32768kB 2*65536kB = 131072kB\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("0 total pagecache pages\n"), std::string::npos);

	sysinfo info = {};
	// The amounts are in units of mem_unit, here one page of 4096 bytes, so they compare directly
	// with page counts.
	si_meminfo(&info);
	EXPECT_EQ(info.totalram, totalram_pages);
	EXPECT_EQ(info.freeram, global_page_state(NR_FREE_PAGES));
	EXPECT_EQ(info.mem_unit, 4096u);
}

}  // namespace
