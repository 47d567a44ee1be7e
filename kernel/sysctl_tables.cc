// The kernel's own sysctl tree: the top directories and their tables, the
// host-name table, and the handlers that exist only for these entries.
// Each variable belongs to the code that uses it; entries whose owner is
// not built are not listed.
#include "vorix/export.h"
#include "asm/kdebug.h"
#include "asm/nmi.h"
#include "asm/setup.h"
#include "asm/traps.h"
#include "kernel/sched/internal.h"
#include "vorix/compat.h"
#include "vorix/aio.h"
#include "vorix/blk-iopoll.h"
#include "vorix/eventpoll.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/coredump.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/hugetlb.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/kobject.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/oom.h"
#include "vorix/panic.h"
#include "vorix/personality.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/reboot.h"
#include "vorix/rtmutex.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"
#include "vorix/utsname.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

extern "C" {
// These are declared by hand, with C linkage. The linker matches names and not types, so a changed
// type at the definition must be repeated here or the tables would describe the wrong number of
// bytes.
extern int real_root_dev;
extern int sysctl_perf_event_paranoid, sysctl_perf_event_mlock, sysctl_perf_event_sample_rate;
extern int io_delay_type;
// The length of this array is unknown here, so its row in vm_table gives the size as a literal 12
// bytes, that is three ints. Keep the two in step.
extern int sysctl_lowmem_reserve_ratio[];
extern int min_free_kbytes;
extern int percpu_pagelist_fraction;
extern int sysctl_vfs_cache_pressure;
extern int sysctl_legacy_va_layout;
extern int sysctl_nr_open, sysctl_nr_open_min, sysctl_nr_open_max;
extern int leases_enable, lease_break_time;
extern int suid_dumpable;
extern int sg_big_buff;
extern inodes_stat_t inodes_stat;
// This hook is handed the candidate value and the address of the variable, which still holds the
// old value when it is called. The dirty hooks below work the other way round: the variable is
// already changed and the old value comes as the argument.
extern int sched_nr_latency_handler(int write, unsigned int *value, unsigned int newval);
extern int softlockup_thresh, softlockup_panic, sysctl_hung_task_panic;
extern int __sysrq_enabled;
extern unsigned long sysctl_hung_task_check_count, sysctl_hung_task_timeout_secs, sysctl_hung_task_warnings;
// These two have the full handler signature, so they stand directly in kern_table without a
// wrapper here.
int proc_dosoftlockup_thresh(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dohung_task_timeout_secs(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int min_free_kbytes_sysctl_handler(int write);
int lowmem_reserve_ratio_sysctl_handler(int write);
// The four dirty hooks and the three that take just a write flag expect the new value to be in its
// variable already. Their wrappers therefore run the parser first and call the hook after it has
// succeeded.
int dirty_ratio_handler(int write, int old);
int dirty_background_ratio_handler(int write, int old);
int dirty_bytes_handler(int write, unsigned long old);
int dirty_background_bytes_handler(int write, unsigned long old);
int dirty_writeback_centisecs_handler(int write);
}
// Owners replaced by these in 16-bit on-disk fields.
extern int fs_overflowuid, fs_overflowgid;
#include "vorix/files_stat.h"
extern "C" files_stat_struct files_stat;

// "file-nr": the open-file count is counted at the read.
static int proc_nr_files(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The count goes into the shared structure because the table row prints straight from it: 12
	// bytes starting at files_stat, so three ints. It must be refreshed before proc_dointvec
	// formats them.
	files_stat.nr_files = (int)get_nr_files();
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

// The rows point at these limits through extra1 and extra2, which hold addresses, so each limit
// needs an object that lives as long as the tables. Several rows share one limit: changing a value
// here moves the range of every row that points at it.
static int zero;
static int one = 1;
static int neg_one = -1;
static int sixty = 60;
static int two = 2;
static int one_hundred = 100;
static int ten_thousand = 10000;
static int max_uidgid = 65535;
// The rows using this pair are in nanoseconds, so the range runs from 0.1 ms to 1 s. The largest
// value, 1000000000, still fits a signed int, which matters because the bounded handler works on
// ints while the scheduler variables are read as unsigned.
static int sched_gran_min = 100000;
static int sched_gran_max = 1000000000;
static int sched_wake_gran_max = 1000000000;
// The smallest fraction the row allows is 8; 7 is out of range. The row sets no upper limit.
static int min_percpu_pagelist_fract = 8;
// This comes to 8192 bytes. It and one_ul are unsigned long because their rows hold 8-byte values
// parsed by proc_doulongvec_minmax, which reads its limits at that width; an int limit there would
// be read past its end.
static unsigned long dirty_bytes_min = 2 * 4096;
static unsigned long one_ul = 1;
// A constant has no address for a row's data field, so it is kept in a variable. The row is
// read-only (0444).
static int ngroups_max = NGROUPS_MAX;

// The entries whose owner recomputes something after a write: the value is
// parsed with the bounded handler, then the owner's hook runs.
static int sched_latency_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The sched_latency_ns and sched_min_granularity_ns rows share this handler, and table->data
	// tells which one is meant. The old value has to be saved before the parse, which overwrites
	// the variable.
	unsigned int *var = (unsigned int *)table->data;
	unsigned int old = *var;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// The parsed number is lifted out and the old one put back, so the hook starts from the old
	// state and receives the new number separately. Changing 6000000 to 8000000, the parse leaves
	// 8000000 in *var, n becomes 8000000, *var returns to 6000000, and the hook is called with
	// 8000000.
	unsigned int n = *var;
	*var = old;
	return sched_nr_latency_handler(1, var, n);
}

// Two writers must not restore each other's old values.
static DEFINE_MUTEX(sched_rt_sysctl_mutex);

// The period and run-time rows both come here. proc_dointvec changes whichever one table->data
// names, but the check compares the two, so both are saved and both are put back on failure.
static int sched_rt_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Reads take the mutex too, so they cannot show a value that a writer has stored but may still
	// take back. The saved pair must be read after locking, or it could hold another writer's
	// unconfirmed number.
	mutex_lock(&sched_rt_sysctl_mutex);
	int old_period = (int)sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// With period 1000000 and run time 950000, writing a period of 500000 gives 950000 > 500000,
	// so the call returns -EINVAL and the period is 1000000 again. A run time equal to the period
	// passes, and -1 passes the comparison for any positive period.
	if (!ret && write) {
		// A run time above its period (other than -1, unlimited) or a
		// zero period makes no sense; the groups granted a budget must
		// still fit. On success the default and root budgets and every
		// processor's queue follow.
		if ((int)sysctl_sched_rt_period <= 0 ||
		    (sysctl_sched_rt_runtime != -1 && sysctl_sched_rt_runtime > (int)sysctl_sched_rt_period))
			ret = -EINVAL;
		else
			ret = sched_rt_global_change();
		// This covers both the range check and a refusal from sched_rt_global_change, so a
		// rejected write leaves the two variables as they were.
		if (ret) {
			sysctl_sched_rt_period = (unsigned)old_period;
			sysctl_sched_rt_runtime = old_runtime;
		}
	}
	mutex_unlock(&sched_rt_sysctl_mutex);
	return ret;
}

// The old ratio is read before the parse because the hook needs it and the parser overwrites it.
// The hook is also called for reads, with write at 0, so telling the two apart is its job.
static int dirty_ratio_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	return ret ? ret : dirty_ratio_handler(write, old);
}
// The same sequence as dirty_ratio_text, for the background limit. The range 0 to 100 comes from
// the table row and not from this function.
static int dirty_background_ratio_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old = dirty_background_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	return ret ? ret : dirty_background_ratio_handler(write, old);
}
// The binary call writes the ratio directly: the byte limit it replaces
// must go too, or the new ratio would not be in force.
static int dirty_ratio_binary(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	// Both ratio rows name this strategy, and the row's data pointer says which ratio is being
	// set. The old value must be taken before sysctl_data stores the new one.
	int *ratio = (int *)table->data;
	int old = *ratio;
	// A zero from sysctl_intvec means the request passed and the copying is still to be done, so
	// sysctl_data does it here. Leaving the copy to the caller would put it after the hook, which
	// needs the new ratio in place.
	int rc = sysctl_intvec(table, oldval, oldlenp, newval, newlen);
	if (!rc)
		rc = sysctl_data(table, oldval, oldlenp, newval, newlen);
	if (rc < 0)
		return rc;
	// A write needs both a buffer and a non-zero length; anything else counts as a read, and the
	// hook is told so.
	bool write = newval && newlen;
	// Comparing addresses suffices because just two rows use this function, so the other case is
	// the background ratio. The "?: 1" turns the hook's success value 0 into 1, since 0 would ask
	// the caller to carry out the default copy again. A hook error passes through unchanged.
	if (ratio == &vm_dirty_ratio)
		return dirty_ratio_handler(write, old) ?: 1;
	return dirty_background_ratio_handler(write, old) ?: 1;
}
// The 8-byte counterpart of dirty_ratio_text. The row's lower limit is 8192 and it has no upper
// one.
static int dirty_bytes_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	return ret ? ret : dirty_bytes_handler(write, old);
}
// The row's lower limit is 1, so 0 is out of range here.
static int dirty_background_bytes_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old = dirty_background_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	return ret ? ret : dirty_background_bytes_handler(write, old);
}
// A non-zero write rescans every zone's unevictable pages.
static int scan_unevictable_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	return scan_unevictable_handler(write);
}
// The hook takes no old value: it has just the write flag, so the new interval must already be
// stored when it runs. The row gives no limits.
static int dirty_writeback_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	return ret ? ret : dirty_writeback_centisecs_handler(write);
}
// The parse comes first because the hook is not passed the number and has to find it in
// min_free_kbytes. The row keeps negative numbers out.
static int min_free_kbytes_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	return ret ? ret : min_free_kbytes_sysctl_handler(write);
}
// The row covers three ints, so one write may change several ratios; the hook runs once, after the
// whole line is parsed.
static int lowmem_reserve_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	return ret ? ret : lowmem_reserve_ratio_sysctl_handler(write);
}

