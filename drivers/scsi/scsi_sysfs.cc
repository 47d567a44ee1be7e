// The bus "scsi", the classes "scsi_host" and "scsi_device", their
// attributes, upper drivers and class interfaces.
#include "vorix/transport_class.h"
#include "vorix/bug.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/sysfs.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"
#include "scsi_priv.h"

// Publishes SCSI hosts, targets and units through the driver model and turns reads and writes of
// their attribute files into queries and changes of state. Targets are allocated, counted and
// reaped with their host's list under the host lock. A unit is first put on its host's list, later
// made visible by scsi_sysfs_add_sdev, which adds the target if needed, the unit's two devices,
// their files and then calls the interfaces; scsi_sysfs_remove_sdev takes that back. The mutex
// here serialises changes to the interface list and to a unit's visibility, and is separate from
// the host spinlock.
static DEFINE_MUTEX(scsi_sysfs_mutex);
// Kept in order of registration, which is also the order in which scsi_sysfs_add_sdev and
// scsi_sysfs_remove_sdev call the interfaces. Add and unlink entries with scsi_sysfs_mutex held.
static LIST_HEAD(scsi_interfaces);
static LIST_HEAD(scsi_all_devices);	/* sysfs-visible devices, under scsi_sysfs_mutex */

static const device_type scsi_dev_type = {.name = "scsi_device"};

extern "C" bool scsi_is_sdev_device(const device *dev)
{
	// The address of the type object is the test, not its name. scsi_sysfs_device_initialize sets
	// this type on the bus device but not on the class device, so to_scsi_device fits what passes
	// here.
	return dev->type == &scsi_dev_type;
}

static int scsi_bus_match(device *dev, device_driver *)
{
	// Hosts and targets sit on no bus; every unit is offered to every
	// upper driver unless the device list keeps them away or the unit
	// says it is not connected (qualifier 1) or not there (qualifier 3).
	if (!scsi_is_sdev_device(dev))
		return 0;
	scsi_device *sdev = to_scsi_device(dev);
	// The qualifier is the top three bits of inquiry byte 0: 0x7f >> 5 is 3 and keeps drivers
	// away, 0x05 >> 5 is 0 and lets them bind. A unit without inquiry data is still offered.
	return !sdev->no_upper_driver && !(sdev->inquiry && sdev->inquiry[0] >> 5);
}

static int scsi_bus_uevent(device *dev, kobj_uevent_env *env)
{
	// Type 5 gives "MODALIAS=scsi:t-0x05", the same text that the modalias file shows. The result
	// is dropped on purpose, so an event whose variable did not fit is still sent, without it.
	if (scsi_is_sdev_device(dev))
		(void)add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(dev)->type);
	return 0;
}

bus_type scsi_bus_type = {
	.name = "scsi",
	.match = scsi_bus_match,
	.uevent = scsi_bus_uevent,
};

static class_ sdev_class = {.name = "scsi_device"};
static class_ shost_class = {.name = "scsi_host"};

// Read in both directions: by value to show a state, by name to store one. A state added to the
// enum needs a row here, or it shows as "?" and cannot be written.
static constexpr struct {
	scsi_device_state value;
	const char *name;
} sdev_states[] = {
	{SDEV_CREATED, "created"}, {SDEV_RUNNING, "running"}, {SDEV_CANCEL, "cancel"},
	{SDEV_DEL, "deleted"}, {SDEV_QUIESCE, "quiesce"}, {SDEV_OFFLINE, "offline"},
	{SDEV_BLOCK, "blocked"}, {SDEV_CREATED_BLOCK, "created-blocked"},
};

extern "C" const char *scsi_device_state_name(scsi_device_state state)
{
	for (const auto &s : sdev_states)
		if (s.value == state)
			return s.name;
	return nullptr;
}

static const device_type scsi_target_type = {.name = "scsi_target"};

extern "C" bool scsi_is_target_device(const device *dev)
{
	// Tells targets from other children of a host when scsi_remove_target walks them;
	// scsi_alloc_target sets this type.
	return dev->type == &scsi_target_type;
}

