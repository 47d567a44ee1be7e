// The AHCI host controller on PCI: ports, command slots, the interrupt and resets.
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/iomap.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/libata.h"
#include "vorix/scatterlist.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "drivers/ata/ahci.h"

// The PRD entries for one contiguous buffer: the count used, 0 if it does not fit.
static unsigned int ahci_fill_prd(ahci_sg *sg, unsigned int max, dma_addr_t addr, unsigned int len)
{
	unsigned int n = 0;
	while (len) {
		// Out of entries: returning 0 and not the count so far lets ahci_qc_prep tell an overflow
		// from a list that fitted. A len of 0 returns 0 as well.
		if (n == max)
			return 0;
		unsigned int chunk = len < AHCI_MAX_PRD_BYTES ? len : AHCI_MAX_PRD_BYTES;
		sg[n].addr = (u32)addr;
		sg[n].addr_hi = (u32)(addr >> 32);
		sg[n].reserved = 0;
		// The hardware field holds the byte count less one, so a 512-byte chunk is stored as 511.
		// A buffer longer than AHCI_MAX_PRD_BYTES is spread over several entries, with the
		// remainder in the last.
		sg[n].flags_size = chunk - 1;
		addr += chunk;
		len -= chunk;
		n++;
	}
	return n;
}

// The last register frame the device sent; a failing device's status and
// error are the ones the task-file register holds.
static bool ahci_qc_fill_rtf(ata_queued_cmd *qc)
{
	ahci_port_priv *pp = pp_of(qc->ap);
	ata_tf_from_fis(pp->rx_fis + RX_FIS_D2H_REG, &qc->result_tf);
	if (qc->flags & ATA_QCFLAG_FAILED || qc->err_mask) {
		u32 tfd = rd(pp->port_mmio, PORT_TFDATA);
		// The task-file register has status in its low byte and error in the next: 0x0451 gives
		// command 0x51 and feature 0x04. The other result fields keep what the received FIS said.
		qc->result_tf.command = (u8)tfd;
		qc->result_tf.feature = (u8)(tfd >> 8);
	}
	return true;
}

static void ahci_start_fis_rx(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	void *pm = pp->port_mmio;
	// Both addresses must be in place before FIS_RX is set, because from then on the controller
	// writes arriving FISes into the receive area. Each 64-bit bus address is split over two
	// 32-bit registers.
	wr(pm, PORT_LST_ADDR_HI, (u32)(pp->cmd_slot_dma >> 32));
	wr(pm, PORT_LST_ADDR, (u32)pp->cmd_slot_dma);
	wr(pm, PORT_FIS_ADDR_HI, (u32)(pp->rx_fis_dma >> 32));
	wr(pm, PORT_FIS_ADDR, (u32)pp->rx_fis_dma);
	wr(pm, PORT_CMD, rd(pm, PORT_CMD) | PORT_CMD_FIS_RX | PORT_CMD_SPIN_UP | PORT_CMD_POWER_ON);
	(void)rd(pm, PORT_CMD);
}

static void ahci_qc_prep(ata_queued_cmd *qc)
{
	ahci_port_priv *pp = pp_of(qc->ap);
	// Each tag owns a fixed slice of the port's DMA block, so preparing one command leaves the
	// tables of the other tags alone. tbl and tbl_dma are the CPU's and the controller's view of
	// the same slice and must be advanced together.
	u8 *tbl = pp->cmd_tbl + qc->tag * AHCI_CMD_TBL_SZ;
	dma_addr_t tbl_dma = pp->cmd_tbl_dma + qc->tag * AHCI_CMD_TBL_SZ;
	// Clears the part in front of the PRD entries, so that a short packet leaves no bytes of the
	// tag's previous command behind it. Old PRD entries may stay, since the count in the header
	// says how many are valid.
	memset(tbl, 0, AHCI_CMD_TBL_HDR_SZ);
	ata_tf_to_fis(&qc->tf, 0, 1, tbl);
	unsigned int n_elem = 0;
	if (qc->flags & ATA_QCFLAG_DMAMAP) {
		auto *prd = (ahci_sg *)(tbl + AHCI_CMD_TBL_HDR_SZ);
		sg_entry *sg;
		unsigned int i;
		for_each_sg(qc->sg, sg, qc->n_elem, i) {
			// One segment can take several entries, so each call gets the next free entry and the
			// room that is left. After segments that used 1 and 2 entries, the third starts at
			// entry 3 with AHCI_MAX_PRD - 3 to go.
			unsigned int n = ahci_fill_prd(prd + n_elem, AHCI_MAX_PRD - n_elem, sg->dma_addr, sg->dma_len);
			if (!n) {
				n_elem = 0;	/* more than the table holds: issue refuses it */
				break;
			}
			n_elem += n;
		}
	}
	// FIS length in dwords at the bottom, PRD count from bit 16: three entries give 0x30005.
	// ahci_qc_issue reads the count back from the header, so it must stay 0 when the table
	// overflowed.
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
	// The whole header is rewritten for each command, because the tag's previous use left its own
	// flags, count and status in the slot.
	hdr->opts = opts;
	hdr->status = 0;
	hdr->tbl_addr = (u32)tbl_dma;
	hdr->tbl_addr_hi = (u32)(tbl_dma >> 32);
}

static unsigned int ahci_qc_issue(ata_queued_cmd *qc)
{
	void *pm = pp_of(qc->ap)->port_mmio;
	// A command that has data but a PRD count of 0 is one that ahci_qc_prep could not fit. Failing
	// here, ahead of the register writes, means the controller never sees it.
	if (qc->nbytes && !(pp_of(qc->ap)->cmd_slot[qc->tag].opts >> 16))
		return AC_ERR_SYSTEM;	/* more than the PRD table holds */
	// The header and table written by ahci_qc_prep must reach memory before the controller is told
	// to fetch them.
	__sync_synchronize();
	ahci_sw_activity(qc->ap);
	// A queued command's SActive bit has to be set before it is issued: the interrupt code takes
	// finished queued tags from SActive and the others from the issue register. An NCQ command
	// with tag 3 writes 0x8 to both, a plain one only to PORT_CMD_ISSUE.
	if (ata_is_ncq(qc->tf.protocol))
		wr(pm, PORT_SCR_ACT, 1u << qc->tag);
	// Zeros written to this register have no effect, so a single bit is enough and commands
	// already running on other tags are not disturbed. The read after it pushes the write out to
	// the controller.
	wr(pm, PORT_CMD_ISSUE, 1u << qc->tag);
	(void)rd(pm, PORT_CMD_ISSUE);
	return 0;
}

// The engine halts on an error: restart it unless a reset follows anyway.
static void ahci_error_handler(ata_port *ap)
{
	// After an error START is still set although nothing is processed, so it must be cleared and
	// the engine seen idle before setting it again takes effect. A frozen port is left as it is,
	// since the reset routines stop and start the engine themselves.
	if (!ata_port_is_frozen(ap)) {
		(void)ahci_stop_engine(ap);
		ahci_start_engine(ap);
	}
	ata_std_error_handler(ap);
}

