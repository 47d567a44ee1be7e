// Resource templates: the small and large descriptors of _CRS and _PRS
// buffers turned into resource records, and records turned back into a
// template for _SRS.
#include "acpi/acpi_resource.h"
#include "acpi/acpixf.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Template fields are little-endian and can sit at odd offsets, so they are put together byte by
// byte rather than read through a wider pointer. The bytes 34 12 give 0x1234.
static u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 get32(const u8 *p) { return (u32)get16(p) | (u32)get16(p + 2) << 16; }
static u64 get64(const u8 *p) { return (u64)get32(p) | (u64)get32(p + 4) << 32; }
static void put16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
static void put32(u8 *p, u32 v) { put16(p, (u16)v), put16(p + 2, (u16)(v >> 16)); }
static void put64(u8 *p, u64 v) { put32(p, (u32)v), put32(p + 4, (u32)(v >> 32)); }

// The optional resource source that may follow an address or extended IRQ
// descriptor: an index byte and a NUL-terminated path within the body.
static acpi_status get_source(const u8 *p, u32 n, acpi_resource_source *src)
{
	// All three fields are set before any early return, so a descriptor without a source leaves
	// length 0 and a null pointer, which put_source and source_room read as "no source".
	src->index = 0;
	src->string_length = 0;
	src->string_ptr = nullptr;
	if (!n)
		return AE_OK;
	src->index = p[0];
	if (n == 1)
		return AE_OK;
	const u8 *nul = (const u8 *)memchr(p + 1, 0, n - 1);
	if (!nul)
		return AE_AML_BAD_RESOURCE_LENGTH;
	// The count includes the NUL: the bytes 'A' 'B' 0 give 3, and an empty path gives 1. The
	// pointer leads into the template itself, so the string lives only as long as that buffer.
	src->string_length = (u16)(nul - (p + 1) + 1);
	src->string_ptr = (const char *)(p + 1);
	return AE_OK;
}

// Reads the three bytes that open every address descriptor body. A set bit 0 in the second byte
// means consumer; address_flags packs the same four bits again when encoding.
static void get_address_flags(const u8 *b, acpi_resource_address *a)
{
	a->resource_type = b[0];
	a->producer_consumer = b[1] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
	a->decode = (b[1] >> 1) & 1;
	a->min_address_fixed = (b[1] >> 2) & 1;
	a->max_address_fixed = (b[1] >> 3) & 1;
	a->info = b[2];
}

