// The AML opcodes: one term at a time, data, names, namespace
// declarations, control flow and the operators.
#include "drivers/acpi/aml/exec.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Executes AML from the frame's byte stream: eval takes the term at f->pc, dispatches on its
// opcode and leaves pc after it, while the op_ functions call back into eval for their operands. A
// result in *out is a reference the caller must put; terms without a value leave it null, which
// eval_arg turns into an error. Terms with a package length narrow f->end while they parse inside
// it and restore it for the outer term. Break, Continue and Return only set f->flow, which the
// enclosing loops and lists act on.
static acpi_status bad_opcode(frame *f, u32 op)
{
	char what[48];
	snprintf(what, sizeof(what), "Unknown or misplaced opcode 0x%x", op);
	aml_print_error(f, what, AE_AML_BAD_OPCODE);
	return AE_AML_BAD_OPCODE;
}

// Takes the allocator's result directly, so a null object becomes AE_NO_MEMORY in one place.
static acpi_status give(aml_object **out, aml_object *o)
{
	if (!o)
		return AE_NO_MEMORY;
	*out = o;
	return AE_OK;
}

// The mask cuts the value to the current integer width, so all ones comes out as 0xFFFFFFFF when
// integers have 32 bits.
static acpi_status give_int(aml_object **out, u64 v) { return give(out, aml_integer(v & aml_int_mask())); }

// Stores a result in the target that follows, and hands it on.
static acpi_status result_to_target(frame *f, aml_object *r, aml_object **out) __interpreter_held
{
	// Takes over the caller's reference to r: it goes to *out on success and is dropped on
	// failure. A null r means the allocation failed, so callers can pass an allocator's result
	// unchecked.
	if (!r)
		return AE_NO_MEMORY;
	target t;
	acpi_status st = parse_target(f, &t);
	if (ACPI_SUCCESS(st))
		st = store(f, r, &t);
	target_done(&t);
	if (ACPI_FAILURE(st)) {
		aml_put(r);
		return st;
	}
	*out = r;
	return AE_OK;
}

acpi_status eval_arg(frame *f, aml_object **out)
{
	*out = nullptr;
	TRY_AML(eval(f, out));
	// Terms such as Noop or Name succeed without a value. After AE_OK from here the object is
	// never null, and callers rely on that.
	if (!*out) {
		aml_print_error(f, "Operand missing", AE_AML_NO_OPERAND);
		return AE_AML_NO_OPERAND;
	}
	return AE_OK;
}

// A name as an operand that must not be evaluated: Notify, Acquire,
// RefOf, ObjectType, CondRefOf.
static acpi_status super_node(frame *f, aml_node **node)
{
	aml_name n;
	TRY_AML(parse_name(f, &n));
	*node = resolve_name(f, &n);
	// pc is already past the name here, whether or not the lookup succeeds.
	if (!*node) {
		char text[48];
		name_text(&n, text, sizeof(text));
		printk(KERN_ERR "ACPI Error: [%s] Namespace lookup failure\n", text);
		return AE_NOT_FOUND;
	}
	return AE_OK;
}

// A name in a term position: a method call, or the named object's value.
static acpi_status eval_name(frame *f, aml_object **out) __interpreter_held
{
	aml_node *node;
	TRY_AML(super_node(f, &node));
	if (node->type != ACPI_TYPE_METHOD)
		return deref_node(f, node, out);
	// The stream carries no argument count, so the callee's flags decide how many terms to
	// consume. Three bits give at most 7, which fits args.
	u32 argc = node->object->method.flags & 7;
	aml_object *args[7] = {};
	acpi_status st = AE_OK;
	for (u32 i = 0; i < argc && ACPI_SUCCESS(st); i++)
		st = eval_arg(f, &args[i]);
	if (ACPI_SUCCESS(st))
		st = invoke(f, node, args, argc, out);
	// Slots that were not reached are still null, which aml_put accepts.
	for (auto *a : args)
		aml_put(a);
	return st;
}

// Builds a package from its element count and the terms up to the package's end. The count is a
// single byte, or for var an integer term evaluated at run time.
static acpi_status parse_package(frame *f, bool var, aml_object **out) __interpreter_held
{
	const u8 *end;
	TRY_AML(pkg_end(f, &end));
	u64 count;
	if (var) {
		TRY_AML(eval_int(f, &count));
	} else {
		if (f->pc >= end)
			return AE_AML_BAD_OPCODE;
		count = *f->pc++;
	}
	if (count > 0xFFFF)
		return AE_AML_PACKAGE_LIMIT;
	aml_object *p = aml_package((u32)count);
	if (!p)
		return AE_NO_MEMORY;
	const u8 *saved_end = f->end;
	// Keeps an element's term from reading into what follows the package.
	f->end = end;
	acpi_status st = AE_OK;
	// Count and contents may differ. With count 4 and two terms, the last two elements stay null;
	// with count 2 and four terms, the last two are evaluated and dropped.
	for (u32 i = 0; f->pc < end && ACPI_SUCCESS(st); i++) {
		aml_object *e = nullptr;
		if (name_start(*f->pc)) {
			// Names in packages are references, resolved when used.
			aml_name n;
			st = parse_name(f, &n);
			if (ACPI_FAILURE(st))
				break;
			char text[64];
			name_text(&n, text, sizeof(text));
			e = aml_alloc(AML_TYPE_NAMEREF);
			if (e) {
				e->nameref.path = (char *)kmalloc(strlen(text) + 1, GFP_KERNEL);
				if (e->nameref.path)
					strcpy(e->nameref.path, text);
				// The scope is kept with the path because the name is looked up later, when the
				// running scope may be another.
				e->nameref.scope = f->scope;
			}
			// A half-built reference needs no cleanup here: it goes into the package or to aml_put
			// below, and is freed either way.
			if (!e || !e->nameref.path)
				st = AE_NO_MEMORY;
		} else {
			st = eval_arg(f, &e);
		}
		if (i < count)
			p->package.elems[i] = e;
		else
			aml_put(e);
	}
	f->end = saved_end;
	f->pc = end;
	if (ACPI_FAILURE(st)) {
		aml_put(p);
		return st;
	}
	*out = p;
	return AE_OK;
}

// A package whose first term is an integer: the term may not read past the
// package, while the caller goes on within the outer bounds.
static acpi_status pkg_int(frame *f, const u8 **end, u64 *value) __interpreter_held
{
	TRY_AML(pkg_end(f, end));
	const u8 *saved_end = f->end;
	// Only the integer is confined; the caller gets end back to bound the rest.
	f->end = *end;
	acpi_status st = eval_int(f, value);
	f->end = saved_end;
	return st;
}

