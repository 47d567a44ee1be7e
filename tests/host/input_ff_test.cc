// The force-feedback core (slots, ownership, capability checks, the
// rumble-to-sine conversion, flush, events) against a driver of the
// test's own, the effect record from 64- and 32-bit callers, and the
// memoryless layer's timing and combining as tables over a simulated
// clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>
// A macro acts only on headers included after it, so this line stands below the gtest and standard
// headers, which are read without it, and above the vorix ones, which are read with it set.
#define __KERNEL__ 1
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/input.h"
#include "vorix/jiffies.h"
#include "vorix/slab.h"
#include "vorix/timer.h"

namespace {
// Answer that input_compat_task gives: true stands for a 32-bit caller. It is shared by the whole
// run, so a test that sets it has to put it back to false.
bool g_compat;
// Pending timers of the simulated clock.
std::map<timer_list *, bool> g_pending;
}  // namespace

extern "C" {
bool input_compat_task(void) { return g_compat; }
// Keeps function and data: setup_timer sets them first.
void init_timer_key(timer_list *timer, const char *, void *) { timer->expires = 0; }
// Returns whether the timer was already armed. Indexing the map adds a timer seen for the first
// time as not pending, so no registration step is needed.
int mod_timer(timer_list *timer, unsigned long expires)
{
	bool was = g_pending[timer];
	timer->expires = expires;
	g_pending[timer] = true;
	return was;
}
// Leaves the entry in the map with its flag down instead of removing it. run_until tests the flag
// before it reads through the pointer, so an entry that outlives its timer is never followed.
int del_timer(timer_list *timer)
{
	bool was = g_pending[timer];
	g_pending[timer] = false;
	return was;
}
// Handlers run on the test's own thread, from run_until, so there is no handler on another CPU to
// wait for and the plain form does.
int del_timer_sync(timer_list *timer) { return del_timer(timer); }
}