static int ahci_port_start(ata_port *ap);
static void ahci_port_stop(ata_port *ap);
static int ahci_port_suspend(ata_port *ap, unsigned int mesg);
static int ahci_port_resume(ata_port *ap);

// Multiplier mode and its interrupt go together.
static void ahci_pmp_attach(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	wr(pp->port_mmio, PORT_CMD, rd(pp->port_mmio, PORT_CMD) | PORT_CMD_PMP);
	// irq_mask is the copy that ahci_thaw writes back to the port. The bit has to change here as
	// well as in the register, or the next thaw would undo it; ahci_pmp_detach does the same in
	// reverse.
	pp->irq_mask |= PORT_IRQ_BAD_PMP;
	wr(pp->port_mmio, PORT_IRQ_MASK, pp->irq_mask);
}

static void ahci_pmp_detach(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	wr(pp->port_mmio, PORT_CMD, rd(pp->port_mmio, PORT_CMD) & ~PORT_CMD_PMP);
	pp->irq_mask &= ~PORT_IRQ_BAD_PMP;
	wr(pp->port_mmio, PORT_IRQ_MASK, pp->irq_mask);
}

// Controllers flagged SECT255 fail commands of more than 255 sectors.
static void ahci_dev_config(ata_device *dev)
{
	auto *hpriv = (ahci_host_priv *)dev->ap->host->private_data;
	if (hpriv->flags & AHCI_HF_SECT255) {
		dev->max_sectors = 255;
		printk(KERN_INFO "ata%u.%02u: SB600 AHCI: limiting to 255 sectors per cmd\n", dev->ap->log_id, dev->devno);
	}
}

// The operations for an ordinary controller. The board tables below name this one as their parent
// and list only what they replace; what is not listed here comes from sata_port_ops in turn. One
// softreset routine serves both the host link and links behind a multiplier, as it takes the port
// number from link->pmp.
ata_port_operations ahci_ops = {
	.qc_prep = ahci_qc_prep,
	.qc_issue = ahci_qc_issue,
	.qc_fill_rtf = ahci_qc_fill_rtf,
	.softreset = ahci_softreset,
	.hardreset = ahci_hardreset,
	.postreset = ahci_postreset,
	.pmp_softreset = ahci_softreset,
	.pmp_attach = ahci_pmp_attach,
	.pmp_detach = ahci_pmp_detach,
	.dev_config = ahci_dev_config,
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
	.port_suspend = ahci_port_suspend,
	.port_resume = ahci_port_resume,
	.port_start = ahci_port_start,
	.port_stop = ahci_port_stop,
	.parent = &sata_port_ops,
};
EXPORT_SYMBOL(ahci_ops);

// Only the hardreset differs. Its -EAGAIN asks libata for a follow-up softreset, which is the
// ahci_softreset inherited from the parent.
ata_port_operations ahci_vt8251_ops = {
	.hardreset = ahci_vt8251_hardreset,
	.parent = &ahci_ops,
};

// Not tied to a board in ahci_port_info: ahci_init_one puts it on port 1 of the one matching
// machine, while the other ports keep their usual operations.
ata_port_operations ahci_p5wdh_ops = {
	.hardreset = ahci_p5wdh_hardreset,
	.parent = &ahci_ops,
};

// Both softreset entries are replaced, so the retry on a bad multiplier port applies to the host
// link and to links behind a multiplier alike.
ata_port_operations ahci_sb600_ops = {
	.softreset = ahci_sb600_softreset,
	.pmp_softreset = ahci_sb600_softreset,
	.parent = &ahci_ops,
};

extern "C" const scsi_host_template ahci_sht = {
	ATA_NCQ_SHT("ahci"),
	.emulated = 1,
	.shost_attrs = ahci_shost_attrs,
	.sdev_attrs = ahci_sdev_attrs,
};
EXPORT_SYMBOL(ahci_sht);

static void *ahci_port_base(ata_port *ap)
{
	auto *hpriv = (ahci_host_priv *)ap->host->private_data;
	// Port registers start at 0x100 and take 0x80 bytes each, so port 2 is at 0x200. The address
	// comes from the host's data and not from ap->private_data, which lets it be used before
	// ahci_port_start has run.
	return (u8 *)hpriv->mmio + 0x100 + ap->port_index * 0x80;
}

static int ahci_port_start(ata_port *ap)
{
	device *dev = ap->host->dev;
	auto *pp = (ahci_port_priv *)devm_kzalloc(dev, sizeof(ahci_port_priv), GFP_KERNEL);
	if (!pp)
		return -ENOMEM;
	// One coherent block holds everything the controller reaches by DMA for this port: command
	// list, received FIS area, command tables. Both this and the structure above are
	// device-managed, so the error returns have nothing to free.
	pp->mem = dmam_alloc_coherent(dev, AHCI_PORT_PRIV_DMA_SZ, &pp->mem_dma, GFP_KERNEL);
	if (!pp->mem)
		return -ENOMEM;
	memset(pp->mem, 0, AHCI_PORT_PRIV_DMA_SZ);
	pp->port_mmio = ahci_port_base(ap);
	// AHCI wants the command list aligned to 1 KiB, the receive area to 256 bytes and a command
	// table to 128, so the list sits at the start of the block. Each CPU pointer below moves in
	// step with its bus address; change one and the other must follow.
	pp->cmd_slot = (ahci_cmd_hdr *)pp->mem;
	pp->cmd_slot_dma = pp->mem_dma;
	pp->rx_fis = (u8 *)pp->mem + AHCI_CMD_LIST_SZ;
	pp->rx_fis_dma = pp->mem_dma + AHCI_CMD_LIST_SZ;
	pp->cmd_tbl = pp->rx_fis + AHCI_RX_FIS_SZ;
	pp->cmd_tbl_dma = pp->rx_fis_dma + AHCI_RX_FIS_SZ;
	pp->hpriv = (ahci_host_priv *)ap->host->private_data;
	pp->ap = ap;
	pp->irq_mask = DEF_PORT_IRQ;
	// Must be set before the calls below, because the routines that bring the port up find its
	// registers and memory through ap->private_data.
	ap->private_data = pp;
	ahci_init_sw_activity(ap);
	return ahci_port_resume(ap);
}

static void ahci_power_up(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	// The old interface state request is masked out so that the request for the active state at
	// the end does not mix with its bits.
	u32 cmd = rd(pp->port_mmio, PORT_CMD) & ~PORT_CMD_ICC_MASK;
	// With staggered spin-up the device stays parked until SPIN_UP is set, so that goes out in a
	// write of its own before the link is asked to become active.
	if (pp->hpriv->cap & HOST_CAP_SSS) {
		cmd |= PORT_CMD_SPIN_UP;
		wr(pp->port_mmio, PORT_CMD, cmd);
	}
	wr(pp->port_mmio, PORT_CMD, cmd | PORT_CMD_ICC_ACTIVE);
}

