/*
 * Declares memory, string, formatting and scanning routines under vx_ names, so one test can call
 * both these and the host library's versions. C linkage leaves parameter types out of the symbols,
 * so a signature here that drifts from its definition still links.
 */
#pragma once
// The kernel's own versions of routines whose names the host C library
// also uses; in host tests they are renamed to vx_* (libc-names.txt).
#include <cstdarg>
#include <cstddef>

extern "C" {
void *vx_memcpy(void *dst, const void *src, size_t n);
void *vx_memmove(void *dst, const void *src, size_t n);
void *vx_memset(void *dst, int c, size_t n);
int vx_memcmp(const void *a, const void *b, size_t n);
void *vx_memchr(const void *s, int c, size_t n);
size_t vx_strlen(const char *s);
size_t vx_strnlen(const char *s, size_t count);
char *vx_strcpy(char *dst, const char *src);
char *vx_strncpy(char *dst, const char *src, size_t count);
char *vx_strcat(char *dst, const char *src);
char *vx_strncat(char *dst, const char *src, size_t count);
size_t vx_strlcpy(char *dst, const char *src, size_t size);
size_t vx_strlcat(char *dst, const char *src, size_t count);
int vx_strcmp(const char *a, const char *b);
int vx_strncmp(const char *a, const char *b, size_t count);
int vx_strcasecmp(const char *a, const char *b);
int vx_strncasecmp(const char *a, const char *b, size_t n);
// Takes const but returns a plain char *, as in C, so the compiler will not stop a write through
// the result into a const string.
char *vx_strchr(const char *s, int c);
char *vx_strrchr(const char *s, int c);
size_t vx_strspn(const char *s, const char *accept);
size_t vx_strcspn(const char *s, const char *reject);
char *vx_strpbrk(const char *cs, const char *ct);
char *vx_strsep(char **s, const char *ct);
char *vx_strstr(const char *haystack, const char *needle);
// The 0 means a va_list cannot be checked against the format; only the format string itself is.
int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
// Format is parameter 3 and its values start at 4, so mismatched arguments draw compiler warnings.
int vx_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vx_vsprintf(char *buf, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
int vx_sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Without a format attribute, callers must match conversions to pointer types themselves.
int vx_vsscanf(const char *buf, const char *fmt, va_list args);
int vx_sscanf(const char *buf, const char *fmt, ...);
}
