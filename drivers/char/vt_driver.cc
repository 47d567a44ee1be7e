// The registry of console drivers: which driver draws which console, the
// binding of a driver to a range of consoles (and its sysfs control in
// class "vtconsole"), font requests handed to the driver, and the
// framebuffer client chain.
#include "vorix/vt_kern.h"
#include "vorix/console.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/module.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {

// A slot whose ops is null is free. When all 16 slots are taken, register_con_driver returns
// -EINVAL.
#define MAX_NR_CON_DRIVER 16
// Set by register_con_driver. A driver with it may be unbound and unregistered, and one without it
// is what unbinding falls back to.
#define CON_DRIVER_FLAG_MODULE 1
// The driver's startup has run. bind_con_driver calls startup when this is clear, and unbinding
// the driver's last console clears it again.
#define CON_DRIVER_FLAG_INIT 2
// The sysfs files exist, so vtconsole_deinit_device has something to remove.
#define CON_DRIVER_FLAG_ATTR 4

// One slot of the registry. index is the slot number and also the device minor, as in "vtcon2" for
// slot 2. first and last are inclusive and limit what a bind or unbind may touch. dev stays null
// until the class exists and the device has been made.
struct registered_con_driver {
	const con_driver_ops *ops;
	const char *description;
	device *dev;
	int index;
	int first, last;
	int flags;
};

// The driver chosen for each console number, null for none. bind_con_driver drops a module
// reference for each entry it replaces and takes one for the new driver, so a change to an entry
// must keep that count in step.
extern const con_driver_ops *con_driver_map[MAX_NR_CONSOLES];
int vc_cons_allocated(unsigned i);
static registered_con_driver registered_con_driver_table[MAX_NR_CON_DRIVER];
static class_ *vtconsole_class;

// A blocking chain: its callbacks may sleep, so it must be called from process context.
static BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

int fb_register_client(notifier_block *nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }
int fb_unregister_client(notifier_block *nb) { return blocking_notifier_chain_unregister(&fb_notifier_list, nb); }
int fb_notifier_call_chain(unsigned long val, void *v) { return blocking_notifier_call_chain(&fb_notifier_list, val, v); }

bool con_is_bound(const con_driver_ops *csw)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (con_driver_map[i] == csw)
			return true;
	return false;
}

// Free slots have null ops, so csw must not be null or the first free slot would match.
static registered_con_driver *find_con_driver(const con_driver_ops *csw)
{
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++)
		if (registered_con_driver_table[i].ops == csw)
			return &registered_con_driver_table[i];
	return nullptr;
}

// The driver that started the console, registered without the module bit
// so that it is never unbound and serves as the fallback.
void vt_register_boot_driver(const con_driver_ops *csw, const char *desc)
{
	registered_con_driver *d = &registered_con_driver_table[0];
	d->ops = csw;
	d->description = desc;
	d->index = 0;
	d->first = 0;
	// INIT is set here without calling startup, so a later bind of this driver does not start it a
	// second time. dev is left alone, and vtconsole_class_init makes the device later.
	d->last = MAX_NR_CONSOLES - 1;
	d->flags = CON_DRIVER_FLAG_INIT;
}

void vc_reset_attributes(vc_data *vc, u16 *p)
{
	// The mask covers the glyph bits of a cell: the low byte, plus the bit that extends the glyph
	// number when there is one. The other bits come from erase_char. With no extra bit and
	// erase_char 0x0720, a cell 0x1f41 becomes 0x0741: same glyph, new attribute.
	u16 mask = (u16)(0xff | vc->glyph_bit8_mask);
	// screen_buffer_size is in bytes and a cell is two bytes.
	for (unsigned n = 0; n < vc->screen_buffer_size / 2; n++)
		p[n] = (u16)((vc->erase_char & ~mask) | (p[n] & mask));
}

