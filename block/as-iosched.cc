// The anticipatory scheduler: synchronous and write batches in one-way
// sector order, and after a synchronous request completes a short wait
// for the same process's next, nearby request, decided from per-process
// think-time and seek statistics.
#include "vorix/bug.h"
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/elevator.h"
#include "vorix/init.h"
#include "vorix/iocontext.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "block/blk.h"

#define AS_WARN(cond) WARN_ON_AT(cond, "block/as-iosched", __LINE__)

// All of these are in jiffies. With HZ at 1000 they come to 125, 250, 500, 125 and 6; the fallback
// to 1 keeps the anticipation timeout from becoming 0 when HZ is below 150, because
// as_dispatch_request takes 0 to mean no anticipation.
static const unsigned long default_read_expire = HZ / 8;
static const unsigned long default_write_expire = HZ / 4;
static const unsigned long default_read_batch_expire = HZ / 2;
static const unsigned long default_write_batch_expire = HZ / 8;
static const unsigned long default_antic_expire = (HZ / 150) ? HZ / 150 : 1;

// These values index the two-element arrays in as_data and must match what rq_is_sync returns,
// which is used directly as an index.
#define AS_SYNC 1
#define AS_ASYNC 0

// WAIT_REQ waits, with no timer, for the process's own request to complete; WAIT_NEXT runs the
// timer for its next one. FINISHED means the wait has been used up, and only a dispatch, which
// resets the status to OFF, permits another.
enum anticipation_status {
	ANTIC_OFF = 0,
	ANTIC_WAIT_REQ = 1,
	ANTIC_WAIT_NEXT = 2,
	ANTIC_FINISHED = 3,
};

// The usual path is NEW, QUEUED, DISPATCHED, REMOVED, POSTSCHED. Deactivation takes a request back
// from REMOVED to DISPATCHED, and one absorbed by a merge goes from QUEUED to MERGED.
enum arq_state {
	AS_RQ_NEW = 0,
	AS_RQ_QUEUED = 1,
	AS_RQ_DISPATCHED = 2,
	AS_RQ_REMOVED = 4,
	AS_RQ_MERGED = 5,
	AS_RQ_POSTSCHED = 6,
};

// The per-process record; the I/O context holds it in as_data.
struct as_io_rec {
	as_io_context hooks;	/* first: as_data points here */
	spinlock_t lock;
	unsigned long state;	/* bit 0 task running, 1 I/O started, 2 I/O running */
	atomic_t nr_queued;
	// Counts requests moved to the dispatch queue but not yet activated, unlike nr_dispatched in
	// as_data, which counts until completion.
	atomic_t nr_dispatched;
	unsigned long last_end_request;
	// The averages are in fixed point, where 256 stands for one. Each update keeps 7/8 of the old
	// value, so a sample count climbs 32, 60, 84 and so on and levels off at 249.
	unsigned long ttime_total __guarded_by(lock);
	unsigned long ttime_samples __guarded_by(lock);
	unsigned long ttime_mean __guarded_by(lock);
	unsigned int seek_samples __guarded_by(lock);
	sector_t last_request_pos __guarded_by(lock);
	u64 seek_total __guarded_by(lock);
	sector_t seek_mean __guarded_by(lock);
};

// The history for anticipation's guesses, read without the record's lock:
// a stale average only makes one guess worse.
static unsigned long ttime_samples_hint(const as_io_rec *r) __no_lock_analysis { return READ_ONCE(r->ttime_samples); }
static unsigned long ttime_mean_hint(const as_io_rec *r) __no_lock_analysis { return READ_ONCE(r->ttime_mean); }
static unsigned int seek_samples_hint(const as_io_rec *r) __no_lock_analysis { return READ_ONCE(r->seek_samples); }
static sector_t seek_mean_hint(const as_io_rec *r) __no_lock_analysis { return READ_ONCE(r->seek_mean); }
enum { AS_TASK_RUNNING = 0, AS_TASK_IOSTARTED = 1, AS_TASK_IORUNNING = 2 };

struct as_data {
	blkdev_queue *q;
	// A queued request sits in both the sector tree and the FIFO of its direction: the tree gives
	// the next request by position, the FIFO the oldest.
	rb_root sort_list[2];
	list_head fifo_list[2];
	// The best candidate in each direction, or null when none is queued. The forced drain in
	// as_dispatch_request loops on this, so each insertion and removal must keep it current.
	request *next_rq[2];
	sector_t last_sector[2];
	// exit_prob and exit_no_coop are decaying averages scaled so that 256 is certainty.
	unsigned long exit_prob;
	unsigned long exit_no_coop;
	unsigned long new_ttime_total;
	unsigned long new_ttime_mean;
	u64 new_seek_total;
	sector_t new_seek_mean;
	unsigned long current_batch_expires;
	unsigned long last_check_fifo[2];
	// Set when the direction has flipped but requests of the old batch are still in flight;
	// nothing is dispatched unforced while it is set.
	int changed_batch;
	// Set for a synchronous batch whose clock has not started; the first synchronous completion
	// starts it and clears this.
	int new_batch;
	int batch_data_dir;
	int write_batch_count;
	int current_write_count;
	// Set when a write batch ran out of work or quota with no reads waiting, which stops
	// update_write_batch from shrinking the quota on its timing.
	int write_batch_idled;
	enum anticipation_status antic_status;
	unsigned long antic_start;
	timer_list antic_timer;
	work_item antic_work;
	// The process that issued the last dispatched synchronous request, held by reference; null
	// after an asynchronous dispatch.
	struct io_context *io_context;
	// Nonzero once a request of io_context has completed since the last dispatch; antic_start is
	// the time of that completion.
	int ioc_finished;
	int nr_dispatched;
	unsigned long fifo_expire[2];
	unsigned long batch_expire[2];
	unsigned long antic_expire;
};

