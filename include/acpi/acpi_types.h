#pragma once
// The objects the interpreter hands to its callers: evaluation results,
// argument lists, result buffers and namespace handles.
#include "vorix/acpi.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

typedef void *acpi_handle;
// The namespace root, accepted wherever a handle is.
#define ACPI_ROOT_OBJECT ((acpi_handle)(long)-1)

// Object types, as the namespace and evaluation results report them.
#define ACPI_TYPE_ANY 0
#define ACPI_TYPE_INTEGER 1
#define ACPI_TYPE_STRING 2
#define ACPI_TYPE_BUFFER 3
#define ACPI_TYPE_PACKAGE 4
#define ACPI_TYPE_FIELD_UNIT 5
#define ACPI_TYPE_DEVICE 6
#define ACPI_TYPE_EVENT 7
#define ACPI_TYPE_METHOD 8
#define ACPI_TYPE_MUTEX 9
#define ACPI_TYPE_REGION 10
#define ACPI_TYPE_POWER 11
#define ACPI_TYPE_PROCESSOR 12
#define ACPI_TYPE_THERMAL 13
#define ACPI_TYPE_BUFFER_FIELD 14
#define ACPI_TYPE_DDB_HANDLE 15
#define ACPI_TYPE_DEBUG_OBJECT 16
#define ACPI_TYPE_LOCAL_REFERENCE 0x14

#define ACPI_ALLOCATE_BUFFER ((unsigned long)-1)

struct acpi_buffer {
	unsigned long length;	/* ACPI_ALLOCATE_BUFFER: the interpreter allocates, the caller kfree()s */
	void *pointer;
};

union acpi_object {
	u32 type;
	struct {
		u32 type;
		u64 value;
	} integer;
	struct {
		u32 type;
		u32 length;
		char *pointer;
	} string;
	struct {
		u32 type;
		u32 length;
		u8 *pointer;
	} buffer;
	struct {
		u32 type;
		u32 count;
		acpi_object *elements;
	} package;
	struct {
		u32 type;
		u32 actual_type;
		acpi_handle handle;
	} reference;
	struct {
		u32 type;
		u32 proc_id;
		u64 pblk_address;
		u32 pblk_length;
	} processor;
	struct {
		u32 type;
		u32 system_level;
		u32 resource_order;
	} power_resource;
};

struct acpi_object_list {
	u32 count;
	acpi_object *pointer;
};

// Interpreter statuses beyond the common ones: namespace and AML faults.
#define AE_ALREADY_EXISTS 0x0007u
#define AE_LIMIT 0x0010u
#define AE_STACK_OVERFLOW 0x0012u
#define AE_NO_HARDWARE_RESPONSE 0x0017u
#define AE_AML_BAD_OPCODE 0x3001u
#define AE_AML_NO_OPERAND 0x3002u
#define AE_AML_OPERAND_TYPE 0x3003u
#define AE_AML_OPERAND_VALUE 0x3004u
#define AE_AML_UNINITIALIZED_LOCAL 0x3005u
#define AE_AML_UNINITIALIZED_ARG 0x3006u
#define AE_AML_REGION_LIMIT 0x3009u
#define AE_AML_BUFFER_LIMIT 0x300Au
#define AE_AML_PACKAGE_LIMIT 0x300Bu
#define AE_AML_DIVIDE_BY_ZERO 0x300Cu
#define AE_AML_NAME_NOT_FOUND 0x300Eu
#define AE_AML_NOT_OWNER 0x3012u
#define AE_AML_MUTEX_ORDER 0x3013u
#define AE_AML_MUTEX_NOT_ACQUIRED 0x3014u
#define AE_AML_BAD_RESOURCE_TYPE 0x3015u
#define AE_AML_STRING_LIMIT 0x301Au
#define AE_AML_NO_RETURN_VALUE 0x301Cu
#define AE_AML_METHOD_LIMIT 0x301Du
#define AE_AML_ILLEGAL_ADDRESS 0x3020u
#define AE_AML_INFINITE_LOOP 0x3021u
