// What recovery needs of the SCSI side: a device taken offline, and the
// sense data a packet device holds after an error.
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/scsi_device.h"
#include "vorix/string.h"

// Port lock held. 1 when SCSI had a device to take offline.
extern "C" int ata_scsi_offline_dev(ata_device *dev)
{
	if (!dev->sdev)
		return 0;
	(void)scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
	return 1;
}

extern "C" unsigned int atapi_eh_request_sense(ata_device *dev, u8 *sense_buf, u8 dfl_sense_key)
{
	u8 cdb[16] = {0x03, 0, 0, 0, 96, 0};	/* REQUEST SENSE */
	memset(sense_buf, 0, 96);
	// Whatever happens, the caller sees at least the key the error register gave.
	sense_buf[0] = 0x70;
	sense_buf[2] = dfl_sense_key;
	ata_taskfile tf = {};
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.command = ATA_CMD_PACKET;
	tf.protocol = ATAPI_PROT_PIO;
	tf.lba_mid = 96;
	return ata_exec_internal(dev, &tf, cdb, DMA_FROM_DEVICE, sense_buf, 96, 0);
}
