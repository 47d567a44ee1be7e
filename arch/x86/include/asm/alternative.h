#pragma once
// Run-time code patching (arch/x86/kernel/alternative.cc): instruction
// sequences replaced when the processor has a feature, LOCK prefixes
// turned off while one processor runs and back on when a second starts,
// and writes into live text.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct module;

// The synthetic feature "UP": the lock prefixes are in their
// one-processor form.
#ifndef X86_FEATURE_UP
#define X86_FEATURE_UP (3 * 32 + 9)
#endif

#define __alt_stringify_1(x) #x
#define __alt_stringify(x) __alt_stringify_1(x)

// One replaceable site (".altinstructions").
struct alt_instr {
	u8 *instr;
	u8 *replacement;
	u8 cpuid;
	u8 instrlen;
	u8 replacementlen;
	u8 pad1;
	u32 pad2;
};
static_assert(sizeof(alt_instr) == 24);
static_assert(__builtin_offsetof(alt_instr, cpuid) == 16);

// A LOCK prefix whose address goes into ".smp_locks": the prefix becomes
// a CS prefix (no effect) while only one processor is online. Host builds
// of kernel code keep plain prefixes.
#ifdef VORIX_HOST
#define LOCK_PREFIX "lock; "
#else
#define LOCK_PREFIX_HERE                  \
	".pushsection .smp_locks,\"a\"\n" \
	".balign 8\n"                     \
	".quad 671f\n"                    \
	".popsection\n"                   \
	"671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock; "
#endif

// The old instruction, replaced by the new one when the boot processor
// has the feature; the old one is padded to the new one's length.
#define ALTERNATIVE(oldinstr, newinstr, feature)                               \
	"661:\n\t" oldinstr "\n662:\n"                                          \
	".pushsection .altinstructions,\"a\"\n"                                \
	" .balign 8\n"                                                         \
	" .quad 661b\n"                                                        \
	" .quad 663f\n"                                                        \
	" .byte " __alt_stringify(feature) "\n"                                    \
	" .byte 662b-661b\n"                                                   \
	" .byte 664f-663f\n"                                                   \
	" .byte 0\n"                                                           \
	" .long 0\n"                                                           \
	".popsection\n"                                                        \
	".pushsection .discard,\"aw\",@progbits\n"                             \
	" .byte 0xff + (664f-663f) - (662b-661b)\n"                            \
	".popsection\n"                                                        \
	".pushsection .altinstr_replacement, \"ax\"\n"                         \
	"663:\n\t" newinstr "\n664:\n"                                         \
	".popsection"

#define alternative(oldinstr, newinstr, feature) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")

#define ASM_NOP_MAX 8

__BEGIN_C
extern int smp_alt_once, noreplace_smp, debug_alternative;
extern alt_instr __alt_instructions[], __alt_instructions_end[];
extern u8 *__smp_locks[], *__smp_locks_end[];

void add_nops(void *insns, unsigned int len);
void apply_alternatives(alt_instr *start, alt_instr *end);
void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
// text_poke for text other processors may be running: returns once every
// online processor runs the new bytes. Process context, text_mutex held.
void *text_poke_smp(void *addr, const void *opcode, size_t len);
// Serialises changes of shared kernel text.
extern struct mutex text_mutex;
void alternatives_smp_module_add(module *mod, char *name, void *locks, void *locks_end, void *text,
				 void *text_end);
void alternatives_smp_module_del(module *mod);
void alternatives_smp_switch(int smp);
void alternatives_smp_unlock(u8 **start, u8 **end, u8 *text, u8 *text_end);
void alternative_instructions(void);
// 1 while the lock prefixes are in their SMP form.
int alternatives_smp_mode(void);
__END_C
