// Firmware methods for drives: the objects bound to ports and devices, the
// identify data handed to the firmware (_SDD) and the task files it asks
// for after a reset (_GTF). Without a firmware object all of it is skipped.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_dock.h"
#include "vorix/ata_acpi.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/kobject.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/spinlock.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "libata."
module_param_named(acpi_gtf_filter, ata_acpi_gtf_filter, int, 0644);
static int libata_noacpi;
module_param_named(noacpi, libata_noacpi, int, 0444);

// ---- Dock bays: the firmware's bus checks and eject requests become EH's ----

// A bus or device check probes the link again; an eject request detaches
// the device (every device without one) and returns once EH has done so.
static void ata_acpi_handle_hotplug(ata_port *ap, ata_device *dev, u32 event)
{
	ata_eh_info *ehi = &ap->link.eh_request;
	bool wait = false;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	switch (event) {
	case ACPI_NOTIFY_BUS_CHECK:
	case ACPI_NOTIFY_DEVICE_CHECK:
		ata_ehi_push_desc(ehi, "ACPI event");
		ehi->probe_devs |= (1u << ATA_MAX_DEVICES) - 1;
		ehi->flags |= ATA_EHI_HOTPLUGGED;
		ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
		ehi->err_mask |= AC_ERR_ATA_BUS;
		(void)ata_port_freeze(ap);
		break;
	case ACPI_NOTIFY_EJECT_REQUEST: {
		ata_ehi_push_desc(ehi, "ACPI event");
		if (dev) {
			dev->flags |= ATA_DFLAG_DETACH;
		} else {
			ata_link *link;
			ata_for_each_link(link, ap, HOST_FIRST)
				for (ata_device &d : ata_link_devices(link))
					d.flags |= ATA_DFLAG_DETACH;
		}
		ata_port_schedule_eh(ap);
		wait = true;
		break;
	}
	default:
		break;
	}
	spin_unlock_irqrestore(ap->lock, flags);
	if (wait)
		ata_port_wait_eh(ap);
}

static void ata_acpi_dev_notify_dock(acpi_handle, u32 event, void *data)
{
	auto *dev = (ata_device *)data;
	ata_acpi_handle_hotplug(dev->ap, dev, event);
}

static void ata_acpi_ap_notify_dock(acpi_handle, u32 event, void *data)
{
	ata_acpi_handle_hotplug((ata_port *)data, nullptr, event);
}

static void ata_acpi_uevent(kobject *kobj, u32 event)
{
	char event_string[20];
	char *envp[] = {event_string, nullptr};
	snprintf(event_string, sizeof(event_string), "BAY_EVENT=%d", (int)event);
	(void)kobject_uevent_env(kobj, KOBJ_CHANGE, envp);
}

static void ata_acpi_ap_uevent(acpi_handle, u32 event, void *data)
{
	ata_acpi_uevent(&((ata_port *)data)->dev->kobj, event);
}

static void ata_acpi_dev_uevent(acpi_handle, u32 event, void *data)
{
	auto *dev = (ata_device *)data;
	if (dev->sdev)
		ata_acpi_uevent(&dev->sdev->sdev_gendev.kobj, event);
}

static const dock_hotplug_ops ata_acpi_ap_dock_ops = {
	.handler = ata_acpi_ap_notify_dock,
	.uevent = ata_acpi_ap_uevent,
};

static const dock_hotplug_ops ata_acpi_dev_dock_ops = {
	.handler = ata_acpi_dev_notify_dock,
	.uevent = ata_acpi_dev_uevent,
};

