// The drive ioctls of an ATA port's SCSI devices over a scripted midlayer:
// raw drive commands as ATA PASS-THROUGH(16), the registers the drive
// returns, its data, and the 32-bit PIO setting.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "host_support.h"
#include "vorix/ata_hdio.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

namespace {
struct Drive {
	u8 cdb[16] = {};
	unsigned int bufflen = 0;
	unsigned int sends = 0;		/* bytes the drive puts in the buffer */
	u8 fill = 0x5a;
	int result = 0;
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
};
Drive *drive;
} // namespace

extern "C" {
// Fresh memory holds whatever was there before: never zeros by chance.
void *__kmalloc(size_t size, unsigned flags)
{
	void *p = malloc(size ? size : 1);
	memset(p, (flags & __GFP_ZERO) ? 0 : 0xaa, size);
	return p;
}
int capable(int) { return 1; }
ata_device *ata_scsi_find_dev(ata_port *ap, const scsi_device *sdev)
{
	ata_device *dev = &ap->link.device[sdev->id];
	return ata_dev_enabled(dev) ? dev : nullptr;
}
int scsi_execute(scsi_device *, const u8 *cmd, dma_data_direction, void *buffer, unsigned int bufflen, u8 *sense,
		 int, int, int, int *)
{
	memcpy(drive->cdb, cmd, 16);
	drive->bufflen = bufflen;
	if (buffer)
		memset(buffer, drive->fill, drive->sends < bufflen ? drive->sends : bufflen);
	if (sense)
		memcpy(sense, drive->sense, SCSI_SENSE_BUFFERSIZE);
	return drive->result;
}
}

namespace {
struct Port {
	spinlock_t lock;
	ata_port ap = {};
	alignas(Scsi_Host) unsigned char shost_mem[sizeof(Scsi_Host) + sizeof(void *)] = {};
	Scsi_Host *shost = reinterpret_cast<Scsi_Host *>(shost_mem);
	scsi_device sdev = {};
	Drive d;

