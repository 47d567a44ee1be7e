/*
 * Names the MTRR registers and memory types and declares the state and operation table that the
 * MTRR code shares. Callers reach the hardware through mtrr_if, which is null until boot finds the
 * feature. The table's functions and the calls ending in _page count in pages, while mtrr_add and
 * mtrr_del take bytes. num_var_ranges bounds both the register numbers and the used part of
 * mtrr_usage_table.
 */
#pragma once
// Memory type range registers: the saved state and the operation table.
#include "vorix/compiler.h"
#include "vorix/mutex.h"
#include "vorix/types.h"

#define MTRRcap_MSR 0x0fe
#define MTRRdefType_MSR 0x2ff
// Base and mask registers alternate, so variable range 3 has its base at 0x206 and its mask at
// 0x207.
#define MTRRphysBase_MSR(reg) (0x200 + 2 * (reg))
#define MTRRphysMask_MSR(reg) (0x200 + 2 * (reg) + 1)
#define MTRRfix64K_00000_MSR 0x250
#define MTRRfix16K_80000_MSR 0x258
#define MTRRfix16K_A0000_MSR 0x259
#define MTRRfix4K_C0000_MSR 0x268
#define K8_MTRRFIXRANGE_DRAM_MODIFY 0x00080000U
#define K8_MTRR_RDMEM_WRMEM_MASK 0x18181818U

// Eight ranges of 64K, sixteen of 16K and sixty-four of 4K make 88.
#define MTRR_NUM_FIXED_RANGES 88
#define MTRR_MAX_VAR_RANGES 256
#define MTRR_NUM_TYPES 7

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6

// Separate bits, since one boot can find several kinds of difference.
#define MTRR_CHANGE_MASK_FIXED 0x01
#define MTRR_CHANGE_MASK_VARIABLE 0x02
#define MTRR_CHANGE_MASK_DEFTYPE 0x04

struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state_type {
	mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	// Bit 0 is what the trimming code tests, with have_fixed, before letting fixed ranges decide
	// below 1M.
	u8 enabled;
	u8 have_fixed;
	u8 def_type;
};

struct mtrr_ops {
	u32 vendor;
	u32 use_intel_if;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, u8 type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type);
	// A negative replace_reg means no register is being replaced; a negative result means none is
	// free.
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
	unsigned int (*num_var_ranges)(void);
};

__BEGIN_C
extern mtrr_state_type mtrr_state;
extern const mtrr_ops generic_mtrr_ops;
extern const mtrr_ops *mtrr_if;
extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
extern u64 size_or_mask, size_and_mask;
extern u64 mtrr_tom2;
extern mutex mtrr_mutex;

void get_mtrr_state(void);
void mtrr_wrmsr(unsigned msr, unsigned a, unsigned b);
int amd_special_default_mtrr(void);
[[nodiscard]] int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
[[nodiscard]] int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
[[nodiscard]] int mtrr_del_page(int reg, unsigned long base, unsigned long size);
[[nodiscard]] int mtrr_del(int reg, unsigned long base, unsigned long size);
const char *mtrr_attrib_to_str(int x);
void mtrr_save_fixed_ranges(void *info);
void mtrr_save_state(void);
void mtrr_ap_init(void);
void mtrr_aps_init(void);
void set_mtrr_aps_delayed_init(void);
__END_C
