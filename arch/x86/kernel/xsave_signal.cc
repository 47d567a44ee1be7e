// The FPU block of a 64-bit signal frame: the task's x87/SSE (and, with
// XSAVE, extended) state saved to the user stack for the handler, and
// loaded back from it at sigreturn. Both go through the task's save area,
// so that a fault on the user stack never happens with the FPU half
// switched: the lazy restore loads the area on the next FPU use.
#include "asm/i387.h"
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "asm/xsave.h"
#include "vorix/errno.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#include "vorix/bug.h"

static bool uses_xsave(void) { return current_thread_info()->status & THS_XSAVE; }

extern "C" {
int check_for_xstate(i387_fxsave_struct *fx, void *fpstate, sw_reserved_bytes *sw)
{
	u32 magic2;

	if (copy_from_user(sw, &fx->sw_reserved, sizeof(*sw)))
		return -1;
	if (sw->magic1 != FP_XSTATE_MAGIC1 || sw->xstate_size < FXSAVE_SIZE + 64 ||
	    sw->xstate_size > xstate_size || sw->xstate_size > sw->extended_size)
		return -1;
	if (get_user(magic2, (u32 *)((char *)fpstate + sw->extended_size - XSTATE_MAGIC2_BYTES)) ||
	    magic2 != FP_XSTATE_MAGIC2)
		return -1;
	return 0;
}

// 1 saved, 0 nothing to save, negative on error.
int save_i387_xstate(void *buf)
{
	task_struct *tsk = current;

	BUG_ON(sig_xstate_size < xstate_size);
	if (!access_ok(VERIFY_WRITE, buf, sig_xstate_size))
		return -EACCES;
	if ((unsigned long)buf % 64)
		printk("save_i387_xstate: bad fpstate %p\n", buf);
	if (!(tsk->flags & TASK_USED_FPU))
		return 0;

	preempt_disable();
	unlazy_fpu(tsk);
	preempt_enable();
	if (clear_user(buf, sig_xstate_size))
		return -EFAULT;
	if (copy_to_user(buf, tsk->thread.fpu_area, uses_xsave() ? xstate_size : FXSAVE_SIZE))
		return -1;

	// The handler starts with a fresh FPU state on first use.
	tsk->flags &= ~TASK_USED_FPU;

	if (uses_xsave()) {
		u64 bv;
		i387_fxsave_struct *fx = (i387_fxsave_struct *)buf;
		u32 *magic2 = (u32 *)((char *)buf + sig_xstate_size - XSTATE_MAGIC2_BYTES);
		u64 *xstate_bv = (u64 *)((char *)buf + FXSAVE_SIZE);

		if (copy_to_user(&fx->sw_reserved, &fx_sw_reserved, sizeof(fx_sw_reserved)))
			return -EFAULT;
		if (put_user((u32)FP_XSTATE_MAGIC2, magic2))
			return -EFAULT;
		// x87 and SSE are always marked present, so that a handler that
		// edits only the legacy area has its changes restored.
		if (get_user(bv, xstate_bv))
			return -EFAULT;
		bv |= XSTATE_FPSSE;
		if (put_user(bv, xstate_bv))
			return -EFAULT;
	}
	return 1;
}

static void drop_fpu_state(void)
{
	clear_fpu(current);
	current->flags &= ~TASK_USED_FPU;
}

int restore_i387_xstate(void *buf)
{
	task_struct *tsk = current;
	thread_xstate *area;
	int err;

	if (!buf) {
		if (tsk->flags & TASK_USED_FPU)
			drop_fpu_state();
		return 0;
	}
	if (!access_ok(VERIFY_READ, buf, sig_xstate_size))
		return -EACCES;
	if (!(tsk->flags & TASK_USED_FPU)) {
		err = init_fpu(tsk);
		if (err)
			return err;
	}
	// The frame's state replaces whatever is live.
	preempt_disable();
	clear_fpu(tsk);
	preempt_enable();

	area = tsk->thread.fpu_area;
	// A legacy frame may be just the 512-byte image: nothing past it is read.
	if (copy_from_user(area, buf, FXSAVE_SIZE))
		goto bad;
	// What the restore instruction would refuse with a fault.
	if (area->fxsave.mxcsr & ~mxcsr_feature_mask)
		goto bad;
	if (uses_xsave()) {
		xsave_hdr_struct *hdr = &area->xsave.xsave_hdr;
		sw_reserved_bytes sw;

		if (!((unsigned long)buf % 64) && !check_for_xstate((i387_fxsave_struct *)buf, buf, &sw)) {
			if (copy_from_user((char *)area + FXSAVE_SIZE, (char *)buf + FXSAVE_SIZE,
					   xstate_size - FXSAVE_SIZE))
				goto bad;
			// Components the frame does not carry start afresh.
			if (hdr->xstate_bv & ~pcntxt_mask)
				goto bad;
			hdr->xstate_bv &= sw.xstate_bv & pcntxt_mask;
		} else {
			// A legacy frame: x87 and SSE from it, the rest reset.
			hdr->xstate_bv = XSTATE_FPSSE;
		}
		memset(hdr->reserved1, 0, sizeof(hdr->reserved1));
		memset(hdr->reserved2, 0, sizeof(hdr->reserved2));
	}
	return 0;
bad:
	drop_fpu_state();
	return -1;
}
}
