// hiddev: usage-level nodes "usb/hiddev%d" for USB HID devices that are
// not plain keyboards, mice or joysticks. Reads return usage events; the
// ioctls walk the report tree, read and set values and move whole reports
// through the USB transport.
#include "vorix/hiddev.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/hid.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"
#include "vorix/wait.h"

// Carries decoded HID usages from the transport to open files, each with its own ring. The event
// hooks build a usage record and copy it into the interested readers' rings under list_lock, then
// wake the sleepers; read drains a ring under that reader's thread_lock. Open, release and
// disconnection share one hiddev per device, and its open_count and exist, settled under
// existancelock, decide who starts the transport, who stops it and who frees the record. Where
// locks nest, hiddev_table_mutex comes first, then existancelock, then list_lock.
#define HIDDEV_MINOR_BASE 96
#define HIDDEV_MINORS 16
// Must stay a power of two, because the ring indexes wrap with a mask: (2047 + 1) & 2047 is 0.
#define HIDDEV_BUFFER_SIZE 2048

namespace {

struct hiddev_list;

// Shared by the device and its open files. Whichever ends last frees it: a disconnection that
// finds no file open, or the last release after a disconnection.
struct hiddev {
	// Cleared once, under existancelock. Waiting readers and poll look at it without the lock;
	// requests that go to the transport test it with the lock held.
	int exist;
	// The step from 0 to 1 starts the transport; the step back to 0 stops it, unless disconnection
	// has done so already.
	int open_count __guarded_by(existancelock);
	struct mutex existancelock;	/* requests that reach the device vs. disconnection */
	wait_queue_head_t wait;
	hid_device *hdev;
	list_head readers __guarded_by(list_lock);
	spinlock_t list_lock;
};

// Per open file, allocated zeroed, so a new reader starts with head equal to tail, which means
// empty, and with no flags set.
struct hiddev_list {
	hiddev_usage_ref buffer[HIDDEV_BUFFER_SIZE];
	int head __guarded_by(hiddev->list_lock);	/* moved by the producer */
	int tail __guarded_by(thread_lock);	/* moved by the reader */
	// Chosen per file with HIDIOCSFLAG: HIDDEV_FLAG_UREF selects the record layout read returns,
	// HIDDEV_FLAG_REPORT adds whole-report markers.
	unsigned flags;
	fasync_struct *fasync;
	struct hiddev *hiddev;
	list_head node;
	// Serialises threads reading through the same file. The producer does not take it; it works
	// under list_lock.
	struct mutex thread_lock;
};

// Each side's look at the other's index: the producer moves head only past
// slots it has filled and the reader moves tail only past slots it has
// read, so a stale index makes the ring look emptier, no more.
static int hiddev_head_seen(const hiddev_list *list) __no_lock_analysis { return READ_ONCE(list->head); }
static int hiddev_tail_seen(const hiddev_list *list) __no_lock_analysis { return READ_ONCE(list->tail); }

// A reader on hd's list names hd, whose list_lock the caller holds.
static void hiddev_reader_locked(const hiddev_list *list)
	__asserts_held(list->hiddev->list_lock) { (void)list; }

// Open and disconnection meet here: an entry is freed only after it is
// taken out of the table.
hiddev *hiddev_table[HIDDEV_MINORS];	/* under hiddev_table_mutex */
DEFINE_MUTEX(hiddev_table_mutex);

// Input applications are served by the input layer; hiddev takes the rest.
bool is_input_application(unsigned usage)
{
	// A usage such as 0x00010006 lies in the range and gives true, while 0x00010009 gives false
	// and so earns the device a node in hiddev_connect.
	return (usage >= 0x00010000 && usage <= 0x00010008) || usage == 0x00010080 || usage == 0x000c0001 ||
	       usage == 0x000d0002;
}

// Finds a report by type and id, or steps along report_list, and writes the plain id back so that
// the caller can add HID_REPORT_ID_NEXT and go on. With reports listed as 1, 3, 5, FIRST gives 1,
// NEXT with 1 gives 3, and NEXT with 5 gives null, which ends the walk.
hid_report *hiddev_lookup_report(hid_device *hdev, hiddev_report_info *rinfo)
{
	unsigned flags = rinfo->report_id & ~HID_REPORT_ID_MASK;
	unsigned rid = rinfo->report_id & HID_REPORT_ID_MASK;
	// The type comes from user space and becomes an array index below, so its range is tested
	// first.
	if (rinfo->report_type < HID_REPORT_TYPE_MIN || rinfo->report_type > HID_REPORT_TYPE_MAX)
		return nullptr;
	hid_report_set *set = &hdev->report_sets[rinfo->report_type - HID_REPORT_TYPE_MIN];
	switch (flags) {
	case 0:
		break;
	case HID_REPORT_ID_FIRST:
		if (list_empty(&set->report_list))
			return nullptr;
		rid = list_first_entry(&set->report_list, hid_report, list)->id;
		break;
	case HID_REPORT_ID_NEXT: {
		hid_report *report = set->by_id[rid];
		// The last report's next pointer leads to the list head, which is not a report, so the
		// walk has to stop before list_entry is applied to it.
		if (!report || report->list.next == &set->report_list)
			return nullptr;
		rid = list_entry(report->list.next, hid_report, list)->id;
		break;
	}
	default:
		return nullptr;
	}
	rinfo->report_id = rid;
	return set->by_id[rid & 0xff];
}

// Searches the reports of one type for a usage, filling in where it is.
hid_field *hiddev_lookup_usage(hid_device *hdev, hiddev_usage_ref *uref)
{
	if (uref->report_type < HID_REPORT_TYPE_MIN || uref->report_type > HID_REPORT_TYPE_MAX)
		return nullptr;
	hid_report *report;
	// The first match in list, field and usage order wins; a later duplicate of the same usage can
	// be reached only by giving its position.
	list_for_each_entry(report, &hdev->report_sets[uref->report_type - HID_REPORT_TYPE_MIN].report_list, list) {
		for (unsigned i = 0; i < report->field_count; i++) {
			hid_field *field = report->fields[i];
			for (unsigned j = 0; j < field->usage_count; j++)
				if (field->usages[j].hid_code == uref->usage_code) {
					// The position is stored in the caller's record, which then reads as if it had
					// been given explicitly. Without a match the record stays as it was.
					uref->report_id = report->id;
					uref->field_index = i;
					uref->usage_index = j;
					return field;
				}
		}
	}
	return nullptr;
}

// The producer half of the ring: copies one record to each reader that wants it.
void hiddev_send_event(hid_device *hdev, const hiddev_usage_ref *uref)
{
	hiddev *hd = (hiddev *)hdev->hiddev;
	// Reports can still arrive between disconnection and the transport's stop.
	if (!hd)
		return;
	unsigned long flags;
	// Interrupts go off because completions take this lock too, and could otherwise spin on a lock
	// their own CPU holds in open or release.
	spin_lock_irqsave(&hd->list_lock, flags);
	hiddev_list *list;
	list_for_each_entry(list, &hd->readers, node) {
		hiddev_reader_locked(list);
		// HID_FIELD_INDEX_NONE marks a whole report rather than a usage; it takes a slot only in
		// the rings of readers that asked for reports.
		if (uref->field_index != HID_FIELD_INDEX_NONE || (list->flags & HIDDEV_FLAG_REPORT)) {
			// The slot is filled before head moves, since a reader compares head without list_lock
			// and may copy the slot as soon as head has passed it.
			list->buffer[list->head] = *uref;
			list->head = (list->head + 1) & (HIDDEV_BUFFER_SIZE - 1);
			kill_fasync(&list->fasync, SIGIO, POLL_IN);
		}
	}
	spin_unlock_irqrestore(&hd->list_lock, flags);
	// Every sleeper on the device wakes and tests its own ring; one that was sent nothing goes
	// back to sleep.
	wake_up_interruptible(&hd->wait);
}

// Translates the transport's report type numbers into the ones the ioctl interface uses; an
// unknown type becomes 0.
unsigned report_type_of(unsigned type)
{
	switch (type) {
	case HID_INPUT_REPORT: return HID_REPORT_TYPE_INPUT;
	case HID_OUTPUT_REPORT: return HID_REPORT_TYPE_OUTPUT;
	case HID_FEATURE_REPORT: return HID_REPORT_TYPE_FEATURE;
	default: return 0;
	}
}

} // namespace

