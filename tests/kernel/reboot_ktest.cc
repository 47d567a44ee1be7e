// Power-off through the platform's soft-off: asked for by name, it ends
// the run (QEMU exits with status 0); in the suite it checks that a
// power-off driver was found (reboot(POWER_OFF) would halt without one)
// and reports itself skipped.
#include "vorix/ktest.h"
#include "vorix/reboot.h"
#include "vorix/string.h"
#include "vorix/init.h"

KTEST(power_off_ends_the_run)
{
	KEXPECT(pm_power_off != nullptr);
	if (!strstr(saved_command_line, "ktest=power_off_ends_the_run"))
		KTEST_SKIP("ends the run: runs only when named");
	kernel_power_off();
	KEXPECT(!"kernel_power_off returned");
}
