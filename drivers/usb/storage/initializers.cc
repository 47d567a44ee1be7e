// Routines that put particular devices into a usable state before their
// control thread starts, among them the switches of combined modem and
// storage devices into modem mode.
#include "drivers/usb/storage/usb.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/moduleparam.h"
#include "vorix/scsi.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#undef MODULE_PARAM_PREFIX
// Must stand before the module_param_named lines, which build the visible names from it, such as
// usb_storage.swi_tru_install.
#define MODULE_PARAM_PREFIX "usb_storage."

// 1 normal, 2 force mass storage, 3 force modem.
unsigned int usb_storage_swi_tru_install = 1;
// Mode 0644 lets the value be changed at run time. sierra_ms_init reads it when a device is set
// up, so a change does not affect devices already running.
module_param_named(swi_tru_install, usb_storage_swi_tru_install, uint, 0644);
// 1 force modem, 2 allow mass storage.
unsigned int usb_storage_option_zero_cd = 1;
module_param_named(option_zero_cd, usb_storage_option_zero_cd, uint, 0644);

// Sends the single byte 1 in a vendor request to the interface. The result is dropped, so setup
// goes on even if the device refuses.
extern "C" int usb_stor_euscsi_init(us_data *us)
{
	us->io_buffer[0] = 0x1;
	(void)usb_stor_control_msg(us, us->ctrl_out_pipe, 0x0C, USB_RECIP_INTERFACE | USB_TYPE_VENDOR, 0x01, 0x0,
				   us->io_buffer, 0x1, 5000);
	return 0;
}
EXPORT_SYMBOL(usb_stor_euscsi_init);

// Hand-builds a bulk-only command wrapper around a fixed 12-byte command, sends it and collects
// the status wrapper. No data phase lies between them, which is why the transfer length is 0. The
// wrapper is built in us->io_buffer, and the status then overwrites it.
extern "C" int usb_stor_ucr61s2b_init(us_data *us)
{
	auto *bcb = (bulk_cb_wrap *)us->io_buffer;
	// The array has 13 bytes with the closing zero of the literal; just the first 12 are copied.
	// The embedded zero byte is why the copy uses a fixed length and not a string function.
	static const u8 init_string[] = "\xec\x0a\x06\x00$PCCHIPS";
	bcb->Signature = US_BULK_CB_SIGN;
	bcb->Tag = 0;
	bcb->DataTransferLength = 0;
	bcb->Flags = 0;
	bcb->Lun = 0;
	bcb->Length = 12;
	// Clears the bytes of the command field that the 12-byte copy does not reach.
	memset(bcb->CDB, 0, sizeof(bcb->CDB));
	memcpy(bcb->CDB, init_string, 12);
	int res = usb_stor_bulk_transfer_buf(us, us->bulk_out_pipe, us->io_buffer, US_BULK_CB_WRAP_LEN, nullptr);
	if (res)
		return -EIO;
	unsigned int partial;
	res = usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, &partial);
	// Any result other than zero becomes -EIO; the contents of the status wrapper are not looked
	// at.
	return res ? -EIO : 0;
}
EXPORT_SYMBOL(usb_stor_ucr61s2b_init);

// A standard request without data. Its result is dropped and 0 returned, so the device carries on
// as storage either way.
extern "C" int usb_stor_huawei_e220_init(us_data *us)
{
	(void)usb_stor_control_msg(us, us->ctrl_out_pipe, USB_REQ_SET_FEATURE, USB_TYPE_STANDARD | USB_RECIP_DEVICE,
				   0x01, 0x0, nullptr, 0x0, 1000);
	return 0;
}
EXPORT_SYMBOL(usb_stor_huawei_e220_init);

// The device information a Sierra device answers (60 bytes).
struct swoc_info {
	u8 rev;
	u8 reserved[8];
	// Lies at offset 9, after 1 + 8 bytes. Without the packed attribute the compiler would align
	// it to 10 and the fields would no longer match the answer.
	u16 LinuxSKU;
	u16 LinuxVer;
	u8 reserved2[47];
} __attribute__((packed));
static_assert(sizeof(swoc_info) == 60);

#define SWIMS_SET_MODE_Modem 0x0001
#define SWIMS_USB_REQUEST_SetSwocMode 0x0B
#define SWIMS_USB_REQUEST_GetSwocInfo 0x0A

static int sierra_set_modem_mode(usb_device *udev)
{
	return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), SWIMS_USB_REQUEST_SetSwocMode,
			       USB_TYPE_VENDOR | USB_DIR_OUT, SWIMS_SET_MODE_Modem, 0, nullptr, 0, 5000);
}

// Turns the byte count that usb_control_msg gives on success into 0, so callers can treat any
// non-zero value as an error.
static int sierra_get_swoc_info(usb_device *udev, swoc_info *info)
{
	int result = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), SWIMS_USB_REQUEST_GetSwocInfo,
				     USB_TYPE_VENDOR | USB_DIR_IN, 0, 0, info, sizeof(*info), 5000);
	return result < 0 ? result : 0;
}

// Two closed ranges of LinuxSKU decide that the device stays storage: 0x2100 and 0x2FFF are
// inside, 0x3000 is not.
static bool sierra_full_package(const swoc_info *info)
{
	u16 sku = info->LinuxSKU;
	return (sku >= 0x2100 && sku <= 0x2FFF) || (sku >= 0x7100 && sku <= 0x7FFF);
}

