// Host stand-ins (weak) for the services the kernel log and the parameter
// code call: the same behaviour as the kernel's. Tests that need control
// over one define their own.
#include <cstdlib>
#include <cstring>

struct task_struct;

extern "C" {
__attribute__((weak)) volatile unsigned long jiffies;
__attribute__((weak)) unsigned long preset_lpj;
__attribute__((weak)) int system_state;
__attribute__((weak)) bool initcall_debug;


__attribute__((weak)) bool cpu_online(unsigned cpu) { return cpu == 0; }
__attribute__((weak)) unsigned long long cpu_clock(int cpu) { return 0; }
__attribute__((weak)) int _cond_resched(void) { return 0; }
__attribute__((weak)) long schedule_timeout_interruptible(long timeout) { return 0; }
// The log readers' queue: a host reader never has to wait (tests fill the
// log first), so queue calls do nothing.
struct waitqueue_head;
struct wait_queue;
__attribute__((weak)) void prepare_to_wait(waitqueue_head *, wait_queue *, int) {}
__attribute__((weak)) void finish_wait(waitqueue_head *, wait_queue *) {}
__attribute__((weak)) int autoremove_wake_function(wait_queue *, unsigned, int, void *) { return 0; }
__attribute__((weak)) void __wake_up(waitqueue_head *, unsigned, int, void *) {}
__attribute__((weak)) void touch_nmi_watchdog(void) {}
__attribute__((weak)) void __udelay(unsigned long usecs) {}
__attribute__((weak)) int security_syslog(int type) { return 0; }
__attribute__((weak)) bool slab_is_available(void) { return true; }
__attribute__((weak)) char *kstrdup(const char *s, unsigned gfp) { return s ? strdup(s) : nullptr; }

__attribute__((weak)) int access_ok(int type, const void *addr, unsigned long size)
{
	return (unsigned long)addr + size >= (unsigned long)addr;
}
__attribute__((weak)) unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
__attribute__((weak)) unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
// Length with the NUL, or n + 1 when there is none within n.
__attribute__((weak)) long strnlen_user(const char *s, long n)
{
	long len = (long)strnlen(s, n);
	return len < n ? len + 1 : n + 1;
}
__attribute__((weak)) void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align,
						    unsigned long goal)
{
	if (align < sizeof(void *))
		align = sizeof(void *);
	void *p = nullptr;
	if (posix_memalign(&p, align, size ? size : 1) != 0)
		return nullptr;
	memset(p, 0, size);
	return p;
}
}
