// Machine checks over modelled bank registers: the poller, the
// per-processor set-up and its vendor quirks, the poll interval, the event
// log and its device, the "mce" boot option, thermal throttling and the
// claiming of corrected-error interrupts.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/apic.h"
#include "asm/processor.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/mce.h"
#include "asm/mce_abi.h"
#include "host_support.h"
#include "asm/kdebug.h"
#include "vorix/fcntl.h"
#include "vorix/kmod.h"
#include "vorix/miscdevice.h"
#include "vorix/sysdev.h"
#include "vorix/sysfs.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/poll.h"
#include "vorix/debugfs.h"
#include "vorix/seq_file.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

static std::map<u32, u64> msrs;
static std::set<u32> read_only;	// writes are dropped (a bit that does not stick)
// The timer now pending, or null. One pointer is enough because a single processor is modelled.
static timer_list *armed_timer;
static int works_scheduled;
static int apic_writes_cmci;

extern "C" {
// Runs once at the next MSR read: an interrupt landing in the middle of
// whatever code is reading the banks.
static void (*msr_read_hook)(void);

// Reads a modelled register. The hook is cleared before it is called, since it may read registers
// itself and would otherwise call itself without end.
int host_rdmsr(u32 msr, u64 *val, bool, u32)
{
	if (auto hook = msr_read_hook) {
		msr_read_hook = nullptr;
		hook();
	}
	// Looked up after the hook has run, so the read sees what the hook wrote. A register missing
	// from the map reads as 0 and returns an error.
	auto it = msrs.find(msr);
	*val = it == msrs.end() ? 0 : it->second;
	return it == msrs.end() ? -5 : 0;
}
// A dropped write still returns success, so the code under test can notice it only by reading the
// register back.
int host_wrmsr(u32 msr, u64 v, bool, u32)
{
	if (!read_only.count(msr))
		msrs[msr] = v;
	return 0;
}
void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { *eax = *ebx = *ecx = *edx = 0; }

// The zero offset makes processor 0's per-CPU data the variables themselves.
unsigned long __per_cpu_offset[NR_CPUS];
unsigned int nr_cpu_ids = 1;
x86_cpuinfo boot_cpu_data;
DEFINE_PER_CPU(x86_cpuinfo, cpu_info);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(unsigned int, mce_exception_count);
DEFINE_PER_CPU(unsigned int, mce_poll_count);
unsigned long mmu_cr4_features;
int panic_on_oops, panic_timeout;
struct apic *apic;
void __ndelay(unsigned long) {}
void __print_symbol(const char *, unsigned long) {}
// The user address is plain memory of this process, so the copy cannot fault.
int __put_user_4(unsigned long val, void *addr)
{
	u32 v = (u32)val;
	memcpy(addr, &v, 4);
	return 0;
}
void add_timer_on(timer_list *t, int)
{
	// The real one stops the machine on a timer already armed.
	if (t->entry.next)
		ADD_FAILURE() << "timer armed twice";
	armed_timer = t;
	// A non-null entry.next is what marks a timer as pending. The value is just a marker and is
	// not followed as a list link.
	t->entry.next = (list_head *)t;
}
// Clears the pending mark, so that the same timer can be armed again without tripping the check in
// add_timer_on().
int del_timer(timer_list *t)
{
	t->entry.next = nullptr;
	if (armed_timer == t)
		armed_timer = nullptr;
	return 0;
}
int del_timer_sync(timer_list *t) { return del_timer(t); }
void init_timer_key(timer_list *t, const char *, void *) { t->entry.next = nullptr; }
// Returning the time unrounded lets tests compare an expiry exactly with jiffies plus the
// interval.
unsigned long round_jiffies(unsigned long j) { return j; }
unsigned long round_jiffies_relative(unsigned long j) { return j; }
// Counts writes to the corrected-error interrupt's vector entry and ignores other registers.
void apic_write(u32 reg, u32 v)
{
	if (reg == APIC_LVTCMCI)
		apic_writes_cmci++;
}
unsigned int lapic_get_maxlvt(void) { return 6; }
int capable(int) { return 1; }
static thread_info host_ti;
thread_info *current_thread_info(void) { return &host_ti; }
bool cpu_possible(unsigned cpu) { return cpu == 0; }
void exit_idle(void) {}
void irq_enter(void) {}
void irq_exit(void) {}
void force_sig(int, task_struct *) {}
unsigned long get_seconds(void) { return 1000; }
// The work is counted but not run; a test that wants its effect calls mce_notify_process() itself.
int schedule_work(work_item *) { return ++works_scheduled; }
subprocess_info *call_usermodehelper_setup(char *, char **, char **, gfp_t) { return nullptr; }
int call_usermodehelper_exec(subprocess_info *, int) { return 0; }
int set_cpus_allowed_ptr(task_struct *, const cpumask *) { return 0; }
// Runs the function on the calling thread before returning, whatever processor is named, so its
// effects can be checked at once.
int smp_call_function_single(int, void (*func)(void *), void *info, int)
{
	func(info);
	return 0;
}
loff_t no_llseek(file *, loff_t, int) { return -29; }
int nonseekable_open(inode *, file *) { return 0; }
int misc_register(misc_device *) { return 0; }
sys_device *get_cpu_sysdev(unsigned int) { return nullptr; }
int sysdev_class_register(sysdev_class *) { return 0; }
int sysdev_register(sys_device *) { return 0; }
void sysdev_unregister(sys_device *) {}
// Control files by name, filled as the device is set up, so that a test can call a file's store
// routine as a write would.
static std::map<std::string, sysdev_attribute *> sys_files;
int sysdev_create_file(sys_device *, sysdev_attribute *a)
{
	sys_files[a->attr.name] = a;
	return 0;
}
void sysdev_remove_file(sys_device *, sysdev_attribute *) {}
ssize_t sysdev_show_int(sys_device *, sysdev_attribute *, char *) { return 0; }
ssize_t sysdev_store_int(sys_device *, sysdev_attribute *, const char *, size_t) { return 0; }
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}

// The debug files: the operations each was created with, and the text a
// sequence file's show routine prints.
static std::map<std::string, const file_operations *> debug_files;
static int (*single_show)(seq_file *, void *);
static std::string seq_out;
dentry *debugfs_create_dir(const char *, dentry *) { return (dentry *)&debug_files; }
dentry *debugfs_create_file(const char *name, umode_t, dentry *, void *, const file_operations *fops)
{
	debug_files[name] = fops;
	return (dentry *)&debug_files;
}
// Remembers the show routine, which the test then calls directly in place of a read.
int single_open(file *, int (*show)(seq_file *, void *), void *)
{
	single_show = show;
	return 0;
}
int single_release(inode *, file *) { return 0; }
ssize_t seq_read(file *, char *, size_t, loff_t *) { return -5; }
loff_t seq_lseek(file *, loff_t, int) { return -5; }
int seq_printf(seq_file *, const char *fmt, ...)
{
	// vsnprintf() cuts a single print at 255 characters; the calls add up in seq_out without a
	// limit.
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	seq_out += buf;
	return 0;
}
// Copies from the current offset, limited by the request and by what is left. With 11 bytes
// available and a request for 32, the first call returns 11 and moves the offset there, and the
// next returns 0.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	if ((size_t)*ppos >= available)
		return 0;
	size_t n = std::min(count, available - (size_t)*ppos);
	memcpy(to, (const char *)from + *ppos, n);
	*ppos += (loff_t)n;
	return (ssize_t)n;
}
int severities_debugfs_init(void);
int mce_debugfs_init(void);
int mce_init_device(void);