// Nothing reads the stored fraction later: the write itself re-sizes the
// page sets of every online processor.
static int percpu_pagelist_fraction_text(sysctl_table *table, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// The argument is the global that the row points at, freshly stored by the parse above. The
	// setter's result becomes the result of the write, so a failure there reaches the writer.
	return percpu_pagelist_fraction_set(percpu_pagelist_fraction);
}

static int mmap_min_addr_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The check comes before the parse, so a caller without the capability changes nothing even if
	// the file mode lets it open the entry for writing. Reading needs no capability.
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	// The address-space code reads the larger of this and the security
	// module's own limit.
	mmap_min_addr = dac_mmap_min_addr;
	// Two variables are involved: the row edits dac_mmap_min_addr, and mmap_min_addr is refreshed
	// from it just above. That happens whatever ret holds, so after a read or a failed parse it
	// still follows the stored value.
	return ret;
}

// Takes uts_sem for writing or for reading as the call writes or reads.
static int proc_do_uts_string(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) __no_lock_analysis
{
	// The row is shared by callers from every namespace, so its data pointer must not be changed
	// in place. The copy on the stack carries the adjusted pointer for this call.
	sysctl_table uts_table;
	memcpy(&uts_table, table, sizeof(uts_table));
	// The entry points into the initial namespace; the same field of the
	// caller's namespace is used.
	uts_table.data = (char *)utsname() + ((char *)table->data - (char *)&init_uts_ns.name);
	if (write)
		down_write(&uts_sem);
	else
		down_read(&uts_sem);
	// The lock is held across the whole copy, so a reader cannot see a host name that is half old
	// and half new. uts_sem can be held while copying to or from user memory because it is a
	// sleeping lock.
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write)
		up_write(&uts_sem);
	else
		up_read(&uts_sem);
	return r;
}

