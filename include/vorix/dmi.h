#pragma once
// Firmware identification strings and matching tables of them.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

enum dmi_field {
	DMI_NONE,
	DMI_BIOS_VENDOR,
	DMI_BIOS_VERSION,
	DMI_BIOS_DATE,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_PRODUCT_VERSION,
	DMI_PRODUCT_SERIAL,
	DMI_PRODUCT_UUID,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
	DMI_BOARD_VERSION,
	DMI_BOARD_SERIAL,
	DMI_BOARD_ASSET_TAG,
	DMI_CHASSIS_VENDOR,
	DMI_CHASSIS_TYPE,
	DMI_CHASSIS_VERSION,
	DMI_CHASSIS_SERIAL,
	DMI_CHASSIS_ASSET_TAG,
	DMI_STRING_MAX,
};

struct dmi_strmatch {
	unsigned char slot;
	char substr[79];
};

struct dmi_system_id {
	int (*callback)(const dmi_system_id *);
	const char *ident;
	dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) {a, b}

// Device types beside the firmware's on-board device numbers (1-127).
enum dmi_device_type {
	DMI_DEV_TYPE_ANY = 0,
	DMI_DEV_TYPE_OTHER,
	DMI_DEV_TYPE_UNKNOWN,
	DMI_DEV_TYPE_VIDEO,
	DMI_DEV_TYPE_SCSI,
	DMI_DEV_TYPE_ETHERNET,
	DMI_DEV_TYPE_TOKENRING,
	DMI_DEV_TYPE_SOUND,
	DMI_DEV_TYPE_IPMI = -1,
	DMI_DEV_TYPE_OEM_STRING = -2,
};

// A structure's header as the firmware lays it out.
struct dmi_header {
	u8 type;
	u8 length;
	u16 handle;
} __packed;
static_assert(sizeof(dmi_header) == 4);

struct dmi_device {
	list_head list;
	int type;
	const char *name;
	void *device_data;
};

__BEGIN_C
extern int dmi_available;
void dmi_scan_machine(void);
int dmi_check_system(const dmi_system_id *list);
const dmi_system_id *dmi_first_match(const dmi_system_id *list);
// The string of one system-information field, or null when absent.
const char *dmi_get_system_info(int field);
bool dmi_match(int field, const char *str);
int dmi_name_in_vendors(const char *str);
int dmi_name_in_serial(const char *str);
const dmi_device *dmi_find_device(int type, const char *name, const dmi_device *from);
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
int dmi_walk(void (*decode)(const dmi_header *, void *), void *private_data);
void dmi_table(const u8 *buf, int len, int num, void (*decode)(const dmi_header *, void *), void *private_data);
__END_C
