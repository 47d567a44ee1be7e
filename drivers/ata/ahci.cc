// The AHCI host controller on PCI: ports, command slots, the interrupt and resets.
#include "vorix/delay.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/iomap.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "drivers/ata/ahci.h"

static inline u32 rd(void *base, unsigned int reg) { return ioread32((u8 *)base + reg); }
static inline void wr(void *base, unsigned int reg, u32 v) { iowrite32(v, (u8 *)base + reg); }

unsigned int ahci_fill_prd(ahci_sg *sg, unsigned int max, dma_addr_t addr, unsigned int len)
{
	unsigned int n = 0;
	while (len) {
		if (n == max)
			return 0;
		unsigned int chunk = len < AHCI_MAX_PRD_BYTES ? len : AHCI_MAX_PRD_BYTES;
		sg[n].addr = (u32)addr;
		sg[n].addr_hi = (u32)(addr >> 32);
		sg[n].reserved = 0;
		sg[n].flags_size = chunk - 1;
		addr += chunk;
		len -= chunk;
		n++;
	}
	return n;
}

static ahci_port_priv *pp_of(ata_port *ap) { return (ahci_port_priv *)ap->private_data; }

static void ahci_start_fis_rx(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	void *pm = pp->port_mmio;
	wr(pm, PORT_LST_ADDR_HI, (u32)(pp->cmd_slot_dma >> 32));
	wr(pm, PORT_LST_ADDR, (u32)pp->cmd_slot_dma);
	wr(pm, PORT_FIS_ADDR_HI, (u32)(pp->rx_fis_dma >> 32));
	wr(pm, PORT_FIS_ADDR, (u32)pp->rx_fis_dma);
	wr(pm, PORT_CMD, rd(pm, PORT_CMD) | PORT_CMD_FIS_RX | PORT_CMD_SPIN_UP | PORT_CMD_POWER_ON);
	(void)rd(pm, PORT_CMD);
}

static void ahci_freeze(ata_port *ap)
{
	wr(pp_of(ap)->port_mmio, PORT_IRQ_MASK, 0);
}

static void ahci_thaw(ata_port *ap)
{
	void *pm = pp_of(ap)->port_mmio;
	wr(pm, PORT_IRQ_STAT, rd(pm, PORT_IRQ_STAT));
	wr(pm, PORT_IRQ_MASK, pp_of(ap)->irq_mask);
}

static void ahci_qc_prep(ata_queued_cmd *qc)
{
	ahci_port_priv *pp = pp_of(qc->ap);
	u8 *tbl = pp->cmd_tbl + qc->tag * AHCI_CMD_TBL_SZ;
	dma_addr_t tbl_dma = pp->cmd_tbl_dma + qc->tag * AHCI_CMD_TBL_SZ;
	memset(tbl, 0, AHCI_CMD_TBL_HDR_SZ);
	ata_tf_to_fis(&qc->tf, 0, 1, tbl);
	unsigned int n_elem = 0;
	if (qc->flags & ATA_QCFLAG_DMAMAP)
		n_elem = ahci_fill_prd((ahci_sg *)(tbl + AHCI_CMD_TBL_HDR_SZ), AHCI_MAX_PRD, qc->buf_dma, qc->nbytes);
	u32 opts = 5 | n_elem << 16;
	if (qc->tf.flags & ATA_TFLAG_WRITE)
		opts |= AHCI_CMD_WRITE;
	if (qc->tf.protocol == ATAPI_PROT_DMA || qc->tf.protocol == ATAPI_PROT_NODATA ||
	    qc->tf.protocol == ATAPI_PROT_PIO) {
		// The packet follows the command FIS in the table.
		memcpy(tbl + AHCI_CMD_TBL_CDB, qc->cdb, qc->dev->cdb_len);
		opts |= AHCI_CMD_ATAPI | AHCI_CMD_PREFETCH;
	}
	ahci_cmd_hdr *hdr = &pp->cmd_slot[qc->tag];
	hdr->opts = opts;
	hdr->status = 0;
	hdr->tbl_addr = (u32)tbl_dma;
	hdr->tbl_addr_hi = (u32)(tbl_dma >> 32);
}

static unsigned int ahci_qc_issue(ata_queued_cmd *qc)
{
	void *pm = pp_of(qc->ap)->port_mmio;
	if (qc->nbytes && !(pp_of(qc->ap)->cmd_slot[qc->tag].opts >> 16))
		return AC_ERR_SYSTEM;	/* more than the PRD table holds */
	__sync_synchronize();
	ahci_sw_activity(qc->ap);
	if (ata_is_ncq(qc->tf.protocol))
		wr(pm, PORT_SCR_ACT, 1u << qc->tag);
	wr(pm, PORT_CMD_ISSUE, 1u << qc->tag);
	(void)rd(pm, PORT_CMD_ISSUE);
	return 0;
}