// The elevator's two private request fields carry the context reference and the state, the latter
// stored as an integer in a pointer.
#define RQ_IOC(rq) ((io_context *)(rq)->elv_private1)
#define RQ_STATE(rq) ((enum arq_state)(unsigned long)(rq)->elv_private2)
#define RQ_SET_STATE(rq, s) ((rq)->elv_private2 = (void *)(unsigned long)(s))

// The cast relies on hooks being the first member of as_io_rec. Null covers both a missing context
// and a context without a record.
static as_io_rec *rec_of(io_context *ioc) { return ioc ? (as_io_rec *)ioc->as_data : nullptr; }

// Live records, and the completion the scheduler's teardown waits on
// until the last one is freed.
static atomic_t as_ioc_count = ATOMIC_INIT(0);
static completion *as_ioc_gone;

static void free_as_io_context(as_io_context *aic)
{
	kfree(aic);
	if (atomic_dec_and_test(&as_ioc_count)) {
		completion *c = READ_ONCE(as_ioc_gone);
		if (c)
			complete(c);
	}
}

// Clearing the running bit is how the anticipation code learns that the process is gone and may
// never send the request waited for.
static void exit_as_io_context(as_io_context *aic)
{
	auto *r = (as_io_rec *)aic;
	AS_WARN(!test_bit(AS_TASK_RUNNING, &r->state));
	clear_bit(AS_TASK_RUNNING, &r->state);
}

// Returns a referenced context with a record attached, or null if either allocation fails; the
// request is then scheduled without any history.
static io_context *as_get_io_context(int node)
{
	io_context *ioc = get_io_context(GFP_ATOMIC, node);
	if (ioc && !ioc->as_data) {
		auto *r = (as_io_rec *)kzalloc(sizeof(as_io_rec), GFP_ATOMIC);
		if (!r) {
			put_io_context(ioc);
			return nullptr;
		}
		atomic_inc(&as_ioc_count);
		r->hooks.dtor = free_as_io_context;
		r->hooks.exit = exit_as_io_context;
		spin_lock_init(&r->lock);
		r->state = 1UL << AS_TASK_RUNNING;
		r->last_end_request = jiffies;
		// Tasks sharing the context may get here from two queues at once.
		spin_lock(&ioc->lock);
		// Whoever takes the lock second finds as_data set and keeps its own record in r. That one
		// is released through free_as_io_context, so that as_ioc_count, already raised for it,
		// stays balanced.
		if (!ioc->as_data) {
			ioc->as_data = &r->hooks;
			r = nullptr;
		}
		spin_unlock(&ioc->lock);
		if (r)
			free_as_io_context(&r->hooks);
	}
	return ioc;
}

// Drops the request's context reference. For a synchronous request it also stamps the end time
// from which as_update_iohist measures the next think time.
static void as_put_io_context(request *rq)
{
	io_context *ioc = RQ_IOC(rq);
	if (!ioc)
		return;
	as_io_rec *r = rec_of(ioc);
	if (r && rq_is_sync(rq)) {
		unsigned long flags;
		spin_lock_irqsave(&r->lock, flags);
		set_bit(AS_TASK_IORUNNING, &r->state);
		r->last_end_request = jiffies;
		spin_unlock_irqrestore(&r->lock, flags);
	}
	put_io_context(ioc);
	rq->elv_private1 = nullptr;
}

static rb_root *RQ_RB_ROOT(as_data *ad, request *rq) { return &ad->sort_list[rq_is_sync(rq)]; }

static void as_antic_stop(as_data *ad);

static void as_add_rq_rb(as_data *ad, request *rq);

static void as_move_to_dispatch(as_data *ad, request *rq);

static void as_add_rq_rb(as_data *ad, request *rq)
{
	request *alias;
	// Two requests may start at the same sector, but the tree holds one per key. The one already
	// there is dispatched to make room and the insertion is tried again.
	while ((alias = elv_rb_add(RQ_RB_ROOT(ad, rq), rq)) != nullptr) {
		as_move_to_dispatch(ad, alias);
		as_antic_stop(ad);
	}
}

static void as_del_rq_rb(as_data *ad, request *rq) { elv_rb_del(RQ_RB_ROOT(ad, rq), rq); }

#define MAXBACK (1024 * 1024)

// Picks the cheaper request to reach from the end of the last one dispatched in that direction. A
// backward seek costs double: with last at 1000, a request at 1100 costs 100, one at 960 costs 80
// and wins, while one at 940 costs 120 and loses. Either argument may be null.
static request *as_choose_req(as_data *ad, request *rq1, request *rq2)
{
	if (rq1 == nullptr || rq1 == rq2)
		return rq2;
	if (rq2 == nullptr)
		return rq1;
	const int data_dir = rq_is_sync(rq1);
	BUG_ON(data_dir != (int)rq_is_sync(rq2));
	sector_t last = ad->last_sector[data_dir], s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2), d1 = 0, d2 = 0;
	bool w1 = false, w2 = false;
	if (s1 >= last)
		d1 = s1 - last;
	else if (s1 + MAXBACK >= last)
		d1 = (last - s1) * 2;
	else
		w1 = true;
	if (s2 >= last)
		d2 = s2 - last;
	else if (s2 + MAXBACK >= last)
		d2 = (last - s2) * 2;
	else
		w2 = true;
	if (!w1 && !w2) {
		if (d1 < d2)
			return rq1;
		if (d2 < d1)
			return rq2;
		// On equal cost the higher sector wins, which keeps the head moving forward.
		return s1 >= s2 ? rq1 : rq2;
	}
	if (w1 && !w2)
		return rq2;
	if (w2 && !w1)
		return rq1;
	// Both lie too far behind to seek back for, so the sweep starts over from the lower one.
	return s1 <= s2 ? rq1 : rq2;
}

