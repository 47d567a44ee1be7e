// The input core's event filter and delivery, with a device and a handler
// of the test's own: duplicate key states and empty reports are dropped,
// repeats and changes pass, unregistering releases the held keys first.
// Beside it: the entropy the events feed, the state that power management
// replays, unregistration past a handler that keeps its handle, grabs and
// the handlers' minor blocks.
#include "drivers/char/random_internal.h"
#include "drivers/input/input_internal.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/input.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
struct seen_event {
	unsigned type, code;
	int value;
};
seen_event seen[64];
int nseen;
bool disconnected_after_release;

void kt_event(input_handle *, unsigned type, unsigned code, int value)
{
	if (nseen < 64)
		seen[nseen++] = {type, code, value};
}

input_handle kt_handle;
int kt_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	kt_handle.dev = dev;
	kt_handle.handler = handler;
	kt_handle.name = "kt";
	if (input_register_handle(&kt_handle))
		return -1;
	return input_open_device(&kt_handle);
}

void kt_disconnect(input_handle *handle)
{
	disconnected_after_release = nseen >= 2 && seen[nseen - 2].type == EV_KEY && seen[nseen - 2].value == 0 &&
				     seen[nseen - 1].type == EV_SYN;
	input_close_device(handle);
	input_unregister_handle(handle);
}

const input_device_id kt_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = 0x7777},
	{},
};
input_handler kt_handler = {.event = kt_event, .connect = kt_connect, .disconnect = kt_disconnect,
			    .name = "kt-input", .id_table = kt_ids};

bool last_is(unsigned type, unsigned code, int value)
{
	return nseen && seen[nseen - 1].type == type && seen[nseen - 1].code == code && seen[nseen - 1].value == value;
}
} // namespace

KTEST_THREADED(input_event_filter)
{
	KEXPECT(input_register_handler(&kt_handler) == 0);
	input_dev *dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	dev->name = "kt input";
	dev->id.bustype = 0x7777;
	input_set_capability(dev, EV_KEY, BTN_LEFT);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_LED, 8);
	input_set_capability(dev, EV_SW, 0);
	KEXPECT(input_register_device(dev) == 0);
	KEXPECT(kt_handle.open == 1);

	struct {
		unsigned type, code;
		int value;
		bool passes;
	} steps[] = {
		{EV_KEY, BTN_LEFT, 1, true},  {EV_KEY, BTN_LEFT, 1, false}, {EV_SYN, SYN_REPORT, 0, true},
		{EV_SYN, SYN_REPORT, 0, false}, {EV_KEY, BTN_LEFT, 2, true}, {EV_KEY, BTN_LEFT, 0, true},
		{EV_KEY, BTN_LEFT, 0, false}, {EV_KEY, BTN_RIGHT, 1, false}, {EV_REL, REL_X, 0, false},
		{EV_REL, REL_X, -3, true},    {EV_REL, REL_Y, 4, false},    {0x25, 0, 1, false},
		{EV_KEY, BTN_LEFT, 1, true},
		// Values are compared whole with the 0/1 state: 3 and -1 always
		// differ and flip a key's; an LED's or a switch's flips on 2 too.
		{EV_KEY, BTN_LEFT, 3, true},  {EV_KEY, BTN_LEFT, 0, false}, {EV_KEY, BTN_LEFT, -1, true},
		{EV_KEY, BTN_LEFT, 1, false},
		{EV_LED, 8, 1, true},         {EV_LED, 8, 2, true},         {EV_LED, 8, 0, false},
		{EV_SW, 0, 1, true},          {EV_SW, 0, 2, true},          {EV_SW, 0, 0, false},
		{EV_SW, 0, 1, true},
	};
	for (auto &s : steps) {
		int before = nseen;
		input_event(dev, s.type, s.code, s.value);
		KEXPECT((nseen == before + 1 && last_is(s.type, s.code, s.value)) == s.passes);
		KEXPECT(nseen <= before + 1);
	}
	// The button is still down: unregistering reports its release first.
	input_unregister_device(dev);
	KEXPECT(disconnected_after_release);

	// The handler and its handle serve a later device just the same.
	input_unregister_handler(&kt_handler);
	KEXPECT(input_register_handler(&kt_handler) == 0);
	dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (dev) {
		dev->name = "kt input 2";
		dev->id.bustype = 0x7777;
		input_set_capability(dev, EV_KEY, KEY_A);
		KEXPECT(input_register_device(dev) == 0);
		KEXPECT(kt_handle.open == 1);
		nseen = 0;
		input_event(dev, EV_KEY, KEY_A, 1);
		KEXPECT(last_is(EV_KEY, KEY_A, 1));
		input_unregister_device(dev);
	}
	input_unregister_handler(&kt_handler);
}

