#pragma once
// The Lexar Jumpshot reader: per-device state and the routines the host
// tests drive.
#include "drivers/usb/storage/ata_emul.h"

struct jumpshot_info {
	unsigned long sector_count;
	unsigned long sector_size;
	cf_sense sense;
};

__BEGIN_C
extern const usb_device_id jumpshot_usb_ids[];
int jumpshot_get_status(us_data *us);
int jumpshot_id_device(us_data *us, jumpshot_info *info);
int jumpshot_read_data(us_data *us, jumpshot_info *info, unsigned long sector, unsigned long sectors);
int jumpshot_write_data(us_data *us, jumpshot_info *info, unsigned long sector, unsigned long sectors);
int jumpshot_transport(scsi_cmnd *srb, us_data *us);
__END_C
