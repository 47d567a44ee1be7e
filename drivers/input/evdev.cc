// The event device interface: each input device gets a node "event%d"
// (char major 13, minors 64..95) whose reads return whole event records
// and whose ioctls describe the device and its state.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/input.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

// Fans input events out to open files. The event hook stamps each event and puts it in the
// grabbing client's ring or, with no grab, in the ring of each client; read takes records out,
// while write and the repeat ioctl inject events through the same handle. One evdev per input
// device is shared by its files and found through evdev_table. Locks nest evdev_table_mutex, the
// evdev's mutex, client_lock, buffer_lock. The record is freed by the disconnection or, if files
// are still open then, by the last release.
#define EVDEV_MINOR_BASE 64
#define EVDEV_MINORS 32
// Must stay a power of two for the index masks. One slot stays free to tell full from empty, so a
// ring holds at most 63 records.
#define EVDEV_BUFFER_SIZE 64
#define INPUT_MAJOR 13

struct evdev_client;

struct evdev {
	int exist;
	// Files open on the device; the first opens the input device, and the last closes it unless a
	// disconnection already has.
	int open __guarded_by(mutex);
	int minor;
	char name[16];		/* "event%d": the handle's name in the device list */
	input_handle handle;
	wait_queue_head_t wait;
	// The one client that gets events, or null for all of them. The event hook reads it under
	// client_lock, so EVIOCGRAB takes that lock as well to change it.
	evdev_client *grab;	/* under mutex */
	list_head client_list __guarded_by(client_lock);
	spinlock_t client_lock;
	struct mutex mutex;
	// Null when the node could not be created; the disconnection then has none to destroy.
	device *dev;
};

// One per open file, so each reader has its own position. It is allocated zeroed: head equal to
// tail means empty.
struct evdev_client {
	struct input_event buffer[EVDEV_BUFFER_SIZE] __guarded_by(buffer_lock);
	int head __guarded_by(buffer_lock);
	int tail __guarded_by(buffer_lock);
	spinlock_t buffer_lock;
	fasync_struct *fasync;
	struct evdev *evdev;
	list_head node;
};

// Whether events wait, for the read's wait and poll: the read takes them
// under buffer_lock and goes back to waiting when they are gone.
static bool evdev_client_has_events(const evdev_client *client) __no_lock_analysis
{
	return READ_ONCE(client->head) != READ_ONCE(client->tail);
}

static evdev *evdev_table[EVDEV_MINORS];	/* under evdev_table_mutex */
static DEFINE_MUTEX(evdev_table_mutex);

static void evdev_pass_event(evdev_client *client, const struct input_event *event)
{
	// The plain lock is enough because evdev_event calls with interrupts already off under
	// client_lock; evdev_fetch has to turn them off itself.
	spin_lock(&client->buffer_lock);
	// With head at 63 and tail at 0, the store fills slot 63 and head wraps to 0, which meets
	// tail; tail then moves to 1 and the record in slot 0 is lost.
	client->buffer[client->head++] = *event;
	client->head &= EVDEV_BUFFER_SIZE - 1;
	// A full ring drops its oldest record rather than reading as empty.
	if (client->head == client->tail)
		client->tail = (client->tail + 1) & (EVDEV_BUFFER_SIZE - 1);
	spin_unlock(&client->buffer_lock);
	kill_fasync(&client->fasync, SIGIO, POLL_IN);
}

static void evdev_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	evdev *ev = (evdev *)handle->private_data;
	timeval tv;
	do_gettimeofday(&tv);
	// Stamped once, before the fan-out, so all clients see the same time for the same event.
	struct input_event event = {tv.tv_sec, tv.tv_usec, (unsigned short)type, (unsigned short)code, value};
	unsigned long flags;
	spin_lock_irqsave(&ev->client_lock, flags);
	// Read under client_lock, which also keeps the chosen client from being unlinked and freed
	// while its ring is written.
	evdev_client *client = ev->grab;
	if (client) {
		evdev_pass_event(client, &event);
	} else {
		list_for_each_entry(client, &ev->client_list, node)
			evdev_pass_event(client, &event);
	}
	spin_unlock_irqrestore(&ev->client_lock, flags);
	wake_up_interruptible(&ev->wait);
}

