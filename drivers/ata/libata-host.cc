// ATA hosts: one per controller, owning its ports. Allocation, start,
// registration with its first probes, detach and release.
#include "vorix/async.h"
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/libata.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"

// Creates ATA hosts with their ports, starts them, brings them to their first probe and takes them
// down. Drivers go through ata_host_alloc, ata_host_start and ata_host_register in that order;
// ata_host_activate bundles the last two with the interrupt. Registration numbers the ports, adds
// their SCSI hosts and schedules async_port_probe, which works through EH or, without an error
// handler, through ata_bus_probe. The host and its stop calls are managed resources of the device.
// Ports of a host share host->lock, while SAS ports use their SCSI host's lock.
extern "C" void ata_link_init(ata_port *ap, ata_link *link, int pmp)
{
	memset(link, 0, sizeof(*link));
	link->ap = ap;
	link->pmp = pmp;
	for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
		ata_device *dev = &link->device[i];
		dev->ap = ap;
		dev->link = link;
		dev->devno = i;
		dev->gtf_filter = (unsigned int)ata_acpi_gtf_filter;
		ata_dev_init(dev);
	}
}

// A port's deferred task until a driver gives it one: nothing to do.
static void ata_deferred_task_none(work_item *) {}

// Returns a port that is disabled, marked as initialising and not yet numbered, or null with
// nothing left allocated.
extern "C" ata_port *ata_port_alloc(ata_host *host)
{
	auto *ap = (ata_port *)kzalloc(sizeof(ata_port), GFP_KERNEL);
	if (!ap)
		return nullptr;
	ap->ncq_log = kzalloc(ATA_SECT_SIZE, GFP_KERNEL);
	ap->sector_buf = kzalloc(ATA_SECT_SIZE, GFP_KERNEL);
	if (!ap->ncq_log || !ap->sector_buf) {
		kfree(ap->ncq_log);
		kfree(ap->sector_buf);
		kfree(ap);
		return nullptr;
	}
	ap->ctl = ATA_DEVCTL_OBS;
	// EH may not run for the port before its first probe.
	ap->state_flags |= ATA_PFLAG_INITIALIZING;
	ap->lock = &host->lock;
	ap->flags = ATA_FLAG_DISABLED;
	ap->log_id = -1u;
	ap->host = host;
	ap->dev = host->dev;
	ap->lpm_policy = ATA_LPM_UNKNOWN;
	ap->msg_mask = ATA_MSG_DRV | ATA_MSG_WARN | 0x80;
	INIT_DELAYED_WORK(&ap->deferred_task, ata_deferred_task_none);
	INIT_WORK(&ap->scsi_rescan_task, ata_scsi_dev_rescan);
	INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug);
	init_completion(&ap->park_wakeup);
	ata_link_init(ap, &ap->link, 0);
	ata_port_eh_init(ap);
	return ap;
}

