#pragma once
// One SCSI command on its way to a host driver and back.
#include "vorix/blkdev.h"	/* REQ_FAILFAST_*: the issuer's bits are the request's */
#include "vorix/dma-mapping.h"
#include "vorix/list.h"
#include "vorix/scatterlist.h"
#include "vorix/scsi.h"
#include "vorix/timer.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct scsi_device;
struct scsi_cmnd;
struct request;

typedef void (*scsi_end_io_fn)(scsi_cmnd *cmd);

// One direction of a command's data: the pages as a scatterlist, the
// bytes asked for, and what the device did not move.
struct scsi_data_buffer {
	sg_entry_table table;
	unsigned int length;
	int resid;
};

// In state: finished without reaching the driver, so it holds no place in
// the host's and unit's counts.
#define SCSI_CMD_UNSENT 2UL

struct scsi_cmnd {
	scsi_device *device;
	list_head list;			/* on the host's pending or EH list */
	list_head device_link;		/* on the device's commands, or the host's free_list */
	list_head eh_entry;
	unsigned long serial_number;
	int eh_eflags;			/* bit 0: cancelled by the time-out */
	int retries;
	int allowed;
	unsigned long timeout_per_command;	/* jiffies */
	unsigned long jiffies_at_alloc;
	unsigned short cmd_len;
	dma_data_direction sc_data_direction;
	u8 cmnd[SCSI_MAX_VARLEN_CDB_SIZE];	/* 16 but for the variable-length form */
	u8 prot_op;			/* SCSI_PROT_*: what the host does with protection data */
	u8 prot_type;			/* the disk's protection type the host checks, 0 for none */
	scsi_data_buffer sdb;		/* the data, or the to-device half of a bidirectional command */
	scsi_data_buffer *prot_sdb;	/* protection data, from scsi_sdb_cache */
	unsigned int underflow;
	int result;
	u8 *sense_buffer;		/* SCSI_SENSE_BUFFERSIZE bytes */
	void (*scsi_done)(scsi_cmnd *cmd);	/* set by the midlayer for the driver */
	scsi_end_io_fn end_io;		/* the issuer's completion, in any context */
	void *end_io_data;
	struct request *request;	/* the block request it carries out, or null */
	timer_list eh_timeout;
	delayed_work backoff_work;	/* a busy answer's wait when no queue holds it */
	unsigned long state;		/* bit 0: completion claimed; SCSI_CMD_UNSENT */
	unsigned int fail_fast;		/* REQ_FAILFAST_* of the issuer */
	void *host_scribble;		/* the host driver's */
	u8 sense_store[SCSI_SENSE_BUFFERSIZE];
};


static inline void scsi_set_resid(scsi_cmnd *cmd, int resid) { cmd->sdb.resid = resid; }
static inline int scsi_get_resid(const scsi_cmnd *cmd) { return cmd->sdb.resid; }
static inline unsigned int scsi_bufflen(const scsi_cmnd *cmd) { return cmd->sdb.length; }
// What the block layer added to the list past the command's own data: the
// pad of a transfer that is no whole number of words, and the drain buffer
// for a reply longer than the issuer asked for.
static inline unsigned int scsi_extra_len(const scsi_cmnd *cmd) { return cmd->request ? cmd->request->extra_len : 0; }
static inline sg_entry *scsi_sglist(const scsi_cmnd *cmd) { return cmd->sdb.table.sgl; }
// Entries in use: after scsi_dma_map, the mapped ones.
static inline unsigned int scsi_sg_count(const scsi_cmnd *cmd) { return cmd->sdb.table.mapped_count; }
#define scsi_for_each_sg(cmd, sg, nseg, __i) for_each_sg(scsi_sglist(cmd), sg, nseg, __i)
static inline size_t scsi_sg_copy_from_buffer(scsi_cmnd *cmd, const void *buf, size_t buflen)
{
	return sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), (void *)buf, buflen);
}
static inline size_t scsi_sg_copy_to_buffer(scsi_cmnd *cmd, void *buf, size_t buflen)
{
	return sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, buflen);
}
static inline scsi_data_buffer *scsi_out(scsi_cmnd *cmd) { return &cmd->sdb; }
static inline void set_host_byte(scsi_cmnd *cmd, u8 status)
{
	cmd->result = (cmd->result & 0xff00ffff) | ((u32)status << 16);
}
static inline void set_driver_byte(scsi_cmnd *cmd, u8 status)
{
	cmd->result = (cmd->result & 0x00ffffff) | ((u32)status << 24);
}