static void evdev_free(evdev *ev)
{
	kfree(ev);
}

static int evdev_open(inode *inode, file *filp)
{
	int i = (int)iminor(inode) - EVDEV_MINOR_BASE;
	if (i < 0 || i >= EVDEV_MINORS)
		return -ENODEV;
	// Held to the end, so a disconnection cannot free the record between the lookup and the open
	// being counted.
	mutex_lock(&evdev_table_mutex);
	evdev *ev = evdev_table[i];
	if (!ev || !ev->exist) {
		mutex_unlock(&evdev_table_mutex);
		return -ENODEV;
	}
	mutex_lock(&ev->mutex);
	evdev_client *client = (evdev_client *)kzalloc(sizeof(*client), GFP_KERNEL);
	int err = client ? 0 : -ENOMEM;
	// The count is not touched when the allocation failed. Only the first open starts the device,
	// and if that fails the count goes back to 0 so that the next open tries again.
	if (!err && !ev->open++) {
		err = input_open_device(&ev->handle);
		if (err)
			ev->open--;
	}
	if (err) {
		kfree(client);
	} else {
		spin_lock_init(&client->buffer_lock);
		client->evdev = ev;
		unsigned long flags;
		spin_lock_irqsave(&ev->client_lock, flags);
		// From here on events reach the ring, so its lock has to be initialised before.
		list_add_tail(&client->node, &ev->client_list);
		spin_unlock_irqrestore(&ev->client_lock, flags);
		filp->private_data = client;
	}
	mutex_unlock(&ev->mutex);
	mutex_unlock(&evdev_table_mutex);
	return err;
}

static int evdev_release(inode *, file *filp)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	evdev *ev = client->evdev;
	// Keeps a disconnection out for the whole release, so the two cannot both decide to free the
	// record.
	mutex_lock(&evdev_table_mutex);
	mutex_lock(&ev->mutex);
	unsigned long flags;
	spin_lock_irqsave(&ev->client_lock, flags);
	if (ev->grab == client) {
		ev->grab = nullptr;
		// The spinlock is dropped around the call into the input core. The grab is already
		// cleared, and the client stays on the list until the lock is taken again.
		spin_unlock_irqrestore(&ev->client_lock, flags);
		input_release_device(&ev->handle);
		spin_lock_irqsave(&ev->client_lock, flags);
	}
	list_del(&client->node);
	spin_unlock_irqrestore(&ev->client_lock, flags);
	bool last = !--ev->open;
	// After a disconnection the device has been closed there, and the last file only has the
	// record left to free.
	if (last && ev->exist)
		input_close_device(&ev->handle);
	bool gone = last && !ev->exist;
	// Unlocked before the free, since the mutex is part of the record.
	mutex_unlock(&ev->mutex);
	if (gone)
		evdev_free(ev);
	mutex_unlock(&evdev_table_mutex);
	kfree(client);
	return 0;
}

// Takes the oldest record, or returns false when there is none. Testing and taking under one lock
// keeps two readers of a file from getting the same record.
static bool evdev_fetch(evdev_client *client, struct input_event *event)
{
	unsigned long flags;
	spin_lock_irqsave(&client->buffer_lock, flags);
	bool have = client->head != client->tail;
	if (have) {
		*event = client->buffer[client->tail++];
		client->tail &= EVDEV_BUFFER_SIZE - 1;
	}
	spin_unlock_irqrestore(&client->buffer_lock, flags);
	return have;
}

static ssize_t evdev_read(file *filp, char *buffer, size_t count, loff_t *)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	evdev *ev = client->evdev;
	// The record size is asked for at run time, and whole records only are returned: with a size
	// of 24, a count of 100 gives at most 4 records, 96 bytes.
	size_t size = input_event_size();
	if (count < size)
		return -EINVAL;
	if (!evdev_client_has_events(client) && ev->exist && (file_flags_hint(filp) & O_NONBLOCK))
		return -EAGAIN;
	int err = wait_event_interruptible(ev->wait, evdev_client_has_events(client) || !ev->exist);
	if (err)
		return err;
	// Tested after the wait, because a disconnection ends the wait too; events still queued are
	// not delivered then.
	if (!ev->exist)
		return -ENODEV;
	size_t done = 0;
	struct input_event event;
	while (done + size <= count && evdev_fetch(client, &event)) {
		if (input_event_to_user(buffer + done, &event))
			return -EFAULT;
		done += size;
	}
	return (ssize_t)done;
}

