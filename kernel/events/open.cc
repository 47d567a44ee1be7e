// perf_event_open and the event file: checking the attribute record,
// finding the context, creating the event, reading, ioctls, polling and
// release; inheritance at fork and folding back at exit; the sysfs knobs.
#include "kernel/events/events.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/proc_fs.h"
#include "vorix/ptrace.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/sysdev.h"
#include "vorix/sysfs.h"
#include "vorix/uaccess.h"

extern const file_operations perf_fops;
static atomic64_t perf_event_id;

// --- event life -------------------------------------------------------------

static void free_event_rcu(rcu_head *head)
{
	perf_event *event = container_of(head, perf_event, rcu_head);
	if (event->ns)
		put_pid_ns(event->ns);
	kfree(event);
}

static void free_event(perf_event *event)
{
	perf_pending_sync(event);
	if (!event->parent) {
		atomic_dec(&nr_events);
		if (perf_attr_flag(&event->attr, PERF_ATTR_MMAP))
			atomic_dec(&nr_mmap_events);
		if (perf_attr_flag(&event->attr, PERF_ATTR_COMM))
			atomic_dec(&nr_comm_events);
		if (perf_attr_flag(&event->attr, PERF_ATTR_TASK))
			atomic_dec(&nr_task_events);
	}
	perf_event *&output = perf_event_output_unshared(event);
	if (output) {
		fput(output->filp);
		output = nullptr;
	}
	perf_mmap_data_release(event);
	if (event->destroy)
		event->destroy(event);
	put_ctx(event->ctx);
	call_rcu(&event->rcu_head, free_event_rcu);
}

static perf_event *perf_event_alloc(const perf_event_attr *attr, int cpu, perf_event_context *ctx,
				    perf_event *group_leader, perf_event *parent_event)
{
	auto *event = (perf_event *)kzalloc(sizeof(perf_event), GFP_KERNEL);
	if (!event)
		return (perf_event *)ERR_PTR(-ENOMEM);

	if (!group_leader)
		group_leader = event;
	mutex_init(&event->child_mutex);
	INIT_LIST_HEAD(&event->child_list);
	INIT_LIST_HEAD(&event->child_entry);
	INIT_LIST_HEAD(&event->group_entry);
	INIT_LIST_HEAD(&event->event_entry);
	INIT_LIST_HEAD(&event->sibling_list);
	INIT_LIST_HEAD(&event->owner_entry);
	init_waitqueue_head(&event->waitq);
	mutex_init(&event->mmap_mutex);

	event->cpu = cpu;
	event->attr = *attr;
	event->group_leader = group_leader;
	event->pmu = nullptr;
	event->ctx = ctx;
	perf_event_oncpu_unshared(event) = -1;
	event->parent = parent_event;
	event->ns = task_active_pid_ns(current);
	get_pid_ns(event->ns);
	event->id = (u64)atomic64_add_return(1, &perf_event_id);
	perf_event_state_unshared(event) =
		perf_attr_flag(attr, PERF_ATTR_DISABLED) ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;

	hw_perf_event *hwc = &event->hw;
	hwc->sample_period = attr->sample_period;
	if (perf_attr_flag(attr, PERF_ATTR_FREQ) && attr->sample_period)
		hwc->sample_period = 1;
	hwc->last_period = hwc->sample_period;
	atomic64_set(&hwc->period_left, (long)hwc->sample_period);

	const pmu *ops = nullptr;
	long err = 0;
	if (perf_attr_flag(attr, PERF_ATTR_INHERIT) && (attr->read_format & PERF_FORMAT_GROUP)) {
		err = -EINVAL;
		goto fail;
	}
	switch (attr->type) {
	case PERF_TYPE_RAW:
	case PERF_TYPE_HARDWARE:
	case PERF_TYPE_HW_CACHE:
		ops = hw_perf_event_init(event);
		if (!ops)
			err = -ENODEV;
		else if (IS_ERR(ops))
			err = PTR_ERR(ops);
		break;
	case PERF_TYPE_SOFTWARE:
		ops = sw_perf_event_init(event);
		if (!ops)
			err = -EINVAL;
		break;
	default:
		err = -EINVAL;
		break;
	}
	if (err) {
		if (event->destroy)
			event->destroy(event);
		goto fail;
	}
	event->pmu = ops;

	if (!event->parent) {
		atomic_inc(&nr_events);
		if (perf_attr_flag(attr, PERF_ATTR_MMAP))
			atomic_inc(&nr_mmap_events);
		if (perf_attr_flag(attr, PERF_ATTR_COMM))
			atomic_inc(&nr_comm_events);
		if (perf_attr_flag(attr, PERF_ATTR_TASK))
			atomic_inc(&nr_task_events);
	}
	return event;

fail:
	put_pid_ns(event->ns);
	kfree(event);
	return (perf_event *)ERR_PTR(err);
}

