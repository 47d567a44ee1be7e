// What recovery needs of the SCSI side: a device taken offline.
#include "vorix/libata.h"
#include "vorix/scsi_device.h"

// Port lock held. 1 when SCSI had a device to take offline.
extern "C" int ata_scsi_offline_dev(ata_device *dev)
{
	if (!dev->sdev)
		return 0;
	(void)scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
	return 1;
}
