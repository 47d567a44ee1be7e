// The USB mass-storage driver: each bound interface is a SCSI host whose
// commands run one at a time in its control thread.
#include "drivers/usb/storage/usb.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/freezer.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/moduleparam.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "usb_storage."

static unsigned int delay_use = 5;
module_param(delay_use, uint, 0644);

// The platform's per-port activity hook, called around every command.
typedef void (*vqx_usb_callback_t)(usb_device *udev, int active);
static vqx_usb_callback_t vqx_usb_callback;

extern "C" int vqx_usb_callback_register(vqx_usb_callback_t cb)
{
	if (vqx_usb_callback)
		return -EBUSY;
	vqx_usb_callback = cb;
	return 0;
}
EXPORT_SYMBOL(vqx_usb_callback_register);

extern "C" void vqx_usb_callback_unregister(vqx_usb_callback_t cb)
{
	if (vqx_usb_callback == cb)
		vqx_usb_callback = nullptr;
}
EXPORT_SYMBOL(vqx_usb_callback_unregister);

static int usb_stor_control_thread(void *__us)
{
	auto *us = (us_data *)__us;
	Scsi_Host *host = us_to_host(us);
	for (;;) {
		if (wait_for_completion_interruptible(&us->cmnd_ready))
			break;
		mutex_lock(&us->dev_mutex);
		spin_lock_irq(host->host_lock);
		// Woken with no command: the host is gone and nothing more
		// comes. Any command handed over before is carried out (and
		// fails on a gone device), or an abort would wait for ever.
		scsi_cmnd *srb = us->srb;
		if (!srb) {
			spin_unlock_irq(host->host_lock);
			mutex_unlock(&us->dev_mutex);
			break;
		}
		if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
			srb->result = DID_ABORT << 16;
			goto SkipForAbort;
		}
		spin_unlock_irq(host->host_lock);
		if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
			srb->result = DID_ERROR << 16;
		} else if (srb->device->id || srb->device->lun > us->max_lun) {
			srb->result = DID_BAD_TARGET << 16;
		} else {
			if (vqx_usb_callback)
				vqx_usb_callback(us->pusb_dev, 1);
			us->proto_handler(srb, us);
			if (vqx_usb_callback)
				vqx_usb_callback(us->pusb_dev, 0);
		}
		spin_lock_irq(host->host_lock);
		if (srb->result != DID_ABORT << 16 && !test_bit(US_FLIDX_TIMED_OUT, &us->dflags))
			srb->scsi_done(srb);
		else {
		SkipForAbort:
			;
		}
		// An abort waits for the thread to let go of the command.
		if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
			complete(&us->notify);
			clear_bit(US_FLIDX_ABORTING, &us->dflags);
			clear_bit(US_FLIDX_TIMED_OUT, &us->dflags);
		}
		us->srb = nullptr;
		spin_unlock_irq(host->host_lock);
		mutex_unlock(&us->dev_mutex);
	}
	// Wait to be stopped, so that kthread_stop finds us.
	for (;;) {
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
	printk(KERN_DEBUG "usb-storage: device found at %d\n", us->pusb_dev->devnum);
	set_freezable();
	if (delay_use > 0) {
		printk(KERN_DEBUG "usb-storage: waiting for device to settle before scanning\n");
		for (unsigned int t = 0; t < delay_use * 10 && !test_bit(US_FLIDX_NO_SCAN, &us->dflags); t++)
			msleep(100);
	}
	if (!test_bit(US_FLIDX_NO_SCAN, &us->dflags)) {
		if (us->protocol == 0x50 && !(us->fflags & US_FL_SINGLE_LUN)) {
			mutex_lock(&us->dev_mutex);
			us->max_lun = (u8)usb_stor_Bulk_max_lun(us);
			mutex_unlock(&us->dev_mutex);
		}
		scsi_scan_host(us_to_host(us));
		printk(KERN_DEBUG "usb-storage: device scan complete\n");
	}
	complete(&us->scanning_done);
	return 0;
}