namespace {

// Ticks the clock up to `until`, running at each tick the timers due by
// then; one re-armed for a moment already reached waits for the next tick.
void run_until(unsigned long until)
{
	// Starts at the current tick, so run_until(T0) with the clock at T0 still runs what is due
	// right now. The exit test sits at the end of the body for the same reason. `until` must not
	// lie before jiffies, since t only counts up.
	for (unsigned long t = jiffies;; t++) {
		jiffies = t;
		// Collected before any handler runs, because handlers arm and disarm timers and thereby
		// change g_pending. Timers due at the same tick run in the map's order, which is by
		// address and not by expiry.
		std::vector<timer_list *> due;
		for (auto &[timer, p] : g_pending)
			if (p && time_before_eq(timer->expires, t))
				due.push_back(timer);
		for (timer_list *timer : due) {
			// Cleared before the handler is called: a handler may re-arm its own timer, and
			// clearing the flag afterwards would lose that.
			g_pending[timer] = false;
			timer->function(timer->data);
		}
		if (t == until)
			break;
	}
}

// One call into the fake driver. For an upload, value is 1 if the core passed the old effect along
// and 0 if not; gain and autocenter have no slot and log id 0.
struct call {
	std::string what;
	int id, value;
	// Lets whole call logs be compared as vectors, so a test checks order and the absence of extra
	// calls in one step.
	bool operator==(const call &o) const { return what == o.what && id == o.id && value == o.value; }
};
std::vector<call> g_calls;
// What the fake upload and erase return. A test sets a negative errno to play a refusing driver;
// core_dev puts both back to 0.
int g_upload_error, g_erase_error;
ff_effect g_last_upload;
bool g_upload_had_old;
int g_destroyed;

// Logs the call before returning the chosen result, so a refused upload shows up in g_calls as
// well.
int fake_upload(input_dev *, ff_effect *effect, ff_effect *old)
{
	g_calls.push_back({"upload", effect->id, old != nullptr});
	g_last_upload = *effect;
	g_upload_had_old = old != nullptr;
	return g_upload_error;
}
int fake_erase(input_dev *, int id)
{
	g_calls.push_back({"erase", id, 0});
	return g_erase_error;
}
int fake_playback(input_dev *, int id, int value)
{
	g_calls.push_back({"play", id, value});
	return 0;
}
void fake_gain(input_dev *, u16 gain) { g_calls.push_back({"gain", 0, gain}); }
void fake_autocenter(input_dev *, u16 m) { g_calls.push_back({"autocenter", 0, m}); }
void fake_destroy(ff_device *) { g_destroyed++; }

// Zeroed memory gives a device with no ff part and no capabilities; only the listed bits are then
// set. These bits have to be in place before input_ff_create, which copies them for the driver.
input_dev *new_dev(std::initializer_list<unsigned> bits)
{
	auto *dev = (input_dev *)calloc(1, sizeof(input_dev));
	// play() takes this lock around events, so it has to be initialized even though the tests run
	// on one thread.
	spin_lock_init(&dev->event_lock);
	for (unsigned b : bits)
		input_set_bit(b, dev->ff_bits);
	return dev;
}

// The force-feedback part goes first, since input_ff_destroy still works on the device that free()
// then releases.
void free_dev(input_dev *dev)
{
	input_ff_destroy(dev);
	free(dev);
}

// A device whose driver stores effects itself, like the PID driver.
input_dev *core_dev(std::initializer_list<unsigned> bits, int slots = 4)
{
	// The hooks can be filled in only after input_ff_create, which makes dev->ff. Log and error
	// values are reset at the end, so each test starts from an empty log and a driver that
	// accepts.
	input_dev *dev = new_dev(bits);
	EXPECT_EQ(input_ff_create(dev, slots), 0);
	dev->ff->upload = fake_upload;
	dev->ff->erase = fake_erase;
	dev->ff->playback = fake_playback;
	dev->ff->set_gain = fake_gain;
	dev->ff->set_autocenter = fake_autocenter;
	g_calls.clear();
	g_upload_error = g_erase_error = 0;
	return dev;
}

// An id of -1 asks the core to pick a free slot, and the upload writes the chosen one back into
// the effect. Any other id names an existing slot to update.
ff_effect effect_of(unsigned type, int id = -1, unsigned waveform = 0)
{
	ff_effect e;
	memset(&e, 0, sizeof(e));
	e.type = (unsigned short)type;
	e.id = (short)id;
	// The parameters of the effect types share a union, so the waveform is written for periodic
	// effects only; for other types it would land in their own fields.
	if (type == FF_PERIODIC)
		e.u.periodic.waveform = (unsigned short)waveform;
	return e;
}

// Made-up addresses that serve as two distinct owners. The tests compare them and never read
// through them.
file *const kFileA = (file *)0x1000;
file *const kFileB = (file *)0x2000;

TEST(FfCore, CreateChecksCountAndCopiesCapabilities)
{
	input_dev *dev = new_dev({FF_PERIODIC, FF_SINE});
	// Empties the log, so that the search below finds only what the failing create wrote.
	host_log_take();
	EXPECT_EQ(input_ff_create(dev, 0), -EINVAL);
	EXPECT_NE(host_log_take().find("ff-core: cannot allocate device without any effects"), std::string::npos);
	EXPECT_EQ(dev->ff, nullptr);
	ASSERT_EQ(input_ff_create(dev, 3), 0);
	EXPECT_TRUE(input_test_bit(EV_FF, dev->ev_bits));
	// Rumble becomes requestable, but the driver's own bits still say periodic only.
	EXPECT_TRUE(input_test_bit(FF_RUMBLE, dev->ff_bits));
	EXPECT_FALSE(input_test_bit(FF_RUMBLE, dev->ff->ff_bits));
	EXPECT_TRUE(input_test_bit(FF_PERIODIC, dev->ff->ff_bits));
	EXPECT_EQ(dev->ff->max_effects, 3);
	EXPECT_EQ(dev->event, input_ff_event);
	EXPECT_NE(dev->flush, nullptr);
	// Set after the create, which made dev->ff. The hook only counts, so a count of 1 shows that
	// input_ff_destroy called it exactly once.
	dev->ff->destroy = fake_destroy;
	dev->ff->private_ = malloc(16);
	g_destroyed = 0;
	input_ff_destroy(dev);
	EXPECT_EQ(g_destroyed, 1);
	EXPECT_EQ(dev->ff, nullptr);
	EXPECT_FALSE(input_test_bit(EV_FF, dev->ev_bits));
	free(dev);
}

TEST(FfCore, UploadRefusals)
{
	// Each entry breaks one rule on a device with constant, periodic and sine and the default four
	// slots. Valid ids are 0 to 3, so 4 is the first past the end; -2 is used because -1 would ask
	// for a new slot; slot 1 is in range but holds nothing to update.
	struct {
		const char *name;
		ff_effect effect;
		int want;
	} cases[] = {
		{"type below the range", effect_of(0x4f), -EINVAL},
		{"type above the range", effect_of(0x58), -EINVAL},
		{"type the device lacks", effect_of(FF_SPRING), -EINVAL},
		{"waveform outside the range", effect_of(FF_PERIODIC, -1, 0x5e), -EINVAL},
		{"waveform the device lacks", effect_of(FF_PERIODIC, -1, FF_SQUARE), -EINVAL},
		{"slot past the end", effect_of(FF_CONSTANT, 4), -EINVAL},
		{"negative slot", effect_of(FF_CONSTANT, -2), -EINVAL},
		{"free slot", effect_of(FF_CONSTANT, 1), -EINVAL},
	};
	for (auto &c : cases) {
		input_dev *dev = core_dev({FF_CONSTANT, FF_PERIODIC, FF_SINE});
		EXPECT_EQ(input_ff_upload(dev, &c.effect, kFileA), c.want) << c.name;
		// An empty log shows that the core refused by itself, before the driver was asked.
		EXPECT_TRUE(g_calls.empty()) << c.name;
		free_dev(dev);
	}
	// No input_ff_create here, so the device has no force feedback at all and both calls give
	// -ENOSYS. With no ff part to take down, plain free() is enough.
	input_dev *plain = new_dev({FF_CONSTANT});
	ff_effect e = effect_of(FF_CONSTANT);
	EXPECT_EQ(input_ff_upload(plain, &e, kFileA), -ENOSYS);
	EXPECT_EQ(input_ff_erase(plain, 0, kFileA), -ENOSYS);
	free(plain);
}

TEST(FfCore, SlotsOwnershipAndUpdates)
{
	input_dev *dev = core_dev({FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_SQUARE}, 2);
	ff_effect a = effect_of(FF_CONSTANT);
	a.u.constant.level = 100;
	ASSERT_EQ(input_ff_upload(dev, &a, kFileA), 0);
	EXPECT_EQ(a.id, 0);
	EXPECT_FALSE(g_upload_had_old);
	ff_effect b = effect_of(FF_PERIODIC, -1, FF_SINE);
	ASSERT_EQ(input_ff_upload(dev, &b, kFileB), 0);
	EXPECT_EQ(b.id, 1);
	ff_effect c = effect_of(FF_CONSTANT);
	// Both slots are taken, one by each file, so a third new effect finds no room.
	EXPECT_EQ(input_ff_upload(dev, &c, kFileA), -ENOSPC);

	// Updates: only the owner, only the same type and waveform.
	ff_effect upd = a;
	// The copy carries id 0, which the first upload wrote back into a, and so addresses slot 0 as
	// an update.
	upd.u.constant.level = 200;
	EXPECT_EQ(input_ff_upload(dev, &upd, kFileB), -EACCES);
	// Sent by the rightful owner, so that the refusal comes from the changed type and not from the
	// ownership check.
	ff_effect other_type = effect_of(FF_PERIODIC, 0, FF_SINE);
	EXPECT_EQ(input_ff_upload(dev, &other_type, kFileA), -EINVAL);
	// Slot 1 belongs to file B, hence kFileB below; only the waveform differs from what is stored
	// there.
	ff_effect other_wave = effect_of(FF_PERIODIC, 1, FF_SQUARE);
	EXPECT_EQ(input_ff_upload(dev, &other_wave, kFileB), -EINVAL);
	// The three refused updates must leave the stored effect at its first level.
	EXPECT_EQ(dev->ff->effects[0].u.constant.level, 100);
	g_calls.clear();
	ASSERT_EQ(input_ff_upload(dev, &upd, kFileA), 0);
	// An update hands the driver the stored effect next to the new one; the first upload into an
	// empty slot handed it none.
	EXPECT_TRUE(g_upload_had_old);
	EXPECT_EQ(dev->ff->effects[0].u.constant.level, 200);

	// A driver's refusal stores nothing.
	g_upload_error = -EIO;
	ff_effect bad = upd;
	bad.u.constant.level = 300;
	EXPECT_EQ(input_ff_upload(dev, &bad, kFileA), -EIO);
	EXPECT_EQ(dev->ff->effects[0].u.constant.level, 200);
	EXPECT_EQ(dev->ff->effect_owners[0], kFileA);
	g_upload_error = 0;

	// Another file plays through an event but cannot erase.
	g_calls.clear();
	EXPECT_EQ(input_ff_erase(dev, 0, kFileB), -EACCES);
	input_ff_event(dev, EV_FF, 0, 3);
	input_ff_event(dev, EV_FF, 3, 1);	/* past the slots: nothing */
	// The refused erase left no trace either: ownership is checked before the effect is stopped,
	// so another file cannot silence it by trying to erase it.
	EXPECT_EQ(g_calls, (std::vector<call>{{"play", 0, 3}}));

	// Erase stops first; a driver that refuses keeps the owner.
	g_calls.clear();
	g_erase_error = -EBUSY;
	// The owner stays after a failed erase, which is what lets the same file try again below.
	EXPECT_EQ(input_ff_erase(dev, 0, kFileA), -EBUSY);
	EXPECT_EQ(dev->ff->effect_owners[0], kFileA);
	g_erase_error = 0;
	EXPECT_EQ(input_ff_erase(dev, 0, kFileA), 0);
	// Both attempts send the stop, a play with value 0, before the erase. The first erase failed
	// only in its result, so it is logged like the second.
	EXPECT_EQ(g_calls, (std::vector<call>{{"play", 0, 0}, {"erase", 0, 0}, {"play", 0, 0}, {"erase", 0, 0}}));
	EXPECT_EQ(dev->ff->effect_owners[0], nullptr);
	// An emptied slot plays nothing.
	g_calls.clear();
	input_ff_event(dev, EV_FF, 0, 1);
	EXPECT_TRUE(g_calls.empty());
	// An empty slot has no owner to compare with, so a second erase gives -EINVAL and not -EACCES.
	EXPECT_EQ(input_ff_erase(dev, 0, kFileA), -EINVAL);
	free_dev(dev);
}

TEST(FfCore, FlushErasesOnlyTheFilesEffects)
{
	input_dev *dev = core_dev({FF_CONSTANT}, 4);
	// The owners alternate, so file A gets slots 0 and 2 and file B slots 1 and 3. A flush that
	// stopped at the first foreign slot would miss slot 2.
	file *owners[] = {kFileA, kFileB, kFileA, kFileB};
	for (file *f : owners) {
		ff_effect e = effect_of(FF_CONSTANT);
		ASSERT_EQ(input_ff_upload(dev, &e, f), 0);
	}
	g_calls.clear();
	// Goes through the hook that input_ff_create installed on the device. Each of the file's slots
	// is stopped and then erased, in slot order.
	EXPECT_EQ(dev->flush(dev, kFileA), 0);
	EXPECT_EQ(g_calls, (std::vector<call>{{"play", 0, 0}, {"erase", 0, 0}, {"play", 2, 0}, {"erase", 2, 0}}));
	EXPECT_EQ(dev->ff->effect_owners[0], nullptr);
	EXPECT_EQ(dev->ff->effect_owners[1], kFileB);
	EXPECT_EQ(dev->ff->effect_owners[2], nullptr);
	EXPECT_EQ(dev->ff->effect_owners[3], kFileB);
	free_dev(dev);
}

TEST(FfCore, RumbleOnPeriodicOnlyDeviceBecomesSine)
{
	input_dev *dev = core_dev({FF_PERIODIC, FF_SINE});
	ff_effect e = effect_of(FF_RUMBLE);
	e.u.rumble.strong_magnitude = 0x1234;
	e.u.rumble.weak_magnitude = 0x4321;
	ASSERT_EQ(input_ff_upload(dev, &e, kFileA), 0);
	// The core stores the converted effect, not the rumble that was sent. Rumble and periodic
	// parameters share a union, so offset, phase and envelope are checked for zero to show that
	// nothing stale is left in them.
	const ff_effect &s = dev->ff->effects[e.id];
	EXPECT_EQ(s.type, FF_PERIODIC);
	EXPECT_EQ(s.u.periodic.waveform, FF_SINE);
	EXPECT_EQ(s.u.periodic.period, 50);
	EXPECT_EQ(s.u.periodic.magnitude, 0x7fff);
	EXPECT_EQ(s.u.periodic.offset, 0);
	EXPECT_EQ(s.u.periodic.phase, 0);
	EXPECT_EQ(s.u.periodic.envelope.attack_length, 0);
	EXPECT_EQ(s.u.periodic.envelope.attack_level, 0);
	EXPECT_EQ(s.u.periodic.envelope.fade_length, 0);
	EXPECT_EQ(s.u.periodic.envelope.fade_level, 0);
	free_dev(dev);

	// Without periodic in the driver rumble is not convertible.
	input_dev *other = core_dev({FF_CONSTANT});
	// Set by hand so that the request passes the device's capability check; the refusal then comes
	// from the conversion, which looks for periodic in the driver's own bits.
	input_set_bit(FF_RUMBLE, other->ff_bits);
	ff_effect r = effect_of(FF_RUMBLE);
	EXPECT_EQ(input_ff_upload(other, &r, kFileA), -EINVAL);
	free_dev(other);
}

TEST(FfCore, GainAndAutocenterEvents)
{
	// 0xffff is the largest gain the u16 hook can take. 0x10000 would be cut to 0 on the way, so
	// the core has to drop it. Dropped events still return 0, as the loop checks.
	input_dev *dev = core_dev({FF_CONSTANT, FF_GAIN});
	struct {
		unsigned code;
		int value;
		std::vector<call> want;
	} cases[] = {
		{FF_GAIN, 0x8000, {{"gain", 0, 0x8000}}},
		{FF_GAIN, 0xffff, {{"gain", 0, 0xffff}}},
		{FF_GAIN, 0x10000, {}},
		{FF_AUTOCENTER, 0x100, {}},	/* not a capability of this device */
	};
	for (auto &c : cases) {
		g_calls.clear();
		EXPECT_EQ(input_ff_event(dev, EV_FF, c.code, c.value), 0);
		EXPECT_EQ(g_calls, c.want) << c.code << " " << c.value;
	}
	// The bit is set after creation and takes effect at once, since events are checked against
	// dev->ff_bits. The EV_LED event with the same code and value must add no second call.
	input_set_bit(FF_AUTOCENTER, dev->ff_bits);
	g_calls.clear();
	input_ff_event(dev, EV_FF, FF_AUTOCENTER, 0x100);
	input_ff_event(dev, EV_LED, FF_AUTOCENTER, 0x100);
	EXPECT_EQ(g_calls, (std::vector<call>{{"autocenter", 0, 0x100}}));
	free_dev(dev);
}

TEST(FfRecord, FromUserBothLayouts)
{
	ff_effect native;
	// A fill that is not zero gives every byte something to lose, so the memcmp below covers the
	// whole record, with its pointer and padding.
	memset(&native, 0xab, sizeof(native));
	native.type = FF_PERIODIC;
	native.u.periodic.waveform = FF_CUSTOM;
	ff_effect out;
	g_compat = false;
	EXPECT_EQ(input_ff_effect_from_user((const char *)&native, 48, &out), 0);
	EXPECT_EQ(memcmp(&out, &native, sizeof(out)), 0);
	// The record is 48 bytes for a 64-bit caller and 44 for a 32-bit one, and the size has to
	// match the caller's kind exactly; 48 is refused in the same way once g_compat is set.
	EXPECT_EQ(input_ff_effect_from_user((const char *)&native, 44, &out), -EINVAL);

	g_compat = true;
	ff_effect_compat c;
	memset(&c, 0, sizeof(c));
	c.type = FF_PERIODIC;
	c.id = -1;
	c.replay.length = 500;
	c.u.periodic.waveform = FF_CUSTOM;
	c.u.periodic.magnitude = -5;
	c.u.periodic.envelope.fade_level = 77;
	c.u.periodic.custom_len = 9;
	// The top bit is set on purpose: sign extension would turn this address into
	// 0xffffffff80001234.
	c.u.periodic.custom_data = 0x80001234u;
	EXPECT_EQ(input_ff_effect_from_user((const char *)&c, 48, &out), -EINVAL);
	// Fills the target with a pattern, so a field that the conversion forgets does not pass by
	// being zero already.
	memset(&out, 0xcd, sizeof(out));
	ASSERT_EQ(input_ff_effect_from_user((const char *)&c, 44, &out), 0);
	EXPECT_EQ(out.id, -1);
	EXPECT_EQ(out.replay.length, 500);
	EXPECT_EQ(out.u.periodic.magnitude, -5);
	EXPECT_EQ(out.u.periodic.envelope.fade_level, 77);
	EXPECT_EQ(out.u.periodic.custom_len, 9u);
	// Zero-extended, not sign-extended, into the wide field.
	EXPECT_EQ((unsigned long)out.u.periodic.custom_data, 0x80001234ul);

	ff_effect_compat cond;
	memset(&cond, 0, sizeof(cond));
	cond.type = FF_SPRING;
	// The second entry of the condition array is used, so a conversion that copied only the first
	// would fail.
	cond.u.condition[1].center = -300;
	cond.u.condition[1].deadband = 12;
	ASSERT_EQ(input_ff_effect_from_user((const char *)&cond, 44, &out), 0);
	EXPECT_EQ(out.u.condition[1].center, -300);
	EXPECT_EQ(out.u.condition[1].deadband, 12);
	g_compat = false;
}

// --- the memoryless layer ----------------------------------------------------

struct played {
	// One report that reached the driver and the value of jiffies when it did.
	unsigned long at;
	unsigned type;
	int a, b;	/* rumble: strong, weak; constant: x, y */
	bool operator==(const played &o) const { return at == o.at && type == o.type && a == o.a && b == o.b; }
};
// Lets gtest print readable values on a mismatch. The stream goes back to decimal after the type,
// or a and b would come out in hex.
std::ostream &operator<<(std::ostream &os, const played &p)
{
	return os << "{" << p.at << ", 0x" << std::hex << p.type << std::dec << ", " << p.a << ", " << p.b << "}";
}
std::vector<played> g_played;

// A combined constant force arrives with its x and y in the ramp fields start_level and end_level,
// so every type but rumble is read from there.
int ml_play(input_dev *, void *, ff_effect *e)
{
	if (e->type == FF_RUMBLE)
		g_played.push_back({jiffies, e->type, e->u.rumble.strong_magnitude, e->u.rumble.weak_magnitude});
	else
		g_played.push_back({jiffies, e->type, e->u.ramp.start_level, e->u.ramp.end_level});
	return 0;
}

constexpr unsigned long T0 = 100000;

// Resets the clock and drops entries for timers of earlier devices before the new one is made, so
// only one memoryless device can be in use at a time. The malloc'd block is the driver data that
// the layer takes over.
input_dev *ml_dev(std::initializer_list<unsigned> bits)
{
	input_dev *dev = new_dev(bits);
	jiffies = T0;
	g_pending.clear();
	g_played.clear();
	EXPECT_EQ(input_ff_create_memless(dev, malloc(8), ml_play), 0);
	return dev;
}

// Takes the effect by value, so the caller's copy keeps its id of -1 and the same effect can be
// uploaded again into another slot.
int upload(input_dev *dev, ff_effect e)
{
	EXPECT_EQ(input_ff_upload(dev, &e, kFileA), 0);
	return e.id;
}

// Holds event_lock around the event. A count of 0 stops the effect. Slot ids and codes such as
// FF_GAIN share one number space, so the tests set the gain through this helper too.
void play(input_dev *dev, int id, int count)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	input_ff_event(dev, EV_FF, (unsigned)id, count);
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

// A length of 0 means no end: the effect plays until it is stopped.
ff_effect rumble(unsigned strong, unsigned weak, unsigned length = 0, unsigned delay = 0)
{
	ff_effect e = effect_of(FF_RUMBLE);
	e.u.rumble.strong_magnitude = (unsigned short)strong;
	e.u.rumble.weak_magnitude = (unsigned short)weak;
	e.replay.length = (unsigned short)length;
	e.replay.delay = (unsigned short)delay;
	return e;
}

TEST(FfMemless, CreationSetsCapabilities)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	// The driver offers rumble alone; the layer adds gain and the periodic waveforms it can turn
	// into rumble. Sawtooth is not among them, and a device with constant force only gets no
	// periodic at all.
	for (unsigned b : {FF_GAIN, FF_PERIODIC, FF_SINE, FF_SQUARE, FF_TRIANGLE, FF_RUMBLE})
		EXPECT_TRUE(input_test_bit(b, dev->ff_bits)) << b;
	EXPECT_FALSE(input_test_bit(FF_SAW_UP, dev->ff_bits));
	EXPECT_EQ(dev->ff->max_effects, 16);
	free_dev(dev);

