// Boots a second Vorix image through kexec_load and the restart call: the
// image's loadable segments in one segment, a boot parameter block with
// the memory map from /proc/iomem and a command line that marks the
// second boot, and a stub that enters the image with the block's address
// in %rsi, as the boot loader does. Built freestanding as C++ to use the
// kernel's own layouts.
#include "arch/x86/include/asm/bootparam.h"
#include "vorix/elf.h"
#include "vorix/kexec_abi.h"
#include "vt.h"

// With KEXEC_CRASH the image is loaded as the crash kernel, into the
// region reserved at boot, with a memory map of the low memory and that
// region only; a module that panics then starts it.
#ifdef KEXEC_CRASH
static unsigned long aux_base;
#define PARAMS_ADDR (aux_base)
#define CMDLINE_ADDR (aux_base + 0x2000)
#define STUB_ADDR (aux_base + 0x3000)
#define BDINFO_ADDR (aux_base + 0x4000)
static unsigned long crash_start, crash_end;
static char module_image[1 << 20];
#else
#define PARAMS_ADDR 0x90000UL
#define CMDLINE_ADDR 0x92000UL
#define STUB_ADDR 0x93000UL
#define BDINFO_ADDR 0x94000UL
#endif
#define REBOOT_CMD_KEXEC 0x45584543L

static char file[16 << 20];
static char kernel[16 << 20];
static struct boot_params params;
static char cmdline[4096];
static unsigned char stub[4096];
static char iomem[16384];

static long read_file(const char *path, char *buf, unsigned long size)
{
	long fd = vt_syscall3(__NR_open, path, 0, 0);
	if (fd < 0)
		return fd;
	unsigned long total = 0;
	for (;;) {
		long n = vt_syscall3(__NR_read, fd, buf + total, size - total);
		if (n <= 0)
			break;
		total += (unsigned long)n;
	}
	vt_syscall1(__NR_close, fd);
	return (long)total;
}

static bool starts(const char *s, const char *prefix)
{
	while (*prefix)
		if (*s++ != *prefix++)
			return false;
	return true;
}

// Top-level "start-end : System RAM" lines of /proc/iomem.
static int memory_map(void)
{
	long n = read_file("/proc/iomem", iomem, sizeof(iomem) - 1);
	if (n <= 0)
		return 0;
	iomem[n] = 0;
	int count = 0;
	for (const char *p = iomem; *p && count < E820MAX;) {
		const char *line = p;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
		const char *q = line;
		while (*q == ' ')
			q++;
#ifdef KEXEC_CRASH
		if (starts(q, "0") || 1) {
			const char *r = q;
			unsigned long s0 = vt_parse_hex(&r);
			if (*r == '-') {
				r++;
				unsigned long e0 = vt_parse_hex(&r);
				if (starts(r, " : Crash kernel")) {
					crash_start = s0;
					crash_end = e0;
				}
			}
		}
#endif
		if (q != line)
			continue;
		unsigned long start = vt_parse_hex(&q);
		if (*q++ != '-')
			continue;
		unsigned long end = vt_parse_hex(&q);
		if (!starts(q, " : System RAM"))
			continue;
#ifdef KEXEC_CRASH
		// Only the low memory: the rest belongs to the dead kernel.
		if (start != 0)
			continue;
#endif
		params.e820_map[count].addr = start;
		params.e820_map[count].size = end + 1 - start;
		params.e820_map[count].type = 1;
		count++;
	}
#ifdef KEXEC_CRASH
	if (!crash_start || count >= E820MAX)
		return 0;
	params.e820_map[count].addr = crash_start;
	params.e820_map[count].size = crash_end + 1 - crash_start;
	params.e820_map[count].type = 1;
	count++;
#endif
	params.e820_entries = (u8)count;
	return count;
}

