// Tables that AML loads itself: Load from an operation region, a field or a
// buffer, LoadTable by signature and OEM ids from the root table list, and
// Unload by the DDB handle either gives. A loaded table's objects carry its
// owner id, so that Unload takes exactly them out of the namespace.
#include "drivers/acpi/aml/exec.h"
#include "drivers/acpi/internal.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define DDB_INVALID 0xFFFFFFFFu

static void unload_slot(u32 index)
{
	aml_delete_owner(acpi_tb_set_loaded(index, false));
}

// Parses the definition block of a slot under root and gives its handle.
static acpi_status load_slot(u32 index, aml_node *root, aml_object **handle) __interpreter_held
{
	if (acpi_tb_is_loaded(index))
		return AE_ALREADY_EXISTS;
	acpi_table_header *t;
	TRY_AML(acpi_get_table_by_index(index, &t));
	// Methods run from the table's bytes for as long as it stays loaded: a
	// mapping that is only the caller's is replaced by a copy of our own.
	if (!acpi_gbl_permanent_mmap) {
		u32 len = t->length;
		auto *copy = (acpi_table_header *)kmalloc(len, GFP_KERNEL);
		if (copy)
			memcpy(copy, t, len);
		acpi_os_unmap_memory(t, len);
		if (!copy)
			return AE_NO_MEMORY;
		t = copy;
	}
	if (t->length < sizeof(acpi_table_header))
		return AE_BAD_HEADER;
	aml_object *h = aml_alloc(ACPI_TYPE_DDB_HANDLE);
	if (!h)
		return AE_NO_MEMORY;
	acpi_tb_print_table_header(index);
	u16 owner = acpi_tb_set_loaded(index, true);
	acpi_status st = aml_load_definition_block((const u8 *)t + sizeof(*t), t->length - (u32)sizeof(*t), root,
						   owner);
	if (ACPI_FAILURE(st)) {
		unload_slot(index);
		aml_put(h);
		return st;
	}
	h->ddb.index = index;
	*handle = h;
	return AE_OK;
}

