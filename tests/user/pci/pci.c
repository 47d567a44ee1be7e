// PCI from user space: every function in /sys/bus/pci/devices listed in
// one line with its ids, class, interrupt and BARs (the case compares the
// lines with what QEMU presents), /proc/bus/pci agreeing with sysfs, the
// configuration files agreeing with the ids, and, where the test driver
// for QEMU's edu device is linked, unbind, bind and new_id through sysfs.
#include "vorix/dirent_abi.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/pci_ioctl.h"
#include "vorix/ptrace.h"
#include "vorix/signal_abi.h"
#include "vorix/stat.h"
#include "vt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


// Builds one table of PCI functions from sysfs and uses it as the reference for the other checks.
// list_sysfs fills and sorts the table, so it has to run first; the later checks look up functions
// in it, compare ids and address ranges with the proc files, and take the edu device's BAR address
// from it to map registers through several interfaces. check_binding runs last because it moves
// drivers between devices. Results are raw kernel returns, so a failure shows as a negative error
// number such as -22 or -2.
static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }

// Base 0 lets one helper read both "0x8086" and a plain decimal such as an interrupt number. A
// missing or empty file gives ~0UL, which becomes 0xffffffff once a caller narrows it to unsigned
// int.
static unsigned long read_hex(const char *dir, const char *name)
{
	char path[256], buf[64];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	if (vt_read_file(path, buf, sizeof(buf)) <= 0)
		return ~0UL;
	return strtoul(buf, NULL, 0);
}

#define MAX_DEVS 64
// One function as sysfs shows it. A name such as "0000:00:1f.2" takes 12 characters and the null,
// which fits in 16. Ranges are inclusive at both ends; indexes 0 to 5 are the BARs and 6 is the
// expansion ROM, which is compared with proc but not printed.
struct fn {
	char name[16];
	unsigned int vendor, device, class_, irq;
	unsigned long long start[7], end[7], flags[7];
};
static struct fn fns[MAX_DEVS];
static int nfns;

// The fields of a name are hex digits of fixed width, so plain string order is also bus, slot and
// function order.
static int cmp_name(const void *a, const void *b) { return strcmp(((const struct fn *)a)->name, ((const struct fn *)b)->name); }

static void list_sysfs(void)
{
	char buf[4096];
	long fd = sys_open("/sys/bus/pci/devices", O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		vt_result("sysfs-pci-devices", 0, "open: %ld", fd);
		return;
	}
	long n;
	// Each call returns a block of records of varying length, so off moves by d_reclen and not by
	// the size of the struct. Both the end of the directory (0) and an error (negative) leave the
	// loop.
	while ((n = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
			off += d->d_reclen;
			// Skips "." and "..", and drops entries once the table holds MAX_DEVS functions, so
			// nfns stays a valid bound for fns.
			if (d->d_name[0] == '.' || nfns == MAX_DEVS)
				continue;
			snprintf(fns[nfns].name, sizeof(fns[nfns].name), "%s", d->d_name);
			nfns++;
		}
	}
	sys_close(fd);
	// Directory order is not something to rely on; sorting gives the printed lines a stable order
	// and makes fns[0] the lowest address.
	qsort(fns, (size_t)nfns, sizeof(fns[0]), cmp_name);
	for (int i = 0; i < nfns; i++) {
		struct fn *f = &fns[i];
		char dir[128], path[160], res[2048];
		snprintf(dir, sizeof(dir), "/sys/bus/pci/devices/%.15s", f->name);
		f->vendor = (unsigned)read_hex(dir, "vendor");
		f->device = (unsigned)read_hex(dir, "device");
		f->class_ = (unsigned)read_hex(dir, "class");
		f->irq = (unsigned)read_hex(dir, "irq");
		char line[160];
		snprintf(line, sizeof(line), "pci: %.15s %04x:%04x sub %04lx:%04lx class %06x irq %u", f->name, f->vendor,
			 f->device, read_hex(dir, "subsystem_vendor"), read_hex(dir, "subsystem_device"), f->class_, f->irq);
		vt_printf("%s\n", line);
		snprintf(path, sizeof(path), "%s/resource", dir);
		if (vt_read_file(path, res, sizeof(res)) <= 0)
			continue;
		char *p = res;
		// Each line of "resource" holds start, end and flags, and strtoull moves p past each
		// number. The loop takes at most seven lines, as many as the arrays hold, and stops early
		// at the end of the text.
		for (int bar = 0; bar < 7 && *p; bar++) {
			f->start[bar] = strtoull(p, &p, 16);
			f->end[bar] = strtoull(p, &p, 16);
			f->flags[bar] = strtoull(p, &p, 16);
			while (*p == '\n' || *p == ' ')
				p++;
			// Zero flags mark an unused BAR. In the flags below, the I/O bit is tested before the
			// prefetch bit, so 0x1208 prints as "mem-pref" and 0x101 as "io".
			if (bar < 6 && f->flags[bar]) {
				char line[160];
				snprintf(line, sizeof(line), "pci: %.15s bar%d %s %llx-%llx", f->name, bar,
					 (f->flags[bar] & 0x100) ? "io" : (f->flags[bar] & 0x1000) ? "mem-pref" : "mem",
					 f->start[bar], f->end[bar]);
				vt_printf("%s\n", line);
			}
		}
	}
	vt_printf("pci: %d functions\n", nfns);
	vt_result("sysfs-pci-devices", nfns > 0, "no functions listed");
}

