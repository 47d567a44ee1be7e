// Every pointing device as a PS/2 mouse: a node "mouse%d" (char major 13,
// minors 32..62) per device and "mice" (minor 63) mixing them all. Reads
// give 3- or 4-byte movement packets; written command bytes switch the
// emulated protocol and get the replies a real mouse would send.
#include "vorix/bitops.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/input.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

#undef MODULE_PARAM_PREFIX
// Collects input events into a per-device packet and, at each SYN_REPORT, hands that packet to the
// clients of the device's own node and to those of the mixer. Every open file is a client with its
// own queue of motion records, pointer position and emulated protocol, so readers do not disturb
// each other. Reads and the read-data command turn the oldest record into PS/2 bytes. Clients are
// walked under RCU, with a spinlock for each one's queue, while opening and closing of devices is
// counted under mutexes, the mixer's taken before a device's.
#define MODULE_PARAM_PREFIX "mousedev."

#define MOUSEDEV_MINOR_BASE 32
#define MOUSEDEV_MINORS 32
#define MOUSEDEV_MIX 31
#define INPUT_MAJOR 13

#define MOUSEDEV_SCREEN_X 1024
#define MOUSEDEV_SCREEN_Y 768

// Root can change these three while the driver runs. Events read them afresh, but a client's
// starting position is computed once, at open.
static unsigned int xres = MOUSEDEV_SCREEN_X;
module_param(xres, uint, 0644);
static unsigned int yres = MOUSEDEV_SCREEN_Y;
module_param(yres, uint, 0644);
// In milliseconds: a touch shorter than this counts as a click.
static unsigned int tap_time = 200;
module_param(tap_time, uint, 0644);

// What one device has gathered since its last report. The deltas and abs_event are cleared after
// each SYN_REPORT, while buttons is lasting state. x and y are screen positions, of use only while
// abs_event is set, with y growing upwards as PS/2 motion does.
struct mousedev_hw_data {
	int dx, dy, dz;
	int x, y;
	int abs_event;
	unsigned long buttons;
};

// One node, either a device's or the mixer's. It lives by the reference count in dev, so open
// files and the mix list can keep it after the input device has gone.
struct mousedev {
	int exist __guarded_by(mutex);
	int open __guarded_by(mutex);
	int minor;			/* set at creation */
	input_handle handle;
	wait_queue_head_t wait;
	list_head client_list;	/* changed under client_lock, walked under RCU */
	spinlock_t client_lock;
	struct mutex mutex;
	device dev;

	list_head mixdev_node;	/* under the mixer's mutex */
	int mixdev_open;	/* under the mixer's mutex */

	// The event path's: a device's events come one at a time under its
	// event lock; the mixer's packet only takes button bits, atomically.
	mousedev_hw_data packet;
	// Reports seen during the present touch; its low two bits pick the slot in old_x and old_y.
	unsigned int pkt_count;
	int old_x[4], old_y[4];
	// Remainders, in 128ths of a count, carried to the next touchpad event so that slow motion is
	// not lost to rounding.
	int frac_dx, frac_dy;
	// The jiffies value when the finger came down, or 0 while there is no touch.
	unsigned long touch;
};

enum mousedev_emul { MOUSEDEV_EMUL_PS2, MOUSEDEV_EMUL_IMPS, MOUSEDEV_EMUL_EXPS };

struct mousedev_motion {
	int dx, dy, dz;
	unsigned long buttons;
};

#define PACKET_QUEUE_LEN 16

// The state of one open file. Events fill the record at head and reads drain the one at tail; when
// the two are equal, both work on the same record.
struct mousedev_client {
	fasync_struct *fasync;
	struct mousedev *mousedev;
	list_head node;

	mousedev_motion packets[PACKET_QUEUE_LEN] __guarded_by(packet_lock);
	unsigned int head __guarded_by(packet_lock), tail __guarded_by(packet_lock);
	spinlock_t packet_lock;
	int pos_x __guarded_by(packet_lock), pos_y __guarded_by(packet_lock);

	// Holds the reply being read. The longest one is five bytes: an acknowledge followed by a
	// four-byte packet.
	signed char ps2[6] __guarded_by(packet_lock);
	// bufsiz is the length of the reply in ps2 and buffer the number of its bytes still unread.
	// ready says that the queue has motion or a button change to report.
	unsigned char ready __guarded_by(packet_lock), buffer __guarded_by(packet_lock), bufsiz __guarded_by(packet_lock);
	// How many bytes of each knock have matched so far.
	unsigned char imexseq __guarded_by(packet_lock), impsseq __guarded_by(packet_lock);
	mousedev_emul mode __guarded_by(packet_lock);
	// Buttons as last reported once the queue had drained; a differing state makes the client
	// ready even without motion.
	unsigned long last_buttons __guarded_by(packet_lock);
};

#define MOUSEDEV_SEQ_LEN 6

