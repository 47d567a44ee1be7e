// The embedded controller: byte transactions over its command/status and
// data ports, driven by its GPE or by polling, burst mode, the
// EmbeddedControl address space for firmware methods, and the query
// events that select _Qxx methods.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_ec.h"
#include "acpi/acpi_gpe.h"
#include "asm/irqflags.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "vorix/bitops.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define PREFIX "ACPI: EC: "

#define ACPI_EC_FLAG_OBF 0x01
#define ACPI_EC_FLAG_IBF 0x02
#define ACPI_EC_FLAG_BURST 0x10
#define ACPI_EC_FLAG_SCI 0x20

#define ACPI_EC_COMMAND_READ 0x80
#define ACPI_EC_COMMAND_WRITE 0x81
#define ACPI_EC_BURST_ENABLE 0x82
#define ACPI_EC_BURST_DISABLE 0x83
#define ACPI_EC_COMMAND_QUERY 0x84

// With two tries, ec_poll gives up on a silent controller after about one second.
#define ACPI_EC_DELAY 500		/* ms: the window of one command start */
#define ACPI_EC_UDELAY_GLK 1000		/* ms: global-lock timeout */
#define ACPI_EC_CDELAY 550		/* us: busy-wait step */
#define ACPI_EC_MSI_UDELAY 550
// The ninth false interrupt within one transaction marks the GPE as storming.
#define ACPI_EC_STORM_THRESHOLD 8
#define ACPI_EC_COMMAND_TRIES 2

#define ACPI_ADR_SPACE_EC 3
#define ACPI_READ 0
#define ACPI_WRITE 1
// Queues of acpi_os_execute.
#define OSL_GENERAL_CALL 0
#define OSL_NOTIFY_CALL 1

// boot_ec is a controller set up before the driver binds, until acpi_ec_add takes it over.
// first_ec is the one the exported functions use. Both can point to the same object.
__BEGIN_C
ec_controller *boot_ec, *first_ec;
// Set by the ec_dmi_table callbacks. The first forces polling, a stall before each command and
// burst mode for each region access; the second has the ECDT checked against the DSDT; the third
// ends the probe before the DSDT lookup.
int EC_FLAGS_MSI, EC_FLAGS_VALIDATE_ECDT, EC_FLAGS_SKIP_DSDT_SCAN;
__END_C

static u8 acpi_ec_read_status(ec_controller *ec)
{
	u32 v = 0;
	(void)acpi_os_read_port(ec->command_addr, &v, 8);
	return (u8)v;
}

static u8 acpi_ec_read_data(ec_controller *ec)
{
	u32 v = 0;
	(void)acpi_os_read_port(ec->data_addr, &v, 8);
	return (u8)v;
}

// Commands go to the same port that the status is read from.
static void acpi_ec_write_cmd(ec_controller *ec, u8 command) { (void)acpi_os_write_port(ec->command_addr, command, 8); }
static void acpi_ec_write_data(ec_controller *ec, u8 data) { (void)acpi_os_write_port(ec->data_addr, data, 8); }

static bool ec_transaction_done(ec_controller *ec)
{
	unsigned long flags;
	bool done = true;
	spin_lock_irqsave(&ec->curr_lock, flags);
	// No transaction at all counts as done, so the GPE handler can go on to look for events when
	// nothing is in flight.
	if (ec->curr && !ec->curr->done)
		done = false;
	spin_unlock_irqrestore(&ec->curr_lock, flags);
	return done;
}

static void start_transaction(ec_controller *ec) __requires(&ec->curr_lock)
{
	// Progress is reset here, not by the caller, so that ec_poll can use the same routine to
	// restart a transaction from its first byte.
	ec->curr->irq_count = ec->curr->wi = ec->curr->ri = 0;
	ec->curr->done = false;
	acpi_ec_write_cmd(ec, ec->curr->command);
}

// Moves the current transaction on by at most one step. Reading address 0x10 takes two useful
// calls: with IBF clear the first writes 0x10, and with OBF set the second stores the reply and
// marks the end. Both the GPE handler and ec_poll call this, and curr_lock keeps them from
// handling the same byte twice.
static void advance_transaction(ec_controller *ec, u8 status)
{
	unsigned long flags;
	spin_lock_irqsave(&ec->curr_lock, flags);
	ec_transaction_request *t = ec->curr;
	if (t) {
		bool false_irq = false;
		if (t->wlen > t->wi) {
			if (!(status & ACPI_EC_FLAG_IBF))
				acpi_ec_write_data(ec, t->wdata[t->wi++]);
			else
				false_irq = true;
		} else if (t->rlen > t->ri) {
			if (status & ACPI_EC_FLAG_OBF) {
				t->rdata[t->ri++] = acpi_ec_read_data(ec);
				if (t->rlen == t->ri)
					t->done = true;
			} else {
				// The controller has no byte ready yet, so the step is left for a later call.
				false_irq = true;
			}
		} else if (!(status & ACPI_EC_FLAG_IBF)) {
			// Nothing is left to read or write, so the command ends when IBF clears, which shows
			// that the controller has taken the last byte.
			t->done = true;
		}
		// Only interrupts count towards a storm; polling sees these often.
		if (false_irq && in_interrupt())
			++t->irq_count;
	}
	spin_unlock_irqrestore(&ec->curr_lock, flags);
}

