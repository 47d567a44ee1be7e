#pragma once
// Readable lines for machine-check records of AMD processors of family
// 0Fh and later (drivers/edac/mce_amd.cc), and the hook through which a
// memory-controller driver decodes northbridge bus errors further.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct mce_record;
struct notifier_block;

// The northbridge error registers, split into halves.
struct err_regs {
	u32 nbcfg;
	u32 nbsh;
	u32 nbsl;
	u32 nbeah;
	u32 nbeal;
};

#define EC(x) ((x) & 0xffff)
#define XEC(x, mask) (((x) >> 16) & (mask))

#define TLB_ERROR(x) (((x) & 0xFFF0) == 0x0010)
#define MEM_ERROR(x) (((x) & 0xFF00) == 0x0100)
#define BUS_ERROR(x) (((x) & 0xF800) == 0x0800)

#define TT(x) (((x) >> 2) & 0x3)
#define LL(x) ((x) & 0x3)
#define II(x) (((x) >> 2) & 0x3)
#define RRRR(x) (((x) >> 4) & 0xf)
#define TO(x) (((x) >> 8) & 0x1)
#define PP(x) (((x) >> 9) & 0x3)

#define TT_MSG(x) tt_msgs[TT(x)]
#define II_MSG(x) ii_msgs[II(x)]
#define LL_MSG(x) ll_msgs[LL(x)]
#define TO_MSG(x) to_msgs[TO(x)]
#define PP_MSG(x) pp_msgs[PP(x)]
#define RRRR_MSG(x) rrrr_msgs[RRRR(x)]

#define K8_NBSH_ERR_CPU_VAL (1U << 24)

typedef void (*nb_bus_decoder_fn)(int node, err_regs *regs);

__BEGIN_C
extern const char *const tt_msgs[];
extern const char *const ll_msgs[];
extern const char *const rrrr_msgs[];
extern const char *const pp_msgs[];
extern const char *const to_msgs[];
extern const char *const ii_msgs[];
extern const char *const ext_msgs[];

void amd_report_gart_errors(bool on);
void amd_register_ecc_decoder(nb_bus_decoder_fn f);
void amd_unregister_ecc_decoder(nb_bus_decoder_fn f);
// Machine-check logging context: no locks, no allocation.
void amd_decode_nb_mce(int node, err_regs *regs, int handle_errors);
int amd_decode_mce(notifier_block *nb, unsigned long val, void *data);
__END_C