// Shows the device information as one line of text, asking the device afresh on every read. When
// storage is forced by the parameter, the device is not asked at all.
static ssize_t truinst_show(device *dev, device_attribute *, char *buf)
{
	usb_device *udev = interface_to_usbdev(to_usb_interface(dev));
	if (usb_storage_swi_tru_install == 2)
		return snprintf(buf, 4096, "Forced Mass Storage\n");
	// Taken from the heap because USB transfer buffers must not lie on the stack.
	auto *info = (swoc_info *)kmalloc(sizeof(swoc_info), GFP_KERNEL);
	if (!info) {
		snprintf(buf, 4096, "Error\n");
		return -ENOMEM;
	}
	int result = sierra_get_swoc_info(udev, info);
	if (result) {
		kfree(info);
		snprintf(buf, 4096, "Error\n");
		return -EIO;
	}
	result = snprintf(buf, 4096, "REV=%02d SKU=%04X VER=%04X\n", info->rev, info->LinuxSKU, info->LinuxVer);
	kfree(info);
	return result;
}

static const device_attribute dev_attr_truinst = {
	.attr = {.name = "truinst", .mode = 0444},
	.show = truinst_show,
	.store = nullptr,
};

// Decides whether a Sierra device stays storage (0) or is turned into a modem (-EIO, so that
// storage does not bind). The parameter can force either way; otherwise the LinuxSKU of the device
// decides. Where storage is kept, the truinst attribute is created too.
extern "C" int sierra_ms_init(us_data *us)
{
	usb_device *udev = us->device;
	(void)scsi_get_host_dev(us_to_host(us));
	if (usb_storage_swi_tru_install == 3) {
		(void)sierra_set_modem_mode(udev);
		return -EIO;
	}
	if (usb_storage_swi_tru_install == 2) {
		(void)device_create_file(&us->interface->dev, &dev_attr_truinst);
		return 0;
	}
	auto *info = (swoc_info *)kmalloc(sizeof(swoc_info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	int result = -EIO;
	// Up to three tries, with a 2 s wait after each failure, the last one included: a device that
	// never answers costs at least 6 s.
	for (int retries = 0; retries < 3; retries++) {
		result = sierra_get_swoc_info(udev, info);
		if (!result)
			break;
		msleep(2000);
	}
	if (result) {
		kfree(info);
		return -EIO;
	}
	// The answer is taken before info is freed, as the choice below still needs it.
	bool keep = sierra_full_package(info);
	kfree(info);
	if (keep) {
		(void)device_create_file(&us->interface->dev, &dev_attr_truinst);
		return 0;
	}
	(void)sierra_set_modem_mode(udev);
	return -EIO;
}
EXPORT_SYMBOL(sierra_ms_init);

// Both wrappers are 31 bytes long; the bytes not listed are zero. They are copied to us->io_buffer
// before sending, so the constants themselves never go to the transfer code.
static const u8 option_inquiry_cbw[31] = {
	0x55, 0x53, 0x42, 0x43, 0x12, 0x34, 0x56, 0x78, 0x24, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x12,
	0x00, 0x00, 0x00, 0x24, 0x00,
};
static const u8 option_rezero_cbw[31] = {
	0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x01,
};

// 1 when the device says it is a genuine Option device, 0 when not, <0 on failure.
static int option_inquiry(us_data *us)
{
	memcpy(us->io_buffer, option_inquiry_cbw, sizeof(option_inquiry_cbw));
	int result = usb_stor_bulk_transfer_buf(us, us->bulk_out_pipe, us->io_buffer, sizeof(option_inquiry_cbw),
						nullptr);
	if (result != USB_STOR_XFER_GOOD)
		return -EIO;
	result = usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, us->io_buffer, 36, nullptr);
	if (result != USB_STOR_XFER_GOOD)
		return -EIO;
	// Compared before the next read, which puts the status wrapper over the inquiry data in the
	// same buffer.
	int genuine = memcmp(us->io_buffer + 8, "Option", 6) == 0 || memcmp(us->io_buffer + 8, "ZCOPTION", 8) == 0;
	(void)usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, nullptr);
	return genuine;
}

// Keeps the device as storage (0) unless it is genuine and the parameter asks for modem mode. An
// inquiry that failed counts as not genuine. The inquiry goes out before the parameter is looked
// at, so it is sent with either setting.
extern "C" int option_ms_init(us_data *us)
{
	if (option_inquiry(us) != 1)
		return 0;
	if (usb_storage_option_zero_cd != 1)
		return 0;
	memcpy(us->io_buffer, option_rezero_cbw, sizeof(option_rezero_cbw));
	int result = usb_stor_bulk_transfer_buf(us, us->bulk_out_pipe, us->io_buffer, sizeof(option_rezero_cbw),
						nullptr);
	if (result == USB_STOR_XFER_GOOD) {
		// The data is read just to finish the exchange and then thrown away. If there is no memory
		// for it, the status wrapper is still read.
		auto *buf = (u8 *)kmalloc(1024, GFP_KERNEL);
		if (buf) {
			(void)usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, buf, 1024, nullptr);
			kfree(buf);
		}
		(void)usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, nullptr);
	}
	// The device now switches to modem mode: storage is not bound.
	return -EIO;
}
EXPORT_SYMBOL(option_ms_init);
