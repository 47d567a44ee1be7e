// Scanning a host: INQUIRY at each target, a device for every answer.
#include "asm/stacktrace.h"
#include "vorix/transport_class.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/list.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "drivers/scsi/scsi_devinfo.h"
#include "scsi_priv.h"

#define SCSI_INQ_PNP_SIZE 36
#define SCSI_INQ_LEN 256

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scsi_mod."
// "none": no scanning; "sync": in the caller; anything else: a thread per host.
static char scsi_scan_type[6] = "async";
module_param_string(scan, scsi_scan_type, sizeof(scsi_scan_type), 0444);
static bool scsi_scan_is(const char *type) { return !strncmp(scsi_scan_type, type, 4); }
static unsigned int max_scsi_luns = 512;
module_param_named(max_luns, max_scsi_luns, uint, 0644);
static unsigned int max_scsi_report_luns = 511;
module_param_named(max_report_luns, max_scsi_report_luns, uint, 0644);

enum { PROBE_NO_RESPONSE, PROBE_TARGET_PRESENT, PROBE_LUN_PRESENT };

// The last reference: the unit is off the host's lists already.
static void scsi_release_sdev(scsi_device *sdev)
{
	scsi_target *starget = sdev->sdev_target;
	scsi_evt_flush(sdev);
	scsi_free_queue(sdev);
	kfree(sdev->inquiry);
	kfree(sdev);
	if (starget)
		scsi_target_reap(starget);
}

// A device just allocated is on no list yet: its count and state need no lock.
static int &new_sdev_refs(scsi_device *sdev) __no_lock_analysis { return sdev->refs; }
static scsi_device_state &new_sdev_state(scsi_device *sdev) __no_lock_analysis { return sdev->sdev_state; }

static void scsi_scan_alloc_failed(const char *where)
{
	printk(KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
	       where);
}

static const char scsi_null_device_strs[] = "nullnullnullnull";

scsi_device *scsi_alloc_sdev(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	auto *sdev = (scsi_device *)kzalloc(sizeof(scsi_device), GFP_KERNEL);
	if (!sdev) {
		scsi_scan_alloc_failed("scsi_alloc_sdev");
		return nullptr;
	}
	sdev->host = shost;
	sdev->channel = channel;
	sdev->id = id;
	sdev->lun = lun;
	// Until INQUIRY answers, the unit is nothing in particular, and the
	// texts printed for it say so.
	sdev->type = (char)0xff;
	sdev->vendor = scsi_null_device_strs;
	sdev->model = scsi_null_device_strs;
	sdev->rev = scsi_null_device_strs;
	new_sdev_state(sdev) = SDEV_CREATED;
	sdev->queue_depth = shost->cmd_per_lun > 0 ? shost->cmd_per_lun : 1;
	sdev->max_sectors = shost->max_sectors;
	sdev->timeout = 30 * HZ;
	new_sdev_refs(sdev) = 1;
	sdev->use_rw10 = 1;
	sdev->logical_block_size = 512;
	sdev->blocked_reset_value = 3;
	INIT_LIST_HEAD(&sdev->siblings);
	spin_lock_init(&sdev->list_lock);
	INIT_LIST_HEAD(&sdev->cmd_list);
	INIT_LIST_HEAD(&sdev->starved_entry);
	INIT_LIST_HEAD(&sdev->event_list);
	INIT_WORK(&sdev->event_work, scsi_evt_thread);
	// The unit holds its target until it is freed.
	sdev->sdev_target = scsi_alloc_target(&shost->shost_gendev, channel, id);
	if (!sdev->sdev_target) {
		kfree(sdev);
		return nullptr;
	}
	if (shost->hostt->slave_alloc) {
		// -ENXIO: the host driver knows no unit there, which is no failure.
		int err = shost->hostt->slave_alloc(sdev);
		if (err) {
			if (err != -ENXIO)
				scsi_scan_alloc_failed("scsi_alloc_sdev");
			scsi_target_reap(sdev->sdev_target);
			kfree(sdev);
			return nullptr;
		}
	}
	scsi_sysfs_device_initialize(sdev);
	return sdev;
}

static void scsi_free_sdev(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	list_del_init(&sdev->siblings);
	list_del_init(&sdev->starved_entry);
	scsi_target *starget = sdev->sdev_target;
	if (starget && scsi_target_active(shost, starget) == sdev)
		scsi_target_active(shost, starget) = nullptr;
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (shost->hostt->slave_destroy)
		shost->hostt->slave_destroy(sdev);
	transport_destroy_device(&sdev->sdev_gendev);
	scsi_device_put(sdev);
}

static unsigned int scsi_inq_timeout = 20;
module_param_named(inq_timeout, scsi_inq_timeout, uint, 0644);

// Vendor, product and revision are text: what follows a NUL, and anything
// unprintable, is shown as blanks.
static void scsi_inq_blank_field(u8 *inq, int from, int to)
{
	bool ended = false;
	for (int i = from; i < to; i++) {
		if (!inq[i])
			ended = true;
		if (ended || inq[i] < 0x20 || inq[i] > 0x7e)
			inq[i] = ' ';
	}
}