static acpi_status parse_buffer(frame *f, aml_object **out) __interpreter_held
{
	const u8 *end;
	u64 size;
	TRY_AML(pkg_int(f, &end, &size));
	// Whatever follows the size term is initial data. The size was read within end, so this cannot
	// go negative.
	u32 init = (u32)(end - f->pc);
	// Caps the declared size at 1 MiB before anything is allocated.
	if (size > 0x100000)
		return AE_AML_BUFFER_LIMIT;
	// The larger of the two wins: size 8 with 3 initial bytes gives 8 bytes, the last five zero,
	// and size 2 with 5 initial bytes gives 5.
	aml_object *b = aml_buffer(nullptr, (u32)(size > init ? size : init));
	if (!b)
		return AE_NO_MEMORY;
	memcpy(b->buffer.ptr, f->pc, init);
	f->pc = end;
	*out = b;
	return AE_OK;
}

// Named declarations: a new object at a name, or the one already there.
static acpi_status declare(frame *f, u8 type, aml_node **node)
{
	aml_name n;
	TRY_AML(parse_name(f, &n));
	acpi_status st = create_node(f, &n, type, node);
	if (st == AE_ALREADY_EXISTS) {
		char text[48];
		name_text(&n, text, sizeof(text));
		printk(KERN_ERR "ACPI Error: [%s] already exists, declaration ignored\n", text);
		*node = nullptr;
		// While a table loads, a duplicate yields AE_OK with a null node, so callers must still
		// consume their remaining operands and then test the node. In a running method it is an
		// error.
		return f->loading ? AE_OK : st;
	}
	return st;
}

static acpi_status scoped_list(frame *f, aml_node *node, const u8 *end) __interpreter_held
{
	// A null node is a scope not found or a duplicate declaration; its whole body is stepped over.
	if (!node) {
		f->pc = end;
		return AE_OK;
	}
	aml_node *saved = f->scope;
	f->scope = node;
	acpi_status st = exec_list(f, end);
	// Restored before the status is looked at, so a failing body cannot leave the frame in the
	// wrong scope.
	f->scope = saved;
	// The list may stop early, for instance at a Return, so pc is set and not assumed to be at the
	// end.
	f->pc = end;
	return st;
}

// Handles terms that open a scope. ACPI_TYPE_ANY reopens an existing name, and other types declare
// a new one. fixed is the number of plain bytes between the name and the body: 6 for a processor,
// 3 for a power resource and 0 for the rest.
static acpi_status op_scope_like(frame *f, u8 type, u32 fixed) __interpreter_held
{
	const u8 *end;
	TRY_AML(pkg_end(f, &end));
	const u8 *saved_end = f->end;
	f->end = end;
	aml_node *node = nullptr;
	acpi_status st;
	if (type == ACPI_TYPE_ANY) {
		aml_name n;
		st = parse_name(f, &n);
		if (ACPI_SUCCESS(st)) {
			node = resolve_name(f, &n);
			// Not an error: node stays null, scoped_list skips the body and the surrounding list
			// goes on.
			if (!node) {
				char text[48];
				name_text(&n, text, sizeof(text));
				printk(KERN_ERR "ACPI Error: [%s] Namespace lookup failure, scope skipped\n", text);
			}
		}
	} else {
		st = declare(f, type, &node);
	}
	// Has to come before the fixed bytes are read, since they could otherwise lie past the
	// package.
	if (ACPI_SUCCESS(st) && f->pc + fixed > end)
		st = AE_AML_BAD_OPCODE;
	if (ACPI_SUCCESS(st) && node && fixed) {
		aml_object *o = aml_alloc(type);
		if (!o) {
			st = AE_NO_MEMORY;
		} else if (type == ACPI_TYPE_PROCESSOR) {
			o->processor.id = f->pc[0];
			// Copied by bytes because values in the stream have no alignment.
			memcpy(&o->processor.pblk, f->pc + 1, 4);
			o->processor.pblk_len = f->pc[5];
		} else {
			o->power.level = f->pc[0];
			memcpy(&o->power.order, f->pc + 1, 2);
		}
		if (o)
			node->object = o;
	}
	f->end = saved_end;
	if (ACPI_FAILURE(st))
		return st;
	f->pc += fixed;
	return scoped_list(f, node, end);
}

static acpi_status op_if(frame *f) __interpreter_held
{
	const u8 *end;
	u64 pred;
	acpi_status st = pkg_int(f, &end, &pred);
	if (ACPI_FAILURE(st))
		return st;
	if (pred)
		st = exec_list(f, end);
	if (ACPI_FAILURE(st))
		return st;
	// Moves past the body whether it was run, cut short or skipped.
	f->pc = end;
	// An Else is a separate term right after the If, so it is looked for within the outer bounds.
	// It is consumed here even when the If was taken; otherwise exec_list would meet it as a term
	// of its own.
	if (f->pc < f->end && *f->pc == 0xA1) {
		f->pc++;
		const u8 *else_end;
		TRY_AML(pkg_end(f, &else_end));
		if (!pred && f->flow == FLOW_NORMAL)
			st = exec_list(f, else_end);
		f->pc = else_end;
	}
	return st;
}

// Runs the predicate and then the body from the same bytes on each pass, so the predicate sees
// what the body changed.
static acpi_status op_while(frame *f) __interpreter_held
{
	const u8 *end;
	TRY_AML(pkg_end(f, &end));
	const u8 *start = f->pc;
	const u8 *saved_end = f->end;
	for (u32 iter = 0;; iter++) {
		// Bounds a loop whose condition never turns false, for example one polling hardware that
		// does not answer. The error ends the method, not just the loop.
		if (iter > aml_max_loop_iterations) {
			aml_print_error(f, "Loop limit reached, method aborted", AE_AML_INFINITE_LOOP);
			return AE_AML_INFINITE_LOOP;
		}
		f->pc = start;
		// Narrowed for the predicate alone; exec_list receives its own end.
		f->end = end;
		u64 pred;
		acpi_status st = eval_int(f, &pred);
		f->end = saved_end;
		if (ACPI_FAILURE(st))
			return st;
		if (!pred)
			break;
		st = exec_list(f, end);
		if (ACPI_FAILURE(st))
			return st;
		// Break and Continue end here, at the innermost loop, and are reset so that outer loops do
		// not see them.
		if (f->flow == FLOW_BREAK) {
			f->flow = FLOW_NORMAL;
			break;
		}
		if (f->flow == FLOW_CONTINUE)
			f->flow = FLOW_NORMAL;
		// Return stays set, so the enclosing lists and loops stop as well.
		if (f->flow == FLOW_RETURN)
			break;
	}
	f->pc = end;
	return AE_OK;
}