// With interrupts off ec_poll can't sleep, so it has to busy-wait.
static bool ec_must_poll(void) { return EC_FLAGS_MSI || irqs_disabled(); }

static int ec_poll(ec_controller *ec)
{
	int repeat = ACPI_EC_COMMAND_TRIES;
	while (repeat--) {
		// Each start of the command gets its own window. Within it the loop waits briefly, tests
		// for the end and then takes a step itself, so the transaction advances even if no
		// interrupt arrives.
		unsigned long delay = jiffies + msecs_to_jiffies(ACPI_EC_DELAY);
		do {
			if (ec_must_poll()) {
				acpi_os_stall(ACPI_EC_CDELAY);
				if (ec_transaction_done(ec))
					return 0;
			} else {
				// Returns early when the GPE handler wakes the queue; otherwise the step below
				// runs after about a millisecond.
				if (wait_event_timeout(ec->wait, ec_transaction_done(ec), msecs_to_jiffies(1)))
					return 0;
			}
			advance_transaction(ec, acpi_ec_read_status(ec));
		} while (time_before(jiffies, delay));
		// With IBF still set the controller has not taken the last byte, and a new command can't
		// be written over it, so no retry is made.
		if (acpi_ec_read_status(ec) & ACPI_EC_FLAG_IBF)
			break;
		unsigned long flags;
		spin_lock_irqsave(&ec->curr_lock, flags);
		start_transaction(ec);
		spin_unlock_irqrestore(&ec->curr_lock, flags);
	}
	return -ETIME;
}

// The caller must hold ec->lock, since ec->curr has room for a single transaction.
static int acpi_ec_transaction_unlocked(ec_controller *ec, ec_transaction_request *t)
{
	if (EC_FLAGS_MSI)
		acpi_os_stall(ACPI_EC_MSI_UDELAY);
	unsigned long flags;
	spin_lock_irqsave(&ec->curr_lock, flags);
	ec->curr = t;
	start_transaction(ec);
	// The query is now on its way, so an event raised from here on may ask for another.
	if (t->command == ACPI_EC_COMMAND_QUERY)
		clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	spin_unlock_irqrestore(&ec->curr_lock, flags);
	int ret = ec_poll(ec);
	spin_lock_irqsave(&ec->curr_lock, flags);
	// The request usually lives on the caller's stack. Clearing the pointer under curr_lock keeps
	// a late interrupt from writing to it after the return, on a timeout as well.
	ec->curr = nullptr;
	spin_unlock_irqrestore(&ec->curr_lock, flags);
	return ret;
}

static int ec_check_ibf0(ec_controller *ec) { return !(acpi_ec_read_status(ec) & ACPI_EC_FLAG_IBF); }

static int ec_wait_ibf0(ec_controller *ec)
{
	unsigned long delay = jiffies + msecs_to_jiffies(ACPI_EC_DELAY);
	// Sleeps in 1 ms steps: the controller owes us only its input buffer.
	while (time_before(jiffies, delay)) {
		// Tested before sleeping, so an idle controller costs no wait.
		if (ec_check_ibf0(ec))
			return 0;
		if (wait_event_timeout(ec->wait, ec_check_ibf0(ec), msecs_to_jiffies(1)))
			return 0;
	}
	return -ETIME;
}

static int acpi_ec_sync_query(ec_controller *ec);

// One transaction with the controller's lock, and the global lock when
// the controller asks for it, held.
static int ec_transaction_held(ec_controller *ec, ec_transaction_request *t) __requires(&ec->lock)
{
	if (ec_wait_ibf0(ec)) {
		printk(KERN_ERR PREFIX "input buffer is not empty, aborting transaction\n");
		return -ETIME;
	}
	// Once a storm has been seen, the GPE is off during each transaction and ec_poll does the
	// stepping. It is enabled again afterwards so that events still arrive.
	if (test_bit(EC_FLAGS_GPE_STORM, &ec->flags))
		(void)acpi_disable_gpe(nullptr, (u32)ec->gpe);
	int status = acpi_ec_transaction_unlocked(ec, t);
	// An event raised during the transaction is answered within it.
	if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) && !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
		(void)acpi_ec_sync_query(ec);
	if (test_bit(EC_FLAGS_GPE_STORM, &ec->flags)) {
		acpi_os_sleep(1);
		(void)acpi_enable_gpe(nullptr, (u32)ec->gpe);
	} else if (t->irq_count > ACPI_EC_STORM_THRESHOLD) {
		printk(KERN_INFO PREFIX "GPE storm detected, transactions will use polling mode\n");
		// Takes effect from the next transaction. Nothing clears the flag again, so the controller
		// keeps polling for the rest of its life.
		set_bit(EC_FLAGS_GPE_STORM, &ec->flags);
	}
	return status;
}