void intel_thermal_interrupt(void);
void mce_intel_feature_init(x86_cpuinfo *c);
void cmci_clear(void);
void cmci_reenable(void);
void do_machine_check(regs_frame *regs, long error_code);
}

// Gives a reference into the map, so it serves for setting and checking alike. It creates the
// entry if there is none, which also makes the register readable without an error.
static u64 &status_of(int bank) { return msrs[MSR_IA32_MCx_STATUS(bank)]; }

// Bank settings that tests can change directly. A test of first-processor set-up clears the
// mce_banks pointer so that mcheck_init() has to provide its own.
static mce_bank bank_records[MAX_NR_BANKS];

// One processor with NBANKS banks, every setting at its default.
static void reset(int nbanks = 4, u64 cap_extra = 0)
{
	msrs.clear();
	read_only.clear();
	memset(&mcelog.entry, 0, sizeof(mcelog.entry));
	mcelog.next = 0;
	mcelog.flags = 0;
	// The low bits of the capability register hold the bank count, and cap_extra adds feature bits
	// above it.
	msrs[MSR_IA32_MCG_CAP] = (u64)nbanks | cap_extra;
	msrs[MSR_IA32_MCG_STATUS] = 0;
	for (int i = 0; i < nbanks; i++) {
		// Every bank register gets an entry even when it is zero, because reading one that is not
		// in the map fails.
		msrs[MSR_IA32_MCx_CTL(i)] = 0;
		status_of(i) = 0;
		msrs[MSR_IA32_MCx_ADDR(i)] = 0;
		msrs[MSR_IA32_MCx_MISC(i)] = 0;
		msrs[MSR_IA32_MCx_CTL2(i)] = 0;
	}
	// All control bits on and the bank marked for programming.
	for (mce_bank &b : bank_records)
		b = {~0ULL, 1};
	mce_banks = bank_records;
	banks = nbanks;
	mce_disabled = 0;
	tolerant = 1;
	// For this time-out and for mce_bootlog, -1 means not decided yet: the vendor set-up may still
	// choose a value.
	monarch_timeout = -1;
	mce_bootlog = -1;
	mce_panic_timeout = 0;
	mce_dont_log_ce = mce_ignore_ce = mce_cmci_disabled = mce_ser = 0;
	rip_msr = 0;
	check_interval = 300;
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	// Processor 0 starts out polling all banks and owning none.
	memset(per_cpu(mce_poll_banks, 0), 0xff, sizeof(mce_banks_t));
	memset(per_cpu(mce_banks_owned, 0), 0, sizeof(mce_banks_t));
	// A fixed counter value, so that the time stamp of a record can be checked.
	host_tsc = 0x1000;
	armed_timer = nullptr;
	works_scheduled = 0;
	apic_writes_cmci = 0;
	// Uses up a notification left by an earlier test. Anything it prints is thrown away by the log
	// read that follows, so the order of the two matters.
	mce_notify_irq();
	host_log_take();
}

// Makes a processor description with both machine-check features set; mcheck_init() does nothing
// useful without them.
static x86_cpuinfo cpu(int vendor, int family, int model)
{
	x86_cpuinfo c = {};
	c.vendor = (u8)vendor;
	c.family = (u8)family;
	c.model = (u8)model;
	set_cpu_cap(&c, X86_FEATURE_MCE);
	set_cpu_cap(&c, X86_FEATURE_MCA);
	return c;
}

// mce_setup() has to come first because it fills in the uninitialised record; the fields under
// test are set after it.
static mce_record record(u64 status, int bank)
{
	mce_record m;
	mce_setup(&m);
	m.status = status;
	m.bank = (u8)bank;
	return m;
}

// Goes through the device's operation table, as a call from user space would, with a null file.
static long ioctl_int(unsigned cmd, int *v) { return mce_chrdev_ops.unlocked_ioctl(nullptr, cmd, (unsigned long)v); }

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      PCC = MCI_STATUS_PCC, S = MCI_STATUS_S, MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV;