// Staggered spin-up lets the port spin its device down: slumber, then SUD off.
static void ahci_power_down(ata_port *ap)
{
	ahci_port_priv *pp = pp_of(ap);
	if (!(pp->hpriv->cap & HOST_CAP_SSS))
		return;
	// The low four bits of SControl are DET. They must be 0 before SPIN_UP is cleared for the port
	// to drop into listen mode, hence the order of the two writes. Controllers without staggered
	// spin-up have returned above.
	wr(pp->port_mmio, PORT_SCR_CTL, rd(pp->port_mmio, PORT_SCR_CTL) & ~0xfu);
	wr(pp->port_mmio, PORT_CMD, rd(pp->port_mmio, PORT_CMD) & ~(PORT_CMD_ICC_MASK | PORT_CMD_SPIN_UP));
}

static void ahci_start_port(ata_port *ap)
{
	// Reception has to run before the engine: AHCI forbids setting START while FIS_RX is off, as
	// the device's answers would have nowhere to go. ahci_port_suspend also uses this sequence to
	// revive a port it could not stop.
	ahci_start_fis_rx(ap);
	ahci_start_engine(ap);
	ahci_restore_leds(ap);
}

static int ahci_port_resume(ata_port *ap)
{
	ahci_power_up(ap);
	ahci_start_port(ap);
	ahci_pmp_detach(ap);
	return 0;
}

// Engine and FIS reception off: 0, or the errno with its reason.
static int ahci_deinit_port(ata_port *ap, const char **emsg)
{
	// Worked out from the host because ahci_init_controller calls this during the probe, before
	// ahci_port_start has given the port its private data.
	void *pm = ahci_port_base(ap);
	u32 cmd = rd(pm, PORT_CMD);
	if (cmd & (PORT_CMD_START | PORT_CMD_LIST_ON)) {
		wr(pm, PORT_CMD, cmd & ~PORT_CMD_START);
		// Up to 500 rounds of 1 ms. The register is read once more afterwards, so an engine that
		// stops during the last sleep still counts as stopped.
		for (int i = 0; i < 500 && rd(pm, PORT_CMD) & PORT_CMD_LIST_ON; i++)
			msleep(1);
		if (rd(pm, PORT_CMD) & PORT_CMD_LIST_ON) {
			*emsg = "failed to stop engine";
			return -EIO;
		}
	}
	// FIS reception may only be switched off once the engine is idle, which is why a stuck engine
	// has returned already. FIS_ON then gets up to 100 rounds of 10 ms, about a second, to drop.
	wr(pm, PORT_CMD, rd(pm, PORT_CMD) & ~PORT_CMD_FIS_RX);
	for (int i = 0; i < 100 && rd(pm, PORT_CMD) & PORT_CMD_FIS_ON; i++)
		msleep(10);
	if (rd(pm, PORT_CMD) & PORT_CMD_FIS_ON) {
		*emsg = "failed stop FIS RX";
		return -EBUSY;
	}
	return 0;
}

static void ahci_port_stop(ata_port *ap)
{
	const char *emsg = nullptr;
	if (int rc = ahci_deinit_port(ap, &emsg))
		printk(KERN_WARNING "ata%u: %s (%d)\n", ap->log_id, emsg, rc);
}

static int ahci_port_suspend(ata_port *ap, unsigned int)
{
	const char *emsg = nullptr;
	int rc = ahci_deinit_port(ap, &emsg);
	// Power is only taken away once both the engine and FIS reception are known to be off.
	if (!rc) {
		ahci_power_down(ap);
		return 0;
	}
	printk(KERN_ERR "ata%u: %s (%d)\n", ap->log_id, emsg, rc);
	// A port that would not stop is put back to work, so the failed suspend leaves it usable and
	// not half shut down.
	ahci_start_port(ap);
	return rc;
}

#undef MODULE_PARAM_PREFIX
// The parameters that follow are named libahci.* on the command line; the prefix changes to ahci.*
// further down for marvell_enable.
#define MODULE_PARAM_PREFIX "libahci."
static int ahci_skip_host_reset;
module_param_named(skip_host_reset, ahci_skip_host_reset, int, 0444);
extern "C" {
// Read by ahci_init_one: nonzero lets the ports be scanned in parallel even when the controller
// asks for staggered spin-up.
int ahci_ignore_sss;
EXPORT_SYMBOL(ahci_ignore_sss);
}
module_param_named(ignore_sss, ahci_ignore_sss, int, 0444);

extern "C" int ahci_reset_controller(ata_host *host)
{
	auto *hpriv = (ahci_host_priv *)host->private_data;
	void *mmio = hpriv->mmio;
	const char *dn = dev_driver_string(host->dev), *name = dev_name(host->dev);
	// The controller must be in AHCI mode before HOST_RESET or any other AHCI register is used.
	ahci_enable_ahci(mmio);
	// Skipping the reset also skips the restore at the end, which is needed only because a reset
	// can lose those values.
	if (ahci_skip_host_reset) {
		printk(KERN_INFO "%s %s: skipping global host reset\n", dn, name);
		return 0;
	}
	u32 ctl = rd(mmio, HOST_CTL);
	if (!(ctl & HOST_RESET)) {
		wr(mmio, HOST_CTL, ctl | HOST_RESET);
		(void)rd(mmio, HOST_CTL);
	}
	// The controller clears HOST_RESET itself when it is done. It gets 100 rounds of 10 ms, about
	// a second; if the bit is still set after that the result is -EIO.
	for (int i = 0; i < 100 && (rd(mmio, HOST_CTL) & HOST_RESET); i++)
		msleep(10);
	ctl = rd(mmio, HOST_CTL);
	if (ctl & HOST_RESET) {
		printk(KERN_ERR "%s %s: controller reset failed (0x%x)\n", dn, name, ctl);
		return -EIO;
	}
	// The reset may forget what the firmware set in the read-only registers.
	ahci_enable_ahci(mmio);
	// Written back from the copies kept in hpriv, once AHCI mode is on again. A saved_cap2 of 0
	// leaves nothing to restore, so that register is then not touched. The closing read makes sure
	// the writes have arrived.
	wr(mmio, HOST_CAP, hpriv->saved_cap);
	if (hpriv->saved_cap2)
		wr(mmio, HOST_CAP2, hpriv->saved_cap2);
	wr(mmio, HOST_PORTS_IMPL, hpriv->saved_port_map);
	(void)rd(mmio, HOST_PORTS_IMPL);
	return 0;
}
EXPORT_SYMBOL(ahci_reset_controller);

