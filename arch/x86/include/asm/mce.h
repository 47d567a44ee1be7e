/*
 * Gives the machine-check sources one register map, log layout, set of tunables and list of entry
 * points. The MCG and MCI macros address and decode the global and per-bank registers. An event
 * travels as a pointer to one mce_record through set-up, grading, logging and printing, and mcelog
 * holds a fixed array of such records. The exception, threshold and thermal handlers are also
 * reachable through function pointers, which can be changed at run time.
 */
#pragma once
// Machine-check handling: the event log, the exception handler and its
// grading, the banks' set-up and polling, and the vendor sources.
#include "asm/mce_abi.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

#define MSR_IA32_MCG_CAP 0x00000179
#define MSR_IA32_MCG_STATUS 0x0000017a
#define MSR_IA32_MCG_CTL 0x0000017b
#define MSR_IA32_MCG_EIP 0x00000189
#define MSR_IA32_MC0_CTL 0x00000400
#define MSR_IA32_MC0_STATUS 0x00000401
#define MSR_IA32_MC0_ADDR 0x00000402
#define MSR_IA32_MC0_MISC 0x00000403
#define MSR_IA32_MC0_CTL2 0x00000280
// Each bank owns four consecutive registers, hence the stride of 4: bank 2 has its status at 0x401
// + 8 = 0x409.
#define MSR_IA32_MCx_CTL(x) (MSR_IA32_MC0_CTL + 4 * (x))
#define MSR_IA32_MCx_STATUS(x) (MSR_IA32_MC0_STATUS + 4 * (x))
#define MSR_IA32_MCx_ADDR(x) (MSR_IA32_MC0_ADDR + 4 * (x))
#define MSR_IA32_MCx_MISC(x) (MSR_IA32_MC0_MISC + 4 * (x))
// These registers are packed one per bank, so the stride is 1: bank 2 uses 0x282.
#define MSR_IA32_MCx_CTL2(x) (MSR_IA32_MC0_CTL2 + (x))

#define MCG_BANKCNT_MASK 0xffULL
#define MCG_CTL_P (1ULL << 8)
#define MCG_EXT_P (1ULL << 9)
#define MCG_CMCI_P (1ULL << 10)
#define MCG_EXT_CNT(c) (((c) >> 16) & 0xff)
#define MCG_SER_P (1ULL << 24)

#define MCI_CTL2_CMCI_EN (1ULL << 30)
#define MCI_CTL2_CMCI_THRESHOLD_MASK 0xffffULL
// The low six bits give the lowest valid address bit and the next three the address mode: 0x8c
// yields bit 12 and mode 2, a physical address.
#define MCI_MISC_ADDR_LSB(m) ((m) & 0x3f)
#define MCI_MISC_ADDR_MODE(m) (((m) >> 6) & 7)
#define MCI_MISC_ADDR_PHYS 2

#define MAX_NR_BANKS 32

// Grades, in increasing order of gravity.
enum mce_grade : int {
	// Values run from 0 to 6, so grades can be compared as integers; a new one must go in at its
	// rank.
	MCE_NO_SEVERITY,
	MCE_KEEP_SEVERITY,
	MCE_SOME_SEVERITY,
	MCE_AO_SEVERITY,
	MCE_UC_SEVERITY,
	MCE_AR_SEVERITY,
	MCE_PANIC_SEVERITY,
};

// machine_check_poll's flags.
#define MCP_TIMESTAMP (1 << 0)
#define MCP_UC (1 << 1)
#define MCP_DONTLOG (1 << 2)

// The log: found in a memory dump by its signature.
struct mce_log_buf {
	// MACHINECHECK fills all 12 bytes and leaves no room for a terminating NUL, so handle this by
	// length, not as a C string.
	char signature[12];
	unsigned len;
	unsigned next;
	unsigned flags;
	unsigned record_len;
	unsigned pad0;
	mce_record entry[MCE_LOG_LEN];
};
// 12 signature bytes plus five 4-byte fields make 32, which also meets the records' 8-byte
// alignment.
static_assert(__builtin_offsetof(mce_log_buf, entry) == 32);

struct mce_bank {
	u64 ctl;
	unsigned char init;
};

struct regs_frame;
struct x86_cpuinfo;
struct atomic_notifier_head;
struct file_operations;

// A bitmap with one bit per bank, rounded up to whole longs: (32 + 63) / 64 = 1.
typedef unsigned long mce_banks_t[(MAX_NR_BANKS + 63) / 64];

__BEGIN_C
extern mce_log_buf mcelog;
extern atomic_notifier_head x86_mce_decoder_chain;
extern const file_operations mce_chrdev_ops;
// Has the same signature as do_machine_check and unexpected_machine_check, so it can point to
// either.
extern void (*machine_check_vector)(regs_frame *regs, long error_code);
extern void (*mce_threshold_vector)(void);
extern void (*smp_thermal_vector)(void);
extern void (*ddr5100_mchk)(void);

extern int mce_disabled;
extern int banks;
extern mce_bank *mce_banks;
extern int tolerant;
extern int monarch_timeout;
extern int mce_bootlog;
extern int mce_panic_timeout;
extern int mce_dont_log_ce;
extern int mce_ignore_ce;
extern int mce_cmci_disabled;
extern int mce_ser;
extern u32 rip_msr;
extern int check_interval;
extern char mce_helper[128];

void mce_setup(mce_record *m);
void mce_log(mce_record *m);
void mce_log_therm_throt_event(u64 status);
int mce_notify_irq(void);
void mce_notify_process(void);
void mce_schedule_work(void);
void print_mce(mce_record *m);
void mce_process_work_init(unsigned cpu);
// Queues a frame for the memory-failure hook; false when the ring is full.
bool mce_ring_add(unsigned long pfn);

int mce_severity(mce_record *m, int tolerant, const char **msg);
void mce_severity_clear_coverage(void);
int mce_severity_rows(void);
int mce_severity_row(int i, const char **msg);

void machine_check_poll(int flags, mce_banks_t *b);
void mcheck_init(x86_cpuinfo *c);
void mce_init(void);
void do_machine_check(regs_frame *regs, long error_code);
void unexpected_machine_check(regs_frame *regs, long error_code);
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
int mce_available(x86_cpuinfo *c);
void mce_cpu_restart(void *data);
void mce_disable_ce(void *all);
void mce_enable_ce(void *all);
void mce_disable_bank_ctl(void);
void mce_restore_bank_ctl(void);
void mce_stop_timer_on(unsigned cpu);
void mce_start_timer_on(unsigned cpu, unsigned long interval);
unsigned long mce_current_interval(void);
u64 mce_fake_panic_get(void);
void mce_fake_panic_set(u64 v);

void mce_intel_feature_init(x86_cpuinfo *c);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_recheck(void);
void cmci_rediscover(int dying);
// The parameter hides the global banks declared above.
int cmci_supported(int *banks);
void intel_init_thermal(x86_cpuinfo *c);
void mcheck_intel_therm_init(void);
void intel_threshold_interrupt(void);
void intel_thermal_interrupt(void);
__END_C
