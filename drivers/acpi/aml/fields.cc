// Operation regions and the fields over them: the access width, the lock
// and update rules, index and bank fields, and fields made over buffers.
#include "drivers/acpi/aml/exec.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Reads and writes the bits of AML fields over memory, I/O ports, PCI configuration space, an
// installed handler, a pair of index and data fields, or a buffer. parse_field_list turns a
// declaration into field objects; field_read and field_write later stage the value in a zeroed
// byte array, split it into access-width units and pass each unit through unit_rw, which ends in
// region_rw. Index and bank fields go back into field_write to set their select register first, so
// these calls nest. Buffer fields take a shorter path with no units and no lock.
struct space_handler {
	aml_space_handler fn;
	void *context;
};
// Indexed by the u8 space id, so every id has a slot; a null fn marks a space without a handler.
static space_handler space_handlers[256];

acpi_status aml_install_space_handler(u8 space, aml_space_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	// A handler in place is not replaced: aml_remove_space_handler has to empty the slot first.
	if (space_handlers[space].fn)
		return AE_ALREADY_EXISTS;
	space_handlers[space] = {handler, context};
	return AE_OK;
}

void aml_remove_space_handler(u8 space) { space_handlers[space] = {}; }

// _ADR of the device the region sits in, and _SEG and _BBN of the bridge
// above it: the configuration-space address of a PCI_Config region.
static acpi_status region_pci_id(frame *f, aml_object *r) __interpreter_held
{
	// The address is worked out on the first access and kept, so a later change of _ADR, _SEG or
	// _BBN does not reach this region.
	if (r->region.pci_known)
		return AE_OK;
	acpi_pci_id id = {};
	aml_node *dev = r->region.node->parent;
	if (aml_node *adr = dev ? aml_node_child(dev, 0x5244415F /* _ADR */) : nullptr) {
		aml_object *v = nullptr;
		u64 x = 0;
		if (ACPI_SUCCESS(deref_node(f, adr, &v)) && ACPI_SUCCESS(to_integer(v, &x))) {
			// The device is in the high half and the function in the low half: 0x001F0003 gives
			// device 0x1F, function 3. If _ADR cannot be read, both stay 0.
			id.device = (u16)(x >> 16);
			id.function = (u16)x;
		}
		aml_put(v);
	}
	// The walk starts at the device itself and stops at the first node with either name, so a _SEG
	// further up is not combined with a _BBN found lower down. Whichever is missing there stays 0.
	for (aml_node *n = dev; n; n = n->parent) {
		aml_node *bbn = aml_node_child(n, 0x4E42425F /* _BBN */);
		aml_node *seg = aml_node_child(n, 0x4745535F /* _SEG */);
		if (!bbn && !seg)
			continue;
		aml_object *v = nullptr;
		u64 x = 0;
		if (bbn && ACPI_SUCCESS(deref_node(f, bbn, &v)) && ACPI_SUCCESS(to_integer(v, &x)))
			id.bus = (u16)x;
		aml_put(v);
		v = nullptr;
		if (seg && ACPI_SUCCESS(deref_node(f, seg, &v)) && ACPI_SUCCESS(to_integer(v, &x)))
			id.segment = (u16)x;
		aml_put(v);
		break;
	}
	r->region.pci = id;
	r->region.pci_known = true;
	return AE_OK;
}

