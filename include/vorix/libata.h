#pragma once
// ATA ports, links and devices; queued commands and their taskfiles.
#include "vorix/compiler.h"
#include "vorix/completion.h"
#include "vorix/dma-mapping.h"
#include "vorix/list.h"
#include "vorix/scatterlist.h"
#include "vorix/spinlock_types.h"
#include "vorix/timer.h"
#include "vorix/types.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct Scsi_Host;
struct scsi_cmnd;
struct scsi_device;
struct device;
struct device_attribute;
struct scsi_host_template;

#define ATA_MAX_QUEUE 32
#define ATA_TAG_INTERNAL (ATA_MAX_QUEUE - 1)
#define ATA_ID_WORDS 256
#define ATA_SECT_SIZE 512
#define ATA_PRD_TBL_SZ 2048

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
#define ATA_CMD_READ_NATIVE_MAX 0xf8
#define ATA_CMD_READ_NATIVE_MAX_EXT 0x27
#define ATA_CMD_SET_MAX 0xf9
#define ATA_CMD_SET_MAX_EXT 0x37
#define ATA_CMD_INIT_DEV_PARAMS 0x91
#define ATA_CMD_SET_MULTI 0xc6
#define ATA_CMD_SLEEP 0xe6
#define ATA_CMD_READ_MULTI 0xc4
#define ATA_CMD_WRITE_MULTI 0xc5
#define ATA_CMD_READ_MULTI_EXT 0x29
#define ATA_CMD_WRITE_MULTI_EXT 0x39
#define ATA_CMD_WRITE_MULTI_FUA_EXT 0xce
#define ATA_CMD_READ_LONG 0x22
#define ATA_CMD_READ_LONG_ONCE 0x23
#define ATA_CMD_WRITE_LONG 0x32
#define ATA_CMD_WRITE_LONG_ONCE 0x33
#define ATA_CMD_SMART 0xb0
#define SETFEATURES_XFER 0x03
#define ATA_DEV1 0x10
#define ATAPI_PKT_DMA 0x01
#define ATAPI_DMADIR 0x04
#define SETFEATURES_SPINUP 0x07
#define SETFEATURES_WC_ON 0x02
#define SETFEATURES_WC_OFF 0x82
#define SETFEATURES_SATA_ENABLE 0x10
#define SATA_FPDMA_AA 0x02
#define SATA_DIPM 0x03
#define SATA_AN 0x05
#define ATA_CMD_IDLEIMMEDIATE 0xe1
#define ATA_CMD_CHK_POWER 0xe5
// Device control and device register bits.
#define ATA_SRST 0x04
#define ATA_DEVCTL_OBS 0x08
#define ATA_LBA 0x40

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
	ATA_DEV_ATA_UNSUP = 2,
	ATA_DEV_ATAPI = 3,
	ATA_DEV_ATAPI_UNSUP = 4,
	ATA_DEV_PMP = 5,
	ATA_DEV_PMP_UNSUP = 6,
	ATA_DEV_SEMB = 7,
	ATA_DEV_SEMB_UNSUP = 8,
	ATA_DEV_NONE = 11,
};


// Device flags.
#define ATA_DFLAG_LBA 0x1
#define ATA_DFLAG_LBA48 0x2
#define ATA_DFLAG_CDB_INTR 0x4
#define ATA_DFLAG_NCQ 0x8
#define ATA_DFLAG_FLUSH_EXT 0x10
#define ATA_DFLAG_ACPI_PENDING 0x20
#define ATA_DFLAG_ACPI_FAILED 0x40
#define ATA_DFLAG_AN 0x80
#define ATA_DFLAG_HIPM 0x100
#define ATA_DFLAG_DIPM 0x200
#define ATA_DFLAG_DMADIR 0x400
#define ATA_DFLAG_PIO 0x1000
#define ATA_DFLAG_NCQ_OFF 0x2000
#define ATA_DFLAG_SLEEPING 0x8000
#define ATA_DFLAG_DUBIOUS_XFER 0x10000
#define ATA_DFLAG_NO_UNLOAD 0x20000	/* head unload not supported */
#define ATA_DFLAG_DETACH 0x1000000
#define ATA_DFLAG_DETACHED 0x2000000

// Queued-command flags.
#define ATA_QCFLAG_ACTIVE 0x1
#define ATA_QCFLAG_DMAMAP 0x2
#define ATA_QCFLAG_IO 0x8
#define ATA_QCFLAG_RESULT_TF 0x10
#define ATA_QCFLAG_QUIET 0x40
#define ATA_QCFLAG_FAILED 0x10000	/* owned by EH */
#define ATA_QCFLAG_RETRY 0x80
#define ATA_QCFLAG_SENSE_VALID 0x20000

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
#define AC_ERR_NCQ 0x400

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

struct ata_host;
struct ata_port;
struct ata_device;
struct ata_queued_cmd;

// Error handling: the per-device error ring, the request interrupt handlers
// fill in and the context the EH thread works on.
#define ATA_MAX_DEVICES 2
#define ATA_ERING_SIZE 32
#define ATA_EFLAG_IS_IO 0x1
#define ATA_EFLAG_DUBIOUS_XFER 0x2
struct ata_ering_entry {
	u32 eflags;
	u32 err_mask;	/* 0: empty */
	u64 timestamp;	/* ms */
};
struct ata_ering {
	int cursor;
	ata_ering_entry ring[ATA_ERING_SIZE];
};

// Actions (action, dev_action).
#define ATA_EH_REVALIDATE 0x1
#define ATA_EH_SOFTRESET 0x2
#define ATA_EH_HARDRESET 0x4
#define ATA_EH_RESET (ATA_EH_SOFTRESET | ATA_EH_HARDRESET)
#define ATA_EH_ENABLE_LINK 0x8
#define ATA_EH_LPM 0x10
#define ATA_EH_PARK 0x20
#define ATA_EH_PERDEV_MASK (ATA_EH_REVALIDATE | ATA_EH_PARK)
#define ATA_EH_ALL_ACTIONS (ATA_EH_REVALIDATE | ATA_EH_RESET | ATA_EH_ENABLE_LINK | ATA_EH_LPM)

// Request flags.
#define ATA_EHI_HOTPLUGGED 0x1
#define ATA_EHI_NO_AUTOPSY 0x4
#define ATA_EHI_QUIET 0x8
#define ATA_EHI_NO_RECOVERY 0x10
#define ATA_EHI_DID_SOFTRESET 0x10000
#define ATA_EHI_DID_HARDRESET 0x20000
#define ATA_EHI_DID_RESET (ATA_EHI_DID_SOFTRESET | ATA_EHI_DID_HARDRESET)
#define ATA_EHI_PRINTINFO 0x40000
#define ATA_EHI_SETMODE 0x80000
#define ATA_EHI_TO_SLAVE_MASK (ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET)

#define ATA_EH_DESC_LEN 80
#define ATA_EH_MAX_TRIES 5		/* EH runs per scheduling */
#define ATA_EH_DEV_TRIES 3
#define ATA_EH_FASTDRAIN_INTERVAL 3000	/* ms */
#define ATA_EH_CMD_TIMEOUT_TABLE_SIZE 5

struct ata_eh_info {
	ata_device *dev;		/* set by autopsy */
	u32 serror;
	unsigned int err_mask;
	unsigned int action;
	unsigned int dev_action[ATA_MAX_DEVICES];
	unsigned int flags;
	unsigned int probe_devs;
	char desc[ATA_EH_DESC_LEN];
	int desc_len;
};