static acpi_status op_binary(frame *f, u8 op, aml_object **out) __interpreter_held
{
	u64 a, b;
	// Both operands are consumed before the opcode is looked at; the target follows them in the
	// stream and is read by result_to_target.
	TRY_AML(eval_int(f, &a));
	TRY_AML(eval_int(f, &b));
	u64 r;
	switch (op) {
	case 0x72: r = a + b; break;
	case 0x74: r = a - b; break;
	case 0x77: r = a * b; break;
	// Shifting by 64 or more is undefined in C++, so the result is set to 0. With 32-bit integers,
	// a left shift by 40 loses its bits to the mask below.
	case 0x79: r = b >= 64 ? 0 : a << b; break;
	case 0x7A: r = b >= 64 ? 0 : a >> b; break;
	case 0x7B: r = a & b; break;
	case 0x7C: r = ~(a & b); break;
	case 0x7D: r = a | b; break;
	case 0x7E: r = ~(a | b); break;
	case 0x7F: r = a ^ b; break;
	case 0x85:
		// An AML error in place of a processor fault: the method fails and the kernel goes on.
		if (!b) {
			aml_print_error(f, "Divide by zero", AE_AML_DIVIDE_BY_ZERO);
			return AE_AML_DIVIDE_BY_ZERO;
		}
		r = a % b;
		break;
	default: return bad_opcode(f, op);
	}
	// The arithmetic runs in 64 bits and is then cut to the integer width: with 32-bit integers, 0
	// - 1 gives 0xFFFFFFFF.
	return result_to_target(f, aml_integer(r & aml_int_mask()), out);
}

// Compares integers, or strings and buffers by their bytes.
static acpi_status compare(aml_object *a, aml_object *b, int *cmp)
{
	// The left operand picks the kind of comparison. Anything that is not a string or buffer is
	// compared as an integer.
	if (a->type == ACPI_TYPE_INTEGER || (a->type != ACPI_TYPE_STRING && a->type != ACPI_TYPE_BUFFER)) {
		u64 x, y;
		TRY_AML(to_integer(a, &x));
		TRY_AML(to_integer(b, &y));
		*cmp = x < y ? -1 : x > y;
		return AE_OK;
	}
	aml_object *c = nullptr;
	// The right operand is converted to the left one's type, into an object of its own that is put
	// below.
	TRY_AML(a->type == ACPI_TYPE_STRING ? to_string(b, &c) : to_buffer(b, &c));
	const u8 *p = a->type == ACPI_TYPE_STRING ? (const u8 *)a->string.ptr : a->buffer.ptr;
	const u8 *q = c->type == ACPI_TYPE_STRING ? (const u8 *)c->string.ptr : c->buffer.ptr;
	u32 la = a->type == ACPI_TYPE_STRING ? a->string.len : a->buffer.len;
	u32 lb = c->type == ACPI_TYPE_STRING ? c->string.len : c->buffer.len;
	int r = memcmp(p, q, la < lb ? la : lb);
	// With an equal common part the shorter one sorts first: "AB" is less than "ABC".
	if (!r)
		r = la < lb ? -1 : la > lb;
	aml_put(c);
	*cmp = r < 0 ? -1 : r > 0;
	return AE_OK;
}

static acpi_status op_logical(frame *f, u8 op, bool negate, aml_object **out) __interpreter_held
{
	aml_object *a = nullptr, *b = nullptr;
	// Both operands are evaluated even when the first would settle And or Or: the second must be
	// consumed to find the next term, and its side effects happen.
	acpi_status st = eval_arg(f, &a);
	if (ACPI_SUCCESS(st))
		st = eval_arg(f, &b);
	bool r = false;
	if (ACPI_SUCCESS(st)) {
		if (op == 0x90 || op == 0x91) {
			u64 x, y;
			st = to_integer(a, &x);
			if (ACPI_SUCCESS(st))
				st = to_integer(b, &y);
			r = op == 0x90 ? (x && y) : (x || y);
		} else {
			int c = 0;
			st = compare(a, b, &c);
			// 0x93 is equal, 0x94 greater and 0x95 less, seen from the left operand.
			r = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
		}
	}
	aml_put(a);
	aml_put(b);
	if (ACPI_FAILURE(st))
		return st;
	// LLessEqual arrives as a negated greater-than: for 3 and 3, r is false and negate true, so
	// the result is all ones.
	return give_int(out, (r != negate) ? ~0ull : 0);
}

// Gives 0 for types without a length as well as for empty objects, so callers that must tell them
// apart check the type too.
static u32 obj_len(aml_object *o)
{
	switch (o->type) {
	case ACPI_TYPE_STRING: return o->string.len;
	case ACPI_TYPE_BUFFER: return o->buffer.len;
	case ACPI_TYPE_PACKAGE: return o->package.count;
	default: return 0;
	}
}

static acpi_status op_index(frame *f, aml_object **out) __interpreter_held
{
	aml_object *src = nullptr;
	TRY_AML(eval_arg(f, &src));
	u64 idx;
	acpi_status st = eval_int(f, &idx);
	if (ACPI_SUCCESS(st) && src->type != ACPI_TYPE_PACKAGE && src->type != ACPI_TYPE_BUFFER &&
	    src->type != ACPI_TYPE_STRING)
		st = AE_AML_OPERAND_TYPE;
	// Any index into an empty object fails. A string's terminating zero is outside its length and
	// cannot be indexed.
	if (ACPI_SUCCESS(st) && idx >= obj_len(src)) {
		st = src->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT : AE_AML_BUFFER_LIMIT;
		aml_print_error(f, "Index past the end of the object", st);
	}
	aml_object *r = nullptr;
	if (ACPI_SUCCESS(st)) {
		r = aml_alloc(AML_TYPE_REFERENCE);
		if (r) {
			// Strings and buffers are both addressed by byte; only packages have elements.
			r->ref.kind = src->type == ACPI_TYPE_PACKAGE ? AML_REF_PKG_ELEM : AML_REF_BUF_BYTE;
			r->ref.target = src;
			r->ref.index = (u32)idx;
			// The reference now owns src, which keeps the object alive as long as the reference;
			// clearing it turns the aml_put below into a no-op.
			src = nullptr;
		} else {
			st = AE_NO_MEMORY;
		}
	}
	aml_put(src);
	if (ACPI_FAILURE(st))
		return st;
	return result_to_target(f, r, out);
}

// Hands out the node's own object without taking a reference, so callers must not put it. The
// operand has to be a name.
static acpi_status sync_object(frame *f, u8 type, aml_object **o)
{
	aml_node *node;
	if (f->pc < f->end && name_start(*f->pc)) {
		TRY_AML(super_node(f, &node));
		if (node->type != type || !node->object)
			return AE_AML_OPERAND_TYPE;
		*o = node->object;
		return AE_OK;
	}
	return AE_AML_OPERAND_TYPE;
}