extern "C" {

// Completion context, for reports from the interrupt pipe.
void hiddev_hid_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	// The usage points into field->usages, so the pointer difference is its index: &usages[3]
	// gives 3.
	hiddev_usage_ref uref = {report_type_of(field->report_type), field->report->id, field->index,
				 (unsigned)(usage - field->usages), usage->hid_code, value};
	hiddev_send_event(hdev, &uref);
}

void hiddev_report_event(hid_device *hdev, hid_report *report)
{
	// Carries no usage or value, only which report arrived; hiddev_send_event filters on the field
	// index set here.
	hiddev_usage_ref uref = {report_type_of(report->type), report->id, HID_FIELD_INDEX_NONE, 0, 0, 0};
	hiddev_send_event(hdev, &uref);
}

// A positive result from fasync_helper is still success, so only negative values are passed on.
static int hiddev_fasync(int fd, file *file, int on)
{
	hiddev_list *list = (hiddev_list *)file->private_data;
	int ret = fasync_helper(fd, file, on, &list->fasync);
	return ret < 0 ? ret : 0;
}

static int hiddev_release(inode *, file *file)
{
	hiddev_list *list = (hiddev_list *)file->private_data;
	hiddev *hd = list->hiddev;
	unsigned long flags;
	spin_lock_irqsave(&hd->list_lock, flags);
	// Leaving the list first stops the producer from writing to this ring, which is what allows
	// the list to be freed at the end.
	list_del(&list->node);
	spin_unlock_irqrestore(&hd->list_lock, flags);
	mutex_lock(&hd->existancelock);
	bool free_dev = false;
	if (!--hd->open_count) {
		// After a disconnection the transport has already been closed there, so hdev is left alone
		// and only the record remains to be freed.
		if (hd->exist) {
			usbhid_close(hd->hdev);
			usbhid_put_power(hd->hdev);
		} else {
			// Only noted here: the mutex being held lives inside hd, so the memory goes after the
			// unlock.
			free_dev = true;
		}
	}
	mutex_unlock(&hd->existancelock);
	if (free_dev)
		kfree(hd);
	kfree(list);
	return 0;
}