extern "C" int acpi_ec_transaction(ec_controller *ec, ec_transaction_request *t)
{
	// A nonzero length needs its buffer; zero lengths go with null pointers, as in
	// acpi_ec_burst_disable.
	if (!ec || !t || (t->wlen && !t->wdata) || (t->rlen && !t->rdata))
		return -EINVAL;
	// Cleared up front, so after a failure the bytes that did not arrive read as zero.
	if (t->rdata)
		memset(t->rdata, 0, t->rlen);
	// ec->lock is taken before the ACPI global lock and released after it. If the global lock
	// can't be had in time, no command is sent.
	mutex_lock(&ec->lock);
	int status;
	u32 glk = 0;
	if (!ec->global_lock) {
		status = ec_transaction_held(ec, t);
	} else if (ACPI_FAILURE(acpi_acquire_global_lock(ACPI_EC_UDELAY_GLK, &glk))) {
		status = -ENODEV;
	} else {
		status = ec_transaction_held(ec, t);
		(void)acpi_release_global_lock(glk);
	}
	mutex_unlock(&ec->lock);
	return status;
}

static int acpi_ec_burst_enable(ec_controller *ec)
{
	u8 d;
	// The last three values are the bytes to write, the bytes to read and the done flag. Burst
	// enable answers with one byte, which has to be read for the transaction to end but is then
	// dropped.
	ec_transaction_request t = {nullptr, &d, 0, ACPI_EC_BURST_ENABLE, 0, 0, 0, 1, false};
	return acpi_ec_transaction(ec, &t);
}

static int acpi_ec_burst_disable(ec_controller *ec)
{
	ec_transaction_request t = {nullptr, nullptr, 0, ACPI_EC_BURST_DISABLE, 0, 0, 0, 0, false};
	// The controller may have left burst mode by itself, so the command is sent only while the
	// status still shows it.
	return (acpi_ec_read_status(ec) & ACPI_EC_FLAG_BURST) ? acpi_ec_transaction(ec, &t) : 0;
}

static int acpi_ec_read(ec_controller *ec, u8 address, u8 *data)
{
	u8 d;
	ec_transaction_request t = {&address, &d, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, false};
	int r = acpi_ec_transaction(ec, &t);
	*data = d;
	return r;
}

static int acpi_ec_write(ec_controller *ec, u8 address, u8 data)
{
	// The controller expects the address first and then the data, as two separate bytes after the
	// command.
	u8 wdata[2] = {address, data};
	ec_transaction_request t = {wdata, nullptr, 0, ACPI_EC_COMMAND_WRITE, 0, 0, 2, 0, false};
	return acpi_ec_transaction(ec, &t);
}

// ---- the routines other drivers use, on the first controller ----

extern "C" int ec_burst_enable(void) { return first_ec ? acpi_ec_burst_enable(first_ec) : -ENODEV; }
EXPORT_SYMBOL(ec_burst_enable);
extern "C" int ec_burst_disable(void) { return first_ec ? acpi_ec_burst_disable(first_ec) : -ENODEV; }
EXPORT_SYMBOL(ec_burst_disable);

extern "C" int ec_read(u8 addr, u8 *val)
{
	if (!first_ec)
		return -ENODEV;
	u8 temp = 0;
	int err = acpi_ec_read(first_ec, addr, &temp);
	// The caller's byte is left untouched on failure.
	if (!err)
		*val = temp;
	return err;
}
EXPORT_SYMBOL(ec_read);

extern "C" int ec_write(u8 addr, u8 val) { return first_ec ? acpi_ec_write(first_ec, addr, val) : -ENODEV; }
EXPORT_SYMBOL(ec_write);

extern "C" int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len, int)
{
	if (!first_ec)
		return -ENODEV;
	ec_transaction_request t = {wdata, rdata, 0, command, 0, 0, (u8)wdata_len, (u8)rdata_len, false};
	// The unnamed last parameter is ignored: whether to poll is decided in ec_poll.
	return acpi_ec_transaction(first_ec, &t);
}
EXPORT_SYMBOL(ec_transaction);

// ---- query events ----

static int acpi_ec_query_unlocked(ec_controller *ec, u8 *data)
{
	u8 d;
	ec_transaction_request t = {nullptr, &d, 0, ACPI_EC_COMMAND_QUERY, 0, 0, 0, 1, false};
	if (!ec || !data)
		return -EINVAL;
	int r = acpi_ec_transaction_unlocked(ec, &t);
	if (r)
		return r;
	// Zero is "no event outstanding", not an event.
	if (!d)
		return -ENODATA;
	*data = d;
	return 0;
}

extern "C" int acpi_ec_add_query_handler(ec_controller *ec, u8 query_bit, acpi_handle handle, acpi_ec_query_func func,
					 void *data)
{
	auto *handler = (ec_query_entry *)kzalloc(sizeof(ec_query_entry), GFP_KERNEL);
	if (!handler)
		return -ENOMEM;
	handler->query_bit = query_bit;
	handler->handle = handle;
	handler->func = func;
	handler->data = data;
	mutex_lock(&ec->lock);
	// New entries go to the front and acpi_ec_sync_query stops at the first match, so the handler
	// added last for a value is the one that runs.
	list_add(&handler->node, &ec->list);
	mutex_unlock(&ec->lock);
	return 0;
}

