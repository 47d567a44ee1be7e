// AHCI link resets and the command engine around them: status registers,
// the two-FIS softreset, COMRESET with the D2H area primed busy, and the
// post-reset ATAPI bit.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/iomap.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "drivers/ata/ahci.h"

// Drives an AHCI port through link resets, using its memory-mapped registers and command slot 0. A
// softreset kicks the engine idle, issues two polled control FISes through slot 0, waits for the
// device and classifies it from its signature. A hardreset stops the engine, lets libata do the
// COMRESET and starts the engine again; each hardreset variant pairs that stop with a start
// whatever the outcome. The board variants reuse these steps with another readiness check, return
// code or retry.
static inline void *port_mmio(ata_port *ap) { return ((ahci_port_priv *)ap->private_data)->port_mmio; }
static inline u32 prd(ata_port *ap, unsigned int reg) { return ioread32((u8 *)port_mmio(ap) + reg); }
static inline void pwr(ata_port *ap, unsigned int reg, u32 v) { iowrite32(v, (u8 *)port_mmio(ap) + reg); }

extern "C" int ahci_scr_read(ata_link *link, unsigned int sc_reg, u32 *val)
{
	ata_port *ap = link->ap;
	// Indexed by libata's SCR_* numbers, so the order must stay status, error, control, active,
	// notification. The range check has to come before the lookup; SCR_NOTIFICATION is refused
	// unless the controller advertises SNTF.
	static const unsigned int offs[] = {PORT_SCR_STAT, PORT_SCR_ERR, PORT_SCR_CTL, PORT_SCR_ACT, PORT_SCR_NTF};
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	if (sc_reg > SCR_NOTIFICATION || (sc_reg == SCR_NOTIFICATION && !(pp->hpriv->cap & HOST_CAP_SNTF)))
		return -EINVAL;
	*val = prd(ap, offs[sc_reg]);
	return 0;
}

extern "C" int ahci_scr_write(ata_link *link, unsigned int sc_reg, u32 val)
{
	ata_port *ap = link->ap;
	static const unsigned int offs[] = {PORT_SCR_STAT, PORT_SCR_ERR, PORT_SCR_CTL, PORT_SCR_ACT, PORT_SCR_NTF};
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	if (sc_reg > SCR_NOTIFICATION || (sc_reg == SCR_NOTIFICATION && !(pp->hpriv->cap & HOST_CAP_SNTF)))
		return -EINVAL;
	pwr(ap, offs[sc_reg], val);
	return 0;
}

extern "C" int ahci_stop_engine(ata_port *ap)
{
	u32 cmd = prd(ap, PORT_CMD);
	if (!(cmd & (PORT_CMD_START | PORT_CMD_LIST_ON)))
		return 0;
	// Clearing START only asks the engine to stop; it is idle once LIST_ON drops. The wait polls
	// every 1 ms for up to 500 ms, and LIST_ON still set after that gives -EIO.
	pwr(ap, PORT_CMD, cmd & ~PORT_CMD_START);
	cmd = ata_wait_register((u8 *)port_mmio(ap) + PORT_CMD, PORT_CMD_LIST_ON, PORT_CMD_LIST_ON, 1, 500);
	return cmd & PORT_CMD_LIST_ON ? -EIO : 0;
}
EXPORT_SYMBOL(ahci_stop_engine);

extern "C" void ahci_start_engine(ata_port *ap)
{
	pwr(ap, PORT_CMD, prd(ap, PORT_CMD) | PORT_CMD_START);
	(void)prd(ap, PORT_CMD);
}
EXPORT_SYMBOL(ahci_start_engine);

// Makes the engine forget what it was doing; a device still holding BSY or
// DRQ needs the command list override to let go.
extern "C" int ahci_kick_engine(ata_port *ap)
{
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	u8 status = (u8)prd(ap, PORT_TFDATA);
	int rc = ahci_stop_engine(ap);
	if (rc)
		goto out;
	rc = 0;
	if (!(status & (ATA_BUSY | ATA_DRQ)))
		goto out;
	if (!(pp->hpriv->cap & HOST_CAP_CLO)) {
		rc = -EOPNOTSUPP;
		goto out;
	}
	pwr(ap, PORT_CMD, prd(ap, PORT_CMD) | PORT_CMD_CLO);
	if (ata_wait_register((u8 *)port_mmio(ap) + PORT_CMD, PORT_CMD_CLO, PORT_CMD_CLO, 1, 500) & PORT_CMD_CLO)
		rc = -EIO;
out:
	// Every path ends here, failures included, so the engine is switched back on and rc alone
	// tells the caller whether the kick worked.
	ahci_start_engine(ap);
	return rc;
}
EXPORT_SYMBOL(ahci_kick_engine);

