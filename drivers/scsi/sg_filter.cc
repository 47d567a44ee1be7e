// The command filter: reading commands for every opener, writing ones for
// openers with write access, everything for raw-I/O rights.
#include "vorix/errno.h"
#include "vorix/scsi.h"
#include "drivers/scsi/sg_filter.h"

namespace {
constexpr u8 read_ok[] = {
	TEST_UNIT_READY, REQUEST_SENSE, READ_6, INQUIRY, MODE_SENSE, 0x1c /* RECEIVE DIAGNOSTIC */,
	READ_CAPACITY, READ_10, VERIFY, 0x37 /* READ DEFECT DATA */, 0x3c /* READ BUFFER */,
	0x43 /* READ TOC */, 0x44 /* READ HEADER */, 0x46 /* GET CONFIGURATION */,
	0x4a /* GET EVENT STATUS */, 0x4d /* LOG SENSE */, 0x51 /* READ DISC INFO */, 0x52 /* READ TRACK INFO */,
	MODE_SENSE_10, READ_16, VERIFY_16, SERVICE_ACTION_IN, REPORT_LUNS, 0xa8 /* READ 12 */,
	0xb9 /* READ CD MSF */, 0xbd /* MECHANISM STATUS */, 0xbe /* READ CD */,
};
constexpr u8 write_ok[] = {
	WRITE_6, WRITE_10, 0x2e /* WRITE VERIFY */, SYNCHRONIZE_CACHE, START_STOP, ALLOW_MEDIUM_REMOVAL,
	WRITE_16, 0xaa /* WRITE 12 */, 0x5b /* CLOSE TRACK */, 0x53 /* RESERVE TRACK */,
	0x42 /* UNMAP on a disk, READ SUB-CHANNEL on a CD: it may discard data */,
};
}

int sg_verify_command(const u8 *cdb, bool has_write_perm, bool has_rawio)
{
	if (has_rawio)
		return 0;
	for (u8 op : read_ok)
		if (op == cdb[0])
			return 0;
	if (has_write_perm)
		for (u8 op : write_ok)
			if (op == cdb[0])
				return 0;
	return -EPERM;
}
