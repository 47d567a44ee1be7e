#pragma once
// Cross-processor function calls: one processor through a request record
// queued on that processor, or a set of processors through one shared
// request per sender on a global list.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct cpumask;

// Bit 0 of flags: locked, in use until the target has run it.
#define CSD_FLAG_LOCK 0x01

struct call_request {
	list_head list;
	void (*func)(void *info);
	void *info;
	u16 flags;
	u16 tag;	/* the user's; remote softirqs put the vector here */
};

__BEGIN_C
// Calls func(info) on every online processor (this one with interrupts
// disabled); with wait, returns only when all calls have finished.
int on_each_cpu(void (*func)(void *info), void *info, int wait);

// Runs func(info) on one processor (interrupts disabled there); 0, or
// -ENXIO when the processor is not online.
[[nodiscard]] int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
// The same with the caller's record (func and info filled in).
void __smp_call_function_single(int cpu, call_request *data, int wait);
// Runs func(info) on the other online processors of the mask.
void smp_call_function_many(const struct cpumask *mask, void (*func)(void *info), void *info,
			    bool wait);
// Every online processor but the caller; 0.
int smp_call_function(void (*func)(void *info), void *info, int wait);
// The architecture's interrupt handlers for the two call vectors.
void generic_smp_call_function_single_interrupt(void);
void generic_smp_call_function_interrupt(void);
// The lock of the multi-processor call list (start-up takes it around
// marking a processor online); the _irq forms also turn interrupts off.
void ipi_call_lock(void);
void ipi_call_unlock(void);
void ipi_call_lock_irq(void);
void ipi_call_unlock_irq(void);
// Sets up the per-processor call queues (an early initcall).
int init_call_single_data(void);
// The processors start-up brings up at most ("maxcpus=").
extern unsigned int setup_max_cpus;
// Stops every other processor (the panic path).
void smp_send_stop(void);
// What a processor told to stop runs: it leaves the online set and halts.
[[noreturn]] void stop_this_cpu(void *unused);
__END_C
