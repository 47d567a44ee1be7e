/*
 * Ties firmware namespace handles to the device model and declares the C-linkage functions that
 * work on the result. A device record embeds a generic device, and a driver record embeds a
 * device_driver, so code handed the generic pointer gets back to the ACPI record through the
 * to_acpi_ macros. Device records refer to their parent and to the driver serving them, while a
 * driver brings its callbacks and the identifiers to match. Power and wake-up data live inside the
 * device record. Functions taking an acpi_handle serve callers that hold only the firmware object.
 */
#pragma once
// The ACPI bus: a device-model device for every device-like namespace
// object, and the drivers bound to them by identifier.
#include "acpi/acpi_utils.h"
#include "acpi/acpixf.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/mutex.h"

#define ACPI_BUS_TYPE_DEVICE 0
#define ACPI_BUS_TYPE_POWER 1
#define ACPI_BUS_TYPE_PROCESSOR 2
#define ACPI_BUS_TYPE_THERMAL 3
#define ACPI_BUS_TYPE_POWER_BUTTON 4
#define ACPI_BUS_TYPE_SLEEP_BUTTON 5

#define ACPI_NOTIFY_BUS_CHECK 0x00
#define ACPI_NOTIFY_DEVICE_CHECK 0x01
#define ACPI_NOTIFY_EJECT_REQUEST 0x03
// A bit for the driver's flags field, not an event code like the values above it.
#define ACPI_DRIVER_ALL_NOTIFY_EVENTS 0x1

// The default sets all four low status bits, so it includes both masks below: 0x0F & 0x08 is
// nonzero. Test these as bits, not by equality.
#define ACPI_STA_DEFAULT 0x0F
#define ACPI_STA_PRESENT 0x01
#define ACPI_STA_FUNCTIONING 0x08

#define ACPI_STATE_D0 0
#define ACPI_STATE_D3 3
// Lies far outside the four-entry states array of the device record, so test for it before using a
// state as an index.
#define ACPI_STATE_UNKNOWN 255

struct acpi_device_record;

// One identifier string as a list node; a device can carry several, chained from the ids head in
// its pnp part.
struct acpi_hardware_id {
	list_head list;
	char *id;
};

struct acpi_driver_record;

struct acpi_driver_ops {
	int (*add)(acpi_device_record *device);
	int (*remove)(acpi_device_record *device, int type);
	int (*start)(acpi_device_record *device);
	int (*suspend)(acpi_device_record *device, int state);
	int (*resume)(acpi_device_record *device);
	int (*bind)(acpi_device_record *device);
	int (*unbind)(acpi_device_record *device);
	void (*notify)(acpi_device_record *device, u32 event);
};

// Element of a table without a count: a walk stops only at the empty id, so a driver's table must
// end with one.
struct acpi_device_id {
	const char *id;
};

struct acpi_driver_record {
	char name[80];
	// The trailing underscore avoids the C++ keyword class.
	char class_[80];
	const acpi_device_id *ids;	/* ends with an empty id */
	unsigned int flags;
	acpi_driver_ops ops;
	// Embedded by value, not pointed to: to_acpi_driver depends on that to compute the enclosing
	// record.
	device_driver drv;
};

// The flags are adjacent bit-fields sharing storage, so writing one rewrites its neighbours;
// concurrent writers of different flags need a common lock.
struct acpi_device_flags {
	u32 dynamic_status : 1;
	u32 bus_address : 1;
	u32 removable : 1;
	u32 ejectable : 1;
	u32 lockable : 1;
	u32 suprise_removal_ok : 1;
	u32 power_manageable : 1;
	u32 performance_manageable : 1;
	u32 wake_capable : 1;
	u32 force_power_state : 1;
};

