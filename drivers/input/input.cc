// The input core: devices registered by drivers, handlers that consume
// their events, handles joining the two, the event filter, software
// autorepeat, keycode tables and the character major of the handlers.
#include "vorix/export.h"
#include "vorix/input.h"
#include "drivers/input/input_internal.h"
#include "vorix/poll.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/bug.h"
#include "vorix/cdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "asm/stacktrace.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/jiffies.h"

#define INPUT_MAJOR 13

extern "C" {

static LIST_HEAD(input_dev_list);
static LIST_HEAD(input_handler_list);
// Guards changes to both lists and to input_table, and is held while handlers connect and
// disconnect. Where locks nest, the order is input_mutex, then a device's mutex, then its
// event_lock.
DEFINE_MUTEX(input_mutex);
// One slot per 32 minors, indexed by minor >> 5, so 8 slots cover minors 0 to 255; a handler with
// minor 64 takes slot 2.
static input_handler *input_table[8];
// Bitmap of absolute axes that skip the filter in input_handle_event; input_init fills it.
static u64 input_abs_bypass[1];
// Devices register from several threads at once (serio, hub): each takes
// its own number.
static atomic64_t input_no = {-1};
unsigned input_devices_state;
static DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);

// A change of devices or handlers: pollers of /proc/bus/input/devices see it.
static void input_wakeup_procfs_readers(void)
{
	input_devices_state++;
	wake_up(&input_devices_poll_wait);
}

class_ input_class = {.name = "input", .devnode = input_devnode};

// Delivers one event past the filter. A grabbing handle receives it alone, without a check of its
// open count; otherwise each open handle on the device does. The handlers run with event_lock held
// and interrupts off, so they must not sleep.
static void input_pass_event(input_dev *dev, unsigned type, unsigned code, int value) __requires(dev->event_lock)
{
	input_handle *handle = input_grab_sched(dev);
	if (handle) {
		handle->handler->event(handle, type, code, value);
		return;
	}
	list_for_each_entry_rcu(handle, input_handles_sched(dev), d_node)
		if (handle->open)
			handle->handler->event(handle, type, code, value);
}

// Timer function of the software autorepeat. The key is checked again because it may have been
// released, or removed from the keymap, since the timer was set. Value 2 marks a repeat and goes
// straight to input_pass_event, leaving key_state alone.
static void input_repeat_key(unsigned long data)
{
	input_dev *dev = (input_dev *)data;
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	if (dev->repeat_key <= KEY_MAX && input_test_bit(dev->repeat_key, dev->key_state) &&
	    input_test_bit(dev->repeat_key, dev->key_bits)) {
		input_pass_event(dev, EV_KEY, dev->repeat_key, 2);
		// A report is added only between packets. While a driver is partway through one, its own
		// SYN_REPORT will close the repeat as well.
		if (dev->in_sync)
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
		if (dev->rep[REP_PERIOD])
			mod_timer(&dev->repeat_timer, jiffies + msecs_to_jiffies((unsigned)dev->rep[REP_PERIOD]));
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

// A nonzero timer data field means the core does the repeating. input_register_device leaves it
// zero when the driver supplied its own repeat settings, and then no timer starts here. Only the
// key pressed last repeats.
static void input_start_autorepeat(input_dev *dev, unsigned code) __requires(dev->event_lock)
{
	if (input_test_bit(EV_REP, dev->ev_bits) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] &&
	    dev->repeat_timer.data) {
		dev->repeat_key = code;
		mod_timer(&dev->repeat_timer, jiffies + msecs_to_jiffies((unsigned)dev->rep[REP_DELAY]));
	}
}

// Damps jitter around the last value, less strongly the further the new one lies from it. With
// fuzz 8 and old value 100, 103 stays 100, 106 becomes (300 + 106) / 4 = 101, 112 becomes 106, and
// 116 passes unchanged. All bounds are exclusive.
static int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
	if (fuzz) {
		if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
			return old_val;
		if (value > old_val - fuzz && value < old_val + fuzz)
			return (old_val * 3 + value) / 4;
		if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
			return (old_val + value) / 2;
	}
	return value;
}

static void input_flip_bit(unsigned nr, u64 *map) { map[nr / 64] ^= 1ull << (nr % 64); }

// Bit flags: TO_BOTH is TO_HANDLERS | TO_DEVICE, and input_handle_event tests the two bits
// separately.
enum { IGNORE = 0, TO_HANDLERS = 1, TO_DEVICE = 2, TO_BOTH = 3 };

