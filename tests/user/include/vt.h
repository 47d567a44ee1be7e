#pragma once
// The helper library of guest test programs (tests/user/lib/vt.c). It uses
// only raw system calls, so it serves musl programs and freestanding ones
// alike. Every result is one console line the machine harness matches:
//   "vt: <name> ok" / "vt: <name> FAILED: <why>" / "vt: end <p> passed, <f> failed"
#include "vt_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the formatted text to descriptor 1, or to the early console
// fallback (descriptor 2, then nothing) when 1 is closed. Knows %d %i %u
// %x %s %c %p and the l modifier.
void vt_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One result line; returns ok.
int vt_result(const char *name, int ok, const char *why_fmt, ...)
	__attribute__((format(printf, 3, 4)));

// Compares a system call's result with the expected one.
int vt_expect_ret(const char *name, long got, long want);

// Prints the end line and, in the first program (pid 1), ends the run
// through the kernel's restart call (QEMU runs with -no-reboot, so it
// exits); should the call come back, it stays here and the harness stops
// on the end line. Any other process exits (status 1 after a failure).
__attribute__((noreturn)) void vt_end(void);

// The whole file into buf, NUL-terminated (at most size - 1 bytes): its
// length, or a negative errno from open or the first read.
long vt_read_file(const char *path, char *buf, unsigned long size);
// Waits (yielding, a bounded number of looks) until the task is asleep
// interruptibly, as /proc/PID/stat shows: 1 once it is, 0 if never seen.
int vt_wait_sleeping(long pid);
// A /proc/meminfo figure in kB ("MemFree", "SwapFree", ...), -1 when missing.
long vt_meminfo_kb(const char *field);
// The lower-case hexadecimal number at *s, moving *s past its digits (as
// /proc's maps and iomem print them).
unsigned long vt_parse_hex(const char **s);
// Writes text to an existing file in one call: what the write returned,
// or a negative errno from open.
long vt_write_file(const char *path, const char *text);

// Prints the file in base64 lines between "vt-core-begin" and
// "vt-core-end", for the host to decode; nothing when it cannot be opened.
void vt_print_file_base64(const char *path);

// Counters of vt_result, for programs that print their own summary.
extern int vt_passed, vt_failed;

#define VT_CHECK(name, cond) vt_result((name), (cond) ? 1 : 0, "%s", #cond)

#ifdef __cplusplus
}
#endif