extern "C" void ahci_post_internal_cmd(ata_queued_cmd *qc)
{
	if (qc->err_mask)
		(void)ahci_kick_engine(qc->ap);
}

extern "C" int ahci_check_ready(ata_link *link)
{
	ata_port *ap = link->ap;
	u8 status = (u8)prd(ap, PORT_TFDATA);
	if (!(status & ATA_BUSY))
		return 1;
	// 0xff has BSY set too, but it is what a missing device reads as: 0x50 gives 1 (ready), 0x80
	// gives 0 (keep waiting), 0xff gives -ENODEV.
	return status == 0xff ? -ENODEV : 0;
}
EXPORT_SYMBOL(ahci_check_ready);

extern "C" unsigned int ahci_dev_classify(ata_port *ap)
{
	u32 sig = prd(ap, PORT_SIG);
	ata_taskfile tf = {};
	// The signature packs four taskfile registers, lowest byte first. An ATAPI device's 0xeb140101
	// unpacks to count 0x01, lba_low 0x01, lba_mid 0x14 and lba_high 0xeb.
	tf.count = (u8)sig;
	tf.lba_low = (u8)(sig >> 8);
	tf.lba_mid = (u8)(sig >> 16);
	tf.lba_high = (u8)(sig >> 24);
	return ata_dev_classify(&tf);
}

// Slot 0 only, with the port idle: the command list is ours.
static int ahci_exec_polled_cmd(ata_port *ap, unsigned int pmp, const ata_taskfile *tf, int is_cmd, u32 flags,
				unsigned long timeout_ms)
{
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	ata_tf_to_fis(tf, (u8)pmp, is_cmd, pp->cmd_tbl);
	ahci_cmd_hdr *hdr = &pp->cmd_slot[0];
	// 5 is the length of a register FIS in dwords (20 bytes), and the multiplier port goes in from
	// bit 12: pmp 15 with no flags gives 0xf005. The PRD count stays 0, as these FISes carry no
	// data.
	hdr->opts = flags | 5 | pmp << 12;
	hdr->status = 0;
	hdr->tbl_addr = (u32)pp->cmd_tbl_dma;
	hdr->tbl_addr_hi = (u32)(pp->cmd_tbl_dma >> 32);
	// The table and header must be in memory before the issue write below, or the controller could
	// fetch a stale slot.
	__sync_synchronize();
	pwr(ap, PORT_CMD_ISSUE, 1);
	if (timeout_ms) {
		u32 ci = ata_wait_register((u8 *)port_mmio(ap) + PORT_CMD_ISSUE, 1, 1, 1, timeout_ms);
		if (ci & 1) {
			(void)ahci_kick_engine(ap);
			return -EBUSY;
		}
	} else {
		(void)prd(ap, PORT_CMD_ISSUE);
	}
	return 0;
}

extern "C" int ahci_do_softreset(ata_link *link, unsigned int *class_, unsigned int pmp, unsigned long deadline,
				 int (*check_ready)(ata_link *link))
{
	ata_port *ap = link->ap;
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	const char *reason = nullptr;
	unsigned long now, msecs;
	ata_taskfile tf = {};
	int rc = ahci_kick_engine(ap);
	if (rc && rc != -EOPNOTSUPP)
		printk(KERN_WARNING "ata%u: failed to reset engine (errno=%d)\n", ap->log_id, rc);
	tf.device = 0xa0;
	tf.ctl = ATA_DEVCTL_OBS | ATA_SRST;
	// A deadline already passed issues the first FIS without waiting for it.
	now = jiffies;
	msecs = time_after(deadline, now) ? jiffies_to_msecs(deadline - now) : 0;
	if (ahci_exec_polled_cmd(ap, pmp, &tf, 0, AHCI_CMD_RESET | AHCI_CMD_CLR_BUSY, msecs)) {
		rc = -EIO;
		reason = "1st FIS failed";
		goto fail;
	}
	msleep(1);
	tf.ctl &= ~ATA_SRST;
	(void)ahci_exec_polled_cmd(ap, pmp, &tf, 0, 0, 0);
	rc = ata_wait_after_reset(link, deadline, check_ready);
	// On flagged boards a device that never gets ready counts as an empty port, and the reset
	// succeeds with ATA_DEV_NONE. Elsewhere -EBUSY falls through to the failure below.
	if (rc == -EBUSY && pp->hpriv->flags & AHCI_HF_SRST_TIMEOUT_OFFLINE) {
		printk(KERN_INFO "ata%u: device not ready, treating as offline\n", ap->log_id);
		*class_ = ATA_DEV_NONE;
		return 0;
	}
	if (rc) {
		reason = "device not ready";
		goto fail;
	}
	*class_ = ahci_dev_classify(ap);
	return 0;
fail:
	printk(KERN_ERR "ata%u: softreset failed (%s)\n", ap->log_id, reason);
	return rc;
}
EXPORT_SYMBOL(ahci_do_softreset);