// Decides for one event whether it is news and who gets it, and updates the device's state maps on
// the way. Events for codes the device does not declare, or that repeat the known state, mostly
// end as IGNORE. The state is changed before anyone is called, so callbacks see the new value.
static void input_handle_event(input_dev *dev, unsigned type, unsigned code, int value) __requires(dev->event_lock)
{
	int disposition = IGNORE;
	switch (type) {
	case EV_SYN:
		switch (code) {
		case SYN_CONFIG:
			disposition = TO_BOTH;
			break;
		case SYN_REPORT:
			// A report with nothing new since the last one is dropped, so handlers see no empty
			// packets.
			if (!dev->in_sync) {
				dev->in_sync = 1;
				disposition = TO_HANDLERS;
			}
			break;
		case SYN_MT_REPORT:
			dev->in_sync = 0;
			disposition = TO_HANDLERS;
			break;
		}
		break;
	case EV_KEY:
		// The value is compared whole with the 0/1 state: any value but
		// 0 and 1 always differs, and 2 (a repeat) leaves the state alone.
		if (code <= KEY_MAX && input_test_bit(code, dev->key_bits) &&
		    (int)input_test_bit(code, dev->key_state) != value) {
			// A press flips the bit and starts the repeat. Any release stops the timer, even when
			// another key is the one repeating.
			if (value != 2) {
				input_flip_bit(code, dev->key_state);
				if (value)
					input_start_autorepeat(dev, code);
				else
					del_timer(&dev->repeat_timer);
			}
			disposition = TO_HANDLERS;
		}
		break;
	case EV_SW:
		if (code <= SW_MAX && input_test_bit(code, dev->sw_bits) &&
		    (int)input_test_bit(code, dev->sw_state) != value) {
			input_flip_bit(code, dev->sw_state);
			disposition = TO_HANDLERS;
		}
		break;
	case EV_ABS:
		if (code <= ABS_MAX && input_test_bit(code, dev->abs_bits)) {
			// Bypassed axes are neither smoothed nor compared nor stored, so the same value twice
			// in a row reaches the handlers twice.
			if (input_test_bit(code, input_abs_bypass)) {
				disposition = TO_HANDLERS;
				break;
			}
			value = input_defuzz_abs_event(value, dev->abs_value[code], dev->abs_fuzz[code]);
			if (dev->abs_value[code] != value) {
				dev->abs_value[code] = value;
				disposition = TO_HANDLERS;
			}
		}
		break;
	case EV_REL:
		// Relative values are movements, so zero carries no information and is dropped.
		if (code <= REL_MAX && input_test_bit(code, dev->rel_bits) && value)
			disposition = TO_HANDLERS;
		break;
	case EV_MSC:
		if (code <= MSC_MAX && input_test_bit(code, dev->msc_bits))
			disposition = TO_BOTH;
		break;
	case EV_LED:
		if (code <= LED_MAX && input_test_bit(code, dev->led_bits) &&
		    (int)input_test_bit(code, dev->led_state) != value) {
			input_flip_bit(code, dev->led_state);
			disposition = TO_BOTH;
		}
		break;
	case EV_SND:
		// The map keeps only on or off, but the event is passed on even if that bit stays the
		// same, since the value itself may have changed, say from 440 to 880.
		if (code <= SND_MAX && input_test_bit(code, dev->snd_bits)) {
			if (value)
				input_set_bit(code, dev->snd_state);
			else
				input_clear_bit(code, dev->snd_state);
			disposition = TO_BOTH;
		}
		break;
	case EV_REP:
		if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
			// Marked as a single whole store, which suits readers that do not hold event_lock.
			WRITE_ONCE(dev->rep[code], value);
			disposition = TO_BOTH;
		}
		break;
	case EV_FF:
		if (value >= 0)
			disposition = TO_BOTH;
		break;
	case EV_PWR:
		disposition = TO_BOTH;
		break;
	}
	// Anything that gets through opens a new packet, and the next SYN_REPORT is then let through.
	if (disposition != IGNORE && type != EV_SYN)
		dev->in_sync = 0;
	// The driver's callback comes before the handlers, and runs under event_lock too.
	if ((disposition & TO_DEVICE) && dev->event)
		dev->event(dev, type, code, value);
	if (disposition & TO_HANDLERS)
		input_pass_event(dev, type, code, value);
}

// Entry point for drivers. Types the device does not declare are dropped before the lock is taken;
// EV_SYN passes because registration sets its bit. The lock is taken with interrupts saved, so
// calls from interrupt context work.
void input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	if (type > EV_MAX || !input_test_bit(type, dev->ev_bits))
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	add_input_randomness(type, code, (unsigned)value);
	input_handle_event(dev, type, code, value);
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

// The way for a handler to send an event to the device, such as an LED change. While another
// handle holds the grab, the event is silently dropped.
void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	input_dev *dev = handle->dev;
	if (type > EV_MAX || !input_test_bit(type, dev->ev_bits))
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	input_handle *grab = input_grab_sched(dev);
	if (!grab || grab == handle)
		input_handle_event(dev, type, code, value);
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