extern "C" void acpi_ec_remove_query_handler(ec_controller *ec, u8 query_bit)
{
	mutex_lock(&ec->lock);
	ec_query_entry *handler, *tmp;
	list_for_each_entry_safe(handler, tmp, &ec->list, node) {
		// Every entry with this value goes, including one made for a _Qxx method found in the
		// namespace.
		if (query_bit == handler->query_bit) {
			list_del(&handler->node);
			kfree(handler);
		}
	}
	mutex_unlock(&ec->lock);
}

static void acpi_ec_run(void *cxt)
{
	auto *handler = (ec_query_entry *)cxt;
	if (!handler)
		return;
	// A function takes precedence over a method handle. The entry is the copy made by
	// acpi_ec_sync_query, so it is freed here while the listed one stays.
	if (handler->func)
		handler->func(handler->data);
	else if (handler->handle)
		(void)acpi_evaluate_object(handler->handle, nullptr, nullptr, nullptr);
	kfree(handler);
}

static int acpi_ec_sync_query(ec_controller *ec) __requires(&ec->lock)
{
	u8 value = 0;
	// The unlocked variant is needed because the caller already holds ec->lock, which
	// acpi_ec_transaction would take again.
	int status = acpi_ec_query_unlocked(ec, &value);
	if (status)
		return status;
	ec_query_entry *handler;
	list_for_each_entry(handler, &ec->list, node) {
		if (value != handler->query_bit)
			continue;
		// The copy runs later, after the list may have changed.
		auto *copy = (ec_query_entry *)kmalloc(sizeof(ec_query_entry), GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
		memcpy(copy, handler, sizeof(*copy));
		// Queued rather than called, because ec->lock is held here and a _Qxx method may well
		// access the controller, which needs that same lock.
		if (ACPI_FAILURE(acpi_os_execute(OSL_GENERAL_CALL, acpi_ec_run, copy)))
			kfree(copy);
		return 0;
	}
	// A value without a handler is dropped and is not an error.
	return 0;
}

static void acpi_ec_gpe_query(void *ec_cxt)
{
	auto *ec = (ec_controller *)ec_cxt;
	if (!ec)
		return;
	// Taking this mutex may sleep, which is why the GPE handler queues this function instead of
	// querying directly.
	mutex_lock(&ec->lock);
	(void)acpi_ec_sync_query(ec);
	mutex_unlock(&ec->lock);
}

extern "C" u32 acpi_ec_gpe_handler(void *data)
{
	auto *ec = (ec_controller *)data;
	// One interrupt moves the transaction on by at most one byte; the waiter is woken only when
	// the whole transaction is done.
	advance_transaction(ec, acpi_ec_read_status(ec));
	if (ec_transaction_done(ec) && (acpi_ec_read_status(ec) & ACPI_EC_FLAG_IBF) == 0) {
		// Serves both waits on this queue: ec_poll waits for the transaction to end, and
		// ec_wait_ibf0 for the input buffer to empty.
		wake_up(&ec->wait);
		// test_and_set_bit lets only one query be pending, however many interrupts arrive with the
		// event bit set. The bit is cleared when the query command is sent.
		if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) &&
		    !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
			(void)acpi_os_execute(OSL_NOTIFY_CALL, acpi_ec_gpe_query, ec);
	}
	return ACPI_INTERRUPT_HANDLED;
}

// ---- the EmbeddedControl address space ----

extern "C" acpi_status acpi_ec_space_handler(u32 function, u64 address, u32 bits, u64 *value64, void *handler_context,
					     void *)
{
	auto *ec = (ec_controller *)handler_context;
	if (address > 0xFF || !value64 || !handler_context)
		return AE_BAD_PARAMETER;
	if (function != ACPI_READ && function != ACPI_WRITE)
		return AE_BAD_PARAMETER;
	// Accesses wider than one byte ask for burst mode. It is only a help: if enabling it fails,
	// the bytes are still transferred one by one.
	bool burst = EC_FLAGS_MSI || bits > 8;
	if (burst)
		(void)acpi_ec_burst_enable(ec);
	u32 bytes = bits / 8;
	// Bytes fill the value from its lowest address up. A 16-bit read at 0x10 puts the byte from
	// 0x10 first and the one from 0x11 next, which is little-endian order.
	u8 *value = (u8 *)value64;
	int result = 0;
	// One transaction per byte; the first that fails ends the access and
	// is what firmware hears, not a later byte that went through.
	for (u32 i = 0; i < bytes && !result; i++, address++, value++)
		result = function == ACPI_READ ? acpi_ec_read(ec, (u8)address, value)
					       : acpi_ec_write(ec, (u8)address, *value);
	if (burst)
		(void)acpi_ec_burst_disable(ec);
	switch (result) {
	case -EINVAL:
		return AE_BAD_PARAMETER;
	case -ENODEV:
		return AE_NOT_FOUND;
	case -ETIME:
		return AE_TIME;
	default:
		return AE_OK;
	}
}

// ---- controllers ----

