// Interpreter objects with their reference counts, and the namespace tree
// they hang on.
#include "drivers/acpi/aml/aml.h"
#include "vorix/slab.h"
#include "vorix/string.h"

aml_node aml_root;

aml_object *aml_alloc(u8 type)
{
	auto *o = (aml_object *)kzalloc(sizeof(aml_object), GFP_KERNEL);
	if (!o)
		return nullptr;
	o->refs = 1;
	o->type = type;
	return o;
}

aml_object *aml_integer(u64 v)
{
	aml_object *o = aml_alloc(ACPI_TYPE_INTEGER);
	if (o)
		o->integer = v;
	return o;
}

aml_object *aml_string(const char *s, u32 len)
{
	aml_object *o = aml_alloc(ACPI_TYPE_STRING);
	if (!o)
		return nullptr;
	o->string.ptr = (char *)kzalloc(len + 1, GFP_KERNEL);
	if (!o->string.ptr) {
		kfree(o);
		return nullptr;
	}
	if (s)
		memcpy(o->string.ptr, s, len);
	o->string.len = len;
	return o;
}

aml_object *aml_buffer(const u8 *p, u32 len)
{
	aml_object *o = aml_alloc(ACPI_TYPE_BUFFER);
	if (!o)
		return nullptr;
	// One spare byte so that an empty buffer still has storage.
	o->buffer.ptr = (u8 *)kzalloc(len + 1, GFP_KERNEL);
	if (!o->buffer.ptr) {
		kfree(o);
		return nullptr;
	}
	if (p)
		memcpy(o->buffer.ptr, p, len);
	o->buffer.len = len;
	return o;
}

aml_object *aml_package(u32 count)
{
	aml_object *o = aml_alloc(ACPI_TYPE_PACKAGE);
	if (!o)
		return nullptr;
	o->package.elems = (aml_object **)kzalloc(sizeof(aml_object *) * (count + 1), GFP_KERNEL);
	if (!o->package.elems) {
		kfree(o);
		return nullptr;
	}
	o->package.count = count;
	return o;
}

void aml_get(aml_object *o)
{
	if (o)
		o->refs++;
}

void aml_put(aml_object *o)
{
	if (!o || --o->refs)
		return;
	switch (o->type) {
	case ACPI_TYPE_STRING:
		kfree(o->string.ptr);
		break;
	case ACPI_TYPE_BUFFER:
		kfree(o->buffer.ptr);
		break;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < o->package.count; i++)
			aml_put(o->package.elems[i]);
		kfree(o->package.elems);
		break;
	case ACPI_TYPE_BUFFER_FIELD:
		aml_put(o->bfield.buf);
		break;
	case AML_TYPE_REFERENCE:
		aml_put(o->ref.target);
		break;
	case AML_TYPE_NAMEREF:
		kfree(o->nameref.path);
		break;
	case ACPI_TYPE_REGION:
		// The hardware it declared is no longer firmware's: a method's
		// own region ends with the method, a table's with its unload.
		if (!o->region.refused && o->region.space <= ACPI_ADR_SPACE_SYSTEM_IO && o->region.len)
			(void)acpi_os_invalidate_address(o->region.space, o->region.base, o->region.len);
		break;
	default:
		break;
	}
	kfree(o);
}

aml_node *aml_node_child(aml_node *parent, u32 name)
{
	for (aml_node *n = parent->child; n; n = n->peer)
		if (n->name == name)
			return n;
	return nullptr;
}

static u32 seg_from(const char *s, u32 len)
{
	char seg[4] = {'_', '_', '_', '_'};
	for (u32 i = 0; i < len && i < 4; i++)
		seg[i] = s[i];
	u32 v;
	memcpy(&v, seg, 4);
	return v;
}

