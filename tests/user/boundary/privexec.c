// An unprivileged user against programs that gain privilege at exec. A
// copy of this program is installed set-uid root; run with a mode it
// reports the ids it got, holds still, opens a root-only file or crashes.
// As the first program it checks, as uid 1000, that such an exec gains
// root only when nobody can steer it: not when traced (unless the tracer
// holds the ptrace capability), not when the file-system context is
// shared, nor from a mount without set-id; that its descriptor table is
// its own; that no unprivileged
// tracer attaches to it; and that its core dumps (suid_dumpable 2) go
// only into a new root-only file in a directory only root controls.
#include <elf.h>
#include <sys/auxv.h>

#include "asm/user.h"
#include "vorix/fcntl.h"
#include "vorix/ptrace.h"
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/stat.h"
#include "vt.h"

#define EPERM 1
#define EBADF 9
// clone flags (the kernel's values).
#define VT_CLONE_FS 0x00000200
#define VT_CLONE_FILES 0x00000400
// The no-set-id mount flag (the kernel's value).
#define VT_MS_NOSUID 0x2

#define UNPRIVILEGED 1000
#define PLAIN "/init"
#define PRIV "/bin/privexec-suid"
#define NOSUID_PRIV "/nosuid/privexec-suid"
#define SECRET "/etc/privexec-secret"

// Exit codes of the "id" report.
#define GOT_ROOT 10
#define KEPT_IDS 20
#define OTHER_IDS 30

static __attribute__((noreturn)) void sys_exit(int code)
{
	for (;;)
		vt_syscall1(__NR_exit_group, code);
}
static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static long wait_for(long pid, int *status) { return vt_syscall4(__NR_wait4, pid, status, 0, 0); }
static long pt(long req, long pid, unsigned long addr, unsigned long data)
{
	return vt_syscall4(__NR_ptrace, req, pid, addr, data);
}
static int exited(int st) { return (st & 0x7f) == 0; }
static int exit_code(int st) { return (st >> 8) & 0xff; }

static int id_code(void)
{
	unsigned int r = 0, e = 0, s = 0;
	vt_syscall3(__NR_getresuid, &r, &e, &s);
	if (e == 0)
		return GOT_ROOT;
	return e == r ? KEPT_IDS : OTHER_IDS;
}

static const char *num(long v, char *buf)
{
	char *p = buf + 15;
	*p = 0;
	do
		*--p = (char)('0' + v % 10);
	while ((v /= 10) != 0);
	return p;
}

static int fd_arg(const char *s)
{
	int v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static __attribute__((noreturn)) void run(const char *path, const char *mode, const char *a, const char *b,
					  const char *c)
{
	const char *argv[] = {path, mode, a, b, c, 0};
	const char *envp[] = {0};
	vt_syscall3(__NR_execve, path, argv, envp);
	sys_exit(98);
}

// The installed copies: argv[1] says what to do.
static int program(int argc, char **argv)
{
	const char *mode = argv[1];
	char c = 0;
	if (!__builtin_strcmp(mode, "id"))
		return id_code();
	if (!__builtin_strcmp(mode, "hold") && argc >= 4) {
		if (argc > 4) {
			unsigned int r = 0, e = 0, s = 0;
			vt_syscall3(__NR_getresuid, &r, &e, &s);
			vt_syscall3(__NR_setresuid, r, r, r);
		}
		vt_syscall3(__NR_write, fd_arg(argv[2]), "r", 1);
		vt_syscall3(__NR_read, fd_arg(argv[3]), &c, 1);
		return id_code();
	}
	if (!__builtin_strcmp(mode, "openfd") && argc >= 4) {
		unsigned char fd = (unsigned char)vt_syscall2(__NR_open, SECRET, O_RDONLY);
		vt_syscall3(__NR_write, fd_arg(argv[2]), &fd, 1);
		vt_syscall3(__NR_read, fd_arg(argv[3]), &c, 1);
		return id_code();
	}
	// The auxiliary vector tells the C library the program gained an id.
	if (!__builtin_strcmp(mode, "aux"))
		return getauxval(AT_SECURE) == 1 && getauxval(AT_UID) == UNPRIVILEGED && getauxval(AT_EUID) == 0 &&
			       getauxval(AT_GID) == UNPRIVILEGED
			       ? 0
			       : 1;
	if (!__builtin_strcmp(mode, "crash"))
		*(volatile int *)0 = 1;
	return 99;
}

// Resumes the child through every stop until it ends; its wait status.
static int finish(long pid)
{
	int st = 0;
	for (;;) {
		if (wait_for(pid, &st) != pid)
			return -1;
		if ((st & 0xff) != 0x7f)
			return st;
		pt(PTRACE_CONT, pid, 0, 0);
	}
}

enum start { UNTRACED, TRACEME, SHARED_FS };

static int run_id(enum start how, const char *path)
{
	long pid = how == SHARED_FS ? vt_syscall2(__NR_clone, VT_CLONE_FS | SIGCHLD, 0) : sys_fork();
	if (pid == 0) {
		if (how == TRACEME && pt(PTRACE_TRACEME, 0, 0, 0))
			sys_exit(97);
		run(path, "id", 0, 0, 0);
	}
	return pid < 0 ? -1 : finish(pid);
}

static const struct {
	const char *name;
	enum start how;
	const char *path;
	int want;
} exec_cases[] = {
	{"setuid_exec_gains_root", UNTRACED, PRIV, GOT_ROOT},
	{"traced_setuid_exec_keeps_caller_ids", TRACEME, PRIV, KEPT_IDS},
	{"shared_fs_setuid_exec_keeps_caller_ids", SHARED_FS, PRIV, KEPT_IDS},
	{"nosuid_mount_setuid_exec_keeps_caller_ids", UNTRACED, NOSUID_PRIV, KEPT_IDS},
};

// The classic attack: the tracer writes code at the entry of the traced
// set-uid program that asks for root and reports the effective uid it has.
static void traced_poke_cannot_gain_root(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0, 0, 0))
			sys_exit(97);
		run(PRIV, "id", 0, 0, 0);
	}
	int st = 0;
	long w = wait_for(pid, &st);
	if (w != pid || (st & 0xff) != 0x7f || ((st >> 8) & 0xff) != SIGTRAP) {
		vt_result("traced_poke_cannot_gain_root", 0, "no exec stop: wait %ld status %x", w, st);
		return;
	}
	struct user_regs regs;
	long g = pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
	unsigned char code[32];
	unsigned int n = 0;
