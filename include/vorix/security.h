#pragma once
// Security hooks: each returns 0 to allow the operation or a negative
// error to refuse it. Until the security framework exists the stand-ins
// of kernel/pending/security.cc allow everything.
#include "vorix/compiler.h"

__BEGIN_C
// Asked first by every action of the syslog call (the action type).
[[nodiscard]] int security_syslog(int type);
// Asked before a task is created (the clone flags).
[[nodiscard]] int security_task_create(unsigned long clone_flags);
__END_C