// The argument must still be in the tree, because its neighbours are the candidates. At the end of
// the tree the first request stands in as the next one; the result is null only if no other
// request is queued.
static request *as_find_next_rq(as_data *ad, request *last)
{
	rb_tree_node *rbnext = rb_next(&last->rb_link), *rbprev = rb_prev(&last->rb_link);
	request *next = nullptr, *prev = nullptr;
	BUG_ON(RB_EMPTY_NODE(&last->rb_link));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		const int data_dir = rq_is_sync(last);
		rbnext = rb_first(&ad->sort_list[data_dir]);
		if (rbnext && rbnext != &last->rb_link)
			next = rb_entry_rq(rbnext);
	}
	return as_choose_req(ad, next, prev);
}

static void as_antic_waitnext(as_data *ad)
{
	BUG_ON(ad->antic_status != ANTIC_OFF && ad->antic_status != ANTIC_WAIT_REQ);
	mod_timer(&ad->antic_timer, ad->antic_start + ad->antic_expire);
	ad->antic_status = ANTIC_WAIT_NEXT;
}

// If the process's own request is still outstanding, no timer is started yet: as_completed_request
// calls as_antic_waitnext when it finishes, so the device's service time is not charged to the
// wait.
static void as_antic_waitreq(as_data *ad)
{
	BUG_ON(ad->antic_status == ANTIC_FINISHED);
	if (ad->antic_status == ANTIC_OFF) {
		if (!ad->io_context || ad->ioc_finished)
			as_antic_waitnext(ad);
		else
			ad->antic_status = ANTIC_WAIT_REQ;
	}
}

static void as_antic_stop(as_data *ad)
{
	// Does nothing unless a wait is on. The work item is needed because dispatching returned 0
	// during the wait and the queue has to be run again.
	int status = ad->antic_status;
	if (status == ANTIC_WAIT_REQ || status == ANTIC_WAIT_NEXT) {
		if (status == ANTIC_WAIT_NEXT)
			del_timer(&ad->antic_timer);
		ad->antic_status = ANTIC_FINISHED;
		kblockd_schedule_work(ad->q, &ad->antic_work);
	}
}

// The timer carries its own scheduler's data: by the time an expiry gets
// the queue lock a switch may have put another scheduler in place, and
// the old data lives until its exit has waited for this timer.
static void as_antic_timeout(unsigned long data)
{
	auto *ad = (as_data *)data;
	blkdev_queue *q = ad->q;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	// The status is checked again under the queue lock, since a request may have ended the wait
	// while the expiry was waiting for the lock.
	if (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT) {
		ad->antic_status = ANTIC_FINISHED;
		kblockd_schedule_work(q, &ad->antic_work);
		as_io_rec *r = rec_of(ad->io_context);
		if (r) {
			spin_lock(&r->lock);
			if (r->ttime_samples == 0)
				ad->exit_prob = (7 * ad->exit_prob + 256) / 8;
			// The process exited and no nearby request from another one came in time. From 0 the
			// average goes 32, 60, 84, 105, 123, 139, so six such timeouts in a row take it past
			// the 128 at which waiting for exited processes stops.
			if (!test_bit(AS_TASK_RUNNING, &r->state))
				ad->exit_no_coop = (7 * ad->exit_no_coop + 256) / 8;
			spin_unlock(&r->lock);
		}
	}
	spin_unlock_irqrestore(q->queue_lock, flags);
}

static void as_update_thinktime(as_data *ad, as_io_rec *r, unsigned long ttime) __requires(r->lock)
{
	unsigned long ttime_s = r->ttime_samples;
	// A process's first sample also feeds the queue-wide average, used to judge processes that
	// have no history yet. Having sent a further request, it also lowers the estimate that new
	// processes exit.
	if (ttime_s == 0) {
		ad->new_ttime_total = (7 * ad->new_ttime_total + 256 * ttime) / 8;
		ad->new_ttime_mean = ad->new_ttime_total / 256;
		ad->exit_prob = (7 * ad->exit_prob) / 8;
	}
	r->ttime_samples = (7 * ttime_s + 256) / 8;
	r->ttime_total = (7 * r->ttime_total + 256 * ttime) / 8;
	// The sample count is at least 32 here, so the division cannot fail. The added 128 weighs more
	// while samples are few: a first think time of 0 gives 128 / 32 = 4.
	r->ttime_mean = (r->ttime_total + 128) / r->ttime_samples;
}

static void as_update_seekdist(as_data *ad, as_io_rec *r, sector_t sdist) __requires(r->lock)
{
	if (r->seek_samples == 0) {
		ad->new_seek_total = (7 * ad->new_seek_total + 256 * (u64)sdist) / 8;
		ad->new_seek_mean = ad->new_seek_total / 256;
	}
	// Keep one far seek from undoing the average at once.
	if (r->seek_samples <= 60)
		sdist = min_t(sector_t, sdist, (r->seek_mean * 4) + 2 * 1024 * 1024);
	else
		sdist = min_t(sector_t, sdist, (r->seek_mean * 4) + 2 * 1024 * 64);
	// The limit above is looser for the first three samples, where the count is 0, 32 and 60 on
	// entry. A first distance s gives a count of 32 and a total of 32 * s, so the mean starts at s
	// itself.
	r->seek_samples = (7 * r->seek_samples + 256) / 8;
	r->seek_total = (7 * r->seek_total + (u64)256 * sdist) / 8;
	u64 total = r->seek_total + (r->seek_samples / 2);
	r->seek_mean = total / r->seek_samples;
}