	Port()
	{
		drive = &d;
		spin_lock_init(&lock);
		ap.lock = &lock;
		ata_port *app = &ap;
		memcpy(shost_priv(shost), &app, sizeof(app));
		ap.scsi_host = shost;
		ap.link.ap = &ap;
		ap.link.device[0].ap = &ap;
		ap.link.device[0].class_ = ATA_DEV_ATA;
		sdev.host = shost;
	}
};

// Descriptor sense with an ATA Status Return descriptor and no error.
void status_return(u8 *sense, u8 status, u8 error, u8 count)
{
	sense[0] = 0x72;
	sense[7] = 14;
	sense[8] = 0x09;
	sense[9] = 12;
	sense[11] = error;
	sense[13] = count;
	sense[21] = status;
}

// SMART READ DATA gives the registers, then the sector the drive sent; a
// count larger than the drive's reply gives zeros after it, never what
// the kernel's memory held before.
TEST(AtaIoctl, DriveCmdReturnsRegistersAndTheDrivesData)
{
	const struct {
		const char *name;
		u8 args[4];
		unsigned int sends;
		u8 cdb1, cdb2, cdb6, cdb8, cdb10, cdb12;
	} rows[] = {
		{"smart read data", {ATA_CMD_SMART, 0, 0xd0, 1}, 512, 0x08, 0x0e, 1, 0, 0x4f, 0xc2},
		{"identify asked for two sectors", {ATA_CMD_ID_ATA, 1, 0, 2}, 512, 0x08, 0x0e, 1, 0, 0, 0},
		{"no data", {ATA_CMD_CHK_POWER, 7, 0, 0}, 0, 0x06, 0x20, 7, 0, 0, 0},
	};
	for (const auto &r : rows) {
		Port p;
		p.ap.link.device[0].class_ = ATA_DEV_ATA;
		p.d.result = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;
		p.d.sends = r.sends;
		status_return(p.d.sense, 0x50, 0, 0x33);
		std::vector<u8> user(4 + 512 * r.args[3], 0xee);
		memcpy(user.data(), r.args, 4);
		ASSERT_EQ(ata_scsi_ioctl(&p.sdev, HDIO_DRIVE_CMD, user.data()), 0) << r.name;
		EXPECT_EQ(p.d.cdb[0], ATA_16) << r.name;
		EXPECT_EQ(p.d.cdb[1], r.cdb1) << r.name;
		EXPECT_EQ(p.d.cdb[2], r.cdb2) << r.name;
		EXPECT_EQ(p.d.cdb[4], r.args[2]) << r.name;
		EXPECT_EQ(p.d.cdb[6], r.cdb6) << r.name;
		EXPECT_EQ(p.d.cdb[8], r.cdb8) << r.name;
		EXPECT_EQ(p.d.cdb[10], r.cdb10) << r.name;
		EXPECT_EQ(p.d.cdb[12], r.cdb12) << r.name;
		EXPECT_EQ(p.d.cdb[14], r.args[0]) << r.name;
		EXPECT_EQ(p.d.bufflen, 512u * r.args[3]) << r.name;
		EXPECT_EQ(user[0], 0x50) << r.name;
		EXPECT_EQ(user[1], 0) << r.name;
		EXPECT_EQ(user[2], 0x33) << r.name;
		for (size_t i = 4; i < user.size(); i++)
			ASSERT_EQ(user[i], i - 4 < r.sends ? 0x5a : 0) << r.name << " byte " << i;
	}
}

// A failed command is an I/O error, with the registers still given back.
TEST(AtaIoctl, DriveCmdFailureKeepsTheRegisters)
{
	Port p;
	p.d.result = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;
	status_return(p.d.sense, 0x51, 0x04, 0);
	p.d.sense[1] = ABORTED_COMMAND;
	u8 user[4 + 512] = {ATA_CMD_SMART, 0, 0xd0, 1};
	EXPECT_EQ(ata_scsi_ioctl(&p.sdev, HDIO_DRIVE_CMD, user), -EIO);
	EXPECT_EQ(user[0], 0x51);
	EXPECT_EQ(user[1], 0x04);
	EXPECT_EQ(ata_scsi_ioctl(&p.sdev, HDIO_DRIVE_CMD, nullptr), -EINVAL);
}

// HDIO_SET_32BIT on a port that cannot change it accepts only the value
// HDIO_GET_32BIT reports, which PIO through DMA makes 1.
TEST(AtaIoctl, Set32BitAgreesWithGet)
{
	const struct {
		const char *name;
		unsigned long port_flags, state;
		unsigned long arg;
		int rc;
		u8 after;
	} rows[] = {
		{"fixed off, 0", 0, 0, 0, 0, 0},
		{"fixed off, 1", 0, 0, 1, -EINVAL, 0},
		{"fixed on, 1", 0, ATA_PFLAG_PIO32, 1, 0, 1},
		{"pio through dma, 1", ATA_FLAG_PIO_DMA, 0, 1, 0, 1},
		{"pio through dma, 0", ATA_FLAG_PIO_DMA, 0, 0, -EINVAL, 1},
		{"changeable, on", 0, ATA_PFLAG_PIO32CHANGE, 5, 0, 1},
		{"changeable, off", 0, ATA_PFLAG_PIO32CHANGE | ATA_PFLAG_PIO32, 0, 0, 0},
		{"fixed off, high bits only", 0, 0, 1UL << 32, 0, 0},
	};
	for (const auto &r : rows) {
		Port p;
		p.ap.flags = r.port_flags;
		p.ap.state_flags = r.state;
		EXPECT_EQ(ata_scsi_ioctl(&p.sdev, HDIO_SET_32BIT, (void *)r.arg), r.rc) << r.name;
		u8 val = 0xff;
		ASSERT_EQ(ata_scsi_ioctl(&p.sdev, HDIO_GET_32BIT, &val), 0) << r.name;
		EXPECT_EQ(val, r.after) << r.name;
	}
}
} // namespace
