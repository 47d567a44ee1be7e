// /proc/acpi: the interpreter's revision and the raw DSDT and FADT, and the
// battery and adapter directories that their drivers share.
#include "acpi/acpi_bus.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Serves read-only proc files from table copies taken once at init, and hands out two
// reference-counted directories under the same root. acpi_system_init fills the copies and creates
// the root directory and its files; later reads go through read_table and touch only the copies.
// The battery and adapter calls are thin wrappers that pass their own pointer and counter to
// lock_dir and unlock_dir.
#define PREFIX "ACPI: "
#define ACPI_CA_VERSION 0x20090903

extern "C" {
proc_dir_entry *acpi_root_dir;
}

static int info_show(seq_file *m, void *)
{
	seq_printf(m, "version:                 %x\n", ACPI_CA_VERSION);
	return 0;
}

static int info_open(inode *, file *f) { return single_open(f, info_show, nullptr); }

static const file_operations acpi_system_info_ops = {
	.read = seq_read,
	.open = info_open,
	.release = single_release,
};

// Private copies: the files outlive every mapping of the tables.
static acpi_table_header *dsdt_copy, *fadt_copy;

// Returns null both when the table is missing and when memory runs out; init carries on either
// way, and reads of that file then give -ENODEV.
static acpi_table_header *copy_table(const char *sig)
{
	acpi_table_header *t = nullptr;
	if (ACPI_FAILURE(acpi_get_table(sig, 1, &t)) || !t)
		return nullptr;
	auto *c = (acpi_table_header *)kmalloc(t->length, GFP_KERNEL);
	if (c)
		memcpy(c, t, t->length);
	return c;
}

// With a 100-byte table, position 90 and count 64, n is cut to 10 and the position moves to 100,
// so the next read returns 0, the end of file.
static ssize_t read_table(acpi_table_header *t, char *buf, size_t count, loff_t *ppos)
{
	if (!t)
		return -ENODEV;
	// Checked before the cast below, which would turn a negative position into a huge one and
	// report end of file instead of an error.
	if (*ppos < 0)
		return -EINVAL;
	// Also keeps the subtraction that follows from wrapping.
	if ((u64)*ppos >= t->length)
		return 0;
	size_t n = t->length - (size_t)*ppos;
	if (n > count)
		n = count;
	if (copy_to_user(buf, (u8 *)t + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

static ssize_t dsdt_read(file *, char *buf, size_t count, loff_t *ppos) { return read_table(dsdt_copy, buf, count, ppos); }
static ssize_t fadt_read(file *, char *buf, size_t count, loff_t *ppos) { return read_table(fadt_copy, buf, count, ppos); }

static const file_operations acpi_system_dsdt_ops = {.read = dsdt_read};
static const file_operations acpi_system_fadt_ops = {.read = fadt_read};

extern "C" int acpi_system_init(void)
{
	if (acpi_disabled)
		return 0;
	// The copies are made before the files exist, so no reader can find them not yet filled.
	dsdt_copy = copy_table("DSDT");
	fadt_copy = copy_table("FACP");
	if (!acpi_root_dir)
		acpi_root_dir = proc_mkdir("acpi", nullptr);
	if (!acpi_root_dir || !proc_create("info", 0444, acpi_root_dir, &acpi_system_info_ops) ||
	    !proc_create("dsdt", 0400, acpi_root_dir, &acpi_system_dsdt_ops) ||
	    !proc_create("fadt", 0400, acpi_root_dir, &acpi_system_fadt_ops)) {
		if (acpi_root_dir) {
			remove_proc_entry("info", acpi_root_dir);
			remove_proc_entry("dsdt", acpi_root_dir);
			remove_proc_entry("fadt", acpi_root_dir);
		}
		return -EFAULT;
	}
	return acpi_tables_sysfs_init();
}

// Guards the pointer and the counter of both directories.
static DEFINE_MUTEX(cm_sbs_mutex);
static proc_dir_entry *acpi_battery_dir, *acpi_ac_dir;
static int lock_battery_dir_cnt, lock_ac_dir_cnt;

static proc_dir_entry *lock_dir(proc_dir_entry **dir, int *count, const char *name)
{
	mutex_lock(&cm_sbs_mutex);
	if (!*dir)
		*dir = proc_mkdir(name, acpi_root_dir);
	// Only a successful lock is counted.
	if (*dir)
		(*count)++;
	else
		printk(KERN_ERR PREFIX "Cannot create %s\n", name);
	// Read while the mutex is held, since another caller's unlock may clear *dir once it is
	// released.
	proc_dir_entry *d = *dir;
	mutex_unlock(&cm_sbs_mutex);
	return d;
}

static void unlock_dir(proc_dir_entry *arg, proc_dir_entry **dir, int *count, const char *name)
{
	mutex_lock(&cm_sbs_mutex);
	// A failed lock returned null and was not counted, so passing that null back leaves the count
	// right.
	if (arg)
		(*count)--;
	// The last holder removes the directory; clearing the pointer makes the next lock create it
	// again.
	if (*count == 0 && *dir) {
		remove_proc_entry(name, acpi_root_dir);
		*dir = nullptr;
	}
	mutex_unlock(&cm_sbs_mutex);
}

extern "C" {
proc_dir_entry *acpi_lock_battery_dir(void) { return lock_dir(&acpi_battery_dir, &lock_battery_dir_cnt, "battery"); }
void acpi_unlock_battery_dir(proc_dir_entry *d) { unlock_dir(d, &acpi_battery_dir, &lock_battery_dir_cnt, "battery"); }
proc_dir_entry *acpi_lock_ac_dir(void) { return lock_dir(&acpi_ac_dir, &lock_ac_dir_cnt, "ac_adapter"); }
void acpi_unlock_ac_dir(proc_dir_entry *d) { unlock_dir(d, &acpi_ac_dir, &lock_ac_dir_cnt, "ac_adapter"); }
}