// The two knocks differ only in their fourth byte, 100 against 200, so both are followed at once
// until that byte decides.
static const unsigned char mousedev_imps_seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
static const unsigned char mousedev_imex_seq[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};

// The event path uses the mixer without a null test, so it must exist before any device can
// connect.
static mousedev *mousedev_mix;
// Devices feeding the mixer, changed and walked under the mixer's mutex; each entry holds a
// reference to its device.
static LIST_HEAD(mousedev_mix_list);

static mousedev *mousedev_table[MOUSEDEV_MINORS];	/* under mousedev_table_mutex */
static DEFINE_MUTEX(mousedev_table_mutex);

static int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The position i reports back in a ring of four. With pkt_count 5 and i 2 it reads slot 3; the
// unsigned subtraction and the mask keep the index within the ring.
static int fx(const mousedev *m, int i) { return m->old_x[(m->pkt_count - (unsigned)i) & 3]; }
static int fy(const mousedev *m, int i) { return m->old_y[(m->pkt_count - (unsigned)i) & 3]; }

// Turns absolute finger positions into relative motion by comparing the new one with that of two
// reports earlier, which smooths jitter. Until two reports have passed in a touch there is nothing
// to compare with and no motion results.
static void mousedev_touchpad_event(input_dev *dev, mousedev *m, unsigned code, int value) __requires(dev->event_lock)
{
	int size, tmp;
	enum { FRACTION_DENOM = 128 };

	switch (code) {
	case ABS_X:
		m->old_x[m->pkt_count & 3] = value;
		if (m->touch && m->pkt_count >= 2) {
			size = dev->abs_max[ABS_X] - dev->abs_min[ABS_X];
			if (size == 0)
				size = 256 * 2;
			// On a pad 1024 units wide a move of 3 gives 96, so dx is 0 and 96 is kept. The next
			// move of 3 makes 192: dx is 1 and 64 is kept.
			tmp = ((value - fx(m, 2)) * 256 * FRACTION_DENOM) / size;
			tmp += m->frac_dx;
			m->packet.dx = tmp / FRACTION_DENOM;
			m->frac_dx = tmp - m->packet.dx * FRACTION_DENOM;
		}
		break;
	case ABS_Y:
		m->old_y[m->pkt_count & 3] = value;
		if (m->touch && m->pkt_count >= 2) {
			// The pad's width scales both axes, so motion stays square.
			size = dev->abs_max[ABS_X] - dev->abs_min[ABS_X];
			if (size == 0)
				size = 256 * 2;
			// Negated because pad positions grow downwards while PS/2 motion is positive upwards.
			tmp = -((value - fy(m, 2)) * 256 * FRACTION_DENOM) / size;
			tmp += m->frac_dy;
			m->packet.dy = tmp / FRACTION_DENOM;
			m->frac_dy = tmp - m->packet.dy * FRACTION_DENOM;
		}
		break;
	}
}

// Scales an absolute position to the xres by yres screen. The result is stored rather than added,
// so the last position in a report wins, and each client later derives its own delta from it.
static void mousedev_abs_event(input_dev *dev, mousedev *m, unsigned code, int value) __requires(dev->event_lock)
{
	int min, max, size;

	switch (code) {
	case ABS_X:
		min = dev->abs_min[ABS_X];
		max = dev->abs_max[ABS_X];
		size = max - min;
		// Keeps the divisor from being zero. With min equal to max the clamped value is min, so
		// the scaled offset is 0 whatever stands in for size.
		if (size == 0)
			size = (int)xres ? (int)xres : 1;
		value = clamp(value, min, max);
		// For a range of 0 to 4095 and xres 1024, a value of 2048 gives 512. The product is formed
		// in 64 bits because a wide range times the resolution can exceed an int.
		m->packet.x = (int)(((long long)(value - min) * xres) / size);
		m->packet.abs_event = 1;
		break;
	case ABS_Y:
		min = dev->abs_min[ABS_Y];
		max = dev->abs_max[ABS_Y];
		size = max - min;
		if (size == 0)
			size = (int)yres ? (int)yres : 1;
		value = clamp(value, min, max);
		// Flipped so that the top edge becomes yres and the bottom edge 0, matching the upward
		// sign of dy.
		m->packet.y = (int)yres - (int)(((long long)(value - min) * yres) / size);
		m->packet.abs_event = 1;
		break;
	}
}

// Adds up, since several events of one axis may come before the report. Vertical and wheel motion
// change sign here, from the event layer's direction to the PS/2 one.
static void mousedev_rel_event(mousedev *m, unsigned code, int value)
{
	switch (code) {
	case REL_X:
		m->packet.dx += value;
		break;
	case REL_Y:
		m->packet.dy -= value;
		break;
	case REL_WHEEL:
		m->packet.dz -= value;
		break;
	}
}