extern "C" int ata_slave_link_init(ata_port *ap)
{
	if (ap->slave_link || ap->flags & ATA_FLAG_PMP)
		printk(KERN_WARNING "ata%u: slave link on a port that has one or a multiplier\n", ap->log_id);
	auto *link = (ata_link *)kzalloc(sizeof(ata_link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	ata_link_init(ap, link, 1);
	ap->slave_link = link;
	return 0;
}

// Frees memory alone; a reference to the SCSI host has to be dropped beforehand, as
// ata_host_release does.
static void ata_port_free(ata_port *ap)
{
	kfree(ap->slave_link);
	kfree(ap->ncq_log);
	kfree(ap->sector_buf);
	kfree(ap);
}

// The host's managed record: what is left of the ports goes with it,
// those a driver dropped from port_count too when registration never came
// to free them.
static void ata_host_release(device *gendev, void *res)
{
	auto *host = (ata_host *)res;
	// Goes on past port_count up to the null slot. With 4 ports allocated and port_count lowered
	// to 2, slots 2 and 3 are freed as well and slot 4 ends the loop.
	for (unsigned int i = 0; i < host->port_count || host->ports[i]; i++) {
		ata_port *ap = host->ports[i];
		if (!ap)
			continue;
		if (ap->scsi_host)
			scsi_host_put(ap->scsi_host);
		ata_port_free(ap);
		host->ports[i] = nullptr;
	}
	dev_set_drvdata(gendev, nullptr);
}

extern "C" ata_host *ata_host_alloc(device *dev, int max_ports)
{
	// The group gathers what is allocated below, so a failure is undone with one release. On
	// success the group alone is removed and its resources stay with the device.
	if (!devres_open_group(dev, nullptr, GFP_KERNEL))
		return nullptr;
	// One slot more than there are ports; it stays null and ends the loops that run past
	// port_count.
	size_t sz = sizeof(ata_host) + (max_ports + 1) * sizeof(ata_port *);
	auto *host = (ata_host *)devres_alloc(ata_host_release, sz, GFP_KERNEL);
	if (!host)
		goto err_out;
	// Added before the ports exist, so that a failed port allocation frees the earlier ports
	// through ata_host_release.
	devres_add(dev, host);
	dev_set_drvdata(dev, host);
	spin_lock_init(&host->lock);
	host->dev = dev;
	host->port_count = max_ports;
	for (int i = 0; i < max_ports; i++) {
		ata_port *ap = ata_port_alloc(host);
		if (!ap)
			goto err_out;
		ap->port_index = i;
		host->ports[i] = ap;
	}
	devres_remove_group(dev, nullptr);
	return host;
err_out:
	(void)devres_release_group(dev, nullptr);
	return nullptr;
}

extern "C" ata_host *ata_host_alloc_pinfo(device *dev, const ata_port_info *const *ppi, int n_ports)
{
	ata_host *host = ata_host_alloc(dev, n_ports);
	if (!host)
		return nullptr;
	const ata_port_info *pi = nullptr;
	// The first entry must be set, as pi starts out null. With entries A, B and null and four
	// ports, port 0 gets A and ports 1 to 3 get B.
	for (int i = 0, j = 0; i < n_ports; i++) {
		ata_port *ap = host->ports[i];
		// An empty entry repeats the last template for the remaining ports.
		if (ppi[j])
			pi = ppi[j++];
		ap->pio_mask = pi->pio_mask;
		ap->mwdma_mask = pi->mwdma_mask;
		ap->udma_mask = pi->udma_mask;
		ap->flags |= pi->flags;
		ap->link_flags |= (unsigned int)pi->link_flags;
		ap->ops = pi->port_ops;
		// The host takes the first table that is not the dummy one, so its host_stop is found even
		// when port 0 is unused.
		if (!host->ops && pi->port_ops != &ata_dummy_port_ops)
			host->ops = pi->port_ops;
	}
	return host;
}

// Prepares a host whose memory the caller provides; it creates no ports.
extern "C" void ata_host_init(ata_host *host, device *dev, unsigned long flags, const ata_port_operations *ops)
{
	spin_lock_init(&host->lock);
	host->dev = dev;
	host->flags = flags;
	host->ops = ops;
}

// The tables a host starts with are its driver's writable ones; finishing
// them is what writes them.
static void ata_finalize(const ata_port_operations *ops)
{
	ata_finalize_port_ops(const_cast<ata_port_operations *>(ops));
}

// Managed resources are released in reverse order. This record is added after the host's own, so
// the ports still exist when their stop hooks run here.
static void ata_host_stop(device *gendev, void *)
{
	auto *host = (ata_host *)dev_get_drvdata(gendev);
	if (!(host->flags & ATA_HOST_STARTED))
		printk(KERN_WARNING "%s %s: stopping a host that was never started\n", dev_driver_string(gendev),
		       dev_name(gendev));
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		if (ap->ops->port_stop)
			ap->ops->port_stop(ap);
	}
	if (host->ops && host->ops->host_stop)
		host->ops->host_stop(host);
}

extern "C" int ata_host_start(ata_host *host)
{
	// A second start reports success without running the port_start hooks again.
	if (host->flags & ATA_HOST_STARTED)
		return 0;
	ata_finalize(host->ops);
	bool have_stop = false;
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		ata_finalize(ap->ops);
		if (!host->ops && ap->ops != &ata_dummy_port_ops)
			host->ops = ap->ops;
		if (ap->ops->port_stop)
			have_stop = true;
	}
	// A host whose ports are all dummies has no table of its own.
	void *start_dr = nullptr;
	if ((host->ops && host->ops->host_stop) || have_stop) {
		// Allocated before a port is started, when a lack of memory leaves nothing to undo, and
		// added after the last one has started, so a failed start does not run the stop hooks a
		// second time.
		start_dr = devres_alloc(ata_host_stop, 0, GFP_KERNEL);
		if (!start_dr)
			return -ENOMEM;
	}
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		if (ap->ops->port_start) {
			int rc = ap->ops->port_start(ap);
			if (rc) {
				if (rc != -ENODEV)
					printk(KERN_ERR "%s %s: failed to start port %d (errno=%d)\n",
					       dev_driver_string(host->dev), dev_name(host->dev), i, rc);
				// Stops the ports started so far, newest first: a failure at port 2 stops port 1
				// and then port 0.
				while (i--) {
					ata_port *prev = host->ports[i];
					if (prev->ops->port_stop)
						prev->ops->port_stop(prev);
				}
				devres_free(start_dr);
				return rc;
			}
		}
		// Quiet until the first probe resets the link and thaws it.
		ata_eh_freeze_port(ap);
	}
	if (start_dr)
		devres_add(host->dev, start_dr);
	host->flags |= ATA_HOST_STARTED;
	return 0;
}

