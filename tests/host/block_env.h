#pragma once
// A simulated disk under the real block layer: fake pages with chosen
// frame numbers, a fake clock, timers and work items the test fires, the
// BLOCK softirq and cross calls recorded per processor, and a driver whose
// request function takes requests and completes them now or later.
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/elevator.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/iocontext.h"
#include "vorix/blk-iopoll.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/module.h"

namespace blk_env {

constexpr int NPAGES = 512;
extern page pages[NPAGES];
extern unsigned long pfn_of[NPAGES];	/* frame number of each fake page */
// Physically contiguous pages from index first on (the default layout
// gives every page its own frame with gaps between them).
void make_contiguous(int first, int count, unsigned long base_pfn);
char *page_mem(int i);
// Pins taken by the user-page pinning less the page releases.
extern long user_page_pins;

// The fake clock and processor.
void set_jiffies(unsigned long j);
void advance(unsigned long delta);	/* fires due timers */
extern int cur_cpu;
extern int nr_online;

// Timers and work.
bool timer_armed(timer_list *t);
int run_work();	/* runs queued work items; returns how many */
size_t pending_work();
std::vector<timer_list *> armed_timers();

// The BLOCK softirq and cross calls.
struct cross_call {
	int cpu;
	call_request *data;
};
extern std::vector<cross_call> cross_calls;
extern int block_softirq_raised;
void run_block_softirq();	/* on cur_cpu */
void run_cross_calls();		/* each on its target */
void cpu_dead(int cpu);		/* the hotplug notifiers, run on cur_cpu */
extern int iopoll_raised;
void run_iopoll_softirq();

// Whether kobject_add shows the object (else it refuses); a second add of
// a shown object is refused and counted.
extern bool kobjects_show;
extern int kobject_double_adds;
// What a sleep lets happen meanwhile (another task completing I/O).
extern std::function<void()> on_sleep;
extern int sleeps;
// What happens while a kobject's uevent goes out (a timer expiring
// during a scheduler switch).
extern std::function<void()> on_uevent;
// What readers finish while synchronize_rcu waits for a grace period.
extern std::function<void()> on_grace_period;
extern int grace_periods;
// What another processor sees as this one is about to take a lock with
// interrupts saved.
extern std::function<void(raw_spinlock_t *)> on_lock_irqsave;

// Allocations from the object cache of this name fail while it is set
// (only those that may not sleep, with dry_cache_atomic_only).
extern const char *dry_cache;
extern bool dry_cache_atomic_only;

// References taken on each module by try_module_get and not yet put.
extern std::map<module *, int> module_refs;

void reset();
void register_elevators();

// A driver over a disk of `sectors` sectors.
struct sim_disk {
	enum Mode { COMPLETE_NOW, HOLD, SOFTIRQ };
	Mode mode = COMPLETE_NOW;
	gendisk disk{};
	bdev whole{};
	inode ino{};
	blkdev_queue *q = nullptr;
	std::vector<request *> held;	/* started, not completed (HOLD, SOFTIRQ) */
	std::vector<std::pair<sector_t, unsigned>> dispatched;	/* (sector, sectors) in driver order */
	std::vector<request *> dispatched_rqs;
	std::vector<int> completion_cpus;	/* processor of each softirq completion */
	unsigned max_take = ~0u;	/* requests the driver takes per call */
	int request_fn_calls = 0;
	std::function<int(request *)> error_for;	/* the error a request completes with */
	// Requests whose bios disagree with them in direction, or leave a gap
	// or an overlap between them: no merge may make one.
	std::vector<std::string> malformed;

	explicit sim_disk(sector_t sectors, const char *elevator = "noop");
	~sim_disk();
	// Completes held requests (all, or the first n) through the queue.
	void complete_held(size_t n = ~size_t(0), int error = 0);
	void set_elevator(const char *name);
};

// Lets the queue go on until every held and queued request is done:
// timers fire, work runs, the driver completes what it holds.
void drain(sim_disk &d);

// One finished bio as the submitter sees it.
struct bio_result {
	bool done = false;
	int error = 1;
	int calls = 0;
};

// A bio of `bytes` at `sector` over fake pages starting at page index pg.
bio *make_bio(sim_disk &d, sector_t sector, unsigned bytes, int rw, int pg, bio_result *res);
void submit(sim_disk &d, sector_t sector, unsigned bytes, int rw, int pg, bio_result *res);

} // namespace blk_env