namespace {
seen_event sent[16];
int nsent;
int kt_device_event(input_dev *, unsigned type, unsigned code, int value)
{
	if (nsent < 16)
		sent[nsent++] = {type, code, value};
	return 0;
}

bool sent_exactly(const seen_event *want, int n)
{
	if (nsent != n)
		return false;
	for (int i = 0; i < n; i++)
		if (sent[i].type != want[i].type || sent[i].code != want[i].code || sent[i].value != want[i].value)
			return false;
	return true;
}
} // namespace

// Sleep turns the lit LEDs and sounding sounds off through the device's
// event operation; waking gives every capable one its state back, then the
// repeat period and delay. LED 15 and sound 7 are left out both ways.
KTEST_THREADED(input_power_management_replays_device_state)
{
	input_dev *dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	dev->name = "kt input pm";
	dev->id.bustype = 0x7778;
	dev->event = kt_device_event;
	static const unsigned leds[] = {3, 8, 15}, snds[] = {1, 2, 7};
	for (unsigned led : leds)
		input_set_capability(dev, EV_LED, led);
	for (unsigned snd : snds)
		input_set_capability(dev, EV_SND, snd);
	input_set_bit(EV_REP, dev->ev_bits);
	KEXPECT(input_register_device(dev) == 0);
	input_event(dev, EV_LED, 8, 1);
	input_event(dev, EV_LED, 15, 1);
	input_event(dev, EV_SND, 1, 1);
	input_event(dev, EV_SND, 7, 1);

	const dev_pm_ops *pm = dev->dev.type ? dev->dev.type->pm : nullptr;
	KEXPECT(pm && pm->suspend && pm->resume && pm->poweroff && pm->restore);
	if (pm && pm->suspend && pm->resume && pm->poweroff && pm->restore) {
		const seen_event off[] = {{EV_LED, 8, 0}, {EV_SND, 1, 0}};
		const seen_event on[] = {{EV_LED, 3, 0}, {EV_LED, 8, 1}, {EV_SND, 1, 1}, {EV_SND, 2, 0},
					 {EV_REP, REP_PERIOD, 33}, {EV_REP, REP_DELAY, 250}};
		int (*const sleeps[])(device *) = {pm->suspend, pm->poweroff};
		int (*const wakes[])(device *) = {pm->resume, pm->restore};
		for (auto sleep : sleeps) {
			nsent = 0;
			KEXPECT(sleep(&dev->dev) == 0);
			KEXPECT(sent_exactly(off, 2));
		}
		for (auto wake : wakes) {
			nsent = 0;
			KEXPECT(wake(&dev->dev) == 0);
			KEXPECT(sent_exactly(on, 6));
		}
	}
	input_unregister_device(dev);
}