static int hiddev_open(inode *inode, file *file)
{
	// The subtraction is signed so that a minor below the base turns negative and is refused: 90
	// gives -6.
	int i = (int)iminor(inode) - HIDDEV_MINOR_BASE;
	if (i < 0 || i >= HIDDEV_MINORS)
		return -ENODEV;
	hiddev_list *list = (hiddev_list *)kzalloc(sizeof(*list), GFP_KERNEL);
	if (!list)
		return -ENOMEM;
	mutex_init(&list->thread_lock);
	mutex_lock(&hiddev_table_mutex);
	hiddev *hd = hiddev_table[i];
	if (!hd) {
		mutex_unlock(&hiddev_table_mutex);
		kfree(list);
		return -ENODEV;
	}
	list->hiddev = hd;
	file->private_data = list;
	// Taken before the table mutex is let go, in the same order as hiddev_disconnect. With a gap
	// between the two, hd could be freed after the lookup and before the lock.
	mutex_lock(&hd->existancelock);
	mutex_unlock(&hiddev_table_mutex);
	int ret = 0;
	if (!hd->exist) {
		ret = -ENODEV;
	} else if (!hd->open_count++ && (usbhid_get_power(hd->hdev) || usbhid_open(hd->hdev))) {
		// The count went up before the start was tried; taking it back makes the next open a first
		// open again, which retries the start.
		hd->open_count--;
		ret = -EIO;
	}
	if (!ret) {
		unsigned long flags;
		spin_lock_irqsave(&hd->list_lock, flags);
		// The reader joins only after everything that can fail, so an error path can free it
		// without unlinking it.
		list_add_tail(&list->node, &hd->readers);
		spin_unlock_irqrestore(&hd->list_lock, flags);
	}
	mutex_unlock(&hd->existancelock);
	if (ret)
		kfree(list);
	return ret;
}

// Nothing is accepted here; values are set with HIDIOCSUSAGE or HIDIOCSUSAGES and sent with
// HIDIOCSREPORT.
static ssize_t hiddev_write(file *, const char *, size_t, loff_t *) { return -EINVAL; }

