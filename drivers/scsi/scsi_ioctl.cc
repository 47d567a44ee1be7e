// Device-level SCSI ioctls shared by the upper drivers, the medium lock,
// and a disk's BIOS geometry from its partition table.
#include "vorix/blkdev.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "scsi_priv.h"

// Turns ioctl requests into short SCSI commands without data, host queries or resets, and derives
// a disk's geometry from its first sector. Commands built here go through
// ioctl_internal_command(), which waits for the result and folds sense data into the device's
// lockable and changed flags. scsi_ioctl() first waits out error recovery, while
// scsi_nonblockable_ioctl() can refuse at once instead.
#define IOCTL_NORMAL_TIMEOUT (10 * HZ)
#define START_STOP_TIMEOUT (60 * HZ)

// Returns 0, a negative errno or the SCSI result word. May sleep, as scsi_execute() waits for
// completion.
static int ioctl_internal_command(scsi_device *sdev, const u8 *cmd, int timeout, int retries)
{
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	if (scsi_log_level(SCSI_LOG_IOCTL) > 1)
		printk("Trying ioctl with scsi command %d\n", cmd[0]);
	int result = scsi_execute(sdev, cmd, DMA_NONE, nullptr, 0, sense, timeout, retries, 0, nullptr);
	if (scsi_log_level(SCSI_LOG_IOCTL) > 2)
		printk("Ioctl returned  0x%x\n", result);
	scsi_sense_hdr sshdr;
	// The sign test comes first because a negative errno would pass the driver byte test: -ENOMEM
	// is 0xfffffff4, whose top byte has every bit set.
	if (result > 0 && (driver_byte(result) & DRIVER_SENSE) && scsi_normalize_sense(sense, sizeof(sense), &sshdr)) {
		switch (sshdr.sense_key) {
		case ILLEGAL_REQUEST:
			// A unit that rejects the lock command is marked not lockable, so
			// scsi_set_medium_removal() stops sending it.
			if (cmd[0] == ALLOW_MEDIUM_REMOVAL)
				sdev->lockable = 0;
			else
				printk(KERN_INFO "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n", sshdr.asc,
				       sshdr.ascq);
			break;
		case NOT_READY:
			// Not ready is ordinary for a removable unit: the result goes back unlogged. A fixed
			// unit falls through to the log.
			if (sdev->removable)
				break;
			[[fallthrough]];
		case UNIT_ATTENTION:
			if (sdev->removable) {
				// The attention is recorded as a media change and the call reports success, though
				// the command is not sent again here.
				sdev->changed = 1;
				result = 0;
				break;
			}
			[[fallthrough]];
		default:
			printk(KERN_INFO "%s %s: ioctl_internal_command return code = %x\n",
			       dev_driver_string(&sdev->sdev_gendev), dev_name(&sdev->sdev_gendev), result);
			printk("   Sense Key : %s\n   Add. Sense: %s\n", scsi_sense_key_string(sshdr.sense_key),
			       scsi_extd_sense_format(sshdr.asc, sshdr.ascq));
		}
	}
	if (scsi_log_level(SCSI_LOG_IOCTL) > 2)
		printk("IOCTL Releasing command\n");
	return result;
}

extern "C" int scsi_set_medium_removal(scsi_device *sdev, char state)
{
	// Nothing to lock counts as success, and no command is sent.
	if (!sdev->removable || !sdev->lockable)
		return 0;
	u8 cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, (u8)state, 0};
	int ret = ioctl_internal_command(sdev, cmd, IOCTL_NORMAL_TIMEOUT, 5);
	// The locked flag follows the unit only on success; after a failure it keeps its old value.
	if (ret == 0)
		sdev->locked = state == SCSI_REMOVAL_PREVENT;
	return ret;
}

static int ioctl_probe(Scsi_Host *host, void *buffer)
{
	if (!buffer)
		return 1;
	// The user buffer serves both ways: its first bytes give the length, then the name overwrites
	// them. For a name of 5 characters, a length of 64 copies 6 bytes with the terminator, while 3
	// copies 3 bytes without one.
	unsigned int len;
	if (copy_from_user(&len, buffer, sizeof(len)))
		return -EFAULT;
	const char *string = host->hostt->name;
	if (string) {
		unsigned int slen = (unsigned int)strlen(string);
		if (len > slen)
			len = slen + 1;
		if (copy_to_user(buffer, string, len))
			return -EFAULT;
	}
	return 1;
}

static bool deprecated_ioctl(int cmd)
{
	// One range test, so it also matches any number lying between the two ends.
	return cmd >= SCSI_IOCTL_SEND_COMMAND && cmd <= SCSI_IOCTL_STOP_UNIT;
}

