#pragma once
// Kernel and module parameters (kernel/params.cc).
#include "vorix/compiler.h"

struct param_entry;
typedef int (*param_set_fn)(const char *val, param_entry *kp);
typedef int (*param_get_fn)(char *buffer, param_entry *kp);

#define PARAM_FLAG_BOOL_BYTE 2

struct param_entry {
	const char *name;
	u16 perm;
	u16 flags;
	param_set_fn set;
	param_get_fn get;
	void *arg;
};

__BEGIN_C
extern param_entry __start___param[], __stop___param[];

[[nodiscard]] int parse_args(const char *name, char *args, param_entry *params, unsigned num,
			     int (*unknown)(char *param, char *val));
__END_C
