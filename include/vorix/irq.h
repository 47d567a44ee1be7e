/*
 * Connects interrupt controllers, the per-line flow logic and the handlers that drivers install. A
 * line is set up with an irq_chip and a flow handler; drivers then add irq_action records through
 * the request calls. When the line fires, its flow handler gets the descriptor, handle_IRQ_event()
 * takes the actions, and their result is the kind of value note_interrupt() accepts for
 * spurious-interrupt accounting. Lines are named by number throughout, and a handler is told apart
 * from others on the same line by its cookie.
 */
#pragma once
// The generic interrupt layer: controller operations, line status bits,
// the flow handlers and the per-line set-up calls (kernel/irq/).
#include "vorix/compiler.h"
#include "vorix/types.h"

struct irq_desc;
struct msi_desc;
struct task_struct;

// Trigger type in the low four status bits.
#define IRQ_TYPE_NONE 0x00000000
#define IRQ_TYPE_EDGE_RISING 0x00000001
#define IRQ_TYPE_EDGE_FALLING 0x00000002
// The two edge bits combine to 3, so a test for one edge has to use a mask, not equality.
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH 0x00000004
#define IRQ_TYPE_LEVEL_LOW 0x00000008
#define IRQ_TYPE_SENSE_MASK 0x0000000f
// Lies just above IRQ_TYPE_SENSE_MASK, so masking a type with 0x0f removes it.
#define IRQ_TYPE_PROBE 0x00000010

// Status bits start at bit 8, clear of the trigger type, so one word can hold both. Each of them
// is a single bit.
#define IRQ_INPROGRESS 0x00000100
#define IRQ_DISABLED 0x00000200
#define IRQ_PENDING 0x00000400
#define IRQ_REPLAY 0x00000800
#define IRQ_AUTODETECT 0x00001000
#define IRQ_WAITING 0x00002000
#define IRQ_LEVEL 0x00004000
#define IRQ_MASKED 0x00008000
#define IRQ_PER_CPU_LINE 0x00010000
#define IRQ_NOPROBE 0x00020000
#define IRQ_NOREQUEST 0x00040000
#define IRQ_NOAUTOEN 0x00080000
#define IRQ_WAKE_ARMED 0x00100000
#define IRQ_AFFINITY_PENDING 0x00200000
#define IRQ_NO_REBALANCE 0x00400000
#define IRQ_SPURIOUS_OFF 0x00800000
#define IRQ_MOVE_IN_PROCESS 0x01000000
#define IRQ_AFFINITY_BY_USER 0x02000000
#define IRQ_SUSPENDED_LINE 0x04000000
#define IRQ_ONE_SHOT_LINE 0x08000000
#define IRQ_NESTED_LINE 0x10000000

// Handler results.
#define IRQ_NONE 0
#define IRQ_HANDLED 1
// IRQ_HANDLED and IRQ_WAKE_THREAD are separate bits, so results from several handlers on one line
// can be ORed together without losing either.
#define IRQ_WAKE_THREAD 2

// Request flags of an action.
#define IRQF_TRIGGER_MASK 0x0000000f
#define IRQF_DISABLED 0x00000020
#define IRQF_ENTROPY 0x00000040
#define IRQF_SHARED_LINE 0x00000080
#define IRQF_FIXED_AFFINITY 0x00000800
#define IRQF_POLL_LINE 0x00001000
#define IRQF_ONE_SHOT 0x00002000
#define IRQF_KEEP_AWAKE 0x00004000
#define IRQF_RESUME_ALWAYS 0x00008000

// Bits of an action's thread_state.
#define IRQTF_RUNTHREAD 0
#define IRQTF_DIED 1
#define IRQTF_WARNED 2
#define IRQTF_AFFINITY 3

typedef int (*irq_handler_t)(int irq, void *cookie);
// Unlike an irq_handler_t, a flow handler belongs to the line rather than to a device. It receives
// the descriptor and returns nothing.
typedef void (*irq_flow_handler_t)(unsigned int irq, irq_desc *desc);

struct cpumask;

// Controller operations; a null slot is an operation the controller lacks.
struct irq_chip {
	const char *name;
	unsigned int (*startup)(unsigned int irq);
	void (*shutdown)(unsigned int irq);
	void (*enable)(unsigned int irq);
	void (*disable)(unsigned int irq);
	void (*ack)(unsigned int irq);
	void (*mask)(unsigned int irq);
	// Does the work of mask and ack in one operation, for controllers that can combine them.
	void (*mask_ack)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*eoi)(unsigned int irq);
	void (*end)(unsigned int irq);
	int (*set_affinity)(unsigned int irq, const cpumask *dest);
	int (*retrigger)(unsigned int irq);
	int (*set_type)(unsigned int irq, unsigned int flow_type);
	int (*set_wake)(unsigned int irq, unsigned int on);
	// Brackets changes to a controller that sits behind a slow bus: operations between the two
	// calls may only be recorded, and bus_sync_unlock writes them out. The two slots therefore
	// belong together.
	void (*bus_lock)(unsigned int irq);
	void (*bus_sync_unlock)(unsigned int irq);
	const char *fallback_name;
};

