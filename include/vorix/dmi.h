#pragma once
// Firmware identification strings and matching tables of them.
#include "vorix/compiler.h"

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

__BEGIN_C
void dmi_scan_machine(void);
int dmi_check_system(const dmi_system_id *list);
__END_C

__BEGIN_C
// The string of one system-information field, or null when absent.
const char *dmi_get_system_info(int field);
__END_C
