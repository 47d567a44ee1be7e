// Stand-in security hooks until the security framework exists: no policy
// is loaded, so every operation is allowed.
#include "vorix/security.h"

extern "C" {
int security_syslog(int type) { return 0; }
}

extern "C" int security_task_create(unsigned long clone_flags) { return 0; }
