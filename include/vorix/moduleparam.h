#pragma once
// Kernel and module parameters (kernel/module/params.cc). The kernel's own
// parameters are entries of the linker section "__param" (bounds
// __start___param/__stop___param); a module carries a table of its own.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct param_entry;
struct module;
// set: parse the text (null when the option had no "=") and store it;
// 0 or a negative error. get: print the value into a page-sized buffer;
// the length written, or a negative error.
typedef int (*param_set_fn)(const char *val, param_entry *kp);
typedef int (*param_get_fn)(char *buffer, param_entry *kp);

// The variable is a one-byte bool rather than an int.
#define PARAM_FLAG_BOOL_BYTE 2

struct param_entry {
	const char *name;
	u16 perm;	/* sysfs mode; 0 = no file */
	u16 flags;
	param_set_fn set;
	param_get_fn get;
	void *arg;	/* the variable, or a kparam_string / kparam_array */
};

// Modules carry tables of these.
static_assert(sizeof(param_entry) == 40);
static_assert(__builtin_offsetof(param_entry, perm) == 8);
static_assert(__builtin_offsetof(param_entry, flags) == 10);
static_assert(__builtin_offsetof(param_entry, set) == 16);
static_assert(__builtin_offsetof(param_entry, get) == 24);
static_assert(__builtin_offsetof(param_entry, arg) == 32);

// A fixed buffer of maxlen bytes, terminator included.
struct kparam_string {
	unsigned int maxlen;
	char *string;
};

// An array of max elements of elemsize bytes, each parsed and printed by
// the element routines; *num (when num is set) receives the count given.
struct kparam_array {
	unsigned int max;
	unsigned int *num;
	param_set_fn set;
	param_get_fn get;
	unsigned int elemsize;
	void *elem;
};

// The module name and "." for code that can also be built as a module;
// empty for core code. Define it before declaring parameters.
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#ifdef __cplusplus
// Bool parameters may live in a bool or in an int.
constexpr u16 __param_flags_of(const bool *) { return PARAM_FLAG_BOOL_BYTE; }
template <typename T> constexpr u16 __param_flags_of(const T *) { return 0; }
#endif

#define __module_param_call(prefix, name, setfn, getfn, argp, perm, flg)                  \
	static const char __param_str_##name[] = prefix #name;                             \
	static const param_entry __param_##name __used __section("__param")                \
		__aligned(sizeof(void *)) = {__param_str_##name, (perm), (flg), (setfn), (getfn), \
					     (void *)(argp)}

#define module_param_call(name, setfn, getfn, argp, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, setfn, getfn, argp, perm, 0)

// A compile-time check that the variable has the parameter's type.
#define __param_check(name, p, type) \
	static inline __maybe_unused type *__check_##name(void) { return (p); }
#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) \
	static_assert(sizeof(*(p)) == sizeof(bool) || sizeof(*(p)) == sizeof(int))
#define param_check_invbool(name, p) __param_check(name, p, bool)

#define module_param_named(name, value, type, perm)                                   \
	param_check_##type(name, &(value));                                           \
	__module_param_call(MODULE_PARAM_PREFIX, name, param_set_##type, param_get_##type, \
			    &(value), perm, __param_flags_of(&(value)))
#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// A core parameter: no prefix, whatever MODULE_PARAM_PREFIX says.
#define core_param(name, var, type, perm)                                             \
	param_check_##type(name, &(var));                                             \
	__module_param_call("", name, param_set_##type, param_get_##type, &(var), perm, \
			    __param_flags_of(&(var)))

#define module_param_string(name, string, len, perm)                                     \
	static kparam_string __param_string_##name = {(len), (string)};                 \
	__module_param_call(MODULE_PARAM_PREFIX, name, param_set_copystring, param_get_string, \
			    &__param_string_##name, perm, 0)

#define module_param_array_named(name, array, type, nump, perm)                               \
	param_check_##type(name, &(array)[0]);                                                \
	static kparam_array __param_arr_##name = {ARRAY_SIZE(array), (nump), param_set_##type, \
						  param_get_##type, sizeof((array)[0]), (array)}; \
	__module_param_call(MODULE_PARAM_PREFIX, name, param_array_set, param_array_get,       \
			    &__param_arr_##name, perm, __param_flags_of(&(array)[0]))
#define module_param_array(name, type, nump, perm) \
	module_param_array_named(name, name, type, nump, perm)

__BEGIN_C
extern param_entry __start___param[], __stop___param[];

// Splits args (modified in place) at blanks into name or name=value, with
// double quotes protecting blanks, and sets the matching entries of
// params; other names go to unknown (or are -ENOENT without one). 0, or
// the first error, reported with name as the message prefix.
[[nodiscard]] int parse_args(const char *name, char *args, param_entry *params, unsigned num,
			     int (*unknown)(char *param, char *val));
// Frees what the setters allocated for a table: nothing in this system.
void destroy_params(const param_entry *params, unsigned num);

int param_set_byte(const char *val, param_entry *kp);
int param_get_byte(char *buffer, param_entry *kp);
int param_set_short(const char *val, param_entry *kp);
int param_get_short(char *buffer, param_entry *kp);
int param_set_ushort(const char *val, param_entry *kp);
int param_get_ushort(char *buffer, param_entry *kp);
int param_set_int(const char *val, param_entry *kp);
int param_get_int(char *buffer, param_entry *kp);
int param_set_uint(const char *val, param_entry *kp);
int param_get_uint(char *buffer, param_entry *kp);
int param_set_long(const char *val, param_entry *kp);
int param_get_long(char *buffer, param_entry *kp);
int param_set_ulong(const char *val, param_entry *kp);
int param_get_ulong(char *buffer, param_entry *kp);
[[nodiscard]] int param_set_bool(const char *val, param_entry *kp);
int param_get_bool(char *buffer, param_entry *kp);
[[nodiscard]] int param_set_invbool(const char *val, param_entry *kp);
int param_get_invbool(char *buffer, param_entry *kp);
int param_set_charp(const char *val, param_entry *kp);
int param_get_charp(char *buffer, param_entry *kp);
[[nodiscard]] int param_set_copystring(const char *val, param_entry *kp);
int param_get_string(char *buffer, param_entry *kp);
int param_array_set(const char *val, param_entry *kp);
int param_array_get(char *buffer, param_entry *kp);

// What a parameter file in sysfs reads and writes: the value and a
// newline, or -EPERM without a get routine; a write returns len or the
// setter's error, -EPERM without a set routine. buf is a NUL-terminated
// page; a trailing newline of a write reaches the setter.
[[nodiscard]] ssize_t param_attr_show(param_entry *param, char *buf);
[[nodiscard]] ssize_t param_attr_store(param_entry *param, const char *buf, size_t len);

// The "parameters" group of a module's sysfs directory. These come with
// kobjects and sysfs; nothing calls them before the module loader.
[[nodiscard]] int module_param_sysfs_setup(module *mod, param_entry *kparam, unsigned num_params);
void module_param_sysfs_remove(module *mod);
__END_C
