// The device information list: a global table built from the built-in
// rows and scsi_mod.dev_flags, shown and extended through
// /proc/scsi/device_info, looked up by the scan for every new device.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/scsi_device.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "drivers/scsi/scsi_devinfo.h"
#include "scsi_priv.h"

#undef MODULE_PARAM_PREFIX
// Keeps keyed tables of vendor/model entries and answers a lookup with the flags of the first
// entry that matches. At init, table 0 is created, filled from the module parameter and then from
// the built-in rows, and the /proc file is published last; reading it prints the tables, writing
// it adds text entries to table 0. Adding, looking up, printing and removing share one mutex, and
// the static helpers for key lookup and for adding an entry expect their caller to hold it. A
// table must exist before entries are added under its key.
#define MODULE_PARAM_PREFIX "scsi_mod."
// Room for 255 characters and the ending NUL. Init parses this buffer in place, so the separators
// are overwritten afterwards.
static char scsi_dev_flags[256];
module_param_string(dev_flags, scsi_dev_flags, sizeof(scsi_dev_flags), 0);
// Read again at each table 0 lookup that finds no entry, so a value written at run time affects
// later lookups but not flags already handed out.
static unsigned int scsi_default_dev_flags;
module_param_named(default_dev_flags, scsi_default_dev_flags, uint, 0644);

namespace {
struct dev_info {
	list_head list;
	scsi_devinfo_key key;
	u32 flags;
};
// One table per key. It owns its entries, but name is a borrowed pointer that must outlive the
// table; a null name prints no heading.
struct dev_info_list_table {
	list_head node;
	list_head entries;
	const char *name;
	int key;
};
struct builtin_row {
	const char *vendor, *model;
	u32 flags;
};
constexpr builtin_row scsi_static_device_list[] = {
#include "drivers/scsi/scsi_devinfo_table.inc"
};
// The count must change together with the rows of the included table, or the build stops here.
static_assert(sizeof(scsi_static_device_list) / sizeof(scsi_static_device_list[0]) == 173);
}

static LIST_HEAD(scsi_dev_info_list);
// Lookups by the scan and additions through /proc may run together.
static DEFINE_MUTEX(scsi_devinfo_mutex);

static dev_info_list_table *scsi_devinfo_lookup_by_key(int key)
{
	dev_info_list_table *t;
	list_for_each_entry(t, &scsi_dev_info_list, node)
		if (t->key == key)
			return t;
	return nullptr;
}

static int dev_info_add_locked(int compatible, const char *vendor, const char *model, const char *strflags, u32 flags,
			       int key)
{
	dev_info_list_table *t = scsi_devinfo_lookup_by_key(key);
	// A missing table is an error; adding an entry does not create one.
	if (!t)
		return -EINVAL;
	auto *e = (dev_info *)kzalloc(sizeof(dev_info), GFP_KERNEL);
	if (!e) {
		printk(KERN_ERR "%s: no memory\n", "scsi_dev_info_list_add_keyed");
		return -ENOMEM;
	}
	e->key.compatible = compatible;
	// A text that is too long is cut to the field and the entry is still added; the warning is the
	// only sign of it.
	if (!scsi_strcpy_devinfo(e->key.vendor, sizeof(e->key.vendor), vendor, compatible))
		printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", "vendor", vendor);
	if (!scsi_strcpy_devinfo(e->key.model, sizeof(e->key.model), model, compatible))
		printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", "model", model);
	// Base 0 takes the radix from the text: "0x20", "32" and "040" all give 32. Conversion stops
	// at the first character that is no digit, such as the newline a shell's echo leaves.
	e->flags = strflags ? (u32)simple_strtoul(strflags, nullptr, 0) : flags;
	// Text entries go first: they override everything added before them.
	if (compatible)
		list_add_tail(&e->list, &t->entries);
	else
		list_add(&e->list, &t->entries);
	return 0;
}

extern "C" int scsi_dev_info_list_add_keyed(int compatible, const char *vendor, const char *model,
					    const char *strflags, u32 flags, int key)
{
	mutex_lock(&scsi_devinfo_mutex);
	int err = dev_info_add_locked(compatible, vendor, model, strflags, flags, key);
	mutex_unlock(&scsi_devinfo_mutex);
	return err;
}

static int add_text_entry(const char *vendor, const char *model, const char *flags, void *)
{
	// Runs inside the parse, which already holds the mutex. Kernel mutexes do not nest, so the
	// public add function would deadlock here.
	return dev_info_add_locked(0, vendor, model, flags, 0, 0);
}

static int scsi_dev_info_list_add_str(char *text)
{
	const char *bad[3] = {};
	mutex_lock(&scsi_devinfo_mutex);
	// Triples are added as they are parsed, so those in front of a bad one stay in the table even
	// though an error is returned.
	int err = scsi_devinfo_parse(text, add_text_entry, nullptr, bad);
	mutex_unlock(&scsi_devinfo_mutex);
	// The bad pointers lead into text itself, so they are printed before the caller can free or
	// reuse the buffer.
	if (err == -EINVAL && bad[0])
		printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", bad[0], bad[1],
		       bad[2]);
	return err;
}