// INQUIRY at the length the unit is known to take (36 for a new one), again
// at the length it says it has, and once more at the first length when the
// longer one fails.
static int scsi_probe_lun(scsi_device *sdev, u8 *inq, int *bflags)
{
	const int first_len = sdev->inquiry_len ? sdev->inquiry_len : SCSI_INQ_PNP_SIZE;
	int try_len = first_len, response_len = 0, result = 0;
	*bflags = 0;
	for (int pass = 1;; pass++) {
		if (scsi_log_level(SCSI_LOG_SCAN) > 2)
			printk(KERN_INFO "scsi %u:%u:%u:%u: scsi scan: INQUIRY pass %d length %d\n", sdev->host->host_no,
			       sdev->channel, sdev->id, sdev->lun, pass, try_len);
		u8 cdb[6] = {INQUIRY, 0, 0, 0, (u8)try_len, 0};
		for (int tries = 0; tries < 3; tries++) {
			u8 sense[SCSI_SENSE_BUFFERSIZE];
			int resid = 0;
			memset(inq, 0, try_len);
			result = scsi_execute(sdev, cdb, DMA_FROM_DEVICE, inq, try_len, sense,
					      (int)msecs_to_jiffies(scsi_inq_timeout * 1000 + 500), 3, 0, &resid);
			if (scsi_log_level(SCSI_LOG_SCAN) > 2)
				printk(KERN_INFO "scsi scan: INQUIRY %s with code 0x%x\n", result ? "failed" : "successful",
				       result);
			if (result < 0)
				return result;
			if (result) {
				// Becoming ready, power on or reset: ask again.
				scsi_sense_hdr sshdr;
				if ((driver_byte(result) & DRIVER_SENSE) && scsi_normalize_sense(sense, sizeof(sense), &sshdr) &&
				    sshdr.sense_key == UNIT_ATTENTION && (sshdr.asc == 0x28 || sshdr.asc == 0x29) &&
				    sshdr.ascq == 0)
					continue;
			} else if (resid == try_len) {
				continue;	/* nothing came */
			}
			break;
		}
		if (!result) {
			scsi_inq_blank_field(inq, 8, 16);
			scsi_inq_blank_field(inq, 16, 32);
			scsi_inq_blank_field(inq, 32, 36);
			response_len = inq[4] + 5;
			if (response_len >= SCSI_INQ_LEN)
				response_len = first_len;
			// A longer answer may name another vendor or product.
			*bflags = (int)scsi_get_device_flags(sdev, (const char *)inq + 8, (const char *)inq + 16);
			if (pass == 1) {
				int next = *bflags & DEVINFO_INQ_LEN_36	  ? SCSI_INQ_PNP_SIZE
					   : *bflags & DEVINFO_INQ_LEN_58 ? 58
					   : sdev->inquiry_len		  ? sdev->inquiry_len
									  : response_len;
				if (next > try_len) {
					try_len = next;
					continue;
				}
			}
		} else if (pass == 2) {
			printk(KERN_INFO "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
			       try_len);
			try_len = first_len;
			continue;
		}
		break;
	}
	if (result)
		return -EIO;
	int len = try_len < response_len ? try_len : response_len;
	if (len < SCSI_INQ_PNP_SIZE) {
		printk(KERN_INFO "scsi scan: INQUIRY result too short (%d), using 36\n", len);
		len = SCSI_INQ_PNP_SIZE;
	}
	sdev->inquiry_len = (u8)len;
	// The target's level decides how its other LUNs are found, even when
	// LUN 0 itself turns out to be no unit.
	sdev->scsi_level = (char)(inq[2] & 0x07);
	if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (inq[3] & 0x0f) == 1))
		sdev->scsi_level++;
	sdev->sdev_target->scsi_level = sdev->scsi_level;
	return 0;
}

static const char *const scsi_device_types[] = {
	"Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
	"WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
	"Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
	"RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
	"Bridge controller", "Object storage   ", "Automation/Drive ",
};

const char *scsi_device_type(unsigned int type)
{
	if (type == 0x1e)
		return "Well-known LUN   ";
	if (type == 0x1f)
		return "No Device        ";
	return type < ARRAY_SIZE(scsi_device_types) ? scsi_device_types[type] : "Unknown          ";
}

// Whether the host's scan thread is yet to announce what it found. Read
// with scan_mutex held, under which it changes only together with the
// host lock.
static bool scsi_host_scanning_async(const Scsi_Host *shost) __no_lock_analysis
{
	return shost->async_scan_pending;
}