// --- finding the context -----------------------------------------------------

static perf_event_context *find_get_context(int pid, int cpu)
{
	if (pid == -1) {
		if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
			return (perf_event_context *)ERR_PTR(-EACCES);
		if ((unsigned int)cpu >= NR_CPUS)
			return (perf_event_context *)ERR_PTR(-EINVAL);
		if (!cpu_online((unsigned int)cpu))
			return (perf_event_context *)ERR_PTR(-ENODEV);
		perf_event_context *ctx = &per_cpu(perf_cpu_context, cpu).ctx;
		get_ctx(ctx);
		return ctx;
	}

	task_struct *task;
	rcu_read_lock();
	task = pid ? find_task_by_vpid(pid) : current;
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return (perf_event_context *)ERR_PTR(-ESRCH);

	long err = -ESRCH;
	perf_event_context *ctx;
	if (task->flags & PF_EXITING)
		goto errout;
	err = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto errout;

	for (;;) {
		unsigned long flags;
		if (perf_lock_task_context(task, &ctx, &flags)) {
			unclone_ctx(ctx);
			spin_unlock_irqrestore(&ctx->lock, flags);
			break;
		}
		ctx = (perf_event_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
		err = -ENOMEM;
		if (!ctx)
			goto errout;
		__perf_event_init_context(ctx, task);
		get_ctx(ctx);
		get_task_struct(task);
		// The exit path reads the task's context under this mutex, after
		// the task is marked exiting: a context published here is either
		// seen and torn down there, or not published at all.
		mutex_lock(&task->perf_event_mutex);
		bool exiting = READ_ONCE(task->flags) & PF_EXITING;
		bool published = !exiting &&
				 cmpxchg(&task->perf_event_ctxp, (perf_event_context *)nullptr, ctx) == nullptr;
		mutex_unlock(&task->perf_event_mutex);
		if (published)
			break;
		put_task_struct(task);
		kfree(ctx);
		if (exiting) {
			err = -ESRCH;
			goto errout;
		}
		// Someone else published one first.
	}
	put_task_struct(task);
	return ctx;

errout:
	put_task_struct(task);
	return (perf_event_context *)ERR_PTR(err);
}

// --- the attribute record -----------------------------------------------------

static int perf_copy_attr(perf_event_attr *uattr, perf_event_attr *attr)
{
	u32 size;
	if (copy_from_user(&size, &uattr->size, sizeof(size)))
		return -EFAULT;
	long copy = perf_attr_copy_size(size);
	if (copy == -E2BIG)
		goto too_big;
	if (size > PERF_ATTR_SIZE) {
		// Bytes we do not know of must be zero.
		const unsigned char *p = (const unsigned char *)uattr + PERF_ATTR_SIZE;
		for (u32 i = PERF_ATTR_SIZE; i < size; i++, p++) {
			unsigned char c;
			if (copy_from_user(&c, p, 1))
				return -EFAULT;
			if (c)
				goto too_big;
		}
	}
	memset(attr, 0, sizeof(*attr));
	if (copy_from_user(attr, uattr, (unsigned long)copy))
		return -EFAULT;
	attr->size = (u32)copy;
	return perf_attr_check(attr);

too_big: {
	u32 want = PERF_ATTR_SIZE;
	(void)copy_to_user(&uattr->size, &want, sizeof(want));
	return -E2BIG;
}
}

static perf_event *perf_file_event(file *f) { return f && f->f_op == &perf_fops ? (perf_event *)f->private_data : nullptr; }

// --- the system call ----------------------------------------------------------

static int perf_event_set_output(perf_event *event, int output_fd);

extern "C" long sys_perf_event_open(perf_event_attr *attr_uptr, int pid, int cpu, int group_fd, unsigned long flags)
{
	if (flags & ~(unsigned long)(PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT))
		return -EINVAL;

	perf_event_attr attr;
	int err = perf_copy_attr(attr_uptr, &attr);
	if (err)
		return err;
	if (!perf_attr_flag(&attr, PERF_ATTR_EXCLUDE_KERNEL) && sysctl_perf_event_paranoid > 1 &&
	    !capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (perf_attr_flag(&attr, PERF_ATTR_FREQ) && attr.sample_period > (u64)sysctl_perf_event_sample_rate)
		return -EINVAL;

	int event_fd = get_unused_fd_flags(0);
	if (event_fd < 0)
		return event_fd;

	perf_event_context *ctx = find_get_context(pid, cpu);
	file *group_file = nullptr;
	perf_event *group_leader = nullptr, *event;
	file *event_file;
	if (IS_ERR(ctx)) {
		err = (int)PTR_ERR(ctx);
		goto err_put_fd;
	}

	if (group_fd != -1 && !(flags & PERF_FLAG_FD_NO_GROUP)) {
		err = -EINVAL;
		group_file = fget((unsigned int)group_fd);
		group_leader = perf_file_event(group_file);
		if (!group_leader)
			goto err_put_context;
		if (group_leader->group_leader != group_leader || group_leader->ctx != ctx)
			goto err_put_context;
		if (perf_attr_flag(&attr, PERF_ATTR_EXCLUSIVE) || perf_attr_flag(&attr, PERF_ATTR_PINNED))
			goto err_put_context;
	}

	event = perf_event_alloc(&attr, cpu, ctx, group_leader, nullptr);
	if (IS_ERR(event)) {
		err = (int)PTR_ERR(event);
		goto err_put_context;
	}

	event_file = anon_inode_getfile("[perf_event]", &perf_fops, event, O_RDWR);
	if (IS_ERR(event_file)) {
		err = (int)PTR_ERR(event_file);
		free_event(event);
		goto err_put_group;
	}
	event->filp = event_file;

	if (flags & PERF_FLAG_FD_OUTPUT) {
		err = perf_event_set_output(event, group_fd);
		if (err) {
			fput(event_file);
			goto err_put_group_only;
		}
	}

	mutex_lock(&ctx->mutex);
	// A task that began to exit since its context was found tears the
	// context down (or has) under this mutex: an event installed after
	// that would never count.
	if (ctx->task && (READ_ONCE(ctx->task->flags) & PF_EXITING)) {
		mutex_unlock(&ctx->mutex);
		fput(event_file);
		err = -ESRCH;
		goto err_put_group_only;
	}
	PERF_WARN_ONCE(perf_ctx_parent_hint(ctx));
	perf_install_in_context(ctx, event, cpu);
	++ctx->generation;
	mutex_unlock(&ctx->mutex);

	event->owner = current;
	get_task_struct(current);
	mutex_lock(&current->perf_event_mutex);
	list_add_tail(&event->owner_entry, &current->perf_event_list);
	mutex_unlock(&current->perf_event_mutex);

	if (group_file)
		fput(group_file);
	fd_install((unsigned int)event_fd, event_file);
	return event_fd;

err_put_context:
	put_ctx(ctx);
err_put_group:
	if (group_file)
		fput(group_file);
err_put_fd:
	put_unused_fd((unsigned int)event_fd);
	return err;
err_put_group_only:
	if (group_file)
		fput(group_file);
	put_unused_fd((unsigned int)event_fd);
	return err;
}

// --- the event file ---------------------------------------------------------

static int perf_release(inode *, file *filp)
{
	auto *event = (perf_event *)filp->private_data;
	perf_event_context *ctx = event->ctx;
	filp->private_data = nullptr;

	mutex_lock(&ctx->mutex);
	perf_event_remove_from_context(event);
	mutex_unlock(&ctx->mutex);

	if (event->owner) {
		mutex_lock(&event->owner->perf_event_mutex);
		list_del_init(&event->owner_entry);
		mutex_unlock(&event->owner->perf_event_mutex);
		put_task_struct(event->owner);
	}
	free_event(event);
	return 0;
}

static ssize_t perf_read(file *filp, char *buf, size_t count, loff_t *)
{
	auto *event = (perf_event *)filp->private_data;
	if (perf_event_state_hint(event) == PERF_EVENT_STATE_ERROR)
		return 0;

	u64 fmt = event->attr.read_format;
	perf_event_context *ctx = event->ctx;
	mutex_lock(&ctx->mutex);
	perf_event *leader = event->group_leader;
	size_t size = (size_t)perf_read_size(fmt, (fmt & PERF_FORMAT_GROUP) ? perf_event_nr_siblings_snapshot(leader) : 0);
	if (count < size) {
		mutex_unlock(&ctx->mutex);
		return -ENOSPC;
	}
	auto *values = (u64 *)kmalloc(size, GFP_KERNEL);
	if (!values) {
		mutex_unlock(&ctx->mutex);
		return -ENOMEM;
	}
	size_t n = 0;
	u64 enabled, running;
	if (fmt & PERF_FORMAT_GROUP) {
		u64 v = perf_event_count_with_children(leader, &enabled, &running);
		values[n++] = (u64)perf_event_nr_siblings_snapshot(leader) + 1;
		if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
			values[n++] = enabled;
		if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
			values[n++] = running;
		values[n++] = v;
		if (fmt & PERF_FORMAT_ID)
			values[n++] = leader->id;
		perf_event *sub;
		list_for_each_entry(sub, &leader->sibling_list, group_entry) {
			values[n++] = perf_event_count_with_children(sub, &enabled, &running);
			if (fmt & PERF_FORMAT_ID)
				values[n++] = sub->id;
		}
	} else {
		values[n++] = perf_event_count_with_children(event, &enabled, &running);
		if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
			values[n++] = enabled;
		if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
			values[n++] = running;
		if (fmt & PERF_FORMAT_ID)
			values[n++] = event->id;
	}
	mutex_unlock(&ctx->mutex);
	perf_event_update_userpage(event);
	ssize_t ret = copy_to_user(buf, values, n * sizeof(u64)) ? -EFAULT : (ssize_t)(n * sizeof(u64));
	kfree(values);
	return ret;
}

static unsigned int perf_poll(file *filp, poll_table *wait)
{
	auto *event = (perf_event *)filp->private_data;
	unsigned int events = POLL_HUP;
	rcu_read_lock();
	perf_mmap_data *data = perf_event_data_rcu(event);
	if (data)
		events = (unsigned int)atomic_xchg(&data->poll, 0);
	rcu_read_unlock();
	poll_wait(filp, &event->waitq, wait);
	return events;
}

static int perf_fasync(int fd, file *filp, int on)
{
	auto *event = (perf_event *)filp->private_data;
	int ret = fasync_helper(fd, filp, on, &event->fasync);
	return ret < 0 ? ret : 0;
}

static void perf_event_reset(perf_event *event)
{
	(void)perf_event_read(event);
	atomic64_set(&event->count, 0);
	perf_event_update_userpage(event);
}

// func on the event and each of its inherited copies.
static void perf_event_for_each_child(perf_event *event, void (*func)(perf_event *))
{
	mutex_lock(&event->child_mutex);
	func(event);
	perf_event *child;
	list_for_each_entry(child, &event->child_list, child_entry)
		func(child);
	mutex_unlock(&event->child_mutex);
}

static void perf_event_for_each(perf_event *event, void (*func)(perf_event *))
{
	perf_event_context *ctx = event->ctx;
	mutex_lock(&ctx->mutex);
	perf_event *leader = event->group_leader;
	perf_event_for_each_child(leader, func);
	perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry)
		perf_event_for_each_child(sub, func);
	mutex_unlock(&ctx->mutex);
}

static int perf_event_period(perf_event *event, u64 *arg)
{
	u64 value;
	if (!event->attr.sample_period)
		return -EINVAL;
	if (copy_from_user(&value, arg, sizeof(value)))
		return -EFAULT;
	if (!value)
		return -EINVAL;
	perf_event_context *ctx = event->ctx;
	int ret = 0;
	spin_lock_irq(&ctx->lock);
	if (perf_attr_flag(&event->attr, PERF_ATTR_FREQ)) {
		if (value > (u64)sysctl_perf_event_sample_rate)
			ret = -EINVAL;
		else
			event->attr.sample_period = value;
	} else {
		event->attr.sample_period = value;
		event->hw.sample_period = value;
	}
	spin_unlock_irq(&ctx->lock);
	return ret;
}

static int perf_event_set_output(perf_event *event, int output_fd)
{
	perf_event *output_event = nullptr;
	file *output_file = nullptr;
	if (output_fd) {
		output_file = fget((unsigned int)output_fd);
		if (!output_file)
			return -EBADF;
		output_event = perf_file_event(output_file);
		if (!output_event || perf_event_output_snapshot(output_event) || output_event == event) {
			fput(output_file);
			return -EINVAL;
		}
	}
	mutex_lock(&event->mmap_mutex);
	if (atomic_read(&event->mmap_count)) {
		mutex_unlock(&event->mmap_mutex);
		if (output_file)
			fput(output_file);
		return -EINVAL;
	}
	perf_event *old = event->output;
	WRITE_ONCE(event->output, output_event);
	mutex_unlock(&event->mmap_mutex);
	if (old) {
		// Writers in NMI context may still follow the old pointer.
		synchronize_sched();
		fput(old->filp);
	}
	return 0;
}

static long perf_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	auto *event = (perf_event *)filp->private_data;
	void (*func)(perf_event *);
	switch (cmd) {
	case PERF_EVENT_IOC_ENABLE:
		func = perf_event_enable;
		break;
	case PERF_EVENT_IOC_DISABLE:
		func = perf_event_disable;
		break;
	case PERF_EVENT_IOC_RESET:
		func = perf_event_reset;
		break;
	case PERF_EVENT_IOC_REFRESH:
		if (perf_attr_flag(&event->attr, PERF_ATTR_INHERIT))
			return -EINVAL;
		atomic_add((int)arg, &event->event_limit);
		perf_event_enable(event);
		return 0;
	case PERF_EVENT_IOC_PERIOD:
		return perf_event_period(event, (u64 *)arg);
	case PERF_EVENT_IOC_SET_OUTPUT:
		return perf_event_set_output(event, (int)arg);
	default:
		return -ENOTTY;
	}
	if (arg & PERF_IOC_FLAG_GROUP)
		perf_event_for_each(event, func);
	else
		perf_event_for_each_child(event, func);
	return 0;
}

