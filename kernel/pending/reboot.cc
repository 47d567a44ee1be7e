// Stand-in until the reboot options are built: the "reboot=force" choice
// does not exist yet.
extern "C" {
int reboot_force;
}

#include "vorix/errno.h"

extern "C" {
// No replacement kernel can be loaded yet.
long kernel_kexec(void) { return -EINVAL; }
}