// Every reported event feeds the entropy pool, so key strokes at uneven
// times earn the pool credit.
KTEST_THREADED(input_events_feed_the_entropy_pool)
{
	input_dev *dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	dev->name = "kt input entropy";
	dev->id.bustype = 0x7779;
	input_set_capability(dev, EV_KEY, KEY_A);
	KEXPECT(input_register_device(dev) == 0);
	KEXPECT(random_fops.unlocked_ioctl(nullptr, RNDZAPENTCNT, 0) == 0);
	KEXPECT(random_input_entropy() == 0);
	int value = 1;
	static const unsigned gaps[] = {3, 17, 40, 9, 60, 5, 33};
	for (unsigned gap : gaps) {
		input_event(dev, EV_KEY, KEY_A, value);
		value = !value;
		msleep(gap);
	}
	KEXPECT(random_input_entropy() > 0);
	input_unregister_device(dev);
}

namespace {
// A handler whose disconnect leaves its handle registered: the core warns
// and finishes the unregistration instead of waiting on the handle forever.
input_handle lazy_handle;
int lazy_disconnects;
void lazy_event(input_handle *, unsigned, unsigned, int) {}
int lazy_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	get_device(&dev->dev);
	lazy_handle.dev = dev;
	lazy_handle.handler = handler;
	lazy_handle.name = "kt-lazy";
	return input_register_handle(&lazy_handle);
}
void lazy_disconnect(input_handle *) { lazy_disconnects++; }
const input_device_id lazy_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = 0x777a},
	{},
};
input_handler lazy_handler = {.event = lazy_event, .connect = lazy_connect, .disconnect = lazy_disconnect,
			      .name = "kt-lazy", .id_table = lazy_ids};

input_dev *lazy_device(void)
{
	input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "kt input lazy";
	dev->id.bustype = 0x777a;
	input_set_capability(dev, EV_REL, REL_X);
	if (input_register_device(dev)) {
		input_free_device(dev);
		return nullptr;
	}
	return dev;
}
} // namespace

KTEST_THREADED(input_unregister_survives_a_handle_left_behind)
{
	if (!strstr(saved_command_line, "input_unregister_survives_a_handle_left_behind"))
		KTEST_SKIP("leaves warnings: runs only when named");
	KEXPECT(input_register_handler(&lazy_handler) == 0);
	// The device goes first: its unregistration returns all the same.
	input_dev *dev = lazy_device();
	KEXPECT(dev != nullptr);
	if (dev) {
		input_unregister_device(dev);
		KEXPECT(lazy_disconnects == 1);
		input_unregister_handle(&lazy_handle);
		put_device(&dev->dev);
	}
	// Then the handler goes first.
	dev = lazy_device();
	KEXPECT(dev != nullptr);
	input_unregister_handler(&lazy_handler);
	if (dev) {
		KEXPECT(lazy_disconnects == 2);
		input_unregister_handle(&lazy_handle);
		put_device(&dev->dev);
		input_unregister_device(dev);
	}
}