	input_dev *cdev = ml_dev({FF_CONSTANT});
	EXPECT_FALSE(input_test_bit(FF_PERIODIC, cdev->ff_bits));
	free_dev(cdev);
}

TEST(FfMemless, RumblesAddUpToTheCeiling)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	int a = upload(dev, rumble(0x9000, 0x100));
	int b = upload(dev, rumble(0x9000, 0x200));
	play(dev, a, 1);
	play(dev, b, 1);
	run_until(T0);
	ASSERT_FALSE(g_played.empty());
	// Strong: 0x9000 + 0x9000 = 0x12000, cut to 0xffff. Weak: 0x100 + 0x200 = 0x300.
	EXPECT_EQ(g_played.back(), (played{T0, FF_RUMBLE, 0xffff, 0x300}));

	// Half the gain halves both at once.
	g_played.clear();
	play(dev, FF_GAIN, 0x8000);
	// Gain applies to each effect before the sum is cut off: 0x4800 + 0x4800 = 0x9000. Halving the
	// clipped 0xffff instead would give about 0x8000.
	EXPECT_EQ(g_played, (std::vector<played>{{T0, FF_RUMBLE, 0x9000, 0x180}}));

	// Stopping one recomputes at once without it; stopping the last sends zero.
	g_played.clear();
	play(dev, a, 0);
	play(dev, b, 0);
	EXPECT_EQ(g_played, (std::vector<played>{{T0, FF_RUMBLE, 0x4800, 0x100}, {T0, FF_RUMBLE, 0, 0}}));
	free_dev(dev);
}