int bind_con_driver(const con_driver_ops *csw, int first, int last, int deflt)
{
	module *owner = csw->owner;
	// This reference keeps the driver's module loaded for the length of the call, and each exit
	// below drops it. The lasting references are taken separately, for conswitchp, for the map
	// entries and for the consoles.
	if (!try_module_get(owner))
		return -ENODEV;
	acquire_console_mutex();
	registered_con_driver *d = find_con_driver(csw);
	if (!d) {
		release_console_mutex();
		module_put(owner);
		return -ENODEV;
	}
	const char *desc = d->description;
	if (!(d->flags & CON_DRIVER_FLAG_INIT)) {
		csw->startup();
		d->flags |= CON_DRIVER_FLAG_INIT;
	}
	if (deflt) {
		if (conswitchp)
			module_put(conswitchp->owner);
		(void)try_module_get(owner);
		conswitchp = csw;
	}
	// The request is cut to the registered range: asking for 0 to 62 from a driver registered for
	// 0 to 7 binds 0 to 7.
	if (first < d->first)
		first = d->first;
	if (last > d->last)
		last = d->last;
	int changed = -1, visible = -1;
	for (int i = first; i <= last; i++) {
		if (con_driver_map[i])
			module_put(con_driver_map[i]->owner);
		(void)try_module_get(owner);
		con_driver_map[i] = csw;
		// A console that is not set up yet gets only its map entry. The rest of the loop moves a
		// live console from its old driver to the new one.
		vc_data *vc = vc_cons_data[i];
		if (!vc || !vc->driver)
			continue;
		changed = i;
		// The old driver must save the screen before its deinit runs and vc->driver is replaced.
		if (con_is_visible(vc)) {
			visible = i;
			if (vc->driver->save_screen)
				vc->driver->save_screen(vc);
		}
		// Taken before visual_init, which may overwrite these fields with the new driver's values
		// while the buffer still has the old size.
		unsigned old_color = vc->can_do_color, cols = vc->cols, rows = vc->rows;
		unsigned row_bytes = vc->row_bytes, size = vc->screen_buffer_size;
		if (vc->driver->deinit)
			vc->driver->deinit(vc);
		vc->origin = (unsigned long)vc->screen_buffer;
		module_put(vc->driver->owner);
		(void)try_module_get(csw->owner);
		vc->driver = csw;
		u16 *old_buffer = vc->screen_buffer;
		visual_init(vc, i, 0);
		// The cell buffer was made for the old size: resize to the new
		// one, unless the driver's init has resized the console itself.
		if (vc->screen_buffer == old_buffer) {
			// The fields go back to what the buffer really holds, so that vc_resize starts from a
			// true old size. For a change from 80x25 to 100x37, the console is 80x25 again until
			// vc_resize makes it 100x37.
			unsigned new_cols = vc->cols, new_rows = vc->rows;
			vc->cols = cols;
			vc->rows = rows;
			vc->row_bytes = row_bytes;
			vc->screen_buffer_size = size;
			if (new_cols != cols || new_rows != rows)
				(void)vc_resize(vc, new_cols, new_rows);
		}
		set_origin(vc);
		update_attr(vc);
		// The attribute bits were written for the other kind of display, so each cell gets the
		// current erase attribute and keeps its glyph.
		if (old_color != vc->can_do_color)
			vc_reset_attributes(vc, vc->screen_buffer);
	}
	printk("Console: switching ");
	// Consoles are counted from 1 in the message, so indexes 0 to 7 print as 1-8.
	if (!deflt)
		printk("consoles %d-%d ", first + 1, last + 1);
	if (changed >= 0) {
		vc_data *vc = vc_cons_data[changed];
		printk("to %s %s %dx%d\n", vc->can_do_color ? "colour" : "mono", desc, vc->cols, vc->rows);
		// Drawn once, after the whole range has been switched.
		if (visible >= 0)
			redraw_screen(vc_cons_data[visible], 0);
	} else
		printk("to %s\n", desc);
	release_console_mutex();
	module_put(owner);
	return 0;
}

int unbind_con_driver(const con_driver_ops *csw, int first, int last, int deflt)
{
	module *owner = csw->owner;
	if (!try_module_get(owner))
		return -ENODEV;
	acquire_console_mutex();
	registered_con_driver *d = find_con_driver(csw);
	// The fallback is the first registered driver without the module bit. With none there is
	// nothing to hand the consoles to, and the unbind is refused.
	const con_driver_ops *defcsw = nullptr;
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		registered_con_driver *c = &registered_con_driver_table[i];
		if (c->ops && !(c->flags & CON_DRIVER_FLAG_MODULE)) {
			defcsw = c->ops;
			break;
		}
	}
	if (!d || !(d->flags & CON_DRIVER_FLAG_MODULE) || !defcsw) {
		release_console_mutex();
		module_put(owner);
		return -ENODEV;
	}
	if (!con_is_bound(csw)) {
		release_console_mutex();
		module_put(owner);
		return 0;
	}
	if (first < d->first)
		first = d->first;
	if (last > d->last)
		last = d->last;
	// Entries are set to null as their reference is dropped, so that the bind at the end does not
	// drop it again.
	for (int i = first; i <= last; i++)
		if (con_driver_map[i] == csw) {
			module_put(csw->owner);
			con_driver_map[i] = nullptr;
		}
	if (!con_is_bound(defcsw)) {
		// The fallback draws nothing at this point, so it is started again. conswitchp is put back
		// in case startup changed it; bind_con_driver replaces it if deflt is set.
		const con_driver_ops *saved = conswitchp;
		defcsw->startup();
		conswitchp = saved;
		registered_con_driver *f = find_con_driver(defcsw);
		if (f)
			f->flags |= CON_DRIVER_FLAG_INIT;
	}
	if (!con_is_bound(csw))
		d->flags &= ~CON_DRIVER_FLAG_INIT;
	// The mutex is released first because bind_con_driver takes it itself. That bind covers all of
	// first to last, whichever driver holds an entry, so callers should pass a run that csw owns,
	// as rebind_runs does.
	release_console_mutex();
	module_put(owner);
	return bind_con_driver(defcsw, first, last, deflt);
}

