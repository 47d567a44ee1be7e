// q35's EHCI with its UHCI companion: a full-speed device (QEMU's hub) is
// handed to the companion by the port owner bit (no UHCI driver here, so
// it stays there), and the "companion" file forces ports to the companion
// and gives them back.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_sys.h"

#define EHCI "0000:00:1d.7"

static char text[8192];

static int slurp(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int len = (int)read(fd, text, sizeof(text) - 1);
	close(fd);
	text[len > 0 ? len : 0] = 0;
	return len;
}

// The write's result, or -errno.
static int put(const char *path, const char *s)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = (int)write(fd, s, strlen(s));
	int err = errno;
	close(fd);
	return n < 0 ? -err : n;
}

int main(void)
{
	mkdir("/sys", 0755);
	mkdir("/dbg", 0755);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"debugfs", (long)"/dbg", (long)"debugfs", 0, 0, 0);
	const char *regs = "/dbg/usb/ehci/" EHCI "/registers";
	int owner = 0;
	for (int i = 0; i < 200 && !owner; i++) {
		owner = slurp(regs) > 0 && strstr(text, "\nport 1 status ") && strstr(strstr(text, "\nport 1 status "), " OWNER") &&
			strstr(strstr(text, "\nport 1 status "), " OWNER") < strstr(text, "\nport 2 status ");
		if (!owner)
			usleep(100000);
	}
	vt_result("fullspeed-to-companion", owner, "port 1 still ours");
	const char *comp = "/sys/bus/pci/devices/" EHCI "/companion";
	vt_result("companion-empty", slurp(comp) == 0, "'%s'", text);
	vt_result("companion-force", put(comp, "2") == 1, "write 2");
	vt_result("companion-listed", slurp(comp) > 0 && !strcmp(text, "2\n"), "'%s'", text);
	vt_result("companion-back", put(comp, "-2") == 2 && slurp(comp) == 0, "'%s'", text);
	vt_result("companion-noport", put(comp, "9") == -ENOENT, "%d", put(comp, "9"));
	vt_result("companion-zero", put(comp, "0") == -ENOENT, "%d", put(comp, "0"));
	vt_result("companion-nonumber", put(comp, "two") == -EINVAL, "%d", put(comp, "two"));
	vt_end();
}
