// The ELF loader on programs made here: a named interpreter that is not
// ELF fails the exec and leaves the caller running; the stack marking
// decides read-implies-exec; a position-independent program lands at the
// fixed base when randomisation is off; the old image's segment bases are
// gone in the new one. Each made program reports through its exit status.
// Then what a new image gets from its caller, with this program run again
// in a mode of its own: the descriptor table, a resident-set peak of its
// own, descriptors and signal actions as exec leaves them, no arguments
// when given none, a command name cut to 15 characters, how deep "#!"
// interpreters may nest, where the stack ends. Last, the files exec
// refuses.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "exec_run.h"
#include "vorix/errno.h"
#include "vorix/personality_abi.h"
#include "vorix/prctl.h"

#define SELF "/bin/exec-elfload"

#define CODE_OFF 0x100

struct image {
	unsigned char bytes[CODE_OFF + 128];
	unsigned long len;
};

// One PT_LOAD over the whole file at vaddr (0 for ET_DYN), optionally a
// PT_GNU_STACK with the given flags and a PT_INTERP naming interp.
static void make_image(struct image *im, int type, unsigned long vaddr, int stack_flags, const char *interp,
		       const unsigned char *code, unsigned long code_len)
{
	memset(im, 0, sizeof(*im));
	Elf64_Ehdr *eh = (Elf64_Ehdr *)im->bytes;
	Elf64_Phdr *ph = (Elf64_Phdr *)(im->bytes + sizeof(*eh));
	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[EI_CLASS] = ELFCLASS64;
	eh->e_ident[EI_DATA] = ELFDATA2LSB;
	eh->e_ident[EI_VERSION] = EV_CURRENT;
	eh->e_type = type;
	eh->e_machine = EM_X86_64;
	eh->e_version = EV_CURRENT;
	eh->e_entry = vaddr + CODE_OFF;
	eh->e_phoff = sizeof(*eh);
	eh->e_ehsize = sizeof(*eh);
	eh->e_phentsize = sizeof(*ph);
	im->len = CODE_OFF + code_len;
	memcpy(im->bytes + CODE_OFF, code, code_len);
	int n = 0;
	if (interp) {
		unsigned long off = sizeof(*eh) + 3 * sizeof(*ph);
		strcpy((char *)im->bytes + off, interp);
		ph[n++] = (Elf64_Phdr){.p_type = PT_INTERP, .p_flags = PF_R, .p_offset = off,
				       .p_vaddr = vaddr + off, .p_filesz = strlen(interp) + 1,
				       .p_memsz = strlen(interp) + 1, .p_align = 1};
	}
	ph[n++] = (Elf64_Phdr){.p_type = PT_LOAD, .p_flags = PF_R | PF_X, .p_offset = 0, .p_vaddr = vaddr,
			       .p_filesz = im->len, .p_memsz = im->len, .p_align = 0x1000};
	if (stack_flags >= 0)
		ph[n++] = (Elf64_Phdr){.p_type = PT_GNU_STACK, .p_flags = (unsigned)stack_flags};
	eh->e_phnum = n;
}

static void put_image(const char *path, const struct image *im) { (void)put_program(path, im->bytes, im->len); }

// The exit status of path run with the given personality, or the negative
// errno of its failed exec.
static int run(const char *path, unsigned long persona)
{
	char *argv[] = { (char *)path, 0 };
	return run_in_child(path, argv, persona);
}

// exit_group(personality(query) >> 22 & 1): 1 with read-implies-exec.
static unsigned long persona_code(unsigned char *c)
{
	unsigned long n = 0;
	c[n++] = 0xbf; memcpy(c + n, &(unsigned int){0xffffffffu}, 4); n += 4;	/* mov edi, -1 */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_personality}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;						/* syscall */
	c[n++] = 0x89; c[n++] = 0xc7;						/* mov edi, eax */
	c[n++] = 0xc1; c[n++] = 0xef; c[n++] = 22;				/* shr edi, 22 */
	c[n++] = 0x83; c[n++] = 0xe7; c[n++] = 0x01;				/* and edi, 1 */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_exit_group}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	return n;
}