extern "C" void ata_acpi_associate(ata_port *ap)
{
	// Each device's filter was set at link set-up; the driver may have added
	// its machine's bits since.
	if (libata_noacpi || !ap->dev)
		return;
	void *host = acpi_device_handle(ap->dev);
	if (!host)
		return;
	// A SATA port has no object of its own; its drive sits at (port << 16) | 0xffff.
	if (ap->flags & ATA_FLAG_ACPI_SATA) {
		ap->link.device[0].acpi_handle = acpi_get_child(host, (u64)ap->port_index << 16 | 0xffff);
	} else {
		ap->acpi_handle = acpi_get_child(host, ap->port_index);
		if (ap->acpi_handle) {
			for (unsigned int i = 0; i < ata_link_max_devices(&ap->link); i++)
				ap->link.device[i].acpi_handle = acpi_get_child(ap->acpi_handle, i);
			if (!ata_acpi_gtm(ap, &ap->acpi_init_gtm))
				ap->state_flags |= ATA_PFLAG_INIT_GTM_VALID;
		}
	}
	// Objects in a dock bay hear of its events; others are refused, harmlessly.
	if (ap->acpi_handle)
		(void)register_hotplug_dock_device(ap->acpi_handle, &ata_acpi_ap_dock_ops, ap);
	for (ata_device &d : ata_link_devices(&ap->link))
		if (d.acpi_handle)
			(void)register_hotplug_dock_device(d.acpi_handle, &ata_acpi_dev_dock_ops, &d);
}

extern "C" void ata_acpi_on_disable(ata_device *dev)
{
	kfree(dev->gtf_result);
	dev->gtf_result = nullptr;
	dev->gtf_len = 0;
}

static int ata_dev_push_id(ata_device *dev)
{
	acpi_object obj = {};
	obj.buffer.type = ACPI_TYPE_BUFFER;
	obj.buffer.length = ATA_SECT_SIZE;
	obj.buffer.pointer = (u8 *)dev->id;	/* little-endian words already */
	acpi_object_list args = {1, &obj};
	acpi_status st = acpi_evaluate_object(dev->acpi_handle, "_SDD", &args, nullptr);
	if (ACPI_FAILURE(st)) {
		printk(KERN_WARNING "ata%u.%02u: ACPI _SDD failed (AE 0x%x)\n", dev->ap->log_id, dev->devno, st);
		return -EIO;
	}
	return 0;
}

// The number of entries, with the buffer cached in the device.
static int ata_dev_get_GTF(ata_device *dev)
{
	if (dev->gtf_result)
		return (int)(dev->gtf_len / 7);
	acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_evaluate_object(dev->acpi_handle, "_GTF", nullptr, &out);
	if (st == AE_NOT_FOUND)
		return 0;
	auto *obj = (acpi_object *)out.pointer;
	int rc = -EINVAL;
	if (ACPI_FAILURE(st)) {
		printk(KERN_WARNING "ata%u.%02u: _GTF evaluation failed (AE 0x%x)\n", dev->ap->log_id, dev->devno, st);
	} else if (!out.length || !obj) {
		// An empty answer is as bad as a failed one.
	} else if (obj->type != ACPI_TYPE_BUFFER) {
		printk(KERN_WARNING "ata%u.%02u: _GTF unexpected object type 0x%x\n", dev->ap->log_id, dev->devno,
		       obj->type);
	} else if ((rc = ata_acpi_gtf_count(dev, obj->buffer.length)) >= 0) {
		dev->gtf_result = kmalloc(obj->buffer.length ? obj->buffer.length : 1, GFP_KERNEL);
		if (!dev->gtf_result)
			rc = -ENOMEM;
		else {
			memcpy(dev->gtf_result, obj->buffer.pointer, obj->buffer.length);
			dev->gtf_len = obj->buffer.length;
		}
	}
	kfree(out.pointer);
	return rc;
}

// 1 executed, 0 skipped, -EIO failed.
static int ata_acpi_run_tf(ata_device *dev, const u8 *gtf, const ata_taskfile *prev)
{
	static const u8 zero[7] = {};
	if (!memcmp(gtf, zero, 7))
		return 0;
	ata_taskfile tf, ptf_copy;
	ata_acpi_gtf_to_tf(dev, gtf, &tf);
	ptf_copy = tf;
	char msg[60];
	const char *level = KERN_DEBUG;
	int rc;
	if (ata_acpi_filter_tf(dev, &tf, prev)) {
		strcpy(msg, "filtered out");
		level = KERN_INFO;
		rc = 0;
	} else {
		unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 15 * HZ);
		if (!err_mask) {
			strcpy(msg, "succeeded");
			rc = 1;
		} else if (err_mask == AC_ERR_DEV) {
			snprintf(msg, sizeof(msg), "rejected by device (Stat=0x%02x Err=0x%02x)", tf.command, tf.feature);
			level = KERN_INFO;
			rc = 0;
		} else {
			snprintf(msg, sizeof(msg), "failed (Emask=0x%x Stat=0x%02x Err=0x%02x)", err_mask, tf.command,
				 tf.feature);
			level = KERN_ERR;
			rc = -EIO;
		}
	}
	const char *name = ata_get_cmd_descript(ptf_copy.command);
	printk("%sata%u.%02u: ACPI cmd %02x/%02x:%02x:%02x:%02x:%02x:%02x (%s) %s\n", level, dev->ap->log_id,
	       dev->devno, ptf_copy.command, ptf_copy.feature, ptf_copy.count, ptf_copy.lba_low, ptf_copy.lba_mid,
	       ptf_copy.lba_high, ptf_copy.device, name ? name : "unknown", msg);
	return rc;
}