extern "C" void ahci_init_controller(ata_host *host)
{
	auto *hpriv = (ahci_host_priv *)host->private_data;
	void *mmio = hpriv->mmio;
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		// Ports the controller does not implement carry the dummy operations, and their registers
		// are left alone.
		if (ap->ops == &ata_dummy_port_ops)
			continue;
		void *pm = ahci_port_base(ap);
		const char *emsg = nullptr;
		if (int rc = ahci_deinit_port(ap, &emsg))
			printk(KERN_WARNING "%s %s: %s (%d)\n", dev_driver_string(host->dev), dev_name(host->dev), emsg,
			       rc);
		// Bits in these status registers are cleared by writing 1 to them, so writing back the
		// value just read drops what was pending and nothing else. The port's own causes go first:
		// its bit in HOST_IRQ_STAT only stays clear once they are gone.
		wr(pm, PORT_SCR_ERR, rd(pm, PORT_SCR_ERR));
		if (u32 st = rd(pm, PORT_IRQ_STAT))
			wr(pm, PORT_IRQ_STAT, st);
		wr(mmio, HOST_IRQ_STAT, 1u << i);
	}
	// The controller-wide interrupt enable comes last, after the loop has dropped what the
	// firmware or an earlier run left pending.
	wr(mmio, HOST_CTL, rd(mmio, HOST_CTL) | HOST_IRQ_EN);
	(void)rd(mmio, HOST_CTL);
}
EXPORT_SYMBOL(ahci_init_controller);

static const char *cap_flag(u32 word, unsigned int bit, const char *s)
{
	return word & (1u << bit) ? s : "";
}

extern "C" void ahci_print_info(ata_host *host, const char *scc_s)
{
	auto *hpriv = (ahci_host_priv *)host->private_data;
	u32 vers = rd(hpriv->mmio, HOST_VERSION);
	u32 cap = hpriv->cap, cap2 = hpriv->cap2;
	// A four-bit field with the fastest link generation, 1 to 3. Other values print as "?".
	unsigned int speed = (cap >> 20) & 0xf;
	const char *speed_s = speed == 1 ? "1.5" : speed == 2 ? "3" : speed == 3 ? "6" : "?";
	const char *dn = dev_driver_string(host->dev), *name = dev_name(host->dev);
	// The version is printed byte by byte, so 0x00010300 shows as 0001.0300. Slot and port counts
	// are stored less one: a field of 31 means 32.
	printk(KERN_INFO "%s %s: AHCI %02x%02x.%02x%02x %u slots %u ports %s Gbps 0x%x impl %s mode\n", dn, name,
	       (vers >> 24) & 0xff, (vers >> 16) & 0xff, (vers >> 8) & 0xff, vers & 0xff, ((cap >> 8) & 0x1f) + 1,
	       (cap & 0x1f) + 1, speed_s, hpriv->port_map, scc_s);
	printk(KERN_INFO "%s %s: flags: %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n", dn, name,
	       cap_flag(cap, 31, "64bit "), cap_flag(cap, 30, "ncq "), cap_flag(cap, 29, "sntf "),
	       cap_flag(cap, 28, "ilck "), cap_flag(cap, 27, "stag "), cap_flag(cap, 26, "pm "),
	       cap_flag(cap, 25, "led "), cap_flag(cap, 24, "clo "), cap_flag(cap, 18, "only "),
	       cap_flag(cap, 17, "pmp "), cap_flag(cap, 16, "fbs "), cap_flag(cap, 15, "pio "),
	       cap_flag(cap, 14, "slum "), cap_flag(cap, 13, "part "), cap_flag(cap, 7, "ccc "),
	       cap_flag(cap, 6, "ems "), cap_flag(cap, 5, "sxs "), cap_flag(cap2, 2, "apst "),
	       cap_flag(cap2, 1, "nvmp "), cap_flag(cap2, 0, "boh "));
}
EXPORT_SYMBOL(ahci_print_info);

// One template per board, indexed by the PCI table's driver data; the
// private data is the board's AHCI_HF_* quirk set.
#define AHCI_PORT_FLAGS (ATA_FLAG_SATA | ATA_FLAG_PIO_DMA | ATA_FLAG_ACPI_SATA | ATA_FLAG_AN | ATA_FLAG_IPM)
// private_data carries a word of flags here and not a pointer; ahci_init_one casts it back to u32.
// The masks allow PIO modes 0 to 4 (0x1f) and UDMA modes 0 to 6 (0x7f).
#define AHCI_BOARD(fl, ops, hf)                                                                           \
	{.flags = (fl), .pio_mask = 0x1f, .udma_mask = 0x7f, .port_ops = &(ops), .private_data = (void *)(hf)}
// These values are both the driver_data in ahci_pci_tbl and the index into ahci_port_info, so a
// new board needs an entry there before a PCI row can name it.
enum {
	AHCI_BOARD_GENERIC,
	AHCI_BOARD_VT8251,
	AHCI_BOARD_IGNORE_IFS,
	AHCI_BOARD_SB600,
	AHCI_BOARD_MARVELL,
	// Shares the SB600's softreset workaround but not its DMA, MSI and sector limits. From
	// revision 0x40 on, ahci_init_one drops its remaining quirk as well.
	AHCI_BOARD_SB700,
	// Has the same template as AHCI_BOARD_FORCE_NCQ; it is separate because ahci_init_one also
	// rules out MSI for its revisions 0xa1 and 0xa2.
	AHCI_BOARD_NV_FORCE_NCQ,
	AHCI_BOARD_NO_PMP,
	AHCI_BOARD_FORCE_NCQ,
	AHCI_BOARD_NO_SNTF,
};
static const ata_port_info ahci_port_info[] = {
	[AHCI_BOARD_GENERIC] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_ops, 0),
	[AHCI_BOARD_VT8251] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_vt8251_ops, AHCI_HF_NO_NCQ | AHCI_HF_NO_PMP),
	[AHCI_BOARD_IGNORE_IFS] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_ops, AHCI_HF_IGNORE_IFS),
	[AHCI_BOARD_SB600] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_sb600_ops,
					AHCI_HF_IGNORE_SERR_INTERNAL | AHCI_HF_32BIT_ONLY | AHCI_HF_NO_MSI | AHCI_HF_SECT255),
	[AHCI_BOARD_MARVELL] = AHCI_BOARD(ATA_FLAG_SATA | ATA_FLAG_PIO_DMA, ahci_ops,
					  AHCI_HF_NO_NCQ | AHCI_HF_MARVELL_PATA | AHCI_HF_NO_MSI | AHCI_HF_NO_PMP),
	[AHCI_BOARD_SB700] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_sb600_ops, AHCI_HF_IGNORE_SERR_INTERNAL),
	[AHCI_BOARD_NV_FORCE_NCQ] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_ops, AHCI_HF_FORCE_NCQ),
	[AHCI_BOARD_NO_PMP] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_ops, AHCI_HF_NO_PMP),
	[AHCI_BOARD_FORCE_NCQ] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_ops, AHCI_HF_FORCE_NCQ),
	[AHCI_BOARD_NO_SNTF] = AHCI_BOARD(AHCI_PORT_FLAGS, ahci_ops, AHCI_HF_NO_SNTF),
};

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ahci."
// "ahci.marvell_enable=0" leaves Marvell controllers to a driver of their own.
static int ahci_marvell_enable = 1;
// Writable at run time, but looked at only in ahci_init_one, so a change affects later probes and
// not controllers already bound.
module_param_named(marvell_enable, ahci_marvell_enable, int, 0644);

