// Kernel probes, the architecture-independent half: the registry of probes
// by address, several probes on one address joined behind one aggregate,
// enabling and disabling, the pool of executable slots for instruction
// copies, return probes with their instances, jump probes, probes whose
// module goes away, and global arming. The breakpoint handlers walk the
// registry without locks; entries are unlinked with RCU list operations
// and freed only after every processor has passed a scheduling point.
#include "vorix/kprobes.h"

#include "asm/alternative.h"
#include "asm/kdebug.h"
#include "asm/percpu.h"
#include "asm/sections.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/extable.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Registering a probe resolves and checks its address, files it in kprobe_table and then sets the
// breakpoint. A second probe at the same address puts an aggregate in the first one's table place,
// and its aggr_* handlers pass a hit on to the members. These changes run under kprobe_mutex, with
// text_mutex taken inside it to patch code. Removal has two halves: the top unlinks under the
// mutex, and the bottom frees after synchronize_sched(), so a batch shares one wait. Return probes
// take a preallocated instance at function entry and file it by task until it is recycled.
#define KPROBE_HASH_BITS 6
#define KPROBE_TABLE_SIZE (1 << KPROBE_HASH_BITS)

extern "C" {
int kprobes_initialized;
}

namespace {

hlist_head kprobe_table[KPROBE_TABLE_SIZE];
hlist_head kretprobe_inst_table[KPROBE_TABLE_SIZE];

// kretprobe_table_locks[h] covers the bucket kretprobe_inst_table[h]: an
// index no contract can name.
struct kretprobe_lock {
	spinlock_t lock;
} __attribute__((aligned(64)));
kretprobe_lock kretprobe_table_locks[KPROBE_TABLE_SIZE];

// The global switch, separate from a probe's own disabled flag. While it is true, probes can still
// be registered and enabled, but no breakpoint is placed for them; arm_all_kprobes() does that
// later from the flags.
bool kprobes_all_disarmed;
// Serialises changes to the registry, to aggregates and to probe flags. Where text_mutex is needed
// too, it is taken inside this one; the reverse order could deadlock.
DEFINE_MUTEX(kprobe_mutex);

struct blacklist_entry {
	const char *name;
	// Zero until init_kprobes() resolves the name. A zero start is skipped by
	// in_kprobes_functions(), so an unresolved entry blocks nothing.
	unsigned long start_addr;
	unsigned long range;
};
blacklist_entry kprobe_blacklist[] = {
	{"preempt_schedule", 0, 0},
	{nullptr, 0, 0},
};

struct kretprobe_blackpoint {
	const char *name;
	void *addr;
};
// Functions that may not carry a return probe. An instance is filed under the task that entered
// the function, and __switch_to changes tasks before it returns. The list ends at the null name.
kretprobe_blackpoint kretprobe_blacklist[] = {
	{"__switch_to", nullptr},
	{nullptr, nullptr},
};

}  // namespace

// The aggregate member whose handler is running on this processor, or null. The fault and break
// handlers of an aggregate use it to find the member concerned.
DEFINE_PER_CPU(kprobe *, kprobe_instance);

namespace {

inline unsigned hash_ptr6(const void *p)
{
	// The top 6 bits of the 64-bit product give an index from 0 to 63, which fits both hash tables
	// and the lock array. The shift follows KPROBE_HASH_BITS, so the tables and the hash change
	// size together.
	return (unsigned)(((unsigned long)p * 0x9E37FFFFFFFC0001UL) >> (64 - KPROBE_HASH_BITS));
}

// --- the copy-slot pool -------------------------------------------------

enum slot_state : u8 { SLOT_CLEAN = 0, SLOT_DIRTY = 1, SLOT_USED = 2 };
constexpr int INSNS_PER_PAGE = 4096 / MAX_INSN_SIZE;

// One executable page cut into equal slots. nused counts used and dirty slots alike, since a dirty
// slot cannot be handed out yet; ngarbage counts the dirty ones among them.
struct kprobe_insn_page {
	list_head list;
	kprobe_opcode_t *insns;
	int nused;
	int ngarbage;
	u8 slot_used[INSNS_PER_PAGE];
};

// Guards the page list, the slot states and the garbage count. It is held across
// synchronize_sched() in a collection, so the slot functions may sleep and must not be called from
// a probe handler.
DEFINE_MUTEX(kprobe_insn_mutex);
LIST_HEAD(kprobe_insn_pages);
// Dirty slots over all pages. Going above one page's worth, or finding no clean slot while it is
// nonzero, starts a collection.
int kprobe_garbage_slots;

// Makes one slot clean again. A return of 1 means the page has no slots in use and may already be
// freed, so the caller must not touch kip afterwards.
int collect_one_slot(kprobe_insn_page *kip, int idx)
{
	kip->slot_used[idx] = SLOT_CLEAN;
	kip->nused--;
	if (kip->nused == 0) {
		// The last page stays, so that the next probe need not wait for one.
		if (!(kip->list.next == &kprobe_insn_pages && kip->list.prev == &kprobe_insn_pages)) {
			list_del(&kip->list);
			module_free(nullptr, kip->insns);
			kfree(kip);
		}
		return 1;
	}
	return 0;
}

void collect_garbage_slots(void)
{
	// A dirty slot may still be running on some processor until each
	// has passed a scheduling point.
	synchronize_sched();
	kprobe_insn_page *kip, *next;
	// The safe form of the walk keeps the next page at hand, because collect_one_slot() may free
	// the current one.
	list_for_each_entry_safe(kip, next, &kprobe_insn_pages, list) {
		if (kip->ngarbage == 0)
			continue;
		// Reset before the slots are visited, because the page may be gone once the last of them
		// is collected.
		kip->ngarbage = 0;
		for (int i = 0; i < INSNS_PER_PAGE; i++)
			if (kip->slot_used[i] == SLOT_DIRTY && collect_one_slot(kip, i))
				break;
	}
	kprobe_garbage_slots = 0;
}

// Looks for a clean slot in the existing pages, then collects garbage and looks again, and
// allocates a new page last. The caller holds kprobe_insn_mutex. The retry cannot loop for ever:
// collection sets the garbage count to zero and the mutex keeps new garbage out.
kprobe_opcode_t *__get_insn_slot(void)
{
	kprobe_insn_page *kip;
retry:
	list_for_each_entry(kip, &kprobe_insn_pages, list) {
		if (kip->nused >= INSNS_PER_PAGE)
			continue;
		for (int i = 0; i < INSNS_PER_PAGE; i++) {
			if (kip->slot_used[i] == SLOT_CLEAN) {
				kip->slot_used[i] = SLOT_USED;
				kip->nused++;
				return kip->insns + i * MAX_INSN_SIZE;
			}
		}
		kip->nused = INSNS_PER_PAGE;
	}
	if (kprobe_garbage_slots) {
		collect_garbage_slots();
		goto retry;
	}
	kip = (kprobe_insn_page *)kzalloc(sizeof(*kip), GFP_KERNEL);
	if (!kip)
		return nullptr;
	// The module area lies within reach of rel32 from all kernel code.
	kip->insns = (kprobe_opcode_t *)module_alloc(4096);
	if (!kip->insns) {
		kfree(kip);
		return nullptr;
	}
	// Linked only after both allocations succeeded, so a walker of the list always finds a page
	// with its code area.
	list_add(&kip->list, &kprobe_insn_pages);
	kip->slot_used[0] = SLOT_USED;
	kip->nused = 1;
	return kip->insns;
}

}  // namespace

