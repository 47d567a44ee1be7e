#pragma once
// Human interface devices: the parsed report tree (reports, fields,
// usages, collections), HID devices on the "hid" bus, HID drivers and the
// transport operations that move reports to and from the hardware.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define HID_INPUT_REPORT 0
#define HID_OUTPUT_REPORT 1
#define HID_FEATURE_REPORT 2
#define HID_REPORT_TYPES 3

#define HID_COLLECTION_PHYSICAL 0
#define HID_COLLECTION_APPLICATION 1
#define HID_COLLECTION_LOGICAL 2

#define HID_MAIN_ITEM_CONSTANT 0x001
#define HID_MAIN_ITEM_VARIABLE 0x002
#define HID_MAIN_ITEM_RELATIVE 0x004
#define HID_MAIN_ITEM_WRAP 0x008
#define HID_MAIN_ITEM_NONLINEAR 0x010
#define HID_MAIN_ITEM_NO_PREFERRED 0x020
#define HID_MAIN_ITEM_NULL_STATE 0x040
#define HID_MAIN_ITEM_VOLATILE 0x080
#define HID_MAIN_ITEM_BUFFERED_BYTE 0x100

#define HID_ITEM_TYPE_MAIN 0
#define HID_ITEM_TYPE_GLOBAL 1
#define HID_ITEM_TYPE_LOCAL 2
#define HID_ITEM_TYPE_RESERVED 3

#define HID_MAX_USAGES 12288
#define HID_MAX_FIELDS 64
#define HID_MAX_REPORT_SIZE 96
#define HID_GLOBAL_STACK_SIZE 4
#define HID_COLLECTION_STACK_SIZE 4
#define HID_MAX_DESCRIPTOR_SIZE 4096
#define HID_MAX_BUFFER_SIZE 4096
#define HID_MIN_BUFFER_SIZE 64

#define HID_UP_GENDESK 0x00010000
#define HID_UP_KEYBOARD 0x00070000
#define HID_UP_LED 0x00080000
#define HID_UP_BUTTON 0x00090000
#define HID_UP_CONSUMER 0x000c0000
#define HID_UP_DIGITIZER 0x000d0000
#define HID_UP_PID 0x000f0000
#define HID_USAGE_PAGE 0xffff0000
#define HID_USAGE 0x0000ffff

#define HID_GD_POINTER 0x00010001
#define HID_GD_MOUSE 0x00010002
#define HID_GD_JOYSTICK 0x00010004
#define HID_GD_GAMEPAD 0x00010005
#define HID_GD_KEYBOARD 0x00010006

#define BUS_USB 0x03
#define BUS_BLUETOOTH 0x05

#define HID_STAT_ADDED 0x1
#define HID_STAT_PARSED 0x2

#define HID_CLAIMED_INPUT 0x1
#define HID_CLAIMED_HIDDEV 0x2
#define HID_CLAIMED_HIDRAW 0x4

#define HID_CONNECT_HIDINPUT 0x01
#define HID_CONNECT_HIDINPUT_FORCE 0x02
#define HID_CONNECT_HIDRAW 0x04
#define HID_CONNECT_HIDDEV 0x08
#define HID_CONNECT_HIDDEV_FORCE 0x10
#define HID_CONNECT_FF 0x20
#define HID_CONNECT_DEFAULT 0x2d

#define HID_QUIRK_TOOL_INVERTED 0x00000001
#define HID_QUIRK_TOUCH_FROM_PRESSURE 0x00000002
#define HID_QUIRK_IGNORE_DEVICE 0x00000004
#define HID_QUIRK_NO_GET_REPORT 0x00000008
#define HID_QUIRK_BAD_PAD_RANGE 0x00000020
#define HID_QUIRK_INPUT_PER_REPORT 0x00000040
#define HID_QUIRK_NO_OUTPUT_MAPPING 0x00010000
#define HID_QUIRK_FIX_FULLSPEED_INTERVAL 0x10000000
#define HID_QUIRK_SKIP_REPORT_INIT 0x20000000

#define HID_ANY_ID 0xffffffffu
#define HID_TERMINATOR 0xfffffffeu

#ifdef __KERNEL__
#include "vorix/atomic.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

struct hid_device;
struct hid_report;
struct hid_field;
struct input_dev;
struct dentry;
struct seq_file;

struct hid_usage {
	u32 hid_code;
	unsigned collection_index;
	u16 code;
	u8 type;
	s8 hat_min;
	s8 hat_max;
	s8 hat_direction;
};

struct hid_input {
	list_head list;
	hid_report *report;
	input_dev *input;
};

struct hid_field {
	u32 physical;
	u32 logical;
	u32 application;
	hid_usage *usages;
	unsigned usage_count;
	unsigned flags;
	unsigned report_offset;
	unsigned report_size;
	unsigned report_count;
	unsigned report_type;
	s32 *values;
	s32 logical_minimum;
	s32 logical_maximum;
	s32 physical_minimum;
	s32 physical_maximum;
	s32 unit_exponent;
	unsigned unit;
	hid_report *report;
	unsigned index;
	hid_input *input_owner;
	u16 dpad_code;
};