// "boot_vga" only on the VGA function (the boot one here); "msi_bus"
// answers only for a bridge, whose bus can be told to refuse MSI and
// allowed again.
static void check_files(void)
{
	int bad_vga = 0, bad_msi = 0, bridges = 0;
	for (int i = 0; i < nfns; i++) {
		struct fn *f = &fns[i];
		char path[160], buf[64];
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%.15s/boot_vga", f->name);
		long n = vt_read_file(path, buf, sizeof(buf));
		// Shifting by 8 drops the programming interface: 0x030000 becomes 0x0300, a VGA
		// controller. That function must return the two bytes "1\n"; for the others the file must
		// not exist, which reads as -2.
		if ((f->class_ >> 8) == 0x0300 ? n != 2 || strcmp(buf, "1\n") : n != -2) {
			vt_printf("pci: %s boot_vga read %ld\n", f->name, n);
			bad_vga++;
		}
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%.15s/msi_bus", f->name);
		// 0x0604 is a PCI-to-PCI bridge. Any other function takes the write, returning 1, but its
		// read must come back empty with 0 bytes.
		if ((f->class_ >> 8) != 0x0604) {
			long w = vt_write_file(path, "0");
			n = vt_read_file(path, buf, sizeof(buf));
			if (w != 1 || n != 0) {
				vt_printf("pci: %s msi_bus write %ld read %ld\n", f->name, w, n);
				bad_msi++;
			}
			continue;
		}
		bridges++;
		// The NULL step reads the starting state without writing. The rest try a number with a
		// newline, without one and in hex, and the last step leaves MSI allowed on the bridge
		// again.
		static const struct {
			const char *write, *want;
		} steps[] = {{NULL, "1\n"}, {"0\n", "0\n"}, {"0", "0\n"}, {"0x1", "1\n"}};
		for (unsigned s = 0; s < sizeof(steps) / sizeof(steps[0]); s++) {
			long w = steps[s].write ? vt_write_file(path, steps[s].write) : 0;
			n = vt_read_file(path, buf, sizeof(buf));
			if ((steps[s].write && w != (long)strlen(steps[s].write)) || n <= 0 || strcmp(buf, steps[s].want)) {
				vt_printf("pci: %s msi_bus step %u write %ld read %ld\n", f->name, s, w, n);
				bad_msi++;
			}
		}
		vt_expect_ret("msi-bus-bad-number", vt_write_file(path, "1x"), -22);
	}
	// Every processor the kernel is built for is local to every function,
	// however many this machine has.
	static const struct {
		const char *file, *want;
	} local[] = {{"local_cpus", "ff\n"}, {"local_cpulist", "0-7\n"}};
	// Checks just the first function, and the nfns test skips the loop when the table is empty.
	// The mask ff has eight bits set, the same processors as the list 0-7.
	for (unsigned i = 0; i < sizeof(local) / sizeof(local[0]) && nfns; i++) {
		char path[160], buf[64];
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%.15s/%s", fns[0].name, local[i].file);
		long n = vt_read_file(path, buf, sizeof(buf));
		vt_result(local[i].file, n > 0 && !strcmp(buf, local[i].want), "read %ld: %s", n, n > 0 ? buf : "");
	}
	vt_result("boot-vga", !bad_vga, "%d functions differ", bad_vga);
	vt_result("msi-bus", !bad_msi, "%d differ", bad_msi);
	vt_printf("pci: %d bridges\n", bridges);
}