TEST(FfMemless, ConstantForceDirections)
{
	// A full turn is 0x10000: 0x4000 pulls along +x, 0x8000 along +y. The result has 8 bits,
	// 0x7fff >> 8 = 127. For 0xc000 it is -127 and not -128, so the level is shortened before the
	// direction gives it a sign. With gain 0x8000, 127 * 0x8000 / 0xffff leaves 63.
	struct {
		unsigned direction;
		short level;
		unsigned gain;
		int x, y;
	} cases[] = {
		{0x4000, 0x7fff, 0xffff, 127, 0},  {0xc000, 0x7fff, 0xffff, -127, 0},
		{0x0000, 0x7fff, 0xffff, 0, -127}, {0x8000, 0x7fff, 0xffff, 0, 127},
		{0x2000, 0x7fff, 0xffff, 91, -92}, {0x4000, -0x8000, 0xffff, -128, 0},
		{0x4000, 0x7fff, 0x8000, 63, 0},   {0x4000, 0x0100, 0xffff, 1, 0},
	};
	for (auto &c : cases) {
		input_dev *dev = ml_dev({FF_CONSTANT});
		// Full gain is what a new device starts with, so the event is sent only for other values.
		if (c.gain != 0xffff)
			play(dev, FF_GAIN, (int)c.gain);
		ff_effect e = effect_of(FF_CONSTANT);
		e.direction = (unsigned short)c.direction;
		e.u.constant.level = c.level;
		play(dev, upload(dev, e), 1);
		run_until(T0);
		ASSERT_FALSE(g_played.empty()) << c.direction;
		EXPECT_EQ(g_played.back(), (played{T0, FF_CONSTANT, c.x, c.y})) << std::hex << c.direction << " " << c.level;
		free_dev(dev);
	}

	// Two forces pulling the same way saturate at the ramp fields' limit.
	input_dev *dev = ml_dev({FF_CONSTANT});
	ff_effect e = effect_of(FF_CONSTANT);
	e.direction = 0x4000;
	e.u.constant.level = 0x7fff;
	play(dev, upload(dev, e), 1);
	// The same e goes into a second slot. The sum of 127 + 127 = 254 is cut to 127.
	play(dev, upload(dev, e), 1);
	run_until(T0);
	EXPECT_EQ(g_played.back(), (played{T0, FF_CONSTANT, 127, 0}));
	free_dev(dev);
}