struct hid_report {
	list_head list;
	unsigned id;
	unsigned type;
	hid_field *fields[HID_MAX_FIELDS];
	unsigned field_count;
	unsigned size_bits;
	hid_device *device;
};

struct hid_report_set {
	unsigned numbered;
	list_head report_list;
	hid_report *by_id[256];
};

struct hid_collection {
	unsigned type;
	unsigned usage;
	unsigned level;
};

struct hid_device_id {
	u16 bus;
	u32 vendor;
	u32 product;
	unsigned long driver_data;
};

struct hid_usage_id {
	u32 usage_hid;
	u32 usage_type;
	u32 usage_code;
};

struct hid_report_id {
	u32 report_type;
};

struct hid_dynid {
	list_head list;
	hid_device_id id;
};

struct hid_driver {
	const char *name;
	const hid_device_id *id_table;
	list_head dynamic_ids __guarded_by(dyn_lock);
	spinlock_t dyn_lock;
	int (*probe)(hid_device *hdev, const hid_device_id *id);
	void (*remove)(hid_device *hdev);
	const hid_report_id *report_table;
	int (*raw_event)(hid_device *hdev, hid_report *report, u8 *data, int size);
	const hid_usage_id *usage_table;
	int (*event)(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value);
	void (*report_fixup)(hid_device *hdev, u8 *buf, unsigned size);
	int (*input_mapping)(hid_device *hdev, hid_input *hi, hid_field *field, hid_usage *usage,
			     u64 **bit, int *max);
	int (*input_mapped)(hid_device *hdev, hid_input *hi, hid_field *field, hid_usage *usage,
			    u64 **bit, int *max);
	device_driver driver;
};
#define to_hid_driver(d) container_of(d, hid_driver, driver)

struct hid_transport {
	int (*start)(hid_device *hdev);
	void (*stop)(hid_device *hdev);
	int (*open)(hid_device *hdev);
	void (*close)(hid_device *hdev);
	int (*power)(hid_device *hdev, int level);
	int (*hidinput_input_event)(input_dev *dev, unsigned type, unsigned code, int value);
	int (*parse)(hid_device *hdev);
};

struct hid_device {
	// Filled by the parser in the probe, before the transport starts
	// reports coming; read-only while they do.
	u8 *rdesc;
	unsigned rdesc_size;
	hid_collection *collection;
	unsigned collection_capacity;
	unsigned collection_count;
	unsigned application_count;
	// Identity: set by the transport before hid_add_device publishes it.
	u16 bus;
	u32 vendor;
	u32 product;
	u32 version;
	unsigned type;
	unsigned country;
	hid_report_set report_sets[HID_REPORT_TYPES];
	device dev;
	// Bound and unbound by the bus under the device mutex; the probe's
	// steps and the report path read it through hid_driver_snapshot.
	hid_driver *driver __guarded_by(dev.mutex);
	const hid_transport *transport;	/* set at allocation */
	unsigned status;		/* HID_STAT_*: changed by the add and the probes under dev.mutex, by removal after device_del */
	// The consumers hid_connect attached (HID_CLAIMED_*), set in the probe
	// and cleared by hid_disconnect; the report path reads them through
	// hid_claimed_report, counted in reports_active.
	unsigned claimed __guarded_by(dev.mutex);
	atomic_t reports_active;
	u32 quirks;			/* set before the probe */
	list_head input_list;		/* hidinput's, built by hid_connect in the probe */
	// The interfaces hid_connect attached: set in the probe, cleared by
	// hid_disconnect after the transport stopped.
	void *hiddev;
	void *hidraw;
	int hiddev_minor;
	int open_count;			/* usbhid's: changed under hid_open_mut and its lock both, read under either */
	// Set by the transport before hid_add_device publishes the device.
	char name[128];
	char phys[64];
	char uniq[64];
	void *transport_data;
	// Hooks the modules fill before any device is probed.
	int (*start_ff)(hid_device *hdev);
	int (*hiddev_connect)(hid_device *hdev, unsigned force);
	void (*hiddev_disconnect)(hid_device *hdev);
	void (*hiddev_hid_event)(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value);
	void (*hiddev_report_event)(hid_device *hdev, hid_report *report);
	int (*output_raw_report)(hid_device *hdev, u8 *buf, size_t count);
	// The debug files: made at hid_add_device, taken down at removal;
	// readers look at debug_active through hid_debug_active_hint, waking
	// on debug_waitq when it clears.
	u16 debug_active;
	dentry *debug_dir;
	dentry *debug_rdesc;
	dentry *debug_events;
	list_head debug_readers __guarded_by(debug_list_lock);
	spinlock_t debug_list_lock;
	wait_queue_head_t debug_waitq;
	void *driver_data;		/* the driver's, set in its probe */
};
#define to_hid_device(d) container_of(d, hid_device, dev)