const file_operations perf_fops = {
	.owner = nullptr,
	.llseek = nullptr,
	.read = perf_read,
	.write = nullptr,
	.aio_read = nullptr,
	.aio_write = nullptr,
	.readdir = nullptr,
	.poll = perf_poll,
	.ioctl = nullptr,
	.unlocked_ioctl = perf_ioctl,
	.compat_ioctl = perf_ioctl,
	.mmap = perf_mmap,
	.open = nullptr,
	.flush = nullptr,
	.release = perf_release,
	.fsync = nullptr,
	.aio_fsync = nullptr,
	.fasync = perf_fasync,
};

// --- the owner's switches ------------------------------------------------------

static int perf_event_task_switch(void (*func)(perf_event *))
{
	mutex_lock(&current->perf_event_mutex);
	perf_event *event;
	list_for_each_entry(event, &current->perf_event_list, owner_entry)
		perf_event_for_each_child(event, func);
	mutex_unlock(&current->perf_event_mutex);
	return 0;
}

extern "C" int perf_event_task_enable(void) { return perf_event_task_switch(perf_event_enable); }
extern "C" int perf_event_task_disable(void) { return perf_event_task_switch(perf_event_disable); }

// --- fork and exit ------------------------------------------------------------

static perf_event *inherit_event(perf_event *parent_event, task_struct *, perf_event_context *,
				 task_struct *child, perf_event *group_leader, perf_event_context *child_ctx)
{
	// Copies are always made from the top-level event.
	if (parent_event->parent)
		parent_event = parent_event->parent;
	perf_event *child_event =
		perf_event_alloc(&parent_event->attr, parent_event->cpu, child_ctx, group_leader, parent_event);
	if (IS_ERR(child_event))
		return child_event;
	get_ctx(child_ctx);

	perf_event_state_unshared(child_event) = perf_event_state_hint(parent_event) >= PERF_EVENT_STATE_INACTIVE
							 ? PERF_EVENT_STATE_INACTIVE
							 : PERF_EVENT_STATE_OFF;
	if (perf_attr_flag(&parent_event->attr, PERF_ATTR_FREQ))
		child_event->hw.sample_period = parent_event->hw.sample_period;
	// Linked directly: the child is not running yet.
	spin_lock_irq(&child_ctx->lock);
	add_event_to_ctx(child_event, child_ctx);
	spin_unlock_irq(&child_ctx->lock);

	get_file(parent_event->filp);
	mutex_lock(&parent_event->child_mutex);
	list_add_tail(&child_event->child_entry, &parent_event->child_list);
	mutex_unlock(&parent_event->child_mutex);
	(void)child;
	return child_event;
}

