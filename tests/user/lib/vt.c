// Helper library of the guest test programs; see vt.h.
#include "vt.h"

#include <stdarg.h>

// Formats the tests' output into fixed buffers and writes it with raw system calls, alongside
// helpers that read and write small files and poll /proc. Each verdict passes through vt_result,
// which raises one of these two counters; vt_end prints both and turns vt_failed into the exit
// status, so it has to come last.
int vt_passed, vt_failed;

struct vt_buf {
	char text[512];
	unsigned long len;
};

// Drops text beyond 511 bytes, so callers never check for room. No terminator is stored, since
// vt_emit writes by length.
static void vt_put(struct vt_buf *b, char c)
{
	if (b->len < sizeof(b->text) - 1)
		b->text[b->len++] = c;
}

static void vt_put_num(struct vt_buf *b, unsigned long v, unsigned base, int neg)
{
	// Holds the digits lowest first; the longest case, a 64-bit value in decimal, has 20.
	char digits[24];
	int n = 0;
	if (neg)
		vt_put(b, '-');
	// Runs at least once so that zero prints as "0".
	do {
		digits[n++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v);
	while (n)
		vt_put(b, digits[--n]);
}

static void vt_format(struct vt_buf *b, const char *fmt, va_list ap)
{
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			vt_put(b, *fmt);
			continue;
		}
		int lng = 0, alt = 0;
		fmt++;
		// "%#x" is common in the tests' messages: without it, every
		// argument after one would be printed in the wrong place.
		if (*fmt == '#') {
			alt = 1;
			fmt++;
		}
		while (*fmt == 'l') {
			lng = 1;
			fmt++;
		}
		switch (*fmt) {
		case 'd':
		case 'i': {
			long v = lng ? va_arg(ap, long) : va_arg(ap, int);
			// Negating as unsigned keeps the most negative long well defined.
			vt_put_num(b, v < 0 ? 0UL - (unsigned long)v : (unsigned long)v, 10, v < 0);
			break;
		}
		case 'u':
			vt_put_num(b, lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10, 0);
			break;
		case 'x': {
			unsigned long v = lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
			if (alt && v) {
				vt_put(b, '0');
				vt_put(b, 'x');
			}
			vt_put_num(b, v, 16, 0);
			break;
		}
		case 'p':
			vt_put(b, '0');
			vt_put(b, 'x');
			vt_put_num(b, (unsigned long)va_arg(ap, void *), 16, 0);
			break;
		case 'c':
			vt_put(b, (char)va_arg(ap, int));
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			for (s = s ? s : "(null)"; *s; s++)
				vt_put(b, *s);
			break;
		}
		case '%':
			vt_put(b, '%');
			break;
		// A format ending in a lone '%' must return here, or the loop's increment would step past
		// the terminator.
		case 0:
			return;
		default:
			vt_put(b, '%');
			vt_put(b, *fmt);
		}
	}
}

// Falls back to descriptor 2 when standard output cannot be written.
static void vt_emit(struct vt_buf *b)
{
	if (vt_syscall3(__NR_write, 1, b->text, b->len) < 0)
		(void)vt_syscall3(__NR_write, 2, b->text, b->len);
}

void vt_printf(const char *fmt, ...)
{
	struct vt_buf b = { .len = 0 };
	va_list ap;
	va_start(ap, fmt);
	vt_format(&b, fmt, ap);
	va_end(ap);
	vt_emit(&b);
}

// Returns ok unchanged so that a caller can bail out on failure. The reason and its arguments are
// formatted only when ok is zero.
int vt_result(const char *name, int ok, const char *why_fmt, ...)
{
	struct vt_buf b = { .len = 0 };
	const char *p;

	for (p = "vt: "; *p; p++)
		vt_put(&b, *p);
	for (p = name; *p; p++)
		vt_put(&b, *p);
	if (ok) {
		for (p = " ok"; *p; p++)
			vt_put(&b, *p);
		vt_passed++;
	} else {
		for (p = " FAILED: "; *p; p++)
			vt_put(&b, *p);
		va_list ap;
		va_start(ap, why_fmt);
		vt_format(&b, why_fmt, ap);
		va_end(ap);
		vt_failed++;
	}
	vt_put(&b, '\n');
	vt_emit(&b);
	return ok;
}

int vt_expect_ret(const char *name, long got, long want)
{
	return vt_result(name, got == want, "returned %ld, expected %ld", got, want);
}

// Needs size of at least 1 for the terminator; a longer file is cut to size - 1 bytes. A read
// error is returned only if nothing was read before it, and a failed open leaves buf untouched.
long vt_read_file(const char *path, char *buf, unsigned long size)
{
	long fd = vt_syscall2(__NR_open, path, 0 /* O_RDONLY */);
	if (fd < 0)
		return fd;
	unsigned long total = 0;
	long n = 0;
	while (total + 1 < size && (n = vt_syscall3(__NR_read, fd, buf + total, size - 1 - total)) > 0)
		total += (unsigned long)n;
	vt_syscall1(__NR_close, fd);
	buf[total] = 0;
	return total || n >= 0 ? (long)total : n;
}