static int scsi_add_lun(scsi_device *sdev, u8 *inq)
{
	sdev->inquiry = (u8 *)kmalloc(sdev->inquiry_len, GFP_KERNEL);
	if (!sdev->inquiry)
		return -ENOMEM;
	memcpy(sdev->inquiry, inq, sdev->inquiry_len);
	sdev->vendor = (const char *)sdev->inquiry + 8;
	sdev->model = (const char *)sdev->inquiry + 16;
	sdev->rev = (const char *)sdev->inquiry + 32;
	u32 bflags = sdev->sdev_bflags;
	if (bflags & DEVINFO_FORCE_CDROM) {
		sdev->type = TYPE_ROM;
		sdev->removable = 1;
	} else {
		sdev->type = (char)(inq[0] & 0x1f);
		sdev->removable = (inq[1] & 0x80) >> 7;
	}
	if (bflags & DEVINFO_SINGLE_LUN)
		sdev->sdev_target->single_lun = 1;
	sdev->tagged_supported = sdev->scsi_level >= 3 && (inq[7] & 0x02) && !(bflags & DEVINFO_NO_TAGGED_QUEUE);
	sdev->lockable = sdev->removable && !(bflags & DEVINFO_NOT_LOCKABLE);
	switch (sdev->type) {
	case 0x00: case 0x01: case 0x02: case 0x03: case 0x06: case 0x07: case 0x08:
	case 0x09: case 0x0c: case 0x0d: case 0x0e: case 0x11:
		sdev->write_allowed = 1;
		break;
	case 0x04: case TYPE_ROM:
		sdev->write_allowed = 0;
		break;
	default:
		printk(KERN_INFO "scsi: unknown device type %d\n", sdev->type);
	}
	sdev->no_upper_driver = (bflags & DEVINFO_NO_UPPER_DRIVER) != 0;
	sdev->no_auto_start = (bflags & DEVINFO_NO_AUTO_START) != 0;
	sdev->skip_cache_page = (bflags & DEVINFO_SKIP_CACHE_PAGE) != 0;
	sdev->use_ms10 = (bflags & DEVINFO_MODE_SENSE_10) != 0;
	sdev->skip_all_pages = (bflags & DEVINFO_SKIP_ALL_PAGES) != 0;
	sdev->all_pages_192 = (bflags & DEVINFO_ALL_PAGES_192) != 0;
	sdev->retry_hardware_error = (bflags & DEVINFO_RETRY_HARDWARE_ERROR) != 0;
	transport_configure_device(&sdev->sdev_gendev);
	if (bflags & DEVINFO_MAX_512_SECTORS && (!sdev->max_sectors || sdev->max_sectors > 512))
		sdev->max_sectors = 512;
	printk(KERN_NOTICE "scsi %u:%u:%u:%u: %s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", sdev->host->host_no,
	       sdev->channel, sdev->id, sdev->lun, scsi_device_type(sdev->type), sdev->vendor, sdev->model, sdev->rev,
	       inq[0] >> 5, inq[2] & 0x07, (inq[3] & 0x0f) == 1 ? " CCS" : "");
	// The host driver's configure sets the queue's limits, so it must exist.
	sdev->request_queue = scsi_alloc_queue(sdev);
	if (!sdev->request_queue) {
		scsi_scan_alloc_failed("scsi_alloc_sdev");
		return -ENOMEM;
	}
	const scsi_host_template *t = sdev->host->hostt;
	if (t->slave_configure) {
		int err = t->slave_configure(sdev);
		if (err) {
			if (err != -ENXIO)
				printk(KERN_ERR "scsi %u:%u:%u:%u: failed to configure device\n", sdev->host->host_no,
				       sdev->channel, sdev->id, sdev->lun);
			return -ENODEV;
		}
	}
	int err;
	scsi_device_state state;
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		err = scsi_device_set_state(sdev, SDEV_RUNNING) && scsi_device_set_state(sdev, SDEV_BLOCK);
		state = sdev->sdev_state;
	}
	if (err) {
		printk(KERN_ERR "scsi %u:%u:%u:%u: in wrong state %s to complete scan\n", sdev->host->host_no,
		       sdev->channel, sdev->id, sdev->lun, scsi_device_state_name(state));
		return -ENODEV;
	}
	// An asynchronous scan announces its devices once its turn comes.
	return scsi_host_scanning_async(sdev->host) ? 0 : scsi_sysfs_add_sdev(sdev);
}

static scsi_device *scsi_find_sdev(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_device *found = __scsi_device_lookup(shost, channel, id, lun);
	spin_unlock_irqrestore(shost->host_lock, flags);
	return found;
}

// An INQUIRY text field cut after its last character above a blank, never
// past what the unit sent.
static void scsi_inq_str(char *out, const u8 *inq, int first, int end)
{
	int sent = inq[4] + 5;
	if (end > sent)
		end = sent;
	int len = 0;
	for (int i = first; i < end; i++)
		if (inq[i] > ' ')
			len = i - first + 1;
	for (int i = 0; i < len; i++)
		out[i] = inq[first + i] > ' ' ? (char)inq[first + i] : ' ';
	out[len > 0 ? len : 0] = 0;
}

