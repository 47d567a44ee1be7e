#pragma once
// Arrays named by "md=" options, assembled before the root is mounted.
#include "vorix/compiler.h"

// Assemble from the members' superblocks.
constexpr int MD_LEVEL_NONE = -1000000;
constexpr int MD_LEVEL_LINEAR = -1;
constexpr int MD_SETUP_ENTRIES = 256;

struct md_setup_arg {
	int minor;
	int partitioned;
	int level;
	int chunk;
	char *device_names;
};

__BEGIN_C
extern md_setup_arg md_setup_args[MD_SETUP_ENTRIES];
extern int md_setup_ents;
// The "md=" handler: 1 when the entry was recorded, 0 when refused.
int md_setup(char *str);
__END_C