struct ata_eh_context {
	ata_eh_info info;
	int tries[ATA_MAX_DEVICES];
	int timeout_idx[ATA_MAX_DEVICES][ATA_EH_CMD_TIMEOUT_TABLE_SIZE];
	unsigned int classes[ATA_MAX_DEVICES];
	unsigned int probed_mask;
	unsigned int parked_mask;
	unsigned int ncq_was_on;
	u8 transfer_mode_before[ATA_MAX_DEVICES];
	unsigned long last_reset;	/* jiffies */
};
using ata_ehi = ata_eh_info;
using ata_ehc = ata_eh_context;

// Port state (state_flags).
#define ATA_PFLAG_EH_PENDING 0x1
#define ATA_PFLAG_EH_IN_PROGRESS 0x2
#define ATA_PFLAG_FROZEN 0x4
#define ATA_PFLAG_RECOVERED 0x8
#define ATA_PFLAG_LOADING 0x10
#define ATA_PFLAG_SCSI_HOTPLUG 0x40
#define ATA_PFLAG_INITIALIZING 0x80
#define ATA_PFLAG_RESETTING 0x100
#define ATA_PFLAG_UNLOADING 0x200
#define ATA_PFLAG_UNLOADED 0x400
#define ATA_PFLAG_SUSPENDED 0x20000
#define ATA_PFLAG_PM_PENDING 0x40000
#define ATA_PFLAG_INIT_GTM_VALID 0x80000
// Message classes a port prints (msg_mask).
#define ATA_MSG_DRV 0x01
#define ATA_MSG_INFO 0x02
#define ATA_MSG_PROBE 0x04
#define ATA_MSG_WARN 0x08
#define ATA_MSG_CTL 0x20
#define ATA_PFLAG_PIO32 0x100000
#define ATA_PFLAG_PIO32CHANGE 0x200000

struct ata_link;
typedef int (*ata_prereset_fn_t)(ata_link *link, unsigned long deadline);
typedef int (*ata_reset_fn_t)(ata_link *link, unsigned int *classes, unsigned long deadline);
typedef void (*ata_postreset_fn_t)(ata_link *link, unsigned int *classes);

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
	sg_entry *sg;
	unsigned int n_elem;	/* mapped entries once DMAMAP is set */
	unsigned int orig_n_elem;	/* entries before mapping, to unmap */
	sg_entry sgent;		/* one-entry list for a single buffer */
	unsigned int nbytes;	/* the list's bytes: the transfer and pad_bytes */
	unsigned int pad_bytes;	/* the request's padding and drain, past the transfer */
	unsigned int err_mask;
	ata_taskfile result_tf;
	ata_qc_cb_t complete_fn;
	void *private_data;
};

// A channel's timing as the firmware's _GTM gives it and _STM takes it.
struct ata_acpi_drive {
	u32 pio;
	u32 dma;
};
struct ata_acpi_gtm_buf {
	ata_acpi_drive drive[2];
	u32 flags;	/* bit 0 drive 0 UDMA, bit 2 drive 1 UDMA, bit 4 timing per drive */
};
static_assert(sizeof(ata_acpi_gtm_buf) == 20);

struct ata_device {
	ata_port *ap;
	ata_link *link;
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
	unsigned int horkage;		/* ATA_HORKAGE_* */
	unsigned long pio_mask, mwdma_mask, udma_mask;
	u8 pio_mode, dma_mode, xfer_mode;
	u8 xfer_shift;			/* class of xfer_mode: 0 PIO, 7 MWDMA, 12 UDMA */
	void *acpi_handle;		/* firmware object, none without one */
	void *gtf_result;		/* cached _GTF buffer (kmalloc'ed) */
	unsigned int gtf_len;
	unsigned int gtf_filter;
	ata_ering error_ring;
	unsigned int spdn_cnt;		/* speed-down steps taken */
	u64 n_native_sectors;	/* past the protected area */
	unsigned long park_until;	/* jiffies: parked heads may load again */
};

// A port's host link, and for controllers with a second device behind its
// own physical link a slave link. Devices live in the host link; a slave
// link only carries the status and control registers of device 1.
// Link-level flags stay in ata_port.link_flags.
struct ata_link {
	ata_port *ap;
	int pmp;		/* link number: 0 the host link, 1 the slave link */
	u32 boot_scontrol;	/* SControl as the firmware left it, put back at unload */
	ata_eh_info eh_request;	/* under the port lock */
	ata_eh_context eh_ctx;		/* the EH thread's */
	ata_device device[ATA_MAX_DEVICES];
};

struct ata_port_operations {
	void (*qc_prep)(ata_queued_cmd *qc);
	// Non-zero forbids DMA for this packet command.
	int (*check_atapi_dma)(ata_queued_cmd *qc);
	unsigned int (*qc_issue)(ata_queued_cmd *qc);
	int (*qc_defer)(ata_queued_cmd *qc);
	// IDENTIFY in the controller's own way; ata_do_dev_read_id otherwise.
	unsigned int (*read_id)(ata_device *dev, ata_taskfile *tf, u16 *id);
	// Reads the registers the device left into the command's result taskfile; port lock held.
	bool (*qc_fill_rtf)(ata_queued_cmd *qc);
	// Stops the port's command engine, resets the link and brings it back;
	// classes[0] gets the class of the device found.
	ata_prereset_fn_t prereset;
	ata_reset_fn_t softreset;
	ata_reset_fn_t hardreset;
	ata_postreset_fn_t postreset;
	// Port-multiplier links; no multiplier is driven here, so nothing calls these.
	ata_reset_fn_t pmp_softreset;
	void (*pmp_attach)(ata_port *ap);
	void (*pmp_detach)(ata_port *ap);
	// The controller's last word on a device's limits, after configuration.
	void (*dev_config)(ata_device *dev);
	// The error handler of the EH run; its presence selects that run.
	void (*error_handler)(ata_port *ap);
	void (*eh_entry)(ata_port *ap);
	void (*freeze)(ata_port *ap);
	void (*thaw)(ata_port *ap);
	// SATA status and control registers (SCR_*): 0 or -EOPNOTSUPP, -EINVAL.
	int (*scr_read)(ata_link *link, unsigned int sc_reg, u32 *val);
	int (*scr_write)(ata_link *link, unsigned int sc_reg, u32 val);
	int (*lpm_enable)(ata_port *ap, unsigned int policy);
	void (*lpm_disable)(ata_port *ap);
	ssize_t (*em_show)(ata_port *ap, char *buf);
	ssize_t (*em_store)(ata_port *ap, const char *buf, size_t size);
	ssize_t (*sw_activity_show)(ata_device *dev, char *buf);
	ssize_t (*sw_activity_store)(ata_device *dev, unsigned int policy);
	// After a failed internal command, process context.
	void (*post_internal_cmd)(ata_queued_cmd *qc);
	unsigned int (*cable_detect)(ata_port *ap);
	// The old-style probe's reset of a port without an error handler.
	void (*probe_reset)(ata_port *ap);
	void (*set_piomode)(ata_port *ap, ata_device *dev);
	// Host start and release: the port's resources, then the host's.
	// Power: the port's share of a host suspend and resume, in EH.
	int (*port_suspend)(ata_port *ap, unsigned int mesg);
	int (*port_resume)(ata_port *ap);
	int (*port_start)(ata_port *ap);
	void (*port_stop)(ata_port *ap);
	void (*host_stop)(ata_host *host);
	// A table names what it changes; ata_finalize_port_ops fills the rest
	// from here and empties this slot.
	const ata_port_operations *parent;
};

