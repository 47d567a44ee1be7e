// The interpreter's interface over its namespace: handles, walks, object
// data, evaluation into caller buffers, notify handlers, _PRT and the
// sleep-state packages.
#include "acpi/acpixf.h"
#include "drivers/acpi/aml/aml.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// A handle is the node's own address, except that the root travels as ACPI_ROOT_OBJECT, which must
// never be dereferenced. Null passes through as null, so callers that accept a null handle have to
// test for it first.
static aml_node *node_of(acpi_handle h)
{
	if (h == ACPI_ROOT_OBJECT)
		return &aml_root;
	return (aml_node *)h;
}

// The inverse of node_of. Every handle given out goes through here, so that the root compares
// equal to ACPI_ROOT_OBJECT in the functions that treat it specially.
static acpi_handle handle_of(aml_node *n) { return n == &aml_root ? ACPI_ROOT_OBJECT : (acpi_handle)n; }

// ---- results in caller buffers ----

static unsigned long object_size(aml_object *o)
{
	// Each object costs one acpi_object plus its variable data, nested elements included. A
	// package holding 1 and a package of 2 and 3 needs five: the outer object, its two elements
	// and the two inner elements. The sum has to match what object_fill takes from the heap,
	// because object_fill checks no bounds.
	unsigned long n = sizeof(acpi_object);
	// A null package slot still counts as one header, since object_fill writes an ACPI_TYPE_ANY
	// entry for it.
	switch (o ? o->type : 0) {
	case ACPI_TYPE_STRING: return n + o->string.len + 1;
	case ACPI_TYPE_BUFFER: return n + o->buffer.len;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < o->package.count; i++)
			n += object_size(o->package.elems[i]);
		return n;
	default: return n;
	}
}

// Fills *dst; variable data goes at *heap.
static void object_fill(aml_object *o, acpi_object *dst, u8 **heap)
{
	memset(dst, 0, sizeof(*dst));
	if (!o) {
		dst->type = ACPI_TYPE_ANY;
		return;
	}
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		dst->integer.type = ACPI_TYPE_INTEGER;
		dst->integer.value = o->integer;
		break;
	case ACPI_TYPE_STRING:
		dst->string.type = ACPI_TYPE_STRING;
		dst->string.length = o->string.len;
		dst->string.pointer = (char *)*heap;
		// The terminator is copied and paid for in object_size, but the reported length leaves it
		// out: "ABCD" has length 4 and takes 5 bytes.
		memcpy(*heap, o->string.ptr, o->string.len + 1);
		*heap += o->string.len + 1;
		break;
	case ACPI_TYPE_BUFFER:
		dst->buffer.type = ACPI_TYPE_BUFFER;
		dst->buffer.length = o->buffer.len;
		dst->buffer.pointer = *heap;
		memcpy(*heap, o->buffer.ptr, o->buffer.len);
		*heap += o->buffer.len;
		break;
	case ACPI_TYPE_PACKAGE: {
		dst->package.type = ACPI_TYPE_PACKAGE;
		dst->package.count = o->package.count;
		auto *elems = (acpi_object *)*heap;
		dst->package.elements = elems;
		*heap += sizeof(acpi_object) * o->package.count;
		for (u32 i = 0; i < o->package.count; i++)
			object_fill(o->package.elems[i], &elems[i], heap);
		break;
	}
	case AML_TYPE_NAMEREF: {
		// The name is resolved when the result is copied, not when the package was built. One that
		// leads nowhere yields a null handle and actual type 0 instead of failing the whole copy.
		aml_node *n = aml_node_lookup(o->nameref.scope, o->nameref.path);
		dst->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
		dst->reference.actual_type = n ? n->type : 0;
		dst->reference.handle = n ? handle_of(n) : nullptr;
		break;
	}
	case AML_TYPE_REFERENCE:
		dst->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
		// References to a package element or a buffer byte have no node to hand out. They keep the
		// zeroed actual type and handle from the memset above.
		if (o->ref.kind == AML_REF_NODE) {
			dst->reference.actual_type = o->ref.node->type;
			dst->reference.handle = handle_of(o->ref.node);
		}
		break;
	case ACPI_TYPE_PROCESSOR:
		dst->processor.type = ACPI_TYPE_PROCESSOR;
		dst->processor.proc_id = o->processor.id;
		dst->processor.pblk_address = o->processor.pblk;
		dst->processor.pblk_length = o->processor.pblk_len;
		break;
	case ACPI_TYPE_POWER:
		dst->power_resource.type = ACPI_TYPE_POWER;
		dst->power_resource.system_level = o->power.level;
		dst->power_resource.resource_order = o->power.order;
		break;
	default:
		dst->type = o->type;
		break;
	}
}

