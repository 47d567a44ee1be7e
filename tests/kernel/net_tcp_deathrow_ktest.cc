// The death row of time-wait socks: short timeouts on the calendar, long
// ones on the slow wheel, the kill quota of a wheel pass and the work item
// that takes the rest, and the slow timer that stops with the last sock.
#include "net/inet_timewait_sock.h"
#include "net/net_namespace.h"
#include "net/tcp.h"
#include "vorix/bottom_half.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

namespace {
constexpr int kCrowd = 250;

// A death row of its own over tables of its own, so that nothing else
// the system does meets its socks.
struct private_row {
	established_bucket ehash[4];
	spinlock_t elocks[1];
	port_bucket_head bhash[4];
	inet_conn_tables h;
	inet_timewait_death_row row;
} pr;

inet_timewait_death_row *fresh_row()
{
	memset(&pr, 0, sizeof(pr));
	spin_lock_init(&pr.elocks[0]);
	for (auto &b : pr.bhash)
		port_bucket_init_unseen(&b);
	pr.h.ehash = pr.ehash;
	pr.h.ehash_locks = pr.elocks;
	pr.h.ehash_mask = 3;
	pr.h.bhash = pr.bhash;
	pr.h.bhash_size = 4;
	inet_timewait_death_row *row = &pr.row;
	row->twcal_hand = -1;
	row->period = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS;
	spin_lock_init(&row->death_lock);
	setup_timer(&row->tw_timer, inet_twdr_hangman, (unsigned long)row);
	setup_timer(&row->twcal_timer, inet_twdr_twcal_tick, (unsigned long)row);
	INIT_WORK(&row->twkill_work, inet_twdr_twkill_work);
	row->hashinfo = &pr.h;
	return row;
}

void stop_row(inet_timewait_death_row *row)
{
	del_timer_sync(&row->tw_timer);
	del_timer_sync(&row->twcal_timer);
	cancel_work_sync(&row->twkill_work);
}

// A time-wait sock on no table, the caller's reference its only one.
inet_timewait_sock *fresh_tw()
{
	alignas(64) static unsigned char sock_mem[sizeof(tcp_sock)];
	memset(sock_mem, 0, sizeof(sock_mem));
	struct sock *sk = (struct sock *)sock_mem;
	sk->sk_prot = &tcp_prot;
	sk->sk_net = &init_net;
	sk->sk_family = AF_INET;
	inet_timewait_sock *tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
	if (tw)
		atomic_set(&tw->tw_refcnt, 1);
	return tw;
}

bool on_list(const hlist_head *list, const inet_timewait_sock *tw)
{
	for (const hlist_node *n = list->first; n; n = n->next)
		if (n == &tw->tw_death_node)
			return true;
	return false;
}

int row_count(inet_timewait_death_row *row) { return inet_twdr_count_hint(row); }
} // namespace