// Folds the many button codes into five bits: left, right, middle, side and extra. Other keys
// return without touching either packet.
static void mousedev_key_event(mousedev *m, unsigned code, int value)
{
	int index;

	switch (code) {
	case BTN_TOUCH:
	case BTN_0:
	case BTN_LEFT:
		index = 0;
		break;
	case BTN_STYLUS:
	case BTN_1:
	case BTN_RIGHT:
		index = 1;
		break;
	case BTN_2:
	case BTN_FORWARD:
	case BTN_STYLUS2:
	case BTN_MIDDLE:
		index = 2;
		break;
	case BTN_3:
	case BTN_BACK:
	case BTN_SIDE:
		index = 3;
		break;
	case BTN_4:
	case BTN_EXTRA:
		index = 4;
		break;
	default:
		return;
	}

	if (value) {
		set_bit(index, &m->packet.buttons);
		// Devices share the mixer's button bits and hold different event locks, hence the atomic
		// bit operations.
		set_bit(index, &mousedev_mix->packet.buttons);
	} else {
		clear_bit(index, &m->packet.buttons);
		clear_bit(index, &mousedev_mix->packet.buttons);
	}
}

// Merges a packet into the queue of every client of m. packet may belong to another node: for the
// mixer it is the packet of the device that reported.
static void mousedev_notify_readers(mousedev *m, const mousedev_hw_data *packet)
{
	mousedev_client *client;
	int wake_readers = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(client, &m->client_list, node) {
		spin_lock(&client->packet_lock);

		// head names the record being filled, not a free slot, so all 16 slots can hold records.
		mousedev_motion *p = &client->packets[client->head];
		// Motion with unchanged buttons joins the unread record. A button change starts a new one,
		// so a press and a release between two reads reach the reader as two packets.
		if (client->ready && p->buttons != m->packet.buttons) {
			unsigned int new_head = (client->head + 1) % PACKET_QUEUE_LEN;
			// A full queue keeps adding to its newest record.
			if (new_head != client->tail) {
				p = &client->packets[client->head = new_head];
				*p = mousedev_motion{};
			}
		}

		// A client at 512 that gets an absolute x of 600 is given a dx of 88. Positions are kept
		// per client because each may have started from a different place.
		if (packet->abs_event) {
			p->dx += packet->x - client->pos_x;
			p->dy += packet->y - client->pos_y;
			client->pos_x = packet->x;
			client->pos_y = packet->y;
		}

		// Relative motion moves the remembered position too, held within the screen, so a later
		// absolute event is measured from where the pointer should be.
		client->pos_x = clamp(client->pos_x + packet->dx, 0, (int)xres);
		client->pos_y = clamp(client->pos_y + packet->dy, 0, (int)yres);

		p->dx += packet->dx;
		p->dy += packet->dy;
		p->dz += packet->dz;
		// Taken from m, not from packet, so the mixer's readers get the mixer's combined buttons
		// together with one device's motion.
		p->buttons = m->packet.buttons;

		if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons)
			client->ready = 1;
		bool ready = client->ready;

		spin_unlock(&client->packet_lock);

		// ready was copied under the lock so that signalling can happen after the lock is
		// released.
		if (ready) {
			kill_fasync(&client->fasync, SIGIO, POLL_IN);
			wake_readers = 1;
		}
	}
	rcu_read_unlock();

	if (wake_readers)
		wake_up_interruptible(&m->wait);
}

// Starts and ends a touch. A lift within tap_time reports a left press at once; the bits are then
// cleared, and the next SYN_REPORT carries the release.
static void mousedev_touchpad_touch(mousedev *m, int value)
{
	if (!value) {
		if (m->touch && time_before(jiffies, m->touch + msecs_to_jiffies(tap_time))) {
			// A short touch is a click; the mixer's packet carries no motion.
			set_bit(0, &m->packet.buttons);
			set_bit(0, &mousedev_mix->packet.buttons);
			mousedev_notify_readers(m, &mousedev_mix->packet);
			mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
			clear_bit(0, &m->packet.buttons);
			clear_bit(0, &mousedev_mix->packet.buttons);
		}
		// Forgetting the count makes the next touch gather fresh positions, so moving the lifted
		// finger elsewhere does not make the pointer jump.
		m->touch = m->pkt_count = 0;
		m->frac_dx = 0;
		m->frac_dy = 0;
	} else if (!m->touch) {
		m->touch = jiffies;
	}
}