// Queued and unqueued commands do not mix on the link.
static int ahci_qc_defer(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	if (!ap->qc_active)
		return 0;
	if (ata_is_ncq(qc->tf.protocol) && ap->qc_active == ap->sactive)
		return 0;
	return 1;
}

// The engine halts on an error: restart it unless a reset follows anyway.
static void ahci_error_handler(ata_port *ap)
{
	if (!ata_port_is_frozen(ap)) {
		(void)ahci_stop_engine(ap);
		ahci_start_engine(ap);
	}
	ata_std_error_handler(ap);
}

static const ata_port_operations ahci_ops = {
	.qc_prep = ahci_qc_prep,
	.qc_issue = ahci_qc_issue,
	.qc_defer = ahci_qc_defer,
	.prereset = ata_std_prereset,
	.softreset = ahci_softreset,
	.hardreset = ahci_hardreset,
	.postreset = ahci_postreset,
	.error_handler = ahci_error_handler,
	.freeze = ahci_freeze,
	.thaw = ahci_thaw,
	.scr_read = ahci_scr_read,
	.scr_write = ahci_scr_write,
	.lpm_enable = ahci_enable_alpm,
	.lpm_disable = ahci_disable_alpm,
	.em_show = ahci_led_show,
	.em_store = ahci_led_store,
	.sw_activity_show = ahci_activity_show,
	.sw_activity_store = ahci_activity_store,
	.post_internal_cmd = ahci_post_internal_cmd,
};

static const scsi_host_template ahci_sht = {
	ATA_NCQ_SHT("ahci"),
	.emulated = 1,
	.shost_attrs = ahci_shost_attrs,
	.sdev_attrs = ahci_sdev_attrs,
};

// Port lock held. Records what the port saw and hands the commands to EH.
static void ahci_error_intr(ata_port *ap, u32 irq_stat)
{
	void *pm = pp_of(ap)->port_mmio;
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
			pp_of(ap)->hpriv->serror_count[bit]++;
	// The result taskfile of every command the port held, as the device left it.
	ata_taskfile rtf = {};
	ata_tf_from_fis(pp_of(ap)->rx_fis + RX_FIS_D2H_REG, &rtf);
	u32 tfd = rd(pm, PORT_TFDATA);
	rtf.command = (u8)tfd;
	rtf.feature = (u8)(tfd >> 8);
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++)
		if (ap->qc_active & (1u << tag) && !(ap->qcmd[tag].flags & ATA_QCFLAG_FAILED))
			ap->qcmd[tag].result_tf = rtf;
	if (irq_stat & PORT_IRQ_TF_ERR) {
		if (active_qc)
			active_qc->err_mask |= AC_ERR_DEV;
		else
			host_ehi->err_mask |= AC_ERR_DEV;
	}
	if (irq_stat & PORT_IRQ_UNK_FIS) {
		host_ehi->err_mask |= AC_ERR_HSM;
		host_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(host_ehi, "unknown FIS");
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
		ata_port_freeze(ap);
	else
		ata_port_abort(ap);
}

static void ahci_port_intr(ata_port *ap)
{
	void *pm = pp_of(ap)->port_mmio;
	u32 status = rd(pm, PORT_IRQ_STAT);
	wr(pm, PORT_IRQ_STAT, status);
	// With aggressive power management the link changes state on its own.
	if (pp_of(ap)->hpriv->flags & AHCI_HF_NO_HOTPLUG && status & PORT_IRQ_PHYRDY) {
		status &= ~PORT_IRQ_PHYRDY;
		wr(pm, PORT_SCR_ERR, 0x50000);
	}
	if (status & PORT_IRQ_ERROR) {
		ahci_error_intr(ap, status);
		return;
	}
	u32 still = rd(pm, PORT_SCR_ACT) | rd(pm, PORT_CMD_ISSUE);
	u32 done = ap->qc_active & ~still;
	if (!done)
		return;
	ata_taskfile rtf = {};
	ata_tf_from_fis(pp_of(ap)->rx_fis + RX_FIS_D2H_REG, &rtf);
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++)
		if (done & (1u << tag))
			ap->qcmd[tag].result_tf = rtf;
	ata_qc_complete_multiple(ap, still);
}

