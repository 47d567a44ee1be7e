// The SCSI host template of a mass-storage interface: one command at a
// time, handed to the control thread; aborts and resets; what each SCSI
// device found behind the interface is told about the bridge.
#include "drivers/usb/storage/usb.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"
#include <stdarg.h>

#ifndef TYPE_TAPE
// Exposes a USB mass-storage interface to the SCSI layer as a host that takes one command at a
// time. queuecommand parks a command in us->srb and wakes the control thread, and command_abort
// compares against that same pointer under the host lock. Before a device carries commands,
// slave_alloc and slave_configure adjust it from the interface's quirk flags, and slave_configure
// can itself add flags. The reset handlers turn negative results into FAILED, while the report
// functions pass resets up to the SCSI layer. A text page and a sysfs attribute show the state,
// and the host template ties these entry points together.
#define TYPE_TAPE 0x01
#endif
#ifndef SCSI_UNKNOWN
#define SCSI_UNKNOWN 0
#endif
#ifndef SCSI_2
#define SCSI_2 3
#endif
#ifndef SCSI_SPC_2
#define SCSI_SPC_2 5
#endif

extern "C" const char *host_info(Scsi_Host *)
{
	return "SCSI emulation for USB Mass Storage devices";
}

static int slave_alloc(scsi_device *sdev)
{
	// Devices answer 36 bytes of INQUIRY and choke on more.
	sdev->inquiry_len = 36;
	// A UFI drive answers for a missing unit with the type alone.
	us_data *us = host_to_us(sdev->host);
	if (us->subclass == USB_SC_UFI && sdev->sdev_target)
		sdev->sdev_target->pdt_1f_for_no_lun = 1;
	return 0;
}

static int slave_configure(scsi_device *sdev)
{
	us_data *us = host_to_us(sdev->host);
	// The queue is made before this runs and has taken the host's limit
	// already: a smaller one must go to the queue itself.
	blkdev_queue *q = sdev->request_queue;
	// If both flags are set, MAX_SECTORS_MIN wins and the limit is 8 sectors. The limit is only
	// ever lowered here: a queue already at 8 stays there when the flag asks for 64. A zero in
	// sdev->max_sectors counts as not set and is replaced.
	if (us->quirk_flags & (MAX_SECTORS_64 | MAX_SECTORS_MIN)) {
		unsigned int max = (us->quirk_flags & MAX_SECTORS_MIN) ? 8 : 64;
		if (q && (unsigned int)queue_max_sectors(q) > max)
			blk_queue_max_sectors(q, max);
		if (sdev->max_sectors == 0 || sdev->max_sectors > max)
			sdev->max_sectors = max;
	} else if (sdev->type == TYPE_TAPE) {
		if (q)
			blk_queue_max_sectors(q, 0x7fffff);
		sdev->max_sectors = 0x7fffff;
	}
	if (q) {
		// Each scatter entry is one URB: an entry that ends off a
		// packet boundary would end the device's transfer early.
		blk_queue_update_dma_alignment(q, 511);
		// A controller without DMA reaches only what the CPU maps.
		device *hc = us->device->bus ? us->device->bus->controller : nullptr;
		if (hc && !hc->dma_mask)
			blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
	}
	if (sdev->type == TYPE_DISK) {
		u16 vid = us->device->descriptor.idVendor;
		// This must come before the CAPACITY_HEURISTICS test below, which turns the flag into a
		// device setting. A quirk that already settles the capacity question, either way, keeps
		// the heuristic off.
		if ((vid == 0x0421 || vid == 0x04b0 || vid == 0x0a17 || vid == 0x22b8) &&
		    !(us->quirk_flags & (FIX_CAPACITY | CAPACITY_OK)))
			us->quirk_flags |= CAPACITY_HEURISTICS;
		if (us->subclass != USB_SC_SCSI && us->subclass != USB_SC_ISD200)
			sdev->use_ms10 = 1;
		sdev->all_pages_192 = 1;
		sdev->skip_cache_page = 1;
		if (us->quirk_flags & NO_WP_DETECT)
			sdev->skip_all_pages = 1;
		if (us->quirk_flags & FIX_CAPACITY)
			sdev->capacity_is_count = 1;
		if (us->quirk_flags & CAPACITY_HEURISTICS)
			sdev->capacity_may_be_count = 1;
		// The level the device reported is tested here because the next step lowers it to SCSI_2;
		// in the other order SANE_SENSE could not be set.
		if (sdev->scsi_level > SCSI_SPC_2)
			us->quirk_flags |= SANE_SENSE;
		if (sdev->scsi_level > SCSI_2) {
			sdev->scsi_level = SCSI_2;
			if (sdev->sdev_target)
				sdev->sdev_target->scsi_level = SCSI_2;
		}
		sdev->retry_hardware_error = 1;
		sdev->allow_restart = 1;
		sdev->last_sectors_buggy = 1;
		// Arms last_sector_hacks. One clean access to the last sector disarms it again, while the
		// third failure in a row there is turned into a medium error. Devices with a capacity
		// quirk are left out, as are transports other than Bulk-only.
		if (!(us->quirk_flags & (FIX_CAPACITY | CAPACITY_OK | SCM_MULT_TARG)) && us->protocol == USB_PR_BULK)
			us->last_sector_check = 1;
	} else {
		sdev->use_ms10 = 1;
	}
	// Limits the interface to LUN 0 when a CB or CBI device gave no usable SCSI level. The disk
	// branch cannot cause a false match, since it lowers levels to SCSI_2 and not to SCSI_UNKNOWN.
	if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_CBI) && sdev->scsi_level == SCSI_UNKNOWN)
		us->max_lun = 0;
	if (us->quirk_flags & NOT_LOCKABLE)
		sdev->lockable = 0;
	return 0;
}

