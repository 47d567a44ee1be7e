// The AML executor: it walks the byte code directly, loading a table's
// definitions and running methods, with limits on loops, call depth and
// stack so that bad firmware code is stopped instead of taking the kernel.
#include "drivers/acpi/aml/exec.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

u32 aml_max_loop_iterations = 0xFFFF;
// Width of an AML integer in bits, shared by all tables and methods. aml_load_table sets it to 32
// for a revision below 2 and to 64 otherwise, and the conversions below take their byte counts,
// digit counts and masks from it.
static u32 int_bits = 64;

u64 aml_int_mask(void) { return int_bits == 32 ? 0xFFFFFFFFull : ~0ull; }

// ---- byte-code reading -------------------------------------------------

static bool more(frame *f, u32 n) { return f->pc + n <= f->end; }

// The top two bits of the lead byte say how many more bytes follow. With none, the low six bits
// are the length; otherwise the low four bits are its lowest nibble and each later byte adds eight
// bits above. The bytes 0x43 0x12 give 0x3 | 0x12 << 4 = 0x123.
acpi_status pkg_length(frame *f, u32 *out)
{
	if (!more(f, 1))
		return AE_AML_BAD_OPCODE;
	u8 lead = *f->pc++;
	u32 extra = lead >> 6;
	u32 len = extra ? (lead & 0x0F) : (lead & 0x3F);
	if (!more(f, extra))
		return AE_AML_BAD_OPCODE;
	// At most three extra bytes are shifted by 4, 12 and 20, so the result has at most 28 bits and
	// fits a u32.
	for (u32 i = 0; i < extra; i++)
		len |= (u32)*f->pc++ << (4 + 8 * i);
	*out = len;
	return AE_OK;
}

// The end of a construct whose package length starts at the current byte.
acpi_status pkg_end(frame *f, const u8 **end)
{
	// Taken before pkg_length moves pc, because the length counts its own encoding. A lead byte of
	// 0x05 means four more bytes of content, not five.
	const u8 *start = f->pc;
	u32 len;
	TRY_AML(pkg_length(f, &len));
	// The second test rejects a length shorter than its own encoding: a lead byte of 0x00 gives an
	// end at start while pc is already at start + 1.
	if (start + len > f->end || start + len < f->pc)
		return AE_AML_BAD_OPCODE;
	*end = start + len;
	return AE_OK;
}

bool lead_name_char(u8 c) { return c == '_' || (c >= 'A' && c <= 'Z'); }
// Besides letters and underscore, a name may open with the root or parent prefix, or with 0x2E and
// 0x2F, which announce two segments and a counted number of them. The null name 0x00 is not
// accepted here.
bool name_start(u8 c) { return lead_name_char(c) || c == '\\' || c == '^' || c == 0x2E || c == 0x2F; }

// Nothing is copied: segs points into the byte code, so the result is valid only as long as the
// table is. A name of ^^, 0x2E and two segments gives up = 2, nseg = 2 and moves pc by 2 + 1 + 8
// bytes. On failure pc may already have moved.
acpi_status parse_name(frame *f, aml_name *n)
{
	n->root = false;
	n->up = 0;
	n->nseg = 0;
	if (more(f, 1) && *f->pc == '\\') {
		n->root = true;
		f->pc++;
	} else {
		while (more(f, 1) && *f->pc == '^') {
			n->up++;
			f->pc++;
		}
	}
	if (!more(f, 1))
		return AE_AML_BAD_OPCODE;
	u8 c = *f->pc;
	// A null name has no segments and stands for its prefix alone, so resolve_name returns the
	// scope itself.
	if (c == 0x00) {
		f->pc++;
	} else if (c == 0x2E) {
		f->pc++;
		n->nseg = 2;
	} else if (c == 0x2F) {
		f->pc++;
		if (!more(f, 1))
			return AE_AML_BAD_OPCODE;
		n->nseg = *f->pc++;
	} else if (lead_name_char(c)) {
		// pc stays put here, as this byte is already the first character of the segment.
		n->nseg = 1;
	} else {
		return AE_AML_BAD_OPCODE;
	}
	if (!more(f, 4u * n->nseg))
		return AE_AML_BAD_OPCODE;
	n->segs = f->pc;
	f->pc += 4u * n->nseg;
	return AE_OK;
}