// Takes uts_sem for writing or for reading as the call writes or reads.
static int sysctl_uts_string(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen) __no_lock_analysis
{
	sysctl_table uts_table;
	memcpy(&uts_table, table, sizeof(uts_table));
	// The distance of the field from the start of the initial name structure is added to the start
	// of the caller's structure. For hostname that distance is the offset of nodename. A caller in
	// the initial namespace gets back the row's own address.
	uts_table.data = (char *)utsname() + ((char *)table->data - (char *)&init_uts_ns.name);
	// Worked out once, so the release at the end is sure to match the way the lock was taken.
	bool w = newval && newlen;
	if (w)
		down_write(&uts_sem);
	else
		down_read(&uts_sem);
	int r = sysctl_string(&uts_table, oldval, oldlenp, newval, newlen);
	if (w)
		up_write(&uts_sem);
	else
		up_read(&uts_sem);
	return r;
}

// The variable holds a struct pid pointer, while the entry shows a number. The conversion uses the
// caller's pid namespace both ways, so the same process may read as different numbers from
// different namespaces.
static int proc_do_cad_pid_impl(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int tmp = pid_vnr(cad_pid);
	// The cad_pid row has no data pointer, so a copy of it is aimed at the local number. A failed
	// parse therefore never touches cad_pid.
	sysctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(int);
	int r = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (r || !write)
		return r;
	// find_get_pid returns the pid with a reference held, and that reference passes to cad_pid
	// below. If no such process exists, the old pid stays in place.
	struct pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	// The swap is atomic so that each old pointer is handed to exactly one writer. If cad_pid is A
	// and two writers store B and C, one receives A and the other receives whichever was stored
	// first; each drops its own, and the last one stored keeps its reference.
	struct pid *old = __atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_SEQ_CST);
	put_pid(old);
	return 0;
}

// This wrapper gives the handler C linkage, so that it can be exported under its plain name at the
// end.
extern "C" int proc_do_cad_pid(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return proc_do_cad_pid_impl(t, w, b, l, p);
}

// The syspage entries: the log level and chassis type are taken as
// big-endian 32-bit values and mirrored into their syspage bytes.
#define SYSPAGE_LOG_LEVEL_BYTE 5
#define SYSPAGE_CHASSIS_BYTE 6
// The string fills bytes 1560 to 1759 of the page. Like the two byte positions above, this offset
// counts from syspage_kaddr, and anything else placed in the page must stay clear of it.
#define SYSPAGE_TZ_OFFSET 1560
// This is the size of the kernel's buffer, the row's maxlen and the length copied into the page,
// so the three cannot drift apart.
#define SYSPAGE_TZ_LEN 200

// The string handlers edit this buffer; the page receives a copy of it afterwards and is never
// parsed into directly.
static char syspage_tz_string[SYSPAGE_TZ_LEN];
static int syspage_log_level;
static int syspage_chassis_type;
static unsigned long syspage_uaddr_var;

