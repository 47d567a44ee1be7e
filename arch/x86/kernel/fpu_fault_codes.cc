// Which SIGFPE code an x87 or SIMD floating-point exception reports: the
// unmasked exception bits of the saved status, in the order the
// processor's manuals rank them.
#include "asm/i387.h"
#include "vorix/signal.h"

int x87_fpe_code(u16 swd, u16 cwd)
{
	unsigned int err = swd & ~cwd;

	if (err & 0x001)	/* invalid operation */
		return FPE_FLTINV;
	if (err & 0x004)	/* divide by zero */
		return FPE_FLTDIV;
	if (err & 0x008)	/* overflow */
		return FPE_FLTOVF;
	if (err & 0x012)	/* denormal, underflow */
		return FPE_FLTUND;
	if (err & 0x020)	/* precision */
		return FPE_FLTRES;
	return 0;
}

int simd_fpe_code(u32 mxcsr)
{
	// The flags in bits 0-5, each with its mask bit 7 places higher.
	switch ((mxcsr & 0x3f) & ~((mxcsr & 0x1f80) >> 7)) {
	case 0x001:
		return FPE_FLTINV;
	case 0x002:
	case 0x010:
		return FPE_FLTUND;
	case 0x004:
		return FPE_FLTDIV;
	case 0x008:
		return FPE_FLTOVF;
	case 0x020:
		return FPE_FLTRES;
	default:
		return 0;
	}
}