// An axis with a noise band smooths or drops values near the last one;
// the multi-touch axes pass everything. The core's own autorepeat fires
// after its delay, then every period, with a report only when in sync.
// Remapping the last scancode of a held key releases it.
KTEST_THREADED(input_abs_repeat_and_keycodes)
{
	KEXPECT(input_register_handler(&kt_handler) == 0);
	input_dev *dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (!dev) {
		input_unregister_handler(&kt_handler);
		return;
	}
	static u8 keymap[4];
	const u8 initial[4] = {KEY_A, KEY_B, KEY_B, KEY_A};
	memcpy(keymap, initial, sizeof(keymap));
	dev->name = "kt input abs";
	dev->id.bustype = 0x7777;
	dev->keycode_table = keymap;
	dev->keycode_size = 1;
	dev->keycode_count = 4;
	input_set_capability(dev, EV_KEY, KEY_A);
	input_set_capability(dev, EV_KEY, KEY_B);
	input_set_capability(dev, EV_ABS, ABS_X);
	input_set_capability(dev, EV_ABS, 0x30);
	input_set_bit(EV_REP, dev->ev_bits);
	dev->abs_fuzz[ABS_X] = 4;
	KEXPECT(input_register_device(dev) == 0);
	KEXPECT(dev->rep[REP_DELAY] == 250 && dev->rep[REP_PERIOD] == 33);

	struct {
		int old, value, passed; // passed == old: dropped
	} axis[] = {
		{100, 101, 100}, {100, 103, 100}, {100, 105, 102}, {100, 107, 103},
		{100, 120, 120}, {100, 97, 99},   {-100, -105, -102}, {100, 100, 100},
	};
	for (auto &a : axis) {
		dev->abs_value[ABS_X] = a.old;
		nseen = 0;
		input_event(dev, EV_ABS, ABS_X, a.value);
		KEXPECT(a.passed == a.old ? nseen == 0 : nseen == 1 && last_is(EV_ABS, ABS_X, a.passed));
		KEXPECT(dev->abs_value[ABS_X] == a.passed);
	}
	nseen = 0;
	input_event(dev, EV_ABS, 0x30, 0);
	input_event(dev, EV_ABS, 0x30, 5);
	input_event(dev, EV_ABS, 0x30, 5);
	KEXPECT(nseen == 3 && last_is(EV_ABS, 0x30, 5) && dev->abs_value[0x30] == 0);

	// Autorepeat: the press arms the timer for the delay; each expiry
	// passes a repeat and re-arms it for the period. The test runs the
	// expiry itself so that it does not wait for it.
	input_event(dev, EV_SYN, SYN_REPORT, 0);
	unsigned long before = jiffies;
	input_event(dev, EV_KEY, KEY_A, 1);
	unsigned long expires = dev->repeat_timer.expires;
	KEXPECT(del_timer(&dev->repeat_timer) == 1);
	KEXPECT(expires - before >= msecs_to_jiffies(250) && expires - jiffies <= msecs_to_jiffies(250));
	void (*expire)(unsigned long) = dev->repeat_timer.function;
	unsigned long data = dev->repeat_timer.data;
	KEXPECT(expire && data == (unsigned long)dev);
	if (expire && data) {
		nseen = 0;
		expire(data); // not in sync: no report after the repeat
		KEXPECT(del_timer(&dev->repeat_timer) == 1);
		KEXPECT(nseen == 1 && last_is(EV_KEY, KEY_A, 2));
		input_event(dev, EV_SYN, SYN_REPORT, 0);
		nseen = 0;
		before = jiffies;
		expire(data);
		expires = dev->repeat_timer.expires;
		KEXPECT(del_timer(&dev->repeat_timer) == 1);
		KEXPECT(expires - before >= msecs_to_jiffies(33) && expires - jiffies <= msecs_to_jiffies(33));
		KEXPECT(nseen == 2 && seen[0].type == EV_KEY && seen[0].value == 2 && last_is(EV_SYN, SYN_REPORT, 1));
		KEXPECT(dev->in_sync == 1);
	}
	input_event(dev, EV_KEY, KEY_A, 0);
	KEXPECT(del_timer(&dev->repeat_timer) == 0);

	// Keycodes: bad arguments, a key still mapped elsewhere, the last
	// mapping of a held key.
	int kc = -1;
	KEXPECT(input_set_keycode(dev, -1, KEY_C) == -EINVAL);
	KEXPECT(input_set_keycode(dev, 0, KEY_MAX + 1) == -EINVAL);
	KEXPECT(input_set_keycode(dev, 4, KEY_C) == -EINVAL);
	KEXPECT(input_get_keycode(dev, 4, &kc) == -EINVAL);
	input_event(dev, EV_KEY, KEY_B, 1);
	input_event(dev, EV_SYN, SYN_REPORT, 0);
	nseen = 0;
	KEXPECT(input_set_keycode(dev, 1, KEY_C) == 0);
	KEXPECT(nseen == 0 && input_test_bit(KEY_B, dev->key_bits) && input_test_bit(KEY_C, dev->key_bits));
	KEXPECT(input_get_keycode(dev, 1, &kc) == 0 && kc == KEY_C);
	KEXPECT(input_set_keycode(dev, 2, KEY_A) == 0);
	KEXPECT(!input_test_bit(KEY_B, dev->key_bits) && !input_test_bit(KEY_B, dev->key_state));
	KEXPECT(nseen == 2 && seen[0].type == EV_KEY && seen[0].code == KEY_B && seen[0].value == 0 &&
		last_is(EV_SYN, SYN_REPORT, 1));
	input_unregister_device(dev);
	input_unregister_handler(&kt_handler);
}