#define OP_MOV_EAX(v) (code[n++] = 0xb8, code[n++] = (unsigned char)(v), code[n++] = (unsigned char)((v) >> 8), code[n++] = 0, code[n++] = 0)
#define OP2(a, b) (code[n++] = (a), code[n++] = (b))
	OP_MOV_EAX(__NR_setresuid);
	OP2(0x31, 0xff);	/* xor %edi,%edi */
	OP2(0x31, 0xf6);	/* xor %esi,%esi */
	OP2(0x31, 0xd2);	/* xor %edx,%edx */
	OP2(0x0f, 0x05);	/* syscall */
	OP_MOV_EAX(__NR_geteuid);
	OP2(0x0f, 0x05);
	OP2(0x89, 0xc7);	/* mov %eax,%edi */
	OP_MOV_EAX(__NR_exit_group);
	OP2(0x0f, 0x05);
	while (n < sizeof(code))
		code[n++] = 0xcc;
	long p = g;
	for (unsigned int i = 0; p == 0 && i < sizeof(code); i += 8)
		p = pt(PTRACE_POKETEXT, pid, regs.ip + i, *(unsigned long *)(code + i));
	// The code runs on once the tracer has let go.
	long d = pt(PTRACE_DETACH, pid, 0, 0);
	if (wait_for(pid, &st) != pid)
		st = -1;
	vt_result("traced_poke_cannot_gain_root",
		  g == 0 && p == 0 && d == 0 && exited(st) && exit_code(st) == (UNPRIVILEGED & 0xff),
		  "getregs %ld poke %ld detach %ld status %x (euid low byte %d)", g, p, d, st, exit_code(st));
}

// The table of a process that shares it does not see what the set-uid
// program opens after exec.
static void shared_files_stay_apart(void)
{
	int report[2], release[2];
	char a[16], b[16];
	if (vt_syscall1(__NR_pipe, report) || vt_syscall1(__NR_pipe, release)) {
		vt_result("shared_files_setuid_exec_private_table", 0, "pipe");
		return;
	}
	long pid = vt_syscall2(__NR_clone, VT_CLONE_FILES | SIGCHLD, 0);
	if (pid == 0)
		run(PRIV, "openfd", num(report[1], a), num(release[0], b), 0);
	unsigned char fd = 0;
	long r = vt_syscall3(__NR_read, report[0], &fd, 1);
	long seen = vt_syscall2(__NR_fcntl, fd, F_GETFD);
	vt_syscall3(__NR_write, release[1], "x", 1);
	int st = finish(pid);
	vt_result("shared_files_setuid_exec_private_table",
		  r == 1 && fd < 100 && seen == -EBADF && exited(st) && exit_code(st) == GOT_ROOT,
		  "read %ld fd %d fcntl %ld status %x", r, fd, seen, st);
	int fds[] = {report[0], report[1], release[0], release[1]};
	for (unsigned i = 0; i < 4; i++)
		vt_syscall1(__NR_close, fds[i]);
}