int input_grab_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->mutex))
		return -EINTR;
	int ret = 0;
	if (dev->grab)
		ret = -EBUSY;
	else {
		dev->grab = handle;
		// Events are delivered with interrupts off, which counts as a sched read section. After
		// this wait no delivery that missed the new grab is still running, so the other handlers
		// are quiet when the call returns.
		synchronize_sched();
	}
	mutex_unlock(&dev->mutex);
	return ret;
}

// Does nothing unless this handle holds the grab, so input_close_device can call it
// unconditionally. After the wait, start lets every open handler catch up with what it missed
// during the grab.
static void __input_release_device(input_dev *dev, input_handle *handle) __requires(dev->mutex)
{
	if (dev->grab != handle)
		return;
	dev->grab = nullptr;
	synchronize_sched();
	list_head *pos;
	list_for_each(pos, &dev->h_list) {
		input_handle *h = list_entry(pos, input_handle, d_node);
		if (h->open && h->handler->start)
			h->handler->start(h);
	}
}

void input_release_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	mutex_lock(&dev->mutex);
	__input_release_device(dev, handle);
	mutex_unlock(&dev->mutex);
}

int input_open_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->mutex))
		return -EINTR;
	int ret = 0;
	if (dev->going_away) {
		ret = -ENODEV;
		goto out;
	}
	// The count goes up before the driver's open, so events the hardware sends while starting are
	// already delivered. Only the first user opens the hardware; if that fails, both counts are
	// taken back, and the wait lets running deliveries to this handle finish.
	handle->open++;
	if (!dev->users++ && dev->open)
		ret = dev->open(dev);
	if (ret) {
		dev->users--;
		if (!--handle->open)
			synchronize_sched();
	}
out:
	mutex_unlock(&dev->mutex);
	return ret;
}

// For devices with force feedback, the flush operation set by input_ff_create erases the effects
// that belong to the file. Without a flush operation this succeeds.
int input_flush_device(input_handle *handle, file *file)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->mutex))
		return -EINTR;
	int ret = dev->flush ? dev->flush(dev, file) : 0;
	mutex_unlock(&dev->mutex);
	return ret;
}

void input_close_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	mutex_lock(&dev->mutex);
	// A grab must not outlive the handle that holds it, or the other handlers would stay cut off.
	__input_release_device(dev, handle);
	if (!--dev->users && dev->close)
		dev->close(dev);
	// A device going away has already closed every handle; the count must
	// not go below zero, or the handle's next open would stay shut.
	if (handle->open > 0)
		handle->open--;
	// Once this returns, no event is still being delivered to the closed handle.
	if (!handle->open)
		synchronize_sched();
	mutex_unlock(&dev->mutex);
}

// Reads the driver's table with entries of 1, 2 or otherwise 4 bytes. The cast to unsigned turns a
// negative scancode into a huge one, so a single comparison rejects both ends. An entry size of
// zero means there is no table.
static int input_default_getkeycode(input_dev *dev, int scancode, int *keycode)
{
	if (!dev->keycode_size || (unsigned)scancode >= dev->keycode_count)
		return -EINVAL;
	switch (dev->keycode_size) {
	case 1:
		*keycode = ((u8 *)dev->keycode_table)[scancode];
		break;
	case 2:
		*keycode = ((u16 *)dev->keycode_table)[scancode];
		break;
	default:
		*keycode = (int)((u32 *)dev->keycode_table)[scancode];
		break;
	}
	return 0;
}

static int input_default_setkeycode(input_dev *dev, int scancode, int keycode)
{
	int old_keycode;
	if ((unsigned)scancode >= dev->keycode_count || !dev->keycode_size)
		return -EINVAL;
	// Rejects a keycode that does not fit the entry: with 1-byte entries, 300 >> 8 is 1, so
	// -EINVAL. Entries of full int size skip the test, as shifting by 32 would be undefined.
	if (dev->keycode_size < sizeof(keycode) && (keycode >> (dev->keycode_size * 8)))
		return -EINVAL;
	switch (dev->keycode_size) {
	case 1: {
		u8 *k = (u8 *)dev->keycode_table;
		old_keycode = k[scancode];
		k[scancode] = (u8)keycode;
		break;
	}
	case 2: {
		u16 *k = (u16 *)dev->keycode_table;
		old_keycode = k[scancode];
		k[scancode] = (u16)keycode;
		break;
	}
	default: {
		u32 *k = (u32 *)dev->keycode_table;
		old_keycode = (int)k[scancode];
		k[scancode] = (u32)keycode;
		break;
	}
	}
	// The old keycode's bit is cleared first and given back by the loop below if another scancode
	// still produces it. With two scancodes on key 30, moving one to 48 leaves both 30 and 48 set.
	if (old_keycode >= 0 && old_keycode <= KEY_MAX)
		input_clear_bit((unsigned)old_keycode, dev->key_bits);
	if (keycode >= 0 && keycode <= KEY_MAX)
		input_set_bit((unsigned)keycode, dev->key_bits);
	for (unsigned i = 0; i < dev->keycode_count; i++) {
		int k = -1;
		(void)input_default_getkeycode(dev, (int)i, &k);
		if (k == old_keycode && old_keycode >= 0 && old_keycode <= KEY_MAX) {
			input_set_bit((unsigned)old_keycode, dev->key_bits);
			break;
		}
	}
	return 0;
}

