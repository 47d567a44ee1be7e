// Miscellaneous binary formats from user space: rules registered through
// the "binfmt_misc" file system run files through their interpreter (this
// program, which then checks what it was given), by extension and by
// magic, with the P, O and C flags; the status and rule files switch and
// remove rules.
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exec_run.h"

#define ENOENT 2
#define ENOEXEC 8
#define EEXIST 17
#define EINVAL 22

#define BM "/tmp/bm"
#define SELF "/bin/exec-misc"
#define MODLOG "/tmp/modreq"
#define MODAFF "/tmp/modaff"

static unsigned long aux_value(unsigned long type)
{
	char **envp = environ;
	while (*envp)
		envp++;
	for (unsigned long *av = (unsigned long *)(envp + 1); av[0] != AT_NULL; av += 2)
		if (av[0] == type)
			return av[1];
	return ~0UL;
}

static void become_user(unsigned long uid) { vt_syscall1(__NR_setuid, uid); }

// As run(), by an unprivileged user.
static int run_unprivileged(const char *path)
{
	char *argv[] = { "orig0", "arg", 0 };
	return run_in_prepared_child(path, argv, become_user, 1000);
}

static long sys_open(const char *p, int flags, int mode) { return vt_syscall3(__NR_open, p, flags, mode); }

static long put(const char *path, const char *text) { return put_program(path, text, strlen(text)); }

// Runs path with argv0 "orig0" and "arg"; the interpreter's exit status,
// or the negative errno of a failed exec.
static int run(const char *path)
{
	char *argv[] = { "orig0", "arg", 0 };
	return run_in_child(path, argv, EXEC_KEEP_PERSONALITY);
}

// As the interpreter: status 40 + what matched (1 extension, 2 magic,
// 3 with argv0 preserved, 4 with the program as a descriptor, 5 root as
// the effective user, 6 another), 1 when the arguments are wrong.
static int interpreter(int argc, char **argv)
{
	if (argc == 3 && (!strcmp(argv[1], "/tmp/a.vtc") || !strcmp(argv[1], "/tmp/a.vtn")))
		return vt_syscall0(__NR_geteuid) == 0 ? 45 : 46;
	if (argc == 3 && !strcmp(argv[1], "/tmp/a.vtx") && !strcmp(argv[2], "arg"))
		return 41;
	if (argc == 3 && !strcmp(argv[1], "/tmp/magic") && !strcmp(argv[2], "arg"))
		return 42;
	if (argc == 4 && !strcmp(argv[1], "/tmp/a.vtp") && !strcmp(argv[2], "orig0") && !strcmp(argv[3], "arg"))
		return 43;
	if (argc == 3 && !strcmp(argv[1], "/tmp/a.vto")) {
		unsigned long fd = aux_value(AT_EXECFD);
		char buf[16] = { 0 };
		if (fd != ~0UL && read((int)fd, buf, sizeof(buf) - 1) > 0 && !strcmp(buf, "open me\n"))
			return 44;
	}
	return 1;
}

static unsigned long affinity_of(long pid)
{
	unsigned long mask = 0;
	vt_syscall3(__NR_sched_getaffinity, pid, sizeof(mask), &mask);
	return mask;
}

// The "khelper" thread's process id, or 0.
static long khelper_pid(void)
{
	char path[32], buf[256];
	for (long pid = 2; pid < 1000; pid++) {
		snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
		if (vt_read_file(path, buf, sizeof(buf)) > 0 && strstr(buf, " (khelper) "))
			return pid;
	}
	return 0;
}

