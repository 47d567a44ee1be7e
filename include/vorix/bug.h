#pragma once
// Assertions. BUG() stops the system with the invalid-opcode trap; WARN()
// reports with a stack trace and goes on.
#include "vorix/compiler.h"

__BEGIN_C
void warn_slowpath_null(const char *file, int line) __cold;
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;
__END_C

#define BUG()                                          \
	do {                                           \
		__asm__ __volatile__("ud2" ::: "memory"); \
		__builtin_unreachable();               \
	} while (0)
#define BUG_ON(cond)                   \
	do {                           \
		if (unlikely(cond))    \
			BUG();         \
	} while (0)

// The file text is the one a report should show, not the build path.
#define WARN_ON_AT(cond, file, line)                           \
	({                                                     \
		bool __ret = !!(cond);                         \
		if (unlikely(__ret))                           \
			warn_slowpath_null(file, line);        \
		__ret;                                         \
	})
#define WARN_ON_ONCE_AT(cond, file, line)                      \
	({                                                     \
		static bool __warned;                          \
		bool __ret = !!(cond);                         \
		if (unlikely(__ret) && !__warned) {            \
			__warned = true;                       \
			warn_slowpath_null(file, line);        \
		}                                              \
		__ret;                                         \
	})
#define WARN_AT(cond, file, line, fmt, ...)                            \
	({                                                             \
		bool __ret = !!(cond);                                 \
		if (unlikely(__ret))                                   \
			warn_slowpath_fmt(file, line, fmt, ##__VA_ARGS__); \
		__ret;                                                 \
	})