TEST(MceLog, FullLogLosesTheNewRecordAndReportsItOnce)
{
	reset();
	// One record more than the log holds. The last slot must keep its own record, which shows that
	// the extra one was dropped and did not replace it.
	for (u64 i = 0; i < MCE_LOG_LEN + 1; i++) {
		mce_record m = record(VAL | i, 1);
		mce_log(&m);
	}
	EXPECT_EQ(mcelog.next, (unsigned)MCE_LOG_LEN);
	EXPECT_EQ(mcelog.entry[MCE_LOG_LEN - 1].status, VAL | (MCE_LOG_LEN - 1));
	int v = -1;
	EXPECT_EQ(ioctl_int(MCE_GETCLEAR_FLAGS, &v), 0);
	// The overflow is kept as a flag bit, and reading the flags also clears them, so the second
	// call gives 0.
	EXPECT_EQ(v, 1 << MCE_OVERFLOW);
	EXPECT_EQ(ioctl_int(MCE_GETCLEAR_FLAGS, &v), 0);
	EXPECT_EQ(v, 0) << "reported once";
	EXPECT_EQ(ioctl_int(MCE_GET_RECORD_LEN, &v), 0);
	EXPECT_EQ(v, (int)sizeof(mce_record));
	EXPECT_EQ(ioctl_int(0x80044d09, &v), -ENOTTY);

	// Only whole logs, from the start.
	static mce_record buf[MCE_LOG_LEN];
	file f = {};
	loff_t pos = 1;
	// A nonzero offset is refused, and so is a buffer one byte too short; neither may consume a
	// record.
	EXPECT_EQ(mce_chrdev_ops.read(&f, (char *)buf, sizeof(buf), &pos), -EINVAL);
	pos = 0;
	EXPECT_EQ(mce_chrdev_ops.read(&f, (char *)buf, sizeof(buf) - 1, &pos), -EINVAL);
	EXPECT_EQ(mcelog.next, (unsigned)MCE_LOG_LEN) << "a refused read leaves the log";
	EXPECT_EQ(mce_chrdev_ops.poll(&f, nullptr), (unsigned)(POLLIN | POLLRDNORM));
	EXPECT_EQ(mce_chrdev_ops.read(&f, (char *)buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	for (unsigned i = 0; i < MCE_LOG_LEN; i++) {
		EXPECT_EQ(buf[i].status, VAL | i) << i;
		EXPECT_EQ(buf[i].finished, 1) << i;
	}
	EXPECT_EQ(mcelog.next, 0u);
	EXPECT_EQ(mce_chrdev_ops.poll(&f, nullptr), 0u);
	// The offset is still 0 after the full read. Had it advanced, this call would be refused
	// instead of returning 0 for an empty log.
	EXPECT_EQ(mce_chrdev_ops.read(&f, (char *)buf, sizeof(buf), &pos), 0);
	mce_record m = record(VAL, 2);
	mce_log(&m);
	EXPECT_EQ(mcelog.next, 1u) << "the emptied log takes records again";
	// A slot finished behind the reader's reset is not overwritten.
	mcelog.next = 0;
	m = record(VAL | 7, 2);
	mce_log(&m);
	EXPECT_EQ(mcelog.next, 2u);
	EXPECT_EQ(mcelog.entry[0].status, VAL);
	EXPECT_EQ(mcelog.entry[1].status, VAL | 7);
}

// A decoder that claims the record, so that the chain ends with it.
static int stop_decoder(notifier_block *, unsigned long, void *) { return NOTIFY_STOP; }

TEST(MceLog, ADecoderThatStopsSuppressesLoggingAndTheAdvice)
{
	reset();
	notifier_block nb = {};
	nb.notifier_call = stop_decoder;
	atomic_notifier_chain_register(&x86_mce_decoder_chain, &nb);
	mce_record m = record(VAL | UC, 3);
	mce_log(&m);
	// NOTIFY_STOP keeps the record out of the log, not just out of later decoders.
	EXPECT_EQ(mcelog.next, 0u);
	print_mce(&m);
	std::string out = host_log_take();
	(void)atomic_notifier_chain_unregister(&x86_mce_decoder_chain, &nb);
	EXPECT_EQ(out.find("mcelog --ascii"), std::string::npos) << out;
	// With the decoder gone, the same record brings the advice back, so the earlier silence was
	// due to the decoder.
	print_mce(&m);
	EXPECT_NE(host_log_take().find("<0>Run the above through 'mcelog --ascii'\n"), std::string::npos);
	mce_log_therm_throt_event(0x5);
	// The log was still empty because the record above was suppressed, so the thermal event lands
	// in slot 0 under its own bank number.
	EXPECT_EQ(mcelog.entry[0].bank, MCE_THERMAL_BANK);
	EXPECT_EQ(mcelog.entry[0].status, 0x5u);
}

// User space is told once per batch of records; the kernel line at most
// twice a minute.
TEST(MceLog, NotificationPerBatchAndRateLimitedLine)
{
	reset();
	// Far from the times other tests use, because the rate limiter keeps its state from one test
	// to the next.
	jiffies = 1000000000;
	EXPECT_EQ(mce_notify_irq(), 0) << "nothing new";
	// A window of its own, whatever came before.
	mce_record first = record(VAL, 1);
	mce_log(&first);
	EXPECT_EQ(mce_notify_irq(), 1);
	host_log_take();
	jiffies = jiffies + 61 * HZ;
	std::string lines;
	for (int i = 0; i < 3; i++) {
		mce_record m = record(VAL, 1);
		mce_log(&m);
		// Two records before one notification: the first call reports the batch with 1, and the
		// second finds nothing new and returns 0.
		mce_log(&m);
		EXPECT_EQ(mce_notify_irq(), 1) << i;
		EXPECT_EQ(mce_notify_irq(), 0) << i;
		lines += host_log_take();
	}
	// Counts occurrences of the message; moving on by one character after a match is enough to go
	// past it.
	auto count = [](const std::string &s) {
		int n = 0;
		for (size_t p = 0; (p = s.find("<6>Machine check events logged\n", p)) != std::string::npos; p++)
			n++;
		return n;
	};
	// How many of the window's two the primer took depends on the
	// windows before.
	EXPECT_GE(count(lines), 1) << lines;
	EXPECT_LE(count(lines), 2) << lines;
	// Later minutes print again.
	lines.clear();
	for (int i = 0; i < 2; i++) {
		jiffies = jiffies + 61 * HZ;
		mce_record m = record(VAL, 1);
		mce_log(&m);
		EXPECT_EQ(mce_notify_irq(), 1);
		lines += host_log_take();
	}
	EXPECT_GE(count(lines), 1) << lines;
}

// The poller takes what the exception handler leaves: corrected events,
// or with software error recovery everything not signalled.
TEST(MachineCheckPoll, TakesLeavesAndClearsBanks)
{
	// One bank state with the poller's settings. The last two fields are separate because an event
	// may be cleared without being logged, as with MCP_DONTLOG.
	struct Row {
		const char *what;
		u64 status;
		int ser, flags, dont_log_ce;
		u64 ctl;
		bool in_bitmap;
		bool logged, cleared;
	};
	const Row rows[] = {
		{"corrected", VAL | EN | 0x17, 0, MCP_TIMESTAMP, 0, ~0ULL, true, true, true},
		{"not valid", EN | 0x17, 0, MCP_TIMESTAMP, 0, ~0ULL, true, false, false},
		{"uncorrected is the handler's", VAL | EN | UC, 0, MCP_TIMESTAMP, 0, ~0ULL, true, false, false},
		{"uncorrected with the flag", VAL | EN | UC, 0, MCP_UC, 0, ~0ULL, true, true, true},
		{"signalled is the handler's", VAL | EN | UC | S, 1, MCP_TIMESTAMP, 0, ~0ULL, true, false, false},
		{"unsignalled uncorrected with recovery", VAL | EN | UC, 1, MCP_TIMESTAMP, 0, ~0ULL, true, true, true},
		{"not logged", VAL | EN, 0, MCP_DONTLOG, 0, ~0ULL, true, false, true},
		{"dont_log_ce", VAL | EN, 0, MCP_TIMESTAMP, 1, ~0ULL, true, false, true},
		{"bank switched off", VAL | EN, 0, MCP_TIMESTAMP, 0, 0, true, false, false},
		{"bank not polled here", VAL | EN, 0, MCP_TIMESTAMP, 0, ~0ULL, false, false, false},
	};
	// Bank 2 alone is used, so its bit in the bitmap is 1 << 2, or 4. Everything is reset for each
	// row, so a record can come from this row alone.
	for (const Row &r : rows) {
		reset();
		mce_ser = r.ser;
		mce_dont_log_ce = r.dont_log_ce;
		bank_records[2].ctl = r.ctl;
		status_of(2) = r.status;
		mce_banks_t b = {};
		if (r.in_bitmap)
			b[0] = 1UL << 2;
		machine_check_poll(r.flags, &b);
		EXPECT_EQ(mcelog.next, r.logged ? 1u : 0u) << r.what;
		// An event left for the exception handler must keep its whole status, since the handler
		// still has to grade it.
		EXPECT_EQ(status_of(2), r.cleared ? 0 : r.status) << r.what;
		if (r.logged) {
			EXPECT_EQ(mcelog.entry[0].bank, 2) << r.what;
			EXPECT_EQ(mcelog.entry[0].status, r.status) << r.what;
			// The time stamp is recorded when the caller asks for it; the MCP_UC row expects 0.
			EXPECT_EQ(mcelog.entry[0].tsc, (r.flags & MCP_TIMESTAMP) ? 0x1000u : 0u) << r.what;
		}
	}

	// Address and misc only when the status says they are valid.
	reset();
	// Both registers hold a value in both banks, but bank 1 marks just the address valid and bank
	// 3 just the misc value. The other field must stay 0 in the record.
	status_of(1) = VAL | EN | ADDRV;
	msrs[MSR_IA32_MCx_ADDR(1)] = 0xabc000;
	msrs[MSR_IA32_MCx_MISC(1)] = 0x86;
	status_of(3) = VAL | EN | MISCV;
	msrs[MSR_IA32_MCx_ADDR(3)] = 0xdef000;
	msrs[MSR_IA32_MCx_MISC(3)] = 0x8c;
	machine_check_poll(0, &per_cpu(mce_poll_banks, 0));
	ASSERT_EQ(mcelog.next, 2u);
	EXPECT_EQ(mcelog.entry[0].addr, 0xabc000u);
	EXPECT_EQ(mcelog.entry[0].misc, 0u);
	EXPECT_EQ(mcelog.entry[1].addr, 0u);
	EXPECT_EQ(mcelog.entry[1].misc, 0x8cu);
}

// What each vendor and model decides on the first processor, and the
// banks it programs.
TEST(McheckInit, VendorQuirksAndBankProgramming)
{
	// A processor model and the settings it should lead to. A time-out or bootlog of -1 means that
	// the set-up left the choice open.
	struct Row {
		const char *what;
		int vendor, family, model;
		u64 cap;
		int bootlog, monarch, panic_timeout;
		bool bank0_written;
		u64 bank0_ctl, bank4_ctl;
	};
	// Among the AMD rows, family 0x0f keeps bit 10 of bank 4 off and family 6 turns all of bank 0
	// off. Among the Intel family 6 rows, models 0x0f and 0x0d leave bank 0's control unwritten,
	// while 0x1a writes it.
	const Row rows[] = {
		{"AMD family 0x10", X86_VENDOR_AMD, 0x10, 2, 6, 0, 0, 0, true, ~0ULL, ~0ULL},
		{"AMD family 0x0f", X86_VENDOR_AMD, 0x0f, 0x41, 6, 0, 0, 0, true, ~0ULL, ~(1ULL << 10)},
		{"AMD family 6", X86_VENDOR_AMD, 6, 8, 6, 0, 0, 0, true, 0, ~0ULL},
		{"AMD family 0x15", X86_VENDOR_AMD, 0x15, 1, 6, -1, 0, 30, true, ~0ULL, ~0ULL},
		{"Intel 6/0x1a", X86_VENDOR_INTEL, 6, 0x1a, 6, -1, 1000000, 30, true, ~0ULL, ~0ULL},
		{"Intel 6/0x0f", X86_VENDOR_INTEL, 6, 0x0f, 6, -1, 1000000, 30, false, ~0ULL, ~0ULL},
		{"Intel 6/0x0d", X86_VENDOR_INTEL, 6, 0x0d, 6, 0, 0, 0, false, ~0ULL, ~0ULL},
		{"Intel family 15", X86_VENDOR_INTEL, 15, 2, 6, -1, 1000000, 30, true, ~0ULL, ~0ULL},
		{"Centaur", X86_VENDOR_CENTAUR, 6, 0x0f, 6, -1, 0, 30, true, ~0ULL, ~0ULL},
	};
	for (const Row &r : rows) {
		reset(6);
		// A zero bank count and no bank array make this call act as the first processor, which
		// reads the capabilities and prints the count.
		banks = 0;
		mce_banks = nullptr;
		// An event left from before the boot.
		status_of(3) = VAL | EN | 0x17;
		x86_cpuinfo c = cpu(r.vendor, r.family, r.model);
		machine_check_vector = nullptr;
		host_cr4 = 0;
		mcheck_init(&c);
		EXPECT_EQ(mce_disabled, 0) << r.what;
		EXPECT_EQ(host_log_take(), "<6>mce: CPU supports 6 MCE banks\n") << r.what;
		EXPECT_EQ(banks, 6) << r.what;
		EXPECT_EQ(mce_bootlog, r.bootlog) << r.what;
		EXPECT_EQ(monarch_timeout, r.monarch) << r.what;
		EXPECT_EQ(mce_panic_timeout, r.panic_timeout) << r.what;
		// The old event is logged unless bootlog was decided as 0, so an undecided -1 still logs
		// it. The bank is cleared in both cases.
		EXPECT_EQ(mcelog.next, r.bootlog == 0 ? 0u : 1u) << r.what << ": events from before the boot";
		EXPECT_EQ(status_of(3), 0u) << r.what << ": cleared either way";
		EXPECT_EQ(msrs[MSR_IA32_MCx_CTL(0)], r.bank0_written ? r.bank0_ctl : 0) << r.what;
		EXPECT_EQ(msrs[MSR_IA32_MCx_CTL(4)], r.bank4_ctl) << r.what;
		EXPECT_EQ(msrs[MSR_IA32_MCx_CTL(5)], ~0ULL) << r.what;
		EXPECT_EQ(msrs[MSR_IA32_MCG_CTL], 0u) << r.what << ": no MCG_CTL without its capability bit";
		// 0x40 is bit 6 of CR4, which enables the machine-check exception.
		EXPECT_TRUE(host_cr4 & 0x40) << r.what;
		EXPECT_EQ(machine_check_vector, do_machine_check) << r.what;
		EXPECT_NE(armed_timer, nullptr) << r.what;
	}

	// Decided values stay for the later processors.
	reset(6);
	banks = 0;
	x86_cpuinfo c = cpu(X86_VENDOR_INTEL, 6, 0x1a);
	mcheck_init(&c);
	host_log_take();
	// The second model would choose 0 for both settings. The time-out is already 1000000 and
	// stays, while bootlog is still -1 and takes the 0.
	c = cpu(X86_VENDOR_INTEL, 6, 0x0d);
	mcheck_init(&c);
	EXPECT_EQ(monarch_timeout, 1000000) << "decided by the first processor";
	EXPECT_EQ(mce_bootlog, 0) << "still undecided until now";
	EXPECT_EQ(host_log_take(), "") << "the bank count is printed once";

	// The capability register: MCG_CTL, the error-IP register, recovery,
	// too many banks.
	reset(40, MCG_CTL_P | MCG_EXT_P | (9ULL << 16) | MCG_SER_P);
	banks = 0;
	mce_banks = nullptr;
	c = cpu(X86_VENDOR_INTEL, 6, 0x2e);
	mcheck_init(&c);
	EXPECT_EQ(host_log_take(), "<6>mce: CPU supports 40 MCE banks\n"
				   "<4>MCE: Using only 32 machine check banks out of 40\n");
	EXPECT_EQ(banks, 32);
	EXPECT_EQ(msrs[MSR_IA32_MCG_CTL], ~0ULL);
	EXPECT_EQ(rip_msr, (u32)MSR_IA32_MCG_EIP);
	EXPECT_EQ(mce_ser, 1);
	// One extended register fewer, and rip_msr stays 0 although the extension bit is set.
	reset(6, MCG_EXT_P | (8ULL << 16));
	banks = 0;
	mcheck_init(&c);
	EXPECT_EQ(rip_msr, 0u) << "fewer than 9 extended registers";

	// An unknown vendor: machine checks stay off.
	reset(6);
	banks = 0;
	c = cpu(X86_VENDOR_UNKNOWN, 6, 0x1a);
	machine_check_vector = nullptr;
	mcheck_init(&c);
	EXPECT_EQ(mce_disabled, 1);
	EXPECT_NE(host_log_take().find("<6>MCE: unknown CPU type - not enabling MCE support.\n"), std::string::npos);
	EXPECT_EQ(machine_check_vector, nullptr);
	// Nor without the mce and mca features.
	reset(6);
	// Clearing the description removes the feature bits, so neither the handler nor the timer may
	// be installed even for a known vendor.
	c = {};
	c.vendor = X86_VENDOR_INTEL;
	mcheck_init(&c);
	EXPECT_EQ(machine_check_vector, nullptr);
	EXPECT_EQ(armed_timer, nullptr);
}

TEST(McheckTimer, IntervalFollowsTheErrorRate)
{
	reset(2);
	x86_cpuinfo c = cpu(X86_VENDOR_AMD, 0x10, 2);
	per_cpu(cpu_info, 0) = c;
	mcheck_init(&c);
	ASSERT_NE(armed_timer, nullptr);
	EXPECT_EQ(per_cpu(mce_next_interval, 0), 300ul * HZ);
	jiffies = 5000;
	// Imitates the expiry of the timer: the pending mark is removed before the function runs, as
	// the kernel does it. Without that, re-arming would be reported as arming twice.
	auto fire = [](bool event) {
		if (event)
			status_of(1) = VAL | EN | 0x17;
		timer_list *t = armed_timer;
		armed_timer = nullptr;
		t->entry.next = nullptr;
		t->function(t->data);
		EXPECT_EQ(armed_timer, t) << "re-armed";
		EXPECT_EQ(t->expires, jiffies + per_cpu(mce_next_interval, 0));
	};
	fire(true);
	// An event halves the interval, from 300 seconds to 150.
	EXPECT_EQ(per_cpu(mce_next_interval, 0), 150ul * HZ);
	EXPECT_EQ(status_of(1), 0u);
	// About 14 more halvings bring 150 seconds down to the 10 ms floor; the rest check that it
	// stays there.
	for (int i = 0; i < 20; i++)
		fire(true);
	EXPECT_EQ(per_cpu(mce_next_interval, 0), HZ / 100ul) << "not below 10 ms";
	fire(false);
	// A quiet poll doubles the interval, from 10 ms to 20 ms, and repeated ones stop at 300
	// seconds.
	EXPECT_EQ(per_cpu(mce_next_interval, 0), 2ul * HZ / 100);
	for (int i = 0; i < 20; i++)
		fire(false);
	EXPECT_EQ(per_cpu(mce_next_interval, 0), 300ul * HZ) << "not above check_interval";
	// The per-CPU description is not touched by reset(), so it is cleared by hand here.
	memset(&per_cpu(cpu_info, 0), 0, sizeof(x86_cpuinfo));

	// No timer without an interval or with corrected errors ignored.
	reset(2);
	check_interval = 0;
	mcheck_init(&c);
	EXPECT_EQ(armed_timer, nullptr);
	reset(2);
	mce_ignore_ce = 1;
	mcheck_init(&c);
	EXPECT_EQ(armed_timer, nullptr);
}

// A write to the controls reaches every processor by an interrupt, which
// may come in while that processor's poll handler is running: the handler
// must then neither arm the timer a second time nor bring back polling
// the write turned off.
static sysdev_ext_attribute *ext_of(sysdev_attribute *a) { return container_of(a, sysdev_ext_attribute, attr); }

TEST(McheckTimer, ControlWriteDuringThePollHandler)
{
	// Lambdas without captures convert to plain function pointers, which is what msr_read_hook
	// holds.
	static void (*const writes[])(void) = {
		[] { ASSERT_EQ(sys_files["bank1"]->store(nullptr, sys_files["bank1"], "0x3", 3), 3); },
		[] {
			// The variable is set by hand because the sysdev_store_int() here stores nothing.
			sysdev_attribute *a = sys_files["check_interval"];
			*(int *)ext_of(a)->var = 0;	// what the integer store does, then the restart
			ASSERT_GE(a->store(nullptr, a, "0", 1), 0);
		},
		[] { ASSERT_EQ(sys_files["ignore_ce"]->store(nullptr, sys_files["ignore_ce"], "1", 1), 1); },
	};
	// Writing a bank's control restarts polling, so a timer is expected. A zero interval or
	// ignored corrected errors must leave none.
	const bool armed_after[] = {true, false, false};
	for (unsigned w = 0; w < sizeof(writes) / sizeof(writes[0]); w++) {
		SCOPED_TRACE(w);
		reset(2);
		x86_cpuinfo c = cpu(X86_VENDOR_AMD, 0x10, 2);
		per_cpu(cpu_info, 0) = c;
		boot_cpu_data = c;
		mcheck_init(&c);
		// Emptied so that the attributes found by name come from the mce_init_device() call below.
		sys_files.clear();
		ASSERT_EQ(mce_init_device(), 0);
		ASSERT_NE(armed_timer, nullptr);
		timer_list *t = armed_timer;
		armed_timer = nullptr;
		t->entry.next = nullptr;
		// The next register read inside the handler runs the write, which puts the restart in the
		// middle of the poll.
		msr_read_hook = writes[w];
		t->function(t->data);
		// A hook still set would mean that the handler read no register and the write never
		// happened during the poll.
		EXPECT_EQ(msr_read_hook, nullptr);
		EXPECT_EQ(armed_timer != nullptr, armed_after[w]);
		if (armed_after[w]) {
			// A quiet poll must not replace the expiry chosen by the restart with one of its own.
			EXPECT_EQ(t->expires, jiffies + 300ul * HZ) << "as the restart armed it";
		}
		// Undoes what the writes and the set-up changed, so that the next pass starts from the
		// same state.
		memset(&per_cpu(cpu_info, 0), 0, sizeof(x86_cpuinfo));
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		mce_ignore_ce = 0;
		check_interval = 300;
	}
}

TEST(McheckOption, ValuesOfMceAndNomce)
{
	const setup_option *mce = host_setup_option("mce"), *nomce = host_setup_option("nomce");
	ASSERT_TRUE(mce && nomce);
	// An option text, the return value that tells whether it was recognised, and the one variable
	// to look at afterwards.
	struct Row {
		const char *value;
		int handled;
		int *var;
		int want;
	};
	// The leading equals sign is optional, as the no_cmci row shows. An unknown word returns 0 and
	// leaves tolerant at its default of 1.
	const Row rows[] = {
		{"", 1, &mce_disabled, 0},
		{"=off", 1, &mce_disabled, 1},
		{"no_cmci", 1, &mce_cmci_disabled, 1},
		{"=dont_log_ce", 1, &mce_dont_log_ce, 1},
		{"=ignore_ce", 1, &mce_ignore_ce, 1},
		{"=bootlog", 1, &mce_bootlog, 1},
		{"=nobootlog", 1, &mce_bootlog, 0},
		{"=2,500000", 1, &tolerant, 2},
		{"=3", 1, &tolerant, 3},
		{"=foo", 0, &tolerant, 1},
	};
	for (const Row &r : rows) {
		reset();
		// A writable copy, because the option function takes a pointer to non-const text.
		char buf[32];
		strcpy(buf, r.value);
		EXPECT_EQ(mce->setup_func(buf), r.handled) << r.value;
		EXPECT_EQ(*r.var, r.want) << r.value;
	}
	reset();
	char buf[32] = "2,500000";
	EXPECT_EQ(mce->setup_func(buf), 1);
	EXPECT_EQ(tolerant, 2);
	EXPECT_EQ(monarch_timeout, 500000);
	strcpy(buf, "=3");
	EXPECT_EQ(mce->setup_func(buf), 1);
	EXPECT_EQ(monarch_timeout, 500000) << "a lone number leaves the time-out";
	strcpy(buf, "=foo");
	EXPECT_EQ(mce->setup_func(buf), 0);
	EXPECT_EQ(host_log_take(), "<6>mce argument foo ignored. Please use /sys\n");
	char none[1] = "";
	EXPECT_EQ(nomce->setup_func(none), 1);
	EXPECT_EQ(mce_disabled, 1);
	// The nomce option turned machine checks off through a global, which is turned on again here.
	mce_disabled = 0;
}

// A throttle storm is reported once per five minutes; the way back to
// normal at once.
TEST(ThermalThrottle, ReportsAreRateLimitedAndLogged)
{
	reset();
	// The time of an interrupt, the thermal status it finds and the exact line expected. An empty
	// line means that nothing may be printed or logged.
	struct Step {
		unsigned long at;
		u64 status;
		const char *line;
	};
	// Suppressed events still count: the report after 300 seconds is the fifth throttle event and
	// says so. The last step is a new throttle 3 ticks after that report, so it stays silent.
	const Step steps[] = {
		{10000, 0x1 | 0x80, "<2>CPU0: Temperature above threshold, cpu clock throttled (total events = 1)\n"},
		{11000, 0x1, ""},
		{12000, 0x1, ""},
		{10000 + 200 * HZ, 0x1, ""},
		{10000 + 300 * HZ, 0x1, "<2>CPU0: Temperature above threshold, cpu clock throttled (total events = 5)\n"},
		{10001 + 300 * HZ, 0x2, "<6>CPU0: Temperature/speed normal\n"},
		{10002 + 300 * HZ, 0x2, ""},
		{10003 + 300 * HZ, 0x1, ""},
	};
	msrs[0x19c] = 0;
	unsigned logged = 0;
	for (const Step &s : steps) {
		jiffies = s.at;
		msrs[0x19c] = s.status;
		intel_thermal_interrupt();
		EXPECT_EQ(host_log_take(), s.line) << s.at;
		if (s.line[0]) {
			ASSERT_EQ(mcelog.next, logged + 1) << s.at;
			EXPECT_EQ(mcelog.entry[logged].bank, MCE_THERMAL_BANK);
			// The record holds the whole status word, so the first one is 0x81 and not just the
			// throttle bit.
			EXPECT_EQ(mcelog.entry[logged].status, s.status);
			logged++;
		}
		EXPECT_EQ(mcelog.next, logged) << s.at;
	}
}

// Each bank that can interrupt is owned by one processor and is no longer
// polled; a bank whose enable bit does not stick stays polled.
TEST(Cmci, BanksClaimedSharedAndReleased)
{
	reset(4, MCG_CMCI_P);
	boot_cpu_data.vendor = X86_VENDOR_INTEL;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	x86_cpuinfo c = cpu(X86_VENDOR_INTEL, 6, 0x1a);
	per_cpu(cpu_info, 0) = c;
	// The enable bit is already set before this processor looks at the bank, so the bank counts as
	// shared and is not claimed.
	msrs[MSR_IA32_MCx_CTL2(1)] = MCI_CTL2_CMCI_EN;	// another processor's
	read_only.insert(MSR_IA32_MCx_CTL2(2));		// no interrupt here
	mce_intel_feature_init(&c);
	EXPECT_EQ(host_log_take(), "<6>CPU 0 MCA banks<c> CMCI:0<c> SHD:1<c> CMCI:3<c>\n");
	unsigned long *owned = per_cpu(mce_banks_owned, 0), *poll = per_cpu(mce_poll_banks, 0);
	// 0x9 is binary 1001, banks 0 and 3. Bank 1 is neither owned nor polled here, because its
	// owner takes care of it, and 0x4 leaves bank 2 to the poller.
	EXPECT_EQ(owned[0], 0x9ul);
	EXPECT_EQ(poll[0] & 0xf, 0x4ul) << "only the bank without an interrupt is polled";
	// The register holds the enable bit together with a threshold of 1, so that a single event
	// raises the interrupt.
	EXPECT_EQ(msrs[MSR_IA32_MCx_CTL2(0)], MCI_CTL2_CMCI_EN | 1);
	EXPECT_EQ(apic_writes_cmci, 1);
	EXPECT_EQ(mce_threshold_vector, intel_threshold_interrupt);

	// An event in an owned bank is found by the interrupt.
	status_of(3) = VAL | EN | 0x17;
	mce_threshold_vector();
	EXPECT_EQ(mcelog.next, 1u);
	EXPECT_EQ(status_of(3), 0u);
	host_log_take();

	// Sets more threshold bits, to show that releasing a bank clears the whole field and not just
	// the enable bit and the value written when it was claimed.
	msrs[MSR_IA32_MCx_CTL2(0)] |= 0x7;
	cmci_clear();
	EXPECT_EQ(owned[0], 0ul);
	EXPECT_EQ(msrs[MSR_IA32_MCx_CTL2(0)], 0u);
	EXPECT_EQ(msrs[MSR_IA32_MCx_CTL2(3)], 0u);
	EXPECT_EQ(poll[0] & 0xf, 0x4ul) << "released banks are not polled again";

	// Claimed again outside boot: the newly owned banks are named, the
	// shared one is not.
	cmci_reenable();
	EXPECT_EQ(host_log_take(), "<6>CPU 0 MCA banks<c> CMCI:0<c> CMCI:3<c>\n");
	EXPECT_EQ(owned[0], 0x9ul);

	// Switched off: nothing is claimed.
	cmci_clear();
	mce_cmci_disabled = 1;
	cmci_reenable();
	EXPECT_EQ(owned[0], 0ul);
	// Removes the processor description and the interrupt entry, which reset() leaves alone.
	memset(&per_cpu(cpu_info, 0), 0, sizeof(x86_cpuinfo));
	mce_threshold_vector = nullptr;
}

// The exception on one processor: graded, logged and cleared, corrected
// events left to the poller, action-optional memory errors queued.
TEST(MachineCheckHandler, BanksGradedLoggedClearedAndQueued)
{
	constexpr u64 ALL_IPS = MCG_STATUS_MCIP | MCG_STATUS_RIPV | MCG_STATUS_EIPV;
	regs_frame regs = {};
	regs.ip = 0x401000;
	regs.cs = 0x33;
	// 0x200 is the interrupt flag in the saved flags, so the interrupted code had interrupts on.
	regs.flags = 0x200;

	reset(4);
	monarch_timeout = 0;
	// At this level the handler goes on after any event, which lets the test look at the banks
	// afterwards.
	tolerant = 3;
	msrs[MSR_IA32_MCG_STATUS] = ALL_IPS;
	status_of(0) = VAL | EN | 0x17;
	status_of(1) = VAL | EN | UC | 0x134;
	do_machine_check(&regs, 0);
	ASSERT_EQ(mcelog.next, 1u);
	EXPECT_EQ(mcelog.entry[0].bank, 1);
	// The address comes from the register frame, which is usable because the status marks the
	// error IP as valid.
	EXPECT_EQ(mcelog.entry[0].ip, 0x401000u);
	EXPECT_EQ(mcelog.entry[0].cs, 0x33);
	EXPECT_EQ(status_of(0), VAL | EN | 0x17) << "the poller's";
	EXPECT_EQ(status_of(1), 0u);
	// Clearing the status ends the exception; a second machine check with the in-progress bit
	// still set would shut the processor down.
	EXPECT_EQ(msrs[MSR_IA32_MCG_STATUS], 0u);
	// A fatal event takes the corrected one along and clears nothing;
	// with tolerant 3 nothing stops.
	mcelog.next = 0;
	memset(&mcelog.entry, 0, sizeof(mcelog.entry));
	msrs[MSR_IA32_MCG_STATUS] = ALL_IPS;
	status_of(1) = VAL | EN | UC | 0x134;
	status_of(2) = VAL | EN | UC | PCC;
	do_machine_check(&regs, 0);
	// Banks 0, 1 and 2 are all recorded this time. The corrected event in bank 0, left to the
	// poller in the first pass, now goes along with the fatal one.
	ASSERT_EQ(mcelog.next, 3u);
	EXPECT_EQ(mcelog.entry[0].bank, 0);
	EXPECT_EQ(status_of(0), VAL | EN | 0x17);
	EXPECT_EQ(status_of(2), VAL | EN | UC | PCC) << "kept for the report";
	EXPECT_EQ(msrs[MSR_IA32_MCG_STATUS], 0u);

	reset(4);
	monarch_timeout = 0;
	mce_ser = 1;
	msrs[MSR_IA32_MCG_STATUS] = ALL_IPS;
	status_of(1) = VAL | EN | UC | 0x134;	// not signalled: the poller's
	status_of(2) = VAL | EN | UC | S | MISCV | ADDRV | 0xc3;
	// The low six bits give the lowest valid address bit: 12 means a 4 KB page, so address
	// 0x1234567 becomes frame 0x1234. The next bits say that the address is physical.
	msrs[MSR_IA32_MCx_MISC(2)] = (MCI_MISC_ADDR_PHYS << 6) | 12;
	msrs[MSR_IA32_MCx_ADDR(2)] = 0x1234567;
	status_of(3) = VAL | EN | UC | S | MISCV | ADDRV | 0xc3;
	msrs[MSR_IA32_MCx_MISC(3)] = (MCI_MISC_ADDR_PHYS << 6) | 13;	// coarser than a page
	msrs[MSR_IA32_MCx_ADDR(3)] = 0x7654000;
	do_machine_check(&regs, 0);
	// Banks 2 and 3 are both logged and cleared, but just bank 2 names a single page, so one frame
	// is queued.
	ASSERT_EQ(mcelog.next, 2u);
	EXPECT_EQ(mcelog.entry[0].addr, 0x1234567u);
	EXPECT_EQ(mcelog.entry[0].misc, (u64)(MCI_MISC_ADDR_PHYS << 6) | 12);
	EXPECT_EQ(status_of(1), VAL | EN | UC | 0x134);
	EXPECT_EQ(status_of(2), 0u);
	EXPECT_EQ(status_of(3), 0u);
	EXPECT_EQ(works_scheduled, 1) << "interrupts were on: the frame goes to the work at once";
	host_log_take();
	mce_notify_process();
	EXPECT_EQ(host_log_take(), "<3>Action optional memory failure at 1234 ignored\n");

	// The ring keeps 15 frames.
	for (unsigned long pfn = 0; pfn < 15; pfn++)
		EXPECT_TRUE(mce_ring_add(pfn)) << pfn;
	// The sixteenth frame is refused and dropped, so the output below ends with frame 0xe and has
	// no 0xf.
	EXPECT_FALSE(mce_ring_add(15));
	mce_notify_process();
	std::string out = host_log_take();
	EXPECT_NE(out.find("failure at e ignored"), std::string::npos);
	EXPECT_EQ(out.find("failure at f ignored"), std::string::npos);
}

TEST(MachineCheckHandlerDeathTest, PanicsOnTheFatalOrTheUnknown)
{
	regs_frame regs = {};
	regs.flags = 0x200;
	reset(4);
	monarch_timeout = 0;
	msrs[MSR_IA32_MCG_STATUS] = MCG_STATUS_MCIP | MCG_STATUS_RIPV;
	status_of(2) = VAL | EN | UC | PCC;
	// The call runs in a child process that must end with status 99, so the registers and the log
	// of this process are unchanged.
	EXPECT_EXIT(do_machine_check(&regs, 0), testing::ExitedWithCode(99), "Fatal machine check on current CPU");

	// The monarch finds nothing worse than a corrected event.
	reset(4);
	monarch_timeout = 1000;
	msrs[MSR_IA32_MCG_STATUS] = MCG_STATUS_MCIP | MCG_STATUS_RIPV;
	status_of(0) = VAL | EN | 0x17;
	EXPECT_EXIT(do_machine_check(&regs, 0), testing::ExitedWithCode(99), "Machine check from unknown source");
	// The state set up above is still in place, because the panic happened in the child. The same
	// exception now returns, and the corrected event stays for the poller.
	tolerant = 3;
	do_machine_check(&regs, 0);
	EXPECT_EQ(status_of(0), VAL | EN | 0x17);
}

// With fake panics the hardware-error report is printed and the machine
// goes on: corrected events first, then the uncorrected ones, the final
// record last and once; only the first panic after a reset prints.
TEST(MachineCheckPanic, FakePanicReportsInOrderOncePerReset)
{
	regs_frame regs = {};
	reset(4);
	monarch_timeout = 0;
	// The low 32 bits of this value are zero, so a switch cut to an int would read as off.
	mce_fake_panic_set(1ULL << 32);
	EXPECT_EQ((u64)mce_fake_panic_get(), 1ULL << 32) << "the switch keeps its whole value";
	mce_record corrected = record(VAL | EN | 0x17, 3);
	// Logged before the exception, so the report has an older corrected record to print ahead of
	// the uncorrected ones.
	mce_log(&corrected);
	msrs[MSR_IA32_MCG_STATUS] = MCG_STATUS_MCIP | MCG_STATUS_RIPV;
	status_of(1) = VAL | EN | UC | 0x134;
	status_of(2) = VAL | EN | UC | PCC;
	host_log_take();
	do_machine_check(&regs, 0);
	std::string out = host_log_take();
	size_t hw = out.find("<0>\nHARDWARE ERROR\n");
	size_t b3 = out.find("Bank 3: "), b1 = out.find("Bank 1: "), b2 = out.find("Bank 2: ");
	ASSERT_NE(hw, std::string::npos) << out;
	ASSERT_TRUE(b3 != std::string::npos && b1 != std::string::npos && b2 != std::string::npos) << out;
	EXPECT_TRUE(hw < b3 && b3 < b1 && b1 < b2) << out;
	// Bank 2 is in the log and is also the final record, so the report has to leave it out of the
	// first pass.
	EXPECT_EQ(out.find("Bank 2: ", b2 + 1), std::string::npos) << "the final record once: " << out;
	size_t tail = out.find("<0>This is not a software problem!\n<0>Machine check: Processor context corrupt\n"
			       "<0>Fake kernel panic: Fatal machine check on current CPU\n");
	EXPECT_NE(tail, std::string::npos) << out;
	EXPECT_GT(tail, b2) << out;
	EXPECT_EQ(out.find("didn't answer"), std::string::npos) << out;
	EXPECT_EQ(status_of(2), VAL | EN | UC | PCC) << "kept for the report";

	// Set again because the handler cleared it on the way out. The fatal status in bank 2 is still
	// there.
	msrs[MSR_IA32_MCG_STATUS] = MCG_STATUS_MCIP | MCG_STATUS_RIPV;
	do_machine_check(&regs, 0);
	EXPECT_EQ(host_log_take().find("HARDWARE ERROR"), std::string::npos) << "once until the switch is written";
	// Any write to the switch, even of another nonzero value, lets the next panic print its report
	// again.
	mce_fake_panic_set(1);
	msrs[MSR_IA32_MCG_STATUS] = MCG_STATUS_MCIP | MCG_STATUS_RIPV;
	do_machine_check(&regs, 0);
	EXPECT_NE(host_log_take().find("Fake kernel panic"), std::string::npos);
	// Switched off, so that a fatal event in a later test panics for real.
	mce_fake_panic_set(0);
}

// The debug files: the fake-panic switch read back as written, and the
// grading rows that decided an event until a write clears them.
TEST(MceDebugFiles, FakePanicSwitchAndSeveritiesCoverage)
{
	ASSERT_EQ(mce_debugfs_init(), 0);
	ASSERT_EQ(severities_debugfs_init(), 0);
	const file_operations *fake = debug_files["fake_panic"], *cov = debug_files["severities-coverage"];
	ASSERT_TRUE(fake && cov);
	file f = {};
	// This is 2 to the power of 32, which does not fit in 32 bits. The ten digits and the line end
	// make the 11 bytes expected from the read.
	char text[32] = "4294967296\n";
	loff_t pos = 0;
	EXPECT_EQ(fake->write(&f, text, strlen(text), &pos), (ssize_t)strlen(text));
	char back[32] = {};
	pos = 0;
	EXPECT_EQ(fake->read(&f, back, sizeof(back), &pos), 11);
	EXPECT_STREQ(back, "4294967296\n");
	EXPECT_EQ(fake->write(&f, (char *)"x", 1, &pos), -EINVAL);
	strcpy(text, "0\n");
	EXPECT_EQ(fake->write(&f, text, 2, &pos), 2);
	EXPECT_EQ(mce_fake_panic_get(), 0u);

	// Earlier tests have graded events as well, so their marks are removed first.
	mce_severity_clear_coverage();
	mce_record m = {};
	m.status = VAL | EN | UC | PCC;
	m.mcg_status = MCG_STATUS_MCIP | MCG_STATUS_RIPV;
	(void)mce_severity(&m, 1, nullptr);
	ASSERT_EQ(cov->open(nullptr, &f), 0);
	seq_out.clear();
	// Both arguments may be null here, since the seq_printf() above ignores its file.
	single_show(nullptr, nullptr);
	const std::string head = "0\tInvalid\n0\tNot enabled\n1\tProcessor context corrupt\n";
	EXPECT_EQ(seq_out.substr(0, head.size()), head);
	EXPECT_EQ(std::count(seq_out.begin(), seq_out.end(), '\n'), 20);
	// The search starts at the line end that closes the third row. It finds a mark on any later
	// row but not the third row's own.
	EXPECT_EQ(seq_out.find("\n1\t", head.size() - 1), std::string::npos) << "only the deciding row: " << seq_out;
	EXPECT_EQ(cov->write(&f, (char *)"whatever", 8, &pos), 8) << "accepted whole";
	seq_out.clear();
	single_show(nullptr, nullptr);
	EXPECT_EQ(seq_out.find("\n1\t"), std::string::npos) << seq_out;
	// The first row has no line end in front of it, so the search above cannot cover it and it is
	// checked separately.
	EXPECT_EQ(seq_out.substr(0, 2), "0\t");
}