static acpi_status region_rw(frame *f, aml_node *rn, bool write, u64 off, u32 width, u64 *val) __interpreter_held
{
	if (!rn || rn->type != ACPI_TYPE_REGION || !rn->object)
		return AE_AML_OPERAND_TYPE;
	aml_object *r = rn->object;
	if (r->region.refused)
		return AE_AML_ILLEGAL_ADDRESS;
	// The second test catches a sum that wraps past 64 bits and would look like a small offset. An
	// access may end exactly at the limit: offset 4 with width 4 fits a region of 8 bytes.
	if (off + width > r->region.len || off + width < off) {
		char what[96];
		snprintf(what, sizeof(what), "Field access at 0x%llx width %u past region [%4.4s] of 0x%llx bytes",
			 (unsigned long long)off, width, (const char *)&rn->name, (unsigned long long)r->region.len);
		aml_print_error(f, what, AE_AML_REGION_LIMIT);
		return AE_AML_REGION_LIMIT;
	}
	u64 addr = r->region.base + off;
	// Cleared first because the chunks below are ORed into it.
	if (!write)
		*val = 0;
	switch (r->region.space) {
	case 0: /* SystemMemory */
	case 1: /* SystemIO */
		// Goes in chunks of at most 4 bytes, low part first, so an 8-byte unit becomes two
		// accesses, at addr and addr + 4, and is not one indivisible access.
		for (u32 done = 0; done < width; done += 4) {
			u32 chunk = width - done < 4 ? width - done : 4;
			u32 v = write ? (u32)(*val >> (8 * done)) : 0;
			acpi_status st;
			if (r->region.space == 0)
				st = write ? acpi_os_write_memory(addr + done, v, chunk * 8)
					   : acpi_os_read_memory(addr + done, &v, chunk * 8);
			else
				st = write ? acpi_os_write_port((unsigned long)(addr + done), v, chunk * 8)
					   : acpi_os_read_port((unsigned long)(addr + done), &v, chunk * 8);
			TRY_AML(st);
			if (!write)
				*val |= (u64)v << (8 * done);
		}
		return AE_OK;
	case 2: { /* PCI_Config */
		TRY_AML(region_pci_id(f, r));
		if (write)
			return acpi_os_write_pci_configuration(&r->region.pci, (u32)addr, *val, width * 8);
		u32 v = 0;
		TRY_AML(acpi_os_read_pci_configuration(&r->region.pci, (u32)addr, &v, width > 4 ? 32 : width * 8));
		*val = v;
		return AE_OK;
	}
	default: {
		space_handler &h = space_handlers[r->region.space];
		if (!h.fn) {
			char what[64];
			snprintf(what, sizeof(what), "No handler for address space %u", r->region.space);
			aml_print_error(f, what, AE_NOT_EXIST);
			return AE_NOT_EXIST;
		}
		// The handler gets 1 for a write and 0 for a read, the address with the region's base
		// already added, and the width in bits.
		return h.fn(write ? 1 : 0, addr, width * 8, val, h.context, nullptr);
	}
	}
}

static u32 access_bytes(u8 flags)
{
	// Values other than 2, 3 and 4 fall back to single bytes.
	switch (flags & 0x0F) {
	case 2: return 2;
	case 3: return 4;
	case 4: return 8;
	default: return 1;
	}
}

// One access-width unit of a field, through whichever register set it uses.
static acpi_status unit_rw(frame *f, aml_object *fld, bool write, u32 byte_off, u32 width, u64 *val) __interpreter_held
{
	switch (fld->field.kind) {
	case 0:
		return region_rw(f, fld->field.region, write, byte_off, width, val);
	case 2: {
		aml_object *bank = aml_integer(fld->field.bank_value);
		if (!bank)
			return AE_NO_MEMORY;
		// The bank is selected again before every unit, since another field sharing the select
		// register may have switched it in between.
		acpi_status st = field_write(f, fld->field.index, bank);
		aml_put(bank);
		TRY_AML(st);
		return region_rw(f, fld->field.region, write, byte_off, width, val);
	}
	case 1: {
		// The index register receives the unit's byte offset, not a unit number: with 4-byte units
		// the values go 0, 4, 8.
		aml_object *idx = aml_integer(byte_off);
		if (!idx)
			return AE_NO_MEMORY;
		acpi_status st = field_write(f, fld->field.index, idx);
		aml_put(idx);
		TRY_AML(st);
		if (write) {
			aml_object *v = aml_integer(*val);
			if (!v)
				return AE_NO_MEMORY;
			st = field_write(f, fld->field.data, v);
			aml_put(v);
			return st;
		}
		aml_object *v = nullptr;
		TRY_AML(field_read(f, fld->field.data, &v));
		st = to_integer(v, val);
		aml_put(v);
		return st;
	}
	}
	return AE_AML_OPERAND_TYPE;
}

static bool bit_get(const u8 *p, u32 bit) { return (p[bit / 8] >> (bit % 8)) & 1; }
static void bit_set(u8 *p, u32 bit, bool v)
{
	if (v)
		p[bit / 8] = (u8)(p[bit / 8] | (1u << (bit % 8)));
	else
		p[bit / 8] = (u8)(p[bit / 8] & ~(1u << (bit % 8)));
}

