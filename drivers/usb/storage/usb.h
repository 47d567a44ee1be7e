#pragma once
// A mass-storage interface as a SCSI host: the device object, its
// transports and the state bits its threads share.
#include "vorix/completion.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/mutex.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_host.h"
#include "vorix/usb.h"
#include "vorix/wait.h"

struct us_data;
typedef int (*trans_cmnd)(scsi_cmnd *srb, us_data *us);
typedef int (*trans_reset)(us_data *us);
typedef void (*proto_cmnd)(scsi_cmnd *srb, us_data *us);

// Quirk flags (quirk_flags); the low 24 bits of an id row's driver_info.
enum : unsigned long {
	SINGLE_LUN = 1UL << 0,
	NEED_OVERRIDE = 1UL << 1,
	SCM_MULT_TARG = 1UL << 2,
	FIX_INQUIRY = 1UL << 3,
	FIX_CAPACITY = 1UL << 4,
	IGNORE_RESIDUE = 1UL << 5,
	BULK32 = 1UL << 6,
	NOT_LOCKABLE = 1UL << 7,
	GO_SLOW = 1UL << 8,
	NO_WP_DETECT = 1UL << 9,
	MAX_SECTORS_64 = 1UL << 10,
	IGNORE_DEVICE = 1UL << 11,
	CAPACITY_HEURISTICS = 1UL << 12,
	MAX_SECTORS_MIN = 1UL << 13,
	BULK_IGNORE_TAG = 1UL << 14,
	SANE_SENSE = 1UL << 15,
	CAPACITY_OK = 1UL << 16,
	BAD_SENSE = 1UL << 17,
};
#define US_QUIRK_COUNT 18

// Bits of state_flags, changed atomically.
#define STATE_URB_BUSY 0
#define STATE_SG_BUSY 1
#define STATE_ABORTING 2
#define STATE_DISCONNECTING 3
#define STATE_RESETTING 4
#define STATE_TIMED_OUT 5
#define STATE_NO_SCAN 6

#define USB_STOR_XFER_GOOD 0
#define USB_STOR_XFER_SHORT 1
#define USB_STOR_XFER_STALLED 2
#define USB_STOR_XFER_LONG 3
#define USB_STOR_XFER_ERROR 4

#define USB_STOR_TRANSPORT_GOOD 0
#define USB_STOR_TRANSPORT_FAILED 1
#define USB_STOR_TRANSPORT_NO_SENSE 2
#define USB_STOR_TRANSPORT_ERROR 3

// Transport codes (bInterfaceProtocol) and command sets (bInterfaceSubClass).
#define USB_PR_CBI 0x00
#define USB_PR_CB 0x01
#define USB_PR_BULK 0x50
#define USB_PR_USBAT 0x80
#define USB_PR_EUSB_SDDR09 0x81
#define USB_PR_SDDR55 0x82
#define USB_PR_DPCM_USB 0xf0
#define USB_PR_FREECOM 0xf1
#define USB_PR_DATAFAB 0xf2
#define USB_PR_JUMPSHOT 0xf3
#define USB_PR_DEVICE 0xff

#define USB_SC_RBC 0x01
#define USB_SC_8020 0x02
#define USB_SC_QIC 0x03
#define USB_SC_UFI 0x04
#define USB_SC_8070 0x05
#define USB_SC_SCSI 0x06
#define USB_SC_ISD200 0xf1
#define USB_SC_DEVICE 0xff

#define US_BULK_CB_WRAP_LEN 31
#define US_BULK_CB_SIGN 0x43425355
#define US_BULK_FLAG_IN 0x80
#define US_BULK_CS_WRAP_LEN 13
#define US_BULK_CS_SIGN 0x53425355
#define US_BULK_STAT_OK 0
#define US_BULK_STAT_FAIL 1
#define US_BULK_STAT_PHASE 2
#define US_BULK_RESET_REQUEST 0xff
#define US_BULK_GET_MAX_LUN 0xfe
#define US_CBI_ADSC 0

#define US_IOBUF_SIZE 64

struct bulk_cb_wrap {
	u32 Signature;
	u32 Tag;
	u32 DataTransferLength;
	u8 Flags;
	u8 Lun;
	u8 Length;
	u8 CDB[16];
} __attribute__((packed));
static_assert(sizeof(bulk_cb_wrap) == US_BULK_CB_WRAP_LEN);

struct bulk_cs_wrap {
	u32 Signature;
	u32 Tag;
	u32 Residue;
	u8 Status;
} __attribute__((packed));
static_assert(sizeof(bulk_cs_wrap) == US_BULK_CS_WRAP_LEN);

