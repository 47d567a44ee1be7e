// Host stand-ins for run-time services the kernel code under test calls.
// All weak: a test that links the real kernel definition gets that one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "vx_libc.h"
#include "host_support.h"

struct task_struct;
struct regs_frame;

extern "C" {
__attribute__((weak)) int raw_smp_processor_id(void) { return 0; }
// The kernel profiler is off unless a test links it.
__attribute__((weak)) char prof_on__imv;
// Nothing is patched on the host: immediate values are read from memory.
__attribute__((weak)) void core_imv_update(void) {}
__attribute__((weak)) void module_imv_update(void) {}
// No module is loaded in a host test: every reference is granted.
struct module;
__attribute__((weak)) int try_module_get(module *) { return 1; }
__attribute__((weak)) void __module_get(module *) {}
__attribute__((weak)) void module_put(module *) {}
__attribute__((weak)) void profile_hits(int, void *, unsigned int) {}
// One thread and no console output: the console mutex guards nothing.
__attribute__((weak)) void acquire_console_mutex(void) {}
__attribute__((weak)) void release_console_mutex(void) {}
__attribute__((weak)) unsigned long loops_per_jiffy = 4096;
__attribute__((weak)) void __delay(unsigned long) {}
// No crash kernel is ever loaded in a host test.
__attribute__((weak)) void crash_kexec(regs_frame *) {}
__attribute__((weak)) void dump_stack(void) { host_log_append("<dump_stack>\n"); }
// No frames to walk on the host.
struct stacktrace_ops;
__attribute__((weak)) void dump_trace(task_struct *, regs_frame *, unsigned long *, unsigned long,
				      const stacktrace_ops *, void *) {}
__attribute__((weak)) int oops_in_progress;
__attribute__((weak)) void trigger_all_cpu_backtrace(void) {}
__attribute__((weak)) void console_unblank(void) {}
__attribute__((weak)) void wake_up_klogd(void) {}
__attribute__((weak)) int console_printk[4] = {7, 4, 1, 7};

__attribute__((weak)) int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vx_vsnprintf(buf, sizeof(buf), fmt, args);
	host_log_append(buf);
	return n;
}
__attribute__((weak)) int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}
__attribute__((weak)) void early_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}
__attribute__((weak)) void warn_slowpath_null(const char *file, int line)
{
	host_log_append("<warning>\n");
}
__attribute__((weak)) void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vx_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	host_log_append("<warning>");
	host_log_append(buf);
}
__attribute__((weak, noreturn)) void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vx_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	host_panic(buf);
}
__attribute__((weak)) void *__kmalloc(size_t size, unsigned flags)
{
	return (flags & 0x8000u) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
}
__attribute__((weak)) void kfree(const void *p) { std::free(const_cast<void *>(p)); }
__attribute__((weak)) void *vmalloc(unsigned long size) { return std::malloc(size ? size : 1); }
__attribute__((weak)) void vfree(const void *p) { std::free(const_cast<void *>(p)); }
}

static std::string g_log;
void host_log_append(const char *s) { g_log += s; }
std::string host_log_take()
{
	std::string s;
	s.swap(g_log);
	return s;
}
void host_panic(const char *msg)
{
	// Tests that expect a panic catch it with EXPECT_DEATH/EXPECT_EXIT.
	std::fprintf(stderr, "Kernel panic - not syncing: %s\n", msg);
	std::exit(99);
}
