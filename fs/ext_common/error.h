#pragma once
// How ext2 and ext3 report damage and what errors=panic and
// errors=remount-ro then do, each under its own name ("EXT2-fs",
// "EXT3-fs") so that the texts stay its own.
#include "vorix/compiler.h"
#include <stdarg.h>

struct super_block;

__BEGIN_C
// "<2>NAME error (device DEV): FUNCTION: " and the message.
void ext_print_error(const char *name, super_block *sb, const char *function, const char *fmt, va_list args)
	__printf(4, 0);
// "<4>NAME warning (device DEV): FUNCTION: " and the message.
void ext_print_warning(const char *name, super_block *sb, const char *function, const char *fmt, va_list args)
	__printf(4, 0);
// errors=panic after an error: "NAME panic from previous error".
[[noreturn]] void ext_error_panic(const char *name);
// errors=remount-ro after an error: the notice (after the log level
// given, "" for none) and the volume read-only from now on.
void ext_error_remount_ro(super_block *sb, const char *level);
__END_C