// Fields up to an integer's width read as integers, longer ones as buffers.
static aml_object *bits_result(const u8 *bytes, u32 bit_len)
{
	u32 nbytes = (bit_len + 7) / 8;
	// The threshold follows the current integer width: a 40-bit field reads as an integer when
	// integers have 64 bits, and as a 5-byte buffer when they have 32.
	if (bit_len <= (aml_int_mask() == ~0ull ? 64u : 32u)) {
		u64 v = 0;
		for (u32 i = 0; i < nbytes; i++)
			v |= (u64)bytes[i] << (8 * i);
		return aml_integer(v);
	}
	return aml_buffer(bytes, nbytes);
}

// The bytes a value writes, least significant first, zero-extended.
static acpi_status value_bytes(aml_object *v, u8 *dst, u32 nbytes)
{
	memset(dst, 0, nbytes);
	if (v->type == ACPI_TYPE_INTEGER) {
		// The low bytes win when the field is narrower than the value: 0x1234 into one byte gives
		// 0x34.
		for (u32 i = 0; i < nbytes && i < 8; i++)
			dst[i] = (u8)(v->integer >> (8 * i));
		return AE_OK;
	}
	aml_object *b = nullptr;
	TRY_AML(to_buffer(v, &b));
	// A longer value is cut at the field's size; a shorter one leaves the zeroes above it.
	memcpy(dst, b->buffer.ptr, b->buffer.len < nbytes ? b->buffer.len : nbytes);
	aml_put(b);
	return AE_OK;
}

// The field's bits from its units into bytes.
static acpi_status read_units(frame *f, aml_object *fld, u8 *bytes) __interpreter_held
{
	u32 width = access_bytes(fld->field.flags), wbits = width * 8;
	u32 start = fld->field.bit_off, end = start + fld->field.bit_len;
	acpi_status st = AE_OK;
	// Starts at the unit that holds the first bit, which may lie before the field: with byte
	// access, bit_off 12 and bit_len 8, the units begin at bits 8 and 16.
	for (u32 unit = start / wbits * wbits; ACPI_SUCCESS(st) && unit < end; unit += wbits) {
		u64 v = 0;
		st = unit_rw(f, fld, false, unit / 8, width, &v);
		// lo and hi clip the unit to the field. In that example the first unit gives bits 12 to 15
		// as result bits 0 to 3, and the second gives bits 16 to 19 as result bits 4 to 7.
		u32 lo = unit > start ? unit : start, hi = unit + wbits < end ? unit + wbits : end;
		for (u32 b = lo; ACPI_SUCCESS(st) && b < hi; b++)
			bit_set(bytes, b - start, (v >> (b - unit)) & 1);
	}
	return st;
}

// The bytes into the field's units.
static acpi_status write_units(frame *f, aml_object *fld, u8 *bytes) __interpreter_held
{
	u32 width = access_bytes(fld->field.flags), wbits = width * 8;
	u32 start = fld->field.bit_off, end = start + fld->field.bit_len;
	u8 update = (fld->field.flags >> 5) & 3;
	acpi_status st = AE_OK;
	for (u32 unit = start / wbits * wbits; ACPI_SUCCESS(st) && unit < end; unit += wbits) {
		u32 lo = unit > start ? unit : start, hi = unit + wbits < end ? unit + wbits : end;
		u64 mask = 0, nv = 0;
		for (u32 b = lo; b < hi; b++) {
			mask |= 1ull << (b - unit);
			if (bit_get(bytes, b - start))
				nv |= 1ull << (b - unit);
		}
		// Shifting a 64-bit value by 64 is undefined in C++, so the mask of an 8-byte unit is
		// written out.
		u64 full = wbits == 64 ? ~0ull : (1ull << wbits) - 1;
		u64 base = 0;
		// A unit the field covers whole is written without a read, which matters for registers
		// that react to being read. Otherwise rule 0 fetches the old bits, rule 1 writes ones, and
		// the remaining values leave zeroes.
		if (mask != full) {
			// The bits of the unit outside the field follow the update rule.
			if (update == 0)
				st = unit_rw(f, fld, false, unit / 8, width, &base);
			else if (update == 1)
				base = full;
		}
		// Writing 0xA5 to the field at bit 12 of length 8, the first byte unit has mask 0xF0 and
		// nv 0x50; an old value of 0x3C becomes 0x5C.
		u64 out = ((base & ~mask) | nv) & full;
		if (ACPI_SUCCESS(st))
			st = unit_rw(f, fld, true, unit / 8, width, &out);
	}
	return st;
}

