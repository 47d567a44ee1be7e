#pragma once
// ATA ports, links and devices; queued commands and their taskfiles.
#include "vorix/compiler.h"
#include "vorix/completion.h"
#include "vorix/dma-mapping.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct Scsi_Host;
struct scsi_cmnd;
struct scsi_device;
struct device;

#define ATA_MAX_QUEUE 32
#define ATA_TAG_INTERNAL (ATA_MAX_QUEUE - 1)
#define ATA_ID_WORDS 256
#define ATA_SECT_SIZE 512

// Status and error register bits.
#define ATA_BUSY 0x80
#define ATA_DRDY 0x40
#define ATA_DF 0x20
#define ATA_DRQ 0x08
#define ATA_ERR 0x01
#define ATA_ICRC 0x80
#define ATA_UNC 0x40
#define ATA_IDNF 0x10
#define ATA_ABORTED 0x04

// Commands.
#define ATA_CMD_READ_EXT 0x25
#define ATA_CMD_WRITE_EXT 0x35
#define ATA_CMD_READ 0xc8
#define ATA_CMD_WRITE 0xca
#define ATA_CMD_FPDMA_READ 0x60
#define ATA_CMD_FPDMA_WRITE 0x61
#define ATA_CMD_FLUSH 0xe7
#define ATA_CMD_FLUSH_EXT 0xea
#define ATA_CMD_ID_ATA 0xec
#define ATA_CMD_ID_ATAPI 0xa1
#define ATA_CMD_PACKET 0xa0
#define ATA_CMD_VERIFY 0x40
#define ATA_CMD_VERIFY_EXT 0x42
#define ATA_CMD_STANDBYNOW1 0xe0
#define ATA_CMD_SET_FEATURES 0xef

// Taskfile flags.
#define ATA_TFLAG_LBA48 0x01
#define ATA_TFLAG_ISADDR 0x02
#define ATA_TFLAG_DEVICE 0x04
#define ATA_TFLAG_WRITE 0x08
#define ATA_TFLAG_LBA 0x10
#define ATA_TFLAG_FUA 0x20

// Protocols.
enum {
	ATA_PROT_UNKNOWN = 0,
	ATA_PROT_NODATA = 1,
	ATA_PROT_PIO = 2,
	ATA_PROT_DMA = 3,
	ATA_PROT_NCQ = 4,
	ATAPI_PROT_NODATA = 5,
	ATAPI_PROT_PIO = 6,
	ATAPI_PROT_DMA = 7,
};

// Device classes.
enum {
	ATA_DEV_UNKNOWN = 0,
	ATA_DEV_ATA = 1,
	ATA_DEV_ATAPI = 3,
	ATA_DEV_NONE = 11,
};

// Device flags.
#define ATA_DFLAG_LBA 0x1
#define ATA_DFLAG_LBA48 0x2
#define ATA_DFLAG_CDB_INTR 0x4
#define ATA_DFLAG_NCQ 0x8
#define ATA_DFLAG_FLUSH_EXT 0x10
#define ATA_DFLAG_PIO 0x1000

// Queued-command flags.
#define ATA_QCFLAG_ACTIVE 0x1
#define ATA_QCFLAG_DMAMAP 0x2
#define ATA_QCFLAG_IO 0x8
#define ATA_QCFLAG_RESULT_TF 0x10
#define ATA_QCFLAG_QUIET 0x40
#define ATA_QCFLAG_FAILED 0x10000

// err_mask bits.
#define AC_ERR_DEV 0x1
#define AC_ERR_HSM 0x2
#define AC_ERR_TIMEOUT 0x4
#define AC_ERR_MEDIA 0x8
#define AC_ERR_ATA_BUS 0x10
#define AC_ERR_HOST_BUS 0x20
#define AC_ERR_SYSTEM 0x40
#define AC_ERR_INVALID 0x80
#define AC_ERR_OTHER 0x100
#define AC_ERR_NODEV_HINT 0x200

struct ata_taskfile {
	unsigned long flags;
	u8 protocol;
	u8 ctl;
	u8 prev_feature;
	u8 prev_count;
	u8 prev_lba_low;
	u8 prev_lba_mid;
	u8 prev_lba_high;
	u8 feature;
	u8 count;
	u8 lba_low;
	u8 lba_mid;
	u8 lba_high;
	u8 device;
	u8 command;	/* written: command; read back: status */
};

struct ata_port;
struct ata_device;
struct ata_queued_cmd;
typedef void (*ata_qc_cb_t)(ata_queued_cmd *qc);

struct ata_queued_cmd {
	ata_port *ap;
	ata_device *dev;
	scsi_cmnd *scsicmd;
	void (*scsidone)(scsi_cmnd *cmd);
	ata_taskfile tf;
	u8 cdb[16];
	unsigned long flags;
	unsigned int tag;
	dma_data_direction dma_dir;
	void *buf;		/* kernel buffer, physically contiguous */
	unsigned int nbytes;
	dma_addr_t buf_dma;
	unsigned int err_mask;
	ata_taskfile result_tf;
	ata_qc_cb_t complete_fn;
	void *private_data;
};

struct ata_device {
	ata_port *ap;
	unsigned int devno;
	unsigned int class_;
	unsigned long flags;
	u64 n_sectors;
	unsigned int cdb_len;
	unsigned int multi_count;
	unsigned int max_sectors;
	unsigned int ncq_depth;	/* 0: no queuing */
	u16 id[ATA_ID_WORDS];
	scsi_device *sdev;
	char model[41];
	char serial[21];
	char fw[9];
};

