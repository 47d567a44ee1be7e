#pragma once
// The firmware's static ACPI tables: their layouts, the table manager that
// finds and hands them out, and the boot-time table services built on it
// (drivers/acpi/table_manager.cc, drivers/acpi/tables.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

// Interpreter status codes.
typedef u32 acpi_status;
#define AE_OK 0x0000u
#define AE_ERROR 0x0001u
#define AE_NO_ACPI_TABLES 0x0002u
#define AE_NO_MEMORY 0x0004u
#define AE_NOT_FOUND 0x0005u
#define AE_NOT_EXIST 0x0006u
#define AE_TYPE 0x0008u
#define AE_NULL_OBJECT 0x0009u
#define AE_NULL_ENTRY 0x000Au
#define AE_BUFFER_OVERFLOW 0x000Bu
#define AE_SUPPORT 0x000Fu
#define AE_TIME 0x0011u
#define AE_NOT_ACQUIRED 0x0014u
#define AE_BAD_PARAMETER 0x1001u
#define AE_BAD_DATA 0x1004u
#define AE_BAD_SIGNATURE 0x2001u
#define AE_BAD_HEADER 0x2002u
#define AE_BAD_CHECKSUM 0x2003u
#define AE_CTRL_TERMINATE 0x4003u
#define AE_CTRL_DEPTH 0x4006u
#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

#define ACPI_SIG_RSDP "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_BOOT "BOOT"

#define ACPI_NAME_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8
// Slots of the boot-time table list handed to acpi_initialize_tables.
#define ACPI_MAX_TABLES 128

// Generic address space identifiers.
#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The common header of every table except the FACS.
struct acpi_table_header {
	char signature[ACPI_NAME_SIZE];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
	u32 oem_revision;
	char asl_compiler_id[ACPI_NAME_SIZE];
	u32 asl_compiler_revision;
} __packed;
static_assert(sizeof(acpi_table_header) == 36);

struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __packed;
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(__builtin_offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);
// The part covered by the first checksum (the whole revision-0 pointer).
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36

struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
} __packed;
static_assert(sizeof(acpi_generic_address) == 12);

struct acpi_table_facs {
	char signature[4];
	u32 length;
	u32 hardware_signature;
	u32 firmware_waking_vector;
	u32 global_lock;
	u32 flags;
	u64 xfirmware_waking_vector;
	u8 version;
	u8 reserved[3];
	u32 ospm_flags;
	u8 reserved4[24];
} __packed;
static_assert(sizeof(acpi_table_facs) == 64);