// One installed handler of a line, in installation order.
struct irq_action {
	irq_handler_t handler;
	unsigned long flags;
	const char *name;
	// Passed back to the handler and also used to pick the action to remove, so it has to be
	// unique among the handlers sharing a line.
	void *cookie;
	irq_action *next;
	int line;
	void *dir;
	// The second stage, which runs in the task held in thread; the first stage asks for it by
	// returning IRQ_WAKE_THREAD.
	irq_handler_t thread_function;
	task_struct *thread;
	unsigned long thread_state;
	unsigned long oneshot_bit;
};

__BEGIN_C
extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;
extern int noirqdebug;

// Descriptor set-up (kernel/irq/chip.cc).
[[nodiscard]] int set_irq_chip(unsigned int irq, irq_chip *chip);
[[nodiscard]] int set_irq_type(unsigned int irq, unsigned int type);
[[nodiscard]] int set_irq_data(unsigned int irq, void *data);
// Separate from set_irq_data(): this pointer is for the controller code, the other for the flow
// handler's owner.
[[nodiscard]] int set_irq_chip_data(unsigned int irq, void *data);
[[nodiscard]] int set_irq_msi(unsigned int irq, msi_desc *entry);
void set_irq_nested_thread(unsigned int irq, int nest);
void __set_irq_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
// Returns nothing, while set_irq_chip() alone gives a status that must be looked at.
void set_irq_chip_and_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle);
void set_irq_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
void dynamic_irq_init(unsigned int irq);
// For a line whose chip data is already in place and has to survive the reset; the plain form does
// not keep it.
void dynamic_irq_init_keep_chip_data(unsigned int irq);
void dynamic_irq_cleanup(unsigned int irq);
void dynamic_irq_cleanup_keep_chip_data(unsigned int irq);
void set_irq_probe(unsigned int irq);
void set_irq_noprobe(unsigned int irq);
void irq_chip_set_defaults(irq_chip *chip);
void compat_irq_chip_set_default_handler(irq_desc *desc);

// Flow handlers, called with interrupts disabled.
void handle_level_irq(unsigned int irq, irq_desc *desc);
void handle_edge_irq(unsigned int irq, irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, irq_desc *desc);
void handle_simple_irq(unsigned int irq, irq_desc *desc);
void handle_percpu_irq(unsigned int irq, irq_desc *desc);
void handle_bad_irq(unsigned int irq, irq_desc *desc);
// Takes no descriptor, so it does not match irq_flow_handler_t and cannot be installed as one;
// code that has already identified the nested line calls it directly.
void handle_nested_irq(unsigned int irq);
int handle_IRQ_event(unsigned int irq, irq_action *action);

// Spurious-interrupt accounting (kernel/irq/spurious.cc).
void note_interrupt(unsigned int irq, irq_desc *desc, int action_ret);

// Boot set-up.
int early_irq_init(void);
int arch_probe_nr_irqs(void);
int arch_init_chip_data(irq_desc *desc, int node);
int arch_early_irq_init(void);
void ack_bad_irq(unsigned int irq);

// Handler installation (kernel/irq/manage.cc).
[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler,
				       irq_handler_t thread_fn, unsigned long flags, const char *name,
				       void *cookie);
// The caller supplies the irq_action here. It becomes part of the line's list, so it must stay
// allocated until remove_irq() has taken it out.
[[nodiscard]] int setup_irq(unsigned int irq, irq_action *act);
void free_irq(unsigned int irq, void *cookie);
// The same tied to a device (kernel/irq/devres.cc).
struct device;
[[nodiscard]] int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
					    irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
					    void *cookie);
// Needs the same device, line and cookie as the request, since the record is kept with the device.
void devm_free_irq(struct device *dev, unsigned int irq, void *cookie);
void remove_irq(unsigned int irq, irq_action *act);
int can_request_irq(unsigned int irq, unsigned long irqflags);
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
[[nodiscard]] int set_irq_wake(unsigned int irq, unsigned int on);
void exit_irq_thread(void);
int irq_default_primary_handler(int irq, void *cookie);
// Interrupt autoprobing: every unused line is watched between the two calls;
// off gives the one line that fired, 0 for none, minus the first of several.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
__END_C

[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *cookie)
{
	// The null is the thread function: such an action has no second stage, so its handler must
	// finish the work itself and not return IRQ_WAKE_THREAD.
	return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}
static inline void set_irq_handler(unsigned int irq, irq_flow_handler_t handle)
{
	// The 0 marks the line as not chained, which leaves it to ordinary handlers; no name is
	// recorded.
	__set_irq_handler(irq, handle, 0, nullptr);
}
static inline void set_irq_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	// The 1 marks the line as chained: the flow handler itself passes the interrupt on to the
	// lines of another controller, so drivers do not request this one.
	__set_irq_handler(irq, handle, 1, nullptr);
}