static void as_update_iohist(as_data *ad, as_io_rec *r, request *rq)
{
	if (!r || !rq_is_sync(rq))
		return;
	spin_lock(&r->lock);
	// The first synchronous request has nothing to be measured against; it only records its
	// position below, and the averages start with the second.
	if (test_bit(AS_TASK_IORUNNING, &r->state) || test_bit(AS_TASK_IOSTARTED, &r->state)) {
		unsigned long thinktime = 0;
		// Think time counts only if the process had nothing queued or awaiting the driver;
		// otherwise it was not holding the disk up and the sample is 0. The cap of 19 jiffies
		// keeps one long pause from swamping the average.
		if (test_bit(AS_TASK_IORUNNING, &r->state) && !atomic_read(&r->nr_queued) &&
		    !atomic_read(&r->nr_dispatched)) {
			thinktime = jiffies - r->last_end_request;
			thinktime = min_t(unsigned long, thinktime, HZ - 1 < 19 ? HZ - 1 : 19);
		}
		as_update_thinktime(ad, r, thinktime);
		sector_t seek_dist = r->last_request_pos < blk_rq_pos(rq) ? blk_rq_pos(rq) - r->last_request_pos
									  : r->last_request_pos - blk_rq_pos(rq);
		as_update_seekdist(ad, r, seek_dist);
	}
	// The end of the request is stored, so a strictly sequential reader has a seek distance of 0.
	r->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);
	set_bit(AS_TASK_IOSTARTED, &r->state);
	spin_unlock(&r->lock);
}

// Tells whether a request is near enough to the head to be served instead of waiting on. Beyond
// the fixed window, a distance below the awaited process's own mean seek also passes.
static bool as_close_req(as_data *ad, as_io_rec *r, request *rq)
{
	unsigned long delay;
	sector_t last = ad->last_sector[ad->batch_data_dir], next = blk_rq_pos(rq), delta;

	if (ad->antic_status == ANTIC_OFF || !ad->ioc_finished)
		delay = 0;
	else
		delay = jiffies - ad->antic_start;
	// The window doubles with each jiffy waited: 8192 sectors ahead and 4096 behind at first,
	// 65536 and 32768 after three jiffies. Once the wait has outlasted its limits, any position
	// will do.
	if (delay == 0)
		delta = 8192;
	else if (delay <= 20 && delay <= ad->antic_expire)
		delta = (sector_t)8192 << delay;
	else
		return true;
	if ((last <= next + (delta >> 1)) && (next <= last + delta))
		return true;
	sector_t s = last < next ? next - last : last - next;
	if (seek_samples_hint(r) == 0)
		return s < ad->new_seek_mean;
	return s < seek_mean_hint(r);
}

// Either way round: a clock that wrapped since the completion counts as
// having waited long enough.
static bool as_antic_expired(as_data *ad)
{
	long delta_jif = jiffies - ad->antic_start;
	if (unlikely(delta_jif < 0))
		delta_jif = -delta_jif;
	return (unsigned long)delta_jif >= ad->antic_expire;
}

// Returns true if waiting for ad->io_context is not, or no longer, worthwhile. rq is the candidate
// or newly arrived request and may be null. The call also updates the exit estimates, so it is not
// a pure test.
static bool as_can_break_anticipation(as_data *ad, request *rq)
{
	io_context *ioc = ad->io_context;
	BUG_ON(!ioc);
	as_io_rec *r;
	bool ret = false;

	spin_lock(&ioc->lock);
	if (rq && ioc == RQ_IOC(rq)) {
		ret = true;
		goto out;
	}
	if (ad->ioc_finished && as_antic_expired(ad)) {
		ret = true;
		goto out;
	}
	r = rec_of(ioc);
	if (!r)
		goto out;
	// The process already has a request on its way, so there is nothing to wait for.
	if (atomic_read(&r->nr_queued) > 0 || atomic_read(&r->nr_dispatched) > 0) {
		ret = true;
		goto out;
	}
	if (rq && rq_is_sync(rq) && as_close_req(ad, r, rq)) {
		if (!test_bit(AS_TASK_RUNNING, &r->state)) {
			if (ttime_samples_hint(r) == 0)
				ad->exit_prob = (7 * ad->exit_prob + 256) / 8;
			// Another process sent a nearby request in place of the exited one, so waiting after
			// an exit did pay off and the estimate falls.
			ad->exit_no_coop = (7 * ad->exit_no_coop) / 8;
		}
		spin_unlock(&ioc->lock);
		// The nearby request is entered in the awaited process's history as if it were its own, so
		// cooperating processes are judged as one stream.
		as_update_iohist(ad, r, rq);
		return true;
	}
	if (!test_bit(AS_TASK_RUNNING, &r->state)) {
		if (ttime_samples_hint(r) == 0)
			ad->exit_prob = (7 * ad->exit_prob + 256) / 8;
		if (ad->exit_no_coop > 128) {
			ret = true;
			goto out;
		}
	}
	if (ttime_samples_hint(r) == 0) {
		// Without history the queue-wide figures decide. The product test means a combined chance
		// above one half: two values of 181 give 32761 and still wait, two of 182 give 33124 and
		// do not.
		if (ad->new_ttime_mean > ad->antic_expire || ad->exit_prob * ad->exit_no_coop > 128 * 256)
			ret = true;
	} else if (ttime_mean_hint(r) > ad->antic_expire) {
		ret = true;
	}
out:
	spin_unlock(&ioc->lock);
	return ret;
}

