#pragma once
// The kernel log as in-kernel tests read it: take log_end before the
// call, then ask whether what was written since holds a text.
#include "vorix/string.h"

extern "C" {
extern char *log_buf;
extern int log_buf_len;
extern unsigned log_end;
}

// How often the kernel log written since position from holds text (in
// the last 2047 bytes of it).
static inline int times_logged_since(unsigned from, const char *text)
{
	static char seen[2048];
	unsigned n = log_end - from;
	if (n >= sizeof(seen))
		n = sizeof(seen) - 1;
	for (unsigned i = 0; i < n; i++)
		seen[i] = log_buf[(log_end - n + i) & ((unsigned)log_buf_len - 1)];
	seen[n] = 0;
	int times = 0;
	for (const char *p = strstr(seen, text); p; p = strstr(p + 1, text))
		times++;
	return times;
}

static inline bool logged_since(unsigned from, const char *text) { return times_logged_since(from, text) > 0; }
