// Rate estimators: one timer per interval class (250 ms to 8 s) smooths
// the watched counters into bytes and packets per second.
#include "net/gen_stats.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/netlink.h"
#include "vorix/rbtree.h"
#include "vorix/rcupdate.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/timer.h"

namespace {

// Highest index into elist, so there are six classes, 0 to 5.
constexpr int EST_MAX_INTERVAL = 5;

// Sits in its class's list for the timer and in est_root for searches by address. A null bstats
// marks it as detached.
struct gen_estimator {
	list_head list;
	gnet_stats_basic *bstats;
	gnet_stats_rate_est *rate_est;
	spinlock_t *stats_lock;
	int ewma_log;
	gen_estimator_avg avg;
	rb_tree_node node;
	rcu_head e_rcu;
};

// One interval class. The list and timer are set up on first use, which ready records.
struct gen_estimator_head {
	timer_list timer;
	list_head list;
	bool ready;
};

gen_estimator_head elist[EST_MAX_INTERVAL + 1];
// Guards bstats between the timer, which reads it, and gen_kill_estimator, which clears it.
DEFINE_RWLOCK(est_lock);
rb_root est_root = RB_ROOT;

// Doubles per class: index 0 is a quarter of a second, index 2 one second and index 5 eight
// seconds.
unsigned long est_period(int idx) { return (unsigned long)(HZ / 4) << idx; }

void est_timer(unsigned long arg)
{
	int idx = (int)arg;
	gen_estimator *e;
	rcu_read_lock();
	list_for_each_entry(e, &elist[idx].list, list) {
		// A detached estimator's lock may belong to a freed discipline:
		// the detach is checked before that lock is touched.
		read_lock(&est_lock);
		if (e->bstats) {
			spin_lock(e->stats_lock);
			gen_estimator_update(&e->avg, e->ewma_log, idx, e->bstats->bytes, e->bstats->packets,
					     e->rate_est);
			spin_unlock(e->stats_lock);
		}
		read_unlock(&est_lock);
	}
	// An empty class lets its timer lapse; gen_new_estimator starts it again with the next entry.
	if (!list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	rcu_read_unlock();
}

// The tree orders by the counters' address, then the rate record's.
bool est_less(const gnet_stats_basic *b1, const gnet_stats_rate_est *r1, const gen_estimator *e)
{
	if (b1 != e->bstats)
		return (unsigned long)b1 < (unsigned long)e->bstats;
	return (unsigned long)r1 < (unsigned long)e->rate_est;
}

// Equal keys go to the right, so the same pair may be in the tree more than once.
void gen_add_node(gen_estimator *est)
{
	rb_tree_node **p = &est_root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		gen_estimator *e = rb_entry(parent, gen_estimator, node);
		p = est_less(est->bstats, est->rate_est, e) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&est->node, parent, p);
	rb_insert_color(&est->node, &est_root);
}

gen_estimator *gen_find_node(const gnet_stats_basic *bstats, const gnet_stats_rate_est *rate_est)
{
	rb_tree_node *p = est_root.rb_node;
	while (p) {
		gen_estimator *e = rb_entry(p, gen_estimator, node);
		if (e->bstats == bstats && e->rate_est == rate_est)
			return e;
		p = est_less(bstats, rate_est, e) ? p->rb_left : p->rb_right;
	}
	return nullptr;
}

void __gen_kill_estimator(rcu_head *head) { kfree(container_of(head, gen_estimator, e_rcu)); }

} // namespace

extern "C" {

int gen_new_estimator(gnet_stats_basic *bstats, gnet_stats_rate_est *rate_est, spinlock_t *stats_lock,
		      const nla_header *opt)
{
	if (nla_len(opt) < (int)sizeof(gnet_estimator))
		return -EINVAL;
	auto *parm = (const gnet_estimator *)nla_data(opt);
	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;
	auto *est = (gen_estimator *)kzalloc(sizeof(gen_estimator), GFP_KERNEL);
	if (!est)
		return -ENOBUFS;
	// Maps the interval range -2 to 3 onto indexes 0 to 5.
	int idx = parm->interval + 2;
	est->bstats = bstats;
	est->rate_est = rate_est;
	est->stats_lock = stats_lock;
	est->ewma_log = parm->ewma_log;
	// Starting from the present counters makes the first interval measure only new traffic, not
	// the whole past.
	est->avg.last_bytes = bstats->bytes;
	// The averages are fixed-point, with bytes scaled by 32 and packets by 1024. The cast comes
	// before the shift so that high bits of a large rate are kept.
	est->avg.avbps = (u64)rate_est->bps << 5;
	est->avg.last_packets = bstats->packets;
	est->avg.avpps = rate_est->pps << 10;

	gen_estimator_head *h = &elist[idx];
	if (!h->ready) {
		INIT_LIST_HEAD(&h->list);
		setup_timer(&h->timer, est_timer, (unsigned long)idx);
		h->ready = true;
	}
	// Tested before the insertion: an empty list is the sign that the timer is not being rearmed.
	if (list_empty(&h->list))
		mod_timer(&h->timer, jiffies + est_period(idx));
	list_add_rcu(&est->list, &h->list);
	gen_add_node(est);
	return 0;
}

// Loops because a pair may have been added more than once. Each entry leaves the tree before
// bstats is cleared, since the tree is ordered by that field. Once the write lock is released, the
// timer no longer touches the caller's counters or lock, while the entry itself waits for a grace
// period.
void gen_kill_estimator(gnet_stats_basic *bstats, gnet_stats_rate_est *rate_est)
{
	while (gen_estimator *e = gen_find_node(bstats, rate_est)) {
		rb_erase(&e->node, &est_root);
		write_lock_bh(&est_lock);
		e->bstats = nullptr;
		write_unlock_bh(&est_lock);
		list_del_rcu(&e->list);
		call_rcu(&e->e_rcu, __gen_kill_estimator);
	}
}

// The old estimator goes first, so if the new options are refused the pair is left without one.
int gen_replace_estimator(gnet_stats_basic *bstats, gnet_stats_rate_est *rate_est, spinlock_t *stats_lock,
			  const nla_header *opt)
{
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const gnet_stats_basic *bstats, const gnet_stats_rate_est *rate_est)
{
	ASSERT_RTNL();
	return gen_find_node(bstats, rate_est) != nullptr;
}

} // extern "C"