static bool as_can_anticipate(as_data *ad, request *rq)
{
	// With no context there is nobody to wait for, and as_can_break_anticipation would hit its
	// BUG_ON.
	if (!ad->io_context)
		return false;
	if (ad->antic_status == ANTIC_FINISHED)
		return false;
	if (as_can_break_anticipation(ad, rq))
		return false;
	return true;
}

static void as_update_rq(as_data *ad, request *rq)
{
	const int data_dir = rq_is_sync(rq);
	ad->next_rq[data_dir] = as_choose_req(ad, rq, ad->next_rq[data_dir]);
	// A wait only starts with a context set, and the context changes only in a dispatch, which
	// ends the wait; the call below therefore never sees a null one.
	if (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT) {
		if (as_can_break_anticipation(ad, rq))
			as_antic_stop(ad);
	}
}

// Adjusts the number of writes in the next write batch. With a batch of 125 jiffies, a write_time
// of 400 halves the quota and 200 lowers it by one; if the quota was used up, 30 doubles it and
// 100 raises it by one. It stays at least 1.
static void update_write_batch(as_data *ad)
{
	unsigned long batch = ad->batch_expire[AS_ASYNC];
	long write_time = jiffies - ad->current_batch_expires;
	write_time += batch;
	if (write_time < 0)
		write_time = 0;
	if ((unsigned long)write_time > batch && !ad->write_batch_idled) {
		if ((unsigned long)write_time > batch * 3)
			ad->write_batch_count /= 2;
		else
			ad->write_batch_count--;
	} else if ((unsigned long)write_time < batch && ad->current_write_count == 0) {
		if (batch > (unsigned long)write_time * 3)
			ad->write_batch_count *= 2;
		else
			ad->write_batch_count++;
	}
	if (ad->write_batch_count < 1)
		ad->write_batch_count = 1;
}

static void as_completed_request(blkdev_queue *q, request *rq)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	AS_WARN(!list_empty(&rq->queue_link));
	if (RQ_STATE(rq) != AS_RQ_REMOVED) {
		printk("rq->state %d\n", RQ_STATE(rq));
		AS_WARN(true);
		goto out;
	}
	// The count is lowered further down, so 1 means this is the last request of the old batch. The
	// new batch may start now, and the work item runs the queue that was held back for it.
	if (ad->changed_batch && ad->nr_dispatched == 1) {
		ad->current_batch_expires = jiffies + ad->batch_expire[ad->batch_data_dir];
		kblockd_schedule_work(q, &ad->antic_work);
		ad->changed_batch = 0;
		if (ad->batch_data_dir == AS_SYNC)
			ad->new_batch = 1;
	}
	AS_WARN(ad->nr_dispatched == 0);
	ad->nr_dispatched--;
	// A synchronous batch is timed from its first completion.
	if (ad->new_batch && ad->batch_data_dir == (int)rq_is_sync(rq)) {
		update_write_batch(ad);
		ad->current_batch_expires = jiffies + ad->batch_expire[AS_SYNC];
		ad->new_batch = 0;
	}
	// The second test keeps a request without a context from matching an empty io_context.
	if (ad->io_context == RQ_IOC(rq) && ad->io_context) {
		ad->antic_start = jiffies;
		ad->ioc_finished = 1;
		if (ad->antic_status == ANTIC_WAIT_REQ)
			as_antic_waitnext(ad);
	}
	// This clears the request's context pointer, so it has to follow the comparison above.
	as_put_io_context(rq);
out:
	RQ_SET_STATE(rq, AS_RQ_POSTSCHED);
}

static void as_remove_queued_request(blkdev_queue *q, request *rq)
{
	const int data_dir = rq_is_sync(rq);
	auto *ad = (as_data *)q->elevator->elevator_data;
	AS_WARN(RQ_STATE(rq) != AS_RQ_QUEUED);
	as_io_rec *r = rec_of(RQ_IOC(rq));
	if (r) {
		BUG_ON(!atomic_read(&r->nr_queued));
		atomic_dec(&r->nr_queued);
	}
	// The successor has to be found before the request leaves the tree. as_move_to_dispatch has
	// already chosen one when it calls here; for a merged request this is the only place it
	// happens.
	if (ad->next_rq[data_dir] == rq)
		ad->next_rq[data_dir] = as_find_next_rq(ad, rq);
	rq_fifo_clear(rq);
	rq->cpu_call.list.next = nullptr;
	as_del_rq_rb(ad, rq);
}

// Looks at the oldest request at most once per fifo_expire interval, so expired requests break the
// sector order only now and then. A true result also restarts the interval, so asking again at
// once gives false.
static bool as_fifo_expired(as_data *ad, int adir)
{
	long delta_jif = jiffies - ad->last_check_fifo[adir];
	if (delta_jif < 0)
		delta_jif = -delta_jif;
	if ((unsigned long)delta_jif < ad->fifo_expire[adir])
		return false;
	ad->last_check_fifo[adir] = jiffies;
	if (list_empty(&ad->fifo_list[adir]))
		return false;
	request *rq = rq_entry_fifo(ad->fifo_list[adir].next);
	return time_after(jiffies, rq_fifo_time(rq));
}

static bool as_batch_expired(as_data *ad)
{
	// A batch that is still waiting for the old one to drain, or whose clock has not started,
	// cannot have expired.
	if (ad->changed_batch || ad->new_batch)
		return false;
	if (ad->batch_data_dir == AS_SYNC)
		return time_after(jiffies, ad->current_batch_expires);
	return time_after(jiffies, ad->current_batch_expires) || ad->current_write_count == 0;
}