// The capability bitmaps as text, as a 64-bit reader sees them: top word
// first, leading zero words skipped, later ones shown as "0".
KTEST(input_bitmap_text)
{
	u64 ev[1] = {(1ull << 0) | (1ull << 1) | (1ull << 4) | (1ull << 17) | (1ull << 20)};
	u64 keys[12] = {}, none[12] = {};
	keys[272 / 64] |= 3ull << (272 % 64);
	char buf[256];
	KEXPECT(input_print_bitmap(buf, sizeof(buf), ev, EV_MAX, false) == 6 && !strcmp(buf, "120013"));
	KEXPECT(input_print_bitmap(buf, sizeof(buf), keys, KEY_MAX, true) == 14 && !strcmp(buf, "30000 0 0 0 0\n"));
	KEXPECT(input_print_bitmap(buf, sizeof(buf), none, KEY_MAX, false) == 1 && !strcmp(buf, "0"));
	keys[11] = 0x8000000000000000ull; // code 0x2ff
	KEXPECT(input_print_bitmap(buf, 5, keys, KEY_MAX, false) == 42 && !strcmp(buf, "8000"));

	// A 32-bit reader gets each word as two halves; a leading zero half
	// is skipped like a leading zero word.
	task_struct *tsk = current;
	bool was_32bit = test_tsk_thread_flag(tsk, THR_IA32);
	set_tsk_thread_flag(tsk, THR_IA32);
	u64 wide[1] = {0x100000002ull};
	keys[11] = 0;
	bool wide_ok = input_print_bitmap(buf, sizeof(buf), wide, EV_MAX, false) == 3 && !strcmp(buf, "1 2");
	bool ev_ok = input_print_bitmap(buf, sizeof(buf), ev, EV_MAX, false) == 6 && !strcmp(buf, "120013");
	bool keys_ok = input_print_bitmap(buf, sizeof(buf), keys, KEY_MAX, false) == 21 &&
		       !strcmp(buf, "30000 0 0 0 0 0 0 0 0");
	if (!was_32bit)
		clear_tsk_thread_flag(tsk, THR_IA32);
	KEXPECT(wide_ok && ev_ok && keys_ok);
}

namespace {
// Two handlers on one device, each with an open handle: who receives what
// while one of them holds the grab.
struct grab_end {
	input_handle handle;
	int events, starts;
};
grab_end grab_a, grab_b;
grab_end *grab_end_of(input_handle *h) { return container_of(h, grab_end, handle); }
void grab_event(input_handle *h, unsigned, unsigned, int) { grab_end_of(h)->events++; }
void grab_start(input_handle *h) { grab_end_of(h)->starts++; }
int grab_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	grab_end *e = handler->name[8] == 'a' ? &grab_a : &grab_b;
	e->handle.dev = dev;
	e->handle.handler = handler;
	e->handle.name = handler->name;
	if (input_register_handle(&e->handle))
		return -1;
	return input_open_device(&e->handle);
}
void grab_disconnect(input_handle *h)
{
	input_close_device(h);
	input_unregister_handle(h);
}
const input_device_id grab_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = 0x777b},
	{},
};
input_handler grab_handler_a = {.event = grab_event, .connect = grab_connect, .disconnect = grab_disconnect,
				.start = grab_start, .name = "kt-grab-a", .id_table = grab_ids};