// The address is picked from fixed values by the kind of thread; nothing is looked up in its
// address space. With 4096-byte pages a 64-bit thread gets the address three pages below 2^47, a
// 32-bit thread limited to 3 GB gets two pages below 3 GB, and other 32-bit threads get four pages
// below 4 GB.
static unsigned long task_syspage_uaddr(task_struct *t)
{
	if (!test_ti_thread_flag(task_thread_info(t), THR_IA32))
		return 0x7fffffffd000UL;
	return (t->personality & ADDR_LIMIT_3GB) ? 0xbfffe000UL : 0xffffc000UL;
}

// Reversing the bytes is its own inverse. A big-endian 3, loaded on this little-endian processor,
// reads as 0x03000000, and the swap gives 3.
static u32 swab32_(u32 x) { return __builtin_bswap32(x); }

// The 64-bit address is put in big-endian order and then printed by proc_dointvec as two 4-byte
// ints, not as one number. For 0x7fffffffd000 the halves are 0xff7f0000 and 0x00d0ffff, so a
// 64-bit reader sees -8454144 and 13697023.
static int proc_dointvec_syspage_uaddr(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write)
		return -EPERM;
	// Shown from the caller's own copy: a reader of another kind (32 or
	// 64 bits) may store into the shared variable meanwhile.
	unsigned long v = __builtin_bswap64(task_syspage_uaddr(current));
	WRITE_ONCE(syspage_uaddr_var, v);
	sysctl_table t = *table;
	t.data = &v;
	t.maxlen = 8;
	return proc_dointvec(&t, 0, buffer, lenp, ppos);
}

// The binary form accepts just one shape of request: both pointers given and a length of exactly
// 8. Asking for the size with a null buffer is -EINVAL. The new-value arguments are ignored.
static int sysctl_syspage_uaddr(sysctl_table *, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	size_t len;
	if (!oldval || !oldlenp || copy_from_user(&len, oldlenp, sizeof(len)) || len != 8)
		return -EINVAL;
	unsigned long v = __builtin_bswap64(task_syspage_uaddr(current));
	if (copy_to_user(oldval, &v, 8))
		return -EFAULT;
	len = 8;
	if (copy_to_user(oldlenp, &len, sizeof(len)))
		return -EFAULT;
	// A positive result says the request is complete, so the caller does not go on to copy the
	// row's own variable.
	return 1;
}

// A log-level or chassis variable and its syspage byte change together.
static DEFINE_SPINLOCK(syspage_byte_lock);

// The low byte alone reaches the page. If 0x2c010000 is written, the swap gives 0x12c, so the
// variable holds 300 and the page byte 44.
static void syspage_store(int *var, u32 written, int offset)
{
	int v = (int)swab32_(written);
	// Without the lock, two writers could interleave and leave the variable from one beside the
	// page byte from the other.
	spin_lock(&syspage_byte_lock);
	// Stored in one piece because proc_syspage_byte reads the variable without taking the lock.
	WRITE_ONCE(*var, v);
	((volatile u8 *)syspage_kaddr)[offset] = (u8)(v & 0xff);
	spin_unlock(&syspage_byte_lock);
}

static int proc_dostring_tz(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Checked before the parse, so that without a page the buffer does not change either. Reads
	// fail in the same way.
	if (!syspage_kaddr)
		return -EFAULT;
	int r = proc_dostring(table, write, buffer, lenp, ppos);
	// The whole 200-byte buffer is copied, including whatever follows the terminator, so the field
	// in the page matches the buffer byte for byte.
	if (!r && write)
		memcpy((char *)syspage_kaddr + SYSPAGE_TZ_OFFSET, syspage_tz_string, SYSPAGE_TZ_LEN);
	return r;
}

static int sysctl_string_tz(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (!syspage_kaddr)
		return -EFAULT;
	int r = sysctl_string(table, oldval, oldlenp, newval, newlen);
	// sysctl_string may report success with a positive number, so the test is r >= 0 here where
	// the text handler tests for 0. The result is passed on as it is, so the caller still learns
	// whether the work is done.
	if (r >= 0 && newval && newlen)
		memcpy((char *)syspage_kaddr + SYSPAGE_TZ_OFFSET, syspage_tz_string, SYSPAGE_TZ_LEN);
	return r;
}

// Reading and writing use different forms. A read prints the stored value in native order, while a
// write takes the number with its bytes reversed: writing 50331648, which is 0x03000000, makes the
// next read show 3.
static int proc_syspage_byte(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos, int offset)
{
	if (!syspage_kaddr)
		return -EFAULT;
	if (!write)
		return proc_dointvec(table, write, buffer, lenp, ppos);
	// Parsed into a copy: the variable never holds the value before its
	// bytes are reversed.
	int *var = (int *)table->data;
	int parsed = READ_ONCE(*var);
	sysctl_table t = *table;
	t.data = &parsed;
	int r = proc_dointvec(&t, write, buffer, lenp, ppos);
	// The variable and the page are touched only after a successful parse, and both through
	// syspage_store, so the binary and text paths follow the same locking.
	if (!r)
		syspage_store(var, (u32)parsed, offset);
	return r;
}