// A full copy of parent_ctx is a clone of what parent_ctx is a clone of,
// or of parent_ctx itself, at that context's generation.
static void perf_mark_clone(perf_event_context *child_ctx, perf_event_context *parent_ctx)
	__requires(parent_ctx->mutex)
{
	spin_lock_irq(&parent_ctx->lock);
	perf_event_context *origin = parent_ctx->parent_ctx;
	u64 gen = parent_ctx->parent_gen;
	if (!origin) {
		origin = parent_ctx;
		gen = parent_ctx->generation;
	}
	get_ctx(origin);
	spin_unlock_irq(&parent_ctx->lock);

	spin_lock_irq(&child_ctx->lock);
	child_ctx->parent_ctx = origin;
	child_ctx->parent_gen = gen;
	spin_unlock_irq(&child_ctx->lock);
}

extern "C" int perf_event_init_task(task_struct *child)
{
	child->perf_event_ctxp = nullptr;
	mutex_init(&child->perf_event_mutex);
	INIT_LIST_HEAD(&child->perf_event_list);

	if (likely(!READ_ONCE(current->perf_event_ctxp)))
		return 0;
	// Pinned, the parent's context is not swapped to a sibling while it
	// is copied.
	perf_event_context *parent_ctx = perf_pin_task_context(current);
	if (!parent_ctx)
		return 0;
	if (!perf_ctx_nr_events_snapshot(parent_ctx)) {
		perf_unpin_context(parent_ctx);
		return 0;
	}

	auto *child_ctx = (perf_event_context *)kzalloc(sizeof(perf_event_context), GFP_KERNEL);
	if (!child_ctx) {
		perf_unpin_context(parent_ctx);
		return -ENOMEM;
	}
	__perf_event_init_context(child_ctx, child);
	get_task_struct(child);
	child->perf_event_ctxp = child_ctx;

	int ret = 0;
	bool inherited_all = true;
	mutex_lock(&parent_ctx->mutex);
	perf_event *first = perf_group_walk_first(parent_ctx);
	for (perf_event *event = first; event; event = perf_group_walk_next(parent_ctx, first, event)) {
		if (!perf_attr_flag(&event->attr, PERF_ATTR_INHERIT)) {
			inherited_all = false;
			continue;
		}
		perf_event *leader = inherit_event(event, current, parent_ctx, child, nullptr, child_ctx);
		if (IS_ERR(leader)) {
			ret = (int)PTR_ERR(leader);
			break;
		}
		perf_event *sub;
		list_for_each_entry(sub, &event->sibling_list, group_entry) {
			perf_event *copy = inherit_event(sub, current, parent_ctx, child, leader, child_ctx);
			if (IS_ERR(copy)) {
				ret = (int)PTR_ERR(copy);
				break;
			}
		}
		if (ret)
			break;
	}
	if (!ret && inherited_all)
		perf_mark_clone(child_ctx, parent_ctx);
	mutex_unlock(&parent_ctx->mutex);
	perf_unpin_context(parent_ctx);
	return ret;
}

