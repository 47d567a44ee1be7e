// Force feedback for devices that store no effects: up to 16 effects are
// kept here, timed with one timer (delay, length, repeats, attack and
// fade), and everything that plays at one moment is combined into one
// effect for the driver's play callback.
#include "vorix/errno.h"
#include "vorix/input.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

#define FF_MEMLESS_EFFECTS 16
#define FF_ENVELOPE_INTERVAL 50

// STARTED lasts from a play request until the last repeat ends or a stop takes effect. PLAYING is
// added while the effect contributes force, and ABORTING marks a playing effect that the next
// combining pass must end.
#define FF_EFFECT_STARTED 0x1
#define FF_EFFECT_PLAYING 0x2
#define FF_EFFECT_ABORTING 0x4

namespace {

struct ml_effect_state {
	ff_effect *effect;	/* the slot's stored record in the ff_device */
	unsigned long flags;
	int count;		/* plays left */
	// These times are in jiffies. play_at is when the current repeat begins, after its delay;
	// stop_at is its end and counts only when replay.length is nonzero; adj_at is when the effect
	// last went into a combined record.
	unsigned long play_at;
	unsigned long stop_at;
	unsigned long adj_at;
};

// All state changes happen under the input device's event_lock.
struct ml_device {
	void *private_;
	ml_effect_state states[FF_MEMLESS_EFFECTS];
	int gain;
	timer_list timer;
	input_dev *dev;
	int (*play_effect)(input_dev *dev, void *data, ff_effect *effect);
};

// 256 * cos(2k degrees), rounded down: 8.8 fixed point.
constexpr s16 fixp_cos_table[46] = {
	256, 255, 255, 254, 253, 252, 250, 248, 246, 243, 240, 237, 233, 230, 226, 221,
	217, 212, 207, 201, 196, 190, 184, 177, 171, 164, 157, 150, 143, 135, 128, 120,
	112, 104, 95,  87,  79,  70,  61,  53,  44,  35,  26,  17,  8,   0};

// The table covers 0 to 90 degrees in steps of two, so quadrants 1 and 3 are mirrored and
// quadrants 1 and 2 negated. For 120 degrees r goes from 30 to 60, entry 30 is 128, and the result
// is -128, that is -0.5. An odd r uses the entry below it.
s16 fixp_cos(unsigned degrees)
{
	unsigned quadrant = (degrees / 90) & 3;
	unsigned r = degrees % 90;
	if (quadrant == 1 || quadrant == 3)
		r = 90 - r;
	s16 v = fixp_cos_table[r / 2];
	return quadrant == 1 || quadrant == 2 ? (s16)-v : v;
}

// Rests on sin(x) = -cos(x + 90): for 30 degrees it negates the -128 found for 120 and returns
// 128.
s16 fixp_sin(unsigned degrees) { return (s16)-fixp_cos(degrees + 90); }

// The product is formed in 32 bits because two s16 values can exceed 16; the shift then removes
// the 8 fraction bits, so 256 (1.0) times 64 gives 64.
s16 fixp_mult(s16 a, s16 b) { return (s16)(((s32)a * (s32)b) >> 8); }

// Types without an envelope here get one of all zeros, so callers can test its lengths without a
// null check.
const ff_envelope *get_envelope(const ff_effect *effect)
{
	static constexpr ff_envelope empty_envelope = {0, 0, 0, 0};
	switch (effect->type) {
	case FF_PERIODIC:
		return &effect->u.periodic.envelope;
	case FF_CONSTANT:
		return &effect->u.constant.envelope;
	default:
		return &empty_envelope;
	}
}

// The next moment at which a started effect's output changes.
unsigned long calculate_next_time(const ml_effect_state *state)
{
	const ff_envelope *envelope = get_envelope(state->effect);
	// Waiting for its first start or for the next repeat: the next change is the start itself.
	if (!(state->flags & FF_EFFECT_PLAYING))
		return state->play_at;
	if (envelope->attack_length) {
		unsigned long attack_stop = state->play_at + msecs_to_jiffies(envelope->attack_length);
		if (time_before(state->adj_at, attack_stop))
			return state->adj_at + msecs_to_jiffies(FF_ENVELOPE_INTERVAL);
	}
	// Without a length the effect runs until stopped, and after the attack nothing changes by
	// itself. Once play_at is past, ml_schedule_timer skips it, so no wakeup is requested.
	if (!state->effect->replay.length)
		return state->play_at;
	if (envelope->fade_length) {
		unsigned long fade_start = state->stop_at - msecs_to_jiffies(envelope->fade_length);
		if (time_before(state->adj_at, fade_start))
			return fade_start;
		unsigned long next_fade = state->adj_at + msecs_to_jiffies(FF_ENVELOPE_INTERVAL);
		if (time_before(next_fade, state->stop_at))
			return next_fade;
	}
	return state->stop_at;
}

// Arms the single timer for the earliest coming change among started effects, or removes it when
// there is none. It must run after every change to the states, or the timer keeps an outdated
// moment.
void ml_schedule_timer(ml_device *ml)
{
	unsigned long now = jiffies, earliest = 0;
	bool any = false;
	for (ml_effect_state &state : ml->states) {
		if (!(state.flags & FF_EFFECT_STARTED))
			continue;
		unsigned long next_at = calculate_next_time(&state);
		if (time_before(next_at, now))
			continue;
		if (!any || time_before(next_at, earliest))
			earliest = next_at;
		any = true;
	}
	if (!any)
		del_timer(&ml->timer);
	else
		mod_timer(&ml->timer, earliest);
}

// Moves linearly between the envelope's level and the effect's own magnitude, then restores the
// sign. With a 200 ms attack from level 1000 to value 5000, 50 ms in gives 1000 + 4000 * 50 / 200
// = 2000. In the fade, elapsed is the time left, so the same formula runs down to fade_level. Both
// branches require a nonzero length, so span is never zero.
int apply_envelope(const ml_effect_state *state, int value, const ff_envelope *envelope)
{
	const ff_effect *effect = state->effect;
	unsigned long now = jiffies;
	int elapsed, span, level;
	if (envelope->attack_length &&
	    time_before(now, state->play_at + msecs_to_jiffies(envelope->attack_length))) {
		elapsed = (int)jiffies_to_msecs(now - state->play_at);
		span = envelope->attack_length;
		level = (s16)envelope->attack_level;
	} else if (envelope->fade_length && effect->replay.length &&
		   time_after(now, state->stop_at - msecs_to_jiffies(envelope->fade_length)) &&
		   time_before(now, state->stop_at)) {
		elapsed = (int)jiffies_to_msecs(state->stop_at - now);
		span = envelope->fade_length;
		level = (s16)envelope->fade_level;
	} else {
		return value;
	}
	int difference = (value < 0 ? -value : value) - level;
	difference = difference * elapsed / span;
	return value < 0 ? -(level + difference) : level + difference;
}

// The type the driver plays for an effect's own type.
unsigned get_compatible_type(const ff_device *ff, unsigned effect_type)
{
	if (input_test_bit(effect_type, ff->ff_bits))
		return effect_type;
	if (effect_type == FF_PERIODIC && input_test_bit(FF_RUMBLE, ff->ff_bits))
		return FF_RUMBLE;
	printk(KERN_ERR "ff-memless: invalid type in get_compatible_type()\n");
	return 0;
}

int clamp_level(int v) { return v < -0x80 ? -0x80 : v > 0x7f ? 0x7f : v; }
unsigned cap_magnitude(unsigned v) { return v > 0xffff ? 0xffff : v; }

// Adds one effect's force to the combined record.
void ml_combine_effects(ff_effect *effect, const ml_effect_state *state, int gain)
{
	const ff_effect *e = state->effect;
	switch (e->type) {
	// The result goes into the ramp fields, start_level as x and end_level as y, each kept within
	// -128 to 127. Direction 0x4000 becomes 90 degrees; level 0x4000 without an envelope shifts
	// down to 64, and at full gain that adds x = 64 and y = 0.
	case FF_CONSTANT: {
		unsigned i = (unsigned)e->direction * 360 / 0xffff;
		s16 level = (s16)((s16)apply_envelope(state, e->u.constant.level, &e->u.constant.envelope) >> 8);
		int x = fixp_mult(fixp_sin(i), level) * gain / 0xffff;
		int y = fixp_mult((s16)-fixp_cos(i), level) * gain / 0xffff;
		effect->u.ramp.start_level = (s16)clamp_level(effect->u.ramp.start_level + x);
		effect->u.ramp.end_level = (s16)clamp_level(effect->u.ramp.end_level + y);
		break;
	}
	// The arithmetic is unsigned because 0xffff * 0xffff fits in 32 unsigned bits but not in an
	// int. Two effects of 0x8000 at full gain add up to 0x10000 and are capped at 0xffff.
	case FF_RUMBLE: {
		unsigned strong = (unsigned)e->u.rumble.strong_magnitude * (unsigned)gain / 0xffff;
		unsigned weak = (unsigned)e->u.rumble.weak_magnitude * (unsigned)gain / 0xffff;
		effect->u.rumble.strong_magnitude = (u16)cap_magnitude(strong + effect->u.rumble.strong_magnitude);
		effect->u.rumble.weak_magnitude = (u16)cap_magnitude(weak + effect->u.rumble.weak_magnitude);
		break;
	}
	case FF_PERIODIC: {
		int magnitude = e->u.periodic.magnitude;
		unsigned m = (unsigned)apply_envelope(state, magnitude < 0 ? -magnitude : magnitude,
						      &e->u.periodic.envelope);
		// Dividing by 0x7fff also stretches the 15-bit magnitude to the 16-bit rumble range:
		// 0x7fff at full gain becomes 0xffff. Both motors get the same force.
		m = m * (unsigned)gain / 0x7fff;
		effect->u.rumble.strong_magnitude = (u16)cap_magnitude(m + effect->u.rumble.strong_magnitude);
		effect->u.rumble.weak_magnitude = (u16)cap_magnitude(m + effect->u.rumble.weak_magnitude);
		break;
	}
	default:
		printk(KERN_ERR "ff-memless: invalid type in ml_combine_effects()\n");
		break;
	}
}

// One combined record of one type; effects of another type wait for a
// later pass. False when nothing was left to combine.
bool ml_get_combo_effect(ml_device *ml, unsigned *handled, ff_effect *combo)
{
	memset(combo, 0, sizeof(*combo));
	unsigned long now = jiffies;
	for (unsigned i = 0; i < FF_MEMLESS_EFFECTS; i++) {
		if (*handled & (1u << i))
			continue;
		*handled |= 1u << i;
		ml_effect_state *state = &ml->states[i];
		const ff_effect *effect = state->effect;
		if (!(state->flags & FF_EFFECT_STARTED))
			continue;
		if (time_before(now, state->play_at))
			continue;
		unsigned type = get_compatible_type(ml->dev->ff, effect->type);
		if (combo->type != type) {
			// The first due effect fixes the type of this record. One of another type gets its
			// handled bit back, so that a later pass picks it up.
			if (combo->type) {
				*handled &= ~(1u << i);
				continue;
			}
			combo->type = (u16)type;
		}
		// An effect that is aborted or has run out adds no force, yet it has already set the
		// record's type. If nothing else plays, the driver therefore receives an all-zero record,
		// which is how it learns to stop.
		if (state->flags & FF_EFFECT_ABORTING) {
			state->flags &= ~(FF_EFFECT_ABORTING | FF_EFFECT_PLAYING | FF_EFFECT_STARTED);
		} else if (effect->replay.length && time_after_eq(now, state->stop_at)) {
			state->flags &= ~FF_EFFECT_PLAYING;
			if (--state->count <= 0) {
				state->flags &= ~FF_EFFECT_STARTED;
			} else {
				// Each further repeat waits out the delay again, counted from this pass.
				state->play_at = now + msecs_to_jiffies(effect->replay.delay);
				state->stop_at = state->play_at + msecs_to_jiffies(effect->replay.length);
			}
		} else {
			state->flags |= FF_EFFECT_PLAYING;
			state->adj_at = now;
			ml_combine_effects(combo, state, ml->gain);
		}
	}
	return combo->type != 0;
}

void ml_play_effects(ml_device *ml)
{
	// One bit per slot. Each record with a type uses up at least one slot, so the loop ends after
	// at most 16 calls to the driver.
	unsigned handled = 0;
	ff_effect effect;
	while (ml_get_combo_effect(ml, &handled, &effect))
		(void)ml->play_effect(ml->dev, ml->private_, &effect);
	ml_schedule_timer(ml);
}

ml_device *to_ml(input_dev *dev) { return (ml_device *)dev->ff->private_; }

void ml_effect_timer(unsigned long data)
{
	input_dev *dev = (input_dev *)data;
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	ml_play_effects(to_ml(dev));
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

void ml_restart_timing(ml_effect_state *state)
{
	state->play_at = jiffies + msecs_to_jiffies(state->effect->replay.delay);
	state->stop_at = state->play_at + msecs_to_jiffies(state->effect->replay.length);
	state->adj_at = state->play_at;
}

// Under event_lock, from the force-feedback core's event path.
void ml_ff_set_gain(input_dev *dev, u16 gain)
{
	ml_device *ml = to_ml(dev);
	ml->gain = gain;
	// Gain is applied only while combining, so the effects that are due must be combined and sent
	// again for a new gain to be felt.
	for (ml_effect_state &state : ml->states)
		state.flags &= ~FF_EFFECT_PLAYING;
	ml_play_effects(ml);
}

int ml_ff_playback(input_dev *dev, int effect_id, int value)
{
	ml_device *ml = to_ml(dev);
	ml_effect_state *state = &ml->states[effect_id];
	// A start only sets the times and leaves the playing to the timer. A stop acts at once: a
	// playing effect goes through the abort path so the driver is told, while one still in its
	// delay is simply dropped.
	if (value > 0) {
		state->flags |= FF_EFFECT_STARTED;
		state->count = value;
		ml_restart_timing(state);
		ml_schedule_timer(ml);
	} else {
		if (state->flags & FF_EFFECT_PLAYING)
			state->flags |= FF_EFFECT_ABORTING;
		else
			state->flags &= ~FF_EFFECT_STARTED;
		ml_play_effects(ml);
	}
	return 0;
}

// An effect updated while started plays again from now, timed by the
// stored record (the core replaces it right after).
int ml_ff_upload(input_dev *dev, ff_effect *effect, ff_effect *)
{
	ml_device *ml = to_ml(dev);
	unsigned long flags;
	// The core calls upload with only its mutex held, so the lock that guards the states is taken
	// here.
	spin_lock_irqsave(&dev->event_lock, flags);
	ml_effect_state *state = &ml->states[effect->id];
	if (state->flags & FF_EFFECT_STARTED) {
		state->flags &= ~FF_EFFECT_PLAYING;
		ml_restart_timing(state);
		ml_schedule_timer(ml);
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);
	return 0;
}

void ml_ff_destroy(ff_device *ff)
{
	ml_device *ml = (ml_device *)ff->private_;
	// The timer handler uses this state, so it must have finished before anything is freed. The
	// ml_device itself is left alone, since input_ff_destroy frees ff->private_ after this
	// returns.
	del_timer_sync(&ml->timer);
	kfree(ml->private_);
}

} // namespace

// Process context, before the device is registered; data belongs to the
// layer from here on only when this succeeds.
extern "C" int input_ff_create_memless(input_dev *dev, void *data,
				       int (*play_effect)(input_dev *, void *, ff_effect *))
{
	ml_device *ml = (ml_device *)kzalloc(sizeof(*ml), GFP_KERNEL);
	if (!ml)
		return -ENOMEM;
	ml->dev = dev;
	ml->private_ = data;
	ml->play_effect = play_effect;
	ml->gain = 0xffff;
	setup_timer(&ml->timer, ml_effect_timer, (unsigned long)dev);
	// Set before input_ff_create, which copies the device's bits into ff->ff_bits.
	input_set_bit(FF_GAIN, dev->ff_bits);
	int error = input_ff_create(dev, FF_MEMLESS_EFFECTS);
	if (error) {
		kfree(ml);
		return error;
	}
	ff_device *ff = dev->ff;
	ff->private_ = ml;
	ff->upload = ml_ff_upload;
	ff->playback = ml_ff_playback;
	ff->set_gain = ml_ff_set_gain;
	ff->destroy = ml_ff_destroy;
	if (input_test_bit(FF_RUMBLE, ff->ff_bits)) {
		// These bits go into the device's map but not into ff->ff_bits. Uploads of periodic
		// effects are thus accepted, while get_compatible_type still sees a driver that knows only
		// rumble and converts them.
		input_set_bit(FF_PERIODIC, dev->ff_bits);
		input_set_bit(FF_SINE, dev->ff_bits);
		input_set_bit(FF_SQUARE, dev->ff_bits);
		input_set_bit(FF_TRIANGLE, dev->ff_bits);
	}
	// The pointers stay valid as long as the ff_device, whose effects array has exactly this many
	// slots.
	for (int i = 0; i < FF_MEMLESS_EFFECTS; i++)
		ml->states[i].effect = &ff->effects[i];
	return 0;
}