// Rebuilds the sysfs name from the packed number used in proc. For devfn 0xfa the slot is 0xfa >>
// 3 = 0x1f and the function 0xfa & 7 = 2, so bus 0 gives "0000:00:1f.2". Only domain 0000 can
// match.
static struct fn *find_fn(unsigned int bus, unsigned int devfn)
{
	char name[32];
	snprintf(name, sizeof(name), "0000:%02x:%02x.%u", bus, devfn >> 3, devfn & 7);
	for (int i = 0; i < nfns; i++)
		if (!strcmp(fns[i].name, name))
			return &fns[i];
	return NULL;
}

static void check_proc(void)
{
	static char buf[16384];
	long n = vt_read_file("/proc/bus/pci/devices", buf, sizeof(buf));
	if (n <= 0) {
		vt_result("proc-devices", 0, "read: %ld", n);
		return;
	}
	int lines = 0, bad = 0;
	for (char *line = buf; *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = 0;
		unsigned int bdf, id, irq;
		unsigned long long base[7], size[7];
		char *p = line;
		// The fields are read strictly in file order: address, ids, interrupt, seven bases, then
		// seven sizes. Each call leaves p at the next field, so reordering these lines would mix
		// up the values.
		bdf = (unsigned)strtoul(p, &p, 16);
		id = (unsigned)strtoul(p, &p, 16);
		irq = (unsigned)strtoul(p, &p, 16);
		for (int i = 0; i < 7; i++)
			base[i] = strtoull(p, &p, 16);
		for (int i = 0; i < 7; i++)
			size[i] = strtoull(p, &p, 16);
		lines++;
		struct fn *f = find_fn(bdf >> 8, bdf & 0xff);
		// The id word has the vendor in its upper half: 0x123411e8 splits into 0x1234 and 0x11e8.
		// The null test comes first because the rest of the condition reads through f.
		if (!f || f->vendor != id >> 16 || f->device != (id & 0xffff) || f->irq != irq) {
			vt_printf("proc line %s matches no function\n", line);
			bad++;
		} else {
			for (int i = 0; i < 7; i++) {
				// The end address is inclusive, so 0xfea00000 to 0xfeafffff gives a size of
				// 0x100000. An unused range, with start and end both 0, must have size 0.
				unsigned long long want = f->start[i] < f->end[i] ? f->end[i] - f->start[i] + 1 : 0;
				// The low four bits of the bases are left out because a BAR keeps its type bits
				// there, and they are not part of the address.
				if ((base[i] & ~0xfULL) != (f->start[i] & ~0xfULL) || size[i] != want) {
					vt_printf("proc %s bar %d: %llx/%llx, sysfs %llx-%llx\n", f->name, i, base[i], size[i],
						  f->start[i], f->end[i]);
					bad++;
				}
			}
		}
		// If the last line has no newline, next is null and line moves to the terminating null,
		// which ends the loop.
		line = next ? next : line + strlen(line);
	}
	// The loop goes from proc to sysfs and would not notice a function that proc leaves out;
	// comparing the counts covers that.
	vt_result("proc-devices-match-sysfs", lines == nfns && !bad, "%d lines for %d functions, %d differ", lines,
		  nfns, bad);

	// The configuration files of both trees start with the ids.
	int cfg_bad = 0;
	for (int i = 0; i < nfns; i++) {
		struct fn *f = &fns[i];
		char path[128];
		unsigned char cfg[64], cfg2[64];
		unsigned int bus, slot, func;
		sscanf(f->name, "0000:%x:%x.%u", &bus, &slot, &func);
		snprintf(path, sizeof(path), "/proc/bus/pci/%02x/%02x.%u", bus, slot, func);
		long fd = sys_open(path, O_RDONLY);
		// Holds either the byte count or the error from the open, so the report below shows why a
		// file gave no data.
		long a = fd >= 0 ? sys_read(fd, cfg, 64) : fd;
		if (fd >= 0)
			sys_close(fd);
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%.15s/config", f->name);
		fd = sys_open(path, O_RDONLY);
		long b = fd >= 0 ? sys_read(fd, cfg2, 64) : fd;
		if (fd >= 0)
			sys_close(fd);
		// Configuration space is little-endian: the bytes 34 12 make the vendor 0x1234.
		unsigned int v = cfg[0] | cfg[1] << 8, d = cfg[2] | cfg[3] << 8;
		// Both reads must give 64 bytes, but the two trees are compared with each other over the
		// first 16 only.
		if (a != 64 || b != 64 || v != f->vendor || d != f->device || memcmp(cfg, cfg2, 16)) {
			vt_printf("config of %s: %ld/%ld bytes, %04x:%04x\n", f->name, a, b, v, d);
			cfg_bad++;
		}
	}
	vt_result("config-files", !cfg_bad, "%d functions differ", cfg_bad);
}