struct ata_port {
	Scsi_Host *scsi_host;
	ata_host *host;
	const ata_port_operations *ops;
	spinlock_t *lock;
	unsigned long flags;
	u8 ctl;		/* device-control register a fresh taskfile starts from */
	unsigned int port_index;
	unsigned int log_id;
	unsigned int cable;
	u32 qc_active;		/* tags with the hardware */
	u32 sactive;		/* of those, the queued (NCQ) ones */
	u32 qc_allocated;
	unsigned int sata_spd;	/* 1, 2, 3: 1.5, 3.0, 6.0 Gbps */
	ata_queued_cmd qcmd[ATA_MAX_QUEUE];
	struct device *dev;
	void *private_data;
	void *prd_table;		/* ata_port_start's */
	dma_addr_t prd_table_bus;
	void *ncq_log;		/* 512 bytes for the queued-error log page */
	unsigned long pio_mask, mwdma_mask, udma_mask;	/* what the controller can do */
	unsigned int link_flags;	/* ATA_LFLAG_* */
	unsigned int spd_limit;		/* 0: none, else the highest speed number allowed */
	unsigned int hw_spd_limit;	/* the limit at registration (firmware, libata.force): a new device starts there */
	unsigned int lpm_policy;	/* ATA_LPM_* */
	int em_message_type;
	void *acpi_handle;
	ata_acpi_gtm_buf acpi_init_gtm;	/* the firmware's timing, when ATA_PFLAG_INIT_GTM_VALID */
	unsigned int state_flags;	/* ATA_PFLAG_* */
	ata_link link;
	ata_link *slave_link;	/* or none */
	void *deferred_task_arg;
	delayed_work deferred_task;	/* on ata_wq */
	unsigned int msg_mask;		/* ATA_MSG_* */
	unsigned int pm_event;		/* PM_EVENT_* being carried out by EH */
	int *pm_result;			/* where EH puts its outcome, or none */
	int eh_runs_left;
	int drain_count;
	timer_list fastdrain_timer;
	list_head eh_done_q;		/* SCSI commands EH finished */
	wait_queue_head_t eh_waiters;
	ata_link *exclusive_link;
	void *sector_buf;	/* ATA_SECT_SIZE, for EH's IDENTIFY and sense */
	completion park_wakeup;	/* a new park request cuts EH's wait short */
	work_item scsi_rescan_task;	/* on ata_aux_wq after a revalidation */
	delayed_work hotplug_task;	/* on ata_aux_wq: SCSI units of devices EH found or lost */
};

// Host flags.
#define ATA_HOST_SIMPLEX 0x1
#define ATA_HOST_STARTED 0x2
#define ATA_HOST_PARALLEL_SCAN 0x4

// One controller: its ports share the host lock.
struct ata_host {
	spinlock_t lock;
	device *dev;
	unsigned int port_count;
	void *private_data;
	const ata_port_operations *ops;	/* its host_stop is the host's */
	unsigned long flags;		/* ATA_HOST_* */
	ata_port *dma_owner __guarded_by(lock);	/* of a simplex host */
	ata_port *ports[];		/* port_count + 1 slots, the last empty */
};

// The device slots of a link: two where the port may have a second device.
struct ata_dev_range {
	ata_device *b, *e;
	ata_device *begin() const { return b; }
	ata_device *end() const { return e; }
};
static inline unsigned int ata_link_max_devices(const ata_link *link)
{
	return link->ap->flags & 0x1 /* ATA_FLAG_SLAVE_POSS */ ? ATA_MAX_DEVICES : 1;
}
static inline ata_dev_range ata_link_devices(ata_link *link)
{
	return {link->device, link->device + ata_link_max_devices(link)};
}

// What a driver gives for each kind of port it has.
struct ata_port_info {
	unsigned long flags;		/* ORed into the port's */
	unsigned long link_flags;	/* ORed into the host link's */
	unsigned long pio_mask, mwdma_mask, udma_mask;
	ata_port_operations *port_ops;
	void *private_data;
};

// Link power-management policies.
enum {
	ATA_LPM_UNKNOWN = 0,
	ATA_LPM_MIN_POWER = 1,
	ATA_LPM_MAX_POWER = 2,
	ATA_LPM_MED_POWER = 3,
};

#define ATA_LFLAG_NO_HRST 0x2
#define ATA_LFLAG_NO_SRST 0x4
#define ATA_LFLAG_ASSUME_ATA 0x8
#define ATA_LFLAG_ASSUME_SEMB 0x10
#define ATA_LFLAG_ASSUME_CLASS (ATA_LFLAG_ASSUME_ATA | ATA_LFLAG_ASSUME_SEMB)
#define ATA_LFLAG_NO_RETRY 0x20
#define ATA_LFLAG_DISABLED 0x40

// Cable types.
enum {
	ATA_CBL_NONE = 0,
	ATA_CBL_PATA40 = 1,
	ATA_CBL_PATA80 = 2,
	ATA_CBL_PATA40_SHORT = 3,
	ATA_CBL_PATA_UNK = 4,
	ATA_CBL_PATA_IGN = 5,
	ATA_CBL_SATA = 6,
};

// Device quirks.
#define ATA_HORKAGE_DIAGNOSTIC 0x1
#define ATA_HORKAGE_NODMA 0x2
#define ATA_HORKAGE_NONCQ 0x4
#define ATA_HORKAGE_MAX_SEC_128 0x8
#define ATA_HORKAGE_BROKEN_HPA 0x10
#define ATA_HORKAGE_DISABLE 0x20
#define ATA_HORKAGE_HPA_SIZE 0x40
#define ATA_HORKAGE_IPM 0x80
#define ATA_HORKAGE_IVB 0x100
#define ATA_HORKAGE_STUCK_ERR 0x200
#define ATA_HORKAGE_BRIDGE_OK 0x400
#define ATA_HORKAGE_ATAPI_MOD16_DMA 0x800
#define ATA_HORKAGE_FIRMWARE_WARN 0x1000
#define ATA_HORKAGE_1_5_GBPS 0x2000
#define ATA_HORKAGE_NOSETXFER 0x4000
#define ATA_HORKAGE_BROKEN_FPDMA_AA 0x8000

// Transfer modes (the SET FEATURES encoding) and the packed mask's fields.
enum {
	XFER_PIO_0 = 0x08,
	XFER_PIO_4 = 0x0c,
	XFER_PIO_6 = 0x0e,
	XFER_SW_DMA_0 = 0x10,
	XFER_MW_DMA_0 = 0x20,
	XFER_UDMA_0 = 0x40,
	XFER_PIO_SLOW = 0x00,
	ATA_SHIFT_PIO = 0,
	ATA_SHIFT_MWDMA = 7,
	ATA_SHIFT_UDMA = 12,
	ATA_MASK_PIO = 0x7f,
	ATA_MASK_MWDMA = 0x1f << 7,
	ATA_MASK_UDMA = 0xff << 12,
	ATA_DNXFER_PIO = 0,
	ATA_DNXFER_DMA = 1,
	ATA_DNXFER_40C = 2,
	ATA_DNXFER_FORCE_PIO = 3,
	ATA_DNXFER_FORCE_PIO0 = 4,
	ATA_DNXFER_QUIET = 1u << 31,
};

