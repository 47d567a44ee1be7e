// Force feedback for devices of the physical-interface class: effects live
// in the device's own memory, created, written, started and freed by block
// index through the class's output and feature reports.
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

namespace {

#define PID_USAGE(n) (HID_UP_PID | (n))

// Report indices; the first eight are required.
enum {
	PID_SET_EFFECT,
	PID_EFFECT_OPERATION,
	PID_DEVICE_GAIN,
	PID_POOL,
	PID_BLOCK_LOAD,
	PID_BLOCK_FREE,
	PID_DEVICE_CONTROL,
	PID_CREATE_NEW_EFFECT,
	PID_REQUIRED_REPORTS,
	PID_SET_ENVELOPE = PID_REQUIRED_REPORTS,
	PID_SET_CONDITION,
	PID_SET_PERIODIC,
	PID_SET_CONSTANT,
	PID_SET_RAMP,
	PID_REPORTS,
};
constexpr u16 pidff_reports[PID_REPORTS] = {0x21, 0x77, 0x7d, 0x7f, 0x89, 0x90, 0x96,
					    0xab, 0x5a, 0x5f, 0x6e, 0x73, 0x74};

enum { PID_EFFECT_BLOCK_INDEX, PID_DURATION, PID_GAIN, PID_TRIGGER_BUTTON, PID_TRIGGER_REPEAT_INT,
       PID_DIRECTION_ENABLE, PID_START_DELAY };
constexpr u16 pidff_set_effect[] = {0x22, 0x50, 0x52, 0x53, 0x54, 0x56, 0xa7};

enum { PID_ATTACK_LEVEL = 1, PID_ATTACK_TIME, PID_FADE_LEVEL, PID_FADE_TIME };
constexpr u16 pidff_set_envelope[] = {0x22, 0x5b, 0x5c, 0x5d, 0x5e};

enum { PID_PARAM_BLOCK_OFFSET = 1, PID_CP_OFFSET, PID_POS_COEFFICIENT, PID_NEG_COEFFICIENT, PID_POS_SATURATION,
       PID_NEG_SATURATION, PID_DEAD_BAND };
constexpr u16 pidff_set_condition[] = {0x22, 0x23, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65};

enum { PID_MAGNITUDE = 1, PID_OFFSET, PID_PHASE, PID_PERIOD };
constexpr u16 pidff_set_periodic[] = {0x22, 0x70, 0x6f, 0x71, 0x72};
constexpr u16 pidff_set_constant[] = {0x22, 0x70};

enum { PID_RAMP_START = 1, PID_RAMP_END };
constexpr u16 pidff_set_ramp[] = {0x22, 0x75, 0x76};

enum { PID_DEVICE_GAIN_FIELD };
constexpr u16 pidff_device_gain[] = {0x7e};

enum { PID_RAM_POOL_AVAILABLE = 1 };
constexpr u16 pidff_block_load[] = {0x22, 0xac};

enum { PID_RAM_POOL_SIZE, PID_SIMULTANEOUS_MAX, PID_DEVICE_MANAGED_POOL };
constexpr u16 pidff_pool[] = {0x80, 0x83, 0xa9};

enum { PID_LOOP_COUNT = 1 };
constexpr u16 pidff_effect_operation[] = {0x22, 0x7c};
constexpr u16 pidff_block_free[] = {0x22};

enum { PID_ENABLE_ACTUATORS, PID_RESET };
constexpr u16 pidff_device_control[] = {0x97, 0x9a};

enum { PID_CONSTANT, PID_RAMP, PID_SQUARE, PID_SINE, PID_TRIANGLE, PID_SAW_UP, PID_SAW_DOWN, PID_SPRING,
       PID_DAMPER, PID_INERTIA, PID_FRICTION, PID_EFFECT_TYPES };
constexpr u16 pidff_effect_types[PID_EFFECT_TYPES] = {0x26, 0x27, 0x30, 0x31, 0x32, 0x33,
						      0x34, 0x40, 0x41, 0x42, 0x43};

enum { PID_BLOCK_LOAD_SUCCESS, PID_BLOCK_LOAD_FULL };
constexpr u16 pidff_block_load_status[] = {0x8c, 0x8d};

enum { PID_EFFECT_START, PID_EFFECT_STOP };
constexpr u16 pidff_effect_operation_status[] = {0x79, 0x7b};

#define PID_MAX_EFFECTS 64

struct pidff_field_ref {
	hid_field *field;
	s32 *value;
};

struct pidff_state {
	hid_device *hid;
	hid_report *reports[PID_REPORTS];
	pidff_field_ref set_effect[ARRAY_SIZE(pidff_set_effect)];
	pidff_field_ref set_envelope[ARRAY_SIZE(pidff_set_envelope)];
	pidff_field_ref set_condition[ARRAY_SIZE(pidff_set_condition)];
	pidff_field_ref set_periodic[ARRAY_SIZE(pidff_set_periodic)];
	pidff_field_ref set_constant[ARRAY_SIZE(pidff_set_constant)];
	pidff_field_ref set_ramp[ARRAY_SIZE(pidff_set_ramp)];
	pidff_field_ref device_gain[ARRAY_SIZE(pidff_device_gain)];
	pidff_field_ref block_load[ARRAY_SIZE(pidff_block_load)];
	pidff_field_ref pool[ARRAY_SIZE(pidff_pool)];
	pidff_field_ref effect_operation[ARRAY_SIZE(pidff_effect_operation)];
	pidff_field_ref block_free[ARRAY_SIZE(pidff_block_free)];
	hid_field *create_new_effect_type;
	hid_field *set_effect_type;
	hid_field *effect_direction;
	hid_field *device_control;
	hid_field *block_load_status;
	hid_field *effect_operation_status;
	int control_ids[ARRAY_SIZE(pidff_device_control)];
	int type_ids[PID_EFFECT_TYPES];
	int block_load_status_ids[ARRAY_SIZE(pidff_block_load_status)];
	int operation_ids[ARRAY_SIZE(pidff_effect_operation_status)];
	int effect_blocks[PID_MAX_EFFECTS];
};

// v scaled from 0..max into the field's logical range. The product is
// formed in 64 bits so that a wide field cannot overflow it.
s32 pidff_rescale(int v, int max, const hid_field *field)
{
	long long range = (long long)field->logical_maximum - field->logical_minimum;
	return (s32)((long long)v * range / max + field->logical_minimum);
}

// A signed 16-bit quantity into the field: a signed field keeps the sign,
// an unsigned one gets the magnitude.
s32 pidff_signed_value(const pidff_field_ref &ref, int v)
{
	const hid_field *f = ref.field;
	if (f->logical_minimum < 0) {
		if (v == 0)
			return 0;
		if (v > 0)
			return (s32)((long long)v * f->logical_maximum / 0x7fff);
		return (s32)-((long long)v * f->logical_minimum / 0x8000);
	}
	return v < 0 ? pidff_rescale(-v, 0x8000, f) : pidff_rescale(v, 0x7fff, f);
}

void pidff_set(pidff_field_ref &ref, s32 v) { *ref.value = v; }
void pidff_set_signed(pidff_field_ref &ref, int v) { *ref.value = pidff_signed_value(ref, v); }

void pidff_send(pidff_state *p, int report) { usbhid_submit_report(p->hid, p->reports[report], USB_DIR_OUT); }

// Which entry of pidff_effect_types an effect is created with; -1 for
// anything the class has no type for.
int pidff_type_index(const ff_effect *e)
{
	switch (e->type) {
	case FF_CONSTANT: return PID_CONSTANT;
	case FF_RAMP: return PID_RAMP;
	case FF_SPRING: return PID_SPRING;
	case FF_DAMPER: return PID_DAMPER;
	case FF_INERTIA: return PID_INERTIA;
	case FF_FRICTION: return PID_FRICTION;
	case FF_PERIODIC:
		switch (e->u.periodic.waveform) {
		case FF_SQUARE: return PID_SQUARE;
		case FF_TRIANGLE: return PID_TRIANGLE;
		case FF_SINE: return PID_SINE;
		case FF_SAW_UP: return PID_SAW_UP;
		case FF_SAW_DOWN: return PID_SAW_DOWN;
		}
		return -1;
	}
	return -1;
}

void pidff_set_envelope_report(pidff_state *p, int block, const ff_envelope *env)
{
	const hid_field *f = p->set_envelope[PID_ATTACK_LEVEL].field;
	pidff_set(p->set_envelope[PID_EFFECT_BLOCK_INDEX], block);
	pidff_set(p->set_envelope[PID_ATTACK_LEVEL],
		  pidff_rescale(env->attack_level > 0x7fff ? 0x7fff : env->attack_level, 0x7fff, f));
	f = p->set_envelope[PID_FADE_LEVEL].field;
	pidff_set(p->set_envelope[PID_FADE_LEVEL],
		  pidff_rescale(env->fade_level > 0x7fff ? 0x7fff : env->fade_level, 0x7fff, f));
	pidff_set(p->set_envelope[PID_ATTACK_TIME], env->attack_length);
	pidff_set(p->set_envelope[PID_FADE_TIME], env->fade_length);
	pidff_send(p, PID_SET_ENVELOPE);
}

bool pidff_needs_set_envelope(const ff_envelope *e, const ff_envelope *old)
{
	return e->attack_level != old->attack_level || e->fade_level != old->fade_level ||
	       e->attack_length != old->attack_length || e->fade_length != old->fade_length;
}

void pidff_set_effect_report(pidff_state *p, int block, int type_id, const ff_effect *e)
{
	pidff_set(p->set_effect[PID_EFFECT_BLOCK_INDEX], block);
	p->set_effect_type->values[0] = type_id;
	pidff_set(p->set_effect[PID_DURATION], e->replay.length);
	pidff_set(p->set_effect[PID_TRIGGER_BUTTON], e->trigger.button);
	pidff_set(p->set_effect[PID_TRIGGER_REPEAT_INT], e->trigger.interval);
	pidff_set(p->set_effect[PID_GAIN], p->set_effect[PID_GAIN].field->logical_maximum);
	pidff_set(p->set_effect[PID_DIRECTION_ENABLE], 1);
	p->effect_direction->values[0] = pidff_rescale(e->direction, 0xffff, p->effect_direction);
	pidff_set(p->set_effect[PID_START_DELAY], e->replay.delay);
	pidff_send(p, PID_SET_EFFECT);
}

bool pidff_needs_set_effect(const ff_effect *e, const ff_effect *old)
{
	return e->replay.length != old->replay.length || e->trigger.interval != old->trigger.interval ||
	       e->trigger.button != old->trigger.button || e->direction != old->direction ||
	       e->replay.delay != old->replay.delay;
}

void pidff_set_constant_report(pidff_state *p, int block, const ff_effect *e)
{
	pidff_set(p->set_constant[PID_EFFECT_BLOCK_INDEX], block);
	pidff_set_signed(p->set_constant[PID_MAGNITUDE], e->u.constant.level);
	pidff_send(p, PID_SET_CONSTANT);
}

void pidff_set_ramp_report(pidff_state *p, int block, const ff_effect *e)
{
	pidff_set(p->set_ramp[PID_EFFECT_BLOCK_INDEX], block);
	pidff_set_signed(p->set_ramp[PID_RAMP_START], e->u.ramp.start_level);
	pidff_set_signed(p->set_ramp[PID_RAMP_END], e->u.ramp.end_level);
	pidff_send(p, PID_SET_RAMP);
}

void pidff_set_periodic_report(pidff_state *p, int block, const ff_effect *e)
{
	const ff_periodic_effect &pe = e->u.periodic;
	pidff_set(p->set_periodic[PID_EFFECT_BLOCK_INDEX], block);
	pidff_set_signed(p->set_periodic[PID_MAGNITUDE], pe.magnitude);
	pidff_set_signed(p->set_periodic[PID_OFFSET], pe.offset);
	pidff_set(p->set_periodic[PID_PHASE], pidff_rescale(pe.phase, 0xffff, p->set_periodic[PID_PHASE].field));
	pidff_set(p->set_periodic[PID_PERIOD], pe.period);
	pidff_send(p, PID_SET_PERIODIC);
}

void pidff_set_condition_report(pidff_state *p, int block, const ff_effect *e)
{
	for (int i = 0; i < 2; i++) {
		const ff_condition_effect &c = e->u.condition[i];
		pidff_field_ref *r = p->set_condition;
		pidff_set(r[PID_EFFECT_BLOCK_INDEX], block);
		pidff_set(r[PID_PARAM_BLOCK_OFFSET], i);
		pidff_set_signed(r[PID_CP_OFFSET], c.center);
		pidff_set_signed(r[PID_POS_COEFFICIENT], c.right_coeff);
		pidff_set_signed(r[PID_NEG_COEFFICIENT], c.left_coeff);
		pidff_set(r[PID_POS_SATURATION], pidff_rescale(c.right_saturation, 0xffff, r[PID_POS_SATURATION].field));
		pidff_set(r[PID_NEG_SATURATION], pidff_rescale(c.left_saturation, 0xffff, r[PID_NEG_SATURATION].field));
		pidff_set(r[PID_DEAD_BAND], pidff_rescale(c.deadband, 0xffff, r[PID_DEAD_BAND].field));
		pidff_send(p, PID_SET_CONDITION);
	}
}

bool pidff_needs_set_condition(const ff_effect *e, const ff_effect *old)
{
	for (int i = 0; i < 2; i++) {
		const ff_condition_effect &c = e->u.condition[i], &o = old->u.condition[i];
		if (c.center != o.center || c.right_coeff != o.right_coeff || c.left_coeff != o.left_coeff ||
		    c.right_saturation != o.right_saturation || c.left_saturation != o.left_saturation ||
		    c.deadband != o.deadband)
			return true;
	}
	return false;
}

// Process context; sleeps on the transport's queues. On success the new
// block's index is in the block load report.
int pidff_request_effect_upload(pidff_state *p, int type_id)
{
	p->create_new_effect_type->values[0] = type_id;
	pidff_send(p, PID_CREATE_NEW_EFFECT);
	pidff_set(p->block_load[PID_EFFECT_BLOCK_INDEX], 0);
	p->block_load_status->values[0] = 0;
	(void)usbhid_wait_io(p->hid);
	for (int j = 0; j < 60; j++) {
		usbhid_submit_report(p->hid, p->reports[PID_BLOCK_LOAD], USB_DIR_IN);
		(void)usbhid_wait_io(p->hid);
		s32 status = p->block_load_status->values[0];
		if (status == p->block_load_status_ids[PID_BLOCK_LOAD_SUCCESS])
			return 0;
		if (status == p->block_load_status_ids[PID_BLOCK_LOAD_FULL])
			return -ENOSPC;
	}
	printk(KERN_ERR "hid-pidff: pid_block_load failed 60 times\n");
	return -EIO;
}

void pidff_playback_pid(pidff_state *p, int block, int n)
{
	pidff_set(p->effect_operation[PID_EFFECT_BLOCK_INDEX], block);
	if (n) {
		p->effect_operation_status->values[0] = p->operation_ids[PID_EFFECT_START];
		pidff_set(p->effect_operation[PID_LOOP_COUNT], n);
	} else {
		p->effect_operation_status->values[0] = p->operation_ids[PID_EFFECT_STOP];
	}
	pidff_send(p, PID_EFFECT_OPERATION);
}

void pidff_erase_pid(pidff_state *p, int block)
{
	pidff_set(p->block_free[PID_EFFECT_BLOCK_INDEX], block);
	pidff_send(p, PID_BLOCK_FREE);
}

void pidff_autocenter(pidff_state *p, u16 magnitude)
{
	int block = p->block_load[PID_EFFECT_BLOCK_INDEX].field->logical_minimum;
	if (!magnitude) {
		pidff_playback_pid(p, block, 0);
		return;
	}
	pidff_playback_pid(p, block, 1);
	pidff_set(p->set_effect[PID_EFFECT_BLOCK_INDEX], block);
	p->set_effect_type->values[0] = p->type_ids[PID_SPRING];
	pidff_set(p->set_effect[PID_DURATION], 0);
	pidff_set(p->set_effect[PID_TRIGGER_BUTTON], 0);
	pidff_set(p->set_effect[PID_TRIGGER_REPEAT_INT], 0);
	pidff_set(p->set_effect[PID_GAIN], pidff_rescale(magnitude, 0xffff, p->set_effect[PID_GAIN].field));
	pidff_set(p->set_effect[PID_DIRECTION_ENABLE], 1);
	pidff_set(p->set_effect[PID_START_DELAY], 0);
	pidff_send(p, PID_SET_EFFECT);
}

pidff_state *pidff_of(input_dev *dev) { return (pidff_state *)dev->ff->private_; }

} // namespace

