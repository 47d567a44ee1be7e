// Evaluation in the shapes the ACPI drivers want: one integer, a package
// of references, and a package flattened into one caller buffer.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_utils.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define PREFIX "ACPI: "

extern "C" acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname, acpi_object_list *args,
					     unsigned long long *data)
{
	if (!data)
		return AE_BAD_PARAMETER;
	union {
		acpi_object o;
		u8 room[sizeof(acpi_object) + 16];
	} out;
	acpi_buffer buf = {sizeof(out), &out};
	acpi_status st = acpi_evaluate_object(handle, pathname, args, &buf);
	// An integer always fits: a result too big for the buffer is some
	// other type, which is bad data, not a failed evaluation.
	if (st == AE_BUFFER_OVERFLOW)
		return AE_BAD_DATA;
	if (ACPI_FAILURE(st))
		return st;
	if (out.o.type != ACPI_TYPE_INTEGER)
		return AE_BAD_DATA;
	*data = out.o.integer.value;
	return AE_OK;
}

extern "C" acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname, acpi_object_list *args,
					       acpi_ref_list *list)
{
	if (!list)
		return AE_BAD_PARAMETER;
	list->count = 0;
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_evaluate_object(handle, pathname, args, &buf);
	// A method that returns nothing leaves the result empty.
	if (st == AE_AML_NO_RETURN_VALUE)
		st = AE_OK;
	if (ACPI_FAILURE(st))
		goto end;
	{
		auto *pkg = (acpi_object *)buf.pointer;
		if (!pkg) {
			printk(KERN_ERR PREFIX "No return object (len %X ptr %p)\n", (unsigned)buf.length, buf.pointer);
			st = AE_BAD_DATA;
			goto end;
		}
		if (pkg->type != ACPI_TYPE_PACKAGE) {
			printk(KERN_ERR PREFIX "Expecting a [Package], found type %X\n", pkg->type);
			st = AE_BAD_DATA;
			goto end;
		}
		if (!pkg->package.count) {
			printk(KERN_ERR PREFIX "[Package] has zero elements (%p)\n", pkg);
			st = AE_BAD_DATA;
			goto end;
		}
		if (pkg->package.count > ACPI_MAX_HANDLES) {
			st = AE_NO_MEMORY;
			goto end;
		}
		list->count = pkg->package.count;
		for (u32 i = 0; i < list->count; i++) {
			acpi_object *e = &pkg->package.elements[i];
			if (e->type != ACPI_TYPE_LOCAL_REFERENCE) {
				printk(KERN_ERR PREFIX "Expecting a [Reference] package element, found type %X\n", e->type);
				st = AE_BAD_DATA;
				break;
			}
			if (!e->reference.handle) {
				printk(KERN_WARNING PREFIX "Invalid reference in package %s\n", pathname ? pathname : "");
				st = AE_NULL_ENTRY;
				break;
			}
			list->handles[i] = e->reference.handle;
		}
	}
end:
	if (ACPI_FAILURE(st))
		list->count = 0;
	kfree(buf.pointer);
	return st;
}

// Head slots are 8 bytes each whatever the element; the tail holds the
// strings and buffers in element order.
extern "C" acpi_status acpi_extract_package(acpi_object *package, acpi_buffer *format, acpi_buffer *buffer)
{
	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
		printk(KERN_WARNING PREFIX "Invalid package argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!format || !format->pointer || format->length < 1) {
		printk(KERN_WARNING PREFIX "Invalid format argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!buffer) {
		printk(KERN_WARNING PREFIX "Invalid buffer argument\n");
		return AE_BAD_PARAMETER;
	}
	u32 count = (u32)format->length - 1;
	if (count > package->package.count) {
		printk(KERN_WARNING PREFIX "Format specifies more objects [%d] than exist in package [%d].\n", (int)count,
		       (int)package->package.count);
		return AE_BAD_DATA;
	}
	const char *fmt = (const char *)format->pointer;
	unsigned long head = 0, tail = 0;
	for (u32 i = 0; i < count; i++) {
		acpi_object *e = &package->package.elements[i];
		switch (e->type) {
		case ACPI_TYPE_INTEGER:
			if (fmt[i] == 'N') {
				head += 8;
			} else if (fmt[i] == 'S') {
				head += 8;
				tail += 8 + 1;
			} else {
				printk(KERN_WARNING PREFIX "Invalid package element [%d]: got number, expecing [%c]\n", (int)i,
				       fmt[i]);
				return AE_BAD_DATA;
			}
			break;
		case ACPI_TYPE_STRING:
		case ACPI_TYPE_BUFFER: {
			u32 len = e->type == ACPI_TYPE_STRING ? e->string.length : e->buffer.length;
			if (fmt[i] == 'S') {
				head += 8;
				tail += len + 1;
			} else if (fmt[i] == 'B') {
				head += 8;
				tail += len;
			} else {
				printk(KERN_WARNING PREFIX "Invalid package element [%d] got string/buffer, expecing [%c]\n",
				       (int)i, fmt[i]);
				return AE_BAD_DATA;
			}
			break;
		}
		default:
			return AE_SUPPORT;
		}
	}
	unsigned long need = head + tail;
	if (buffer->length < need) {
		buffer->length = need;
		return AE_BUFFER_OVERFLOW;
	}
	if (buffer->length != need || !buffer->pointer)
		return AE_BAD_PARAMETER;
	u8 *slot = (u8 *)buffer->pointer;
	u8 *data = slot + head;
	for (u32 i = 0; i < count; i++, slot += 8) {
		acpi_object *e = &package->package.elements[i];
		if (e->type == ACPI_TYPE_INTEGER && fmt[i] == 'N') {
			u64 v = e->integer.value;
			memcpy(slot, &v, 8);
			continue;
		}
		memcpy(slot, &data, sizeof(data));
		if (e->type == ACPI_TYPE_INTEGER) {
			u64 v = e->integer.value;
			memcpy(data, &v, 8);
			data[8] = 0;
			data += 9;
		} else if (e->type == ACPI_TYPE_STRING) {
			memcpy(data, e->string.pointer, e->string.length);
			data[e->string.length] = 0;
			data += e->string.length + 1;
		} else {
			memcpy(data, e->buffer.pointer, e->buffer.length);
			data += e->buffer.length;
		}
	}
	return AE_OK;
}