// Folds an inherited copy back into its top-level event and frees it.
static void sync_child_event(perf_event *child_event, task_struct *child)
{
	perf_event *parent_event = child_event->parent;
	if (perf_attr_flag(&child_event->attr, PERF_ATTR_INHERIT_STAT))
		perf_event_read_event(child_event, child);
	u64 child_val = (u64)atomic64_read(&child_event->count);
	atomic64_add((long)child_val, &parent_event->count);
	atomic64_add((long)perf_event_enabled_snapshot(child_event), &parent_event->child_total_time_enabled);
	atomic64_add((long)perf_event_running_snapshot(child_event), &parent_event->child_total_time_running);

	mutex_lock(&parent_event->child_mutex);
	list_del_init(&child_event->child_entry);
	mutex_unlock(&parent_event->child_mutex);
	fput(parent_event->filp);
}

static void __perf_event_exit_task(perf_event *child_event, perf_event_context *child_ctx, task_struct *child)
{
	unsigned long flags;
	spin_lock_irqsave(&child_ctx->lock, flags);
	update_event_times(child_event, child_ctx);
	list_del_event(child_event, child_ctx);
	spin_unlock_irqrestore(&child_ctx->lock, flags);
	if (child_event->parent) {
		sync_child_event(child_event, child);
		free_event(child_event);
	}
}