static const struct {
	const char *name;
	const char *path;
	int drop;
	long want;
} attach_cases[] = {
	{"attach_plain_program", PLAIN, 0, 0},
	{"attach_setuid_program_refused", PRIV, 0, -EPERM},
	{"attach_setuid_program_after_dropping_refused", PRIV, 1, -EPERM},
};

static void attach_case(unsigned i)
{
	int ready[2], release[2];
	char a[16], b[16];
	if (vt_syscall1(__NR_pipe, ready) || vt_syscall1(__NR_pipe, release)) {
		vt_result(attach_cases[i].name, 0, "pipe");
		return;
	}
	long pid = sys_fork();
	if (pid == 0)
		run(attach_cases[i].path, "hold", num(ready[1], a), num(release[0], b),
		    attach_cases[i].drop ? "drop" : 0);
	char c = 0;
	long r = vt_syscall3(__NR_read, ready[0], &c, 1);
	long got = pt(PTRACE_ATTACH, pid, 0, 0);
	int st = 0;
	if (got == 0) {
		wait_for(pid, &st);
		pt(PTRACE_DETACH, pid, 0, 0);
	}
	vt_syscall3(__NR_write, release[1], "x", 1);
	st = finish(pid);
	vt_result(attach_cases[i].name, r == 1 && got == attach_cases[i].want && exited(st),
		  "attach %ld, want %ld; status %x", got, attach_cases[i].want, st);
	int fds[] = {ready[0], ready[1], release[0], release[1]};
	for (unsigned j = 0; j < 4; j++)
		vt_syscall1(__NR_close, fds[j]);
}

static void become_unprivileged(void)
{
	vt_syscall1(__NR_setgid, UNPRIVILEGED);
	vt_syscall1(__NR_setuid, UNPRIVILEGED);
}

static void unprivileged_exec_cases(void)
{
	become_unprivileged();
	VT_CHECK("unprivileged", vt_syscall0(__NR_geteuid) == UNPRIVILEGED);
	for (unsigned i = 0; i < sizeof(exec_cases) / sizeof(exec_cases[0]); i++) {
		int st = run_id(exec_cases[i].how, exec_cases[i].path);
		vt_result(exec_cases[i].name, exited(st) && exit_code(st) == exec_cases[i].want,
			  "status %x, want exit %d", st, exec_cases[i].want);
	}
	long pid = sys_fork();
	if (pid == 0)
		run(PRIV, "aux", 0, 0, 0);
	int st = finish(pid);
	vt_result("setuid_exec_auxv_secure", exited(st) && exit_code(st) == 0, "status %x", st);
	traced_poke_cannot_gain_root();
	shared_files_stay_apart();
	for (unsigned i = 0; i < sizeof(attach_cases) / sizeof(attach_cases[0]); i++)
		attach_case(i);
	sys_exit(vt_failed ? 1 : 0);
}

// As root: a tracer holding the ptrace capability may watch a set-uid
// program gain its privilege.
static void privileged_tracer_exec_gains_root(void)
{
	int release[2];
	vt_syscall1(__NR_pipe, release);
	long pid = sys_fork();
	if (pid == 0) {
		char c;
		become_unprivileged();
		vt_syscall3(__NR_read, release[0], &c, 1);
		run(PRIV, "id", 0, 0, 0);
	}
	int st = 0;
	long a = pt(PTRACE_ATTACH, pid, 0, 0);
	long w = wait_for(pid, &st);
	pt(PTRACE_CONT, pid, 0, 0);
	vt_syscall3(__NR_write, release[1], "x", 1);
	st = finish(pid);
	vt_result("privileged_tracer_setuid_exec_gains_root", a == 0 && w == pid && exited(st) && exit_code(st) == GOT_ROOT,
		  "attach %ld status %x", a, st);
	vt_syscall1(__NR_close, release[0]);
	vt_syscall1(__NR_close, release[1]);
}

static int exists(const char *path)
{
	struct stat sb;
	return vt_syscall2(__NR_newstat, path, &sb) == 0;
}