// Package elements are laid out breadth first, which object_fill does
// by taking each package's element array before its elements' data.
static acpi_status copy_out(aml_object *o, acpi_buffer *buf)
{
	// The size is settled before anything is written, so a short buffer is left untouched and its
	// length tells the caller what to bring next time. With ACPI_ALLOCATE_BUFFER the caller owns
	// the new block. Strings, buffers and elements all lie inside it, so a single kfree releases
	// the result.
	unsigned long need = object_size(o);
	if (buf->length == ACPI_ALLOCATE_BUFFER) {
		buf->pointer = kzalloc(need, GFP_KERNEL);
		if (!buf->pointer)
			return AE_NO_MEMORY;
	} else if (buf->length < need || !buf->pointer) {
		buf->length = need;
		return AE_BUFFER_OVERFLOW;
	}
	buf->length = need;
	auto *dst = (acpi_object *)buf->pointer;
	u8 *heap = (u8 *)(dst + 1);
	object_fill(o, dst, &heap);
	return AE_OK;
}

// Builds the interpreter's counterpart of a caller's argument, recursing through packages; the
// caller must drop the result with aml_put. Null stands for both a failed allocation and a type
// that cannot be passed in, and one such element makes the whole package fail.
static aml_object *object_in(const acpi_object *a)
{
	switch (a->type) {
	case ACPI_TYPE_INTEGER: return aml_integer(a->integer.value);
	case ACPI_TYPE_STRING: return aml_string(a->string.pointer, a->string.length);
	case ACPI_TYPE_BUFFER: return aml_buffer(a->buffer.pointer, a->buffer.length);
	case ACPI_TYPE_PACKAGE: {
		aml_object *p = aml_package(a->package.count);
		if (!p)
			return nullptr;
		for (u32 i = 0; i < a->package.count; i++)
			if (!(p->package.elems[i] = object_in(&a->package.elements[i]))) {
				aml_put(p);
				return nullptr;
			}
		return p;
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		aml_object *r = aml_alloc(AML_TYPE_REFERENCE);
		if (r) {
			r->ref.kind = AML_REF_NODE;
			r->ref.node = node_of(a->reference.handle);
		}
		return r;
	}
	default: return nullptr;
	}
}

extern "C" {
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret)
{
	if (!ret || !pathname)
		return AE_BAD_PARAMETER;
	aml_node *scope = parent ? node_of(parent) : &aml_root;
	// Without a parent there is nothing for a relative name to start from, so only an absolute
	// path is accepted.
	if (!parent && pathname[0] != '\\')
		return AE_BAD_PARAMETER;
	if (!strcmp(pathname, "\\")) {
		*ret = ACPI_ROOT_OBJECT;
		return AE_OK;
	}
	// A relative path names a child of the parent, without the upward search.
	aml_node *n;
	if (pathname[0] != '\\' && pathname[0] != '^' && !strchr(pathname, '.') && strlen(pathname) <= 4) {
		// Segments are stored as exactly four characters, so a shorter name is padded with
		// underscores: "_S5" is looked up as "_S5_". The length test above keeps the copy within
		// the four bytes.
		char seg[5] = "____";
		memcpy(seg, pathname, strlen(pathname));
		u32 name;
		memcpy(&name, seg, 4);
		n = aml_node_child(scope, name);
	} else {
		n = aml_node_lookup(scope, pathname);
	}
	if (!n)
		return AE_NOT_FOUND;
	*ret = handle_of(n);
	return AE_OK;
}

acpi_status acpi_get_parent(acpi_handle object, acpi_handle *parent)
{
	if (!object || !parent)
		return AE_BAD_PARAMETER;
	aml_node *n = node_of(object);
	if (!n->parent)
		return AE_NULL_ENTRY;
	*parent = handle_of(n->parent);
	return AE_OK;
}

acpi_status acpi_get_type(acpi_handle object, u32 *type)
{
	if (!object || !type)
		return AE_BAD_PARAMETER;
	*type = node_of(object)->type;
	return AE_OK;
}

