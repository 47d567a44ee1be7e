#pragma once
#include "loader.h"

struct loader_options {
	u64 load_offset;	/* added to every segment's physical address */
};

// Turns the Multiboot command line (the loader's own file name, then what
// the user gave) into the kernel's: drops the file name and every word
// that starts with "loader.", which are the loader's own options.
// Returns false when the result had to be cut to fit into out.
bool cmdline_prepare(const char *mb_cmdline, char *out, size_t outsize, loader_options *opts);