KTEST_THREADED(net_tcp_deathrow_slow_wheel)
{
	static inet_timewait_sock *crowd[kCrowd];
	inet_timewait_death_row *row = fresh_row();
	inet_timewait_sock *cal = fresh_tw(), *last = fresh_tw();
	int made = 0;
	while (made < kCrowd && (crowd[made] = fresh_tw()) != nullptr)
		made++;
	KEXPECT(cal && last && made == kCrowd);
	if (!cal || !last || made < kCrowd)
		goto out;

	local_bh_disable();
	{
		// 3968 jiffies are 31 calendar ticks; one more is the wheel's.
		const unsigned long t0 = jiffies;
		inet_twsk_schedule(cal, row, 3968, TCP_TIMEWAIT_LEN);
		inet_twsk_schedule(crowd[0], row, 3969, TCP_TIMEWAIT_LEN);
		const unsigned long t1 = jiffies;
		KEXPECT(on_list(&row->twcal_row[31], cal));
		KEXPECT(!time_before(cal->tw_ttd, t0 + 3968) && !time_after(cal->tw_ttd, t1 + 3968));
		KEXPECT(on_list(&row->cells[1], crowd[0]));
		KEXPECT(!time_before(crowd[0]->tw_ttd, t0 + 3969) && !time_after(crowd[0]->tw_ttd, t1 + 3969));
		KEXPECT(atomic_read(&crowd[0]->tw_refcnt) == 2);
		KEXPECT(row_count(row) == 2);
		inet_twsk_deschedule(cal, row);
		KEXPECT(!inet_twsk_dead_hashed(cal) && atomic_read(&cal->tw_refcnt) == 1);
	}
	// Moved again, a scheduled sock keeps its one death-row reference.
	for (int i = 0; i < kCrowd; i++)
		inet_twsk_schedule(crowd[i], row, row->period, TCP_TIMEWAIT_LEN);
	KEXPECT(atomic_read(&crowd[0]->tw_refcnt) == 2);
	inet_twsk_schedule(last, row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
	KEXPECT(on_list(&row->cells[7], last));
	KEXPECT(row_count(row) == kCrowd + 1);

	// The current slot is empty: the pass only turns the wheel.
	inet_twdr_hangman((unsigned long)row);
	KEXPECT(row->slot == 1 && row_count(row) == kCrowd + 1);
	// One pass kills 101 and leaves the rest of the slot to the work.
	inet_twdr_hangman((unsigned long)row);
	{
		int killed = 0;
		for (inet_timewait_sock *tw : crowd)
			killed += !inet_twsk_dead_hashed(tw);
		if (killed != INET_TWDR_TWKILL_QUOTA + 1 || row->slot != 1)
			printk(KERN_ERR "ktest: first pass killed %d, slot %d\n", killed, row->slot);
		KEXPECT(killed == INET_TWDR_TWKILL_QUOTA + 1);
		KEXPECT(row_count(row) == kCrowd - INET_TWDR_TWKILL_QUOTA);
		KEXPECT(row->slot == 1 && (inet_twdr_thread_slots_hint(row) & 2));
		KEXPECT(timer_pending(&row->tw_timer));
	}
	local_bh_enable();
	flush_work(&row->twkill_work);
	{
		int left = 0;
		for (inet_timewait_sock *tw : crowd)
			left += inet_twsk_dead_hashed(tw) || atomic_read(&tw->tw_refcnt) != 1;
		KEXPECT(left == 0 && row_count(row) == 1 && inet_twdr_thread_slots_hint(row) == 0);
	}
	local_bh_disable();
	// Only a pass that finds the slot empty moves on.
	inet_twdr_hangman((unsigned long)row);
	KEXPECT(row->slot == 2 && timer_pending(&row->tw_timer));
	// The last sock descheduled stops the slow timer.
	inet_twsk_deschedule(last, row);
	KEXPECT(row_count(row) == 0 && !timer_pending(&row->tw_timer));
	local_bh_enable();
out:
	stop_row(row);
	for (int i = 0; i < made; i++)
		inet_twsk_put(crowd[i]);
	if (cal)
		inet_twsk_put(cal);
	if (last)
		inet_twsk_put(last);
}

// A short timeout is killed by the calendar's own timer when it is due,
// and the calendar and the slow timer both fall idle after it.
KTEST_THREADED(net_tcp_deathrow_calendar)
{
	inet_timewait_death_row *row = fresh_row();
	inet_timewait_sock *tw = fresh_tw();
	KEXPECT(tw != nullptr);
	if (!tw)
		return;
	const long killed0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TIMEWAITKILLED]);
	local_bh_disable();
	inet_twsk_schedule(tw, row, 2 << INET_TWDR_RECYCLE_TICK, TCP_TIMEWAIT_LEN);
	KEXPECT(on_list(&row->twcal_row[2], tw) && row->twcal_hand == 0 && timer_pending(&row->twcal_timer));
	local_bh_enable();
	msleep(1000);
	KEXPECT(!inet_twsk_dead_hashed(tw) && atomic_read(&tw->tw_refcnt) == 1);
	KEXPECT((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TIMEWAITKILLED]) == killed0 + 1);
	spin_lock_bh(&row->death_lock);
	const int hand = row->twcal_hand, count = row->tw_count;
	spin_unlock_bh(&row->death_lock);
	KEXPECT(hand == -1 && count == 0 && !timer_pending(&row->tw_timer));
	stop_row(row);
	inet_twsk_put(tw);
}

// A namespace on its way out loses every time-wait sock of the family in
// one purge, however many share a chain; another family's and a live
// namespace's stay.
KTEST_THREADED(net_tcp_timewait_purge_takes_a_dying_namespace)
{
	static struct net dying; // no references left
	static const struct {
		struct net *net;
		unsigned short family;
		bool purged;
	} rows[] = {
		{&dying, AF_INET, true}, {&init_net, AF_INET, false}, {&dying, AF_INET, true},
		{&dying, AF_INET6, false}, {&dying, AF_INET, true},
	};
	constexpr int kRows = sizeof(rows) / sizeof(rows[0]);
	inet_timewait_death_row *row = fresh_row();
	inet_timewait_sock *tws[kRows] = {};
	for (int i = 0; i < kRows; i++) {
		tws[i] = fresh_tw();
		KEXPECT(tws[i] != nullptr);
		if (!tws[i])
			goto out;
		tws[i]->tw_net = rows[i].net;
		tws[i]->tw_family = rows[i].family;
		tws[i]->tw_hash = (u32)i & 1;
		atomic_inc(&tws[i]->tw_refcnt); // the chain's
		hlist_add_head(&tws[i]->tw_node, &pr.ehash[tws[i]->tw_hash].twchain);
	}
	inet_twsk_purge(&pr.h, row, AF_INET);
	for (int i = 0; i < kRows; i++) {
		const bool purged = hlist_unhashed(&tws[i]->tw_node);
		if (purged != rows[i].purged)
			printk(KERN_ERR "ktest: time-wait sock %d: purged %d\n", i, purged);
		KEXPECT(purged == rows[i].purged);
		KEXPECT(atomic_read(&tws[i]->tw_refcnt) == (purged ? 1 : 2));
	}
out:
	for (inet_timewait_sock *tw : tws) {
		if (!tw)
			continue;
		if (!hlist_unhashed(&tw->tw_node)) {
			hlist_del_init(&tw->tw_node);
			inet_twsk_put(tw);
		}
		inet_twsk_put(tw);
	}
	stop_row(row);
}
