/*
 * Defines the ioctl numbers and records for raw report device nodes, packing direction, argument
 * size, the letter 'H' and a command into each number.
 */
#pragma once
// The raw report device nodes' user-space interface: ioctl numbers and
// their argument layouts (shared by the kernel and test programs).

#define HID_IOC(dir, nr, size) (((dir) << 30) | ((size) << 16) | ('H' << 8) | (nr))
#define HID_IOC_READ 2u
#define HID_IOC_WRITE 1u

// Enters HIDIOCGRDESC through the struct size, 4 + 4096 = 0x1004, so another value changes that
// ioctl. hid.h defines the same macro, and hiddev.h includes both, so the two definitions must
// stay identical.
#define HID_MAX_DESCRIPTOR_SIZE 4096

struct hidraw_report_descriptor {
	unsigned int size;
	unsigned char value[HID_MAX_DESCRIPTOR_SIZE];
};

struct hidraw_devinfo {
	unsigned int bustype;
	short vendor;
	short product;
};

#define HIDIOCGRDESCSIZE HID_IOC(HID_IOC_READ, 1u, 4u)
#define HIDIOCGRDESC HID_IOC(HID_IOC_READ, 2u, (unsigned)sizeof(struct hidraw_report_descriptor))
#define HIDIOCGRAWINFO HID_IOC(HID_IOC_READ, 3u, (unsigned)sizeof(struct hidraw_devinfo))
#define HIDIOCGRAWNAME(len) HID_IOC(HID_IOC_READ, 4u, (unsigned)(len))
#define HIDIOCGRAWPHYS(len) HID_IOC(HID_IOC_READ, 5u, (unsigned)(len))

#ifdef __cplusplus
static_assert(sizeof(hidraw_report_descriptor) == 4100);
static_assert(sizeof(hidraw_devinfo) == 8);
static_assert(HIDIOCGRDESCSIZE == 0x80044801u);
static_assert(HIDIOCGRDESC == 0x90044802u);
static_assert(HIDIOCGRAWINFO == 0x80084803u);
#endif

#define HIDRAW_MAX_DEVICES 64
#define HIDRAW_BUFFER_SIZE 64
