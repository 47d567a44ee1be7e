#pragma once
// Kernel probes: a breakpoint over the first byte of any kernel or module
// instruction; when it is hit the probe's handlers run and the instruction
// is executed from a copy. Return probes catch a function's return by
// replacing its return address; jump probes enter a handler with the
// probed function's registers and arguments.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct kprobe;
struct regs_frame;
struct task_struct;
struct kretprobe;
struct kretprobe_inst;

typedef u8 kprobe_opcode_t;
#define BREAKPOINT_INSTRUCTION 0xcc
#define MAX_INSN_SIZE 16

typedef int (*kprobe_pre_handler_t)(kprobe *, regs_frame *);
typedef void (*kprobe_post_handler_t)(kprobe *, regs_frame *, unsigned long flags);
typedef int (*kprobe_fault_handler_t)(kprobe *, regs_frame *, int trapnr);
typedef int (*kprobe_break_handler_t)(kprobe *, regs_frame *);
typedef int (*kretprobe_handler_t)(kretprobe_inst *, regs_frame *);

// The processor's half of a probe: the copy and whether it may run
// without a single-step (-1 never, 0 not known yet, 1 followed by a jump
// back).
struct arch_specific_insn {
	kprobe_opcode_t *insn;
	int boostable;
};

#define KPROBE_FLAG_GONE 1
#define KPROBE_FLAG_DISABLED 2

struct kprobe {
	hlist_node hlist;
	list_head list;
	unsigned long nmissed;
	kprobe_opcode_t *addr;
	const char *symbol_name;
	unsigned int offset;
	kprobe_pre_handler_t pre_handler;
	kprobe_post_handler_t post_handler;
	kprobe_fault_handler_t fault_handler;
	kprobe_break_handler_t break_handler;
	kprobe_opcode_t opcode;
	arch_specific_insn ainsn;
	u32 flags;
};

struct jprobe {
	kprobe kp;
	void *entry;
};

struct kretprobe {
	kprobe kp;
	kretprobe_handler_t handler;
	kretprobe_handler_t entry_handler;
	int maxactive;
	int nmissed __guarded_by(lock);
	size_t data_size;
	hlist_head free_instances __guarded_by(lock);
	spinlock_t lock;
};

struct kretprobe_inst {
	hlist_node hlist;
	kretprobe *rp;
	kprobe_opcode_t *ret_addr;
	task_struct *task;
	char data[];
};

// Per-processor state while a probe is handled.
#define KPROBE_HIT_ACTIVE 0x00000001
#define KPROBE_HIT_SS 0x00000002
#define KPROBE_REENTER 0x00000004
#define KPROBE_HIT_SSDONE 0x00000008

#define MAX_STACK_SIZE 64

struct prev_kprobe {
	kprobe *kp;
	unsigned long status;
	unsigned long old_flags;
	unsigned long saved_flags;
};

struct kprobe_ctlblk;

static inline bool kprobe_gone(const kprobe *p) { return p->flags & KPROBE_FLAG_GONE; }
static inline bool kprobe_disabled(const kprobe *p) { return p->flags & (KPROBE_FLAG_DISABLED | KPROBE_FLAG_GONE); }

// Code that handles probes lives apart and may not itself be probed.
#define __kprobes __section(".kprobes.text")

__BEGIN_C
extern char __kprobes_text_start[], __kprobes_text_end[];

[[nodiscard]] int register_kprobe(kprobe *p);
void unregister_kprobe(kprobe *p);
[[nodiscard]] int register_kprobes(kprobe **kps, int num);
void unregister_kprobes(kprobe **kps, int num);
[[nodiscard]] int register_jprobe(jprobe *p);
void unregister_jprobe(jprobe *p);
[[nodiscard]] int register_jprobes(jprobe **jps, int num);
void unregister_jprobes(jprobe **jps, int num);
[[nodiscard]] int register_kretprobe(kretprobe *rp);
void unregister_kretprobe(kretprobe *rp);
[[nodiscard]] int register_kretprobes(kretprobe **rps, int num);
void unregister_kretprobes(kretprobe **rps, int num);
[[nodiscard]] int enable_kprobe(kprobe *kp);
[[nodiscard]] int disable_kprobe(kprobe *kp);
void kprobe_flush_task(task_struct *tk);
kprobe *get_kprobe(void *addr);
void jprobe_return(void);
void kprobes_inc_nmissed_count(kprobe *p);
void recycle_rp_inst(kretprobe_inst *ri, hlist_head *head);
int pre_handler_kretprobe(kprobe *p, regs_frame *regs);
int init_kprobes(void);
int debugfs_kprobe_init(void);
extern int kprobes_initialized;

// The copy-slot pool (kernel/kprobes.cc).
kprobe_opcode_t *get_insn_slot(void);
void free_insn_slot(kprobe_opcode_t *slot, int dirty);

// The architecture's half (arch/x86/kernel/kprobes.cc).
[[nodiscard]] int arch_prepare_kprobe(kprobe *p);
void arch_arm_kprobe(kprobe *p);
void arch_disarm_kprobe(kprobe *p);
void arch_remove_kprobe(kprobe *p);
void arch_prepare_kretprobe(kretprobe_inst *ri, regs_frame *regs);
int arch_trampoline_kprobe(kprobe *p);
int arch_init_kprobes(void);
unsigned long arch_deref_entry_point(void *entry);
int setjmp_pre_handler(kprobe *p, regs_frame *regs);
int longjmp_break_handler(kprobe *p, regs_frame *regs);
int kprobe_fault_handler(regs_frame *regs, int trapnr);
// The probe being handled on this processor, or none.
kprobe *kprobe_running(void);
int kprobe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data);
void kretprobe_trampoline(void);
// The bucket of a task's return-probe instances and its lock.
spinlock_t *kretprobe_bucket_lock(task_struct *tsk);
void kretprobe_hash_lock(task_struct *tsk, hlist_head **head, unsigned long *flags)
	__acquires(kretprobe_bucket_lock(tsk));
void kretprobe_hash_unlock(task_struct *tsk, unsigned long *flags) __releases(kretprobe_bucket_lock(tsk));
__END_C

// Instruction rules of the x86-64 probe mechanics, free of machine state
// (arch/x86/kernel/kprobes_insn.cc), so that the host can test them.
struct kprobe_resume {
	bool ip_final;		// the step left ip where it belongs
	bool fix_pushed_ret;	// a call pushed a return address inside the copy
	bool fix_pushed_flags;	// pushf pushed the stepping flags
	int set_boost;		// boost state the step decides: 1, or 2 = try the jump back
};
__BEGIN_C
bool kprobe_insn_has_modrm(const u8 *insn);
// Moves a RIP-relative displacement of the copy by delta; false when the
// new displacement does not fit.
bool kprobe_fix_riprel(u8 *copy, long delta);
// Whether the instruction may later run out of line without a trap.
bool kprobe_can_boost(const u8 *insn);
bool kprobe_is_IF_modifier(const u8 *insn);
void kprobe_resume_rule(const u8 *copy, kprobe_resume *r);
// Whether offset is an instruction start when decoding from buf[0]; buf
// holds at least offset + MAX_INSN_SIZE bytes of original code.
bool kprobe_insn_boundary(const u8 *buf, unsigned long offset);
__END_C
