/*
 * Fixes the memory layout and the request numbers that both sides of a usbfs ioctl must agree on.
 * A record holding a pointer exists twice, natively and with a 32 suffix in which each pointer is
 * a 4-byte integer; a record without pointers serves both widths. The size bits of a request code
 * match the record it carries, so the two widths arrive as different codes. Assertions at the end
 * stop the build when a layout drifts.
 */
#pragma once
// The requests of usbfs device files, /dev/bus/usb/BBB/DDD and
// /proc/bus/usb/BBB/DDD, shared by the kernel and user programs.
#include <stdint.h>

#ifdef __cplusplus
#define USBDEVFS_ABI_ASSERT(e) static_assert(e, #e)
#else
// C spells the keyword differently before C23; #e makes the failed expression the error text.
#define USBDEVFS_ABI_ASSERT(e) _Static_assert(e, #e)
#endif

#define USB_DEVICE_MAJOR 189

// The setup fields fill bytes 0 to 7, timeout 8 to 11 and pad 12 to 15, so an 8-byte data pointer
// lands aligned at 16 with no hidden padding.
struct usbdevfs_ctrltransfer {
	uint8_t bRequestType;
	uint8_t bRequest;
	uint16_t wValue;
	uint16_t wIndex;
	uint16_t wLength;
	uint32_t timeout;		/* ms */
	uint32_t pad;
	void *data;
};

struct usbdevfs_bulktransfer {
	uint32_t ep;
	uint32_t len;
	uint32_t timeout;		/* ms */
	uint32_t pad;
	void *data;
};

struct usbdevfs_setinterface {
	uint32_t interface;
	uint32_t altsetting;
};

struct usbdevfs_disconnectsignal {
	uint32_t signr;
	uint32_t pad;
	void *context;
};

#define USBDEVFS_MAXDRIVERNAME 255

struct usbdevfs_getdriver {
	uint32_t interface;
	// The extra byte leaves room for the terminator: 4 + 256 gives the 260 (0x104) encoded in
	// USBDEVFS_GETDRIVER.
	char driver[USBDEVFS_MAXDRIVERNAME + 1];
};

struct usbdevfs_connectinfo {
	uint32_t devnum;
	uint8_t slow;
	uint8_t pad[3];
};

struct usbdevfs_ioctl {
	int32_t ifno;
	int32_t ioctl_code;
	void *data;
};

struct usbdevfs_ioctl32 {
	int32_t ifno;
	int32_t ioctl_code;
	uint32_t data;
};

// The records of 32-bit programs whose pointers are 32 bits wide.
struct usbdevfs_ctrltransfer32 {
	uint8_t bRequestType;
	uint8_t bRequest;
	uint16_t wValue;
	uint16_t wIndex;
	uint16_t wLength;
	uint32_t timeout;		/* ms */
	// Sits at offset 12, where the native record has pad, so the two forms can't be read through
	// one another.
	uint32_t data;
};

struct usbdevfs_bulktransfer32 {
	uint32_t ep;
	uint32_t len;
	uint32_t timeout;		/* ms */
	uint32_t data;
};

struct usbdevfs_disconnectsignal32 {
	int32_t signr;
	uint32_t context;
};

// Without pointers, these 12 bytes are the same for both URB forms.
struct usbdevfs_iso_packet_desc {
	uint32_t length;
	uint32_t actual_length;
	uint32_t status;
};

// Plain values, not bits, numbered like the USB monitor's xfer_type.
#define USBDEVFS_URB_TYPE_ISO 0
#define USBDEVFS_URB_TYPE_INTERRUPT 1
#define USBDEVFS_URB_TYPE_CONTROL 2
#define USBDEVFS_URB_TYPE_BULK 3

#define USBDEVFS_URB_SHORT_NOT_OK 0x01
#define USBDEVFS_URB_ISO_ASAP 0x02
#define USBDEVFS_URB_BULK_CONTINUATION 0x04
#define USBDEVFS_URB_NO_FSBR 0x20
#define USBDEVFS_URB_ZERO_PACKET 0x40
#define USBDEVFS_URB_NO_INTERRUPT 0x80

struct usbdevfs_urb {
	uint8_t type;
	uint8_t endpoint;
	uint8_t pad[2];
	int32_t status;
	uint32_t flags;
	uint32_t pad2;
	void *buffer;
	int32_t buffer_length;
	int32_t actual_length;
	int32_t start_frame;
	int32_t number_of_packets;
	int32_t error_count;
	uint32_t signr;
	void *usercontext;
	// Adds nothing to sizeof: a native URB with 2 descriptors takes 56 + 2 * 12 = 80 bytes, while
	// the request code still says 56.
	struct usbdevfs_iso_packet_desc iso_frame_desc[];
};