// Returns 1 and the last component of the "driver" link, so a link ending in "/drivers/edu-test"
// gives "edu-test". Without a link it returns 0 and leaves out untouched. A name too long for out
// is cut to size - 1 characters.
static int driver_of(const char *name, char *out, long size)
{
	char path[128], target[256];
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/driver", name);
	// readlink adds no terminator, so one byte of target is kept back for the null stored below.
	long l = vt_syscall3(__NR_readlink, path, target, sizeof(target) - 1);
	if (l < 0)
		return 0;
	target[l] = 0;
	const char *slash = strrchr(target, '/');
	const char *base = slash ? slash + 1 : target;
	size_t len = strlen(base) < (size_t)size - 1 ? strlen(base) : (size_t)size - 1;
	memcpy(out, base, len);
	out[len] = 0;
	return 1;
}

// Uses the edu device for unbind and bind, and a second function without a driver for new_id. That
// second one is the first in table order that is neither edu nor a host bridge (class 0x0600);
// when there is none, the new_id and uevent checks are skipped.
static void check_binding(void)
{
	char drv[64];
	struct fn *edu = NULL, *other = NULL;
	for (int i = 0; i < nfns; i++) {
		if (fns[i].vendor == 0x1234 && fns[i].device == 0x11e8)
			edu = &fns[i];
		else if (!other && (fns[i].class_ >> 8) != 0x0600 && !driver_of(fns[i].name, drv, sizeof(drv)))
			other = &fns[i];
	}
	// The read is a probe for the file: -2 means the driver is not in this image. Its other
	// results do not matter, and drv is just scratch space here.
	if (vt_read_file("/sys/bus/pci/drivers/edu-test/new_id", drv, sizeof(drv)) == -2 || !edu) {
		vt_printf("pci: no edu test driver in this image\n");
		return;
	}
	vt_result("edu-bound-by-id", driver_of(edu->name, drv, sizeof(drv)) && !strcmp(drv, "edu-test"),
		  "driver of %s", edu->name);
	vt_expect_ret("edu-unbind", vt_write_file("/sys/bus/pci/drivers/edu-test/unbind", edu->name),
		      (long)strlen(edu->name));
	vt_result("edu-unbound", !driver_of(edu->name, drv, sizeof(drv)), "still bound to %s", drv);
	vt_expect_ret("edu-bind", vt_write_file("/sys/bus/pci/drivers/edu-test/bind", edu->name), (long)strlen(edu->name));
	vt_result("edu-bound-again", driver_of(edu->name, drv, sizeof(drv)) && !strcmp(drv, "edu-test"),
		  "not bound after bind");
	vt_expect_ret("new-id-bad-driver-data", vt_write_file("/sys/bus/pci/drivers/edu-test/new_id", "8086 2930 ffffffff ffffffff 0 0 7"), -22);
	vt_expect_ret("new-id-too-short", vt_write_file("/sys/bus/pci/drivers/edu-test/new_id", "8086"), -22);
	if (!other)
		return;
	char id[32];
	snprintf(id, sizeof(id), "%04x %04x", other->vendor, other->device);
	// Writing the ids is enough to make the driver take the waiting device; there is no write to
	// "bind" for it.
	vt_expect_ret("new-id", vt_write_file("/sys/bus/pci/drivers/edu-test/new_id", id), (long)strlen(id));
	vt_result("new-id-binds", driver_of(other->name, drv, sizeof(drv)) && !strcmp(drv, "edu-test"),
		  "%s not bound after new_id %s", other->name, id);
	// Removing an id does not release a device already bound through it, so the device is unbound
	// first. The second remove_id must then give -19, which shows that the first one took the
	// entry out.
	vt_expect_ret("new-id-unbind", vt_write_file("/sys/bus/pci/drivers/edu-test/unbind", other->name),
		      (long)strlen(other->name));
	vt_expect_ret("remove-id", vt_write_file("/sys/bus/pci/drivers/edu-test/remove_id", id), (long)strlen(id));
	vt_expect_ret("remove-id-again", vt_write_file("/sys/bus/pci/drivers/edu-test/remove_id", id), -19);
	char uevent[1024];
	char path[128];
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/uevent", edu->name);
	vt_read_file(path, uevent, sizeof(uevent));
	vt_result("edu-modalias", strstr(uevent, "MODALIAS=pci:v00001234d000011E8sv00001AF4sd00001100bc00scFFi00") != NULL,
		  "uevent: %s", uevent);
}

