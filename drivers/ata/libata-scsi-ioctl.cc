// The drive ioctls of an ATA port's SCSI devices, and the geometry its
// disks report. Raw commands travel as ATA PASS-THROUGH(16) through the
// midlayer, so they queue, time out and recover like any other command.
#include "vorix/ata_hdio.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

static ata_port *sdev_port(scsi_device *sdev) { return *(ata_port **)shost_priv(sdev->host); }

// 32-bit PIO as HDIO_GET_32BIT reports it. Port lock held.
static unsigned int ata_ioc32(const ata_port *ap)
{
	return ap->flags & ATA_FLAG_PIO_DMA || ap->state_flags & ATA_PFLAG_PIO32 ? 1 : 0;
}

// Bits 0x72 descriptor sense carries in its ATA Status Return descriptor.
static const u8 *ata_status_return(const u8 *sensebuf)
{
	return sensebuf[0] == 0x72 && sensebuf[8] == 0x09 ? sensebuf + 8 : nullptr;
}

// What the midlayer's result means for the issuer: the driver byte that
// says sense is there is no failure, nor a CHECK CONDITION with no sense.
static int passthru_result(int cmd_result, const u8 *sensebuf)
{
	if (driver_byte(cmd_result) == DRIVER_SENSE) {
		cmd_result &= ~(0xff << 24);
		scsi_sense_hdr sshdr = {};
		if ((cmd_result & 0xff) == SAM_STAT_CHECK_CONDITION &&
		    scsi_normalize_sense(sensebuf, SCSI_SENSE_BUFFERSIZE, &sshdr) && !sshdr.sense_key && !sshdr.asc &&
		    !sshdr.ascq)
			cmd_result &= ~0xff;
	}
	return cmd_result;
}

extern "C" int ata_cmd_ioctl(scsi_device *sdev, void *arg)
{
	if (!arg)
		return -EINVAL;
	u8 args[HDIO_DRIVE_CMD_HDR_SIZE];
	if (copy_from_user(args, arg, sizeof(args)))
		return -EFAULT;
	u8 *sensebuf = (u8 *)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
	if (!sensebuf)
		return -ENOMEM;
	u8 *argbuf = nullptr;
	unsigned int argsize = 0;
	u8 scsi_cmd[16] = {ATA_16};
	dma_data_direction data_dir;
	int rc = 0;
	if (args[3]) {
		argsize = ATA_SECT_SIZE * args[3];
		// All of it goes back to the caller, whatever the drive sent.
		argbuf = (u8 *)kzalloc(argsize, GFP_KERNEL);
		if (!argbuf) {
			rc = -ENOMEM;
			goto out;
		}
		scsi_cmd[1] = (4 << 1);	/* PIO data-in */
		scsi_cmd[2] = 0x0e;	/* from the device, block count in the sector count */
		data_dir = DMA_FROM_DEVICE;
	} else {
		scsi_cmd[1] = (3 << 1);	/* no data */
		scsi_cmd[2] = 0x20;	/* CK_COND: the registers come back as sense */
		data_dir = DMA_NONE;
	}
	scsi_cmd[4] = args[2];
	if (args[0] == ATA_CMD_SMART) {
		scsi_cmd[6] = args[3];
		scsi_cmd[8] = args[1];
		scsi_cmd[10] = 0x4f;
		scsi_cmd[12] = 0xc2;
	} else {
		scsi_cmd[6] = args[1];
	}
	scsi_cmd[14] = args[0];
	{
		int cmd_result = scsi_execute(sdev, scsi_cmd, data_dir, argbuf, argsize, sensebuf, 10 * HZ, 5, 0, nullptr);
		if (cmd_result < 0) {
			rc = cmd_result;
			goto out;
		}
		cmd_result = passthru_result(cmd_result, sensebuf);
		if (const u8 *desc = ata_status_return(sensebuf)) {
			u8 regs[3] = {desc[13], desc[3], desc[5]};	/* status, error, count */
			if (copy_to_user(arg, regs, sizeof(regs))) {
				rc = -EFAULT;
				goto out;
			}
		}
		if (cmd_result) {
			rc = -EIO;
			goto out;
		}
		if (argsize && copy_to_user((u8 *)arg + sizeof(args), argbuf, argsize))
			rc = -EFAULT;
	}
out:
	kfree(sensebuf);
	kfree(argbuf);
	return rc;
}

