// The services the interpreter needs of the kernel: ports, physical
// memory, configuration space, the SCI, deferred calls, semaphores and
// locks, delays, console output, overrides, and the record of the
// hardware regions firmware declares.
#include "acpi/acpi_types.h"
#include "asm/acpi.h"
#include "asm/e820.h"
#include "asm/io_apic.h"
#include "asm/io.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/ktime.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/nmi.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/semaphore.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

// Gives the interpreter its kernel services and keeps three pieces of state of its own. The SCI
// runs acpi_irq, which calls the installed handler; work put off by acpi_os_execute or
// acpi_os_hotplug_execute travels in an acpi_deferred_call to one of three single-threaded queues,
// which acpi_os_initialize1 must have created first. Regions declared through
// acpi_os_validate_address form a counted list that acpi_check_resource_conflict searches when a
// driver asks for a range. The global lock adds an owner and a depth to a plain mutex so that its
// holder can nest.
#define PREFIX "ACPI: "

__BEGIN_C
int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);

workqueue *kacpid_wq;
workqueue *kacpi_notify_wq;
workqueue *kacpi_hotplug_wq;

// Zero while no handler is installed; acpi_os_remove_interrupt_handler relies on that to do
// nothing.
u32 acpi_irq_irq;
acpi_osd_handler acpi_irq_handler;
void *acpi_irq_context;
u32 acpi_irq_handled;
u32 acpi_irq_not_handled;

int acpi_enforce_resources = ENFORCING_LAX;
// Filled by the acpi_os_name= option; a first byte of zero means that _OS is not overridden.
char acpi_os_name[ACPI_MAX_OVERRIDE_LEN];
__END_C

static LIST_HEAD(resource_list_head);
// Guards resource_list_head and the counts of the records on it.
static DEFINE_SPINLOCK(acpi_res_lock);
DEFINE_MUTEX(acpi_interpreter_lock);
DEFINE_MUTEX(acpi_global_lock);

struct acpi_region_record {
	u64 start;
	// Inclusive: a region at 0x400 of length 8 ends at 0x407.
	u64 end;
	u8 type;
	char name[5];
	list_head list;
	// How many identical declarations are outstanding; the record is freed when this falls to
	// zero.
	int count;
};

struct affinity_work {
	work_item work;
};

// Runs on the queue's own thread, so "current" is the worker being bound. The three queues share
// the static mask, which is harmless as each sets the same bit. The work item frees itself here,
// since nobody else keeps a pointer to it.
static void bind_to_cpu0(work_item *w)
{
	static cpumask cpu0;
	cpumask_set_cpu(0, &cpu0);
	(void)set_cpus_allowed_ptr(current, &cpu0);
	kfree(container_of(w, affinity_work, work));
}

static workqueue *make_queue(const char *name)
{
	workqueue *wq = create_singlethread_workqueue(name);
	BUG_ON(!wq);
	// Queued before the new queue is handed out, so the single thread binds itself ahead of any
	// real work. If this allocation fails the queue still works, only unbound.
	auto *w = (affinity_work *)kzalloc(sizeof(affinity_work), GFP_KERNEL);
	if (w) {
		INIT_WORK(&w->work, bind_to_cpu0);
		queue_work(wq, &w->work);
	}
	return wq;
}

