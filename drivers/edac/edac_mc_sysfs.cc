// The memory controllers under /sys/devices/system/edac/mc: a directory
// per controller with counters, the scrub-rate control and the driver's
// files, one per populated chip-select row, and the four parameters.
#define MODULE_PARAM_PREFIX "edac_core."
#include "drivers/edac/edac_core.h"
#include "vorix/ctype.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"

// Shows the controllers in sysfs and holds the module parameters, which the reporting and polling
// code reads through small getters. Controller, row and driver-group directories each have their
// own kobj_type; its sysfs_ops use container_of to get from the kobject and attribute to the
// owning object and the show or store function. A controller's own directory is made when it is
// allocated, while its device link, driver files and row directories come with registration and go
// with removal. edac_sysfs_setup_mc_kset has to run before the first allocation, because mc_kset
// decides where those directories appear.
static int edac_mc_log_ue = 1;
static int edac_mc_log_ce = 1;
static int edac_mc_panic_on_ue;
// In milliseconds, so polled controllers are checked about once a second by default.
static int edac_mc_poll_msec = 1000;

extern "C" int edac_mc_get_log_ue(void) { return edac_mc_log_ue; }
extern "C" int edac_mc_get_log_ce(void) { return edac_mc_log_ce; }
extern "C" int edac_mc_get_panic_on_ue(void) { return edac_mc_panic_on_ue; }
extern "C" int edac_mc_get_poll_msec(void) { return edac_mc_poll_msec; }