static void perf_event_teardown_ctx(perf_event_context *ctx, task_struct *task)
{
	mutex_lock(&ctx->mutex);
	while (perf_event *event = perf_group_walk_first(ctx)) {
		perf_event *sub, *tmp;
		list_for_each_entry_safe(sub, tmp, &event->sibling_list, group_entry)
			__perf_event_exit_task(sub, ctx, task);
		__perf_event_exit_task(event, ctx, task);
	}
	mutex_unlock(&ctx->mutex);
}

extern "C" void perf_event_exit_task(task_struct *child)
{
	// An open publishing a fresh context for this task does so under the
	// mutex, and only while the task is not yet exiting.
	mutex_lock(&child->perf_event_mutex);
	if (likely(!READ_ONCE(child->perf_event_ctxp))) {
		mutex_unlock(&child->perf_event_mutex);
		perf_event_task_output(nullptr, child, 0);
		return;
	}
	// With interrupts off the child (current) is not switched, so its
	// context is not swapped away before it is uncloned below.
	unsigned long flags;
	local_irq_save(flags);
	perf_event_context *ctx = child->perf_event_ctxp;
	perf_cpu_context *cpuctx = this_cpu_context();
	if (cpuctx->task_ctx == ctx) {
		__perf_event_sched_out(ctx, cpuctx);
		cpuctx->task_ctx = nullptr;
	}
	spin_lock(&ctx->lock);
	WRITE_ONCE(child->perf_event_ctxp, nullptr);
	unclone_ctx(ctx);
	update_context_time(ctx);
	spin_unlock(&ctx->lock);
	local_irq_restore(flags);
	mutex_unlock(&child->perf_event_mutex);

	perf_event_task_output(ctx, child, 0);
	perf_event_teardown_ctx(ctx, child);
	put_ctx(ctx);
}