extern "C" ec_controller *make_acpi_ec(void)
{
	// Zeroed memory leaves curr null, so an interrupt that comes before the first transaction
	// finds nothing to advance.
	auto *ec = (ec_controller *)kzalloc(sizeof(ec_controller), GFP_KERNEL);
	if (!ec)
		return nullptr;
	// No query before the controller is fully set up.
	ec->flags = 1ul << EC_FLAGS_QUERY_PENDING;
	mutex_init(&ec->lock);
	init_waitqueue_head(&ec->wait);
	INIT_LIST_HEAD(&ec->list);
	spin_lock_init(&ec->curr_lock);
	return ec;
}

static acpi_status acpi_ec_register_query_methods(acpi_handle handle, u32, void *context, void **)
{
	auto *ec = (ec_controller *)context;
	char node_name[8];
	// Eight bytes are enough for the four-character name and its terminator.
	acpi_buffer buffer = {sizeof(node_name), node_name};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer)))
		return AE_OK;
	unsigned int value = 0;
	// The digits after _Q are hexadecimal, so _Q1F registers value 31. The entry has a handle and
	// no function, which makes acpi_ec_run evaluate the method. Names that don't parse are skipped
	// and the walk goes on.
	if (node_name[0] == '_' && node_name[1] == 'Q' && sscanf(node_name + 2, "%x", &value) == 1)
		(void)acpi_ec_add_query_handler(ec, (u8)value, handle, nullptr, nullptr);
	return AE_OK;
}

// The data port is the first I/O descriptor of _CRS, the command/status
// port the second.
static acpi_status ec_parse_io_ports(ec_controller *ec, const u8 *p, u32 len)
{
	u32 found = 0;
	for (u32 pos = 0; pos < len;) {
		u8 tag = p[pos];
		u32 body, base = 0;
		bool io = false;
		// Bit 7 marks a large descriptor, whose length is in the next two bytes, low byte first.
		// None of these is taken as a port; the parser only steps over them.
		if (tag & 0x80) {
			if (pos + 3 > len)
				break;
			body = (u32)p[pos + 1] | (u32)p[pos + 2] << 8;
			pos += 3;
		} else {
			// A small descriptor packs its type and length into the tag: 0x47 gives type 8 with a
			// 7-byte body. If the body begins 01 62 00, the first byte is skipped and the base is
			// 0x62.
			body = tag & 7;
			u8 type = (tag >> 3) & 0xF;
			pos += 1;
			// The end tag; whatever follows is not part of the list.
			if (type == 0xF)
				break;
			if (type == 0x8 && body >= 3 && pos + 3 <= len) {
				io = true;
				base = (u32)p[pos + 1] | (u32)p[pos + 2] << 8;
			} else if (type == 0x9 && body >= 2 && pos + 2 <= len) {
				io = true;
				base = (u32)p[pos] | (u32)p[pos + 1] << 8;
			}
		}
		// A descriptor that runs past the buffer ends the parse before its base is stored.
		if (pos + body > len)
			break;
		pos += body;
		if (!io)
			continue;
		if (found == 0)
			ec->data_addr = base;
		else if (found == 1)
			ec->command_addr = base;
		else
			break;
		found++;
	}
	return AE_OK;
}

extern "C" acpi_status ec_parse_device(acpi_handle handle, u32, void *context, void **)
{
	auto *ec = (ec_controller *)context;
	// For a controller filled in from the ECDT, this drops the old ports so that none is left
	// mixed with what _CRS gives.
	ec->command_addr = ec->data_addr = 0;
	acpi_buffer crs = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(handle, "_CRS", nullptr, &crs);
	if (ACPI_FAILURE(status))
		return status;
	auto *o = (acpi_object *)crs.pointer;
	if (o && o->type == ACPI_TYPE_BUFFER)
		(void)ec_parse_io_ports(ec, o->buffer.pointer, o->buffer.length);
	kfree(crs.pointer);
	unsigned long long tmp = 0;
	status = acpi_evaluate_integer(handle, "_GPE", nullptr, &tmp);
	if (ACPI_FAILURE(status))
		return status;
	ec->gpe = (unsigned long)tmp;
	tmp = 0;
	// _GLK is optional; without it the controller is used without the global lock.
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_GLK", nullptr, &tmp)))
		tmp = 0;
	ec->global_lock = (unsigned long)tmp;
	// Set only after _CRS and _GPE have both been evaluated, so a handle that is still null tells
	// acpi_ec_ecdt_probe that no device was found.
	ec->handle = handle;
	// Ends a namespace walk at the first usable device. acpi_ec_add calls this directly and treats
	// any other value as failure.
	return AE_CTRL_TERMINATE;
}