static int sysctl_syspage_byte(sysctl_table *table, void *newval, size_t newlen, int offset)
{
	if (!syspage_kaddr)
		return -EFAULT;
	if (!newval)
		return 1;	/* a read returns nothing */
	// The length must be exactly 4; a shorter or longer value is refused before anything is copied
	// in.
	if (newlen != sizeof(int))
		return -EINVAL;
	u32 v;
	if (copy_from_user(&v, newval, sizeof(v)))
		return -EFAULT;
	// The value goes in as the caller supplied it, because syspage_store does the byte swap.
	// Swapping here as well would undo it.
	syspage_store((int *)table->data, v, offset);
	return 1;
}

// A handler's signature has no room for a page offset, so this and the three functions below each
// fix one. The row supplies the variable and the function supplies the byte, so the two must be
// paired correctly in vm_table.
static int proc_log_level(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return proc_syspage_byte(t, w, b, l, p, SYSPAGE_LOG_LEVEL_BYTE);
}
// The old-value arguments are dropped, since the shared function has nothing to return through
// them.
static int sysctl_log_level(sysctl_table *t, void *, size_t *, void *n, size_t nl)
{
	return sysctl_syspage_byte(t, n, nl, SYSPAGE_LOG_LEVEL_BYTE);
}
static int proc_chassis_type(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return proc_syspage_byte(t, w, b, l, p, SYSPAGE_CHASSIS_BYTE);
}
static int sysctl_chassis_type(sysctl_table *t, void *, size_t *, void *n, size_t nl)
{
	return sysctl_syspage_byte(t, n, nl, SYSPAGE_CHASSIS_BYTE);
}

// The taint mask: shown whole; a write (with the capability) adds the flags
// it names and never clears one.
static int proc_taint(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The row has no data pointer, so the current mask is fetched into a local and shown or
	// overwritten there. The real mask changes through add_taint alone, which is why flags left
	// out of the written number stay set.
	unsigned long tmptaint = get_taint();
	sysctl_table t = *table;
	t.data = &tmptaint;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0 || !write)
		return err;
	// The width test comes first because shifting by the full width of a long is undefined. The
	// loop ends once no higher bit remains: for 5 it adds flags 0 and 2, then stops at i = 3,
	// where 5 >> 3 is 0.
	for (unsigned i = 0; i < BITS_PER_LONG && tmptaint >> i; i++)
		if ((tmptaint >> i) & 1)
			add_taint(i);
	return err;
}

