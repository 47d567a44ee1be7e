// Without working atomics on user memory no robust list is taken or
// shown, by the 64-bit calls and the 32-bit ones alike.
#include "vorix/compat.h"
#include "vorix/errno.h"
#include "vorix/futex.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/syscalls.h"

extern "C" {
long compat_sys_set_robust_list(compat_uptr_t head, u32 len);
long compat_sys_get_robust_list(int pid, compat_uptr_t *head_ptr, u32 *len_ptr);
}

KTEST(futex_robust_list_calls_need_cmpxchg)
{
	void *saved = current->robust_list, *saved_compat = current->compat_robust_list;
	int enabled = futex_cmpxchg_enabled;
	futex_cmpxchg_enabled = 0;
	long set64 = sys_set_robust_list((robust_list_head *)0x1000, sizeof(robust_list_head));
	long get64 = sys_get_robust_list(0, nullptr, nullptr);
	long set32 = compat_sys_set_robust_list(0x1000, 12);
	long get32 = compat_sys_get_robust_list(0, nullptr, nullptr);
	futex_cmpxchg_enabled = enabled;
	KEXPECT(set64 == -ENOSYS);
	KEXPECT(get64 == -ENOSYS);
	KEXPECT(set32 == -ENOSYS);
	KEXPECT(get32 == -ENOSYS);
	KEXPECT(current->robust_list == saved);
	KEXPECT(current->compat_robust_list == saved_compat);
	current->robust_list = saved;
	current->compat_robust_list = saved_compat;
}
