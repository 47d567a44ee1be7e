// Stand-in until the reboot options are built: the "reboot=force" choice
// does not exist yet.
extern "C" {
int reboot_force;
}

// The device core keeps no device list yet, so there is nothing to shut
// down; the block layer has no file system to sync.
#include "vorix/errno.h"
#include "vorix/printk.h"

extern "C" {
void device_shutdown(void) {}
void sysdev_shutdown(void) {}
void emergency_sync(void) { printk(KERN_WARNING "Emergency Sync: no block layer yet\n"); }
// No replacement kernel can be loaded yet.
long kernel_kexec(void) { return -EINVAL; }
}