TEST(FfMemless, MixedTypesGoInSeparateReports)
{
	input_dev *dev = ml_dev({FF_RUMBLE, FF_CONSTANT});
	ff_effect c = effect_of(FF_CONSTANT);
	c.direction = 0x4000;
	c.u.constant.level = 0x4000;
	play(dev, upload(dev, rumble(0x1000, 0x2000)), 1);
	play(dev, upload(dev, c), 1);
	// Drops whatever was sent while the effects were being started, so that only the timer's run
	// at T0 is compared: one report per type, with 0x4000 >> 8 = 64 for the force.
	g_played.clear();
	run_until(T0);
	EXPECT_EQ(g_played, (std::vector<played>{{T0, FF_RUMBLE, 0x1000, 0x2000}, {T0, FF_CONSTANT, 64, 0}}));
	free_dev(dev);
}

TEST(FfMemless, RepeatsWithDelayBeforeEachPlay)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	int id = upload(dev, rumble(0x5000, 0x6000, 1000, 100));
	play(dev, id, 3);
	EXPECT_TRUE(g_played.empty());
	run_until(T0 + 5000);
	// One round takes 100 + 1000 ticks, so the starts lie 1100 apart at 100, 1200 and 2300, and a
	// zero report ends each play.
	EXPECT_EQ(g_played, (std::vector<played>{
				    {T0 + 100, FF_RUMBLE, 0x5000, 0x6000}, {T0 + 1100, FF_RUMBLE, 0, 0},
				    {T0 + 1200, FF_RUMBLE, 0x5000, 0x6000}, {T0 + 2200, FF_RUMBLE, 0, 0},
				    {T0 + 2300, FF_RUMBLE, 0x5000, 0x6000}, {T0 + 3300, FF_RUMBLE, 0, 0}}));
	// After the third play nothing may stay armed, or the timer would go on firing for an idle
	// device.
	bool any = false;
	for (auto &[t, p] : g_pending)
		any |= p;
	EXPECT_FALSE(any);
	free_dev(dev);
}