// Copies the four characters as they lie in memory, since segs may have any alignment. create_node
// fills node->name from the same function, so names compare as plain u32 values.
static u32 seg_at(const aml_name *n, u32 i)
{
	u32 v;
	memcpy(&v, n->segs + 4 * i, 4);
	return v;
}

// The scope a name is relative to, before its last segment.
static aml_node *name_prefix_scope(frame *f, const aml_name *n, u32 keep)
{
	// keep is the number of leading segments to descend: \AAAA.BBBB.CCCC with keep 2 ends at BBBB.
	// The result is null if a ^ climbs past the root or a segment on the way is missing.
	aml_node *s = n->root ? &aml_root : f->scope;
	for (u32 i = 0; i < n->up; i++) {
		if (!s->parent)
			return nullptr;
		s = s->parent;
	}
	for (u32 i = 0; i < keep && s; i++)
		s = aml_node_child(s, seg_at(n, i));
	return s;
}

aml_node *resolve_name(frame *f, const aml_name *n)
{
	if (n->nseg == 0)
		return name_prefix_scope(f, n, 0);
	// Only a single segment without any prefix is searched for upwards through the enclosing
	// scopes, the nearest match winning. Every other form names exactly one place and is not
	// retried further up.
	if (n->nseg == 1 && !n->root && !n->up) {
		u32 seg = seg_at(n, 0);
		for (aml_node *s = f->scope; s; s = s->parent)
			if (aml_node *c = aml_node_child(s, seg))
				return c;
		return nullptr;
	}
	aml_node *s = name_prefix_scope(f, n, n->nseg - 1);
	return s ? aml_node_child(s, seg_at(n, n->nseg - 1)) : nullptr;
}

// Text that does not fit is cut off, and the result is still terminated. size must be at least 1,
// because the terminator is written even when nothing else fits.
void name_text(const aml_name *n, char *buf, u32 size)
{
	u32 pos = 0;
	auto put = [&](char c) {
		if (pos + 1 < size)
			buf[pos++] = c;
	};
	if (n->root)
		put('\\');
	for (u32 i = 0; i < n->up; i++)
		put('^');
	for (u32 i = 0; i < n->nseg; i++) {
		if (i)
			put('.');
		for (u32 k = 0; k < 4; k++)
			put((char)n->segs[4 * i + k]);
	}
	buf[pos] = 0;
}

// On AE_ALREADY_EXISTS *out holds the existing node with its type unchanged, so a caller can
// decide whether to accept it. Other failures leave *out unset.
acpi_status create_node(frame *f, const aml_name *n, u8 type, aml_node **out)
{
	// Without a segment there is nothing to create, and nseg - 1 below would wrap to a huge count.
	if (n->nseg == 0)
		return AE_AML_BAD_OPCODE;
	aml_node *parent = name_prefix_scope(f, n, n->nseg - 1);
	if (!parent)
		return AE_NOT_FOUND;
	u32 seg = seg_at(n, n->nseg - 1);
	if (aml_node *old = aml_node_child(parent, seg)) {
		// Tables may declare a scope's object after a forward reference made
		// it; anything else declared twice is the firmware's mistake.
		*out = old;
		return AE_ALREADY_EXISTS;
	}
	auto *node = (aml_node *)kzalloc(sizeof(aml_node), GFP_KERNEL);
	if (!node)
		return AE_NO_MEMORY;
	node->name = seg;
	node->type = type;
	node->parent = parent;
	node->owner = f->owner;
	// Keep declaration order: walks and device scans follow it.
	aml_node **link = &parent->child;
	while (*link)
		link = &(*link)->peer;
	*link = node;
	// Nodes declared by a running method go on its list, newest first, for invoke to remove. That
	// order frees a child before a parent declared in the same method, which matters because the
	// removal reads t->parent. While a table loads, method is null and the nodes stay.
	if (f->method) {
		node->temp_next = f->temps;
		f->temps = node;
	}
	*out = node;
	return AE_OK;
}