extern "C" {

// Process context under the force-feedback core's mutex; sleeps. -EINVAL
// for a type the class cannot express, -ENOSPC with the device's memory
// full, -EIO for a device that never answers the block load.
int pidff_upload_effect(input_dev *dev, ff_effect *effect, ff_effect *old)
{
	pidff_state *p = pidff_of(dev);
	if (effect->type < FF_PERIODIC || effect->type > FF_RAMP) {
		printk(KERN_ERR "hid-pidff: invalid type\n");
		return -EINVAL;
	}
	int type = pidff_type_index(effect);
	if (effect->type == FF_PERIODIC && type < 0) {
		printk(KERN_ERR "hid-pidff: invalid waveform\n");
		return -EINVAL;
	}
	// The slot indexes effect_blocks; the core never passes one past the
	// slots it created, which are at most PID_MAX_EFFECTS.
	if (effect->id < 0 || effect->id >= PID_MAX_EFFECTS)
		return -EINVAL;
	int block;
	if (!old) {
		int error = pidff_request_effect_upload(p, p->type_ids[type]);
		if (error)
			return error;
		block = *p->block_load[PID_EFFECT_BLOCK_INDEX].value;
	} else {
		block = p->effect_blocks[effect->id];
	}
	if (!old || pidff_needs_set_effect(effect, old))
		pidff_set_effect_report(p, block, p->type_ids[type], effect);
	const ff_envelope *env = nullptr, *old_env = nullptr;
	switch (effect->type) {
	case FF_CONSTANT:
		if (!old || effect->u.constant.level != old->u.constant.level)
			pidff_set_constant_report(p, block, effect);
		env = &effect->u.constant.envelope;
		old_env = old ? &old->u.constant.envelope : nullptr;
		break;
	case FF_RAMP:
		if (!old || effect->u.ramp.start_level != old->u.ramp.start_level ||
		    effect->u.ramp.end_level != old->u.ramp.end_level)
			pidff_set_ramp_report(p, block, effect);
		env = &effect->u.ramp.envelope;
		old_env = old ? &old->u.ramp.envelope : nullptr;
		break;
	case FF_PERIODIC: {
		const ff_periodic_effect &e = effect->u.periodic;
		if (!old || e.magnitude != old->u.periodic.magnitude || e.offset != old->u.periodic.offset ||
		    e.phase != old->u.periodic.phase || e.period != old->u.periodic.period)
			pidff_set_periodic_report(p, block, effect);
		env = &e.envelope;
		old_env = old ? &old->u.periodic.envelope : nullptr;
		break;
	}
	default:
		if (!old || pidff_needs_set_condition(effect, old))
			pidff_set_condition_report(p, block, effect);
		break;
	}
	if (env && (!old_env || pidff_needs_set_envelope(env, old_env)))
		pidff_set_envelope_report(p, block, env);
	if (!old)
		p->effect_blocks[effect->id] = block;
	return 0;
}

// Under the input device's event_lock; queues the report, never sleeps.
int pidff_playback(input_dev *dev, int effect_id, int value)
{
	pidff_state *p = pidff_of(dev);
	pidff_playback_pid(p, p->effect_blocks[effect_id], value);
	return 0;
}

// Process context under the core's mutex; sleeps on the queues.
int pidff_erase_effect(input_dev *dev, int effect_id)
{
	pidff_state *p = pidff_of(dev);
	int block = p->effect_blocks[effect_id];
	(void)usbhid_wait_io(p->hid);
	pidff_playback_pid(p, block, 0);
	pidff_erase_pid(p, block);
	return 0;
}

// Under the input device's event_lock.
void pidff_set_gain(input_dev *dev, u16 gain)
{
	pidff_state *p = pidff_of(dev);
	pidff_set(p->device_gain[PID_DEVICE_GAIN_FIELD], pidff_rescale(gain, 0xffff, p->device_gain[0].field));
	pidff_send(p, PID_DEVICE_GAIN);
}

// Under the input device's event_lock: the device's own centring spring in
// its first block.
void pidff_set_autocenter(input_dev *dev, u16 magnitude) { pidff_autocenter(pidff_of(dev), magnitude); }

} // extern "C"