// Serves CreateField and the fixed-size forms. The declared field works on the source buffer
// itself, not on a copy.
static acpi_status op_create_field(frame *f, u8 op, aml_object **) __interpreter_held
{
	aml_object *src = nullptr;
	TRY_AML(eval_arg(f, &src));
	u64 index = 0, bits = 0;
	acpi_status st = src->type == ACPI_TYPE_BUFFER ? eval_int(f, &index) : AE_AML_OPERAND_TYPE;
	if (ACPI_SUCCESS(st)) {
		// CreateBitField and CreateField give the index in bits; the other forms give bytes,
		// converted here. CreateField alone has a term for its length, read in the default case.
		switch (op) {
		case 0x8D: bits = 1; break;
		case 0x8C: bits = 8; index *= 8; break;
		case 0x8B: bits = 16; index *= 8; break;
		case 0x8A: bits = 32; index *= 8; break;
		case 0x8F: bits = 64; index *= 8; break;
		default: st = eval_int(f, &bits); break;
		}
	}
	aml_node *node = nullptr;
	if (ACPI_SUCCESS(st))
		st = declare(f, ACPI_TYPE_BUFFER_FIELD, &node);
	// A word field at byte 3 of a 4-byte buffer has index 24 and 16 bits; 40 is past 32, so it is
	// refused. A field of no bits is refused too.
	if (ACPI_SUCCESS(st) && (bits == 0 || index + bits > (u64)src->buffer.len * 8)) {
		aml_print_error(f, "Buffer field past the end of its buffer", AE_AML_BUFFER_LIMIT);
		st = AE_AML_BUFFER_LIMIT;
	}
	if (ACPI_SUCCESS(st) && node) {
		aml_object *bf = aml_alloc(ACPI_TYPE_BUFFER_FIELD);
		if (!bf) {
			st = AE_NO_MEMORY;
		} else {
			// The field takes over the reference to the buffer, which lives until the field itself
			// is freed.
			bf->bfield.buf = src;
			bf->bfield.bit_off = (u32)index;
			bf->bfield.bit_len = (u32)bits;
			src = nullptr;
			node->object = bf;
		}
	}
	aml_put(src);
	return st;
}

// The operands are dropped whether or not the result could be built.
static acpi_status put_operands_then_store(frame *f, aml_object *a, aml_object *b, acpi_status st, aml_object *r,
					   aml_object **out) __interpreter_held
{
	aml_put(a);
	aml_put(b);
	// r is not put on this path, so callers must pass null together with a failure.
	if (ACPI_FAILURE(st))
		return st;
	return result_to_target(f, r, out);
}

static acpi_status op_concat(frame *f, aml_object **out) __interpreter_held
{
	aml_object *a = nullptr, *b = nullptr, *r = nullptr;
	acpi_status st = eval_arg(f, &a);
	if (ACPI_SUCCESS(st))
		st = eval_arg(f, &b);
	if (ACPI_SUCCESS(st)) {
		aml_object *x = nullptr, *y = nullptr;
		// The left operand decides the result's type: a string if it is one, otherwise a buffer,
		// even for two integers.
		bool str = a->type == ACPI_TYPE_STRING;
		st = str ? to_string(a, &x) : to_buffer(a, &x);
		if (ACPI_SUCCESS(st))
			st = str ? to_string(b, &y) : to_buffer(b, &y);
		if (ACPI_SUCCESS(st)) {
			u32 lx = obj_len(x), ly = obj_len(y);
			// Allocated at full length and zeroed, with the string's terminator in place, so only
			// the two parts need copying.
			r = str ? aml_string(nullptr, lx + ly) : aml_buffer(nullptr, lx + ly);
			if (!r) {
				st = AE_NO_MEMORY;
			} else {
				u8 *d = str ? (u8 *)r->string.ptr : r->buffer.ptr;
				memcpy(d, str ? (u8 *)x->string.ptr : x->buffer.ptr, lx);
				memcpy(d + lx, str ? (u8 *)y->string.ptr : y->buffer.ptr, ly);
			}
		}
		aml_put(x);
		aml_put(y);
	}
	return put_operands_then_store(f, a, b, st, r, out);
}

// Two resource templates joined: the first loses its end tag.
static acpi_status op_concat_res(frame *f, aml_object **out) __interpreter_held
{
	aml_object *a = nullptr, *b = nullptr, *r = nullptr;
	acpi_status st = eval_arg(f, &a);
	if (ACPI_SUCCESS(st))
		st = eval_arg(f, &b);
	if (ACPI_SUCCESS(st) && (a->type != ACPI_TYPE_BUFFER || b->type != ACPI_TYPE_BUFFER))
		st = AE_AML_OPERAND_TYPE;
	if (ACPI_SUCCESS(st)) {
		// Both inputs lose their last two bytes, the end tag, and one new tag closes the result:
		// 10 and 6 bytes give 8 + 4 + 2 = 14. An input shorter than two bytes adds nothing.
		u32 la = a->buffer.len >= 2 ? a->buffer.len - 2 : 0;
		u32 lb = b->buffer.len >= 2 ? b->buffer.len - 2 : 0;
		r = aml_buffer(nullptr, la + lb + 2);
		if (r) {
			memcpy(r->buffer.ptr, a->buffer.ptr, la);
			memcpy(r->buffer.ptr + la, b->buffer.ptr, lb);
			r->buffer.ptr[la + lb] = 0x79;
			// A zero checksum in the end tag stands for no checksum, so none is computed over the
			// joined data.
			r->buffer.ptr[la + lb + 1] = 0;
		} else {
			st = AE_NO_MEMORY;
		}
	}
	return put_operands_then_store(f, a, b, st, r, out);
}

static acpi_status op_mid(frame *f, aml_object **out) __interpreter_held
{
	aml_object *src = nullptr, *r = nullptr;
	TRY_AML(eval_arg(f, &src));
	u64 idx = 0, len = 0;
	acpi_status st = eval_int(f, &idx);
	if (ACPI_SUCCESS(st))
		st = eval_int(f, &len);
	if (ACPI_SUCCESS(st) && src->type != ACPI_TYPE_STRING && src->type != ACPI_TYPE_BUFFER)
		st = AE_AML_OPERAND_TYPE;
	if (ACPI_SUCCESS(st)) {
		u32 n = obj_len(src);
		// The index is clamped before the length, or n - idx would wrap. Of "ABCDE", index 3 with
		// length 10 gives "DE", and index 9 gives an empty string; neither is an error.
		if (idx > n)
			idx = n;
		if (len > n - idx)
			len = n - idx;
		r = src->type == ACPI_TYPE_STRING ? aml_string(src->string.ptr + idx, (u32)len)
						   : aml_buffer(src->buffer.ptr + idx, (u32)len);
		if (!r)
			st = AE_NO_MEMORY;
	}
	aml_put(src);
	if (ACPI_FAILURE(st))
		return st;
	return result_to_target(f, r, out);
}

static bool match_one(u8 op, u64 elem, u64 value)
{
	// The element stands on the left of the comparison. An unknown operator matches nothing.
	switch (op) {
	case 0: return true;
	case 1: return elem == value;
	case 2: return elem <= value;
	case 3: return elem < value;
	case 4: return elem >= value;
	case 5: return elem > value;
	default: return false;
	}
}

