#pragma once
// The USB HID transport's own state and the quirk table's entry points.
#include "vorix/hid.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"
#include "vorix/usb.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

#define HID_CONTROL_FIFO_SIZE 256
#define HID_OUTPUT_FIFO_SIZE 64

#define IO_CTRL_BUSY 1
#define IO_OUT_BUSY 2
#define IO_IN_BUSY 3
#define IO_RESET_WANTED 4
#define IO_HALT_WANTED 6
#define IO_GONE 7
#define IO_STARTED 8
#define IO_IDLE 9
#define IO_KEYS_DOWN 10
#define IO_LED_LIT 11

struct hid_control_fifo {
	u8 direction;
	hid_report *report;
	u8 *bytes;
};

struct hid_output_fifo {
	hid_report *report;
	u8 *bytes;
};

struct usbhid_state {
	// The probe sets these up (URBs, their buffers) before the device
	// is started; a completion owns its URB's buffer while it runs.
	hid_device *hdev;
	usb_interface *interface;
	int interface_number;
	unsigned buffer_size;
	urb *in_urb;
	u8 *in_buffer;
	dma_addr_t in_buffer_dma;
	urb *ctrl_urb;
	u8 *setup_packet;
	dma_addr_t setup_dma;
	hid_control_fifo ctrl_queue[HID_CONTROL_FIFO_SIZE] __guarded_by(lock);
	u8 ctrl_head __guarded_by(lock);
	u8 ctrl_tail __guarded_by(lock);
	u8 *ctrl_buffer;
	dma_addr_t ctrl_buffer_dma;
	unsigned long ctrl_submitted_at __guarded_by(lock);
	urb *out_urb;
	hid_output_fifo out_queue[HID_CONTROL_FIFO_SIZE] __guarded_by(lock); // the first 64 used
	u8 out_head __guarded_by(lock);
	u8 out_tail __guarded_by(lock);
	u8 *out_buffer;
	dma_addr_t out_buffer_dma;
	unsigned long out_submitted_at __guarded_by(lock);
	spinlock_t lock;
	unsigned long io_flags;		/* IO_*: atomic bit operations */
	timer_list retry_timer;		/* armed under the lock; stopped with del_timer_sync */
	unsigned long retry_until __guarded_by(lock);
	unsigned retry_delay_ms __guarded_by(lock);
	work_item reset_job;		/* scheduled from the completions; the work queue orders it */
	work_item restart_job;		/* on "usbhid_resumer": a report queued while idle */
	wait_queue_head_t io_wait;	/* its own lock inside */
	int leds_on __guarded_by(lock);
};

__BEGIN_C
u32 usbhid_lookup_quirk(u16 vendor, u16 product);
int usbhid_quirks_init(char **quirks_param, unsigned n);
// The exponent a high-speed device needs for an endpoint that gives its
// bInterval in full-speed frames (HID_QUIRK_FIX_FULLSPEED_INTERVAL).
int usbhid_fix_fullspeed_interval(int binterval);
void usbhid_quirks_exit(void);
void usbhid_submit_report(hid_device *hdev, hid_report *report, unsigned char dir);
int usbhid_wait_io(hid_device *hdev);
// Force feedback of physical-interface devices, the HID device's start_ff hook.
int hid_pidff_init(hid_device *hdev);
int usbhid_open(hid_device *hdev);
void usbhid_close(hid_device *hdev);
void usbhid_init_reports(hid_device *hdev);
// NumLock off: the first NumLock usage of the output reports is set to 0 and sent.
void usbhid_set_leds(hid_device *hdev);
// Run-time power management does nothing in this system.
int usbhid_get_power(hid_device *hdev);
void usbhid_put_power(hid_device *hdev);
__END_C