static void as_move_to_dispatch(as_data *ad, request *rq)
{
	const int data_dir = rq_is_sync(rq);
	BUG_ON(RB_EMPTY_NODE(&rq->rb_link));
	// Stopping removes a pending timer and leaves FINISHED; the reset to OFF then allows a new
	// wait after this request.
	as_antic_stop(ad);
	ad->antic_status = ANTIC_OFF;
	ad->last_sector[data_dir] = blk_rq_pos(rq) + blk_rq_sectors(rq);
	if (data_dir == AS_SYNC) {
		io_context *ioc = RQ_IOC(rq);
		// A request without a context leaves nobody to wait for; the
		// process before it must not be waited for on its behalf.
		if (ioc) {
			copy_io_context(&ad->io_context, &ioc);
		} else if (ad->io_context) {
			put_io_context(ad->io_context);
			ad->io_context = nullptr;
		}
	} else {
		if (ad->io_context) {
			put_io_context(ad->io_context);
			ad->io_context = nullptr;
		}
		if (ad->current_write_count != 0)
			ad->current_write_count--;
	}
	ad->ioc_finished = 0;
	// Must come after last_sector is moved, which the choice is measured from, and before the
	// request is taken out of the tree.
	ad->next_rq[data_dir] = as_find_next_rq(ad, rq);
	as_remove_queued_request(ad->q, rq);
	AS_WARN(RQ_STATE(rq) != AS_RQ_QUEUED);
	blk_queue_lock_held(ad->q);
	elv_dispatch_sort(ad->q, rq);
	RQ_SET_STATE(rq, AS_RQ_DISPATCHED);
	as_io_rec *r = rec_of(RQ_IOC(rq));
	if (r)
		atomic_inc(&r->nr_dispatched);
	ad->nr_dispatched++;
}

static int as_dispatch_request(blkdev_queue *q, int force)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	const bool reads = !list_empty(&ad->fifo_list[AS_SYNC]);
	const bool writes = !list_empty(&ad->fifo_list[AS_ASYNC]);
	request *rq;

	// A forced call drains both directions, ignoring batches and anticipation, and returns the
	// number moved.
	if (unlikely(force)) {
		int dispatched = 0;
		ad->batch_data_dir = AS_SYNC;
		ad->changed_batch = 0;
		ad->new_batch = 0;
		while (ad->next_rq[AS_SYNC]) {
			as_move_to_dispatch(ad, ad->next_rq[AS_SYNC]);
			dispatched++;
		}
		ad->last_check_fifo[AS_SYNC] = jiffies;
		while (ad->next_rq[AS_ASYNC]) {
			as_move_to_dispatch(ad, ad->next_rq[AS_ASYNC]);
			dispatched++;
		}
		ad->last_check_fifo[AS_ASYNC] = jiffies;
		return dispatched;
	}

	if (ad->batch_data_dir == AS_ASYNC && !reads) {
		if (ad->current_write_count == 0 || !writes)
			ad->write_batch_idled = 1;
	}
	if (!(reads || writes) || ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT ||
	    ad->changed_batch)
		return 0;

	// The current batch goes on unless both directions have work and its time or write quota is
	// used up.
	if (!(reads && writes && as_batch_expired(ad))) {
		rq = ad->next_rq[ad->batch_data_dir];
		if (ad->batch_data_dir == AS_SYNC && ad->antic_expire) {
			// The jump skips the second as_fifo_expired call at dispatch_request, which would
			// return false as this one has just restarted the interval.
			if (as_fifo_expired(ad, AS_SYNC))
				goto fifo_expired;
			// rq may be null here: the reads have run dry and only writes are queued, which is
			// when a short wait for the next read can save two seeks.
			if (as_can_anticipate(ad, rq)) {
				as_antic_waitreq(ad);
				return 0;
			}
		}
		if (rq) {
			// With no writes competing, the batch's expiry keeps moving forward, so a write that
			// arrives later does not end it at once.
			if (ad->batch_data_dir == AS_SYNC && !writes)
				ad->current_batch_expires = jiffies + ad->batch_expire[AS_SYNC];
			goto dispatch_request;
		}
	}

	// Reached when the batch is over or has nothing left in its direction. A new batch starts from
	// the oldest request of its FIFO, not from the tree's candidate.
	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&ad->sort_list[AS_SYNC]));
		if (writes && ad->batch_data_dir == AS_SYNC)
			goto dispatch_writes;
		if (ad->batch_data_dir == AS_ASYNC) {
			ad->changed_batch = 1;
			AS_WARN(ad->new_batch);
		}
		ad->batch_data_dir = AS_SYNC;
		rq = rq_entry_fifo(ad->fifo_list[AS_SYNC].next);
		ad->last_check_fifo[ad->batch_data_dir] = jiffies;
		goto dispatch_request;
	}
	if (writes) {
dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&ad->sort_list[AS_ASYNC]));
		if (ad->batch_data_dir == AS_SYNC) {
			ad->changed_batch = 1;
			ad->new_batch = 0;
		}
		ad->batch_data_dir = AS_ASYNC;
		ad->current_write_count = ad->write_batch_count;
		ad->write_batch_idled = 0;
		rq = rq_entry_fifo(ad->fifo_list[AS_ASYNC].next);
		ad->last_check_fifo[AS_ASYNC] = jiffies;
		goto dispatch_request;
	}
	BUG();
	return 0;