// A fork that failed: the copies go without being folded back.
extern "C" void perf_event_free_task(task_struct *task)
{
	perf_event_context *ctx = task->perf_event_ctxp;
	if (!ctx)
		return;
	task->perf_event_ctxp = nullptr;
	mutex_lock(&ctx->mutex);
	while (!list_empty(&ctx->event_list)) {
		perf_event *event = list_first_entry(&ctx->event_list, perf_event, event_entry);
		perf_event *parent = event->parent;
		// The parent's readers still reach the copy through its child list.
		spin_lock_irq(&ctx->lock);
		list_del_event(event, ctx);
		spin_unlock_irq(&ctx->lock);
		if (parent) {
			mutex_lock(&parent->child_mutex);
			list_del_init(&event->child_entry);
			mutex_unlock(&parent->child_mutex);
			fput(parent->filp);
		}
		free_event(event);
	}
	mutex_unlock(&ctx->mutex);
	put_ctx(ctx);
}

extern "C" void perf_event_fork(task_struct *task) { perf_event_task_output(nullptr, task, 1); }

// --- sysfs: the per-CPU reserve and overcommit -------------------------------

static ssize_t perf_show_reserve_percpu(sysdev_class *, char *buf) { return sprintf(buf, "%d\n", perf_reserved_percpu); }