// The table bytes of Load's operand, in a copy of their own.
static acpi_status table_from_region(aml_object *r, acpi_table_header **out)
{
	if (r->region.space != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return AE_AML_OPERAND_TYPE;
	if (r->region.refused)
		return AE_AML_ILLEGAL_ADDRESS;
	if (r->region.len < sizeof(acpi_table_header))
		return AE_BAD_HEADER;
	u32 length = 0;
	for (u32 i = 0; i < 4; i++) {
		u32 b;
		TRY_AML(acpi_os_read_memory(r->region.base + 4 + i, &b, 8));
		length |= (b & 0xFF) << (8 * i);
	}
	if (length < sizeof(acpi_table_header))
		return AE_BAD_HEADER;
	if (length > r->region.len)
		return AE_AML_REGION_LIMIT;
	auto *copy = (u8 *)kmalloc(length, GFP_KERNEL);
	if (!copy)
		return AE_NO_MEMORY;
	for (u32 i = 0; i < length; i++) {
		u32 b;
		acpi_status st = acpi_os_read_memory(r->region.base + i, &b, 8);
		if (ACPI_FAILURE(st)) {
			kfree(copy);
			return st;
		}
		copy[i] = (u8)b;
	}
	*out = (acpi_table_header *)copy;
	return AE_OK;
}

static acpi_status table_from_buffer(aml_object *b, acpi_table_header **out)
{
	if (b->buffer.len < sizeof(acpi_table_header))
		return AE_BAD_HEADER;
	u32 length;
	memcpy(&length, b->buffer.ptr + 4, 4);
	if (length < sizeof(acpi_table_header))
		return AE_BAD_HEADER;
	if (length > b->buffer.len)
		return AE_AML_BUFFER_LIMIT;
	auto *copy = (acpi_table_header *)kmalloc(length, GFP_KERNEL);
	if (!copy)
		return AE_NO_MEMORY;
	memcpy(copy, b->buffer.ptr, length);
	*out = copy;
	return AE_OK;
}

static acpi_status load_operand(frame *f, aml_node *src, acpi_table_header **out, u64 *address) __interpreter_held
{
	*address = 0;
	switch (src->type) {
	case ACPI_TYPE_REGION:
		if (!src->object)
			return AE_AML_OPERAND_TYPE;
		*address = src->object->region.base;
		return table_from_region(src->object, out);
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_FIELD_UNIT:
	case ACPI_TYPE_BUFFER_FIELD: {
		aml_object *v = nullptr, *b = nullptr;
		TRY_AML(deref_node(f, src, &v));
		acpi_status st = to_buffer(v, &b);
		aml_put(v);
		if (ACPI_FAILURE(st))
			return st;
		st = table_from_buffer(b, out);
		aml_put(b);
		return st;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// A handle kept in a name replaces what the name held.
acpi_status store_table_handle(frame *f, aml_node *n, aml_object *h)
{
	switch (n->type) {
	case ACPI_TYPE_ANY:
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_DDB_HANDLE:
		aml_get(h);
		aml_put(n->object);
		n->object = h;
		n->type = ACPI_TYPE_DDB_HANDLE;
		return AE_OK;
	default:
		aml_print_error(f, "Store of a table handle into a non-data object refused", AE_AML_OPERAND_TYPE);
		return AE_AML_OPERAND_TYPE;
	}
}

static acpi_status op_load(frame *f) __interpreter_held
{
	aml_name name;
	TRY_AML(parse_name(f, &name));
	aml_node *src = resolve_name(f, &name);
	target t;
	TRY_AML(parse_target(f, &t));
	acpi_status st = AE_NOT_FOUND;
	acpi_table_header *table = nullptr;
	u64 address = 0;
	u32 index;
	aml_object *h = nullptr;
	if (src)
		st = load_operand(f, src, &table, &address);
	if (ACPI_SUCCESS(st)) {
		st = acpi_tb_add_table(table, address, &index);
		if (ACPI_FAILURE(st))
			kfree(table);
	}
	if (ACPI_SUCCESS(st))
		st = load_slot(index, &aml_root, &h);
	if (ACPI_SUCCESS(st)) {
		st = store(f, h, &t);
		if (ACPI_FAILURE(st))
			unload_slot(index);
		else
			acpi_tb_notify(ACPI_TABLE_EVENT_LOAD, index);
	}
	aml_put(h);
	target_done(&t);
	if (ACPI_FAILURE(st))
		aml_print_error(f, "Load of a table from AML failed", st);
	return st;
}

static acpi_status op_load_table(frame *f, aml_object **out) __interpreter_held
{
	aml_object *a[6] = {};
	aml_object *s[5] = {};
	aml_object *h = nullptr;
	aml_node *root = &aml_root, *param = nullptr;
	u32 index;
	acpi_status st = AE_OK;
	for (u32 i = 0; i < 6 && ACPI_SUCCESS(st); i++)
		st = eval_arg(f, &a[i]);
	for (u32 i = 0; i < 5 && ACPI_SUCCESS(st); i++)
		st = to_string(a[i], &s[i]);
	if (ACPI_FAILURE(st))
		goto out;
	if (s[1]->string.len > ACPI_OEM_ID_SIZE || s[2]->string.len > ACPI_OEM_TABLE_ID_SIZE) {
		st = AE_AML_STRING_LIMIT;
		goto out;
	}
	st = acpi_tb_find_table(s[0]->string.ptr, s[1]->string.ptr, s[2]->string.ptr, &index);
	if (st == AE_NOT_FOUND) {
		// No such table is no error: the firmware tests the handle.
		*out = aml_integer(0);
		st = *out ? AE_OK : AE_NO_MEMORY;
		goto out;
	}
	if (ACPI_FAILURE(st))
		goto out;
	if (s[3]->string.len) {
		root = aml_node_lookup(f->scope, s[3]->string.ptr);
		if (!root) {
			st = AE_NOT_FOUND;
			goto out;
		}
	}
	if (s[4]->string.len) {
		// A relative parameter path starts at the table's root.
		const char *p = s[4]->string.ptr;
		param = aml_node_lookup(p[0] == '\\' || p[0] == '^' ? f->scope : root, p);
		if (!param) {
			st = AE_NOT_FOUND;
			goto out;
		}
	}
	st = load_slot(index, root, &h);
	if (ACPI_FAILURE(st))
		goto out;
	if (param) {
		target t = {};
		t.kind = TGT_NODE;
		t.node = param;
		st = store(f, a[5], &t);
		if (ACPI_FAILURE(st)) {
			unload_slot(index);
			goto out;
		}
	}
	acpi_tb_notify(ACPI_TABLE_EVENT_LOAD, index);
	*out = h;
	h = nullptr;
out:
	aml_put(h);
	for (auto *o : s)
		aml_put(o);
	for (auto *o : a)
		aml_put(o);
	if (ACPI_FAILURE(st))
		aml_print_error(f, "LoadTable failed", st);
	return st;
}

// The handle object itself, wherever the operand keeps it.
static aml_object *handle_of(frame *f, target *t)
{
	switch (t->kind) {
	case TGT_NODE:
		return t->node->object;
	case TGT_LOCAL:
		return f->locals[t->idx];
	case TGT_ARG: {
		aml_object *a = f->args[t->idx];
		if (a && a->type == AML_TYPE_REFERENCE && a->ref.kind == AML_REF_NODE)
			return a->ref.node->object;
		return a;
	}
	case TGT_REF:
		if (t->ref->ref.kind == AML_REF_NODE)
			return t->ref->ref.node->object;
		if (t->ref->ref.kind == AML_REF_PKG_ELEM)
			return t->ref->ref.target->package.elems[t->ref->ref.index];
		return nullptr;
	default:
		return nullptr;
	}
}

static acpi_status op_unload(frame *f) __interpreter_held
{
	target t;
	TRY_AML(parse_target(f, &t));
	aml_object *h = handle_of(f, &t);
	acpi_status st = AE_OK;
	if (!h || h->type != ACPI_TYPE_DDB_HANDLE)
		st = AE_AML_OPERAND_TYPE;
	else if (h->ddb.index == DDB_INVALID || !acpi_tb_is_loaded(h->ddb.index))
		st = AE_NOT_EXIST;
	// The running method's own code and temporaries go with its table.
	else if (f->method && f->method->owner == acpi_tb_owner_id(h->ddb.index))
		st = AE_AML_OPERAND_VALUE;
	if (ACPI_SUCCESS(st)) {
		u32 index = h->ddb.index;
		acpi_tb_notify(ACPI_TABLE_EVENT_UNLOAD, index);
		unload_slot(index);
		h->ddb.index = DDB_INVALID;
	}
	target_done(&t);
	if (ACPI_FAILURE(st))
		aml_print_error(f, "Unload failed", st);
	return st;
}

acpi_status op_table_load(frame *f, u8 op, aml_object **out)
{
	switch (op) {
	case 0x20:
		return op_load(f);
	case 0x1F:
		return op_load_table(f, out);
	default:
		return op_unload(f);
	}
}