extern "C" int ata_acpi_on_devcfg(ata_device *dev)
{
	if (!dev->acpi_handle)
		return 0;
	ata_port *ap = dev->ap;
	// A SATA drive forgets what the firmware set only when its link was hard reset.
	bool sata_reset = ap->flags & ATA_FLAG_ACPI_SATA && ap->link.eh_ctx.info.flags & ATA_EHI_DID_HARDRESET;
	if (!(dev->flags & ATA_DFLAG_ACPI_PENDING) && !sata_reset)
		return 0;
	int nr_executed = 0, rc = 0;
	if (ap->flags & ATA_FLAG_ACPI_SATA)
		rc = ata_dev_push_id(dev);
	if (!rc) {
		int n = ata_dev_get_GTF(dev);
		rc = n < 0 ? n : 0;
		ata_taskfile prev = {};
		bool have_prev = false;
		for (int i = 0; i < n; i++) {
			const u8 *gtf = (const u8 *)dev->gtf_result + i * 7;
			int r = ata_acpi_run_tf(dev, gtf, have_prev ? &prev : nullptr);
			if (r < 0) {
				rc = r;
				break;
			}
			if (r) {
				nr_executed++;
				ata_acpi_gtf_to_tf(dev, gtf, &prev);
				have_prev = true;
			}
		}
		ata_acpi_on_disable(dev);
	}
	if (!rc) {
		dev->flags &= ~ATA_DFLAG_ACPI_PENDING;
		if (nr_executed) {
			// The commands may have changed what the drive reports, but not which drive it is.
			int err = ata_dev_reread_id(dev, 0);
			if (err) {
				printk(KERN_ERR "ata%u.%02u: failed to IDENTIFY after ACPI commands\n", ap->log_id,
				       dev->devno);
				return err;
			}
		}
		return 0;
	}
	// A firmware that answers nothing usable is no fault of the drive's.
	bool harmless = !nr_executed && !ata_port_is_frozen(ap);
	if (rc == -EINVAL && harmless)
		return 0;
	if (!(dev->flags & ATA_DFLAG_ACPI_FAILED)) {
		dev->flags |= ATA_DFLAG_ACPI_FAILED;
		return rc;
	}
	printk(KERN_WARNING "ata%u.%02u: ACPI: failed the second time, disabled\n", ap->log_id, dev->devno);
	unregister_hotplug_dock_device(dev->acpi_handle);
	dev->acpi_handle = nullptr;
	return harmless ? 0 : rc;
}

// ---- Channel timing (_GTM/_STM) and power ----

extern "C" int ata_acpi_gtm(ata_port *ap, ata_acpi_gtm_buf *gtm)
{
	acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_evaluate_object(ap->acpi_handle, "_GTM", nullptr, &out);
	auto *obj = (acpi_object *)out.pointer;
	int rc = -EINVAL;
	if (st == AE_NOT_FOUND) {
		rc = -ENOENT;
	} else if (ACPI_FAILURE(st)) {
		printk(KERN_ERR "ata%u: ACPI get timing mode failed (AE 0x%x)\n", ap->log_id, st);
	} else if (!obj || obj->type != ACPI_TYPE_BUFFER) {
		printk(KERN_WARNING "ata%u: _GTM returned unexpected object type 0x%x\n", ap->log_id,
		       obj ? obj->type : 0);
	} else if (obj->buffer.length != sizeof(*gtm)) {
		printk(KERN_ERR "ata%u: _GTM returned invalid length %d\n", ap->log_id, (int)obj->buffer.length);
	} else {
		memcpy(gtm, obj->buffer.pointer, sizeof(*gtm));
		rc = 0;
	}
	kfree(out.pointer);
	return rc;
}
EXPORT_SYMBOL(ata_acpi_gtm);

