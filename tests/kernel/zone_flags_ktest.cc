// A zone's flag word is shared: frees into the zone clear its beyond-help
// mark under the zone lock, while the out-of-memory killer claims and
// releases the zone under its own lock. One processor frees pages into
// the zone while another claims and releases it; every claim must hold
// until it is released and every release must stick. A free that wrote
// the word back whole lost a claim (two kills at once) or brought back a
// released one (no kill ever again, every allocator retrying for ever).
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/oom.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/wait.h"

namespace {

constexpr int FLAG_ROUNDS = 200000;
constexpr int FREE_BATCH = 32;

struct flag_race {
	struct zone *zone;
	volatile int go;
	volatile int stop;
	int lost_claims;
	int stale_claims;
	int done;	/* threads finished, atomic */
	wait_queue_head_t wq;
};
flag_race race;

// Order-1 frees go straight to the zone, not through a per-CPU list.
int freeing_thread(void *)
{
	page *pages[FREE_BATCH];
	wait_event(race.wq, race.go);
	while (!race.stop) {
		int n = 0;
		for (; n < FREE_BATCH; n++) {
			pages[n] = alloc_pages(GFP_KERNEL, 1);
			if (!pages[n])
				break;
		}
		for (int i = 0; i < n; i++)
			__free_pages(pages[i], 1);
		cond_resched();
	}
	__atomic_fetch_add(&race.done, 1, __ATOMIC_SEQ_CST);
	ktest_sleep_until_stopped();
	return 0;
}

int claiming_thread(void *)
{
	zonelist *zl = node_zonelist(0, GFP_KERNEL);
	wait_event(race.wq, race.go);
	for (int i = 0; i < FLAG_ROUNDS; i++) {
		if (!try_set_zone_oom(zl, GFP_KERNEL)) {
			race.stale_claims++;
			clear_zonelist_oom(zl, GFP_KERNEL);
			continue;
		}
		if (!test_bit(ZONE_OOM_LOCKED, &race.zone->flags))
			race.lost_claims++;
		clear_zonelist_oom(zl, GFP_KERNEL);
		if ((i & 1023) == 0)
			cond_resched();
	}
	race.stop = 1;
	__atomic_fetch_add(&race.done, 1, __ATOMIC_SEQ_CST);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(zone_oom_claim_survives_frees_into_the_zone)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	page *probe = alloc_pages(GFP_KERNEL, 1);
	KEXPECT(probe);
	if (!probe)
		return;
	race = {};
	race.zone = page_zone(probe);
	__free_pages(probe, 1);
	init_waitqueue_head(&race.wq);

	task_struct *freer = kthread_create(freeing_thread, nullptr, "ktest-zfree");
	task_struct *claimer = kthread_create(claiming_thread, nullptr, "ktest-zclaim");
	KEXPECT(!IS_ERR(freer) && !IS_ERR(claimer));
	if (IS_ERR(freer) || IS_ERR(claimer))
		return;
	kthread_bind(freer, 0);
	kthread_bind(claimer, 1);
	wake_up_process(freer);
	wake_up_process(claimer);
	race.go = 1;
	smp_mb();
	wake_up_all(&race.wq);
	while (__atomic_load_n(&race.done, __ATOMIC_SEQ_CST) < 2)
		schedule_timeout_uninterruptible(1);
	(void)kthread_stop(freer);
	(void)kthread_stop(claimer);
	if (race.lost_claims || race.stale_claims)
		printk("zone flags: %d claims lost, %d released claims back\n", race.lost_claims, race.stale_claims);
	KEXPECT(race.lost_claims == 0);
	KEXPECT(race.stale_claims == 0);
	KEXPECT(!test_bit(ZONE_OOM_LOCKED, &race.zone->flags));
}
