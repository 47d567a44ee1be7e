/* Output and results for the freestanding 32-bit test programs, which
 * have no C library. The including program defines the counters
 * `passed` and `failed` and vt32_write(buf, len) on its own call path. */
#pragma once

static void vt32_write(const char *s, unsigned long n);

static unsigned long slen(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}
static void puts1(const char *s) { vt32_write(s, slen(s)); }
// Byte fills and compares without a C library (unused in some programs).
__attribute__((unused)) static void fill(void *p, int c, unsigned long n)
{
	unsigned char *q = p;
	while (n--)
		*q++ = (unsigned char)c;
}
__attribute__((unused)) static int same(const void *a, const void *b, unsigned long n)
{
	const unsigned char *x = a, *y = b;
	while (n--)
		if (*x++ != *y++)
			return 0;
	return 1;
}
static void putnum(long v)
{
	char b[24];
	int i = 23;
	int neg = v < 0;
	unsigned long u = neg ? -(unsigned long)v : (unsigned long)v;
	b[i] = 0;
	do {
		b[--i] = '0' + u % 10;
		u /= 10;
	} while (u);
	if (neg)
		b[--i] = '-';
	puts1(b + i);
}
static void result(const char *name, int ok, long got)
{
	puts1("vt: ");
	puts1(name);
	if (ok) {
		puts1(" ok\n");
		passed++;
	} else {
		puts1(" FAILED: got ");
		putnum(got);
		puts1("\n");
		failed++;
	}
}
// The summary line the machine tests wait for.
__attribute__((unused)) static void vt32_end(void)
{
	puts1("vt: end ");
	putnum(passed);
	puts1(" passed, ");
	putnum(failed);
	puts1(" failed\n");
}