// One row of the unusual-device list, parallel to the id table.
struct us_unusual_dev {
	const char *vendorName;
	const char *productName;
	u8 useProtocol;		/* forced command set, or USB_SC_DEVICE */
	u8 useTransport;	/* forced transport, or USB_PR_DEVICE */
	int (*initFunction)(us_data *us);
};

struct us_data {
	struct mutex dev_mutex;		/* a command, resets, suspend, the LUN query */
	// The probe fills these before the host is added; read-only after.
	usb_device *device;
	usb_interface *interface;
	const us_unusual_dev *quirk_entry;
	unsigned long quirk_flags;
	unsigned long state_flags;	/* STATE_*: atomic bit operations */
	// The transport, chosen and set up by the probe (and a sub-driver's
	// stage one) before the control thread runs.
	unsigned int bulk_out_pipe;
	unsigned int bulk_in_pipe;
	unsigned int ctrl_out_pipe;
	unsigned int ctrl_in_pipe;
	unsigned int intr_in_pipe;
	const char *transport_name;
	const char *protocol_name;
	u32 csw_signature;
	u8 subclass;
	u8 protocol;
	u8 max_lun;			/* the probe's LUN query, before the scan */
	u8 interface_number;
	u8 intr_interval;
	trans_cmnd transport;
	trans_reset transport_reset;
	proto_cmnd protocol_handler;
	// The command in flight: set by queuecommand and cleared by the control
	// thread, both under the host lock (one the analysis cannot reach from
	// here: the host is around us, not pointed to). The thread and the
	// transports it runs read it unlocked while it is theirs to clear.
	scsi_cmnd *srb;
	unsigned int tag __guarded_by(dev_mutex);	/* of the last bulk command block */
	// Made by the probe, freed at release after the thread stopped; the
	// transfers through them hold dev_mutex, an abort only unlinks.
	urb *current_urb;
	usb_ctrlrequest *ctrl_request;
	usb_sg_request sg_request;
	unsigned char *io_buffer;
	dma_addr_t ctrl_request_dma;
	dma_addr_t io_buffer_dma;
	task_struct *control_thread;	/* started by the probe, stopped at release */
	completion command_ready;	/* a command for the control thread, or its end */
	completion abort_done;		/* the thread let go of an aborted command */
	wait_queue_head_t settle_wait;	/* the scan delay and reset pause */
	completion scan_done;
	// A sub-driver's, set in its stage one, used by its command path.
	void *subdriver_data;
	void (*subdriver_data_free)(void *data);
	void (*power_hook)(us_data *us, int on);
	int last_sector_check;		/* set by slave_configure; the command path clears it under dev_mutex */
	int last_sector_failures __guarded_by(dev_mutex);
};

static inline Scsi_Host *us_to_host(us_data *us)
{
	return (Scsi_Host *)((char *)us - __builtin_offsetof(Scsi_Host, hostdata));
}
static inline us_data *host_to_us(Scsi_Host *host) { return (us_data *)host->hostdata; }

// Big-endian fields of command blocks and emulated answers.
static inline u32 us_get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static inline u16 us_get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
static inline void us_put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}
static inline u32 us_get_le32(const u8 *p) { return (u32)p[3] << 24 | (u32)p[2] << 16 | (u32)p[1] << 8 | p[0]; }

// Cursor into a command's data for piecewise copies: the entry (null means
// the first) and the offset in it.
struct us_xfer_cursor {
	void *entry;			/* the scatterlist entry, null before the first copy */
	unsigned int offset;		/* into that entry */
	unsigned int done;		/* bytes copied so far */
};
enum xfer_buf_dir { TO_XFER_BUF = 0, FROM_XFER_BUF = 1 };

// The sub-drivers' probe frame: stage one, the transport fields, stage two.
struct us_subdriver_setup {
	const char *transport_name;
	trans_cmnd transport;
	trans_reset transport_reset;
	u8 max_lun;
};

__BEGIN_C
extern const scsi_host_template usb_stor_host_template;
extern const usb_device_id usb_storage_usb_ids[];
extern const us_unusual_dev us_unusual_dev_list[];
extern unsigned int usb_storage_swi_tru_install;
extern unsigned int usb_storage_option_zero_cd;

// Core.
[[nodiscard]] int usb_stor_probe1(us_data **pus, usb_interface *intf, const usb_device_id *id,
				  const us_unusual_dev *unusual_dev);
