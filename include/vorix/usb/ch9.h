/*
 * Gives byte-exact views of control requests and descriptors, with constants for their fields and
 * small decoders for endpoint descriptors. Packing removes padding and the size assertions catch a
 * layout change at build time. The 16-bit members are plain u16, so they hold the wire's value
 * only where the CPU is little-endian too.
 */
#pragma once
// USB 2.0 chapter 9: the standard requests and descriptors as they travel
// on the wire (little-endian, packed), shared with user space.
#include "vorix/types.h"

#define USB_DIR_OUT 0
#define USB_DIR_IN 0x80
// Type sits in bits 5 and 6 of bRequestType, between the direction bit and the recipient: IN,
// class, interface gives 0x80 | 0x20 | 0x01 = 0xa1.
#define USB_TYPE_MASK (0x03 << 5)
#define USB_TYPE_STANDARD (0x00 << 5)
#define USB_TYPE_CLASS (0x01 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_RECIP_MASK 0x1f
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02
#define USB_RECIP_OTHER 0x03

#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0A
#define USB_REQ_SET_INTERFACE 0x0B

// Numbered per recipient: 0 is halt for an endpoint but the self-powered status bit for a device.
#define USB_ENDPOINT_HALT 0
#define USB_DEVICE_SELF_POWERED 0
#define USB_DEVICE_REMOTE_WAKEUP 1

#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_QUALIFIER 0x06
#define USB_DT_INTERFACE_ASSOCIATION 0x0b
#define USB_DT_SS_ENDPOINT_COMP 0x30
#define USB_DT_HUB 0x29

#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9
#define USB_DT_INTERFACE_ASSOCIATION_SIZE 8
#define USB_DT_SS_EP_COMP_SIZE 6

#define USB_CLASS_PER_INTERFACE 0
#define USB_CLASS_COMM 2
#define USB_CLASS_HID 3
#define USB_CLASS_MASS_STORAGE 8
#define USB_CLASS_HUB 9
#define USB_CLASS_MISC 0xef
#define USB_CLASS_VENDOR_SPEC 0xff

#define USB_ENDPOINT_NUMBER_MASK 0x0f
#define USB_ENDPOINT_DIR_MASK 0x80
#define USB_ENDPOINT_XFERTYPE_MASK 0x03
// Not the PIPE_ numbering of usb.h: bulk is 2 here and 3 there, so the two sets cannot be mixed.
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3

#define USB_CONFIG_ATT_ONE (1 << 7)
#define USB_CONFIG_ATT_SELFPOWER (1 << 6)
#define USB_CONFIG_ATT_WAKEUP (1 << 5)

struct usb_ctrlrequest {
	u8 bRequestType;
	u8 bRequest;
	u16 wValue;
	u16 wIndex;
	u16 wLength;
} __attribute__((packed));

// The common start of every descriptor. A walk steps by bLength, so it must reject values below 2
// or it could stay in place forever.
struct usb_descriptor_header {
	u8 bLength;
	u8 bDescriptorType;
} __attribute__((packed));

struct usb_device_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u16 bcdUSB;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bMaxPacketSize0;
	u16 idVendor;
	u16 idProduct;
	u16 bcdDevice;
	u8 iManufacturer;
	u8 iProduct;
	u8 iSerialNumber;
	u8 bNumConfigurations;
} __attribute__((packed));

struct usb_config_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	// Counts this descriptor and all those that follow it in the configuration, not just these 9
	// bytes.
	u16 wTotalLength;
	u8 bNumInterfaces;
	// The value SET_CONFIGURATION takes, which need not equal the descriptor's index.
	u8 bConfigurationValue;
	u8 iConfiguration;
	u8 bmAttributes;
	// In 2 mA units below SuperSpeed: 50 means 100 mA.
	u8 bMaxPower;
} __attribute__((packed));

struct usb_interface_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u8 bInterfaceNumber;
	u8 bAlternateSetting;
	// Leaves out endpoint 0.
	u8 bNumEndpoints;
	u8 bInterfaceClass;
	u8 bInterfaceSubClass;
	u8 bInterfaceProtocol;
	u8 iInterface;
} __attribute__((packed));

