#pragma once
// Sense data in both formats and the decision over a finished command.
#include "vorix/compiler.h"
#include "vorix/types.h"

#include "vorix/dma-mapping.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"

struct scsi_cmnd;
struct scsi_device;
struct list_head;
struct Scsi_Host;

// Reset kinds of scsi_reset_provider.
#define SCSI_TRY_RESET_DEVICE 1
#define SCSI_TRY_RESET_BUS 2
#define SCSI_TRY_RESET_HOST 3
#define SCSI_TRY_RESET_TARGET 4
// Seconds the units get after a bus or host reset.
#define BUS_RESET_SETTLE_TIME 10

// What a failed command lends the error handler for one command of its
// own. The CDB lives in the command and its data is one buffer, so both
// are kept whole.
struct eh_save_area {
	int result;
	dma_data_direction data_direction;
	unsigned int underflow;
	unsigned short cdb_length;
	u8 prot_op;
	u8 cdb[SCSI_MAX_VARLEN_CDB_SIZE];
	scsi_data_buffer sdb;		/* the borrowed command's own data */
	sg_entry sense_sgl;		/* REQUEST SENSE's one entry, over the sense buffer */
};

struct scsi_sense_hdr {
	u8 response_code;	/* 0x70..0x73 */
	u8 sense_key;
	u8 asc;
	u8 ascq;
	u8 byte4;
	u8 byte5;
	u8 byte6;
	u8 additional_length;
};

static inline bool scsi_sense_valid(const scsi_sense_hdr *s) { return s && (s->response_code & 0x70) == 0x70; }
static inline bool scsi_sense_is_deferred(const scsi_sense_hdr *s)
{
	return scsi_sense_valid(s) && (s->response_code & 1);
}

__BEGIN_C
int scsi_normalize_sense(const u8 *sense_buffer, int sb_len, scsi_sense_hdr *sshdr);
int scsi_command_normalize_sense(scsi_cmnd *cmd, scsi_sense_hdr *sshdr);
const u8 *scsi_sense_desc_find(const u8 *sense_buffer, int sb_len, int desc_type);
int scsi_get_sense_info_fld(const u8 *sense_buffer, int sb_len, u64 *info_out);
void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq);
int scsi_check_sense(scsi_cmnd *cmd);
int scsi_noretry_cmd(scsi_cmnd *cmd);
int scsi_decide_disposition(scsi_cmnd *cmd);
// SUCCESS once the command has outlived (allowed + 1) time-outs, else the disposition.
int scsi_disposition_in_time(scsi_cmnd *cmd, int disposition, unsigned long now);
// The fate of a request's failed rest (scsi_io_completion).
enum {
	SCSI_IO_ACTION_FAIL,
	SCSI_IO_ACTION_REPREP,		/* prepared again (6-byte READ/WRITE) */
	SCSI_IO_ACTION_RETRY,		/* the same command at once */
	SCSI_IO_ACTION_DELAYED_RETRY,	/* after the device back-off */
};
int scsi_io_completion_action(scsi_cmnd *cmd, const scsi_sense_hdr *sshdr, bool sense_valid, bool sense_deferred,
			      const char **description);
// Names for messages: "Medium Error", "Unrecovered read error", ...
const char *scsi_sense_key_string(u8 key);
const char *scsi_extd_sense_format(u8 asc, u8 ascq);
// Log lines: the parts after a caller's prefix, and whole lines under a name.
void scsi_show_extd_sense(unsigned char asc, unsigned char ascq);
void scsi_show_sense_hdr(const scsi_sense_hdr *sshdr);
void scsi_print_sense_hdr(const char *name, const scsi_sense_hdr *sshdr);
void scsi_show_result(int result);
void scsi_print_status(unsigned char status);
// The operation's name for the log; cdb_len 0 when the CDB's own length holds.
void print_opcode_name(const unsigned char *cdbp, int cdb_len);
void __scsi_print_command(const unsigned char *cdb);
void __scsi_print_sense(const char *name, const unsigned char *sense_buffer, int sense_len);
// Whole lines about a command, after its driver, device and disk.
void scsi_print_command(scsi_cmnd *cmd);
void scsi_print_sense(const char *devclass, scsi_cmnd *cmd);
void scsi_cmd_print_sense_hdr(scsi_cmnd *cmd, const char *desc, const scsi_sense_hdr *sshdr);
void scsi_print_result(scsi_cmnd *cmd);
void scsi_log_send(scsi_cmnd *cmd);
void scsi_log_completion(scsi_cmnd *cmd, int disposition);
// Hand a failed command to the host's error handler (takes the host lock):
// 1 queued, 0 when the host has no handler or cannot enter recovery.
int scsi_eh_scmd_add(scsi_cmnd *cmd, int eh_flag);
// Host lock held: wake the handler once every outstanding command failed.
void scsi_eh_wakeup(Scsi_Host *shost) __requires(shost->host_lock);
// Process context. Borrow a failed command for REQUEST SENSE (sense_bytes
// nonzero, read into its sense buffer) or for cmnd, and give it back.
void scsi_eh_prep_cmnd(scsi_cmnd *scmd, eh_save_area *ses, const unsigned char *cmnd, int cmnd_size,
		       unsigned int sense_bytes);
void scsi_eh_restore_cmnd(scsi_cmnd *scmd, const eh_save_area *ses);
// The handler's thread: REQUEST SENSE for the failed commands on work_q
// that have none and are not timed out; those the sense settles move to
// done_q. 1 when work_q is left empty.
int scsi_eh_get_sense(list_head *work_q, list_head *done_q);
// Recovers the devices of the commands left on work_q and moves every one
// of those to done_q.
void scsi_eh_ready_devs(Scsi_Host *shost, list_head *work_q, list_head *done_q);
// Timed-out commands on work_q are aborted (one the driver finished
// already counts as aborted); those that are then ready move to done_q.
// 1 when work_q is left empty.
int scsi_eh_abort_cmds(list_head *work_q, list_head *done_q);
// A driver's error handling: hand a command to the host's error handler
// now (host lock held), move it off the failed list onto a list of the
// handler's own, and give each one of those back to its issuer or retry it.
void scsi_abort_cmd_locked(scsi_cmnd *cmd) __requires(cmd->device->host->host_lock);
void scsi_eh_finish_cmd(scsi_cmnd *cmd, list_head *done_q);
void scsi_eh_flush_done_q(list_head *done_q);
__END_C