extern "C" int ahci_softreset(ata_link *link, unsigned int *classes, unsigned long deadline)
{
	return ahci_do_softreset(link, classes, (unsigned int)link->pmp, deadline, ahci_check_ready);
}

extern "C" int ahci_hardreset(ata_link *link, unsigned int *classes, unsigned long deadline)
{
	ata_port *ap = link->ap;
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	const unsigned long *timing = sata_ehc_deb_timing(&link->eh_ctx);
	bool online;
	(void)ahci_stop_engine(ap);
	// The area reads busy until the device's first register FIS lands there.
	ata_taskfile tf = {};
	tf.command = ATA_BUSY;
	tf.device = 0xa0;
	tf.ctl = ATA_DEVCTL_OBS;
	ata_tf_to_fis(&tf, 0, 0, pp->rx_fis + RX_FIS_D2H_REG);
	int rc = sata_link_hardreset(link, timing, deadline, &online, ahci_check_ready);
	ahci_start_engine(ap);
	if (online)
		*classes = ahci_dev_classify(ap);
	return rc;
}

extern "C" void ahci_postreset(ata_link *link, unsigned int *classes)
{
	ata_port *ap = link->ap;
	ata_std_postreset(link, classes);
	u32 cmd = prd(ap, PORT_CMD);
	u32 new_cmd = *classes == ATA_DEV_ATAPI ? cmd | PORT_CMD_ATAPI : cmd & ~PORT_CMD_ATAPI;
	if (new_cmd != cmd) {
		pwr(ap, PORT_CMD, new_cmd);
		(void)prd(ap, PORT_CMD);
	}
}

// VT8251: BSY stays set after the signature FIS, so a link that came up
// wants a softreset to follow (-EAGAIN).
extern "C" int ahci_vt8251_hardreset(ata_link *link, unsigned int *, unsigned long deadline)
{
	ata_port *ap = link->ap;
	bool online;
	(void)ahci_stop_engine(ap);
	// No readiness callback is passed: with BSY stuck it would only run into the deadline.
	int rc = sata_link_hardreset(link, sata_ehc_deb_timing(&link->eh_ctx), deadline, &online, nullptr);
	ahci_start_engine(ap);
	return online ? -EAGAIN : rc;
}

// P5W DH: the on-board bridge answers the signature late and hangs on
// SRST; its link flags skip the softreset, so the device is waited for here.
extern "C" int ahci_p5wdh_hardreset(ata_link *link, unsigned int *, unsigned long deadline)
{
	ata_port *ap = link->ap;
	ahci_port_priv *pp = (ahci_port_priv *)ap->private_data;
	bool online;
	(void)ahci_stop_engine(ap);
	ata_taskfile tf = {};
	tf.command = ATA_BUSY;
	tf.device = 0xa0;
	tf.ctl = ATA_DEVCTL_OBS;
	ata_tf_to_fis(&tf, 0, 0, pp->rx_fis + RX_FIS_D2H_REG);
	int rc = sata_link_hardreset(link, sata_ehc_deb_timing(&link->eh_ctx), deadline, &online, nullptr);
	ahci_start_engine(ap);
	if (online) {
		// Waits two seconds at most, counted from now and not from the caller's deadline. If the
		// device is still busy, the kick applies the command list override where the controller
		// has one, and the error is still returned.
		rc = ata_wait_after_reset(link, jiffies + 2 * HZ, ahci_check_ready);
		if (rc)
			(void)ahci_kick_engine(ap);
	}
	return rc;
}

// The SB600 reports a bad multiplier port instead of clearing BSY.
static int ahci_sb600_check_ready(ata_link *link)
{
	if (prd(link->ap, PORT_IRQ_STAT) & PORT_IRQ_BAD_PMP)
		return -EIO;
	return ahci_check_ready(link);
}

extern "C" int ahci_sb600_softreset(ata_link *link, unsigned int *classes, unsigned long deadline)
{
	ata_port *ap = link->ap;
	unsigned int pmp = (unsigned int)link->pmp;
	int rc = ahci_do_softreset(link, classes, pmp, deadline, ahci_sb600_check_ready);
	if (rc == -EIO && prd(ap, PORT_IRQ_STAT) & PORT_IRQ_BAD_PMP) {
		printk(KERN_WARNING "ata%u: applying SB600 PMP SRST workaround and retrying\n", ap->log_id);
		// Retried once, addressed to port 0 and under the same deadline. The plain check is used
		// because BAD_PMP from the first try may still be latched in the status register, where
		// the SB600 check would answer -EIO at once.
		rc = ahci_do_softreset(link, classes, 0, deadline, ahci_check_ready);
	}
	return rc;
}
