// The lines of the USB device list: each formats one descriptor into a
// text buffer and returns the new end.
#include "drivers/usb/core/devices_text.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static const char format_topo[] =
	"\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n";
static const char format_bandwidth[] = "B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n";
static const char format_device1[] = "D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n";
static const char format_device2[] = "P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n";
static const char format_string_manufacturer[] = "S:  Manufacturer=%.100s\n";
static const char format_string_product[] = "S:  Product=%.100s\n";
static const char format_string_serialnumber[] = "S:  SerialNumber=%.100s\n";
static const char format_config[] = "C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n";
static const char format_iad[] = "A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n";
static const char format_iface[] = "I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n";
static const char format_endpt[] = "E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4d Ivl=%d%cs\n";

struct class_info {
	int class_;
	const char *class_name;
};

static constexpr class_info clas_info[] = {
	{0x00, ">ifc"}, {0x01, "audio"}, {0x02, "comm."}, {0x03, "HID"},   {0x05, "PID"},   {0x06, "still"},
	{0x07, "print"}, {0x08, "stor."}, {0x09, "hub"},  {0x0a, "data"},  {0x0b, "scard"}, {0x0d, "c-sec"},
	{0x0e, "video"}, {0xe0, "wlcon"}, {0xef, "misc"}, {0xfe, "app."},  {0xff, "vend."}, {-1, "unk."},
};

const char *usb_class_name(int cls)
{
	int ix = 0;
	for (; clas_info[ix].class_ != -1; ix++)
		if (clas_info[ix].class_ == cls)
			break;
	return clas_info[ix].class_name;
}

const char *usb_speed_text(usb_device_speed speed)
{
	switch (speed) {
	case USB_SPEED_UNKNOWN:
	case USB_SPEED_FULL:
		return "12";
	case USB_SPEED_LOW:
		return "1.5";
	case USB_SPEED_HIGH:
		return "480";
	case USB_SPEED_SUPER:
		return "5000";
	default:
		return "??";
	}
}

// Room is always there: the caller stops at the limit, which leaves 256
// bytes of headroom for the last line.
#define PRINT(start, end, ...) ((start) + snprintf((start), (size_t)((end) - (start)), __VA_ARGS__))

char *usb_dump_topology_line(char *start, char *end, const usb_topology_info *t)
{
	return PRINT(start, end, format_topo, t->bus, t->level, t->parent_devnum, t->port, t->count, t->devnum,
		     usb_speed_text(t->speed), t->maxchild);
}

char *usb_dump_bandwidth(char *start, char *end, int allocated, bool high_speed, int int_reqs, int isoc_reqs)
{
	int max = high_speed ? 800 : 900;
	return PRINT(start, end, format_bandwidth, allocated, max, (100 * allocated + max / 2) / max, int_reqs,
		     isoc_reqs);
}

// 2 to the power (bInterval - 1); a device's bInterval of 0 or past 32
// would make no sense of it, and shows 0.
static unsigned int pow2_interval(unsigned int b) { return b >= 1 && b <= 32 ? 1u << (b - 1) : 0; }

char *usb_dump_endpoint_descriptor(char *start, char *end, usb_device_speed speed, const usb_endpoint_descriptor *desc)
{
	char dir = usb_endpoint_dir_in(desc) ? 'I' : 'O';
	unsigned int interval = 0;
	const char *type = "?";
	bool high = speed == USB_SPEED_HIGH;
	bool fast = high || speed == USB_SPEED_SUPER;
	unsigned int wmax = desc->wMaxPacketSize;
	if (high) {
		switch (wmax & (0x03 << 11)) {
		case 1 << 11:
			wmax = (wmax & 0x7ff) * 2;
			break;
		case 2 << 11:
			wmax = (wmax & 0x7ff) * 3;
			break;
		default:
			wmax &= 0x7ff;
		}
	} else {
		wmax &= 0x7ff;
	}
	switch (usb_endpoint_type(desc)) {
	case USB_ENDPOINT_XFER_CONTROL:
		type = "Ctrl";
		interval = high ? desc->bInterval : 0;
		dir = 'B';
		break;
	case USB_ENDPOINT_XFER_ISOC:
		type = "Isoc";
		interval = pow2_interval(desc->bInterval);
		break;
	case USB_ENDPOINT_XFER_BULK:
		type = "Bulk";
		interval = high && dir == 'O' ? desc->bInterval : 0;
		break;
	case USB_ENDPOINT_XFER_INT:
		type = "Int.";
		interval = fast ? pow2_interval(desc->bInterval) : desc->bInterval;
		break;
	}
	interval *= fast ? 125 : 1000;
	char unit = 'm';
	if (interval % 1000)
		unit = 'u';
	else
		interval /= 1000;
	return PRINT(start, end, format_endpt, desc->bEndpointAddress, dir, desc->bmAttributes, type, (int)wmax,
		     (int)interval, unit);
}

char *usb_dump_interface_descriptor(char *start, char *end, const usb_interface_descriptor *desc, bool active,
				    const char *driver_name)
{
	return PRINT(start, end, format_iface, active ? '*' : ' ', desc->bInterfaceNumber, desc->bAlternateSetting,
		     desc->bNumEndpoints, desc->bInterfaceClass, usb_class_name(desc->bInterfaceClass),
		     desc->bInterfaceSubClass, desc->bInterfaceProtocol, driver_name);
}

char *usb_dump_iad_descriptor(char *start, char *end, const usb_interface_assoc_descriptor *iad)
{
	return PRINT(start, end, format_iad, iad->bFirstInterface, iad->bInterfaceCount, iad->bFunctionClass,
		     usb_class_name(iad->bFunctionClass), iad->bFunctionSubClass, iad->bFunctionProtocol);
}

char *usb_dump_config_descriptor(char *start, char *end, const usb_config_descriptor *desc, bool active)
{
	return PRINT(start, end, format_config, active ? '*' : ' ', desc->bNumInterfaces, desc->bConfigurationValue,
		     desc->bmAttributes, desc->bMaxPower * 2);
}

char *usb_dump_device_descriptor(char *start, char *end, const usb_device_descriptor *desc)
{
	unsigned int bcdUSB = desc->bcdUSB, bcdDevice = desc->bcdDevice;
	start = PRINT(start, end, format_device1, bcdUSB >> 8, bcdUSB & 0xff, desc->bDeviceClass,
		      usb_class_name(desc->bDeviceClass), desc->bDeviceSubClass, desc->bDeviceProtocol,
		      desc->bMaxPacketSize0, desc->bNumConfigurations);
	if (start > end)
		return start;
	return PRINT(start, end, format_device2, desc->idVendor, desc->idProduct, bcdDevice >> 8, bcdDevice & 0xff);
}

char *usb_dump_string(char *start, char *end, int which, const char *text)
{
	switch (which) {
	case 0:
		return PRINT(start, end, format_string_manufacturer, text);
	case 1:
		return PRINT(start, end, format_string_product, text);
	default:
		return PRINT(start, end, format_string_serialnumber, text);
	}
}