static int scsi_probe_and_add_lun(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun,
				  u32 *bflags_out = nullptr)
{
	// A rescan leaves the units already there as they are.
	if (scsi_device *old = scsi_find_sdev(shost, channel, id, lun)) {
		if (scsi_log_level(SCSI_LOG_SCAN) > 2)
			printk(KERN_INFO "scsi scan: device exists on %u:%u:%u:%u\n", shost->host_no, channel, id, lun);
		if (bflags_out)
			*bflags_out = old->sdev_bflags;
		return PROBE_LUN_PRESENT;
	}
	scsi_device *sdev = scsi_alloc_sdev(shost, channel, id, lun);
	if (!sdev)
		return PROBE_NO_RESPONSE;
	// Lets the probe through; the device is on the host's list already.
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		sdev->sdev_state = SDEV_RUNNING;
	}
	auto *inq = (u8 *)kzalloc(SCSI_INQ_LEN, GFP_KERNEL);
	int bflags = 0;
	int ret = PROBE_NO_RESPONSE;
	int err = inq ? scsi_probe_lun(sdev, inq, &bflags) : -ENOMEM;
	if (bflags_out)
		*bflags_out = (u32)bflags;
	sdev->sdev_bflags = (u32)bflags;
	if (!err) {
		unsigned int pq = inq[0] >> 5, type = inq[0] & 0x1f;
		bool well_known = (lun & 0xff00) == 0xc100;
		// Something answers at the target, but no unit is here.
		if (pq == 3 && !(bflags & DEVINFO_ADD_QUALIFIER_3)) {
			if (scsi_log_level(SCSI_LOG_SCAN) > 2)
				printk(KERN_INFO "scsi %u:%u:%u:%u: scsi scan: peripheral qualifier of 3, device not added\n",
				       shost->host_no, channel, id, lun);
			if (lun == 0 && scsi_log_level(SCSI_LOG_SCAN) > 1) {
				char vend[9], mod[17];
				scsi_inq_str(vend, inq, 8, 16);
				scsi_inq_str(mod, inq, 16, 32);
				printk(KERN_INFO "scsi %u:%u:%u:%u: scsi scan: consider passing scsi_mod.dev_flags=%s:%s:0x240 "
				       "or 0x1000240\n", shost->host_no, channel, id, lun, vend, mod);
			}
			ret = PROBE_TARGET_PRESENT;
			err = -ENODEV;
		} else if (type == 0x1f && (pq == 1 || sdev->sdev_target->pdt_1f_for_no_lun) && !well_known) {
			if (scsi_log_level(SCSI_LOG_SCAN) > 2)
				printk(KERN_INFO "scsi scan: peripheral device type of 31, no device added\n");
			ret = PROBE_TARGET_PRESENT;
			err = -ENODEV;
		}
	}
	if (!err) {
		err = scsi_add_lun(sdev, inq);
		if (!err)
			ret = PROBE_LUN_PRESENT;
		// Some magneto-optical floppies stay locked until asked for this page.
		if (!err && bflags & DEVINFO_UNLOCK_CMD) {
			static const u8 unlock[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
			sdev->lockable = 0;
			printk(KERN_NOTICE "scsi: unlocking floptical drive\n");
			(void)scsi_execute_req(sdev, unlock, DMA_FROM_DEVICE, inq, 0x2a, nullptr, 2 * HZ, 3, nullptr);
		}
		if (!err && bflags_out && (sdev->type == TYPE_ROM || sdev->type == 0x0e) &&
		    !(*bflags_out & DEVINFO_REPORT_LUNS_SCSI2))
			*bflags_out |= DEVINFO_NO_REPORT_LUNS;
	}
	kfree(inq);
	if (err) {
		scsi_sysfs_remove_sdev(sdev);
		scsi_free_sdev(sdev);
	}
	return ret;
}

// A stand-in for a LUN 0 that answered for its target without being a
// unit: it carries REPORT LUNS and goes again once the scan is done.
static void scsi_drop_stand_in(scsi_device *sdev)
{
	if (sdev) {
		scsi_sysfs_remove_sdev(sdev);
		scsi_free_sdev(sdev);
	}
}

