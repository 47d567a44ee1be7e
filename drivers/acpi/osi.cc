// What firmware hears from _OSI beyond the interpreter's own list: one
// extra interface named on the command line and the kernel's own name,
// steered by a machine list and the command line; and the boot options
// and parameters of the ACPI glue.
#include "acpi/acpixf.h"
#include "drivers/acpi/internal.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Answers the _OSI queries that fall outside the interpreter's own list and parses the ACPI boot
// options. acpi_os_validate_interface reads two pieces of shared state, osi_additional_string and
// osi_vorix. acpi_osi_setup writes both, while the machine table's callbacks either go through
// acpi_dmi_osi_vorix or hand acpi_osi_setup a "!name" string as if it had been typed at boot.
// Command line and machine table store into the same answer_on, so the later call decides. Of the
// other options, acpi_os_name and acpi_enforce_resources steer code in drivers/acpi/osl.cc.
#define PREFIX "ACPI: "
#define ACPI_CA_VERSION 0x20090903

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

extern "C" {
osi_vorix_flags osi_vorix;
// Holds one name: acpi_osi_setup fills it only while it is empty, so a second added name is
// ignored.
char osi_additional_string[OSI_STRING_LENGTH_MAX];

acpi_status acpi_os_validate_interface(const char *interface)
{
	if (!strncmp(osi_additional_string, interface, OSI_STRING_LENGTH_MAX))
		return AE_OK;
	if (!strcmp("Vorix", interface)) {
		// Logged whether the query is honoured or not; when both sources are flagged, the command
		// line is the one named.
		printk(KERN_NOTICE PREFIX "BIOS _OSI(Vorix) query %s%s\n", osi_vorix.answer_on ? "honored" : "ignored",
		       osi_vorix.by_cmdline ? " via cmdline" : osi_vorix.dmi_seen ? " via DMI" : "");
		if (osi_vorix.answer_on)
			return AE_OK;
	}
	return AE_SUPPORT;
}

int acpi_osi_setup(char *str)
{
	// Tested first because the later branches read *str; an empty value turns off the whole
	// method, not one name.
	if (!str || !*str) {
		printk(KERN_INFO PREFIX "_OSI method disabled\n");
		acpi_gbl_create_osi_method = 0;
	} else if (!strcmp("!Vorix", str)) {
		// Set even when the answer does not change, so that the query log still credits the
		// command line.
		osi_vorix.by_cmdline = 1;
		if (osi_vorix.answer_on) {
			osi_vorix.answer_on = 0;
			printk(KERN_NOTICE PREFIX "%sed _OSI(Vorix)\n", "Delet");
		}
	} else if (*str == '!') {
		// "!Vorix" has to be caught before this general case, since the kernel's own name is a
		// flag here and not an entry in the interpreter's list. The increment strips the mark:
		// "!Windows 2006" is invalidated as "Windows 2006".
		if (acpi_osi_invalidate(++str) == AE_OK)
			printk(KERN_INFO PREFIX "Deleted _OSI(%s)\n", str);
	} else if (!strcmp("Vorix", str)) {
		osi_vorix.by_cmdline = 1;
		if (!osi_vorix.answer_on) {
			osi_vorix.answer_on = 1;
			printk(KERN_NOTICE PREFIX "%sed _OSI(Vorix)\n", "Add");
		}
	} else if (!*osi_additional_string) {
		// Copies at most one byte less than the array holds; the last byte is never written and
		// stays zero, which terminates a name that was cut.
		strncpy(osi_additional_string, str, OSI_STRING_LENGTH_MAX - 1);
		printk(KERN_INFO PREFIX "Added _OSI(%s)\n", str);
	}
	return 1;
}

void acpi_dmi_osi_vorix(int enable, const dmi_system_id *d)
{
	osi_vorix.dmi_seen = 1;
	printk(KERN_NOTICE PREFIX "DMI detected: %s\n", d->ident);
	// With -1 the machine is only noted as seen: the answer and by_dmi stay as they were.
	if (enable == -1)
		return;
	osi_vorix.by_dmi = 1;
	if ((int)osi_vorix.answer_on != enable) {
		osi_vorix.answer_on = enable ? 1 : 0;
		printk(KERN_NOTICE PREFIX "%sed _OSI(Vorix)\n", enable ? "Add" : "Delet");
	}
}

int dmi_enable_osi_vorix(const dmi_system_id *d)
{
	acpi_dmi_osi_vorix(1, d);
	return 0;
}

int dmi_disable_osi_vista(const dmi_system_id *d)
{
	printk(KERN_NOTICE PREFIX "DMI detected: %s\n", d->ident);
	// A writable array, because acpi_osi_setup takes a non-const char pointer.
	char name[] = "!Windows 2006";
	acpi_osi_setup(name);
	return 0;
}

int dmi_disable_osi_win7(const dmi_system_id *d)
{
	printk(KERN_NOTICE PREFIX "DMI detected: %s\n", d->ident);
	char name[] = "!Windows 2009";
	acpi_osi_setup(name);
	return 0;
}

extern const dmi_system_id acpi_osi_dmi_table[];
const dmi_system_id acpi_osi_dmi_table[] = {
	{dmi_disable_osi_vista, "Fujitsu Siemens",
	 {DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"), DMI_MATCH(DMI_PRODUCT_NAME, "ESPRIMO Mobile V5505")}},
	{dmi_disable_osi_vista, "Sony VGN-NS10J_S",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "VGN-NS10J_S")}},
	{dmi_disable_osi_vista, "Sony VGN-SR290J",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "Sony VGN-SR290J")}},
	{dmi_disable_osi_vista, "Toshiba Satellite L355",
	 {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "Satellite L355")}},
	{dmi_disable_osi_vista, "Toshiba Satellite L355",
	 {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "Satellite L355")}},
	{dmi_disable_osi_win7, "ASUS K50IJ",
	 {DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK Computer Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "K50IJ")}},
	{dmi_disable_osi_vista, "Toshiba P305D",
	 {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "Satellite P305D")}},
	{dmi_enable_osi_vorix, "Lenovo ThinkPad R61",
	 {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad R61")}},
	{dmi_enable_osi_vorix, "Lenovo ThinkPad T61",
	 {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad T61")}},
	{dmi_enable_osi_vorix, "Lenovo ThinkPad X61",
	 {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad X61")}},
	{dmi_enable_osi_vorix, "Lenovo ThinkPad T400",
	 {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad T400")}},
	{dmi_enable_osi_vorix, "Lenovo ThinkPad T500",
	 {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad T500")}},
	{}};
}

__setup("acpi_osi=", acpi_osi_setup);

// Letters, digits, blanks and colons are kept, quotation marks skipped;
// anything else ends the name.
static int __init acpi_os_name_setup(char *str)
{
	if (!str || !*str)
		return 0;
	char *p = acpi_os_name;
	// One byte is held back for the terminator. Skipped quotation marks do not use up the count,
	// so "'Ab-1'" stores "Ab": the quote is dropped and the dash ends the name.
	int count = ACPI_MAX_OVERRIDE_LEN - 1;
	for (; count > 0 && *str; str++) {
		if ((*str >= 'a' && *str <= 'z') || (*str >= 'A' && *str <= 'Z') || (*str >= '0' && *str <= '9') ||
		    *str == ' ' || *str == ':') {
			*p++ = *str;
			count--;
		} else if (*str == '\'' || *str == '"') {
			continue;
		} else {
			break;
		}
	}
	*p = 0;
	return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

static int __init acpi_serialize_setup(char *)
{
	printk(KERN_INFO PREFIX "serialize enabled\n");
	acpi_gbl_all_methods_serialized = 1;
	return 1;
}
__setup("acpi_serialize", acpi_serialize_setup);

static int __init acpi_wake_gpes_always_on_setup(char *)
{
	printk(KERN_INFO PREFIX "wake GPEs not disabled\n");
	acpi_gbl_leave_wake_gpes_disabled = 0;
	return 1;
}
__setup("acpi_wake_gpes_always_on", acpi_wake_gpes_always_on_setup);

static int __init acpi_enforce_resources_setup(char *str)
{
	if (!str || !*str)
		return 0;
	// An unknown word leaves the current setting alone, yet the option still counts as handled.
	if (!strcmp("strict", str))
		acpi_enforce_resources = ENFORCING_STRICT;
	else if (!strcmp("lax", str))
		acpi_enforce_resources = ENFORCING_LAX;
	else if (!strcmp("no", str))
		acpi_enforce_resources = ENFORCING_OFF;
	return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

// The interpreter's revision, read-only.
static int param_get_acpica_version(char *buffer, param_entry *)
{
	// Printed in hex without a prefix, so the constant reads as the digits 20090903.
	return sprintf(buffer, "%x", ACPI_CA_VERSION);
}
module_param_call(acpica_version, nullptr, param_get_acpica_version, nullptr, 0444);
