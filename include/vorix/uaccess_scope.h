#pragma once
// Running a user-copying path on kernel buffers: the address limit covers
// everything while the guard lives and is restored on every path. Only
// kernel buffers, or addresses known to be user ones, may be passed while
// it is lifted.
#include "asm/thread_info.h"

#define KERNEL_DS (~0UL)

class kernel_uaccess_scope {
public:
	kernel_uaccess_scope() : saved_(current_thread_info()->addr_limit.seg)
	{
		current_thread_info()->addr_limit.seg = KERNEL_DS;
	}
	~kernel_uaccess_scope() { current_thread_info()->addr_limit.seg = saved_; }
	kernel_uaccess_scope(const kernel_uaccess_scope &) = delete;
	kernel_uaccess_scope &operator=(const kernel_uaccess_scope &) = delete;

private:
	unsigned long saved_;
};
