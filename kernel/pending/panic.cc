// Stand-in panic and warning reports until panic handling (with its
// notifier chains, taint and the timed restart) is built.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/stdarg.h"

extern "C" {
// Prints fatal and warning reports to the kernel log. A panic turns interrupts off, prints its
// message and halts, while a warning prints its place and a stack dump between two marker lines.
int panic_timeout = 1;
int panic_on_oops = 1;
void dump_stack(void);

void panic(const char *fmt, ...)
{
	// Static, to keep 1 KiB off a stack that may be nearly full; longer messages are cut.
	static char buf[1024];
	va_list args;
	local_irq_disable();
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	halt_forever();
}

static void warn_common(const char *file, int line, void *caller)
{
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, caller);
}

void warn_slowpath_null(const char *file, int line)
{
	// Taken here, not in the helper, so the report names the code that warned.
	warn_common(file, line, __builtin_return_address(0));
	dump_stack();
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	va_list args;
	warn_common(file, line, __builtin_return_address(0));
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	dump_stack();
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
}
}
