#pragma once
// What the ACPI glue's files share among themselves.
#include "acpi/acpixf.h"
#include "vorix/acpi.h"
#include "vorix/ioport.h"

#define ENFORCING_OFF 0
#define ENFORCING_LAX 1
#define ENFORCING_STRICT 2
#define ACPI_MAX_OVERRIDE_LEN 100

struct acpi_predefined_names {
	const char *name;
	u8 type;
	const char *val;
};

#define OSI_STRING_LENGTH_MAX 64

// How the kernel's own name is answered to _OSI, and who decided it.
struct osi_vorix_flags {
	unsigned int answer_on : 1;
	unsigned int dmi_seen : 1;
	unsigned int by_cmdline : 1;
	unsigned int by_dmi : 1;
};

struct kmem_cache;
struct proc_dir_entry;
struct spinlock;

__BEGIN_C
extern int acpi_enforce_resources;
extern char acpi_os_name[ACPI_MAX_OVERRIDE_LEN];
extern u32 acpi_irq_irq, acpi_irq_handled, acpi_irq_not_handled;
void acpi_irq_stats_init(void);
struct dmi_system_id;
extern proc_dir_entry *acpi_root_dir;
int acpi_system_init(void);
extern osi_vorix_flags osi_vorix;
extern char osi_additional_string[OSI_STRING_LENGTH_MAX];
int acpi_osi_setup(char *str);
void acpi_dmi_osi_vorix(int enable, const dmi_system_id *d);
int acpi_check_resource_conflict(const resource *res);
int acpi_check_region(resource_size_t start, resource_size_t n, const char *name);
int acpi_check_mem_region(resource_size_t start, resource_size_t n, const char *name);
acpi_status acpi_os_invalidate_address(u8 space, u64 address, u64 length);
acpi_status acpi_os_predefined_override(const acpi_predefined_names *init, char **new_val);

// The power and sleep buttons' driver, registered with the event files.
int acpi_button_init(void);

// The table manager's side of AML Load, LoadTable and Unload. A table
// added takes over the kmalloc'd copy (freed when the list has the same
// table already, whose slot is given); AE_BAD_SIGNATURE for anything but
// a definition block.
acpi_status acpi_tb_add_table(acpi_table_header *copy, u64 address, u32 *index);
// By signature and OEM ids as AML names them; AE_NOT_FOUND.
acpi_status acpi_tb_find_table(const char *signature, const char *oem_id, const char *oem_table_id, u32 *index);
acpi_status acpi_tb_find_index(const char *signature, u32 instance, u32 *index);
bool acpi_tb_is_loaded(u32 index);
// Marks the slot and gives the owner id of its namespace objects.
u16 acpi_tb_set_loaded(u32 index, bool loaded);
u16 acpi_tb_owner_id(u32 index);
void acpi_tb_print_table_header(u32 index);
// Tells the installed table handler (ACPI_TABLE_EVENT_*).
void acpi_tb_notify(u32 event, u32 index);
__END_C

// A FADT register block: the extended address when the table has one, the
// legacy I/O port otherwise.
static inline acpi_generic_address fadt_block(const acpi_generic_address &x, u32 legacy)
{
	if (x.address)
		return x;
	acpi_generic_address g = {};
	g.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	g.address = legacy;
	return g;
}