static ssize_t perf_set_reserve_percpu(sysdev_class *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 10, &val))
		return -EINVAL;
	if (val > (unsigned long)perf_max_events)
		return -EINVAL;
	spin_lock(&perf_resource_lock);
	perf_reserved_percpu = (int)val;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		perf_cpu_context *cpuctx = &per_cpu(perf_cpu_context, cpu);
		spin_lock_irq(&cpuctx->ctx.lock);
		int mpt = perf_max_events - cpuctx->ctx.nr_events;
		int rest = perf_max_events - perf_reserved_percpu;
		cpuctx->max_pertask = mpt < rest ? mpt : rest;
		spin_unlock_irq(&cpuctx->ctx.lock);
	}
	spin_unlock(&perf_resource_lock);
	return (ssize_t)count;
}

static ssize_t perf_show_overcommit(sysdev_class *, char *buf) { return sprintf(buf, "%d\n", perf_overcommit); }

static ssize_t perf_set_overcommit(sysdev_class *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 10, &val))
		return -EINVAL;
	if (val > 1)
		return -EINVAL;
	spin_lock(&perf_resource_lock);
	perf_overcommit = (int)val;
	spin_unlock(&perf_resource_lock);
	return (ssize_t)count;
}

static SYSDEV_CLASS_ATTR(reserve_percpu, 0644, perf_show_reserve_percpu, perf_set_reserve_percpu);
static SYSDEV_CLASS_ATTR(overcommit, 0644, perf_show_overcommit, perf_set_overcommit);

static attribute *perfclass_attrs[] = {&attr_reserve_percpu.attr, &attr_overcommit.attr, nullptr};
static const attribute_group perfclass_attr_group = {.name = "perf_events", .is_visible = nullptr,
						     .attrs = perfclass_attrs};

static int __init perf_event_sysfs_init(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		perf_cpu_context *cpuctx = &per_cpu(perf_cpu_context, cpu);
		__perf_event_init_context(&cpuctx->ctx, nullptr);
		cpuctx->max_pertask = perf_max_events - perf_reserved_percpu;
	}
	perf_event_cpu_notifier_init();
	return sysfs_create_group(&cpu_sysdev_class.kset.kobj, &perfclass_attr_group);
}
device_initcall(perf_event_sysfs_init);
