// eventfd: a 64-bit counter behind a descriptor. Writes add, reads take
// the count (or one unit in semaphore mode); both wait when the counter
// is empty or would overflow. The kernel signals it through a context.
#include "vorix/eventfd.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/kref.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "fs/events/wait_ready.h"

// Top of the u64 range. Only eventfd_signal can bring count here, as a write must leave it lower.
#define ULLONG_MAX_ (~0ULL)

struct eventfd_ctx {
	::kref kref;
	// Readers, writers and pollers share this queue, so wake-ups pass a poll mask as key.
	wait_queue_head_t wqh;	/* its lock also guards count */
	u64 count;
	unsigned int flags;
};

namespace {

void eventfd_free(kref *k)
{
	kfree(container_of(k, eventfd_ctx, kref));
}

int eventfd_release(inode *ino, file *f)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	// Wake before the put, which may free ctx and the queue inside it.
	__wake_up(&ctx->wqh, TASK_NORMAL, 0, (void *)(unsigned long)POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

unsigned int eventfd_poll(file *f, poll_table *wait)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	unsigned int events = 0;
	unsigned long flags;

	// Hooked before count is read, so a change in between still causes a wake-up.
	poll_wait(f, &ctx->wqh, wait);
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	// Count 0 gives POLLOUT alone; ULLONG_MAX_ - 1 gives POLLIN alone, as even a write of 1 would
	// not fit; ULLONG_MAX_ gives POLLIN with POLLERR.
	if (ctx->count > 0)
		events |= POLLIN;
	if (ctx->count == ULLONG_MAX_)
		events |= POLLERR;
	if (ULLONG_MAX_ - 1 > ctx->count)
		events |= POLLOUT;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

ssize_t eventfd_read(file *f, char *buf, size_t count, loff_t *ppos)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	u64 ucnt = 0;

	if (count < sizeof(ucnt))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	ssize_t res = wait_ready_locked(&ctx->wqh, f, [ctx] { return ctx->count > 0; });
	if (!res) {
		// Count is at least 1 here. From 5, a plain read returns 5 and leaves 0, while a semaphore
		// read returns 1 and leaves 4.
		ucnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
		ctx->count -= ucnt;
		if (waitqueue_active(&ctx->wqh))
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLOUT);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (res)
		return res;
	// The copy may fault and sleep, so it waits until the spinlock is dropped.
	if (copy_to_user(buf, &ucnt, sizeof(ucnt)))
		return -EFAULT;
	return sizeof(ucnt);
}

ssize_t eventfd_write(file *f, const char *buf, size_t count, loff_t *ppos)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	u64 ucnt;

	if (count < sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	// This value would not fit even at count 0, so the writer would wait for ever.
	if (ucnt == ULLONG_MAX_)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	// Subtracting keeps the test itself from overflowing. With count at ULLONG_MAX_ - 3, a write
	// of 2 passes and a write of 3 waits.
	ssize_t res = wait_ready_locked(&ctx->wqh, f, [ctx, ucnt] { return ULLONG_MAX_ - ctx->count > ucnt; });
	if (!res) {
		ctx->count += ucnt;
		if (waitqueue_active(&ctx->wqh))
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res ? res : (ssize_t)sizeof(ucnt);
}

constexpr file_operations eventfd_fops = {
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
};

}  // namespace

extern "C" {

// Adds n without waiting, cut to the room left, and returns what was added: with count at
// ULLONG_MAX_ - 2, n = 5 adds and returns 2.
int eventfd_signal(eventfd_ctx *ctx, int n)
{
	unsigned long flags;
	if (n < 0)
		return -EINVAL;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ULLONG_MAX_ - ctx->count < (u64)n)
		n = (int)(ULLONG_MAX_ - ctx->count);
	ctx->count += (u64)n;
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx)
{
	kref_get(&ctx->kref);
	return ctx;
}

void eventfd_ctx_put(eventfd_ctx *ctx) { (void)kref_put(&ctx->kref, eventfd_free); }

file *eventfd_fget(int fd)
{
	file *f = fget((unsigned)fd);
	if (!f)
		return ERR_PTR(-EBADF);
	// Callers cast private_data to eventfd_ctx, which holds only for files with these operations.
	if (f->f_op != &eventfd_fops) {
		fput(f);
		return ERR_PTR(-EINVAL);
	}
	return f;
}

eventfd_ctx *eventfd_ctx_fileget(file *f)
{
	if (f->f_op != &eventfd_fops)
		return ERR_PTR(-EINVAL);
	return eventfd_ctx_get((eventfd_ctx *)f->private_data);
}

eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	file *f = eventfd_fget(fd);
	if (IS_ERR(f))
		return ERR_CAST(f);
	// Take the ctx reference first: fput may drop the last file reference, and release then gives
	// up the file's own hold on ctx.
	eventfd_ctx *ctx = eventfd_ctx_get((eventfd_ctx *)f->private_data);
	fput(f);
	return ctx;
}

file *eventfd_file_create(unsigned int count, int flags)
{
	if (flags & ~EFD_FLAGS_SET)
		return ERR_PTR(-EINVAL);
	eventfd_ctx *ctx = (eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	// This first reference belongs to the file; eventfd_release drops it.
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = (unsigned)flags;
	file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
	// Without a file, release never runs, so ctx is freed here.
	if (IS_ERR(f))
		eventfd_free(&ctx->kref);
	return f;
}

long sys_eventfd2(unsigned int count, int flags)
{
	int fd = get_unused_fd_flags((unsigned)(flags & EFD_SHARED_FCNTL_FLAGS));
	if (fd < 0)
		return fd;
	file *f = eventfd_file_create(count, flags);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned)fd);
		return PTR_ERR(f);
	}
	// Comes last, since from here on other threads can use or close the descriptor.
	fd_install((unsigned)fd, f);
	return fd;
}

long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }

}  // extern "C"