// The bound driver, for the probe's own steps (parse, connect: the bus
// holds the device mutex around them, out of the analysis's sight) and
// for the report path: set before the transport starts and cleared after
// it stopped, so a report never sees it change under it.
static inline hid_driver *hid_driver_snapshot(const hid_device *hdev) __no_lock_analysis
{
	return READ_ONCE(hdev->driver);
}
// Tells the analysis that a bus probe or remove holds the device mutex:
// the driver core takes it around them. No code.
static inline void hid_device_lock_held(hid_device *hdev) __asserts_held(hdev->dev.mutex) { (void)hdev; }

// A report's way through the consumers. Reports keep coming until the
// transport stops, after hid_disconnect: it clears the claims and waits
// for the reports already counted before it takes a consumer down.
// The locked add and subtract are full barriers: the count is seen before
// the claims are read, and every use of a consumer is done before it drops.
static inline void hid_report_enter(hid_device *hdev) { atomic_inc(&hdev->reports_active); }
static inline void hid_report_exit(hid_device *hdev) { atomic_dec(&hdev->reports_active); }
// The claims, for the report path between hid_report_enter and _exit.
static inline unsigned hid_claimed_report(const hid_device *hdev) __no_lock_analysis
{
	return READ_ONCE(hdev->claimed);
}

// Whether the debug files are up, for readers deciding to wait or give up:
// removal clears it before waking them, so a stale 1 costs one more wakeup.
static inline bool hid_debug_active_hint(const hid_device *hdev) { return READ_ONCE(hdev->debug_active); }

static inline void *hid_get_drvdata(hid_device *hdev) { return hdev->driver_data; }
static inline void hid_set_drvdata(hid_device *hdev, void *data) { hdev->driver_data = data; }

// A report's length on the wire without its id byte.
static inline unsigned hid_report_len(const hid_report *r) { return r->size_bits ? (r->size_bits - 1) / 8 + 1 : 0; }

__BEGIN_C
extern int hid_debug;
extern bus_type hid_bus_type;

hid_device *hid_allocate_device(void);
[[nodiscard]] int hid_parse_report(hid_device *hdev, const u8 *start, unsigned size);
[[nodiscard]] int hid_add_device(hid_device *hdev);
void hid_destroy_device(hid_device *hdev);
[[nodiscard]] int hid_connect(hid_device *hdev, unsigned connect_mask);
void hid_disconnect(hid_device *hdev);
// The probe steps HID device drivers share (drivers/hid/hid-probe.cc).
[[nodiscard]] int hid_parse_once(hid_device *hdev);
[[nodiscard]] int hid_start_with_mask(hid_device *hdev, unsigned mask);
[[nodiscard]] int __hid_register_driver(hid_driver *drv, module *owner, const char *mod_name);
void hid_unregister_driver(hid_driver *drv);
// Frees every report and field the parser attached to hdev.
void hid_free_reports(hid_device *hdev);

int hid_input_report(hid_device *hdev, int type, u8 *data, int size, int interrupt);
void hid_report_raw_event(hid_device *hdev, int type, u8 *data, int size, int interrupt);
void hid_output_report(hid_report *report, u8 *data);
int hid_set_field(hid_field *field, unsigned offset, s32 value);
int hid_check_keys_pressed(hid_device *hdev);

int hidinput_connect(hid_device *hdev, unsigned force);
void hidinput_disconnect(hid_device *hdev);
void hidinput_hid_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value);
void hidinput_report_event(hid_device *hdev, hid_report *report);
int hidinput_find_field(hid_device *hdev, unsigned type, unsigned code, hid_field **field);
extern const unsigned char hid_keyboard[256];

// The debug files (drivers/hid/hid-debug.cc).
void hid_debug_init(void);
void hid_debug_exit(void);
void hid_debug_register(hid_device *hdev, const char *name);
void hid_debug_unregister(hid_device *hdev);
void hid_debug_event(hid_device *hdev, const char *buf);
void hid_dump_input(hid_device *hdev, hid_usage *usage, s32 value);
// Whether anyone reads the device's "events" file: the report path only
// formats its text then. A reader that opens meanwhile starts at the next
// report.
static inline bool hid_debug_listened(const hid_device *hdev) { return !list_empty(&hdev->debug_readers); }
// Text into f, or (f null) into a 512-byte buffer the caller frees; null
// when that cannot be had.
char *hid_resolv_usage(unsigned usage, seq_file *f);
void hid_resolv_event(u8 type, u16 code, seq_file *f);
void hid_dump_field(hid_field *field, int indent, seq_file *f);
void hid_dump_device(hid_device *hdev, seq_file *f);

// Force feedback of Logitech devices, set up by their probe.
int lgff_init(hid_device *hdev);

int hidraw_init(void);
int hidraw_connect(hid_device *hdev);
void hidraw_disconnect(hid_device *hdev);
void hidraw_report_event(hid_device *hdev, u8 *data, int len);
__END_C

#define hid_register_driver(drv) __hid_register_driver(drv, nullptr, "hid")
#endif
