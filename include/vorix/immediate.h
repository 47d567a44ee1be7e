#pragma once
// Immediate values: variables that hot code reads from the immediate
// operand of a load instruction rather than from memory. Setting one
// rewrites every such instruction (its sites) while other processors may
// be running them.
#include "vorix/compiler.h"
#include "vorix/types.h"

// One site; the build emits these into the "__imv" section.
struct __attribute__((packed)) imv_site {
	unsigned long var_addr;
	unsigned long imm_addr;	/* 0: forgotten, its code was freed */
	u8 imm_size;
	u8 insn_size;
};
static_assert(sizeof(imv_site) == 18);
static_assert(__builtin_offsetof(imv_site, imm_addr) == 8);
static_assert(__builtin_offsetof(imv_site, imm_size) == 16);
static_assert(__builtin_offsetof(imv_site, insn_size) == 17);

#define DECLARE_IMV(type, name) extern __typeof__(type) name##__imv
#define DEFINE_IMV(type, name) __typeof__(type) name##__imv

#ifdef VORIX_HOST
// Host tests run the portable code unpatched: the variable is the value.
#define imv_read(name) (*(volatile __typeof__(name##__imv) *)&name##__imv)
#else
// Reads a one-byte value through a 2-byte "mov $imm8, %reg8" (a legacy
// byte register, so that no prefix comes in between) or a four-byte one
// through "mov $imm32, %reg32".
#define imv_read(name)                                                                         \
	({                                                                                     \
		__typeof__(name##__imv) __imv_value;                                           \
		static_assert(sizeof(__imv_value) == 1 || sizeof(__imv_value) == 4);           \
		if constexpr (sizeof(__imv_value) == 1) {                                      \
			asm volatile(".pushsection __imv,\"aw\",@progbits\n\t"                          \
			    ".quad %c1, 1f - 1\n\t"                                            \
			    ".byte 1, 1f - 0f\n\t"                                             \
			    ".popsection\n\t"                                                  \
			    "0: movb $0, %0\n\t"                                               \
			    "1:\n\t"                                                           \
			    : "=q"(__imv_value)                                                \
			    : "i"(&name##__imv));                                              \
		} else {                                                                       \
			asm volatile(".pushsection __imv,\"aw\",@progbits\n\t"                          \
			    ".quad %c1, 1f - 4\n\t"                                            \
			    ".byte 4, 1f - 0f\n\t"                                             \
			    ".popsection\n\t"                                                  \
			    "0: movl $0, %k0\n\t"                                              \
			    "1:\n\t"                                                           \
			    : "=r"(__imv_value)                                                \
			    : "i"(&name##__imv));                                              \
		}                                                                              \
		__imv_value;                                                                   \
	})
#endif

// Context: process, may sleep. Stores the value, then brings the core
// kernel's sites and every module's up to date.
#define imv_set(name, value)                    \
	do {                                    \
		name##__imv = (value);          \
		core_imv_update();              \
		module_imv_update();            \
	} while (0)

__BEGIN_C
extern int imv_early_boot_complete;
void imv_update_range(const imv_site *begin, const imv_site *end);
void core_imv_update(void);
void module_imv_update(void);
void _module_imv_update(void);
void imv_unref(imv_site *begin, imv_site *end, void *start, unsigned long size);
void imv_unref_core_init(void);
void imv_init_complete(void);
int init_imv(void);
// One site: 0, -EBUSY (a probe's breakpoint is on it) or -EINVAL.
int arch_imv_update(const imv_site *site, int early);
void imv_synchronize_core(void *ignored);
__END_C