// exit_group(its own page number != want >> 12).
static unsigned long where_code(unsigned char *c, unsigned long want)
{
	unsigned long n = 0, page = want >> 12;
	const unsigned char lea[] = { 0x48, 0x8d, 0x3d, 0, 0, 0, 0 };		/* lea rdi, [rip] */
	memcpy(c + n, lea, sizeof(lea)); n += sizeof(lea);
	c[n++] = 0x48; c[n++] = 0xc1; c[n++] = 0xef; c[n++] = 12;		/* shr rdi, 12 */
	c[n++] = 0x48; c[n++] = 0xb8; memcpy(c + n, &page, 8); n += 8;		/* movabs rax, page */
	c[n++] = 0x48; c[n++] = 0x39; c[n++] = 0xc7;				/* cmp rdi, rax */
	c[n++] = 0x0f; c[n++] = 0x95; c[n++] = 0xc0;				/* setne al */
	c[n++] = 0x0f; c[n++] = 0xb6; c[n++] = 0xf8;				/* movzx edi, al */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_exit_group}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	return n;
}

// arch_prctl codes (the kernel's, not in a C header).
#define VT_ARCH_SET_GS 0x1001
#define VT_ARCH_SET_FS 0x1002
#define VT_ARCH_GET_FS 0x1003
#define VT_ARCH_GET_GS 0x1004

// Sleeps 20 ms, so that the task is switched out and back in, then
// exit_group((FS base != 0) | (GS base != 0) << 1).
static unsigned long segbase_code(unsigned char *c)
{
	unsigned long n = 0;
	c[n++] = 0x68; memcpy(c + n, &(unsigned int){20000000}, 4); n += 4;	/* push 20000000 */
	c[n++] = 0x6a; c[n++] = 0x00;						/* push 0 */
	c[n++] = 0x48; c[n++] = 0x89; c[n++] = 0xe7;				/* mov rdi, rsp */
	c[n++] = 0x31; c[n++] = 0xf6;						/* xor esi, esi */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_nanosleep}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	c[n++] = 0x50; c[n++] = 0x50;						/* push rax; push rax */
	c[n++] = 0xbf; memcpy(c + n, &(unsigned int){VT_ARCH_GET_FS}, 4); n += 4;
	c[n++] = 0x48; c[n++] = 0x89; c[n++] = 0xe6;				/* mov rsi, rsp */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_arch_prctl}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	c[n++] = 0xbf; memcpy(c + n, &(unsigned int){VT_ARCH_GET_GS}, 4); n += 4;
	c[n++] = 0x48; c[n++] = 0x8d; c[n++] = 0x74; c[n++] = 0x24; c[n++] = 0x08;	/* lea rsi, [rsp+8] */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_arch_prctl}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	c[n++] = 0x31; c[n++] = 0xff;						/* xor edi, edi */
	c[n++] = 0x48; c[n++] = 0x83; c[n++] = 0x3c; c[n++] = 0x24; c[n++] = 0x00;	/* cmp qword [rsp], 0 */
	c[n++] = 0x40; c[n++] = 0x0f; c[n++] = 0x95; c[n++] = 0xc7;		/* setne dil */
	c[n++] = 0x48; c[n++] = 0x83; c[n++] = 0x7c; c[n++] = 0x24; c[n++] = 0x08; c[n++] = 0x00; /* cmp [rsp+8], 0 */
	c[n++] = 0x0f; c[n++] = 0x95; c[n++] = 0xc0;				/* setne al */
	c[n++] = 0x00; c[n++] = 0xc0;						/* add al, al */
	c[n++] = 0x40; c[n++] = 0x08; c[n++] = 0xc7;				/* or dil, al */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_exit_group}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	return n;
}

// Sets the FS and GS bases above 4 GiB, where the new image must not find
// them.
static void set_segment_bases(unsigned long unused)
{
	(void)unused;
	vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_GS, 0x7f6543210000UL);
	vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_FS, 0x7f1234560000UL);
}

static int run_with_segment_bases(const char *path)
{
	char *argv[] = { (char *)path, 0 };
	return run_in_prepared_child(path, argv, set_segment_bases, 0);
}

// The modify_ldt record (the kernel's user_desc): entry, base, limit,
// then the flag bits.
struct ldt_desc {
	unsigned int entry_number, base_addr, limit, flags;
};

// LDT entry 0: a flat 32-bit page-granular data segment.
static void set_ldt_entry(unsigned long unused)
{
	(void)unused;
	struct ldt_desc d = {0, 0, 0xfffff, 1 /* 32-bit */ | (1 << 4) /* page granular */};
	if (vt_syscall3(__NR_modify_ldt, 1, &d, sizeof(d)))
		vt_syscall1(__NR_exit, 90);
}