extern "C" {
acpi_status acpi_os_initialize(void) { return AE_OK; }

acpi_status acpi_os_initialize1(void)
{
	kacpid_wq = make_queue("kacpid");
	kacpi_notify_wq = make_queue("kacpi_notify");
	kacpi_hotplug_wq = make_queue("kacpi_hotplug");
	return AE_OK;
}

acpi_status acpi_os_terminate(void)
{
	// The interrupt goes first, so the SCI handler cannot defer new work while the queues are
	// being destroyed.
	if (acpi_irq_handler)
		acpi_os_remove_interrupt_handler(acpi_irq_irq, acpi_irq_handler);
	// A call deferred later fails instead of reaching a freed queue.
	workqueue **queues[] = {&kacpid_wq, &kacpi_notify_wq, &kacpi_hotplug_wq};
	for (workqueue **q : queues) {
		if (*q)
			destroy_workqueue(*q);
		*q = nullptr;
	}
	return AE_OK;
}

acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
	u32 dummy;
	if (!value)
		value = &dummy;
	*value = 0;
	// Widths are rounded up to the next port size: 8 or less reads a byte, 9 to 16 a word, 17 to
	// 32 a long. Anything wider is a caller's bug.
	if (width <= 8)
		*value = inb((u16)port);
	else if (width <= 16)
		*value = inw((u16)port);
	else if (width <= 32)
		*value = inl((u16)port);
	else
		BUG();
	return AE_OK;
}

acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
	if (width <= 8)
		outb((u8)value, (u16)port);
	else if (width <= 16)
		outw((u16)value, (u16)port);
	else if (width <= 32)
		outl(value, (u16)port);
	else
		BUG();
	return AE_OK;
}

acpi_status acpi_os_read_memory(u64 phys, u32 *value, u32 width)
{
	u32 dummy;
	if (!value)
		value = &dummy;
	// Maps just the bytes to be accessed, for this one access; a width of 32 maps 4 bytes. Unlike
	// the port accessors, only exactly 8, 16 or 32 is accepted.
	void *va = ioremap_nocache(phys, width / 8);
	if (!va)
		return AE_NO_MEMORY;
	switch (width) {
	case 8: *value = readb(va); break;
	case 16: *value = readw(va); break;
	case 32: *value = readl(va); break;
	default: BUG();
	}
	iounmap(va);
	return AE_OK;
}

acpi_status acpi_os_write_memory(u64 phys, u32 value, u32 width)
{
	void *va = ioremap_nocache(phys, width / 8);
	if (!va)
		return AE_NO_MEMORY;
	switch (width) {
	case 8: writeb((u8)value, va); break;
	case 16: writew((u16)value, va); break;
	case 32: writel(value, va); break;
	default: BUG();
	}
	iounmap(va);
	return AE_OK;
}

// Turns a width in bits into bytes; 0 marks an unsupported width, which both configuration
// accessors turn into AE_ERROR before touching the bus.
static int pci_size(u32 width)
{
	switch (width) {
	case 8: return 1;
	case 16: return 2;
	case 32: return 4;
	default: return 0;
	}
}

