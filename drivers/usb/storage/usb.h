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

#define US_FL_SINGLE_LUN 0x00000001
#define US_FL_IGNORE_RESIDUE 0x00000100
#define US_FL_GO_SLOW 0x00400000
#define US_FL_BULK_IGNORE_TAG 0x04000000

#define US_FLIDX_URB_ACTIVE 0
#define US_FLIDX_SG_ACTIVE 1
#define US_FLIDX_ABORTING 2
#define US_FLIDX_DISCONNECTING 3
#define US_FLIDX_RESETTING 4
#define US_FLIDX_TIMED_OUT 5
#define US_FLIDX_NO_SCAN 6

#define USB_STOR_XFER_GOOD 0
#define USB_STOR_XFER_SHORT 1
#define USB_STOR_XFER_STALLED 2
#define USB_STOR_XFER_LONG 3
#define USB_STOR_XFER_ERROR 4

#define USB_STOR_TRANSPORT_GOOD 0
#define USB_STOR_TRANSPORT_FAILED 1
#define USB_STOR_TRANSPORT_NO_SENSE 2
#define USB_STOR_TRANSPORT_ERROR 3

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

struct us_data {
	struct mutex dev_mutex;		/* the device, against resets and the scan */
	usb_device *pusb_dev;
	usb_interface *pusb_intf;
	unsigned long fflags;
	unsigned long dflags;		/* US_FLIDX_* */
	unsigned int send_bulk_pipe;
	unsigned int recv_bulk_pipe;
	unsigned int send_ctrl_pipe;
	unsigned int recv_ctrl_pipe;
	unsigned int recv_intr_pipe;
	const char *transport_name;
	const char *protocol_name;
	u32 bcs_signature;
	u8 subclass;
	u8 protocol;
	u8 max_lun;
	u8 ifnum;
	u8 ep_bInterval;
	trans_cmnd transport;
	trans_reset transport_reset;
	proto_cmnd proto_handler;
	scsi_cmnd *srb;			/* the command in flight, under the host lock */
	unsigned int tag;
	urb *current_urb;
	usb_ctrlrequest *cr;
	unsigned char *iobuf;
	task_struct *ctl_thread;
	completion cmnd_ready;		/* a command for the control thread */
	completion notify;		/* the thread's start, aborts */
	wait_queue_head_t delay_wait;	/* the scan delay and reset pause */
	completion scanning_done;
	void (*done)(scsi_cmnd *srb);
};

static inline Scsi_Host *us_to_host(us_data *us)
{
	return (Scsi_Host *)((char *)us - __builtin_offsetof(Scsi_Host, hostdata));
}
static inline us_data *host_to_us(Scsi_Host *host) { return (us_data *)host->hostdata; }

__BEGIN_C
extern const scsi_host_template usb_stor_host_template;
int usb_stor_Bulk_transport(scsi_cmnd *srb, us_data *us);
int usb_stor_Bulk_max_lun(us_data *us);
int usb_stor_Bulk_reset(us_data *us);
void usb_stor_invoke_transport(scsi_cmnd *srb, us_data *us);
void usb_stor_transparent_scsi_command(scsi_cmnd *srb, us_data *us);
void usb_stor_stop_transport(us_data *us);
int usb_stor_clear_halt(us_data *us, unsigned int pipe);
int usb_stor_control_msg(us_data *us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
			 void *data, u16 size, int timeout);
int usb_stor_bulk_transfer_buf(us_data *us, unsigned int pipe, void *buf, unsigned int length,
			       unsigned int *act_len);
// What a finished transfer's status and length mean (the halt of a
// stalled bulk pipe is cleared here).
int interpret_urb_result(us_data *us, unsigned int pipe, unsigned int length, int result, unsigned int partial);
extern const unsigned char usb_stor_sense_invalidCDB[18];
__END_C