// The consumer half of the ring. It blocks until at least one record has been copied, then returns
// as many whole records as are waiting and fit; with 8-byte records a count of 20 gives at most 2.
static ssize_t hiddev_read(file *file, char *buffer, size_t count, loff_t *)
{
	hiddev_list *list = (hiddev_list *)file->private_data;
	hiddev *hd = list->hiddev;
	size_t event_size = (list->flags & HIDDEV_FLAG_UREF) ? sizeof(hiddev_usage_ref) : sizeof(hiddev_event);
	// Room for less than one record has to return at once, because the loop below could never make
	// done move.
	if (count < event_size)
		return 0;
	if (mutex_lock_interruptible(&list->thread_lock))
		return -ERESTARTSYS;
	size_t done = 0;
	// Goes round again when all that was taken were report markers the reader does not want, for
	// instance ones queued before it changed its flags; returning 0 would look like end of file.
	while (done == 0) {
		while (hiddev_head_seen(list) == list->tail) {
			if (file_flags_hint(file) & O_NONBLOCK) {
				mutex_unlock(&list->thread_lock);
				return -EAGAIN;
			}
			if (signal_pending(current)) {
				mutex_unlock(&list->thread_lock);
				return -ERESTARTSYS;
			}
			if (!hd->exist) {
				mutex_unlock(&list->thread_lock);
				return -EIO;
			}
			// The lock is dropped for the sleep so that another thread using the file is not held
			// up. That thread may take the events first, hence the fresh test after relocking; the
			// loop also checks for signals itself, so the wait's result is not needed.
			mutex_unlock(&list->thread_lock);
			(void)wait_event_interruptible(hd->wait, hiddev_head_seen(list) != hiddev_tail_seen(list) || !hd->exist ||
									signal_pending(current));
			if (mutex_lock_interruptible(&list->thread_lock))
				return -EINTR;
		}
		while (hiddev_head_seen(list) != list->tail && done + event_size <= count) {
			const hiddev_usage_ref *uref = &list->buffer[list->tail];
			// A plain hiddev_event has no room for a report marker, so markers are passed over and
			// tail still moves.
			if (!(list->flags & HIDDEV_FLAG_UREF)) {
				if (uref->field_index != HID_FIELD_INDEX_NONE) {
					hiddev_event event = {uref->usage_code, uref->value};
					if (copy_to_user(buffer + done, &event, sizeof(event))) {
						mutex_unlock(&list->thread_lock);
						return -EFAULT;
					}
					done += sizeof(event);
				}
			} else if (uref->field_index != HID_FIELD_INDEX_NONE || (list->flags & HIDDEV_FLAG_REPORT)) {
				if (copy_to_user(buffer + done, uref, sizeof(*uref))) {
					mutex_unlock(&list->thread_lock);
					return -EFAULT;
				}
				done += sizeof(*uref);
			}
			// Moves only after a successful copy, so a record that hit a bad address is still
			// there for the next read.
			list->tail = (list->tail + 1) & (HIDDEV_BUFFER_SIZE - 1);
		}
	}
	mutex_unlock(&list->thread_lock);
	return (ssize_t)done;
}

static unsigned int hiddev_poll(file *file, poll_table *wait)
{
	hiddev_list *list = (hiddev_list *)file->private_data;
	// Joining the wait queue before testing the ring means an event that arrives in between still
	// wakes the poller.
	poll_wait(file, &list->hiddev->wait, wait);
	if (hiddev_head_seen(list) != hiddev_tail_seen(list))
		return POLLIN | POLLRDNORM;
	// Reached only with an empty ring: queued events are announced ahead of the disconnection.
	if (!list->hiddev->exist)
		return POLLERR | POLLHUP;
	return 0;
}