acpi_status acpi_os_read_pci_configuration(acpi_pci_id *id, u32 reg, u32 *value, u32 width)
{
	if (!value)
		return AE_BAD_PARAMETER;
	int size = pci_size(width);
	if (!size)
		return AE_ERROR;
	*value = 0;
	// Packs the slot above three function bits: device 3, function 1 gives 3 * 8 + 1 = 25.
	unsigned int devfn = (unsigned int)((id->device << 3) | (id->function & 7));
	return raw_pci_read(id->segment, id->bus, devfn, (int)reg, size, value) ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_write_pci_configuration(acpi_pci_id *id, u32 reg, u64 value, u32 width)
{
	int size = pci_size(width);
	if (!size)
		return AE_ERROR;
	unsigned int devfn = (unsigned int)((id->device << 3) | (id->function & 7));
	// Only the low 32 bits of the 64-bit value can be written, as the largest access is 4 bytes.
	return raw_pci_write(id->segment, id->bus, devfn, (int)reg, size, (u32)value) ? AE_ERROR : AE_OK;
}

static int acpi_irq(int, void *)
{
	// The line is shared, so an interrupt that the handler does not claim is reported as IRQ_NONE
	// and counted apart, leaving it to the other devices on the line.
	u32 handled = acpi_irq_handler ? acpi_irq_handler(acpi_irq_context) : 0;
	if (handled) {
		acpi_irq_handled++;
		return IRQ_HANDLED;
	}
	acpi_irq_not_handled++;
	return IRQ_NONE;
}

acpi_status acpi_os_install_interrupt_handler(u32, acpi_osd_handler handler, void *context)
{
	acpi_irq_stats_init();
	// The interrupt number passed in is ignored; the FADT's SCI is what gets installed.
	u32 gsi = acpi_gbl_FADT.sci_interrupt;
	unsigned int irq;
	// With no IRQ for the GSI the failure is logged but AE_OK is returned. No handler is recorded,
	// so acpi_os_terminate has nothing to remove.
	if (acpi_gsi_to_irq(gsi, &irq) < 0) {
		printk(KERN_ERR PREFIX "SCI (ACPI GSI %d) not registered\n", gsi);
		return AE_OK;
	}
	// Stored before request_irq because the interrupt may fire as soon as the line is claimed, and
	// acpi_irq would then find no handler.
	acpi_irq_handler = handler;
	acpi_irq_context = context;
	// The address of acpi_irq doubles as the cookie that identifies this user of the shared line;
	// free_irq must be given the same one.
	if (request_irq(irq, acpi_irq, IRQF_SHARED_LINE, "acpi", (void *)acpi_irq)) {
		printk(KERN_ERR PREFIX "SCI (IRQ%d) allocation failed\n", irq);
		acpi_irq_handler = nullptr;
		return AE_NOT_ACQUIRED;
	}
	acpi_irq_irq = irq;
	return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 irq, acpi_osd_handler)
{
	if (irq) {
		// Freed before the handler pointer is cleared, so a late interrupt does not find it
		// already gone.
		free_irq(irq, (void *)acpi_irq);
		acpi_irq_handler = nullptr;
		acpi_irq_irq = 0;
	}
	return AE_OK;
}
}

struct acpi_deferred_call {
	void (*function)(void *);
	void *context;
	work_item work;
	// Set for hotplug calls, which must let the other two queues drain before they run.
	int wait;
};

static void deferred_worker(work_item *w)
{
	auto *dc = container_of(w, acpi_deferred_call, work);
	// This wait is only sound because hotplug calls have a queue of their own: a worker of kacpid
	// or kacpi_notify that flushed its own queue would wait for itself.
	if (dc->wait)
		acpi_os_wait_events_complete(nullptr);
	dc->function(dc->context);
	// The worker owns the record once it is queued; the context still belongs to whoever deferred
	// the call.
	kfree(dc);
}

static acpi_status __acpi_os_execute(u32 type, void (*function)(void *), void *context, int hp)
{
	// GFP_ATOMIC because calls may be deferred from interrupt context, where sleeping is not
	// allowed.
	auto *dc = (acpi_deferred_call *)kmalloc(sizeof(acpi_deferred_call), GFP_ATOMIC);
	if (!dc)
		return AE_NO_MEMORY;
	dc->function = function;
	dc->context = context;
	dc->wait = hp ? 1 : 0;
	INIT_WORK(&dc->work, deferred_worker);
	// Hotplug wins over the type; otherwise type 1 goes to the notify queue and every other type
	// to kacpid.
	workqueue *q = hp ? kacpi_hotplug_wq : type == 1 ? kacpi_notify_wq : kacpid_wq;
	// A null queue means that set-up has not run or acpi_os_terminate has. The record was never
	// queued in that case, so it is freed here.
	if (!q || !queue_work(q, &dc->work)) {
		printk(KERN_ERR PREFIX "Call to queue_work() failed.\n");
		kfree(dc);
		return AE_ERROR;
	}
	return AE_OK;
}

