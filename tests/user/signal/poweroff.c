// Ends the run through the power-off command of the reboot call: QEMU
// exits with status 0 after the kernel's "Power down." line.
#include "vt.h"

int main(void)
{
	vt_printf("vt: powering off\n");
	long r = vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, VT_REBOOT_CMD_POWER_OFF, 0);
	vt_result("reboot_power_off", 0, "returned %ld", r);
	vt_end();
}