// As the new image: 0 when the caller's LDT entry is there.
static int ldt_kept(void)
{
	unsigned char buf[16] = {0};
	return vt_syscall3(__NR_modify_ldt, 0, buf, sizeof(buf)) == 16 && buf[5] ? 0 : 1;
}

#define TOUCHED (16UL << 20)

// The caller's resident set grows by 16 MiB before it execs.
static void touch_memory(unsigned long unused)
{
	(void)unused;
	char *m = mmap(0, TOUCHED, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		vt_syscall1(__NR_exit, 90);
	for (unsigned long i = 0; i < TOUCHED; i += 4096)
		((volatile char *)m)[i] = 1;
	// Unmapping records the peak in the address space.
	munmap(m, TOUCHED);
}

// As the new image: 0 when its VmHWM is its own, far below the caller's,
// while the process's peak in its usage still counts the caller's.
static int peak_is_own(void)
{
	static char buf[4096];
	if (vt_read_file("/proc/self/status", buf, sizeof(buf)) <= 0)
		return 2;
	const char *p = strstr(buf, "VmHWM:");
	if (!p)
		return 3;
	struct rusage ru;
	if (getrusage(RUSAGE_SELF, &ru) || (unsigned long)ru.ru_maxrss < (TOUCHED >> 10))
		return 4;
	return strtoul(p + 6, 0, 10) < (TOUCHED >> 10) / 2 ? 0 : 1;
}

#define STACK_TOP 0x7fffffffd000UL
#define STACK_RND_PAGES 0x400000UL

// As the new image: where the strings end, 8 bytes below the stack top.
// 7 bits of its 16 KiB block (above what the alignment's random 8 KiB
// may move), and 0x80 when it is out of range: above
// the top, more than the randomisation (and 8 KiB of alignment) below
// it, or anywhere but at the top when randomise is off.
static int stack_top_code(void)
{
	const char *fn = (const char *)getauxval(AT_EXECFN);
	unsigned long end = (unsigned long)fn + strlen(fn) + 1 + 8;
	int fixed = vt_syscall1(__NR_personality, 0xffffffffUL) & ADDR_NO_RANDOMIZE;
	int bad = end > STACK_TOP || end < STACK_TOP - STACK_RND_PAGES * 4096 - 8192 || (fixed && end != STACK_TOP);
	return (int)((end >> 14) & 0x7f) | (bad ? 0x80 : 0);
}

static void on_signal(int sig) { (void)sig; }

// Before exec: descriptor 20 close-on-exec, 21 not; SIGUSR1 caught,
// SIGUSR2 ignored; an alternate signal stack.
static void leave_descriptors_and_signals(unsigned long unused)
{
	(void)unused;
	static char altstack[16384];
	int fd = open("/", O_RDONLY);
	if (dup3(fd, 20, O_CLOEXEC) != 20 || dup2(fd, 21) != 21)
		vt_syscall1(__NR_exit, 90);
	struct sigaction caught = { .sa_handler = on_signal }, ignored = { .sa_handler = SIG_IGN };
	stack_t ss = { .ss_sp = altstack, .ss_size = sizeof(altstack) };
	if (sigaction(SIGUSR1, &caught, 0) || sigaction(SIGUSR2, &ignored, 0) || sigaltstack(&ss, 0))
		vt_syscall1(__NR_exit, 91);
}

// As the new image: a bit for each thing exec left wrong.
static int what_exec_left(void)
{
	struct sigaction usr1, usr2;
	stack_t ss;
	sigaction(SIGUSR1, 0, &usr1);
	sigaction(SIGUSR2, 0, &usr2);
	sigaltstack(0, &ss);
	return (fcntl(20, F_GETFD) != -1) | (fcntl(21, F_GETFD) != 0) << 1 | (usr1.sa_handler != SIG_DFL) << 2 |
	       (usr2.sa_handler != SIG_IGN) << 3 | !(ss.ss_flags & SS_DISABLE) << 4;
}

// exec(SELF, "stackperm") from a program at 0x400000 whose code starts at
// CODE_OFF, with the strings and the vector after the code.
static unsigned long exec_stackperm_code(unsigned char *c)
{
	const unsigned long base = 0x400000 + CODE_OFF, path = base + 0x30, mode = base + 0x48, vec = base + 0x58;
	unsigned long n = 0;
	c[n++] = 0xbf; memcpy(c + n, &(unsigned int){path}, 4); n += 4;		/* mov edi, path */
	c[n++] = 0xbe; memcpy(c + n, &(unsigned int){vec}, 4); n += 4;		/* mov esi, vec */
	c[n++] = 0x31; c[n++] = 0xd2;						/* xor edx, edx */
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_execve}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	c[n++] = 0xbf; memcpy(c + n, &(unsigned int){99}, 4); n += 4;
	c[n++] = 0xb8; memcpy(c + n, &(unsigned int){__NR_exit_group}, 4); n += 4;
	c[n++] = 0x0f; c[n++] = 0x05;
	strcpy((char *)c + 0x30, SELF);
	strcpy((char *)c + 0x48, "stackperm");
	unsigned long v[3] = { path, mode, 0 };
	memcpy(c + 0x58, v, sizeof(v));
	return 0x58 + sizeof(v);
}

