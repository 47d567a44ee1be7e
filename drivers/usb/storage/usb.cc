// The USB mass-storage driver: each bound interface is a SCSI host whose
// commands run one at a time in its control thread.
#include "drivers/usb/storage/usb.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/freezer.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/moduleparam.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/usb/hcd.h"
#include "vorix/utsname.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "usb_storage."

// Seconds to wait before scanning a new device; 0 scans at once.
static unsigned int delay_use = 5;
module_param(delay_use, uint, 0644);
// Parsed anew in get_device_info at each probe, so a change at run time affects devices probed
// later, not those already bound.
static char quirks[128];
module_param_string(quirks, quirks, sizeof(quirks), 0644);

// The platform's activity hook: entry 1 is told (start, port, bus) around
// each command. Read without a lock; each call reads the entry once.
typedef void (*vqx_usb_cb_t)(int start, int port, int bus);
static vqx_usb_cb_t vqx_usb_cbs[2];

extern "C" int vqx_usb_callback_register(int type, vqx_usb_cb_t fn)
{
	// Type 1 is the only slot accepted; a slot in use answers -EBUSY until it is unregistered.
	if (type != 1)
		return -EINVAL;
	if (__atomic_load_n(&vqx_usb_cbs[1], __ATOMIC_RELAXED))
		return -EBUSY;
	// Release pairs with the acquire loads in the control thread, so whatever the caller set up
	// before registering is visible when the callback runs.
	__atomic_store_n(&vqx_usb_cbs[1], fn, __ATOMIC_RELEASE);
	return 0;
}
EXPORT_SYMBOL(vqx_usb_callback_register);

extern "C" int vqx_usb_callback_unregister(int type)
{
	if (type != 1)
		return -EINVAL;
	__atomic_store_n(&vqx_usb_cbs[1], nullptr, __ATOMIC_RELEASE);
	return 0;
}
EXPORT_SYMBOL(vqx_usb_callback_unregister);