static ssize_t show_bind(device *dev, device_attribute *, char *buf)
{
	registered_con_driver *d = (registered_con_driver *)dev_get_drvdata(dev);
	return snprintf(buf, 16, "%i\n", con_is_bound(d->ops) ? 1 : 0);
}

static ssize_t show_name(device *dev, device_attribute *, char *buf)
{
	registered_con_driver *d = (registered_con_driver *)dev_get_drvdata(dev);
	return snprintf(buf, 128, "%s %s\n", (d->flags & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)", d->description);
}

static bool range_in_graphics(const registered_con_driver *d)
{
	for (int i = d->first; i <= d->last; i++) {
		vc_data *vc = vc_cons_data[i];
		if (vc && vc->mode == KD_GRAPHICS)
			return true;
	}
	return false;
}

// Binds (or unbinds) the driver over each run of consoles in its range now
// drawn by the fallback driver (or by this one).
static void rebind_runs(registered_con_driver *d, bool bind)
{
	const con_driver_ops *defcsw = nullptr;
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		registered_con_driver *c = &registered_con_driver_table[i];
		if (c->ops && !(c->flags & CON_DRIVER_FLAG_MODULE)) {
			defcsw = c->ops;
			break;
		}
	}
	if (!defcsw)
		return;
	// Binding takes consoles from the fallback, and also those with no driver; unbinding takes
	// those this driver holds. Consoles of a third driver are left alone.
	const con_driver_ops *from = bind ? defcsw : d->ops;
	int i = d->first;
	while (i <= d->last) {
		if (con_driver_map[i] != from && !(bind && !con_driver_map[i])) {
			i++;
			continue;
		}
		// With a range of 0 to 9 and a third driver on 4 and 5, the runs are 0 to 3 and 6 to 9,
		// each handled by its own call.
		int first = i;
		while (i <= d->last && (con_driver_map[i] == from || (bind && !con_driver_map[i])))
			i++;
		int last = i - 1;
		// The default driver changes only when a single run covers every console.
		int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
		if (bind)
			(void)bind_con_driver(d->ops, first, last, deflt);
		else
			(void)unbind_con_driver(d->ops, first, last, deflt);
	}
}

static ssize_t store_bind(device *dev, device_attribute *, const char *buf, size_t count)
{
	registered_con_driver *d = (registered_con_driver *)dev_get_drvdata(dev);
	int bind = (int)simple_strtoul(buf, nullptr, 0);
	// Ignored requests still return count, so the writer sees success; reading "bind" back shows
	// the real state.
	if (!(d->flags & CON_DRIVER_FLAG_MODULE) || range_in_graphics(d))
		return (ssize_t)count;
	if (bind && !con_is_bound(d->ops))
		rebind_runs(d, true);
	else if (!bind && con_is_bound(d->ops))
		rebind_runs(d, false);
	return (ssize_t)count;
}

static const device_attribute device_attrs[] = {
	{.attr = {.name = "bind", .mode = 0644}, .show = show_bind, .store = store_bind},
	{.attr = {.name = "name", .mode = 0444}, .show = show_name, .store = nullptr},
};

static int vtconsole_init_device(registered_con_driver *d)
{
	// Set before the files are created, since their handlers get the slot from it.
	dev_set_drvdata(d->dev, d);
	d->flags |= CON_DRIVER_FLAG_ATTR;
	for (unsigned i = 0; i < ARRAY_SIZE(device_attrs); i++) {
		int err = device_create_file(d->dev, &device_attrs[i]);
		if (err) {
			// Removes just the files already made: if the second fails, the first goes.
			for (unsigned j = 0; j < i; j++)
				device_remove_file(d->dev, &device_attrs[j]);
			d->flags &= ~CON_DRIVER_FLAG_ATTR;
			return err;
		}
	}
	return 0;
}