// There is a single slot, us->srb, so a second command is turned away with a busy code and left
// with the caller. A return of 0 means the command was taken, and its outcome is then reported
// through done.
static int queuecommand(scsi_cmnd *srb, void (*done)(scsi_cmnd *))
{
	us_data *us = host_to_us(srb->device->host);
	if (us->srb != nullptr) {
		printk(KERN_ERR "usb-storage: Error in %s: us->srb = %p\n", "queuecommand", (void *)us->srb);
		return SCSI_MLQUEUE_HOST_BUSY;
	}
	// A command that arrives during disconnect is finished at once with DID_NO_CONNECT in the host
	// byte (bits 16 and up) and does not occupy the slot.
	if (test_bit(STATE_DISCONNECTING, &us->state_flags)) {
		srb->result = DID_NO_CONNECT << 16;
		done(srb);
		return 0;
	}
	srb->scsi_done = done;
	// The slot must be filled before the completion, because the woken thread looks for its
	// command there.
	us->srb = srb;
	complete(&us->command_ready);
	return 0;
}

static int command_abort(scsi_cmnd *srb)
{
	Scsi_Host *host = srb->device->host;
	us_data *us = host_to_us(host);
	spin_lock_irq(host->host_lock);
	// The command may have finished before the abort got the lock. The slot then holds null or
	// another command, and stopping the transport would hit the wrong one.
	if (us->srb != srb) {
		spin_unlock_irq(host->host_lock);
		return FAILED;
	}
	set_bit(STATE_TIMED_OUT, &us->state_flags);
	// While a reset is running only the timeout is recorded, so the abort does not stop the
	// reset's own transfers. The wait below happens in both cases.
	if (!test_bit(STATE_RESETTING, &us->state_flags)) {
		set_bit(STATE_ABORTING, &us->state_flags);
		usb_stor_stop_transport(us);
	}
	spin_unlock_irq(host->host_lock);
	// This wait sleeps, so the spinlock has to be released first.
	wait_for_completion(&us->abort_done);
	return SUCCESS;
}