static ssize_t evdev_write(file *filp, const char *buffer, size_t count, loff_t *)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	evdev *ev = client->evdev;
	if (!ev->exist)
		return -ENODEV;
	size_t done = 0, size = input_event_size();
	// A trailing part of a record is ignored, and a count below one record returns 0.
	while (done + size <= count) {
		struct input_event event;
		if (input_event_from_user(buffer + done, &event))
			return -EFAULT;
		// Only type, code and value are used; the time in the caller's record is not passed on.
		input_inject_event(&ev->handle, event.type, event.code, event.value);
		done += size;
	}
	return (ssize_t)done;
}

static unsigned int evdev_poll(file *filp, poll_table *wait)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	evdev *ev = client->evdev;
	poll_wait(filp, &ev->wait, wait);
	// Writing never waits, so a present device is always writable. Queued input is reported in
	// addition, even after a disconnection.
	unsigned int mask = ev->exist ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
	if (evdev_client_has_events(client))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

// Each close of a descriptor: the file's force-feedback effects go.
static int evdev_flush(file *filp, void *)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	evdev *ev = client->evdev;
	if (mutex_lock_interruptible(&ev->mutex))
		return -EINTR;
	// filp names the owner, so that only the effects uploaded through this file are affected.
	int ret = ev->exist ? input_flush_device(&ev->handle, filp) : -ENODEV;
	mutex_unlock(&ev->mutex);
	return ret;
}

static int evdev_fasync(int fd, file *filp, int on)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	int ret = fasync_helper(fd, filp, on, &client->fasync);
	return ret < 0 ? ret : 0;
}

// Copies a bit map of maxbit bits, at most len bytes; returns the bytes copied.
static long bits_to_user(const u64 *bits, unsigned maxbit, unsigned len, void *p)
{
	// maxbit is the highest bit number, not a count, and the size is rounded up to whole 64-bit
	// words: 31 gives 8 bytes, 64 gives 16.
	unsigned size = (maxbit / 64 + 1) * 8;
	if (len > size)
		len = size;
	return copy_to_user(p, bits, len) ? -EFAULT : (long)len;
}

// Copies the string with its terminator if there is room and returns the bytes copied; "abc" with
// a len of 2 gives "ab" without a terminator and returns 2. A missing string is -ENOENT.
static long str_to_user(const char *str, unsigned len, void *p)
{
	if (!str)
		return -ENOENT;
	unsigned n = (unsigned)strlen(str) + 1;
	if (len > n)
		len = n;
	return copy_to_user(p, str, len) ? -EFAULT : (long)len;
}

// Uploads an effect; the slot chosen is written back to the caller's
// record even when the driver refused it.
static long evdev_upload_effect(input_dev *dev, file *filp, unsigned size, void *p)
{
	ff_effect effect;
	int err = input_ff_effect_from_user((const char *)p, size, &effect);
	if (err)
		return err;
	err = input_ff_upload(dev, &effect, filp);
	// Only the id is written back, not the whole effect. A bad address here takes precedence over
	// the driver's own error.
	if (copy_to_user((char *)p + __builtin_offsetof(ff_effect, id), &effect.id, sizeof(effect.id)))
		return -EFAULT;
	return err;
}