extern "C" {
acpi_status acpi_os_execute(u32 type, void (*function)(void *), void *context)
{
	return __acpi_os_execute(type, function, context, 0);
}

acpi_status acpi_os_hotplug_execute(void (*function)(void *), void *context)
{
	return __acpi_os_execute(0, function, context, 1);
}

void acpi_os_wait_events_complete(void *)
{
	// kacpid is drained first, so notify work queued by its calls is caught by the second flush.
	// The hotplug queue is left out, as its own worker calls this.
	if (kacpid_wq)
		flush_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		flush_workqueue(kacpi_notify_wq);
}

acpi_status acpi_os_create_semaphore(u32, u32 initial_units, void **handle)
{
	auto *sem = (semaphore *)kzalloc(sizeof(semaphore), GFP_KERNEL);
	if (!sem)
		return AE_NO_MEMORY;
	sema_init(sem, (int)initial_units);
	*handle = sem;
	return AE_OK;
}

acpi_status acpi_os_delete_semaphore(void *handle)
{
	auto *sem = (semaphore *)handle;
	if (!sem)
		return AE_BAD_PARAMETER;
	// Freeing a semaphore that still has waiters would leave them on freed memory, so that stops
	// the kernel.
	BUG_ON(!list_empty(&sem->wait_list));
	kfree(sem);
	return AE_OK;
}

acpi_status acpi_os_wait_semaphore(void *handle, u32 units, u16 timeout)
{
	auto *sem = (semaphore *)handle;
	if (!sem || units < 1)
		return AE_BAD_PARAMETER;
	// Semaphores are taken and signalled one unit at a time; larger requests are refused, not
	// split.
	if (units > 1)
		return AE_SUPPORT;
	// 0xFFFF means wait without limit; any other value is in milliseconds, so the longest timed
	// wait is 65534 ms.
	long jiffies_timeout = timeout == 0xFFFF ? MAX_SCHEDULE_TIMEOUT : (long)msecs_to_jiffies(timeout);
	return down_timeout(sem, jiffies_timeout) ? AE_TIME : AE_OK;
}

acpi_status acpi_os_signal_semaphore(void *handle, u32 units)
{
	auto *sem = (semaphore *)handle;
	if (!sem || units < 1)
		return AE_BAD_PARAMETER;
	if (units > 1)
		return AE_SUPPORT;
	up(sem);
	return AE_OK;
}

acpi_status acpi_os_create_lock(spinlock_t *lock)
{
	spin_lock_init(lock);
	return AE_OK;
}

void acpi_os_delete_lock(spinlock_t *) {}

// The saved interrupt state goes back to the caller, who must pass the same value to
// acpi_os_release_lock.
unsigned long acpi_os_acquire_lock(spinlock_t *lock) __acquires(lock)
{
	unsigned long flags;
	spin_lock_irqsave(lock, flags);
	return flags;
}

void acpi_os_release_lock(spinlock_t *lock, unsigned long flags) __releases(lock) { spin_unlock_irqrestore(lock, flags); }

acpi_status acpi_os_create_cache(const char *name, u16 size, u16, kmem_cache **cache)
{
	*cache = kmem_cache_create(name, size, 0, 0, nullptr);
	return *cache ? AE_OK : AE_ERROR;
}

acpi_status acpi_os_purge_cache(kmem_cache *cache)
{
	(void)kmem_cache_shrink(cache);
	return AE_OK;
}

acpi_status acpi_os_delete_cache(kmem_cache *cache)
{
	kmem_cache_destroy(cache);
	return AE_OK;
}

acpi_status acpi_os_release_object(kmem_cache *cache, void *object)
{
	kmem_cache_free(cache, object);
	return AE_OK;
}

void acpi_os_sleep(u64 ms) { schedule_timeout_interruptible((long)msecs_to_jiffies((unsigned int)ms)); }

void acpi_os_stall(u32 us)
{
	while (us) {
		// Busy-waits in slices of at most 1000 us, so that no single udelay is long and the NMI
		// watchdog is fed in between: 2500 us becomes 1000, 1000 and 500.
		u32 slice = us > 1000 ? 1000 : us;
		udelay(slice);
		touch_nmi_watchdog();
		us -= slice;
	}
}

// AML's Timer: monotonic time in 100 ns units, which firmware subtracts
// to time its own waits.
u64 acpi_os_get_timer(void) { return (u64)ktime_get_ns() / 100; }

static char print_buffer[512];

void acpi_os_vprintf(const char *fmt, va_list args)
{
	// Output beyond 511 characters is cut. The finished text is then printed through "%s", so a
	// percent sign in it is not taken for a format.
	vsnprintf(print_buffer, sizeof(print_buffer), fmt, args);
	printk(KERN_CONT "%s", print_buffer);
}

void acpi_os_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	acpi_os_vprintf(fmt, args);
	va_end(args);
}

