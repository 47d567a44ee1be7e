// Whether the instruction at a stepped task's ip sets TF itself (POPF or
// IRET behind any prefixes): then the TF after the step is the task's.
#include "asm/segment.h"
#include "vorix/signal.h"
#include "vorix/step.h"

bool insn_sets_tf(const unsigned char *opcode, int len, unsigned long cs)
{
	for (int i = 0; i < len && i < MAX_INSN_SIZE; i++) {
		switch (opcode[i]) {
		case 0x9d:	/* popf */
		case 0xcf:	/* iret */
			return true;
		case 0x66: case 0x67:	/* operand and address size */
		case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:	/* segments */
		case 0xf0: case 0xf2: case 0xf3:	/* lock, repne, rep */
			continue;
		default:
			// REX prefixes exist only in 64-bit code; elsewhere 0x40-0x4f
			// are instructions of their own.
			if (cs == __USER_CS && (opcode[i] & 0xf0) == 0x40)
				continue;
			return false;
		}
	}
	return false;
}