// Iterates over siblings: pass a null child for the first match, then the handle last returned.
// Once child is given, parent is not consulted. Type 0 matches every node, and next may be null
// when only the existence of a match matters.
acpi_status acpi_get_next_object(u32 type, acpi_handle parent, acpi_handle child, acpi_handle *next)
{
	aml_node *n = child ? node_of(child)->peer : (parent ? node_of(parent) : &aml_root)->child;
	for (; n; n = n->peer)
		if (!type || n->type == type) {
			if (next)
				*next = handle_of(n);
			return AE_OK;
		}
	return AE_NOT_FOUND;
}

acpi_status acpi_get_name(acpi_handle object, u32 name_type, acpi_buffer *ret)
{
	if (!object || !ret || name_type > ACPI_SINGLE_NAME)
		return AE_BAD_PARAMETER;
	char path[256];
	aml_node *n = node_of(object);
	if (name_type == ACPI_SINGLE_NAME) {
		// The name is a little-endian u32, so its bytes in memory are already the four characters
		// in reading order; only the terminator has to be added.
		memcpy(path, &n->name, 4);
		path[4] = 0;
	} else {
		aml_node_path(n, path, sizeof(path));
	}
	unsigned long need = strlen(path) + 1;
	if (ret->length == ACPI_ALLOCATE_BUFFER) {
		ret->pointer = kmalloc(need, GFP_KERNEL);
		if (!ret->pointer)
			return AE_NO_MEMORY;
	} else if (ret->length < need) {
		ret->length = need;
		return AE_BUFFER_OVERFLOW;
	}
	memcpy(ret->pointer, path, need);
	ret->length = need;
	return AE_OK;
}

// Depth first, in declaration order. A callback's AE_CTRL_DEPTH skips the
// object's children, AE_CTRL_TERMINATE or another status ends the walk.
static acpi_status walk(aml_node *start, u32 type, u32 depth, u32 max_depth, acpi_walk_callback cb, void *ctx,
			void **ret)
{
	// The start node itself is not reported. The peer link is read after the callback and the
	// descent, so a callback must not free the node it was given.
	for (aml_node *n = start->child; n; n = n->peer) {
		acpi_status st = AE_OK;
		if (!type || n->type == type) {
			st = cb(handle_of(n), depth, ctx, ret);
			if (st == AE_CTRL_TERMINATE)
				return AE_CTRL_TERMINATE;
			if (st != AE_OK && st != AE_CTRL_DEPTH)
				return st;
		}
		// Nodes of another type are not reported but are still entered, because matching objects
		// may lie below them. For those st is still AE_OK from the top of the loop.
		if (st != AE_CTRL_DEPTH && depth < max_depth) {
			acpi_status sub = walk(n, type, depth + 1, max_depth, cb, ctx, ret);
			if (sub != AE_OK)
				return sub;
		}
	}
	return AE_OK;
}

acpi_status acpi_walk_namespace(u32 type, acpi_handle start, u32 max_depth, acpi_walk_callback callback, void *context,
				void **ret)
{
	if (!callback || !max_depth)
		return AE_BAD_PARAMETER;
	// Depth counts from 1 for the direct children of start, so max_depth 1 visits just them and
	// never descends.
	acpi_status st = walk(start ? node_of(start) : &aml_root, type, 1, max_depth, callback, context, ret);
	// AE_CTRL_TERMINATE has to travel up through every level of the recursion to stop it, but for
	// the caller an early stop is a success.
	return st == AE_CTRL_TERMINATE ? AE_OK : st;
}

// An id as text: a string as it is, an integer as a compressed EISA id
// (three letters of five bits, four hex digits), or in decimal for _UID.
static bool id_text(const aml_object *v, bool uid, char *out, u32 size)
{
	if (v && v->type == ACPI_TYPE_STRING) {
		strncpy(out, v->string.ptr, size - 1);
		out[size - 1] = 0;
	} else if (v && v->type == ACPI_TYPE_INTEGER && uid) {
		snprintf(out, size, "%llu", (unsigned long long)v->integer);
	} else if (v && v->type == ACPI_TYPE_INTEGER) {
		// The id is stored with its bytes reversed. For example, 0x030AD041 becomes 0x41D00A03,
		// whose three five-bit groups are 16, 14 and 16, giving "PNP", and whose low half gives
		// "0A03".
		u32 id = __builtin_bswap32((u32)v->integer);
		static const char hex[] = "0123456789ABCDEF";
		char s[8] = {(char)('@' + ((id >> 26) & 0x1F)), (char)('@' + ((id >> 21) & 0x1F)),
			     (char)('@' + ((id >> 16) & 0x1F)), hex[(id >> 12) & 0xF], hex[(id >> 8) & 0xF],
			     hex[(id >> 4) & 0xF], hex[id & 0xF], 0};
		// strncpy adds no terminator when the text fills the space, hence the explicit zero in the
		// last byte. Longer text is cut to size - 1 characters.
		strncpy(out, s, size - 1);
		out[size - 1] = 0;
	} else {
		return false;
	}
	return true;
}