// Runs under the device's event lock, which is what lets the packet and touch state be changed
// without a lock of their own.
static void mousedev_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	mousedev *m = (mousedev *)handle->private_data;
	input_dev *dev = handle->dev;
	input_event_lock_held(dev);

	switch (type) {
	case EV_ABS:
		// A joystick's axes do not move the pointer.
		if (input_test_bit(BTN_TRIGGER, dev->key_bits))
			return;
		// A device with the finger tool is treated as a touchpad and gives relative motion; other
		// absolute devices place the pointer directly.
		if (input_test_bit(BTN_TOOL_FINGER, dev->key_bits))
			mousedev_touchpad_event(dev, m, code, value);
		else
			mousedev_abs_event(dev, m, code, value);
		break;
	case EV_REL:
		mousedev_rel_event(m, code, value);
		break;
	case EV_KEY:
		// A value of 2 is autorepeat, which does not change a button's state.
		if (value != 2) {
			if (code == BTN_TOUCH && input_test_bit(BTN_TOOL_FINGER, dev->key_bits))
				mousedev_touchpad_touch(m, value);
			else
				mousedev_key_event(m, code, value);
		}
		break;
	case EV_SYN:
		if (code == SYN_REPORT) {
			if (m->touch) {
				// After the increment, index 1 is the slot just filled. Copying it forward means
				// an axis that sends nothing in the next report still has a valid position.
				m->pkt_count++;
				// The core drops repeated values: carry the last position on.
				m->old_x[m->pkt_count & 3] = fx(m, 1);
				m->old_y[m->pkt_count & 3] = fy(m, 1);
			}
			// Both sets of readers must see the packet before its deltas are cleared, or the
			// second would get no motion.
			mousedev_notify_readers(m, &m->packet);
			mousedev_notify_readers(mousedev_mix, &m->packet);
			m->packet.dx = m->packet.dy = m->packet.dz = 0;
			m->packet.abs_event = 0;
		}
		break;
	}
}

// The helper may return a positive number when it changes the list; callers get 0 for success.
static int mousedev_fasync(int fd, file *filp, int on)
{
	mousedev_client *client = (mousedev_client *)filp->private_data;
	int ret = fasync_helper(fd, filp, on, &client->fasync);
	return ret < 0 ? ret : 0;
}

// Runs when the last reference to the node is dropped, and gives back the input device reference
// taken at creation. The mixer has no input device.
static void mousedev_free(device *dev)
{
	mousedev *m = container_of(dev, mousedev, dev);
	if (m->handle.dev)
		put_device(&m->handle.dev->dev);
	kfree(m);
}

// Counts users and opens the input device for the first of them only. For the mixer, the first
// user opens each listed device instead, which takes that device's mutex inside the mixer's;
// taking them the other way round could deadlock.
static int mousedev_open_device(mousedev *m)
{
	int retval = mutex_lock_interruptible(&m->mutex);
	if (retval)
		return retval;

	if (m->minor == MOUSEDEV_MIX) {
		if (!m->open++) {
			mousedev *dev;
			list_for_each_entry(dev, &mousedev_mix_list, mixdev_node) {
				// The mixer counts as at most one user of a device, however many files have the
				// mixer open.
				if (dev->mixdev_open)
					continue;
				// A device that will not open stays out of the mix.
				if (mousedev_open_device(dev))
					continue;
				dev->mixdev_open = 1;
			}
		}
	} else if (!m->exist) {
		retval = -ENODEV;
	} else if (!m->open++) {
		retval = input_open_device(&m->handle);
		// Takes the count back, so the next opener tries the device again.
		if (retval)
			m->open--;
	}

	mutex_unlock(&m->mutex);
	return retval;
}

// Mirrors the open, and reaches the input device when the last user leaves. If the node is already
// dead, the count is left alone because the cleanup has closed the device.
static void mousedev_close_device(mousedev *m)
{
	mutex_lock(&m->mutex);

	if (m->minor == MOUSEDEV_MIX) {
		if (!--m->open) {
			mousedev *dev;
			list_for_each_entry(dev, &mousedev_mix_list, mixdev_node) {
				if (dev->mixdev_open) {
					dev->mixdev_open = 0;
					mousedev_close_device(dev);
				}
			}
		}
	} else if (m->exist && !--m->open) {
		input_close_device(&m->handle);
	}

	mutex_unlock(&m->mutex);
}

static void mousedev_attach_client(mousedev *m, mousedev_client *client)
{
	spin_lock(&m->client_lock);
	list_add_tail_rcu(&client->node, &m->client_list);
	spin_unlock(&m->client_lock);
	synchronize_rcu();
}

// Waits until no event can still be walking over the client, so the caller may free it as soon as
// this returns.
static void mousedev_detach_client(mousedev *m, mousedev_client *client)
{
	spin_lock(&m->client_lock);
	list_del_rcu(&client->node);
	spin_unlock(&m->client_lock);
	synchronize_rcu();
}

static int mousedev_release(inode *, file *file)
{
	mousedev_client *client = (mousedev_client *)file->private_data;
	mousedev *m = client->mousedev;

	mousedev_detach_client(m, client);
	kfree(client);

	// The reference goes last because dropping it may free m, whose mutex the close still needs.
	mousedev_close_device(m);
	put_device(&m->dev);
	return 0;
}

