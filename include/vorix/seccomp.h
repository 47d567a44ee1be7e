#pragma once
// Secure computing (kernel/task/seccomp.cc).
#include "vorix/compiler.h"

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1

// Whether strict mode lets the call through (compat: a 32-bit call).
bool seccomp_strict_allows(int nr, bool compat);

__BEGIN_C
// Returns when the call may proceed; otherwise the task is ended.
void __secure_computing(int this_syscall);
long prctl_get_seccomp(void);
[[nodiscard]] long prctl_set_seccomp(unsigned long seccomp_mode);
__END_C