// Setter for the poll period, used both for the command line and for sysfs writes. It works on a
// copy because val is const and the newline has to be cut off.
static int edac_set_poll_msec(const char *val, param_entry *)
{
	long l;
	if (!val)
		return -EINVAL;
	// A trailing newline from a sysfs write is not part of the number.
	char buf[24];
	size_t n = strlen(val);
	// Leaves room for the terminator: 23 characters fit, 24 are refused.
	if (n >= sizeof(buf))
		return -EINVAL;
	memcpy(buf, val, n + 1);
	if (n && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	// Base 0 also accepts hex and octal, so "0x3e8" means 1000. The cast comparison refuses values
	// that fit a long but not an int, such as 4294967296 on a 64-bit machine.
	if (strict_strtol(buf, 0, &l) || l != (long)(int)l)
		return -EINVAL;
	// Stored before the reset, because a poll that re-arms itself meanwhile reads this variable
	// for its next delay.
	edac_mc_poll_msec = (int)l;
	edac_mc_reset_delay_period((int)l);
	return 0;
}

module_param(edac_mc_panic_on_ue, int, 0644);
module_param(edac_mc_log_ue, int, 0644);
module_param(edac_mc_log_ce, int, 0644);
// Needs its own setter so that timers already queued take the new period. The other three are
// plain integers, looked up afresh at each report.
module_param_call(edac_mc_poll_msec, edac_set_poll_msec, param_get_int, &edac_mc_poll_msec, 0644);

// Indexed by the value in csrow->mem_type, so the order of the strings must follow those values.
// The two tables below work the same way for dev_type and edac_mode.
static const char *const mem_types[] = {
	"Empty", "Reserved", "Unknown", "FPM", "EDO", "BEDO", "Unbuffered-SDR", "Registered-SDR", "Unbuffered-DDR",
	"Registered-DDR", "RMBS", "Unbuffered-DDR2", "FullyBuffered-DDR2", "Registered-DDR2", "XDR",
	"Unbuffered-DDR3", "Registered-DDR3"};
static const char *const dev_types[] = {"Unknown", "x1", "x2", "x4", "x8", "x16", "x32", "x64"};
static const char *const edac_caps[] = {"Unknown", "None",	"Reserved", "PARITY", "EC",
					"SECDED",  "S2ECD2ED", "S4ECD4ED", "S8ECD8ED", "S16ECD16ED"};

// A value outside the table reads as "Unknown" instead of indexing past the end: dev_types has 8
// entries, so 3 gives "x4" and 8 gives "Unknown". The argument is evaluated more than once and
// must have no side effects.
#define TABLE_TEXT(t, i) ((i) >= 0 && (size_t)(i) < sizeof(t) / sizeof(t[0]) ? t[i] : "Unknown")

// Parent set of the mcN directories; stays null until edac_sysfs_setup_mc_kset creates it.
static kset *mc_kset;

// ---- Row directories ----

static ssize_t csrow_ue_count_show(csrow_info *csrow, char *data, int) { return sprintf(data, "%u\n", csrow->ue_count); }
static ssize_t csrow_ce_count_show(csrow_info *csrow, char *data, int) { return sprintf(data, "%u\n", csrow->ce_count); }
// With 4 KiB pages, 256 pages make one megabyte, so the shift by 8 turns 262144 pages into 1024.
static ssize_t csrow_size_show(csrow_info *csrow, char *data, int) { return sprintf(data, "%u\n", csrow->row_pages >> 8); }
static ssize_t csrow_mem_type_show(csrow_info *csrow, char *data, int)
{
	return sprintf(data, "%s\n", TABLE_TEXT(mem_types, csrow->mem_type));
}
static ssize_t csrow_dev_type_show(csrow_info *csrow, char *data, int)
{
	return sprintf(data, "%s\n", TABLE_TEXT(dev_types, csrow->dev_type));
}
static ssize_t csrow_edac_mode_show(csrow_info *csrow, char *data, int)
{
	return sprintf(data, "%s\n", TABLE_TEXT(edac_caps, csrow->edac_mode));
}

static ssize_t channel_dimm_label_show(csrow_info *csrow, char *data, int channel)
{
	// An unset label reads as an empty file rather than a blank line.
	if (!csrow->channels[channel].label[0])
		return 0;
	return snprintf(data, EDAC_MC_LABEL_LEN + 1, "%s\n", csrow->channels[channel].label);
}

static ssize_t channel_dimm_label_store(csrow_info *csrow, const char *data, size_t count, int channel)
{
	// Caps the copy one short of EDAC_MC_LABEL_LEN so that the terminator fits. strncpy adds none
	// when the data fills max_size, hence the explicit zero afterwards.
	size_t max_size = count < EDAC_MC_LABEL_LEN - 1 ? count : EDAC_MC_LABEL_LEN - 1;
	strncpy(csrow->channels[channel].label, data, max_size);
	csrow->channels[channel].label[max_size] = '\0';
	return (ssize_t)max_size;
}

static ssize_t channel_ce_count_show(csrow_info *csrow, char *data, int channel)
{
	return sprintf(data, "%u\n", csrow->channels[channel].ce_count);
}

// Ties a sysfs file of a row to its handlers. private_ carries the channel number, which lets one
// handler serve the files of all channels; row-wide files pass 0 and ignore it.
struct csrowdev_attribute {
	attribute attr;
	ssize_t (*show)(csrow_info *, char *, int);
	ssize_t (*store)(csrow_info *, const char *, size_t, int);
	int private_;
};

// Both arguments are members embedded in larger structures, so container_of recovers the row and
// the attribute record. An attribute without a show function gives -EIO.
static ssize_t csrowdev_show(kobject *kobj, attribute *attr, char *buffer)
{
	csrow_info *csrow = container_of(kobj, csrow_info, kobj);
	csrowdev_attribute *a = container_of(attr, csrowdev_attribute, attr);
	return a->show ? a->show(csrow, buffer, a->private_) : -EIO;
}

static ssize_t csrowdev_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	csrow_info *csrow = container_of(kobj, csrow_info, kobj);
	csrowdev_attribute *a = container_of(attr, csrowdev_attribute, attr);
	return a->store ? a->store(csrow, buffer, count, a->private_) : -EIO;
}

static const sysfs_ops csrowfs_ops = {.show = csrowdev_show, .store = csrowdev_store};

// The one name becomes both the file name in sysfs and the suffix of the variable, so ue_count
// defines attr_ue_count.
#define CSROWDEV_ATTR(_name, _mode, _show, _store, _private) \
	static csrowdev_attribute attr_##_name = {.attr = {.name = #_name, .owner = nullptr, .mode = _mode}, .show = _show, .store = _store, .private_ = _private}

