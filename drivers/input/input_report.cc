// What user space reads of the input core: the capability bitmaps and the
// module alias as text (sysfs, uevents, /proc/bus/input share one printer)
// and the event record in the two processes' layouts.
#include "drivers/input/input_internal.h"
#include "asm/thread_info.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/uaccess.h"

const input_bitmap_kind input_bitmap_kinds[8] = {
	{"KEY", EV_KEY, KEY_MAX, [](const input_dev *d) -> const u64 * { return d->key_bits; }},
	{"REL", EV_REL, REL_MAX, [](const input_dev *d) -> const u64 * { return d->rel_bits; }},
	{"ABS", EV_ABS, ABS_MAX, [](const input_dev *d) -> const u64 * { return d->abs_bits; }},
	{"MSC", EV_MSC, MSC_MAX, [](const input_dev *d) -> const u64 * { return d->msc_bits; }},
	{"LED", EV_LED, LED_MAX, [](const input_dev *d) -> const u64 * { return d->led_bits; }},
	{"SND", EV_SND, SND_MAX, [](const input_dev *d) -> const u64 * { return d->snd_bits; }},
	{"FF", EV_FF, FF_MAX, [](const input_dev *d) -> const u64 * { return d->ff_bits; }},
	{"SW", EV_SW, SW_MAX, [](const input_dev *d) -> const u64 * { return d->sw_bits; }},
};

extern "C" {

bool input_compat_task(void) { return test_thread_flag(THR_IA32); }

// A 32-bit reader sees each word as its two halves, so that it can read
// them as its own longs.
static int input_print_word(char *buf, int size, u64 word, bool skip_empty)
{
	size = size < 0 ? 0 : size;
	if (!input_compat_task())
		return word || !skip_empty ? snprintf(buf, (size_t)size, "%lx", (unsigned long)word) : 0;
	u32 hi = (u32)(word >> 32), lo = (u32)word;
	if (!hi && skip_empty)
		return lo ? snprintf(buf, (size_t)size, "%x", lo) : 0;
	return snprintf(buf, (size_t)size, "%x %x", hi, lo);
}

int input_print_bitmap(char *buf, int buf_size, const u64 *bitmap, unsigned maxbit, bool add_cr)
{
	int len = 0;
	bool skip_empty = true;
	for (int i = (int)INPUT_WORDS(maxbit + 1) - 1; i >= 0; i--) {
		len += input_print_word(buf + len, buf_size - len, bitmap[i], skip_empty);
		if (len) {
			skip_empty = false;
			if (i > 0)
				len += snprintf(buf + len, (size_t)max_t(int, buf_size - len, 0), " ");
		}
	}
	if (len == 0)
		len = snprintf(buf, (size_t)buf_size, "%d", 0);
	if (add_cr)
		len += snprintf(buf + len, (size_t)max_t(int, buf_size - len, 0), "\n");
	return len;
}

static int input_print_modalias_bits(char *buf, int size, char name, const u64 *bm, unsigned min_bit,
				     unsigned max_bit)
{
	int len = snprintf(buf, (size_t)max_t(int, size, 0), "%c", name);
	for (unsigned i = min_bit; i < max_bit; i++)
		if (input_test_bit(i, bm))
			len += snprintf(buf + len, (size_t)max_t(int, size - len, 0), "%X,", i);
	return len;
}

static int input_print_modalias(char *buf, int size, const input_dev *id, bool add_cr)
{
	int len = snprintf(buf, (size_t)max_t(int, size, 0), "input:b%04Xv%04Xp%04Xe%04X-", id->id.bustype, id->id.vendor,
			   id->id.product, id->id.version);
	len += input_print_modalias_bits(buf + len, size - len, 'e', id->ev_bits, 0, EV_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'k', id->key_bits, KEY_MIN_INTERESTING, KEY_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'r', id->rel_bits, 0, REL_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'a', id->abs_bits, 0, ABS_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'm', id->msc_bits, 0, MSC_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'l', id->led_bits, 0, LED_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 's', id->snd_bits, 0, SND_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'f', id->ff_bits, 0, FF_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'w', id->sw_bits, 0, SW_MAX);
	if (add_cr)
		len += snprintf(buf + len, (size_t)max_t(int, size - len, 0), "\n");
	return len;
}

// --- sysfs ----------------------------------------------------------------------

static ssize_t clip_page(int len) { return len > (int)PAGE_SIZE ? (ssize_t)PAGE_SIZE : (ssize_t)len; }

static ssize_t text_show(char *buf, const char *text)
{
	return clip_page(snprintf(buf, PAGE_SIZE, "%s\n", text ? text : ""));
}

static ssize_t input_dev_show_name(device *dev, device_attribute *, char *buf)
{
	return text_show(buf, to_input_dev(dev)->name);
}
static ssize_t input_dev_show_phys(device *dev, device_attribute *, char *buf)
{
	return text_show(buf, to_input_dev(dev)->phys);
}
static ssize_t input_dev_show_uniq(device *dev, device_attribute *, char *buf)
{
	return text_show(buf, to_input_dev(dev)->uniq);
}
static ssize_t input_dev_show_modalias(device *dev, device_attribute *, char *buf)
{
	return clip_page(input_print_modalias(buf, PAGE_SIZE, to_input_dev(dev), true));
}

static DEVICE_ATTR(name, 0444, input_dev_show_name, nullptr);
static DEVICE_ATTR(phys, 0444, input_dev_show_phys, nullptr);
static DEVICE_ATTR(uniq, 0444, input_dev_show_uniq, nullptr);
static DEVICE_ATTR(modalias, 0444, input_dev_show_modalias, nullptr);

static attribute *input_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
				       &dev_attr_modalias.attr, nullptr};
