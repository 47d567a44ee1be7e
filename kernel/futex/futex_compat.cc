// The 32-bit futex calls: the time-out record and the robust-list head
// have 32-bit layouts (the list itself is walked at exit by
// compat_exit_robust_list).
#include "kernel/futex/futex_internal.h"
#include "vorix/compat.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/futex.h"
#include "vorix/futex_abi.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/syscalls.h"
#include "vorix/time_abi.h"
#include "vorix/uaccess.h"

// The 12-byte 32-bit robust-list head: next, futex offset, pending.
constexpr unsigned long COMPAT_ROBUST_HEAD_SIZE = 12;

extern "C" {
long compat_sys_futex(u32 *uaddr, int op, u32 val, compat_timespec *utime, u32 *uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
		      cmd == FUTEX_WAIT_REQUEUE_PI)) {
		timespec ts;
		if (get_compat_timespec(&ts, utime))
			return -EFAULT;
		// The futex words are 32-bit, so user, addresses.
		kernel_uaccess_scope lifted;
		return sys_futex(uaddr, op, val, &ts, uaddr2, val3);
	}
	// Otherwise the fourth argument is a count, passed on as it is.
	return sys_futex(uaddr, op, val, (timespec *)utime, uaddr2, val3);
}

long compat_sys_set_robust_list(compat_uptr_t head, u32 len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (len != COMPAT_ROBUST_HEAD_SIZE)
		return -EINVAL;
	current->compat_robust_list = compat_ptr(head);
	return 0;
}

long compat_sys_get_robust_list(int pid, compat_uptr_t *head_ptr, u32 *len_ptr)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	void *head;
	long err = robust_list_lookup(pid, true, &head);
	if (err)
		return err;
	if (put_user((u32)COMPAT_ROBUST_HEAD_SIZE, len_ptr))
		return -EFAULT;
	return put_user((compat_uptr_t)(unsigned long)head, head_ptr) ? -EFAULT : 0;
}
}