CSROWDEV_ATTR(dev_type, 0444, csrow_dev_type_show, nullptr, 0);
CSROWDEV_ATTR(mem_type, 0444, csrow_mem_type_show, nullptr, 0);
CSROWDEV_ATTR(edac_mode, 0444, csrow_edac_mode_show, nullptr, 0);
CSROWDEV_ATTR(size_mb, 0444, csrow_size_show, nullptr, 0);
CSROWDEV_ATTR(ue_count, 0444, csrow_ue_count_show, nullptr, 0);
CSROWDEV_ATTR(ce_count, 0444, csrow_ce_count_show, nullptr, 0);

// Created and removed together with the row's kobject. The closing null ends the list for sysfs.
static attribute *default_csrow_attr[] = {&attr_dev_type.attr, &attr_mem_type.attr, &attr_edac_mode.attr,
					  &attr_size_mb.attr,  &attr_ue_count.attr, &attr_ce_count.attr, nullptr};

CSROWDEV_ATTR(ch0_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store, 0);
CSROWDEV_ATTR(ch1_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store, 1);
CSROWDEV_ATTR(ch2_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store, 2);
CSROWDEV_ATTR(ch3_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store, 3);
CSROWDEV_ATTR(ch4_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store, 4);
CSROWDEV_ATTR(ch5_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store, 5);
// Indexed by channel number, like the count array below. These files stay out of the default list
// because rows differ in their number of channels.
static csrowdev_attribute *dynamic_csrow_dimm_attr[] = {&attr_ch0_dimm_label, &attr_ch1_dimm_label,
							&attr_ch2_dimm_label, &attr_ch3_dimm_label,
							&attr_ch4_dimm_label, &attr_ch5_dimm_label};

CSROWDEV_ATTR(ch0_ce_count, 0644, channel_ce_count_show, nullptr, 0);
CSROWDEV_ATTR(ch1_ce_count, 0644, channel_ce_count_show, nullptr, 1);
CSROWDEV_ATTR(ch2_ce_count, 0644, channel_ce_count_show, nullptr, 2);
CSROWDEV_ATTR(ch3_ce_count, 0644, channel_ce_count_show, nullptr, 3);
CSROWDEV_ATTR(ch4_ce_count, 0644, channel_ce_count_show, nullptr, 4);
CSROWDEV_ATTR(ch5_ce_count, 0644, channel_ce_count_show, nullptr, 5);
static csrowdev_attribute *dynamic_csrow_ce_count_attr[] = {&attr_ch0_ce_count, &attr_ch1_ce_count,
							    &attr_ch2_ce_count, &attr_ch3_ce_count,
							    &attr_ch4_ce_count, &attr_ch5_ce_count};

// Returns the controller reference taken in edac_create_csrow_object. It frees no memory, since
// the row is part of the controller's block.
static void edac_csrow_instance_release(kobject *kobj)
{
	csrow_info *cs = container_of(kobj, csrow_info, kobj);
	kobject_put(&cs->mci->mc_kobj);
}