// A port's first probe: EH resets the link, identifies and configures
// what answers and sets its mode, the one path recovery takes too. Units
// are added once EH is done and in port order, so names follow the ports.
static void async_port_probe(void *data, async_cookie_t cookie)
{
	auto *ap = (ata_port *)data;
	// Port 0 goes ahead at once. The others wait for the probes scheduled before them unless the
	// host allows parallel scans.
	if (!(ap->host->flags & ATA_HOST_PARALLEL_SCAN) && ap->port_index)
		async_synchronize_cookie(cookie);
	if (ap->ops->error_handler) {
		ata_port_probe(ap);
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		ata_eh_info *ehi = &ap->link.eh_request;
		ehi->probe_devs |= (1u << ATA_MAX_DEVICES) - 1;
		ehi->action |= ATA_EH_RESET | ATA_EH_LPM;
		ehi->flags |= ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET;
		// INITIALIZING has to go before the call below, which drops requests while it is set.
		// LOADING tells ata_scsi_error to leave the scan to this function.
		ap->state_flags = (ap->state_flags & ~ATA_PFLAG_INITIALIZING) | ATA_PFLAG_LOADING;
		ata_port_schedule_eh(ap);
		spin_unlock_irqrestore(ap->lock, flags);
		ata_port_wait_eh(ap);
	} else {
		// A port that answers nothing is left disabled; its SCSI host
		// stays until the host goes.
		(void)ata_bus_probe(ap);
	}
	async_synchronize_cookie(cookie);
	ata_scsi_scan_host(ap, 1);
}

extern "C" int ata_host_register(ata_host *host, const scsi_host_template *sht)
{
	if (!(host->flags & ATA_HOST_STARTED)) {
		printk(KERN_ERR "%s %s: BUG: trying to register unstarted host\n", dev_driver_string(host->dev),
		       dev_name(host->dev));
		WARN_ON_AT(true, "drivers/ata/libata-host.cc", __LINE__);
		return -EINVAL;
	}
	// The driver may have used fewer ports than it allocated.
	for (unsigned int i = host->port_count; host->ports[i]; i++) {
		// No SCSI host has been added yet, so freeing the port itself is enough.
		ata_port_free(host->ports[i]);
		host->ports[i] = nullptr;
	}
	// Numbered before the forced settings are looked up, since libata.force entries match on
	// log_id.
	for (unsigned int i = 0; i < host->port_count; i++)
		host->ports[i]->log_id = ata_print_id++;
	if (int rc = ata_scsi_add_hosts(host, sht))
		return rc;
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		ata_acpi_associate(ap);
		if (ap->cable == ATA_CBL_NONE && ap->flags & ATA_FLAG_SATA)
			ap->cable = ATA_CBL_SATA;
		// Comes after the SATA default so that a forced cable type overrides it.
		ata_force_cbl(ap);
		(void)sata_link_init_spd(&ap->link);
		if (ap->slave_link)
			(void)sata_link_init_spd(ap->slave_link);
		ata_eh_info *ehi = &ap->link.eh_request;
		if (ap->ops == &ata_dummy_port_ops) {
			printk(KERN_INFO "ata%u: DUMMY\n", ap->log_id);
		} else {
			unsigned long xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
			printk(KERN_INFO "ata%u: %cATA max %s %s\n", ap->log_id, ap->flags & ATA_FLAG_SATA ? 'S' : 'P',
			       ata_mode_string(xfer_mask), ehi->desc);
		}
		// Already printed, so the first EH run must not find this text in its request.
		ata_ehi_clear_desc(ehi);
	}
	// A separate pass, so that each port is set up before the first probe starts.
	for (unsigned int i = 0; i < host->port_count; i++)
		(void)async_schedule(async_port_probe, host->ports[i]);
	return 0;
}