// maxlen counts bytes, so the 16 of printk stands for four ints. Limits in extra1 and extra2 take
// effect only if the row's handler or strategy looks at them. modules_disabled has 1 as both
// limits, so it can be set here but not cleared. The tainted and cad_pid rows carry no data
// because their handlers supply a local value. Rows without a number are reached by name. The
// empty row ends the table and must stay last.
static sysctl_table kern_table[] = {
	{.name = "sched_child_runs_first", .data = &sysctl_sched_child_runs_first, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "sched_min_granularity_ns", .data = &sysctl_sched_min_granularity, .maxlen = 4, .mode = 0644, .handler = sched_latency_handler, .strategy = sysctl_intvec, .extra1 = &sched_gran_min, .extra2 = &sched_gran_max},
	{.name = "sched_latency_ns", .data = &sysctl_sched_latency, .maxlen = 4, .mode = 0644, .handler = sched_latency_handler, .strategy = sysctl_intvec, .extra1 = &sched_gran_min, .extra2 = &sched_gran_max},
	{.name = "sched_wakeup_granularity_ns", .data = &sysctl_sched_wakeup_granularity, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &sched_wake_gran_max},
	{.name = "sched_shares_ratelimit", .data = &sysctl_sched_shares_ratelimit, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "sched_shares_thresh", .data = &sysctl_sched_shares_thresh, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero},
	{.name = "sched_features", .data = &sysctl_sched_features, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "sched_migration_cost", .data = &sysctl_sched_migration_cost, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "sched_nr_migrate", .data = &sysctl_sched_nr_migrate, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	// A zero period would never age the real-time average: the halving
	// loop would spin for ever under the run-queue lock.
	{.name = "sched_time_avg", .data = &sysctl_sched_time_avg, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &one},
	{.name = "timer_migration", .data = &sysctl_timer_migration, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &one},
	{.name = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = 4, .mode = 0644, .handler = sched_rt_handler},
	{.name = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = 4, .mode = 0644, .handler = sched_rt_handler},
	{.name = "sched_compat_yield", .data = &sysctl_sched_compat_yield, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 15, .name = "panic", .data = &panic_timeout, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "tainted", .maxlen = sizeof(long), .mode = 0644, .handler = proc_taint},
	{.number = 16, .name = "real-root-dev", .data = &real_root_dev, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 22, .name = "ctrl-alt-del", .data = &C_A_D, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 28, .name = "modprobe", .data = modprobe_path, .maxlen = KMOD_PATH_LEN, .mode = 0644, .handler = proc_dostring, .strategy = sysctl_string},
	{.name = "modules_disabled", .data = &modules_disabled, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &one},
	{.number = 49, .name = "hotplug", .data = uevent_helper, .maxlen = UEVENT_HELPER_PATH_LEN, .mode = 0644, .handler = proc_dostring, .strategy = sysctl_string},
	{.number = 29, .name = "sg-big-buff", .data = &sg_big_buff, .maxlen = 4, .mode = 0444, .handler = proc_dointvec},
	{.name = "cad_pid", .maxlen = 4, .mode = 0600, .handler = proc_do_cad_pid},
	{.number = 39, .name = "threads-max", .data = &max_threads, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 46, .name = "overflowuid", .data = &overflowuid, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &max_uidgid},
	{.number = 47, .name = "overflowgid", .data = &overflowgid, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &max_uidgid},
	{.number = 55, .name = "pid_max", .data = &pid_max, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
	{.number = 57, .name = "panic_on_oops", .data = &panic_on_oops, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 23, .name = "printk", .data = &console_printk, .maxlen = 16, .mode = 0644, .handler = proc_dointvec},
	{.number = 60, .name = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies},
	{.number = 61, .name = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "printk_delay", .data = &printk_delay_msec, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &ten_thousand},
	{.number = 63, .name = "ngroups_max", .data = &ngroups_max, .maxlen = 4, .mode = 0444, .handler = proc_dointvec},
	{.number = 76, .name = "panic_on_unrecovered_nmi", .data = &panic_on_unrecovered_nmi, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "panic_on_io_nmi", .data = &panic_on_io_nmi, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "nmi_watchdog", .data = &nmi_watchdog_enabled, .maxlen = 4, .mode = 0644, .handler = proc_nmi_enabled},
	{.name = "perf_event_paranoid", .data = &sysctl_perf_event_paranoid, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "perf_event_mlock_kb", .data = &sysctl_perf_event_mlock, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "perf_event_max_sample_rate", .data = &sysctl_perf_event_sample_rate, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "blk_iopoll", .data = &blk_iopoll_enabled, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 66, .name = "unknown_nmi_panic", .data = &unknown_nmi_panic, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 67, .name = "bootloader_type", .data = &bootloader_type, .maxlen = 4, .mode = 0444, .handler = proc_dointvec},
	{.name = "bootloader_version", .data = &bootloader_version, .maxlen = 4, .mode = 0444, .handler = proc_dointvec},
	{.name = "kstack_depth_to_print", .data = &kstack_depth_to_print, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "io_delay_type", .data = &io_delay_type, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 68, .name = "randomize_va_space", .data = &randomize_va_space, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 73, .name = "compat-log", .data = &compat_log, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 74, .name = "max_lock_depth", .data = &max_lock_depth, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "poweroff_cmd", .data = poweroff_cmd, .maxlen = POWEROFF_CMD_PATH_LEN, .mode = 0644, .handler = proc_dostring, .strategy = sysctl_string},
	{.number = 56, .name = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644, .handler = proc_dostring, .strategy = sysctl_string},
	{.number = 52, .name = "core_uses_pid", .data = &core_uses_pid, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "core_dump_gzip", .data = &core_dump_gzip, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "core_dump_shm", .data = &core_dump_shm, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 38, .name = "sysrq", .data = &__sysrq_enabled, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "softlockup_panic", .data = &softlockup_panic, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &one},
	{.name = "softlockup_thresh", .data = &softlockup_thresh, .maxlen = 4, .mode = 0644, .handler = proc_dosoftlockup_thresh, .strategy = sysctl_intvec, .extra1 = &neg_one, .extra2 = &sixty},
	{.name = "hung_task_panic", .data = &sysctl_hung_task_panic, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &one},
	{.name = "hung_task_check_count", .data = &sysctl_hung_task_check_count, .maxlen = 8, .mode = 0644, .handler = proc_doulongvec_minmax, .strategy = sysctl_intvec},
	{.name = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs, .maxlen = 8, .mode = 0644, .handler = proc_dohung_task_timeout_secs, .strategy = sysctl_intvec},
	{.name = "hung_task_warnings", .data = &sysctl_hung_task_warnings, .maxlen = 8, .mode = 0644, .handler = proc_doulongvec_minmax, .strategy = sysctl_intvec},
	{},
};

// The per-device flusher threads replaced the shared pdflush pool: its
// count stays 0 for the programs that still read it.
static int nr_pdflush_threads;

// Several rows depend on their own handler for more than storing a number, so replacing one with a
// plain parser would leave the related state behind. The ratio and byte limits are separate rows
// for the same two thresholds. The two hugepage counts have a null data pointer, which means that
// their handlers must provide the storage. The syspage rows pair each text handler with a strategy
// that updates the same page field.
static sysctl_table vm_table[] = {
	{.number = 5, .name = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 33, .name = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 16, .name = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 10, .name = "page-cluster", .data = &page_cluster, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 11, .name = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = 4, .mode = 0644, .handler = dirty_background_ratio_text, .strategy = dirty_ratio_binary, .extra1 = &zero, .extra2 = &one_hundred},
	{.name = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = 8, .mode = 0644, .handler = dirty_background_bytes_text, .strategy = sysctl_intvec, .extra1 = &one_ul},
	{.number = 12, .name = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = 4, .mode = 0644, .handler = dirty_ratio_text, .strategy = dirty_ratio_binary, .extra1 = &zero, .extra2 = &one_hundred},
	{.name = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = 8, .mode = 0644, .handler = dirty_bytes_text, .strategy = sysctl_intvec, .extra1 = &dirty_bytes_min},
	{.name = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = 4, .mode = 0644, .handler = dirty_writeback_text},
	{.name = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 15, .name = "nr_pdflush_threads", .data = &nr_pdflush_threads, .maxlen = 4, .mode = 0444, .handler = proc_dointvec},
	{.number = 19, .name = "swappiness", .data = &vm_swappiness, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &one_hundred},
	{.name = "scan_unevictable_pages", .data = &scan_unevictable_pages, .maxlen = 8, .mode = 0644, .handler = scan_unevictable_text},
	{.number = 20, .name = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio, .maxlen = 12, .mode = 0644, .handler = lowmem_reserve_text, .strategy = sysctl_intvec},
	{.number = 29, .name = "drop_caches", .data = &sysctl_drop_caches, .maxlen = 4, .mode = 0644, .handler = drop_caches_sysctl_handler, .strategy = sysctl_intvec},
	{.number = 21, .name = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = 4, .mode = 0644, .handler = min_free_kbytes_text, .strategy = sysctl_intvec, .extra1 = &zero},
	{.number = 30, .name = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction, .maxlen = 4, .mode = 0644, .handler = percpu_pagelist_fraction_text, .strategy = sysctl_intvec, .extra1 = &min_percpu_pagelist_fract},
	{.number = 22, .name = "max_map_count", .data = &sysctl_max_map_count, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 23, .name = "laptop_mode", .data = &laptop_mode, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies},
	{.number = 24, .name = "block_dump", .data = &block_dump, .maxlen = 4, .mode = 0644, .handler = proc_dointvec, .strategy = sysctl_intvec, .extra1 = &zero},
	{.number = 26, .name = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = 4, .mode = 0644, .handler = proc_dointvec, .strategy = sysctl_intvec, .extra1 = &zero},
	{.number = 27, .name = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = 4, .mode = 0644, .handler = proc_dointvec, .strategy = sysctl_intvec, .extra1 = &zero},
	{.name = "stat_interval", .data = &sysctl_stat_interval, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies},
	{.name = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = 8, .mode = 0644, .handler = mmap_min_addr_handler},
	{.number = 36, .name = "syspage_uaddr", .data = &syspage_uaddr_var, .maxlen = 8, .mode = 0444, .handler = proc_dointvec_syspage_uaddr, .strategy = sysctl_syspage_uaddr},
	{.number = 37, .name = "syspage_tz_string", .data = syspage_tz_string, .maxlen = SYSPAGE_TZ_LEN, .mode = 0644, .handler = proc_dostring_tz, .strategy = sysctl_string_tz},
	{.number = 38, .name = "syspage_log_level", .data = &syspage_log_level, .maxlen = 4, .mode = 0644, .handler = proc_log_level, .strategy = sysctl_log_level},
	{.number = 39, .name = "syspage_chassis_type", .data = &syspage_chassis_type, .maxlen = 4, .mode = 0644, .handler = proc_chassis_type, .strategy = sysctl_chassis_type},
	{.name = "nr_hugepages", .data = nullptr, .maxlen = 8, .mode = 0644, .handler = hugetlb_sysctl_handler, .extra1 = &hugetlb_zero, .extra2 = &hugetlb_infinity},
	{.number = 25, .name = "hugetlb_shm_group", .data = &sysctl_hugetlb_shm_group, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "hugepages_treat_as_movable", .data = &hugepages_treat_as_movable, .maxlen = 4, .mode = 0644, .handler = hugetlb_treat_movable_handler},
	{.name = "nr_overcommit_hugepages", .data = nullptr, .maxlen = 8, .mode = 0644, .handler = hugetlb_overcommit_handler, .extra1 = &hugetlb_zero, .extra2 = &hugetlb_infinity},
	{},
};

// Holding just the terminator, this makes fs/binfmt_misc an empty directory.
static sysctl_table binfmt_misc_table[] = {
	{},
};

// Each limit may be 0 or more, with no upper bound, and the text and binary paths use the same
// lower limit.
static sysctl_table inotify_table[] = {
	{.number = 1, .name = "max_user_instances", .data = &inotify_max_user_instances, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero},
	{.number = 2, .name = "max_user_watches", .data = &inotify_max_user_watches, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero},
	{.number = 3, .name = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero},
	{},
};

// This file shares its name with one in the inotify directory, but it has a variable of its own.
// It has neither a number nor a strategy, so it is reached by name.
static sysctl_table epoll_table[] = {
	{.name = "max_user_watches", .data = &max_user_watches, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &zero},
	{},
};

// inode-nr and inode-state start at the same structure and differ in length: 8 bytes show its
// first two ints, 28 bytes its first seven. The overflow rows here set the file-system ids, which
// are separate variables from those of the same name in kern_table. The limits of nr_open are
// variables owned elsewhere, not the constants above.
static sysctl_table fs_table[] = {
	{.number = 1, .name = "inode-nr", .data = &inodes_stat, .maxlen = 8, .mode = 0444, .handler = proc_dointvec},
	{.number = 2, .name = "inode-state", .data = &inodes_stat, .maxlen = 28, .mode = 0444, .handler = proc_dointvec},
	{.name = "file-nr", .data = &files_stat, .maxlen = 12, .mode = 0444, .handler = proc_nr_files},
	{.number = 7, .name = "file-max", .data = &files_stat.max_files, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.name = "nr_open", .data = &sysctl_nr_open, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &sysctl_nr_open_min, .extra2 = &sysctl_nr_open_max},
	{.number = 8, .name = "dentry-state", .data = &dentry_stat, .maxlen = 24, .mode = 0444, .handler = proc_dointvec},
	{.number = 11, .name = "overflowuid", .data = &fs_overflowuid, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &max_uidgid},
	{.number = 12, .name = "overflowgid", .data = &fs_overflowgid, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &max_uidgid},
	{.number = 13, .name = "leases-enable", .data = &leases_enable, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 14, .name = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 15, .name = "lease-break-time", .data = &lease_break_time, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
	{.number = 69, .name = "suid_dumpable", .data = &suid_dumpable, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &zero, .extra2 = &two},
	{.name = "binfmt_misc", .mode = 0555, .child = binfmt_misc_table},
	{.name = "aio-nr", .data = &aio_nr, .maxlen = 8, .mode = 0444, .handler = proc_doulongvec_minmax},
	{.name = "aio-max-nr", .data = &aio_max_nr, .maxlen = 8, .mode = 0644, .handler = proc_doulongvec_minmax},
	{.number = 20, .name = "inotify", .mode = 0555, .child = inotify_table},
	{.name = "epoll", .mode = 0555, .child = epoll_table},
	{},
};

static sysctl_table debug_table[] = {
	{.name = "exception-trace", .data = &show_unhandled_signals, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &zero},
	{},
};

static sysctl_table dev_table[] = {
	{},
};

extern "C" {
// The top-level table has external C linkage because it is not registered here; code elsewhere
// finds it by this name. The child tables have to be defined before it, since each row takes the
// address of one.
sysctl_table root_table[] = {
	{.number = 1, .name = "kernel", .mode = 0555, .child = kern_table},
	{.number = 2, .name = "vm", .mode = 0555, .child = vm_table},
	{.number = 5, .name = "fs", .mode = 0555, .child = fs_table},
	{.number = 6, .name = "debug", .mode = 0555, .child = debug_table},
	{.number = 7, .name = "dev", .mode = 0555, .child = dev_table},
	{},
};
}

// The data pointers serve as positions within init_uts_ns.name, not as the place that is read or
// written. A row added here must point inside that structure and use these two handlers, or the
// offset they compute would be meaningless. The host and domain names are writable; the other
// three are 0444.
static sysctl_table uts_kern_table[] = {
	{.number = 1, .name = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname), .mode = 0444, .handler = proc_do_uts_string, .strategy = sysctl_uts_string},
	{.number = 2, .name = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release), .mode = 0444, .handler = proc_do_uts_string, .strategy = sysctl_uts_string},
	{.number = 4, .name = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version), .mode = 0444, .handler = proc_do_uts_string, .strategy = sysctl_uts_string},
	{.number = 7, .name = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename), .mode = 0644, .handler = proc_do_uts_string, .strategy = sysctl_uts_string},
	{.number = 8, .name = "domainname", .data = init_uts_ns.name.domainname, .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644, .handler = proc_do_uts_string, .strategy = sysctl_uts_string},
	{},
};

// The number and name match the kernel directory of root_table, so these files appear beside those
// of kern_table, for example as kernel/hostname.
static sysctl_table uts_root_table[] = {
	{.number = 1, .name = "kernel", .mode = 0555, .child = uts_kern_table},
	{},
};

// The handle returned by the registration is not kept, so nothing here can unregister the tables.
// They are static because the sysctl code goes on using them after this function returns.
static int __init utsname_sysctl_init(void)
{
	register_sysctl_table(uts_root_table);
	return 0;
}
__initcall(utsname_sysctl_init);

// Makes the handler available to loadable modules, which can then use it in tables of their own.
EXPORT_SYMBOL(proc_do_cad_pid);