// Handles one command per completion of command_ready. Being woken with us->srb null is the order
// to quit, which release_everything relies on.
static int usb_stor_control_thread(void *__us)
{
	auto *us = (us_data *)__us;
	Scsi_Host *host = us_to_host(us);
	int port = usb_stor_path_port(us->device->devpath);
	int bus = us->device->bus ? us->device->bus->busnum : 0;
	for (;;) {
		if (wait_for_completion_interruptible(&us->command_ready))
			break;
		// The mutex can sleep, so it has to be taken before the host spinlock. It is held for the
		// whole command, which keeps resets and suspend out until the command ends.
		mutex_lock(&us->dev_mutex);
		spin_lock_irq(host->host_lock);
		scsi_cmnd *srb = us->srb;
		if (!srb) {
			spin_unlock_irq(host->host_lock);
			mutex_unlock(&us->dev_mutex);
			break;
		}
		// The command timed out before it was started. The jump keeps the host lock held, as the
		// code at the label expects, and passes over scsi_done.
		if (test_bit(STATE_TIMED_OUT, &us->state_flags)) {
			srb->result = DID_ABORT << 16;
			goto skip_for_abort;
		}
		// The protocol handler may sleep in USB transfers, so it cannot run under the spinlock;
		// dev_mutex alone covers it.
		spin_unlock_irq(host->host_lock);
		if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
			srb->result = DID_ERROR << 16;
		} else if ((srb->device->id && !(us->quirk_flags & SCM_MULT_TARG)) || srb->device->lun > us->max_lun) {
			// Reached for a nonzero target id without SCM_MULT_TARG, or a LUN past the limit.
			// max_lun is the highest valid number, not a count: 7 admits LUNs 0 to 7.
			srb->result = DID_BAD_TARGET << 16;
		} else if (srb->cmnd[0] == INQUIRY && (us->quirk_flags & FIX_INQUIRY)) {
			// The reply is built from this template and the protocol handler is not called.
			// Elements beyond the five listed start as zero.
			unsigned char data[36] = {0x00, 0x80, 0x02, 0x02, 0x1F};
			fill_inquiry_response(us, data, sizeof(data));
			srb->result = SAM_STAT_GOOD;
		} else {
			// Loaded into a local so that the null test and the call use the same pointer even if
			// the hook is unregistered in between.
			vqx_usb_cb_t cb = __atomic_load_n(&vqx_usb_cbs[1], __ATOMIC_ACQUIRE);
			if (cb)
				cb(1, port, bus);
			us->protocol_handler(srb, us);
		}
		spin_lock_irq(host->host_lock);
		// An aborted command is not reported through scsi_done; whoever waits on abort_done is
		// told below instead.
		if (srb->result != DID_ABORT << 16) {
			srb->scsi_done(srb);
			vqx_usb_cb_t cb = __atomic_load_n(&vqx_usb_cbs[1], __ATOMIC_ACQUIRE);
			if (cb)
				cb(0, port, bus);
		}
	skip_for_abort:
		// An abort waits for the thread to let go of the command.
		if (test_bit(STATE_TIMED_OUT, &us->state_flags)) {
			complete(&us->abort_done);
			clear_bit(STATE_ABORTING, &us->state_flags);
			clear_bit(STATE_TIMED_OUT, &us->state_flags);
		}
		// Cleared in the same host lock section as scsi_done, so queuecommand, which sets srb
		// under that lock, cannot slip in a new command that this line would then wipe out.
		us->srb = nullptr;
		spin_unlock_irq(host->host_lock);
		mutex_unlock(&us->dev_mutex);
	}
	// Wait to be stopped, so that kthread_stop finds us.
	for (;;) {
		// The state is set before the test, so a stop request arriving between the test and
		// schedule() makes the thread runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

static int usb_stor_scan_thread(void *__us)
{
	auto *us = (us_data *)__us;
	printk(KERN_DEBUG "usb-storage: device found at %d\n", us->device->devnum);
	// Kernel threads are not freezable by default; without this the try_to_freeze below would have
	// no effect.
	set_freezable();
	if (delay_use > 0) {
		printk(KERN_DEBUG "usb-storage: waiting for device to settle before scanning\n");
		// A fixed deadline, so time spent frozen counts towards the delay. With delay_use 5 it
		// lies 5000 ms ahead and is reached in steps of up to 100 ms, the last one cut to what is
		// left.
		unsigned long end = jiffies + msecs_to_jiffies(delay_use * 1000);
		// In steps, so that a freeze meanwhile is honoured and the rest
		// of the delay still waited.
		while (!test_bit(STATE_NO_SCAN, &us->state_flags) && time_before(jiffies, end)) {
			long left = (long)(end - jiffies);
			long step = (long)msecs_to_jiffies(100);
			(void)wait_event_timeout(us->settle_wait, test_bit(STATE_NO_SCAN, &us->state_flags),
						 left < step ? left : step);
			(void)try_to_freeze();
		}
	}
	// Tested again because the loop also ends when a disconnect sets STATE_NO_SCAN.
	if (!test_bit(STATE_NO_SCAN, &us->state_flags)) {
		// Only Bulk devices are asked for their highest LUN. The others keep what the probe chose,
		// and SINGLE_LUN keeps the 0 set in usb_stor_probe2.
		if (us->protocol == USB_PR_BULK && !(us->quirk_flags & SINGLE_LUN)) {
			// Keeps the query from overlapping a command or a reset, and must be dropped before
			// the scan, whose commands need the mutex in the control thread.
			mutex_lock(&us->dev_mutex);
			us->max_lun = (u8)usb_stor_Bulk_max_lun(us);
			mutex_unlock(&us->dev_mutex);
		}
		scsi_scan_host(us_to_host(us));
		printk(KERN_DEBUG "usb-storage: device scan complete\n");
	}
	// Signalled on every path, scan or no scan, since quiesce_and_remove_host waits for it. The
	// record may be freed afterwards, so nothing below may touch us.
	complete(&us->scan_done);
	return 0;
}

// Flags the "quirks" parameter gives; the others stay as the table has them.
static constexpr unsigned long param_quirks = SINGLE_LUN | FIX_CAPACITY | IGNORE_RESIDUE | NOT_LOCKABLE |
					      NO_WP_DETECT | MAX_SECTORS_64 | IGNORE_DEVICE | CAPACITY_HEURISTICS |
					      SANE_SENSE | CAPACITY_OK | BAD_SENSE;

// Settles command set, transport code and quirk flags from the table row, the interface descriptor
// and the "quirks" parameter, in that order of refinement. A nonzero return makes usb_stor_probe1
// release everything.
static int get_device_info(us_data *us, const usb_device_id *id, const us_unusual_dev *unusual_dev)
{
	usb_device *dev = us->device;
	usb_interface_descriptor *idesc = &us->interface->cur_altsetting->desc;
	us->quirk_entry = unusual_dev;
	// USB_SC_DEVICE and USB_PR_DEVICE mean "no override": the interface's own descriptor value is
	// used.
	us->subclass = unusual_dev->useProtocol == USB_SC_DEVICE ? idesc->bInterfaceSubClass : unusual_dev->useProtocol;
	us->protocol = unusual_dev->useTransport == USB_PR_DEVICE ? idesc->bInterfaceProtocol : unusual_dev->useTransport;
	us->quirk_flags = id->driver_info & 0xffffff;
	long f = usb_stor_parse_quirks(quirks, dev->descriptor.idVendor, dev->descriptor.idProduct);
	if (f >= 0) {
		// A match replaces the whole parameter-controlled group, not just the flags it names.
		// Table flags SINGLE_LUN | GO_SLOW (0x101) with f = IGNORE_RESIDUE (0x20) give 0x120:
		// SINGLE_LUN is lost and GO_SLOW stays. An f of 0 clears the group.
		us->quirk_flags = (us->quirk_flags & ~param_quirks) | (unsigned long)f;
		// Named after the driver binding the interface: a card reader's own.
		printk(KERN_INFO "%s %s: Quirks match for vid %04x pid %04x: %lx\n",
		       dev_driver_string(&us->interface->dev), dev_name(&us->interface->dev),
		       dev->descriptor.idVendor, dev->descriptor.idProduct, (unsigned long)f);
	}
	// Checked after the parameter is merged, so the parameter can both add this flag and lift it
	// from a table row.
	if (us->quirk_flags & IGNORE_DEVICE) {
		printk(KERN_INFO "usb-storage: device ignored\n");
		return -ENODEV;
	}
	if (dev->speed != USB_SPEED_HIGH)
		us->quirk_flags &= ~GO_SLOW;
	// Class rows have no vendor or product and repeat the interface's own codes by design, so they
	// would otherwise draw the notice below every time.
	if (id->idVendor || id->idProduct) {
		static const char *const msgs[3] = {"an unneeded SubClass entry", "an unneeded Protocol entry",
						    "unneeded SubClass and Protocol entries"};
		// Starting at -1 turns the two findings into an index: subclass only gives 0, protocol
		// only 1, both 2, and neither stays at -1, which prints nothing.
		int msg = -1;
		if (unusual_dev->useProtocol != USB_SC_DEVICE && us->subclass == idesc->bInterfaceSubClass)
			msg += 1;
		if (unusual_dev->useTransport != USB_PR_DEVICE && us->protocol == idesc->bInterfaceProtocol)
			msg += 2;
		if (msg >= 0 && !(us->quirk_flags & NEED_OVERRIDE)) {
			printk(KERN_NOTICE "usb-storage: This device (%04x,%04x,%04x S %02x P %02x) has %s in "
					   "unusual_devs (kernel %s)\n",
			       dev->descriptor.idVendor, dev->descriptor.idProduct, dev->descriptor.bcdDevice,
			       idesc->bInterfaceSubClass, idesc->bInterfaceProtocol, msgs[msg], init_utsname()->release);
			printk(KERN_NOTICE "usb-storage: Please send a copy of this message to the USB storage "
					   "driver's maintainers\n");
		}
	}
	return 0;
}

// An unknown protocol leaves transport null. A sub-driver fills it in between the two probe
// stages; if nobody does, usb_stor_probe2 refuses the device.
static void get_transport(us_data *us)
{
	switch (us->protocol) {
	case USB_PR_CB:
		us->transport_name = "Control/Bulk";
		us->transport = usb_stor_CB_transport;
		us->transport_reset = usb_stor_CB_reset;
		us->max_lun = 7;
		break;
	case USB_PR_CBI:
		us->transport_name = "Control/Bulk/Interrupt";
		us->transport = usb_stor_CB_transport;
		us->transport_reset = usb_stor_CB_reset;
		us->max_lun = 7;
		break;
	// max_lun is left at 0 from the memset until the scan thread queries the device.
	case USB_PR_BULK:
		us->transport_name = "Bulk";
		us->transport = usb_stor_Bulk_transport;
		us->transport_reset = usb_stor_Bulk_reset;
		break;
	default:
		break;
	}
}

// Must run after get_transport, because some command sets lower the LUN limit chosen there: a
// Control/Bulk device gets 7, which 8070i turns into 0 while UFI leaves it at 7.
static void get_protocol(us_data *us)
{
	switch (us->subclass) {
	case USB_SC_RBC:
		us->protocol_name = "Reduced Block Commands (RBC)";
		us->protocol_handler = usb_stor_transparent_scsi_command;
		break;
	case USB_SC_8020:
		us->protocol_name = "8020i";
		us->protocol_handler = usb_stor_pad12_command;
		us->max_lun = 0;
		break;
	case USB_SC_QIC:
		us->protocol_name = "QIC-157";
		us->protocol_handler = usb_stor_pad12_command;
		us->max_lun = 0;
		break;
	case USB_SC_8070:
		us->protocol_name = "8070i";
		us->protocol_handler = usb_stor_pad12_command;
		us->max_lun = 0;
		break;
	case USB_SC_SCSI:
		us->protocol_name = "Transparent SCSI";
		us->protocol_handler = usb_stor_transparent_scsi_command;
		break;
	case USB_SC_UFI:
		us->protocol_name = "Uniform Floppy Interface (UFI)";
		us->protocol_handler = usb_stor_ufi_command;
		break;
	default:
		break;
	}
}

// Takes the first bulk-in, bulk-out and interrupt-in endpoint of the current setting and ignores
// further ones.
static int get_pipes(us_data *us)
{
	usb_host_interface *altsetting = us->interface->cur_altsetting;
	usb_endpoint_descriptor *ep_in = nullptr, *ep_out = nullptr, *ep_int = nullptr;
	for (int i = 0; i < altsetting->desc.bNumEndpoints; i++) {
		usb_endpoint_descriptor *ep = &altsetting->endpoint[i].desc;
		if (usb_endpoint_xfer_bulk(ep)) {
			if (usb_endpoint_dir_in(ep)) {
				if (!ep_in)
					ep_in = ep;
			} else if (!ep_out) {
				ep_out = ep;
			}
		} else if (usb_endpoint_xfer_int(ep) && usb_endpoint_dir_in(ep) && !ep_int) {
			ep_int = ep;
		}
	}
	// The interrupt endpoint is mandatory for CBI only; on other transports it is recorded if
	// present.
	if (!ep_in || !ep_out || (us->protocol == USB_PR_CBI && !ep_int)) {
		printk(KERN_DEBUG "usb-storage: Endpoint sanity check failed! Rejecting dev.\n");
		return -EIO;
	}
	us->ctrl_out_pipe = usb_sndctrlpipe(us->device, 0);
	us->ctrl_in_pipe = usb_rcvctrlpipe(us->device, 0);
	// The mask strips the direction bit from the address: 0x81 becomes endpoint 1.
	us->bulk_out_pipe = usb_sndbulkpipe(us->device, ep_out->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	us->bulk_in_pipe = usb_rcvbulkpipe(us->device, ep_in->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	if (ep_int) {
		us->intr_in_pipe = usb_rcvintpipe(us->device, ep_int->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
		us->intr_interval = ep_int->bInterval;
	}
	return 0;
}

// Undoes a probe from any stage, hence the tests for parts not yet made. The thread goes first
// because it uses the URB and the buffers freed after it.
static void release_everything(us_data *us)
{
	if (us->control_thread) {
		// With no command the thread leaves its loop.
		complete(&us->command_ready);
		kthread_stop(us->control_thread);
		us->control_thread = nullptr;
	}
	if (us->subdriver_data_free && us->subdriver_data)
		us->subdriver_data_free(us->subdriver_data);
	// The sub-driver's hook releases only what its data refers to; the block itself is freed here,
	// so the hook must not free it.
	kfree(us->subdriver_data);
	us->subdriver_data = nullptr;
	usb_free_urb(us->current_urb);
	us->current_urb = nullptr;
	if (us->io_buffer)
		usb_buffer_free(us->device, US_IOBUF_SIZE, us->io_buffer, us->io_buffer_dma);
	us->io_buffer = nullptr;
	if (us->ctrl_request)
		usb_buffer_free(us->device, sizeof(usb_ctrlrequest), us->ctrl_request, us->ctrl_request_dma);
	us->ctrl_request = nullptr;
	usb_set_intfdata(us->interface, nullptr);
	// Comes last because us lives inside the host's hostdata and may vanish with this reference.
	scsi_host_put(us_to_host(us));
}

static void quiesce_and_remove_host(us_data *us)
{
	Scsi_Host *host = us_to_host(us);
	// A device already gone refuses new commands at once, and the one
	// in flight is cut short: its transfers would only end by the SCSI
	// time-out. The host's removal still has the control thread to
	// carry out what it sends (the caches' flush).
	if (usb_state_hint(us->device) == USB_STATE_NOTATTACHED) {
		spin_lock_irq(host->host_lock);
		set_bit(STATE_DISCONNECTING, &us->state_flags);
		usb_stor_stop_transport(us);
		spin_unlock_irq(host->host_lock);
	}
	// The flag has to be set before the wake-up, or the scan thread would find its condition still
	// false and sleep on. Waiting for scan_done then ensures that no scan is running while the
	// host is removed.
	set_bit(STATE_NO_SCAN, &us->state_flags);
	wake_up(&us->settle_wait);
	wait_for_completion(&us->scan_done);
	scsi_remove_host(host);
	spin_lock_irq(host->host_lock);
	// For a device still attached this waits until the host is removed, so that the commands sent
	// by the removal can still run.
	set_bit(STATE_DISCONNECTING, &us->state_flags);
	spin_unlock_irq(host->host_lock);
	wake_up(&us->settle_wait);
}

// Stage one: allocates the host with us inside it, then the DMA buffers, then picks transport and
// command set. On failure everything is already released and *pus must not be used; on success the
// caller has to go on to usb_stor_probe2.
extern "C" int usb_stor_probe1(us_data **pus, usb_interface *intf, const usb_device_id *id,
			       const us_unusual_dev *unusual_dev)
{
	Scsi_Host *host = scsi_host_alloc(&usb_stor_host_template, sizeof(us_data));
	if (!host) {
		printk(KERN_WARNING "usb-storage: Unable to allocate the scsi host\n");
		return -ENOMEM;
	}
	host->max_cmd_len = 16;
	us_data *us = host_to_us(host);
	*pus = us;
	// Later code depends on these zeros: null handlers mean "not chosen", null pointers tell
	// release_everything what to skip, and max_lun starts at 0.
	memset(us, 0, sizeof(*us));
	mutex_init(&us->dev_mutex);
	init_completion(&us->command_ready);
	init_completion(&us->abort_done);
	init_waitqueue_head(&us->settle_wait);
	init_completion(&us->scan_done);
	us->interface = intf;
	us->device = interface_to_usbdev(intf);
	us->interface_number = intf->cur_altsetting->desc.bInterfaceNumber;
	usb_set_intfdata(intf, us);
	// Covers both allocations below; they are tested together and release_everything frees
	// whichever succeeded.
	int result = -ENOMEM;
	us->ctrl_request = (usb_ctrlrequest *)usb_buffer_alloc(us->device, sizeof(usb_ctrlrequest), GFP_KERNEL,
							       &us->ctrl_request_dma);
	us->io_buffer = (unsigned char *)usb_buffer_alloc(us->device, US_IOBUF_SIZE, GFP_KERNEL, &us->io_buffer_dma);
	if (!us->ctrl_request || !us->io_buffer)
		goto bad;
	result = get_device_info(us, id, unusual_dev);
	if (result)
		goto bad;
	get_transport(us);
	get_protocol(us);
	return 0;
bad:
	release_everything(us);
	return result;
}
EXPORT_SYMBOL(usb_stor_probe1);

// Stage two: checks the chosen handlers, finds the pipes, starts the threads and adds the host. It
// releases us itself on failure, so callers just pass the result on.
extern "C" int usb_stor_probe2(us_data *us)
{
	Scsi_Host *host = us_to_host(us);
	int result;
	task_struct *th;
	if (!us->transport || !us->protocol_handler) {
		result = -ENXIO;
		goto bad;
	}
	// Applied after the transport, the command set and any sub-driver have set max_lun, so the
	// quirk overrides them all.
	if (us->quirk_flags & SINGLE_LUN)
		us->max_lun = 0;
	result = get_pipes(us);
	if (result)
		goto bad;
	us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!us->current_urb) {
		result = -ENOMEM;
		goto bad;
	}
	// Runs once pipes and URB exist but before the control thread starts, so no SCSI command
	// competes with it for the device.
	if (us->quirk_entry && us->quirk_entry->initFunction) {
		result = us->quirk_entry->initFunction(us);
		if (result)
			goto bad;
	}
	// Started before the host is added, so that a thread is there for any command the SCSI layer
	// queues.
	us->control_thread = kthread_run(usb_stor_control_thread, us, "usb-storage");
	if (IS_ERR(us->control_thread)) {
		printk(KERN_WARNING "usb-storage: Unable to start control thread\n");
		result = (int)PTR_ERR(us->control_thread);
		// release_everything tests this field for null and would otherwise try to stop an error
		// pointer.
		us->control_thread = nullptr;
		goto bad;
	}
	result = scsi_add_host(host, &us->interface->dev);
	if (result) {
		printk(KERN_WARNING "usb-storage: Unable to add the scsi host\n");
		goto bad;
	}
	th = kthread_run(usb_stor_scan_thread, us, "usb-stor-scan");
	if (IS_ERR(th)) {
		printk(KERN_WARNING "usb-storage: Unable to start the device-scanning thread\n");
		// No scan thread exists to signal this, and quiesce_and_remove_host would wait for it
		// forever.
		complete(&us->scan_done);
		quiesce_and_remove_host(us);
		result = (int)PTR_ERR(th);
		goto bad;
	}
	return 0;
bad:
	set_bit(STATE_DISCONNECTING, &us->state_flags);
	release_everything(us);
	return result;
}
EXPORT_SYMBOL(usb_stor_probe2);

extern "C" void usb_stor_disconnect(usb_interface *intf)
{
	auto *us = (us_data *)usb_get_intfdata(intf);
	// The host must be gone before the record is released, as its removal can still send commands
	// that need the control thread and the buffers.
	quiesce_and_remove_host(us);
	release_everything(us);
}
EXPORT_SYMBOL(usb_stor_disconnect);

extern "C" int usb_stor_suspend(usb_interface *intf, pm_message_t)
{
	auto *us = (us_data *)usb_get_intfdata(intf);
	// Waits for a command in progress to finish before the hook, if a sub-driver set one, is told
	// 0 for off; resume passes 1.
	mutex_lock(&us->dev_mutex);
	if (us->power_hook)
		us->power_hook(us, 0);
	mutex_unlock(&us->dev_mutex);
	return 0;
}
EXPORT_SYMBOL(usb_stor_suspend);

extern "C" int usb_stor_resume(usb_interface *intf)
{
	auto *us = (us_data *)usb_get_intfdata(intf);
	mutex_lock(&us->dev_mutex);
	if (us->power_hook)
		us->power_hook(us, 1);
	mutex_unlock(&us->dev_mutex);
	return 0;
}
EXPORT_SYMBOL(usb_stor_resume);

extern "C" int usb_stor_reset_resume(usb_interface *intf)
{
	usb_stor_report_bus_reset((us_data *)usb_get_intfdata(intf));
	return 0;
}
EXPORT_SYMBOL(usb_stor_reset_resume);

// dev_mutex is held from pre-reset to post-reset, across the USB core's reset.
// Takes a lock on the record the interface reaches through its driver data, which no contract can name.
extern "C" int usb_stor_pre_reset(usb_interface *intf) __no_lock_analysis
{
	auto *us = (us_data *)usb_get_intfdata(intf);
	mutex_lock(&us->dev_mutex);
	return 0;
}
EXPORT_SYMBOL(usb_stor_pre_reset);

// Drops what pre-reset took, found again through the interface's driver data.
extern "C" int usb_stor_post_reset(usb_interface *intf) __no_lock_analysis
{
	auto *us = (us_data *)usb_get_intfdata(intf);
	// Reported while dev_mutex is still held, so the control thread cannot start its next command
	// before the SCSI layer has heard of the reset.
	usb_stor_report_bus_reset(us);
	mutex_unlock(&us->dev_mutex);
	return 0;
}
EXPORT_SYMBOL(usb_stor_post_reset);

// id must point into ids, and entries must run parallel to it: a match on ids[3] uses entries[3].
extern "C" int usb_stor_subdriver_probe(usb_interface *intf, const usb_device_id *id, const usb_device_id *ids,
					const us_unusual_dev *entries, const us_subdriver_setup *setup)
{
	us_data *us;
	int result = usb_stor_probe1(&us, intf, id, &entries[id - ids]);
	if (result)
		return result;
	// Replaces whatever get_transport chose in stage one, and must precede stage two, which
	// rejects a null transport.
	us->transport_name = setup->transport_name;
	us->transport = setup->transport;
	us->transport_reset = setup->transport_reset;
	us->max_lun = setup->max_lun;
	return usb_stor_probe2(us);
}
EXPORT_SYMBOL(usb_stor_subdriver_probe);

static int storage_probe(usb_interface *intf, const usb_device_id *id)
{
	// Asked before anything is allocated, so refusing a device here needs no cleanup.
	if (usb_usual_ignore_device(intf))
		return -ENXIO;
	us_data *us;
	// The subtraction is valid only for a row of this very table; the driver record sets
	// no_dynamic_id, which keeps ids added at run time out.
	int result = usb_stor_probe1(&us, intf, id, &us_unusual_dev_list[id - usb_storage_usb_ids]);
	if (result)
		return result;
	return usb_stor_probe2(us);
}

static usb_driver usb_storage_driver = USB_STOR_DRIVER("usb-storage", storage_probe, usb_storage_usb_ids);

static int __init usb_stor_init(void)
{
	printk(KERN_INFO "Initializing USB Mass Storage driver...\n");
	int retval = usb_register(&usb_storage_driver);
	if (retval == 0)
		printk(KERN_INFO "USB Mass Storage support registered.\n");
	return retval;
}
device_initcall(usb_stor_init);

extern "C" void usb_stor_exit(void)
{
	usb_deregister(&usb_storage_driver);
}