acpi_status acpi_os_signal(u32 function, void *)
{
	if (function == 0)
		printk(KERN_ERR PREFIX "Fatal opcode executed\n");
	return AE_OK;
}

acpi_status acpi_os_table_override(acpi_table_header *existing, acpi_table_header **new_table)
{
	if (!existing || !new_table)
		return AE_BAD_PARAMETER;
	*new_table = nullptr;
	// Success with a null table tells the interpreter to keep the firmware's own.
	return AE_OK;
}

acpi_status acpi_os_predefined_override(const acpi_predefined_names *init, char **new_val)
{
	if (!init || !new_val)
		return AE_BAD_PARAMETER;
	*new_val = nullptr;
	// Names are four bytes compared without a terminator. The caller gets a pointer to the static
	// buffer itself, which must not be freed.
	if (!memcmp(init->name, "_OS_", 4) && acpi_os_name[0]) {
		printk(KERN_INFO PREFIX "Overriding _OS definition to '%s'\n", acpi_os_name);
		*new_val = acpi_os_name;
	}
	return AE_OK;
}

acpi_status acpi_os_validate_address(u8 space, u64 address, u64 length, const char *name)
{
	// Only system memory and system I/O, the two lowest space numbers, are tracked; other spaces
	// cannot clash with a kernel resource.
	if (acpi_enforce_resources == ENFORCING_OFF || space > ACPI_ADR_SPACE_SYSTEM_IO)
		return AE_OK;
	// Allocated before the lock is taken, and given back if a match turns up. When memory is short
	// the region simply goes unrecorded and AE_OK is still returned, so firmware's declaration
	// does not fail.
	auto *rec = (acpi_region_record *)kzalloc(sizeof(acpi_region_record), GFP_ATOMIC);
	if (!rec)
		return AE_OK;
	rec->start = address;
	rec->end = address + length - 1;
	rec->type = space;
	strncpy(rec->name, name, 4);
	rec->name[4] = 0;
	spin_lock(&acpi_res_lock);
	acpi_region_record *cur;
	list_for_each_entry(cur, &resource_list_head, list) {
		// Only an exact match in type, start and end shares a record; regions that merely overlap
		// get one each. The name of the first declaration is kept.
		if (cur->type == rec->type && cur->start == rec->start && cur->end == rec->end) {
			cur->count++;
			spin_unlock(&acpi_res_lock);
			kfree(rec);
			return AE_OK;
		}
	}
	rec->count = 1;
	list_add(&rec->list, &resource_list_head);
	spin_unlock(&acpi_res_lock);
	return AE_OK;
}

acpi_status acpi_os_invalidate_address(u8 space, u64 address, u64 length)
{
	// The enforcement setting is not consulted here, so existing records can be dropped under any
	// setting. A region with no record is passed over quietly.
	if (space > ACPI_ADR_SPACE_SYSTEM_IO)
		return AE_OK;
	spin_lock(&acpi_res_lock);
	acpi_region_record *cur;
	list_for_each_entry(cur, &resource_list_head, list) {
		if (cur->type == space && cur->start == address && cur->end == address + length - 1) {
			if (--cur->count == 0) {
				list_del(&cur->list);
				kfree(cur);
			}
			// Leaving the loop at once matters: cur may just have been freed, and another step
			// would read its link.
			break;
		}
	}
	spin_unlock(&acpi_res_lock);
	return AE_OK;
}

