// The profiler's control: set-up when "buffer" is opened, start and stop
// through "enable", shut-down on the last close; and the choice of the
// sample source at boot.
#define MODULE_PARAM_PREFIX "oprofile."
#include "drivers/oprofile/cpu_buffer.h"
#include "drivers/oprofile/oprof.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"

// Filled by oprofile_init from the architecture's source or from the timer. A back end may leave
// callbacks null, so a pointer is tested before it is called.
oprofile_operations oprofile_ops;
unsigned long oprofile_started;

extern "C" {
extern void (*op_backtrace_fn)(regs_frame *regs, unsigned int depth);
}

namespace {

// Serialises set-up, start, stop, shut-down and the settings that are refused while running.
// buffer_mutex is taken inside it, by wake_up_buffer_waiter and free_event_buffer, so code that
// holds buffer_mutex must not call these functions.
DEFINE_MUTEX(start_mutex);
unsigned long is_setup;
unsigned long trace_thru_syscall;
// Forces the timer source even where counters exist.
int timer = 0;

}  // namespace

// Looked at once, in oprofile_init: a later write to the parameter does not switch the source.
module_param_named(timer, timer, int, 0644);

// Each failure label undoes the steps that had succeeded, in reverse order. is_setup is not tested
// here; the single-open bit in event_buffer_open keeps a second set-up out.
extern "C" int oprofile_setup(void)
{
	mutex_lock(&start_mutex);
	int err = alloc_cpu_buffers();
	if (err)
		goto out;
	err = alloc_event_buffer();
	if (err)
		goto out1;
	if (oprofile_ops.setup) {
		err = oprofile_ops.setup();
		if (err)
			goto out2;
	}
	if (oprofile_ops.sync_start) {
		int sync_ret = oprofile_ops.sync_start();
		// 0 means the back end does all the syncing, 1 that the generic sync_start must run too;
		// any other value is passed on as the error.
		switch (sync_ret) {
		case 0:
			goto post_sync;
		case 1:
			break;
		default:
			err = sync_ret;
			goto out3;
		}
	}
	err = sync_start();
	if (err)
		goto out3;
post_sync:
	is_setup = 1;
	mutex_unlock(&start_mutex);
	return 0;
out3:
	if (oprofile_ops.shutdown)
		oprofile_ops.shutdown();
out2:
	free_event_buffer();
out1:
	free_cpu_buffers();
out:
	mutex_unlock(&start_mutex);
	return err;
}

extern "C" int oprofile_start(void)
{
	int err = -EINVAL;
	mutex_lock(&start_mutex);
	if (!is_setup)
		goto out;
	err = 0;
	if (oprofile_started)
		goto out;
	// Cleared before the source starts, so its first samples count. Starting a running profiler
	// returns 0 above and keeps the counts.
	oprofile_reset_stats();
	if (oprofile_ops.start) {
		err = oprofile_ops.start();
		if (err)
			goto out;
	}
	oprofile_started = 1;
out:
	mutex_unlock(&start_mutex);
	return err;
}

extern "C" void oprofile_stop(void)
{
	mutex_lock(&start_mutex);
	if (oprofile_started) {
		if (oprofile_ops.stop)
			oprofile_ops.stop();
		oprofile_started = 0;
		// The reader takes what is left.
		wake_up_buffer_waiter();
	}
	mutex_unlock(&start_mutex);
}

extern "C" void oprofile_shutdown(void)
{
	mutex_lock(&start_mutex);
	if (!is_setup) {
		mutex_unlock(&start_mutex);
		return;
	}
	// Matches the answers of sync_start: only 1 asks for the generic stop too. Syncing and the
	// back end are stopped before the buffers are freed.
	if (oprofile_ops.sync_stop) {
		if (oprofile_ops.sync_stop() == 1)
			sync_stop();
	} else {
		sync_stop();
	}
	if (oprofile_ops.shutdown)
		oprofile_ops.shutdown();
	is_setup = 0;
	free_event_buffer();
	free_cpu_buffers();
	mutex_unlock(&start_mutex);
}

extern "C" int oprofile_set_backtrace(unsigned long depth)
{
	int err = 0;
	mutex_lock(&start_mutex);
	if (oprofile_started)
		err = -EBUSY;
	else if (!oprofile_ops.backtrace)
		err = -EINVAL;
	else
		oprofile_backtrace_depth = depth;
	mutex_unlock(&start_mutex);
	return err;
}

extern "C" int oprofile_set_trace_thru_syscall(unsigned long val)
{
	int err = 0;
	mutex_lock(&start_mutex);
	if (oprofile_started)
		err = -EBUSY;
	else
		trace_thru_syscall = val;
	mutex_unlock(&start_mutex);
	return err;
}

extern "C" unsigned long oprofile_get_trace_thru_syscall(void) { return trace_thru_syscall; }

extern "C" int __init oprofile_init(void)
{
	int err = oprofile_arch_init(&oprofile_ops);
	// Only a negative result counts as failure here.
	if (err < 0 || timer) {
		printk(KERN_INFO "oprofile: using timer interrupt.\n");
		err = oprofile_timer_init(&oprofile_ops);
		if (err)
			return err;
	}
	op_backtrace_fn = oprofile_ops.backtrace;
	err = oprofilefs_register();
	if (err)
		oprofile_arch_exit();
	return err;
}
device_initcall(oprofile_init);