extern "C" int ata_task_ioctl(scsi_device *sdev, void *arg)
{
	if (!arg)
		return -EINVAL;
	u8 args[HDIO_DRIVE_TASK_HDR_SIZE];
	if (copy_from_user(args, arg, sizeof(args)))
		return -EFAULT;
	u8 *sensebuf = (u8 *)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
	if (!sensebuf)
		return -ENOMEM;
	u8 scsi_cmd[16] = {ATA_16};
	scsi_cmd[1] = (3 << 1);
	scsi_cmd[2] = 0x20;
	scsi_cmd[4] = args[1];
	scsi_cmd[6] = args[2];
	scsi_cmd[8] = args[3];
	scsi_cmd[10] = args[4];
	scsi_cmd[12] = args[5];
	scsi_cmd[13] = args[6] & 0x4f;
	scsi_cmd[14] = args[0];
	int rc = 0;
	int cmd_result = scsi_execute(sdev, scsi_cmd, DMA_NONE, nullptr, 0, sensebuf, 10 * HZ, 5, 0, nullptr);
	if (cmd_result < 0) {
		rc = cmd_result;
		goto out;
	}
	cmd_result = passthru_result(cmd_result, sensebuf);
	if (const u8 *desc = ata_status_return(sensebuf)) {
		u8 regs[7] = {desc[13], desc[3], desc[5], desc[7], desc[9], desc[11], desc[12]};
		if (copy_to_user(arg, regs, sizeof(regs))) {
			rc = -EFAULT;
			goto out;
		}
	}
	if (cmd_result)
		rc = -EIO;
out:
	kfree(sensebuf);
	return rc;
}

static int ata_get_identity(ata_port *ap, scsi_device *sdev, void *arg)
{
	ata_device *dev = ata_scsi_find_dev(ap, sdev);
	if (!dev)
		return -ENOMSG;
	u8 buf[40];
	if (copy_to_user(arg, dev->id, HDIO_IDENTITY_SIZE))
		return -EFAULT;
	ata_id_string(dev->id, buf, 27, 40);	/* model */
	if (copy_to_user((u8 *)arg + 54, buf, 40))
		return -EFAULT;
	ata_id_string(dev->id, buf, 23, 8);	/* firmware */
	if (copy_to_user((u8 *)arg + 46, buf, 8))
		return -EFAULT;
	ata_id_string(dev->id, buf, 10, 20);	/* serial */
	if (copy_to_user((u8 *)arg + 20, buf, 20))
		return -EFAULT;
	return 0;
}

extern "C" int ata_sas_scsi_ioctl(ata_port *ap, scsi_device *sdev, int cmd, void *arg)
{
	unsigned long flags;
	switch (cmd) {
	case HDIO_GET_32BIT: {
		spin_lock_irqsave(ap->lock, flags);
		u8 val = (u8)ata_ioc32(ap);
		spin_unlock_irqrestore(ap->lock, flags);
		return copy_to_user(arg, &val, 1) ? -EFAULT : 0;
	}
	case HDIO_SET_32BIT: {
		unsigned long val = (unsigned long)arg;
		int rc = 0;
		spin_lock_irqsave(ap->lock, flags);
		if (ap->state_flags & ATA_PFLAG_PIO32CHANGE) {
			if (val)
				ap->state_flags |= ATA_PFLAG_PIO32;
			else
				ap->state_flags &= ~ATA_PFLAG_PIO32;
		} else if ((u32)val != ata_ioc32(ap)) {
			rc = -EINVAL;
		}
		spin_unlock_irqrestore(ap->lock, flags);
		return rc;
	}
	case HDIO_GET_IDENTITY:
		return ata_get_identity(ap, sdev, arg);
	case HDIO_DRIVE_CMD:
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
			return -EACCES;
		return ata_cmd_ioctl(sdev, arg);
	case HDIO_DRIVE_TASK:
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
			return -EACCES;
		return ata_task_ioctl(sdev, arg);
	}
	return -ENOTTY;
}

extern "C" int ata_scsi_ioctl(scsi_device *sdev, int cmd, void *arg)
{
	return ata_sas_scsi_ioctl(sdev_port(sdev), sdev, cmd, arg);
}

extern "C" int ata_std_bios_param(scsi_device *, bdev *, u64 capacity, int geom[])
{
	geom[0] = 255;
	geom[1] = 63;
	geom[2] = (int)(capacity / (255 * 63));
	return 0;
}