// The LUNs a SCSI-3 target lists itself: 0 when done, 1 to scan one by one.
static int scsi_report_lun_scan(Scsi_Host *shost, scsi_target *starget, u32 bflags)
{
	unsigned int channel = starget->channel, id = starget->id;
	char level = starget->scsi_level;
	if (bflags & DEVINFO_NO_REPORT_LUNS || level == 1 || level == 2 ||
	    (level < 4 && (!(bflags & DEVINFO_REPORT_LUNS_SCSI2) || shost->max_lun <= 8)))
		return 1;
	if (bflags & DEVINFO_LUN0_ONLY)
		return 0;
	scsi_device *sdev = scsi_find_sdev(shost, channel, id, 0), *stand_in = nullptr;
	if (!sdev) {
		stand_in = sdev = scsi_alloc_sdev(shost, channel, id, 0);
		if (!sdev)
			return 0;
		spin_guard_irqsave g(sdev->host->host_lock);
		sdev->sdev_state = SDEV_RUNNING;
	}
	// One look at the limit: it may be raised while the target answers,
	// and the buffer holds no more entries than it had room for.
	const unsigned int max_luns = READ_ONCE(max_scsi_report_luns);
	// Sized in 64 bits: a limit near the top of its range must not wrap to
	// a buffer smaller than the entries it lets through. The CDB holds 32.
	const u64 want = ((u64)max_luns + 1) * 8;
	const unsigned int length = want <= 0xffffffffu ? (unsigned int)want : 0;
	auto *buf = length ? (u8 *)kzalloc(length, GFP_KERNEL) : nullptr;
	if (!buf) {
		scsi_scan_alloc_failed("scsi_report_lun_scan");
		scsi_drop_stand_in(stand_in);
		return 0;
	}
	u8 cdb[12] = {REPORT_LUNS};
	scsi_put_be32(cdb + 6, length);
	int result = 0;
	for (int retries = 0; retries < 3; retries++) {
		u8 sense[SCSI_SENSE_BUFFERSIZE];
		if (scsi_log_level(SCSI_LOG_SCAN) > 2)
			printk(KERN_INFO "scsi scan: Sending REPORT LUNS to host %u channel %u id %u (try %d)\n",
			       shost->host_no, channel, id, retries);
		result = scsi_execute(sdev, cdb, DMA_FROM_DEVICE, buf, length, sense, 6 * HZ, 3, 0, nullptr);
		if (scsi_log_level(SCSI_LOG_SCAN) > 2)
			printk(KERN_INFO "scsi scan: REPORT LUNS %s (try %d) result 0x%x\n",
			       result ? "failed" : "successful", retries, (unsigned)result);
		if (!result)
			break;
		scsi_sense_hdr sshdr;
		if (result > 0 && scsi_normalize_sense(sense, sizeof(sense), &sshdr) && sshdr.sense_key != UNIT_ATTENTION)
			break;
	}
	if (result) {
		kfree(buf);
		scsi_drop_stand_in(stand_in);
		return 1;
	}
	unsigned int num = scsi_get_be32(buf) / 8;
	if (num > max_luns) {
		printk(KERN_WARNING "scsi: On host %u channel %u id %u only %u (max_scsi_report_luns) of %u luns reported, "
		       "try increasing max_scsi_report_luns.\n", shost->host_no, channel, id, max_luns, num);
		num = max_luns;
	}
	if (scsi_log_level(SCSI_LOG_SCAN) > 2)
		printk(KERN_INFO "scsi %u:%u:%u:%u: scsi scan: REPORT LUN scan\n", shost->host_no, channel, id, 0);
	for (unsigned int i = 0; i < num; i++) {
		const u8 *entry = buf + 8 + 8 * i;
		if (entry[4] | entry[5] | entry[6] | entry[7]) {
			printk(KERN_WARNING "scsi: host %u channel %u id %u lun 0x%02x%02x%02x%02x%02x%02x%02x%02x has a LUN "
			       "larger than currently supported.\n", shost->host_no, channel, id, entry[0], entry[1],
			       entry[2], entry[3], entry[4], entry[5], entry[6], entry[7]);
			continue;
		}
		unsigned int lun = scsilun_to_int(entry);
		if (!lun)
			continue;	/* probed already */
		if (lun > shost->max_lun) {
			printk(KERN_WARNING "scsi: host %u channel %u id %u lun%u has a LUN larger than allowed by the host "
			       "adapter\n", shost->host_no, channel, id, lun);
			continue;
		}
		if (scsi_probe_and_add_lun(shost, channel, id, lun) == PROBE_NO_RESPONSE) {
			printk(KERN_ERR "scsi %u:%u:%u:%u: Unexpected response from lun %u while scanning, scan aborted\n",
			       shost->host_no, channel, id, 0, lun);
			break;
		}
	}
	kfree(buf);
	scsi_drop_stand_in(stand_in);
	return 0;
}

static void scsi_sequential_lun_scan(Scsi_Host *shost, scsi_target *starget, u32 bflags)
{
	unsigned int channel = starget->channel, id = starget->id;
	if (scsi_log_level(SCSI_LOG_SCAN) > 2)
		printk(KERN_INFO "scsi scan: Sequential scan oftarget%u:%u:%u\n", shost->host_no, channel, id);
	if (bflags & DEVINFO_LUN0_ONLY)
		return;
	unsigned int limit = max_scsi_luns < shost->max_lun ? max_scsi_luns : shost->max_lun;
	bool sparse = bflags & DEVINFO_SPARSE_LUN;
	if (sparse || bflags & DEVINFO_FORCE_LUN_SCAN)
		limit = shost->max_lun;
	if (bflags & DEVINFO_MAX_5_LUN && limit > 5)
		limit = 5;
	if (starget->scsi_level < 4 && !(bflags & DEVINFO_LUN_ABOVE_7) && limit > 8)
		limit = 8;
	for (unsigned int lun = 1; lun < limit; lun++)
		if (scsi_probe_and_add_lun(shost, channel, id, lun) != PROBE_LUN_PRESENT && !sparse)
			break;
}