struct ata_timing_rec {
	unsigned short mode, setup, reg_active, reg_recover, reg_cycle, active, recover, ack_hold, cycle, udma;
};
#define ATA_TIMING_SETUP 0x1
#define ATA_TIMING_REG_ACTIVE 0x2
#define ATA_TIMING_REG_RECOVER 0x4
#define ATA_TIMING_REG_CYCLE 0x8
#define ATA_TIMING_ACTIVE 0x10
#define ATA_TIMING_RECOVER 0x20
#define ATA_TIMING_ACK_HOLD 0x40
#define ATA_TIMING_CYCLE 0x80
#define ATA_TIMING_UDMA 0x100
#define ATA_TIMING_ALL 0x1ff

// One "libata.force" item.
struct ata_force_param {
	const char *name;
	unsigned int cable;
	int spd_limit;
	u64 xfer_mask;
	unsigned int horkage_on;
	unsigned int horkage_off;
	unsigned int lflags;
};
struct ata_force_ent {
	int port;
	int device;
	ata_force_param param;
};

#define ATA_FLAG_SLAVE_POSS 0x1
#define ATA_FLAG_SATA 0x2
#define ATA_FLAG_NO_ATAPI 0x40
#define ATA_FLAG_PIO_DMA 0x80
#define ATA_FLAG_PIO_LBA48 0x100
#define ATA_FLAG_NO_POWEROFF_SPINDOWN 0x800
#define ATA_FLAG_PIO_POLLING 0x200
#define ATA_FLAG_NCQ 0x400
#define ATA_FLAG_FPDMA_AA 0x4000	/* first-party DMA auto-activate */
#define ATA_FLAG_NO_IORDY 0x10000
#define ATA_FLAG_ACPI_SATA 0x20000
#define ATA_FLAG_AN 0x40000
#define ATA_FLAG_IPM 0x100000
#define ATA_FLAG_EM 0x200000
#define ATA_FLAG_SW_ACTIVITY 0x400000
#define ATA_FLAG_PMP 0x80000
#define ATA_FLAG_DISABLED 0x800000	/* until the port's first probe */