static kobj_type ktype_csrow = {
	.release = edac_csrow_instance_release,
	.sysfs_ops = &csrowfs_ops,
	.default_attrs = default_csrow_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

static int edac_create_channel_files(kobject *kobj, int chan)
{
	// Both arrays hold six entries, so EDAC_MC_MAX_CHANNELS must not exceed six unless they grow
	// with it. A row with more channels than the limit fails as a whole.
	if (chan >= EDAC_MC_MAX_CHANNELS)
		return -ENODEV;
	int err = sysfs_create_file(kobj, &dynamic_csrow_dimm_attr[chan]->attr);
	if (!err)
		err = sysfs_create_file(kobj, &dynamic_csrow_ce_count_attr[chan]->attr);
	return err;
}

static int edac_create_csrow_object(mem_ctl_info *mci, csrow_info *csrow, int index)
{
	kobject *kobj_mci = &mci->mc_kobj;
	// The row may have been registered before, and kobject_init expects an object that is not
	// already initialised.
	memset(&csrow->kobj, 0, sizeof(csrow->kobj));
	csrow->mci = mci;
	// Keeps the controller's object alive as long as the row's; the row's release function drops
	// it again.
	if (!kobject_get(kobj_mci))
		return -ENODEV;
	int err = kobject_init_and_add(&csrow->kobj, &ktype_csrow, kobj_mci, "csrow%d", index);
	if (err) {
		// This put runs the release function, which also drops the controller reference, so no
		// second put is needed here or in the channel loop.
		kobject_put(&csrow->kobj);
		return err;
	}
	for (u32 chan = 0; chan < csrow->channel_count; chan++) {
		err = edac_create_channel_files(&csrow->kobj, (int)chan);
		if (err) {
			kobject_put(&csrow->kobj);
			return err;
		}
	}
	(void)kobject_uevent(&csrow->kobj, KOBJ_ADD);
	return 0;
}

// ---- The controller directory ----

static ssize_t mci_reset_counters_store(mem_ctl_info *mci, const char *, size_t count)
{
	// What is written does not matter; any write clears the counters of the controller, its rows
	// and their channels, and restarts the seconds count.
	mci->ue_noinfo_count = 0;
	mci->ce_noinfo_count = 0;
	mci->ue_count = 0;
	mci->ce_count = 0;
	for (int row = 0; row < mci->row_count; row++) {
		csrow_info *ri = &mci->rows[row];
		ri->ue_count = 0;
		ri->ce_count = 0;
		for (u32 chan = 0; chan < ri->channel_count; chan++)
			ri->channels[chan].ce_count = 0;
	}
	mci->reset_time = jiffies;
	return (ssize_t)count;
}

static ssize_t mci_sdram_scrub_rate_store(mem_ctl_info *mci, const char *data, size_t count)
{
	u32 bandwidth = (u32)-1;

	if (mci->write_scrub_rate) {
		// Text that does not start with a digit leaves the all-ones value, and the driver's
		// callback still gets it to accept or refuse. Base 0 reads "0x100" as 256.
		if (isdigit((unsigned char)*data))
			bandwidth = (u32)simple_strtoul(data, nullptr, 0);
		// The callback gets a pointer, so it can replace the request with the rate it really set;
		// the log shows the value after the call.
		if (!mci->write_scrub_rate(mci, &bandwidth)) {
			printk(KERN_DEBUG "EDAC MC: Scrub rate set successfully, applied: %d\n", (int)bandwidth);
			return (ssize_t)count;
		}
		printk(KERN_DEBUG "EDAC MC: Scrub rate set FAILED, could not apply: %d\n", (int)bandwidth);
	} else {
		printk(KERN_WARNING "EDAC MC: Memory scrubbing 'set'control is not implemented!\n");
	}
	// The writer must learn that nothing was applied.
	return -EINVAL;
}

static ssize_t mci_sdram_scrub_rate_show(mem_ctl_info *mci, char *data)
{
	// Reads as -1 when the driver has no callback, or when the callback fails without storing a
	// value.
	u32 bandwidth = (u32)-1;

	if (mci->read_scrub_rate) {
		if (!mci->read_scrub_rate(mci, &bandwidth))
			printk(KERN_DEBUG "EDAC MC: Scrub rate successfully, fetched: %d\n", (int)bandwidth);
		else
			printk(KERN_DEBUG "EDAC MC: Scrub rate fetch FAILED, got: %d\n", (int)bandwidth);
	} else {
		printk(KERN_WARNING "EDAC MC: Memory scrubbing 'get' control is not implemented\n");
	}
	return sprintf(data, "%d\n", (int)bandwidth);
}

static ssize_t mci_ue_count_show(mem_ctl_info *mci, char *data) { return sprintf(data, "%d\n", (int)mci->ue_count); }
static ssize_t mci_ce_count_show(mem_ctl_info *mci, char *data) { return sprintf(data, "%d\n", (int)mci->ce_count); }
static ssize_t mci_ce_noinfo_show(mem_ctl_info *mci, char *data)
{
	return sprintf(data, "%d\n", (int)mci->ce_noinfo_count);
}
static ssize_t mci_ue_noinfo_show(mem_ctl_info *mci, char *data)
{
	return sprintf(data, "%d\n", (int)mci->ue_noinfo_count);
}
static ssize_t mci_seconds_show(mem_ctl_info *mci, char *data)
{
	// The unsigned subtraction stays right when jiffies wraps. At HZ 250, 5000 ticks give 20
	// seconds.
	return sprintf(data, "%ld\n", (long)((jiffies - mci->reset_time) / HZ));
}
static ssize_t mci_ctl_name_show(mem_ctl_info *mci, char *data) { return sprintf(data, "%s\n", mci->controller_name); }
static ssize_t mci_size_mb_show(mem_ctl_info *mci, char *data)
{
	u32 total_pages = 0;
	for (int csrow_idx = 0; csrow_idx < mci->row_count; csrow_idx++)
		total_pages += mci->rows[csrow_idx].row_pages;
	// Pages are summed before the shift so that small rows are not lost: two rows of 128 pages
	// give 1 here, though each row's own size_mb shows 0.
	return sprintf(data, "%u\n", total_pages >> 8);
}

#define to_mci(k) container_of(k, mem_ctl_info, mc_kobj)

struct mcidev_attribute {
	attribute attr;
	ssize_t (*show)(mem_ctl_info *, char *);
	ssize_t (*store)(mem_ctl_info *, const char *, size_t);
};

static ssize_t mcidev_show(kobject *kobj, attribute *attr, char *buffer)
{
	mcidev_attribute *a = container_of(attr, mcidev_attribute, attr);
	return a->show ? a->show(to_mci(kobj), buffer) : -EIO;
}

static ssize_t mcidev_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	mcidev_attribute *a = container_of(attr, mcidev_attribute, attr);
	return a->store ? a->store(to_mci(kobj), buffer, count) : -EIO;
}