dispatch_request:
	if (as_fifo_expired(ad, ad->batch_data_dir)) {
fifo_expired:
		rq = rq_entry_fifo(ad->fifo_list[ad->batch_data_dir].next);
	}
	// The direction has already been flipped when this returns 0 for requests still in flight.
	// Later calls stop at the changed_batch test above until as_completed_request clears the flag.
	if (ad->changed_batch) {
		AS_WARN(ad->new_batch);
		// The old batch drains first.
		if (ad->nr_dispatched)
			return 0;
		if (ad->batch_data_dir == AS_ASYNC)
			ad->current_batch_expires = jiffies + ad->batch_expire[AS_ASYNC];
		else
			ad->new_batch = 1;
		ad->changed_batch = 0;
	}
	as_move_to_dispatch(ad, rq);
	return 1;
}

static void as_add_request(blkdev_queue *q, request *rq)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	int data_dir;
	RQ_SET_STATE(rq, AS_RQ_NEW);
	data_dir = rq_is_sync(rq);
	rq->elv_private1 = as_get_io_context(q->node);
	as_io_rec *r = rec_of(RQ_IOC(rq));
	if (r) {
		// Must run before nr_queued is raised: counting this request itself would make the process
		// look busy and every think time 0.
		as_update_iohist(ad, r, rq);
		atomic_inc(&r->nr_queued);
	}
	as_add_rq_rb(ad, rq);
	rq_set_fifo_time(rq, jiffies + ad->fifo_expire[data_dir]);
	list_add_tail(&rq->queue_link, &ad->fifo_list[data_dir]);
	as_update_rq(ad, rq);
	RQ_SET_STATE(rq, AS_RQ_QUEUED);
}

// From here on the request no longer counts as dispatched in its process's record, while
// ad->nr_dispatched keeps it until completion.
static void as_activate_request(blkdev_queue *, request *rq)
{
	AS_WARN(RQ_STATE(rq) != AS_RQ_DISPATCHED);
	RQ_SET_STATE(rq, AS_RQ_REMOVED);
	as_io_rec *r = rec_of(RQ_IOC(rq));
	if (r)
		atomic_dec(&r->nr_dispatched);
}

static void as_deactivate_request(blkdev_queue *, request *rq)
{
	AS_WARN(RQ_STATE(rq) != AS_RQ_REMOVED);
	RQ_SET_STATE(rq, AS_RQ_DISPATCHED);
	as_io_rec *r = rec_of(RQ_IOC(rq));
	if (r)
		atomic_inc(&r->nr_dispatched);
}

static int as_queue_empty(blkdev_queue *q)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	return list_empty(&ad->fifo_list[AS_ASYNC]) && list_empty(&ad->fifo_list[AS_SYNC]);
}

static int as_merge(blkdev_queue *q, request **req, bio *b)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	// Looks for a queued request that starts where the bio ends: a bio covering sectors 100 to 107
	// matches a request at 108. Only front merges are found here.
	sector_t rb_key = bio_end_sector(b);
	int dir = !bio_data_dir(b) || bio_rw_flagged(b, BIO_RW_SYNCIO);
	request *__rq = elv_rb_find(&ad->sort_list[dir], rb_key);
	if (__rq && elv_rq_merge_ok(__rq, b)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void as_merged_request(blkdev_queue *q, request *req, int type)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	if (type == ELEVATOR_FRONT_MERGE) {
		// A front merge lowers the start sector, which is the tree key, so the request must be
		// inserted anew.
		as_del_rq_rb(ad, req);
		as_add_rq_rb(ad, req);
	}
}

static void as_merged_requests(blkdev_queue *q, request *req, request *next)
{
	// The surviving request takes over the earlier deadline and its place in the FIFO, so that
	// merging never delays the older data. It must be moved while next is still on the list.
	if (!list_empty(&req->queue_link) && !list_empty(&next->queue_link) &&
	    time_before(rq_fifo_time(next), rq_fifo_time(req))) {
		list_move(&req->queue_link, &next->queue_link);
		rq_set_fifo_time(req, rq_fifo_time(next));
	}
	as_remove_queued_request(q, next);
	as_put_io_context(next);
	RQ_SET_STATE(next, AS_RQ_MERGED);
}

static void as_work_handler(work_item *work)
{
	as_data *ad = container_of(work, as_data, antic_work);
	blk_run_queue(ad->q);
}

static int as_may_queue(blkdev_queue *q, int)
{
	auto *ad = (as_data *)q->elevator->elevator_data;
	int ret = ELV_MQUEUE_MAY;
	io_context *ioc;
	if (ad->antic_status == ANTIC_WAIT_REQ || ad->antic_status == ANTIC_WAIT_NEXT) {
		ioc = current_ioc();
		// The request anticipated must be allowed to be allocated.
		if (ioc && ioc == ad->io_context)
			ret = ELV_MQUEUE_MUST;
	}
	return ret;
}

static void as_trim(io_context *ioc)
{
	spin_lock_irq(&ioc->lock);
	if (ioc->as_data)
		free_as_io_context(ioc->as_data);
	ioc->as_data = nullptr;
	spin_unlock_irq(&ioc->lock);
}

static void as_exit_queue(elevator_queue *e)
{
	auto *ad = (as_data *)e->elevator_data;
	// The timer goes first because its handler schedules the work item; cancelled the other way
	// round, the work could be queued again after the cancel.
	del_timer_sync(&ad->antic_timer);
	cancel_work_sync(&ad->antic_work);
	BUG_ON(!list_empty(&ad->fifo_list[AS_SYNC]));
	BUG_ON(!list_empty(&ad->fifo_list[AS_ASYNC]));
	put_io_context(ad->io_context);
	kfree(ad);
}