extern "C" kprobe_opcode_t *get_insn_slot(void)
{
	mutex_lock(&kprobe_insn_mutex);
	kprobe_opcode_t *slot = __get_insn_slot();
	mutex_unlock(&kprobe_insn_mutex);
	return slot;
}

// Gives a slot back. Pass dirty when a processor may still be executing the copy: the slot then
// waits for a collection. With dirty zero it is reusable at once, so the caller must know that
// nothing runs in it.
extern "C" void free_insn_slot(kprobe_opcode_t *slot, int dirty)
{
	mutex_lock(&kprobe_insn_mutex);
	kprobe_insn_page *kip;
	list_for_each_entry(kip, &kprobe_insn_pages, list) {
		if (kip->insns <= slot && slot < kip->insns + INSNS_PER_PAGE * MAX_INSN_SIZE) {
			// The pointer difference counts opcodes, and dividing by MAX_INSN_SIZE gives the slot
			// number. For example, a pointer 2 * MAX_INSN_SIZE opcodes into the page is slot 2.
			int i = (int)((slot - kip->insns) / MAX_INSN_SIZE);
			if (dirty) {
				kip->slot_used[i] = SLOT_DIRTY;
				kip->ngarbage++;
			} else {
				collect_one_slot(kip, i);
			}
			// Leaves the walk at once, as collect_one_slot() may have freed the page that the loop
			// would step on from.
			break;
		}
	}
	if (dirty && ++kprobe_garbage_slots > INSNS_PER_PAGE)
		collect_garbage_slots();
	mutex_unlock(&kprobe_insn_mutex);
}

// --- the registry ---------------------------------------------------------

namespace {

inline void set_kprobe_instance(kprobe *kp) { per_cpu(kprobe_instance, raw_smp_processor_id()) = kp; }
inline kprobe *get_kprobe_instance(void) { return per_cpu(kprobe_instance, raw_smp_processor_id()); }

inline kprobe *hnode_kprobe(hlist_node *n) { return container_of(n, kprobe, hlist); }

}  // namespace

// Finds the entry at exactly this address, which is the aggregate when several probes share it. It
// takes no lock: the caller needs kprobe_mutex or disabled preemption to keep the result from
// being freed, since removal waits for synchronize_sched().
extern "C" __kprobes kprobe *get_kprobe(void *addr)
{
	hlist_head *head = &kprobe_table[hash_ptr6(addr)];
	for (hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		kprobe *p = hnode_kprobe(n);
		if (p->addr == addr)
			return p;
	}
	return nullptr;
}

