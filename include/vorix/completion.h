#pragma once
// Completions: a counted event that tasks wait for, on a wait queue whose
// lock also guards the count.
#include "vorix/compiler.h"
#include "vorix/wait.h"

struct completion {
	unsigned int done;	/* completions not yet consumed */
	wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}
#define INIT_COMPLETION(x) ((x).done = 0)

__BEGIN_C
// Wakes one waiter, or lets the next wait return at once; any context.
void complete(completion *x);
// Lets every present and future waiter through.
void complete_all(completion *x);
// Process context: they sleep until complete() was called.
void wait_for_completion(completion *x);
// 0 when the time ran out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal (a fatal one: killable) ended the wait.
[[nodiscard]] int wait_for_completion_interruptible(completion *x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(completion *x);
// Consumes a completion without waiting; false when none was pending.
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);
__END_C