static int device_reset(scsi_cmnd *srb)
{
	us_data *us = host_to_us(srb->device->host);
	// dev_mutex keeps the reset apart from other work on the device that takes the same mutex.
	mutex_lock(&us->dev_mutex);
	int result = us->transport_reset(us);
	mutex_unlock(&us->dev_mutex);
	return result < 0 ? FAILED : SUCCESS;
}

extern "C" int bus_reset(scsi_cmnd *srb)
{
	us_data *us = host_to_us(srb->device->host);
	return usb_stor_port_reset(us) < 0 ? FAILED : SUCCESS;
}

extern "C" void usb_stor_report_device_reset(us_data *us)
{
	Scsi_Host *host = us_to_host(us);
	spin_lock_irq(host->host_lock);
	scsi_report_device_reset(host, 0, 0);
	// With SCM_MULT_TARG the interface stands for several targets, so each id is reported: a
	// max_id of 3 gives 0, 1 and 2. The lock is held across the whole series.
	if (us->quirk_flags & SCM_MULT_TARG) {
		for (unsigned int i = 1; i < host->max_id; ++i)
			scsi_report_device_reset(host, 0, (int)i);
	}
	spin_unlock_irq(host->host_lock);
}
EXPORT_SYMBOL(usb_stor_report_device_reset);

extern "C" void usb_stor_report_bus_reset(us_data *us)
{
	Scsi_Host *host = us_to_host(us);
	spin_lock_irq(host->host_lock);
	scsi_report_bus_reset(host, 0);
	spin_unlock_irq(host->host_lock);
}
EXPORT_SYMBOL(usb_stor_report_bus_reset);

// The order is the bit order of quirk_flags: entry i names the flag 1UL << i. A new flag needs its
// name at the matching place, since a gap would hand a null pointer to the "%s" in proc_info.
static const char *const quirk_names[US_QUIRK_COUNT] = {
	"SINGLE_LUN", "NEED_OVERRIDE", "SCM_MULT_TARG", "FIX_INQUIRY", "FIX_CAPACITY", "IGNORE_RESIDUE",
	"BULK32", "NOT_LOCKABLE", "GO_SLOW", "NO_WP_DETECT", "MAX_SECTORS_64", "IGNORE_DEVICE",
	"CAPACITY_HEURISTICS", "MAX_SECTORS_MIN", "BULK_IGNORE_TAG", "SANE_SENSE", "CAPACITY_OK", "BAD_SENSE",
};

// Appends whole lines while the text is shorter than the length asked; the
// last may run past it, within the page procfs hands in, so that a reader
// going on from that length still finds the rest of the line.
struct proc_text {
	char *buf;
	int pos;
	int length;
	void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		if (pos >= length || pos >= (int)PAGE_SIZE - 1)
			return;
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf + pos, PAGE_SIZE - (size_t)pos, fmt, ap);
		va_end(ap);
		// vsnprintf returns the length the text would have needed, so a cut line must be clamped.
		// With 4096-byte pages, pos 4000 and a 200-byte line, pos moves by 95 to 4095, and later
		// calls add nothing.
		if (n > (int)PAGE_SIZE - 1 - pos)
			n = (int)PAGE_SIZE - 1 - pos;
		pos += n;
	}
};

