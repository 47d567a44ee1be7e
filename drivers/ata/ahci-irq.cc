// The AHCI controller interrupt: finished tags go to libata in one call,
// errors are written into the EH record and hand the port to EH.
#include "vorix/device.h"
#include "vorix/export.h"
#include "vorix/iomap.h"
#include "vorix/irq.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "drivers/ata/ahci.h"

extern "C" void ahci_freeze(ata_port *ap)
{
	wr(pp_of(ap)->port_mmio, PORT_IRQ_MASK, 0);
}

// What the port raised while frozen is dropped, at the port and in IS.
extern "C" void ahci_thaw(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	void *pm = pp->port_mmio;
	wr(pm, PORT_IRQ_STAT, rd(pm, PORT_IRQ_STAT));
	wr(pp->hpriv->mmio, HOST_IRQ_STAT, 1u << ap->port_index);
	wr(pm, PORT_IRQ_MASK, pp->irq_mask);
}

// Port lock held. Records what the port saw and hands the commands to EH.
static void ahci_error_intr(ata_port *ap, u32 irq_stat)
{
	ahci_port_priv *pp = pp_of(ap);
	ahci_host_priv *hpriv = pp->hpriv;
	void *pm = pp->port_mmio;
	ata_eh_info *host_ehi = &ap->link.eh_request;
	ata_queued_cmd *active_qc = nullptr;
	if (!ap->sactive) {
		for (unsigned int tag = 0; tag < ATA_MAX_QUEUE && !active_qc; tag++) {
			ata_queued_cmd *qc = &ap->qcmd[tag];
			if (ap->qc_active & (1u << tag) && qc->flags & ATA_QCFLAG_ACTIVE && !(qc->flags & ATA_QCFLAG_FAILED))
				active_qc = qc;
		}
	}
	ata_ehi_clear_desc(host_ehi);
	ata_ehi_push_desc(host_ehi, "irq_stat 0x%08x", irq_stat);
	u32 serror = rd(pm, PORT_SCR_ERR);
	wr(pm, PORT_SCR_ERR, serror);
	host_ehi->serror |= serror;
	for (unsigned int bit = 0; bit < 32; bit++)
		if (serror & (1u << bit))
			hpriv->serror_count[bit]++;
	// Boards that raise IFS for no fault of the link.
	if (hpriv->flags & AHCI_HF_IGNORE_IFS)
		irq_stat &= ~PORT_IRQ_IF_ERR;
	if (irq_stat & PORT_IRQ_TF_ERR) {
		if (active_qc)
			active_qc->err_mask |= AC_ERR_DEV;
		else
			host_ehi->err_mask |= AC_ERR_DEV;
		// These controllers flag an internal error with every device error.
		if (hpriv->flags & AHCI_HF_IGNORE_SERR_INTERNAL)
			host_ehi->serror &= ~SERR_INTERNAL;
	}
	if (irq_stat & PORT_IRQ_UNK_FIS) {
		const u32 *unk = (const u32 *)(pp->rx_fis + RX_FIS_UNK);
		host_ehi->err_mask |= AC_ERR_HSM;
		host_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(host_ehi, "unknown FIS %08x %08x %08x %08x", unk[0], unk[1], unk[2], unk[3]);
	}
	if (irq_stat & (PORT_IRQ_HBUS_ERR | PORT_IRQ_HBUS_DATA_ERR)) {
		host_ehi->err_mask |= AC_ERR_HOST_BUS;
		host_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(host_ehi, "host bus error");
	}
	if (irq_stat & PORT_IRQ_IF_ERR) {
		host_ehi->err_mask |= AC_ERR_ATA_BUS;
		host_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(host_ehi, "interface fatal error");
	}
	if (irq_stat & (PORT_IRQ_CONNECT | PORT_IRQ_PHYRDY)) {
		host_ehi->probe_devs |= (1u << ATA_MAX_DEVICES) - 1;
		host_ehi->flags |= ATA_EHI_HOTPLUGGED;
		host_ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
		host_ehi->err_mask |= AC_ERR_ATA_BUS;
		ata_ehi_push_desc(host_ehi, "%s", irq_stat & PORT_IRQ_CONNECT ? "connection status changed"
										: "PHY RDY changed");
	}
	if (irq_stat & PORT_IRQ_FREEZE)
		(void)ata_port_freeze(ap);
	else
		(void)ata_port_abort(ap);
}