static const sysfs_ops mci_ops = {.show = mcidev_show, .store = mcidev_store};

// The mci_attr_ prefix keeps these variables apart from the row attributes, which also include
// size_mb, ue_count and ce_count.
#define MCIDEV_ATTR(_name, _mode, _show, _store) \
	static mcidev_attribute mci_attr_##_name = {.attr = {.name = #_name, .owner = nullptr, .mode = _mode}, .show = _show, .store = _store}

MCIDEV_ATTR(reset_counters, 0200, nullptr, mci_reset_counters_store);
MCIDEV_ATTR(mc_name, 0444, mci_ctl_name_show, nullptr);
MCIDEV_ATTR(size_mb, 0444, mci_size_mb_show, nullptr);
MCIDEV_ATTR(seconds_since_reset, 0444, mci_seconds_show, nullptr);
MCIDEV_ATTR(ue_noinfo_count, 0444, mci_ue_noinfo_show, nullptr);
MCIDEV_ATTR(ce_noinfo_count, 0444, mci_ce_noinfo_show, nullptr);
MCIDEV_ATTR(ue_count, 0444, mci_ue_count_show, nullptr);
MCIDEV_ATTR(ce_count, 0444, mci_ce_count_show, nullptr);
MCIDEV_ATTR(sdram_scrub_rate, 0644, mci_sdram_scrub_rate_show, mci_sdram_scrub_rate_store);

static attribute *mci_attr[] = {&mci_attr_reset_counters.attr,
				&mci_attr_mc_name.attr,
				&mci_attr_size_mb.attr,
				&mci_attr_seconds_since_reset.attr,
				&mci_attr_ue_noinfo_count.attr,
				&mci_attr_ce_noinfo_count.attr,
				&mci_attr_ue_count.attr,
				&mci_attr_ce_count.attr,
				&mci_attr_sdram_scrub_rate.attr,
				nullptr};

// Runs when the last reference to the controller's object is dropped. It must not free mci,
// because edac_mc_free does that itself right after its put.
static void edac_mci_control_release(kobject *kobj)
{
	mem_ctl_info *mci = to_mci(kobj);
	module_put(mci->owner);
}