int input_get_keycode(input_dev *dev, int scancode, int *keycode)
{
	if (scancode < 0)
		return -EINVAL;
	return dev->get_keycode(dev, scancode, keycode);
}

int input_set_keycode(input_dev *dev, int scancode, int keycode)
{
	if (scancode < 0 || keycode < 0 || keycode > KEY_MAX)
		return -EINVAL;
	unsigned long flags;
	int old_keycode, ret;
	// Held across the table change and the release below, so no event of this device comes between
	// them.
	spin_lock_irqsave(&dev->event_lock, flags);
	ret = dev->get_keycode(dev, scancode, &old_keycode);
	if (ret)
		goto out;
	ret = dev->set_keycode(dev, scancode, keycode);
	if (ret)
		goto out;
	// If the old key was held down and no scancode produces it any more, its release could never
	// arrive. A release is therefore sent to the handlers here, followed by a report when no
	// packet is open.
	if (input_test_bit(EV_KEY, dev->ev_bits) && old_keycode >= 0 && old_keycode <= KEY_MAX &&
	    !input_test_bit((unsigned)old_keycode, dev->key_bits) &&
	    input_test_bit((unsigned)old_keycode, dev->key_state)) {
		input_clear_bit((unsigned)old_keycode, dev->key_state);
		input_pass_event(dev, EV_KEY, (unsigned)old_keycode, 0);
		if (dev->in_sync)
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
	}
out:
	spin_unlock_irqrestore(&dev->event_lock, flags);
	return ret;
}

// Suspend turns a device's lit LEDs and sounding sounds off; resume gives
// it back their state and the repeat settings, which the hardware lost.
static void input_dev_toggle(input_dev *dev, bool activate) __requires(dev->mutex)
{
	if (!dev->event)
		return;
	u64 led_state, snd_state;
	int rep[REP_MAX + 1];
	{
		// The state is copied under event_lock so that the loops work from one consistent picture,
		// while the driver's callback runs after the spinlock is dropped. The device's maps are
		// not changed, which is why resume can restore from them.
		unsigned long flags;
		spin_lock_irqsave(&dev->event_lock, flags);
		led_state = dev->led_state[0];
		snd_state = dev->snd_state[0];
		rep[REP_DELAY] = dev->rep[REP_DELAY];
		rep[REP_PERIOD] = dev->rep[REP_PERIOD];
		spin_unlock_irqrestore(&dev->event_lock, flags);
	}
	for (unsigned code = 0; code < LED_MAX; code++) {
		if (!input_test_bit(code, dev->led_bits))
			continue;
		bool lit = input_test_bit(code, &led_state);
		// Suspend touches only what is on; resume sends each declared LED its value, off included.
		if (lit || activate)
			dev->event(dev, EV_LED, code, activate ? lit : 0);
	}
	for (unsigned code = 0; code < SND_MAX; code++) {
		if (!input_test_bit(code, dev->snd_bits))
			continue;
		bool on = input_test_bit(code, &snd_state);
		if (on || activate)
			dev->event(dev, EV_SND, code, activate ? on : 0);
	}
	if (activate && input_test_bit(EV_REP, dev->ev_bits)) {
		dev->event(dev, EV_REP, REP_PERIOD, rep[REP_PERIOD]);
		dev->event(dev, EV_REP, REP_DELAY, rep[REP_DELAY]);
	}
}

static int input_dev_suspend(device *d)
{
	input_dev *dev = to_input_dev(d);
	mutex_lock(&dev->mutex);
	input_dev_toggle(dev, false);
	mutex_unlock(&dev->mutex);
	return 0;
}

static int input_dev_resume(device *d)
{
	input_dev *dev = to_input_dev(d);
	mutex_lock(&dev->mutex);
	input_dev_toggle(dev, true);
	mutex_unlock(&dev->mutex);
	return 0;
}

// Hibernation uses the same pair: poweroff behaves like suspend and restore like resume.
const dev_pm_ops input_dev_pm_ops = {
	.suspend = input_dev_suspend,
	.resume = input_dev_resume,
	.poweroff = input_dev_suspend,
	.restore = input_dev_resume,
};

// True when each wanted bit is present; an empty wish matches any device.
static bool bits_match(const u64 *want, const u64 *have, unsigned words)
{
	for (unsigned i = 0; i < words; i++)
		if ((want[i] & have[i]) != want[i])
			return false;
	return true;
}