static int ahci_interrupt(int, void *cookie)
{
	auto *hpriv = (ahci_host_priv *)cookie;
	u32 irq_stat = rd(hpriv->mmio, HOST_IRQ_STAT) & hpriv->port_map;
	if (!irq_stat)
		return IRQ_NONE;
	for (unsigned int i = 0; i < AHCI_MAX_PORTS; i++) {
		if (!(irq_stat & (1u << i)))
			continue;
		ata_port *ap = hpriv->ports[i];
		if (ap) {
			spin_lock(ap->lock);
			ahci_port_intr(ap);
			spin_unlock(ap->lock);
		} else {
			void *pm = (u8 *)hpriv->mmio + 0x100 + i * 0x80;
			wr(pm, PORT_IRQ_STAT, rd(pm, PORT_IRQ_STAT));
		}
	}
	wr(hpriv->mmio, HOST_IRQ_STAT, irq_stat);
	return IRQ_HANDLED;
}

static int ahci_port_start(ahci_host_priv *hpriv, unsigned int port_no, ata_port **out)
{
	pci_dev *pdev = hpriv->pdev;
	auto *ap = (ata_port *)kzalloc(sizeof(ata_port) + sizeof(ahci_port_priv), GFP_KERNEL);
	if (!ap)
		return -ENOMEM;
	auto *pp = (ahci_port_priv *)(ap + 1);
	pp->mem = dma_alloc_coherent(&pdev->dev, AHCI_PORT_PRIV_DMA_SZ, &pp->mem_dma, GFP_KERNEL | __GFP_DMA32);
	if (!pp->mem) {
		kfree(ap);
		return -ENOMEM;
	}
	memset(pp->mem, 0, AHCI_PORT_PRIV_DMA_SZ);
	pp->port_mmio = (u8 *)hpriv->mmio + 0x100 + port_no * 0x80;
	pp->cmd_slot = (ahci_cmd_hdr *)pp->mem;
	pp->cmd_slot_dma = pp->mem_dma;
	pp->rx_fis = (u8 *)pp->mem + AHCI_CMD_LIST_SZ;
	pp->rx_fis_dma = pp->mem_dma + AHCI_CMD_LIST_SZ;
	pp->cmd_tbl = pp->rx_fis + AHCI_RX_FIS_SZ;
	pp->cmd_tbl_dma = pp->rx_fis_dma + AHCI_RX_FIS_SZ;
	ap->private_data = pp;
	pp->hpriv = hpriv;
	pp->ap = ap;
	pp->irq_mask = DEF_PORT_IRQ;
	ap->ops = &ahci_ops;
	ap->lock = &hpriv->lock;
	ap->port_no = port_no;
	ap->print_id = ata_print_id++;
	ap->dev = &pdev->dev;
	ap->device[0].ap = ap;
	ap->device[0].devno = 0;
	ap->device[0].class_ = ATA_DEV_NONE;
	ata_port_eh_init(ap);
	init_completion(&ap->park_wakeup);
	INIT_WORK(&ap->scsi_rescan_task, ata_scsi_dev_rescan);
	INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug);
	// EH may not run for the port before its first probe.
	ap->state_flags |= ATA_PFLAG_INITIALIZING;
	ap->flags |= ATA_FLAG_DISABLED;
	ap->flags |= ATA_FLAG_SATA | ATA_FLAG_ACPI_SATA | hpriv->port_flags;
	ap->pio_mask = 0x1f;	/* PIO0-4 */
	ap->udma_mask = 0x7f;	/* UDMA0-6 */
	ap->cbl = ATA_CBL_SATA;
	ap->lpm_policy = ATA_LPM_UNKNOWN;
	ata_force_cbl(ap);
	ata_force_link_limits(ap);
	ap->ncq_log = kzalloc(ATA_SECT_SIZE, GFP_KERNEL);
	ap->sector_buf = kzalloc(ATA_SECT_SIZE, GFP_KERNEL);
	if (!ap->sector_buf) {
		kfree(ap->ncq_log);
		dma_free_coherent(&pdev->dev, AHCI_PORT_PRIV_DMA_SZ, pp->mem, pp->mem_dma);
		kfree(ap);
		return -ENOMEM;
	}
	if (hpriv->cap & HOST_CAP_NCQ && ap->ncq_log)
		ap->flags |= ATA_FLAG_NCQ;
	*out = ap;
	return 0;
}