// Address 0 lets the kernel choose the place, and MAP_SHARED makes stores reach the device instead
// of a private copy. The result is an address or a negative error, to be told apart by the caller.
static long sys_mmap(long len, long prot, long fd, long off)
{
	return vt_syscall6(__NR_mmap, 0, len, prot, MAP_SHARED, fd, off);
}

// The edu function's register block mapped from its sysfs and proc files:
// the identification register reads through both, nothing maps past the
// BAR, and the proc file maps memory only once asked to.
static void check_mmap(void)
{
	struct fn *edu = NULL;
	for (int i = 0; i < nfns; i++)
		if (fns[i].vendor == 0x1234 && fns[i].device == 0x11e8)
			edu = &fns[i];
	if (!edu)
		return;
	char path[128];
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/resource0", edu->name);
	long fd = sys_open(path, O_RDWR);
	vt_result("resource0-open", fd >= 0, "open %s: %ld", path, fd);
	if (fd < 0)
		return;
	long p = sys_mmap(4096, PROT_READ | PROT_WRITE, fd, 0);
	// Errors are the values -4095 to -1, so anything below that range is still an address when
	// seen as a signed number. Zero counts as a failure.
	vt_result("resource0-mmap", p > 0 || p < -4095, "mmap: %ld", p);
	if (p > 0 || p < -4095) {
		// Volatile keeps each register access a real load or store; otherwise the compiler could
		// reuse the value just written to regs[1].
		volatile unsigned int *regs = (volatile unsigned int *)p;
		vt_result("resource0-ident", (regs[0] & 0xff) == 0xed, "ident %08x", regs[0]);
		// The register answers with the complement of what it was given, here 0xf0f0edcb, so plain
		// memory in its place would fail the check.
		regs[1] = 0x0f0f1234;
		vt_result("resource0-liveness", regs[1] == ~0x0f0f1234u, "liveness %08x", regs[1]);
		vt_syscall2(__NR_munmap, p, 4096);
	}
	// One page more than the 1 MiB of this BAR.
	vt_expect_ret("resource0-past-the-bar", sys_mmap(0x101000, PROT_READ, fd, 0), -22);
	sys_close(fd);
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/resource0_wc", edu->name);
	vt_expect_ret("resource0-no-wc-file", sys_open(path, O_RDWR), -2);

	// In "0000:00:04.0" the slot starts at index 8 and the function digit is at 11; strtoul stops
	// at the dot. The path below takes the device to be on bus 00.
	unsigned int dev = (unsigned int)strtoul(edu->name + 8, NULL, 16), fn = edu->name[11] - '0';
	snprintf(path, sizeof(path), "/proc/bus/pci/00/%02x.%u", dev, fn);
	fd = sys_open(path, O_RDWR);
	vt_result("proc-open", fd >= 0, "open %s: %ld", path, fd);
	if (fd < 0)
		return;
	// The proc file is mapped by the BAR's address, not by an offset from its start as with
	// resource0.
	long bar0 = (long)edu->start[0];
	vt_expect_ret("proc-mmap-io-state", sys_mmap(4096, PROT_READ, fd, bar0), -22);
	vt_expect_ret("proc-mmap-is-mem", vt_syscall3(__NR_ioctl, fd, PCIIOC_MMAP_IS_MEM, 0), 0);
	p = sys_mmap(4096, PROT_READ, fd, bar0);
	vt_result("proc-mmap", p > 0 || p < -4095, "mmap: %ld", p);
	if (p > 0 || p < -4095) {
		vt_result("proc-mmap-ident", (*(volatile unsigned int *)p & 0xff) == 0xed, "ident %08x",
			  *(volatile unsigned int *)p);
		vt_syscall2(__NR_munmap, p, 4096);
	}
	// 0x1000 lies in none of the function's memory ranges, so the request is refused although the
	// file is in memory state.
	vt_expect_ret("proc-mmap-outside", sys_mmap(4096, PROT_READ, fd, 0x1000), -19);
	// Has to come after the working mapping: once write combining is asked for, the same request
	// for this BAR gives -22.
	vt_expect_ret("proc-write-combine", vt_syscall3(__NR_ioctl, fd, PCIIOC_WRITE_COMBINE, 1), 0);
	vt_expect_ret("proc-mmap-wc", sys_mmap(4096, PROT_READ, fd, bar0), -22);
	sys_close(fd);
}

