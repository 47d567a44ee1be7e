// The boot command line's options: early options, the set-up option
// table, and what is left over for the first program's arguments and
// environment.
#include "init/boot_options.h"
#include "asm/bootparam.h"
#include "vorix/cmdline.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=vorix", nullptr};
const char *execute_command;
const char *ramdisk_execute_command;
const char *panic_later;
const char *panic_param;
}

// A set-up entry whose name prefixes the option consumes it. Early
// entries were handled by the early parse already; they only count as a
// match when the option is exactly their name or their name and '='.
static int __init obsolete_checksetup(char *line)
{
	int had_early_param = 0;

	for (const setup_option *p = __start___setup; p < __stop___setup; p++) {
		size_t n = strlen(p->str);
		if (strncmp(line, p->str, n) != 0)
			continue;
		if (p->early) {
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = 1;
		} else if (!p->setup_func) {
			printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
			return 1;
		} else if (p->setup_func(line + n)) {
			return 1;
		}
	}
	return had_early_param;
}

// Append to (or, for the environment, replace in) a first-program list.
// The list keeps its last slot null: the entry that would need index
// MAX_INIT_ARGS/ENVS sets the deferred panic instead.
static void __init add_init_entry(const char **list, int limit, char *param, size_t cmp_len,
				  const char *too_many)
{
	int i;
	for (i = 0; list[i]; i++) {
		if (cmp_len && strncmp(param, list[i], cmp_len) == 0)
			break;
		if (i == limit) {
			panic_later = too_many;
			panic_param = param;
			return;
		}
	}
	list[i] = param;
}

extern "C" int __init unknown_bootoption(char *param, char *val)
{
	// Undo the parser's cut so that param is the whole name=value text
	// again; a quoted value moves left over its opening quote.
	if (val) {
		if (val == param + strlen(param) + 1) {
			val[-1] = '=';
		} else if (val == param + strlen(param) + 2) {
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
			val--;
		}
	}

	if (obsolete_checksetup(param))
		return 0;

	// A parameter of a module that is not built in.
	char *dot = strchr(param, '.');
	if (dot && (!val || dot < val))
		return 0;

	if (panic_later)
		return 0;

	if (val)
		add_init_entry(envp_init, MAX_INIT_ENVS, param, (size_t)(val - param),
			       "Too many boot env vars at `%s'");
	else
		add_init_entry(argv_init, MAX_INIT_ARGS, param, 0,
			       "Too many boot init vars at `%s'");
	return 0;
}

extern "C" int __init do_early_param(char *param, char *val)
{
	for (const setup_option *p = __start___setup; p < __stop___setup; p++) {
		if ((p->early && strcmp(param, p->str) == 0) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				printk(KERN_WARNING "Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

extern "C" void __init parse_early_options(char *cmdline)
{
	(void)parse_args("early options", cmdline, nullptr, 0, do_early_param);
}

extern "C" void __init parse_early_param(void)
{
	static __initdata int done;
	static __initdata char tmp_cmdline[COMMAND_LINE_SIZE];

	if (done)
		return;
	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = 1;
}

static int __init init_setup(char *str)
{
	execute_command = str;
	// Arguments given before init= belong to the old program.
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init loglevel(char *str)
{
	get_option(&str, &console_loglevel);
	return 0;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *str)
{
	console_loglevel = 4;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *str)
{
	console_loglevel = 10;
	return 0;
}
early_param("debug", debug_kernel);

boot_flag("reset_devices", reset_devices, 1);

static int __init maxcpus(char *str)
{
	int n = 0;
	get_option(&str, &n);
	setup_max_cpus = (unsigned)n;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

static int __init nosmp(char *str)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);
