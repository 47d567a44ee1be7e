#pragma once
// The AML interpreter's own structures: namespace nodes, interpreter
// objects, and the entry points the glue and the evaluation interface use.
#include "acpi/acpi_types.h"
#include "vorix/mutex.h"

struct aml_node;
struct aml_object;

// The interpreter's lock: one walk at a time runs AML, and the AML mutexes
// and events are its state. A walk drops it while it sleeps or waits.
extern mutex acpi_interpreter_lock;
// The OS side of the firmware global lock, for fields that ask for it.
extern mutex acpi_global_lock;

// Where a configuration-space region lies.
struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};

// Internal object kinds past the public types.
#define AML_TYPE_REFERENCE 0x20	/* RefOf, Index, a name used as a package element */
#define AML_TYPE_NAMEREF 0x21	/* an unresolved name in a package */
#define AML_TYPE_SCOPE 0x1B	/* a predefined scope that is no device */

// What a reference object points at.
enum aml_ref_kind : u8 {
	AML_REF_NODE,		/* a namespace object */
	AML_REF_PKG_ELEM,	/* element of a package */
	AML_REF_BUF_BYTE,	/* byte of a buffer or string */
};

// An AML method implemented in C (the _OSI method, for one).
typedef acpi_status (*aml_native_method)(aml_object **args, u32 argc, aml_object **ret);

struct aml_object {
	u32 refs;
	u8 type;
	union {
		u64 integer;
		struct {
			u32 len;
			char *ptr;		/* NUL-terminated, len without the NUL */
		} string;
		struct {
			u32 len;
			u8 *ptr;
		} buffer;
		struct {
			u32 count;
			aml_object **elems;	/* null slots are uninitialised elements */
		} package;
		struct {
			const u8 *code;
			u32 len;
			u8 flags;	/* bits 0-2 argument count, bit 3 serialized, 4-7 sync level */
			aml_native_method native;
		} method;
		struct {
			u8 space;
			u64 base;
			u64 len;
			aml_node *node;
			bool refused;	/* declared over memory the kernel owns */
			bool pci_known;
			acpi_pci_id pci;
		} region;
		struct {
			u8 kind;	/* 0 plain, 1 index, 2 bank */
			u8 flags;	/* access type, lock rule, update rule */
			u8 attrib;
			u32 bit_off;
			u32 bit_len;
			aml_node *region;	/* plain and bank fields */
			aml_node *index;	/* index field's index register, bank field's bank register */
			aml_node *data;		/* index field's data register */
			u64 bank_value;
		} field;
		struct {
			aml_object *buf;	/* the buffer it lies in, one reference held */
			u32 bit_off;
			u32 bit_len;
		} bfield;
		struct {
			u8 sync;
			u32 depth __guarded_by(acpi_interpreter_lock);
			void *owner __guarded_by(acpi_interpreter_lock);
			/* the owner's list of held mutexes */
			aml_object *next_held __guarded_by(acpi_interpreter_lock);
		} mutex;
		struct {
			u32 count __guarded_by(acpi_interpreter_lock);
		} event;
		struct {
			u8 kind;
			aml_node *node;
			aml_object *target;	/* package or buffer, one reference held */
			u32 index;
		} ref;
		struct {
			char *path;
			aml_node *scope;
		} nameref;
		struct {
			u8 id;
			u32 pblk;
			u8 pblk_len;
		} processor;
		struct {
			u8 level;
			u16 order;
		} power;
		struct {
			u32 index;	/* the table's slot; ~0 once unloaded */
		} ddb;
	};
};

// Data a caller attached to a node, keyed by its handler.
struct aml_data {
	aml_data *next;
	void (*handler)(acpi_handle, void *);
	void *data;
};

struct aml_notify_handler;

struct aml_node {
	u32 name;		/* four characters, little-endian */
	u8 type;
	aml_node *parent;
	aml_node *child;
	aml_node *peer;
	aml_object *object;
	aml_data *data;
	aml_notify_handler *notify;
	aml_node *temp_next;	/* method-local nodes, removed when the method returns */
	u16 owner;		/* the loaded table that declared it; 0 for none */
	bool orphan;		/* unloaded, kept while data is attached */
};

// Limits that keep bad AML from taking the machine.
extern u32 aml_max_loop_iterations;
#define AML_MAX_CALL_DEPTH 32

