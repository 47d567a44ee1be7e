#pragma once
// Assertions. BUG() is the UD2 instruction plus a record in __bug_table
// that names the source position; the invalid-opcode trap reports it and
// stops. WARN() reports with a stack trace and goes on.
#include "vorix/compiler.h"
#include "vorix/types.h"

// Both displacements are from the start of the record. The layout is also
// that of the modules' "__bug_table" sections.
struct bug_table_record {
	s32 site_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
};
static_assert(sizeof(bug_table_record) == 12);
static_assert(__builtin_offsetof(bug_table_record, file_disp) == 4);
static_assert(__builtin_offsetof(bug_table_record, line) == 8);
static_assert(__builtin_offsetof(bug_table_record, flags) == 10);

#define BUG_WARNING_SITE 0x1

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

struct regs_frame;

__BEGIN_C
void warn_slowpath_null(const char *file, int line) __cold;
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;
extern const bug_table_record __start___bug_table[], __stop___bug_table[];
const bug_table_record *find_bug(unsigned long bugaddr);
enum bug_trap_type report_bug(unsigned long bug_addr, regs_frame *regs);
__END_C

static inline unsigned long bug_site(const bug_table_record *b) { return (unsigned long)b + b->site_disp; }
static inline const char *bug_file(const bug_table_record *b) { return (const char *)b + b->file_disp; }

#ifdef VORIX_HOST
#define BUG_AT(file, line) __builtin_trap()
#else
#define BUG_AT(file, line)                                              \
	do {                                                            \
		__asm__ __volatile__("1: ud2\n"                         \
				     " .pushsection __bug_table, \"a\"\n" \
				     " .balign 4\n"                     \
				     "2: .long 1b - 2b\n"               \
				     " .long %c0 - 2b\n"                \
				     " .word %c1, 0\n"                  \
				     " .org 2b + %c2\n"                 \
				     " .popsection\n"                   \
				     ::"i"(file), "i"(line),            \
				     "i"(sizeof(bug_table_record)));    \
		__builtin_unreachable();                                \
	} while (0)
#endif
#define BUG() BUG_AT(__FILE__, __LINE__)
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

// A loadable module's assertion table as find_bug sees it; the module
// record embeds one and the loader links it into module_bug_list.
#include "vorix/list.h"

struct module_bug_table {
	list_head bug_list;
	const bug_table_record *bug_table;
	unsigned int num_bugs;
};

__BEGIN_C
extern list_head module_bug_list;
__END_C