static void *as_init_queue(blkdev_queue *q)
{
	// Zeroed memory means ANTIC_OFF and an asynchronous batch with no quota left, so if both kinds
	// are queued the first dispatch switches to synchronous requests.
	auto *ad = (as_data *)kzalloc(sizeof(as_data), GFP_KERNEL);
	if (!ad)
		return nullptr;
	ad->q = q;
	setup_timer(&ad->antic_timer, as_antic_timeout, (unsigned long)ad);
	INIT_WORK(&ad->antic_work, as_work_handler);
	INIT_LIST_HEAD(&ad->fifo_list[AS_SYNC]);
	INIT_LIST_HEAD(&ad->fifo_list[AS_ASYNC]);
	ad->sort_list[AS_SYNC] = RB_ROOT;
	ad->sort_list[AS_ASYNC] = RB_ROOT;
	ad->fifo_expire[AS_SYNC] = default_read_expire;
	ad->fifo_expire[AS_ASYNC] = default_write_expire;
	ad->antic_expire = default_antic_expire;
	ad->batch_expire[AS_SYNC] = default_read_batch_expire;
	ad->batch_expire[AS_ASYNC] = default_write_batch_expire;
	ad->current_batch_expires = jiffies + ad->batch_expire[AS_SYNC];
	// With HZ at 1000 this starts at 125 / 10 = 12 writes; at 100 it would be 1, which the minimum
	// raises to 2. update_write_batch adapts it from there.
	ad->write_batch_count = ad->batch_expire[AS_ASYNC] / 10;
	if (ad->write_batch_count < 2)
		ad->write_batch_count = 2;
	return ad;
}

// Tunables.
static ssize_t as_est_time_show(elevator_queue *e, char *page)
{
	auto *ad = (as_data *)e->elevator_data;
	int pos = 0;
	pos += sprintf(page + pos, "%lu %% exit probability\n", ad->exit_prob * 100 / 256);
	pos += sprintf(page + pos, "%lu %% probability of exiting without a cooperating process submitting IO\n",
		       ad->exit_no_coop * 100 / 256);
	pos += sprintf(page + pos, "%lu ms new thinktime\n", ad->new_ttime_mean);
	pos += sprintf(page + pos, "%llu sectors new seek distance\n", (unsigned long long)ad->new_seek_mean);
	return pos;
}

// Takes milliseconds and stores jiffies. Input without digits parses as 0, and the cap keeps the
// value within the positive int range.
static ssize_t as_var_store(unsigned long *var, const char *page, size_t count)
{
	char *p = (char *)page;
	unsigned long v = simple_strtoul(p, &p, 10);
	if (v > 2147483647UL)
		v = 2147483647UL;
	*var = msecs_to_jiffies((unsigned int)v);
	return count;
}

// Both functions declare a local named ad, which the second macro argument refers to.
#define SHOW_STORE(__NAME, __VAR)                                                       \
	static ssize_t as_##__NAME##_show(elevator_queue *e, char *page)                 \
	{                                                                                \
		auto *ad = (as_data *)e->elevator_data;                                  \
		return sprintf(page, "%d\n", (int)jiffies_to_msecs(__VAR));              \
	}                                                                                \
	static ssize_t as_##__NAME##_store(elevator_queue *e, const char *page, size_t count) \
	{                                                                                \
		auto *ad = (as_data *)e->elevator_data;                                  \
		return as_var_store(&(__VAR), page, count);                              \
	}
SHOW_STORE(read_expire, ad->fifo_expire[AS_SYNC])
SHOW_STORE(write_expire, ad->fifo_expire[AS_ASYNC])
SHOW_STORE(antic_expire, ad->antic_expire)
SHOW_STORE(read_batch_expire, ad->batch_expire[AS_SYNC])
SHOW_STORE(write_batch_expire, ad->batch_expire[AS_ASYNC])
#undef SHOW_STORE

#define AS_ATTR(name) {{#name, nullptr, 0644}, as_##name##_show, as_##name##_store}

static elv_fs_entry as_attrs[] = {
	{{"est_time", nullptr, 0444}, as_est_time_show, nullptr},
	AS_ATTR(read_expire),
	AS_ATTR(write_expire),
	AS_ATTR(antic_expire),
	AS_ATTR(read_batch_expire),
	AS_ATTR(write_batch_expire),
	{{nullptr, nullptr, 0}, nullptr, nullptr},
};

static constinit elevator_type iosched_as = {
	.ops = {
		.merge = as_merge,
		.merged = as_merged_request,
		.merge_requests = as_merged_requests,
		.dispatch = as_dispatch_request,
		.add_request = as_add_request,
		.activate_request = as_activate_request,
		.deactivate_request = as_deactivate_request,
		.queue_empty = as_queue_empty,
		.completed_request = as_completed_request,
		.former_request = elv_rb_former_request,
		.latter_request = elv_rb_latter_request,
		.may_queue = as_may_queue,
		.init_queue = as_init_queue,
		.exit_queue = as_exit_queue,
		.trim = as_trim,
	},
	.elevator_attrs = as_attrs,
	.elevator_name = "anticipatory",
	.elevator_owner = THIS_MODULE,
};

int as_init(void)
{
	elv_register(&iosched_as);
	return 0;
}
module_init(as_init);

// Live records point to free_as_io_context and exit_as_io_context through their hooks, so this
// code has to stay until the last of them is freed.
[[maybe_unused]] static void __exit as_exit(void)
{
	DECLARE_COMPLETION_ONSTACK(all_gone);
	elv_unregister(&iosched_as);
	WRITE_ONCE(as_ioc_gone, &all_gone);
	// Records still held by tasks are freed when the tasks let go.
	if (atomic_read(&as_ioc_count))
		wait_for_completion(&all_gone);
	synchronize_rcu();
}
module_exit(as_exit);