// The usage requests, under existancelock with the device present.
static long hiddev_ioctl_usage(hiddev *hd, unsigned cmd, void *user_arg)
{
	hid_device *hdev = hd->hdev;
	// One heap block serves single and multi requests, as the value array would weigh on the small
	// kernel stack.
	hiddev_usage_ref_multi *uref_multi = (hiddev_usage_ref_multi *)kmalloc(sizeof(*uref_multi), GFP_KERNEL);
	if (!uref_multi)
		return -ENOMEM;
	lock_kernel();
	hiddev_usage_ref *uref = &uref_multi->uref;
	bool multi = cmd == HIDIOCGUSAGES || cmd == HIDIOCSUSAGES;
	long ret = -EINVAL;
	hid_field *field = nullptr;
	// A single request fills just the leading uref, and just that part is copied back, so the
	// unfilled remainder never reaches user space.
	if (copy_from_user(uref_multi, user_arg, multi ? sizeof(*uref_multi) : sizeof(*uref))) {
		ret = -EFAULT;
		goto out;
	}
	// Turns a position into a usage code, so it needs neither the search by code nor the value
	// bounds below.
	if (cmd == HIDIOCGUCODE) {
		hiddev_report_info rinfo = {uref->report_type, uref->report_id, 0};
		hid_report *report = hiddev_lookup_report(hdev, &rinfo);
		if (!report || uref->field_index >= report->field_count)
			goto out;
		field = report->fields[uref->field_index];
		if (uref->usage_index >= field->usage_count)
			goto out;
		uref->usage_code = field->usages[uref->usage_index].hid_code;
		ret = copy_to_user(user_arg, uref, sizeof(*uref)) ? -EFAULT : 0;
		goto out;
	}
	// For input reports only the two value reads go through; everything else past this point is
	// refused.
	if (uref->report_type == HID_REPORT_TYPE_INPUT && cmd != HIDIOCGUSAGE && cmd != HIDIOCGUSAGES)
		goto out;
	// With an unknown id the usage code is searched for and the position filled in; otherwise the
	// caller's own position is used.
	if (uref->report_id == HID_REPORT_ID_UNKNOWN) {
		field = hiddev_lookup_usage(hdev, uref);
		if (!field)
			goto out;
	} else {
		hiddev_report_info rinfo = {uref->report_type, uref->report_id, 0};
		hid_report *report = hiddev_lookup_report(hdev, &rinfo);
		if (!report || uref->field_index >= report->field_count)
			goto out;
		field = report->fields[uref->field_index];
	}
	// The two arrays have different lengths: usages has usage_count entries, values has
	// report_count. With 1 usage and a report_count of 8, index 5 is good for a value but not for
	// a collection index.
	if (cmd == HIDIOCGCOLLECTIONINDEX) {
		if (uref->usage_index >= field->usage_count)
			goto out;
	} else if (uref->usage_index >= field->report_count) {
		goto out;
	}
	// The start is already known to be inside the field, and num_values is capped before it is
	// added. With a report_count of 8 and a start of 5, 3 values pass and 4 are refused.
	if (multi && (uref_multi->num_values > HID_MAX_MULTI_USAGES ||
		      uref->usage_index + uref_multi->num_values > field->report_count))
		goto out;
	switch (cmd) {
	case HIDIOCGUSAGE:
		uref->value = field->values[uref->usage_index];
		ret = copy_to_user(user_arg, uref, sizeof(*uref)) ? -EFAULT : 0;
		break;
	case HIDIOCSUSAGE:
		// Changes only the value held in memory; HIDIOCSREPORT is what submits the report to the
		// device.
		field->values[uref->usage_index] = uref->value;
		ret = 0;
		break;
	case HIDIOCGCOLLECTIONINDEX:
		ret = field->usages[uref->usage_index].collection_index;
		break;
	case HIDIOCGUSAGES:
		for (unsigned i = 0; i < uref_multi->num_values; i++)
			uref_multi->values[i] = field->values[uref->usage_index + i];
		// The whole block was read in, so entries past num_values go back just as the caller
		// passed them.
		ret = copy_to_user(user_arg, uref_multi, sizeof(*uref_multi)) ? -EFAULT : 0;
		break;
	case HIDIOCSUSAGES:
		for (unsigned i = 0; i < uref_multi->num_values; i++)
			field->values[uref->usage_index + i] = uref_multi->values[i];
		ret = 0;
		break;
	}
out:
	unlock_kernel();
	kfree(uref_multi);
	return ret;
}