// Reads or writes the units, under the global lock when the field's lock
// rule asks for it.
template <typename Units>
static acpi_status units_locked(frame *f, aml_object *fld, u8 *bytes, Units units) __interpreter_held
{
	// Bit 4 is the lock rule. The lock is held over all units, so firmware that takes the same
	// lock cannot get between the read and the write back of a shared unit.
	if (!(fld->field.flags & 0x10))
		return units(f, fld, bytes);
	u32 handle;
	acpi_status st = acpi_acquire_global_lock(0xFFFF, &handle);
	if (ACPI_FAILURE(st))
		return st;
	st = units(f, fld, bytes);
	(void)acpi_release_global_lock(handle);
	return st;
}

// The field unit NODE names and a zeroed staging buffer for its bits (with
// room for the last unit's spill), or why there is none.
static acpi_status field_buffer(aml_node *node, aml_object **fld, u8 **bytes, u32 *nbytes)
{
	*fld = node->object;
	// The object is tested too, because a node can have the right type and still hold no object.
	if (!*fld || node->type != ACPI_TYPE_FIELD_UNIT)
		return AE_AML_OPERAND_TYPE;
	*nbytes = ((*fld)->field.bit_len + 7) / 8;
	*bytes = (u8 *)kzalloc(*nbytes + 8, GFP_KERNEL);
	return *bytes ? AE_OK : AE_NO_MEMORY;
}

acpi_status field_read(frame *f, aml_node *node, aml_object **out)
{
	aml_object *fld;
	u8 *bytes;
	u32 nbytes;
	acpi_status st = field_buffer(node, &fld, &bytes, &nbytes);
	if (ACPI_FAILURE(st))
		return st;
	st = units_locked(f, fld, bytes, read_units);
	if (ACPI_SUCCESS(st)) {
		*out = bits_result(bytes, fld->field.bit_len);
		if (!*out)
			st = AE_NO_MEMORY;
	}
	kfree(bytes);
	return st;
}

acpi_status field_write(frame *f, aml_node *node, aml_object *v)
{
	aml_object *fld;
	u8 *bytes;
	u32 nbytes;
	acpi_status st = field_buffer(node, &fld, &bytes, &nbytes);
	if (ACPI_FAILURE(st))
		return st;
	// The value is converted before the lock is taken or a register touched, so one that cannot
	// become bytes changes nothing.
	st = value_bytes(v, bytes, nbytes);
	if (ACPI_SUCCESS(st))
		st = units_locked(f, fld, bytes, write_units);
	kfree(bytes);
	return st;
}