extern "C" int scsi_ioctl(scsi_device *sdev, int cmd, void *arg)
{
	if (!sdev)
		return -ENXIO;
	if (!scsi_block_when_processing_errors(sdev))
		return -ENODEV;
	if (deprecated_ioctl(cmd))
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       current->comm);
	switch (cmd) {
	case SCSI_IOCTL_GET_IDLUN: {
		Scsi_Host *h = sdev->host;
		// Four bytes packed into one word: id 3, lun 1, channel 0 on host 2 gives 0x02000103.
		// Larger values lose their upper bits.
		u32 v[2] = {(sdev->id & 0xff) | (sdev->lun & 0xff) << 8 | (sdev->channel & 0xff) << 16 |
				    (h->host_no & 0xff) << 24,
			    h->unique_id};
		return copy_to_user(arg, v, sizeof(v)) ? -EFAULT : 0;
	}
	case SCSI_IOCTL_GET_BUS_NUMBER: {
		int n = (int)sdev->host->host_no;
		return copy_to_user(arg, &n, sizeof(n)) ? -EFAULT : 0;
	}
	case SCSI_IOCTL_PROBE_HOST:
		return ioctl_probe(sdev->host, arg);
	case SCSI_IOCTL_SEND_COMMAND:
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
			return -EACCES;
		if (!sdev->request_queue)
			return -ENXIO;
		return scsi_cmd_ioctl(sdev->request_queue, nullptr, FMODE_READ | FMODE_WRITE, (unsigned)cmd, arg);
	case SCSI_IOCTL_DOORLOCK:
		return scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
	case SCSI_IOCTL_DOORUNLOCK:
		return scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
	case SCSI_IOCTL_TEST_UNIT_READY: {
		static const u8 tur[6] = {TEST_UNIT_READY};
		return ioctl_internal_command(sdev, tur, IOCTL_NORMAL_TIMEOUT, 5);
	}
	case SCSI_IOCTL_START_UNIT:
	case SCSI_IOCTL_STOP_UNIT: {
		// Byte 4 carries the start bit: 1 starts the unit, 0 stops it.
		u8 ss[6] = {START_STOP, 0, 0, 0, (u8)(cmd == SCSI_IOCTL_START_UNIT), 0};
		return ioctl_internal_command(sdev, ss, START_STOP_TIMEOUT, 5);
	}
	case SCSI_IOCTL_GET_PCI: {
		device *parent = sdev->host->shost_gendev.parent;
		if (!parent)
			return -ENXIO;
		const char *name = dev_name(parent);
		size_t n = strlen(name);
		// At most 20 bytes go out, with no terminator, so the caller must supply its own.
		if (n > 20)
			n = 20;
		return copy_to_user(arg, name, n) ? -EFAULT : 0;
	}
	default:
		if (sdev->host->hostt->ioctl)
			return sdev->host->hostt->ioctl(sdev, cmd, arg);
	}
	return -EINVAL;
}

extern "C" int scsi_nonblockable_ioctl(scsi_device *sdev, int cmd, void *arg, int ndelay)
{
	Scsi_Host *shost = sdev->host;
	// With ndelay set the caller must not sleep through recovery, so a recovering host gives
	// -ENODEV at once.
	if (ndelay) {
		// A reset of a dying host, or one while a user's reset runs, is refused too.
		if (scsi_host_in_recovery(shost))
			return -ENODEV;
	} else if (!scsi_block_when_processing_errors(sdev)) {
		return -ENODEV;
	}
	if (cmd != SG_SCSI_RESET)
		return -ENODEV;
	int val;
	if (copy_from_user(&val, arg, sizeof(val)))
		return -EFAULT;
	// Answered before the privilege check, so any caller can probe for reset support without
	// causing one.
	if (val == SG_SCSI_RESET_NOTHING)
		return 0;
	if (val < SG_SCSI_RESET_DEVICE || val > SG_SCSI_RESET_TARGET)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
		return -EACCES;
	return scsi_reset_provider(sdev, val) == SUCCESS ? 0 : -EIO;
}

// The partition entries and signature of the whole disk's first sector,
// in a copy the caller frees; null when the sector cannot be read.
extern "C" u8 *scsi_bios_ptable(bdev *bd)
{
	u8 *table = (u8 *)kmalloc(66, GFP_KERNEL);
	if (!table)
		return nullptr;
	Sector sect;
	unsigned char *data = read_dev_sector(bd->bd_whole ? bd->bd_whole : bd, 0, &sect);
	if (!data) {
		kfree(table);
		return nullptr;
	}
	// 0x1be is 446, and 446 + 66 = 512: four 16-byte entries and the two signature bytes, ending
	// exactly at the sector's end.
	memcpy(table, data + 0x1be, 66);
	put_dev_sector(sect);
	return table;
}

// Fills ip with heads, sectors and cylinders, in that order. Only an unreadable table gives -1; a
// table without a usable geometry leaves ip to scsicam_fallback(), which is told through ok.
extern "C" int scsicam_bios_param(bdev *bd, u64 capacity, int *ip)
{
	u8 *table = scsi_bios_ptable(bd);
	if (!table)
		return -1;
	unsigned int c = 0, h = 0, s = 0;
	bool ok = scsi_partsize(table, (unsigned long)capacity, &c, &h, &s) == 0;
	kfree(table);
	if (ok) {
		ip[0] = (int)h;
		ip[1] = (int)s;
		ip[2] = (int)c;
	}
	scsicam_fallback(capacity, ok, ip);
	return 0;
}