static acpi_status op_match(frame *f, aml_object **out) __interpreter_held
{
	aml_object *pkg = nullptr;
	TRY_AML(eval_arg(f, &pkg));
	u64 v1 = 0, v2 = 0, start = 0;
	u8 op1 = 0, op2 = 0;
	acpi_status st = pkg->type == ACPI_TYPE_PACKAGE ? AE_OK : AE_AML_OPERAND_TYPE;
	// The two operators are plain bytes placed between the operands, not terms, so they are taken
	// directly from the stream.
	if (ACPI_SUCCESS(st) && f->pc < f->end)
		op1 = *f->pc++;
	if (ACPI_SUCCESS(st))
		st = eval_int(f, &v1);
	if (ACPI_SUCCESS(st) && f->pc < f->end)
		op2 = *f->pc++;
	if (ACPI_SUCCESS(st))
		st = eval_int(f, &v2);
	if (ACPI_SUCCESS(st))
		st = eval_int(f, &start);
	// The answer when nothing matches is all ones, which cannot be mistaken for an index.
	u64 found = aml_int_mask();
	// Both conditions must hold. In {1, 5, 9}, operator 4 with 4 and operator 3 with 9 from index
	// 0 find the 5 and give 1.
	for (u64 i = start; ACPI_SUCCESS(st) && i < pkg->package.count; i++) {
		aml_object *e = pkg->package.elems[i];
		u64 x;
		// Empty elements and those with no integer value are passed over and do not fail the
		// search.
		if (!e || ACPI_FAILURE(to_integer(e, &x)))
			continue;
		if (match_one(op1, x, v1) && match_one(op2, x, v2)) {
			found = i;
			break;
		}
	}
	aml_put(pkg);
	if (ACPI_FAILURE(st))
		return st;
	return give_int(out, found);
}

static u32 object_type_of(aml_node *node) { return node->type; }

static acpi_status op_ext(frame *f, aml_object **out) __interpreter_held
{
	// The prefix 0x5B needs a second byte to name the operation.
	if (f->pc >= f->end)
		return bad_opcode(f, 0x5B);
	u8 op = *f->pc++;
	aml_node *node = nullptr;
	switch (op) {
	case 0x01: { /* Mutex */
		TRY_AML(declare(f, ACPI_TYPE_MUTEX, &node));
		if (f->pc >= f->end)
			return AE_AML_BAD_OPCODE;
		u8 sync = *f->pc++;
		// Tested only after the sync byte is consumed, so an ignored duplicate leaves pc at the
		// next term.
		if (!node)
			return AE_OK;
		aml_object *m = aml_alloc(ACPI_TYPE_MUTEX);
		if (!m)
			return AE_NO_MEMORY;
		m->mutex.sync = sync & 0x0F;
		node->object = m;
		return AE_OK;
	}
	case 0x02: { /* Event */
		TRY_AML(declare(f, ACPI_TYPE_EVENT, &node));
		if (!node)
			return AE_OK;
		aml_object *e = aml_alloc(ACPI_TYPE_EVENT);
		if (!e)
			return AE_NO_MEMORY;
		node->object = e;
		return AE_OK;
	}
	case 0x12: { /* CondRefOf */
		aml_name n;
		TRY_AML(parse_name(f, &n));
		aml_node *found = resolve_name(f, &n);
		aml_object *r = nullptr;
		// A name that does not exist is an ordinary answer here, not a failure. The target is
		// still parsed to get past it, but nothing is stored in it.
		if (found) {
			r = aml_alloc(AML_TYPE_REFERENCE);
			if (!r)
				return AE_NO_MEMORY;
			r->ref.kind = AML_REF_NODE;
			r->ref.node = found;
		}
		target t;
		acpi_status st = parse_target(f, &t);
		if (ACPI_SUCCESS(st) && r)
			st = store(f, r, &t);
		target_done(&t);
		aml_put(r);
		if (ACPI_FAILURE(st))
			return st;
		return give_int(out, found ? ~0ull : 0);
	}
	case 0x13: /* CreateField */
		return op_create_field(f, 0x13, out);
	case 0x1F: /* LoadTable */
	case 0x20: /* Load */
	case 0x2A: /* Unload */
		return op_table_load(f, op, out);
	case 0x21: { /* Stall */
		u64 us;
		TRY_AML(eval_int(f, &us));
		// Stalling spins the processor, so the time is capped at 255 microseconds whatever the
		// firmware asks for.
		acpi_os_stall((u32)(us > 255 ? 255 : us));
		return AE_OK;
	}
	case 0x22: { /* Sleep */
		u64 ms;
		TRY_AML(eval_int(f, &ms));
		// The interpreter is released for the time of the sleep so that other threads can run AML.
		// They may change namespace objects meanwhile.
		acpi_ex_exit_interpreter();
		acpi_os_sleep(ms);
		acpi_ex_enter_interpreter();
		return AE_OK;
	}
	case 0x23: { /* Acquire */
		aml_object *m;
		TRY_AML(sync_object(f, ACPI_TYPE_MUTEX, &m));
		if (f->pc + 2 > f->end)
			return AE_AML_BAD_OPCODE;
		u16 timeout = (u16)(f->pc[0] | f->pc[1] << 8);
		f->pc += 2;
		bool timed_out = false;
		TRY_AML(mutex_acquire(f, m, timeout, &timed_out));
		// The result is true when the mutex was not obtained; other errors end the method instead.
		return give_int(out, timed_out ? ~0ull : 0);
	}
	case 0x24: { /* Signal */
		aml_object *e;
		TRY_AML(sync_object(f, ACPI_TYPE_EVENT, &e));
		// Signals are counted, so one sent before anybody waits is not lost. Reset throws away all
		// that are pending.
		e->event.count++;
		return AE_OK;
	}
	case 0x25: { /* Wait */
		aml_object *e;
		TRY_AML(sync_object(f, ACPI_TYPE_EVENT, &e));
		u64 timeout;
		TRY_AML(eval_int(f, &timeout));
		bool timed_out = false;
		// Clamped, since a plain cast would turn 0x10000 into 0, a wait that gives up at once.
		TRY_AML(event_wait(f, e, (u16)(timeout > 0xFFFF ? 0xFFFF : timeout), &timed_out));
		return give_int(out, timed_out ? ~0ull : 0);
	}
	case 0x26: { /* Reset */
		aml_object *e;
		TRY_AML(sync_object(f, ACPI_TYPE_EVENT, &e));
		e->event.count = 0;
		return AE_OK;
	}
	case 0x27: { /* Release */
		aml_object *m;
		TRY_AML(sync_object(f, ACPI_TYPE_MUTEX, &m));
		return mutex_release(f, m);
	}
	case 0x28: /* FromBCD */
	case 0x29: { /* ToBCD */
		u64 v, r = 0;
		TRY_AML(eval_int(f, &v));
		if (op == 0x28) {
			// Takes one decimal digit from each 4 bits, lowest first: 0x1234 becomes 4 + 30 + 200
			// + 1000 = 1234.
			for (u64 mul = 1; v; v >>= 4, mul *= 10)
				r += (v & 0xF) * mul;
		} else {
			// The reverse: 1234 becomes 0x1234. Only 16 digits fit into 64 bits, and digits above
			// them are dropped.
			for (u32 shift = 0; v && shift < 64; v /= 10, shift += 4)
				r |= (v % 10) << shift;
		}
		return result_to_target(f, aml_integer(r & aml_int_mask()), out);
	}
	case 0x30: /* Revision */
		return give_int(out, 0x20090903);
	case 0x31: /* Debug */
		return AE_AML_OPERAND_TYPE;
	case 0x32: { /* Fatal */
		if (f->pc + 5 > f->end)
			return AE_AML_BAD_OPCODE;
		// Skips the type byte and the four code bytes, which are not reported.
		f->pc += 5;
		u64 arg;
		TRY_AML(eval_int(f, &arg));
		printk(KERN_ERR "ACPI: Fatal opcode executed\n");
		// The error ends the method; the system keeps running.
		return AE_ERROR;
	}
	case 0x33: /* Timer: 100 ns units */
		return give_int(out, acpi_os_get_timer());
	case 0x80: { /* OperationRegion */
		TRY_AML(declare(f, ACPI_TYPE_REGION, &node));
		if (f->pc >= f->end)
			return AE_AML_BAD_OPCODE;
		u8 space = *f->pc++;
		u64 base, len;
		// Base and length are evaluated once, at the declaration, and before the node test, so
		// that an ignored duplicate still consumes them.
		TRY_AML(eval_int(f, &base));
		TRY_AML(eval_int(f, &len));
		if (!node)
			return AE_OK;
		aml_object *r = aml_alloc(ACPI_TYPE_REGION);
		if (!r)
			return AE_NO_MEMORY;
		r->region.space = space;
		r->region.base = base;
		r->region.len = len;
		r->region.node = node;
		node->object = r;
		// Runs last because it reads the finished object. It may mark the region as refused and
		// still return AE_OK.
		return region_declare(f, node);
	}
	case 0x81: /* Field */
	case 0x86: /* IndexField */
	case 0x87: { /* BankField */
		const u8 *end;
		TRY_AML(pkg_end(f, &end));
		const u8 *saved_end = f->end;
		f->end = end;
		aml_node *a = nullptr, *b = nullptr;
		u64 bank_value = 0;
		acpi_status st = super_node(f, &a);
		// The two names differ by form: IndexField gives the index and then the data register,
		// while BankField gives the region and then the bank register.
		if (ACPI_SUCCESS(st) && op != 0x81)
			st = super_node(f, &b);
		if (ACPI_SUCCESS(st) && op == 0x87)
			st = eval_int(f, &bank_value);
		if (ACPI_SUCCESS(st) && f->pc >= end)
			st = AE_AML_BAD_OPCODE;
		if (ACPI_SUCCESS(st)) {
			u8 flags = *f->pc++;
			if (op == 0x81)
				st = parse_field_list(f, end, 0, flags, a, nullptr, nullptr, 0);
			else if (op == 0x86)
				st = parse_field_list(f, end, 1, flags, nullptr, a, b, 0);
			else
				st = parse_field_list(f, end, 2, flags, a, b, nullptr, bank_value);
		}
		f->end = saved_end;
		// Set on failure too, so pc is not left inside the field list.
		f->pc = end;
		return st;
	}
	case 0x82: /* Device */
		return op_scope_like(f, ACPI_TYPE_DEVICE, 0);
	case 0x83: /* Processor */
		return op_scope_like(f, ACPI_TYPE_PROCESSOR, 6);
	case 0x84: /* PowerResource */
		return op_scope_like(f, ACPI_TYPE_POWER, 3);
	case 0x85: /* ThermalZone */
		return op_scope_like(f, ACPI_TYPE_THERMAL, 0);
	case 0x88: { /* DataRegion: a region over a table, not offered */
		TRY_AML(declare(f, ACPI_TYPE_REGION, &node));
		// The three operands are evaluated only to get past them.
		for (int i = 0; i < 3; i++) {
			aml_object *x = nullptr;
			TRY_AML(eval_arg(f, &x));
			aml_put(x);
		}
		if (node) {
			aml_object *r = aml_alloc(ACPI_TYPE_REGION);
			if (!r)
				return AE_NO_MEMORY;
			r->region.space = 0xFF;
			// Fields over it can still be declared, as its type is a region, but region_rw answers
			// each access with AE_AML_ILLEGAL_ADDRESS.
			r->region.refused = true;
			r->region.node = node;
			node->object = r;
		}
		return AE_OK;
	}
	default:
		// Reported with its prefix, so an extended opcode 0x40 shows as 0x5b40.
		return bad_opcode(f, 0x5B00u | op);
	}
}

