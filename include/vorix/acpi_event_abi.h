#pragma once
// The ACPI event family of generic netlink as listeners see it. Plain C:
// shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define ACPI_GENL_FAMILY_NAME "acpi_event"
#define ACPI_GENL_MCAST_GROUP_NAME "acpi_mc_group"
#define ACPI_GENL_VERSION 0x01

enum { ACPI_GENL_ATTR_UNSPEC, ACPI_GENL_ATTR_EVENT };
#define ACPI_GENL_ATTR_MAX ACPI_GENL_ATTR_EVENT
enum { ACPI_GENL_CMD_UNSPEC, ACPI_GENL_CMD_EVENT };

// The payload of ACPI_GENL_ATTR_EVENT, in host byte order.
struct acpi_genl_event {
	char device_class[20];
	char bus_id[15];
	unsigned int type;	/* after one byte of padding */
	unsigned int data;
};
static_assert(sizeof(struct acpi_genl_event) == 44, "acpi_genl_event");