// As the new image: 0 when its stack is not executable.
static int stack_not_executable(void)
{
	static char maps[16384];
	if (vt_read_file("/proc/self/maps", maps, sizeof(maps)) <= 0)
		return 2;
	for (char *line = maps; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		int stack = strstr(line, "[stack]") != 0;
		char *perms = strchr(line, ' ');
		if (end)
			*end = '\n';
		if (stack)
			return perms && perms[3] == '-' ? 0 : 1;
	}
	return 3;
}

// As the new image: 0 when the task's name is the file name cut to 15.
static int comm_cut(void)
{
	char name[17] = {0};
	vt_syscall2(__NR_prctl, PR_GET_NAME, name);
	return !strcmp(name, "averyveryverylo") ? 0 : 1;
}

static long copy_file(const char *from, const char *to)
{
	static char data[2 << 20];
	long fd = vt_syscall3(__NR_open, from, 0, 0);
	long n = fd < 0 ? fd : vt_syscall3(__NR_read, fd, data, sizeof(data));
	vt_syscall1(__NR_close, fd);
	return n <= 0 ? -1 : put_program(to, data, (unsigned long)n);
}

// path run with no argument vector at all and the environment given:
// the exit status, or the negative errno of its failed exec.
static int run_without_argv(const char *path, char **envp)
{
	return run_exec_in_child(path, 0, envp, 0, 0);
}

// Scripts /tmp/<stem>1 .. <stem>n, each run by the next, the last by
// this program.
static void make_script_chain(const char *stem, int n)
{
	char path[32], text[48];
	for (int i = 1; i <= n; i++) {
		snprintf(path, sizeof(path), "/tmp/%s%d", stem, i);
		if (i < n)
			snprintf(text, sizeof(text), "#!/tmp/%s%d\n", stem, i + 1);
		else
			snprintf(text, sizeof(text), "#!" SELF "\n");
		(void)put_program(path, text, strlen(text));
	}
}

