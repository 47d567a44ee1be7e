// Boot-time table services: the table manager started on a fixed array,
// the choice among several MADTs, walks over a table's sub-entries, the
// one-line description of every MADT entry, and the firmware blacklist.
#include "vorix/acpi.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"

#define PREFIX "ACPI: "

static acpi_table_desc initial_tables[ACPI_MAX_TABLES] __initdata;

extern "C" {
int acpi_apic_instance;
// The interface machine list, consulted after the blacklist.
extern const dmi_system_id acpi_osi_dmi_table[];
}

static const char *const mps_inti_flags_polarity[] = {"dfl", "high", "res", "low"};
static const char *const mps_inti_flags_trigger[] = {"dfl", "edge", "res", "level"};

static const char *polarity_name(u16 flags) { return mps_inti_flags_polarity[flags & 3]; }
static const char *trigger_name(u16 flags) { return mps_inti_flags_trigger[(flags >> 2) & 3]; }
static const char *enabled_name(u32 flags) { return (flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled"; }

extern "C" void acpi_table_print_madt_entry(acpi_subtable_header *header)
{
	if (!header)
		return;

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = (acpi_madt_local_apic *)header;
		printk(KERN_INFO PREFIX "LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id,
		       p->id, enabled_name(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		auto *p = (acpi_madt_local_x2apic *)header;
		printk(KERN_INFO PREFIX "X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id,
		       p->uid, enabled_name(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = (acpi_madt_io_apic *)header;
		printk(KERN_INFO PREFIX "IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id,
		       p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = (acpi_madt_interrupt_override *)header;
		printk(KERN_INFO PREFIX "INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
		       p->source_irq, p->global_irq, polarity_name(p->inti_flags),
		       trigger_name(p->inti_flags));
		if (p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK))
			printk(KERN_INFO PREFIX "INT_SRC_OVR unexpected reserved flags: 0x%x\n",
			       p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK));
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = (acpi_madt_nmi_source *)header;
		printk(KERN_INFO PREFIX "NMI_SRC (%s %s global_irq %d)\n", polarity_name(p->inti_flags),
		       trigger_name(p->inti_flags), p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = (acpi_madt_local_apic_nmi *)header;
		printk(KERN_INFO PREFIX "LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
		       polarity_name(p->inti_flags), trigger_name(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = (acpi_madt_local_x2apic_nmi *)header;
		printk(KERN_INFO PREFIX "X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid,
		       polarity_name(p->inti_flags), trigger_name(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = (acpi_madt_local_apic_override *)header;
		printk(KERN_INFO PREFIX "LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
		break;
	}
	case ACPI_MADT_TYPE_IO_SAPIC: {
		auto *p = (acpi_madt_io_sapic *)header;
		printk(KERN_INFO PREFIX "IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
		       (void *)(unsigned long)p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = (acpi_madt_local_sapic *)header;
		printk(KERN_INFO PREFIX "LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
		       p->processor_id, p->id, p->eid, enabled_name(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
		auto *p = (acpi_madt_interrupt_source *)header;
		printk(KERN_INFO PREFIX "PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] "
					"iosapic_vector[0x%x] global_irq[0x%x]\n",
		       polarity_name(p->inti_flags), trigger_name(p->inti_flags), p->type, p->id, p->eid,
		       p->io_sapic_vector, p->global_irq);
		break;
	}
	default:
		printk(KERN_WARNING PREFIX "Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

// The MADT instance rule: "APIC" uses the chosen instance, all else the first.
static u32 instance_for(const char *id)
{
	return strncmp(id, ACPI_SIG_MADT, 4) == 0 ? (u32)acpi_apic_instance : 0;
}

extern "C" int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
					acpi_table_entry_handler handler, unsigned int max_entries)
{
	if (acpi_disabled && !acpi_ht)
		return -ENODEV;
	if (!handler)
		return -EINVAL;

	acpi_table_header *table = nullptr;
	unsigned long tbl_size = 0;
	if (ACPI_FAILURE(acpi_get_table_with_size(id, instance_for(id), &table, &tbl_size)) || !table) {
		printk(KERN_WARNING PREFIX "%4.4s not present\n", id);
		return -ENODEV;
	}

	unsigned long table_end = (unsigned long)table + table->length;
	unsigned int count = 0;
	auto *entry = (acpi_subtable_header *)((unsigned long)table + table_size);
	while ((unsigned long)entry + sizeof(acpi_subtable_header) < table_end) {
		if (entry->type == entry_id) {
			if (!max_entries || count < max_entries) {
				if (handler(entry, table_end)) {
					early_acpi_os_unmap_memory(table, tbl_size);
					return -EINVAL;
				}
			}
			count++;
		}
		// A zero length would never move on.
		if (!entry->length)
			break;
		entry = (acpi_subtable_header *)((unsigned long)entry + entry->length);
	}
	if (max_entries && count > max_entries)
		printk(KERN_WARNING PREFIX "[%4.4s:0x%02x] ignored %i entries of %i found\n", id, entry_id,
		       count - max_entries, count);

	early_acpi_os_unmap_memory(table, tbl_size);
	return (int)count;
}

extern "C" int acpi_table_parse_madt(enum acpi_madt_type id, acpi_table_entry_handler handler,
				     unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(acpi_table_madt), id, handler, max_entries);
}

extern "C" int acpi_table_parse(const char *id, acpi_table_handler handler)
{
	if (acpi_disabled && !acpi_ht)
		return -ENODEV;
	if (!handler)
		return -EINVAL;

	acpi_table_header *table = nullptr;
	unsigned long tbl_size = 0;
	if (ACPI_FAILURE(acpi_get_table_with_size(id, instance_for(id), &table, &tbl_size)) || !table)
		return 1;
	(void)handler(table);
	early_acpi_os_unmap_memory(table, tbl_size);
	return 0;
}

// Firmware that offers more than one MADT usually means the second; the
// first stays in use unless the option says otherwise.
static void __init check_multiple_madt(void)
{
	acpi_table_header *table = nullptr;
	unsigned long tbl_size = 0;
	if (ACPI_SUCCESS(acpi_get_table_with_size(ACPI_SIG_MADT, 2, &table, &tbl_size)) && table) {
		printk(KERN_WARNING PREFIX "BIOS bug: multiple APIC/MADT found, using %d\n",
		       acpi_apic_instance);
		printk(KERN_WARNING PREFIX "If \"acpi_apic_instance=%d\" works better, notify "
					   "vorix-kernel@lists.vorix.org\n",
		       acpi_apic_instance ? 0 : 2);
		early_acpi_os_unmap_memory(table, tbl_size);
	} else {
		acpi_apic_instance = 0;
	}
}

extern "C" int __init acpi_table_init(void)
{
	if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
		return 1;
	check_multiple_madt();
	return 0;
}

static int __init acpi_parse_apic_instance(char *str)
{
	if (!str)
		return -EINVAL;
	acpi_apic_instance = (int)simple_strtoul(str, nullptr, 0);
	printk(KERN_NOTICE PREFIX "Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

// Firmware with known-broken tables.
enum acpi_blacklist_predicates { all_versions, less_than_or_equal, equal, greater_than_or_equal };

struct acpi_blacklist_item {
	char oem_id[7];
	char oem_table_id[9];
	u32 oem_revision;
	char table[5];
	acpi_blacklist_predicates oem_revision_predicate;
	const char *reason;
	u32 is_critical_error;
};

static const acpi_blacklist_item acpi_blacklist[] __initconst = {
	{"PTLTD ", "  DSDT  ", 0x06040000, ACPI_SIG_DSDT, less_than_or_equal, "Multiple problems", 1},
	{"SONY  ", "U0      ", 0x20010313, ACPI_SIG_DSDT, less_than_or_equal, "ACPI driver problem", 1},
	{"INT440", "SYSFexxx", 0x00001001, ACPI_SIG_DSDT, less_than_or_equal,
	 "Does not use _REG to protect EC OpRegions", 1},
	{"IBM   ", "TP600E  ", 0x00000105, ACPI_SIG_DSDT, less_than_or_equal, "Incorrect _ADR", 1},
	{""},
};

static bool revision_matches(acpi_blacklist_predicates p, u32 have, u32 row)
{
	switch (p) {
	case all_versions:
		return true;
	case less_than_or_equal:
		return have <= row;
	case equal:
		return have == row;
	case greater_than_or_equal:
		return have >= row;
	}
	return false;
}

extern "C" int __init acpi_blacklisted(void)
{
	int blacklisted = 0;
	for (const acpi_blacklist_item *row = acpi_blacklist; row->oem_id[0]; row++) {
		acpi_table_header hdr;
		if (ACPI_FAILURE(acpi_get_table_header(row->table, 0, &hdr)))
			continue;
		if (strncmp(row->oem_id, hdr.oem_id, ACPI_OEM_ID_SIZE) != 0)
			continue;
		if (strncmp(row->oem_table_id, hdr.oem_table_id, ACPI_OEM_TABLE_ID_SIZE) != 0)
			continue;
		if (!revision_matches(row->oem_revision_predicate, hdr.oem_revision, row->oem_revision))
			continue;
		printk(KERN_ERR PREFIX "Vendor \"%6.6s\" System \"%8.8s\" Revision 0x%x has a known ACPI BIOS problem.\n",
		       row->oem_id, row->oem_table_id, row->oem_revision);
		printk(KERN_ERR PREFIX "Reason: %s. This is a %s error\n", row->reason,
		       row->is_critical_error ? "non-recoverable" : "recoverable");
		blacklisted = (int)row->is_critical_error;
		break;
	}
	(void)dmi_check_system(acpi_osi_dmi_table);
	return blacklisted;
}
