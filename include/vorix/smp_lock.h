#pragma once
// The big kernel lock: the mutex kernel_sem taken recursively per task.
// The scheduler lets it go while a holder sleeps and takes it back before
// the holder runs on.
#include "vorix/compiler.h"
#include "vorix/mutex.h"

__BEGIN_C
extern mutex kernel_sem;
// Function, file and line are informational only.
void _lock_kernel(const char *func, const char *file, int line);
void _unlock_kernel(const char *func, const char *file, int line);
void lock_kernel(void);
void unlock_kernel(void);
void __release_kernel_lock(void);
int __reacquire_kernel_lock(void);
__END_C

#define kernel_locked() (current->lock_depth >= 0)