// The controller reset, then on Intel parts every implemented port enabled
// in the port control and status word (a reset may have left some off).
static void ahci_pci_reset_controller(ata_host *host)
{
	auto *hpriv = (ahci_host_priv *)host->private_data;
	pci_dev *pdev = hpriv->pdev;
	(void)ahci_reset_controller(host);
	if (pdev->vendor != 0x8086)
		return;
	u16 pcs = 0;
	(void)pci_read_config_word(pdev, 0x92, &pcs);
	// Only the low 16 bits of the port map fit in this word. With port_map 0x3f and 0x0f read
	// back, 0x3f is written; bits already set outside the map survive the OR. Nothing is written
	// when all implemented ports are on.
	if ((pcs & hpriv->port_map) != (hpriv->port_map & 0xffff))
		(void)pci_write_config_word(pdev, 0x92, (u16)(pcs | hpriv->port_map));
}

// The Marvell parts' PATA port is not driven here: its interrupts stay off.
static void ahci_pci_init_controller(ata_host *host)
{
	auto *hpriv = (ahci_host_priv *)host->private_data;
	if (hpriv->flags & AHCI_HF_MARVELL_PATA) {
		// The PATA port comes right after the SATA ports that ahci_init_one keeps: masks 0x3 and
		// 0xf leave it at index 2 or 4, with registers at 0x200 or 0x300. It is handled here
		// because ahci_init_controller only quiets ports in use.
		unsigned int port = hpriv->pdev->device == 0x6121 ? 2 : 4;
		void *pm = (u8 *)hpriv->mmio + 0x100 + port * 0x80;
		// Masked before its status is cleared, so that a cause arriving in between cannot raise an
		// interrupt.
		wr(pm, PORT_IRQ_MASK, 0);
		u32 st = rd(pm, PORT_IRQ_STAT);
		if (st)
			wr(pm, PORT_IRQ_STAT, st);
	}
	ahci_init_controller(host);
}

// Machines whose firmware needs the driver to do differently, matched by
// their identification strings.
#define AHCI_DMI_ROW(id, f1, v1, f2, v2, data) {.ident = (id), .matches = {DMI_MATCH(f1, v1), DMI_MATCH(f2, v2)}, .driver_data = (void *)(data)}