struct acpi_table_fadt {
	acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	acpi_generic_address reset_register;
	u8 reset_value;
	u8 reserved4[3];
	u64 Xfacs;
	u64 Xdsdt;
	acpi_generic_address xpm1a_event_block;
	acpi_generic_address xpm1b_event_block;
	acpi_generic_address xpm1a_control_block;
	acpi_generic_address xpm1b_control_block;
	acpi_generic_address xpm2_control_block;
	acpi_generic_address xpm_timer_block;
	acpi_generic_address xgpe0_block;
	acpi_generic_address xgpe1_block;
} __packed;
static_assert(sizeof(acpi_table_fadt) == 244);
static_assert(__builtin_offsetof(acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(acpi_table_fadt, century) == 108);
static_assert(__builtin_offsetof(acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(acpi_table_fadt, Xdsdt) == 140);
static_assert(__builtin_offsetof(acpi_table_fadt, xpm_timer_block) == 208);
// FADT flag: the firmware wants physical destination mode for the APICs.
#define ACPI_FADT_APIC_PHYSICAL (1u << 19)
// Boot flags (IA-PC boot architecture) of the FADT.
#define ACPI_FADT_NO_MSI (1u << 3)
#define ACPI_FADT_NO_ASPM (1u << 4)
// The first FADT revision with the extended (64-bit) address blocks.
#define FADT2_REVISION_ID 3

// MADT: the fixed part, then sub-entries of one type byte and one length byte.
struct acpi_table_madt {
	acpi_table_header header;
	u32 address;
	u32 flags;
} __packed;
static_assert(sizeof(acpi_table_madt) == 44);

struct acpi_subtable_header {
	u8 type;
	u8 length;
} __packed;

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_RESERVED = 11,
};

// Flag bits of the MADT entries.
#define ACPI_MADT_ENABLED 1
#define ACPI_MADT_POLARITY_MASK 3
#define ACPI_MADT_TRIGGER_MASK (3 << 2)
#define ACPI_MADT_POLARITY_ACTIVE_HIGH 1
#define ACPI_MADT_POLARITY_ACTIVE_LOW 3
#define ACPI_MADT_TRIGGER_EDGE 1
#define ACPI_MADT_TRIGGER_LEVEL 3

struct acpi_madt_local_apic {
	acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __packed;
static_assert(sizeof(acpi_madt_local_apic) == 8);

struct acpi_madt_io_apic {
	acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __packed;
static_assert(sizeof(acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __packed;
static_assert(sizeof(acpi_madt_interrupt_override) == 10);

struct acpi_madt_nmi_source {
	acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
} __packed;
static_assert(sizeof(acpi_madt_nmi_source) == 8);

struct acpi_madt_local_apic_nmi {
	acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __packed;
static_assert(sizeof(acpi_madt_local_apic_nmi) == 6);

struct acpi_madt_local_apic_override {
	acpi_subtable_header header;
	u16 reserved;
	u64 address;
} __packed;
static_assert(sizeof(acpi_madt_local_apic_override) == 12);

struct acpi_madt_io_sapic {
	acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 global_irq_base;
	u64 address;
} __packed;
static_assert(sizeof(acpi_madt_io_sapic) == 16);

struct acpi_madt_local_sapic {
	acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	char uid_string[1];
} __packed;
static_assert(sizeof(acpi_madt_local_sapic) == 17);

struct acpi_madt_interrupt_source {
	acpi_subtable_header header;
	u16 inti_flags;
	u8 type;
	u8 id;
	u8 eid;
	u8 io_sapic_vector;
	u32 global_irq;
	u32 flags;
} __packed;
static_assert(sizeof(acpi_madt_interrupt_source) == 16);

struct acpi_madt_local_x2apic {
	acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
} __packed;
static_assert(sizeof(acpi_madt_local_x2apic) == 16);

struct acpi_madt_local_x2apic_nmi {
	acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
} __packed;
static_assert(sizeof(acpi_madt_local_x2apic_nmi) == 12);

struct acpi_table_hpet {
	acpi_table_header header;
	u32 id;
	acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
} __packed;
static_assert(sizeof(acpi_table_hpet) == 56);
static_assert(__builtin_offsetof(acpi_table_hpet, sequence) == 52);

struct acpi_table_boot {
	acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
} __packed;
static_assert(sizeof(acpi_table_boot) == 40);

// One slot of the table manager's list.
struct acpi_table_desc {
	u64 address;			/* physical */
	acpi_table_header *pointer;	/* mapped table, or null */
	u32 length;
	char signature[ACPI_NAME_SIZE];
	u8 flags;
	u16 owner_id;			/* namespace owner while loaded */
};
#define ACPI_TABLE_DESC_INSTALLED 0x01
#define ACPI_TABLE_DESC_LOADED 0x02	/* its definition block is in the namespace */
#define ACPI_TABLE_DESC_DYNAMIC 0x04	/* added by AML; pointer is our own copy */

// Table events, for the one table handler the interpreter keeps.
#define ACPI_TABLE_EVENT_LOAD 0
#define ACPI_TABLE_EVENT_UNLOAD 1
typedef acpi_status (*acpi_tbl_handler)(u32 event, void *table, void *context);

typedef int (*acpi_table_handler)(acpi_table_header *table);
typedef int (*acpi_table_entry_handler)(acpi_subtable_header *header, const unsigned long end);

__BEGIN_C
// Switches of the interpreter and the glue.
extern acpi_table_fadt acpi_gbl_FADT;
extern u8 acpi_gbl_permanent_mmap;
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_ht;
extern int acpi_strict;
extern int acpi_rsdt_forced;
extern int acpi_apic_instance;

// The table manager. Before acpi_gbl_permanent_mmap is set, a table that
// acpi_get_table* hands out is mapped for the caller alone, who unmaps it
// (early_acpi_os_unmap_memory). Signature lookups take instance 0 or 1
// for the first table of that signature, 2 for the second, and so on.
[[nodiscard]] acpi_status acpi_find_root_pointer(u64 *rsdp_address);
[[nodiscard]] acpi_status acpi_initialize_tables(acpi_table_desc *initial_table_array,
						 u32 initial_table_count, u8 allow_resize);
[[nodiscard]] acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
						   acpi_table_header **out_table,
						   unsigned long *tbl_size);
[[nodiscard]] acpi_status acpi_get_table(const char *signature, u32 instance,
					 acpi_table_header **out_table);
[[nodiscard]] acpi_status acpi_get_table_header(const char *signature, u32 instance,
						acpi_table_header *out_header);
[[nodiscard]] acpi_status acpi_get_table_by_index(u32 table_index, acpi_table_header **out_table);
// One handler hears of every table AML loads or unloads: AE_ALREADY_EXISTS
// while one is installed, AE_BAD_PARAMETER for a null or foreign handler.
[[nodiscard]] acpi_status acpi_install_table_handler(acpi_tbl_handler handler, void *context);
[[nodiscard]] acpi_status acpi_remove_table_handler(acpi_tbl_handler handler);

// The OS services the table manager calls back into.
u64 acpi_os_get_root_pointer(void);
void *acpi_os_map_memory(u64 phys, unsigned long size);
void acpi_os_unmap_memory(void *virt, unsigned long size);
void early_acpi_os_unmap_memory(void *virt, unsigned long size);

// Boot-time table services. acpi_table_init returns 0, or 1 when the table
// manager could not start. acpi_table_parse returns 0 (found; the handler's
// result is not passed on), 1 (absent), -ENODEV (ACPI off) or -EINVAL (no
// handler). The entry walks return the count of entries of that type, or
// -ENODEV / -EINVAL.
int acpi_table_init(void);
[[nodiscard]] int acpi_table_parse(const char *id, acpi_table_handler handler);
[[nodiscard]] int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_table_entry_handler handler, unsigned int max_entries);
[[nodiscard]] int acpi_table_parse_madt(enum acpi_madt_type id, acpi_table_entry_handler handler,
			  unsigned int max_entries);
void acpi_table_print_madt_entry(acpi_subtable_header *header);
int acpi_blacklisted(void);
__END_C

// An entry shorter than its type requires, or one that runs past the end
// of its table, is malformed.
#define BAD_MADT_ENTRY(entry, end)                                                   \
	(!(entry) || (unsigned long)(entry) + sizeof(*(entry)) > (end) ||             \
	 ((acpi_subtable_header *)(entry))->length < sizeof(*(entry)) ||              \
	 (unsigned long)(entry) + ((acpi_subtable_header *)(entry))->length > (end))
