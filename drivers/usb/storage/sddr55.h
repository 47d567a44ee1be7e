#pragma once
// SDDR-55 SmartMedia readers: card state and the routines the host tests
// drive.
#include "drivers/usb/storage/usb.h"

struct sddr55_card_info {
	unsigned long capacity;	/* bytes */
	int max_log_blocks;
	int pageshift;
	int small_pageshift;	/* 1 for 256-byte pages */
	int blocksize;		/* pages */
	int blockshift;
	int blockmask;
	int read_only;
	int forced_read_only;
	int *lba_to_pba;
	int *pba_to_lba;	/* 0x3ff unused, 0x400 card information, 0xffff bad */
	int fatal_error;
	unsigned long last_access;
	unsigned char sense_data[18];
};

__BEGIN_C
int sddr55_status(us_data *us);
int sddr55_bulk_transport(us_data *us, int direction, unsigned char *data, unsigned int len);
int sddr55_transport(scsi_cmnd *srb, us_data *us);
int sddr55_reset(us_data *us);
__END_C
