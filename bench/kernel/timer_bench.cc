// Timer wheel: arming a timer and deleting it again, over spread expiries
// so that the first four levels all take part.
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/timer.h"

static void never_runs(unsigned long) {}

KBENCH(timer_add_del, 200000)
{
	timer_list t;
	setup_timer(&t, never_runs, 0);
	for (unsigned long i = 0; i < __iterations; i++) {
		(void)mod_timer(&t, jiffies + 1000 + ((i * 2654435761UL) & 0xfffff));
		(void)del_timer(&t);
	}
}
