// The event buffer: the words of the event stream, filled by the
// conversion workers and emptied by the daemon through "buffer", which
// also sets the profiler up on open and shuts it down on close.
#include "drivers/oprofile/oprof.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

unsigned long *event_buffer;
unsigned long buffer_pos;
DEFINE_MUTEX(buffer_mutex);

namespace {

DECLARE_WAIT_QUEUE_HEAD(buffer_wait);
unsigned long buffer_size;
unsigned long buffer_watershed;
unsigned long buffer_opened;
int buffer_ready;
void *dcookie_user;

int event_buffer_open(inode *, file *)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (test_and_set_bit(0, &buffer_opened))
		return -EBUSY;
	int err = -EINVAL;
	// Cookies in the stream stay resolvable while the reader has it open.
	dcookie_user = dcookie_register();
	if (!dcookie_user)
		goto fail;
	err = oprofile_setup();
	if (err)
		goto fail;
	return 0;
fail:
	if (dcookie_user)
		dcookie_unregister(dcookie_user);
	dcookie_user = nullptr;
	clear_bit(0, &buffer_opened);
	return err;
}

int event_buffer_release(inode *, file *)
{
	oprofile_stop();
	oprofile_shutdown();
	dcookie_unregister(dcookie_user);
	dcookie_user = nullptr;
	buffer_pos = 0;
	WRITE_ONCE(buffer_ready, 0);
	clear_bit(0, &buffer_opened);
	return 0;
}

ssize_t event_buffer_read(file *, char *buf, size_t count, loff_t *offset)
{
	size_t const max = buffer_size * sizeof(unsigned long);
	// The daemon always asks for the whole buffer.
	if (count != max || *offset)
		return -EINVAL;
	int err = wait_event_interruptible(buffer_wait, READ_ONCE(buffer_ready));
	if (err)
		return -EINTR;
	if (!READ_ONCE(buffer_ready))
		return -EAGAIN;
	mutex_lock(&buffer_mutex);
	ssize_t retval;
	if (!event_buffer) {
		retval = -EINTR;
		goto out;
	}
	WRITE_ONCE(buffer_ready, 0);
	retval = -EFAULT;
	count = buffer_pos * sizeof(unsigned long);
	if (copy_to_user(buf, event_buffer, count))
		goto out;
	retval = (ssize_t)count;
	buffer_pos = 0;
out:
	mutex_unlock(&buffer_mutex);
	return retval;
}

}  // namespace

const file_operations event_buffer_fops = {
	.llseek = no_llseek,
	.read = event_buffer_read,
	.open = event_buffer_open,
	.release = event_buffer_release,
};

extern "C" void wake_up_buffer_waiter(void)
{
	mutex_lock(&buffer_mutex);
	WRITE_ONCE(buffer_ready, 1);
	wake_up(&buffer_wait);
	mutex_unlock(&buffer_mutex);
}

// Context: buffer_mutex held.
extern "C" void add_event_entry(unsigned long value)
{
	if (!event_buffer) {
		WARN_ON_ONCE_AT(1, "drivers/oprofile/event_buffer.cc", __LINE__);
		return;
	}
	if (buffer_pos == buffer_size) {
		atomic_inc(&oprofile_stats.event_lost_overflow);
		return;
	}
	event_buffer[buffer_pos] = value;
	if (++buffer_pos == buffer_size - buffer_watershed) {
		WRITE_ONCE(buffer_ready, 1);
		wake_up(&buffer_wait);
	}
}

// For back ends with a sample ring of their own: words start..stop-1 of
// a circular array of max words go into the stream as they are.
extern "C" void oprofile_put_buff(unsigned long *buf, unsigned int start, unsigned int stop,
				  unsigned int max)
{
	mutex_lock(&buffer_mutex);
	for (unsigned int i = start; i != stop; i = (i + 1) % max)
		add_event_entry(buf[i]);
	mutex_unlock(&buffer_mutex);
}
EXPORT_SYMBOL_GPL(oprofile_put_buff);

extern "C" int alloc_event_buffer(void)
{
	unsigned long flags;
	spin_lock_irqsave(&oprofilefs_lock, flags);
	buffer_size = oprofile_buffer_size;
	buffer_watershed = oprofile_buffer_watershed;
	spin_unlock_irqrestore(&oprofilefs_lock, flags);
	if (buffer_watershed >= buffer_size)
		return -EINVAL;
	buffer_pos = 0;
	event_buffer = (unsigned long *)vmalloc(sizeof(unsigned long) * buffer_size);
	if (!event_buffer)
		return -ENOMEM;
	return 0;
}

extern "C" void free_event_buffer(void)
{
	mutex_lock(&buffer_mutex);
	vfree(event_buffer);
	buffer_pos = 0;
	event_buffer = nullptr;
	mutex_unlock(&buffer_mutex);
}