static void scsi_scan_target_luns(Scsi_Host *shost, unsigned int channel, unsigned int id)
{
	// The scan holds the target while LUN after LUN comes and goes.
	scsi_target *starget = scsi_alloc_target(&shost->shost_gendev, channel, id);
	if (!starget)
		return;
	u32 bflags = 0;
	int r = scsi_probe_and_add_lun(shost, channel, id, 0, &bflags);
	if (r != PROBE_NO_RESPONSE && scsi_report_lun_scan(shost, starget, bflags))
		scsi_sequential_lun_scan(shost, starget, bflags);
	scsi_target_reap(starget);
}

// One channel: the id given, or every id in order (from the highest down
// when the host asks so), never the adapter's own; scan_mutex held.
static void scsi_scan_channel(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	unsigned int n = id == SCAN_WILD_CARD ? shost->max_id : 1;
	for (unsigned int k = 0; k < n; k++) {
		unsigned int i = id != SCAN_WILD_CARD ? id : shost->reverse_ordering ? n - 1 - k : k;
		if ((int)i == shost->initiator_id)
			continue;
		if (lun == SCAN_WILD_CARD)
			scsi_scan_target_luns(shost, channel, i);
		else
			(void)scsi_probe_and_add_lun(shost, channel, i, lun);
	}
}

// Hosts scanned in threads announce their devices in the order their
// scans started; a waiter entry (no host) lets boot wait for them all.
namespace {
struct scan_request {
	list_head list;
	Scsi_Host *shost;
	completion prev_finished;
};
}
static LIST_HEAD(scanning_hosts);
static DEFINE_SPINLOCK(async_scan_lock);

static void scan_request_done(scan_request *req)
{
	spin_lock(&async_scan_lock);
	list_del(&req->list);
	if (!list_empty(&scanning_hosts)) {
		auto *next = list_first_entry(&scanning_hosts, scan_request, list);
		complete(&next->prev_finished);
	}
	spin_unlock(&async_scan_lock);
}

// Puts req behind the scans queued so far; the first in line goes at once.
// With to_empty false an empty line takes nothing: false then.
static bool scan_request_enqueue(scan_request *req, bool to_empty)
{
	init_completion(&req->prev_finished);
	spin_guard g(&async_scan_lock);
	bool empty = list_empty(&scanning_hosts);
	if (empty && !to_empty)
		return false;
	if (empty)
		complete(&req->prev_finished);
	list_add_tail(&req->list, &scanning_hosts);
	return true;
}

static void scsi_set_async_scan(Scsi_Host *shost, bool pending)
{
	spin_guard_irqsave g(shost->host_lock);
	shost->async_scan_pending = pending;
}

// A queued request for a scan in a thread, or none: the scan is then done
// in the caller.
static scan_request *scsi_prep_async_scan(Scsi_Host *shost)
{
	if (scsi_scan_is("sync"))
		return nullptr;
	auto *req = (scan_request *)kzalloc(sizeof(scan_request), GFP_KERNEL);
	if (!req)
		return nullptr;
	// The scan keeps its host until it has announced the devices: a removal
	// may come while it waits for its turn.
	if (!scsi_host_get(shost)) {
		kfree(req);
		return nullptr;
	}
	req->shost = shost;
	mutex_lock(&shost->scan_mutex);
	if (scsi_host_scanning_async(shost)) {
		mutex_unlock(&shost->scan_mutex);
		scsi_host_put(shost);
		kfree(req);
		printk("%s called twice for host %d", "scsi_prep_async_scan", (int)shost->host_no);
		dump_stack();
		return nullptr;
	}
	scsi_set_async_scan(shost, true);
	mutex_unlock(&shost->scan_mutex);
	(void)scan_request_enqueue(req, true);
	return req;
}

// The host driver's own scan when it has one, else every target of the host.
static void do_scsi_scan_host(Scsi_Host *shost)
{
	const scsi_host_template *t = shost->hostt;
	if (t->scan_finished) {
		unsigned long start = jiffies;
		if (t->scan_start)
			t->scan_start(shost);
		while (!t->scan_finished(shost, jiffies - start))
			msleep(10);
	} else {
		(void)scsi_scan_host_selected(shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0);
	}
}