// A string-valued id method or name (_HID, _UID, _CID), integers as EISA ids.
static bool read_id(aml_node *dev, const char *name, char *out, u32 size)
{
	// The name must have its full four characters, as they are compared as one u32. Only a direct
	// child of the device counts, so an id declared further up is not picked up. On a false return
	// out has not been written.
	u32 seg;
	memcpy(&seg, name, 4);
	aml_node *n = aml_node_child(dev, seg);
	if (!n)
		return false;
	aml_object *v = nullptr;
	acpi_ex_enter_interpreter();
	acpi_status st = aml_evaluate(n, nullptr, 0, &v);
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(st) || !v)
		return false;
	// The _UID test picks the number format: an integer 1 reads "1" there, whereas a _HID integer
	// is unpacked as an EISA id.
	bool ok = id_text(v, !strcmp(name, "_UID"), out, size);
	aml_put(v);
	return ok;
}

acpi_status acpi_get_object_info(acpi_handle object, acpi_device_info **out)
{
	if (!object || !out)
		return AE_BAD_PARAMETER;
	// Zeroed memory means that no valid bit is set and no compatible id is counted until one has
	// been read. A missing or failing id does not fail the call, so users must test the valid
	// bits. On success the caller owns the block and frees it, as match_device does.
	auto *info = (acpi_device_info *)kzalloc(sizeof(acpi_device_info), GFP_KERNEL);
	if (!info)
		return AE_NO_MEMORY;
	aml_node *n = node_of(object);
	info->type = n->type;
	if (n->type == ACPI_TYPE_DEVICE || n->type == ACPI_TYPE_PROCESSOR) {
		if (read_id(n, "_HID", info->hardware_id, sizeof(info->hardware_id)))
			info->valid |= ACPI_VALID_HID;
		if (read_id(n, "_UID", info->unique_id, sizeof(info->unique_id)))
			info->valid |= ACPI_VALID_UID;
		// The constant is the name's characters 5F 43 49 44 read as a little-endian u32, the form
		// in which nodes store their names.
		if (aml_node *cid = aml_node_child(n, 0x4449435F /* _CID */)) {
			aml_object *v = nullptr;
			acpi_ex_enter_interpreter();
			acpi_status st = aml_evaluate(cid, nullptr, 0, &v);
			acpi_ex_exit_interpreter();
			// Entries that id_text cannot convert are passed over without using up one of the four
			// slots. A _CID that is no package is handed to read_id, which evaluates the object
			// once more.
			if (ACPI_SUCCESS(st) && v && v->type == ACPI_TYPE_PACKAGE) {
				// EisaId() integers and strings may mix in one list.
				for (u32 i = 0; i < v->package.count && info->compat_count < 4; i++)
					if (id_text(v->package.elems[i], false, info->compat_ids[info->compat_count], 16))
						info->compat_count++;
			} else if (read_id(n, "_CID", info->compat_ids[0], 16)) {
				info->compat_count = 1;
			}
			aml_put(v);
			if (info->compat_count)
				info->valid |= ACPI_VALID_CID;
		}
		u64 adr;
		if (aml_node *a = aml_node_child(n, 0x5244415F /* _ADR */)) {
			aml_object *v = nullptr;
			acpi_ex_enter_interpreter();
			acpi_status st = aml_evaluate(a, nullptr, 0, &v);
			acpi_ex_exit_interpreter();
			if (ACPI_SUCCESS(st) && v && v->type == ACPI_TYPE_INTEGER) {
				adr = v->integer;
				info->address = adr;
				info->valid |= ACPI_VALID_ADR;
			}
			aml_put(v);
		}
	}
	*out = info;
	return AE_OK;
}

