// The input core's event filter and delivery, with a device and a handler
// of the test's own: duplicate key states and empty reports are dropped,
// repeats and changes pass, unregistering releases the held keys first.
#include "drivers/char/random_internal.h"
#include "vorix/fs.h"
#include "vorix/input.h"
#include "vorix/ktest.h"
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
