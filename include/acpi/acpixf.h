/*
 * Kernel code reaches firmware objects through these declarations: a handle is found by name or by
 * a walk, then evaluated, described or given handlers. Results come back through pointer
 * arguments, while the acpi_status return tells whether the call succeeded, so it has to be
 * checked before a result is used. Handlers are installed with a context pointer and removed by
 * naming the same function again. The acpi_os_ block at the end points the other way, from the
 * interpreter to the operating system.
 */
#pragma once
// The interpreter's interface: start-up, the namespace, evaluation,
// handlers, and sleep-state data.
#include "acpi/acpi_types.h"

// A field that has an ACPI_VALID_ bit may be read only when that bit is set in valid: 0x05 vouches
// for current_status (0x01) and hardware_id (0x04), but not for address, unique_id or the
// compatible ids. Each id array has 16 bytes, which leaves 15 characters and the NUL.
struct acpi_device_info {
	u32 valid;		/* ACPI_VALID_* */
	u32 type;
	u64 address;		/* _ADR */
	u32 current_status;	/* _STA */
	char hardware_id[16];	/* _HID */
	char unique_id[16];	/* _UID */
	u32 compat_count;
	char compat_ids[4][16];	/* _CID */
};
#define ACPI_VALID_STA 0x01
#define ACPI_VALID_ADR 0x02
#define ACPI_VALID_HID 0x04
#define ACPI_VALID_UID 0x08
#define ACPI_VALID_CID 0x10

// One _PRT entry as the interrupt-routing code reads it.
struct acpi_pci_routing_table {
	u32 length;	/* 0 ends the table */
	u32 pin;
	u64 address;
	u32 source_index;
	char source[32];	/* the link device's path, empty for a fixed GSI */
};

typedef acpi_status (*acpi_walk_callback)(acpi_handle obj, u32 depth, void *context, void **ret);
typedef void (*acpi_notify_handler)(acpi_handle, u32 event, void *context);
typedef void (*acpi_object_handler)(acpi_handle, void *data);
typedef u32 (*acpi_event_handler)(void *context);
typedef u32 (*acpi_osd_handler)(void *context);

#define ACPI_SYSTEM_NOTIFY 0x1
#define ACPI_DEVICE_NOTIFY 0x2
// Both bits, 0x1 | 0x2, so one registration covers system and device notifications.
#define ACPI_ALL_NOTIFY 0x3

#define ACPI_FULL_PATHNAME 0
#define ACPI_SINGLE_NAME 1
#define ACPI_UINT32_MAX 0xFFFFFFFFu

// Fixed events.
#define ACPI_EVENT_PMTIMER 0
#define ACPI_EVENT_GLOBAL 1
#define ACPI_EVENT_POWER_BUTTON 2
#define ACPI_EVENT_SLEEP_BUTTON 3
#define ACPI_EVENT_RTC 4
// Event numbers start at 0, so the valid ones run from 0 to 4; adding an event means raising this
// count.
#define ACPI_NUM_FIXED_EVENTS 5
// Separate bits that one status word can combine: 0x05 means enabled and set.
#define ACPI_EVENT_FLAG_ENABLED 0x01
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x02
#define ACPI_EVENT_FLAG_SET 0x04
#define ACPI_EVENT_FLAG_HANDLE 0x08

// Skip bits of acpi_enable_subsystem.
#define ACPI_NO_ADDRESS_SPACE_INIT 0x01
#define ACPI_NO_HARDWARE_INIT 0x02
#define ACPI_NO_EVENT_INIT 0x04
#define ACPI_NO_HANDLER_INIT 0x08
#define ACPI_NO_ACPI_ENABLE 0x10
// Zero sets no skip bit, so no stage is left out; 0x06 would skip hardware and event set-up.
#define ACPI_FULL_INITIALIZATION 0x00

#define ACPI_STATE_S0 0
#define ACPI_STATE_S5 5

__BEGIN_C
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_create_osi_method;
extern u8 acpi_gbl_all_methods_serialized;
extern u8 acpi_gbl_leave_wake_gpes_disabled;

[[nodiscard]] acpi_status acpi_reallocate_root_table(void);
[[nodiscard]] acpi_status acpi_initialize_subsystem(void);
[[nodiscard]] acpi_status acpi_load_tables(void);
[[nodiscard]] acpi_status acpi_enable_subsystem(u32 flags);
[[nodiscard]] acpi_status acpi_initialize_objects(u32 flags);
acpi_status acpi_terminate(void);

[[nodiscard]] acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret);
[[nodiscard]] acpi_status acpi_get_parent(acpi_handle object, acpi_handle *parent);
[[nodiscard]] acpi_status acpi_get_type(acpi_handle object, u32 *type);
[[nodiscard]] acpi_status acpi_get_next_object(u32 type, acpi_handle parent, acpi_handle child, acpi_handle *next);
// With ret->length set to ACPI_ALLOCATE_BUFFER the interpreter allocates the name, and the caller
// must kfree() ret->pointer.
[[nodiscard]] acpi_status acpi_get_name(acpi_handle object, u32 name_type, acpi_buffer *ret);
acpi_status acpi_walk_namespace(u32 type, acpi_handle start, u32 max_depth, acpi_walk_callback callback,
				void *context, void **ret);
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback callback, void *context, void **ret);
[[nodiscard]] acpi_status acpi_get_object_info(acpi_handle object, acpi_device_info **info);
// The handler doubles as the key for the data: acpi_get_data and acpi_detach_data take no other
// identifier besides the object, so each user needs a function of its own and must pass the same
// one throughout.
[[nodiscard]] acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler);
[[nodiscard]] acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data);

acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname, acpi_object_list *args, acpi_buffer *ret);
[[nodiscard]] acpi_status acpi_get_irq_routing_table(acpi_handle device, acpi_buffer *ret);

[[nodiscard]] acpi_status acpi_install_notify_handler(acpi_handle device, u32 type, acpi_notify_handler handler,
						      void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 type, acpi_notify_handler handler);
[[nodiscard]] acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler);
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_get_event_status(u32 event, u32 *status);

[[nodiscard]] acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b);
// Runs before acpi_enter_sleep_state, with the same state number.
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
acpi_status acpi_enter_sleep_state(u8 sleep_state);
acpi_status acpi_reset(void);
acpi_status acpi_osi_invalidate(const char *interface);
const char *acpi_format_exception(acpi_status status);
void acpi_exception(const char *module, u32 line, acpi_status status, const char *fmt, ...);

// OS services the interpreter calls (the rest are in drivers/acpi/aml/aml.h).
acpi_status acpi_os_initialize(void);
acpi_status acpi_os_initialize1(void);
acpi_status acpi_os_terminate(void);
acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 irq, acpi_osd_handler handler);
acpi_status acpi_os_hotplug_execute(void (*function)(void *), void *context);
void acpi_os_wait_events_complete(void *context);
__END_C