struct get_devices_ctx {
	const char *hid;
	acpi_walk_callback cb;
	void *context;
};

// Sits between the walk and the caller's callback, whose status it returns unchanged, so the
// callback can still prune or end the walk. A device that fails to match returns AE_OK, which
// keeps the walk going into its children.
static acpi_status match_device(acpi_handle h, u32 depth, void *c, void **ret)
{
	auto *ctx = (get_devices_ctx *)c;
	// A null hid lets every device through without evaluating any of its ids.
	if (ctx->hid) {
		acpi_device_info *info = nullptr;
		if (ACPI_FAILURE(acpi_get_object_info(h, &info)))
			return AE_OK;
		// The hardware id takes precedence; compatible ids are compared only when it is absent or
		// different.
		bool hit = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id, ctx->hid);
		for (u32 i = 0; !hit && i < info->compat_count; i++)
			hit = !strcmp(info->compat_ids[i], ctx->hid);
		kfree(info);
		if (!hit)
			return AE_OK;
	}
	return ctx->cb(h, depth, ctx->context, ret);
}

acpi_status acpi_get_devices(const char *hid, acpi_walk_callback callback, void *context, void **ret)
{
	if (!callback)
		return AE_BAD_PARAMETER;
	get_devices_ctx ctx = {hid, callback, context};
	return acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, match_device, &ctx, ret);
}

acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data)
{
	if (!object || !handler || !data)
		return AE_BAD_PARAMETER;
	aml_node *n = node_of(object);
	// The handler's address is the key, so a node holds at most one entry per handler.
	// acpi_get_data and acpi_detach_data rely on this when they stop at the first match.
	for (aml_data *d = n->data; d; d = d->next)
		if (d->handler == handler)
			return AE_ALREADY_EXISTS;
	auto *d = (aml_data *)kzalloc(sizeof(aml_data), GFP_KERNEL);
	if (!d)
		return AE_NO_MEMORY;
	d->handler = handler;
	d->data = data;
	d->next = n->data;
	n->data = d;
	return AE_OK;
}

acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler)
{
	if (!object || !handler)
		return AE_BAD_PARAMETER;
	aml_node *n = node_of(object);
	for (aml_data **link = &n->data; *link; link = &(*link)->next)
		if ((*link)->handler == handler) {
			aml_data *d = *link;
			*link = d->next;
			kfree(d);
			// An unloaded node is kept while data is attached, so this may run only after the
			// entry is unlinked. Neither n nor link is used afterwards. The attached data itself
			// stays with the caller, and the handler is not called.
			aml_free_orphan(n);
			return AE_OK;
		}
	return AE_NOT_EXIST;
}

acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data)
{
	if (!object || !handler || !data)
		return AE_BAD_PARAMETER;
	for (aml_data *d = node_of(object)->data; d; d = d->next)
		if (d->handler == handler) {
			*data = d->data;
			return AE_OK;
		}
	return AE_NOT_FOUND;
}

acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname, acpi_object_list *args, acpi_buffer *ret)
{
	// Three ways to name the target: an absolute path, which needs no object; a path relative to
	// object; or object itself when pathname is null.
	aml_node *n;
	if (pathname && pathname[0] == '\\')
		n = aml_node_lookup(&aml_root, pathname);
	else if (!object)
		return AE_BAD_PARAMETER;
	else if (pathname) {
		acpi_handle h;
		if (ACPI_FAILURE(acpi_get_handle(object, pathname, &h)))
			return AE_NOT_FOUND;
		n = node_of(h);
	} else
		n = node_of(object);
	if (!n)
		return AE_NOT_FOUND;
	aml_object *argv[7] = {};
	u32 argc = args ? args->count : 0;
	if (argc > 7)
		return AE_BAD_PARAMETER;
	// Arguments are converted before the interpreter is entered. If one fails, those before it are
	// dropped again: a failure at index 2 releases 0 and 1.
	for (u32 i = 0; i < argc; i++)
		if (!(argv[i] = object_in(&args->pointer[i]))) {
			for (u32 k = 0; k < i; k++)
				aml_put(argv[k]);
			return AE_BAD_PARAMETER;
		}
	aml_object *r = nullptr;
	acpi_ex_enter_interpreter();
	acpi_status st = aml_evaluate(n, argv, argc, &r);
	acpi_ex_exit_interpreter();
	// The argument references taken above are released here whether or not the evaluation
	// succeeded.
	for (u32 i = 0; i < argc; i++)
		aml_put(argv[i]);
	// The result is copied only if the caller passed a buffer. A method that returns nothing then
	// gives AE_AML_NO_RETURN_VALUE and length 0, while the same call with a null ret succeeds.
	if (ACPI_SUCCESS(st) && ret) {
		// A processor or power resource comes back as a reference to its node. Its contents are
		// copied instead, so that the caller gets the block address or system level and not merely
		// a handle.
		if (r && r->type == AML_TYPE_REFERENCE && r->ref.kind == AML_REF_NODE && (r->ref.node->type == ACPI_TYPE_PROCESSOR || r->ref.node->type == ACPI_TYPE_POWER))
			st = copy_out(r->ref.node->object, ret);
		else if (r)
			st = copy_out(r, ret);
		else if (n->type == ACPI_TYPE_METHOD)
			st = AE_AML_NO_RETURN_VALUE, ret->length = 0;
	}
	aml_put(r);
	return st;
}