// With the raw system call a peek stores the word at the address in data and returns 0, unlike the
// C library wrapper, which returns the word itself.
static long pt(long req, long pid, unsigned long addr, unsigned long data)
{
	return vt_syscall4(__NR_ptrace, req, pid, addr, data);
}

// A mapped BAR seen by a tracer: the child inherits the mapping through
// fork, and the tracer reads and writes it with PTRACE_PEEKDATA,
// PTRACE_POKEDATA and the child's /proc/PID/mem, going through the frames
// since the mapping has no pages.
static void check_debugger(void)
{
	struct fn *edu = NULL;
	for (int i = 0; i < nfns; i++)
		if (fns[i].vendor == 0x1234 && fns[i].device == 0x11e8)
			edu = &fns[i];
	if (!edu)
		return;
	char path[128];
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/resource0", edu->name);
	long fd = sys_open(path, O_RDWR);
	long p = fd < 0 ? fd : sys_mmap(4096, PROT_READ | PROT_WRITE, fd, 0);
	vt_result("trace-bar-mmap", p > 0 || p < -4095, "mmap: %ld", p);
	if (!(p > 0 || p < -4095))
		return;
	volatile unsigned int *regs = (volatile unsigned int *)p;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// Exit code 90 means that tracing could not start and 91 that the registers read wrongly,
		// so the status printed by the parent tells the two apart.
		if (pt(PTRACE_TRACEME, 0, 0, 0))
			vt_syscall1(__NR_exit_group, 90);
		// Stops the child before it looks at the registers. It goes on at PTRACE_CONT, after the
		// parent's poke, which is why it can expect the poked value.
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		// The inherited mapping reaches the same registers.
		vt_syscall1(__NR_exit_group, (regs[0] & 0xff) == 0xed && regs[1] == ~0x5a5a0001u ? 0 : 91);
	}
	int st = 0;
	vt_expect_ret("trace-bar-stopped", vt_syscall4(__NR_wait4, pid, &st, 0, 0), pid);
	// A peek moves eight bytes, so one word covers two registers: regs[0] in the lower half and
	// regs[1] in the upper.
	unsigned long word = 0;
	vt_expect_ret("trace-bar-peek", pt(PTRACE_PEEKDATA, pid, (unsigned long)p, (unsigned long)&word), 0);
	vt_result("trace-bar-peek-ident", (word & 0xff) == 0xed, "peeked %016lx", word);
	// The word's upper half is the liveness register: it answers the
	// complement of what was written.
	vt_expect_ret("trace-bar-poke", pt(PTRACE_POKEDATA, pid, (unsigned long)p, 0x5a5a0001UL << 32), 0);
	vt_expect_ret("trace-bar-peek-again", pt(PTRACE_PEEKDATA, pid, (unsigned long)p, (unsigned long)&word), 0);
	vt_result("trace-bar-poke-reached", (unsigned int)(word >> 32) == ~0x5a5a0001u, "peeked %016lx", word);
	snprintf(path, sizeof(path), "/proc/%ld/mem", pid);
	long mfd = sys_open(path, O_RDONLY);
	unsigned int ident = 0;
	// Offsets in the mem file are addresses of the child, and p holds there too because fork
	// copied the mapping at the same place.
	vt_expect_ret("trace-bar-proc-mem", vt_syscall4(__NR_pread64, mfd, &ident, 4, p), 4);
	vt_result("trace-bar-proc-mem-ident", (ident & 0xff) == 0xed, "read %08x", ident);
	sys_close(mfd);
	// The last argument is the signal to deliver; 0 drops the SIGSTOP, so the child runs on to its
	// exit.
	vt_expect_ret("trace-bar-cont", pt(PTRACE_CONT, pid, 0, 0), 0);
	vt_expect_ret("trace-bar-child-exit", vt_syscall4(__NR_wait4, pid, &st, 0, 0), pid);
	vt_result("trace-bar-child-saw-bar", st == 0, "status %x", st);
	vt_syscall2(__NR_munmap, p, 4096);
	sys_close(fd);
}