static void scsi_finish_async_scan(scan_request *req)
{
	Scsi_Host *shost = req->shost;
	// The turn is awaited before the mutex, so that a removal of this
	// host does not wait for the scans of the hosts ahead of it.
	wait_for_completion(&req->prev_finished);
	mutex_lock(&shost->scan_mutex);
	if (!scsi_host_scanning_async(shost)) {
		mutex_unlock(&shost->scan_mutex);
		printk("%s called twice for host %d", "scsi_finish_async_scan", (int)shost->host_no);
		dump_stack();
	} else {
		for (;;) {
			// The first device of the host not yet in sysfs, in the order
			// found: every unit the scan added, also one taken offline or
			// blocked since, as the scan in the caller would have shown it.
			// A host's own unit (still "created") is never announced.
			scsi_device *sdev = nullptr, *d;
			unsigned long flags;
			spin_lock_irqsave(shost->host_lock, flags);
			list_for_each_entry(d, &shost->__devices, siblings) {
				scsi_host_lock_held(d); // shost is its host
				scsi_device_state st = d->sdev_state;
				if (!d->is_visible && st != SDEV_CREATED && st != SDEV_CREATED_BLOCK && st != SDEV_CANCEL &&
				    st != SDEV_DEL) {
					sdev = d;
					break;
				}
			}
			spin_unlock_irqrestore(shost->host_lock, flags);
			if (!sdev)
				break;
			// A full removal: the host driver may hold the unit from
			// its add, and must find it deleted, not removed again.
			if (scsi_host_state_hint(shost) != SHOST_RUNNING || scsi_sysfs_add_sdev(sdev))
				__scsi_remove_device(sdev);
		}
		scsi_set_async_scan(shost, false);
		mutex_unlock(&shost->scan_mutex);
	}
	// Even a request found out of step gives up its place, or every later
	// waiter would wait for ever.
	scan_request_done(req);
	scsi_host_put(shost);
	kfree(req);
}

static int do_scan_async(void *data)
{
	auto *req = (scan_request *)data;
	do_scsi_scan_host(req->shost);
	scsi_finish_async_scan(req);
	return 0;
}

extern "C" void scsi_scan_host(Scsi_Host *shost)
{
	if (scsi_scan_is("none"))
		return;
	scan_request *req = scsi_prep_async_scan(shost);
	if (!req) {
		do_scsi_scan_host(shost);
		return;
	}
	task_struct *t = kthread_run(do_scan_async, req, "scsi_scan_%u", shost->host_no);
	if (IS_ERR(t))
		do_scan_async(req);
}

// Boot goes on once every host queued so far has announced its devices.
extern "C" int scsi_complete_async_scans(void)
{
	spin_lock(&async_scan_lock);
	bool idle = list_empty(&scanning_hosts);
	spin_unlock(&async_scan_lock);
	if (idle)
		return 0;
	// The wait must not be skipped for want of memory: boot goes on after it.
	scan_request *req;
	while (!(req = (scan_request *)kzalloc(sizeof(scan_request), GFP_KERNEL)))
		msleep(1);
	// The scans may have ended meanwhile: then nothing to wait for.
	if (!scan_request_enqueue(req, false)) {
		kfree(req);
		return 0;
	}
	printk(KERN_INFO "scsi: waiting for bus probes to complete ...\n");
	wait_for_completion(&req->prev_finished);
	scan_request_done(req);
	kfree(req);
	return 0;
}
late_initcall(scsi_complete_async_scans);

// The state is tested under the lock that removal moves it under, so no
// reference is taken on a device past its CANCEL.
extern "C" int scsi_device_get(scsi_device *sdev)
{
	spin_guard_irqsave g(sdev->host->host_lock);
	if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL)
		return -ENXIO;
	sdev->refs++;
	return 0;
}

extern "C" void scsi_device_put(scsi_device *sdev)
{
	unsigned long flags;
	spin_lock_irqsave(sdev->host->host_lock, flags);
	bool last = --sdev->refs == 0;
	spin_unlock_irqrestore(sdev->host->host_lock, flags);
	if (last)
		scsi_release_sdev(sdev);
}


extern "C" void __scsi_remove_device(scsi_device *sdev)
{
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		if (sdev->sdev_state == SDEV_DEL)
			return;
		(void)scsi_device_set_state(sdev, SDEV_CANCEL);
	}
	scsi_sysfs_remove_sdev(sdev);
	{
		spin_guard_irqsave g(sdev->host->host_lock);
		(void)scsi_device_set_state(sdev, SDEV_DEL);
	}
	scsi_free_sdev(sdev);
}

extern "C" void scsi_remove_device(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	mutex_lock(&shost->scan_mutex);
	__scsi_remove_device(sdev);
	mutex_unlock(&shost->scan_mutex);
}

// The upper driver looks at the unit again (a disk reads its size anew).
extern "C" void scsi_rescan_device(device *dev)
{
	Scsi_Host *shost = to_scsi_device(dev)->host;
	mutex_lock(&shost->scan_mutex);
	if (dev->driver) {
		scsi_driver *drv = to_scsi_driver(dev->driver);
		if (drv->rescan)
			drv->rescan(dev);
	}
	mutex_unlock(&shost->scan_mutex);
}

// Every scan but the host's own asynchronous one first lets the scans in
// threads announce their devices; that one must not wait for itself (a
// host driver adds its units from its own scan). scan_mutex held.
static void scsi_scan_wait_for_async(Scsi_Host *shost)
{
	if (!scsi_host_scanning_async(shost))
		(void)scsi_complete_async_scans();
}

