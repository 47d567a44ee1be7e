// The force-feedback core: per device a table of effect slots, each owned
// by the open file that uploaded it. Requests are checked against the
// device's capabilities and the caller's ownership before they reach the
// driver's operations.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/input.h"
#include "drivers/input/input_internal.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {

// A 32-bit process's record has a 4-byte custom-data address at offset
// 40; everything before it lies where the 64-bit record has it.
int input_ff_effect_from_user(const char *buffer, size_t size, ff_effect *effect)
{
	if (input_compat_task()) {
		if (size != sizeof(ff_effect_compat))
			return -EINVAL;
		ff_effect_compat c;
		if (copy_from_user(&c, buffer, sizeof(c)))
			return -EFAULT;
		memset(effect, 0, sizeof(*effect));
		memcpy(effect, &c, sizeof(c));
		if (c.type == FF_PERIODIC && c.u.periodic.waveform == FF_CUSTOM)
			effect->u.periodic.custom_data = (short *)(unsigned long)c.u.periodic.custom_data;
		return 0;
	}
	if (size != sizeof(ff_effect))
		return -EINVAL;
	return copy_from_user(effect, buffer, sizeof(*effect)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(input_ff_effect_from_user);

// Erase and playback: any file may play, only the owner may erase.
static int check_effect_access(ff_device *ff, int effect_id, file *file) __requires(ff->mutex)
{
	if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
		return -EINVAL;
	if (file && ff->effect_owners[effect_id] != file)
		return -EACCES;
	return 0;
}

static bool check_effects_compatible(const ff_effect *e1, const ff_effect *e2)
{
	return e1->type == e2->type && (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

// A rumble request for a driver that only plays periodic effects becomes
// a sine of full magnitude. Other types the driver converts itself (the
// memoryless layer plays periodic effects as rumble).
static int compat_effect(ff_device *ff, ff_effect *effect)
{
	if (effect->type != FF_RUMBLE)
		return 0;
	if (!input_test_bit(FF_PERIODIC, ff->ff_bits))
		return -EINVAL;
	effect->type = FF_PERIODIC;
	effect->u.periodic.waveform = FF_SINE;
	effect->u.periodic.period = 50;
	effect->u.periodic.magnitude = 0x7fff;
	effect->u.periodic.offset = 0;
	effect->u.periodic.phase = 0;
	effect->u.periodic.envelope = {0, 0, 0, 0};
	return 0;
}

// Process context; may sleep in the driver. -ENOSYS without force
// feedback, -EINVAL for what the device cannot play or a bad slot,
// -ENOSPC with every slot taken, -EACCES for another file's slot.
int input_ff_upload(input_dev *dev, ff_effect *effect, file *file)
{
	ff_device *ff = dev->ff;
	if (!input_test_bit(EV_FF, dev->ev_bits) || !ff)
		return -ENOSYS;
	if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !input_test_bit(effect->type, dev->ff_bits))
		return -EINVAL;
	if (effect->type == FF_PERIODIC &&
	    (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
	     !input_test_bit(effect->u.periodic.waveform, dev->ff_bits)))
		return -EINVAL;
	if (!input_test_bit(effect->type, ff->ff_bits)) {
		int ret = compat_effect(ff, effect);
		if (ret)
			return ret;
	}

	mutex_lock(&ff->mutex);
	int ret = 0;
	int id;
	ff_effect *old = nullptr;
	if (effect->id == -1) {
		for (id = 0; id < ff->max_effects && ff->effect_owners[id]; id++)
			;
		if (id >= ff->max_effects) {
			ret = -ENOSPC;
			goto out;
		}
		effect->id = (short)id;
	} else {
		id = effect->id;
		ret = check_effect_access(ff, id, file);
		if (ret)
			goto out;
		old = &ff->effects[id];
		if (!check_effects_compatible(effect, old)) {
			ret = -EINVAL;
			goto out;
		}
	}
	ret = ff->upload(dev, effect, old);
	if (ret)
		goto out;
	{
		unsigned long flags;
		spin_lock_irqsave(&dev->event_lock, flags);
		ff->effects[id] = *effect;
		ff->effect_owners[id] = file;
		spin_unlock_irqrestore(&dev->event_lock, flags);
	}
out:
	mutex_unlock(&ff->mutex);
	return ret;
}

// Stops the effect, frees its slot and lets the driver forget it; a
// driver's refusal gives the slot back to its owner.
static int erase_effect(input_dev *dev, ff_device *ff, int effect_id, file *file) __requires(ff->mutex)
{
	int error = check_effect_access(ff, effect_id, file);
	if (error)
		return error;
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	(void)ff->playback(dev, effect_id, 0);
	ff->effect_owners[effect_id] = nullptr;
	spin_unlock_irqrestore(&dev->event_lock, flags);
	if (ff->erase) {
		error = ff->erase(dev, effect_id);
		if (error) {
			spin_lock_irqsave(&dev->event_lock, flags);
			ff->effect_owners[effect_id] = file;
			spin_unlock_irqrestore(&dev->event_lock, flags);
		}
	}
	return error;
}

int input_ff_erase(input_dev *dev, int effect_id, file *file)
{
	ff_device *ff = dev->ff;
	if (!input_test_bit(EV_FF, dev->ev_bits) || !ff)
		return -ENOSYS;
	mutex_lock(&ff->mutex);
	int ret = erase_effect(dev, ff, effect_id, file);
	mutex_unlock(&ff->mutex);
	return ret;
}

// The device's flush operation: a closing file's effects go with it.
static int flush_effects(input_dev *dev, file *file)
{
	ff_device *ff = dev->ff;
	mutex_lock(&ff->mutex);
	for (int i = 0; i < ff->max_effects; i++)
		(void)erase_effect(dev, ff, i, file);
	mutex_unlock(&ff->mutex);
	return 0;
}

// Whether a slot holds an effect, for playback under the device's
// event_lock alone: uploads and erases change owners with it held too.
static bool ff_effect_present(const ff_device *ff, int effect_id) __no_lock_analysis
{
	return effect_id >= 0 && effect_id < ff->max_effects && ff->effect_owners[effect_id];
}

// Called by the input core with event_lock held.
int input_ff_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	ff_device *ff = dev->ff;
	if (type != EV_FF || !ff)
		return 0;
	switch (code) {
	case FF_GAIN:
		if (input_test_bit(FF_GAIN, dev->ff_bits) && value <= 0xffff && ff->set_gain)
			ff->set_gain(dev, (u16)value);
		break;
	case FF_AUTOCENTER:
		if (input_test_bit(FF_AUTOCENTER, dev->ff_bits) && value <= 0xffff && ff->set_autocenter)
			ff->set_autocenter(dev, (u16)value);
		break;
	default:
		if (ff_effect_present(ff, (int)code))
			(void)ff->playback(dev, (int)code, value);
		break;
	}
	return 0;
}

// Process context, before the device is registered. -EINVAL for no
// effects, -ENOMEM with nothing left allocated.
int input_ff_create(input_dev *dev, int max_effects)
{
	if (max_effects <= 0) {
		printk(KERN_ERR "ff-core: cannot allocate device without any effects\n");
		return -EINVAL;
	}
	ff_device *ff = (ff_device *)kzalloc(sizeof(ff_device) + (size_t)max_effects * sizeof(file *), GFP_KERNEL);
	if (!ff)
		return -ENOMEM;
	ff->effects = (ff_effect *)kcalloc((size_t)max_effects, sizeof(ff_effect), GFP_KERNEL);
	if (!ff->effects) {
		kfree(ff);
		return -ENOMEM;
	}
	ff->max_effects = max_effects;
	mutex_init(&ff->mutex);
	dev->ff = ff;
	dev->flush = flush_effects;
	dev->event = input_ff_event;
	input_set_bit(EV_FF, dev->ev_bits);
	ff->ff_bits[0] = dev->ff_bits[0];
	ff->ff_bits[1] = dev->ff_bits[1];
	if (input_test_bit(FF_PERIODIC, ff->ff_bits))
		input_set_bit(FF_RUMBLE, dev->ff_bits);
	return 0;
}

// From the input device's release.
void input_ff_destroy(input_dev *dev)
{
	ff_device *ff = dev->ff;
	input_clear_bit(EV_FF, dev->ev_bits);
	if (!ff)
		return;
	if (ff->destroy)
		ff->destroy(ff);
	kfree(ff->private_);
	kfree(ff->effects);
	kfree(ff);
	dev->ff = nullptr;
}

} // extern "C"