static int mousedev_open(inode *inode, file *file)
{
	int i = (int)iminor(inode) - MOUSEDEV_MINOR_BASE;
	if (i < 0 || i >= MOUSEDEV_MINORS)
		return -ENODEV;

	lock_kernel();
	int error = mutex_lock_interruptible(&mousedev_table_mutex);
	if (error) {
		unlock_kernel();
		return error;
	}
	mousedev *m = mousedev_table[i];
	// The reference is taken while the table is locked, so a removal cannot free the node between
	// lookup and use.
	if (m)
		get_device(&m->dev);
	mutex_unlock(&mousedev_table_mutex);
	if (!m) {
		unlock_kernel();
		return -ENODEV;
	}

	mousedev_client *client = (mousedev_client *)kzalloc(sizeof(*client), GFP_KERNEL);
	if (!client) {
		error = -ENOMEM;
		goto err_put_mousedev;
	}

	spin_lock_init(&client->packet_lock);
	{
		spin_guard_irq packets(&client->packet_lock);
		// Starts at the centre of the screen; the first absolute event is measured from here.
		client->pos_x = (int)xres / 2;
		client->pos_y = (int)yres / 2;
	}
	client->mousedev = m;
	// Attached before the device is opened, so events that come as soon as it opens already reach
	// this client.
	mousedev_attach_client(m, client);

	error = mousedev_open_device(m);
	if (error)
		goto err_free_client;

	file->private_data = client;
	unlock_kernel();
	return 0;

err_free_client:
	mousedev_detach_client(m, client);
	kfree(client);
err_put_mousedev:
	put_device(&m->dev);
	unlock_kernel();
	return error;
}

static inline int mousedev_limit_delta(int delta, int limit)
{
	return delta > limit ? limit : (delta < -limit ? -limit : delta);
}