// The region handler goes in before the device's _REG hears of it.
static acpi_status install_space_handler(ec_controller *ec)
{
	acpi_status status = aml_install_space_handler(ACPI_ADR_SPACE_EC, acpi_ec_space_handler, ec);
	if (ACPI_FAILURE(status))
		return status;
	acpi_object args[2] = {};
	args[0].integer.type = args[1].integer.type = ACPI_TYPE_INTEGER;
	// _REG gets the address space number and 1, which says that a handler is now connected.
	args[0].integer.value = ACPI_ADR_SPACE_EC;
	args[1].integer.value = 1;
	acpi_object_list list = {2, args};
	acpi_handle reg;
	if (ec->handle && ACPI_SUCCESS(acpi_get_handle(ec->handle, "_REG", &reg))) {
		status = acpi_evaluate_object(reg, nullptr, &list, nullptr);
		// However _REG fails, the handler stays: firmware only missed
		// hearing that the space is usable.
		if (status == AE_AML_NO_RETURN_VALUE)
			status = AE_OK;
		else if (ACPI_FAILURE(status))
			status = AE_NOT_FOUND;
	}
	// After a _REG failure this is AE_NOT_FOUND, by which ec_install_handlers knows to keep the
	// handler and carry on.
	return status;
}

extern "C" int ec_install_handlers(ec_controller *ec)
{
	// Makes a second call harmless: acpi_ec_add calls this for a boot controller whose handlers
	// may already be in place.
	if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		return 0;
	acpi_status status = acpi_install_gpe_handler(nullptr, (u32)ec->gpe, ACPI_GPE_EDGE_TRIGGERED,
						      acpi_ec_gpe_handler, ec);
	if (ACPI_FAILURE(status))
		return -ENODEV;
	(void)acpi_set_gpe_type(nullptr, (u32)ec->gpe, ACPI_GPE_TYPE_RUNTIME);
	(void)acpi_enable_gpe(nullptr, (u32)ec->gpe);
	status = install_space_handler(ec);
	if (ACPI_FAILURE(status)) {
		if (status == AE_NOT_FOUND) {
			printk(KERN_ERR "Fail in evaluating the _REG object of EC device. Broken bios is suspected.\n");
		} else {
			// Undoes both installations, since the caller may free the controller after a failure.
			aml_remove_space_handler(ACPI_ADR_SPACE_EC);
			(void)acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler);
			return -ENODEV;
		}
	}
	set_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
	return 0;
}

static void ec_remove_handlers(ec_controller *ec)
{
	if (!test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		return;
	// Both handlers were given the controller as their context, so this has to come before it is
	// freed.
	aml_remove_space_handler(ACPI_ADR_SPACE_EC);
	if (ACPI_FAILURE(acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler)))
		printk(KERN_ERR PREFIX "failed to remove gpe handler\n");
	clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
}

// ---- /proc/acpi/embedded_controller ----

static proc_dir_entry *acpi_ec_dir;

static int acpi_ec_read_info(seq_file *seq, void *)
{
	auto *ec = (ec_controller *)seq->private_;
	if (!ec)
		return 0;
	seq_printf(seq, "gpe:\t\t\t0x%02x\n", (u32)ec->gpe);
	seq_printf(seq, "ports:\t\t\t0x%02x, 0x%02x\n", (unsigned)ec->command_addr, (unsigned)ec->data_addr);
	seq_printf(seq, "use global lock:\t%s\n", ec->global_lock ? "yes" : "no");
	return 0;
}

// The data is the controller that acpi_ec_add_fs took from driver_data; single_open hands it to
// acpi_ec_read_info as private_.
static int acpi_ec_info_open_fs(inode *inode, file *file) { return single_open(file, acpi_ec_read_info, PDE(inode)->data); }

static const file_operations acpi_ec_info_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = acpi_ec_info_open_fs,
	.release = single_release,
};

static int acpi_ec_add_fs(acpi_device_record *device)
{
	if (!acpi_ec_dir)
		return -ENODEV;
	proc_dir_entry *dir = proc_mkdir(device->pnp.bus_id, acpi_ec_dir);
	if (!dir)
		return -ENODEV;
	// Recorded before the info file is created, so acpi_ec_remove_fs can find the directory even
	// if that step fails.
	device->dir = dir;
	if (!proc_create_data("info", 0444, dir, &acpi_ec_info_ops, device->driver_data))
		return -ENODEV;
	return 0;
}

static void acpi_ec_remove_fs(acpi_device_record *device)
{
	if (device->dir) {
		remove_proc_entry("info", (proc_dir_entry *)device->dir);
		remove_proc_entry(device->pnp.bus_id, acpi_ec_dir);
		device->dir = nullptr;
	}
}

// ---- the driver ----

