// Kernel and module parameters: the argument parser that fills parameter
// tables from a command line, and the standard parse and print routines.
#include "asm/irqflags.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Core parameters whose variables live elsewhere; the others belong to
// the subsystems that declare them.
core_param(initcall_debug, initcall_debug, bool, 0644);

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

// The argument's name matches the entry's name when they agree character
// by character, a '-' of the argument standing for '_'.
static bool parameq(const char *input, const char *paramname)
{
	for (unsigned i = 0; dash2underscore(input[i]) == paramname[i]; i++) {
		if (input[i] == '\0')
			return true;
	}
	return false;
}

static int parse_one(char *param, char *val, param_entry *params, unsigned num_params,
		     int (*handle_unknown)(char *param, char *val))
{
	for (unsigned i = 0; i < num_params; i++) {
		if (parameq(param, params[i].name))
			return params[i].set ? params[i].set(val, &params[i]) : -EPERM;
	}
	if (handle_unknown)
		return handle_unknown(param, val);
	return -ENOENT;
}

// Cuts the next argument out of args: name in *param, value after the
// first '=' in *val (null without one). Double quotes protect blanks and
// are removed around the value and around a quoted argument.
static char *next_arg(char *args, char **param, char **val)
{
	unsigned i;
	unsigned equals = 0;
	bool has_equals = false;
	bool in_quote = false;
	bool quoted = false;
	char *next;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (!has_equals && args[i] == '=') {
			has_equals = true;
			equals = i;
		}
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!has_equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

extern "C" int parse_args(const char *name, char *args, param_entry *params, unsigned num,
			  int (*unknown)(char *param, char *val))
{
	char *param, *val;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, params, num, unknown);
		if (irq_was_disabled && !irqs_disabled())
			printk(KERN_WARNING "parse_args(): option '%s' enabled irq's!\n", param);
		switch (ret) {
		case 0:
			break;
		case -ENOENT:
			printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
			return ret;
		case -ENOSPC:
			printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name, val ? val : "",
			       param);
			return ret;
		default:
			printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, val ? val : "",
			       param);
			return ret;
		}
	}
	return 0;
}

// Whole text, base from a "0x" or "0" prefix; the value must survive the
// store into T unchanged.
template <typename T> static int set_number(const char *val, param_entry *kp)
{
	if (!val)
		return -EINVAL;
	bool negative = val[0] == '-';
	// The strict parsers wrap past 64 bits; such a number is refused
	// rather than the wrap's leftover stored.
	unsigned long long digits;
	if (!simple_strtoull_fits(negative ? val + 1 : val, nullptr, 0, &digits))
		return -EINVAL;
	if constexpr ((T)-1 < (T)0) {
		long l;
		// Past the sign: a positive text read back negative, or the reverse.
		if (strict_strtol(val, 0, &l) != 0 || (l != 0 && (l < 0) != negative) || (long)(T)l != l)
			return -EINVAL;
		*(T *)kp->arg = (T)l;
	} else {
		unsigned long l;
		if (strict_strtoul(val, 0, &l) != 0 || (unsigned long)(T)l != l)
			return -EINVAL;
		*(T *)kp->arg = (T)l;
	}
	return 0;
}

#define STANDARD_PARAM_DEF(name, type, format)                                                 \
	extern "C" int param_set_##name(const char *val, param_entry *kp)                       \
	{                                                                                      \
		return set_number<type>(val, kp);                                               \
	}                                                                                      \
	extern "C" int param_get_##name(char *buffer, param_entry *kp)                          \
	{                                                                                      \
		return sprintf(buffer, format, *(type *)kp->arg);                               \
	}

STANDARD_PARAM_DEF(byte, unsigned char, "%c")
STANDARD_PARAM_DEF(short, short, "%hi")
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu")
STANDARD_PARAM_DEF(int, int, "%i")
STANDARD_PARAM_DEF(uint, unsigned int, "%u")
STANDARD_PARAM_DEF(long, long, "%li")
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu")