int acpi_check_resource_conflict(const resource *res)
{
	if (acpi_enforce_resources == ENFORCING_OFF || !(res->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
		return 0;
	// A resource flagged as both I/O and memory is checked as I/O.
	u8 space = (res->flags & IORESOURCE_IO) ? ACPI_ADR_SPACE_SYSTEM_IO : ACPI_ADR_SPACE_SYSTEM_MEMORY;
	acpi_region_record hit = {};
	bool clash = false;
	spin_lock(&acpi_res_lock);
	acpi_region_record *cur;
	list_for_each_entry(cur, &resource_list_head, list) {
		if (cur->type != space)
			continue;
		// Both ranges are inclusive, so sharing one address is a clash. Against a region
		// 0x400-0x407, a request starting at 0x407 conflicts and one starting at 0x408 does not.
		if (!(res->end < cur->start || cur->end < res->start)) {
			// Copied under the lock so that the messages can be printed after it is dropped, when
			// the record may already be freed. Only the first clash is reported.
			hit = *cur;
			clash = true;
			break;
		}
	}
	spin_unlock(&acpi_res_lock);
	if (!clash)
		return 0;
	printk("%sACPI: %s resource %s [0x%llx-0x%llx] conflicts with ACPI region %s [0x%llx-0x%llx]\n",
	       acpi_enforce_resources == ENFORCING_LAX ? KERN_WARNING : KERN_ERR,
	       space == ACPI_ADR_SPACE_SYSTEM_IO ? "I/O" : "Memory", res->name, (unsigned long long)res->start,
	       (unsigned long long)res->end, hit.name, (unsigned long long)hit.start, (unsigned long long)hit.end);
	if (acpi_enforce_resources == ENFORCING_LAX)
		printk(KERN_NOTICE PREFIX "This conflict may cause random problems and system instability\n");
	printk(KERN_INFO PREFIX "If an ACPI driver is available for this device, you should use it instead of the native driver\n");
	// Lax enforcement warns and lets the driver go on; only strict refuses the range.
	return acpi_enforce_resources == ENFORCING_STRICT ? -EBUSY : 0;
}

// Takes a start and a count of ports and builds the inclusive range: 0x2f8 with 8 ports becomes
// 0x2f8-0x2ff.
int acpi_check_region(resource_size_t start, resource_size_t n, const char *name)
{
	resource res = {};
	res.start = start;
	res.end = start + n - 1;
	res.name = name;
	res.flags = IORESOURCE_IO;
	return acpi_check_resource_conflict(&res);
}

int acpi_check_mem_region(resource_size_t start, resource_size_t n, const char *name)
{
	resource res = {};
	res.start = start;
	res.end = start + n - 1;
	res.name = name;
	res.flags = IORESOURCE_MEM;
	return acpi_check_resource_conflict(&res);
}

void *acpi_os_get_thread_id(void) { return current; }

// RAM the kernel manages is never firmware's to poke at.
bool acpi_os_memory_is_kernel(u64 phys, u64 len)
{
	return len && e820_any_mapped(phys, phys + len, E820_RAM);
}

// The firmware global lock, kept in software: the OS side of it serialises
// every field that asks for the lock. Its holder may take it again: a
// locked field in the embedded controller's space reaches the controller,
// whose transaction takes the lock for itself. A timed request (in ms;
// 0xFFFF waits for ever) gives up with AE_TIME, so a transaction holding
// the controller cannot wait for good on a method that wants it.
static task_struct *global_lock_owner;	/* written by the holder only */
// 1 after the first acquisition, one more for each nested one; the mutex is dropped only when it
// returns to zero.
static unsigned int global_lock_depth;	/* the holder's */

acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle) __no_lock_analysis
{
	// Can be read without the mutex: only the running task ever stores itself here, so a match
	// proves that it is the holder, and a stale value can only name someone else.
	if (READ_ONCE(global_lock_owner) == current) {
		global_lock_depth++;
		*handle = 1;
		return AE_OK;
	}
	if (timeout == 0xFFFF) {
		mutex_lock(&acpi_global_lock);
	} else {
		unsigned long end = jiffies + msecs_to_jiffies(timeout);
		// The lock is tried before the deadline is looked at, so a timeout of 0 still takes a free
		// lock. The jiffies comparison copes with the counter wrapping.
		while (!mutex_trylock(&acpi_global_lock)) {
			if (time_after_eq(jiffies, end))
				return AE_TIME;
			msleep(1);
		}
	}
	WRITE_ONCE(global_lock_owner, current);
	global_lock_depth = 1;
	*handle = 1;
	return AE_OK;
}

acpi_status acpi_release_global_lock(u32) __no_lock_analysis
{
	if (READ_ONCE(global_lock_owner) != current)
		return AE_NOT_ACQUIRED;
	if (--global_lock_depth)
		return AE_OK;
	// Cleared while the mutex is still held; done after the unlock, it could wipe out the next
	// holder's name.
	WRITE_ONCE(global_lock_owner, nullptr);
	mutex_unlock(&acpi_global_lock);
	return AE_OK;
}

// No owner or depth is kept for this mutex, unlike the global lock, so a thread must leave the
// interpreter before it enters again.
void acpi_ex_enter_interpreter(void) { mutex_lock(&acpi_interpreter_lock); }
void acpi_ex_exit_interpreter(void) { mutex_unlock(&acpi_interpreter_lock); }
}

