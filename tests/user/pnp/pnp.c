// The PnP bus from user space: the bus and its drivers are listed in
// sysfs ("system" reserving motherboard ranges, "serial" for PnP UARTs);
// every device present shows its ids, options and resources files. Each
// device is printed on one line with its ids, resources and driver, and
// the motherboard driver's reservations from /proc/ioports and
// /proc/iomem, for the case to match.
#include "vt.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Lines into one, separated by " | ".
static void flatten(char *s)
{
	size_t n = strlen(s);
	while (n && s[n - 1] == '\n')
		s[--n] = 0;
	char out[1024];
	size_t o = 0;
	for (size_t i = 0; i < n && o + 4 < sizeof(out); i++) {
		if (s[i] == '\n') {
			out[o++] = ' ';
			out[o++] = '|';
			out[o++] = ' ';
		} else {
			out[o++] = s[i];
		}
	}
	out[o] = 0;
	strcpy(s, out);
}

static void show_reservations(const char *file)
{
	char buf[16384];
	long got = vt_read_file(file, buf, sizeof(buf) - 1);
	if (got <= 0)
		return;
	buf[got] = 0;
	for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n"))
		if (strstr(line, ": pnp "))
			vt_printf("reserved: %s\n", line + strspn(line, " "));
}

int main(void)
{
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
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
		char ids[256];
		snprintf(ids, sizeof(ids), "%.200s", got > 0 ? buf : "");
		got = vt_read_file(path, buf, sizeof(buf));
		vt_result("device-resources", got > 0 && !strncmp(buf, "state = ", 8), "%s", e->d_name);
		char res[1024];
		snprintf(res, sizeof(res), "%.900s", got > 0 ? buf : "");
		snprintf(path, sizeof(path), "/sys/bus/pnp/devices/%s/driver", e->d_name);
		char link[256];
		ssize_t l = readlink(path, link, sizeof(link) - 1);
		link[l > 0 ? l : 0] = 0;
		const char *drv = strrchr(link, '/') ? strrchr(link, '/') + 1 : "-";
		flatten(ids);
		flatten(res);
		vt_printf("pnp: %s ids %s res %s drv %s\n", e->d_name, ids, res, drv);
	}
	if (d)
		closedir(d);
	vt_printf("pnp: %d devices\n", n);
	show_reservations("/proc/ioports");
	show_reservations("/proc/iomem");
	vt_end();
}