// Returns 1 once the process shows state S, or 0 after 100000 tries. Pid 123 gives
// "/proc/123/stat".
int vt_wait_sleeping(long pid)
{
	char path[40], buf[256], digits[24];
	int n = 0, l = 6;
	do {
		digits[n++] = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid);
	for (int i = 0; i < 6; i++)
		path[i] = "/proc/"[i];
	while (n)
		path[l++] = digits[--n];
	// The assignment in the condition copies the terminator too before the loop ends.
	for (const char *t = "/stat"; (path[l++] = *t); t++)
		;
	for (int i = 0; i < 100000; i++) {
		if (vt_read_file(path, buf, sizeof(buf)) > 0) {
			// The command name in parentheses may itself contain ')', so the state is looked for
			// after the last one.
			const char *rp = 0;
			for (const char *c = buf; *c; c++)
				if (*c == ')')
					rp = c;
			if (rp && rp[1] == ' ' && rp[2] == 'S')
				return 1;
		}
		vt_syscall0(__NR_sched_yield);
	}
	return 0;
}

long vt_meminfo_kb(const char *field)
{
	static char info[8192];
	if (vt_read_file("/proc/meminfo", info, sizeof(info)) < 0)
		return -1;
	for (const char *line = info; *line;) {
		const char *f = field, *p = line;
		while (*f && *p == *f)
			p++, f++;
		// Requiring the colon keeps "Mem" from matching "MemTotal".
		if (!*f && *p == ':') {
			while (*++p == ' ')
				;
			long v = 0;
			while (*p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return v;
		}
		while (*line && *line++ != '\n')
			;
	}
	return -1;
}

// Leaves *s at the first character that is not a lowercase hex digit: "1f-" gives 1 * 16 + 15 = 31
// and stops at '-'.
unsigned long vt_parse_hex(const char **s)
{
	unsigned long v = 0;
	for (;; (*s)++) {
		char c = **s;
		if (c >= '0' && c <= '9')
			v = v * 16 + (unsigned long)(c - '0');
		else if (c >= 'a' && c <= 'f')
			v = v * 16 + (unsigned long)(c - 'a' + 10);
		else
			return v;
	}
}

// The file must already exist. The text goes out in a single write, whose result is returned.
long vt_write_file(const char *path, const char *text)
{
	long fd = vt_syscall2(__NR_open, path, 1 /* O_WRONLY */);
	if (fd < 0)
		return fd;
	unsigned long len = 0;
	while (text[len])
		len++;
	long n = vt_syscall3(__NR_write, fd, text, len);
	vt_syscall1(__NR_close, fd);
	return n;
}

void vt_print_file_base64(const char *path)
{
	static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	unsigned char in[57];
	char line[80];
	long fd = vt_syscall2(__NR_open, path, 0 /* O_RDONLY */);
	if (fd < 0)
		return;
	vt_printf("vt-core-begin\n");
	for (;;) {
		long n = 0, r;
		// Short reads are topped up to 57 bytes, so padding can appear only in the last line; a
		// full block makes 57 / 3 * 4 = 76 characters.
		while (n < (long)sizeof(in) && (r = vt_syscall3(__NR_read, fd, in + n, sizeof(in) - n)) > 0)
			n += r;
		if (n == 0)
			break;
		int o = 0;
		for (long i = 0; i < n; i += 3) {
			// Absent bytes count as zero: a lone 0x4d becomes "TQ==".
			unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
			line[o++] = tab[(v >> 18) & 63];
			line[o++] = tab[(v >> 12) & 63];
			line[o++] = i + 1 < n ? tab[(v >> 6) & 63] : '=';
			line[o++] = i + 2 < n ? tab[v & 63] : '=';
		}
		line[o] = 0;
		vt_printf("%s\n", line);
		if (n < (long)sizeof(in))
			break;
	}
	vt_printf("vt-core-end\n");
	vt_syscall1(__NR_close, fd);
}

void vt_end(void)
{
	vt_printf("vt: end %d passed, %d failed\n", vt_passed, vt_failed);
	// Only the first program ends the run: a test program started by hand
	// elsewhere must never restart the machine it runs on.
	if (vt_syscall0(__NR_getpid) != 1)
		for (;;)
			(void)vt_syscall1(__NR_exit_group, vt_failed ? 1 : 0);
	(void)vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2,
			  VT_REBOOT_CMD_RESTART, 0);
	// Process 1 must not exit, which would panic the kernel, so it waits here if the restart call
	// returns.
	for (;;)
		(void)vt_syscall0(__NR_pause);
}