static int get_pipes(us_data *us)
{
	usb_host_interface *altsetting = us->pusb_intf->cur_altsetting;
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
	if (!ep_in || !ep_out || (us->protocol == 0x00 && !ep_int)) {
		printk(KERN_DEBUG "usb-storage: Endpoint sanity check failed! Rejecting dev.\n");
		return -EIO;
	}
	us->send_ctrl_pipe = usb_sndctrlpipe(us->pusb_dev, 0);
	us->recv_ctrl_pipe = usb_rcvctrlpipe(us->pusb_dev, 0);
	us->send_bulk_pipe = usb_sndbulkpipe(us->pusb_dev, ep_out->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	us->recv_bulk_pipe = usb_rcvbulkpipe(us->pusb_dev, ep_in->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	if (ep_int) {
		us->recv_intr_pipe = usb_rcvintpipe(us->pusb_dev, ep_int->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
		us->ep_bInterval = ep_int->bInterval;
	}
	return 0;
}

static void release_resources(us_data *us)
{
	if (us->ctl_thread) {
		// With no command the thread leaves its loop.
		complete(&us->cmnd_ready);
		kthread_stop(us->ctl_thread);
		us->ctl_thread = nullptr;
	}
	usb_free_urb(us->current_urb);
	us->current_urb = nullptr;
	kfree(us->iobuf);
	us->iobuf = nullptr;
	kfree(us->cr);
	us->cr = nullptr;
}

static int storage_probe(usb_interface *intf, const usb_device_id *id)
{
	usb_host_interface *alt = intf->cur_altsetting;
	Scsi_Host *host = scsi_host_alloc(&usb_stor_host_template, sizeof(us_data));
	if (!host) {
		printk(KERN_WARNING "usb-storage: Unable to allocate the scsi host\n");
		return -ENOMEM;
	}
	host->max_cmd_len = 16;
	us_data *us = host_to_us(host);
	memset(us, 0, sizeof(*us));
	mutex_init(&us->dev_mutex);
	init_completion(&us->cmnd_ready);
	init_completion(&us->notify);
	init_waitqueue_head(&us->delay_wait);
	init_completion(&us->scanning_done);
	us->pusb_intf = intf;
	us->pusb_dev = interface_to_usbdev(intf);
	us->ifnum = alt->desc.bInterfaceNumber;
	us->subclass = alt->desc.bInterfaceSubClass;
	us->protocol = alt->desc.bInterfaceProtocol;
	us->fflags = id->driver_info;
	usb_set_intfdata(intf, us);
	int result = -ENOMEM;
	us->cr = (usb_ctrlrequest *)kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
	us->iobuf = (unsigned char *)kmalloc(US_IOBUF_SIZE, GFP_KERNEL);
	us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!us->cr || !us->iobuf || !us->current_urb)
		goto bad;
	switch (us->protocol) {
	case 0x50:
		us->transport_name = "Bulk";
		us->transport = usb_stor_Bulk_transport;
		us->transport_reset = usb_stor_Bulk_reset;
		break;
	default:
		// Control/Bulk(/Interrupt) and the sub-drivers' transports are not built.
		printk(KERN_INFO "usb-storage: transport 0x%02x not supported\n", us->protocol);
		result = -ENXIO;
		goto bad;
	}
	switch (us->subclass) {
	case 1:
		us->protocol_name = "Reduced Block Commands (RBC)";
		us->proto_handler = usb_stor_transparent_scsi_command;
		break;
	case 6:
		us->protocol_name = "Transparent SCSI";
		us->proto_handler = usb_stor_transparent_scsi_command;
		break;
	default:
		printk(KERN_INFO "usb-storage: command set 0x%02x not supported\n", us->subclass);
		result = -ENXIO;
		goto bad;
	}
	if (us->fflags & US_FL_SINGLE_LUN)
		us->max_lun = 0;
	result = get_pipes(us);
	if (result)
		goto bad;
	us->ctl_thread = kthread_run(usb_stor_control_thread, us, "usb-storage");
	if (IS_ERR(us->ctl_thread)) {
		printk(KERN_WARNING "usb-storage: Unable to start control thread\n");
		result = (int)PTR_ERR(us->ctl_thread);
		us->ctl_thread = nullptr;
		goto bad;
	}
	result = scsi_add_host(host, &intf->dev);
	if (result) {
		printk(KERN_WARNING "usb-storage: Unable to add the scsi host\n");
		goto bad;
	}
	{
		task_struct *th = kthread_run(usb_stor_scan_thread, us, "usb-stor-scan");
		if (IS_ERR(th)) {
			printk(KERN_WARNING "usb-storage: Unable to start the device-scanning thread\n");
			complete(&us->scanning_done);
			set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
			scsi_remove_host(host);
			result = (int)PTR_ERR(th);
			goto bad;
		}
	}
	return 0;
bad:
	set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
	release_resources(us);
	usb_set_intfdata(intf, nullptr);
	scsi_host_put(host);
	return result;
}

static void storage_disconnect(usb_interface *intf)
{
	auto *us = (us_data *)usb_get_intfdata(intf);
	Scsi_Host *host = us_to_host(us);
	// A device already gone refuses new commands at once, and the one
	// in flight is cut short: its transfers would only end by the SCSI
	// timeout. The host's removal still has the control thread to carry
	// out what it sends (the caches' flush).
	if (us->pusb_dev->state == USB_STATE_NOTATTACHED) {
		set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
		usb_stor_stop_transport(us);
	}
	set_bit(US_FLIDX_NO_SCAN, &us->dflags);
	wait_for_completion(&us->scanning_done);
	scsi_remove_host(host);
	spin_lock_irq(host->host_lock);
	set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
	spin_unlock_irq(host->host_lock);
	release_resources(us);
	usb_set_intfdata(intf, nullptr);
	scsi_host_put(host);
}

static const usb_device_id storage_usb_ids[] = {
	{USB_INTERFACE_INFO(USB_CLASS_MASS_STORAGE, 1, 0x50)},
	{USB_INTERFACE_INFO(USB_CLASS_MASS_STORAGE, 6, 0x50)},
	{},
};

static usb_driver usb_storage_driver = {
	.name = "usb-storage",
	.probe = storage_probe,
	.disconnect = storage_disconnect,
	.id_table = storage_usb_ids,
	.driver = {},
};

static int __init usb_stor_init(void)
{
	printk(KERN_INFO "Initializing USB Mass Storage driver...\n");
	int retval = usb_register(&usb_storage_driver);
	if (retval == 0)
		printk(KERN_INFO "USB Mass Storage support registered.\n");
	return retval;
}
device_initcall(usb_stor_init);
