#pragma once
// The kernel log (kernel/printk.cc) and the formatted-output routines
// (lib/vsprintf.cc). Every printf-like function carries the format
// attribute so that no outside text is ever used as a format.
#include "vorix/compiler.h"
#include "vorix/stdarg.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
#define KERN_DEFAULT "<d>"
#define KERN_CONT "<c>"

__BEGIN_C
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

int printk(const char *fmt, ...) __printf(1, 2) __cold;
int vprintk(const char *fmt, va_list args) __printf(1, 0);
void early_printk(const char *fmt, ...) __printf(1, 2);
int printk_ratelimit(void);
// True, storing the current jiffies, when *caller_jiffies is 0 or more
// than interval_msecs ago.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
extern int printk_delay_msec;
// Reader wake-ups are deferred to the next timer tick of the processor.
void wake_up_klogd(void);
void printk_tick(void);
int printk_needs_cpu(int cpu);
// Panic, with the other processors stopped: forces the log lock and the
// console mutex free and writes out the text logged so far.
void printk_break_locks(void);
// True while this processor holds (or is taking or letting go of) the log
// lock: an NMI here cannot print.
bool printk_busy_here(void);
// The syslog actions 0-10 (buf is user memory); a count, or -errno.
[[nodiscard]] int do_syslog(int type, char *buf, int len);
[[nodiscard]] long sys_syslog(int type, char *buf, int len);

#ifndef VORIX_HOST_TEST
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);
#endif
// Not C library names, so host tests call these directly.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
// As simple_strtoull, and false when the digits need more than 64 bits (the
// value is then what the wrap left): for callers a wrapped number would
// mislead.
bool simple_strtoull_fits(const char *cp, char **endp, unsigned int base, unsigned long long *res);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
[[nodiscard]] int strict_strtoul(const char *cp, unsigned int base, unsigned long *res);
[[nodiscard]] int strict_strtol(const char *cp, unsigned int base, long *res);
[[nodiscard]] int strict_strtoull(const char *cp, unsigned int base, unsigned long long *res);
[[nodiscard]] int strict_strtoll(const char *cp, unsigned int base, long long *res);
__END_C

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
