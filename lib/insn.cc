// The instruction decoder: each step decodes its part once, running the
// steps before it first, and reads only the bytes the attributes call for.
#include "vorix/insn.h"
#include "vorix/string.h"

namespace {

u8 peek(const insn *in, unsigned n = 0) { return in->next[n]; }

s32 take(insn *in, unsigned bytes)
{
	s32 v;
	switch (bytes) {
	case 1:
		v = (s8)in->next[0];
		break;
	case 2: {
		s16 w;
		memcpy(&w, in->next, 2);
		v = w;
		break;
	}
	default:
		memcpy(&v, in->next, 4);
		break;
	}
	in->next += bytes;
	return v;
}

insn_attr_t prefix_kind(u8 byte) { return inat_get_opcode_attribute(byte) & INAT_PFX_MASK; }

u8 last_prefix(const insn *in) { return in->prefixes.bytes[3]; }

// A value of the given size (2, 4 or 8 bytes), 8 as two halves.
void take_sized(insn *in, insn_field *lo, insn_field *hi, unsigned size)
{
	if (size == 8) {
		lo->value = take(in, 4);
		lo->size = 4;
		hi->value = take(in, 4);
		hi->size = 4;
		return;
	}
	lo->value = take(in, size);
	lo->size = (u8)size;
}

} // namespace

extern "C" {

void insn_init(insn *in, const void *kaddr, int x86_64)
{
	memset(in, 0, sizeof(*in));
	in->start = in->next = (const u8 *)kaddr;
	in->long_mode = x86_64 ? 1 : 0;
	in->operand_size = 4;
	in->address_size = x86_64 ? 8 : 4;
}

void insn_get_prefixes(insn *in)
{
	insn_field *p = &in->prefixes;
	u8 last = 0;
	int nb = 0;

	if (p->done)
		return;
	for (;;) {
		u8 b = peek(in);
		insn_attr_t kind = prefix_kind(b);
		if (!kind)
			break;
		bool seen = false;
		for (int i = 0; i < nb; i++)
			if (p->bytes[i] == b)
				seen = true;
		if (!seen) {
			if (nb == 4)
				break;	/* a fifth distinct prefix: invalid, left unread */
			p->bytes[nb++] = b;
			if (kind == INAT_PFX_ADDRSZ)
				in->address_size ^= in->long_mode ? 12 : 6;
			else if (kind == INAT_PFX_OPNDSZ)
				in->operand_size ^= 6;
		}
		last = b;
		p->size++;
		in->next++;
	}
	if (last && last != p->bytes[3]) {
		// Byte 3 holds the last prefix; its old value moves to the slot
		// the last prefix had.
		if (p->bytes[3]) {
			u8 old = p->bytes[3];
			for (int i = 0; i < 3; i++)
				if (p->bytes[i] == last)
					p->bytes[i] = old;
		}
		p->bytes[3] = last;
	}
	p->done = 1;

	if (in->long_mode && (inat_get_opcode_attribute(peek(in)) & INAT_REX)) {
		u8 b = peek(in);
		in->rex.value = b;
		in->rex.size = 1;
		in->next++;
		if (b & 8)
			in->operand_size = 8;
	}
	in->rex.done = 1;
}

void insn_get_opcode(insn *in)
{
	insn_field *op = &in->opcode;

	if (op->done)
		return;
	if (!in->prefixes.done)
		insn_get_prefixes(in);
	u8 b = peek(in);
	op->bytes[op->size++] = b;
	in->next++;
	insn_attr_t attr = inat_get_opcode_attribute(b);
	while ((attr & INAT_ESC_MASK) && op->size < 3) {
		b = peek(in);
		op->bytes[op->size++] = b;
		in->next++;
		attr = inat_get_escape_attribute(b, last_prefix(in), attr);
	}
	in->attributes = attr;
	op->done = 1;
}

void insn_get_modrm(insn *in)
{
	insn_field *m = &in->modrm;

	if (m->done)
		return;
	if (!in->opcode.done)
		insn_get_opcode(in);
	if (in->attributes & INAT_MODRM) {
		m->value = peek(in);
		m->size = 1;
		in->next++;
		if (in->attributes & INAT_GRP_MASK)
			in->attributes = inat_get_group_attribute((u8)m->value, last_prefix(in), in->attributes);
	}
	if (in->long_mode && (in->attributes & INAT_FORCE64))
		in->operand_size = 8;
	m->done = 1;
}

void insn_get_sib(insn *in)
{
	if (in->sib.done)
		return;
	if (!in->modrm.done)
		insn_get_modrm(in);
	if (in->modrm.size && in->address_size != 2) {
		u8 modrm = (u8)in->modrm.value;
		if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
			in->sib.value = peek(in);
			in->sib.size = 1;
			in->next++;
		}
	}
	in->sib.done = 1;
}