static void vtconsole_deinit_device(registered_con_driver *d)
{
	if (!(d->flags & CON_DRIVER_FLAG_ATTR))
		return;
	for (unsigned i = 0; i < ARRAY_SIZE(device_attrs); i++)
		device_remove_file(d->dev, &device_attrs[i]);
	d->flags &= ~CON_DRIVER_FLAG_ATTR;
}

static void vtconsole_make_device(registered_con_driver *d)
{
	if (!vtconsole_class)
		return;
	d->dev = device_create(vtconsole_class, nullptr, MKDEV(0, d->index), nullptr, "vtcon%i", d->index);
	if (IS_ERR(d->dev)) {
		printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", d->description, PTR_ERR(d->dev));
		// The driver stays registered without a sysfs device, and the null keeps
		// unregister_con_driver from destroying one.
		d->dev = nullptr;
		return;
	}
	(void)vtconsole_init_device(d);
}

int register_con_driver(const con_driver_ops *csw, int first, int last)
{
	module *owner = csw->owner;
	if (!try_module_get(owner))
		return -ENODEV;
	acquire_console_mutex();
	int retval = -EINVAL;
	registered_con_driver *d = nullptr;
	if (find_con_driver(csw))
		goto out;
	{
		// Startup runs before a slot is filled, since the description comes from it. A null
		// description leaves the driver unregistered, with a result of 0.
		const char *desc = csw->startup();
		if (!desc) {
			retval = 0;
			goto out;
		}
		for (int i = 0; i < MAX_NR_CON_DRIVER; i++)
			if (!registered_con_driver_table[i].ops) {
				d = &registered_con_driver_table[i];
				d->ops = csw;
				d->description = desc;
				d->index = i;
				d->flags = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
				d->first = first;
				d->last = last;
				retval = 0;
				break;
			}
	}
out:
	release_console_mutex();
	if (d)
		vtconsole_make_device(d);
	module_put(owner);
	return retval;
}

int unregister_con_driver(const con_driver_ops *csw)
{
	acquire_console_mutex();
	int retval = -ENODEV;
	// A driver still drawing any console is refused with -ENODEV, as is one without the module
	// bit.
	if (!con_is_bound(csw)) {
		registered_con_driver *d = find_con_driver(csw);
		if (d && (d->flags & CON_DRIVER_FLAG_MODULE)) {
			// The files and the device go before the slot is cleared, because the sysfs handlers
			// read ops and description from it.
			vtconsole_deinit_device(d);
			if (d->dev)
				device_destroy(vtconsole_class, MKDEV(0, d->index));
			*d = registered_con_driver{};
			retval = 0;
		}
	}
	release_console_mutex();
	return retval;
}

int take_over_console(const con_driver_ops *csw, int first, int last, int deflt)
{
	// If startup gave no description, registration returns 0 but the bind then finds no slot and
	// returns -ENODEV.
	int err = register_con_driver(csw, first, last);
	if (!err)
		err = bind_con_driver(csw, first, last, deflt);
	return err;
}

void give_up_console(const con_driver_ops *csw) { (void)unregister_con_driver(csw); }

// Class "vtconsole" with a device for each driver registered so far.
void vtconsole_class_init(void)
{
	vtconsole_class = class_create(nullptr, "vtconsole");
	if (IS_ERR(vtconsole_class)) {
		printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n", PTR_ERR(vtconsole_class));
		vtconsole_class = nullptr;
		return;
	}
	// Picks up drivers registered before the class existed, when vtconsole_make_device did
	// nothing.
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++)
		if (registered_con_driver_table[i].ops && !registered_con_driver_table[i].dev)
			vtconsole_make_device(&registered_con_driver_table[i]);
}

