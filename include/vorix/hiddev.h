/*
 * Lays out the records and ioctl numbers a program uses to work with a HID device node one usage
 * at a time. Most requests name a report, a field and a usage by number in a small struct, and the
 * ioctl number encodes that struct's size. Layout and number therefore change together, and the
 * assertions pin both, since programs already built carry the old values.
 */
#pragma once
// The usage-level HID device nodes' user-space interface: the records read
// from them and the ioctls (shared by the kernel and test programs).
#include "vorix/hidraw.h"

#define HIDDEV_IOC_NONE 0u

struct hiddev_event {
	unsigned int hid;
	int value;
};

// The ids are signed 16-bit here but u32 in hid_device, so 0x8001 reads back as -32767 unless cast
// to unsigned short. The three shorts end at byte 22, and two padding bytes align
// num_applications, giving 28 in all.
struct hiddev_devinfo {
	unsigned int bustype;
	unsigned int busnum;
	unsigned int devnum;
	unsigned int ifnum;
	short vendor;
	short product;
	short version;
	unsigned int num_applications;
};

struct hiddev_collection_info {
	unsigned int index;
	unsigned int type;
	unsigned int usage;
	unsigned int level;
};

#define HID_STRING_SIZE 256
struct hiddev_string_descriptor {
	int index;
	char value[HID_STRING_SIZE];
};

struct hiddev_report_info {
	unsigned int report_type;
	unsigned int report_id;
	unsigned int num_fields;
};

// Has the FIRST and NEXT bits set as well, so it must be compared as a whole before those bits are
// tested.
#define HID_REPORT_ID_UNKNOWN 0xffffffffu
#define HID_REPORT_ID_FIRST 0x00000100u
// Lies above the id byte and can be combined with an id: 0x203 & HID_REPORT_ID_MASK gives 3.
#define HID_REPORT_ID_NEXT 0x00000200u
#define HID_REPORT_ID_MASK 0x000000ffu
#define HID_REPORT_ID_MAX 0x000000ffu

// These types count from 1, while HID_INPUT_REPORT and its siblings in hid.h count from 0: output
// is 2 here and 1 there.
#define HID_REPORT_TYPE_INPUT 1
#define HID_REPORT_TYPE_OUTPUT 2
#define HID_REPORT_TYPE_FEATURE 3
#define HID_REPORT_TYPE_MIN 1
#define HID_REPORT_TYPE_MAX 3

struct hiddev_field_info {
	unsigned int report_type;
	unsigned int report_id;
	unsigned int field_index;
	unsigned int maxusage;
	unsigned int flags;
	unsigned int physical;
	unsigned int logical;
	unsigned int application;
	int logical_minimum;
	int logical_maximum;
	int physical_minimum;
	int physical_maximum;
	int unit_exponent;
	unsigned int unit;
};

struct hiddev_usage_ref {
	unsigned int report_type;
	unsigned int report_id;
	unsigned int field_index;
	unsigned int usage_index;
	unsigned int usage_code;
	int value;
};

// Sets the record size and thereby two ioctl numbers: 24 + 4 + 4 * 1024 = 4124 bytes, the 0x101c
// inside HIDIOCGUSAGES. num_values can express more than the array holds; a valid count is at most
// 1024.
#define HID_MAX_MULTI_USAGES 1024
struct hiddev_usage_ref_multi {
	struct hiddev_usage_ref uref;
	unsigned int num_values;
	int values[HID_MAX_MULTI_USAGES];
};

// Field index of a report marker: a report arrived, no field.
#define HID_FIELD_INDEX_NONE 0xffffffffu

#define HIDDEV_FLAG_UREF 0x1
#define HIDDEV_FLAG_REPORT 0x2
#define HIDDEV_FLAGS 0x3