extern "C" u32 scsi_get_device_flags_keyed(scsi_device *sdev, const char *vendor, const char *model, int key)
{
	mutex_lock(&scsi_devinfo_mutex);
	dev_info_list_table *t = scsi_devinfo_lookup_by_key(key);
	// A missing table yields -EINVAL cast to u32, which callers must tell apart from real flags; a
	// table without a match yields 0 or the defaults below.
	u32 flags = (u32)-EINVAL;
	if (t) {
		flags = 0;
		bool found = false;
		dev_info *e;
		list_for_each_entry(e, &t->entries, list) {
			if (scsi_devinfo_matches(&e->key, vendor, model)) {
				flags = e->flags;
				found = true;
				break;
			}
		}
		// Only table 0 falls back: first to non-zero preset flags of the device, then to the
		// module default. sdev may be null here.
		if (!found && key == 0)
			flags = sdev && sdev->preset_flags ? sdev->preset_flags : scsi_default_dev_flags;
	}
	mutex_unlock(&scsi_devinfo_mutex);
	return flags;
}

extern "C" u32 scsi_get_device_flags(scsi_device *sdev, const char *vendor, const char *model)
{
	return scsi_get_device_flags_keyed(sdev, vendor, model, 0);
}

extern "C" int scsi_dev_info_add_list(int key, const char *name)
{
	mutex_lock(&scsi_devinfo_mutex);
	int err = 0;
	if (scsi_devinfo_lookup_by_key(key)) {
		err = -EEXIST;
	} else {
		auto *t = (dev_info_list_table *)kzalloc(sizeof(dev_info_list_table), GFP_KERNEL);
		if (!t) {
			err = -ENOMEM;
		} else {
			INIT_LIST_HEAD(&t->entries);
			t->name = name;
			t->key = key;
			list_add_tail(&t->node, &scsi_dev_info_list);
		}
	}
	mutex_unlock(&scsi_devinfo_mutex);
	return err;
}

extern "C" int scsi_dev_info_remove_list(int key)
{
	mutex_lock(&scsi_devinfo_mutex);
	dev_info_list_table *t = scsi_devinfo_lookup_by_key(key);
	if (!t) {
		mutex_unlock(&scsi_devinfo_mutex);
		return -EINVAL;
	}
	// Once unlinked under the mutex the table can no longer be found, so the struct itself can be
	// freed after the unlock.
	list_del(&t->node);
	while (!list_empty(&t->entries)) {
		auto *e = list_first_entry(&t->entries, dev_info, list);
		list_del(&e->list);
		kfree(e);
	}
	mutex_unlock(&scsi_devinfo_mutex);
	kfree(t);
	return 0;
}

static int devinfo_seq_show(seq_file *m, void *)
{
	mutex_lock(&scsi_devinfo_mutex);
	dev_info_list_table *t;
	list_for_each_entry(t, &scsi_dev_info_list, node) {
		if (t->name && !list_empty(&t->entries))
			seq_printf(m, "[%s]:\n", t->name);
		dev_info *e;
		// The widths in the format are needed: a vendor of 8 or a model of 16 characters fills its
		// field and has no NUL.
		list_for_each_entry(e, &t->entries, list)
			seq_printf(m, "'%.8s' '%.16s' 0x%x\n", e->key.vendor, e->key.model, e->flags);
	}
	mutex_unlock(&scsi_devinfo_mutex);
	return 0;
}

static int proc_scsi_devinfo_open(inode *, file *f) { return single_open(f, devinfo_seq_show, nullptr); }

static ssize_t proc_scsi_devinfo_write(file *, const char *buf, size_t length, loff_t *)
{
	if (!buf || length > PAGE_SIZE)
		return -EINVAL;
	char *buffer = (char *)__get_free_page(GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	// Success reports the whole length as written. A write of length 0 skips the parse and returns
	// 0.
	ssize_t err = (ssize_t)length;
	if (copy_from_user(buffer, buf, length)) {
		err = -EFAULT;
	} else if (length < PAGE_SIZE) {
		// A shorter text gets its NUL here. One of exactly PAGE_SIZE bytes leaves no room for it,
		// so its last byte must already be NUL.
		buffer[length] = '\0';
	} else if (buffer[PAGE_SIZE - 1]) {
		err = -EINVAL;
	}
	// A text that does not parse says so instead of passing for success.
	if (err > 0 && scsi_dev_info_list_add_str(buffer))
		err = -EINVAL;
	free_page((unsigned long)buffer);
	return err;
}

static const file_operations scsi_devinfo_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_scsi_devinfo_write,
	.open = proc_scsi_devinfo_open,
	.release = single_release,
};

extern "C" int scsi_init_devinfo(void)
{
	int err = scsi_dev_info_add_list(0, nullptr);
	if (err)
		return err;
	// Text entries are exact and the built-in rows are prefixes appended at the tail, so a user's
	// entry is found first. A bad parameter text fails the whole init.
	if (scsi_dev_flags[0]) {
		err = scsi_dev_info_list_add_str(scsi_dev_flags);
		if (err)
			goto fail;
	}
	for (const builtin_row &r : scsi_static_device_list) {
		err = scsi_dev_info_list_add_keyed(1, r.vendor, r.model, nullptr, r.flags, 0);
		if (err)
			goto fail;
	}
	if (!proc_scsi || !proc_create("device_info", 0, proc_scsi, &scsi_devinfo_proc_fops)) {
		err = -ENOMEM;
		goto fail;
	}
	return 0;
fail:
	(void)scsi_dev_info_remove_list(0);
	return err;
}

extern "C" void scsi_exit_devinfo(void)
{
	// The /proc file goes first, so no new reader or writer arrives while the table is taken down.
	remove_proc_entry("device_info", proc_scsi);
	(void)scsi_dev_info_remove_list(0);
}