static long hiddev_ioctl_string(hiddev *hd, void *user_arg)
{
	// The argument is an int index followed directly by the space for the text; the index itself
	// is not overwritten.
	int idx;
	if (get_user(idx, (int *)user_arg))
		return -EFAULT;
	char *buf = (char *)kmalloc(HID_STRING_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	usb_device *udev = interface_to_usbdev(to_usb_interface(hd->hdev->dev.parent));
	// One byte is held back for the terminator written below.
	int len = usb_string(udev, idx, buf, HID_STRING_SIZE - 1);
	if (len < 0) {
		kfree(buf);
		return -EINVAL;
	}
	buf[len] = 0;
	// The terminator is copied but not counted: "abc" copies 4 bytes and returns 3.
	long ret = copy_to_user((char *)user_arg + sizeof(int), buf, (size_t)len + 1) ? -EFAULT : len;
	kfree(buf);
	return ret;
}

static long hiddev_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	hiddev_list *list = (hiddev_list *)file->private_data;
	hiddev *hd = list->hiddev;
	void *user_arg = (void *)arg;
	// An early refusal only. The device may go right after it, so requests that use the transport
	// repeat the test under existancelock.
	if (!hd->exist)
		return -EIO;
	hid_device *hdev = hd->hdev;

	switch (cmd) {
	case HIDIOCGVERSION:
		return put_user(0x010004, (int *)user_arg) ? -EFAULT : 0;
	case HIDIOCAPPLICATION: {
		// Here arg is the application's number itself, not a pointer.
		if (arg >= hdev->application_count)
			return -EINVAL;
		unsigned n = 0;
		// n advances only on application collections, because the type is tested first. With types
		// application, physical, application, an arg of 1 returns the third entry's usage.
		for (unsigned i = 0; i < hdev->collection_count; i++)
			if (hdev->collection[i].type == HID_COLLECTION_APPLICATION && n++ == arg)
				return hdev->collection[i].usage;
		return -EINVAL;
	}
	case HIDIOCGDEVINFO: {
		usb_interface *intf = to_usb_interface(hdev->dev.parent);
		usb_device *udev = interface_to_usbdev(intf);
		hiddev_devinfo dinfo = {BUS_USB,
					(unsigned)udev->bus->busnum,
					(unsigned)udev->devnum,
					(unsigned)intf->cur_altsetting->desc.bInterfaceNumber,
					(short)udev->descriptor.idVendor,
					(short)udev->descriptor.idProduct,
					(short)udev->descriptor.bcdDevice,
					hdev->application_count};
		return copy_to_user(user_arg, &dinfo, sizeof(dinfo)) ? -EFAULT : 0;
	}
	case HIDIOCGFLAG:
		return put_user((int)list->flags, (int *)user_arg) ? -EFAULT : 0;
	case HIDIOCSFLAG: {
		int newflags;
		if (get_user(newflags, (int *)user_arg))
			return -EFAULT;
		// Unknown bits are refused, and so are report markers without the usage-reference layout,
		// since plain events cannot express them.
		if ((newflags & ~HIDDEV_FLAGS) || ((newflags & HIDDEV_FLAG_REPORT) && !(newflags & HIDDEV_FLAG_UREF)))
			return -EINVAL;
		list->flags = (unsigned)newflags;
		return 0;
	}
	case HIDIOCGSTRING:
	case HIDIOCINITREPORT: {
		mutex_lock(&hd->existancelock);
		long ret = -ENODEV;
		if (hd->exist) {
			if (cmd == HIDIOCGSTRING) {
				ret = hiddev_ioctl_string(hd, user_arg);
			} else {
				usbhid_init_reports(hdev);
				ret = 0;
			}
		}
		mutex_unlock(&hd->existancelock);
		return ret;
	}
	case HIDIOCGREPORT:
	case HIDIOCSREPORT: {
		hiddev_report_info rinfo;
		if (copy_from_user(&rinfo, user_arg, sizeof(rinfo)))
			return -EFAULT;
		// Output reports cannot be fetched from the device, and input reports cannot be sent to
		// it.
		if (cmd == HIDIOCGREPORT ? rinfo.report_type == HID_REPORT_TYPE_OUTPUT
					 : rinfo.report_type == HID_REPORT_TYPE_INPUT)
			return -EINVAL;
		hid_report *report = hiddev_lookup_report(hdev, &rinfo);
		if (!report)
			return -EINVAL;
		mutex_lock(&hd->existancelock);
		if (hd->exist) {
			// Submits, then waits for the transport's I/O with existancelock held, so a
			// disconnection cannot run in the middle. Fetched values are picked up afterwards with
			// HIDIOCGUSAGE.
			usbhid_submit_report(hdev, report, cmd == HIDIOCGREPORT ? USB_DIR_IN : USB_DIR_OUT);
			(void)usbhid_wait_io(hdev);
		}
		mutex_unlock(&hd->existancelock);
		return 0;
	}
	case HIDIOCGREPORTINFO: {
		hiddev_report_info rinfo;
		if (copy_from_user(&rinfo, user_arg, sizeof(rinfo)))
			return -EFAULT;
		// A FIRST or NEXT id is replaced by the id found, and it goes back with the field count,
		// so a caller can walk the reports.
		hid_report *report = hiddev_lookup_report(hdev, &rinfo);
		if (!report)
			return -EINVAL;
		rinfo.num_fields = report->field_count;
		return copy_to_user(user_arg, &rinfo, sizeof(rinfo)) ? -EFAULT : 0;
	}
	case HIDIOCGFIELDINFO: {
		hiddev_field_info finfo;
		if (copy_from_user(&finfo, user_arg, sizeof(finfo)))
			return -EFAULT;
		hiddev_report_info rinfo = {finfo.report_type, finfo.report_id, 0};
		hid_report *report = hiddev_lookup_report(hdev, &rinfo);
		if (!report || finfo.field_index >= report->field_count)
			return -EINVAL;
		hid_field *field = report->fields[finfo.field_index];
		// Type and id come from rinfo, where the lookup has resolved them. The third value is the
		// last valid value index: a report_count of 8 gives 7.
		finfo = {rinfo.report_type,
			 rinfo.report_id,
			 field->report_count - 1,
			 field->usage_count,
			 field->flags,
			 field->physical,
			 field->logical,
			 field->application,
			 field->logical_minimum,
			 field->logical_maximum,
			 field->physical_minimum,
			 field->physical_maximum,
			 field->unit_exponent,
			 field->unit};
		return copy_to_user(user_arg, &finfo, sizeof(finfo)) ? -EFAULT : 0;
	}
	case HIDIOCGCOLLECTIONINFO: {
		hiddev_collection_info cinfo;
		if (copy_from_user(&cinfo, user_arg, sizeof(cinfo)))
			return -EFAULT;
		if (cinfo.index >= hdev->collection_count)
			return -EINVAL;
		cinfo.type = hdev->collection[cinfo.index].type;
		cinfo.usage = hdev->collection[cinfo.index].usage;
		cinfo.level = hdev->collection[cinfo.index].level;
		return copy_to_user(user_arg, &cinfo, sizeof(cinfo)) ? -EFAULT : 0;
	}
	case HIDIOCGUCODE:
	case HIDIOCGUSAGE:
	case HIDIOCSUSAGE:
	case HIDIOCGUSAGES:
	case HIDIOCSUSAGES:
	case HIDIOCGCOLLECTIONINDEX: {
		// Held over both the test and the request, because hiddev_ioctl_usage relies on the device
		// staying present.
		mutex_lock(&hd->existancelock);
		long ret = hd->exist ? hiddev_ioctl_usage(hd, cmd, user_arg) : -ENODEV;
		mutex_unlock(&hd->existancelock);
		return ret;
	}
	}
	// The string requests carry the caller's buffer size in the command, so they cannot be switch
	// cases and are taken apart here: 0x80104806 has direction 2, size 16, type 0x48 ('H') and
	// number 0x06.
	if (((cmd >> 8) & 0xff) != 'H' || (cmd >> 30) != HID_IOC_READ)
		return -EINVAL;
	unsigned size = (cmd >> 16) & 0x3fff;
	const char *text = nullptr;
	if ((cmd & 0xff) == 0x06)
		text = hdev->name;
	else if ((cmd & 0xff) == 0x12)
		text = hdev->phys;
	else
		return -EINVAL;
	// The length includes the terminator, but a short buffer cuts it off: "pad" with a size of 2
	// copies "pa" and returns 2.
	size_t len = strlen(text) + 1;
	if (len > size)
		len = size;
	return copy_to_user(user_arg, text, len) ? -EFAULT : (long)len;
}

