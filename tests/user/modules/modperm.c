// Loading and unloading modules needs the module capability: an
// unprivileged caller with a good image and the name of a loaded module
// is refused both.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include "vt.h"

#define EPERM 1

int main(int argc, char **argv)
{
	const char *path = argc > 1 ? argv[1] : "/lib/modules/modtest_a.ko";
	static char image[1 << 20];
	int fd = open(path, O_RDONLY);
	long len = fd >= 0 ? read(fd, image, sizeof(image)) : -1;
	if (!vt_result("modperm_read", len > 0, "cannot read %s", path))
		vt_end();
	close(fd);
	vt_expect_ret("modperm_setresuid", vt_syscall3(__NR_setresuid, 1000, 1000, 1000), 0);
	vt_expect_ret("modperm_init_module", vt_syscall3(__NR_init_module, image, len, ""), -EPERM);
	vt_expect_ret("modperm_delete_module", vt_syscall2(__NR_delete_module, "modtest_a", 0x800), -EPERM);
	vt_end();
}