// Runs with the evdev's mutex held and the device present, which evdev_ioctl sees to. Fixed
// commands are matched whole; those whose size varies with the caller are taken apart after the
// switch.
static long evdev_ioctl_locked(evdev *ev, evdev_client *client, file *filp, unsigned cmd, void *p)
{
	input_dev *dev = ev->handle.dev;
	switch (cmd) {
	case EVIOCRMFF:
		// Here p is the effect's number itself, not an address.
		return input_ff_erase(dev, (int)(long)p, filp);
	case EVIOCGEFFECTS: {
		int n = dev->ff ? dev->ff->max_effects : 0;
		return copy_to_user(p, &n, sizeof(n)) ? -EFAULT : 0;
	}
	case EVIOCGVERSION: {
		int v = EV_VERSION;
		return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case EVIOCGID:
		return copy_to_user(p, &dev->id, sizeof(dev->id)) ? -EFAULT : 0;
	case EVIOCGREP: {
		unsigned v[2] = {(unsigned)input_rep_snapshot(dev, REP_DELAY), (unsigned)input_rep_snapshot(dev, REP_PERIOD)};
		if (!input_test_bit(EV_REP, dev->ev_bits))
			return -ENOSYS;
		return copy_to_user(p, v, sizeof(v)) ? -EFAULT : 0;
	}
	case EVIOCSREP: {
		unsigned v[2];
		if (!input_test_bit(EV_REP, dev->ev_bits))
			return -ENOSYS;
		if (copy_from_user(v, p, sizeof(v)))
			return -EFAULT;
		// The settings are injected as events instead of being stored here, so they take the same
		// path as a repeat change made with write.
		input_inject_event(&ev->handle, EV_REP, REP_DELAY, (int)v[0]);
		input_inject_event(&ev->handle, EV_REP, REP_PERIOD, (int)v[1]);
		return 0;
	}
	case EVIOCGKEYCODE: {
		int v[2], key;
		if (copy_from_user(v, p, sizeof(v)))
			return -EFAULT;
		int err = input_get_keycode(dev, v[0], &key);
		if (err)
			return err;
		// Only the second int is written back; the first still holds the scan code the caller
		// asked about.
		return copy_to_user((int *)p + 1, &key, sizeof(key)) ? -EFAULT : 0;
	}
	case EVIOCSKEYCODE: {
		int v[2];
		if (copy_from_user(v, p, sizeof(v)))
			return -EFAULT;
		return input_set_keycode(dev, v[0], v[1]);
	}
	case EVIOCGRAB: {
		unsigned long flags;
		// p serves as a yes or no: any nonzero value asks for the grab.
		if (p) {
			// A second request fails even when it comes from the client that already holds the
			// grab.
			if (ev->grab)
				return -EBUSY;
			// The input core is asked first, so a refusal there leaves the clients' delivery
			// unchanged.
			int err = input_grab_device(&ev->handle);
			if (err)
				return err;
			spin_lock_irqsave(&ev->client_lock, flags);
			ev->grab = client;
			spin_unlock_irqrestore(&ev->client_lock, flags);
			return 0;
		}
		// Only the holder can let go; with no grab at all this is an error as well.
		if (ev->grab != client)
			return -EINVAL;
		spin_lock_irqsave(&ev->client_lock, flags);
		ev->grab = nullptr;
		spin_unlock_irqrestore(&ev->client_lock, flags);
		input_release_device(&ev->handle);
		return 0;
	}
	}
	if (((cmd >> 8) & 0xff) != 'E')
		return -EINVAL;
	// Splits the command into number, direction and buffer size: 0x80184540 gives number 0x40,
	// direction 2 and size 24.
	unsigned nr = cmd & 0xff, dir = cmd >> 30, size = (cmd >> 16) & 0x3fff;
	// The record's size says which layout the caller uses.
	if (dir == EV_IOC_WRITE && nr == 0x80)
		return evdev_upload_effect(dev, filp, size, p);
	if (dir == EV_IOC_READ) {
		switch (nr) {
		case 0x06:
			return str_to_user(dev->name, size, p);
		case 0x07:
			return str_to_user(dev->phys, size, p);
		case 0x08:
			return str_to_user(dev->uniq, size, p);
		case 0x09: {
			// No source is kept for this map, so the caller gets one with no bit set; one word is
			// exactly what a maxbit of 31 copies.
			u64 none[1] = {0};
			return bits_to_user(none, 31, size, p);
		}
		case 0x18:
			return bits_to_user(dev->key_state, KEY_MAX, size, p);
		case 0x19:
			return bits_to_user(dev->led_state, LED_MAX, size, p);
		case 0x1a:
			return bits_to_user(dev->snd_state, SND_MAX, size, p);
		case 0x1b:
			return bits_to_user(dev->sw_state, SW_MAX, size, p);
		}
		// The number above 0x20 picks an event type: 0 returns the map of supported types, the
		// others the codes supported for that type. Types without a map here, such as EV_REP, give
		// -EINVAL.
		if (nr >= 0x20 && nr < 0x20 + EV_CNT) {
			unsigned type = nr - 0x20;
			switch (type) {
			case 0: return bits_to_user(dev->ev_bits, EV_MAX, size, p);
			case EV_KEY: return bits_to_user(dev->key_bits, KEY_MAX, size, p);
			case EV_REL: return bits_to_user(dev->rel_bits, REL_MAX, size, p);
			case EV_ABS: return bits_to_user(dev->abs_bits, ABS_MAX, size, p);
			case EV_MSC: return bits_to_user(dev->msc_bits, MSC_MAX, size, p);
			case EV_LED: return bits_to_user(dev->led_bits, LED_MAX, size, p);
			case EV_SND: return bits_to_user(dev->snd_bits, SND_MAX, size, p);
			case EV_FF: return bits_to_user(dev->ff_bits, FF_MAX, size, p);
			case EV_SW: return bits_to_user(dev->sw_bits, SW_MAX, size, p);
			}
			return -EINVAL;
		}
		if (nr >= 0x40 && nr <= 0x40 + ABS_MAX) {
			unsigned t = nr - 0x40;
			// One snapshot: a concurrent EVIOCSABS changes the five together.
			unsigned long flags;
			spin_lock_irqsave(&dev->event_lock, flags);
			// The sixth value has no array behind it here and is reported as 0.
			input_absinfo abs = {dev->abs_value[t], dev->abs_min[t], dev->abs_max[t],
					     dev->abs_fuzz[t], dev->abs_flat[t], 0};
			spin_unlock_irqrestore(&dev->event_lock, flags);
			if (size < sizeof(abs))
				return -EINVAL;
			return copy_to_user(p, &abs, sizeof(abs)) ? -EFAULT : 0;
		}
	}
	// The axis number is the distance from 0xc0, and the range test keeps it within the abs
	// arrays: 0xc2 sets axis 2.
	if (dir == EV_IOC_WRITE && nr >= 0xc0 && nr <= 0xc0 + ABS_MAX) {
		unsigned t = nr - 0xc0;
		input_absinfo abs;
		if (size < sizeof(abs))
			return -EINVAL;
		// The copy from user space comes before event_lock is taken, because it may fault and
		// sleep.
		if (copy_from_user(&abs, p, sizeof(abs)))
			return -EFAULT;
		unsigned long flags;
		spin_lock_irqsave(&dev->event_lock, flags);
		dev->abs_value[t] = abs.value;
		dev->abs_min[t] = abs.minimum;
		dev->abs_max[t] = abs.maximum;
		dev->abs_fuzz[t] = abs.fuzz;
		dev->abs_flat[t] = abs.flat;
		spin_unlock_irqrestore(&dev->event_lock, flags);
		return 0;
	}
	return -EINVAL;
}

static long evdev_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	evdev_client *client = (evdev_client *)filp->private_data;
	evdev *ev = client->evdev;
	if (mutex_lock_interruptible(&ev->mutex))
		return -ERESTARTSYS;
	// The disconnection clears exist under the same mutex, so the answer holds for the whole
	// request.
	long ret = ev->exist ? evdev_ioctl_locked(ev, client, filp, cmd, (void *)arg) : -ENODEV;
	mutex_unlock(&ev->mutex);
	return ret;
}

