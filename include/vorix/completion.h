#pragma once
// Completions: one side waits until the other signals that something is
// done. Until the scheduler exists the waiting is the stand-in of
// kernel/pending/completion.cc.
#include "vorix/compiler.h"

struct completion {
	unsigned int done;
};

#define COMPLETION_INITIALIZER(work) {0}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(completion *x) { x->done = 0; }

__BEGIN_C
// Wakes one waiter, or lets the next wait return at once.
void complete(completion *x);
// Lets every present and future waiter through.
void complete_all(completion *x);
// Sleeps (uninterruptibly) until complete() was called; process context.
void wait_for_completion(completion *x);
// Consumes a completion without waiting; false when none was pending.
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);
__END_C