static inline bool ata_id_has_lba48(const u16 *id) { return (id[83] & 0xc000) == 0x4000 && (id[83] & 0x400); }
static inline bool ata_id_has_ncq(const u16 *id) { return id[76] != 0xffff && (id[76] & 0x100); }
static inline unsigned int ata_id_queue_depth(const u16 *id) { return (id[75] & 0x1f) + 1; }
// Words 54..56 describe the current geometry only with word 53 bit 0 and a
// head count the taskfile can address.
static inline bool ata_id_current_chs_valid(const u16 *id)
{
	return (id[53] & 1) && id[54] && id[56] && id[55] >= 1 && id[55] <= 16;
}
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
static inline bool ata_id_has_unload(const u16 *id) { return id[84] >= 0x6000 && id[84] <= 0x7fff; }
static inline bool ata_is_ncq(u8 prot) { return prot == ATA_PROT_NCQ; }
// Queuing in use: EH turns it off for a device that keeps failing.
static inline bool ata_ncq_enabled(const ata_device *dev)
{
	return (dev->flags & (ATA_DFLAG_NCQ | ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF)) == ATA_DFLAG_NCQ;
}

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
// Picks protocol and command byte for a read/write taskfile: 0, or -1 when the
// table has no command for that combination (FUA without LBA48, say).
int ata_rwcmd_protocol(ata_taskfile *tf, const ata_device *dev);
// An empty taskfile addressed to the device.
void ata_tf_reset(const ata_device *dev, ata_taskfile *tf);
u64 ata_tf_to_lba48(const ata_taskfile *tf);
u64 ata_tf_to_lba(const ata_taskfile *tf);
// The block a result taskfile names: LBA48, LBA28 or CHS by its flags.
// The CHS address of a block in the drive's current geometry, into the
// taskfile's sector, cylinder and head registers: 0, or -ERANGE.
[[nodiscard]] int ata_tf_set_chs(ata_taskfile *tf, const ata_device *dev, u64 block);
u64 ata_tf_read_block(const ata_taskfile *tf, const ata_device *dev);
#define ATAPI_READ 0
#define ATAPI_WRITE 1
#define ATAPI_READ_CD 2
#define ATAPI_PASS_THRU 3
#define ATAPI_MISC 4
int atapi_cmd_type(u8 opcode);
extern int atapi_passthru16;
// IDENTIFY and other device data arrive as little-endian words.
void swap_buf_le16(u16 *buf, unsigned int buf_words);
// The host-to-device register frame of a taskfile (20 bytes).
void ata_tf_to_fis(const ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis);
void ata_tf_from_fis(const u8 *fis, ata_taskfile *tf);
// SCSI translation, pure parts: sense from status/error, the simulated answers.
void ata_to_sense_error(unsigned int id, u8 drv_stat, u8 drv_err, u8 *sk, u8 *asc, u8 *ascq, int verbose);
// What a simulated command's responder works from.
struct ata_scsi_args {
	ata_device *dev;
	u16 *id;
	scsi_cmnd *cmd;
	void (*done)(scsi_cmnd *cmd);
};
#define ATA_SCSI_RBUF_SIZE 4096
// Responders: 0 with the answer in rbuf, 1 with the command's result set.
typedef unsigned int (*ata_scsiop_fn_t)(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_inq_std(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_inq_00(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_inq_80(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_inq_83(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_inq_89(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_inq_b1(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_noop(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_mode_sense(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_read_cap(ata_scsi_args *args, u8 *rbuf);
unsigned int ata_scsiop_report_luns(ata_scsi_args *args, u8 *rbuf);
// The shared response buffer: get takes its lock (interrupts off), put
// copies it out to the command's data when asked and drops the lock.
u8 *ata_scsi_rbuf_get(scsi_cmnd *cmd, bool copy_in, unsigned long *flags);
void ata_scsi_rbuf_put(scsi_cmnd *cmd, bool copy_out, unsigned long *flags);
// Runs a responder over the zeroed buffer, copies its answer and finishes the command.
void ata_scsi_rbuf_fill(ata_scsi_args *args, ata_scsiop_fn_t actor);
// Fixed sense with qualifier 0; the result says sense is valid.
void ata_scsi_sense_fill(scsi_cmnd *cmd, u8 sk, u8 asc, u8 ascq);
// ILLEGAL REQUEST, INVALID FIELD IN CDB, then done.
void ata_scsi_invalid_field(scsi_cmnd *cmd, void (*done)(scsi_cmnd *));
void scsi_16_lba_len(const u8 *cdb, u64 *plba, u32 *plen);
// Translators: 0 when the slot's command is to be issued, 1 when the SCSI
// command is already answered (its result set).
typedef unsigned int (*ata_xlat_func_t)(ata_queued_cmd *qc);
unsigned int ata_scsi_rw_xlat(ata_queued_cmd *qc);
unsigned int ata_scsi_flush_xlat(ata_queued_cmd *qc);
unsigned int ata_scsi_verify_xlat(ata_queued_cmd *qc);
unsigned int ata_scsi_start_stop_xlat(ata_queued_cmd *qc);
unsigned int ata_scsi_pass_thru(ata_queued_cmd *qc);
unsigned int atapi_xlat(ata_queued_cmd *qc);
// The translator of an ATA disk's opcode, or none for a simulated one.
ata_xlat_func_t ata_get_xlat_func(ata_device *dev, u8 cmd);
// Port lock held: a slot for the command, translated and issued; 0 or a
// SCSI_MLQUEUE_* code when the port must be asked again later.
int ata_scsi_translate(ata_device *dev, scsi_cmnd *cmd, void (*done)(scsi_cmnd *), ata_xlat_func_t xlat_func);
void ata_scsi_qc_complete(ata_queued_cmd *qc);
void atapi_qc_complete(ata_queued_cmd *qc);
// Ports without EH: the device's sense for a failed packet command, asked
// for with the same slot, and the completion that finishes the command.
void atapi_request_sense(ata_queued_cmd *qc);
void atapi_sense_complete(ata_queued_cmd *qc);
struct request;
// A packet read of the "other" class may end short: its queue drains the rest.
int atapi_drain_needed(request *rq);
extern int libata_allow_tpm;
extern int libata_fua;
unsigned int ata_msense_caching(const u16 *id, u8 *buf);

ata_queued_cmd *ata_qc_new_init(ata_device *dev);
void ata_qc_free(ata_queued_cmd *qc);
void ata_qc_issue(ata_queued_cmd *qc);
void ata_qc_complete(ata_queued_cmd *qc);
// Completes every active tag not in the hardware's still-busy mask; the count.
int ata_qc_complete_multiple(ata_port *ap, u32 qc_active);
int sata_async_notification(ata_port *ap);
void ata_scsi_media_change_notify(ata_device *dev);
// The ATA device behind a SCSI device, enabled or not; ata_scsi_find_dev only when enabled.
ata_device *__ata_scsi_find_dev(ata_port *ap, const scsi_device *sdev);
ata_device *ata_scsi_find_dev(ata_port *ap, const scsi_device *sdev);
void ata_gen_passthru_sense(ata_queued_cmd *qc);
// The status and error registers of a failed command, by name: what ports
// without an error handler report in place of EH's description.
void ata_dump_status(unsigned int id, const ata_taskfile *tf);
// Sense of a failed translated command; a medium error names its block.
void ata_gen_ata_sense(ata_queued_cmd *qc);
void ata_scsi_simulate(ata_device *dev, scsi_cmnd *cmd, void (*done)(scsi_cmnd *));
// The result taskfile of a finishing command, from the port. Port lock held.
void fill_result_tf(ata_queued_cmd *qc);
// The command's data; ata_sg_clean unmaps it. Port lock held.
void ata_sg_init(ata_queued_cmd *qc, sg_entry *sg, unsigned int n_elem);
void ata_sg_clean(ata_queued_cmd *qc);
unsigned int ata_exec_internal_sg(ata_device *dev, ata_taskfile *tf, const u8 *cdb, int dma_dir, sg_entry *sgl,
				  unsigned int n_elem, unsigned long timeout);
// A no-data command with only the device register valid; the AC_ERR_* mask.
unsigned int ata_do_simple_cmd(ata_device *dev, u8 cmd);
unsigned int ata_exec_internal(ata_device *dev, ata_taskfile *tf, const u8 *cdb, int dma_dir, void *buf,
			       unsigned int buflen, unsigned long timeout);
// flags: ATA_READID_*. 0, -ENOENT when nobody answered, or errno.
[[nodiscard]] int ata_dev_read_id(ata_device *dev, unsigned int *p_class, unsigned int flags, u16 *id);
unsigned int ata_do_dev_read_id(ata_device *dev, ata_taskfile *tf, u16 *id);
// The SCSI host template entries every ATA port driver shares.
int ata_scsi_slave_config(scsi_device *sdev);
void ata_scsi_slave_destroy(scsi_device *sdev);
int ata_scsi_change_queue_depth(scsi_device *sdev, int queue_depth);
[[nodiscard]] int ata_scsi_user_scan(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
void ata_scsi_error(Scsi_Host *shost);
extern device_attribute dev_attr_link_power_management_policy;
extern device_attribute dev_attr_em_message;
extern device_attribute dev_attr_em_message_type;
extern device_attribute dev_attr_sw_activity;
// Applies a link power-management policy: the port's policy afterwards is
// the one asked for, or maximum performance when the port refused it.
void ata_lpm_schedule(ata_port *ap, unsigned int policy);
int ata_scsi_queuecmd(scsi_cmnd *cmd, void (*done)(scsi_cmnd *));
// The drive ioctls (HDIO_*): raw commands need CAP_SYS_ADMIN and CAP_SYS_RAWIO.
int ata_scsi_ioctl(scsi_device *sdev, int cmd, void *arg);
int ata_sas_scsi_ioctl(ata_port *ap, scsi_device *sdev, int cmd, void *arg);
int ata_cmd_ioctl(scsi_device *sdev, void *arg);
int ata_task_ioctl(scsi_device *sdev, void *arg);
struct bdev;
int ata_std_bios_param(scsi_device *sdev, bdev *bdev, u64 capacity, int geom[]);
#define ATA_CMD_READ_LOG_EXT 0x2f
#define ATA_LOG_SATA_NCQ 0x10
extern unsigned int ata_print_id;

// Transfer masks and modes.
unsigned long ata_pack_xfermask(unsigned long pio_mask, unsigned long mwdma_mask, unsigned long udma_mask);
void ata_unpack_xfermask(unsigned long xfer_mask, unsigned long *pio_mask, unsigned long *mwdma_mask,
			 unsigned long *udma_mask);
u8 ata_xfer_mask2mode(unsigned long xfer_mask);
unsigned long ata_xfer_mode2mask(u8 xfer_mode);
int ata_xfer_mode2shift(unsigned long xfer_mode);
const char *ata_mode_string(unsigned long xfer_mask);
unsigned long ata_id_xfermask(const u16 *id);
bool ata_id_is_cfa(const u16 *id);
bool ata_id_is_sata(const u16 *id);
unsigned int ata_id_major_version(const u16 *id);
static inline bool ata_head_unload_supported(const u16 *id)
{
	return ata_id_major_version(id) >= 7 && ata_id_has_unload(id);
}
const ata_timing_rec *ata_timing_find_mode(u8 xfer_mode);
void ata_timing_merge(const ata_timing_rec *a, const ata_timing_rec *b, ata_timing_rec *m, unsigned int what);
[[nodiscard]] int ata_timing_compute(const ata_device *dev, unsigned short speed, ata_timing_rec *t, int T, int UT);
u8 ata_timing_cycle2mode(unsigned int xfer_shift, int cycle);
[[nodiscard]] int ata_down_xfermask_limit(ata_device *dev, unsigned int sel);
int ata_pio_need_iordy(const ata_device *dev);
// The device's masks from what the port, the device, the cable and the force table allow.
// A simplex host's DMA: another port owns it (host lock taken inside).
bool ata_simplex_dma_taken(ata_port *ap);
// Checks and takes the DMA of a simplex host in one step under the host
// lock; hosts that are not simplex always give HELD.
enum { ATA_DMA_CLAIM_LOST, ATA_DMA_CLAIM_HELD, ATA_DMA_CLAIM_NEW };
int ata_simplex_claim_dma(ata_port *ap);
void ata_simplex_release_dma(ata_port *ap);
void ata_dev_xfermask(ata_device *dev);
// Picks pio_mode/dma_mode/xfer_mode from the masks: 0, or -EINVAL without a PIO mode.
[[nodiscard]] int ata_dev_pick_mode(ata_device *dev);
// The SET FEATURES – transfer mode taskfile; false when the device takes none.
bool ata_setxfer_tf(const ata_device *dev, ata_taskfile *tf);
// Whether a device error on SET FEATURES may be ignored; new_id is the re-read IDENTIFY.
bool ata_setxfer_err_ignorable(const ata_device *dev, const u16 *new_id);
extern int libata_dma_mask;
// "libata.ata_probe_timeout": seconds for every internal command when non-zero.
extern int ata_probe_timeout;

// Quirks: the first entry of the table matching model and firmware, or 0.
unsigned int ata_quirks_lookup(const char *model, const char *fw);
unsigned int ata_dev_blacklisted(const ata_device *dev);

// "libata.force": parsing and the lookups, newest entry first.
[[nodiscard]] int ata_parse_force_one(char **cur, ata_force_ent *ent, const char **reason);
int ata_parse_force_param(const char *param);
void ata_force_free(void);
extern ata_force_ent *ata_force_tbl;
extern int ata_force_tbl_size;
void ata_force_cbl(ata_port *ap);
void ata_force_link_limits(ata_port *ap);
void ata_force_xfermask(ata_device *dev);
void ata_force_horkage(ata_device *dev);

// Firmware (ACPI) hooks: association, device configuration, the _GTF filter.
void ata_acpi_associate(ata_port *ap);
[[nodiscard]] int ata_acpi_on_devcfg(ata_device *dev);
void ata_acpi_on_disable(ata_device *dev);
// 1 when the _GTF entry is filtered out; prev is the last executed entry or none.
int ata_acpi_filter_tf(const ata_device *dev, const ata_taskfile *tf, const ata_taskfile *ptf);
void ata_acpi_gtf_to_tf(const ata_device *dev, const u8 *gtf, ata_taskfile *tf);
// The number of 7-byte entries in a _GTF buffer, or -EINVAL.
[[nodiscard]] int ata_acpi_gtf_count(const ata_device *dev, unsigned int len);
extern int ata_acpi_gtf_filter;
// The firmware's channel timing: 0, -ENOENT without the method, -EINVAL.
[[nodiscard]] int ata_acpi_gtm(ata_port *ap, ata_acpi_gtm_buf *gtm);
[[nodiscard]] int ata_acpi_stm(ata_port *ap, const ata_acpi_gtm_buf *stm);
void ata_acpi_dissociate(ata_host *host);
int ata_acpi_on_suspend(ata_port *ap);
void ata_acpi_on_resume(ata_port *ap);
// Device power states of an IDE-style port's objects (PM_EVENT_ON or not).
void ata_acpi_set_state(ata_port *ap, unsigned int event);
unsigned long ata_acpi_gtm_xfermask(const ata_device *dev, const ata_acpi_gtm_buf *gtm);
int ata_acpi_cbl_80wire(ata_port *ap, const ata_acpi_gtm_buf *gtm);
#define ATA_ACPI_FILTER_SETXFER 0x1
#define ATA_ACPI_FILTER_LOCK 0x2
#define ATA_ACPI_FILTER_DIPM 0x4
#define ATA_ACPI_FILTER_FPDMA_OFFSET 0x8
#define ATA_ACPI_FILTER_FPDMA_AA 0x10
#define ATA_ACPI_FILTER_DEFAULT (ATA_ACPI_FILTER_SETXFER | ATA_ACPI_FILTER_LOCK | ATA_ACPI_FILTER_DIPM)

extern const char *const ata_lpm_policy_names[4];
// Error handling: the per-device error ring and the decisions taken on it.
enum {
	ATA_ECAT_NONE = 0,
	ATA_ECAT_ATA_BUS = 1,
	ATA_ECAT_TOUT_HSM = 2,
	ATA_ECAT_UNK_DEV = 3,
	ATA_ECAT_DUBIOUS_NONE = 4,
	ATA_ECAT_DUBIOUS_ATA_BUS = 5,
	ATA_ECAT_DUBIOUS_TOUT_HSM = 6,
	ATA_ECAT_DUBIOUS_UNK_DEV = 7,
	ATA_ECAT_NR = 8,
};
#define ATA_EH_SPDN_NCQ_OFF 0x1
#define ATA_EH_SPDN_SPEED_DOWN 0x2
#define ATA_EH_SPDN_FALLBACK_TO_PIO 0x4
#define ATA_EH_SPDN_KEEP_ERRORS 0x8
#define ATA_EH_UA_TRIES 5
#define ATA_EH_PROBE_TRIAL_INTERVAL 60000	/* ms */
#define ATA_EH_PROBE_TRIALS 2
#define ATA_EH_RESET_COOL_DOWN 5000		/* ms */
#define ATA_EH_PRERESET_TIMEOUT 10000		/* ms */
#define ATA_READID_POSTRESET 0x1
#define ATA_EH_RESET_TRIES 4
// SATA registers.
enum {
	SCR_STATUS = 0,
	SCR_ERROR = 1,
	SCR_CONTROL = 2,
	SCR_ACTIVE = 3,
	SCR_NOTIFICATION = 4,
};
// SError bits the autopsy looks at.
#define SERR_DATA (1u << 8)
#define SERR_PERSISTENT (1u << 9)
#define SERR_PROTOCOL (1u << 10)
#define SERR_INTERNAL (1u << 11)
#define SERR_PHYRDY_CHG (1u << 16)
#define SERR_DEV_XCHG (1u << 26)
extern const unsigned long ata_eh_reset_timeouts[ATA_EH_RESET_TRIES + 1];
void ata_ering_record(ata_ering *ering, unsigned int eflags, unsigned int err_mask, u64 now);
ata_ering_entry *ata_ering_top(ata_ering *ering);
int ata_ering_map(ata_ering *ering, int (*fn)(ata_ering_entry *, void *), void *arg);
void ata_ering_clear(ata_ering *ering);
int ata_eh_categorize_error(unsigned int eflags, unsigned int err_mask, int *xfer_ok);
unsigned int ata_eh_speed_down_verdict(ata_ering *ering, u64 now);
unsigned int ata_eh_analyze_serror_bits(u32 serror, unsigned int *err_mask, unsigned int *hotplugged);
unsigned int ata_eh_analyze_tf_regs(u8 status, u8 error, unsigned int dev_class, unsigned int *err_mask);
[[nodiscard]] int ata_ncq_log_decode(const u8 *log, unsigned int *tag, ata_taskfile *tf, unsigned int *csum);
const char *ata_err_string(unsigned int err_mask);
const char *ata_get_cmd_descript(u8 command);
int ata_eh_serror_desc(char *buf, size_t size, u32 serror);
int ata_eh_status_desc(char *buf, size_t size, u8 status);
int ata_eh_error_desc(char *buf, size_t size, u8 command, u8 error);
int ata_eh_qc_desc(char *buf, size_t size, const ata_queued_cmd *qc);
// The autopsy of one failed command: its error classes, whether it is worth
// retrying (ATA_QCFLAG_RETRY) and the actions it asks of the link.
unsigned int ata_eh_classify_failed_qc(unsigned int link_err_mask, unsigned int dev_class, unsigned long *qc_flags,
				       unsigned int *err_mask, u8 status, u8 error);
// What the reset ladder needs of its port; times are in ms.
struct ata_reset_ladder_ops {
	int (*reset)(void *arg, unsigned long deadline);
	unsigned long (*now)(void *arg);
	void (*sleep)(void *arg, unsigned int ms);
	void (*freeze)(void *arg);
	void (*lower_speed)(void *arg);
};
[[nodiscard]] int ata_eh_reset_ladder(unsigned int log_id, const ata_reset_ladder_ops *ops, void *arg);

static inline bool ata_class_enabled(unsigned int c)
{
	return c == ATA_DEV_ATA || c == ATA_DEV_ATAPI || c == ATA_DEV_PMP || c == ATA_DEV_SEMB;
}
static inline bool ata_dev_enabled(const ata_device *dev) { return ata_class_enabled(dev->class_); }
static inline bool ata_port_is_frozen(const ata_port *ap) { return ap->state_flags & ATA_PFLAG_FROZEN; }

// The port's link and EH state, once at allocation.
void ata_port_eh_init(ata_port *ap);
// Scheduling and aborting: any context, port lock held.
void ata_qc_schedule_eh(ata_queued_cmd *qc);
void ata_port_schedule_eh(ata_port *ap);
int ata_link_abort(ata_link *link);
int ata_port_abort(ata_port *ap);
int ata_port_freeze(ata_port *ap);
// EH context: take the port lock themselves.
void ata_eh_freeze_port(ata_port *ap);
void ata_eh_thaw_port(ata_port *ap);
void ata_ehi_clear_desc(ata_eh_info *ehi);
void ata_ehi_push_desc(ata_eh_info *ehi, const char *fmt, ...) __printf(2, 3);
void __ata_ehi_push_desc(ata_eh_info *ehi, const char *fmt, ...) __printf(2, 3);
void ata_port_desc(ata_port *ap, const char *fmt, ...) __printf(2, 3);
// A PCI BAR in the port's description: whole ("abar m8192@0xfebf1000") for
// a negative offset, else the address at the offset.
void ata_port_pbar_desc(ata_port *ap, int bar, ssize_t offset, const char *name);
// The EH run and its stages.
void ata_std_error_handler(ata_port *ap);
void ata_do_eh(ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
	       ata_postreset_fn_t postreset);
void ata_eh_autopsy(ata_port *ap);
void ata_eh_report(ata_port *ap);
[[nodiscard]] int ata_eh_recover(ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
				 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset, ata_link **r_failed_link);
void ata_eh_finish(ata_port *ap);
void ata_eh_qc_complete(ata_queued_cmd *qc);
void ata_eh_qc_retry(ata_queued_cmd *qc);
void ata_port_wait_eh(ata_port *ap);
void ata_dev_disable(ata_device *dev);
void ata_eh_about_to_do(ata_link *link, ata_device *dev, unsigned int action);
void ata_eh_done(ata_link *link, ata_device *dev, unsigned int action);
unsigned long ata_internal_cmd_timeout(ata_device *dev, u8 cmd);
void ata_internal_cmd_timed_out(ata_device *dev, u8 cmd);
void ata_eh_analyze_ncq_error(ata_link *link);
unsigned int atapi_eh_request_sense(ata_device *dev, u8 *sense_buf, u8 dfl_sense_key);
void ata_eh_link_autopsy(ata_link *link);
// The speed-down step for a device's new failure: the actions it asks for.
unsigned int ata_eh_speed_down(ata_device *dev, unsigned int eflags, unsigned int err_mask);
// Lowers the link's speed limit one step below its speed, or to spd_limit
// when given; -EINVAL when it cannot go lower. Applies at the next reset.
[[nodiscard]] int sata_down_spd_limit(ata_link *link, u32 spd_limit);
// The link's speed limit and flags at registration: SControl's, then forced ones.
int sata_link_init_spd(ata_link *link);
// A host reset asked for from outside: runs EH with a reset and waits.
int ata_scsi_eh_reset(scsi_cmnd *cmd);
// Port lock held: the core's finish of a command, EH's or not.
void __ata_qc_complete(ata_queued_cmd *qc);

// Link reset and recovery.
[[nodiscard]] int ata_eh_reset(ata_link *link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
			       ata_reset_fn_t hardreset, ata_postreset_fn_t postreset);
[[nodiscard]] int ata_set_mode(ata_link *link, ata_device **r_failed_dev);
[[nodiscard]] int ata_do_set_mode(ata_link *link, ata_device **r_failed_dev);
int ata_eh_schedule_probe(ata_device *dev);
// Unloads (park) or loads the heads of a disk; EH context.
void ata_eh_park_issue_cmd(ata_device *dev, int park);
extern device_attribute dev_attr_unload_heads;
void ata_eh_detach_dev(ata_device *dev);
[[nodiscard]] int atapi_eh_clear_ua(ata_device *dev);
// Forgets what was known of a device, keeping its error history.
void ata_dev_init(ata_device *dev);
// 1 when SCSI had a device to take offline. Port lock held.
int ata_scsi_offline_dev(ata_device *dev);
// The upper drivers look at revalidated devices again, from ata_aux_wq.
void ata_scsi_dev_rescan(work_item *work);
void ata_scsi_schedule_rescan(ata_port *ap);
// SCSI units for the enabled devices that have none; with sync, a few
// tries before the rest is left to the hot-plug work.
void ata_scsi_scan_host(ata_port *ap, int sync);
// The hot-plug work: units of detached devices go, new devices get theirs.
void ata_scsi_hotplug(work_item *work);
void ata_scsi_handle_link_detach(ata_link *link);
extern workqueue *ata_aux_wq;
[[nodiscard]] int ata_dev_configure(ata_device *dev);
[[nodiscard]] int ata_dev_revalidate(ata_device *dev, unsigned int new_class, unsigned int readid_flags);
[[nodiscard]] int ata_dev_reread_id(ata_device *dev, unsigned int readid_flags);
int ata_dev_same_device(ata_device *dev, unsigned int new_class, const u16 *new_id);
unsigned int ata_dev_set_feature(ata_device *dev, u8 enable, u8 feature);
int ata_dev_set_dipm(ata_device *dev, unsigned int policy);
void ata_dev_enable_pm(ata_device *dev, unsigned int policy);
unsigned int ata_dev_classify(const ata_taskfile *tf);
// The protected area: unlocked when "libata.ignore_hpa" is set.
[[nodiscard]] int ata_hpa_resize(ata_device *dev, bool print_info);
extern int libata_ignore_hpa;

// SATA link control.
extern const unsigned long sata_deb_timing_normal[3];
extern const unsigned long sata_deb_timing_hotplug[3];
extern const unsigned long sata_deb_timing_long[3];
const unsigned long *sata_ehc_deb_timing(const ata_eh_context *ehc);
int sata_scr_valid(ata_link *link);
// "1.5 Gbps", "3.0 Gbps", "6.0 Gbps" for speeds 1 to 3, else "<unknown>".
const char *sata_spd_string(unsigned int spd);
[[nodiscard]] int sata_scr_read(ata_link *link, unsigned int reg, u32 *val);
[[nodiscard]] int sata_scr_write(ata_link *link, unsigned int reg, u32 val);
[[nodiscard]] int sata_scr_write_flush(ata_link *link, unsigned int reg, u32 val);
bool ata_phys_link_online(ata_link *link);
bool ata_phys_link_offline(ata_link *link);
bool ata_link_online(ata_link *link);
bool ata_link_offline(ata_link *link);
int ata_ratelimit(void);
[[nodiscard]] int sata_set_spd(ata_link *link);
[[nodiscard]] int sata_link_debounce(ata_link *link, const unsigned long *params, unsigned long deadline);
[[nodiscard]] int sata_link_resume(ata_link *link, const unsigned long *params, unsigned long deadline);
[[nodiscard]] int sata_link_hardreset(ata_link *link, const unsigned long *timing, unsigned long deadline,
				      bool *online, int (*check_ready)(ata_link *link));
[[nodiscard]] int sata_std_hardreset(ata_link *link, unsigned int *classes, unsigned long deadline);
int ata_std_prereset(ata_link *link, unsigned long deadline);
void ata_std_postreset(ata_link *link, unsigned int *classes);
[[nodiscard]] int ata_wait_ready(ata_link *link, unsigned long deadline, int (*check_ready)(ata_link *link));
[[nodiscard]] int ata_wait_after_reset(ata_link *link, unsigned long deadline, int (*check_ready)(ata_link *link));
u32 ata_wait_register(void *reg, u32 mask, u32 val, unsigned long interval, unsigned long timeout);

// Hosts, ports and links: life cycle and iteration.
enum { ATA_LITER_EDGE = 0, ATA_LITER_HOST_FIRST = 1, ATA_LITER_PMP_FIRST = 2 };
enum { ATA_DITER_ENABLED = 0, ATA_DITER_ENABLED_REVERSE = 1, ATA_DITER_ALL = 2, ATA_DITER_ALL_REVERSE = 3 };
extern ata_port_operations ata_base_port_ops;
extern ata_port_operations sata_port_ops;
extern ata_port_operations ata_dummy_port_ops;
extern const ata_port_info ata_dummy_port_info;
void ata_noop_qc_prep(ata_queued_cmd *qc);
unsigned int ata_dummy_qc_issue(ata_queued_cmd *qc);
void ata_dummy_error_handler(ata_port *ap);
// Fills the table's empty operations from its ancestors; idempotent.
void ata_finalize_port_ops(ata_port_operations *ops);
ata_link *ata_link_next(ata_link *link, ata_port *ap, int mode);
ata_device *ata_dev_next(ata_device *dev, ata_link *link, int mode);
ata_link *ata_dev_phys_link(ata_device *dev);
// The other device of the link when it is enabled, else none.
ata_device *ata_dev_pair(ata_device *adev);
void ata_port_probe(ata_port *ap);
void ata_port_disable(ata_port *ap);
int ata_std_qc_defer(ata_queued_cmd *qc);
// Process context. None when memory runs out (everything is given back).
ata_host *ata_host_alloc(device *dev, int max_ports);
ata_host *ata_host_alloc_pinfo(device *dev, const ata_port_info *const *ppi, int n_ports);
void ata_host_init(ata_host *host, device *dev, unsigned long flags, const ata_port_operations *ops);
ata_port *ata_port_alloc(ata_host *host);
void ata_link_init(ata_port *ap, ata_link *link, int pmp);
[[nodiscard]] int ata_host_start(ata_host *host);
[[nodiscard]] int ata_host_register(ata_host *host, const scsi_host_template *sht);
[[nodiscard]] int ata_host_activate(ata_host *host, int irq, int (*irq_handler)(int, void *),
				    unsigned long irq_flags, const scsi_host_template *sht);
void ata_host_detach(ata_host *host);
struct pci_dev;
void ata_pci_remove_one(pci_dev *pdev);
[[nodiscard]] int ata_port_start(ata_port *ap);
// A second physical link for device 1: 0 or -ENOMEM.
[[nodiscard]] int ata_slave_link_init(ata_port *ap);
// The port's deferred task: queued on "ata" after delay_ms; the flush waits for it.
void ata_pio_queue_task(ata_port *ap, void *data, unsigned long delay_ms);
void ata_port_flush_task(ata_port *ap);
extern workqueue *ata_wq;
// Power: the request goes to every port's EH; with wait, the first failure.
[[nodiscard]] int ata_host_request_pm(ata_host *host, unsigned int event, unsigned int action,
				      unsigned int ehi_flags, int wait);
[[nodiscard]] int ata_host_suspend(ata_host *host, unsigned int event);
void ata_host_resume(ata_host *host);
void ata_pci_device_do_suspend(pci_dev *pdev, unsigned int event);
[[nodiscard]] int ata_pci_device_do_resume(pci_dev *pdev);
[[nodiscard]] int ata_pci_device_suspend(pci_dev *pdev, unsigned int event);
[[nodiscard]] int ata_pci_device_resume(pci_dev *pdev);
// A configuration register (offset, width in bytes) and the value its
// masked bits should have: 1 when they have it, 0 when not, -EINVAL for
// a width other than 1, 2 or 4.
struct pci_bits {
	unsigned int reg, width;
	unsigned long mask, val;
};
int pci_test_config_bits(pci_dev *pdev, const pci_bits *bits);
// One SCSI host per port, parented to the ATA host's device.
[[nodiscard]] int ata_scsi_add_hosts(ata_host *host, const scsi_host_template *sht);
// Probe of a port without an error handler: reset, identify, configure,
// set the modes; 0 while a device answers, else -ENODEV.
[[nodiscard]] int ata_bus_probe(ata_port *ap);
// SAS host drivers that drive one ATA port under their own SCSI host.
ata_port *ata_sas_port_alloc(ata_host *host, const ata_port_info *port_info, Scsi_Host *shost);
[[nodiscard]] int ata_sas_port_start(ata_port *ap);
void ata_sas_port_stop(ata_port *ap);
[[nodiscard]] int ata_sas_port_init(ata_port *ap);
void ata_sas_port_destroy(ata_port *ap);
int ata_sas_slave_configure(scsi_device *sdev, ata_port *ap);
int ata_sas_queuecmd(scsi_cmnd *cmd, void (*done)(scsi_cmnd *), ata_port *ap);
__END_C

#define ata_for_each_link(link, ap, mode) \
	for ((link) = ata_link_next(nullptr, (ap), ATA_LITER_##mode); (link); \
	     (link) = ata_link_next((link), (ap), ATA_LITER_##mode))
#define ata_for_each_dev(dev, link, mode) \
	for ((dev) = ata_dev_next(nullptr, (link), ATA_DITER_##mode); (dev); \
	     (dev) = ata_dev_next((dev), (link), ATA_DITER_##mode))

#define ATA_NCQ_SHT(drv_name)                                                                         \
	.name = drv_name, .proc_name = drv_name, .queuecommand = ata_scsi_queuecmd,                     \
	.eh_abort_handler = ata_scsi_eh_reset, .eh_device_reset_handler = ata_scsi_eh_reset,             \
	.eh_host_reset_handler = ata_scsi_eh_reset, .slave_configure = ata_scsi_slave_config,            \
	.slave_destroy = ata_scsi_slave_destroy, .change_queue_depth = ata_scsi_change_queue_depth,   \
	.ioctl = ata_scsi_ioctl, .bios_param = ata_std_bios_param,                                      \
	.eh_strategy_handler = ata_scsi_error, .can_queue = ATA_MAX_QUEUE - 1, .this_id = -1,            \
	.sg_tablesize = 168, .max_sectors = 1024, .cmd_per_lun = 1