// As the module loader program: note the module asked for, and the
// processors it may run on.
static int module_loader(int argc, char **argv)
{
	char text[32];
	snprintf(text, sizeof(text), "%lx\n", affinity_of(0));
	put(MODAFF, text);
	long fd = sys_open(MODLOG, 01 | 0100 | 02000, 0644);	/* O_WRONLY | O_CREAT | O_APPEND */
	if (fd < 0 || argc != 4)
		return 1;
	vt_syscall3(__NR_write, fd, argv[3], strlen(argv[3]));
	vt_syscall3(__NR_write, fd, "\n", 1);
	vt_syscall1(__NR_close, fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "-q") == 0)
		return module_loader(argc, argv);
	if (argc > 1 && strcmp(argv[0], SELF) == 0)
		return interpreter(argc, argv);

	vt_syscall2(__NR_mkdir, BM, 0755);
	vt_expect_ret("mount", vt_syscall6(__NR_mount, (long)"none", (long)BM, (long)"binfmt_misc", 0, 0, 0), 0);
	char buf[512];
	vt_read_file(BM "/status", buf, sizeof(buf));
	vt_result("status_enabled", !strcmp(buf, "enabled\n"), "status %s", buf);

	put("/tmp/a.vtx", "plain text\n");
	put("/tmp/a.vtp", "plain text\n");
	put("/tmp/a.vto", "open me\n");
	put("/tmp/magic", "\x01VTX and more\n");
	// Set-user-id root: its credentials reach the interpreter only with C.
	put("/tmp/a.vtc", "plain text\n");
	put("/tmp/a.vtn", "plain text\n");
	vt_syscall2(__NR_chmod, "/tmp/a.vtc", 04755);
	vt_syscall2(__NR_chmod, "/tmp/a.vtn", 04755);
	vt_expect_ret("no_rule_text_is_not_executable", run("/tmp/a.vtx"), -ENOEXEC);

	static const struct {
		const char *name;
		const char *line;
		long want;
	} regs[] = {
		{ "register_extension", ":vtx:E::vtx::" SELF ":", 0 },
		{ "register_magic", ":vtm:M::\\x01VTX::" SELF ":", 0 },
		{ "register_preserve", ":vtp:E::vtp::" SELF ":P", 0 },
		{ "register_open", ":vto:E::vto::" SELF ":O\n", 0 },
		{ "register_credentials", ":vtc:E::vtc::" SELF ":C", 0 },
		{ "register_plain", ":vtn:E::vtn::" SELF ":", 0 },
		{ "register_twice", ":vtx:E::vtx::/bin/other:", -EEXIST },
		{ "register_mask_length", ":bad:M::ab:\\xff:/bin/x:", -EINVAL },
		{ "register_bad_type", ":bad:Q::ab::/bin/x:", -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(regs) / sizeof(regs[0]); i++) {
		long r = put(BM "/register", regs[i].line);
		vt_expect_ret(regs[i].name, r, regs[i].want ? regs[i].want : (long)strlen(regs[i].line));
	}

	vt_expect_ret("exec_by_extension", run("/tmp/a.vtx"), 41);
	vt_expect_ret("exec_by_magic", run("/tmp/magic"), 42);
	vt_expect_ret("exec_preserving_argv0", run("/tmp/a.vtp"), 43);
	vt_expect_ret("exec_with_descriptor", run("/tmp/a.vto"), 44);
	vt_expect_ret("exec_with_program_credentials", run_unprivileged("/tmp/a.vtc"), 45);
	vt_expect_ret("exec_with_interpreter_credentials", run_unprivileged("/tmp/a.vtn"), 46);

	vt_read_file(BM "/vtx", buf, sizeof(buf));
	vt_result("rule_text_extension",
		  !strcmp(buf, "enabled\ninterpreter " SELF "\nflags: \nextension .vtx\n"), "%s", buf);
	vt_read_file(BM "/vtm", buf, sizeof(buf));
	vt_result("rule_text_magic", !strcmp(buf, "enabled\ninterpreter " SELF "\nflags: \noffset 0\nmagic 01565458\n"),
		  "%s", buf);

	// Switching the facility and one rule off and on, then removing.
	vt_expect_ret("status_off", put(BM "/status", "0"), 1);
	vt_expect_ret("disabled_facility_skips_rules", run("/tmp/a.vtx"), -ENOEXEC);
	vt_expect_ret("status_on", put(BM "/status", "1\n"), 2);
	vt_expect_ret("rule_off", put(BM "/vtx", "0"), 1);
	vt_read_file(BM "/vtx", buf, sizeof(buf));
	vt_result("rule_text_disabled", !strncmp(buf, "disabled\n", 9), "%s", buf);
	vt_expect_ret("disabled_rule_skipped", run("/tmp/a.vtx"), -ENOEXEC);
	vt_expect_ret("bad_command", put(BM "/vtx", "2"), -EINVAL);
	vt_expect_ret("rule_remove", put(BM "/vtx", "-1"), 2);
	vt_expect_ret("removed_rule_file_gone", sys_open(BM "/vtx", 0, 0), -ENOENT);
	vt_expect_ret("magic_rule_still_there", run("/tmp/magic"), 42);
	vt_expect_ret("remove_all", put(BM "/status", "-1"), 2);
	vt_expect_ret("all_rules_gone", sys_open(BM "/vtm", 0, 0), -ENOENT);
	vt_expect_ret("removed_rules_no_longer_run", run("/tmp/magic"), -ENOEXEC);

	// A format nobody has: text is refused at once, a binary magic asks
	// for the module of bytes 2 and 3 after each of the two walks.
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_expect_ret("modprobe_set", vt_write_file("/proc/sys/kernel/modprobe", SELF), (long)strlen(SELF));
	vt_syscall1(__NR_unlink, MODLOG);
	// The loader runs on every processor, though the "khelper" thread
	// that starts it is confined to one.
	long khelper = khelper_pid();
	unsigned long everywhere = affinity_of(0), first = everywhere & -everywhere;
	vt_result("khelper_found", khelper > 0, "%s", "");
	vt_expect_ret("khelper_confined", vt_syscall3(__NR_sched_setaffinity, khelper, sizeof(first), &first), 0);
	vt_expect_ret("unknown_text_not_requested", run("/tmp/a.vtx"), -ENOEXEC);
	buf[0] = 0;
	vt_read_file(MODLOG, buf, sizeof(buf));
	vt_result("unknown_text_no_module", !buf[0], "asked for %s", buf);
	vt_expect_ret("unknown_magic_refused", run("/tmp/magic"), -ENOEXEC);
	buf[0] = 0;
	vt_read_file(MODLOG, buf, sizeof(buf));
	vt_result("unknown_magic_module_twice", !strcmp(buf, "binfmt-5854\nbinfmt-5854\n"), "asked for %s", buf);
	vt_read_file(MODAFF, buf, sizeof(buf));
	vt_result("module_loader_on_every_processor", strtoul(buf, 0, 16) == everywhere && first != everywhere,
		  "affinity %s of %lx", buf, everywhere);
	vt_syscall3(__NR_sched_setaffinity, khelper, sizeof(everywhere), &everywhere);

	// Personalities: a number no domain serves asks for its module and is
	// kept; a value above 32 bits is refused whole.
	vt_syscall1(__NR_unlink, MODLOG);
	static const struct {
		const char *name;
		unsigned long set;
		long want;
	} pers[] = {
		{ "personality_query", 0xffffffffUL, 0 },
		{ "personality_set_unserved", 8, 0 },
		{ "personality_kept", 0xffffffffUL, 8 },
		{ "personality_above_32_bits", 0x100000008UL, -EINVAL },
		{ "personality_back", 0, 8 },
		{ "personality_query_default", 0xffffffffUL, 0 },
	};
	for (unsigned i = 0; i < sizeof(pers) / sizeof(pers[0]); i++)
		vt_expect_ret(pers[i].name, vt_syscall1(__NR_personality, pers[i].set), pers[i].want);
	buf[0] = 0;
	vt_read_file(MODLOG, buf, sizeof(buf));
	vt_result("personality_module_asked", !strcmp(buf, "personality-8\npersonality-8\n"), "asked for %s", buf);
	vt_end();
}