[[nodiscard]] int usb_stor_probe2(us_data *us);
void usb_stor_disconnect(usb_interface *intf);
int usb_stor_suspend(usb_interface *intf, pm_message_t message);
int usb_stor_resume(usb_interface *intf);
int usb_stor_reset_resume(usb_interface *intf);
int usb_stor_pre_reset(usb_interface *intf);
int usb_stor_post_reset(usb_interface *intf);
void fill_inquiry_response(us_data *us, unsigned char *data, unsigned int data_len);
int vqx_usb_callback_register(int type, void (*fn)(int start, int port, int bus));
int vqx_usb_callback_unregister(int type);
// Flags set by the letters of a "quirks" item for vid:pid, or -1 when no
// item names the device.
long usb_stor_parse_quirks(const char *quirks, u16 vid, u16 pid);
// The root-hub port at the head of a device path ("1.4" gives 1).
int usb_stor_path_port(const char *devpath);
// The USB driver record of the storage driver and of each sub-driver: only
// the name, the probe and the id table differ.
#define USB_STOR_DRIVER(drv_name, probe_fn, ids) \
	{ \
		.name = drv_name, .probe = probe_fn, .disconnect = usb_stor_disconnect, .ioctl = nullptr, \
		.suspend = usb_stor_suspend, .resume = usb_stor_resume, .reset_resume = usb_stor_reset_resume, \
		.pre_reset = usb_stor_pre_reset, .post_reset = usb_stor_post_reset, .id_table = ids, .driver = {}, \
		.dynids = {}, .no_dynamic_id = 1, .supports_autosuspend = 0, .soft_unbind = 1, \
	}

// A sub-driver's probe: the unusual entry of the matched row's index.
[[nodiscard]] int usb_stor_subdriver_probe(usb_interface *intf, const usb_device_id *id, const usb_device_id *ids,
					   const us_unusual_dev *entries, const us_subdriver_setup *setup);

// Transports.
int usb_stor_control_msg(us_data *us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
			 void *data, u16 size, int timeout);
int usb_stor_ctrl_transfer(us_data *us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
			   void *data, u16 size);
int usb_stor_bulk_transfer_buf(us_data *us, unsigned int pipe, void *buf, unsigned int length,
			       unsigned int *act_len);
int usb_stor_bulk_transfer_sg(us_data *us, unsigned int pipe, void *buf, unsigned int length, int use_sg,
			      int *residual);
int usb_stor_bulk_srb(us_data *us, unsigned int pipe, scsi_cmnd *srb);
int usb_stor_clear_halt(us_data *us, unsigned int pipe);
void usb_stor_stop_transport(us_data *us);
void usb_stor_invoke_transport(scsi_cmnd *srb, us_data *us) __requires(us->dev_mutex);
int usb_stor_CB_transport(scsi_cmnd *srb, us_data *us);
int usb_stor_CB_reset(us_data *us);
int usb_stor_Bulk_transport(scsi_cmnd *srb, us_data *us) __requires(us->dev_mutex);
int usb_stor_Bulk_max_lun(us_data *us);
int usb_stor_Bulk_reset(us_data *us);
int usb_stor_port_reset(us_data *us);
// What a finished transfer's status and length mean (the halt of a
// stalled bulk pipe is cleared here).
int interpret_urb_result(us_data *us, unsigned int pipe, unsigned int length, int result, unsigned int partial);
extern const unsigned char usb_stor_sense_invalidCDB[18];

// SCSI glue and command sets.
void usb_stor_report_bus_reset(us_data *us);
void usb_stor_report_device_reset(us_data *us);
unsigned int usb_stor_access_xfer_buf(unsigned char *buffer, unsigned int buflen, scsi_cmnd *srb,
				      us_xfer_cursor *cursor, enum xfer_buf_dir dir);
void usb_stor_set_xfer_buf(unsigned char *buffer, unsigned int buflen, scsi_cmnd *srb);
void usb_stor_transparent_scsi_command(scsi_cmnd *srb, us_data *us) __requires(us->dev_mutex);
void usb_stor_pad12_command(scsi_cmnd *srb, us_data *us) __requires(us->dev_mutex);
void usb_stor_ufi_command(scsi_cmnd *srb, us_data *us) __requires(us->dev_mutex);
void last_sector_hacks(us_data *us, scsi_cmnd *srb) __requires(us->dev_mutex);
const char *host_info(Scsi_Host *host);
int proc_info(Scsi_Host *host, char *buffer, char **start, long offset, int length, int inout);
int bus_reset(scsi_cmnd *srb);

// Device table.
int usb_usual_ignore_device(usb_interface *intf);
int usb_stor_euscsi_init(us_data *us);
int usb_stor_ucr61s2b_init(us_data *us);
int usb_stor_huawei_e220_init(us_data *us);
int sierra_ms_init(us_data *us);
int option_ms_init(us_data *us);
__END_C