static void reserve_block(const char *name, acpi_generic_address g, u32 length)
{
	// A zero address or length means that the machine lacks this block. Failed claims are ignored,
	// so a range somebody already holds does not stop the rest.
	if (!g.address || !length)
		return;
	if (g.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		(void)request_region((resource_size_t)g.address, length, name);
	else if (g.space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		(void)request_mem_region((resource_size_t)g.address, length, name);
}

// The FADT's register blocks belong to ACPI; claim them so no driver does.
static int __init acpi_reserve_resources(void)
{
	const acpi_table_fadt &f = acpi_gbl_FADT;
	reserve_block("ACPI PM1a_EVT_BLK", fadt_block(f.xpm1a_event_block, f.pm1a_event_block), f.pm1_event_length);
	reserve_block("ACPI PM1b_EVT_BLK", fadt_block(f.xpm1b_event_block, f.pm1b_event_block), f.pm1_event_length);
	reserve_block("ACPI PM1a_CNT_BLK", fadt_block(f.xpm1a_control_block, f.pm1a_control_block), f.pm1_control_length);
	reserve_block("ACPI PM1b_CNT_BLK", fadt_block(f.xpm1b_control_block, f.pm1b_control_block), f.pm1_control_length);
	if (f.pm_timer_length == 4)
		reserve_block("ACPI PM_TMR", fadt_block(f.xpm_timer_block, f.pm_timer_block), 4);
	reserve_block("ACPI PM2_CNT_BLK", fadt_block(f.xpm2_control_block, f.pm2_control_block), f.pm2_control_length);
	// A GPE block is half status and half enable registers, so an odd length cannot be valid and
	// the block is not claimed.
	if (!(f.gpe0_block_length & 1))
		reserve_block("ACPI GPE0_BLK", fadt_block(f.xgpe0_block, f.gpe0_block), f.gpe0_block_length);
	if (!(f.gpe1_block_length & 1))
		reserve_block("ACPI GPE1_BLK", fadt_block(f.xgpe1_block, f.gpe1_block), f.gpe1_block_length);
	return 0;
}
device_initcall(acpi_reserve_resources);
