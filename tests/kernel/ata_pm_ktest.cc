// A host suspend and resume of QEMU's AHCI controller through the PCI
// glue: a port that refuses fails the suspend and the controller keeps its
// interrupts; otherwise every port ends
// suspended and frozen, the function disabled; on
// resume EH resets each link, the disk comes back and reads the same block
// as before. There is no system sleep to drive this otherwise.
#include "drivers/ata/ahci.h"
#include "asm/io.h"
#include "vorix/async.h"
#include "vorix/blkdev.h"
#include "vorix/device.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/irqdesc.h"
#include "vorix/ktest.h"
#include "vorix/libata.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {
int refuse_suspend(ata_port *, unsigned int) { return -EIO; }

int read_block(scsi_device *sdev, u32 lba, u8 *buf)
{
	u8 cdb[10] = {READ_10, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, 0, 1, 0};
	return scsi_execute(sdev, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 1, 0, nullptr);
}

// The disk on the first AHCI port, once the probes are done, and its host;
// null when the machine has no such disk.
ata_device *first_ahci_disk(ata_host **hostp)
{
	async_synchronize_full();
	pci_dev *pdev = pci_get_class(PCI_CLASS_STORAGE_SATA_AHCI, nullptr);
	if (!pdev)
		return nullptr;
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	ata_device *dev = host ? &host->ports[0]->link.device[0] : nullptr;
	pci_dev_put(pdev);
	if (!dev || !ata_dev_enabled(dev) || !dev->sdev)
		return nullptr;
	*hostp = host;
	return dev;
}
}

KTEST_THREADED(ata_pci_suspend_resume_brings_the_disk_back)
{
	async_synchronize_full();
	pci_dev *pdev = pci_get_class(PCI_CLASS_STORAGE_SATA_AHCI, nullptr);
	if (!pdev)
		KTEST_SKIP("no AHCI controller");
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	KEXPECT(host);
	if (!host) {
		pci_dev_put(pdev);
		return;
	}
	ata_port *ap = host->ports[0];
	ata_device *dev = &ap->link.device[0];
	if (!ata_dev_enabled(dev) || !dev->sdev) {
		pci_dev_put(pdev);
		KTEST_SKIP("no disk on the first AHCI port");
	}
	u8 *before = (u8 *)kmalloc(512, GFP_KERNEL);
	u8 *after = (u8 *)kzalloc(512, GFP_KERNEL);
	KEXPECT(before && after && read_block(dev->sdev, 7, before) == 0);

	// A port that cannot suspend: the host suspend reports it and the
	// function stays on; the port's next run brings it back.
	auto *ops = const_cast<ata_port_operations *>(ap->ops);
	auto *port_suspend = ops->port_suspend;
	ops->port_suspend = refuse_suspend;
	KEXPECT(ahci_pci_device_suspend(pdev, PM_EVENT_SUSPEND) == -EIO);
	ops->port_suspend = port_suspend;
	KEXPECT(!(ap->state_flags & ATA_PFLAG_SUSPENDED));
	KEXPECT(pci_is_enabled(pdev));
	auto *hpriv = (ahci_host_priv *)host->private_data;
	KEXPECT(readl((u8 *)hpriv->mmio + HOST_CTL) & HOST_IRQ_EN);
	ata_host_resume(host);
	for (unsigned int i = 0; i < host->port_count; i++)
		ata_port_wait_eh(host->ports[i]);
	KEXPECT(read_block(dev->sdev, 7, after) == 0);

	KEXPECT(ahci_pci_device_suspend(pdev, PM_EVENT_SUSPEND) == 0);
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *p = host->ports[i];
		KEXPECT(p->state_flags & ATA_PFLAG_SUSPENDED);
		KEXPECT(ata_port_is_frozen(p));
		KEXPECT(!(p->state_flags & ATA_PFLAG_PM_PENDING));
	}
	KEXPECT(!pci_is_enabled(pdev));
	// The port's own suspend stopped its command engine and FIS reception.
	void *pm = ((ahci_port_priv *)ap->private_data)->port_mmio;
	KEXPECT(!(readl((u8 *)pm + PORT_CMD) & (PORT_CMD_START | PORT_CMD_FIS_RX)));
	// And the controller left D0 with its interrupts off.
	KEXPECT(!(readl((u8 *)hpriv->mmio + HOST_CTL) & HOST_IRQ_EN));

	// Out of suspend to RAM the controller is reset and set up again.
	KEXPECT(ahci_pci_device_resume(pdev) == 0);
	KEXPECT(readl((u8 *)hpriv->mmio + HOST_CTL) & HOST_IRQ_EN);
	for (unsigned int i = 0; i < host->port_count; i++)
		ata_port_wait_eh(host->ports[i]);
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *p = host->ports[i];
		KEXPECT(!(p->state_flags & (ATA_PFLAG_SUSPENDED | ATA_PFLAG_PM_PENDING)));
	}
	KEXPECT(pci_is_enabled(pdev));
	// An Intel controller's implemented ports are enabled again in its
	// port control and status word.
	u16 pcs = 0;
	pci_read_config_word(pdev, 0x92, &pcs);
	KEXPECT(pdev->vendor != 0x8086 || (pcs & hpriv->port_map) == (hpriv->port_map & 0xffff));
	u16 command = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &command);
	KEXPECT(command & PCI_COMMAND_MASTER);
	KEXPECT(ata_dev_enabled(dev) && !ata_port_is_frozen(ap));
	KEXPECT(read_block(dev->sdev, 7, after) == 0);
	KEXPECT(before && after && !memcmp(before, after, 512));
	// Resumed without port multipliers: their interrupt stays masked.
	KEXPECT(!(((ahci_port_priv *)ap->private_data)->irq_mask & PORT_IRQ_BAD_PMP));
	KEXPECT(!(readl((u8 *)pm + PORT_IRQ_MASK) & PORT_IRQ_BAD_PMP));
	KEXPECT(readl((u8 *)pm + PORT_CMD) & PORT_CMD_START);
	kfree(before);
	kfree(after);
	pci_dev_put(pdev);
}