acpi_status acpi_install_notify_handler(acpi_handle device, u32 type, acpi_notify_handler handler, void *context)
{
	if (!device || !handler || !type || type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	auto *h = (aml_notify_handler *)kzalloc(sizeof(aml_notify_handler), GFP_KERNEL);
	if (!h)
		return AE_NO_MEMORY;
	*h = {nullptr, type, handler, context};
	if (device == ACPI_ROOT_OBJECT) {
		// Both slots are checked before either is set, so a refused request for both kinds leaves
		// the existing handler as it was.
		for (u32 k = 0; k < 2; k++)
			if ((type & (1u << k)) && aml_global_notify[k]) {
				kfree(h);
				return AE_ALREADY_EXISTS;
			}
		// Type 3 has both bits set and puts the same record in both slots, so one record may be
		// reachable twice.
		for (u32 k = 0; k < 2; k++)
			if (type & (1u << k))
				aml_global_notify[k] = h;
		return AE_OK;
	}
	aml_node *n = node_of(device);
	// Unlike the root, a device may have several handlers. New ones go to the front of its list.
	h->next = n->notify;
	n->notify = h;
	return AE_OK;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 type, acpi_notify_handler handler)
{
	if (!device || !handler)
		return AE_BAD_PARAMETER;
	if (device == ACPI_ROOT_OBJECT) {
		aml_notify_handler *h = nullptr;
		for (u32 k = 0; k < 2; k++)
			if ((type & (1u << k)) && aml_global_notify[k] && aml_global_notify[k]->fn == handler) {
				h = aml_global_notify[k];
				aml_global_notify[k] = nullptr;
			}
		if (h && !aml_global_notify[0] && !aml_global_notify[1])
			kfree(h);
		return h ? AE_OK : AE_NOT_EXIST;
	}
	for (aml_notify_handler **link = &node_of(device)->notify; *link; link = &(*link)->next)
		if ((*link)->fn == handler && ((*link)->kind & type)) {
			aml_notify_handler *h = *link;
			*link = h->next;
			kfree(h);
			return AE_OK;
		}
	return AE_NOT_EXIST;
}

// A name's first eight bytes, zero-padded, and whether it ends within
// them: most source names are one segment, told apart by this alone.
static u64 name_key(const char *s, bool *whole)
{
	// "LNKA" gives 0x414B4E4C with whole set, by the four-byte load alone; "ABC" goes through the
	// loop and gives 0x434241. When whole is set for two names, equal keys mean equal names.
	// Otherwise the key covers just the beginning and the full strings must be compared.
	u64 k = 0;
	unsigned i = 0;
	// A name segment's four bytes at once, in the loop's byte order on
	// this little-endian processor.
	if (s[0] && s[1] && s[2] && s[3]) {
		u32 w;
		memcpy(&w, s, 4);
		k = w;
		i = 4;
	}
	for (; i < 8 && s[i]; i++)
		k |= (u64)(u8)s[i] << (8 * i);
	*whole = !s[i];
	return k;
}

// _PRT: packages of (address, pin, source, source index).
acpi_status acpi_get_irq_routing_table(acpi_handle device, acpi_buffer *ret)
{
	if (!device || !ret)
		return AE_BAD_PARAMETER;
	aml_node *dev = node_of(device);
	aml_node *prt = aml_node_child(dev, 0x5452505F /* _PRT */);
	if (!prt)
		return AE_NOT_FOUND;
	aml_object *v = nullptr;
	acpi_ex_enter_interpreter();
	acpi_status st = aml_evaluate(prt, nullptr, 0, &v);
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(st))
		return st;
	if (!v || v->type != ACPI_TYPE_PACKAGE) {
		aml_put(v);
		return AE_AML_OPERAND_TYPE;
	}
	u32 count = v->package.count;
	// Sized for every element of the package plus a closing entry. Elements skipped below only
	// leave more cleared space at the end.
	unsigned long need = sizeof(acpi_pci_routing_table) * (count + 1);
	if (ret->length == ACPI_ALLOCATE_BUFFER) {
		// Each entry and the rest past the last are cleared below.
		ret->pointer = kmalloc(need, GFP_KERNEL);
		if (!ret->pointer) {
			aml_put(v);
			return AE_NO_MEMORY;
		}
	} else if (ret->length < need) {
		ret->length = need;
		aml_put(v);
		return AE_BUFFER_OVERFLOW;
	}
	ret->length = need;
	auto *t = (acpi_pci_routing_table *)ret->pointer;
	u32 out = 0;
	// A table names a few link devices over and over: each name is
	// resolved to its path once per call, not once per entry.
	struct resolved {
		aml_node *scope;
		const char *name;
		u64 key;
		bool whole;
		char source[sizeof(t->source)];
	} seen[8];
	u32 nseen = 0;
	for (u32 i = 0; i < count; i++) {
		aml_object *e = v->package.elems[i];
		// A malformed element is dropped rather than failing the table. out advances only for
		// accepted entries, so the result has no gaps.
		if (!e || e->type != ACPI_TYPE_PACKAGE || e->package.count < 4)
			continue;
		aml_object **f = e->package.elems;
		if (!f[0] || f[0]->type != ACPI_TYPE_INTEGER || !f[1] || f[1]->type != ACPI_TYPE_INTEGER || !f[3] ||
		    f[3]->type != ACPI_TYPE_INTEGER)
			continue;
		acpi_pci_routing_table &r = t[out];
		// Clearing the entry leaves source empty when the third element is neither a name nor a
		// node reference, and guarantees the terminator after the bounded strncpy below.
		memset(&r, 0, sizeof(r));
		r.length = sizeof(r);
		r.address = f[0]->integer;
		r.pin = (u32)f[1]->integer;
		r.source_index = (u32)f[3]->integer;
		if (f[2] && f[2]->type == AML_TYPE_NAMEREF) {
			aml_node *scope = f[2]->nameref.scope;
			const char *name = f[2]->nameref.path;
			bool whole;
			u64 key = name_key(name, &whole);
			u32 k = 0;
			// The scope is part of the match because the same relative name can resolve to
			// different nodes from different scopes. strcmp runs only for names longer than eight
			// bytes whose beginnings agree.
			while (k < nseen && !(seen[k].key == key && seen[k].whole == whole && seen[k].scope == scope &&
					      (whole || !strcmp(seen[k].name, name))))
				k++;
			if (k < nseen) {
				memcpy(r.source, seen[k].source, sizeof(r.source));
			} else {
				aml_node *link = aml_node_lookup(scope, name);
				if (link)
					aml_node_path(link, r.source, sizeof(r.source));
				else
					strncpy(r.source, name, sizeof(r.source) - 1);
				// Once all eight slots are taken, further names are still resolved, just not
				// remembered. The stored name pointers belong to v, so v must be kept until the
				// loop is done.
				if (nseen < ARRAY_SIZE(seen)) {
					seen[nseen] = {scope, name, key, whole, {}};
					memcpy(seen[nseen++].source, r.source, sizeof(r.source));
				}
			}
		} else if (f[2] && f[2]->type == AML_TYPE_REFERENCE && f[2]->ref.kind == AML_REF_NODE) {
			aml_node_path(f[2]->ref.node, r.source, sizeof(r.source));
		}
		out++;
	}
	// out never exceeds count, so at least one entry is cleared here. Its zero length marks the
	// end, as every real entry has its own size there.
	memset(&t[out], 0, sizeof(t[out]) * (count + 1 - out));
	aml_put(v);
	return AE_OK;
}

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b)
{
	if (sleep_state > 5 || !slp_typ_a || !slp_typ_b)
		return AE_BAD_PARAMETER;
	// State 5 gives "_S5_", already the full four characters of a segment.
	char name[5] = {'_', 'S', (char)('0' + sleep_state), '_', 0};
	aml_node *n = aml_node_lookup(&aml_root, name);
	if (!n)
		return AE_NOT_FOUND;
	aml_object *v = nullptr;
	acpi_ex_enter_interpreter();
	acpi_status st = aml_evaluate(n, nullptr, 0, &v);
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(st))
		return st;
	// Assumes a malformed result until a usable first element is found, so both outputs stay
	// untouched on every failure.
	st = AE_AML_OPERAND_TYPE;
	if (v && v->type == ACPI_TYPE_PACKAGE && v->package.count >= 1) {
		aml_object *a = v->package.elems[0], *b = v->package.count > 1 ? v->package.elems[1] : nullptr;
		// A second integer element wins. Without one, a first element of 0x0705 gives 5 for a and
		// 7 for b.
		if (a && a->type == ACPI_TYPE_INTEGER) {
			*slp_typ_a = (u8)a->integer;
			// Old tables pack both values into the first element.
			*slp_typ_b = b && b->type == ACPI_TYPE_INTEGER ? (u8)b->integer : (u8)(a->integer >> 8);
			st = AE_OK;
		}
	}
	aml_put(v);
	return st;
}