// Equal to hidraw's HIDIOCGRDESCSIZE, 0x80044801, so the number alone does not tell the two
// requests apart.
#define HIDIOCGVERSION HID_IOC(HID_IOC_READ, 0x01u, 4u)
#define HIDIOCAPPLICATION HID_IOC(HIDDEV_IOC_NONE, 0x02u, 0u)
#define HIDIOCGDEVINFO HID_IOC(HID_IOC_READ, 0x03u, (unsigned)sizeof(struct hiddev_devinfo))
#define HIDIOCGSTRING HID_IOC(HID_IOC_READ, 0x04u, (unsigned)sizeof(struct hiddev_string_descriptor))
#define HIDIOCINITREPORT HID_IOC(HIDDEV_IOC_NONE, 0x05u, 0u)
// The number varies with len: 256 gives 0x81004806. Code decoding it has to split off the size
// first, and len must stay below 16384 to keep out of the direction bits.
#define HIDIOCGNAME(len) HID_IOC(HID_IOC_READ, 0x06u, (unsigned)(len))
#define HIDIOCGREPORT HID_IOC(HID_IOC_WRITE, 0x07u, (unsigned)sizeof(struct hiddev_report_info))
#define HIDIOCSREPORT HID_IOC(HID_IOC_WRITE, 0x08u, (unsigned)sizeof(struct hiddev_report_info))
#define HIDIOCGREPORTINFO HID_IOC(HID_IOC_READ | HID_IOC_WRITE, 0x09u, (unsigned)sizeof(struct hiddev_report_info))
#define HIDIOCGFIELDINFO HID_IOC(HID_IOC_READ | HID_IOC_WRITE, 0x0au, (unsigned)sizeof(struct hiddev_field_info))
#define HIDIOCGUSAGE HID_IOC(HID_IOC_READ | HID_IOC_WRITE, 0x0bu, (unsigned)sizeof(struct hiddev_usage_ref))
#define HIDIOCSUSAGE HID_IOC(HID_IOC_WRITE, 0x0cu, (unsigned)sizeof(struct hiddev_usage_ref))
#define HIDIOCGUCODE HID_IOC(HID_IOC_READ | HID_IOC_WRITE, 0x0du, (unsigned)sizeof(struct hiddev_usage_ref))
#define HIDIOCGFLAG HID_IOC(HID_IOC_READ, 0x0eu, 4u)
#define HIDIOCSFLAG HID_IOC(HID_IOC_WRITE, 0x0fu, 4u)
#define HIDIOCGCOLLECTIONINDEX HID_IOC(HID_IOC_WRITE, 0x10u, (unsigned)sizeof(struct hiddev_usage_ref))
#define HIDIOCGCOLLECTIONINFO HID_IOC(HID_IOC_READ | HID_IOC_WRITE, 0x11u, (unsigned)sizeof(struct hiddev_collection_info))
#define HIDIOCGPHYS(len) HID_IOC(HID_IOC_READ, 0x12u, (unsigned)(len))
#define HIDIOCGUSAGES HID_IOC(HID_IOC_READ | HID_IOC_WRITE, 0x13u, (unsigned)sizeof(struct hiddev_usage_ref_multi))
#define HIDIOCSUSAGES HID_IOC(HID_IOC_WRITE, 0x14u, (unsigned)sizeof(struct hiddev_usage_ref_multi))

#ifdef __cplusplus
static_assert(sizeof(hiddev_event) == 8);
static_assert(sizeof(hiddev_usage_ref) == 24);
static_assert(sizeof(hiddev_usage_ref_multi) == 4124);
static_assert(sizeof(hiddev_report_info) == 12);
static_assert(sizeof(hiddev_field_info) == 56);
static_assert(sizeof(hiddev_collection_info) == 16);
static_assert(sizeof(hiddev_devinfo) == 28);
static_assert(sizeof(hiddev_string_descriptor) == 260);
static_assert(HIDIOCGVERSION == 0x80044801u);
static_assert(HIDIOCAPPLICATION == 0x4802u);
static_assert(HIDIOCGDEVINFO == 0x801c4803u);
static_assert(HIDIOCGSTRING == 0x81044804u);
static_assert(HIDIOCINITREPORT == 0x4805u);
static_assert(HIDIOCGREPORT == 0x400c4807u);
static_assert(HIDIOCSREPORT == 0x400c4808u);
static_assert(HIDIOCGREPORTINFO == 0xc00c4809u);
static_assert(HIDIOCGFIELDINFO == 0xc038480au);
static_assert(HIDIOCGUSAGE == 0xc018480bu);
static_assert(HIDIOCSUSAGE == 0x4018480cu);
static_assert(HIDIOCGUCODE == 0xc018480du);
static_assert(HIDIOCGFLAG == 0x8004480eu);
static_assert(HIDIOCSFLAG == 0x4004480fu);
static_assert(HIDIOCGCOLLECTIONINDEX == 0x40184810u);
static_assert(HIDIOCGCOLLECTIONINFO == 0xc0104811u);
static_assert(HIDIOCGUSAGES == 0xd01c4813u);
static_assert(HIDIOCSUSAGES == 0x501c4814u);
#endif

#ifdef __KERNEL__
#include "vorix/compiler.h"
#include "vorix/hid.h"
// The connect, disconnect and event functions match the signatures of the hiddev hooks in
// hid_device; changing one means changing the hook's type too.
__BEGIN_C
int hiddev_connect(hid_device *hdev, unsigned force);
void hiddev_disconnect(hid_device *hdev);
void hiddev_hid_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value);
void hiddev_report_event(hid_device *hdev, hid_report *report);
int hiddev_init(void);
void hiddev_exit(void);
__END_C
#endif