// Encodes the record at tail and subtracts what was sent, so motion too large for one packet goes
// out in several. A dx of 300 is sent as 127, 127 and 46, and the record is finished only when
// nothing remains.
static void mousedev_packet(mousedev_client *client, signed char *ps2_data) __requires(&client->packet_lock)
{
	mousedev_motion *p = &client->packets[client->tail];

	ps2_data[0] = (signed char)(0x08 | ((p->dx < 0) << 4) | ((p->dy < 0) << 5) | (p->buttons & 0x07));
	ps2_data[1] = (signed char)mousedev_limit_delta(p->dx, 127);
	ps2_data[2] = (signed char)mousedev_limit_delta(p->dy, 127);
	p->dx -= ps2_data[1];
	p->dy -= ps2_data[2];

	switch (client->mode) {
	case MOUSEDEV_EMUL_EXPS: {
		int dz = mousedev_limit_delta(p->dz, 7);
		// The wheel takes the low four bits, so -2 is sent as 0x0e, and buttons 3 and 4 move up to
		// bits 4 and 5.
		ps2_data[3] = (signed char)((dz & 0x0f) | ((p->buttons & 0x18) << 1));
		p->dz -= dz;
		client->bufsiz = 4;
		break;
	}
	case MOUSEDEV_EMUL_IMPS:
		// No room is left for the extra buttons here, so button 4 shows as right and button 3 as
		// middle.
		ps2_data[0] |= (signed char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
		ps2_data[3] = (signed char)mousedev_limit_delta(p->dz, 127);
		p->dz -= ps2_data[3];
		client->bufsiz = 4;
		break;
	case MOUSEDEV_EMUL_PS2:
	default:
		ps2_data[0] |= (signed char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
		// This protocol has no wheel byte; wheel motion left in the record would keep it from ever
		// finishing.
		p->dz = 0;
		client->bufsiz = 3;
		break;
	}

	if (!p->dx && !p->dy && !p->dz) {
		// With the newest record drained the client has nothing more to report. The record stays
		// at head for later motion to fill.
		if (client->tail == client->head) {
			client->ready = 0;
			client->last_buttons = p->buttons;
		} else {
			client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
		}
	}
}

// Builds the reply to one command byte over whatever ps2 held, dropping any unread rest. Bytes
// without a case, including the parameters of other commands, get a bare acknowledge.
static void mousedev_generate_response(mousedev_client *client, int command) __requires(&client->packet_lock)
{
	client->ps2[0] = (signed char)0xfa;	/* every command is acknowledged */

	switch (command) {
	case 0xeb:	/* read data */
		// Written from the second byte, after the acknowledge, which is why bufsiz then grows by
		// one.
		mousedev_packet(client, &client->ps2[1]);
		client->bufsiz++;	/* the acknowledge byte */
		break;
	case 0xf2:	/* get device identifier */
		// Tells a program which protocol its knock has switched on: 0 for plain, 3 for wheel, 4
		// for wheel with extra buttons.
		switch (client->mode) {
		case MOUSEDEV_EMUL_PS2:
			client->ps2[1] = 0;
			break;
		case MOUSEDEV_EMUL_IMPS:
			client->ps2[1] = 3;
			break;
		case MOUSEDEV_EMUL_EXPS:
			client->ps2[1] = 4;
			break;
		}
		client->bufsiz = 2;
		break;
	case 0xe9:	/* status request */
		client->ps2[1] = 0x60;
		client->ps2[2] = 3;
		client->ps2[3] = (signed char)200;
		client->bufsiz = 4;
		break;
	case 0xff:	/* reset */
		client->impsseq = client->imexseq = 0;
		client->mode = MOUSEDEV_EMUL_PS2;
		client->ps2[1] = (signed char)0xaa;
		client->ps2[2] = 0x00;
		client->bufsiz = 3;
		break;
	default:
		client->bufsiz = 1;
		break;
	}
	client->buffer = client->bufsiz;
}

// A byte that breaks a sequence restarts it without being tried as its start.
static void mousedev_track_sequences(mousedev_client *client, unsigned char c) __requires(&client->packet_lock)
{
	if (c == mousedev_imex_seq[client->imexseq]) {
		if (++client->imexseq == MOUSEDEV_SEQ_LEN) {
			client->imexseq = 0;
			client->mode = MOUSEDEV_EMUL_EXPS;
		}
	} else {
		client->imexseq = 0;
	}

	if (c == mousedev_imps_seq[client->impsseq]) {
		if (++client->impsseq == MOUSEDEV_SEQ_LEN) {
			client->impsseq = 0;
			client->mode = MOUSEDEV_EMUL_IMPS;
		}
	} else {
		client->impsseq = 0;
	}
}

// Handles bytes one at a time, each reply replacing the one before, so after a longer write only
// the last byte's reply is waiting. Copying from user space may sleep and is therefore done
// outside the spinlock.
static ssize_t mousedev_write(file *file, const char *buffer, size_t count, loff_t *)
{
	mousedev_client *client = (mousedev_client *)file->private_data;

	for (size_t i = 0; i < count; i++) {
		unsigned char c;
		if (copy_from_user(&c, buffer + i, 1))
			return -EFAULT;

		spin_lock_irq(&client->packet_lock);
		// The mode is updated before the reply is built.
		mousedev_track_sequences(client, c);
		mousedev_generate_response(client, c);
		spin_unlock_irq(&client->packet_lock);
	}

	kill_fasync(&client->fasync, SIGIO, POLL_IN);
	wake_up_interruptible(&client->mousedev->wait);
	return (ssize_t)count;
}

// Whether a packet or reply waits, for the read's wait and poll: the read
// takes it under packet_lock and copes with finding none.
static bool mousedev_client_has_data(const mousedev_client *client) __no_lock_analysis
{
	return READ_ONCE(client->ready) || READ_ONCE(client->buffer);
}

// Whether the device is still there, for read and poll: the removal
// clears it under the mutex and then wakes the readers' queue.
static bool mousedev_exists_hint(const mousedev *m) __no_lock_analysis { return READ_ONCE(m->exist); }

static ssize_t mousedev_read(file *file, char *buffer, size_t count, loff_t *)
{
	mousedev_client *client = (mousedev_client *)file->private_data;
	mousedev *m = client->mousedev;
	signed char data[sizeof(client->ps2)];

	// A removed device skips this test, so a non-blocking reader is told -ENODEV below rather than
	// to try again.
	if (!mousedev_client_has_data(client) && mousedev_exists_hint(m) && (file_flags_hint(file) & O_NONBLOCK))
		return -EAGAIN;

	int retval = wait_event_interruptible(m->wait, !mousedev_exists_hint(m) || mousedev_client_has_data(client));
	if (retval)
		return retval;
	// Checked before the data, so once the device is gone readers get -ENODEV even if a packet was
	// waiting.
	if (!mousedev_exists_hint(m))
		return -ENODEV;

	spin_lock_irq(&client->packet_lock);
	// A new packet is made only when the old reply has been read out. If another reader emptied
	// the client since the wait, count becomes 0 and so does the result.
	if (!client->buffer && client->ready) {
		mousedev_packet(client, client->ps2);
		client->buffer = client->bufsiz;
	}
	if (count > client->buffer)
		count = client->buffer;
	// Continues where the last read stopped: with 3 bytes built and 2 unread, it copies from
	// offset 1. The stack copy lets the user copy, which may sleep, happen after the lock is
	// released.
	memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
	client->buffer = (unsigned char)(client->buffer - count);
	spin_unlock_irq(&client->packet_lock);

	if (copy_to_user(buffer, data, count))
		return -EFAULT;
	return (ssize_t)count;
}

// Queues on the wait list before testing, so a wake-up between the two is not missed.
static unsigned int mousedev_poll(file *file, poll_table *wait)
{
	mousedev_client *client = (mousedev_client *)file->private_data;
	mousedev *m = client->mousedev;

	poll_wait(file, &m->wait, wait);
	return (mousedev_client_has_data(client) ? (POLLIN | POLLRDNORM) : 0) |
	       (mousedev_exists_hint(m) ? 0 : (POLLHUP | POLLERR));
}

static const file_operations mousedev_fops = {
	.owner = nullptr,
	.read = mousedev_read,
	.write = mousedev_write,
	.poll = mousedev_poll,
	.open = mousedev_open,
	.release = mousedev_release,
	.fasync = mousedev_fasync,
};

static void mousedev_install_chrdev(mousedev *m)
{
	mutex_lock(&mousedev_table_mutex);
	mousedev_table[m->minor] = m;
	mutex_unlock(&mousedev_table_mutex);
}

static void mousedev_remove_chrdev(mousedev *m)
{
	mutex_lock(&mousedev_table_mutex);
	mousedev_table[m->minor] = nullptr;
	mutex_unlock(&mousedev_table_mutex);
}

static void mousedev_mark_dead(mousedev *m)
{
	mutex_lock(&m->mutex);
	m->exist = 0;
	mutex_unlock(&m->mutex);
}

// Sends the hang-up signal to each client and wakes sleeping readers. It has to follow the
// clearing of exist, or a woken reader would find nothing changed and sleep on.
static void mousedev_hangup(mousedev *m)
{
	mousedev_client *client;

	spin_lock(&m->client_lock);
	list_for_each_entry(client, &m->client_list, node)
		kill_fasync(&client->fasync, SIGIO, POLL_HUP);
	spin_unlock(&m->client_lock);

	wake_up_interruptible(&m->wait);
}

// Open files keep the node until they close; they read -ENODEV meanwhile.
static void mousedev_cleanup(mousedev *m)
{
	input_handle *handle = &m->handle;

	mousedev_mark_dead(m);
	mousedev_hangup(m);
	mousedev_remove_chrdev(m);

	// Dead now, so a close no longer closes the device itself.
	mutex_guard opened(&m->mutex);
	// Closes the device on behalf of all files still open.
	if (m->open && m->minor != MOUSEDEV_MIX)
		input_close_device(handle);
}

// Builds a node and makes it visible, or returns an error pointer. The caller owns one reference;
// a null dev goes with the mixer, which has no handle to register.
static mousedev *mousedev_create(input_dev *dev, input_handler *handler, int minor)
{
	mousedev *m = (mousedev *)kzalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return (mousedev *)ERR_PTR(-ENOMEM);

	INIT_LIST_HEAD(&m->client_list);
	INIT_LIST_HEAD(&m->mixdev_node);
	spin_lock_init(&m->client_lock);
	mutex_init(&m->mutex);
	init_waitqueue_head(&m->wait);

	device_initialize(&m->dev);
	int error = minor == MOUSEDEV_MIX ? dev_set_name(&m->dev, "mice") : dev_set_name(&m->dev, "mouse%d", minor);
	if (error) {
		put_device(&m->dev);
		return (mousedev *)ERR_PTR(error);
	}

	m->minor = minor;
	mutex_lock(&m->mutex);
	m->exist = 1;
	mutex_unlock(&m->mutex);
	// Keeps the input device alive for as long as the node, and is dropped in mousedev_free.
	if (dev)
		m->handle.dev = to_input_dev(get_device(&dev->dev));
	m->handle.name = kobject_name(&m->dev.kobj);
	m->handle.handler = handler;
	m->handle.private_data = m;

	m->dev.class_ = &input_class;
	if (dev)
		m->dev.parent = &dev->dev;
	m->dev.devt = MKDEV(INPUT_MAJOR, MOUSEDEV_MINOR_BASE + minor);
	m->dev.release = mousedev_free;

	if (minor != MOUSEDEV_MIX) {
		error = input_register_handle(&m->handle);
		if (error)
			goto err_free_mousedev;
	}

	// In the table before the device is announced, so a program that opens the node on hearing of
	// it finds an entry.
	mousedev_install_chrdev(m);

	error = device_add(&m->dev);
	if (error)
		goto err_cleanup_mousedev;

	return m;

err_cleanup_mousedev:
	mousedev_cleanup(m);
	if (minor != MOUSEDEV_MIX)
		input_unregister_handle(&m->handle);
err_free_mousedev:
	put_device(&m->dev);
	return (mousedev *)ERR_PTR(error);
}

// Withdraws the node and drops the reference from creation. The memory lasts until open files have
// dropped theirs too.
static void mousedev_destroy(mousedev *m)
{
	device_del(&m->dev);
	mousedev_cleanup(m);
	if (m->minor != MOUSEDEV_MIX)
		input_unregister_handle(&m->handle);
	put_device(&m->dev);
}

// Joins a device to the mixer. If the mixer is already in use the device is opened at once, since
// the mixer's own first open has passed; on failure nothing is listed and the caller destroys the
// node.
static int mixdev_add_device(mousedev *m)
{
	int retval = mutex_lock_interruptible(&mousedev_mix->mutex);
	if (retval)
		return retval;

	if (mousedev_mix->open) {
		retval = mousedev_open_device(m);
		if (retval)
			goto out;
		m->mixdev_open = 1;
	}

	get_device(&m->dev);
	list_add_tail(&m->mixdev_node, &mousedev_mix_list);

out:
	mutex_unlock(&mousedev_mix->mutex);
	return retval;
}

// Gives back the mixer's open and its list reference, whether or not the mixer is in use.
static void mixdev_remove_device(mousedev *m)
{
	mutex_lock(&mousedev_mix->mutex);

	if (m->mixdev_open) {
		m->mixdev_open = 0;
		mousedev_close_device(m);
	}

	list_del_init(&m->mixdev_node);
	mutex_unlock(&mousedev_mix->mutex);

	put_device(&m->dev);
}

static int mousedev_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	int minor;

	mutex_lock(&mousedev_table_mutex);
	// Looks at slots 0 to 30; slot 31 belongs to the mixer, so reaching it means that none is
	// free.
	for (minor = 0; minor < MOUSEDEV_MIX; minor++)
		if (!mousedev_table[minor])
			break;
	mutex_unlock(&mousedev_table_mutex);

	if (minor == MOUSEDEV_MIX) {
		printk(KERN_ERR "mousedev: no more free mousedev devices\n");
		return -ENFILE;
	}

	mousedev *m = mousedev_create(dev, handler, minor);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);

	int error = mixdev_add_device(m);
	if (error) {
		mousedev_destroy(m);
		return error;
	}

	return 0;
}