extern "C" int ata_acpi_stm(ata_port *ap, const ata_acpi_gtm_buf *stm)
{
	ata_acpi_gtm_buf timing = *stm;
	acpi_object in[3] = {};
	in[0].buffer.type = ACPI_TYPE_BUFFER;
	in[0].buffer.length = sizeof(timing);
	in[0].buffer.pointer = (u8 *)&timing;
	for (int i = 0; i < 2; i++) {
		in[1 + i].buffer.type = ACPI_TYPE_BUFFER;
		in[1 + i].buffer.length = ATA_SECT_SIZE;
		in[1 + i].buffer.pointer = (u8 *)ap->link.device[i].id;
	}
	acpi_object_list args = {3, in};
	acpi_status st = acpi_evaluate_object(ap->acpi_handle, "_STM", &args, nullptr);
	if (st == AE_NOT_FOUND)
		return -ENOENT;
	if (ACPI_FAILURE(st)) {
		printk(KERN_ERR "ata%u: ACPI set timing mode failed (status=0x%x)\n", ap->log_id, st);
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(ata_acpi_stm);

// The next driver of the controller finds the timing the firmware left;
// dock events stop reaching ports that are going away.
extern "C" void ata_acpi_dissociate(ata_host *host)
{
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		if (ap->acpi_handle && ap->state_flags & ATA_PFLAG_INIT_GTM_VALID)
			(void)ata_acpi_stm(ap, &ap->acpi_init_gtm);
		if (ap->acpi_handle)
			unregister_hotplug_dock_device(ap->acpi_handle);
		for (ata_device &d : ata_link_devices(&ap->link))
			if (d.acpi_handle)
				unregister_hotplug_dock_device(d.acpi_handle);
	}
}

extern "C" int ata_acpi_on_suspend(ata_port *) { return 0; }

// The firmware's task files are run again at the next configuration of
// each device: fetched now where the timing is the firmware's to restore.
extern "C" void ata_acpi_on_resume(ata_port *ap)
{
	if (ap->acpi_handle && ap->state_flags & ATA_PFLAG_INIT_GTM_VALID) {
		(void)ata_acpi_stm(ap, &ap->acpi_init_gtm);
		for (ata_device &dev : ata_link_devices(&ap->link)) {
			ata_acpi_on_disable(&dev);
			if (ata_dev_enabled(&dev) && dev.acpi_handle && ata_dev_get_GTF(&dev) >= 0)
				dev.flags |= ATA_DFLAG_ACPI_PENDING;
		}
		return;
	}
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		ata_acpi_on_disable(&dev);
		if (ata_dev_enabled(&dev))
			dev.flags |= ATA_DFLAG_ACPI_PENDING;
	}
}

// A device power state through the object's _PSx method; objects without
// one stay as they are.
static void acpi_set_dstate(void *handle, int d)
{
	const char *method = d ? "_PS3" : "_PS0";
	(void)acpi_evaluate_object(handle, method, nullptr, nullptr);
}

extern "C" void ata_acpi_set_state(ata_port *ap, unsigned int event)
{
	if (!ap->acpi_handle || ap->flags & ATA_FLAG_ACPI_SATA)
		return;
	if (event == PM_EVENT_ON) {
		acpi_set_dstate(ap->acpi_handle, 0);
		for (ata_device &dev : ata_link_devices(&ap->link))
			if (ata_dev_enabled(&dev) && dev.acpi_handle)
				acpi_set_dstate(dev.acpi_handle, 0);
		return;
	}
	for (ata_device &dev : ata_link_devices(&ap->link))
		if (ata_dev_enabled(&dev) && dev.acpi_handle)
			acpi_set_dstate(dev.acpi_handle, 3);
	acpi_set_dstate(ap->acpi_handle, 3);
}
