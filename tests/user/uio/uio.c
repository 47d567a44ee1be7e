// User-space I/O through uio_pci_generic on QEMU's edu device: the
// device is bound by new_id, its BAR is mapped through /dev/uio0, its
// interrupt is raised from the mapping and counted by reads of the node;
// mappings past the BAR, odd read sizes and reads with nothing pending
// are refused. The line it counts on is the one the firmware's routing
// table gave the function when the driver enabled it (it keeps INTx).
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EDU_IDENT 0x00
#define EDU_LIVENESS 0x04
#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_mmap(long len, long fd, long off)
{
	return vt_syscall6(__NR_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
}
static int is_err(long r) { return r < 0 && r > -4096; }

static unsigned long read_num(const char *path)
{
	char buf[64];
	if (vt_read_file(path, buf, sizeof(buf)) <= 0)
		return ~0UL;
	return strtoul(buf, NULL, 0);
}

// Waits (in the kernel) for the next event and returns the total count.
static long wait_event(long fd)
{
	int count = -1;
	long r = sys_read(fd, &count, 4);
	return r == 4 ? count : r;
}

int main(void)
{
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	vt_expect_ret("new-id", vt_write_file("/sys/bus/pci/drivers/uio_pci_generic/new_id", "1234 11e8"), 9);
	char text[128];
	vt_result("class-name", vt_read_file("/sys/class/uio/uio0/name", text, sizeof(text)) > 0 &&
		  !strcmp(text, "uio_pci_generic\n"), "name \"%s\"", text);
	vt_result("class-version", vt_read_file("/sys/class/uio/uio0/version", text, sizeof(text)) > 0 &&
		  !strcmp(text, "0.01.0\n"), "version \"%s\"", text);
	unsigned long size = read_num("/sys/class/uio/uio0/maps/map0/size");
	unsigned long addr = read_num("/sys/class/uio/uio0/maps/map0/addr");
	vt_result("map0-size", size == 0x100000, "size 0x%lx", size);
	vt_result("map0-addr", addr != ~0UL && addr && !(addr & 0xfff), "addr 0x%lx", addr);
	vt_result("map0-offset", read_num("/sys/class/uio/uio0/maps/map0/offset") == 0, "offset");
	vt_result("no-map1", vt_read_file("/sys/class/uio/uio0/maps/map1/size", text, sizeof(text)) == -2,
		  "map1 exists");
	vt_result("event-zero", read_num("/sys/class/uio/uio0/event") == 0, "event not 0");

	unsigned major = 0, minor = 0;
	if (vt_read_file("/sys/class/uio/uio0/dev", text, sizeof(text)) <= 0 ||
	    sscanf(text, "%u:%u", &major, &minor) != 2) {
		vt_result("dev-number", 0, "no dev file");
		vt_end();
	}
	unsigned long enc = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
	vt_expect_ret("mknod", vt_syscall3(__NR_mknod, "/dev/uio0", 020600, enc), 0);
	long fd = sys_open("/dev/uio0", O_RDWR);
	vt_result("open", fd >= 0, "open: %ld", fd);
	if (fd < 0)
		vt_end();

	// Bad mappings: past the BAR, and a region the device does not have.
	vt_expect_ret("mmap-past-bar", sys_mmap(0x101000, fd, 0), -22);
	vt_expect_ret("mmap-no-region", sys_mmap(4096, fd, 4096), -22);
	vt_expect_ret("mmap-far-region", sys_mmap(4096, fd, 5 * 4096), -22);

	long p = sys_mmap(0x100000, fd, 0);
	vt_result("mmap-bar", !is_err(p), "mmap: %ld", p);
	if (is_err(p))
		vt_end();
	volatile unsigned *bar = (volatile unsigned *)p;
	unsigned ident = bar[EDU_IDENT / 4];
	vt_result("bar-ident", (ident & 0xff) == 0xed, "ident 0x%x", ident);
	bar[EDU_LIVENESS / 4] = 0x12345678;
	vt_result("bar-liveness", bar[EDU_LIVENESS / 4] == ~0x12345678u, "liveness 0x%x", bar[EDU_LIVENESS / 4]);

	int count;
	vt_expect_ret("read-wrong-size", sys_read(fd, &count, 8), -22);
	long nb = sys_open("/dev/uio0", O_RDWR | O_NONBLOCK);
	vt_expect_ret("read-nothing-pending", sys_read(nb, &count, 4), -11);
	int bad = 1;
	vt_expect_ret("write-wrong-size", sys_write(fd, &bad, 2), -22);

	// Each interrupt: raised through the mapping, counted, acknowledged
	// at the device and the line unmasked again through the node.
	int on = 1;
	for (int i = 1; i <= 3; i++) {
		bar[EDU_IRQ_RAISE / 4] = 0x100 + i;
		long got = wait_event(fd);
		char name[32];
		snprintf(name, sizeof(name), "irq-count-%d", i);
		vt_result(name, got == i, "count %ld", got);
		unsigned status = bar[EDU_IRQ_STATUS / 4];
		snprintf(name, sizeof(name), "irq-status-%d", i);
		vt_result(name, status == 0x100u + i, "status 0x%x", status);
		bar[EDU_IRQ_ACK / 4] = status;
		vt_expect_ret("irq-unmask", sys_write(fd, &on, 4), 4);
	}
	// A second file saw every event too: its read returns the total at once.
	vt_expect_ret("second-file-count", wait_event(nb), 3);
	vt_expect_ret("second-file-caught-up", sys_read(nb, &count, 4), -11);
	vt_result("event-file", read_num("/sys/class/uio/uio0/event") == 3, "event not 3");
	// The case holds the line and its /proc/interrupts row against the
	// firmware's routing.
	printf("uio: edu irq %lu\n", read_num("/sys/bus/pci/devices/0000:00:03.0/irq"));
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	static char irqs[8192];
	if (vt_read_file("/proc/interrupts", irqs, sizeof(irqs)) > 0)
		for (char *l = strtok(irqs, "\n"); l; l = strtok(NULL, "\n"))
			if (strstr(l, "uio"))
				printf("uio: interrupts %s\n", l);
	vt_end();
}