namespace {
int always_defer(ata_queued_cmd *) { return 1; }
int defer_host(ata_queued_cmd *) { return 2; }
int translate_done_calls;
void translate_done(scsi_cmnd *) { translate_done_calls++; }
}

// A command the port defers goes back to the midlayer as busy, with its
// slot given back: the device's busy answer for a link that is busy, the
// host's for anything else.
KTEST_THREADED(ata_translate_deferred_command_keeps_no_slot)
{
	async_synchronize_full();
	pci_dev *pdev = pci_get_class(PCI_CLASS_STORAGE_SATA_AHCI, nullptr);
	if (!pdev)
		KTEST_SKIP("no AHCI controller");
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	ata_device *dev = host ? &host->ports[0]->link.device[0] : nullptr;
	if (!dev || !ata_dev_enabled(dev) || !dev->sdev) {
		pci_dev_put(pdev);
		KTEST_SKIP("no disk on the first AHCI port");
	}
	ata_port *ap = host->ports[0];
	auto *cmd = (scsi_cmnd *)kzalloc(sizeof(scsi_cmnd), GFP_KERNEL);
	cmd->device = dev->sdev;
	cmd->cmnd[0] = SYNCHRONIZE_CACHE;
	cmd->cmd_len = 10;
	cmd->sc_data_direction = DMA_NONE;
	cmd->sense_buffer = cmd->sense_store;
	auto *ops = const_cast<ata_port_operations *>(ap->ops);
	int (*saved)(ata_queued_cmd *) = ops->qc_defer;
	const struct {
		int (*defer)(ata_queued_cmd *);
		int want;
	} rows[] = {{always_defer, SCSI_MLQUEUE_DEVICE_BUSY}, {defer_host, SCSI_MLQUEUE_HOST_BUSY}};
	for (const auto &r : rows) {
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		u32 before = ap->qc_allocated;
		ops->qc_defer = r.defer;
		for (int i = 0; i < 40; i++)
			KEXPECT(ata_scsi_translate(dev, cmd, translate_done, ata_scsi_flush_xlat) == r.want);
		ops->qc_defer = saved;
		KEXPECT(ap->qc_allocated == before);
		spin_unlock_irqrestore(ap->lock, flags);
	}
	KEXPECT(translate_done_calls == 0);
	kfree(cmd);
	pci_dev_put(pdev);
}

// The glue's configure step sets the disk's queue to whole sectors, which
// only holds when the queue exists by the time the host driver is asked.
KTEST_THREADED(ata_disk_queue_set_by_configure)
{
	ata_host *host = nullptr;
	ata_device *dev = first_ahci_disk(&host);
	if (!dev)
		KTEST_SKIP("no disk on the first AHCI port");
	blkdev_queue *q = dev->sdev->request_queue;
	KEXPECT(q && q->dma_alignment == 511);
	// Controllers that cannot take more than 255 sectors get that limit.
	auto *hpriv = (ahci_host_priv *)host->private_data;
	u32 hflags = hpriv->flags;
	unsigned int max = dev->max_sectors;
	KEXPECT(host->ports[0]->ops->dev_config);
	if (host->ports[0]->ops->dev_config) {
		host->ports[0]->ops->dev_config(dev);
		KEXPECT(dev->max_sectors == max);
		hpriv->flags |= AHCI_HF_SECT255;
		host->ports[0]->ops->dev_config(dev);
		KEXPECT(dev->max_sectors == 255);
	}
	hpriv->flags = hflags;
	dev->max_sectors = max;
	// An NCQ disk's tag depth is held to what the host takes.
	KEXPECT(dev->flags & ATA_DFLAG_NCQ);
	Scsi_Host *shost = dev->sdev->host;
	int can_queue = shost->can_queue;
	unsigned int depth = dev->sdev->queue_depth;
	KEXPECT(depth > 4 && (int)depth <= can_queue);
	shost->can_queue = 4;
	KEXPECT(ata_scsi_slave_config(dev->sdev) == 0);
	KEXPECT(dev->sdev->queue_depth == 4 && dev->sdev->simple_tags);
	shost->can_queue = can_queue;
	KEXPECT(ata_scsi_slave_config(dev->sdev) == 0);
	KEXPECT(dev->sdev->queue_depth == depth);
}

