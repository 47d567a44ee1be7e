#pragma once
// Start-up-only code and data, initcalls and boot options, all gathered
// in linker sections (arch/x86/kernel/vorix.lds).
#include "vorix/cmdline.h"
#include "vorix/compiler.h"

#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text") __cold

typedef int (*initcall_t)(void);

// Levels in table order. Each initcall has a section of its own, named
// after the function, so that arch/x86/kernel/initcalls.lds can place it
// within its level whatever the link order of the files.
#define __define_initcall(level, fn, id) \
	static initcall_t __initcall_##fn##id __used __section(".initcall" level ".init." #fn) = fn

#define early_initcall(fn) __define_initcall("early", fn, early)
#define pure_initcall(fn) __define_initcall("0", fn, 0)
#define core_initcall(fn) __define_initcall("1", fn, 1)
#define postcore_initcall(fn) __define_initcall("2", fn, 2)
#define arch_initcall(fn) __define_initcall("3", fn, 3)
#define subsys_initcall(fn) __define_initcall("4", fn, 4)
#define fs_initcall(fn) __define_initcall("5", fn, 5)
#define fs_initcall_sync(fn) __define_initcall("5s", fn, 5s)
#define rootfs_initcall(fn) __define_initcall("rootfs", fn, rootfs)
#define device_initcall(fn) __define_initcall("6", fn, 6)
#define late_initcall(fn) __define_initcall("7", fn, 7)
#define late_initcall_sync(fn) __define_initcall("7s", fn, 7s)
#define __initcall(fn) device_initcall(fn)
#define module_init(fn) __initcall(fn)

#define console_initcall(fn) \
	static initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn

// One entry of the set-up option table. Handlers return nonzero when they
// consumed the option; early handlers return 0 on success.
struct setup_option {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                  \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static const setup_option __setup_##unique_id __used                       \
		__section("__setup") __aligned(sizeof(long)) = {                \
			__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// Options that only set a variable: a flag stores value when present, an
// integer option reads its number.
#define boot_flag(str, var, value)                                                \
	static int __init __boot_flag_##var(char *) { var = value; return 1; }   \
	__setup(str, __boot_flag_##var)
#define boot_int(str, var)                                                        \
	static int __init __boot_int_##var(char *s)                               \
	{                                                                         \
		get_option(&s, &var);                                             \
		return 1;                                                         \
	}                                                                         \
	__setup(str, __boot_int_##var)

__BEGIN_C
// The set-up option table (a section with identifier name, so that host
// links get its bounds too).
extern const setup_option __start___setup[], __stop___setup[];
extern initcall_t __initcall_start[], __initcall_end[], __early_initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern char boot_command_line[];
extern char *saved_command_line;
extern unsigned int reset_devices;
extern bool initcall_debug;
extern int system_state;

void parse_early_param(void);
void parse_early_options(char *cmdline);
int do_one_initcall(initcall_t fn);
__END_C

enum system_states {
	SYSTEM_BOOTING = 0,
	SYSTEM_SCHEDULING = 1,
	SYSTEM_RUNNING = 2,
	SYSTEM_HALT = 3,
	SYSTEM_POWER_OFF = 4,
	SYSTEM_RESTART = 5,
	SYSTEM_SUSPEND_DISK = 6,
};