// Makes a read-only file and its show function for one field of the unit. The limit of 20 bytes
// just holds the widest counter: "0x", 16 hex digits, the line feed and the terminating zero.
#define SDEV_SHOW(field, fmt)                                                                   \
	static ssize_t sdev_show_##field(device *dev, device_attribute *, char *buf)            \
	{                                                                                       \
		scsi_device *sdev = to_scsi_device(dev);                                        \
		return snprintf(buf, 20, fmt, sdev->field);                                     \
	}                                                                                       \
	static DEVICE_ATTR(field, 0444, sdev_show_##field, nullptr)

SDEV_SHOW(queue_depth, "%d\n");
SDEV_SHOW(type, "%d\n");
SDEV_SHOW(scsi_level, "%d\n");
SDEV_SHOW(iorequest_cnt, "0x%lx\n");
SDEV_SHOW(iodone_cnt, "0x%lx\n");
SDEV_SHOW(ioerr_cnt, "0x%lx\n");

static ssize_t sdev_show_string(const char *s, int len, char *buf)
{
	// The precision stops the read after len characters, so the string needs no terminating zero.
	// The longest case, a model of 16, takes 18 bytes with line feed and zero and fits in 20. A
	// null string shows as an empty line.
	return snprintf(buf, 20, "%.*s\n", len, s ? s : "");
}
static ssize_t sdev_show_vendor(device *dev, device_attribute *, char *buf)
{
	return sdev_show_string(to_scsi_device(dev)->vendor, 8, buf);
}
static ssize_t sdev_show_model(device *dev, device_attribute *, char *buf)
{
	return sdev_show_string(to_scsi_device(dev)->model, 16, buf);
}
static ssize_t sdev_show_rev(device *dev, device_attribute *, char *buf)
{
	return sdev_show_string(to_scsi_device(dev)->rev, 4, buf);
}
static ssize_t sdev_show_state(device *dev, device_attribute *, char *buf)
{
	const char *name = scsi_device_state_name(scsi_device_state_hint(to_scsi_device(dev)));
	// An unnamed state still gives a readable line here, whereas shost_show_state answers -EINVAL
	// for a host.
	return snprintf(buf, 20, "%s\n", name ? name : "?");
}
// The time limit of the device's commands, in seconds: its queue's.
static ssize_t sdev_show_timeout(device *dev, device_attribute *, char *buf)
{
	scsi_device *sdev = to_scsi_device(dev);
	// The queue's limit wins because that is the one sdev_store_timeout changes; the unit's own
	// value is shown just while there is no queue. Both are in ticks, so the division by HZ gives
	// whole seconds, rounded down.
	unsigned int t = sdev->request_queue ? sdev->request_queue->rq_timeout : (unsigned int)sdev->timeout;
	return snprintf(buf, 20, "%d\n", (int)(t / HZ));
}
static ssize_t sdev_store_timeout(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_device(dev);
	char *end;
	unsigned long secs = simple_strtoul(buf, &end, 10);
	// No digits, or a number followed by something other than a line feed, is refused. The bound
	// on secs keeps secs * HZ within an int, so the product cannot wrap and sdev_show_timeout can
	// print it with %d.
	if (end == buf || (*end && *end != '\n') || secs > INT_MAX / HZ || !sdev->request_queue)
		return -EINVAL;
	blk_queue_rq_timeout(sdev->request_queue, (unsigned int)(secs * HZ));
	return (ssize_t)count;
}
static ssize_t sdev_show_queue_type(device *dev, device_attribute *, char *buf)
{
	scsi_device *sdev = to_scsi_device(dev);
	// Ordered is tested first, so a unit with both flags set reads as "ordered". The store
	// function works out the present type in the same order.
	const char *name = sdev->ordered_tags ? "ordered" : sdev->simple_tags ? "simple" : "none";
	return snprintf(buf, 20, "%s\n", name);
}
static DEVICE_ATTR(queue_type, 0444, sdev_show_queue_type, nullptr);
// Only the word's own letters are compared: "simplex" is simple.
ssize_t sdev_store_queue_type(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_device(dev);
	const scsi_host_template *sht = sdev->host->hostt;
	// Both sides must agree: the unit has to support tags and the host driver has to offer the
	// callback, which is called below without a further test.
	if (!sdev->tagged_supported || !sht->change_queue_type)
		return -EINVAL;
	int tag_type;
	if (!strncmp(buf, "ordered", 7))
		tag_type = MSG_ORDERED_TAG;
	else if (!strncmp(buf, "simple", 6))
		tag_type = MSG_SIMPLE_TAG;
	else if (!strncmp(buf, "none", 4))
		tag_type = 0;
	else
		return -EINVAL;
	int now = sdev->ordered_tags ? MSG_ORDERED_TAG : sdev->simple_tags ? MSG_SIMPLE_TAG : 0;
	// Writing the type already in force succeeds without calling the driver.
	if (tag_type == now)
		return (ssize_t)count;
	int ret = sht->change_queue_type(sdev, tag_type);
	return ret < 0 ? ret : (ssize_t)count;
}
// The writable twin of dev_attr_queue_type, with the same file name; scsi_sysfs_add_sdev creates
// one or the other, never both.
static device_attribute dev_attr_queue_type_rw = __ATTR(queue_type, 0644, sdev_show_queue_type, sdev_store_queue_type);
static ssize_t sdev_show_modalias(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "scsi:t-0x%02x\n", to_scsi_device(dev)->type);
}
static ssize_t sdev_show_device_blocked(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%d\n", (int)scsi_device_blocked(to_scsi_device(dev)));
}
static ssize_t sdev_show_evt_media_change(device *dev, device_attribute *, char *buf)
{
	// The shift binds tighter than the mask, so this picks the one bit numbered
	// SDEV_EVT_MEDIA_CHANGE and shows 0 or 1.
	return snprintf(buf, 20, "%d\n", (int)(to_scsi_device(dev)->supported_events >> SDEV_EVT_MEDIA_CHANGE & 1));
}
static DEVICE_ATTR(evt_media_change, 0444, sdev_show_evt_media_change, nullptr);
static ssize_t sdev_show_iocounterbits(device *, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "32\n");
}
static DEVICE_ATTR(modalias, 0444, sdev_show_modalias, nullptr);
static DEVICE_ATTR(device_blocked, 0444, sdev_show_device_blocked, nullptr);
static DEVICE_ATTR(iocounterbits, 0444, sdev_show_iocounterbits, nullptr);
static DEVICE_ATTR(vendor, 0444, sdev_show_vendor, nullptr);
static DEVICE_ATTR(model, 0444, sdev_show_model, nullptr);
static DEVICE_ATTR(rev, 0444, sdev_show_rev, nullptr);
// A state name ended by a line feed; the state machine decides the rest.
static ssize_t sdev_store_state(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_device(dev);
	for (const auto &st : sdev_states) {
		size_t len = strlen(st.name);
		// The line feed must follow the name at once. Without that test "created-blocked" would
		// match the earlier row "created" and set the wrong state. Testing count first keeps
		// buf[len] inside what was written.
		if (count > len && !strncmp(buf, st.name, len) && buf[len] == '\n') {
			// The host lock is held until the return, over the whole change of state. A change
			// that scsi_device_set_state refuses is reported as -EINVAL, whatever its own error
			// was.
			spin_guard_irqsave g(sdev->host->host_lock);
			if (scsi_device_set_state(sdev, st.value))
				return -EINVAL;
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}
static DEVICE_ATTR(state, 0644, sdev_show_state, sdev_store_state);
static DEVICE_ATTR(timeout, 0644, sdev_show_timeout, sdev_store_timeout);

namespace {
// Carries the unit from the write of "delete" to the worker; sdev_delete_fn owns it and frees it.
struct sdev_delete_work {
	work_item work;
	scsi_device *sdev;
};
}

// The attribute's own file goes with the device, so the removal runs later.
static void sdev_delete_fn(work_item *work)
{
	auto *w = container_of(work, sdev_delete_work, work);
	scsi_remove_device(w->sdev);
	// Drops the reference that sdev_store_delete took. It comes after the removal because it may
	// be the last one, and w->sdev must not be used afterwards.
	scsi_device_put(w->sdev);
	kfree(w);
}

static ssize_t sdev_store_delete(device *dev, device_attribute *, const char *, size_t count)
{
	scsi_device *sdev = to_scsi_device(dev);
	auto *w = (sdev_delete_work *)kzalloc(sizeof(sdev_delete_work), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	// The reference is taken before the work is queued, since the unit could otherwise be freed
	// before sdev_delete_fn runs. If none can be had the unit is already going, and the unused
	// work item is freed here.
	if (scsi_device_get(sdev)) {
		kfree(w);
		return -ENXIO;
	}
	w->sdev = sdev;
	INIT_WORK(&w->work, sdev_delete_fn);
	schedule_work(&w->work);
	return (ssize_t)count;
}
static DEVICE_ATTR(delete, 0200, nullptr, sdev_store_delete);

static ssize_t sdev_store_rescan(device *dev, device_attribute *, const char *, size_t count)
{
	scsi_rescan_device(dev);
	return (ssize_t)count;
}
static DEVICE_ATTR(rescan, 0200, nullptr, sdev_store_rescan);

// The null at the end stops add_attrs. queue_depth and queue_type are left out because
// scsi_sysfs_add_sdev chooses between their read-only and writable forms by what the host driver
// can do.
static const device_attribute *const sdev_attrs[] = {
	&dev_attr_delete,
	&dev_attr_rescan,
	&dev_attr_device_blocked, &dev_attr_type, &dev_attr_scsi_level, &dev_attr_vendor, &dev_attr_model,
	&dev_attr_rev, &dev_attr_state, &dev_attr_timeout, &dev_attr_iocounterbits, &dev_attr_iorequest_cnt,
	&dev_attr_iodone_cnt, &dev_attr_ioerr_cnt, &dev_attr_modalias, &dev_attr_evt_media_change, nullptr,
};

static ssize_t sdev_store_queue_depth(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_device(dev);
	const scsi_host_template *sht = sdev->host->hostt;
	if (!sht->change_queue_depth)
		return -EINVAL;
	int depth = (int)simple_strtoul(buf, nullptr, 0);
	// Text without a number parses as 0 and is refused here too, so the driver is not asked for a
	// depth below 1. Base 0 also takes hexadecimal: "0x20" asks for 32.
	if (depth < 1)
		return -EINVAL;
	int ret = sht->change_queue_depth(sdev, depth);
	return ret < 0 ? ret : (ssize_t)count;
}
// Writable only for hosts that can change a device's depth.
static device_attribute dev_attr_queue_depth_rw = __ATTR(queue_depth, 0644, sdev_show_queue_depth,
							 sdev_store_queue_depth);

// The host counterpart of SDEV_SHOW. The host comes from the driver data that scsi_sysfs_add_host
// sets, and the shost_attr_ prefix keeps these names apart from the unit's, as both have a
// "state".
#define SHOST_SHOW(field, fmt)                                                                  \
	static ssize_t shost_show_##field(device *dev, device_attribute *, char *buf)           \
	{                                                                                       \
		Scsi_Host *shost = (Scsi_Host *)dev_get_drvdata(dev);                           \
		return snprintf(buf, 20, fmt, shost->field);                                    \
	}                                                                                       \
	static device_attribute shost_attr_##field = __ATTR(field, 0444, shost_show_##field, nullptr)

SHOST_SHOW(unique_id, "%u\n");
// The busy count under the host lock that the completion path drops it with.
static ssize_t shost_show_host_busy(device *dev, device_attribute *, char *buf)
{
	auto *shost = (Scsi_Host *)dev_get_drvdata(dev);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	unsigned int busy = shost->host_busy;
	spin_unlock_irqrestore(shost->host_lock, flags);
	return snprintf(buf, 20, "%u\n", busy);
}
static device_attribute shost_attr_host_busy = __ATTR(host_busy, 0444, shost_show_host_busy, nullptr);
SHOST_SHOW(cmd_per_lun, "%d\n");
SHOST_SHOW(can_queue, "%d\n");
SHOST_SHOW(sg_tablesize, "%u\n");

static ssize_t shost_show_proc_name(device *dev, device_attribute *, char *buf)
{
	Scsi_Host *shost = (Scsi_Host *)dev_get_drvdata(dev);
	// A driver that gives no proc_name is shown under its template's name. These names come from
	// the driver, hence the larger limit of 64 bytes; longer ones are cut.
	const char *n = shost->hostt->proc_name ? shost->hostt->proc_name : shost->hostt->name;
	return snprintf(buf, 64, "%s\n", n ? n : "");
}
static device_attribute shost_attr_proc_name = __ATTR(proc_name, 0444, shost_show_proc_name, nullptr);

static ssize_t shost_show_unchecked_isa_dma(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%d\n", (int)((Scsi_Host *)dev_get_drvdata(dev))->hostt->unchecked_isa_dma);
}
static device_attribute shost_attr_unchecked_isa_dma =
	__ATTR(unchecked_isa_dma, 0444, shost_show_unchecked_isa_dma, nullptr);

static ssize_t show_shost_mode(unsigned int mode, char *buf)
{
	// Bit 0 is the initiator and bit 1 the target, with the comma just when both are set. Mode 3
	// gives "Initiator, Target" and a line feed, 19 bytes with the terminating zero, which is why
	// the limit is 24 here.
	return snprintf(buf, 24, "%s%s%s\n", mode & 1 ? "Initiator" : "", mode == 3 ? ", " : "",
			mode & 2 ? "Target" : "");
}
static ssize_t shost_show_supported_mode(device *dev, device_attribute *, char *buf)
{
	unsigned int mode = ((Scsi_Host *)dev_get_drvdata(dev))->hostt->supported_mode;
	// A template that leaves its mode at 0 is shown as an initiator. For the active mode, 0 reads
	// "unknown" instead.
	return show_shost_mode(mode ? mode : 1, buf);
}
static ssize_t shost_show_active_mode(device *dev, device_attribute *, char *buf)
{
	unsigned int mode = ((Scsi_Host *)dev_get_drvdata(dev))->active_mode;
	return mode ? show_shost_mode(mode, buf) : snprintf(buf, 20, "unknown\n");
}
// Modes are the driver's: shown, never set from here.
static ssize_t shost_store_mode(device *, device_attribute *, const char *, size_t) { return -EINVAL; }
static device_attribute shost_attr_supported_mode =
	__ATTR(supported_mode, 0644, shost_show_supported_mode, shost_store_mode);
static device_attribute shost_attr_active_mode = __ATTR(active_mode, 0644, shost_show_active_mode, shost_store_mode);
SHOST_SHOW(prot_capabilities, "%u\n");
static ssize_t shost_show_prot_guard_type(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%hd\n", (short)((Scsi_Host *)dev_get_drvdata(dev))->prot_guard_type);
}
static device_attribute shost_attr_prot_guard_type =
	__ATTR(prot_guard_type, 0444, shost_show_prot_guard_type, nullptr);

// "-" is every channel, id or lun; a number must be the whole word.
static int check_set(unsigned int *val, const char *src)
{
	if (!strcmp(src, "-")) {
		*val = SCAN_WILD_CARD;
		return 0;
	}
	char *last;
	unsigned long v = simple_strtoul(src, &last, 0);
	// Rejects trailing characters, a word with no digits and values above 32 bits. Base 0 takes
	// "10", "0x10" and octal "010", which are 10, 16 and 8.
	if (*last || last == src || v > 0xffffffffu)
		return -EINVAL;
	*val = (unsigned int)v;
	return 0;
}

static ssize_t shost_store_scan(device *dev, device_attribute *, const char *buf, size_t count)
{
	Scsi_Host *shost = (Scsi_Host *)dev_get_drvdata(dev);
	// Ten characters hold the largest number accepted, 4294967295 or 0xffffffff, and the eleventh
	// byte is the terminating zero. The fourth slot is there to notice surplus input, not to be
	// used.
	char w[4][11];
	int n = 0;
	const char *p = buf, *end = buf + count;
	// Up to four blank-separated items of at most ten characters.
	while (n < 4) {
		while (p < end && (*p == ' ' || *p == '\t' || *p == '\n'))
			p++;
		if (p == end || !*p)
			break;
		int len = 0;
		while (p < end && *p && *p != ' ' && *p != '\t' && *p != '\n') {
			if (len == 10)
				break;
			w[n][len++] = *p++;
		}
		w[n][len] = 0;
		n++;
		if (n == 4)
			break;
	}
	// Exactly channel, id and lun: "- - -" gives three items and scans everything, while "0 0 0 5"
	// gives four and is refused.
	if (n != 3)
		return -EINVAL;
	unsigned int channel, id, lun;
	if (check_set(&channel, w[0]) || check_set(&id, w[1]) || check_set(&lun, w[2]))
		return -EINVAL;
	// A transport with its own user_scan takes over the request; otherwise the general scan gets
	// the same three values. Either may receive SCAN_WILD_CARD in any of them.
	int err = shost->transportt && shost->transportt->user_scan
			  ? shost->transportt->user_scan(shost, channel, id, lun)
			  : scsi_scan_host_selected(shost, channel, id, lun, 1);
	return err ? err : (ssize_t)count;
}
static device_attribute shost_attr_scan = __ATTR(scan, 0200, nullptr, shost_store_scan);

static constexpr struct {
	scsi_host_state value;
	const char *name;
} shost_states[] = {
	{SHOST_CREATED, "created"},   {SHOST_RUNNING, "running"},
	{SHOST_CANCEL, "cancel"},     {SHOST_DEL, "deleted"},
	{SHOST_RECOVERY, "recovery"}, {SHOST_CANCEL_RECOVERY, "cancel/recovery"},
	{SHOST_DEL_RECOVERY, "deleted/recovery"},
};

extern "C" const char *scsi_host_state_name(scsi_host_state state)
{
	for (const auto &s : shost_states)
		if (s.value == state)
			return s.name;
	return nullptr;
}

static ssize_t shost_show_state(device *dev, device_attribute *, char *buf)
{
	const char *name = scsi_host_state_name(scsi_host_state_hint((Scsi_Host *)dev_get_drvdata(dev)));
	if (!name)
		return -EINVAL;
	return snprintf(buf, 20, "%s\n", name);
}

static ssize_t shost_store_state(device *dev, device_attribute *, const char *buf, size_t count)
{
	auto *shost = (Scsi_Host *)dev_get_drvdata(dev);
	for (const auto &s : shost_states) {
		size_t n = strlen(s.name);
		// The length must match exactly, so "cancel" and a line feed cannot be mistaken for
		// "cancel/recovery", and nothing may follow the line feed. The unit's version tolerates
		// extra bytes after it.
		if (count != n + 1 || strncmp(buf, s.name, n) || buf[n] != '\n')
			continue;
		unsigned long flags;
		// The change of state is made under the host lock, and the lock is dropped before the
		// result is turned into a return value.
		spin_lock_irqsave(shost->host_lock, flags);
		int err = scsi_host_set_state(shost, s.value);
		spin_unlock_irqrestore(shost->host_lock, flags);
		return err ? -EINVAL : (ssize_t)count;
	}
	return -EINVAL;
}
static device_attribute shost_attr_state = __ATTR(state, 0644, shost_show_state, shost_store_state);

static const device_attribute *const shost_attrs[] = {
	&shost_attr_unique_id, &shost_attr_host_busy, &shost_attr_cmd_per_lun, &shost_attr_can_queue,
	&shost_attr_sg_tablesize, &shost_attr_unchecked_isa_dma, &shost_attr_proc_name, &shost_attr_scan,
	&shost_attr_state, &shost_attr_supported_mode, &shost_attr_active_mode, &shost_attr_prot_capabilities,
	&shost_attr_prot_guard_type, nullptr,
};

static int add_attrs(device *dev, const device_attribute *const *attrs)
{
	// A null table counts as empty, so drivers may leave their own lists unset. The first failure
	// ends the walk and the files already made stay; scsi_sysfs_add_sdev clears them by deleting
	// the device.
	for (; attrs && *attrs; attrs++) {
		int err = device_create_file(dev, *attrs);
		if (err)
			return err;
	}
	return 0;
}

int scsi_sysfs_add_host(Scsi_Host *shost)
{
	device *d = &shost->shost_dev;
	device_initialize(d);
	d->parent = &shost->shost_gendev;
	d->class_ = &shost_class;
	int err = dev_set_name(d, "host%u", shost->host_no);
	if (err)
		return err;
	// Set before device_add and before the files exist, because their show and store functions
	// fetch the host from here.
	dev_set_drvdata(d, shost);
	err = device_add(d);
	if (err)
		return err;
	err = add_attrs(d, shost_attrs);
	if (!err)
		err = add_attrs(d, shost->hostt->shost_attrs);
	if (err)
		return err;
	// The transport classes attach to shost_gendev, the parent, and not to the class device added
	// above. They come last, once both sets of files are in place.
	transport_setup_device(&shost->shost_gendev);
	transport_add_device(&shost->shost_gendev);
	transport_configure_device(&shost->shost_gendev);
	return 0;
}

static void scsi_target_release(device *dev)
{
	// The parent pointer lives inside the memory being freed, so it is read first. The put matches
	// the get_device in scsi_alloc_target, which kept the parent alive as long as the target.
	device *parent = dev->parent;
	kfree(container_of(dev, scsi_target, dev));
	put_device(parent);
}
static void scsi_target_reap_work(work_item *work);

static scsi_target *__scsi_find_target(Scsi_Host *shost, unsigned int channel, unsigned int id)
{
	// The caller must hold the host lock, and must look at the state of what it gets: a target
	// marked STARGET_DEL is still on this list.
	scsi_target *t;
	list_for_each_entry(t, &shost->__targets, siblings)
		if (t->channel == channel && t->id == id)
			return t;
	return nullptr;
}

extern "C" scsi_target *scsi_alloc_target(device *parent, unsigned int channel, unsigned int id)
{
	Scsi_Host *shost = dev_to_shost(parent);
	// Allocated before the search because GFP_KERNEL may sleep, which is not allowed under the
	// host spinlock. If the target turns out to exist, this new one is thrown away.
	auto *t = (scsi_target *)kzalloc(sizeof(scsi_target), GFP_KERNEL);
	if (!t) {
		printk(KERN_ERR "%s: allocation failure\n", "scsi_alloc_target");
		return nullptr;
	}
	device_initialize(&t->dev);
	// The reference is given back by scsi_target_release, so from here on the target must be
	// dropped with put_device and not with kfree.
	t->dev.parent = get_device(parent);
	t->dev.release = scsi_target_release;
	t->dev.type = &scsi_target_type;
	t->channel = channel;
	t->id = id;
	t->state = STARGET_CREATED;
	t->scsi_level = 3;
	t->blocked_reset_value = 3;
	INIT_WORK(&t->reap_work, scsi_target_reap_work);
	if (dev_set_name(&t->dev, "target%u:%u:%u", shost->host_no, channel, id)) {
		put_device(&t->dev);
		return nullptr;
	}
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(shost->host_lock, flags);
		scsi_target *found = __scsi_find_target(shost, channel, id);
		// Search and insertion happen under one hold of the lock, so two scans of the same channel
		// and id cannot both add a target.
		if (!found) {
			scsi_target_reap_ref(shost, t) = 1;	/* the scan's */
			list_add_tail(scsi_target_siblings(shost, t), &shost->__targets);
			spin_unlock_irqrestore(shost->host_lock, flags);
			break;
		}
		if (found->state != STARGET_DEL) {
			// A live target is shared: the caller gets one more count, to be returned through
			// scsi_target_reap, and the unused new object is released.
			scsi_target_reap_ref(shost, found)++;
			spin_unlock_irqrestore(shost->host_lock, flags);
			put_device(&t->dev);
			return found;
		}
		// A target of that name is still on its way out.
		spin_unlock_irqrestore(shost->host_lock, flags);
		// Waits for queued reap work, which unlinks the old target, and then searches again. This
		// sleeps, so the lock is dropped first, and it must not be called from that same work
		// queue's items, which would wait for themselves.
		flush_scheduled_work();
	}
	transport_setup_device(&t->dev);
	if (shost->hostt->target_alloc) {
		int err = shost->hostt->target_alloc(t);
		if (err) {
			printk(KERN_ERR "%s %s: target allocation failed, error %d\n", dev_driver_string(&t->dev),
			       dev_name(&t->dev), err);
			unsigned long flags;
			spin_lock_irqsave(shost->host_lock, flags);
			// Unlinked before it is torn down, so that no later search can return it.
			// target_destroy is not called here, as target_alloc did not succeed.
			list_del(scsi_target_siblings(shost, t));
			spin_unlock_irqrestore(shost->host_lock, flags);
			transport_destroy_device(&t->dev);
			put_device(&t->dev);
			return nullptr;
		}
	}
	return t;
}

static void scsi_target_destroy(scsi_target *t)
{
	Scsi_Host *shost = dev_to_shost(t->dev.parent);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// Leaves the list first, which is what a scan waiting in scsi_alloc_target for this channel
	// and id needs to go on. The final put may free the target, so callers must not touch it
	// afterwards.
	list_del(scsi_target_siblings(shost, t));
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (shost->hostt->target_destroy)
		shost->hostt->target_destroy(t);
	transport_destroy_device(&t->dev);
	put_device(&t->dev);
}

static void scsi_target_reap_work(work_item *work)
{
	scsi_target *t = container_of(work, scsi_target, reap_work);
	transport_remove_device(&t->dev);
	// Undoes the device_add made in scsi_sysfs_add_sdev, so this path is for targets that got that
	// far; the rest of the teardown is shared with targets never added.
	device_del(&t->dev);
	scsi_target_destroy(t);
}

static bool scsi_target_has_devices(Scsi_Host *shost, scsi_target *t)
{
	scsi_device *sdev;
	// Walks the host's list of units, so the host lock must be held. Units are compared by target
	// pointer, and one being removed still counts until it leaves the list.
	list_for_each_entry(sdev, &shost->__devices, siblings)
		if (sdev->sdev_target == t)
			return true;
	return false;
}

extern "C" void scsi_target_reap(scsi_target *t)
{
	Scsi_Host *shost = dev_to_shost(t->dev.parent);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// The count is dropped even when the target stays. Reaching 0 is not enough while a unit on
	// the host's list still points at the target.
	if (--scsi_target_reap_ref(shost, t) > 0 || scsi_target_has_devices(shost, t)) {
		spin_unlock_irqrestore(shost->host_lock, flags);
		return;
	}
	// Past this point the target is torn down once and for all, so arriving here twice would
	// unlink and release it twice.
	BUG_ON(t->state == STARGET_DEL);
	scsi_target_state was = t->state;
	// Marked under the lock, so that scsi_alloc_target stops handing it out. The old state is kept
	// because it decides the path: a target still STARGET_CREATED was never added and can be
	// destroyed at once, while any other needs device_del and goes to the worker.
	t->state = STARGET_DEL;
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (was == STARGET_CREATED)
		scsi_target_destroy(t);
	else
		schedule_work(&t->reap_work);
}

// Both device objects of a new unit, and the unit on its host's list.
extern "C" void scsi_sysfs_device_initialize(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	device_initialize(&sdev->bus_device);
	sdev->bus_device.parent = &sdev->sdev_target->dev;
	sdev->bus_device.bus = &scsi_bus_type;
	sdev->bus_device.type = &scsi_dev_type;
	device_initialize(&sdev->class_device);
	sdev->class_device.parent = &sdev->bus_device;
	sdev->class_device.class_ = &sdev_class;
	// A starting value from the target, which scsi_alloc_target sets to 3.
	sdev->scsi_level = sdev->sdev_target->scsi_level;
	transport_setup_device(&sdev->sdev_gendev);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// Listed last, so that whoever walks the host's units finds the devices, parents and types
	// above already filled in.
	list_add_tail(&sdev->siblings, &shost->__devices);
	spin_unlock_irqrestore(shost->host_lock, flags);
}

int scsi_sysfs_add_sdev(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	mutex_lock(&scsi_sysfs_mutex);
	scsi_target *t = sdev->sdev_target;
	int err = 0;
	// The first unit of a target adds the target's device, and later units skip this. It has to
	// come before the unit's own device_add, as the target is the parent. STARGET_RUNNING also
	// tells scsi_target_reap that there is a device to delete.
	if (t->state == STARGET_CREATED) {
		err = device_add(&t->dev);
		if (err) {
			printk(KERN_ERR "%s %s: target device_add failed, error %d\n", dev_driver_string(&t->dev),
			       dev_name(&t->dev), err);
			goto out;
		}
		t->state = STARGET_RUNNING;
	}
	transport_configure_device(&t->dev);
	// Host 2, channel 0, id 5, lun 1 becomes "2:0:5:1". The class device below gets the same name.
	err = dev_set_name(&sdev->sdev_gendev, "%u:%u:%u:%u", shost->host_no, sdev->channel, sdev->id, sdev->lun);
	if (err)
		goto out;
	err = device_add(&sdev->sdev_gendev);
	if (err)
		goto out;
	err = dev_set_name(&sdev->sdev_dev, "%u:%u:%u:%u", shost->host_no, sdev->channel, sdev->id, sdev->lun);
	if (!err)
		err = device_add(&sdev->sdev_dev);
	if (err) {
		// The class device did not get in, so just its parent, added before it, is taken out
		// again.
		device_del(&sdev->sdev_gendev);
		goto fail;
	}
	err = add_attrs(&sdev->sdev_gendev, sdev_attrs);
	if (!err)
		err = device_create_file(&sdev->sdev_gendev, shost->hostt->change_queue_depth ? &dev_attr_queue_depth_rw
										 : &dev_attr_queue_depth);
	if (!err)
		err = device_create_file(&sdev->sdev_gendev, shost->hostt->change_queue_type ? &dev_attr_queue_type_rw
										 : &dev_attr_queue_type);
	if (!err)
		err = add_attrs(&sdev->sdev_gendev, shost->hostt->sdev_attrs);
	if (!err && sdev->request_queue) {
		// The device works without its version-4 node.
		int e = bsg_register_queue(sdev->request_queue, &sdev->sdev_gendev, nullptr, nullptr);
		if (e)
			printk(KERN_INFO "scsi %u:%u:%u:%u: Failed to register bsg queue, errno=%d\n", shost->host_no,
			       sdev->channel, sdev->id, sdev->lun, e);
	}
	if (err) {
		// Not visible, so its removal would undo nothing: undo it here,
		// before the scan frees the unit under its sysfs entries.
		device_del(&sdev->sdev_dev);
		device_del(&sdev->sdev_gendev);
		goto fail;
	}
	transport_add_device(&sdev->sdev_gendev);
	// Set once everything above has succeeded; scsi_sysfs_remove_sdev undoes nothing for a unit
	// without it.
	sdev->is_visible = 1;
	{
		scsi_interface *intf;
		// The mutex is still held, so the list cannot change during the walk. A callback that took
		// it again, as scsi_register_interface does, would deadlock. An interface that fails does
		// not stop the others or the unit.
		list_for_each_entry(intf, &scsi_interfaces, node)
			if (intf->add_dev)
				(void)intf->add_dev(sdev);
	}
out:
	mutex_unlock(&scsi_sysfs_mutex);
	return err;
fail:
	printk(KERN_INFO "scsi %u:%u:%u:%u: failed to add device: %d\n", shost->host_no, sdev->channel, sdev->id,
	       sdev->lun, err);
	goto out;
}

void scsi_sysfs_remove_sdev(scsi_device *sdev)
{
	mutex_lock(&scsi_sysfs_mutex);
	// Makes a second call, or a call for a unit that was never added, do nothing.
	if (sdev->is_visible) {
		scsi_interface *intf;
		// Interfaces are told first, while the unit's devices are still registered. The class
		// device then goes before the bus device, its parent.
		list_for_each_entry(intf, &scsi_interfaces, node)
			if (intf->remove_dev)
				intf->remove_dev(sdev);
		if (sdev->request_queue)
			bsg_unregister_queue(sdev->request_queue);
		device_del(&sdev->sdev_dev);
		transport_remove_device(&sdev->sdev_gendev);
		device_del(&sdev->sdev_gendev);
		sdev->is_visible = 0;
	}
	mutex_unlock(&scsi_sysfs_mutex);
}

// Every unit of the target goes; the lock is dropped for each removal,
// so the walk starts again from the head.
static void __scsi_remove_target(scsi_target *starget)
{
	Scsi_Host *shost = dev_to_shost(starget->dev.parent);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// Keeps the target from being reaped while its units go one by one; the scsi_target_reap at
	// the end returns this count.
	scsi_target_reap_ref(shost, starget)++;
	for (;;) {
		scsi_device *found = nullptr, *sdev;
		list_for_each_entry(sdev, &shost->__devices, siblings) {
			scsi_host_lock_held(sdev); // shost is its host
			// Units already cancelled or deleted are passed over. That is also what ends the loop:
			// a removed unit must be in one of those states, or off the list, by the next pass.
			if (sdev->channel == starget->channel && sdev->id == starget->id &&
			    sdev->sdev_state != SDEV_DEL && sdev->sdev_state != SDEV_CANCEL) {
				// Taken before the lock is dropped, so the unit cannot vanish between being found
				// and being removed.
				scsi_device_ref_locked(shost, sdev);
				found = sdev;
				break;
			}
		}
		spin_unlock_irqrestore(shost->host_lock, flags);
		if (!found)
			break;
		scsi_remove_device(found);
		scsi_device_put(found);
		spin_lock_irqsave(shost->host_lock, flags);
	}
	scsi_target_reap(starget);
}

static int __remove_child(device *dev, void *)
{
	// Children that are not targets are skipped, and the 0 returned keeps the walk going to the
	// next child.
	if (scsi_is_target_device(dev))
		__scsi_remove_target(container_of(dev, scsi_target, dev));
	return 0;
}

extern "C" void scsi_remove_target(device *dev)
{
	if (scsi_is_target_device(dev)) {
		__scsi_remove_target(container_of(dev, scsi_target, dev));
		return;
	}
	// Takes either a target or a device above targets. The extra reference keeps the latter alive
	// while its children are removed.
	device *held = get_device(dev);
	(void)device_for_each_child(held, nullptr, __remove_child);
	put_device(held);
}

extern "C" int scsi_register_driver(device_driver *drv)
{
	// The bus must be set first, because registering the driver may at once match it against the
	// units already present.
	drv->bus = &scsi_bus_type;
	return driver_register(drv);
}

extern "C" int scsi_register_interface(scsi_interface *intf)
{
	mutex_lock(&scsi_sysfs_mutex);
	// Listed before the walk below, so that units added later reach the interface through
	// scsi_sysfs_add_sdev.
	list_add_tail(&intf->node, &scsi_interfaces);
	mutex_unlock(&scsi_sysfs_mutex);
	// Devices found before the interface came get it now.
	scsi_for_each_device(intf, [](scsi_device *sdev, void *data) {
		auto *i = (scsi_interface *)data;
		// A unit not yet visible is left out here and gets its call when scsi_sysfs_add_sdev makes
		// it visible.
		if (sdev->is_visible && i->add_dev)
			(void)i->add_dev(sdev);
		return 0;
	});
	return 0;
}

extern "C" void scsi_unregister_interface(scsi_interface *intf)
{
	scsi_for_each_device(intf, [](scsi_device *sdev, void *data) {
		auto *i = (scsi_interface *)data;
		// The interface is asked to let go of the visible units before it is unlinked.
		if (sdev->is_visible && i->remove_dev)
			i->remove_dev(sdev);
		return 0;
	});
	mutex_lock(&scsi_sysfs_mutex);
	list_del_init(&intf->node);
	mutex_unlock(&scsi_sysfs_mutex);
}

namespace {
// Packs the caller's function and data into the one pointer that scsi_for_each_host passes on, as
// the lambda there captures nothing.
struct each_dev {
	void *data;
	int (*fn)(scsi_device *, void *);
};
}

extern "C" int scsi_for_each_device(void *data, int (*fn)(scsi_device *sdev, void *data))
{
	each_dev e = {data, fn};
	return scsi_for_each_host(&e, [](Scsi_Host *shost, void *p) {
		auto *e = (each_dev *)p;
		scsi_device *sdev;
		list_for_each_entry(sdev, &shost->__devices, siblings) {
			// The walk reads the unit's list link after fn returns, so fn must not free or unlink
			// the unit. A non-zero result ends the walk of this host and is passed up.
			int r = e->fn(sdev, e->data);
			if (r)
				return r;
		}
		return 0;
	});
}

extern "C" int scsi_sysfs_register(void)
{
	int err = bus_register(&scsi_bus_type);
	if (err)
		return err;
	err = class_register(&sdev_class);
	// Both or neither: a failing class takes the bus down again. The host class has its own pair
	// of functions below and is not part of this.
	if (err)
		bus_unregister(&scsi_bus_type);
	return err;
}

extern "C" void scsi_sysfs_unregister(void)
{
	// In the reverse order of scsi_sysfs_register.
	class_unregister(&sdev_class);
	bus_unregister(&scsi_bus_type);
}

int scsi_host_class_register(void)
{
	return class_register(&shost_class);
}

void scsi_host_class_unregister(void)
{
	class_unregister(&shost_class);
}