namespace {

bool pidff_report_index(u32 usage, int *index)
{
	for (int i = 0; i < PID_REPORTS; i++)
		if (usage == PID_USAGE(pidff_reports[i])) {
			*index = i;
			return true;
		}
	return false;
}

// A report belongs where its first field's logical collection says, or
// else where the logical collection just before its first usage's says.
void pidff_find_reports(hid_device *hid, int type, pidff_state *p)
{
	hid_report *report;
	list_for_each_entry(report, &hid->report_sets[type].report_list, list) {
		if (report->field_count < 1 || !report->fields[0])
			continue;
		hid_field *f = report->fields[0];
		int index;
		if (pidff_report_index(f->logical, &index)) {
			p->reports[index] = report;
			continue;
		}
		if (!f->usage_count)
			continue;
		unsigned i = f->usages[0].collection_index;
		if (i == 0 || i > hid->collection_count)
			continue;
		const hid_collection *c = &hid->collection[i - 1];
		if (c->type == HID_COLLECTION_LOGICAL && pidff_report_index(c->usage, &index) && !p->reports[index])
			p->reports[index] = report;
	}
}

// Each usage of the table to the first field (with one usage per value)
// and value that carries it; strict fails on the first one missing.
int pidff_find_fields(pidff_field_ref *refs, const u16 *table, unsigned n, hid_report *report, bool strict)
{
	for (unsigned k = 0; k < n; k++) {
		refs[k] = {nullptr, nullptr};
		if (report) {
			for (unsigned i = 0; i < report->field_count && !refs[k].field; i++) {
				hid_field *f = report->fields[i];
				if (!f || f->usage_count != f->report_count)
					continue;
				for (unsigned j = 0; j < f->usage_count; j++)
					if (f->usages[j].hid_code == PID_USAGE(table[k])) {
						refs[k] = {f, &f->values[j]};
						break;
					}
			}
		}
		if (!refs[k].field && strict)
			return -1;
	}
	return 0;
}
#define PIDFF_FIND_FIELDS(p, name, report, strict) \
	pidff_find_fields((p)->name, pidff_##name, ARRAY_SIZE(pidff_##name), (p)->reports[report], strict)

hid_field *pidff_find_special_field(hid_report *report, u16 usage, bool want_min_one)
{
	if (!report)
		return nullptr;
	for (unsigned i = 0; i < report->field_count; i++) {
		hid_field *f = report->fields[i];
		if (!f || f->logical != PID_USAGE(usage) || !f->report_count)
			continue;
		if (want_min_one && f->logical_minimum != 1) {
			printk(KERN_ERR "hid-pidff: logical_minimum is not 1 as it should be\n");
			return nullptr;
		}
		return f;
	}
	return nullptr;
}

// The 1-based position of each usage in the field; returns how many were found.
int pidff_find_special_keys(int *keys, const hid_field *f, const u16 *usages, unsigned n)
{
	int found = 0;
	for (unsigned k = 0; k < n; k++) {
		keys[k] = 0;
		for (unsigned j = 0; j < f->usage_count; j++)
			if (f->usages[j].hid_code == PID_USAGE(usages[k])) {
				keys[k] = (int)j + 1;
				found++;
				break;
			}
	}
	return found;
}

int pidff_find_special_fields(pidff_state *p)
{
	p->create_new_effect_type = pidff_find_special_field(p->reports[PID_CREATE_NEW_EFFECT], 0x25, true);
	p->set_effect_type = pidff_find_special_field(p->reports[PID_SET_EFFECT], 0x25, true);
	p->effect_direction = pidff_find_special_field(p->reports[PID_SET_EFFECT], 0x57, false);
	p->device_control = pidff_find_special_field(p->reports[PID_DEVICE_CONTROL], 0x96, true);
	p->block_load_status = pidff_find_special_field(p->reports[PID_BLOCK_LOAD], 0x8b, true);
	p->effect_operation_status = pidff_find_special_field(p->reports[PID_EFFECT_OPERATION], 0x78, true);
	if (!p->create_new_effect_type || !p->set_effect_type) {
		printk(KERN_ERR "hid-pidff: effect lists not found\n");
		return -1;
	}
	if (!p->effect_direction) {
		printk(KERN_ERR "hid-pidff: direction field not found\n");
		return -1;
	}
	if (!p->device_control) {
		printk(KERN_ERR "hid-pidff: device control field not found\n");
		return -1;
	}
	if (!p->block_load_status) {
		printk(KERN_ERR "hid-pidff: block load status field not found\n");
		return -1;
	}
	if (!p->effect_operation_status) {
		printk(KERN_ERR "hid-pidff: effect operation field not found\n");
		return -1;
	}
	(void)pidff_find_special_keys(p->control_ids, p->device_control, pidff_device_control,
				      ARRAY_SIZE(pidff_device_control));
	if (!pidff_find_special_keys(p->type_ids, p->create_new_effect_type, pidff_effect_types,
				     ARRAY_SIZE(pidff_effect_types))) {
		printk(KERN_ERR "hid-pidff: no effect types found\n");
		return -1;
	}
	if (pidff_find_special_keys(p->block_load_status_ids, p->block_load_status, pidff_block_load_status,
				    ARRAY_SIZE(pidff_block_load_status)) != ARRAY_SIZE(pidff_block_load_status)) {
		printk(KERN_ERR "hidpidff: block load status identifiers not found\n");
		return -1;
	}
	if (pidff_find_special_keys(p->operation_ids, p->effect_operation_status, pidff_effect_operation_status,
				    ARRAY_SIZE(pidff_effect_operation_status)) !=
	    ARRAY_SIZE(pidff_effect_operation_status)) {
		printk(KERN_ERR "hidpidff: effect operation identifiers not found\n");
		return -1;
	}
	return 0;
}

// Both effect-type lists must name the same type at each identifier.
int pidff_check_effect_types(const pidff_state *p)
{
	for (int i = 0; i < PID_EFFECT_TYPES; i++) {
		int id = p->type_ids[i];
		if (!id)
			continue;
		unsigned j = (unsigned)id - 1;
		if (j >= p->set_effect_type->usage_count ||
		    p->set_effect_type->usages[j].hid_code != p->create_new_effect_type->usages[j].hid_code) {
			printk(KERN_ERR "hid-pidff: effect type number %d is invalid\n", i);
			return -1;
		}
	}
	return 0;
}

void pidff_set_capabilities(const pidff_state *p, input_dev *dev)
{
	static constexpr u16 codes[PID_EFFECT_TYPES] = {FF_CONSTANT, FF_RAMP,	FF_SQUARE, FF_SINE,
							FF_TRIANGLE, FF_SAW_UP, FF_SAW_DOWN, FF_SPRING,
							FF_DAMPER,   FF_INERTIA, FF_FRICTION};
	for (int i = 0; i < PID_EFFECT_TYPES; i++) {
		if (!p->type_ids[i])
			continue;
		input_set_bit(codes[i], dev->ff_bits);
		if (i >= PID_SQUARE && i <= PID_SAW_DOWN)
			input_set_bit(FF_PERIODIC, dev->ff_bits);
	}
}

void pidff_drop_capability(input_dev *dev, unsigned code, const char *warning)
{
	if (!input_test_bit(code, dev->ff_bits))
		return;
	if (warning)
		printk(KERN_WARNING "%s", warning);
	input_clear_bit(code, dev->ff_bits);
}

// The optional layouts; a device without one loses the effects that need it.
void pidff_find_optional_layouts(pidff_state *p, input_dev *dev, bool envelope_missing)
{
	if (envelope_missing) {
		pidff_drop_capability(dev, FF_CONSTANT, "hid-pidff: has constant effect but no envelope\n");
		pidff_drop_capability(dev, FF_RAMP, "hid-pidff: has ramp effect but no envelope\n");
		pidff_drop_capability(dev, FF_PERIODIC, "hid-pidff: has periodic effect but no envelope\n");
	}
	if (input_test_bit(FF_CONSTANT, dev->ff_bits) && PIDFF_FIND_FIELDS(p, set_constant, PID_SET_CONSTANT, true)) {
		printk(KERN_WARNING "hid-pidff: unknown constant effect layout\n");
		input_clear_bit(FF_CONSTANT, dev->ff_bits);
	}
	if (input_test_bit(FF_RAMP, dev->ff_bits) && PIDFF_FIND_FIELDS(p, set_ramp, PID_SET_RAMP, true)) {
		printk(KERN_WARNING "hid-pidff: unknown ramp effect layout\n");
		input_clear_bit(FF_RAMP, dev->ff_bits);
	}
	if ((input_test_bit(FF_SPRING, dev->ff_bits) || input_test_bit(FF_DAMPER, dev->ff_bits) ||
	     input_test_bit(FF_FRICTION, dev->ff_bits) || input_test_bit(FF_INERTIA, dev->ff_bits)) &&
	    PIDFF_FIND_FIELDS(p, set_condition, PID_SET_CONDITION, true)) {
		printk(KERN_WARNING "hid-pidff: unknown condition effect layout\n");
		input_clear_bit(FF_SPRING, dev->ff_bits);
		input_clear_bit(FF_DAMPER, dev->ff_bits);
		input_clear_bit(FF_FRICTION, dev->ff_bits);
		input_clear_bit(FF_INERTIA, dev->ff_bits);
	}
	if (input_test_bit(FF_PERIODIC, dev->ff_bits) && PIDFF_FIND_FIELDS(p, set_periodic, PID_SET_PERIODIC, true)) {
		printk(KERN_WARNING "hid-pidff: unknown periodic effect layout\n");
		input_clear_bit(FF_PERIODIC, dev->ff_bits);
	}
	(void)PIDFF_FIND_FIELDS(p, pool, PID_POOL, false);
	if (!PIDFF_FIND_FIELDS(p, device_gain, PID_DEVICE_GAIN, true))
		input_set_bit(FF_GAIN, dev->ff_bits);
}

int pidff_find_required_fields(pidff_state *p, bool *envelope_missing)
{
	if (PIDFF_FIND_FIELDS(p, set_effect, PID_SET_EFFECT, true)) {
		printk(KERN_ERR "hid-pidff: unknown set_effect report layout\n");
		return -1;
	}
	(void)PIDFF_FIND_FIELDS(p, block_load, PID_BLOCK_LOAD, false);
	if (!p->block_load[PID_EFFECT_BLOCK_INDEX].value) {
		printk(KERN_ERR "hid-pidff: unknown pid_block_load report layout\n");
		return -1;
	}
	if (PIDFF_FIND_FIELDS(p, effect_operation, PID_EFFECT_OPERATION, true)) {
		printk(KERN_ERR "hid-pidff: unknown effect_operation report layout\n");
		return -1;
	}
	if (PIDFF_FIND_FIELDS(p, block_free, PID_BLOCK_FREE, true)) {
		printk(KERN_ERR "hid-pidff: unknown pid_block_free report layout\n");
		return -1;
	}
	*envelope_missing = PIDFF_FIND_FIELDS(p, set_envelope, PID_SET_ENVELOPE, true) != 0;
	return 0;
}

// Reset with the actuators enabled, then the pool read until the device
// names a usable number of simultaneous effects.
void pidff_reset(pidff_state *p)
{
	hid_device *hid = p->hid;
	p->device_control->values[0] = p->control_ids[PID_RESET];
	pidff_send(p, PID_DEVICE_CONTROL);
	(void)usbhid_wait_io(hid);
	pidff_send(p, PID_DEVICE_CONTROL);
	(void)usbhid_wait_io(hid);
	p->device_control->values[0] = p->control_ids[PID_ENABLE_ACTUATORS];
	pidff_send(p, PID_DEVICE_CONTROL);
	(void)usbhid_wait_io(hid);

	usbhid_submit_report(hid, p->reports[PID_POOL], USB_DIR_IN);
	(void)usbhid_wait_io(hid);
	if (p->pool[PID_SIMULTANEOUS_MAX].value) {
		for (int i = 0; *p->pool[PID_SIMULTANEOUS_MAX].value < 2; i++) {
			if (i == 21) {
				printk(KERN_WARNING "hid-pidff: device reports %d simultaneous effects\n",
				       *p->pool[PID_SIMULTANEOUS_MAX].value);
				break;
			}
			usbhid_submit_report(hid, p->reports[PID_POOL], USB_DIR_IN);
			(void)usbhid_wait_io(hid);
		}
	}
}

} // namespace

extern "C" {

// Process context, from the HID core's connect with input claimed. A
// device that lacks what the class needs stays connected without force
// feedback: -ENODEV; -ENOMEM; the first block request's error; or the
// force-feedback core's.
int hid_pidff_init(hid_device *hid)
{
	if (list_empty(&hid->report_sets[HID_OUTPUT_REPORT].report_list) || list_empty(&hid->input_list))
		return -ENODEV;
	input_dev *dev = list_first_entry(&hid->input_list, hid_input, list)->input;
	pidff_state *p = (pidff_state *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->hid = hid;
	// Capabilities go back as they were when the set-up gives up.
	const u64 saved_bits[2] = {dev->ff_bits[0], dev->ff_bits[1]};
	int error = -ENODEV;
	bool envelope_missing = false;

	pidff_find_reports(hid, HID_OUTPUT_REPORT, p);
	pidff_find_reports(hid, HID_FEATURE_REPORT, p);
	for (int i = 0; i < PID_REQUIRED_REPORTS; i++)
		if (!p->reports[i])
			goto fail;
	if (pidff_find_required_fields(p, &envelope_missing) || pidff_find_special_fields(p) ||
	    pidff_check_effect_types(p))
		goto fail;
	pidff_set_capabilities(p, dev);
	pidff_find_optional_layouts(p, dev, envelope_missing);

	pidff_reset(p);
	if (input_test_bit(FF_GAIN, dev->ff_bits)) {
		pidff_set(p->device_gain[PID_DEVICE_GAIN_FIELD], pidff_rescale(0xffff, 0xffff, p->device_gain[0].field));
		pidff_send(p, PID_DEVICE_GAIN);
	}

	error = pidff_request_effect_upload(p, 1);
	if (error) {
		printk(KERN_ERR "hid-pidff: upload request failed\n");
		goto fail;
	}
	{
		const pidff_field_ref &index = p->block_load[PID_EFFECT_BLOCK_INDEX];
		if (*index.value == index.field->logical_minimum + 1) {
			pidff_autocenter(p, 0xffff);
			input_set_bit(FF_AUTOCENTER, dev->ff_bits);
		} else {
			printk(KERN_NOTICE "hid-pidff: device has unknown autocenter control method\n");
		}
		pidff_erase_pid(p, *index.value);
	}
	if (p->pool[PID_DEVICE_MANAGED_POOL].value && *p->pool[PID_DEVICE_MANAGED_POOL].value == 0) {
		printk(KERN_NOTICE "hid-pidff: device does not support device managed pool\n");
		error = -ENODEV;
		goto fail;
	}
	{
		const hid_field *f = p->block_load[PID_EFFECT_BLOCK_INDEX].field;
		long long n = (long long)f->logical_maximum - f->logical_minimum + 1;
		error = input_ff_create(dev, n > PID_MAX_EFFECTS ? PID_MAX_EFFECTS : (int)n);
		if (error)
			goto fail;
	}
	dev->ff->private_ = p;
	dev->ff->upload = pidff_upload_effect;
	dev->ff->erase = pidff_erase_effect;
	dev->ff->set_gain = pidff_set_gain;
	dev->ff->set_autocenter = pidff_set_autocenter;
	dev->ff->playback = pidff_playback;
	printk(KERN_INFO "hid-pidff: force feedback for USB HID PID devices is active\n");
	return 0;

fail:
	dev->ff_bits[0] = saved_bits[0];
	dev->ff_bits[1] = saved_bits[1];
	kfree(p);
	return error;
}

} // extern "C"