namespace {
int queued_done_calls;
void queued_done(scsi_cmnd *) { queued_done_calls++; }
}

// Commands the port answers itself: a unit on a channel, LUN or id it has
// no device for is a bad target; with every tag taken a read is TASK SET
// FULL at once, holding no slot.
KTEST_THREADED(ata_queuecmd_answers_bad_targets_and_full_tags)
{
	ata_host *host = nullptr;
	ata_device *dev = first_ahci_disk(&host);
	if (!dev)
		KTEST_SKIP("no disk on the first AHCI port");
	ata_port *ap = host->ports[0];
	auto *cmd = (scsi_cmnd *)kzalloc(sizeof(scsi_cmnd), GFP_KERNEL);
	auto *other = (scsi_device *)kzalloc(sizeof(scsi_device), GFP_KERNEL);
	auto *block = (u8 *)kzalloc(512, GFP_KERNEL);
	KEXPECT(cmd && other && block);
	if (!cmd || !other || !block) {
		kfree(cmd);
		kfree(other);
		kfree(block);
		return;
	}
	other->host = dev->sdev->host;
	cmd->sense_buffer = cmd->sense_store;
	cmd->cmnd[0] = TEST_UNIT_READY;
	cmd->cmd_len = 6;
	cmd->sc_data_direction = DMA_NONE;
	cmd->device = other;
	const struct {
		unsigned int channel, id, lun;
	} targets[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 15, 0}};
	queued_done_calls = 0;
	unsigned long flags;
	for (const auto &t : targets) {
		other->channel = t.channel;
		other->id = t.id;
		other->lun = t.lun;
		cmd->result = -1;
		spin_lock_irqsave(ap->lock, flags);
		KEXPECT(ata_scsi_queuecmd(cmd, queued_done) == 0);
		spin_unlock_irqrestore(ap->lock, flags);
		KEXPECT(cmd->result == DID_BAD_TARGET << 16);
	}
	KEXPECT(queued_done_calls == 4);
	u8 cdb[10] = {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	memcpy(cmd->cmnd, cdb, sizeof(cdb));
	cmd->cmd_len = 10;
	cmd->device = dev->sdev;
	cmd->sc_data_direction = DMA_FROM_DEVICE;
	sg_entry sg;
	sg_init_one(&sg, block, 512);
	cmd->sdb.table.sgl = &sg;
	cmd->sdb.table.mapped_count = 1;
	cmd->sdb.length = 512;
	cmd->result = -1;
	spin_lock_irqsave(ap->lock, flags);
	u32 allocated = ap->qc_allocated;
	// Every tag but the internal one busy.
	ap->qc_allocated |= (1u << ATA_TAG_INTERNAL) - 1;
	u32 busy = ap->qc_allocated;
	KEXPECT(ata_scsi_queuecmd(cmd, queued_done) == 0);
	KEXPECT(ap->qc_allocated == busy);
	ap->qc_allocated = allocated;
	spin_unlock_irqrestore(ap->lock, flags);
	KEXPECT(cmd->result == SAM_STAT_TASK_SET_FULL);
	KEXPECT(queued_done_calls == 5);
	kfree(block);
	kfree(other);
	kfree(cmd);
}

// The port as a SCSI host and its disk as a unit: one LUN, 16-byte
// commands, the 10-byte forms, and a deferred command retried at the next
// chance by host and unit alike.
KTEST_THREADED(ata_port_host_and_unit_settings)
{
	ata_host *host = nullptr;
	ata_device *dev = first_ahci_disk(&host);
	if (!dev)
		KTEST_SKIP("no disk on the first AHCI port");
	scsi_device *sdev = dev->sdev;
	Scsi_Host *shost = sdev->host;
	KEXPECT(shost->max_id == 16 && shost->max_lun == 1 && shost->max_channel == 1);
	KEXPECT(shost->max_cmd_len == 16);
	KEXPECT(shost->unique_id == host->ports[0]->log_id);
	KEXPECT(shost->blocked_reset_value == 1);
	KEXPECT(sdev->use_rw10 && sdev->use_ms10);
	KEXPECT(sdev->blocked_reset_value == 1);
	KEXPECT(sdev->manage_start_stop);
}