// b is the body after the three-byte header and n its declared length, which acpi_rs_decode has
// already checked against the buffer. Fixed layouts must match n exactly, while those with an
// optional source need only a minimum.
static acpi_status decode_large(u8 tag, const u8 *b, u32 n, acpi_resource *out)
{
	switch (tag) {
	case 0x01:	/* 24-bit memory */
		if (n != 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_MEMORY24;
		// Minimum, maximum and length are stored in units of 256 bytes, so a stored 0x0A00 becomes
		// 0x0A0000. The alignment at b + 5 is a plain byte count and is not shifted.
		out->data.memory24 = {(u8)(b[0] & 1), (u32)get16(b + 1) << 8, (u32)get16(b + 3) << 8, get16(b + 5),
				      (u32)get16(b + 7) << 8};
		return AE_OK;
	case 0x02:	/* generic register */
		if (n != 12)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
		out->data.generic_reg = {b[0], b[1], b[2], b[3], get64(b + 4)};
		return AE_OK;
	case 0x04:	/* vendor */
		out->type = ACPI_RESOURCE_TYPE_VENDOR;
		// The record borrows the vendor bytes from the template; nothing is copied.
		out->data.vendor = {(u16)n, b};
		return AE_OK;
	case 0x05:	/* 32-bit memory */
		if (n != 17)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_MEMORY32;
		out->data.memory32 = {(u8)(b[0] & 1), get32(b + 1), get32(b + 5), get32(b + 9), get32(b + 13)};
		return AE_OK;
	case 0x06:	/* 32-bit fixed memory */
		if (n != 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
		out->data.fixed_memory32 = {(u8)(b[0] & 1), get32(b + 1), get32(b + 5)};
		return AE_OK;
	case 0x07:	/* 32-bit address */
	case 0x08:	/* 16-bit address */
	case 0x0A: {	/* 64-bit address */
		// The three forms differ only in the width of their five numbers, so one path serves them
		// all. The fixed part is 13 bytes for 16-bit, 23 for 32-bit and 43 for 64-bit; what
		// remains of n can only be a resource source.
		u32 w = tag == 0x08 ? 2 : tag == 0x07 ? 4 : 8;
		u32 fixed = 3 + 5 * w;
		if (n < fixed)
			return AE_AML_BAD_RESOURCE_LENGTH;
		// All three widths share the address64 member, with values widened to 64 bits.
		// acpi_resource_to_address64 relies on this to copy without converting.
		acpi_resource_address *a = &out->data.address64;
		out->type = tag == 0x08 ? ACPI_RESOURCE_TYPE_ADDRESS16
			    : tag == 0x07 ? ACPI_RESOURCE_TYPE_ADDRESS32 : ACPI_RESOURCE_TYPE_ADDRESS64;
		get_address_flags(b, a);
		u64 v[5];
		for (u32 k = 0; k < 5; k++) {
			const u8 *q = b + 3 + k * w;
			v[k] = w == 2 ? get16(q) : w == 4 ? get32(q) : get64(q);
		}
		a->granularity = v[0], a->minimum = v[1], a->maximum = v[2];
		a->translation_offset = v[3], a->address_length = v[4];
		return get_source(b + fixed, n - fixed, &a->resource_source);
	}
	case 0x09: {	/* extended IRQ */
		// n < 2 comes first so that b[1] may be read. A count of zero is refused, and the whole
		// table must fit: two interrupts need 2 + 4 * 2 = 10 bytes.
		if (n < 2 || !b[1] || 2 + 4u * b[1] > n)
			return AE_AML_BAD_RESOURCE_LENGTH;
		acpi_resource_extended_irq *x = &out->data.extended_irq;
		out->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		x->producer_consumer = b[0] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
		x->triggering = (b[0] >> 1) & 1;
		x->polarity = (b[0] >> 2) & 1;
		x->sharable = (b[0] >> 3) & 1;
		x->interrupt_count = b[1];
		for (u32 k = 0; k < b[1]; k++)
			x->interrupts[k] = get32(b + 2 + 4 * k);
		u32 used = 2 + 4u * b[1];
		return get_source(b + used, n - used, &x->resource_source);
	}
	case 0x0B: {	/* extended address */
		// The length is fixed because this form has no resource source: five leading bytes and six
		// 64-bit fields make 5 + 48 = 53.
		if (n != 53)
			return AE_AML_BAD_RESOURCE_LENGTH;
		acpi_resource_extended_address64 *e = &out->data.ext_address64;
		// A scratch record lets get_address_flags be reused. Only the six members it fills are
		// copied out; the rest of it stays uninitialised.
		acpi_resource_address flags;
		get_address_flags(b, &flags);
		out->type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
		*e = {flags.resource_type, flags.producer_consumer, flags.decode, flags.min_address_fixed,
		      flags.max_address_fixed, flags.info, b[3], get64(b + 5), get64(b + 13), get64(b + 21),
		      get64(b + 29), get64(b + 37), get64(b + 45)};
		return AE_OK;
	}
	}
	return AE_AML_BAD_RESOURCE_TYPE;
}

// type is the four-bit descriptor type and n the length from the low three bits of the tag, so n
// is at most 7. The loops that append to a list need counts of zero on entry, which the memset in
// acpi_rs_decode provides.
static acpi_status decode_small(u8 type, const u8 *b, u32 n, acpi_resource *out)
{
	switch (type) {
	case 0x04: {	/* IRQ */
		if (n != 2 && n != 3)
			return AE_AML_BAD_RESOURCE_LENGTH;
		acpi_resource_irq *q = &out->data.irq;
		u8 flags = n == 3 ? b[2] : 0x01;	/* no flags byte: edge, active high */
		out->type = ACPI_RESOURCE_TYPE_IRQ;
		// Kept so that acpi_rs_encode can tell whether the two-byte form was used and write the
		// same form back.
		q->descriptor_length = (u8)n;
		q->triggering = flags & 1;
		q->polarity = (flags >> 3) & 1;
		q->sharable = (flags >> 4) & 1;
		u16 mask = get16(b);
		// Each set bit becomes a list entry in ascending order: a mask of 0x0220 gives interrupts
		// 5 and 9 and a count of 2. An empty mask is accepted and gives a count of 0.
		for (u32 k = 0; k < 16; k++)
			if (mask & (1u << k))
				q->interrupts[q->interrupt_count++] = (u8)k;
		return AE_OK;
	}
	case 0x05: {	/* DMA */
		if (n != 2)
			return AE_AML_BAD_RESOURCE_LENGTH;
		acpi_resource_dma *d = &out->data.dma;
		out->type = ACPI_RESOURCE_TYPE_DMA;
		d->transfer = b[1] & 3;
		d->bus_master = (b[1] >> 2) & 1;
		d->type = (b[1] >> 5) & 3;
		// The same bit-to-list step over eight channels: 0x0A gives channels 1 and 3.
		for (u32 k = 0; k < 8; k++)
			if (b[0] & (1u << k))
				d->channels[d->channel_count++] = (u8)k;
		return AE_OK;
	}
	case 0x06:	/* start dependent functions */
		if (n > 1)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
		// Without a priority byte the set is "acceptable" on both counts.
		out->data.start_dpf = {(u8)n, (u8)(n ? b[0] & 3 : 1), (u8)(n ? (b[0] >> 2) & 3 : 1)};
		return AE_OK;
	case 0x07:
		if (n)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_END_DEPENDENT;
		return AE_OK;
	case 0x08:	/* I/O */
		if (n != 7)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_IO;
		out->data.io = {(u8)(b[0] & 1), b[5], b[6], get16(b + 1), get16(b + 3)};
		return AE_OK;
	case 0x09:	/* fixed I/O */
		if (n != 3)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_FIXED_IO;
		// A fixed I/O port is a ten-bit address, so the upper six bits are dropped here and again
		// when encoding.
		out->data.fixed_io = {(u16)(get16(b) & 0x3FF), b[2]};
		return AE_OK;
	case 0x0E:	/* vendor */
		if (!n)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_VENDOR;
		out->data.vendor = {(u16)n, b};
		return AE_OK;
	case 0x0F:	/* end tag: its checksum byte may be left out */
		if (n > 1)
			return AE_AML_BAD_RESOURCE_LENGTH;
		out->type = ACPI_RESOURCE_TYPE_END_TAG;
		return AE_OK;
	}
	return AE_AML_BAD_RESOURCE_TYPE;
}

// Decodes one descriptor at *pos. *pos moves past it only on success, so a caller can loop until
// the end tag; on failure out may be partly filled and should not be used.
acpi_status acpi_rs_decode(const u8 *p, u32 len, u32 *pos, acpi_resource *out)
{
	u32 i = *pos;
	// Running off the end means that no end tag was met, which gets its own status apart from a
	// descriptor that is cut short.
	if (i >= len)
		return AE_AML_NO_RESOURCE_END_TAG;
	// Clearing the record matters when the caller reuses it: interrupt and channel counts would
	// otherwise carry on from the previous descriptor.
	memset(out, 0, sizeof(*out));
	out->length = ACPI_RESOURCE_LENGTH;
	u8 tag = p[i];
	acpi_status st;
	// Bit 7 clear marks a small descriptor, with type and length packed in one byte. Tag 0x22 is
	// type 4 with two body bytes, so *pos advances by 3.
	if (!(tag & 0x80)) {
		u32 n = tag & 7;
		if (i + 1 + n > len)
			return AE_AML_BAD_RESOURCE_LENGTH;
		st = decode_small((tag >> 3) & 0xF, p + i + 1, n, out);
		if (ACPI_SUCCESS(st))
			*pos = i + 1 + n;
		return st;
	}
	// The three header bytes must be present before the 16-bit length is read; only then can the
	// body be checked. Tag 0x8A with length 43 selects case 0x0A and advances *pos by 46.
	if (i + 3 > len)
		return AE_AML_BAD_RESOURCE_LENGTH;
	u32 n = get16(p + i + 1);
	if (i + 3 + n > len)
		return AE_AML_BAD_RESOURCE_LENGTH;
	st = decode_large(tag & 0x7F, p + i + 3, n, out);
	if (ACPI_SUCCESS(st))
		*pos = i + 3 + n;
	return st;
}

// ---- encoding ----

static u32 put_source(const acpi_resource_source *s, u8 *p)
{
	if (!s->string_length || !s->string_ptr)
		return 0;
	p[0] = s->index;
	// strnlen stops at string_length, so a string without a NUL in that span is still bounded, and
	// the terminator is written here. "AB" gives index, 'A', 'B' and NUL, 4 bytes. The caller must
	// have reserved the room through source_room.
	u32 n = (u32)strnlen(s->string_ptr, s->string_length);
	memcpy(p + 1, s->string_ptr, n);
	p[1 + n] = 0;
	return n + 2;
}

// The reverse of get_address_flags for the second body byte.
static u8 address_flags(const acpi_resource_address *a)
{
	return (u8)((a->producer_consumer == ACPI_CONSUMER ? 1 : 0) | (a->decode & 1) << 1 |
		    (a->min_address_fixed & 1) << 2 | (a->max_address_fixed & 1) << 3);
}

// A large descriptor's body goes to p + 3; its header is filled after.
static u32 large(u8 *p, u8 tag, u32 body)
{
	// The returned size covers header and body: tag 0x06 with a body of 9 writes 86 09 00 and
	// returns 12.
	p[0] = (u8)(0x80 | tag);
	put16(p + 1, (u16)body);
	return body + 3;
}

// Must give the same size as put_source writes, since the room checks in acpi_rs_encode depend on
// it and put_source checks nothing itself.
static u32 source_room(const acpi_resource_source *s)
{
	return s->string_length && s->string_ptr ? (u32)strnlen(s->string_ptr, s->string_length) + 2 : 0;
}

// Writes one record at p and returns the bytes used. Zero means the record did not fit, cannot be
// expressed or has a type with no case here, such as vendor data. Each case checks room before its
// first write, so a zero return leaves p untouched.
u32 acpi_rs_encode(const acpi_resource *r, u8 *p, u32 room)
{
	const auto &d = r->data;
	switch (r->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		// Room for the longer form is asked for even when the three-byte form is then chosen.
		if (room < 4)
			return 0;
		u16 mask = 0;
		// Turns the list back into a mask, so 5 and 9 give 0x0220; order and duplicates do not
		// matter. Numbers of 16 or more are skipped because they have no bit.
		for (u32 k = 0; k < d.irq.interrupt_count && k < 16; k++)
			if (d.irq.interrupts[k] < 16)
				mask |= (u16)(1u << d.irq.interrupts[k]);
		u8 flags = (u8)((d.irq.triggering & 1) | (d.irq.polarity & 1) << 3 | (d.irq.sharable & 1) << 4);
		put16(p + 1, mask);
		// The short form stands for edge, active high, exclusive.
		if (d.irq.descriptor_length == 2 && flags == 0x01) {
			// A small tag is the type shifted left by three, plus the body length: 4 << 3 | 2 is
			// 0x22, and 0x23 adds the flags byte.
			p[0] = 0x22;
			return 3;
		}
		p[0] = 0x23;
		p[3] = flags;
		return 4;
	}
	case ACPI_RESOURCE_TYPE_DMA: {
		if (room < 3)
			return 0;
		u8 mask = 0;
		for (u32 k = 0; k < d.dma.channel_count && k < 8; k++)
			if (d.dma.channels[k] < 8)
				mask |= (u8)(1u << d.dma.channels[k]);
		p[0] = 0x2A;
		p[1] = mask;
		p[2] = (u8)((d.dma.transfer & 3) | (d.dma.bus_master & 1) << 2 | (d.dma.type & 3) << 5);
		return 3;
	}
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
		if (room < 2)
			return 0;
		// The priority byte is written whatever descriptor_length says, which keeps the meaning
		// because the decoder fills in 1 and 1 when the byte is absent.
		p[0] = 0x31;
		p[1] = (u8)((d.start_dpf.compatibility_priority & 3) | (d.start_dpf.performance_robustness & 3) << 2);
		return 2;
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
		if (room < 1)
			return 0;
		p[0] = 0x38;
		return 1;
	case ACPI_RESOURCE_TYPE_IO:
		if (room < 8)
			return 0;
		p[0] = 0x47;
		p[1] = d.io.io_decode & 1;
		put16(p + 2, d.io.minimum);
		put16(p + 4, d.io.maximum);
		p[6] = d.io.alignment;
		p[7] = d.io.address_length;
		return 8;
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		if (room < 4)
			return 0;
		p[0] = 0x4B;
		put16(p + 1, (u16)(d.fixed_io.address & 0x3FF));
		p[3] = d.fixed_io.address_length;
		return 4;
	case ACPI_RESOURCE_TYPE_END_TAG:
		if (room < 2)
			return 0;
		// ACPI treats a zero checksum as valid, so no sum over the template is needed.
		p[0] = 0x79;
		p[1] = 0;
		return 2;
	case ACPI_RESOURCE_TYPE_MEMORY24:
		if (room < 12)
			return 0;
		p[3] = d.memory24.write_protect & 1;
		// Undoes the shift made when decoding; the low eight bits of the addresses and the length
		// have no place in this descriptor.
		put16(p + 4, (u16)(d.memory24.minimum >> 8));
		put16(p + 6, (u16)(d.memory24.maximum >> 8));
		put16(p + 8, (u16)d.memory24.alignment);
		put16(p + 10, (u16)(d.memory24.address_length >> 8));
		return large(p, 0x01, 9);
	case ACPI_RESOURCE_TYPE_MEMORY32:
		if (room < 20)
			return 0;
		p[3] = d.memory32.write_protect & 1;
		put32(p + 4, d.memory32.minimum);
		put32(p + 8, d.memory32.maximum);
		put32(p + 12, d.memory32.alignment);
		put32(p + 16, d.memory32.address_length);
		return large(p, 0x05, 17);
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		if (room < 12)
			return 0;
		p[3] = d.fixed_memory32.write_protect & 1;
		put32(p + 4, d.fixed_memory32.address);
		put32(p + 8, d.fixed_memory32.address_length);
		return large(p, 0x06, 9);
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64: {
		const acpi_resource_address *a = &d.address64;
		// The record type alone picks the width, not the size of the values.
		u32 w = r->type == ACPI_RESOURCE_TYPE_ADDRESS16 ? 2 : r->type == ACPI_RESOURCE_TYPE_ADDRESS32 ? 4 : 8;
		u32 fixed = 3 + 5 * w;
		// Header, fixed part and source are checked together before writing. A 16-bit record with
		// the source path "AB" needs 3 + 13 + 4 = 20 bytes.
		if (room < 3 + fixed + source_room(&a->resource_source))
			return 0;
		u8 *b = p + 3;
		b[0] = a->resource_type;
		b[1] = address_flags(a);
		b[2] = a->info;
		const u64 v[5] = {a->granularity, a->minimum, a->maximum, a->translation_offset, a->address_length};
		for (u32 k = 0; k < 5; k++) {
			u8 *q = b + 3 + k * w;
			if (w == 2)
				put16(q, (u16)v[k]);
			else if (w == 4)
				put32(q, (u32)v[k]);
			else
				put64(q, v[k]);
		}
		u32 body = fixed + put_source(&a->resource_source, b + fixed);
		return large(p, w == 2 ? 0x08 : w == 4 ? 0x07 : 0x0A, body);
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		const acpi_resource_extended_irq *x = &d.extended_irq;
		u32 fixed = 2 + 4u * x->interrupt_count;
		// A record without interrupts is refused, matching the decoder, which rejects a zero
		// count.
		if (!x->interrupt_count || room < 3 + fixed + source_room(&x->resource_source))
			return 0;
		u8 *b = p + 3;
		b[0] = (u8)((x->producer_consumer == ACPI_CONSUMER ? 1 : 0) | (x->triggering & 1) << 1 |
			    (x->polarity & 1) << 2 | (x->sharable & 1) << 3);
		b[1] = x->interrupt_count;
		for (u32 k = 0; k < x->interrupt_count; k++)
			put32(b + 2 + 4 * k, x->interrupts[k]);
		return large(p, 0x09, fixed + put_source(&x->resource_source, b + fixed));
	}
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		if (room < 15)
			return 0;
		p[3] = d.generic_reg.space_id;
		p[4] = d.generic_reg.bit_width;
		p[5] = d.generic_reg.bit_offset;
		p[6] = d.generic_reg.access_size;
		put64(p + 7, d.generic_reg.address);
		return large(p, 0x02, 12);
	}
	return 0;
}

// ---- the interface ----

static acpi_object *resource_buffer(acpi_handle device, const char *name, acpi_status *st)
{
	// ACPI_ALLOCATE_BUFFER has the evaluation allocate the result. On success the caller owns the
	// returned object and must kfree it; on failure it gets null and the reason in *st.
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	*st = acpi_evaluate_object(device, name, nullptr, &buf);
	auto *o = (acpi_object *)buf.pointer;
	// A method can succeed yet return no object or one of another type; both become AE_TYPE, and
	// the object is freed below.
	if (ACPI_SUCCESS(*st) && (!o || o->type != ACPI_TYPE_BUFFER))
		*st = AE_TYPE;
	if (ACPI_FAILURE(*st)) {
		kfree(o);
		return nullptr;
	}
	return o;
}

acpi_status acpi_walk_resources(acpi_handle device, const char *name, acpi_walk_resource_callback callback,
				void *context)
{
	if (!device || !name || !callback || (strcmp(name, "_CRS") && strcmp(name, "_PRS")))
		return AE_BAD_PARAMETER;
	acpi_status st;
	acpi_object *o = resource_buffer(device, name, &st);
	if (!o)
		return st;
	// One record is allocated and reused for every descriptor. A callback must therefore copy what
	// it wants to keep, including vendor bytes and source strings, which point into the buffer
	// freed at the end.
	auto *r = (acpi_resource *)kmalloc(sizeof(acpi_resource), GFP_KERNEL);
	if (!r) {
		kfree(o);
		return AE_NO_MEMORY;
	}
	const u8 *p = o->buffer.pointer;
	u32 len = o->buffer.length, pos = 0;
	// The whole template is checked first, so a callback never sees the
	// front half of a malformed one.
	do
		st = acpi_rs_decode(p, len, &pos, r);
	while (ACPI_SUCCESS(st) && r->type != ACPI_RESOURCE_TYPE_END_TAG);
	// Second pass, from the start again and only if the first one reached the end tag. The end tag
	// is handed to the callback too.
	for (pos = 0; ACPI_SUCCESS(st);) {
		st = acpi_rs_decode(p, len, &pos, r);
		if (ACPI_FAILURE(st))
			break;
		// Read before the call because the callback gets a writable record and could change its
		// type.
		bool last = r->type == ACPI_RESOURCE_TYPE_END_TAG;
		st = callback(r, context);
		// AE_CTRL_TERMINATE is the callback's way to stop early without an error. Any failure
		// status ends the loop and is returned to the caller.
		if (st == AE_CTRL_TERMINATE) {
			st = AE_OK;
			break;
		}
		if (last)
			break;
	}
	kfree(r);
	kfree(o);
	return st;
}

acpi_status acpi_set_current_resources(acpi_handle device, acpi_buffer *in)
{
	// ACPI_ALLOCATE_BUFFER is a marker and not a real size, so it cannot serve as the length of an
	// input list.
	if (!device || !in || !in->pointer || !in->length || in->length == ACPI_ALLOCATE_BUFFER)
		return AE_BAD_PARAMETER;
	// Pass one sizes the template; no descriptor is longer than a record.
	const u8 *list = (const u8 *)in->pointer;
	unsigned long off = 0;
	u32 need = 0;
	bool ended = false;
	while (!ended) {
		// The type and length must lie inside the list before they are read. off cannot pass
		// in->length, since each step was checked against what remained, so the subtraction does
		// not wrap. A list without an end tag finally fails here.
		if (in->length - off < __builtin_offsetof(acpi_resource, data))
			return AE_BAD_PARAMETER;
		auto *r = (const acpi_resource *)(list + off);
		if (r->length < ACPI_RESOURCE_LENGTH || r->length > in->length - off)
			return AE_BAD_PARAMETER;
		// These types have no case in acpi_rs_encode, so they are turned away before anything is
		// allocated.
		if (r->type > ACPI_RESOURCE_TYPE_GENERIC_REGISTER || r->type == ACPI_RESOURCE_TYPE_VENDOR ||
		    r->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64)
			return AE_SUPPORT;
		// Each record adds the same allowance whatever its type: 323 bytes plus four per possible
		// extended interrupt. The sum is shared, as the encoder is given all the room still left.
		need += 3 + 8 * 8 + 256 + 4 * ACPI_MAX_EXTENDED_IRQS;
		ended = r->type == ACPI_RESOURCE_TYPE_END_TAG;
		off += r->length;
	}
	u8 *tmpl = (u8 *)kmalloc(need, GFP_KERNEL);
	if (!tmpl)
		return AE_NO_MEMORY;
	u32 n = 0;
	acpi_status st = AE_OK;
	// Pass two follows the same offsets, whose lengths pass one has already checked, and stops at
	// the same end tag.
	for (off = 0;;) {
		auto *r = (const acpi_resource *)(list + off);
		u32 w = acpi_rs_encode(r, tmpl + n, need - n);
		// Zero covers a record that cannot be encoded, such as an extended IRQ with no interrupts.
		// _SRS is then not run, so the device is not given a partial template.
		if (!w) {
			st = AE_BAD_DATA;
			break;
		}
		n += w;
		if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
			break;
		off += r->length;
	}
	if (ACPI_SUCCESS(st)) {
		// The argument only points at tmpl, which must stay allocated until the evaluation
		// returns.
		acpi_object arg = {};
		arg.buffer.type = ACPI_TYPE_BUFFER;
		arg.buffer.length = n;
		arg.buffer.pointer = tmpl;
		acpi_object_list args = {1, &arg};
		st = acpi_evaluate_object(device, "_SRS", &args, nullptr);
		// _SRS returns nothing.
		if (st == AE_AML_NO_RETURN_VALUE)
			st = AE_OK;
	}
	kfree(tmpl);
	return st;
}

acpi_status acpi_resource_to_address64(acpi_resource *r, acpi_resource_address64 *out)
{
	if (!r || !out)
		return AE_BAD_PARAMETER;
	// Only these three types keep their data in address64; the extended address form uses another
	// member and is refused. The copy is shallow, so a source string in out still points where the
	// one in r does.
	if (r->type != ACPI_RESOURCE_TYPE_ADDRESS16 && r->type != ACPI_RESOURCE_TYPE_ADDRESS32 &&
	    r->type != ACPI_RESOURCE_TYPE_ADDRESS64)
		return AE_BAD_PARAMETER;
	*out = r->data.address64;
	return AE_OK;
}