extern "C" int ata_host_activate(ata_host *host, int irq, int (*irq_handler)(int, void *), unsigned long irq_flags,
				 const scsi_host_template *sht)
{
	if (int rc = ata_host_start(host))
		return rc;
	// Without an interrupt the driver polls.
	if (!irq) {
		if (irq_handler)
			printk(KERN_WARNING "%s %s: interrupt handler given without an interrupt\n",
			       dev_driver_string(host->dev), dev_name(host->dev));
		return ata_host_register(host, sht);
	}
	// The handler's cookie is the host, freed with the device's resources:
	// the handler must go with them.
	int rc = devm_request_threaded_irq(host->dev, (unsigned int)irq, irq_handler, nullptr, irq_flags,
					   dev_driver_string(host->dev), host);
	if (rc)
		return rc;
	// Must come before registration, which prints the descriptions and clears them.
	for (unsigned int i = 0; i < host->port_count; i++)
		ata_port_desc(host->ports[i], "irq %d", irq);
	rc = ata_host_register(host, sht);
	if (rc)
		devm_free_irq(host->dev, (unsigned int)irq, host);
	return rc;
}

static void ata_port_detach(ata_port *ap)
{
	if (ap->ops->error_handler) {
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		// Set in the same lock hold as the request, so the round that answers it calls
		// ata_eh_unload in place of the driver's handler.
		ap->state_flags |= ATA_PFLAG_UNLOADING;
		ata_port_schedule_eh(ap);
		spin_unlock_irqrestore(ap->lock, flags);
		ata_port_wait_eh(ap);
		if (!(ap->state_flags & ATA_PFLAG_UNLOADED))
			printk(KERN_WARNING "ata%u: EH did not unload the port\n", ap->log_id);
		// Cancelled after EH has ended, because ata_scsi_error may queue this work on its way out.
		cancel_delayed_work_sync(&ap->hotplug_task);
	}
}

extern "C" void ata_host_detach(ata_host *host)
{
	// The ports unload in a pass of their own, so their EH is over before the first SCSI host is
	// removed.
	for (unsigned int i = 0; i < host->port_count; i++)
		ata_port_detach(host->ports[i]);
	for (unsigned int i = 0; i < host->port_count; i++)
		if (host->ports[i]->scsi_host)
			scsi_remove_host(host->ports[i]->scsi_host);
	ata_acpi_dissociate(host);
}

extern "C" void ata_pci_remove_one(pci_dev *pdev)
{
	ata_host_detach((ata_host *)pci_get_drvdata(pdev));
}

// A ready-made port_start. The table is a managed allocation that goes with the device, so no stop
// hook has to free it.
extern "C" int ata_port_start(ata_port *ap)
{
	ap->prd_table = dmam_alloc_coherent(ap->dev, ATA_PRD_TBL_SZ, &ap->prd_table_bus, GFP_KERNEL);
	return ap->prd_table ? 0 : -ENOMEM;
}