// A path in its printed form: "\_SB.PCI0", "^FOO", "_STA". A single
// segment without prefix is searched for up the scopes, as AML does.
aml_node *aml_node_lookup(aml_node *scope, const char *path)
{
	if (!path)
		return scope;
	if (!scope)
		scope = &aml_root;
	aml_node *n = scope;
	bool relative_single = true;
	if (*path == '\\') {
		n = &aml_root;
		path++;
		relative_single = false;
	}
	while (*path == '^') {
		if (!n->parent)
			return nullptr;
		n = n->parent;
		path++;
		relative_single = false;
	}
	if (!*path)
		return n;
	if (relative_single && !strchr(path, '.') && strlen(path) <= 4) {
		u32 name = seg_from(path, (u32)strlen(path));
		for (aml_node *s = n; s; s = s->parent)
			if (aml_node *c = aml_node_child(s, name))
				return c;
		return nullptr;
	}
	while (*path) {
		const char *dot = strchr(path, '.');
		u32 len = dot ? (u32)(dot - path) : (u32)strlen(path);
		if (len == 0 || len > 4)
			return nullptr;
		n = aml_node_child(n, seg_from(path, len));
		if (!n)
			return nullptr;
		path += len;
		if (*path == '.')
			path++;
	}
	return n;
}

void aml_node_path(aml_node *node, char *buf, u32 size)
{
	if (!size)
		return;
	aml_node *chain[64];
	u32 depth = 0;
	for (aml_node *n = node; n && n != &aml_root && depth < 64; n = n->parent)
		chain[depth++] = n;
	u32 pos = 0;
	auto put = [&](char c) {
		if (pos + 1 < size)
			buf[pos++] = c;
	};
	put('\\');
	while (depth--) {
		const char *seg = (const char *)&chain[depth]->name;
		for (int i = 0; i < 4; i++)
			put(seg[i]);
		if (depth)
			put('.');
	}
	buf[pos] = 0;
}

static void free_subtree(aml_node *n)
{
	while (aml_node *c = n->child) {
		n->child = c->peer;
		free_subtree(c);
		kfree(c);
	}
	aml_put(n->object);
	n->object = nullptr;
	while (aml_data *d = n->data) {
		n->data = d->next;
		kfree(d);
	}
	while (aml_notify_handler *h = n->notify) {
		n->notify = h->next;
		kfree(h);
	}
}

// A node a driver holds data on (a device record names it) outlives the
// unload: it leaves the namespace, its holders are told through their data
// handlers, and the last detach frees it.
static void drop_node(aml_node *n)
{
	while (aml_node *c = n->child) {
		n->child = c->peer;
		drop_node(c);
	}
	aml_put(n->object);
	n->object = nullptr;
	n->parent = nullptr;
	n->peer = nullptr;
	for (aml_data *d = n->data, *next; d; d = next) {
		next = d->next;
		d->handler(n, d->data);
	}
	if (n->data) {
		n->orphan = true;
		return;
	}
	free_subtree(n);
	kfree(n);
}

void aml_free_orphan(aml_node *n)
{
	if (n->orphan && !n->data) {
		free_subtree(n);
		kfree(n);
	}
}

void aml_delete_owner(u16 owner)
{
	if (!owner)
		return;
	// Depth first: a node of another table below one of this table's goes
	// with it, as it cannot stay without its parent.
	auto walk = [owner](auto &self, aml_node *parent) -> void {
		aml_node **link = &parent->child;
		while (aml_node *c = *link) {
			if (c->owner == owner) {
				*link = c->peer;
				drop_node(c);
				continue;
			}
			self(self, c);
			link = &c->peer;
		}
	};
	walk(walk, &aml_root);
}

void aml_namespace_init(void)
{
	memcpy(&aml_root.name, "\\___", 4);
	aml_root.type = ACPI_TYPE_ANY;
}

void aml_namespace_reset(void)
{
	free_subtree(&aml_root);
	memset(&aml_root, 0, sizeof(aml_root));
	aml_namespace_init();
}