struct ata_port_operations {
	void (*qc_prep)(ata_queued_cmd *qc);
	unsigned int (*qc_issue)(ata_queued_cmd *qc);
	int (*qc_defer)(ata_queued_cmd *qc);
	// Stops the port's command engine, resets the link and brings it back;
	// returns the class of the device found.
	int (*hardreset)(ata_port *ap, unsigned int *class_);
	void (*freeze)(ata_port *ap);
	void (*thaw)(ata_port *ap);
};

struct ata_port {
	Scsi_Host *scsi_host;
	const ata_port_operations *ops;
	spinlock_t *lock;
	unsigned long flags;
	unsigned int port_no;
	unsigned int print_id;
	unsigned int cbl;
	u32 qc_active;		/* tags with the hardware */
	u32 sactive;		/* of those, the queued (NCQ) ones */
	u32 qc_allocated;
	unsigned int sata_spd;	/* 1, 2, 3: 1.5, 3.0, 6.0 Gbps */
	ata_device device[1];
	ata_queued_cmd qcmd[ATA_MAX_QUEUE];
	struct device *dev;
	void *private_data;
	unsigned long eh_events;
	void *ncq_log;		/* 512 bytes for the queued-error log page */
	u8 ncq_log_pending;
};

#define ATA_FLAG_NCQ 0x400

static inline bool ata_id_has_lba48(const u16 *id) { return (id[83] & 0xc000) == 0x4000 && (id[83] & 0x400); }
static inline bool ata_id_has_ncq(const u16 *id) { return id[76] != 0xffff && (id[76] & 0x100); }
static inline unsigned int ata_id_queue_depth(const u16 *id) { return (id[75] & 0x1f) + 1; }
static inline u64 ata_id_u32(const u16 *id, int n) { return (u64)id[n + 1] << 16 | id[n]; }
static inline u64 ata_id_u64(const u16 *id, int n)
{
	return (u64)id[n + 3] << 48 | (u64)id[n + 2] << 32 | (u64)id[n + 1] << 16 | id[n];
}
static inline bool ata_id_wcache_enabled(const u16 *id) { return (id[87] & 0xc000) == 0x4000 && (id[85] & 0x20); }
static inline bool ata_id_rahead_enabled(const u16 *id) { return (id[87] & 0xc000) == 0x4000 && (id[85] & 0x40); }
static inline bool ata_id_has_flush(const u16 *id)
{
	return ((id[87] & 0xc000) == 0x4000 && (id[85] & 0x20)) ||
	       ((id[83] & 0xc000) == 0x4000 && (id[83] & 0x3000));
}
static inline bool ata_id_has_flush_ext(const u16 *id) { return (id[83] & 0xc000) == 0x4000 && (id[83] & 0x2000); }
static inline bool ata_is_ncq(u8 prot) { return prot == ATA_PROT_NCQ; }

__BEGIN_C
// IDENTIFY strings: words of two swapped bytes.
void ata_id_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len);
void ata_id_c_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len);
u64 ata_id_n_sectors(const u16 *id);
// Fills the device's geometry and flags from its IDENTIFY words.
void ata_dev_configure_id(ata_device *dev, bool host_ncq);
// The read/write taskfile for a block range: 0, -ERANGE or -EINVAL.
[[nodiscard]] int ata_build_rw_tf(ata_taskfile *tf, const ata_device *dev, u64 block, u32 n_block,
				  unsigned int tf_flags, unsigned int tag);
// The host-to-device register frame of a taskfile (20 bytes).
void ata_tf_to_fis(const ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis);
void ata_tf_from_fis(const u8 *fis, ata_taskfile *tf);
// SCSI translation, pure parts: sense from status/error, the simulated answers.
void ata_to_sense_error(unsigned int id, u8 drv_stat, u8 drv_err, u8 *sk, u8 *asc, u8 *ascq, int verbose);
// Answers a command the device does not see; the result word, with sense
// written for errors. len is the room at buf (the answer is cut there).
int ata_scsi_simulate_cdb(const ata_device *dev, const u8 *cdb, unsigned int cdb_len, u8 *buf, unsigned int len,
			  u8 *sense);
// Translates a command for the device: 0 with *tf set (and *nbytes for data),
// 1 when the answer is already in *result (and sense), 2 when it must be simulated.
int ata_scsi_xlat_cdb(const ata_device *dev, const u8 *cdb, unsigned int cdb_len, unsigned int tag,
		      ata_taskfile *tf, unsigned int *nbytes, int *result, u8 *sense);
unsigned int ata_msense_caching(const u16 *id, u8 *buf);

ata_queued_cmd *ata_qc_new_init(ata_device *dev);
void ata_qc_free(ata_queued_cmd *qc);
void ata_qc_issue(ata_queued_cmd *qc);
void ata_qc_complete(ata_queued_cmd *qc);
// Completes every active tag not in the hardware's still-busy mask; the count.
int ata_qc_complete_multiple(ata_port *ap, u32 qc_active);
unsigned int ata_exec_internal(ata_device *dev, ata_taskfile *tf, const u8 *cdb, int dma_dir, void *buf,
			       unsigned int buflen, unsigned long timeout);
int ata_dev_read_id(ata_device *dev, unsigned int *p_class, u16 *id);
[[nodiscard]] int ata_port_probe_scsi(ata_port *ap, device *parent);
int ata_scsi_queuecmd(scsi_cmnd *cmd, void (*done)(scsi_cmnd *));
void ata_port_eh_fail_all(ata_port *ap, unsigned int err_mask);
// After a queued command failed: reads the device's queued-error log, which
// also clears the error it holds for later queued commands. Port lock held.
void ata_port_ncq_error_recover(ata_port *ap);
#define ATA_CMD_READ_LOG_EXT 0x2f
#define ATA_LOG_SATA_NCQ 0x10
extern unsigned int ata_print_id;
__END_C
