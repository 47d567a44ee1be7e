// Floating proportions: a local's count halves for each half period it
// missed and is gone after 64 of them, a change of shift rescales the
// global count, and a capped local stays near its cap.
#include "vorix/ktest.h"
#include "vorix/proportions.h"

namespace {

// The descriptor's counters are on the global list until destroyed.
void destroy(prop_descriptor *pd)
{
	percpu_counter_destroy(&pd->pg[0].events);
	percpu_counter_destroy(&pd->pg[1].events);
}

} // namespace

KTEST(proportions_age_locals_by_missed_periods)
{
	prop_descriptor pd;
	prop_local_single a, b;
	// A half period of 32 events is the global counter's batch, so the
	// approximate global count advances exactly one half period per fold.
	KEXPECT(prop_descriptor_init(&pd, 6) == 0);
	KEXPECT(prop_local_init_single(&a) == 0 && prop_local_init_single(&b) == 0);

	for (int i = 0; i < 32; i++)
		__prop_inc_single(&pd, &a);
	long num, den;
	prop_fraction_single(&pd, &a, &num, &den);
	KEXPECT(num == 16 && den == 32);

	// Three half periods of someone else's events divide a's count by 8.
	long before = num;
	for (int i = 0; i < 3 * 32; i++)
		__prop_inc_single(&pd, &b);
	prop_fraction_single(&pd, &a, &num, &den);
	KEXPECT(num == before >> 3 && den == 32);
	prop_fraction_single(&pd, &b, &num, &den);
	KEXPECT(num > 0);

	// Sixty-four missed half periods leave nothing.
	a.events = 1UL << 40;
	for (int i = 0; i < 64 * 32; i++)
		__prop_inc_single(&pd, &b);
	prop_fraction_single(&pd, &a, &num, &den);
	KEXPECT(num == 0);

	prop_local_destroy_single(&a);
	prop_local_destroy_single(&b);
	destroy(&pd);
}

KTEST_THREADED(proportions_change_shift_and_caps)
{
	prop_descriptor pd;
	prop_local_single s;
	KEXPECT(prop_descriptor_init(&pd, 10) == 0 && prop_local_init_single(&s) == 0);
	for (int i = 0; i < 100; i++)
		__prop_inc_single(&pd, &s);
	int old = pd.index;
	prop_change_shift(&pd, 12);
	KEXPECT(pd.index != old && pd.pg[pd.index].shift == 12);
	KEXPECT(percpu_counter_sum(&pd.pg[pd.index].events) == 400);
	prop_change_shift(&pd, 12);	/* the same shift changes nothing */
	KEXPECT(pd.pg[pd.index].shift == 12 && percpu_counter_sum(&pd.pg[pd.index].events) == 400);
	prop_change_shift(&pd, 40);	/* capped */
	KEXPECT(pd.pg[pd.index].shift == PROP_MAX_SHIFT);

	// A local capped at a quarter among an uncapped one.
	prop_descriptor q;
	prop_local_percpu capped, free_one;
	KEXPECT(prop_descriptor_init(&q, 10) == 0);
	KEXPECT(prop_local_init_percpu(&capped) == 0 && prop_local_init_percpu(&free_one) == 0);
	for (int i = 0; i < 20000; i++) {
		__prop_inc_percpu_max(&q, &capped, (long)(PROP_FRAC_BASE / 4));
		__prop_inc_percpu(&q, &free_one);
	}
	long cn, cd, fn, fd;
	prop_fraction_percpu(&q, &capped, &cn, &cd);
	prop_fraction_percpu(&q, &free_one, &fn, &fd);
	// The share is read without the unfolded deltas: within one batch (32)
	// of a quarter.
	KEXPECT(cd == fd && cn * 4 < cd + 4 * 32 && fn > 2 * cn);
	prop_local_destroy_percpu(&capped);
	prop_local_destroy_percpu(&free_one);
	destroy(&pd);
	destroy(&q);
}