struct usbdevfs_urb32 {
	uint8_t type;
	uint8_t endpoint;
	uint8_t pad[2];
	int32_t status;
	uint32_t flags;
	// With no pad2 and a 4-byte buffer, later fields move down: actual_length is at 20 here, at 28
	// natively.
	uint32_t buffer;
	int32_t buffer_length;
	int32_t actual_length;
	int32_t start_frame;
	int32_t number_of_packets;
	int32_t error_count;
	uint32_t signr;
	uint32_t usercontext;
	struct usbdevfs_iso_packet_desc iso_frame_desc[];
};

// Bits 16 to 29 hold the record size: 0x18 is 24 bytes here, 0x10 is 16 in the 32-bit twin.
// Resizing a record therefore changes its code and breaks built programs.
#define USBDEVFS_CONTROL 0xC0185500u
#define USBDEVFS_CONTROL32 0xC0105500u
#define USBDEVFS_BULK 0xC0185502u
#define USBDEVFS_BULK32 0xC0105502u
#define USBDEVFS_RESETEP 0x80045503u
#define USBDEVFS_SETINTERFACE 0x80085504u
#define USBDEVFS_SETCONFIGURATION 0x80045505u
#define USBDEVFS_GETDRIVER 0x41045508u
#define USBDEVFS_SUBMITURB 0x8038550Au
#define USBDEVFS_SUBMITURB32 0x802C550Au
#define USBDEVFS_DISCARDURB 0x0000550Bu
// The size here is that of a pointer, 8 or 4, not of a URB record.
#define USBDEVFS_REAPURB 0x4008550Cu
#define USBDEVFS_REAPURB32 0x4004550Cu
#define USBDEVFS_REAPURBNDELAY 0x4008550Du
#define USBDEVFS_REAPURBNDELAY32 0x4004550Du
#define USBDEVFS_DISCSIGNAL 0x8010550Eu
#define USBDEVFS_DISCSIGNAL32 0x8008550Eu
#define USBDEVFS_CLAIMINTERFACE 0x8004550Fu
#define USBDEVFS_RELEASEINTERFACE 0x80045510u
#define USBDEVFS_CONNECTINFO 0x40085511u
#define USBDEVFS_IOCTL 0xC0105512u
#define USBDEVFS_IOCTL32 0xC00C5512u
#define USBDEVFS_RESET 0x00005514u
#define USBDEVFS_CLEAR_HALT 0x80045515u
#define USBDEVFS_CLAIM_PORT 0x80045518u
#define USBDEVFS_RELEASE_PORT 0x80045519u

// Codes carried inside USBDEVFS_IOCTL.
#define USBDEVFS_DISCONNECT 0x5516
// Like its counterpart, has zero size and direction bits, so it describes no argument.
#define USBDEVFS_CONNECT 0x5517

// Inside a USBDEVFS_IOCTL code: the argument's size and directions.
#define USBDEVFS_IOC_SIZE(code) (((unsigned int)(code) >> 16) & 0x3fff)
// The cast keeps the shift unsigned, as ioctl_code is signed; 0xC0105512 gives 1 for both
// directions and a size of 16.
#define USBDEVFS_IOC_TO_DEVICE(code) (((unsigned int)(code) >> 30) & 1)
#define USBDEVFS_IOC_FROM_DEVICE(code) (((unsigned int)(code) >> 31) & 1)

#define USBFS_SUPER_MAGIC 0x9fa2

// A 32-bit program sees the native records with 4-byte pointers; it uses
// the 32-bit ones.
#if __SIZEOF_POINTER__ == 8
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_ctrltransfer) == 24);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_ctrltransfer, timeout) == 8);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_ctrltransfer, data) == 16);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_bulktransfer) == 24);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_bulktransfer, data) == 16);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_setinterface) == 8);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_disconnectsignal) == 16);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_getdriver) == 260);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_connectinfo) == 8);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_ioctl) == 16);
#endif
// Outside the pointer-size condition because its fields have fixed widths.
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_ioctl32) == 12);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_iso_packet_desc) == 12);
#if __SIZEOF_POINTER__ == 8
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_urb) == 56);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb, buffer) == 16);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb, actual_length) == 28);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb, error_count) == 40);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb, usercontext) == 48);
#endif
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_urb32) == 44);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb32, actual_length) == 20);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb32, error_count) == 32);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_urb32, usercontext) == 40);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_ctrltransfer32) == 16);
USBDEVFS_ABI_ASSERT(__builtin_offsetof(struct usbdevfs_ctrltransfer32, data) == 12);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_bulktransfer32) == 16);
USBDEVFS_ABI_ASSERT(sizeof(struct usbdevfs_disconnectsignal32) == 8);
