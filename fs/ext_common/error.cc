// The error and warning reports of ext2 and ext3 and the two actions of
// their error policy they take alike.
#include "fs/ext_common/error.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/panic.h"
#include "vorix/printk.h"

static void ext_report(const char *level, const char *name, const char *kind, super_block *sb,
		       const char *function, const char *fmt, va_list args) __printf(6, 0);

static void ext_report(const char *level, const char *name, const char *kind, super_block *sb,
		       const char *function, const char *fmt, va_list args)
{
	char b[32];
	// One call: a report printed in pieces is split by whatever another
	// processor logs in between.
	char msg[320];
	vsnprintf(msg, sizeof(msg), fmt, args);
	printk("%s%s %s (device %s): %s: %s\n", level, name, kind, bdevname(sb->s_bdev, b), function, msg);
}

extern "C" void ext_print_error(const char *name, super_block *sb, const char *function, const char *fmt,
				va_list args)
{
	ext_report("<2>", name, "error", sb, function, fmt, args);
}

extern "C" void ext_print_warning(const char *name, super_block *sb, const char *function, const char *fmt,
				  va_list args)
{
	ext_report("<4>", name, "warning", sb, function, fmt, args);
}

extern "C" void ext_error_panic(const char *name)
{
	panic("%s panic from previous error\n", name);
}

extern "C" void ext_error_remount_ro(super_block *sb, const char *level)
{
	printk("%sRemounting filesystem read-only\n", level);
	sb_error_rdonly(sb);
}
