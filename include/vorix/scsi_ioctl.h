#pragma once
// SCSI ioctls: the device-level ones of the midlayer (drivers/scsi/scsi_ioctl.cc),
// the pass-through ones of block devices with SCSI queues (block/scsi_ioctl.cc),
// and the BIOS geometry of a disk.
#include "vorix/compiler.h"
#include "vorix/sg_abi.h"
#include "vorix/types.h"

struct scsi_device;
struct bdev;
struct blkdev_queue;
struct gendisk;

#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define CDROMEJECT 0x5309
#define CDROMCLOSETRAY 0x5319
#define CDROM_GET_CAPABILITY 0x5331
#define CDROM_SEND_PACKET 0x5393

#define SCSI_REMOVAL_PREVENT 1
#define SCSI_REMOVAL_ALLOW 0

// The CD-ROM packet record.
struct cdrom_generic_command {
	u8 cmd[12];
	u64 buffer;
	u32 buflen;
	s32 stat;
	u64 sense;
	u8 data_direction;
	s32 quiet;
	s32 timeout;
	u64 reserved;
};
static_assert(sizeof(cdrom_generic_command) == 64);
static_assert(__builtin_offsetof(cdrom_generic_command, data_direction) == 40);
static_assert(__builtin_offsetof(cdrom_generic_command, timeout) == 48);

__BEGIN_C
[[nodiscard]] int scsi_ioctl(scsi_device *sdev, int cmd, void *arg);
[[nodiscard]] int scsi_nonblockable_ioctl(scsi_device *sdev, int cmd, void *arg, int ndelay);
[[nodiscard]] int scsi_set_medium_removal(scsi_device *sdev, char state);
// heads, sectors, cylinders into ip[0..2]; 0, or -1 when sector 0 is unreadable.
int scsicam_bios_param(bdev *bd, u64 capacity, int *ip);
// The 66 bytes at 0x1be of the whole disk's sector 0, to be freed; or null.
u8 *scsi_bios_ptable(bdev *bd);
// From the 66 bytes at 0x1be of sector 0: 0 with the geometry, -1 when the table tells none.
int scsi_partsize(const u8 *table, unsigned long capacity, unsigned int *cyls, unsigned int *hds,
		  unsigned int *secs);
// The geometry for a capacity whose table said nothing (or was not read).
void scsicam_fallback(u64 capacity, bool table_ok, int *ip);

// 0 when the opcode may be sent by this opener.
[[nodiscard]] int blk_verify_command(const u8 *cmd, bool has_write_perm, bool has_rawio);
[[nodiscard]] int scsi_verify_blk_ioctl(bdev *bd, unsigned int cmd);
[[nodiscard]] int scsi_cmd_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, unsigned int cmd, void *arg);
[[nodiscard]] int scsi_cmd_blk_ioctl(bdev *bd, unsigned mode, unsigned int cmd, void *arg);
__END_C
