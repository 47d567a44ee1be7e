// Save-area layout maths shared by the FPU code: tag-word conversions
// between the legacy environment and the FXSAVE image, the initial area,
// and the XSAVE context sizes. No machine access here.
#include "asm/i387.h"
#include "asm/xsave.h"
#include "vorix/errno.h"
#include "vorix/string.h"

#define FPU_TAG_VALID 0
#define FPU_TAG_ZERO 1
#define FPU_TAG_SPECIAL 2
#define FPU_TAG_EMPTY 3

extern "C" {
// An abridged bit is set unless both tag bits are 11 (empty).
u16 twd_i387_to_fxsr(u16 twd)
{
	u32 tmp = ~(u32)twd & 0xffff;

	tmp = (tmp | (tmp >> 1)) & 0x5555;
	tmp = (tmp | (tmp >> 1)) & 0x3333;
	tmp = (tmp | (tmp >> 2)) & 0x0f0f;
	tmp = (tmp | (tmp >> 4)) & 0x00ff;
	return (u16)tmp;
}

// The image keeps registers in stack order; tags are per physical register.
u32 twd_fxsr_to_i387(const i387_fxsave_struct *fxsave)
{
	u32 tos = (fxsave->swd >> 11) & 7;
	u32 twd = fxsave->twd;
	u32 ret = 0xffff0000u;

	for (u32 i = 0; i < 8; i++) {
		u32 tag = FPU_TAG_EMPTY;
		if (twd & (1u << i)) {
			u16 w[5];
			memcpy(w, (const u8 *)fxsave->st_space + ((i - tos) & 7) * 16, sizeof(w));
			u32 exp = w[4] & 0x7fff;
			if (exp == 0x7fff)
				tag = FPU_TAG_SPECIAL;
			else if (!exp)
				tag = (w[0] | w[1] | w[2] | w[3]) ? FPU_TAG_SPECIAL : FPU_TAG_ZERO;
			else
				tag = (w[3] & 0x8000) ? FPU_TAG_VALID : FPU_TAG_SPECIAL;
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

void convert_from_fxsr(user_i387_ia32_struct *env, const i387_fxsave_struct *fxsave, u32 fcs,
		       u32 fos)
{
	env->cwd = fxsave->cwd | 0xffff0000u;
	env->swd = fxsave->swd | 0xffff0000u;
	env->twd = twd_fxsr_to_i387(fxsave);
	env->fip = (u32)fxsave->rip;
	env->foo = (u32)fxsave->rdp;
	env->fcs = fcs;
	env->fos = fos;
	for (int i = 0; i < 8; i++)
		memcpy((u8 *)env->st_space + i * 10, (const u8 *)fxsave->st_space + i * 16, 10);
}

void convert_to_fxsr(i387_fxsave_struct *fxsave, const user_i387_ia32_struct *env)
{
	fxsave->cwd = (u16)env->cwd;
	fxsave->swd = (u16)env->swd;
	fxsave->twd = twd_i387_to_fxsr((u16)env->twd);
	fxsave->fop = (u16)(env->fcs >> 16);
	fxsave->rip = env->fip;
	fxsave->rdp = env->foo;
	for (int i = 0; i < 8; i++)
		memcpy((u8 *)fxsave->st_space + i * 16, (const u8 *)env->st_space + i * 10, 10);
}

// All components initial: with XSAVE the zeroed header says so.
void fpu_area_init(void *area, unsigned int size)
{
	auto *fx = (i387_fxsave_struct *)area;

	memset(area, 0, size);
	fx->cwd = FPU_DEFAULT_CWD;
	fx->mxcsr = MXCSR_DEFAULT;
}

int xstate_features(u32 eax, u32 edx, u64 *mask)
{
	u64 m = ((u64)edx << 32) | eax;

	*mask = m;
	if ((m & XSTATE_FPSSE) != XSTATE_FPSSE)
		return -EINVAL;
	*mask = m & XCNTXT_MASK;
	return 0;
}

xstate_sizes xstate_sizes_for(u32 ebx)
{
	return {ebx, ebx + XSTATE_MAGIC2_BYTES, ebx + SIG_XSTATE_IA32_EXTRA};
}

void fill_sw_reserved(sw_reserved_bytes *sw, unsigned int extended_size, u64 mask,
		      unsigned int size)
{
	memset(sw, 0, sizeof(*sw));
	sw->magic1 = FP_XSTATE_MAGIC1;
	sw->extended_size = extended_size;
	sw->xstate_bv = mask;
	sw->xstate_size = size;
}
}
