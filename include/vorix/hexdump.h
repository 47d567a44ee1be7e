#pragma once
// Hexadecimal dumps of memory for the kernel log (lib/hexdump.cc).
#include "vorix/compiler.h"

enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

__BEGIN_C
// One line of at most one row (16 or 32 bytes) of buf into linebuf,
// always NUL-terminated when linebuflen is not 0.
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
			size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
__END_C