static const file_operations evdev_fops = {
	.owner = nullptr,
	.read = evdev_read,
	.write = evdev_write,
	.poll = evdev_poll,
	.unlocked_ioctl = evdev_ioctl,
	.compat_ioctl = evdev_ioctl,
	.open = evdev_open,
	.flush = evdev_flush,
	.release = evdev_release,
	.fasync = evdev_fasync,
};

static int evdev_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	mutex_lock(&evdev_table_mutex);
	int minor;
	// Takes the lowest free slot. Slot 3 becomes "event3" with device minor 67.
	for (minor = 0; minor < EVDEV_MINORS && evdev_table[minor]; minor++)
		;
	if (minor == EVDEV_MINORS) {
		mutex_unlock(&evdev_table_mutex);
		printk(KERN_ERR "evdev: no more free evdev devices\n");
		return -ENFILE;
	}
	evdev *ev = (evdev *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev) {
		mutex_unlock(&evdev_table_mutex);
		return -ENOMEM;
	}
	// The list, locks and wait queue must be ready before the handle is registered, since the
	// input core can use the handle from then on.
	INIT_LIST_HEAD(&ev->client_list);
	spin_lock_init(&ev->client_lock);
	mutex_init(&ev->mutex);
	init_waitqueue_head(&ev->wait);
	ev->exist = 1;
	ev->minor = minor;
	ev->handle.dev = dev;
	snprintf(ev->name, sizeof(ev->name), "event%d", minor);
	ev->handle.name = ev->name;
	ev->handle.handler = handler;
	ev->handle.private_data = ev;
	int err = input_register_handle(&ev->handle);
	if (err) {
		kfree(ev);
		mutex_unlock(&evdev_table_mutex);
		return err;
	}
	// Filled in before the node is created; an open that comes early waits on the table mutex and
	// then finds the finished record.
	evdev_table[minor] = ev;
	device *cd = device_create(&input_class, &dev->dev, MKDEV(INPUT_MAJOR, EVDEV_MINOR_BASE + minor), nullptr,
				   "event%d", minor);
	// A failed node does not undo the connection: the handle stays registered and the slot taken,
	// only without a node.
	ev->dev = IS_ERR(cd) ? nullptr : cd;
	mutex_unlock(&evdev_table_mutex);
	return 0;
}

