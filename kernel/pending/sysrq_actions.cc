// Stand-ins for SysRq actions whose subsystems are not built yet: each
// says so on the console and does nothing.
#include "vorix/printk.h"
#include "vorix/sysrq.h"

extern "C" {
void emergency_remount(void) { printk("<3>Emergency Remount: file system remounting is not built\n"); }
void normalize_rt_tasks(void) { printk("<3>Nice All RT Tasks: not built\n"); }
void sysrq_unraw_console(void) { printk("<3>Keyboard mode: no console keyboard\n"); }
void sysrq_sak_console(void) { printk("<3>SAK: no virtual console\n"); }
}