// Ports without an error handler: up to three tries per device, each
// failure lowering what the device is asked to do, and every try from the
// reset on.
extern "C" int ata_bus_probe(ata_port *ap)
{
	ata_link *link = &ap->link;
	int tries[ATA_MAX_DEVICES];
	unsigned int classes[ATA_MAX_DEVICES];
	ata_device *dev;
	ata_for_each_dev(dev, link, ALL)
		tries[dev->devno] = ATA_EH_DEV_TRIES;
retry:
	// A reset may put a device back to its slowest timing, so the port side returns to PIO 0
	// before each attempt.
	ata_for_each_dev(dev, link, ALL) {
		dev->pio_mode = XFER_PIO_0;
		if (ap->ops->set_piomode)
			ap->ops->set_piomode(ap, dev);
	}
	if (ap->ops->probe_reset)
		ap->ops->probe_reset(ap);
	// Classes are set aside and the devices made unknown; the loop below restores those with tries
	// left. One that has used up its tries stays unknown and is skipped.
	ata_for_each_dev(dev, link, ALL) {
		if (!(ap->flags & ATA_FLAG_DISABLED) && dev->class_ != ATA_DEV_UNKNOWN)
			classes[dev->devno] = dev->class_;
		else
			classes[dev->devno] = ATA_DEV_NONE;
		dev->class_ = ATA_DEV_UNKNOWN;
	}
	ata_port_probe(ap);
	int rc = 0;
	ata_for_each_dev(dev, link, ALL_REVERSE) {
		if (tries[dev->devno])
			dev->class_ = classes[dev->devno];
		if (!ata_dev_enabled(dev))
			continue;
		rc = ata_dev_read_id(dev, &dev->class_, ATA_READID_POSTRESET, dev->id);
		if (rc)
			goto fail;
	}
	if (ap->ops->cable_detect)
		ap->cable = ap->ops->cable_detect(ap);
	// A bridge reports a SATA link in its identify words.
	ata_for_each_dev(dev, link, ENABLED)
		if (!dev->id[93] && dev->id[80] > 0x1f)
			ap->cable = ATA_CBL_SATA;
	ata_for_each_dev(dev, link, ENABLED) {
		link->eh_ctx.info.flags |= ATA_EHI_PRINTINFO;
		rc = ata_dev_configure(dev);
		link->eh_ctx.info.flags &= ~ATA_EHI_PRINTINFO;
		if (rc)
			goto fail;
	}
	// On failure dev is left at the device to blame, or at null if there is none; the code at fail
	// depends on that.
	rc = ata_set_mode(link, &dev);
	if (rc)
		goto fail;
	// One enabled device is enough: the loop returns on its first pass.
	ata_for_each_dev(dev, link, ENABLED)
		return 0;
	ata_port_disable(ap);
	return -ENODEV;
fail:
	// With no device to blame there is nothing to lower, so the error is returned instead of
	// retried.
	if (!dev)
		return rc;
	tries[dev->devno]--;
	// -EINVAL ends the device's tries and -ENODEV leaves at most one. Starting from 3, an -ENODEV
	// goes to 2, then 1, and falls through to lower the link speed and the PIO mode for the last
	// attempt.
	switch (rc) {
	case -EINVAL:
		tries[dev->devno] = 0;
		break;
	case -ENODEV:
		if (tries[dev->devno] > 1)
			tries[dev->devno] = 1;
		[[fallthrough]];
	case -EIO:
		if (tries[dev->devno] == 1) {
			(void)sata_down_spd_limit(link, 0);
			(void)ata_down_xfermask_limit(dev, ATA_DNXFER_PIO);
		}
	}
	if (!tries[dev->devno])
		ata_dev_disable(dev);
	// Each failure that gets here has cost its device a try, and a device without tries is
	// disabled, so the retries come to an end.
	goto retry;
}

extern "C" ata_port *ata_sas_port_alloc(ata_host *host, const ata_port_info *port_info, Scsi_Host *shost)
{
	ata_port *ap = ata_port_alloc(host);
	if (!ap)
		return nullptr;
	ap->port_index = 0;
	// Replaces the host lock set by ata_port_alloc. The port is not entered in host->ports either,
	// so ata_host_release does not free it; ata_sas_port_destroy does.
	ap->lock = shost->host_lock;
	ap->pio_mask = port_info->pio_mask;
	ap->mwdma_mask = port_info->mwdma_mask;
	ap->udma_mask = port_info->udma_mask;
	ap->flags |= port_info->flags;
	ap->ops = port_info->port_ops;
	ap->cable = ATA_CBL_SATA;
	return ap;
}

extern "C" int ata_sas_port_start(ata_port *) { return 0; }

extern "C" void ata_sas_port_stop(ata_port *) {}

extern "C" int ata_sas_port_init(ata_port *ap)
{
	int rc = ap->ops->port_start ? ap->ops->port_start(ap) : 0;
	if (rc)
		return rc;
	// Taken after port_start succeeded, so a failed start uses up no number. The probe then runs
	// in the caller's context, not asynchronously.
	ap->log_id = ata_print_id++;
	return ata_bus_probe(ap);
}

extern "C" void ata_sas_port_destroy(ata_port *ap)
{
	if (ap->ops->port_stop)
		ap->ops->port_stop(ap);
	ata_port_free(ap);
}