static const input_device_id *input_match_device(const input_device_id *id, input_dev *dev)
{
	// The table ends at an entry with neither flags nor driver_info. An entry meant to match by
	// bitmaps alone, or to match everything, therefore needs a nonzero driver_info. Identity
	// fields are compared only when their flag is set, the bitmaps in each case.
	for (; id->flags || id->driver_info; id++) {
		if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
			continue;
		if (!bits_match(id->ev_bits, dev->ev_bits, 1) || !bits_match(id->key_bits, dev->key_bits, INPUT_WORDS(KEY_CNT)) ||
		    !bits_match(id->rel_bits, dev->rel_bits, 1) || !bits_match(id->abs_bits, dev->abs_bits, 1) ||
		    !bits_match(id->msc_bits, dev->msc_bits, 1) || !bits_match(id->led_bits, dev->led_bits, 1) ||
		    !bits_match(id->snd_bits, dev->snd_bits, 1) || !bits_match(id->ff_bits, dev->ff_bits, 2) ||
		    !bits_match(id->sw_bits, dev->sw_bits, 1))
			continue;
		return id;
	}
	return nullptr;
}

// The blacklist wins over the id table. -ENODEV is the ordinary answer for a pair that does not
// belong together and is not logged, whether it comes from here or from the handler's connect.
static int input_attach_handler(input_dev *dev, input_handler *handler)
{
	if (handler->blacklist && input_match_device(handler->blacklist, dev))
		return -ENODEV;
	const input_device_id *id = input_match_device(handler->id_table, dev);
	if (!id)
		return -ENODEV;
	int error = handler->connect(handler, dev, id);
	if (error && error != -ENODEV)
		printk(KERN_ERR "input: failed to attach handler %s to device %s, error: %d\n", handler->name,
		       kobject_name(&dev->dev.kobj), error);
	return error;
}

// Runs when the last reference is dropped, so force-feedback state lives as long as the device
// memory.
static void input_dev_release(device *d)
{
	input_dev *dev = to_input_dev(d);
	input_ff_destroy(dev);
	kfree(dev);
}

// Returns a zeroed device holding one reference, or null. From device_initialize on, the memory
// must be given up through the reference count, not with kfree.
input_dev *input_allocate_device(void)
{
	input_dev *dev = (input_dev *)kzalloc(sizeof(input_dev), GFP_KERNEL);
	if (!dev)
		return nullptr;
	dev->dev.class_ = &input_class;
	dev->dev.type = &input_dev_type;
	dev->dev.release = input_dev_release;
	device_initialize(&dev->dev);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->event_lock);
	INIT_LIST_HEAD(&dev->h_list);
	INIT_LIST_HEAD(&dev->node);
	return dev;
}