// The in-memory form: the two audio bytes past the 7 of the wire.
struct usb_endpoint_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u8 bEndpointAddress;
	u8 bmAttributes;
	// At high speed bits 11 and 12 add transactions per microframe: 0x1400 is 1024 bytes, three
	// times.
	u16 wMaxPacketSize;
	u8 bInterval;
	u8 bRefresh;
	u8 bSynchAddress;
} __attribute__((packed));

// Follows each endpoint descriptor of a SuperSpeed device.
struct usb_ss_ep_comp_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	// One less than the packets in a burst: 0 means 1.
	u8 bMaxBurst;
	u8 bmAttributes;
	u16 wBytesPerInterval;
} __attribute__((packed));

struct usb_interface_assoc_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	// The group is consecutive: first 2 with count 2 covers interfaces 2 and 3.
	u8 bFirstInterface;
	u8 bInterfaceCount;
	u8 bFunctionClass;
	u8 bFunctionSubClass;
	u8 bFunctionProtocol;
	u8 iFunction;
} __attribute__((packed));

struct usb_string_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	// The real length comes from bLength: 10 means (10 - 2) / 2 = 4 UTF-16 units, with no
	// terminator.
	u16 wData[1];
} __attribute__((packed));

static_assert(sizeof(usb_ctrlrequest) == 8);
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);
static_assert(sizeof(usb_config_descriptor) == USB_DT_CONFIG_SIZE);
static_assert(sizeof(usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);
// Nine, not the usual wire size of 7, so sizeof must not serve as the length of a non-audio
// endpoint descriptor.
static_assert(sizeof(usb_endpoint_descriptor) == USB_DT_ENDPOINT_AUDIO_SIZE);
static_assert(sizeof(usb_interface_assoc_descriptor) == USB_DT_INTERFACE_ASSOCIATION_SIZE);
static_assert(sizeof(usb_ss_ep_comp_descriptor) == USB_DT_SS_EP_COMP_SIZE);

enum usb_device_speed {
	USB_SPEED_UNKNOWN = 0,
	USB_SPEED_LOW,
	USB_SPEED_FULL,
	USB_SPEED_HIGH,
	USB_SPEED_VARIABLE,
	USB_SPEED_SUPER,
};

// Suspended ranks above configured, so a test for at least USB_STATE_CONFIGURED also accepts a
// suspended device.
enum usb_device_state {
	USB_STATE_NOTATTACHED = 0,
	USB_STATE_ATTACHED,
	USB_STATE_POWERED,
	USB_STATE_RECONNECTING,
	USB_STATE_UNAUTHENTICATED,
	USB_STATE_DEFAULT,
	USB_STATE_ADDRESS,
	USB_STATE_CONFIGURED,
	USB_STATE_SUSPENDED,
};

static inline int usb_endpoint_num(const usb_endpoint_descriptor *epd)
{
	return epd->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
}
static inline int usb_endpoint_type(const usb_endpoint_descriptor *epd)
{
	// Isochronous endpoints keep synchronisation and usage bits above the type: 0x05 & 0x03 = 1,
	// still isochronous.
	return epd->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
}
static inline bool usb_endpoint_dir_in(const usb_endpoint_descriptor *epd)
{
	// Address 0x81 is IN, 0x01 OUT. Control endpoints carry both directions, so the answer means
	// nothing for them.
	return (epd->bEndpointAddress & USB_ENDPOINT_DIR_MASK) == USB_DIR_IN;
}
static inline bool usb_endpoint_xfer_bulk(const usb_endpoint_descriptor *epd)
{
	return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_BULK;
}
static inline bool usb_endpoint_xfer_int(const usb_endpoint_descriptor *epd)
{
	return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_INT;
}
static inline bool usb_endpoint_xfer_isoc(const usb_endpoint_descriptor *epd)
{
	return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_ISOC;
}