// Font requests go to the console's driver; a driver without the
// operation does not have the feature.
int con_font_op(vc_data *vc, console_font_op *op)
{
	switch (op->op) {
	case KD_FONT_OP_SET: {
		if (vc->mode != KD_TEXT)
			return -EINVAL;
		if (!op->data)
			return -EINVAL;
		if (op->charcount > 512 || op->width < 1 || op->width > 32 || op->height > 32)
			return -EINVAL;
		// Only the old requests may leave the height to the glyphs.
		if (!op->height && !(op->flags & KD_FONT_FLAG_OLD))
			return -EINVAL;
		if (!vc->driver->font_set)
			return -ENOSYS;
		// Each glyph takes 32 rows whatever the height, with the width rounded up to whole bytes.
		// A font 8 wide with 256 glyphs is 8192 bytes; the largest, 32 wide with 512 glyphs, is
		// exactly 65536 and passes.
		unsigned size = (op->width + 7) / 8 * 32 * op->charcount;
		if (size > 65536)
			return -ENOSPC;
		unsigned char *data = (unsigned char *)kmalloc(size ? size : 1, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		if (copy_from_user(data, op->data, size)) {
			kfree(data);
			return -EFAULT;
		}
		unsigned height = op->height;
		// The lowest row any glyph draws in (each glyph has 32 rows).
		for (unsigned h = 32; !height && h > 0; h--)
			for (unsigned i = 0; i < op->charcount && !height; i++)
				if (data[32 * i + h - 1])
					height = h;
		// No glyph has a set bit in the rows searched, or there are no glyphs, so no height can be
		// worked out.
		if (!height) {
			kfree(data);
			return -EINVAL;
		}
		op->height = height;
		console_font font = {op->width, height, op->charcount, data};
		acquire_console_mutex();
		int err = vc->driver->font_set(vc, &font, op->flags);
		release_console_mutex();
		kfree(data);
		return err;
	}
	case KD_FONT_OP_GET: {
		if (vc->mode != KD_TEXT)
			return -EINVAL;
		if (!vc->driver->font_get)
			return -ENOSYS;
		// Room for 512 glyphs of 32 by 32, 65536 bytes, zeroed so that parts the driver leaves
		// unwritten do not carry old kernel memory to the caller. Without op->data the request
		// asks just for the sizes.
		unsigned char *data = op->data ? (unsigned char *)kzalloc(32 * 32 / 8 * 512, GFP_KERNEL) : nullptr;
		if (op->data && !data)
			return -ENOMEM;
		console_font font = {0, 0, 0, data};
		acquire_console_mutex();
		int err = vc->driver->font_get(vc, &font);
		release_console_mutex();
		if (!err) {
			unsigned c = (font.width + 7) / 8 * 32 * font.charcount;
			if (op->data && font.charcount > op->charcount)
				err = -ENOSPC;
			else if (!(op->flags & KD_FONT_FLAG_OLD) && (font.width > op->width || font.height > op->height))
				err = -ENOSPC;
			// The old requests know only 8-pixel glyphs; a height of 0 takes any.
			else if ((op->flags & KD_FONT_FLAG_OLD) && font.width != 8)
				err = -EIO;
			else if ((op->flags & KD_FONT_FLAG_OLD) &&
				 ((op->height && font.height > op->height) || font.height > 32))
				err = -ENOSPC;
			else if (op->data && copy_to_user(op->data, data, c))
				err = -EFAULT;
			// Filled in even when a check above failed, so after -ENOSPC op holds the size that is
			// needed.
			op->width = font.width;
			op->height = font.height;
			op->charcount = font.charcount;
		}
		kfree(data);
		return err;
	}
	case KD_FONT_OP_SET_DEFAULT: {
		if (vc->mode != KD_TEXT)
			return -EINVAL;
		char name[32];
		char *np = nullptr;
		if (op->data) {
			// At most 31 bytes are read, which leaves room for the terminator; a longer name is
			// cut.
			long n = strncpy_from_user(name, (const char *)op->data, sizeof(name) - 1);
			if (n < 0)
				return -EFAULT;
			name[n] = 0;
			np = name;
		}
		// The driver may pick its built-in font by the caller's size.
		console_font font = {op->width, op->height, 0, nullptr};
		acquire_console_mutex();
		int err = vc->driver->font_default ? vc->driver->font_default(vc, &font, np) : -ENOSYS;
		release_console_mutex();
		if (!err) {
			op->width = font.width;
			op->height = font.height;
		}
		return err;
	}
	case KD_FONT_OP_COPY: {
		// For a copy, height carries the number of the source console.
		int con = (int)op->height;
		if (vc->mode != KD_TEXT)
			return -EINVAL;
		// Taken before the source console is checked and held through the copy. Copying a
		// console's font to itself succeeds without calling the driver.
		acquire_console_mutex();
		int err;
		if (!vc->driver->font_copy)
			err = -ENOSYS;
		// The driver is never handed a console that is not there.
		else if (con < 0 || !vc_cons_allocated((unsigned)con))
			err = -ENOTTY;
		else
			err = con == vc->num ? 0 : vc->driver->font_copy(vc, con);
		release_console_mutex();
		return err;
	}
	}
	return -ENOSYS;
}

} // extern "C"