static int acpi_ec_add(acpi_device_record *device)
{
	if (!device)
		return -EINVAL;
	strcpy(device->pnp.device_name, "Embedded Controller");
	strcpy(device->pnp.device_class, "embedded_controller");
	ec_controller *ec;
	// The controller found before the namespace was up is this one.
	if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == ACPI_ROOT_OBJECT)) {
		ec = boot_ec;
		// Ownership passes to the device. Clearing the pointer keeps a second device from claiming
		// the same controller.
		boot_ec = nullptr;
	} else {
		ec = make_acpi_ec();
		if (!ec)
			return -ENOMEM;
	}
	// A boot controller is parsed again as well: the ECDT path in the probe sets neither its
	// global-lock setting nor its query methods.
	if (ec_parse_device(device->handle, 0, ec, nullptr) != AE_CTRL_TERMINATE) {
		// A boot controller may already have handlers installed that point to this memory.
		ec_remove_handlers(ec);
		// A boot controller taken over was already the one in use.
		if (first_ec == ec)
			first_ec = nullptr;
		kfree(ec);
		return -EINVAL;
	}
	ec->handle = device->handle;
	(void)acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, acpi_ec_register_query_methods, ec, nullptr);
	if (!first_ec)
		first_ec = ec;
	// Must precede the proc entry, which copies this pointer for its reader.
	device->driver_data = ec;
	(void)acpi_ec_add_fs(device);
	printk(KERN_INFO PREFIX "GPE = 0x%lx, I/O: command/status = 0x%lx, data = 0x%lx\n", ec->gpe, ec->command_addr,
	       ec->data_addr);
	// The pending bit has been set since make_acpi_ec, so until it is cleared below neither the
	// GPE handler nor a transaction sends a query. By then the _Qxx handlers are listed.
	int ret = ec_install_handlers(ec);
	// Events may be queried from now on.
	clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	return ret;
}

static int acpi_ec_remove(acpi_device_record *device, int)
{
	if (!device)
		return -EINVAL;
	auto *ec = (ec_controller *)device->driver_data;
	if (!ec)
		return 0;
	// The handlers go first, so that no interrupt or firmware access reaches the controller while
	// it is taken apart.
	ec_remove_handlers(ec);
	mutex_lock(&ec->lock);
	ec_query_entry *handler, *tmp;
	list_for_each_entry_safe(handler, tmp, &ec->list, node) {
		list_del(&handler->node);
		kfree(handler);
	}
	mutex_unlock(&ec->lock);
	// The info file holds a pointer to the controller, so it is removed before the memory is
	// freed.
	acpi_ec_remove_fs(device);
	device->driver_data = nullptr;
	if (ec == first_ec)
		first_ec = nullptr;
	kfree(ec);
	return 0;
}

static int acpi_ec_suspend(acpi_device_record *device, int)
{
	auto *ec = (ec_controller *)device->driver_data;
	(void)acpi_disable_gpe(nullptr, (u32)ec->gpe);
	return 0;
}

static int acpi_ec_resume(acpi_device_record *device)
{
	auto *ec = (ec_controller *)device->driver_data;
	(void)acpi_enable_gpe(nullptr, (u32)ec->gpe);
	return 0;
}

static const acpi_device_id ec_device_ids[] = {{"PNP0C09"}, {""}};

static acpi_driver_record acpi_ec_driver = {
	.name = "ec",
	.class_ = "embedded_controller",
	.ids = ec_device_ids,
	.flags = 0,
	.ops = {.add = acpi_ec_add, .remove = acpi_ec_remove, .suspend = acpi_ec_suspend, .resume = acpi_ec_resume},
};

// ---- the boot controller ----

static int ec_validate_ecdt(const dmi_system_id *)
{
	EC_FLAGS_VALIDATE_ECDT = 1;
	return 0;
}

static int ec_flag_msi(const dmi_system_id *)
{
	printk(KERN_DEBUG PREFIX "Detected MSI hardware, enabling workarounds.\n");
	EC_FLAGS_MSI = 1;
	EC_FLAGS_VALIDATE_ECDT = 1;
	return 0;
}

static int ec_skip_dsdt_scan(const dmi_system_id *)
{
	EC_FLAGS_SKIP_DSDT_SCAN = 1;
	return 0;
}

// Each callback returns 0, which lets the table search continue, so one machine can collect flags
// from several entries. Matching is case-sensitive, hence the different spellings of one vendor.
// The empty entry ends the table.
static const dmi_system_id ec_dmi_table[] = {
	{ec_skip_dsdt_scan, "Compal JFL92", {DMI_MATCH(DMI_BIOS_VENDOR, "COMPAL"), DMI_MATCH(DMI_BOARD_NAME, "JFL92")},
	 nullptr},
	{ec_flag_msi, "MSI hardware", {DMI_MATCH(DMI_BIOS_VENDOR, "Micro-Star")}, nullptr},
	{ec_flag_msi, "MSI hardware", {DMI_MATCH(DMI_SYS_VENDOR, "Micro-Star")}, nullptr},
	{ec_flag_msi, "MSI hardware", {DMI_MATCH(DMI_CHASSIS_VENDOR, "MICRO-Star")}, nullptr},
	{ec_flag_msi, "MSI hardware", {DMI_MATCH(DMI_CHASSIS_VENDOR, "MICRO-STAR")}, nullptr},
	{ec_validate_ecdt, "ASUS hardware", {DMI_MATCH(DMI_BIOS_VENDOR, "ASUS")}, nullptr},
	{},
};