static kobj_type ktype_mci = {
	.release = edac_mci_control_release,
	.sysfs_ops = &mci_ops,
	.default_attrs = mci_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// ---- Driver files and groups ----

struct mcidev_sysfs_group_kobj {
	// Links the record into the controller's group_list, which holds nested groups as well, all on
	// one level.
	list_head list;
	kobject kobj;
	// The driver's constant description of the group; removal finds the record by comparing this
	// pointer.
	const mcidev_sysfs_group *grp;
	mem_ctl_info *mci;
};

static ssize_t inst_grp_show(kobject *kobj, attribute *attr, char *buffer)
{
	// The kobject here is the group's, not the controller's, so the controller is reached through
	// the pointer kept in the group record.
	mem_ctl_info *mci = container_of(kobj, mcidev_sysfs_group_kobj, kobj)->mci;
	const mcidev_sysfs_attribute *a = container_of(attr, mcidev_sysfs_attribute, attr);
	return a->show ? a->show(mci, buffer) : -EIO;
}

static ssize_t inst_grp_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	mem_ctl_info *mci = container_of(kobj, mcidev_sysfs_group_kobj, kobj)->mci;
	const mcidev_sysfs_attribute *a = container_of(attr, mcidev_sysfs_attribute, attr);
	return a->store ? a->store(mci, buffer, count) : -EIO;
}

static const sysfs_ops inst_grp_ops = {.show = inst_grp_show, .store = inst_grp_store};

// Group records are freed by whoever unlinks them.
static void edac_inst_grp_release(kobject *) {}