// /dev/mem maps the edu BAR's frames too; its type check runs at mmap.
static void check_dev_mem(void)
{
	struct fn *edu = NULL;
	for (int i = 0; i < nfns; i++)
		if (fns[i].vendor == 0x1234 && fns[i].device == 0x11e8)
			edu = &fns[i];
	if (!edu)
		return;
	// The image has no /dev: a node of our own for the memory device (1, 1).
	vt_syscall3(__NR_mknod, "/pci-mem", S_IFCHR | 0600, (1 << 8) | 1);
	// O_SYNC asks for an uncached mapping, as device registers need. The result of mknod is not
	// looked at; a missing node shows up in this open.
	long fd = sys_open("/pci-mem", O_RDWR | O_SYNC);
	vt_result("dev-mem-open", fd >= 0, "open: %ld", fd);
	if (fd < 0)
		return;
	// Offsets in this device are physical addresses, so the BAR's start from sysfs is used
	// directly.
	long p = sys_mmap(4096, PROT_READ, fd, (long)edu->start[0]);
	vt_result("dev-mem-bar-mmap", p > 0 || p < -4095, "mmap: %ld", p);
	if (p > 0 || p < -4095) {
		vt_result("dev-mem-bar-ident", (*(volatile unsigned int *)p & 0xff) == 0xed, "ident %08x",
			  *(volatile unsigned int *)p);
		vt_syscall2(__NR_munmap, p, 4096);
	}
	sys_close(fd);
}

static long sys_pread(long fd, void *b, long n, long off) { return vt_syscall4(__NR_pread64, fd, b, n, off); }