input_handler grab_handler_b = {.event = grab_event, .connect = grab_connect, .disconnect = grab_disconnect,
				.start = grab_start, .name = "kt-grab-b", .id_table = grab_ids};
int grab_device_events;
int grab_device_event(input_dev *, unsigned, unsigned, int)
{
	grab_device_events++;
	return 0;
}
int slot_open(inode *, file *) { return 0; }
const file_operations slot_fops = {.open = slot_open};
void nop_event(input_handle *, unsigned, unsigned, int) {}
int nop_connect(input_handler *, input_dev *, const input_device_id *) { return -ENODEV; }
void nop_disconnect(input_handle *) {}
const input_device_id nop_ids[] = {{.flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = 0x777c}, {}};
} // namespace

// The grab gives one handle every event; the other handle's own events
// sent towards the device are dropped meanwhile, and the release restarts
// every open handle. A taken minor block refuses a second handler.
KTEST_THREADED(input_grab_inject_and_minor_blocks)
{
	grab_a = {};
	grab_b = {};
	grab_device_events = 0;
	KEXPECT(input_register_handler(&grab_handler_a) == 0);
	KEXPECT(input_register_handler(&grab_handler_b) == 0);
	input_dev *dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (dev) {
		dev->name = "kt input grab";
		dev->id.bustype = 0x777b;
		dev->event = grab_device_event;
		input_set_capability(dev, EV_REL, REL_X);
		input_set_capability(dev, EV_LED, LED_CAPSL);
		KEXPECT(input_register_device(dev) == 0);
		KEXPECT(grab_a.handle.open == 1 && grab_b.handle.open == 1);
		KEXPECT(grab_a.starts == 1 && grab_b.starts == 1);

		input_event(dev, EV_REL, REL_X, 1);
		KEXPECT(grab_a.events == 1 && grab_b.events == 1);
		KEXPECT(input_grab_device(&grab_a.handle) == 0);
		KEXPECT(input_grab_device(&grab_b.handle) == -EBUSY);
		input_event(dev, EV_REL, REL_X, 1);
		KEXPECT(grab_a.events == 2 && grab_b.events == 1);
		input_inject_event(&grab_b.handle, EV_LED, LED_CAPSL, 1);
		KEXPECT(grab_device_events == 0 && grab_a.events == 2);
		input_inject_event(&grab_a.handle, EV_LED, LED_CAPSL, 1);
		KEXPECT(grab_device_events == 1 && grab_a.events == 3 && grab_b.events == 1);
		// Only the holder's release counts.
		input_release_device(&grab_b.handle);
		input_event(dev, EV_REL, REL_X, 1);
		KEXPECT(grab_a.events == 4 && grab_b.events == 1 && grab_a.starts == 1);
		input_release_device(&grab_a.handle);
		KEXPECT(grab_a.starts == 2 && grab_b.starts == 2);
		input_event(dev, EV_REL, REL_X, 1);
		KEXPECT(grab_a.events == 5 && grab_b.events == 2);
		input_inject_event(&grab_b.handle, EV_LED, LED_CAPSL, 0);
		KEXPECT(grab_device_events == 2);
		input_unregister_device(dev);
	}
	input_unregister_handler(&grab_handler_b);
	input_unregister_handler(&grab_handler_a);

	// The mice take minors 32..63 at start-up.
	static input_handler taken = {.event = nop_event, .connect = nop_connect, .disconnect = nop_disconnect,
				      .fops = &slot_fops, .minor = 40, .name = "kt-slot", .id_table = nop_ids};
	static input_handler nodes_none = {.event = nop_event, .connect = nop_connect, .disconnect = nop_disconnect,
					   .minor = 32, .name = "kt-no-nodes", .id_table = nop_ids};
	KEXPECT(input_register_handler(&taken) == -EBUSY);
	KEXPECT(input_register_handler(&nodes_none) == 0);
	input_unregister_handler(&nodes_none);
}
