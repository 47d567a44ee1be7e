#pragma once
// SDDR-09 SmartMedia readers: card state and the routines the host tests
// drive directly.
#include "drivers/usb/storage/usb.h"

// Geometry of a SmartMedia card by its model id.
struct nand_flash_dev {
	u8 model_id;
	u8 chipshift;	/* card size 2^chipshift bytes */
	u8 pageshift;
	u8 blockshift;
	u8 zoneshift;
	u8 pageadrlen;
};

#define SDDR09_WP 0x01
// pba_to_lba values besides a logical block.
#define UNDEF (-1)
#define SPARE (-2)
#define UNUSABLE (-3)

struct sddr09_card_info {
	unsigned long capacity;	/* bytes */
	int pagesize;
	int pageshift;
	int blocksize;		/* pages */
	int blockshift;
	int blockmask;
	int *lba_to_pba;
	int *pba_to_lba;
	int lbact;
	int flags;
	// The remembered sense the next REQUEST SENSE answers.
	int havefakesense;
	u8 sensekey;
	u8 sensecode;
	// Where the search for a free block resumes.
	int lastpba;
};

__BEGIN_C
extern const usb_device_id sddr09_usb_ids[];
extern const us_unusual_dev sddr09_unusual_dev_list[];
void nand_compute_ecc(const unsigned char *data, unsigned char *ecc);
unsigned int sddr09_lba_field(unsigned int lba);
int sddr09_read_map(us_data *us);
int sddr09_read_data(us_data *us, unsigned long address, unsigned int sectors);
int sddr09_write_data(us_data *us, unsigned long address, unsigned int sectors);
int usb_stor_sddr09_init(us_data *us);
int usb_stor_sddr09_dpcm_init(us_data *us);
int sddr09_transport(scsi_cmnd *srb, us_data *us);
int dpcm_transport(scsi_cmnd *srb, us_data *us);
__END_C