static void image_from_caller(void)
{
	char *ldt_argv[] = { SELF, "ldt", 0 };
	vt_expect_ret("exec_keeps_ldt", run_in_prepared_child(SELF, ldt_argv, set_ldt_entry, 0), 0);

	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	// A program whose stack had to be executable runs one whose stack is
	// marked non-executable: the new stack is not executable.
	static struct image im;
	unsigned char code[128] = { 0 };
	unsigned long n = exec_stackperm_code(code);
	make_image(&im, ET_EXEC, 0x400000, -1, 0, code, n);
	put_image("/tmp/elf-stackexec", &im);
	vt_expect_ret("marked_program_stack_not_executable", run("/tmp/elf-stackexec", PER_DEFAULT), 0);

	char *hwm_argv[] = { SELF, "hwm", 0 };
	vt_expect_ret("exec_starts_own_rss_peak", run_in_prepared_child(SELF, hwm_argv, touch_memory, 0), 0);

	// Close-on-exec descriptors close, caught signals go back to their
	// default, ignored ones stay ignored, the alternate stack goes.
	char *left_argv[] = { SELF, "left", 0 };
	vt_expect_ret("exec_closes_cloexec_and_resets_handlers",
		      run_in_prepared_child(SELF, left_argv, leave_descriptors_and_signals, 0), 0);

	char *noargs_env[] = { "ELFLOAD_MODE=noargs", 0 };
	vt_expect_ret("exec_null_argv_gives_argc_0", run_without_argv(SELF, noargs_env), 0);

	vt_syscall2(__NR_mkdir, "/tmp/a", 0755);
	vt_syscall2(__NR_mkdir, "/tmp/a/b", 0755);
	char *comm_argv[] = { "x", "comm", 0 };
	vt_expect_ret("comm_copy", copy_file(SELF, "/tmp/a/b/averyveryverylongname") > 0, 1);
	vt_expect_ret("exec_comm_cut_to_15",
		      run_in_child("/tmp/a/b/averyveryverylongname", comm_argv, EXEC_KEEP_PERSONALITY), 0);

	// The stack ends at its top without randomisation, somewhere below it
	// with.
	char *top_argv[] = { SELF, "stacktop", 0 };
	vt_expect_ret("stack_top_without_randomisation", run_in_child(SELF, top_argv, ADDR_NO_RANDOMIZE),
		      (int)((STACK_TOP >> 14) & 0x7f));
	// Eight runs: all eight on one of 128 places by chance is out of reach.
	int tops[8], all = 0, spread = 0;
	for (int i = 0; i < 8; i++) {
		tops[i] = run_in_child(SELF, top_argv, PER_DEFAULT);
		all |= tops[i];
		spread |= tops[i] != tops[0];
	}
	vt_result("stack_top_randomised", !(all & ~0x7f) && spread, "%x %x %x ...", tops[0], tops[1], tops[2]);

	// Five interpreter levels are applied; a sixth script is refused.
	make_script_chain("nest", 5);
	char *nest_argv[] = { "/tmp/nest1", 0 };
	vt_expect_ret("script_chain_of_5_runs", run_in_child("/tmp/nest1", nest_argv, EXEC_KEEP_PERSONALITY), 6);
	// The dropped first argument spans two pages.
	static char long0[6000];
	memset(long0, 'z', sizeof(long0) - 1);
	char *long0_argv[] = { long0, "tail", 0 };
	vt_expect_ret("script_drops_argv0_across_pages",
		      run_in_child("/tmp/nest1", long0_argv, EXEC_KEEP_PERSONALITY), 107);
	make_script_chain("deep", 6);
	char *deep_argv[] = { "/tmp/deep1", 0 };
	vt_expect_ret("script_chain_of_6_refused", run_in_child("/tmp/deep1", deep_argv, EXEC_KEEP_PERSONALITY),
		      -ENOEXEC);
}

// The no-exec mount flag (the kernel's value).
#define VT_MS_NOEXEC 0x8

// Files exec refuses before anything changes, and the running program's
// own file, which refuses writers.
static void refused_files(void)
{
	static char text[] = "no magic of any format here\n";
	(void)put_program("/tmp/ref-text", text, sizeof(text) - 1);
	(void)put_program("/tmp/ref-empty", "", 0);
	(void)put_program("/tmp/ref-noexec-bit", text, sizeof(text) - 1);
	vt_syscall2(__NR_chmod, "/tmp/ref-noexec-bit", 0644);
	vt_syscall2(__NR_mkdir, "/tmp/ref-dir", 0755);
	vt_syscall2(__NR_mkdir, "/tmp/noexec", 0755);
	long m = vt_syscall6(__NR_mount, (long)"none", (long)"/tmp/noexec", (long)"tmpfs", VT_MS_NOEXEC, 0, 0);
	vt_expect_ret("noexec_mount", m, 0);
	vt_expect_ret("noexec_copy", copy_file(SELF, "/tmp/noexec/prog") > 0, 1);
	(void)copy_file(SELF, "/tmp/ref-busy");
	long writer = vt_syscall3(__NR_open, "/tmp/ref-busy", 01 /* O_WRONLY */, 0);

	static const struct {
		const char *name, *path;
		int want;
	} rows[] = {
		{ "exec_text_without_magic_enoexec", "/tmp/ref-text", -ENOEXEC },
		{ "exec_empty_file_enoexec", "/tmp/ref-empty", -ENOEXEC },
		{ "exec_without_x_bit_eacces", "/tmp/ref-noexec-bit", -EACCES },
		{ "exec_directory_eacces", "/tmp/ref-dir", -EACCES },
		{ "exec_on_noexec_mount_eacces", "/tmp/noexec/prog", -EACCES },
		{ "exec_file_open_for_writing_etxtbsy", "/tmp/ref-busy", -ETXTBSY },
		{ "exec_missing_file_enoent", "/tmp/ref-none", -ENOENT },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *argv[] = { (char *)rows[i].path, "txtbsy", 0 };
		vt_expect_ret(rows[i].name, run_in_child(rows[i].path, argv, EXEC_KEEP_PERSONALITY), rows[i].want);
	}
	vt_syscall1(__NR_close, writer);
	char *argv[] = { SELF, "txtbsy", 0 };
	vt_expect_ret("running_program_refuses_writer", run_in_child(SELF, argv, EXEC_KEEP_PERSONALITY), 0);
}

