#pragma once
// The ACPI bus: a device-model device for every device-like namespace
// object, and the drivers bound to them by identifier.
#include "acpi/acpi_utils.h"
#include "acpi/acpixf.h"
#include "vorix/device.h"
#include "vorix/list.h"

#define ACPI_BUS_TYPE_DEVICE 0
#define ACPI_BUS_TYPE_POWER 1
#define ACPI_BUS_TYPE_PROCESSOR 2
#define ACPI_BUS_TYPE_THERMAL 3
#define ACPI_BUS_TYPE_POWER_BUTTON 4
#define ACPI_BUS_TYPE_SLEEP_BUTTON 5

#define ACPI_NOTIFY_BUS_CHECK 0x00
#define ACPI_NOTIFY_DEVICE_CHECK 0x01
#define ACPI_NOTIFY_EJECT_REQUEST 0x03
#define ACPI_DRIVER_ALL_NOTIFY_EVENTS 0x1

#define ACPI_STA_DEFAULT 0x0F
#define ACPI_STA_PRESENT 0x01
#define ACPI_STA_FUNCTIONING 0x08

struct acpi_device_record;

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

struct acpi_device_id {
	const char *id;
};

struct acpi_driver_record {
	char name[80];
	char class_[80];
	const acpi_device_id *ids;	/* ends with an empty id */
	unsigned int flags;
	acpi_driver_ops ops;
	device_driver drv;
};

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
		char bus_id[8];
		u64 bus_address;
		list_head ids;
		char device_name[40];
		char device_class[20];
	} pnp;
	struct {
		int state;
	} power;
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
int acpi_scan_init(void);
struct notifier_block;
int register_acpi_bus_notifier(notifier_block *nb);
void unregister_acpi_bus_notifier(notifier_block *nb);
void acpi_bus_data_handler(acpi_handle handle, void *context);

int acpi_sleep_init(void);
int acpi_tables_sysfs_init(void);
int acpi_pci_irq_init(void);
__END_C