// A driver that knows its units adds them one by one; a unit already
// there is handed back as it is.
extern "C" scsi_device *__scsi_add_device(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	if (scsi_scan_is("none"))
		return (scsi_device *)ERR_PTR(-ENODEV);
	scsi_target *starget = scsi_alloc_target(&shost->shost_gendev, channel, id);
	if (!starget)
		return (scsi_device *)ERR_PTR(-ENOMEM);
	mutex_lock(&shost->scan_mutex);
	scsi_scan_wait_for_async(shost);
	scsi_device *sdev = nullptr;
	if (scsi_host_state_hint(shost) == SHOST_RUNNING &&
	    scsi_probe_and_add_lun(shost, channel, id, lun) == PROBE_LUN_PRESENT) {
		sdev = scsi_find_sdev(shost, channel, id, lun);
		if (sdev && scsi_device_get(sdev))
			sdev = nullptr;
	}
	mutex_unlock(&shost->scan_mutex);
	scsi_target_reap(starget);
	return sdev ? sdev : ERR_PTR(-ENODEV);
}

extern "C" int scsi_add_device(Scsi_Host *shost, unsigned int channel, unsigned int target, unsigned int lun)
{
	scsi_device *sdev = __scsi_add_device(shost, channel, target, lun);
	if (IS_ERR(sdev))
		return PTR_ERR(sdev);
	scsi_device_put(sdev);
	return 0;
}

extern "C" void scsi_scan_target(device *parent, unsigned int channel, unsigned int id, unsigned int lun, int rescan)
{
	Scsi_Host *shost = dev_to_shost(parent);
	if (!shost || scsi_scan_is("none"))
		return;
	// The adapter's own id is no target.
	if ((int)id == shost->initiator_id)
		return;
	mutex_lock(&shost->scan_mutex);
	scsi_scan_wait_for_async(shost);
	if (scsi_host_state_hint(shost) == SHOST_RUNNING) {
		if (lun == SCAN_WILD_CARD)
			scsi_scan_target_luns(shost, channel, id);
		else
			(void)scsi_probe_and_add_lun(shost, channel, id, lun);
	}
	mutex_unlock(&shost->scan_mutex);
	(void)rescan;
}

extern "C" void scsi_forget_host(Scsi_Host *shost)
{
	for (;;) {
		scsi_device *found = nullptr, *sdev;
		unsigned long flags;
		spin_lock_irqsave(shost->host_lock, flags);
		list_for_each_entry(sdev, &shost->__devices, siblings) {
			scsi_host_lock_held(sdev); // shost is its host
			if (sdev->sdev_state != SDEV_DEL) {
				found = sdev;
				break;
			}
		}
		spin_unlock_irqrestore(shost->host_lock, flags);
		if (!found)
			return;
		__scsi_remove_device(found);
	}
}

// A unit for commands to the adapter itself, at its own id; never probed.
extern "C" scsi_device *scsi_get_host_dev(Scsi_Host *shost)
{
	scsi_device *sdev = nullptr;
	mutex_lock(&shost->scan_mutex);
	if (scsi_host_state_hint(shost) == SHOST_RUNNING) {
		sdev = scsi_alloc_sdev(shost, 0, (unsigned int)shost->initiator_id, 0);
		if (sdev) {
			sdev->request_queue = scsi_alloc_queue(sdev);
			if (!sdev->request_queue) {
				scsi_free_sdev(sdev);
				sdev = nullptr;
			}
		}
	}
	mutex_unlock(&shost->scan_mutex);
	return sdev;
}

extern "C" void scsi_free_host_dev(scsi_device *sdev)
{
	BUG_ON((int)sdev->id != sdev->host->initiator_id);
	scsi_remove_device(sdev);
}

extern "C" int scsi_scan_host_selected(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun,
				       int rescan)
{
	if ((channel != SCAN_WILD_CARD && channel > shost->last_channel) ||
	    (id != SCAN_WILD_CARD && id >= shost->max_id) || (lun != SCAN_WILD_CARD && lun > shost->max_lun))
		return -EINVAL;
	if (scsi_log_level(SCSI_LOG_SCAN) > 3)
		printk(KERN_INFO "%s %s: %s: <%u:%u:%u>\n", dev_driver_string(&shost->shost_gendev),
		       dev_name(&shost->shost_gendev), __func__, channel, id, lun);
	mutex_lock(&shost->scan_mutex);
	scsi_scan_wait_for_async(shost);
	if (scsi_host_state_hint(shost) == SHOST_RUNNING) {
		unsigned int c0 = channel == SCAN_WILD_CARD ? 0 : channel;
		unsigned int c1 = channel == SCAN_WILD_CARD ? shost->last_channel : channel;
		for (unsigned int c = c0; c <= c1; c++)
			scsi_scan_channel(shost, c, id, lun);
	}
	mutex_unlock(&shost->scan_mutex);
	(void)rescan;
	return 0;
}