// An effect counts only from the end of its delay; stopped before that,
// it never plays.
TEST(FfMemless, DelayedEffectsJoinLateOrNotAtAll)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	int a = upload(dev, rumble(0x1000, 0));
	int b = upload(dev, rumble(0x2000, 0, 0, 100));
	int c = upload(dev, rumble(0x4000, 0, 0, 300));
	play(dev, a, 1);
	play(dev, b, 1);
	play(dev, c, 1);
	// Stops between the two delays: b has joined at 100, giving 0x1000 + 0x2000 = 0x3000, while c
	// would start only at 300. Had c not been stopped, 0x7000 would show up in the second run.
	run_until(T0 + 150);
	play(dev, c, 0);
	run_until(T0 + 1000);
	// Repeats of an unchanged report are allowed; changes are not.
	std::vector<played> changes;
	for (const played &p : g_played)
		if (changes.empty() || changes.back().a != p.a || changes.back().b != p.b)
			changes.push_back(p);
	EXPECT_EQ(changes, (std::vector<played>{{T0, FF_RUMBLE, 0x1000, 0}, {T0 + 100, FF_RUMBLE, 0x3000, 0}}));
	free_dev(dev);
}

TEST(FfMemless, EnvelopeAttackAndFadeAsPeriodicRumble)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	ff_effect e = effect_of(FF_PERIODIC, -1, FF_SINE);
	e.replay.length = 400;
	e.u.periodic.magnitude = -0x7fff;	/* the sign does not matter for rumble */
	// Attack length and level, then fade length and level: up from 0 over the first 100 ms, down
	// towards 0x2000 over the last 100 of 400.
	e.u.periodic.envelope = {100, 0, 100, 0x2000};
	play(dev, upload(dev, e), 1);
	run_until(T0 + 1000);
	// m * 0xffff / 0x7fff of the envelope-adjusted magnitude, every 50 ms
	// while it changes, flat in between, and off at the end.
	auto m = [](int v) { return (int)((unsigned)v * 0xffffu / 0x7fff); };
	// Halfway through the fade the magnitude is 8192 + 24575 * 50 / 100 = 20479, sent as 40958. At
	// 400 the effect is over, so the report is 0 and not the fade level.
	std::vector<played> want = {
		{T0, FF_RUMBLE, m(0), m(0)},
		{T0 + 50, FF_RUMBLE, m(0x7fff * 50 / 100), m(0x7fff * 50 / 100)},
		{T0 + 100, FF_RUMBLE, m(0x7fff), m(0x7fff)},
		{T0 + 300, FF_RUMBLE, m(0x7fff), m(0x7fff)},
		{T0 + 350, FF_RUMBLE, m(0x2000 + (0x7fff - 0x2000) * 50 / 100), m(0x2000 + (0x7fff - 0x2000) * 50 / 100)},
		{T0 + 400, FF_RUMBLE, 0, 0},
	};
	EXPECT_EQ(g_played, want);
	free_dev(dev);
}