struct Scsi_Host;
struct device;
__BEGIN_C
// A command on the device with a zeroed sense buffer, or null: from the
// host's pool, else its reserve command. Atomic callers pass GFP_ATOMIC.
scsi_cmnd *scsi_get_command(scsi_device *sdev, gfp_t gfp);
void scsi_put_command(scsi_cmnd *cmd);
scsi_cmnd *__scsi_get_command(Scsi_Host *shost, gfp_t gfp);
// dev: the device reference the command held, dropped here.
void __scsi_put_command(Scsi_Host *shost, scsi_cmnd *cmd, device *dev);
// Commands outside any host, from the shared pool.
scsi_cmnd *scsi_allocate_command(gfp_t gfp);
void scsi_free_command(gfp_t gfp, scsi_cmnd *cmd);
// The host's reserve command, set up at registration: 0 or -ENOMEM.
[[nodiscard]] int scsi_setup_command_freelist(Scsi_Host *shost);
void scsi_destroy_command_freelist(Scsi_Host *shost);
// The command's data table mapped for the host's DMA device: the mapped
// entries, 0 without data, -ENOMEM when nothing could be mapped.
[[nodiscard]] int scsi_dma_map(scsi_cmnd *cmd);
void scsi_dma_unmap(scsi_cmnd *cmd);
// Frees the data tables (and the bidirectional half's when do_bidi_check).
void __scsi_release_buffers(scsi_cmnd *cmd, int do_bidi_check);
void scsi_release_buffers(scsi_cmnd *cmd);
// For host drivers that copy by hand: the page holding byte *offset of the
// list, mapped (interrupts off); *offset and *len become page-relative.
void *scsi_kmap_atomic_sg(sg_entry *sgl, int sg_count, size_t *offset, size_t *len);
void scsi_kunmap_atomic_sg(void *virt);
// Hands a prepared command to the host driver: 0, or the refusal code.
int scsi_dispatch_cmd(scsi_cmnd *cmd);
// Issues the command; end_io runs once with the result set (never before this returns 0).
[[nodiscard]] int scsi_execute_async_cmd(scsi_cmnd *cmd);
// Process context. Synchronous form with a kernel buffer, the CDB's length
// from its opcode: the result word, or a negative errno before anything
// was sent. sense (SCSI_SENSE_BUFFERSIZE bytes) may be none.
[[nodiscard]] int scsi_execute(scsi_device *sdev, const u8 *cmd, dma_data_direction data_direction, void *buffer,
			       unsigned int bufflen, u8 *sense, int timeout, int retries, int flags, int *resid);
struct scsi_sense_hdr;
// The same with the sense, if any, decoded into sshdr (which may be none).
[[nodiscard]] int scsi_execute_req(scsi_device *sdev, const u8 *cmd, dma_data_direction data_direction, void *buffer,
				   unsigned int bufflen, scsi_sense_hdr *sshdr, int timeout, int retries, int *resid);
void scsi_finish_command(scsi_cmnd *cmd);

// The header of a MODE SENSE answer, whichever form the device was asked in.
struct scsi_mode_data {
	u32 length;
	u16 block_descriptor_length;
	u8 medium_type;
	u8 device_specific;
	u8 header_length;
	u8 longlba : 1;
};
// An answer for the caching pages (6, 8) that is the bare page 6 without a
// mode header, as some devices give it.
static inline bool scsi_mode_headerless(const u8 *buf, int page)
{
	return (page == 6 || page == 8) && buf[0] == 0x86 && buf[1] == 0x0b;
}
// Process context; the result word. A removable device reporting a
// changed or missing medium counts as ready and is marked changed.
int scsi_test_unit_ready(scsi_device *sdev, int timeout, int retries, scsi_sense_hdr *sshdr);
int scsi_mode_sense(scsi_device *sdev, int dbd, int modepage, u8 *buffer, int len, int timeout, int retries,
		    scsi_mode_data *data, scsi_sense_hdr *sshdr);
// The result word, -EINVAL for what the form in use cannot carry, -ENOMEM.
int scsi_mode_select(scsi_device *sdev, int pf, int sp, int modepage, const u8 *buffer, int len, int timeout,
		     int retries, const scsi_mode_data *data, scsi_sense_hdr *sshdr);
__END_C