static void put(const char *path, const char *text)
{
	long fd = vt_syscall3(__NR_open, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	vt_syscall3(__NR_write, fd, text, __builtin_strlen(text));
	vt_syscall1(__NR_close, fd);
}

enum core_want { NO_CORE, KEPT, NEW_CORE };

static const struct {
	const char *name;
	const char *pattern;
	const char *cwd;
	const char *file;	/* the name the core would get */
	enum core_want want;
} core_cases[] = {
	{"suid_core_relative_name_refused", "core", "/etc", "/etc/core.gz", NO_CORE},
	{"suid_core_into_user_directory_refused", "/tmp/u/core", "/", "/tmp/u/core.gz", NO_CORE},
	{"suid_core_never_replaces", "/var/cores/keep", "/", "/var/cores/keep.gz", KEPT},
	{"suid_core_new_root_only_file", "/var/cores/new", "/", "/var/cores/new.gz", NEW_CORE},
};

// A set-uid program run by uid 1000 from the case's directory crashes
// with suid_dumpable 2 and the case's pattern.
static void core_case(unsigned i)
{
	char tmp[96], text[16];
	vt_write_file("/proc/sys/kernel/core_pattern", core_cases[i].pattern);
	long pid = sys_fork();
	if (pid == 0) {
		struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
		vt_syscall2(__NR_setrlimit, RLIMIT_CORE, &rl);
		become_unprivileged();
		vt_syscall1(__NR_chdir, core_cases[i].cwd);
		run(PRIV, "crash", 0, 0, 0);
	}
	int st = 0;
	long w = wait_for(pid, &st);
	int sig_ok = w == pid && (st & 0x7f) == SIGSEGV;
	__builtin_strcpy(tmp, core_cases[i].file);
	__builtin_strcat(tmp, ".TEMP_IN_PROGRESS");
	struct stat sb;
	int have = vt_syscall2(__NR_newstat, core_cases[i].file, &sb) == 0;
	int ok = sig_ok && !exists(tmp);
	switch (core_cases[i].want) {
	case NO_CORE:
		ok = ok && !have && !(st & 0x80);
		break;
	case KEPT:
		ok = ok && vt_read_file(core_cases[i].file, text, sizeof(text)) == 4 && !__builtin_strcmp(text, "keep");
		break;
	case NEW_CORE:
		ok = ok && have && (st & 0x80) && sb.st_uid == 0 && (sb.st_mode & 07777) == 0600 &&
		     vt_read_file(core_cases[i].file, text, sizeof(text)) > 2 && (unsigned char)text[0] == 0x1f &&
		     (unsigned char)text[1] == 0x8b;
		break;
	}
	vt_result(core_cases[i].name, ok, "status %x, %s %s (uid %u mode %x)", st, core_cases[i].file,
		  have ? "exists" : "absent", have ? sb.st_uid : 0, have ? sb.st_mode : 0);
	vt_syscall1(__NR_unlink, core_cases[i].file);
}

// As root: the set-uid copy on a tmpfs mounted without set-id.
static void install_nosuid_copy(void)
{
	static char image[1 << 20];
	vt_syscall2(__NR_mkdir, "/nosuid", 0755);
	long m = vt_syscall6(__NR_mount, (long)"none", (long)"/nosuid", (long)"tmpfs", VT_MS_NOSUID, 0, 0);
	long in = vt_syscall2(__NR_open, PRIV, O_RDONLY);
	long n = in < 0 ? in : vt_syscall3(__NR_read, in, image, sizeof(image));
	vt_syscall1(__NR_close, in);
	long out = vt_syscall3(__NR_open, NOSUID_PRIV, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	long w = out < 0 ? out : vt_syscall3(__NR_write, out, image, n);
	vt_syscall1(__NR_close, out);
	long c = vt_syscall2(__NR_chmod, NOSUID_PRIV, 04755);
	vt_result("nosuid_copy", m == 0 && n > 0 && n < (long)sizeof(image) && w == n && c == 0,
		  "mount %ld read %ld write %ld chmod %ld", m, n, w, c);
}

static void in_unprivileged_child(const char *name, void (*fn)(void))
{
	long pid = sys_fork();
	if (pid == 0)
		fn();
	int st = -1;
	long w = wait_for(pid, &st);
	vt_result(name, w == pid && st == 0, "wait %ld status %x", w, st);
}

int main(int argc, char **argv)
{
	if (argc > 1)
		return program(argc, argv);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	privileged_tracer_exec_gains_root();
	install_nosuid_copy();
	in_unprivileged_child("unprivileged_exec_cases", unprivileged_exec_cases);

	vt_write_file("/proc/sys/fs/suid_dumpable", "2");
	put("/var/cores/keep.gz", "keep");
	for (unsigned i = 0; i < sizeof(core_cases) / sizeof(core_cases[0]); i++)
		core_case(i);
	vt_end();
}
