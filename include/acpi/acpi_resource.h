#pragma once
// Resource records: the descriptors of a _CRS or _PRS template decoded,
// and the form acpi_set_current_resources() encodes back for _SRS.
#include "acpi/acpi_types.h"

#define ACPI_RESOURCE_TYPE_IRQ 0
#define ACPI_RESOURCE_TYPE_DMA 1
#define ACPI_RESOURCE_TYPE_START_DEPENDENT 2
#define ACPI_RESOURCE_TYPE_END_DEPENDENT 3
#define ACPI_RESOURCE_TYPE_IO 4
#define ACPI_RESOURCE_TYPE_FIXED_IO 5
#define ACPI_RESOURCE_TYPE_VENDOR 6
#define ACPI_RESOURCE_TYPE_END_TAG 7
#define ACPI_RESOURCE_TYPE_MEMORY24 8
#define ACPI_RESOURCE_TYPE_MEMORY32 9
#define ACPI_RESOURCE_TYPE_FIXED_MEMORY32 10
#define ACPI_RESOURCE_TYPE_ADDRESS16 11
#define ACPI_RESOURCE_TYPE_ADDRESS32 12
#define ACPI_RESOURCE_TYPE_ADDRESS64 13
#define ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 14
#define ACPI_RESOURCE_TYPE_EXTENDED_IRQ 15
#define ACPI_RESOURCE_TYPE_GENERIC_REGISTER 16

#define ACPI_RESOURCE_MEMORY_RANGE 0
#define ACPI_RESOURCE_IO_RANGE 1
#define ACPI_RESOURCE_BUS_NUMBER_RANGE 2

#define ACPI_PRODUCER 0
#define ACPI_CONSUMER 1

// Template faults: a descriptor whose length its tag does not allow, or a
// template that ends without its end tag.
#define AE_AML_NO_RESOURCE_END_TAG 0x3019u
#define AE_AML_BAD_RESOURCE_LENGTH 0x301Fu

// Triggering 0 level / 1 edge, polarity 0 high / 1 low, sharable 0 / 1.
struct acpi_resource_irq {
	u8 descriptor_length;	/* 2 or 3 */
	u8 triggering;
	u8 polarity;
	u8 sharable;
	u8 interrupt_count;
	u8 interrupts[16];
};

struct acpi_resource_dma {
	u8 type;
	u8 bus_master;
	u8 transfer;
	u8 channel_count;
	u8 channels[8];
};

struct acpi_resource_start_dependent {
	u8 descriptor_length;	/* 0 or 1 */
	u8 compatibility_priority;
	u8 performance_robustness;
};

struct acpi_resource_io {
	u8 io_decode;	/* 1: 16-bit decode */
	u8 alignment;
	u8 address_length;
	u16 minimum;
	u16 maximum;
};

struct acpi_resource_fixed_io {
	u16 address;
	u8 address_length;
};

// The bytes point into the template and are valid during the callback only.
struct acpi_resource_vendor {
	u16 byte_length;
	const u8 *byte_data;
};

// 24-bit memory ranges are kept as full addresses (the descriptor holds
// bits 8..23).
struct acpi_resource_memory {
	u8 write_protect;	/* 1: read/write */
	u32 minimum;
	u32 maximum;
	u32 alignment;
	u32 address_length;
};

struct acpi_resource_fixed_memory32 {
	u8 write_protect;
	u32 address;
	u32 address_length;
};

struct acpi_resource_source {
	u8 index;
	u16 string_length;	/* 0: none */
	const char *string_ptr;	/* into the template, NUL-terminated */
};

// The three address descriptors share one record; 16- and 32-bit ones
// simply never set the high bits.
struct acpi_resource_address {
	u8 resource_type;	/* ACPI_RESOURCE_*_RANGE */
	u8 producer_consumer;
	u8 decode;		/* 1: subtractive */
	u8 min_address_fixed;
	u8 max_address_fixed;
	u8 info;		/* the type-specific flags byte */
	u64 granularity;
	u64 minimum;
	u64 maximum;
	u64 translation_offset;
	u64 address_length;
	acpi_resource_source resource_source;
};
typedef acpi_resource_address acpi_resource_address64;

struct acpi_resource_extended_address64 {
	u8 resource_type;
	u8 producer_consumer;
	u8 decode;
	u8 min_address_fixed;
	u8 max_address_fixed;
	u8 info;
	u8 revision_id;
	u64 granularity;
	u64 minimum;
	u64 maximum;
	u64 translation_offset;
	u64 address_length;
	u64 type_specific;
};

#define ACPI_MAX_EXTENDED_IRQS 255
struct acpi_resource_extended_irq {
	u8 producer_consumer;
	u8 triggering;
	u8 polarity;
	u8 sharable;
	u8 interrupt_count;
	acpi_resource_source resource_source;
	u32 interrupts[ACPI_MAX_EXTENDED_IRQS];
};

struct acpi_resource_generic_register {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_size;
	u64 address;
};

struct acpi_resource {
	u32 type;
	u32 length;	/* of this record, to the next one in a list */
	union {
		acpi_resource_irq irq;
		acpi_resource_dma dma;
		acpi_resource_start_dependent start_dpf;
		acpi_resource_io io;
		acpi_resource_fixed_io fixed_io;
		acpi_resource_vendor vendor;
		acpi_resource_memory memory24;
		acpi_resource_memory memory32;
		acpi_resource_fixed_memory32 fixed_memory32;
		acpi_resource_address address16;
		acpi_resource_address address32;
		acpi_resource_address address64;
		acpi_resource_extended_address64 ext_address64;
		acpi_resource_extended_irq extended_irq;
		acpi_resource_generic_register generic_reg;
	} data;
};

// The length to give every record of a list passed to _SRS.
#define ACPI_RESOURCE_LENGTH ((u32)sizeof(acpi_resource))

// AE_OK goes on, AE_CTRL_TERMINATE ends the walk with AE_OK, any other
// status ends it and is returned.
typedef acpi_status (*acpi_walk_resource_callback)(acpi_resource *resource, void *context);

__BEGIN_C
// Evaluates "_CRS" or "_PRS" and calls back with each descriptor, end tag
// included; a malformed template is refused before any callback. Process
// context.
[[nodiscard]] acpi_status acpi_walk_resources(acpi_handle device, const char *name,
					      acpi_walk_resource_callback callback, void *context);
// Encodes a list of records (up to its end tag) and passes it to _SRS.
[[nodiscard]] acpi_status acpi_set_current_resources(acpi_handle device, acpi_buffer *buffer);
[[nodiscard]] acpi_status acpi_resource_to_address64(acpi_resource *resource, acpi_resource_address64 *out);
// One descriptor at *pos decoded (pos moves past it): the decoder the
// walk uses, and its encoder (the bytes written, 0 when out is too short
// or the record cannot be encoded).
[[nodiscard]] acpi_status acpi_rs_decode(const u8 *tmpl, u32 len, u32 *pos, acpi_resource *out);
[[nodiscard]] u32 acpi_rs_encode(const acpi_resource *r, u8 *out, u32 room);
__END_C