static void ahci_port_intr(ata_port *ap)
{
	void *pm = pp_of(ap)->port_mmio;
	u32 status = rd(pm, PORT_IRQ_STAT);
	wr(pm, PORT_IRQ_STAT, status);
	// A reset probing for a port multiplier draws IPMS from a plain device.
	if (ap->state_flags & ATA_PFLAG_RESETTING)
		status &= ~PORT_IRQ_BAD_PMP;
	// With aggressive power management the link changes state on its own.
	if (pp_of(ap)->hpriv->flags & AHCI_HF_NO_HOTPLUG && status & PORT_IRQ_PHYRDY) {
		status &= ~PORT_IRQ_PHYRDY;
		wr(pm, PORT_SCR_ERR, 0x50000);
	}
	if (status & PORT_IRQ_ERROR) {
		ahci_error_intr(ap, status);
		return;
	}
	// A Set Device Bits FIS with its notification bit: the device has news.
	if (status & PORT_IRQ_SDB_FIS) {
		ahci_port_priv *pp = pp_of(ap);
		if (pp->hpriv->cap & HOST_CAP_SNTF)
			(void)sata_async_notification(ap);
		else if (*(const u32 *)(pp->rx_fis + RX_FIS_SDB) & (1u << 15))
			(void)sata_async_notification(ap);
	}
	// Queued commands are still active in SActive, the others in the issue
	// register. A tag active there that was never issued is a protocol
	// violation even when nothing finished.
	u32 qc_active = ap->sactive ? rd(pm, PORT_SCR_ACT) : rd(pm, PORT_CMD_ISSUE);
	if (ata_qc_complete_multiple(ap, qc_active) < 0 && !(ap->state_flags & ATA_PFLAG_RESETTING)) {
		ap->link.eh_request.err_mask |= AC_ERR_HSM;
		ap->link.eh_request.action |= ATA_EH_RESET;
		(void)ata_port_freeze(ap);
	}
}

extern "C" int ahci_interrupt(int, void *cookie)
{
	auto *host = (ata_host *)cookie;
	auto *hpriv = (ahci_host_priv *)host->private_data;
	u32 irq_stat = rd(hpriv->mmio, HOST_IRQ_STAT);
	if (!irq_stat)
		return IRQ_NONE;
	u32 irq_masked = irq_stat & hpriv->port_map;
	bool handled = false;
	spin_lock(&host->lock);
	for (unsigned int i = 0; i < host->port_count; i++) {
		if (!(irq_masked & (1u << i)))
			continue;
		handled = true;
		ata_port *ap = host->ports[i];
		if (ap->ops != &ata_dummy_port_ops) {
			ahci_port_intr(ap);
		} else {
			void *pm = (u8 *)hpriv->mmio + 0x100 + i * 0x80;
			wr(pm, PORT_IRQ_STAT, rd(pm, PORT_IRQ_STAT));
			if (ata_ratelimit())
				printk(KERN_WARNING "%s %s: interrupt on disabled port %u\n", dev_driver_string(host->dev),
				       dev_name(host->dev), i);
		}
	}
	// Every bit goes, those of ports not in use too: a level-triggered
	// line would otherwise stay asserted for good.
	wr(hpriv->mmio, HOST_IRQ_STAT, irq_stat);
	spin_unlock(&host->lock);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}
EXPORT_SYMBOL(ahci_interrupt);