// The configuration files as an unprivileged reader, a privileged one and
// a seeker see them, their control requests, and the "rom" switch.
static void check_config_bounds(void)
{
	struct fn *f = &fns[0];
	char sys_path[128], proc_path[128];
	unsigned int bus, slot, func;
	sscanf(f->name, "0000:%x:%x.%u", &bus, &slot, &func);
	snprintf(sys_path, sizeof(sys_path), "/sys/bus/pci/devices/%.15s/config", f->name);
	snprintf(proc_path, sizeof(proc_path), "/proc/bus/pci/%02x/%02x.%u", bus, slot, func);

	unsigned char whole[16], piece[8];
	long fd = sys_open(sys_path, O_RDONLY);
	sys_pread(fd, whole, 16, 0);
	// Bytes 1 to 7 cannot be fetched as one aligned access: they take a byte, a 16-bit and a
	// 32-bit read. The result is compared with the same bytes of the aligned read above.
	vt_expect_ret("config-odd-offset-read", sys_pread(fd, piece, 7, 1), 7);
	vt_result("config-odd-offset-bytes", !memcmp(piece, whole + 1, 7), "bytes differ");
	struct stat st;
	// The size sysfs reports becomes the expected end position of the proc file below, so the two
	// trees must agree on it.
	vt_syscall2(__NR_newfstat, fd, (long)&st);
	sys_close(fd);

	fd = sys_open(proc_path, O_RDONLY);
	vt_expect_ret("proc-seek-end", vt_syscall3(__NR_lseek, fd, 0, 2), (long)st.st_size);
	vt_expect_ret("proc-seek-past-end", vt_syscall3(__NR_lseek, fd, 1, 2), -22);
	// Whence 1 with offset 0 just asks for the position, which the refused seek must have left at
	// the end.
	vt_expect_ret("proc-pos-kept", vt_syscall3(__NR_lseek, fd, 0, 1), (long)st.st_size);
	vt_expect_ret("proc-ioctl-domain", vt_syscall3(__NR_ioctl, fd, PCIIOC_CONTROLLER, 0), 0);
	vt_expect_ret("proc-ioctl-unknown", vt_syscall3(__NR_ioctl, fd, PCIIOC_BASE | 0x04, 0), -22);
	sys_close(fd);

	// Giving up root cannot be undone here, so a child does it and the parent keeps its rights for
	// the ROM check.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall1(__NR_setuid, 65534);
		// An unprivileged reader gets the first 64 bytes only. Asking for 16 at offset 60 gives 64
		// - 60 = 4, and from 64 on there is nothing.
		static const struct {
			long off, want;
		} cut[] = {{60, 4}, {64, 0}, {200, 0}};
		for (unsigned int i = 0; i < sizeof(cut) / sizeof(cut[0]); i++) {
			unsigned char b[16];
			fd = sys_open(sys_path, O_RDONLY);
			long a = sys_pread(fd, b, 16, cut[i].off);
			sys_close(fd);
			fd = sys_open(proc_path, O_RDONLY);
			long p = sys_pread(fd, b, 16, cut[i].off);
			vt_result("unprivileged-config-cut", a == cut[i].want && p == cut[i].want,
				  "at %ld: sysfs %ld, proc %ld, want %ld", cut[i].off, a, p, cut[i].want);
			if (i == 0)
				vt_expect_ret("unprivileged-proc-mmap", sys_mmap(4096, PROT_READ, fd, 0), -1);
			sys_close(fd);
		}
		// The child's failed checks reach the parent through the exit code, where a nonzero status
		// fails "unprivileged-child".
		vt_syscall1(__NR_exit, vt_failed);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("unprivileged-child", status == 0, "status %#x", status);

	// The boot video device's ROM reads only once switched on, and "0\n"
	// switches it off again.
	for (int i = 0; i < nfns; i++) {
		if (fns[i].class_ >> 8 != 0x0300)
			continue;
		char path[128];
		unsigned char sig[2] = {0, 0};
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%.15s/rom", fns[i].name);
		fd = sys_open(path, O_RDWR);
		if (fd < 0) {
			vt_result("rom-open", 0, "open %s: %ld", path, fd);
			break;
		}
		vt_expect_ret("rom-off-at-start", sys_pread(fd, sig, 2, 0), -22);
		// A lone "0" switches the ROM on, odd as it looks: just the two-byte write "0\n" further
		// down switches it off. Adding a newline here would break the next check.
		vt_syscall4(__NR_pwrite64, fd, (long)"0", 1, 0);
		long n = sys_pread(fd, sig, 2, 0);
		// An expansion ROM image begins with the signature bytes 55 aa, which shows that real ROM
		// contents are being read.
		vt_result("rom-on", n == 2 && sig[0] == 0x55 && sig[1] == 0xaa, "read %ld: %02x %02x", n, sig[0], sig[1]);
		vt_syscall4(__NR_pwrite64, fd, (long)"0\n", 2, 0);
		vt_expect_ret("rom-off-again", sys_pread(fd, sig, 2, 0), -22);
		sys_close(fd);
		break;
	}
}

int main(void)
{
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	list_sysfs();
	check_files();
	check_proc();
	check_mmap();
	check_debugger();
	check_dev_mem();
	check_config_bounds();
	check_binding();
	vt_end();
	return 0;
}
