// _OSC: the operating system tells firmware what it supports and asks
// for control; firmware answers in a buffer of the same shape.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_osc.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

static int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The text form of a GUID into its 16 bytes, the first three groups
// little-endian.
extern "C" acpi_status acpi_str_to_uuid(const char *str, u8 *uuid)
{
	static const u8 at[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
	if (!str || strlen(str) != 36)
		return AE_ERROR;
	for (int i = 0; i < 36; i++) {
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? str[i] != '-' : hex_value(str[i]) < 0)
			return AE_ERROR;
	}
	for (int i = 0; i < 16; i++)
		uuid[i] = (u8)(hex_value(str[at[i]]) << 4 | hex_value(str[at[i] + 1]));
	return AE_OK;
}

extern "C" void acpi_print_osc_error(acpi_handle handle, acpi_osc_context *context, const char *error)
{
	char path[128];
	acpi_buffer buf = {sizeof(path), path};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buf)))
		printk(KERN_DEBUG "%s\n", error);
	else
		printk(KERN_DEBUG "%s:%s\n", path, error);
	printk(KERN_DEBUG "_OSC request data:");
	for (u32 i = 0; i < context->cap.length / 4; i++)
		printk(KERN_CONT "%x ", ((u32 *)context->cap.pointer)[i]);
	printk(KERN_CONT "\n");
}

extern "C" acpi_status acpi_run_osc(acpi_handle handle, acpi_osc_context *context)
{
	if (!context)
		return AE_ERROR;
	u8 uuid[16];
	if (ACPI_FAILURE(acpi_str_to_uuid(context->uuid_str, uuid)))
		return AE_ERROR;
	context->ret.length = ACPI_ALLOCATE_BUFFER;
	context->ret.pointer = nullptr;
	acpi_object in[4] = {};
	in[0].buffer.type = ACPI_TYPE_BUFFER;
	in[0].buffer.length = 16;
	in[0].buffer.pointer = uuid;
	in[1].integer.type = ACPI_TYPE_INTEGER;
	in[1].integer.value = (u64)context->rev;
	in[2].integer.type = ACPI_TYPE_INTEGER;
	in[2].integer.value = context->cap.length / 4;
	in[3].buffer.type = ACPI_TYPE_BUFFER;
	in[3].buffer.length = (u32)context->cap.length;
	in[3].buffer.pointer = (u8 *)context->cap.pointer;
	acpi_object_list input = {4, in};
	acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_evaluate_object(handle, "_OSC", &input, &output);
	if (ACPI_FAILURE(st))
		return st;
	auto *out = (acpi_object *)output.pointer;
	if (!output.length || !out) {
		kfree(out);
		return AE_NULL_OBJECT;
	}
	if (out->type != ACPI_TYPE_BUFFER || out->buffer.length != context->cap.length) {
		acpi_print_osc_error(handle, context, "_OSC evaluation returned wrong type");
		st = AE_TYPE;
		goto out_kfree;
	}
	{
		u32 errors = *(u32 *)out->buffer.pointer & ~(u32)OSC_QUERY_ENABLE;
		if (errors) {
			if (errors & OSC_REQUEST_ERROR)
				acpi_print_osc_error(handle, context, "_OSC request failed");
			if (errors & OSC_INVALID_UUID_ERROR)
				acpi_print_osc_error(handle, context, "_OSC invalid UUID");
			if (errors & OSC_INVALID_REVISION_ERROR)
				acpi_print_osc_error(handle, context, "_OSC invalid revision");
			if (errors & OSC_CAPABILITIES_MASK_ERROR) {
				bool query = ((u32 *)context->cap.pointer)[OSC_QUERY_TYPE] & OSC_QUERY_ENABLE;
				if (!query) {
					st = AE_SUPPORT;
					goto out_kfree;
				}
				errors &= ~(u32)OSC_CAPABILITIES_MASK_ERROR;
			}
			if (errors) {
				st = AE_ERROR;
				goto out_kfree;
			}
		}
		context->ret.length = out->buffer.length;
		context->ret.pointer = kmalloc(out->buffer.length, GFP_KERNEL);
		if (!context->ret.pointer) {
			st = AE_NO_MEMORY;
			goto out_kfree;
		}
		memcpy(context->ret.pointer, out->buffer.pointer, out->buffer.length);
		st = AE_OK;
	}
out_kfree:
	kfree(output.pointer);
	if (st != AE_OK)
		context->ret.pointer = nullptr;
	return st;
}
