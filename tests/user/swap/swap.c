// Swap areas from user space: swapon's checks of what it is given (no
// such file, not a file, a bad signature, a header that lies, a file
// whose blocks cannot be mapped), swapoff of what is no swap area, and
// /proc/swaps. Numbers come from the kernel's headers.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "vorix/errno.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

static char page[4096];

// A 64-page area with the header fields at their offsets in page 0.
static void make_area(const char *path, unsigned version, unsigned last_page, const char *magic)
{
	memset(page, 0, sizeof(page));
	memcpy(page + 1024, &version, 4);
	memcpy(page + 1028, &last_page, 4);
	memcpy(page + 4086, magic, 10);
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
	write(fd, page, sizeof(page));
	memset(page, 0, sizeof(page));
	for (int i = 1; i < 64; i++)
		write(fd, page, sizeof(page));
	close(fd);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall2(__NR_mkdir, "/sw", 0755);
	make_area("/sw/good", 1, 63, "SWAPSPACE2");
	make_area("/sw/nomagic", 1, 63, "SWAPSPACE1");
	make_area("/sw/version", 2, 63, "SWAPSPACE2");
	make_area("/sw/long", 1, 1000, "SWAPSPACE2");
	make_area("/sw/zero", 1, 0, "SWAPSPACE2");
	struct {
		const char *name, *path;
		long want;
	} cases[] = {
		{"no such file", "/sw/none", -ENOENT},
		{"a directory", "/sw", -EISDIR},
		{"no signature", "/sw/nomagic", -EINVAL},
		{"version 2", "/sw/version", -EINVAL},
		{"longer than the file", "/sw/long", -EINVAL},
		{"last_page 0", "/sw/zero", -EINVAL},
		// The in-memory root maps no blocks: a swap file needs a disk.
		{"file without blocks", "/sw/good", -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, vt_syscall2(__NR_swapon, cases[i].path, 0), cases[i].want);
	vt_expect_ret("swapoff of no area", vt_syscall1(__NR_swapoff, "/sw/good"), -EINVAL);

	char buf[256] = {0};
	int fd = open("/proc/swaps", O_RDONLY);
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	vt_result("proc swaps header", n > 0 && !strcmp(buf, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"), "n %ld %s",
		  n, buf);

	// A partition (the RAM disk) is claimed for swap alone, and given back.
	// last_page 63 less the header page: 62 pages of swap, 248 kB.
	vt_syscall3(__NR_mknod, "/sw/ram0", 060600, (1 << 8) | 0);
	make_area("/sw/ram0", 1, 63, "SWAPSPACE2");
	vt_expect_ret("swapon of a partition", vt_syscall2(__NR_swapon, "/sw/ram0", 0), 0);
	memset(buf, 0, sizeof(buf));
	fd = open("/proc/swaps", O_RDONLY);
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	vt_result("proc swaps lists the partition", n > 0 && strstr(buf, "/sw/ram0") && strstr(buf, "partition\t248\t0\t-1"),
		  "%s", buf);
	vt_expect_ret("the partition twice", vt_syscall2(__NR_swapon, "/sw/ram0", 0), -EBUSY);
	vt_expect_ret("swapoff of the partition", vt_syscall1(__NR_swapoff, "/sw/ram0"), 0);
	vt_expect_ret("swapon after swapoff", vt_syscall2(__NR_swapon, "/sw/ram0", 0), 0);
	vt_expect_ret("swapoff again", vt_syscall1(__NR_swapoff, "/sw/ram0"), 0);

	// Without the capability to administer the system: refused first.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall1(__NR_setuid, 1000);
		long r = vt_syscall2(__NR_swapon, "/sw/good", 0);
		vt_syscall1(__NR_exit, r == -EPERM ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	VT_CHECK("unprivileged swapon", status == 0);
	vt_end();
}
