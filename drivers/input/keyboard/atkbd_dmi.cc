// Machines whose keyboards need help: keys that never send a release
// (each press is followed by a made-up one) and one machine whose
// extended codes arrive as plain ones.
#include "drivers/input/keyboard/atkbd.h"

extern "C" {

// Supplies the data that ties a machine's DMI strings to a keyboard fix-up. Each filled row of the
// table names a callback, the strings to match and an untyped pointer for the callback's use: a
// list of codes for the forced-release rows, a translation function for the OQO row. The lists
// carry no length, so a walker has to stop at the -1U entry, and a new code must go in front of
// it.
const unsigned int atkbd_dell_laptop_forced_release_keys[] = {
	0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93, -1U,
};
const unsigned int atkbd_hp_forced_release_keys[] = {0x94, -1U};
const unsigned int atkbd_volume_forced_release_keys[] = {0xae, 0xb0, -1U};
const unsigned int atkbd_samsung_forced_release_keys[] = {
	0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9, -1U,
};
const unsigned int atkbd_amilo_pi3525_forced_release_keys[] = {0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0, -1U};
const unsigned int atkbd_amilo_xi3650_forced_release_keys[] = {
	0x67, 0xed, 0x90, 0xa2, 0x99, 0xa4, 0xae, 0xb0, -1U,
};
const unsigned int atkbd_soltech_ta12_forced_release_keys[] = {0xa0, 0xae, 0xb0, -1U};

// The row's last slot is an untyped pointer, so the cast also drops the list's const; whoever
// takes it back must only read through it. The matches come last and are variadic because SYS
// expands to two of them.
#define RELEASE_ROW(name, list, ...) \
	{atkbd_setup_forced_release, name, {__VA_ARGS__}, (void *)(list)}
// Gives two initialisers separated by a comma, so it works only inside a match list and takes two
// of a row's match slots.
#define SYS(v, p) DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p)

// The empty row ends the table, so new machines go above it. Several rows may share one list, as
// the four ZV6100 and R4x00 rows do.
const dmi_system_id atkbd_dmi_quirk_table[] = {
	RELEASE_ROW("Dell Laptop", atkbd_dell_laptop_forced_release_keys, DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."),
		    DMI_MATCH(DMI_CHASSIS_TYPE, "8")),
	RELEASE_ROW("Dell Laptop", atkbd_dell_laptop_forced_release_keys,
		    DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_CHASSIS_TYPE, "8")),
	RELEASE_ROW("HP 2133", atkbd_hp_forced_release_keys, SYS("Hewlett-Packard", "HP 2133")),
	RELEASE_ROW("HP Pavilion ZV6100", atkbd_volume_forced_release_keys, SYS("Hewlett-Packard", "Pavilion ZV6100")),
	RELEASE_ROW("HP Presario R4000", atkbd_volume_forced_release_keys, SYS("Hewlett-Packard", "Presario R4000")),
	RELEASE_ROW("HP Presario R4100", atkbd_volume_forced_release_keys, SYS("Hewlett-Packard", "Presario R4100")),
	RELEASE_ROW("HP Presario R4200", atkbd_volume_forced_release_keys, SYS("Hewlett-Packard", "Presario R4200")),
	RELEASE_ROW("Inventec Symphony", atkbd_volume_forced_release_keys, SYS("INVENTEC", "SYMPHONY 6.0/7.0")),
	RELEASE_ROW("Samsung NC10", atkbd_samsung_forced_release_keys, SYS("SAMSUNG ELECTRONICS CO., LTD.", "NC10")),
	RELEASE_ROW("Samsung NC20", atkbd_samsung_forced_release_keys, SYS("SAMSUNG ELECTRONICS CO., LTD.", "NC20")),
	RELEASE_ROW("Samsung SQ45S70S", atkbd_samsung_forced_release_keys,
		    SYS("SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S")),
	RELEASE_ROW("Fujitsu Amilo PA 1510", atkbd_volume_forced_release_keys, SYS("FUJITSU SIEMENS", "AMILO Pa 1510")),
	RELEASE_ROW("Fujitsu Amilo Pi 3525", atkbd_amilo_pi3525_forced_release_keys,
		    SYS("FUJITSU SIEMENS", "AMILO Pi 3525")),
	RELEASE_ROW("Fujitsu Amilo Xi 3650", atkbd_amilo_xi3650_forced_release_keys,
		    SYS("FUJITSU SIEMENS", "AMILO Xi 3650")),
	RELEASE_ROW("Soltech Corporation TA12", atkbd_soltech_ta12_forced_release_keys,
		    SYS("Soltech Corporation", "TA12")),
	{atkbd_setup_scancode_fixup, "OQO Model 01+", {SYS("OQO", "ZEPTO")}, (void *)atkbd_oqo_01plus_scancode_fixup},
	{},
};

#undef SYS
#undef RELEASE_ROW

} // extern "C"
