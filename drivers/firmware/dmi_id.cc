// /sys/class/dmi/id: one read-only file per firmware identification field
// that the scan found. Serial numbers and the UUID are for root only.
#include "vorix/device.h"
#include "vorix/dmi.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sysfs.h"

// Publishes the stored firmware fields as sysfs files, one table entry per field. At initcall time
// a file is created for each field that has a value, and a read goes back through the entry's
// place in the table to the string held by the DMI scanner, so the table's order must follow the
// field numbers.
static ssize_t dmi_id_show(device *dev, device_attribute *attr, char *buf);

#define DMI_ID_ATTR(_name, _mode) __ATTR(_name, _mode, dmi_id_show, nullptr)

// Indexed by field number.
static constinit device_attribute dmi_id_attrs[DMI_STRING_MAX] = {
	__ATTR_NULL,
	DMI_ID_ATTR(bios_vendor, 0444),
	DMI_ID_ATTR(bios_version, 0444),
	DMI_ID_ATTR(bios_date, 0444),
	DMI_ID_ATTR(sys_vendor, 0444),
	DMI_ID_ATTR(product_name, 0444),
	DMI_ID_ATTR(product_version, 0444),
	DMI_ID_ATTR(product_serial, 0400),
	DMI_ID_ATTR(product_uuid, 0400),
	DMI_ID_ATTR(board_vendor, 0444),
	DMI_ID_ATTR(board_name, 0444),
	DMI_ID_ATTR(board_version, 0444),
	DMI_ID_ATTR(board_serial, 0400),
	DMI_ID_ATTR(board_asset_tag, 0444),
	DMI_ID_ATTR(chassis_vendor, 0444),
	DMI_ID_ATTR(chassis_type, 0444),
	DMI_ID_ATTR(chassis_version, 0444),
	DMI_ID_ATTR(chassis_serial, 0400),
	DMI_ID_ATTR(chassis_asset_tag, 0444),
};

static ssize_t dmi_id_show(device *dev, device_attribute *attr, char *buf)
{
	// The distance from the table's start is the field number: bios_date is element 3, so its read
	// asks for field 3.
	const char *s = dmi_get_system_info((int)(attr - dmi_id_attrs));
	return s ? sprintf(buf, "%s\n", s) : 0;
}

static int __init dmi_id_init(void)
{
	if (!dmi_available)
		return -ENODEV;
	class_ *cls = class_create(nullptr, "dmi");
	if (IS_ERR(cls))
		return (int)PTR_ERR(cls);
	device *dev = device_create(cls, nullptr, 0, nullptr, "id");
	if (IS_ERR(dev)) {
		class_destroy(cls);
		return (int)PTR_ERR(dev);
	}
	for (int i = 1; i < DMI_STRING_MAX; i++) {
		// Absent fields get no file; a failed creation is logged and the loop goes on with the
		// others.
		if (!dmi_get_system_info(i))
			continue;
		int err = device_create_file(dev, &dmi_id_attrs[i]);
		if (err)
			printk("<3>dmi-id: cannot create %s: %d\n", dmi_id_attrs[i].attr.name, err);
	}
	return 0;
}
device_initcall(dmi_id_init);
