// Host stand-in for read-copy update: one thread, so a callback runs as
// soon as no reader section is open (weak: a test may supply its own).
#include "vorix/rcupdate.h"

static int host_rcu_nesting;
static rcu_head *host_rcu_waiting;

extern "C" {
__attribute__((weak)) void __rcu_read_lock(void) { host_rcu_nesting++; }
__attribute__((weak)) void __rcu_read_unlock(void)
{
	if (--host_rcu_nesting == 0) {
		while (rcu_head *h = host_rcu_waiting) {
			host_rcu_waiting = h->next;
			h->func(h);
		}
	}
}
__attribute__((weak)) void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
	head->func = func;
	if (host_rcu_nesting) {
		head->next = host_rcu_waiting;
		host_rcu_waiting = head;
		return;
	}
	func(head);
}
}