static const file_operations hiddev_fops = {
	.owner = nullptr,
	.read = hiddev_read,
	.write = hiddev_write,
	.poll = hiddev_poll,
	.unlocked_ioctl = hiddev_ioctl,
	.compat_ioctl = hiddev_ioctl,
	.open = hiddev_open,
	.release = hiddev_release,
	.fasync = hiddev_fasync,
};

// Puts the node in the usb directory: a device named hiddev3 becomes "usb/hiddev3", in a newly
// allocated string.
static char *hiddev_devnode(device *dev, umode_t *)
{
	return kasprintf(GFP_KERNEL, "usb/%s", dev_name(dev));
}

static const usb_class_driver hiddev_class = {
	.name = "hiddev%d",
	.devnode = hiddev_devnode,
	.fops = &hiddev_fops,
	.minor_base = HIDDEV_MINOR_BASE,
};

// 0 when the device got a node, -1 otherwise.
int hiddev_connect(hid_device *hdev, unsigned force)
{
	usb_interface *intf = to_usb_interface(hdev->dev.parent);
	// Without force, at least one application collection must fall outside the input layer's set;
	// a device with no application collections at all is refused too.
	if (!force) {
		unsigned i;
		for (i = 0; i < hdev->collection_count; i++)
			if (hdev->collection[i].type == HID_COLLECTION_APPLICATION &&
			    !is_input_application(hdev->collection[i].usage))
				break;
		if (i == hdev->collection_count)
			return -1;
	}
	hiddev *hd = (hiddev *)kzalloc(sizeof(*hd), GFP_KERNEL);
	if (!hd)
		return -1;
	init_waitqueue_head(&hd->wait);
	INIT_LIST_HEAD(&hd->readers);
	spin_lock_init(&hd->list_lock);
	mutex_init(&hd->existancelock);
	// The record is complete before registration, since the node can be opened from then on. Until
	// the table entry below is set, such an open gets -ENODEV.
	hdev->hiddev = hd;
	hd->hdev = hdev;
	hd->exist = 1;
	lock_kernel();
	int retval = usb_register_dev(intf, &hiddev_class);
	// The table covers minors 96 to 111 only; 112 would index slot 16, past its end, so the node
	// is given back.
	if (!retval && (intf->minor < HIDDEV_MINOR_BASE || intf->minor >= HIDDEV_MINOR_BASE + HIDDEV_MINORS)) {
		usb_deregister_dev(intf, &hiddev_class);
		retval = -EXFULL;
	}
	if (retval) {
		unlock_kernel();
		printk(KERN_ERR "%s: Not able to get a minor for this device.\n", "drivers/hid/usbhid/hiddev");
		// Cleared before the free so that hiddev_send_event does not follow a stale pointer.
		hdev->hiddev = nullptr;
		kfree(hd);
		return -1;
	}
	hdev->hiddev_minor = intf->minor;
	mutex_lock(&hiddev_table_mutex);
	hiddev_table[intf->minor - HIDDEV_MINOR_BASE] = hd;
	mutex_unlock(&hiddev_table_mutex);
	unlock_kernel();
	return 0;
}