// For a device that is not registered; input_unregister_device drops the reference of a registered
// one. Null is accepted.
void input_free_device(input_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

// Sets both the code's bit and the type's bit in ev_bits, without which input_event drops the
// whole type. The masks keep a code inside its map. EV_PWR has no map of codes, and an unknown
// type leaves the device unchanged.
void input_set_capability(input_dev *dev, unsigned type, unsigned code)
{
	switch (type) {
	case EV_KEY:
		if (code <= KEY_MAX)
			input_set_bit(code, dev->key_bits);
		break;
	case EV_REL:
		input_set_bit(code & 63, dev->rel_bits);
		break;
	case EV_ABS:
		input_set_bit(code & 63, dev->abs_bits);
		break;
	case EV_MSC:
		input_set_bit(code & 63, dev->msc_bits);
		break;
	case EV_SW:
		input_set_bit(code & 63, dev->sw_bits);
		break;
	case EV_LED:
		input_set_bit(code & 63, dev->led_bits);
		break;
	case EV_SND:
		input_set_bit(code & 63, dev->snd_bits);
		break;
	case EV_FF:
		input_set_bit(code & 127, dev->ff_bits);
		break;
	case EV_PWR:
		break;
	default:
		printk(KERN_ERR "input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}
	input_set_bit(type, dev->ev_bits);
}

int input_register_device(input_dev *dev)
{
	input_set_bit(EV_SYN, dev->ev_bits);
	init_timer(&dev->repeat_timer);
	dev->repeat_timer.data = 0;
	int *rep = input_rep_unshared(dev);
	// Only a driver that left both settings at zero gets the core's autorepeat, with a 250 ms
	// delay and then a repeat each 33 ms. Setting the timer data is what enables it in
	// input_start_autorepeat.
	if (!rep[REP_DELAY] && !rep[REP_PERIOD]) {
		dev->repeat_timer.function = input_repeat_key;
		dev->repeat_timer.data = (unsigned long)dev;
		rep[REP_DELAY] = 250;
		rep[REP_PERIOD] = 33;
	}
	if (!dev->get_keycode)
		dev->get_keycode = input_default_getkeycode;
	if (!dev->set_keycode)
		dev->set_keycode = input_default_setkeycode;
	// The counter starts at -1, so the first device becomes input0. A number is used up even if
	// registration fails later.
	int error = dev_set_name(&dev->dev, "input%ld", atomic64_add_return(1, &input_no));
	if (!error)
		error = device_add(&dev->dev);
	if (error)
		return error;
	{
		char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
		printk(KERN_INFO "input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
		kfree(path);
	}
	// On any failure the caller still owns its reference and has to release the device; here the
	// earlier device_add is undone first.
	if (mutex_lock_interruptible(&input_mutex)) {
		device_del(&dev->dev);
		return -EINTR;
	}
	list_add_tail(&dev->node, &input_dev_list);
	list_head *pos;
	// Offers the new device to each known handler. Results are ignored, because a device without a
	// matching handler is still registered.
	list_for_each(pos, &input_handler_list)
		(void)input_attach_handler(dev, list_entry(pos, input_handler, node));
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_device(input_dev *dev)
{
	mutex_lock(&dev->mutex);
	// Set under the device's mutex, so an open either completes before this or fails with -ENODEV.
	// The mutex is dropped again before input_mutex is taken, since the opposite nesting is used
	// when handles are registered and removed.
	dev->going_away = true;
	mutex_unlock(&dev->mutex);

	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	if (input_test_bit(EV_KEY, dev->ev_bits)) {
		// Keys still held are released for the handlers, which will get no release from the
		// hardware any more. This has to come before the open counts are cleared, because
		// input_pass_event skips handles that are not open.
		for (unsigned code = 0; code <= KEY_MAX; code++)
			if (input_test_bit(code, dev->key_bits) && input_test_bit(code, dev->key_state)) {
				input_clear_bit(code, dev->key_state);
				input_pass_event(dev, EV_KEY, code, 0);
			}
		input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
	}
	input_handle *handle;
	list_for_each_entry_rcu(handle, input_handles_sched(dev), d_node)
		handle->open = 0;
	spin_unlock_irqrestore(&dev->event_lock, flags);

	mutex_lock(&input_mutex);
	list_head *handles = input_handles_registered(dev);
	input_handle *next;
	// A handler whose disconnect keeps its handle gets a warning, not a
	// walk that never ends.
	list_for_each_entry_safe(handle, next, handles, d_node)
		handle->handler->disconnect(handle);
	WARN_ON_AT(!list_empty(handles), "drivers/input/input", __LINE__);
	// Waits for a running repeat, so it cannot be called under event_lock, which the timer
	// function takes.
	del_timer_sync(&dev->repeat_timer);
	list_del_init(&dev->node);
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	// May free the device, so nothing may touch it after this.
	device_unregister(&dev->dev);
}

// Mirror image of input_register_device: the handler joins the list and is offered each existing
// device. Handlers without fops take no slot in input_table; with fops, a slot already in use
// gives -EBUSY before anything is changed.
int input_register_handler(input_handler *handler)
{
	if (mutex_lock_interruptible(&input_mutex))
		return -EINTR;
	INIT_LIST_HEAD(&handler->h_list);
	if (handler->fops) {
		if (input_table[handler->minor >> 5]) {
			mutex_unlock(&input_mutex);
			return -EBUSY;
		}
		input_table[handler->minor >> 5] = handler;
	}
	list_add_tail(&handler->node, &input_handler_list);
	list_head *pos;
	list_for_each(pos, &input_dev_list)
		(void)input_attach_handler(list_entry(pos, input_dev, node), handler);
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_handler(input_handler *handler)
{
	mutex_lock(&input_mutex);
	input_handle *handle, *next;
	// The safe walk is needed because disconnect is expected to unlink the handle from this list.
	list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
		handler->disconnect(handle);
	WARN_ON_AT(!list_empty(&handler->h_list), "drivers/input/input", __LINE__);
	list_del_init(&handler->node);
	if (handler->fops)
		input_table[handler->minor >> 5] = nullptr;
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
}

int input_register_handle(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->mutex))
		return -EINTR;
	// The device's list is walked by event delivery without dev->mutex, hence the RCU add. The
	// handler's list is walked only under input_mutex, which is held during connect, so a plain
	// add is enough there.
	list_add_tail_rcu(&handle->d_node, &dev->h_list);
	mutex_unlock(&dev->mutex);
	list_add_tail(&handle->h_node, &handle->handler->h_list);
	if (handle->handler->start)
		handle->handler->start(handle);
	return 0;
}

// Called from a handler's disconnect, under input_mutex. After the final wait no event delivery
// can still see the handle, and its owner may free it.
void input_unregister_handle(input_handle *handle)
{
	input_dev *dev = handle->dev;
	list_del_init(&handle->h_node);
	mutex_lock(&dev->mutex);
	list_del_rcu(&handle->d_node);
	mutex_unlock(&dev->mutex);
	synchronize_sched();
}

// Opens through the core's own fops, picks the handler by minor and hands the file over to it. No
// handler, or one without an open operation, gives -ENODEV.
static int input_open_file(inode *inode, file *file)
{
	lock_kernel();
	input_handler *handler = input_table[iminor(inode) >> 5];
	const file_operations *old_fops = file->f_op;
	const file_operations *new_fops = handler ? fops_get(handler->fops) : nullptr;
	int err = -ENODEV;
	if (new_fops && new_fops->open) {
		// The fops are swapped before the call because the handler's open works on the file. On
		// failure the old ones are put back with a fresh reference, which balances the put that
		// follows in both cases.
		file->f_op = new_fops;
		err = new_fops->open(inode, file);
		if (err) {
			fops_put(file->f_op);
			file->f_op = fops_get(old_fops);
		}
		fops_put(old_fops);
	} else {
		fops_put(new_fops);
	}
	unlock_kernel();
	return err;
}

static const file_operations input_fops = {
	.open = input_open_file,
};

// --- /proc/bus/input -------------------------------------------------------------

static proc_dir_entry *proc_bus_input_dir;

// An interrupted start gives -EINTR, and stop then has nothing to release.
struct input_seq_state {
	bool mutex_acquired;
	unsigned pos;
};

// Held from here to stop across the seq_file core's calls, and on every return but -EINTR.
static void *input_seq_list_start(seq_file *seq, list_head *head, loff_t *pos) __no_lock_analysis
{
	auto *state = (input_seq_state *)seq->private_;
	if (mutex_lock_interruptible(&input_mutex)) {
		state->mutex_acquired = false;
		return ERR_PTR(-EINTR);
	}
	state->mutex_acquired = true;
	state->pos = (unsigned)*pos;
	loff_t n = *pos;
	// Walks n entries from the head, so position 0 is the first entry. Past the end the result is
	// null with the mutex still held, and input_seq_stop releases it.
	for (list_head *lh = head->next; lh != head; lh = lh->next)
		if (n-- == 0)
			return lh;
	return nullptr;
}

static void *input_seq_list_next(list_head *head, void *v, loff_t *pos)
{
	list_head *lh = ((list_head *)v)->next;
	++*pos;
	return lh == head ? nullptr : lh;
}

// The seq files' show: their start took input_mutex (a show runs only
// after a start that did). No code.
static inline void input_seq_mutex_held() __asserts_held(input_mutex) {}

// Drops the mutex only when start took it, which the seq state records.
static void input_seq_stop(seq_file *seq, void *) __no_lock_analysis
{
	auto *state = (input_seq_state *)seq->private_;
	if (state->mutex_acquired)
		mutex_unlock(&input_mutex);
}

static void *input_devices_seq_start(seq_file *seq, loff_t *pos)
{
	return input_seq_list_start(seq, &input_dev_list, pos);
}

static void *input_devices_seq_next(seq_file *, void *v, loff_t *pos)
{
	return input_seq_list_next(&input_dev_list, v, pos);
}

static void input_seq_print_bitmap(seq_file *seq, const char *name, const u64 *bitmap, unsigned maxbit)
{
	// The text is built in a local buffer, and the length written is capped at 255 bytes so that
	// the write never reads past it.
	char buf[256];
	seq_printf(seq, "B: %s=", name);
	int len = input_print_bitmap(buf, sizeof(buf), bitmap, maxbit, false);
	(void)seq_write(seq, buf, min_t(size_t, (size_t)len, sizeof(buf) - 1));
	seq_putc(seq, '\n');
}

// Prints one block per device, ended by a blank line. Strings the driver did not set appear empty,
// and a bitmap line is printed only for event types the device declares.
static int input_devices_seq_show(seq_file *seq, void *v)
{
	input_dev *dev = container_of((list_head *)v, input_dev, node);
	char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);

	seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
		   dev->id.product, dev->id.version);
	seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
	seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
	seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
	seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
	seq_printf(seq, "H: Handlers=");
	input_seq_mutex_held();
	list_head *pos;
	list_for_each(pos, input_handles_registered(dev))
		seq_printf(seq, "%s ", list_entry(pos, input_handle, d_node)->name);
	seq_putc(seq, '\n');

	input_seq_print_bitmap(seq, "EV", dev->ev_bits, EV_MAX);
	for (const input_bitmap_kind &k : input_bitmap_kinds)
		if (input_test_bit(k.type, dev->ev_bits))
			input_seq_print_bitmap(seq, k.name, k.bits(dev), k.maxbit);

	seq_putc(seq, '\n');
	kfree(path);
	return 0;
}

static const seq_operations input_devices_seq_ops = {
	.start = input_devices_seq_start,
	.stop = input_seq_stop,
	.next = input_devices_seq_next,
	.show = input_devices_seq_show,
};

// Each open file remembers the state it last reported, starting from 0.
struct input_devices_file {
	// Must stay the first member: the shared start and stop functions treat the seq file's private
	// data as an input_seq_state.
	input_seq_state state;
	unsigned seen_state;
};

// Reports readable once per change: the counter is compared with the one this file last saw and
// then remembered. A fresh file starts at 0, so its first poll returns at once if anything was
// registered before.
static unsigned int input_proc_devices_poll(file *file, poll_table *wait)
{
	auto *f = (input_devices_file *)((seq_file *)file->private_data)->private_;
	poll_wait(file, &input_devices_poll_wait, wait);
	if (f->seen_state != input_devices_state) {
		f->seen_state = input_devices_state;
		return POLLIN | POLLRDNORM;
	}
	return 0;
}

static int input_proc_devices_open(inode *, file *file)
{
	return seq_open_private(file, &input_devices_seq_ops, sizeof(input_devices_file));
}

static const file_operations input_devices_fileops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = input_proc_devices_poll,
	.open = input_proc_devices_open,
	.release = seq_release_private,
};

static void *input_handlers_seq_start(seq_file *seq, loff_t *pos)
{
	return input_seq_list_start(seq, &input_handler_list, pos);
}

// input_handlers_seq_show prints the number from the state, so it is moved on here, one ahead of
// the *pos that the helper has yet to increase.
static void *input_handlers_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	((input_seq_state *)seq->private_)->pos = (unsigned)*pos + 1;
	return input_seq_list_next(&input_handler_list, v, pos);
}

