#pragma once
// String and memory routines. The kernel links no C library; these are
// its own (lib/string.cc, arch/x86/lib/).
#include "vorix/compiler.h"

#ifdef VORIX_HOST_TEST
// Host tests: the standard names come from the host's header; the kernel's
// own definitions are renamed to vx_* at link time (tests/host).
#include <string.h>
__BEGIN_C
#else
__BEGIN_C
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t count);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t count);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
char *strstr(const char *haystack, const char *needle);
#endif
__END_C

#if !defined(VORIX_HOST_TEST) && !defined(VORIX_STRING_IMPL)
// -ffreestanding turns the compiler's built-ins off, and with them the
// inline expansion of fixed-size copies and fills (a 24-byte record copy
// would be a call). The built-ins fall back to the definitions above
// whenever the size is not known.
#define memcpy(d, s, n) __builtin_memcpy((d), (s), (n))
#define memset(d, c, n) __builtin_memset((d), (c), (n))
#define memcmp(a, b, n) __builtin_memcmp((a), (b), (n))
#define strlen(s) __builtin_strlen((s))
#endif

__BEGIN_C
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t count);
int strnicmp(const char *a, const char *b, size_t len);
void *memscan(void *addr, int c, size_t size);
char *strnchr(const char *s, size_t count, int c);
char *strstrip(char *s);
bool sysfs_streq(const char *a, const char *b);
__END_C