static kobj_type ktype_inst_grp = {
	.release = edac_inst_grp_release,
	.sysfs_ops = &inst_grp_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

static int edac_create_mci_instance_attributes(mem_ctl_info *mci, const mcidev_sysfs_attribute *sysfs_attrib,
					       kobject *kobj)
{
	int err;

	// The table ends at an entry with neither a name nor a group. A null table counts as empty.
	while (sysfs_attrib && (sysfs_attrib->attr.name || sysfs_attrib->grp)) {
		if (sysfs_attrib->grp) {
			mcidev_sysfs_group_kobj *grp_kobj = (mcidev_sysfs_group_kobj *)kzalloc(sizeof(*grp_kobj), GFP_KERNEL);
			if (!grp_kobj)
				return -ENOMEM;
			grp_kobj->grp = sysfs_attrib->grp;
			grp_kobj->mci = mci;
			list_add_tail(&grp_kobj->list, &mci->group_list);
			err = kobject_init_and_add(&grp_kobj->kobj, &ktype_inst_grp, kobj, "%s", sysfs_attrib->grp->name);
			if (err < 0) {
				printk(KERN_ERR "kobject_init_and_add failed: %d\n", err);
				return err;
			}
			// A group may contain further groups, so the function calls itself with the new
			// directory as parent.
			err = edac_create_mci_instance_attributes(mci, grp_kobj->grp->mcidev_attr, &grp_kobj->kobj);
			if (err < 0)
				return err;
		} else if (sysfs_attrib->attr.name) {
			err = sysfs_create_file(kobj, &sysfs_attrib->attr);
			if (err < 0) {
				printk(KERN_ERR "sysfs_create_file failed: %d\n", err);
				return err;
			}
		}
		sysfs_attrib++;
	}
	return 0;
}

// Walks the same table as the creating function, innermost groups first. count is the depth of the
// recursion and is 0 for the outside caller.
static void edac_remove_mci_instance_attributes(mem_ctl_info *mci, const mcidev_sysfs_attribute *sysfs_attrib,
						kobject *kobj, int count)
{
	mcidev_sysfs_group_kobj *grp_kobj, *tmp;

	while (sysfs_attrib && (sysfs_attrib->attr.name || sysfs_attrib->grp)) {
		if (sysfs_attrib->grp) {
			list_for_each_entry(grp_kobj, &mci->group_list, list) {
				if (grp_kobj->grp != sysfs_attrib->grp)
					continue;
				edac_remove_mci_instance_attributes(mci, grp_kobj->grp->mcidev_attr, &grp_kobj->kobj,
								    count + 1);
				kobject_put(&grp_kobj->kobj);
				break;
			}
		} else if (sysfs_attrib->attr.name) {
			sysfs_remove_file(kobj, &sysfs_attrib->attr);
		}
		sysfs_attrib++;
	}
	// Only the outermost call frees the records. Inner calls run inside a caller's walk over the
	// same list, and freeing there would pull the current entry from under it.
	if (!count) {
		list_for_each_entry_safe(grp_kobj, tmp, &mci->group_list, list) {
			list_del(&grp_kobj->list);
			kfree(grp_kobj);
		}
	}
}

int edac_mc_register_sysfs_main_kobj(mem_ctl_info *mci)
{
	kobject *kobj_mci = &mci->mc_kobj;

	memset(kobj_mci, 0, sizeof(*kobj_mci));
	// Set before the object is added: with a null parent, the kset's own directory becomes the
	// parent.
	kobj_mci->kset = mc_kset;
	if (!try_module_get(mci->owner))
		return -ENODEV;
	int err = kobject_init_and_add(kobj_mci, &ktype_mci, nullptr, "mc%d", mci->mc_number);
	if (err) {
		module_put(mci->owner);
		return err;
	}
	(void)kobject_uevent(kobj_mci, KOBJ_ADD);
	return 0;
}

// Drops the reference held since allocation.
void edac_mc_unregister_sysfs_main_kobj(mem_ctl_info *mci) { kobject_put(&mci->mc_kobj); }

// Adds the device link, then the driver's files, then a directory for each populated row.
// edac_mc_add_mc calls it with the controller already listed.
int edac_create_sysfs_mci_device(mem_ctl_info *mci)
{
	kobject *kobj_mci = &mci->mc_kobj;
	int i, err;

	INIT_LIST_HEAD(&mci->group_list);
	err = sysfs_create_link(kobj_mci, &mci->dev->kobj, "device");
	if (err)
		return err;
	if (mci->driver_attrs) {
		err = edac_create_mci_instance_attributes(mci, mci->driver_attrs, &mci->mc_kobj);
		if (err)
			goto fail0;
	}
	for (i = 0; i < mci->row_count; i++) {
		csrow_info *csrow = &mci->rows[i];
		// Empty rows get no directory. Every later put repeats this test, so row_pages must not
		// change between zero and non-zero while the controller is registered, or a put would hit
		// an object that was never set up.
		if (csrow->row_pages > 0) {
			err = edac_create_csrow_object(mci, csrow, i);
			if (err)
				goto fail1;
		}
	}
	return 0;

fail1:
	// Row i has already dropped its own object, so the undo starts one below it: a failure at row
	// 3 puts rows 2, 1 and 0.
	for (i--; i >= 0; i--)
		if (mci->rows[i].row_pages > 0)
			kobject_put(&mci->rows[i].kobj);
	edac_remove_mci_instance_attributes(mci, mci->driver_attrs, &mci->mc_kobj, 0);
fail0:
	sysfs_remove_link(kobj_mci, "device");
	return err;
}

void edac_remove_sysfs_mci_device(mem_ctl_info *mci)
{
	for (int i = 0; i < mci->row_count; i++)
		if (mci->rows[i].row_pages > 0)
			kobject_put(&mci->rows[i].kobj);
	// driver_attrs may be null; the table walk then does nothing and only the group list is
	// cleared.
	edac_remove_mci_instance_attributes(mci, mci->driver_attrs, &mci->mc_kobj, 0);
	// The controller's own object stays until edac_mc_free drops it.
	sysfs_remove_link(&mci->mc_kobj, "device");
}

int edac_sysfs_setup_mc_kset(void)
{
	sysdev_class *edac_class = edac_get_edac_class();
	// Without the class there is no directory to attach to. The call still returns 0 and mc_kset
	// stays null.
	if (!edac_class)
		return 0;
	mc_kset = kset_create_and_add("mc", nullptr, &edac_class->kset.kobj);
	return mc_kset ? 0 : -ENOMEM;
}

void edac_sysfs_teardown_mc_kset(void) { kset_unregister(mc_kset); }
