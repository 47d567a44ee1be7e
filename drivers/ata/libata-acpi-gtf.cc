// The firmware's task files for a drive: their layout and which of them the
// driver refuses to run.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/libata.h"
#include "vorix/printk.h"

int ata_acpi_gtf_filter = ATA_ACPI_FILTER_DEFAULT;

extern "C" void ata_acpi_gtf_to_tf(const ata_device *, const u8 *gtf, ata_taskfile *tf)
{
	*tf = {};
	tf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf->protocol = ATA_PROT_NODATA;
	tf->feature = gtf[0];
	tf->count = gtf[1];
	tf->lba_low = gtf[2];
	tf->lba_mid = gtf[3];
	tf->lba_high = gtf[4];
	tf->device = gtf[5];
	tf->command = gtf[6];
}

extern "C" int ata_acpi_filter_tf(const ata_device *dev, const ata_taskfile *tf, const ata_taskfile *ptf)
{
	unsigned int filter = dev->gtf_filter;
	if (filter & ATA_ACPI_FILTER_SETXFER && tf->command == ATA_CMD_SET_FEATURES && tf->feature == 0x03)
		return 1;
	if (filter & ATA_ACPI_FILTER_LOCK) {
		// A lock right after reading the native maximum keeps the size just set.
		if (tf->command == 0xf9 && (tf->feature == 0x02 || tf->feature == 0x04))
			return !(ptf && ptf->command == 0xf8);
		if (tf->command == 0xb1 && tf->feature == 0xc1)
			return 1;
		if (tf->command == 0xf5)
			return 1;
	}
	if (tf->command == ATA_CMD_SET_FEATURES && tf->feature == 0x10) {
		if (filter & ATA_ACPI_FILTER_DIPM && tf->count == 0x03)
			return 1;
		if (filter & ATA_ACPI_FILTER_FPDMA_OFFSET && (tf->count == 0x01 || tf->count == 0x04))
			return 1;
		if (filter & ATA_ACPI_FILTER_FPDMA_AA && tf->count == 0x02)
			return 1;
	}
	return 0;
}

extern "C" int ata_acpi_gtf_count(const ata_device *dev, unsigned int len)
{
	if (len % 7) {
		printk(KERN_WARNING "ata%u.%02u: unexpected _GTF length (%d)\n", dev->ap ? dev->ap->log_id : 0,
		       dev->devno, (int)len);
		return -EINVAL;
	}
	return (int)(len / 7);
}

// The modes a saved channel timing gives one device: PIO from its PIO cycle,
// DMA from its DMA cycle as Ultra DMA or multiword DMA as the flags say.
extern "C" unsigned long ata_acpi_gtm_xfermask(const ata_device *dev, const ata_acpi_gtm_buf *gtm)
{
	unsigned int unit = gtm->flags & 0x10 ? dev->devno : 0;
	unsigned long xfer_mask = 0;
	u8 mode = ata_timing_cycle2mode(ATA_SHIFT_PIO, (int)gtm->drive[unit].pio);
	xfer_mask |= ata_xfer_mode2mask(mode);
	unsigned int type = gtm->flags & (1u << (2 * unit)) ? ATA_SHIFT_UDMA : ATA_SHIFT_MWDMA;
	mode = ata_timing_cycle2mode(type, (int)gtm->drive[unit].dma);
	xfer_mask |= ata_xfer_mode2mask(mode);
	return xfer_mask;
}
EXPORT_SYMBOL(ata_acpi_gtm_xfermask);

// 1 when the timing has an enabled device above UDMA/33, which needs 80 wires.
extern "C" int ata_acpi_cbl_80wire(ata_port *ap, const ata_acpi_gtm_buf *gtm)
{
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		if (dev.class_ != ATA_DEV_ATA && dev.class_ != ATA_DEV_ATAPI)
			continue;
		unsigned long udma;
		ata_unpack_xfermask(ata_acpi_gtm_xfermask(&dev, gtm), nullptr, nullptr, &udma);
		if (udma & ~0x7ul)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(ata_acpi_cbl_80wire);
