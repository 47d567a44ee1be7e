// Both ends of a crash kernel started by a loader in user space.
//
//   crash-image place IN OUT: copies the kernel image IN to OUT with its
//     loadable segments' physical addresses (and the entry with them)
//     moved as one block to the start of the region reserved for the
//     crash kernel (/proc/iomem), where the loader must put them. The
//     kernel runs at any physical offset that keeps its 2 MB alignment.
//   crash-image notes: in the crash kernel, reads the dump headers the
//     loader left at "elfcorehdr=" and, through /dev/mem, the dead
//     kernel's notes they point at: the processors' register notes and
//     the crash-dump information.
// Built freestanding as C++ to use the kernel's own layouts.
#include "vorix/elf.h"
#include "vorix/kexec.h"
#include "vorix/mman.h"
#include "vt.h"

// The image's copy: mapped when placing, so that the crash kernel's small
// memory never holds it when only the notes are read.
static const unsigned long file_size = 32UL << 20;
static char *file;
static char text[16384];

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

static unsigned long number(const char **p, unsigned int base)
{
	unsigned long v = 0;
	for (;; (*p)++) {
		char c = **p;
		if (c >= '0' && c <= '9')
			v = v * base + (unsigned long)(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f')
			v = v * base + (unsigned long)(c - 'a' + 10);
		else
			return v;
	}
}

static const char *find(const char *s, const char *word)
{
	for (; *s; s++) {
		unsigned long i = 0;
		while (word[i] && s[i] == word[i])
			i++;
		if (!word[i])
			return s;
	}
	return nullptr;
}

static bool same(const char *a, const char *b, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// The start of the "Crash kernel" line of /proc/iomem, or 0.
static unsigned long crash_region(void)
{
	long n = read_file("/proc/iomem", text, sizeof(text) - 1);
	if (n <= 0)
		return 0;
	text[n] = 0;
	const char *c = find(text, " : Crash kernel");
	if (!c)
		return 0;
	const char *line = c;
	while (line > text && line[-1] != '\n')
		line--;
	while (*line == ' ')
		line++;
	return number(&line, 16);
}

static int place(const char *in, const char *out)
{
	long m = vt_syscall6(__NR_mmap, 0, file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m < 0 && m > -4096) {
		vt_printf("crash-image: no memory for %s FAILED\n", in);
		return 1;
	}
	file = (char *)m;
	long len = read_file(in, file, file_size);
	// A full buffer may have cut the image short.
	if (len >= (long)file_size) {
		vt_printf("crash-image: %s is larger than %lu bytes FAILED\n", in, file_size);
		return 1;
	}
	auto *eh = (Elf64_Ehdr *)file;
	if (len < (long)sizeof(*eh) || !same((const char *)eh->e_ident, ELFMAG, SELFMAG) ||
	    eh->e_phoff + (unsigned long)eh->e_phnum * sizeof(Elf64_Phdr) > (unsigned long)len) {
		vt_printf("crash-image: %s is no ELF image FAILED\n", in);
		return 1;
	}
	auto *ph = (Elf64_Phdr *)(file + eh->e_phoff);
	unsigned long lo = ~0UL;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_LOAD && ph[i].p_paddr < lo)
			lo = ph[i].p_paddr;
	unsigned long base = crash_region();
	if (!base || lo == ~0UL || (base - lo) % 0x200000) {
		vt_printf("crash-image: region %lx, image at %lx FAILED\n", base, lo);
		return 1;
	}
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_LOAD)
			ph[i].p_paddr += base - lo;
	eh->e_entry += base - lo;
	long fd = vt_syscall3(__NR_open, out, 01 | 0100 | 01000, 0644);
	if (fd < 0 || vt_syscall3(__NR_write, fd, file, len) != len) {
		vt_printf("crash-image: cannot write %s FAILED\n", out);
		return 1;
	}
	vt_syscall1(__NR_close, fd);
	vt_printf("crash-image: placed at %lx\n", base);
	return 0;
}

static long mem_fd = -1;

static bool read_phys(unsigned long addr, void *buf, unsigned long n)
{
	return vt_syscall4(__NR_pread64, mem_fd, buf, n, addr) == (long)n;
}

static char notes[65536];

static int read_notes(void)
{
	long n = read_file("/proc/cmdline", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	const char *p = find(text, "elfcorehdr=");
	if (!p) {
		vt_printf("crash-notes: no elfcorehdr= FAILED\n");
		return 1;
	}
	p += 11;
	unsigned long addr = number(&p, 10);
	if (*p == 'K' || *p == 'k')
		addr <<= 10;
	else if (*p == 'M' || *p == 'm')
		addr <<= 20;
	mem_fd = vt_syscall3(__NR_open, "/dev/mem", 0, 0);
	Elf64_Ehdr eh;
	if (mem_fd < 0 || !read_phys(addr, &eh, sizeof(eh)) ||
	    !same((const char *)eh.e_ident, ELFMAG, SELFMAG) || eh.e_type != ET_CORE ||
	    eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 64) {
		vt_printf("crash-notes: no core header at %lx FAILED\n", addr);
		return 1;
	}
	vt_printf("crash-notes: core header at %lx, %u segments\n", addr, eh.e_phnum);
	int cpus = 0, info = 0;
	for (unsigned int i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		if (!read_phys(addr + eh.e_phoff + i * sizeof(ph), &ph, sizeof(ph)))
			break;
		if (ph.p_type != PT_NOTE)
			continue;
		if (ph.p_filesz > sizeof(notes) || !read_phys(ph.p_offset, notes, ph.p_filesz)) {
			vt_printf("crash-notes: notes at %lx unreadable\n", (unsigned long)ph.p_offset);
			continue;
		}
		for (unsigned long off = 0; off + sizeof(elf_note_header) <= ph.p_filesz;) {
			auto *nh = (const elf_note_header *)(notes + off);
			if (!nh->n_namesz && !nh->n_descsz && !nh->n_type)
				break;
			const char *name = notes + off + sizeof(*nh);
			const char *desc = name + ((nh->n_namesz + 3) & ~3U);
			unsigned long next = (unsigned long)(desc - notes) + ((nh->n_descsz + 3) & ~3UL);
			if (next > ph.p_filesz)
				break;
			if (nh->n_namesz == 5 && same(name, "CORE", 5) && nh->n_type == NT_PRSTATUS &&
			    nh->n_descsz == 336)
				cpus++;
			if (nh->n_namesz == 11 && same(name, "VMCOREINFO", 11)) {
				static char data[4097];
				unsigned long dl = nh->n_descsz < 4096 ? nh->n_descsz : 4096;
				for (unsigned long b = 0; b < dl; b++)
					data[b] = desc[b];
				data[dl] = 0;
				if (find(data, "OSRELEASE=") && find(data, "PAGESIZE=4096\n") && find(data, "CRASHTIME="))
					info++;
			}
			off = next;
		}
	}
	vt_printf("crash-notes: %d register notes, %d crash-dump information notes\n", cpus, info);
	return cpus && info == 1 ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc == 4 && same(argv[1], "place", 6))
		return place(argv[2], argv[3]);
	if (argc == 2 && same(argv[1], "notes", 6))
		return read_notes();
	vt_printf("usage: crash-image place IN OUT | notes\n");
	return 2;
}