int main(int argc, char **argv)
{
	if (argc == 0) {
		const char *mode = getenv("ELFLOAD_MODE");
		return mode && !strcmp(mode, "noargs") ? 0 : 1;
	}
	if (argc == 2 && !strcmp(argv[1], "ldt"))
		return ldt_kept();
	if (argc == 2 && !strcmp(argv[1], "hwm"))
		return peak_is_own();
	if (argc == 2 && !strcmp(argv[1], "comm"))
		return comm_cut();
	if (argc == 2 && !strcmp(argv[1], "stackperm"))
		return stack_not_executable();
	if (argc == 2 && !strcmp(argv[1], "left"))
		return what_exec_left();
	if (argc == 2 && !strcmp(argv[1], "stacktop"))
		return stack_top_code();
	// A running program's file takes no writer.
	if (argc == 2 && !strcmp(argv[1], "txtbsy"))
		return vt_syscall3(__NR_open, SELF, 01 /* O_WRONLY */, 0) == -ETXTBSY ? 0 : 1;
	// The end of a script chain: its scripts' names, innermost first, then
	// the caller's arguments after the first; 100 more when the last is
	// "tail".
	if (argc > 1 && !strncmp(argv[1], "/tmp/", 5))
		return argc + (strcmp(argv[argc - 1], "tail") ? 0 : 100);

	static struct image im;
	unsigned char code[96];
	unsigned long n = persona_code(code);

	// The stack marking: none, non-executable, executable.
	static const struct {
		const char *name;
		int stack_flags;
		int implies_exec;
	} stacks[] = {
		{ "no_stack_marking_reads_imply_exec", -1, 1 },
		{ "nonexec_stack_marking_no_implied_exec", PF_R | PF_W, 0 },
		{ "exec_stack_marking_reads_imply_exec", PF_R | PF_W | PF_X, 1 },
	};
	for (unsigned i = 0; i < sizeof(stacks) / sizeof(stacks[0]); i++) {
		make_image(&im, ET_EXEC, 0x400000, stacks[i].stack_flags, 0, code, n);
		put_image("/tmp/elf-stack", &im);
		vt_expect_ret(stacks[i].name, run("/tmp/elf-stack", PER_DEFAULT), stacks[i].implies_exec);
	}

	// An interpreter that is no ELF file: the exec fails, the caller runs on.
	static const char text[] = "plain text, longer than the part of a file the loader reads first: "
				   "a short file would fail the read before the format is looked at.\n";
	(void)put_program("/tmp/elf-notelf", text, sizeof(text) - 1);
	make_image(&im, ET_EXEC, 0x400000, PF_R | PF_W, "/tmp/elf-notelf", code, n);
	put_image("/tmp/elf-badinterp", &im);
	vt_expect_ret("non_elf_interpreter_is_elibbad", run("/tmp/elf-badinterp", PER_DEFAULT), -ELIBBAD);

	// A position-independent program at vaddr 0, randomisation off: at
	// the fixed base.
	n = where_code(code, 0x555555554000UL);
	make_image(&im, ET_DYN, 0, PF_R | PF_W, 0, code, n);
	put_image("/tmp/elf-pie", &im);
	vt_expect_ret("pie_at_fixed_base_without_randomisation", run("/tmp/elf-pie", ADDR_NO_RANDOMIZE), 0);
	// With randomisation the mmap layout places it.
	vt_expect_ret("pie_elsewhere_with_randomisation", run("/tmp/elf-pie", PER_DEFAULT), 1);

	// The old image's FS and GS bases do not follow into the new one, not
	// even after it has been switched out and in again.
	n = segbase_code(code);
	make_image(&im, ET_EXEC, 0x400000, PF_R | PF_W, 0, code, n);
	put_image("/tmp/elf-segbase", &im);
	vt_expect_ret("exec_clears_fs_gs_bases", run_with_segment_bases("/tmp/elf-segbase"), 0);

	image_from_caller();
	refused_files();
	vt_end();
}