void hiddev_disconnect(hid_device *hdev)
{
	hiddev *hd = (hiddev *)hdev->hiddev;
	usb_interface *intf = to_usb_interface(hdev->dev.parent);
	// Cuts off the producer first: later events find no hiddev and are dropped.
	hdev->hiddev = nullptr;
	mutex_lock(&hiddev_table_mutex);
	hiddev_table[hdev->hiddev_minor - HIDDEV_MINOR_BASE] = nullptr;
	// Overlaps with the table mutex as in hiddev_open, so an open either finished with this record
	// before or finds the slot empty.
	mutex_lock(&hd->existancelock);
	mutex_unlock(&hiddev_table_mutex);
	hd->exist = 0;
	usb_deregister_dev(intf, &hiddev_class);
	// Copied while the lock is held: once it is released, the last hiddev_release may free hd, and
	// its count can no longer be read.
	bool open = hd->open_count;
	if (open) {
		usbhid_close(hdev);
		// Blocked readers wake, see exist cleared and return -EIO, which lets their files be
		// closed.
		wake_up_interruptible(&hd->wait);
	}
	mutex_unlock(&hd->existancelock);
	if (!open)
		kfree(hd);
}

// The "hiddev" USB driver binds nothing: it only names the nodes' owner.
static int hiddev_usbd_probe(usb_interface *, const usb_device_id *) { return -ENODEV; }

static usb_driver hiddev_driver = {
	.name = "hiddev",
	.probe = hiddev_usbd_probe,
	.driver = {},
};

int hiddev_init(void)
{
	return usb_register(&hiddev_driver);
}

void hiddev_exit(void)
{
	usb_deregister(&hiddev_driver);
}

} // extern "C"
