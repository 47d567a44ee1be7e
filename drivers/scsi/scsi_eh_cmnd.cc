// The error handler sends its own commands (REQUEST SENSE, TEST UNIT
// READY, START UNIT) with a failed command it borrows: the host driver
// already holds resources for that command and none may be allocated
// while the host is being recovered.
#include "vorix/bug.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/string.h"

extern "C" void scsi_eh_prep_cmnd(scsi_cmnd *scmd, eh_save_area *ses, const unsigned char *cmnd, int cmnd_size,
				  unsigned int sense_bytes)
{
	scsi_device *sdev = scmd->device;
	ses->cdb_length = scmd->cmd_len;
	memcpy(ses->cdb, scmd->cmnd, sizeof(ses->cdb));
	ses->data_direction = scmd->sc_data_direction;
	ses->sdb = scmd->sdb;
	ses->result = scmd->result;
	ses->underflow = scmd->underflow;
	ses->prot_op = scmd->prot_op;

	scmd->prot_op = 0;
	memset(scmd->cmnd, 0, sizeof(scmd->cmnd));
	memset(&scmd->sdb, 0, sizeof(scmd->sdb));
	if (sense_bytes) {
		scmd->sdb.length = sense_bytes < SCSI_SENSE_BUFFERSIZE ? sense_bytes : SCSI_SENSE_BUFFERSIZE;
		sg_init_one(&ses->sense_sgl, scmd->sense_buffer, scmd->sdb.length);
		scmd->sdb.table.sgl = &ses->sense_sgl;
		scmd->sdb.table.mapped_count = scmd->sdb.table.entry_count = 1;
		scmd->sc_data_direction = DMA_FROM_DEVICE;
		scmd->cmnd[0] = REQUEST_SENSE;
		scmd->cmnd[4] = (u8)scmd->sdb.length;
		scmd->cmd_len = 6;
	} else {
		scmd->sc_data_direction = DMA_NONE;
		if (cmnd) {
			BUG_ON(cmnd_size > 16);
			memcpy(scmd->cmnd, cmnd, cmnd_size);
			scmd->cmd_len = (unsigned short)COMMAND_SIZE(scmd->cmnd[0]);
		}
	}
	scmd->underflow = 0;
	// Devices before SCSI-3 take the LUN in the CDB as well.
	if (sdev->scsi_level <= 3 && sdev->scsi_level != 0)
		scmd->cmnd[1] = (u8)((scmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0));
	// REQUEST SENSE fills the buffer it reads into; anything else must not
	// leave the old sense behind for the one that follows.
	memset(scmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

extern "C" void scsi_eh_restore_cmnd(scsi_cmnd *scmd, const eh_save_area *ses)
{
	scmd->cmd_len = ses->cdb_length;
	memcpy(scmd->cmnd, ses->cdb, sizeof(scmd->cmnd));
	scmd->sc_data_direction = ses->data_direction;
	scmd->sdb = ses->sdb;
	scmd->result = ses->result;
	scmd->underflow = ses->underflow;
	scmd->prot_op = ses->prot_op;
}