static int ahci_init_one(pci_dev *pdev, const pci_device_id *)
{
	auto *hpriv = (ahci_host_priv *)kzalloc(sizeof(ahci_host_priv), GFP_KERNEL);
	if (!hpriv)
		return -ENOMEM;
	hpriv->pdev = pdev;
	spin_lock_init(&hpriv->lock);
	int err = pci_enable_device(pdev);
	if (err)
		goto free;
	err = pci_request_regions(pdev, "ahci");
	if (err)
		goto disable;
	hpriv->mmio = pci_iomap(pdev, 5, 0);
	if (!hpriv->mmio) {
		err = -ENOMEM;
		goto release;
	}
	pci_set_master(pdev);
	// Reset the controller to a known state, then back into AHCI mode.
	wr(hpriv->mmio, HOST_CTL, rd(hpriv->mmio, HOST_CTL) | HOST_AHCI_EN);
	wr(hpriv->mmio, HOST_CTL, rd(hpriv->mmio, HOST_CTL) | HOST_RESET);
	for (int i = 0; i < 1000 && (rd(hpriv->mmio, HOST_CTL) & HOST_RESET); i++)
		mdelay(1);
	if (rd(hpriv->mmio, HOST_CTL) & HOST_RESET) {
		printk(KERN_ERR "ahci %s: controller reset failed (0x%x)\n", pci_name(pdev), rd(hpriv->mmio, HOST_CTL));
		err = -EIO;
		goto unmap;
	}
	wr(hpriv->mmio, HOST_CTL, HOST_AHCI_EN);
	hpriv->cap = rd(hpriv->mmio, HOST_CAP);
	hpriv->cap2 = rd(hpriv->mmio, HOST_CAP2);
	hpriv->port_map = rd(hpriv->mmio, HOST_PORTS_IMPL);
	ahci_set_em_messages(hpriv);
	if (hpriv->port_flags & ATA_FLAG_EM && ahci_reset_em(hpriv))
		hpriv->port_flags &= ~(ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY);
	hpriv->n_ports = (hpriv->cap & 0x1f) + 1;
	if (!(hpriv->cap & HOST_CAP_64) || pci_set_dma_mask(pdev, DMA_BIT_MASK(64)))
		(void)pci_set_dma_mask(pdev, DMA_BIT_MASK(32));
	{
		u32 vers = rd(hpriv->mmio, HOST_VERSION);
		printk(KERN_INFO "ahci %s: AHCI %02x%02x.%02x%02x %u slots %u ports %s Gbps 0x%x impl SATA mode\n",
		       pci_name(pdev), (vers >> 24) & 0xff, (vers >> 16) & 0xff, (vers >> 8) & 0xff, vers & 0xff,
		       ((hpriv->cap >> 8) & 0x1f) + 1, hpriv->n_ports,
		       ((hpriv->cap >> 20) & 0xf) == 1 ? "1.5" : ((hpriv->cap >> 20) & 0xf) == 2 ? "3" : "6",
		       hpriv->port_map);
	}
	for (unsigned int i = 0; i < AHCI_MAX_PORTS; i++) {
		if (!(hpriv->port_map & (1u << i)))
			continue;
		err = ahci_port_start(hpriv, i, &hpriv->ports[i]);
		if (err)
			goto unmap;
		ata_port *ap = hpriv->ports[i];
		(void)ahci_stop_engine(ap);
		wr(pp_of(ap)->port_mmio, PORT_SCR_ERR, 0xffffffff);
		wr(pp_of(ap)->port_mmio, PORT_IRQ_STAT, 0xffffffff);
		ahci_start_fis_rx(ap);
		ahci_init_sw_activity(ap);
		// Quiet until EH's probe resets the link and thaws it.
		ata_eh_freeze_port(ap);
	}
	wr(hpriv->mmio, HOST_IRQ_STAT, 0xffffffff);
	err = request_irq(pdev->irq, ahci_interrupt, IRQF_SHARED_LINE, "ahci", hpriv);
	if (err) {
		printk(KERN_ERR "ahci %s: irq %u refused (%d)\n", pci_name(pdev), pdev->irq, err);
		goto unmap;
	}
	wr(hpriv->mmio, HOST_CTL, HOST_AHCI_EN | HOST_IRQ_EN);
	pci_set_drvdata(pdev, hpriv);
	for (unsigned int i = 0; i < AHCI_MAX_PORTS; i++) {
		ata_port *ap = hpriv->ports[i];
		if (!ap)
			continue;
		if (int e = ata_port_probe_scsi(ap, &pdev->dev, &ahci_sht))
			printk(KERN_ERR "ata%u: probe failed (%d)\n", ap->print_id, e);
	}
	return 0;
unmap:
	pci_iounmap(pdev, hpriv->mmio);
release:
	pci_release_regions(pdev);
disable:
	pci_disable_device(pdev);
free:
	kfree(hpriv);
	return err;
}

static const pci_device_id ahci_pci_tbl[] = {
	{PCI_DEVICE(PCI_VENDOR_ID_INTEL, 0x2922)},	/* ICH9 */
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = PCI_CLASS_STORAGE_SATA_AHCI, .class_mask = 0xffffff, .driver_data = 0},
	{},
};

static pci_driver ahci_pci_driver = {
	.name = "ahci",
	.id_table = ahci_pci_tbl,
	.probe = ahci_init_one,
};

static int __init ahci_init(void)
{
	return pci_register_driver(&ahci_pci_driver);
}
device_initcall(ahci_init);