static void evdev_disconnect(input_handle *handle)
{
	evdev *ev = (evdev *)handle->private_data;
	mutex_lock(&evdev_table_mutex);
	if (ev->dev)
		device_destroy(&input_class, MKDEV(INPUT_MAJOR, EVDEV_MINOR_BASE + ev->minor));
	// With the slot empty, no new open can find the record; files already open still reach it
	// through their client.
	evdev_table[ev->minor] = nullptr;
	mutex_lock(&ev->mutex);
	// Cleared under the mutex, so an ioctl or flush in progress finishes first and later ones get
	// -ENODEV.
	ev->exist = 0;
	// Remembered for the decision at the end. A release needs the table mutex held here, so the
	// record cannot vanish meanwhile.
	bool open = ev->open;
	if (open) {
		unsigned long flags;
		spin_lock_irqsave(&ev->client_lock, flags);
		evdev_client *client;
		// Tells files using SIGIO about the hang-up; blocked readers and pollers are woken
		// separately below.
		list_for_each_entry(client, &ev->client_list, node)
			kill_fasync(&client->fasync, SIGIO, POLL_HUP);
		spin_unlock_irqrestore(&ev->client_lock, flags);
		if (ev->grab) {
			ev->grab = nullptr;
			input_release_device(&ev->handle);
		}
		// Done here for the files that are still open; their last release sees exist cleared and
		// does not close the device again.
		input_close_device(&ev->handle);
	}
	mutex_unlock(&ev->mutex);
	input_unregister_handle(&ev->handle);
	// Comes after exist is cleared, so that woken readers leave their wait and return -ENODEV.
	wake_up_interruptible(&ev->wait);
	// Open files keep the record until the last of them closes.
	if (!open)
		evdev_free(ev);
	mutex_unlock(&evdev_table_mutex);
}

// The empty second entry ends the table.
static const input_device_id evdev_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT},	/* no bits wanted: every device */
	{},
};

static input_handler evdev_handler = {
	.event = evdev_event,
	.connect = evdev_connect,
	.disconnect = evdev_disconnect,
	.fops = &evdev_fops,
	.minor = EVDEV_MINOR_BASE,
	.name = "evdev",
	.id_table = evdev_ids,
};

static int __init evdev_init(void)
{
	return input_register_handler(&evdev_handler);
}
module_init(evdev_init);
