#pragma once
// The executor's internal state, shared by its opcode, field and
// synchronisation files.
#include "drivers/acpi/aml/aml.h"

#define TRY_AML(expr)                                                                                        \
	do {                                                                                                 \
		acpi_status __st = (expr);                                                                   \
		if (ACPI_FAILURE(__st))                                                                      \
			return __st;                                                                         \
	} while (0)

// One evaluation from the outside: a thread's call chain.
struct walk {
	void *thread;
	u32 depth;
	aml_object *held;	/* mutexes this walk holds, the last acquired first */
};

enum : u8 { FLOW_NORMAL, FLOW_RETURN, FLOW_BREAK, FLOW_CONTINUE };

// One method activation, or the table being loaded.
struct frame {
	const u8 *pc;
	const u8 *end;
	aml_node *scope;
	aml_node *method;	/* null while loading a table */
	aml_object *locals[8];
	aml_object *args[7];
	aml_object *ret;
	aml_node *temps;
	walk *w;
	u8 flow;
	bool loading;
	u16 owner;	/* the table whose objects this load declares */
};

// A name as it stands in the byte code.
struct aml_name {
	bool root;
	u8 up;
	u8 nseg;
	const u8 *segs;
};

enum : u8 { TGT_NONE, TGT_LOCAL, TGT_ARG, TGT_NODE, TGT_DEBUG, TGT_REF };
struct target {
	u8 kind;
	u8 idx;
	aml_node *node;
	aml_object *ref;
};

#define THREAD_SIZE_FOR_AML 8192UL

// What runs AML runs inside a walk, and the walk's entry point holds the
// interpreter for it.
#define __interpreter_held __requires(acpi_interpreter_lock)

acpi_status pkg_length(frame *f, u32 *out);
acpi_status pkg_end(frame *f, const u8 **end);
bool name_start(u8 c);
bool lead_name_char(u8 c);
acpi_status parse_name(frame *f, aml_name *n);
aml_node *resolve_name(frame *f, const aml_name *n);
void name_text(const aml_name *n, char *buf, u32 size);
acpi_status create_node(frame *f, const aml_name *n, u8 type, aml_node **out);
void aml_print_error(frame *f, const char *what, acpi_status st);

acpi_status to_integer(aml_object *o, u64 *v);
acpi_status to_buffer(aml_object *o, aml_object **out);
acpi_status to_string(aml_object *o, aml_object **out);
acpi_status eval_int(frame *f, u64 *v) __interpreter_held;
acpi_status deref_node(frame *f, aml_node *node, aml_object **out) __interpreter_held;
acpi_status deref_ref(frame *f, aml_object *r, aml_object **out) __interpreter_held;
acpi_status parse_target(frame *f, target *t) __interpreter_held;
void target_done(target *t);
acpi_status target_value(frame *f, target *t, aml_object **out) __interpreter_held;
acpi_status store(frame *f, aml_object *v, target *t) __interpreter_held;

// One term: statements leave *out null, expressions give their value.
acpi_status eval(frame *f, aml_object **out) __interpreter_held;
// A term that must give a value.
acpi_status eval_arg(frame *f, aml_object **out) __interpreter_held;
acpi_status exec_list(frame *f, const u8 *end) __interpreter_held;
acpi_status invoke(frame *caller, aml_node *node, aml_object **args, u32 argc, aml_object **out) __interpreter_held;

acpi_status field_read(frame *f, aml_node *node, aml_object **out) __interpreter_held;
acpi_status field_write(frame *f, aml_node *node, aml_object *v) __interpreter_held;
acpi_status bfield_read(aml_object *bf, aml_object **out);
acpi_status bfield_write(aml_object *bf, aml_object *v);
acpi_status parse_field_list(frame *f, const u8 *end, u8 kind, u8 flags, aml_node *region, aml_node *index,
			     aml_node *data, u64 bank_value) __interpreter_held;
acpi_status region_declare(frame *f, aml_node *node) __interpreter_held;

// Load, LoadTable and Unload (the opcode's second byte).
acpi_status op_table_load(frame *f, u8 op, aml_object **out) __interpreter_held;
// A table handle stored into a name: it converts to no data type.
acpi_status store_table_handle(frame *f, aml_node *node, aml_object *h) __interpreter_held;

acpi_status mutex_acquire(frame *f, aml_object *m, u16 timeout, bool *timed_out) __interpreter_held;
acpi_status mutex_release(frame *f, aml_object *m) __interpreter_held;
void release_all_mutexes(walk *w) __interpreter_held;
acpi_status event_wait(frame *f, aml_object *e, u16 timeout, bool *timed_out) __interpreter_held;

static inline bool more_bytes(frame *f, u32 n) { return f->pc + n <= f->end; }
