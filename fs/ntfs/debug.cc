// The driver's two message functions. One buffer serves every volume, so
// formatting is serialised; the rate limit keeps a corrupt volume from
// flooding the log.
#include "fs/ntfs/ntfs.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include <stdarg.h>

extern "C" int printk_ratelimit(void);

namespace {

char err_buf[1024];
DEFINE_SPINLOCK(err_buf_lock);

void ntfs_vmessage(const char *kind, const char *function, const super_block *sb, const char *fmt, va_list args)
{
	if (!printk_ratelimit())
		return;
	if (!function)
		function = "";
	unsigned long flags;
	spin_lock_irqsave(&err_buf_lock, flags);
	vsnprintf(err_buf, sizeof(err_buf), fmt, args);
	if (sb)
		printk(KERN_ERR "NTFS-fs %s (device %s): %s(): %s\n", kind, sb->s_id, function, err_buf);
	else
		printk(KERN_ERR "NTFS-fs %s: %s(): %s\n", kind, function, err_buf);
	spin_unlock_irqrestore(&err_buf_lock, flags);
}

} // namespace

extern "C" {

void __ntfs_error(const char *function, const super_block *sb, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ntfs_vmessage("error", function, sb, fmt, args);
	va_end(args);
}

void __ntfs_warning(const char *function, const super_block *sb, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ntfs_vmessage("warning", function, sb, fmt, args);
	va_end(args);
}

} // extern "C"