static void mousedev_disconnect(input_handle *handle)
{
	mousedev *m = (mousedev *)handle->private_data;

	// Leaves the mix first, while the node is still alive and its close can reach the input
	// device.
	mixdev_remove_device(m);
	mousedev_destroy(m);
}

// Fills one match row at compile time. A key of 0 means no key is asked for; key 130, for
// instance, sets bit 2 of word 2. The relative and absolute masks cover only their first 64 codes.
static constexpr input_device_id mousedev_id(u64 flags, u64 ev, unsigned key, u64 rel, u64 abs)
{
	input_device_id id{};
	id.flags = flags;
	id.ev_bits[0] = ev;
	if (key)
		id.key_bits[key / 64] = 1ull << (key % 64);
	id.rel_bits[0] = rel;
	id.abs_bits[0] = abs;
	return id;
}

#define EVB(t) (1ull << (t))
#define MATCH_KEY_REL (INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_RELBIT)
#define MATCH_KEY_ABS (INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT)

static const input_device_id mousedev_ids[] = {
	/* mice */
	mousedev_id(MATCH_KEY_REL, EVB(EV_KEY) | EVB(EV_REL), BTN_LEFT, EVB(REL_X) | EVB(REL_Y), 0),
	/* separate scroll wheels */
	mousedev_id(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_RELBIT, EVB(EV_KEY) | EVB(EV_REL), 0,
		    EVB(REL_WHEEL), 0),
	/* tablets and touch screens */
	mousedev_id(MATCH_KEY_ABS, EVB(EV_KEY) | EVB(EV_ABS), BTN_TOUCH, 0, EVB(ABS_X) | EVB(ABS_Y)),
	/* touchpads */
	mousedev_id(MATCH_KEY_ABS, EVB(EV_KEY) | EVB(EV_ABS), BTN_TOOL_FINGER, 0,
		    EVB(ABS_X) | EVB(ABS_Y) | EVB(ABS_PRESSURE) | EVB(ABS_TOOL_WIDTH)),
	/* mice with absolute coordinates */
	mousedev_id(MATCH_KEY_ABS, EVB(EV_KEY) | EVB(EV_ABS), BTN_LEFT, 0, EVB(ABS_X) | EVB(ABS_Y)),
	{},
};

static input_handler mousedev_handler = {
	.event = mousedev_event,
	.connect = mousedev_connect,
	.disconnect = mousedev_disconnect,
	.fops = &mousedev_fops,
	.minor = MOUSEDEV_MINOR_BASE,
	.name = "mousedev",
	.id_table = mousedev_ids,
};

static int __init mousedev_init(void)
{
	// The mixer comes first because registering the handler may connect devices at once, and
	// connecting locks the mixer.
	mousedev_mix = mousedev_create(nullptr, &mousedev_handler, MOUSEDEV_MIX);
	if (IS_ERR(mousedev_mix))
		return (int)PTR_ERR(mousedev_mix);

	int error = input_register_handler(&mousedev_handler);
	if (error) {
		mousedev_destroy(mousedev_mix);
		return error;
	}

	printk(KERN_INFO "mice: PS/2 mouse device common for all mice\n");
	return 0;
}
module_init(mousedev_init);
