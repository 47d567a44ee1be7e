/*
 * Packs what decoding must know about an opcode into one 32-bit attribute word, and declares the
 * record that collects an instruction's parts. The low bits hold small numbers read by mask and
 * shift; bits 14 to 19 are independent flags. The attribute lookups supply such words.
 */
#pragma once
// Splitting one x86 instruction into prefixes, REX, opcode, ModRM, SIB,
// displacement and immediates, without interpreting it. Each step runs
// the ones before it on first use.
#include "vorix/compiler.h"
#include "vorix/types.h"

// Opcode attribute words.
#define INAT_PFX_MASK 0xfU
#define INAT_PFX_OPNDSZ 1
#define INAT_PFX_REPNE 2
#define INAT_PFX_REPE 3
#define INAT_PFX_LOCK 4
#define INAT_PFX_CS 5
#define INAT_PFX_DS 6
#define INAT_PFX_ES 7
#define INAT_PFX_FS 8
#define INAT_PFX_GS 9
#define INAT_PFX_SS 10
#define INAT_PFX_ADDRSZ 11
#define INAT_ESC_SHIFT 4
#define INAT_ESC_MASK (3U << INAT_ESC_SHIFT)
#define INAT_GRP_SHIFT 6
#define INAT_GRP_MASK (31U << INAT_GRP_SHIFT)
#define INAT_IMM_SHIFT 11
// Bits 11 to 13 hold one kind, not flags: INAT_MODRM with INAT_IMM_BYTE shifted into place is
// 0x8800, and masking and shifting gives 1 back.
#define INAT_IMM_MASK (7U << INAT_IMM_SHIFT)
#define INAT_IMM_BYTE 1
#define INAT_IMM_WORD 2
#define INAT_IMM_DWORD 3
#define INAT_IMM_QWORD 4
#define INAT_IMM_PTR 5
#define INAT_IMM_VWORD32 6
#define INAT_IMM_VWORD 7
#define INAT_REX (1U << 14)
#define INAT_MODRM (1U << 15)
#define INAT_FORCE64 (1U << 16)
#define INAT_SCNDIMM (1U << 17)
#define INAT_MOFFSET (1U << 18)
#define INAT_VARIANT (1U << 19)

typedef u32 insn_attr_t;

// value and bytes share storage, so on x86 bytes[0] is value's low byte. Four bytes is the limit;
// a 64-bit immediate cannot fit in one field.
struct insn_field {
	union {
		s32 value;
		u8 bytes[4];
	};
	u8 done;
	u8 size;
};

struct insn {
	insn_field prefixes;
	insn_field rex;
	insn_field opcode;
	insn_field modrm;
	insn_field sib;
	insn_field displacement;
	insn_field immediate;
	insn_field immediate2;
	insn_attr_t attributes;
	u8 operand_size;
	u8 address_size;
	u8 length;
	u8 long_mode;
	const u8 *start;
	const u8 *next;
};

// The longest instruction the processor accepts.
#define INSN_MAX_LENGTH 15

__BEGIN_C
void insn_init(insn *in, const void *kaddr, int x86_64);
void insn_get_prefixes(insn *in);
void insn_get_opcode(insn *in);
void insn_get_modrm(insn *in);
void insn_get_sib(insn *in);
void insn_get_displacement(insn *in);
void insn_get_immediate(insn *in);
void insn_get_length(insn *in);
int insn_rip_relative(insn *in);
insn_attr_t inat_get_opcode_attribute(u8 opcode);
// The same opcode byte can name different instructions after 66, F2 or F3, hence last_prefix.
insn_attr_t inat_get_escape_attribute(u8 opcode, u8 last_prefix, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(u8 modrm, u8 last_prefix, insn_attr_t grp_attr);
__END_C