namespace {
bool line_has_cookie(unsigned int irq, void *cookie)
{
	irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	bool found = false;
	for (irq_action *act = desc->action; act; act = act->next)
		found |= act->cookie == cookie;
	spin_unlock_irqrestore(&desc->lock, flags);
	return found;
}
}

// Unbinding the AHCI driver frees the host; its interrupt handler, whose
// cookie the host is, must be gone with it. Binding again brings the disk back.
// Only when named: the whole run's other cases use the controller, and
// machine.ata-unbind gives it its disk.
KTEST_CASE_(ata_pci_unbind_frees_the_interrupt, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	async_synchronize_full();
	pci_dev *pdev = pci_get_class(PCI_CLASS_STORAGE_SATA_AHCI, nullptr);
	if (!pdev)
		KTEST_SKIP("no AHCI controller");
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	unsigned int irq = pdev->irq;
	KEXPECT(host && irq && line_has_cookie(irq, host));
	device_release_driver(&pdev->dev);
	KEXPECT(!pci_get_drvdata(pdev));
	KEXPECT(!line_has_cookie(irq, host));
	KEXPECT(device_attach(&pdev->dev) == 1);
	async_synchronize_full();
	host = (ata_host *)pci_get_drvdata(pdev);
	KEXPECT(host && line_has_cookie(irq, host));
	if (host) {
		ata_device *dev = &host->ports[0]->link.device[0];
		KEXPECT(ata_dev_enabled(dev));
	}
	pci_dev_put(pdev);
}

// The machine quirks the firmware's identification strings select, each
// seen in its effect. Only when named: machine.ahci-dmi-* give the
// strings and a disk on port 1.
KTEST_CASE_(ahci_machine_quirks_take_effect, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	async_synchronize_full();
	pci_dev *pdev = pci_get_class(PCI_CLASS_STORAGE_SATA_AHCI, nullptr);
	if (!pdev)
		KTEST_SKIP("no AHCI controller");
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	KEXPECT(host && host->port_count > 1);
	if (!host || host->port_count < 2) {
		pci_dev_put(pdev);
		return;
	}
	auto *hpriv = (ahci_host_priv *)host->private_data;
	const char *product = dmi_get_system_info(DMI_PRODUCT_NAME);
	const char *date = dmi_get_system_info(DMI_BIOS_DATE);
	bool nx6310 = product && !strcmp(product, "HP Compaq nx6310");
	bool dv5 = product && !strcmp(product, "HP Pavilion dv5 Notebook PC");
	bool old_bios = dv5 && date && !strcmp(date, "05/05/2009");
	bool p5wdh = product && !strcmp(product, "P5W DH Deluxe");
	bool aspire = product && !strcmp(product, "Aspire 3810T");
	KEXPECT(!!(host->ports[0]->flags & ATA_FLAG_NO_POWEROFF_SPINDOWN) == nx6310);
	KEXPECT(!!(hpriv->flags & AHCI_HF_NO_SUSPEND) == old_bios);
	KEXPECT((host->ports[1]->ops == &ahci_p5wdh_ops) == p5wdh);
	KEXPECT((host->ports[1]->link_flags == (ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA)) == p5wdh);
	KEXPECT(host->ports[0]->ops != &ahci_p5wdh_ops && !(host->ports[0]->link_flags & ATA_LFLAG_NO_SRST));
	KEXPECT(!!(host->ports[0]->link.device[0].gtf_filter & 0x8) == (aspire || (ata_acpi_gtf_filter & 0x8)));
	KEXPECT(!(hpriv->flags & AHCI_HF_SRST_TIMEOUT_OFFLINE));
	if (old_bios) {
		// Suspend to RAM is refused before anything is touched; the
		// controller goes on working.
		KEXPECT(ahci_pci_device_suspend(pdev, PM_EVENT_SUSPEND) == -EIO);
		KEXPECT(pci_is_enabled(pdev) && !(host->ports[0]->state_flags & ATA_PFLAG_SUSPENDED));
		KEXPECT(readl((u8 *)hpriv->mmio + HOST_CTL) & HOST_IRQ_EN);
	}
	// The disk on port 1 was found whichever reset it took.
	KEXPECT(ata_dev_enabled(&host->ports[1]->link.device[0]));
	pci_dev_put(pdev);
}
