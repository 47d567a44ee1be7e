#pragma once
// eventfd counters (fs/events/eventfd.cc): a 64-bit count used as a wake-up
// channel by user programs and, through a context reference, from inside
// the kernel.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define EFD_SEMAPHORE 1
#define EFD_CLOEXEC 02000000
#define EFD_NONBLOCK 04000
#define EFD_SHARED_FCNTL_FLAGS (EFD_CLOEXEC | EFD_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

struct file;
struct eventfd_ctx;

__BEGIN_C
file *eventfd_file_create(unsigned int count, int flags);
// Adds n (stopping at the maximum) and wakes readers; any context.
// Returns the amount added, or -EINVAL for a negative n.
[[nodiscard]] int eventfd_signal(eventfd_ctx *ctx, int n);
eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx);
void eventfd_ctx_put(eventfd_ctx *ctx);
file *eventfd_fget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *file);
eventfd_ctx *eventfd_ctx_fdget(int fd);
__END_C
