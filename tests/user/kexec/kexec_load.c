// kexec_load: refusals (privilege, flags, segment count, alignment,
// overlap, buffers longer than their destination, crash entries outside
// the reserved region), default and crash loads with the sysfs state
// they show, unloading, and a start request with nothing loaded, which
// the system runs on after. (kexec_boot.cc starts a real image.)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vorix/kexec_abi.h"
#include "vt.h"

#define EPERM 1
#define EINVAL 22
#define EADDRNOTAVAIL 99
#define REBOOT_CMD_KEXEC 0x45584543L

static long kexec_load(unsigned long entry, unsigned long n, struct kexec_segment *segs, unsigned long flags)
{
	return vt_syscall4(__NR_kexec_load, entry, n, segs, flags);
}

static int read_flag(const char *path)
{
	char buf[8] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

// The reserved region from /proc/iomem ("start-end : Crash kernel").
static int crash_region(unsigned long *start, unsigned long *end)
{
	FILE *f = fopen("/proc/iomem", "r");
	char line[128];
	int found = 0;
	while (f && fgets(line, sizeof(line), f)) {
		if (strstr(line, "Crash kernel") && sscanf(line, " %lx-%lx", start, end) == 2)
			found = 1;
	}
	if (f)
		fclose(f);
	return found;
}

// The crash-dump information note as the crash kernel will find it: its
// address and size from /sys/kernel/vmcoreinfo, its bytes through /dev/mem.
static void vmcoreinfo_checks(void)
{
	char line[64] = "";
	int fd = open("/sys/kernel/vmcoreinfo", O_RDONLY);
	long n = fd >= 0 ? read(fd, line, sizeof(line) - 1) : -1;
	if (fd >= 0)
		close(fd);
	unsigned long addr = 0;
	unsigned int size = 0;
	int ok = n > 0 && sscanf(line, "%lx %x", &addr, &size) == 2;
	if (!vt_result("vmcoreinfo_sysfs", ok && addr && size == 4096, "read '%s'", line))
		return;
	vt_syscall3(__NR_mknod, (long)"/vt-mem", 020600, (1 << 8) | 1);
	static unsigned char note[4096 + 64];
	fd = open("/vt-mem", O_RDONLY);
	n = fd >= 0 ? pread(fd, note, sizeof(note), (off_t)addr) : -1;
	if (fd >= 0)
		close(fd);
	if (!vt_result("vmcoreinfo_note_readable", n == (long)sizeof(note), "pread %ld", n))
		return;
	unsigned int h[3];
	memcpy(h, note, sizeof(h));
	char *text = (char *)note + 24;
	VT_CHECK("vmcoreinfo_note_header", h[0] == 11 && h[2] == 0 && !memcmp(note + 12, "VMCOREINFO", 11) &&
						  h[1] > 0 && h[1] <= 4096);
	if (h[1] > 4096)
		return;
	text[h[1]] = 0;
	static const char *const keys[] = {
		"OSRELEASE=", "PAGESIZE=4096\n", "SYMBOL(init_uts_ns)=", "SYMBOL(swapper_pg_dir)=",
		"SIZE(page)=", "OFFSET(page.flags)=0\n", "LENGTH(zone.free_area)=15\n", "SYMBOL(log_buf)=",
		"LENGTH(free_area.free_list)=5\n", "NUMBER(PG_lru)=5\n", "SYMBOL(phys_base)=",
	};
	for (unsigned i = 0; i < sizeof(keys) / sizeof(keys[0]); i++)
		vt_result("vmcoreinfo_key", strstr(text, keys[i]) != NULL, "no %s", keys[i]);
	VT_CHECK("vmcoreinfo_starts_with_release", !strncmp(text, "OSRELEASE=", 10));
	// Dump readers rely on the keys and their order.
	static const char *const order[] = {
		"\nPAGESIZE=", "\nSYMBOL(init_uts_ns)=", "\nSYMBOL(node_online_map)=", "\nSYMBOL(swapper_pg_dir)=",
		"\nSYMBOL(_stext)=", "\nSYMBOL(vmlist)=", "\nSYMBOL(mem_map)=", "\nSYMBOL(contig_page_data)=",
		"\nSYMBOL(mem_section)=", "\nLENGTH(mem_section)=", "\nSIZE(mem_section)=",
		"\nOFFSET(mem_section.section_mem_map)=", "\nSIZE(page)=64\n", "\nSIZE(pglist_data)=", "\nSIZE(zone)=",
		"\nSIZE(free_area)=", "\nSIZE(list_head)=16\n", "\nSIZE(nodemask_t)=8\n", "\nOFFSET(page.flags)=",
		"\nOFFSET(vm_struct.addr)=", "\nLENGTH(zone.free_area)=15\n", "\nSYMBOL(log_buf)=", "\nSYMBOL(log_end)=",
		"\nSYMBOL(log_buf_len)=", "\nSYMBOL(logged_chars)=", "\nLENGTH(free_area.free_list)=5\n",
		"\nNUMBER(NR_FREE_PAGES)=0\n", "\nNUMBER(PG_lru)=5\n", "\nNUMBER(PG_private)=11\n",
		"\nNUMBER(PG_swapcache)=16\n", "\nSYMBOL(phys_base)=",
	};
	const char *at = text;
	unsigned found = 0;
	while (found < sizeof(order) / sizeof(order[0]) && (at = strstr(at, order[found])))
		at++, found++;
	vt_result("vmcoreinfo_key_order", found == sizeof(order) / sizeof(order[0]), "%s missing or out of order",
		  found < sizeof(order) / sizeof(order[0]) ? order[found] + 1 : "");
	VT_CHECK("vmcoreinfo_no_crashtime_before_crash", strstr(text, "CRASHTIME") == NULL);
	// The end note follows the data.
	unsigned int end[3];
	memcpy(end, note + 24 + ((h[1] + 3) & ~3u), sizeof(end));
	VT_CHECK("vmcoreinfo_end_note", end[0] == 0 && end[1] == 0 && end[2] == 0);

	fd = open("/sys/devices/system/cpu/cpu0/crash_notes", O_RDONLY);
	memset(line, 0, sizeof(line));
	n = fd >= 0 ? read(fd, line, sizeof(line) - 1) : -1;
	if (fd >= 0)
		close(fd);
	VT_CHECK("crash_notes_address", n > 0 && strtoul(line, NULL, 16) != 0);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	static char data[3 * 4096];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7);
	struct kexec_segment segs[KEXEC_SEGMENT_MAX + 1];
	memset(segs, 0, sizeof(segs));

	pid_t pid = fork();
	if (pid == 0) {
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		_exit(kexec_load(0, 0, NULL, 0) == -EPERM ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	vt_result("kexec_unprivileged", WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %x", status);

	vt_expect_ret("kexec_flag_bit1", kexec_load(0, 0, NULL, 2), -EINVAL);
	vt_expect_ret("kexec_arch_3", kexec_load(0, 0, NULL, 3 << 16), -EINVAL);
	vt_expect_ret("kexec_17_segments", kexec_load(0, KEXEC_SEGMENT_MAX + 1, segs, KEXEC_ARCH), -EINVAL);
	vt_expect_ret("kexec_unload_nothing", kexec_load(0, 0, NULL, 0), 0);

	segs[0] = (struct kexec_segment){data, 100, 0x1000, 0x1800};
	vt_expect_ret("kexec_unaligned_end", kexec_load(0x1000, 1, segs, 0), -EADDRNOTAVAIL);
	segs[0] = (struct kexec_segment){data, 0, 0x2000000, 0x100000};
	segs[1] = (struct kexec_segment){data, 0, 0x20ff000, 0x100000};
	vt_expect_ret("kexec_overlap", kexec_load(0x2000000, 2, segs, 0), -EINVAL);
	segs[0] = (struct kexec_segment){data, 0x2000, 0x2000000, 0x1000};
	vt_expect_ret("kexec_buffer_too_long", kexec_load(0x2000000, 1, segs, 0), -EINVAL);
	segs[0] = (struct kexec_segment){(void *)8, 4096, 0x2000000, 0x1000};
	vt_expect_ret("kexec_bad_buffer", kexec_load(0x2000000, 1, segs, 0) < 0, 1);
	vt_expect_ret("kexec_failed_load_not_loaded", read_flag("/sys/kernel/kexec_loaded"), 0);

	// Touching segments; a zero-filled one; a large one across free memory,
	// whose pages the allocator hands out inside destinations.
	segs[0] = (struct kexec_segment){data, sizeof(data), 0x2000000, 0x100000};
	segs[1] = (struct kexec_segment){data, 0, 0x2100000, 0x2000};
	segs[2] = (struct kexec_segment){data, sizeof(data), 0x2200000, 0x1000000};
	vt_expect_ret("kexec_load", kexec_load(0x2000000, 3, segs, KEXEC_ARCH), 0);
	vt_expect_ret("kexec_loaded", read_flag("/sys/kernel/kexec_loaded"), 1);
	vt_expect_ret("kexec_reload", kexec_load(0x2000000, 1, segs, 0), 0);
	vt_expect_ret("kexec_unload", kexec_load(0, 0, NULL, 0), 0);
	vt_expect_ret("kexec_unloaded", read_flag("/sys/kernel/kexec_loaded"), 0);
	vt_expect_ret("kexec_start_nothing",
		      vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, REBOOT_CMD_KEXEC, 0), -EINVAL);

	unsigned long cs, ce;
	if (vt_result("kexec_crash_region", crash_region(&cs, &ce), "no Crash kernel in /proc/iomem")) {
		segs[0] = (struct kexec_segment){data, sizeof(data), cs, 0x4000};
		vt_expect_ret("kexec_crash_load", kexec_load(cs, 1, segs, KEXEC_ON_CRASH), 0);
		vt_expect_ret("kexec_crash_loaded", read_flag("/sys/kernel/kexec_crash_loaded"), 1);
		// A failed crash load leaves none loaded.
		vt_expect_ret("kexec_crash_entry_outside", kexec_load(ce + 1, 1, segs, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
		vt_expect_ret("kexec_crash_gone", read_flag("/sys/kernel/kexec_crash_loaded"), 0);
		segs[0] = (struct kexec_segment){data, 0, ce + 1 - 0x1000, 0x2000};
		vt_expect_ret("kexec_crash_segment_outside", kexec_load(cs, 1, segs, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
		segs[0] = (struct kexec_segment){data, sizeof(data), cs + 0x100000, 0x4000};
		vt_expect_ret("kexec_crash_reload", kexec_load(cs + 0x100000, 1, segs, KEXEC_ON_CRASH), 0);
		vt_expect_ret("kexec_crash_unload", kexec_load(0, 0, NULL, KEXEC_ON_CRASH), 0);
		vt_expect_ret("kexec_crash_unloaded", read_flag("/sys/kernel/kexec_crash_loaded"), 0);
	}
	vmcoreinfo_checks();
	vt_end();
}