void aml_print_error(frame *f, const char *what, acpi_status st)
{
	char path[64] = "";
	if (f && f->method)
		aml_node_path(f->method, path, sizeof(path));
	printk(KERN_ERR "ACPI Error: %s (0x%04x)%s%s\n", what, st, path[0] ? " in method " : "", path);
}

// ---- conversions ------------------------------------------------------

acpi_status deref_node(frame *f, aml_node *node, aml_object **out);

// Buffers are read lowest byte first, so {0x34, 0x12} gives 0x1234. Strings are read as
// hexadecimal with or without 0x, so "10" gives 16; reading stops at the first other character,
// and an empty string gives 0. The caller keeps its reference to o.
acpi_status to_integer(aml_object *o, u64 *v)
{
	if (!o)
		return AE_AML_NO_OPERAND;
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		*v = o->integer;
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		u64 r = 0;
		u32 n = o->buffer.len < int_bits / 8 ? o->buffer.len : int_bits / 8;
		for (u32 i = 0; i < n; i++)
			r |= (u64)o->buffer.ptr[i] << (8 * i);
		*v = r;
		return AE_OK;
	}
	case ACPI_TYPE_STRING: {
		u64 r = 0;
		const char *s = o->string.ptr;
		if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
			s += 2;
		for (; *s; s++) {
			char c = *s;
			u32 d;
			if (c >= '0' && c <= '9')
				d = (u32)(c - '0');
			else if (c >= 'a' && c <= 'f')
				d = (u32)(c - 'a' + 10);
			else if (c >= 'A' && c <= 'F')
				d = (u32)(c - 'A' + 10);
			else
				break;
			// Long strings keep their last digits: with 32-bit integers "123456789" ends up as
			// 0x23456789 after the mask.
			r = (r << 4) | d;
		}
		*v = r & aml_int_mask();
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// On success the caller owns one reference to *out. A buffer comes back as the same object, not a
// copy, so writing to the result would change the source. Unlike to_integer, this needs a non-null
// o.
acpi_status to_buffer(aml_object *o, aml_object **out)
{
	switch (o->type) {
	case ACPI_TYPE_BUFFER:
		aml_get(o);
		*out = o;
		return AE_OK;
	case ACPI_TYPE_INTEGER: {
		u8 b[8];
		for (u32 i = 0; i < 8; i++)
			b[i] = (u8)(o->integer >> (8 * i));
		*out = aml_buffer(b, int_bits / 8);
		break;
	}
	// The terminator is part of the buffer, so "AB" becomes three bytes, while an empty string
	// becomes an empty buffer.
	case ACPI_TYPE_STRING:
		*out = aml_buffer((const u8 *)o->string.ptr, o->string.len ? o->string.len + 1 : 0);
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

// As with to_buffer, an object already of the right type is shared rather than copied. Integers
// are padded to the full width: 0x1F is "0000001F" with 32-bit integers and has sixteen digits
// with 64-bit ones.
acpi_status to_string(aml_object *o, aml_object **out)
{
	char tmp[24];
	switch (o->type) {
	case ACPI_TYPE_STRING:
		aml_get(o);
		*out = o;
		return AE_OK;
	case ACPI_TYPE_INTEGER:
		snprintf(tmp, sizeof(tmp), int_bits == 32 ? "%08llX" : "%016llX", (unsigned long long)o->integer);
		*out = aml_string(tmp, (u32)strlen(tmp));
		break;
	case ACPI_TYPE_BUFFER: {
		// Each byte takes two digits plus a space between neighbours: {0x01, 0xAB} gives "01 AB",
		// 2 * 3 - 1 = 5 characters. Zero is handled apart so that the length does not wrap.
		u32 n = o->buffer.len;
		*out = aml_string(nullptr, n ? n * 3 - 1 : 0);
		if (!*out)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < n; i++) {
			snprintf(tmp, sizeof(tmp), "%02X", o->buffer.ptr[i]);
			(*out)->string.ptr[i * 3] = tmp[0];
			(*out)->string.ptr[i * 3 + 1] = tmp[1];
			if (i + 1 < n)
				(*out)->string.ptr[i * 3 + 2] = ' ';
		}
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

// A private copy, for stores into locals and arguments and CopyObject.
static acpi_status copy_object(aml_object *o, aml_object **out)
{
	// A package copy is shallow: the array is new, but each element is shared and gains a
	// reference. Types not listed, such as references, are not duplicated at all and just gain a
	// reference.
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		*out = aml_integer(o->integer);
		break;
	case ACPI_TYPE_STRING:
		*out = aml_string(o->string.ptr, o->string.len);
		break;
	case ACPI_TYPE_BUFFER:
		*out = aml_buffer(o->buffer.ptr, o->buffer.len);
		break;
	case ACPI_TYPE_PACKAGE:
		*out = aml_package(o->package.count);
		if (*out)
			for (u32 i = 0; i < o->package.count; i++) {
				aml_get(o->package.elems[i]);
				(*out)->package.elems[i] = o->package.elems[i];
			}
		break;
	default:
		aml_get(o);
		*out = o;
		return AE_OK;
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

// ---- evaluation helpers -----------------------------------------------

acpi_status eval_int(frame *f, u64 *v)
{
	aml_object *o = nullptr;
	acpi_status st = eval_arg(f, &o);
	if (ACPI_SUCCESS(st))
		st = to_integer(o, v);
	aml_put(o);
	return st;
}

// What a name stands for when used as an operand.
acpi_status deref_node(frame *f, aml_node *node, aml_object **out)
{
	// Reading a name can run code: a method is invoked without arguments, and a field unit goes
	// through field_read. Data objects are handed out shared, with a reference for the caller.
	aml_object *o = node->object;
	switch (node->type) {
	case ACPI_TYPE_FIELD_UNIT:
		return field_read(f, node, out);
	case ACPI_TYPE_BUFFER_FIELD:
		return bfield_read(o, out);
	case ACPI_TYPE_METHOD:
		return invoke(f, node, nullptr, 0, out);
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_DDB_HANDLE:
		if (!o)
			return AE_AML_UNINITIALIZED_LOCAL;
		aml_get(o);
		*out = o;
		return AE_OK;
	// Any other type has no data value to give, so the operand becomes a reference to the node
	// itself.
	default: {
		aml_object *r = aml_alloc(AML_TYPE_REFERENCE);
		if (!r)
			return AE_NO_MEMORY;
		r->ref.kind = AML_REF_NODE;
		r->ref.node = node;
		*out = r;
		return AE_OK;
	}
	}
}

// The value behind a reference, as DerefOf gives it.
acpi_status deref_ref(frame *f, aml_object *r, aml_object **out)
{
	switch (r->ref.kind) {
	case AML_REF_NODE:
		// A reference to a method stays a reference; passing it to deref_node would run the
		// method.
		if (r->ref.node->type == ACPI_TYPE_METHOD) {
			aml_get(r);
			*out = r;
			return AE_OK;
		}
		return deref_node(f, r->ref.node, out);
	case AML_REF_PKG_ELEM: {
		aml_object *e = r->ref.target->package.elems[r->ref.index];
		if (!e)
			return AE_AML_UNINITIALIZED_LOCAL;
		// An element kept as a name is looked up on each use, so it can refer to an object
		// declared after the package was built.
		if (e->type == AML_TYPE_NAMEREF) {
			aml_node *n = aml_node_lookup(e->nameref.scope, e->nameref.path);
			if (!n)
				return AE_NOT_FOUND;
			return deref_node(f, n, out);
		}
		aml_get(e);
		*out = e;
		return AE_OK;
	}
	case AML_REF_BUF_BYTE: {
		aml_object *t = r->ref.target;
		u8 b = t->type == ACPI_TYPE_BUFFER ? t->buffer.ptr[r->ref.index] : (u8)t->string.ptr[r->ref.index];
		*out = aml_integer(b);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	}
	return AE_AML_OPERAND_TYPE;
}

// kind tells which other fields are set: idx for locals and arguments, node for names, ref for
// references. ref is cleared first so that target_done never meets an unset pointer.
acpi_status parse_target(frame *f, target *t)
{
	t->kind = TGT_NONE;
	t->ref = nullptr;
	if (!more(f, 1))
		return AE_AML_BAD_OPCODE;
	u8 b = *f->pc;
	// A null target is consumed and the result is dropped: store does nothing for TGT_NONE.
	if (b == 0x00) {
		f->pc++;
		return AE_OK;
	}
	// The opcode carries the index: 0x62 is Local2. Arguments work the same way from 0x68 to 0x6E.
	if (b >= 0x60 && b <= 0x67) {
		f->pc++;
		t->kind = TGT_LOCAL;
		t->idx = b - 0x60;
		return AE_OK;
	}
	if (b >= 0x68 && b <= 0x6E) {
		f->pc++;
		t->kind = TGT_ARG;
		t->idx = b - 0x68;
		return AE_OK;
	}
	if (b == 0x5B && more(f, 2) && f->pc[1] == 0x31) {
		f->pc += 2;
		t->kind = TGT_DEBUG;
		return AE_OK;
	}
	if (name_start(b)) {
		aml_name n;
		TRY_AML(parse_name(f, &n));
		t->node = resolve_name(f, &n);
		if (!t->node) {
			char text[48];
			name_text(&n, text, sizeof(text));
			printk(KERN_ERR "ACPI Error: [%s] Namespace lookup failure\n", text);
			return AE_NOT_FOUND;
		}
		t->kind = TGT_NODE;
		return AE_OK;
	}
	// These are Index, RefOf and DerefOf, which can yield a place. The target keeps the evaluated
	// reference until target_done drops it.
	if (b == 0x88 || b == 0x71 || b == 0x83) {
		aml_object *r = nullptr;
		TRY_AML(eval(f, &r));
		if (!r || r->type != AML_TYPE_REFERENCE) {
			aml_put(r);
			return AE_AML_OPERAND_TYPE;
		}
		t->kind = TGT_REF;
		t->ref = r;
		return AE_OK;
	}
	// Constants and data are values, never places: a table that stores into
	// one is corrupt.
	aml_print_error(f, "Store into a constant or data object refused", AE_AML_OPERAND_TYPE);
	return AE_AML_OPERAND_TYPE;
}

void target_done(target *t) { aml_put(t->ref); }

static void debug_print(aml_object *v)
{
	switch (v->type) {
	case ACPI_TYPE_INTEGER:
		printk(KERN_DEBUG "ACPI Debug: 0x%llx\n", (unsigned long long)v->integer);
		break;
	case ACPI_TYPE_STRING:
		printk(KERN_DEBUG "ACPI Debug: \"%s\"\n", v->string.ptr);
		break;
	default:
		printk(KERN_DEBUG "ACPI Debug: object of type %u\n", v->type);
		break;
	}
}

// Store into a named object keeps the object and its type; fields are
// written through.
static acpi_status store_node(frame *f, aml_node *node, aml_object *v) __interpreter_held
{
	if (v->type == ACPI_TYPE_DDB_HANDLE)
		return store_table_handle(f, node, v);
	aml_object *o = node->object;
	switch (node->type) {
	case ACPI_TYPE_FIELD_UNIT:
		return field_write(f, node, v);
	case ACPI_TYPE_BUFFER_FIELD:
		return bfield_write(o, v);
	case ACPI_TYPE_INTEGER: {
		u64 x;
		TRY_AML(to_integer(v, &x));
		// The value is changed in place only if the node holds the sole reference. deref_node
		// hands out the same object, so an operand or package element may share it and must not
		// see its value change; in that case a new integer takes its place.
		if (o && o->refs == 1) {
			o->integer = x & aml_int_mask();
			return AE_OK;
		}
		aml_object *n = aml_integer(x & aml_int_mask());
		if (!n)
			return AE_NO_MEMORY;
		aml_put(o);
		node->object = n;
		return AE_OK;
	}
	case ACPI_TYPE_BUFFER: {
		aml_object *b = nullptr;
		TRY_AML(to_buffer(v, &b));
		if (o) {
			// In place, truncated or zero-filled: fields made over it stay valid.
			u32 n = b->buffer.len < o->buffer.len ? b->buffer.len : o->buffer.len;
			// Storing a buffer into itself makes b and o the same object, hence memmove. A
			// two-byte source over a four-byte buffer copies two bytes and clears the other two;
			// the length never changes.
			memmove(o->buffer.ptr, b->buffer.ptr, n);
			memset(o->buffer.ptr + n, 0, o->buffer.len - n);
			aml_put(b);
		} else {
			node->object = b;
		}
		return AE_OK;
	}
	case ACPI_TYPE_STRING: {
		aml_object *s = nullptr;
		TRY_AML(to_string(v, &s));
		// to_string may return v itself, so the node gets its own copy and does not share text
		// with the source.
		aml_object *c = nullptr;
		acpi_status st = copy_object(s, &c);
		aml_put(s);
		if (ACPI_FAILURE(st))
			return st;
		aml_put(o);
		node->object = c;
		return AE_OK;
	}
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_ANY: {
		aml_object *c = nullptr;
		// The copy is made before the old value is dropped, so v may be the old value itself, and
		// a failed copy leaves the node unchanged.
		TRY_AML(copy_object(v, &c));
		aml_put(o);
		node->object = c;
		// The node takes the type of the data it now holds. Types numbered above ACPI_TYPE_PACKAGE
		// leave node->type as it was.
		if (c->type <= ACPI_TYPE_PACKAGE)
			node->type = c->type;
		return AE_OK;
	}
	default:
		aml_print_error(f, "Store into a non-data object refused", AE_AML_OPERAND_TYPE);
		return AE_AML_OPERAND_TYPE;
	}
}

static acpi_status store_ref(frame *f, aml_object *r, aml_object *v) __interpreter_held
{
	switch (r->ref.kind) {
	case AML_REF_NODE:
		return store_node(f, r->ref.node, v);
	case AML_REF_PKG_ELEM: {
		// A package element is replaced whole, without converting to the old element's type.
		aml_object *c = nullptr;
		TRY_AML(copy_object(v, &c));
		aml_object **slot = &r->ref.target->package.elems[r->ref.index];
		aml_put(*slot);
		*slot = c;
		return AE_OK;
	}
	case AML_REF_BUF_BYTE: {
		// Only the low byte is kept: 0x1FF stores 0xFF.
		u64 x;
		TRY_AML(to_integer(v, &x));
		aml_object *t = r->ref.target;
		if (t->type == ACPI_TYPE_BUFFER)
			t->buffer.ptr[r->ref.index] = (u8)x;
		else
			t->string.ptr[r->ref.index] = (char)x;
		return AE_OK;
	}
	}
	return AE_AML_OPERAND_TYPE;
}

// Neither v nor t is consumed: the caller still drops its reference to v and calls target_done on
// t.
acpi_status store(frame *f, aml_object *v, target *t)
{
	switch (t->kind) {
	case TGT_NONE:
		return AE_OK;
	case TGT_DEBUG:
		debug_print(v);
		return AE_OK;
	// A local is always overwritten, even when it holds a reference, unlike an argument. Copying
	// first keeps a store of a local into itself valid.
	case TGT_LOCAL: {
		aml_object *c = nullptr;
		TRY_AML(copy_object(v, &c));
		aml_put(f->locals[t->idx]);
		f->locals[t->idx] = c;
		return AE_OK;
	}
	case TGT_ARG: {
		aml_object *a = f->args[t->idx];
		// An argument passed as a reference is written through.
		if (a && a->type == AML_TYPE_REFERENCE)
			return store_ref(f, a, v);
		aml_object *c = nullptr;
		TRY_AML(copy_object(v, &c));
		aml_put(a);
		f->args[t->idx] = c;
		return AE_OK;
	}
	case TGT_NODE:
		return store_node(f, t->node, v);
	case TGT_REF:
		return store_ref(f, t->ref, v);
	}
	return AE_AML_OPERAND_TYPE;
}

// The current value of a target, for Increment and Decrement.
acpi_status target_value(frame *f, target *t, aml_object **out)
{
	// Gives the caller its own reference. References held in locals as well as arguments are
	// followed to the value behind them.
	switch (t->kind) {
	case TGT_LOCAL:
	case TGT_ARG: {
		aml_object *o = t->kind == TGT_LOCAL ? f->locals[t->idx] : f->args[t->idx];
		if (!o)
			return t->kind == TGT_LOCAL ? AE_AML_UNINITIALIZED_LOCAL : AE_AML_UNINITIALIZED_ARG;
		if (o->type == AML_TYPE_REFERENCE)
			return deref_ref(f, o, out);
		aml_get(o);
		*out = o;
		return AE_OK;
	}
	case TGT_NODE:
		return deref_node(f, t->node, out);
	case TGT_REF:
		return deref_ref(f, t->ref, out);
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// ---- methods ----------------------------------------------------------

static bool stack_exhausted(void)
{
#ifndef VORIX_HOST
	// Methods nest through the C stack: keep a reserve for interrupts.
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	// Rounding down finds the stack's lowest address, which relies on stacks being 8192 bytes long
	// and aligned to that size. With sp at 0x6900 the base is 0x6000, leaving 0x900 = 2304 bytes,
	// so the call is refused.
	unsigned long base = sp & ~(THREAD_SIZE_FOR_AML - 1);
	return sp - base < 2560;
#else
	return false;
#endif
}

// The arguments stay the caller's; the new frame takes its own references. On success *out may be
// null, as a method need not return a value.
acpi_status invoke(frame *caller, aml_node *node, aml_object **args, u32 argc, aml_object **out)
{
	aml_object *m = node->object;
	walk *w = caller->w;
	// The depth is kept in the walk, so it counts the whole chain of nested calls.
	if (w->depth >= AML_MAX_CALL_DEPTH) {
		char path[64];
		aml_node_path(node, path, sizeof(path));
		printk(KERN_ERR "ACPI Error: Method %s nested past %d levels, aborted\n", path, AML_MAX_CALL_DEPTH);
		return AE_AML_METHOD_LIMIT;
	}
	if (stack_exhausted()) {
		aml_print_error(caller, "Method calls nested past the stack", AE_STACK_OVERFLOW);
		return AE_STACK_OVERFLOW;
	}
	if (m->method.native) {
		aml_object *r = nullptr;
		acpi_status st = m->method.native(args, argc, &r);
		if (out)
			*out = r;
		else
			aml_put(r);
		return st;
	}
	// Allocated rather than placed on the C stack, which nested methods share. Zeroing gives empty
	// locals and arguments and sets flow to FLOW_NORMAL.
	auto *f = (frame *)kzalloc(sizeof(frame), GFP_KERNEL);
	if (!f)
		return AE_NO_MEMORY;
	f->w = w;
	f->pc = m->method.code;
	f->end = m->method.code + m->method.len;
	// The method's own node is the scope, so names it declares become its children and lookups go
	// upwards from there.
	f->scope = node;
	f->method = node;
	for (u32 i = 0; i < argc && i < 7; i++) {
		aml_get(args[i]);
		f->args[i] = args[i];
	}
	w->depth++;
	acpi_status st = exec_list(f, f->end);
	w->depth--;
	// The two limit errors were already reported where they arose, and would otherwise be printed
	// again at every level on the way out. Other failures are printed per level, which shows the
	// call chain.
	if (ACPI_FAILURE(st) && st != AE_AML_METHOD_LIMIT && st != AE_STACK_OVERFLOW) {
		char path[64];
		aml_node_path(node, path, sizeof(path));
		printk(KERN_ERR "ACPI Error: Method %s execution failed (0x%04x)\n", path, st);
	}
	if (ACPI_SUCCESS(st) && out) {
		*out = f->ret;
		// The reference moves to the caller; clearing the field keeps the cleanup below from
		// dropping it.
		f->ret = nullptr;
	}
	aml_put(f->ret);
	for (auto *l : f->locals)
		aml_put(l);
	for (auto *a : f->args)
		aml_put(a);
	// Objects the method declared live only while it runs.
	while (aml_node *t = f->temps) {
		f->temps = t->temp_next;
		// Unlinked before it is freed, so that later lookups and walks of the parent's children do
		// not meet it.
		aml_node **link = &t->parent->child;
		while (*link && *link != t)
			link = &(*link)->peer;
		if (*link)
			*link = t->peer;
		aml_put(t->object);
		kfree(t);
	}
	kfree(f);
	return st;
}

// Runs terms up to end, or until one fails or changes flow. f->end is narrowed meanwhile so that
// no term reads past its enclosing construct, then restored. After an early stop pc is not moved
// to end, and flow stays set for the caller to act on.
acpi_status exec_list(frame *f, const u8 *end)
{
	const u8 *saved_end = f->end;
	f->end = end;
	acpi_status st = AE_OK;
	while (f->pc < end && f->flow == FLOW_NORMAL) {
		aml_object *r = nullptr;
		st = eval(f, &r);
		aml_put(r);
		if (ACPI_FAILURE(st))
			break;
	}
	f->end = saved_end;
	return st;
}

// ---- the top-level entry points ---------------------------------------

acpi_status aml_load_definition_block(const u8 *aml, u32 len, aml_node *root, u16 owner)
{
	// method stays null in this frame, so the declared nodes outlive the load. After a failure,
	// those already created remain in the namespace.
	walk w = {};
	w.thread = acpi_os_get_thread_id();
	frame f = {};
	f.w = &w;
	f.pc = aml;
	f.end = aml + len;
	f.scope = root ? root : &aml_root;
	f.loading = true;
	f.owner = owner;
	acpi_status st = exec_list(&f, f.end);
	for (auto *l : f.locals)
		aml_put(l);
	aml_put(f.ret);
	// Mutexes the table's code still holds are released here, whether or not the load succeeded.
	release_all_mutexes(&w);
	if (ACPI_FAILURE(st))
		aml_print_error(nullptr, "Table load stopped", st);
	return st;
}

acpi_status aml_load_table(const u8 *aml, u32 len, u8 revision)
{
	// The width outlives this call and applies to whatever runs later; aml_load_definition_block
	// does not change it.
	int_bits = revision < 2 ? 32 : 64;
	return aml_load_definition_block(aml, len, &aml_root, 0);
}

// The local frame only supplies a walk and a scope and has no byte code of its own. args are used
// for methods alone. ret may be null, and on failure *ret is left untouched.
acpi_status aml_evaluate(aml_node *node, aml_object **args, u32 argc, aml_object **ret)
{
	walk w = {};
	w.thread = acpi_os_get_thread_id();
	frame f = {};
	f.w = &w;
	f.scope = node->parent ? node->parent : &aml_root;
	acpi_status st;
	aml_object *r = nullptr;
	if (node->type == ACPI_TYPE_METHOD)
		st = invoke(&f, node, args, argc, &r);
	else
		st = deref_node(&f, node, &r);
	release_all_mutexes(&w);
	if (ACPI_SUCCESS(st) && ret)
		*ret = r;
	else
		aml_put(r);
	return st;
}

acpi_status aml_read_value(aml_node *node, aml_object **ret) { return aml_evaluate(node, nullptr, 0, ret); }

// name must supply four readable bytes, one segment without prefix, such as "_OSI". The frame has
// no method, so the node is permanent.
acpi_status aml_install_native(aml_node *scope, const char *name, u8 argc, aml_native_method fn)
{
	frame f = {};
	f.scope = scope;
	aml_name n = {false, 0, 1, (const u8 *)name};
	aml_node *node;
	acpi_status st = create_node(&f, &n, ACPI_TYPE_METHOD, &node);
	// An existing method is accepted and its object replaced below; a node of another type makes
	// the call fail with AE_ALREADY_EXISTS.
	if (st == AE_ALREADY_EXISTS && node->type == ACPI_TYPE_METHOD)
		st = AE_OK;
	if (ACPI_FAILURE(st))
		return st;
	aml_object *m = aml_alloc(ACPI_TYPE_METHOD);
	if (!m)
		return AE_NO_MEMORY;
	// The low three bits of the flags hold the argument count, so at most 7.
	m->method.flags = argc & 7;
	m->method.native = fn;
	aml_put(node->object);
	node->object = m;
	return AE_OK;
}