static const struct {
	acpi_status st;
	const char *name;
} exceptions[] = {
	{AE_OK, "AE_OK"}, {AE_ERROR, "AE_ERROR"}, {AE_NO_ACPI_TABLES, "AE_NO_ACPI_TABLES"},
	{AE_NO_MEMORY, "AE_NO_MEMORY"}, {AE_NOT_FOUND, "AE_NOT_FOUND"}, {AE_NOT_EXIST, "AE_NOT_EXIST"},
	{AE_ALREADY_EXISTS, "AE_ALREADY_EXISTS"}, {AE_TYPE, "AE_TYPE"}, {AE_NULL_OBJECT, "AE_NULL_OBJECT"},
	{AE_NULL_ENTRY, "AE_NULL_ENTRY"}, {AE_BUFFER_OVERFLOW, "AE_BUFFER_OVERFLOW"}, {AE_SUPPORT, "AE_SUPPORT"},
	{AE_TIME, "AE_TIME"}, {AE_NOT_ACQUIRED, "AE_NOT_ACQUIRED"}, {AE_BAD_PARAMETER, "AE_BAD_PARAMETER"},
	{AE_BAD_DATA, "AE_BAD_DATA"}, {AE_AML_BAD_OPCODE, "AE_AML_BAD_OPCODE"},
	{AE_AML_OPERAND_TYPE, "AE_AML_OPERAND_TYPE"}, {AE_AML_BUFFER_LIMIT, "AE_AML_BUFFER_LIMIT"},
	{AE_AML_PACKAGE_LIMIT, "AE_AML_PACKAGE_LIMIT"}, {AE_AML_REGION_LIMIT, "AE_AML_REGION_LIMIT"},
	{AE_AML_INFINITE_LOOP, "AE_AML_INFINITE_LOOP"}, {AE_AML_METHOD_LIMIT, "AE_AML_METHOD_LIMIT"},
	{AE_AML_MUTEX_ORDER, "AE_AML_MUTEX_ORDER"}, {AE_AML_NOT_OWNER, "AE_AML_NOT_OWNER"},
	{AE_AML_ILLEGAL_ADDRESS, "AE_AML_ILLEGAL_ADDRESS"}, {AE_STACK_OVERFLOW, "AE_STACK_OVERFLOW"},
};

const char *acpi_format_exception(acpi_status status)
{
	// The returned text is a constant string, for unknown codes too, so callers can print it
	// without a null check and must not free it.
	for (const auto &e : exceptions)
		if (e.st == status)
			return e.name;
	return "AE_UNKNOWN_STATUS";
}
}

// The interpreter's report of a failed status, with the caller's words.
extern "C" void acpi_exception(const char *, u32, acpi_status status, const char *fmt, ...)
{
	char msg[160];
	va_list ap;
	va_start(ap, fmt);
	// The caller's words are formatted first so that status and message go out in a single printk.
	// Text beyond 159 characters is cut off.
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	printk(KERN_ERR "ACPI Exception: %s, %s\n", acpi_format_exception(status), msg);
}