// The list links and the generic device are embedded, so a record must stay at its address while
// it is linked or registered; copying it would leave neighbours pointing at the old one.
struct acpi_device_record {
	int device_type;
	acpi_handle handle;
	acpi_device_record *parent;
	list_head children;
	list_head node;
	list_head wakeup_list;
	u32 status;
	acpi_device_flags flags;
	struct {
		// Holds seven characters and the terminator; the other fixed arrays here likewise lose one
		// byte to it.
		char bus_id[8];
		u64 bus_address;
		list_head ids;
		char device_name[40];
		char device_class[20];
	} pnp;
	struct {
		int state;
		struct {
			u32 explicit_get : 1;
			u32 power_resources : 1;
			u32 inrush_current : 1;
		} flags;
		// One entry per power state, indexed by the ACPI_STATE_ numbers: D0 is states[0] and D3 is
		// states[3].
		struct {
			struct {
				u32 valid : 1;
				u32 explicit_set : 1;
			} flags;
			int power;
			int latency;
			acpi_ref_list resources;
		} states[4];
	} power;
	int performance_state;
	struct {
		acpi_handle gpe_device;
		unsigned long gpe_number;
		unsigned long sleep_state;
		acpi_ref_list resources;
		u32 state_enabled : 1;
		struct {
			u32 valid : 1;
			u32 run_wake : 1;
		} flags;
		int prepare_count;
	} wakeup;
	void *dir;	/* its /proc directory */
	// A table held by value, separate from the one in driver: changing either leaves the other as
	// it was.
	acpi_driver_ops ops;
	acpi_driver_record *driver;
	void *driver_data;
	device dev;
	struct {
		u32 acpi_op_add : 1;
		u32 acpi_op_start : 1;
	} bus_ops;
	int removal_type;
};

// Subtracts the member's offset, so the argument must point at the dev inside an
// acpi_device_record; any other device pointer yields garbage without a diagnostic.
#define to_acpi_device(d) container_of(d, acpi_device_record, dev)
#define to_acpi_driver(d) container_of(d, acpi_driver_record, drv)

__BEGIN_C
extern bus_type acpi_bus_type;
extern acpi_device_record *acpi_root;
extern kobject *acpi_kobj;

int acpi_bus_get_device(acpi_handle handle, acpi_device_record **device);
acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta);
int acpi_bus_get_status(acpi_device_record *device);
int acpi_bus_register_driver(acpi_driver_record *driver);
void acpi_bus_unregister_driver(acpi_driver_record *driver);
int acpi_match_device_ids(acpi_device_record *device, const acpi_device_id *ids);
const char *acpi_device_hid(acpi_device_record *device);
// The platform creates and walks the root bus of a host bridge (null when
// it cannot): "pci=use_crs" gives the bus the bridge's _CRS windows.
struct pci_bus;
pci_bus *pci_acpi_scan_root(acpi_device_record *device, int domain, int bus);
// Events to user space: queued for /proc/acpi/event while it is open
// (-EINVAL for no device, -ENOMEM), and multicast to the netlink group.
int acpi_bus_generate_proc_event(acpi_device_record *device, u8 type, int data);
// Takes the class and bus id as strings instead of a record, so it can report an event for which
// no device record exists.
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data);
int acpi_scan_init(void);
struct notifier_block;
int register_acpi_bus_notifier(notifier_block *nb);
void unregister_acpi_bus_notifier(notifier_block *nb);
void acpi_bus_data_handler(acpi_handle handle, void *context);

// The value comes back through data; the return value carries only the status.
int acpi_bus_get_private_data(acpi_handle handle, void **data);
void acpi_bus_private_data_handler(acpi_handle handle, void *context);
bool acpi_bus_power_manageable(acpi_handle handle);
bool acpi_bus_can_wakeup(acpi_handle handle);
int acpi_bus_get_power(acpi_handle handle, int *state);
int acpi_bus_set_power(acpi_handle handle, int state);
extern bool acpi_power_nocheck;

int acpi_bus_add(acpi_device_record **child, acpi_device_record *parent, acpi_handle handle, int type);
int acpi_bus_start(acpi_device_record *device);
int acpi_bus_trim(acpi_device_record *start, int rmdevice);
// The void pointer and void result suit a deferred callback: a failure cannot be returned to
// whoever scheduled it.
void acpi_bus_hot_remove_device(void *context);
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
extern list_head acpi_wakeup_device_list;
extern mutex acpi_device_lock;

// Power resources and wake-up.
int acpi_power_init(void);
int acpi_power_transition(acpi_device_record *device, int state);
int acpi_power_get_inferred_state(acpi_device_record *device);
int acpi_device_sleep_wake(acpi_device_record *device, int enable, int sleep_state, int dev_state);
int acpi_enable_wakeup_device_power(acpi_device_record *device, int sleep_state);
int acpi_disable_wakeup_device_power(acpi_device_record *device);
acpi_status acpi_bus_extract_wakeup_device_power_package(acpi_device_record *device, acpi_handle handle);
void acpi_enable_wakeup_device_prep(u8 sleep_state);
void acpi_enable_wakeup_device(u8 sleep_state);
void acpi_disable_wakeup_device(u8 sleep_state);
int acpi_wakeup_device_init(void);

int acpi_sleep_init(void);
int acpi_tables_sysfs_init(void);
int acpi_pci_irq_init(void);
__END_C
