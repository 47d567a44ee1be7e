#pragma once
// Copies between kernel and user memory. The copies return the number of
// bytes NOT copied; callers turn anything but 0 into -EFAULT. Until user
// address spaces exist these are the stand-ins of kernel/pending/uaccess.cc.
#include "vorix/compiler.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

__BEGIN_C
// Nonzero when [addr, addr + size) may be accessed for the given type.
int access_ok(int type, const void *addr, unsigned long size);
[[nodiscard]] unsigned long copy_to_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long copy_from_user(void *to, const void *from, unsigned long n);
__END_C
