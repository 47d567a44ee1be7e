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

#define SCSI_REMOVAL_PREVENT 1
#define SCSI_REMOVAL_ALLOW 0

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