static const attribute_group input_dev_attr_group = {.name = nullptr, .is_visible = nullptr,
						     .attrs = input_dev_attrs};

#define INPUT_DEV_ID_ATTR(field)                                                              \
	static ssize_t input_dev_show_id_##field(device *dev, device_attribute *, char *buf)   \
	{                                                                                      \
		return clip_page(snprintf(buf, PAGE_SIZE, "%04x\n", to_input_dev(dev)->id.field)); \
	}                                                                                      \
	static DEVICE_ATTR(field, 0444, input_dev_show_id_##field, nullptr)

INPUT_DEV_ID_ATTR(bustype);
INPUT_DEV_ID_ATTR(vendor);
INPUT_DEV_ID_ATTR(product);
INPUT_DEV_ID_ATTR(version);

static attribute *input_dev_id_attrs[] = {&dev_attr_bustype.attr, &dev_attr_vendor.attr, &dev_attr_product.attr,
					  &dev_attr_version.attr, nullptr};
static const attribute_group input_dev_id_attr_group = {.name = "id", .is_visible = nullptr,
							.attrs = input_dev_id_attrs};

#define INPUT_DEV_CAP_ATTR(ev, bm, maxbit)                                                        \
	static ssize_t input_dev_show_cap_##bm(device *dev, device_attribute *, char *buf)         \
	{                                                                                          \
		return clip_page(input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->bm##_bits, maxbit, true)); \
	}                                                                                          \
	static DEVICE_ATTR(bm, 0444, input_dev_show_cap_##bm, nullptr)

INPUT_DEV_CAP_ATTR(EV, ev, EV_MAX);
INPUT_DEV_CAP_ATTR(KEY, key, KEY_MAX);
INPUT_DEV_CAP_ATTR(REL, rel, REL_MAX);
INPUT_DEV_CAP_ATTR(ABS, abs, ABS_MAX);
INPUT_DEV_CAP_ATTR(MSC, msc, MSC_MAX);
INPUT_DEV_CAP_ATTR(LED, led, LED_MAX);
INPUT_DEV_CAP_ATTR(SND, snd, SND_MAX);
INPUT_DEV_CAP_ATTR(FF, ff, FF_MAX);
INPUT_DEV_CAP_ATTR(SW, sw, SW_MAX);

static attribute *input_dev_caps_attrs[] = {&dev_attr_ev.attr,	&dev_attr_key.attr, &dev_attr_rel.attr,
					    &dev_attr_abs.attr, &dev_attr_msc.attr, &dev_attr_led.attr,
					    &dev_attr_snd.attr, &dev_attr_ff.attr,  &dev_attr_sw.attr,
					    nullptr};
static const attribute_group input_dev_caps_attr_group = {.name = "capabilities", .is_visible = nullptr,
							  .attrs = input_dev_caps_attrs};

static const attribute_group *input_dev_attr_groups[] = {&input_dev_attr_group, &input_dev_id_attr_group,
							 &input_dev_caps_attr_group, nullptr};

// --- uevents ----------------------------------------------------------------------

// The name goes in as its own variable; the text is then printed over its
// terminating NUL, in what is left of the buffer.
static int input_add_uevent_bm_var(kobj_uevent_env *env, const char *name, const u64 *bitmap, unsigned maxbit)
{
	if (add_uevent_var(env, "%s=", name))
		return -ENOMEM;
	int len = input_print_bitmap(&env->buf[env->buflen - 1], (int)sizeof(env->buf) - env->buflen, bitmap, maxbit,
				     false);
	if (len >= (int)sizeof(env->buf) - env->buflen)
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

static int input_add_uevent_modalias_var(kobj_uevent_env *env, const input_dev *dev)
{
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	int len = input_print_modalias(&env->buf[env->buflen - 1], (int)sizeof(env->buf) - env->buflen, dev, false);
	if (len >= (int)sizeof(env->buf) - env->buflen)
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

#define INPUT_ADD_HOTPLUG_VAR(fmt, val...)                    \
	do {                                                  \
		int err = add_uevent_var(env, fmt, val);      \
		if (err)                                      \
			return err;                           \
	} while (0)

#define INPUT_ADD_HOTPLUG_BM_VAR(name, bm, max)                             \
	do {                                                                \
		int err = input_add_uevent_bm_var(env, name, bm, max);      \
		if (err)                                                    \
			return err;                                         \
	} while (0)

static int input_dev_uevent(device *device, kobj_uevent_env *env)
{
	input_dev *dev = to_input_dev(device);

	INPUT_ADD_HOTPLUG_VAR("PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
			      dev->id.version);
	if (dev->name)
		INPUT_ADD_HOTPLUG_VAR("NAME=\"%s\"", dev->name);
	if (dev->phys)
		INPUT_ADD_HOTPLUG_VAR("PHYS=\"%s\"", dev->phys);
	if (dev->uniq)
		INPUT_ADD_HOTPLUG_VAR("UNIQ=\"%s\"", dev->uniq);

	INPUT_ADD_HOTPLUG_BM_VAR("EV", dev->ev_bits, EV_MAX);
	for (const input_bitmap_kind &k : input_bitmap_kinds)
		if (input_test_bit(k.type, dev->ev_bits))
			INPUT_ADD_HOTPLUG_BM_VAR(k.name, k.bits(dev), k.maxbit);

	return input_add_uevent_modalias_var(env, dev);
}

// The handlers' nodes (event0, mice, ...) live under /dev/input, where
// programs scan for them.
char *input_devnode(device *dev, umode_t *)
{
	return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev));
}

const device_type input_dev_type = {
	.name = nullptr,
	.groups = input_dev_attr_groups,
	.uevent = input_dev_uevent,
	.devnode = nullptr,
	.release = nullptr,
	.pm = &input_dev_pm_ops,
};

// --- event records ----------------------------------------------------------------

struct input_event_compat {
	s32 tv_sec;
	s32 tv_usec;
	u16 type;
	u16 code;
	s32 value;
};
static_assert(sizeof(input_event_compat) == 16 && sizeof(struct input_event) == 24, "event record layouts");

size_t input_event_size(void) { return input_compat_task() ? sizeof(input_event_compat) : sizeof(struct input_event); }

int input_event_from_user(const char *buffer, struct input_event *event)
{
	if (!input_compat_task())
		return copy_from_user(event, buffer, sizeof(*event)) ? -EFAULT : 0;
	input_event_compat c;
	if (copy_from_user(&c, buffer, sizeof(c)))
		return -EFAULT;
	event->tv_sec = c.tv_sec;
	event->tv_usec = c.tv_usec;
	event->type = c.type;
	event->code = c.code;
	event->value = c.value;
	return 0;
}
EXPORT_SYMBOL(input_event_from_user);

int input_event_to_user(char *buffer, const struct input_event *event)
{
	if (!input_compat_task())
		return copy_to_user(buffer, event, sizeof(*event)) ? -EFAULT : 0;
	input_event_compat c = {(s32)event->tv_sec, (s32)event->tv_usec, event->type, event->code, event->value};
	return copy_to_user(buffer, &c, sizeof(c)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(input_event_to_user);

}