static int input_handlers_seq_show(seq_file *seq, void *v)
{
	input_handler *handler = container_of((list_head *)v, input_handler, node);
	auto *state = (input_seq_state *)seq->private_;
	seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
	if (handler->fops)
		seq_printf(seq, " Minor=%d", handler->minor);
	seq_putc(seq, '\n');
	return 0;
}

static const seq_operations input_handlers_seq_ops = {
	.start = input_handlers_seq_start,
	.stop = input_seq_stop,
	.next = input_handlers_seq_next,
	.show = input_handlers_seq_show,
};

static int input_proc_handlers_open(inode *, file *file)
{
	return seq_open_private(file, &input_handlers_seq_ops, sizeof(input_seq_state));
}

static const file_operations input_handlers_fileops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = input_proc_handlers_open,
	.release = seq_release_private,
};

// Creates the directory and its two files; a failure removes whatever was made before it, in
// reverse order.
static int __init input_proc_init(void)
{
	proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
	if (!proc_bus_input_dir)
		return -ENOMEM;
	if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops))
		goto fail1;
	if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops))
		goto fail2;
	return 0;

fail2:
	remove_proc_entry("devices", proc_bus_input_dir);
fail1:
	remove_proc_entry("bus/input", nullptr);
	return -ENOMEM;
}

