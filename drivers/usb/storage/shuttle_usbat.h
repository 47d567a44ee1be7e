/*
 * Gives the bridge code its constants, state record and C-linkage interface. The register numbers
 * and status masks go with routines that reach the device through us_data. The flash media check
 * and sector routines also take a usbat_info. The two transport entry points take the command
 * first and us_data second, the shape usb_stor_invoke_transport calls through us->transport.
 */
#pragma once
// The Shuttle USBAT bridge: per-device state, registers and the routines
// the host tests drive.
#include "drivers/usb/storage/usb.h"

#define USBAT_DEV_HP8200 0x01
#define USBAT_DEV_FLASH 0x02

#define USBAT_ATA_ALTSTATUS 0x0E
#define USBAT_ATA_DATA 0x10
#define USBAT_ATA_FEATURES 0x11
#define USBAT_ATA_SECCNT 0x12
#define USBAT_ATA_SECNUM 0x13
#define USBAT_ATA_LBA_ME 0x14
#define USBAT_ATA_LBA_HI 0x15
#define USBAT_ATA_DEVICE 0x16
// Has the same number as USBAT_ATA_CMD because ATA uses one address for both: a read yields the
// status, a write starts a command.
#define USBAT_ATA_STATUS 0x17
#define USBAT_ATA_CMD 0x17

// While BSY is set, ATA leaves the other status bits undefined, so it must be seen clear before DF
// or ERR means anything.
#define USBAT_ATA_STATUS_BSY 0x80
#define USBAT_ATA_STATUS_DF 0x20
#define USBAT_ATA_STATUS_ERR 0x01
// User-io bits as read.
#define USBAT_UIO_NO_CARD 0x02
#define USBAT_UIO_CARD_CHANGED 0x10

struct usbat_info {
	int devicetype;
	unsigned long sector_count;
	unsigned long sector_size;
	u8 sense_key;
	unsigned long sense_asc;
	unsigned long sense_ascq;
};

__BEGIN_C
int usbat_read_user_io(us_data *us, unsigned char *data);
int usbat_write_user_io(us_data *us, unsigned char value);
int usbat_read_register(us_data *us, unsigned char reg, unsigned char *content);
int usbat_write_register(us_data *us, unsigned char reg, unsigned char content);
int usbat_execute_command(us_data *us, unsigned char *commands, unsigned int len);
int usbat_bulk_write(us_data *us, void *buf, unsigned int len, int use_sg);
int usbat_read_block(us_data *us, void *buf, unsigned int len, int use_sg);
int usbat_multiple_write(us_data *us, const unsigned char *registers, const unsigned char *values, unsigned int n);
int usbat_wait_not_busy(us_data *us, int minutes);
int usbat_flash_check_media(us_data *us, usbat_info *info);
int usbat_flash_read_data(us_data *us, usbat_info *info, u32 sector, u32 sectors);
int usbat_flash_write_data(us_data *us, usbat_info *info, u32 sector, u32 sectors);
int usbat_rw_block_test(us_data *us, const unsigned char *registers, const unsigned char *values, int direction,
			void *buf, unsigned int len, int use_sg, int minutes);
int usbat_flash_transport(scsi_cmnd *srb, us_data *us);
int usbat_hp8200e_transport(scsi_cmnd *srb, us_data *us);
int init_usbat_cd(us_data *us);
int init_usbat_flash(us_data *us);
int usbat_init(void);
void usbat_exit(void);
__END_C