extern "C" int param_set_charp(const char *val, param_entry *kp)
{
	if (!val) {
		printk(KERN_ERR "%s: string parameter expected\n", kp->name);
		return -EINVAL;
	}
	if (strnlen(val, 1025) > 1024) {
		printk(KERN_ERR "%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	// Boot options keep pointing into the command line, which stays.
	if (!slab_is_available()) {
		*(const char **)kp->arg = val;
		return 0;
	}
	char *copy = kstrdup(val, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	*(char **)kp->arg = copy;
	return 0;
}

extern "C" int param_get_charp(char *buffer, param_entry *kp)
{
	return sprintf(buffer, "%s", *(char **)kp->arg);
}

extern "C" int param_set_bool(const char *val, param_entry *kp)
{
	bool v;

	// No "=" means set it.
	if (!val)
		val = "1";
	switch (val[0]) {
	case 'y':
	case 'Y':
	case '1':
		v = true;
		break;
	case 'n':
	case 'N':
	case '0':
		v = false;
		break;
	default:
		return -EINVAL;
	}
	if (kp->flags & PARAM_FLAG_BOOL_BYTE)
		*(bool *)kp->arg = v;
	else
		*(int *)kp->arg = v;
	return 0;
}

extern "C" int param_get_bool(char *buffer, param_entry *kp)
{
	bool v = (kp->flags & PARAM_FLAG_BOOL_BYTE) ? *(bool *)kp->arg : *(int *)kp->arg != 0;
	return sprintf(buffer, "%c", v ? 'Y' : 'N');
}

extern "C" int param_set_invbool(const char *val, param_entry *kp)
{
	bool v;
	param_entry dummy = {.name = kp->name, .flags = PARAM_FLAG_BOOL_BYTE, .arg = &v};

	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(bool *)kp->arg = !v;
	return ret;
}

extern "C" int param_get_invbool(char *buffer, param_entry *kp)
{
	return sprintf(buffer, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}

// Elements are cut at commas in place and handed to the element setter
// one by one, each with an entry of the array's name and flags.
static int param_array(const char *name, const char *val, unsigned min, unsigned max, void *elem,
		       unsigned elemsize, param_set_fn set, u16 flags, unsigned *num)
{
	param_entry kp = {.name = name, .flags = flags, .arg = elem};
	char save;

	if (!val) {
		printk(KERN_ERR "%s: expects arguments\n", name);
		return -EINVAL;
	}

	*num = 0;
	do {
		if (*num == max) {
			printk(KERN_ERR "%s: can only take %i arguments\n", name, (int)max);
			return -EINVAL;
		}
		size_t len = strcspn(val, ",");
		save = val[len];
		((char *)val)[len] = '\0';
		int ret = set(val, &kp);
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + elemsize;
		val += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < min) {
		printk(KERN_ERR "%s: needs at least %i arguments\n", name, (int)min);
		return -EINVAL;
	}
	return 0;
}

extern "C" int param_array_set(const char *val, param_entry *kp)
{
	const kparam_array *arr = (const kparam_array *)kp->arg;
	unsigned temp_num;

	return param_array(kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->set, kp->flags,
			   arr->num ? arr->num : &temp_num);
}

extern "C" int param_array_get(char *buffer, param_entry *kp)
{
	const kparam_array *arr = (const kparam_array *)kp->arg;
	param_entry p = *kp;
	unsigned n = arr->num ? *arr->num : arr->max;
	int off = 0;

	for (unsigned i = 0; i < n; i++) {
		if (i)
			buffer[off++] = ',';
		p.arg = (char *)arr->elem + (size_t)arr->elemsize * i;
		int ret = arr->get(buffer + off, &p);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

extern "C" int param_set_copystring(const char *val, param_entry *kp)
{
	const kparam_string *kps = (const kparam_string *)kp->arg;

	if (!val) {
		printk(KERN_ERR "%s: missing param set value\n", kp->name);
		return -EINVAL;
	}
	if (strlen(val) + 1 > kps->maxlen) {
		printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

extern "C" int param_get_string(char *buffer, param_entry *kp)
{
	const kparam_string *kps = (const kparam_string *)kp->arg;
	strlcpy(buffer, kps->string, kps->maxlen);
	return (int)strlen(buffer);
}

extern "C" void destroy_params(const param_entry *params, unsigned num) {}

extern "C" ssize_t param_attr_show(param_entry *param, char *buf)
{
	if (!param->get)
		return -EPERM;
	int count = param->get(buf, param);
	if (count > 0) {
		buf[count] = '\n';
		buf[count + 1] = '\0';
		count++;
	}
	return count;
}

extern "C" ssize_t param_attr_store(param_entry *param, const char *buf, size_t len)
{
	if (!param->set)
		return -EPERM;
	int err = param->set(buf, param);
	return err ? err : (ssize_t)len;
}
