#pragma once
// The kernel log as in-kernel tests read it: take log_end before the
// call, then ask whether what was written since holds a text.
#include "vorix/string.h"

extern "C" {
extern char *log_buf;
extern int log_buf_len;
extern unsigned log_end;
}

// Whether the kernel log written since position from holds text (the
// last 1023 bytes of it).
static inline bool logged_since(unsigned from, const char *text)
{
	static char seen[1024];
	unsigned n = log_end - from;
	if (n >= sizeof(seen))
		n = sizeof(seen) - 1;
	for (unsigned i = 0; i < n; i++)
		seen[i] = log_buf[(log_end - n + i) & ((unsigned)log_buf_len - 1)];
	seen[n] = 0;
	return strstr(seen, text) != nullptr;
}
