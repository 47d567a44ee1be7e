// Prefetch instructions may fault on addresses they never use: the
// page-fault path ignores such faults. The prefixes are walked over the
// at most 15 bytes of one instruction, each read fault-tolerantly.
#include "asm/probe.h"
#include "asm/ptrace.h"

#define PF_INSTR 0x10
// The top of user space: a user instruction pointer above it is bogus.
#define TASK_SIZE_MAX 0x00007ffffffff000UL

extern "C" int is_prefetch(regs_frame *regs, unsigned long error_code)
{
	if (error_code & PF_INSTR)
		return 0;

	if (user_mode(regs) && regs->ip >= TASK_SIZE_MAX)
		return 0;

	const u8 *instr = (const u8 *)regs->ip;
	const u8 *max_instr = instr + 15;
	int prefetch = 0;

	while (instr < max_instr) {
		u8 opcode;
		if (safe_read_u8(instr, &opcode))
			break;
		instr++;

		u8 hi = opcode & 0xf0, lo = opcode & 0x0f;
		bool more = false;
		switch (hi) {
		case 0x20:
		case 0x30:
			// Segment override prefixes 0x26, 0x2e, 0x36, 0x3e.
			more = (lo & 7) == 6;
			break;
		case 0x40:
			// A REX prefix, in 64-bit code only.
			more = !user_mode(regs) || regs->cs == 0x33;
			break;
		case 0x60:
			more = lo >= 4 && lo <= 7;
			break;
		case 0xf0:
			more = !lo || (lo >> 1) == 1;
			break;
		case 0x00: {
			u8 next;
			if (safe_read_u8(instr, &next))
				break;
			prefetch = lo == 0xf && (next == 0x0d || next == 0x18);
			break;
		}
		default:
			break;
		}
		if (!more)
			break;
	}
	return prefetch;
}