// SB600 boards whose BIOS handles 64-bit DMA (from the given date).
static const dmi_system_id ahci_sb600_64bit_dmi[] = {
	AHCI_DMI_ROW("ASUS M2A-VM", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "M2A-VM", "20071026"),
	AHCI_DMI_ROW("MSI K9A2 Platinum", DMI_BOARD_VENDOR, "MICRO-STAR INTER", DMI_BOARD_NAME, "MS-7376", nullptr),
	AHCI_DMI_ROW("ASUS M3A", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "M3A", nullptr),
	{},
};
// Laptops that spin the disk down themselves at power-off (the PCI slot).
static const dmi_system_id ahci_poweroff_dmi[] = {
	AHCI_DMI_ROW("HP Compaq nx6310", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP Compaq nx6310", 0x1f),
	AHCI_DMI_ROW("HP Compaq 6720s", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP Compaq 6720s", 0x1f),
	{},
};
// Suspend and resume break with a BIOS older than the date.
static const dmi_system_id ahci_broken_suspend_dmi[] = {
	AHCI_DMI_ROW("dv4", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP Pavilion dv4 Notebook PC", "20090105"),
	AHCI_DMI_ROW("dv5", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP Pavilion dv5 Notebook PC", "20090506"),
	AHCI_DMI_ROW("dv6", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP Pavilion dv6 Notebook PC", "20090423"),
	AHCI_DMI_ROW("HDX18", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP HDX18 Notebook PC", "20090430"),
	AHCI_DMI_ROW("G725", DMI_SYS_VENDOR, "eMachines", DMI_PRODUCT_NAME, "eMachines G725", "20091216"),
	{},
};
// Boards whose controller at (bus << 8 | devfn) reports a link online
// with nothing behind it.
static const dmi_system_id ahci_online_dmi[] = {
	AHCI_DMI_ROW("EP45-DQ6", DMI_BOARD_VENDOR, "Gigabyte Technology Co., Ltd.", DMI_BOARD_NAME, "EP45-DQ6", 0xa00),
	AHCI_DMI_ROW("EP45-DS5", DMI_BOARD_VENDOR, "Gigabyte Technology Co., Ltd.", DMI_BOARD_NAME, "EP45-DS5", 0x300),
	{},
};
// The rows need no driver data: a match alone turns on the port 1 workaround in ahci_init_one.
static const dmi_system_id ahci_p5wdh_dmi[] = {
	AHCI_DMI_ROW("P5W DH Deluxe", DMI_SYS_VENDOR, "ASUSTEK COMPUTER INC", DMI_PRODUCT_NAME, "P5W DH Deluxe", nullptr),
	{},
};
// _GTF commands these firmwares send that the drives must not get.
static const dmi_system_id ahci_gtf_filter_dmi[] = {
	AHCI_DMI_ROW("Aspire 3810T", DMI_SYS_VENDOR, "Acer", DMI_PRODUCT_NAME, "Aspire 3810T", 0x8),
	{},
};

// Whether the BIOS is dated before when ("YYYYMMDD", which compares as
// text).
static bool ahci_bios_before(const char *when)
{
	int year, month, day;
	char date[16];
	(void)dmi_get_date(DMI_BIOS_DATE, &year, &month, &day);
	// Zero padding keeps each field at a fixed width, so month 5 becomes "05" and sorts before
	// "11". A BIOS dated exactly as given does not count as older.
	snprintf(date, sizeof(date), "%04d%02d%02d", year, month, day);
	return strcmp(date, when) < 0;
}

static bool ahci_sb600_enable_64bit(pci_dev *pdev)
{
	// devfn 0x90 is slot 0x12, function 0 (0x12 << 3). Only the controller at that place is
	// considered; one anywhere else stays at 32 bits even on a listed board.
	if (pdev->bus->number != 0 || pdev->devfn != 0x90)
		return false;
	const dmi_system_id *m = dmi_first_match(ahci_sb600_64bit_dmi);
	if (!m)
		return false;
	const char *dn = dev_driver_string(&pdev->dev), *name = dev_name(&pdev->dev);
	// A row without a date accepts any BIOS; one with a date turns away those older than it.
	if (m->driver_data && ahci_bios_before((const char *)m->driver_data)) {
		printk(KERN_WARNING "%s %s: %s: BIOS too old, forcing 32bit DMA, update BIOS\n", dn, name, m->ident);
		return false;
	}
	printk(KERN_WARNING "%s %s: %s: enabling 64bit DMA\n", dn, name, m->ident);
	return true;
}

static bool ahci_broken_system_poweroff(pci_dev *pdev)
{
	const dmi_system_id *m = dmi_first_match(ahci_poweroff_dmi);
	// Only the slot is compared, whatever the function and bus: devfn 0xfa gives slot 0x1f and
	// matches. A controller in another slot of the same laptop keeps the normal spin-down.
	return m && PCI_SLOT(pdev->devfn) == (unsigned long)m->driver_data;
}

static bool ahci_broken_suspend(pci_dev *pdev)
{
	// 0xfa is slot 0x1f, function 2. The cheap position test comes first, so add-in controllers
	// are not held to the machine's BIOS date.
	if (pdev->bus->number != 0 || pdev->devfn != 0xfa)
		return false;
	const dmi_system_id *m = dmi_first_match(ahci_broken_suspend_dmi);
	return m && ahci_bios_before((const char *)m->driver_data);
}

static bool ahci_broken_online(pci_dev *pdev)
{
	const dmi_system_id *m = dmi_first_match(ahci_online_dmi);
	// The bus goes above the devfn byte: 0xa00 means bus 0x0a, devfn 0, and 0x300 means bus 3,
	// devfn 0. Other controllers on the same board are not affected.
	return m && (unsigned long)m->driver_data == ((unsigned long)pdev->bus->number << 8 | pdev->devfn);
}

// Each device's _GTF filter gains the machine's extra bits.
static void ahci_gtf_filter_workaround(ata_host *host)
{
	const dmi_system_id *m = dmi_first_match(ahci_gtf_filter_dmi);
	if (!m)
		return;
	// The pointer-sized field holds the filter bits themselves. They are ORed into each device's
	// filter below, so bits set there earlier are kept.
	unsigned int filter = (unsigned int)(unsigned long)m->driver_data;
	printk(KERN_INFO "%s %s: applying extra ACPI _GTF filter 0x%x for %s\n", dev_driver_string(host->dev),
	       dev_name(host->dev), filter, m->ident);
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_link *link;
		ata_for_each_link(link, host->ports[i], EDGE)
			for (ata_device &dev : ata_link_devices(link))
				dev.gtf_filter |= filter;
	}
}

static int ahci_init_one(pci_dev *pdev, const pci_device_id *ent)
{
	static bool version_printed;
	// Without a table entry the device is treated as a generic board. An index beyond the
	// templates is refused before it is used on ahci_port_info.
	unsigned long board = ent ? ent->driver_data : (unsigned long)AHCI_BOARD_GENERIC;
	if (board >= ARRAY_SIZE(ahci_port_info))
		return -ENODEV;
	const char *dn = dev_driver_string(&pdev->dev), *name = dev_name(&pdev->dev);
	if (!version_printed) {
		version_printed = true;
		printk(KERN_DEBUG "%s %s: version 3.0\n", dn, name);
	}
	// Checked before the device is enabled, so there is nothing to undo and another driver finds
	// it untouched.
	if (pdev->vendor == 0x11ab && !ahci_marvell_enable)
		return -ENODEV;
	// This NVIDIA function in that Apple machine is no AHCI controller.
	if (pdev->vendor == 0x10de && pdev->device == 0x0d85 && pdev->subsystem_vendor == 0x106b &&
	    pdev->subsystem_device == 0xcb89)
		return -ENODEV;
	// The managed enable is undone by itself when the probe fails, which is why the -EBUSY case
	// below has to pin the device to keep it enabled.
	int rc = pcim_enable_device(pdev);
	if (rc)
		return rc;
	rc = pci_request_regions(pdev, "ahci");
	// Someone else holds the registers: the function stays enabled for them.
	if (rc == -EBUSY)
		pcim_pin_device(pdev);
	if (rc)
		return rc;
	ata_host *host;
	auto *hpriv = (ahci_host_priv *)devm_kzalloc(&pdev->dev, sizeof(ahci_host_priv), GFP_KERNEL);
	if (!hpriv) {
		rc = -ENOMEM;
		goto release;
	}
	// ICH6 and ICH6M in combined mode give ports to the legacy IDE function.
	if (pdev->vendor == 0x8086 && (pdev->device == 0x2652 || pdev->device == 0x2653)) {
		u8 map = 0;
		(void)pci_read_config_byte(pdev, 0x90, &map);
		if (map & 0x3) {
			printk(KERN_INFO "%s %s: controller is in combined mode, can't enable AHCI mode\n", dn, name);
			rc = -ENODEV;
			goto release;
		}
	}
	hpriv->pdev = pdev;
	// The flags start as the board's set and are then corrected for chip revision and machine. The
	// corrections must be finished before MSI is tried and before ahci_save_initial_config is
	// given hpriv.
	hpriv->flags |= (u32)(unsigned long)ahci_port_info[board].private_data;
	if (board == AHCI_BOARD_NV_FORCE_NCQ && (pdev->revision == 0xa1 || pdev->revision == 0xa2))
		hpriv->flags |= AHCI_HF_NO_MSI;
	if (board == AHCI_BOARD_SB700 && pdev->revision >= 0x40)
		hpriv->flags &= ~AHCI_HF_IGNORE_SERR_INTERNAL;
	if (board == AHCI_BOARD_SB600 && ahci_sb600_enable_64bit(pdev))
		hpriv->flags &= ~AHCI_HF_32BIT_ONLY;
	// pci_enable_msi returns 0 on success, so the legacy interrupt line is switched on when MSI is
	// ruled out or could not be had.
	if ((hpriv->flags & AHCI_HF_NO_MSI) || pci_enable_msi(pdev))
		pci_intx(pdev, 1);
	// BAR 5 holds the AHCI registers; a length of 0 maps all of it. From here on a failure must go
	// to unmap and not to release.
	hpriv->mmio = pci_iomap(pdev, 5, 0);
	if (!hpriv->mmio) {
		rc = -ENOMEM;
		goto release;
	}
	{
		unsigned int force_map = 0, mask_map = 0;
		if (pdev->vendor == 0x197b && pdev->device == 0x2361) {
			printk(KERN_INFO "%s %s: JMB361 has only one port\n", dn, name);
			force_map = 0x1;
		}
		// The Marvell parts' PATA port sits behind the SATA ones.
		if (hpriv->flags & AHCI_HF_MARVELL_PATA) {
			// One bit per SATA port: two ports on device 0x6121, four on the others. That leaves
			// out the PATA port at index 2 or 4.
			mask_map = pdev->device == 0x6121 ? 0x3 : 0xf;
			printk(KERN_INFO "%s %s: Disabling your PATA port. Use the boot option 'ahci.marvell_enable=0' to "
					 "avoid this.\n",
			       dn, name);
		}
		ahci_save_initial_config(&pdev->dev, hpriv, force_map, mask_map);
	}
	{
		// A working copy: the template is const and shared by every controller of this board,
		// while the flags added below depend on this controller's capabilities and machine.
		ata_port_info pi = ahci_port_info[board];
		if (hpriv->cap & HOST_CAP_NCQ) {
			pi.flags |= ATA_FLAG_NCQ;
			// NVIDIA's parts do not auto-activate reliably.
			if (pdev->vendor != 0x10de)
				pi.flags |= ATA_FLAG_FPDMA_AA;
		}
		if (hpriv->cap & HOST_CAP_PMP)
			pi.flags |= ATA_FLAG_PMP;
		ahci_set_em_messages(hpriv, &pi);
		if (ahci_broken_system_poweroff(pdev)) {
			pi.flags |= ATA_FLAG_NO_POWEROFF_SPINDOWN;
			printk(KERN_INFO "%s %s: quirky BIOS, skipping spindown on poweroff\n", dn, name);
		}
		if (ahci_broken_suspend(pdev)) {
			hpriv->flags |= AHCI_HF_NO_SUSPEND;
			printk(KERN_WARNING "%s %s: BIOS update required for suspend/resume\n", dn, name);
		}
		if (ahci_broken_online(pdev)) {
			hpriv->flags |= AHCI_HF_SRST_TIMEOUT_OFFLINE;
			printk(KERN_INFO "%s %s: online status unreliable, applying workaround\n", dn, name);
		}
		const ata_port_info *ppi[] = {&pi, nullptr};
		unsigned int n_ports = (hpriv->cap & 0x1f) + 1;
		// The number of the highest implemented port plus one, which can exceed the count in the
		// capability register. With a count of 2 and port_map 0x30, __builtin_clz gives 26 and
		// highest is 6, so six ports are allocated.
		unsigned int highest = 32 - __builtin_clz(hpriv->port_map);
		if (highest > n_ports)
			n_ports = highest;
		host = ata_host_alloc_pinfo(&pdev->dev, ppi, (int)n_ports);
		if (!host) {
			rc = -ENOMEM;
			goto unmap;
		}
		host->private_data = hpriv;
		// Staggered spin-up exists so that drives do not all start at once, which a parallel scan
		// would defeat; ahci_ignore_sss overrides that.
		if (!(hpriv->cap & HOST_CAP_SSS) || ahci_ignore_sss)
			host->flags |= ATA_HOST_PARALLEL_SCAN;
		else
			printk(KERN_INFO "ahci: SSS flag set, parallel bus scan disabled\n");
		// The ports have been created by now, so when the reset fails the LED and activity
		// features are taken off each port's own flags; changing pi would come too late.
		if (pi.flags & ATA_FLAG_EM && ahci_reset_em(host))
			for (unsigned int i = 0; i < host->port_count; i++)
				host->ports[i]->flags &= ~(ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY);
	}
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		ata_port_pbar_desc(ap, 5, -1, "abar");
		ata_port_pbar_desc(ap, 5, 0x100 + ap->port_index * 0x80, "port");
		ap->lpm_policy = ATA_LPM_UNKNOWN;
		ahci_em_port_init(ap);
		// Unimplemented ports stay in the array as dummies because the index is also the hardware
		// port number, used for register offsets and interrupt bits. Closing the gaps would shift
		// the ports behind them.
		if (!(hpriv->port_map & (1u << i)))
			ap->ops = &ata_dummy_port_ops;
	}
	// The board's SIMG4726 on port 1 needs its own hardreset, and no
	// softreset after it.
	if (pdev->bus->number == 0 && pdev->devfn == 0xfa && dmi_first_match(ahci_p5wdh_dmi) && host->port_count > 1) {
		printk(KERN_INFO "%s %s: enabling ASUS P5W DH Deluxe on-board SIMG4726 workaround\n", dn, name);
		host->ports[1]->ops = &ahci_p5wdh_ops;
		// ahci_p5wdh_hardreset leaves the device class unset, and with no softreset to find it,
		// libata has to be told to assume a disk.
		host->ports[1]->link_flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
	}
	ahci_gtf_filter_workaround(host);
	// 64-bit addressing needs both the capability bit and a platform that accepts the mask;
	// otherwise the 32-bit branch is taken. If only the coherent mask is refused, coherent memory
	// falls back to 32 bits while data transfers keep 64. The masks must be settled before
	// activation, when ahci_port_start allocates DMA memory.
	if (hpriv->cap & HOST_CAP_64 && !pci_set_dma_mask(pdev, DMA_BIT_MASK(64))) {
		rc = pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(64));
		if (rc)
			rc = pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(32));
		if (rc) {
			printk(KERN_ERR "%s %s: 64-bit DMA enable failed\n", dn, name);
			goto unmap;
		}
	} else {
		rc = pci_set_dma_mask(pdev, DMA_BIT_MASK(32));
		if (rc) {
			printk(KERN_ERR "%s %s: 32-bit DMA enable failed\n", dn, name);
			goto unmap;
		}
		rc = pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(32));
		if (rc) {
			printk(KERN_ERR "%s %s: 32-bit consistent DMA enable failed\n", dn, name);
			goto unmap;
		}
	}
	// The reset has to come first, as it would wipe out what the second call sets up.
	// ahci_pci_device_resume repeats the same pair.
	ahci_pci_reset_controller(host);
	ahci_pci_init_controller(host);
	{
		u16 cc = 0;
		(void)pci_read_config_word(pdev, 0x0a, &cc);
		// The word at 0x0a has the base class in its high byte and the subclass in its low one, so
		// 0x0106 is mass storage, SATA.
		ahci_print_info(host, cc == 0x0101 ? "IDE" : cc == 0x0106 ? "SATA" : cc == 0x0104 ? "RAID" : "unknown");
	}
	// Bus mastering goes on only after the controller was reset and its ports stopped, but before
	// activation, when the ports start to use DMA.
	pci_set_master(pdev);
	rc = ata_host_activate(host, (int)pdev->irq, ahci_interrupt, IRQF_SHARED_LINE, &ahci_sht);
	if (rc)
		goto unmap;
	return 0;
unmap:
	// Undoes the steps in reverse and falls through to the regions. hpriv is device-managed and
	// needs no freeing here.
	pci_iounmap(pdev, hpriv->mmio);
release:
	pci_release_regions(pdev);
	return rc;
}

#define AHCI_PCI_ROW(vend, dev, board)                                                               \
	{.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0, \
	 .class_mask = 0, .driver_data = (board)}
// A mask of 0xffffff compares the full class code: 0x010601 is mass storage, SATA, AHCI interface.
// The rows made by AHCI_PCI_ROW have a mask of 0 and so ignore the class.
#define AHCI_PCI_CLASS_ROW(vend, cls, board)                                                               \
	{.vendor = (vend), .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = (cls), \
	 .class_mask = 0xffffff, .driver_data = (board)}
// Searched in order: the boards that need something else come before the
// catch-all AHCI class row.
static const pci_device_id ahci_pci_tbl[] = {
	AHCI_PCI_ROW(0x8086, 0x2652, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2653, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x27c1, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x27c5, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x27c3, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10b9, 0x5288, AHCI_BOARD_IGNORE_IFS),
	AHCI_PCI_ROW(0x8086, 0x2681, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2682, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2683, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x27c6, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2821, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2822, AHCI_BOARD_NO_SNTF),
	AHCI_PCI_ROW(0x8086, 0x2824, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2829, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x282a, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2922, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2923, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2924, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2925, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2927, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2929, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x292a, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x292b, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x292c, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x292f, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x294d, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x294e, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x502a, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x502b, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3a05, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3a22, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3a25, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b22, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b23, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b24, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b25, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b29, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b2b, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b2c, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x3b2f, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1c02, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1c03, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1c04, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1c05, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1c06, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1c07, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1d02, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1d04, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1d06, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2826, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x2323, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f22, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f23, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f24, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f25, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f26, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f27, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f2e, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f2f, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f32, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f33, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f34, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f35, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f36, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f37, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f3e, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x8086, 0x1f3f, AHCI_BOARD_GENERIC),
	AHCI_PCI_CLASS_ROW(0x197b, 0x010601, AHCI_BOARD_IGNORE_IFS),
	AHCI_PCI_ROW(0x1002, 0x4380, AHCI_BOARD_SB600),
	AHCI_PCI_ROW(0x1002, 0x4390, AHCI_BOARD_SB700),
	AHCI_PCI_ROW(0x1002, 0x4391, AHCI_BOARD_SB700),
	AHCI_PCI_ROW(0x1002, 0x4392, AHCI_BOARD_SB700),
	AHCI_PCI_ROW(0x1002, 0x4393, AHCI_BOARD_SB700),
	AHCI_PCI_ROW(0x1002, 0x4394, AHCI_BOARD_SB700),
	AHCI_PCI_ROW(0x1002, 0x4395, AHCI_BOARD_SB700),
	AHCI_PCI_ROW(0x1022, 0x7800, AHCI_BOARD_GENERIC),
	AHCI_PCI_CLASS_ROW(0x1022, 0x010400, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x1106, 0x3349, AHCI_BOARD_VT8251),
	AHCI_PCI_ROW(0x1106, 0x6287, AHCI_BOARD_VT8251),
	AHCI_PCI_ROW(0x10de, 0x044c, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x044d, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x044e, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x044f, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x045c, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x045d, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x045e, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x045f, AHCI_BOARD_NV_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0550, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0551, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0552, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0553, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0554, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0555, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0556, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0557, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0558, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0559, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x055a, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x055b, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0580, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f0, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f1, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f2, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f3, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f4, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f5, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f6, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f7, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f8, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07f9, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07fa, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x07fb, AHCI_BOARD_FORCE_NCQ),
	AHCI_PCI_ROW(0x10de, 0x0ad0, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad1, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad2, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad3, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad4, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad5, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad6, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad7, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad8, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ad9, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ada, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0adb, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ab4, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ab5, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ab6, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ab7, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ab8, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0ab9, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0aba, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0abb, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0abc, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0abd, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0abe, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0abf, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d84, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d85, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d86, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d87, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d88, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d89, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d8a, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d8b, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d8c, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d8d, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d8e, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x10de, 0x0d8f, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x1039, 0x1184, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x1039, 0x1185, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x1039, 0x0186, AHCI_BOARD_GENERIC),
	AHCI_PCI_ROW(0x11ab, 0x6145, AHCI_BOARD_MARVELL),
	AHCI_PCI_ROW(0x11ab, 0x6121, AHCI_BOARD_MARVELL),
	AHCI_PCI_ROW(0x105a, 0x3f20, AHCI_BOARD_GENERIC),
	AHCI_PCI_CLASS_ROW(PCI_ANY_ID, 0x010601, AHCI_BOARD_GENERIC),
	{},
};

extern "C" int ahci_pci_device_suspend(pci_dev *pdev, int event)
{
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	auto *hpriv = (ahci_host_priv *)host->private_data;
	// Refused before anything is stopped, so the machine carries on as it was. Events without the
	// suspend bit are still let through.
	if (event & PM_EVENT_SUSPEND && hpriv->flags & AHCI_HF_NO_SUSPEND) {
		printk(KERN_ERR "%s %s: BIOS update required for suspend/resume\n", dev_driver_string(&pdev->dev),
		       dev_name(&pdev->dev));
		return -EIO;
	}
	// The host's own suspend runs EH commands, which need the controller's
	// interrupts; they go off after it, before the function leaves D0.
	int rc = ata_host_suspend(host, (unsigned int)event);
	// Returning here leaves the controller's interrupts on and the PCI function powered.
	if (rc)
		return rc;
	if (event & (PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE)) {
		wr(hpriv->mmio, HOST_CTL, rd(hpriv->mmio, HOST_CTL) & ~HOST_IRQ_EN);
		(void)rd(hpriv->mmio, HOST_CTL);
	}
	ata_pci_device_do_suspend(pdev, (unsigned int)event);
	// Recorded only once the suspend has gone through; ahci_pci_device_resume uses it to decide
	// whether the controller must be set up again.
	hpriv->pm_event = (unsigned int)event;
	return 0;
}
EXPORT_SYMBOL(ahci_pci_device_suspend);

extern "C" int ahci_pci_device_resume(pci_dev *pdev)
{
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	auto *hpriv = (ahci_host_priv *)host->private_data;
	// The PCI function has to be awake before the code below touches the controller's registers.
	int rc = ata_pci_device_do_resume(pdev);
	if (rc)
		return rc;
	// Out of suspend to RAM the controller lost its set-up.
	if (hpriv->pm_event & PM_EVENT_SUSPEND) {
		// Must precede ata_host_resume, which needs a working controller to bring the ports back.
		// After other events the reset is skipped and the ports are resumed directly.
		ahci_pci_reset_controller(host);
		ahci_pci_init_controller(host);
	}
	hpriv->pm_event = PM_EVENT_ON;
	ata_host_resume(host);
	return 0;
}
EXPORT_SYMBOL(ahci_pci_device_resume);

static pci_driver ahci_pci_driver = {
	.name = "ahci",
	.id_table = ahci_pci_tbl,
	.probe = ahci_init_one,
	.remove = ata_pci_remove_one,
	.suspend = ahci_pci_device_suspend,
	.resume = ahci_pci_device_resume,
};

static int __init ahci_init(void)
{
	// Registration makes the PCI core call ahci_init_one for matching devices no other driver has
	// claimed.
	return pci_register_driver(&ahci_pci_driver);
}
device_initcall(ahci_init);