// Objects.
aml_object *aml_alloc(u8 type);
aml_object *aml_integer(u64 v);
aml_object *aml_string(const char *s, u32 len);
aml_object *aml_buffer(const u8 *p, u32 len);
aml_object *aml_package(u32 count);
void aml_get(aml_object *o);
void aml_put(aml_object *o);
u64 aml_int_mask(void);

// Namespace.
extern aml_node aml_root;
aml_node *aml_node_lookup(aml_node *scope, const char *path);
aml_node *aml_node_child(aml_node *parent, u32 name);
void aml_node_path(aml_node *node, char *buf, u32 size);
void aml_namespace_init(void);
void aml_namespace_reset(void);
// Removes every object a table declared, with what hangs below them.
void aml_delete_owner(u16 owner);
void aml_free_orphan(aml_node *n);

// Loading and evaluation.
[[nodiscard]] acpi_status aml_load_table(const u8 *aml, u32 len, u8 revision)
	__requires(acpi_interpreter_lock);
// A definition block parsed under root, its objects marked with owner; the
// integer width stays what the DSDT set.
[[nodiscard]] acpi_status aml_load_definition_block(const u8 *aml, u32 len, aml_node *root, u16 owner)
	__requires(acpi_interpreter_lock);
[[nodiscard]] acpi_status aml_evaluate(aml_node *node, aml_object **args, u32 argc, aml_object **ret)
	__requires(acpi_interpreter_lock);
[[nodiscard]] acpi_status aml_read_value(aml_node *node, aml_object **ret)
	__requires(acpi_interpreter_lock);
[[nodiscard]] acpi_status aml_install_native(aml_node *scope, const char *name, u8 argc, aml_native_method fn);

// Address spaces past memory, I/O and configuration space (the EC's, for one).
typedef acpi_status (*aml_space_handler)(u32 function, u64 address, u32 bits, u64 *value, void *handler_context,
					 void *region_context);
[[nodiscard]] acpi_status aml_install_space_handler(u8 space, aml_space_handler handler, void *context);
void aml_remove_space_handler(u8 space);

// Notify: a handler per node and the global pair.
typedef void (*aml_notify_fn)(acpi_handle, u32, void *);
struct aml_notify_handler {
	aml_notify_handler *next;
	u32 kind;	/* 1 system (< 0x80), 2 device (>= 0x80), 3 both */
	aml_notify_fn fn;
	void *context;
};
extern aml_notify_handler *aml_global_notify[2];
void aml_dispatch_notify(aml_node *node, u32 value);

// Host services the interpreter calls. The glue defines them over the OS
// services layer; the host tests over a simulated machine.
__BEGIN_C
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width);
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width);
acpi_status acpi_os_read_memory(u64 phys, u32 *value, u32 width);
acpi_status acpi_os_write_memory(u64 phys, u32 value, u32 width);
acpi_status acpi_os_read_pci_configuration(acpi_pci_id *id, u32 reg, u32 *value, u32 width);
// Fills in device, function and bus of *id from the namespace path between
// root (exclusive) and current, crossing bridges by their bus registers.
void acpi_os_derive_pci_id(acpi_handle root, acpi_handle current, acpi_pci_id **id);
acpi_status acpi_os_write_pci_configuration(acpi_pci_id *id, u32 reg, u64 value, u32 width);
void acpi_os_sleep(u64 ms);
void acpi_os_stall(u32 us);
u64 acpi_os_get_timer(void);
acpi_status acpi_os_validate_address(u8 space, u64 address, u64 length, const char *name);
acpi_status acpi_os_invalidate_address(u8 space, u64 address, u64 length);
acpi_status acpi_os_validate_interface(const char *interface);
// The executing thread, for AML mutex ownership.
void *acpi_os_get_thread_id(void);
// True when firmware may not touch this physical range: RAM the kernel owns.
bool acpi_os_memory_is_kernel(u64 phys, u64 len);
// The firmware global lock, taken for fields that ask for it.
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle) __try_acquires(AE_OK, acpi_global_lock);
acpi_status acpi_release_global_lock(u32 handle) __releases(acpi_global_lock);
void acpi_ex_enter_interpreter(void) __acquires(acpi_interpreter_lock);
void acpi_ex_exit_interpreter(void) __releases(acpi_interpreter_lock);
// Runs a deferred notify.
acpi_status acpi_os_execute(u32 type, void (*function)(void *), void *context);
__END_C
