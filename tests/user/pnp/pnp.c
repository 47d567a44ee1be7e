// The PnP bus from user space: the bus and its drivers are listed in
// sysfs ("system" reserving motherboard ranges, "serial" for PnP UARTs);
// every device present shows its ids, options and resources files.
#include "vt.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	char buf[4096];
	vt_result("bus-pnp", vt_read_file("/sys/bus/pnp/drivers_autoprobe", buf, sizeof(buf)) > 0, "no pnp bus");
	vt_result("driver-system", vt_read_file("/sys/bus/pnp/drivers/system/bind", buf, sizeof(buf)) != -2,
		  "no system driver");
	vt_result("driver-serial", vt_read_file("/sys/bus/pnp/drivers/serial/bind", buf, sizeof(buf)) != -2,
		  "no serial driver");
	DIR *d = opendir("/sys/bus/pnp/devices");
	vt_result("devices-dir", d != NULL, "no devices directory");
	int n = 0;
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		n++;
		char path[300];
		snprintf(path, sizeof(path), "/sys/bus/pnp/devices/%s/id", e->d_name);
		long got = vt_read_file(path, buf, sizeof(buf));
		vt_result("device-id", got == 8 || (got > 8 && buf[7] == '\n'), "%s: %s", e->d_name, buf);
		snprintf(path, sizeof(path), "/sys/bus/pnp/devices/%s/resources", e->d_name);
		got = vt_read_file(path, buf, sizeof(buf));
		vt_result("device-resources", got > 0 && !strncmp(buf, "state = ", 8), "%s", e->d_name);
		vt_printf("pnp: %s\n", e->d_name);
	}
	if (d)
		closedir(d);
	vt_printf("pnp: %d devices\n", n);
	vt_end();
}
