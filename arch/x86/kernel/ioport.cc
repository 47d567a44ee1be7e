// Port access for user programs: the per-task I/O permission bitmap that
// the thread switch keeps in the processor's task-state segment, and the
// I/O privilege level in the saved flags.
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/tss.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"

// Opens and closes ports for the calling task. In the bitmap a set bit denies its port, so a fresh
// one is all ones. sys_ioperm edits the task's copy, then pushes it through native_set_io_bitmap
// into the running processor's segment; sys_iopl instead rewrites the two privilege bits in the
// saved flags.
#define IOPL_MASK 0x3000UL
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)

static void set_bitmap(unsigned long *bitmap, unsigned long first, unsigned long num, bool deny)
{
	// Port 0x3f8 is 1016, so with 64-bit longs it is bit 56 of word 15.
	for (unsigned long port = first; port < first + num; port++) {
		unsigned long bit = 1UL << (port % BITS_PER_LONG);
		if (deny)
			bitmap[port / BITS_PER_LONG] |= bit;
		else
			bitmap[port / BITS_PER_LONG] &= ~bit;
	}
}

extern "C" {

void native_set_io_bitmap(thread_state *t, unsigned long bytes)
{
	if (!bytes)
		return;
	tss_struct *tss = &per_cpu(init_tss, smp_processor_id());
	if (bytes > IO_BITMAP_BYTES)
		bytes = IO_BITMAP_BYTES;
	if (t->io_bitmap)
		memcpy(tss->io_bitmap, t->io_bitmap, bytes);
	else
		memset(tss->io_bitmap, 0xff, bytes);
}

long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	thread_state *t = &current->thread;

	// The first test rejects a zero count as well as a sum that wraps.
	if (from + num <= from || from + num > IO_BITMAP_BITS)
		return -EINVAL;
	if (turn_on && !capable(CAP_SYS_RAWIO))
		return -EPERM;

	if (!t->io_bitmap) {
		auto *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap = bitmap;
		set_tsk_thread_flag(current, THR_IO_BITMAP);
	}

	// The thread switch must not copy a half-updated bitmap from
	// another processor's segment.
	preempt_disable();
	set_bitmap(t->io_bitmap, from, num, !turn_on);

	unsigned long max_long = 0;
	for (unsigned long i = 0; i < IO_BITMAP_LONGS; i++)
		if (t->io_bitmap[i] != ~0UL)
			max_long = i;
	unsigned long bytes = (max_long + 1) * sizeof(long);
	// Cover the longer of the old and new extents. If port 0x3f8 was the highest one open, the old
	// extent is 128 bytes; closing the last open port gives 8, yet all 128 must be copied or the
	// segment would still allow it.
	unsigned long bytes_updated = bytes > t->io_bitmap_bytes ? bytes : t->io_bitmap_bytes;
	t->io_bitmap_bytes = (u32)bytes;
	native_set_io_bitmap(t, bytes_updated);
	preempt_enable();
	return 0;
}

long sys_iopl(unsigned int level, regs_frame *regs)
{
	unsigned int old = (regs->flags >> 12) & 3;

	if (level > 3)
		return -EINVAL;
	// Only raising the level needs the capability; keeping or lowering it does not.
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->flags = (regs->flags & ~IOPL_MASK) | ((unsigned long)level << 12);
	current->thread.iopl = (unsigned long)level << 12;
	return 0;
}
}