// The envelope works on the magnitude: a pull the other way keeps its sign.
TEST(FfMemless, ConstantForceAttackKeepsTheSign)
{
	input_dev *dev = ml_dev({FF_CONSTANT});
	ff_effect e = effect_of(FF_CONSTANT);
	e.direction = 0x4000;
	e.u.constant.level = -0x7fff;
	// Rises from 0x1000 to the full level within 100 ms, with no fade. The halfway point is 4096 +
	// 28671 * 50 / 100 = 18431, and -18431 >> 8 rounds down to -72. With no length set, the force
	// then stays as it is and no further report follows.
	e.u.constant.envelope = {100, 0x1000, 0, 0};
	play(dev, upload(dev, e), 1);
	run_until(T0 + 1000);
	// -(0x1000 + (0x7fff - 0x1000) * elapsed / 100) >> 8, every 50 ms.
	EXPECT_EQ(g_played, (std::vector<played>{{T0, FF_CONSTANT, -16, 0},
						 {T0 + 50, FF_CONSTANT, -72, 0},
						 {T0 + 100, FF_CONSTANT, -128, 0}}));
	free_dev(dev);
}

TEST(FfMemless, UpdateRestartsAStartedEffect)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	ff_effect e = rumble(0x1000, 0x1000, 1000, 0);
	int id = upload(dev, e);
	play(dev, id, 1);
	run_until(T0 + 500);
	g_played.clear();
	// Names the slot to replace; without it the upload would take a new slot and leave the running
	// effect alone.
	e.id = (short)id;
	e.u.rumble.strong_magnitude = 0x3000;
	ASSERT_EQ(input_ff_upload(dev, &e, kFileA), 0);
	run_until(T0 + 3000);
	// Timed again from the update: it now ends 1000 ms after it.
	ASSERT_GE(g_played.size(), 2u);
	EXPECT_EQ(g_played.front(), (played{T0 + 500, FF_RUMBLE, 0x3000, 0x1000}));
	// Counted from the first start, the end would have come at T0 + 1000.
	EXPECT_EQ(g_played.back(), (played{T0 + 1500, FF_RUMBLE, 0, 0}));
	free_dev(dev);
}

TEST(FfMemless, DestroyFreesTheDriversData)
{
	input_dev *dev = ml_dev({FF_RUMBLE});
	// The delay of 10 keeps a timer armed when the device is destroyed. It has to be disarmed by
	// then, as it would otherwise fire into freed memory.
	play(dev, upload(dev, rumble(1, 1, 0, 10)), 1);
	input_ff_destroy(dev);
	bool any = false;
	for (auto &[t, p] : g_pending)
		any |= p;
	EXPECT_FALSE(any);
	free(dev);
}

}  // namespace