static u64 le64_at(const u8 *p)
{
	// Built byte by byte from the highest down, because the table fields need not be aligned: the
	// one at offset 52 is not a multiple of eight.
	u64 v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

extern "C" int acpi_ec_ecdt_probe(void)
{
	boot_ec = make_acpi_ec();
	if (!boot_ec)
		return -ENOMEM;
	(void)dmi_check_system(ec_dmi_table);
	ec_controller *saved_ec = nullptr;
	acpi_table_header *ecdt = nullptr;
	acpi_status status = acpi_get_table("ECDT", 1, &ecdt);
	// The path starts at offset 65, so 66 bytes is the least that leaves room for its terminator.
	if (ACPI_SUCCESS(status) && ecdt && ecdt->length >= 66) {
		printk(KERN_INFO PREFIX "EC description table is found, configuring boot EC\n");
		const u8 *p = (const u8 *)ecdt;
		boot_ec->command_addr = (unsigned long)le64_at(p + 40);
		boot_ec->data_addr = (unsigned long)le64_at(p + 52);
		boot_ec->gpe = p[64];
		// The root handle stays if the path can't be resolved. acpi_ec_add accepts it as a match
		// for whichever controller device it is given first.
		boot_ec->handle = ACPI_ROOT_OBJECT;
		// The path must end inside the table.
		char path[64];
		u32 n = 0;
		while (65 + n < ecdt->length && n < sizeof(path) - 1 && p[65 + n]) {
			path[n] = (char)p[65 + n];
			n++;
		}
		path[n] = 0;
		acpi_handle h;
		// An empty path, or one that reached the end of the table without a terminator, is not
		// looked up.
		if (n && 65 + n < ecdt->length && ACPI_SUCCESS(acpi_get_handle(nullptr, path, &h)))
			boot_ec->handle = h;
		// Unless the machine is flagged for validation, the ECDT is taken as it stands and the
		// DSDT lookup is skipped.
		if (!EC_FLAGS_VALIDATE_ECDT)
			goto install;
		saved_ec = (ec_controller *)kmalloc(sizeof(ec_controller), GFP_KERNEL);
		if (!saved_ec) {
			kfree(boot_ec);
			boot_ec = nullptr;
			return -ENOMEM;
		}
		// Only the ports, GPE and handle of the copy are read later; its locks and list are not
		// used.
		memcpy(saved_ec, boot_ec, sizeof(ec_controller));
	}
	if (EC_FLAGS_SKIP_DSDT_SCAN) {
		kfree(saved_ec);
		return -ENODEV;
	}
	printk(KERN_DEBUG PREFIX "Look up EC in DSDT\n");
	// The ECDT's handle is in the copy; only a device found now counts.
	boot_ec->handle = nullptr;
	(void)acpi_get_devices(ec_device_ids[0].id, ec_parse_device, boot_ec, nullptr);
	if (!boot_ec->handle) {
		kfree(saved_ec);
		kfree(boot_ec);
		boot_ec = nullptr;
		return -ENODEV;
	}
	// The lookup has already overwritten boot_ec with the DSDT values, so those are used either
	// way; a difference is only logged.
	if (saved_ec) {
		if (saved_ec->gpe != boot_ec->gpe || saved_ec->handle != boot_ec->handle ||
		    saved_ec->data_addr != boot_ec->data_addr || saved_ec->command_addr != boot_ec->command_addr)
			printk(KERN_INFO PREFIX "ASUSTek keeps feeding us with broken ECDT tables, which are very hard to "
			       "workaround. Trying to use DSDT EC info instead. Please send output of acpidump to the "
			       "ACPI maintainers\n");
		kfree(saved_ec);
		saved_ec = nullptr;
	} else {
		// Without an ECDT only one kind of machine needs the EC this early.
		acpi_handle ini;
		// On other machines the controller stays in boot_ec without handlers, for
		// acpi_boot_ec_enable or acpi_ec_add to finish.
		if (!dmi_name_in_vendors("ASUS") || ACPI_FAILURE(acpi_get_handle(boot_ec->handle, "_INI", &ini)))
			return -ENODEV;
	}
install:
	if (!ec_install_handlers(boot_ec)) {
		// From here ec_read, ec_write and the other exported routines work, even before the driver
		// has bound to the device.
		first_ec = boot_ec;
		return 0;
	}
	kfree(boot_ec);
	boot_ec = nullptr;
	return -ENODEV;
}

extern "C" int acpi_boot_ec_enable(void)
{
	// Nothing to do if the probe left no controller or its handlers are already installed.
	// Otherwise this finishes what the probe put off.
	if (!boot_ec || test_bit(EC_FLAGS_HANDLERS_INSTALLED, &boot_ec->flags))
		return 0;
	if (!ec_install_handlers(boot_ec)) {
		first_ec = boot_ec;
		return 0;
	}
	return -EFAULT;
}

extern "C" int acpi_ec_init(void)
{
	if (acpi_disabled)
		return 0;
	// Made before the driver is registered, because registration can lead straight to acpi_ec_add,
	// whose proc entries go below this directory.
	acpi_ec_dir = acpi_root_dir ? proc_mkdir("embedded_controller", acpi_root_dir) : nullptr;
	if (!acpi_ec_dir)
		return -ENODEV;
	if (acpi_bus_register_driver(&acpi_ec_driver) < 0) {
		remove_proc_entry("embedded_controller", acpi_root_dir);
		acpi_ec_dir = nullptr;
		return -ENODEV;
	}
	return 0;
}