static acpi_status op_to_conversion(frame *f, u8 op, aml_object **out) __interpreter_held
{
	aml_object *src = nullptr, *r = nullptr;
	TRY_AML(eval_arg(f, &src));
	acpi_status st = AE_OK;
	switch (op) {
	case 0x96: /* ToBuffer */
		st = to_buffer(src, &r);
		break;
	case 0x99: { /* ToInteger */
		u64 v;
		st = to_integer(src, &v);
		if (ACPI_SUCCESS(st))
			r = aml_integer(v);
		break;
	}
	case 0x98: /* ToHexString */
		st = to_string(src, &r);
		break;
	case 0x97: { /* ToDecimalString */
		u64 v;
		// A string is already the result. It gets a second reference because src is put below; v
		// is left unset in that case, and the test of r keeps it from being used.
		st = src->type == ACPI_TYPE_STRING ? (aml_get(src), r = src, AE_OK) : to_integer(src, &v);
		if (ACPI_SUCCESS(st) && !r) {
			// The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
			char tmp[24];
			snprintf(tmp, sizeof(tmp), "%llu", (unsigned long long)v);
			r = aml_string(tmp, (u32)strlen(tmp));
		}
		break;
	}
	case 0x9C: { /* ToString(buffer, length) */
		u64 len;
		st = src->type == ACPI_TYPE_BUFFER ? eval_int(f, &len) : AE_AML_OPERAND_TYPE;
		if (ACPI_SUCCESS(st)) {
			u32 n = 0;
			// Stops at the first zero byte, the given length or the buffer's end, whichever comes
			// first: the bytes 41 42 00 43 with length 10 give "AB".
			while (n < src->buffer.len && n < len && src->buffer.ptr[n])
				n++;
			r = aml_string((const char *)src->buffer.ptr, n);
		}
		break;
	}
	}
	aml_put(src);
	if (ACPI_FAILURE(st))
		return st;
	// r is null here only if an allocation failed, which result_to_target reports.
	return result_to_target(f, r, out);
}