static int __init input_init(void)
{
	// Codes 0x30 to 0x39 are exempted from the filter before any device can send events.
	for (unsigned a = 0x30; a <= 0x39; a++)
		input_set_bit(a, input_abs_bypass);
	int err = class_register(&input_class);
	if (err) {
		printk(KERN_ERR "input: unable to register input_dev class\n");
		return err;
	}
	err = input_proc_init();
	if (err) {
		class_unregister(&input_class);
		return err;
	}
	// The character major comes last, so nobody can open a node before the class and the proc
	// files exist. A failure undoes both.
	err = register_chrdev(INPUT_MAJOR, "input", &input_fops);
	if (err) {
		printk(KERN_ERR "input: unable to register char major %d", INPUT_MAJOR);
		remove_proc_entry("devices", proc_bus_input_dir);
		remove_proc_entry("handlers", proc_bus_input_dir);
		remove_proc_entry("bus/input", nullptr);
		class_unregister(&input_class);
		return err;
	}
	return 0;
}
// This initcall level runs before that of ordinary device drivers, so the class is there when
// built-in ones register.
subsys_initcall(input_init);

// For drivers and handlers loaded as modules.
EXPORT_SYMBOL(input_allocate_device);
EXPORT_SYMBOL(input_free_device);
EXPORT_SYMBOL(input_set_capability);
EXPORT_SYMBOL(input_register_device);
EXPORT_SYMBOL(input_unregister_device);
EXPORT_SYMBOL(input_event);
EXPORT_SYMBOL(input_get_keycode);
EXPORT_SYMBOL(input_set_keycode);
EXPORT_SYMBOL(input_register_handler);
EXPORT_SYMBOL(input_unregister_handler);
EXPORT_SYMBOL(input_register_handle);
EXPORT_SYMBOL(input_unregister_handle);
EXPORT_SYMBOL(input_open_device);
EXPORT_SYMBOL(input_close_device);
EXPORT_SYMBOL(input_grab_device);
EXPORT_SYMBOL(input_release_device);
EXPORT_SYMBOL(input_flush_device);
EXPORT_SYMBOL(input_inject_event);
EXPORT_SYMBOL(input_class);

} // extern "C"
