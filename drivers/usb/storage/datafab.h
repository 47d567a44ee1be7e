#pragma once
// Datafab CompactFlash readers: the per-device state and the routines the
// host tests drive.
#include "drivers/usb/storage/ata_emul.h"

struct datafab_info {
	unsigned long sector_count;
	unsigned long sector_size;
	signed char slot;	/* -1 until found */
	cf_sense sense;
};

__BEGIN_C
extern const usb_device_id datafab_usb_ids[];
extern const us_unusual_dev datafab_unusual_dev_list[];
int datafab_determine_lun(us_data *us, datafab_info *info);
int datafab_id_device(us_data *us, datafab_info *info);
int datafab_read_data(us_data *us, datafab_info *info, unsigned long sector, unsigned long sectors);
int datafab_write_data(us_data *us, datafab_info *info, unsigned long sector, unsigned long sectors);
int datafab_transport(scsi_cmnd *srb, us_data *us);
__END_C
