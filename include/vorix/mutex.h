#pragma once
// Sleeping mutexes. Until the scheduler exists nobody can sleep, so the
// implementation in kernel/pending/mutex.cc is a flag taken by atomic
// exchange; the scheduler replaces it behind the same calls.
#include "vorix/compiler.h"

struct mutex {
	int locked;
	const char *name;
};

#define __MUTEX_INITIALIZER(lockname) {0, #lockname}
#define DEFINE_MUTEX(m) mutex m = __MUTEX_INITIALIZER(m)

__BEGIN_C
void mutex_init(mutex *lock);
// May sleep: never from interrupt context.
void mutex_lock(mutex *lock);
// 1 when the mutex was taken, 0 when somebody holds it.
[[nodiscard]] int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);
int mutex_is_locked(mutex *lock);
__END_C