namespace {

int __kprobes aggr_pre_handler(kprobe *p, regs_frame *regs);
int __kprobes aggr_fault_handler(kprobe *p, regs_frame *regs, int trapnr);
void __kprobes aggr_post_handler(kprobe *p, regs_frame *regs, unsigned long flags);
int __kprobes aggr_break_handler(kprobe *p, regs_frame *regs);

// An aggregate has no flag of its own; its pre_handler is what marks it. Nothing else may
// therefore use aggr_pre_handler.
inline bool kprobe_aggrprobe(const kprobe *p) { return p->pre_handler == aggr_pre_handler; }

// arch_arm_kprobe and arch_disarm_kprobe return only once every
// processor runs the changed byte (the breakpoint armed, or the copy safe
// to free after a removal).
void arm_kprobe(kprobe *kp)
{
	mutex_lock(&text_mutex);
	arch_arm_kprobe(kp);
	mutex_unlock(&text_mutex);
}

void disarm_kprobe(kprobe *kp)
{
	mutex_lock(&text_mutex);
	arch_disarm_kprobe(kp);
	mutex_unlock(&text_mutex);
}

// The member walks below run in exception context with interrupts off;
// members leave the list only through list_del_rcu.
int __kprobes aggr_pre_handler(kprobe *p, regs_frame *regs)
{
	kprobe *kp;
	list_for_each_entry(kp, &p->list, list) {
		if (kp->pre_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			// A nonzero return ends the walk and leaves the instance set on purpose:
			// aggr_break_handler() needs it to find the member that took over, and clears it
			// afterwards.
			if (kp->pre_handler(kp, regs))
				return 1;
		}
		set_kprobe_instance(nullptr);
	}
	return 0;
}

void __kprobes aggr_post_handler(kprobe *p, regs_frame *regs, unsigned long flags)
{
	kprobe *kp;
	list_for_each_entry(kp, &p->list, list) {
		if (kp->post_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			kp->post_handler(kp, regs, flags);
			set_kprobe_instance(nullptr);
		}
	}
}

int __kprobes aggr_fault_handler(kprobe *p, regs_frame *regs, int trapnr)
{
	// A null instance means that no member handler was running, so the fault is not a member's and
	// 0 passes it on.
	kprobe *cur = get_kprobe_instance();
	if (cur && cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
		return 1;
	return 0;
}

int __kprobes aggr_break_handler(kprobe *p, regs_frame *regs)
{
	kprobe *cur = get_kprobe_instance();
	int ret = 0;
	if (cur && cur->break_handler && cur->break_handler(cur, regs))
		ret = 1;
	set_kprobe_instance(nullptr);
	return ret;
}

}  // namespace

// A missed hit on an aggregate is missed by its members, so it is counted on them and not on the
// aggregate.
extern "C" void __kprobes kprobes_inc_nmissed_count(kprobe *p)
{
	if (!kprobe_aggrprobe(p)) {
		p->nmissed++;
	} else {
		kprobe *kp;
		list_for_each_entry(kp, &p->list, list)
			kp->nmissed++;
	}
}

// --- return-probe instances ----------------------------------------------

extern "C" void __kprobes recycle_rp_inst(kretprobe_inst *ri, hlist_head *head)
{
	// Off the task's bucket; back to the probe, or freed with it.
	hlist_del(&ri->hlist);
	INIT_HLIST_NODE(&ri->hlist);
	if (ri->rp) {
		// A plain spin_lock is enough because the caller holds the bucket lock, taken with
		// interrupts off. The order is bucket lock first, then the probe's lock.
		spin_lock(&ri->rp->lock);
		hlist_add_head(&ri->hlist, &ri->rp->free_instances);
		spin_unlock(&ri->rp->lock);
	} else {
		// The probe was unregistered while this call was in flight. The instance is collected on
		// the caller's list, to be freed after the bucket lock is dropped.
		hlist_add_head(&ri->hlist, head);
	}
}

extern "C" inline spinlock_t *kretprobe_bucket_lock(task_struct *tsk)
{
	return &kretprobe_table_locks[hash_ptr6(tsk)].lock;
}

// The bucket's lock is taken here and dropped by kretprobe_hash_unlock.
extern "C" void __kprobes kretprobe_hash_lock(task_struct *tsk, hlist_head **head, unsigned long *flags)
{
	*head = &kretprobe_inst_table[hash_ptr6(tsk)];
	spin_lock_irqsave(kretprobe_bucket_lock(tsk), *flags);
}

extern "C" void __kprobes kretprobe_hash_unlock(task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(kretprobe_bucket_lock(tsk), *flags);
}

// Recycles the instances a task leaves behind when it will not return through its probed
// functions. Before init_kprobes() has succeeded it does nothing, since the bucket locks may not
// be set up yet.
extern "C" void __kprobes kprobe_flush_task(task_struct *tk)
{
	if (unlikely(!kprobes_initialized))
		return;
	hlist_head empty_rp = HLIST_HEAD_INIT;
	hlist_head *head;
	unsigned long flags;
	kretprobe_hash_lock(tk, &head, &flags);
	hlist_node *n = head->first;
	while (n) {
		// Read before recycling, which moves the node to another list and overwrites its next
		// pointer.
		hlist_node *next = n->next;
		kretprobe_inst *ri = container_of(n, kretprobe_inst, hlist);
		// Different tasks can hash to one bucket, so the owner is checked.
		if (ri->task == tk)
			recycle_rp_inst(ri, &empty_rp);
		n = next;
	}
	kretprobe_hash_unlock(tk, &flags);
	while (empty_rp.first) {
		kretprobe_inst *ri = container_of(empty_rp.first, kretprobe_inst, hlist);
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

namespace {

// Before the probe is registered, or once cleanup_rp_inst has detached
// every instance in flight: no instance comes back to the list.
void free_rp_inst(kretprobe *rp) __no_lock_analysis
{
	while (rp->free_instances.first) {
		kretprobe_inst *ri = container_of(rp->free_instances.first, kretprobe_inst, hlist);
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

// Before the probe is registered: no one else reaches the list.
bool fill_rp_inst(kretprobe *rp) __no_lock_analysis
{
	spin_lock_init(&rp->lock);
	rp->free_instances.first = nullptr;
	for (int i = 0; i < rp->maxactive; i++) {
		// The probe's private data of data_size bytes lies directly behind the instance, in the
		// same allocation.
		auto *inst = (kretprobe_inst *)kmalloc(sizeof(kretprobe_inst) + rp->data_size, GFP_KERNEL);
		if (!inst) {
			free_rp_inst(rp);
			return false;
		}
		INIT_HLIST_NODE(&inst->hlist);
		hlist_add_head(&inst->hlist, &rp->free_instances);
	}
	rp->nmissed = 0;
	return true;
}

// Runs after the probe is unlinked and synchronize_sched() has returned, so no handler is taking
// new instances. Those in flight are cut loose from rp under their bucket lock, and
// recycle_rp_inst() later hands them over for freeing; the idle ones are freed here. Nothing then
// points back to rp.
void cleanup_rp_inst(kretprobe *rp)
{
	for (int h = 0; h < KPROBE_TABLE_SIZE; h++) {
		unsigned long flags;
		spin_lock_irqsave(&kretprobe_table_locks[h].lock, flags);
		for (hlist_node *n = kretprobe_inst_table[h].first; n; n = n->next) {
			kretprobe_inst *ri = container_of(n, kretprobe_inst, hlist);
			if (ri->rp == rp)
				ri->rp = nullptr;
		}
		spin_unlock_irqrestore(&kretprobe_table_locks[h].lock, flags);
	}
	free_rp_inst(rp);
}

// --- aggregates ----------------------------------------------------------

void hlist_replace_rcu(hlist_node *old, hlist_node *n)
{
	// The new node gets its links before rcu_assign_pointer() publishes it, so a lockless reader
	// finds either the old or the new node with the rest of the chain behind it. The old node
	// keeps its next pointer for readers still standing on it.
	hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	rcu_assign_pointer(*n->pprev, n);
	if (next)
		next->pprev = &n->next;
	old->pprev = (hlist_node **)LIST_POISON2;
}

// Shares the saved opcode and the prepared instruction between an aggregate and its members. The
// copy belongs to the aggregate from then on, and __unregister_kprobe_bottom() releases it once,
// with the last member.
void copy_kprobe(const kprobe *old_p, kprobe *p)
{
	p->opcode = old_p->opcode;
	p->ainsn = old_p->ainsn;
}

int add_new_kprobe(kprobe *ap, kprobe *p)
{
	// An aggregate takes one member with a break_handler, so a second jump probe at an address
	// gets -EEXIST. That member goes to the tail while others join at the head: its pre_handler
	// may end the walk, and the others have run by then.
	if (p->break_handler) {
		if (ap->break_handler)
			return -EEXIST;
		list_add_tail_rcu(&p->list, &ap->list);
		ap->break_handler = aggr_break_handler;
	} else {
		list_add_rcu(&p->list, &ap->list);
	}
	if (p->post_handler && !ap->post_handler)
		ap->post_handler = aggr_post_handler;
	// An aggregate whose members were all disabled has no breakpoint. The first enabled member to
	// join brings it back, unless probing is globally off.
	if (kprobe_disabled(ap) && !kprobe_disabled(p)) {
		ap->flags &= ~KPROBE_FLAG_DISABLED;
		if (!kprobes_all_disarmed)
			arm_kprobe(ap);
	}
	return 0;
}

void add_aggr_kprobe(kprobe *ap, kprobe *p)
{
	copy_kprobe(p, ap);
	ap->addr = p->addr;
	ap->flags = p->flags;
	ap->pre_handler = aggr_pre_handler;
	ap->fault_handler = aggr_fault_handler;
	if (p->post_handler && !kprobe_gone(p))
		ap->post_handler = aggr_post_handler;
	if (p->break_handler && !kprobe_gone(p))
		ap->break_handler = aggr_break_handler;
	INIT_LIST_HEAD(&ap->list);
	list_add_rcu(&p->list, &ap->list);
	// Last, once the aggregate is complete and holds its first member: from here a hit at this
	// address runs the aggregate's handlers.
	hlist_replace_rcu(&p->hlist, &ap->hlist);
}

// Joins p to the probe already at its address, turning a plain probe into an aggregate first. If a
// later step fails, the aggregate stays with its old member; that is a valid state, and
// unregistering the member frees it.
int register_aggr_kprobe(kprobe *old_p, kprobe *p)
{
	kprobe *ap = old_p;
	if (!kprobe_aggrprobe(old_p)) {
		ap = (kprobe *)kzalloc(sizeof(kprobe), GFP_KERNEL);
		if (!ap)
			return -ENOMEM;
		add_aggr_kprobe(ap, old_p);
	}
	if (kprobe_gone(ap)) {
		// The module's code came back at the same address: a new copy.
		int ret = arch_prepare_kprobe(ap);
		if (ret)
			return ret;
		// Marked disabled because no breakpoint has been written into the new code yet.
		// add_new_kprobe() sees the flag and arms the aggregate if p is enabled.
		ap->flags = (ap->flags & ~KPROBE_FLAG_GONE) | KPROBE_FLAG_DISABLED;
	}
	copy_kprobe(ap, p);
	return add_new_kprobe(ap, p);
}

bool in_kprobes_functions(unsigned long addr)
{
	if (addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end)
		return true;
	for (blacklist_entry *kb = kprobe_blacklist; kb->name; kb++)
		if (kb->start_addr && addr >= kb->start_addr && addr < kb->start_addr + kb->range)
			return true;
	return false;
}

// A probe names its place by symbol or by address; both or neither give null. The result is not
// stored here, because register_kretprobe() calls this before register_kprobe() does, and a filled
// addr beside a symbol would fail the second call. For the same reason a caller must reset addr
// before registering a used probe again.
kprobe_opcode_t *kprobe_addr(kprobe *p)
{
	kprobe_opcode_t *addr = p->addr;
	if (p->symbol_name) {
		if (addr)
			return nullptr;
		addr = (kprobe_opcode_t *)kallsyms_lookup_name(p->symbol_name);
	}
	if (!addr)
		return nullptr;
	return addr + p->offset;
}

// The probed address must start an instruction of its function; the
// bytes under other probes' breakpoints are read from their saved copies.
bool on_insn_boundary(kprobe_opcode_t *addr)
{
	unsigned long size, offset;
	// With no symbol there is no function start to decode from, so the address is accepted
	// unchecked. Offset 0 is the function's first instruction and needs no decoding.
	if (!kallsyms_lookup_size_offset((unsigned long)addr, &size, &offset))
		return true;
	if (offset == 0)
		return true;
	// MAX_INSN_SIZE bytes beyond the address are copied too, so that an instruction starting just
	// before or at it is complete in the buffer.
	unsigned long len = offset + MAX_INSN_SIZE;
	u8 *buf = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!buf)
		return false;
	kprobe_opcode_t *start = addr - offset;
	memcpy(buf, start, len);
	for (unsigned long i = 0; i < len; i++) {
		if (buf[i] != BREAKPOINT_INSTRUCTION)
			continue;
		kprobe *p = get_kprobe(start + i);
		if (p)
			buf[i] = p->opcode;
	}
	bool ok = kprobe_insn_boundary(buf, offset);
	kfree(buf);
	return ok;
}

// The registered probe p stands for: itself, or the aggregate it is in.
kprobe *get_valid_kprobe(kprobe *p)
{
	kprobe *ap = get_kprobe(p->addr);
	if (!ap)
		return nullptr;
	if (p != ap) {
		kprobe *list_p;
		list_for_each_entry(list_p, &ap->list, list)
			if (list_p == p)
				return ap;
		return nullptr;
	}
	return ap;
}

}  // namespace

extern "C" int __kprobes register_kprobe(kprobe *p)
{
	kprobe_opcode_t *addr = kprobe_addr(p);
	if (!addr)
		return -EINVAL;
	p->addr = addr;

	// Preemption stays off from the text check until the module reference is held, so that the
	// module cannot be freed in between. It is back on before on_insn_boundary(), whose allocation
	// may sleep.
	preempt_disable();
	if (!kernel_text_address((unsigned long)addr) || in_kprobes_functions((unsigned long)addr)) {
		preempt_enable();
		return -EINVAL;
	}
	// Drops whatever else a former registration left, such as the gone flag. The caller may ask
	// for a probe that starts disabled.
	p->flags &= KPROBE_FLAG_DISABLED;

	module *probed_mod = __module_text_address((unsigned long)addr);
	if (probed_mod) {
		if (unlikely(!try_module_get(probed_mod))) {
			preempt_enable();
			return -EINVAL;
		}
		// Start-up code is freed after init; only a loading module may
		// be probed there.
		if ((unsigned long)addr >= (unsigned long)probed_mod->init_base &&
		    (unsigned long)addr < (unsigned long)probed_mod->init_base + probed_mod->init_text_size &&
		    probed_mod->state != MODULE_STATE_COMING) {
			module_put(probed_mod);
			preempt_enable();
			return -EINVAL;
		}
	}
	preempt_enable();

	int ret = 0;
	if (!on_insn_boundary(addr)) {
		ret = -EINVAL;
		goto out_mod;
	}

	p->nmissed = 0;
	INIT_LIST_HEAD(&p->list);
	mutex_lock(&kprobe_mutex);
	{
		kprobe *old_p = get_kprobe(addr);
		if (old_p) {
			ret = register_aggr_kprobe(old_p, p);
			goto out;
		}
	}
	mutex_lock(&text_mutex);
	ret = arch_prepare_kprobe(p);
	if (ret)
		goto out_unlock_text;
	INIT_HLIST_NODE(&p->hlist);
	// In the table before the breakpoint is written, as a processor may hit it at once and must
	// find the probe by its address.
	hlist_add_head_rcu(&p->hlist, &kprobe_table[hash_ptr6(p->addr)]);
	if (!kprobes_all_disarmed && !kprobe_disabled(p)) {
		arch_arm_kprobe(p);
		mutex_unlock(&text_mutex);
		goto out;
	}
out_unlock_text:
	mutex_unlock(&text_mutex);
out:
	mutex_unlock(&kprobe_mutex);
out_mod:
	// The reference covers registration alone. A probed module can still be unloaded, and
	// kprobes_module_callback() then marks its probes gone.
	if (probed_mod)
		module_put(probed_mod);
	return ret;
}
EXPORT_SYMBOL(register_kprobe);

namespace {

// The first half of a removal, under kprobe_mutex: it stops new hits and unlinks, but frees
// nothing, as handlers may still be running. The state of p->list tells
// __unregister_kprobe_bottom() which of its three cases applies.
int __unregister_kprobe_top(kprobe *p)
{
	kprobe *old_p = get_valid_kprobe(p);
	if (!old_p)
		return -EINVAL;
	if (old_p == p || (kprobe_aggrprobe(old_p) && p->list.next == &old_p->list && p->list.prev == &old_p->list)) {
		// The only probe at this address.
		if (!kprobes_all_disarmed && !kprobe_disabled(old_p))
			disarm_kprobe(p);
		hlist_del_rcu(&old_p->hlist);
		return 0;
	}
	if (p->break_handler && !kprobe_gone(p))
		old_p->break_handler = nullptr;
	// The aggregate keeps its post_handler while another member has one.
	if (p->post_handler && !kprobe_gone(p)) {
		bool other = false;
		kprobe *list_p;
		list_for_each_entry(list_p, &old_p->list, list)
			if (list_p != p && list_p->post_handler)
				other = true;
		if (!other)
			old_p->post_handler = nullptr;
	}
	list_del_rcu(&p->list);
	// The leaving probe may have been the last enabled one. The breakpoint is then removed, since
	// the remaining members would ignore its hits.
	if (!kprobe_disabled(old_p)) {
		bool all_disabled = true;
		kprobe *list_p;
		list_for_each_entry(list_p, &old_p->list, list)
			if (!kprobe_disabled(list_p))
				all_disabled = false;
		if (all_disabled) {
			old_p->flags |= KPROBE_FLAG_DISABLED;
			if (!kprobes_all_disarmed)
				disarm_kprobe(old_p);
		}
	}
	// Marks a member that leaves an aggregate with others still in it.
	p->list.prev = nullptr;
	return 0;
}

void __unregister_kprobe_bottom(kprobe *p)
{
	if (list_empty(&p->list)) {
		// Alone at its address.
		arch_remove_kprobe(p);
	} else if (p->list.prev == nullptr) {
		// Left an aggregate that lives on.
	} else {
		// The last member of an aggregate: the aggregate goes too.
		kprobe *ap = list_entry(p->list.next, kprobe, list);
		list_del(&p->list);
		arch_remove_kprobe(ap);
		kfree(ap);
	}
	// Leaves the list head empty, so that a later look at the probe does not follow stale links.
	INIT_LIST_HEAD(&p->list);
}

}  // namespace

// A probe that is not registered gets a null addr, which makes the second loop skip it. One wait
// serves the whole batch. The caller may free the probes after this returns, but must not call it
// where sleeping is forbidden.
extern "C" void __kprobes unregister_kprobes(kprobe **kps, int num)
{
	if (num <= 0)
		return;
	mutex_lock(&kprobe_mutex);
	for (int i = 0; i < num; i++)
		if (__unregister_kprobe_top(kps[i]) < 0)
			kps[i]->addr = nullptr;
	mutex_unlock(&kprobe_mutex);
	synchronize_sched();
	for (int i = 0; i < num; i++)
		if (kps[i]->addr)
			__unregister_kprobe_bottom(kps[i]);
}
EXPORT_SYMBOL(unregister_kprobes);

extern "C" void __kprobes unregister_kprobe(kprobe *p) { unregister_kprobes(&p, 1); }
EXPORT_SYMBOL(unregister_kprobe);

extern "C" int __kprobes register_kprobes(kprobe **kps, int num)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int ret = register_kprobe(kps[i]);
		if (ret < 0) {
			// Undoes the ones before the failure: if the probe at index 2 fails, those at 0 and 1
			// are unregistered and 2 was never in.
			if (i > 0)
				unregister_kprobes(kps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(register_kprobes);

// --- jump probes ------------------------------------------------------------

extern "C" int __kprobes register_jprobes(jprobe **jps, int num)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		jprobe *jp = jps[i];
		unsigned long addr = arch_deref_entry_point(jp->entry);
		int ret;
		if (!kernel_text_address(addr)) {
			ret = -EINVAL;
		} else {
			// Both handlers are overwritten, as a jump probe works through this pair. Having a
			// break_handler also limits an address to one jump probe.
			jp->kp.pre_handler = setjmp_pre_handler;
			jp->kp.break_handler = longjmp_break_handler;
			ret = register_kprobe(&jp->kp);
		}
		if (ret < 0) {
			if (i > 0)
				unregister_jprobes(jps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(register_jprobes);

extern "C" int __kprobes register_jprobe(jprobe *jp) { return register_jprobes(&jp, 1); }
EXPORT_SYMBOL(register_jprobe);

extern "C" void __kprobes unregister_jprobes(jprobe **jps, int num)
{
	if (num <= 0)
		return;
	mutex_lock(&kprobe_mutex);
	for (int i = 0; i < num; i++)
		if (__unregister_kprobe_top(&jps[i]->kp) < 0)
			jps[i]->kp.addr = nullptr;
	mutex_unlock(&kprobe_mutex);
	synchronize_sched();
	for (int i = 0; i < num; i++)
		if (jps[i]->kp.addr)
			__unregister_kprobe_bottom(&jps[i]->kp);
}
EXPORT_SYMBOL(unregister_jprobes);

extern "C" void __kprobes unregister_jprobe(jprobe *jp) { unregister_jprobes(&jp, 1); }
EXPORT_SYMBOL(unregister_jprobe);

// --- return probes ----------------------------------------------------------

extern "C" int __kprobes pre_handler_kretprobe(kprobe *p, regs_frame *regs)
{
	// Valid because an aggregate passes the member itself to its pre_handler, not the aggregate.
	kretprobe *rp = container_of(p, kretprobe, kp);
	unsigned long flags;
	spin_lock_irqsave(&rp->lock, flags);
	// More calls are in flight than maxactive allows. This call runs untracked and is counted;
	// nothing is allocated here, in exception context.
	if (!rp->free_instances.first) {
		rp->nmissed++;
		spin_unlock_irqrestore(&rp->lock, flags);
		return 0;
	}
	kretprobe_inst *ri = container_of(rp->free_instances.first, kretprobe_inst, hlist);
	hlist_del(&ri->hlist);
	INIT_HLIST_NODE(&ri->hlist);
	spin_unlock_irqrestore(&rp->lock, flags);

	ri->rp = rp;
	ri->task = current;
	// A nonzero return from the entry handler declines this call, and the instance goes back
	// without the return being hooked.
	if (rp->entry_handler && rp->entry_handler(ri, regs)) {
		spin_lock_irqsave(&rp->lock, flags);
		hlist_add_head(&ri->hlist, &rp->free_instances);
		spin_unlock_irqrestore(&rp->lock, flags);
		return 0;
	}
	// Done before the instance enters the bucket, so that whoever finds it there under the lock
	// sees it complete.
	arch_prepare_kretprobe(ri, regs);
	unsigned h = hash_ptr6(ri->task);
	spin_lock_irqsave(&kretprobe_table_locks[h].lock, flags);
	hlist_add_head(&ri->hlist, &kretprobe_inst_table[h]);
	spin_unlock_irqrestore(&kretprobe_table_locks[h].lock, flags);
	return 0;
}

extern "C" int __kprobes register_kretprobe(kretprobe *rp)
{
	void *addr = kprobe_addr(&rp->kp);
	if (!addr)
		return -EINVAL;
	for (kretprobe_blackpoint *b = kretprobe_blacklist; b->name; b++)
		if (b->addr == addr)
			return -EINVAL;

	// The four handlers belong to the return probe, so values set by the caller are lost.
	rp->kp.pre_handler = pre_handler_kretprobe;
	rp->kp.post_handler = nullptr;
	rp->kp.fault_handler = nullptr;
	rp->kp.break_handler = nullptr;
	if (rp->maxactive <= 0)
		rp->maxactive = 8;
	// The instances exist before the probe goes live, because the first hit may come before
	// register_kprobe() returns.
	if (!fill_rp_inst(rp))
		return -ENOMEM;
	int ret = register_kprobe(&rp->kp);
	if (ret != 0)
		free_rp_inst(rp);
	return ret;
}
EXPORT_SYMBOL(register_kretprobe);

extern "C" void __kprobes unregister_kretprobes(kretprobe **rps, int num)
{
	if (num <= 0)
		return;
	mutex_lock(&kprobe_mutex);
	for (int i = 0; i < num; i++)
		if (__unregister_kprobe_top(&rps[i]->kp) < 0)
			rps[i]->kp.addr = nullptr;
	mutex_unlock(&kprobe_mutex);
	synchronize_sched();
	for (int i = 0; i < num; i++) {
		if (rps[i]->kp.addr) {
			__unregister_kprobe_bottom(&rps[i]->kp);
			// After the bottom half and the wait: no pre_handler_kretprobe() can still be putting
			// an instance on the free list without a lock being seen.
			cleanup_rp_inst(rps[i]);
		}
	}
}
EXPORT_SYMBOL(unregister_kretprobes);

extern "C" void __kprobes unregister_kretprobe(kretprobe *rp) { unregister_kretprobes(&rp, 1); }
EXPORT_SYMBOL(unregister_kretprobe);

extern "C" int __kprobes register_kretprobes(kretprobe **rps, int num)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int ret = register_kretprobe(rps[i]);
		if (ret < 0) {
			if (i > 0)
				unregister_kretprobes(rps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(register_kretprobes);

// --- enabling and disabling -----------------------------------------------

extern "C" int __kprobes enable_kprobe(kprobe *kp)
{
	int ret = 0;
	mutex_lock(&kprobe_mutex);
	kprobe *p = get_valid_kprobe(kp);
	if (unlikely(p == nullptr) || kprobe_gone(kp)) {
		ret = -EINVAL;
		goto out;
	}
	// Arms only on the change from disabled to enabled; an aggregate with another enabled member
	// has its breakpoint already.
	if (!kprobes_all_disarmed && kprobe_disabled(p))
		arm_kprobe(p);
	p->flags &= ~KPROBE_FLAG_DISABLED;
	if (p != kp)
		kp->flags &= ~KPROBE_FLAG_DISABLED;
out:
	mutex_unlock(&kprobe_mutex);
	return ret;
}
EXPORT_SYMBOL(enable_kprobe);

extern "C" int __kprobes disable_kprobe(kprobe *kp)
{
	int ret = 0;
	mutex_lock(&kprobe_mutex);
	kprobe *p = get_valid_kprobe(kp);
	if (unlikely(p == nullptr)) {
		ret = -EINVAL;
		goto out;
	}
	if (kprobe_disabled(kp))
		goto out;
	kp->flags |= KPROBE_FLAG_DISABLED;
	// The aggregate stays armed while one member is enabled, and its handlers pass over the
	// disabled ones. With two members, disabling the first leaves the breakpoint and disabling the
	// second removes it.
	if (p != kp) {
		bool all = true;
		kprobe *m;
		list_for_each_entry(m, &p->list, list)
			if (!kprobe_disabled(m))
				all = false;
		if (all)
			p->flags |= KPROBE_FLAG_DISABLED;
	}
	if (!kprobes_all_disarmed && kprobe_disabled(p))
		disarm_kprobe(p);
out:
	mutex_unlock(&kprobe_mutex);
	return ret;
}
EXPORT_SYMBOL(disable_kprobe);

// --- modules going away -----------------------------------------------------

namespace {

// Takes a probe out of use without unlinking it. Its owner must still unregister it, and a new
// probe at the same address can revive the aggregate through register_aggr_kprobe().
void kill_kprobe(kprobe *p)
{
	p->flags |= KPROBE_FLAG_GONE;
	if (kprobe_aggrprobe(p)) {
		kprobe *kp;
		list_for_each_entry(kp, &p->list, list)
			kp->flags |= KPROBE_FLAG_GONE;
		p->post_handler = nullptr;
		p->break_handler = nullptr;
	}
	// The breakpoint stays: the code under it is about to be freed.
	arch_remove_kprobe(p);
}

// On the change to live a module's start-up code is about to be freed, so probes there are killed
// and those in the core stay. On going, both areas lose their probes.
int kprobes_module_callback(notifier_block *, unsigned long val, void *data)
{
	auto *mod = (module *)data;
	if (val != MODULE_STATE_GOING && val != MODULE_STATE_LIVE)
		return NOTIFY_DONE;
	bool checkcore = (val == MODULE_STATE_GOING);
	mutex_lock(&kprobe_mutex);
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		for (hlist_node *n = kprobe_table[i].first; n; n = n->next) {
			kprobe *p = hnode_kprobe(n);
			unsigned long a = (unsigned long)p->addr;
			bool in_init = a >= (unsigned long)mod->init_base &&
				       a < (unsigned long)mod->init_base + mod->init_size;
			bool in_core = a >= (unsigned long)mod->core_base &&
				       a < (unsigned long)mod->core_base + mod->core_size;
			if (!kprobe_gone(p) && (in_init || (checkcore && in_core)))
				kill_kprobe(p);
		}
	}
	mutex_unlock(&kprobe_mutex);
	return NOTIFY_DONE;
}

notifier_block kprobe_module_nb = {.notifier_call = kprobes_module_callback, .next = nullptr, .priority = 0};
// The largest int as priority puts probe hits ahead of the other die notifiers.
notifier_block kprobe_exceptions_nb = {.notifier_call = kprobe_exceptions_notify, .next = nullptr,
				       .priority = 0x7fffffff};

}  // namespace

// --- start-up ---------------------------------------------------------------

extern "C" int init_kprobes(void)
{
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		kprobe_table[i].first = nullptr;
		kretprobe_inst_table[i].first = nullptr;
		spin_lock_init(&kretprobe_table_locks[i].lock);
	}
	for (blacklist_entry *kb = kprobe_blacklist; kb->name; kb++) {
		unsigned long addr = kallsyms_lookup_name(kb->name), size = 0, offset = 0;
		if (!addr)
			continue;
		kb->start_addr = addr;
		if (kallsyms_lookup_size_offset(addr, &size, &offset))
			kb->range = size;
	}
	for (kretprobe_blackpoint *b = kretprobe_blacklist; b->name; b++) {
		b->addr = (void *)kallsyms_lookup_name(b->name);
		if (!b->addr)
			printk("kretprobe: lookup failed: %s\n", b->name);
	}
	kprobes_all_disarmed = false;
	int err = arch_init_kprobes();
	if (!err)
		err = register_die_notifier(&kprobe_exceptions_nb);
	if (!err)
		err = register_module_notifier(&kprobe_module_nb);
	// Set at the end, when tables and locks are ready; until then kprobe_flush_task() returns
	// early.
	kprobes_initialized = (err == 0);
	return err;
}
device_initcall(init_kprobes);

// --- global arming and the debugfs files ------------------------------------

namespace {

void arm_all_kprobes(void)
{
	mutex_lock(&kprobe_mutex);
	if (!kprobes_all_disarmed)
		goto out;
	mutex_lock(&text_mutex);
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++)
		for (hlist_node *n = kprobe_table[i].first; n; n = n->next) {
			kprobe *p = hnode_kprobe(n);
			// Probes disabled one by one stay so. arch_arm_kprobe() is called directly because
			// text_mutex is already held, and arm_kprobe() would take it again.
			if (!kprobe_disabled(p))
				arch_arm_kprobe(p);
		}
	mutex_unlock(&text_mutex);
	kprobes_all_disarmed = false;
	printk(KERN_INFO "Kprobes globally enabled\n");
out:
	mutex_unlock(&kprobe_mutex);
}

void disarm_all_kprobes(void)
{
	mutex_lock(&kprobe_mutex);
	if (kprobes_all_disarmed) {
		mutex_unlock(&kprobe_mutex);
		return;
	}
	kprobes_all_disarmed = true;
	printk(KERN_INFO "Kprobes globally disabled\n");
	mutex_lock(&text_mutex);
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++)
		for (hlist_node *n = kprobe_table[i].first; n; n = n->next) {
			kprobe *p = hnode_kprobe(n);
			// The return trampoline's probe stays armed, since calls already hooked still have to
			// return through it.
			if (!arch_trampoline_kprobe(p) && !kprobe_disabled(p))
				arch_disarm_kprobe(p);
		}
	mutex_unlock(&text_mutex);
	mutex_unlock(&kprobe_mutex);
	// No processor may still be in a handler of a disarmed probe.
	synchronize_sched();
}

void report_probe(seq_file *pi, kprobe *p, const char *sym, unsigned long offset, char *modname)
{
	const char *kprobe_type;
	// The kind is read from the pre_handler: r for return probes, j for jump probes, k for the
	// rest.
	if (p->pre_handler == pre_handler_kretprobe)
		kprobe_type = "r";
	else if (p->pre_handler == setjmp_pre_handler)
		kprobe_type = "j";
	else
		kprobe_type = "k";
	// Each member of an aggregate shows its own state.
	const char *state = kprobe_gone(p) ? "[GONE]" : (kprobe_disabled(p) ? "[DISABLED]" : "");
	if (sym)
		seq_printf(pi, "%p  %s  %s+0x%x  %s %s%s\n", (void *)p->addr, kprobe_type, sym, (unsigned)offset,
			   modname ? modname : " ", state, "");
	else
		seq_printf(pi, "%p  %s  %p %s%s\n", (void *)p->addr, kprobe_type, (void *)p->addr, state, "");
}

// The position is a bucket number from 0 to 63, and the iterator is a pointer to it. One step of
// the listing prints a whole bucket, which may be empty.
void *kprobe_seq_start(seq_file *, loff_t *pos) { return (*pos < KPROBE_TABLE_SIZE) ? pos : nullptr; }

void *kprobe_seq_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return (*pos < KPROBE_TABLE_SIZE) ? pos : nullptr;
}

void kprobe_seq_stop(seq_file *, void *) {}

int show_kprobe_addr(seq_file *pi, void *v)
{
	unsigned i = (unsigned)*(loff_t *)v;
	char namebuf[KSYM_NAME_LEN];
	// Held for one bucket at a time, so probes may come and go between buckets during a listing.
	mutex_lock(&kprobe_mutex);
	for (hlist_node *n = kprobe_table[i].first; n; n = n->next) {
		kprobe *p = hnode_kprobe(n);
		unsigned long size = 0, offset = 0;
		char modname[MODULE_NAME_LEN];
		modname[0] = 0;
		const char *sym = nullptr;
		// Zero means that a symbol was found; otherwise sym stays null and the bare address is
		// printed.
		if (!lookup_symbol_attrs((unsigned long)p->addr, &size, &offset, modname, namebuf))
			sym = namebuf;
		if (kprobe_aggrprobe(p)) {
			kprobe *kp;
			list_for_each_entry(kp, &p->list, list)
				report_probe(pi, kp, sym, offset, modname[0] ? modname : nullptr);
		} else {
			report_probe(pi, p, sym, offset, modname[0] ? modname : nullptr);
		}
	}
	mutex_unlock(&kprobe_mutex);
	return 0;
}

const seq_operations kprobes_seq_ops = {
	.start = kprobe_seq_start,
	.stop = kprobe_seq_stop,
	.next = kprobe_seq_next,
	.show = show_kprobe_addr,
};

int kprobes_open(inode *, file *filp) { return seq_open(filp, &kprobes_seq_ops); }

const file_operations debugfs_kprobes_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobes_open,
	.release = seq_release,
};

ssize_t read_enabled_file_bool(file *filp, char *user_buf, size_t count, loff_t *ppos)
{
	char buf[3];
	buf[0] = kprobes_all_disarmed ? '0' : '1';
	buf[1] = '\n';
	buf[2] = 0;
	// Two bytes, the digit and the newline; the terminating zero is not part of the file.
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t write_enabled_file_bool(file *filp, const char *user_buf, size_t count, loff_t *ppos)
{
	// Zeroed, so that an empty write reads as other input and changes nothing.
	char buf[32] = {};
	// At most 31 bytes are copied, and the first one decides: "0\n" disarms, "1\n" arms.
	size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	switch (buf[0]) {
	case 'y': case 'Y': case '1':
		arm_all_kprobes();
		break;
	case 'n': case 'N': case '0':
		disarm_all_kprobes();
		break;
	}
	// The full count is reported even for longer or unknown input, so that the writer does not
	// send the rest again.
	return (ssize_t)count;
}

const file_operations fops_kp = {
	.read = read_enabled_file_bool,
	.write = write_enabled_file_bool,
};

}  // namespace

extern "C" int debugfs_kprobe_init(void)
{
	dentry *dir = debugfs_create_dir("kprobes", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("list", 0444, dir, nullptr, &debugfs_kprobes_operations) ||
	    !debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp)) {
		// Both files or none: if either is missing, the directory goes with what it holds.
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(debugfs_kprobe_init);