extern "C" int proc_info(Scsi_Host *host, char *buffer, char **start, long offset, int length, int inout)
{
	us_data *us = host_to_us(host);
	// Writes to the proc file are accepted and ignored.
	if (inout)
		return length;
	usb_device *udev = us->device;
	const us_unusual_dev *e = us->quirk_entry;
	// The strings read from the device win over the names in the quirk table, and a fixed word
	// stands in when neither exists.
	const char *vendor = udev->manufacturer ? udev->manufacturer : (e && e->vendorName) ? e->vendorName : "Unknown";
	const char *product = udev->product ? udev->product : (e && e->productName) ? e->productName : "Unknown";
	const char *serial = udev->serial ? udev->serial : "None";
	proc_text t = {buffer, 0, length};
	t.line("   Host scsi%d: usb-storage\n", host->host_no);
	t.line("       Vendor: %s\n", vendor);
	t.line("      Product: %s\n", product);
	t.line("Serial Number: %s\n", serial);
	t.line("     Protocol: %s\n", us->protocol_name ? us->protocol_name : "");
	t.line("    Transport: %s\n", us->transport_name ? us->transport_name : "");
	// One line like the others, written whole.
	char quirks[256];
	// All 18 names, each with its leading space, take 234 bytes, so the 256-byte buffer holds them
	// even with every flag set. Longer or additional names need this sum done again.
	int q = 0;
	for (int i = 0; i < US_QUIRK_COUNT; i++)
		if (us->quirk_flags & (1UL << i))
			q += snprintf(quirks + q, sizeof(quirks) - (size_t)q, " %s", quirk_names[i]);
	quirks[q] = 0;
	t.line("       Quirks:%s\n", quirks);
	*start = buffer + offset;
	if (t.pos < offset)
		return 0;
	// Returns what lies beyond offset, capped at length. If the text has 300 bytes and length is
	// 1024, offset 0 yields 300 and offset 300 yields 0, which ends the read.
	int n = t.pos - (int)offset;
	return n < length ? n : length;
}
EXPORT_SYMBOL(proc_info);

static ssize_t max_sectors_show(device *dev, device_attribute *, char *buf)
{
	scsi_device *sdev = to_scsi_device(dev);
	// The queue's limit is the one in force, so it is preferred to the copy in the device.
	unsigned int v = sdev->request_queue ? (unsigned int)queue_max_sectors(sdev->request_queue) : sdev->max_sectors;
	return snprintf(buf, 20, "%u\n", v);
}

static ssize_t max_sectors_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_device(dev);
	char *end;
	unsigned long ms = simple_strtoul(buf, &end, 10);
	// Rejects input without leading digits and values above 1024. Text after the digits is not
	// examined, which lets the newline from a shell's echo through.
	if (end == buf || ms > 1024)
		return -EINVAL;
	if (sdev->request_queue)
		blk_queue_max_sectors(sdev->request_queue, (unsigned int)ms);
	sdev->max_sectors = (unsigned int)ms;
	return (ssize_t)count;
}

static const device_attribute dev_attr_max_sectors = {
	.attr = {.name = "max_sectors", .mode = 0644},
	.show = max_sectors_show,
	.store = max_sectors_store,
};
static const device_attribute *const sysfs_device_attr_list[] = {&dev_attr_max_sectors, nullptr};

// can_queue of 1 matches the single us->srb slot, so raising it would need a different
// queuecommand. The default limit of 240 sectors, 120 KiB at 512 bytes each, is what
// slave_configure lowers or raises for each device.
const scsi_host_template usb_stor_host_template = {
	.name = "usb-storage",
	.proc_name = "usb-storage",
	.queuecommand = queuecommand,
	.eh_abort_handler = command_abort,
	.eh_device_reset_handler = device_reset,
	.eh_target_reset_handler = nullptr,
	.eh_bus_reset_handler = bus_reset,
	.eh_host_reset_handler = nullptr,
	.slave_alloc = slave_alloc,
	.slave_configure = slave_configure,
	.slave_destroy = nullptr,
	.change_queue_depth = nullptr,
	.ioctl = nullptr,
	.bios_param = nullptr,
	.proc_info = proc_info,
	.eh_strategy_handler = nullptr,
	.can_queue = 1,
	.this_id = -1,
	.sg_tablesize = 128,
	.max_sectors = 240,
	.cmd_per_lun = 1,
	.skip_settle_delay = 1,
	.unchecked_isa_dma = 0,
	.emulated = 1,
	.shost_attrs = nullptr,
	.sdev_attrs = sysfs_device_attr_list,
};