acpi_status eval(frame *f, aml_object **out)
{
	*out = nullptr;
	if (f->pc >= f->end)
		return AE_AML_NO_OPERAND;
	u8 op = *f->pc;
	// A name has no opcode in front of it. Its first byte belongs to the name, so pc must not move
	// before parse_name.
	if (name_start(op))
		return eval_name(f, out);
	f->pc++;
	switch (op) {
	case 0x00: return give_int(out, 0);
	case 0x01: return give_int(out, 1);
	case 0xFF: return give_int(out, ~0ull);
	case 0x0A:
	case 0x0B:
	case 0x0C:
	case 0x0E: {
		// The opcode fixes the constant's size: 1, 2, 4 or 8 bytes.
		u32 n = op == 0x0A ? 1 : op == 0x0B ? 2 : op == 0x0C ? 4 : 8;
		if (!more_bytes(f, n))
			return AE_AML_BAD_OPCODE;
		u64 v = 0;
		// Stored lowest byte first: 34 12 reads as 0x1234.
		for (u32 i = 0; i < n; i++)
			v |= (u64)f->pc[i] << (8 * i);
		f->pc += n;
		return give_int(out, v);
	}
	case 0x0D: { /* String */
		const u8 *s = f->pc;
		while (f->pc < f->end && *f->pc)
			f->pc++;
		// The terminating zero has to lie within the bounds; a string cut off by the end is
		// malformed.
		if (f->pc >= f->end)
			return AE_AML_BAD_OPCODE;
		u32 len = (u32)(f->pc - s);
		f->pc++;
		return give(out, aml_string((const char *)s, len));
	}
	case 0x11: return parse_buffer(f, out);
	case 0x12: return parse_package(f, false, out);
	case 0x13: return parse_package(f, true, out);
	case 0x06: { /* Alias */
		aml_node *src;
		TRY_AML(super_node(f, &src));
		aml_node *node;
		TRY_AML(declare(f, src->type, &node));
		if (node) {
			// Both names share one object with a count for each, so neither frees it while the
			// other remains.
			aml_get(src->object);
			node->object = src->object;
		}
		return AE_OK;
	}
	case 0x08: { /* Name */
		aml_node *node;
		// Declared without a type, since the type is known only once the value has been evaluated.
		TRY_AML(declare(f, ACPI_TYPE_ANY, &node));
		aml_object *v = nullptr;
		TRY_AML(eval_arg(f, &v));
		// The value was evaluated first so that pc is past it even for an ignored duplicate.
		if (!node) {
			aml_put(v);
			return AE_OK;
		}
		node->object = v;
		node->type = v->type <= ACPI_TYPE_PACKAGE ? v->type : ACPI_TYPE_ANY;
		return AE_OK;
	}
	case 0x10: return op_scope_like(f, ACPI_TYPE_ANY, 0);
	case 0x14: { /* Method */
		const u8 *end;
		TRY_AML(pkg_end(f, &end));
		const u8 *saved_end = f->end;
		// Covers the parsing of the name only; the body is recorded and not run here.
		f->end = end;
		aml_node *node = nullptr;
		acpi_status st = declare(f, ACPI_TYPE_METHOD, &node);
		f->end = saved_end;
		if (ACPI_FAILURE(st))
			return st;
		if (f->pc >= end)
			return AE_AML_BAD_OPCODE;
		u8 flags = *f->pc++;
		if (node) {
			aml_object *m = aml_alloc(ACPI_TYPE_METHOD);
			if (!m)
				return AE_NO_MEMORY;
			// Points into the table's bytes without copying them, so the table has to stay in
			// memory as long as the method can be called.
			m->method.code = f->pc;
			m->method.len = (u32)(end - f->pc);
			m->method.flags = flags;
			node->object = m;
		}
		f->pc = end;
		return AE_OK;
	}
	case 0x15: { /* External */
		// External declares nothing at run time; its name, type and argument count are stepped
		// over.
		aml_name n;
		TRY_AML(parse_name(f, &n));
		if (!more_bytes(f, 2))
			return AE_AML_BAD_OPCODE;
		f->pc += 2;
		return AE_OK;
	}
	case 0x5B: return op_ext(f, out);
	case 0x60: case 0x61: case 0x62: case 0x63:
	case 0x64: case 0x65: case 0x66: case 0x67: {
		aml_object *l = f->locals[op - 0x60];
		if (!l) {
			aml_print_error(f, "Uninitialized local variable", AE_AML_UNINITIALIZED_LOCAL);
			return AE_AML_UNINITIALIZED_LOCAL;
		}
		// The caller puts what it receives, so the local's own reference must be kept apart from
		// it.
		aml_get(l);
		*out = l;
		return AE_OK;
	}
	case 0x68: case 0x69: case 0x6A: case 0x6B:
	case 0x6C: case 0x6D: case 0x6E: {
		aml_object *a = f->args[op - 0x68];
		if (!a) {
			aml_print_error(f, "Uninitialized argument", AE_AML_UNINITIALIZED_ARG);
			return AE_AML_UNINITIALIZED_ARG;
		}
		// A reference passed in stands for what it points at.
		if (a->type == AML_TYPE_REFERENCE && a->ref.kind == AML_REF_NODE &&
		    a->ref.node->type != ACPI_TYPE_METHOD && a->ref.node->type <= ACPI_TYPE_PACKAGE)
			return deref_ref(f, a, out);
		aml_get(a);
		*out = a;
		return AE_OK;
	}
	case 0x70: { /* Store */
		aml_object *v = nullptr;
		TRY_AML(eval_arg(f, &v));
		// A reference to a package element or a buffer byte is read through first, so the value is
		// stored and not the reference. References to named objects are stored as they are, and
		// CopyObject below skips this step.
		if (v->type == AML_TYPE_REFERENCE && v->ref.kind != AML_REF_NODE) {
			aml_object *d = nullptr;
			acpi_status st = deref_ref(f, v, &d);
			aml_put(v);
			if (ACPI_FAILURE(st))
				return st;
			v = d;
		}
		return result_to_target(f, v, out);
	}
	case 0x9D: { /* CopyObject */
		aml_object *v = nullptr;
		TRY_AML(eval_arg(f, &v));
		return result_to_target(f, v, out);
	}
	case 0x71: { /* RefOf */
		aml_object *r = nullptr;
		// A name is turned into a reference without being evaluated, so a method named here is not
		// called. Any other operand is evaluated and handed on.
		if (f->pc < f->end && name_start(*f->pc)) {
			aml_node *node;
			TRY_AML(super_node(f, &node));
			r = aml_alloc(AML_TYPE_REFERENCE);
			if (!r)
				return AE_NO_MEMORY;
			r->ref.kind = AML_REF_NODE;
			r->ref.node = node;
			*out = r;
			return AE_OK;
		}
		return eval_arg(f, out);
	}
	case 0x83: { /* DerefOf */
		aml_object *r = nullptr;
		TRY_AML(eval_arg(f, &r));
		acpi_status st;
		if (r->type == AML_TYPE_REFERENCE) {
			st = deref_ref(f, r, out);
		} else if (r->type == ACPI_TYPE_STRING) {
			aml_node *node = aml_node_lookup(f->scope, r->string.ptr);
			st = node ? deref_node(f, node, out) : AE_NOT_FOUND;
		} else {
			st = AE_AML_OPERAND_TYPE;
		}
		aml_put(r);
		return st;
	}
	case 0x72: case 0x74: case 0x77: case 0x79: case 0x7A: case 0x7B:
	case 0x7C: case 0x7D: case 0x7E: case 0x7F: case 0x85:
		return op_binary(f, op, out);
	case 0x73: return op_concat(f, out);
	case 0x84: return op_concat_res(f, out);
	case 0x75: /* Increment */
	case 0x76: { /* Decrement */
		target t;
		// The target is parsed once and used for both the read and the write, so side effects in
		// its operand happen once.
		TRY_AML(parse_target(f, &t));
		aml_object *v = nullptr;
		u64 x = 0;
		acpi_status st = target_value(f, &t, &v);
		if (ACPI_SUCCESS(st))
			st = to_integer(v, &x);
		aml_put(v);
		aml_object *r = nullptr;
		if (ACPI_SUCCESS(st)) {
			// Wraps at the integer width: decrementing 0 gives 0xFFFFFFFF with 32-bit integers.
			r = aml_integer((op == 0x75 ? x + 1 : x - 1) & aml_int_mask());
			st = r ? store(f, r, &t) : AE_NO_MEMORY;
		}
		target_done(&t);
		if (ACPI_FAILURE(st)) {
			aml_put(r);
			return st;
		}
		*out = r;
		return AE_OK;
	}
	case 0x78: { /* Divide */
		u64 a, b;
		TRY_AML(eval_int(f, &a));
		TRY_AML(eval_int(f, &b));
		if (!b) {
			aml_print_error(f, "Divide by zero", AE_AML_DIVIDE_BY_ZERO);
			return AE_AML_DIVIDE_BY_ZERO;
		}
		aml_object *rem = nullptr;
		// The remainder's target comes first in the stream, so it has to be stored first. 17
		// divided by 5 stores 2 there, then 3 in the second target, and 3 is the term's value.
		TRY_AML(result_to_target(f, aml_integer(a % b), &rem));
		aml_put(rem);
		return result_to_target(f, aml_integer(a / b), out);
	}
	case 0x80: { /* Not */
		u64 a;
		TRY_AML(eval_int(f, &a));
		return result_to_target(f, aml_integer(~a & aml_int_mask()), out);
	}
	case 0x81: /* FindSetLeftBit */
	case 0x82: { /* FindSetRightBit */
		u64 a;
		TRY_AML(eval_int(f, &a));
		u64 r = 0;
		// Positions count from 1, and 0 means no bit is set. 0x14 gives 5 from the left and 3 from
		// the right. The test is needed because both builtins are undefined for 0.
		if (a)
			r = op == 0x81 ? 64 - (u64)__builtin_clzll(a) : (u64)__builtin_ctzll(a) + 1;
		return result_to_target(f, aml_integer(r), out);
	}
	case 0x86: { /* Notify */
		aml_node *node;
		TRY_AML(super_node(f, &node));
		u64 v;
		TRY_AML(eval_int(f, &v));
		aml_dispatch_notify(node, (u32)v);
		return AE_OK;
	}
	case 0x87: { /* SizeOf */
		aml_object *v = nullptr;
		TRY_AML(eval_arg(f, &v));
		// Measures what the reference points at, not the reference.
		if (v->type == AML_TYPE_REFERENCE) {
			aml_object *d = nullptr;
			acpi_status st = deref_ref(f, v, &d);
			aml_put(v);
			TRY_AML(st);
			v = d;
		}
		// Taken before v is put, which may free it.
		u32 n = obj_len(v);
		bool ok = v->type == ACPI_TYPE_STRING || v->type == ACPI_TYPE_BUFFER || v->type == ACPI_TYPE_PACKAGE;
		aml_put(v);
		if (!ok)
			return AE_AML_OPERAND_TYPE;
		return give_int(out, n);
	}
	case 0x88: return op_index(f, out);
	case 0x89: return op_match(f, out);
	case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8F:
		return op_create_field(f, op, out);
	case 0x8E: { /* ObjectType */
		u32 type;
		if (f->pc < f->end && name_start(*f->pc)) {
			aml_node *node;
			TRY_AML(super_node(f, &node));
			type = object_type_of(node);
		} else {
			aml_object *v = nullptr;
			TRY_AML(eval_arg(f, &v));
			// A reference to a node reports the type of the node, and other references report
			// their own.
			type = v->type == AML_TYPE_REFERENCE && v->ref.kind == AML_REF_NODE ? v->ref.node->type : v->type;
			aml_put(v);
		}
		return give_int(out, type);
	}
	case 0x90: case 0x91: case 0x93: case 0x94: case 0x95:
		return op_logical(f, op, false, out);
	case 0x92: { /* LNot, or LNotEqual / LLessEqual / LGreaterEqual */
		// An LNot directly in front of a comparison is folded into it, which is how the not-equal,
		// less-or-equal and greater-or-equal forms are encoded.
		if (f->pc < f->end && (*f->pc == 0x93 || *f->pc == 0x94 || *f->pc == 0x95)) {
			u8 inner = *f->pc++;
			return op_logical(f, inner, true, out);
		}
		u64 a;
		TRY_AML(eval_int(f, &a));
		return give_int(out, a ? 0 : ~0ull);
	}
	case 0x96: case 0x97: case 0x98: case 0x99: case 0x9C:
		return op_to_conversion(f, op, out);
	case 0x9E: return op_mid(f, out);
	case 0x9F: /* Continue */
		f->flow = FLOW_CONTINUE;
		return AE_OK;
	case 0xA0: return op_if(f);
	// op_if consumes the Else that belongs to it, so one met here is skipped without being run.
	case 0xA1: { /* an Else without its If */
		const u8 *end;
		TRY_AML(pkg_end(f, &end));
		f->pc = end;
		return AE_OK;
	}
	case 0xA2: return op_while(f);
	case 0xA3: /* Noop */
		return AE_OK;
	case 0xA4: { /* Return */
		aml_object *v = nullptr;
		TRY_AML(eval_arg(f, &v));
		// Replaced by the value it points at, so the caller receives the data and not a reference
		// into a package or buffer.
		if (v->type == AML_TYPE_REFERENCE && v->ref.kind != AML_REF_NODE) {
			aml_object *d = nullptr;
			acpi_status st = deref_ref(f, v, &d);
			aml_put(v);
			TRY_AML(st);
			v = d;
		}
		// Any value left from before is dropped, so the frame owns just one result.
		aml_put(f->ret);
		f->ret = v;
		f->flow = FLOW_RETURN;
		return AE_OK;
	}
	case 0xA5: /* Break */
		f->flow = FLOW_BREAK;
		return AE_OK;
	case 0xCC: /* BreakPoint */
		return AE_OK;
	default:
		// Puts pc back on the byte that was not understood, so the error is reported at the opcode
		// and not after it.
		f->pc--;
		return bad_opcode(f, op);
	}
}