acpi_status bfield_read(aml_object *bf, aml_object **out)
{
	aml_object *buf = bf->bfield.buf;
	u32 nbytes = (bf->bfield.bit_len + 7) / 8;
	u8 *bytes = (u8 *)kzalloc(nbytes + 1, GFP_KERNEL);
	if (!bytes)
		return AE_NO_MEMORY;
	// bit_off + bit_len must lie within the buffer: the loop does not compare against its length.
	for (u32 b = 0; b < bf->bfield.bit_len; b++)
		bit_set(bytes, b, bit_get(buf->buffer.ptr, bf->bfield.bit_off + b));
	*out = bits_result(bytes, bf->bfield.bit_len);
	kfree(bytes);
	return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status bfield_write(aml_object *bf, aml_object *v)
{
	aml_object *buf = bf->bfield.buf;
	u32 nbytes = (bf->bfield.bit_len + 7) / 8;
	u8 *bytes = (u8 *)kzalloc(nbytes + 8, GFP_KERNEL);
	if (!bytes)
		return AE_NO_MEMORY;
	// The value is staged in full before the first bit is written, so it may be the very buffer
	// the field lies over.
	acpi_status st = value_bytes(v, bytes, nbytes);
	if (ACPI_SUCCESS(st))
		for (u32 b = 0; b < bf->bfield.bit_len; b++)
			bit_set(buf->buffer.ptr, bf->bfield.bit_off + b, bit_get(bytes, b));
	kfree(bytes);
	return st;
}

acpi_status parse_field_list(frame *f, const u8 *end, u8 kind, u8 flags, aml_node *region, aml_node *index,
			     aml_node *data, u64 bank_value)
{
	// Kind 0 needs a region, kind 1 an index and a data field but no region, and kind 2 a region
	// plus its bank register in index.
	if ((kind != 1 && (!region || region->type != ACPI_TYPE_REGION)) ||
	    (kind == 1 && (!index || !data || index->type != ACPI_TYPE_FIELD_UNIT || data->type != ACPI_TYPE_FIELD_UNIT)) ||
	    (kind == 2 && (!index || index->type != ACPI_TYPE_FIELD_UNIT))) {
		aml_print_error(f, "Field declared over an object that is not a region or field", AE_AML_OPERAND_TYPE);
		return AE_AML_OPERAND_TYPE;
	}
	u32 bit = 0;
	u8 attrib = 0;
	while (f->pc < end) {
		u8 c = *f->pc;
		u32 len;
		if (c == 0x00) { /* reserved bits */
			f->pc++;
			// Lengths in the list count bits. A reserved run makes no object and only moves the
			// next field's offset.
			TRY_AML(pkg_length(f, &len));
			bit += len;
		} else if (c == 0x01 || c == 0x03) { /* access type, plain or extended */
			u32 n = c == 0x01 ? 3 : 4;
			if (!more_bytes(f, n))
				return AE_AML_BAD_OPCODE;
			// Only the access type changes; the lock and update bits in the high half stay. It
			// holds for the fields that follow, not for those already made.
			flags = (u8)((flags & 0xF0) | (f->pc[1] & 0x0F));
			attrib = f->pc[2];
			f->pc += n;
		} else if (c == 0x02) { /* connection: recorded nowhere here */
			f->pc++;
			// Parsed only to get past it: a buffer is evaluated and dropped, a name is read and
			// not looked up.
			if (more_bytes(f, 1) && *f->pc == 0x11) {
				aml_object *b = nullptr;
				TRY_AML(eval_arg(f, &b));
				aml_put(b);
			} else {
				aml_name n;
				TRY_AML(parse_name(f, &n));
			}
		} else if (lead_name_char(c)) {
			if (!more_bytes(f, 4))
				return AE_AML_BAD_OPCODE;
			// The name refers to the AML bytes in place, so it is set up before pc moves on.
			aml_name n = {false, 0, 1, f->pc};
			f->pc += 4;
			TRY_AML(pkg_length(f, &len));
			aml_node *node;
			acpi_status st = create_node(f, &n, ACPI_TYPE_FIELD_UNIT, &node);
			if (st == AE_ALREADY_EXISTS) {
				printk(KERN_ERR "ACPI Error: [%4.4s] already exists, field ignored\n", (const char *)n.segs);
			} else {
				TRY_AML(st);
				aml_object *fld = aml_alloc(ACPI_TYPE_FIELD_UNIT);
				if (!fld)
					return AE_NO_MEMORY;
				fld->field.kind = kind;
				fld->field.flags = flags;
				fld->field.attrib = attrib;
				fld->field.bit_off = bit;
				fld->field.bit_len = len;
				fld->field.region = region;
				fld->field.index = index;
				fld->field.data = data;
				fld->field.bank_value = bank_value;
				node->object = fld;
			}
			// Counted for an ignored duplicate as well, so that later fields keep their place:
			// after fields of 8 and 4 bits the third starts at bit 12, whether or not the second
			// was made.
			bit += len;
		} else {
			return AE_AML_BAD_OPCODE;
		}
	}
	return AE_OK;
}

acpi_status region_declare(frame *, aml_node *node)
{
	aml_object *r = node->object;
	char name[5];
	memcpy(name, &node->name, 4);
	name[4] = 0;
	// A refusal still returns AE_OK so that the rest of the table loads. The flag makes region_rw
	// turn away later accesses, and keeps aml_put from giving back a range that was not
	// registered.
	if (r->region.space == 0 && acpi_os_memory_is_kernel(r->region.base, r->region.len)) {
		printk(KERN_ERR "ACPI Error: Region [%s] (0x%llx-0x%llx) lies in memory the kernel owns, refused\n", name,
		       (unsigned long long)r->region.base, (unsigned long long)(r->region.base + r->region.len - 1));
		r->region.refused = true;
		return AE_OK;
	}
	// The outcome is ignored, so it does not stop the declaration. aml_put hands the range back
	// under the same conditions when the region object is freed.
	if (r->region.space <= 1 && r->region.len)
		(void)acpi_os_validate_address(r->region.space, r->region.base, r->region.len, name);
	return AE_OK;
}