void insn_get_displacement(insn *in)
{
	insn_field *d = &in->displacement;

	if (d->done)
		return;
	if (!in->sib.done)
		insn_get_sib(in);
	if (in->modrm.size) {
		u8 modrm = (u8)in->modrm.value;
		unsigned mod = modrm >> 6, rm = modrm & 7, size = 0;
		if (mod == 1) {
			size = 1;
		} else if (in->address_size == 2) {
			if ((mod == 0 && rm == 6) || mod == 2)
				size = 2;
		} else if ((mod == 0 && rm == 5) || mod == 2 ||
			   (mod == 0 && in->sib.size && ((u8)in->sib.value & 7) == 5)) {
			size = 4;
		}
		if (size) {
			d->value = take(in, size);
			d->size = (u8)size;
		}
	}
	d->done = 1;
}

void insn_get_immediate(insn *in)
{
	insn_field *im = &in->immediate, *im2 = &in->immediate2;

	if (im->done)
		return;
	if (!in->displacement.done)
		insn_get_displacement(in);
	if (in->attributes & INAT_MOFFSET) {
		take_sized(in, im, im2, in->address_size);
		im->done = im2->done = 1;
		return;
	}
	switch ((in->attributes & INAT_IMM_MASK) >> INAT_IMM_SHIFT) {
	case 0:
		break;
	case INAT_IMM_BYTE:
		im->value = take(in, 1);
		im->size = 1;
		break;
	case INAT_IMM_WORD:
		im->value = take(in, 2);
		im->size = 2;
		break;
	case INAT_IMM_DWORD:
		im->value = take(in, 4);
		im->size = 4;
		break;
	case INAT_IMM_QWORD:
		take_sized(in, im, im2, 8);
		break;
	case INAT_IMM_PTR:
		if (in->operand_size != 8) {
			im->value = take(in, in->operand_size == 2 ? 2 : 4);
			im->size = in->operand_size == 2 ? 2 : 4;
		}
		im2->value = take(in, 2);
		im2->size = 2;
		break;
	case INAT_IMM_VWORD32:
		im->value = take(in, in->operand_size == 2 ? 2 : 4);
		im->size = in->operand_size == 2 ? 2 : 4;
		break;
	case INAT_IMM_VWORD:
		take_sized(in, im, im2, in->operand_size);
		break;
	}
	if (in->attributes & INAT_SCNDIMM) {
		im2->value = take(in, 1);
		im2->size = 1;
	}
	im->done = im2->done = 1;
}

void insn_get_length(insn *in)
{
	if (in->length)
		return;
	if (!in->immediate.done)
		insn_get_immediate(in);
	in->length = (u8)(in->next - in->start);
}

int insn_rip_relative(insn *in)
{
	if (!in->long_mode)
		return 0;
	insn_get_modrm(in);
	if (!in->modrm.size)
		return 0;
	return ((u8)in->modrm.value & 0xc7) == 0x05;
}
}