int main(int argc, char **argv, char **envp)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	const char *path = argc > 1 ? argv[1] : "/vorix.elf";
	long len = read_file(path, file, sizeof(file));
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)file;
	if (!vt_result("kexec_boot_image", len > (long)sizeof(*eh) && eh->e_phentsize == sizeof(Elf64_Phdr),
		       "cannot read %s (%ld)", path, len))
		vt_end();

	// One segment from the first to the last loadable byte, page-rounded.
	unsigned long lo = ~0UL, hi = 0, entry = 0;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(file + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD || !ph[i].p_memsz)
			continue;
		if (ph[i].p_paddr < lo)
			lo = ph[i].p_paddr;
		if (ph[i].p_paddr + ph[i].p_memsz > hi)
			hi = ph[i].p_paddr + ph[i].p_memsz;
		if (eh->e_entry >= ph[i].p_vaddr && eh->e_entry < ph[i].p_vaddr + ph[i].p_memsz)
			entry = eh->e_entry - ph[i].p_vaddr + ph[i].p_paddr;
	}
	lo &= ~4095UL;
	hi = (hi + 4095) & ~4095UL;
	if (!vt_result("kexec_boot_segments", entry && hi > lo && hi - lo <= sizeof(kernel), "%lx-%lx entry %lx",
		       lo, hi, entry))
		vt_end();
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD || !ph[i].p_filesz)
			continue;
		char *dst = kernel + (ph[i].p_paddr - lo);
		for (unsigned long b = 0; b < ph[i].p_filesz; b++)
			dst[b] = file[ph[i].p_offset + b];
	}

	if (!vt_result("kexec_boot_memory_map", memory_map() > 0, "no System RAM in /proc/iomem"))
		vt_end();
#ifdef KEXEC_CRASH
	// The image moves by a multiple of 2 MB into the region.
	unsigned long offset = crash_start - lo;
	lo += offset;
	hi += offset;
	entry += offset;
	aux_base = crash_end + 1 - 0x10000;
	const char *text = "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 kexec_crash_boot";
#else
	const char *text = "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 kexec_second_boot";
#endif
	unsigned long tl = 0;
	while (text[tl]) {
		cmdline[tl] = text[tl];
		tl++;
	}
	params.screen_info.orig_video_mode = 3;
	params.screen_info.orig_video_cols = 80;
	params.screen_info.orig_video_lines = 25;
	params.screen_info.orig_video_isVGA = 1;
	params.screen_info.orig_video_points = 16;
	params.hdr.root_flags = 1;
	params.hdr.vid_mode = 0xffff;
	params.hdr.boot_flag = 0xaa55;
	params.hdr.header = 0x53726448;
	params.hdr.version = 0x206;
	params.hdr.type_of_loader = 0xff;
	params.hdr.loadflags = 1;
	params.hdr.cmd_line_ptr = (u32)CMDLINE_ADDR;
	params.hdr.cmdline_size = COMMAND_LINE_SIZE - 1;
	params.bdinfo_addr = BDINFO_ADDR;

	// movabs $params, %rsi; movabs $entry, %rax; jmp *%rax
	unsigned char *s = stub;
	*s++ = 0x48;
	*s++ = 0xbe;
	for (int i = 0; i < 8; i++)
		*s++ = (unsigned char)(PARAMS_ADDR >> (8 * i));
	*s++ = 0x48;
	*s++ = 0xb8;
	for (int i = 0; i < 8; i++)
		*s++ = (unsigned char)(entry >> (8 * i));
	*s++ = 0xff;
	*s++ = 0xe0;

	kexec_segment segs[5] = {
		{kernel, hi - lo, lo, hi - lo},
		{&params, sizeof(params), PARAMS_ADDR, 0x2000},
		{cmdline, tl + 1, CMDLINE_ADDR, 0x1000},
		{stub, (unsigned long)(s - stub), STUB_ADDR, 0x1000},
		{nullptr, 0, BDINFO_ADDR, 0x1000},
	};
#ifdef KEXEC_CRASH
	vt_expect_ret("kexec_boot_load", vt_syscall4(__NR_kexec_load, STUB_ADDR, 5, segs, KEXEC_ARCH | KEXEC_ON_CRASH), 0);
	long mlen = read_file("/lib/modules/crash.ko", module_image, sizeof(module_image));
	vt_printf("kexec: crashing with the crash kernel loaded\n");
	long mr = vt_syscall3(__NR_init_module, module_image, mlen, "");
	vt_result("kexec_crash_panic", 0, "init_module came back: %ld", mr);
	vt_end();
#endif
	vt_expect_ret("kexec_boot_load", vt_syscall4(__NR_kexec_load, STUB_ADDR, 5, segs, KEXEC_ARCH), 0);
	vt_printf("kexec: starting the second kernel\n");
	long r = vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, REBOOT_CMD_KEXEC, 0);
	vt_result("kexec_boot_jump", 0, "the restart call came back: %ld", r);
	vt_end();
}
