// The embedded controller's transactions against a simulated controller
// behind its two ports: polled and interrupt-driven byte transactions,
// burst mode through the address space, query events, the storm switch
// to polling, and a controller whose input buffer never drains.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "acpi/acpi_bus.h"
#include "acpi/acpi_ec.h"
#include "acpi/acpi_gpe.h"
#include "asm/irqflags.h"
#include "drivers/acpi/aml/aml.h"
#include "host_support.h"
#include "vorix/dmi.h"
#include "vorix/hardirq.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"

// Runs the embedded controller driver against a software model of the chip, whose state sits in
// one global, sim. The port stubs turn the driver's reads and writes into calls on sim, while the
// other stubs record requests in file-level counters or answer from values a test has set. Time
// and interrupts belong to the test: jiffies moves when a stub sleeps, and fire_gpe() calls
// whichever handler the driver installed. Work passed to acpi_os_execute() waits in deferred until
// run_deferred(). The fixture resets this shared state before installing handlers, because
// installation fills gpe_fn and space_fn.
#define CMD_PORT 0x66
#define DATA_PORT 0x62

// ---- the controller ----

struct fake_ec {
	u8 regs[256];
	u8 status;		/* OBF 0x01, IBF 0x02, burst 0x10, SCI 0x20 */
	u8 out;
	int cmd = -1;
	std::vector<u8> args;
	std::deque<u8> events;	/* query answers */
	bool stuck_ibf;
	int slow;		/* status reads before a write is taken in */
	int slow_left;
	std::vector<std::string> log;

	// Value-initialising a new object zeroes the plain members, empties the containers and puts
	// cmd back to -1, so a test must set slow, stuck_ibf or events after this call, not before.
	void reset()
	{
		*this = fake_ec();
		memset(regs, 0, sizeof(regs));
	}
	// Consumes the pending input byte, one step per status read. With slow = 2 the first two reads
	// still show the input buffer full and the third clears it. A stuck buffer returns before the
	// countdown, so it makes no progress at all. The command byte itself passes through here with
	// args still empty, which is why the cases test the argument count: a read answers after its
	// address, a write lands after address and value.
	void take_in()
	{
		if (!(status & 0x02) || stuck_ibf)
			return;
		if (slow_left > 0) {
			slow_left--;
			return;
		}
		status &= (u8)~0x02;
		switch (cmd) {
		case 0x80:
			if (args.size() == 1)
				give(regs[args[0]]);
			break;
		case 0x81:
			if (args.size() == 2)
				regs[args[0]] = args[1];
			break;
		}
	}
	void give(u8 v)
	{
		out = v;
		status |= 0x01;
	}
	void command(u8 c)
	{
		char b[16];
		snprintf(b, sizeof(b), "cmd %02x", c);
		log.push_back(b);
		cmd = c;
		args.clear();
		status |= 0x02;
		slow_left = slow;
		// These three commands take no arguments, so they act at once instead of waiting for
		// take_in(). The input-full bit set above still has to drain through status reads.
		switch (c) {
		case 0x82:
			status |= 0x10;
			give(0x90);
			break;
		case 0x83:
			status &= (u8)~0x10;
			break;
		case 0x84: {
			u8 v = 0;
			if (!events.empty()) {
				v = events.front();
				events.pop_front();
			}
			// The event bit stays up while answers are left in the queue and drops with the last
			// one. An empty queue answers 0, the same byte as a queued 0.
			if (events.empty())
				status &= (u8)~0x20;
			give(v);
			break;
		}
		}
	}
	void data(u8 v)
	{
		args.push_back(v);
		status |= 0x02;
		slow_left = slow;
	}
};

static fake_ec sim;
// Function and context pairs in the order they were queued. Holding them back lets a test count
// the queued work before any of it runs.
static std::vector<std::pair<void (*)(void *), void *>> deferred;
static int gpe_enabled, gpe_disabled, glk_taken, glk_at_command;
static bool interrupts_arrive;	/* the GPE fires while the caller sleeps */
static int busy_irqs;		/* interrupts before the first one that finds work */
static acpi_event_handler gpe_fn;
static void *gpe_ctx;
static aml_space_handler space_fn;

// Raises the preempt count by HARDIRQ_OFFSET around the call so that the handler sees itself in
// hard interrupt context. Does nothing until a handler has been installed.
static void fire_gpe()
{
	if (!gpe_fn)
		return;
	add_preempt_count(HARDIRQ_OFFSET);
	gpe_fn(gpe_ctx);
	sub_preempt_count(HARDIRQ_OFFSET);
}

extern "C" {
volatile unsigned long jiffies;
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32)
{
	if (port == CMD_PORT) {
		// Reading the status is what moves the model forward, so a driver that polls sees the
		// buffer drain after enough reads. A data read below clears the output-full bit, as taking
		// the byte does on the chip.
		sim.take_in();
		*value = sim.status;
	} else {
		*value = sim.out;
		sim.status &= (u8)~0x01;
	}
	return AE_OK;
}
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32)
{
	if (port == CMD_PORT) {
		// Samples the lock count before the command is handled, so a test can tell whether the
		// global lock was held at that moment.
		glk_at_command = glk_taken;
		sim.command((u8)value);
	} else
		sim.data((u8)value);
	return AE_OK;
}
void acpi_os_stall(u32) {}
// Moves the clock without waiting, so time-outs in the driver expire at once in real time.
void acpi_os_sleep(u64 ms) { jiffies = jiffies + ms; }
// A sleeping caller first gets busy_irqs interrupts that find nothing to do, then one that can
// make progress. The loop leaves busy_irqs at 0, so later sleeps get just the one useful
// interrupt. The clock moves by the full timeout either way.
long schedule_timeout(long timeout)
{
	if (interrupts_arrive) {
		bool stuck = sim.stuck_ibf;
		// With the input buffer held full, the status reads made by the handler cannot take the
		// byte in. The old value is put back before the last interrupt because a test may have set
		// it itself.
		sim.stuck_ibf = true;
		for (; busy_irqs > 0; busy_irqs--)
			fire_gpe();
		sim.stuck_ibf = stuck;
		fire_gpe();
	}
	jiffies = jiffies + (unsigned long)timeout;
	return 0;
}
acpi_status acpi_os_execute(u32, void (*fn)(void *), void *ctx)
{
	deferred.push_back({fn, ctx});
	return AE_OK;
}
static int glk_calls, glk_fail_at;	/* the call that times out, from 1 */
acpi_status acpi_acquire_global_lock(u16, u32 *handle)
{
	// The counter is raised before the comparison, so glk_fail_at = 0 matches no call and 2 fails
	// the second call alone. A failed call leaves glk_taken unchanged, which keeps it equal to the
	// number of locks held.
	if (++glk_calls == glk_fail_at)
		return AE_TIME;
	glk_taken++;
	*handle = 1;
	return AE_OK;
}
acpi_status acpi_release_global_lock(u32)
{
	glk_taken--;
	return AE_OK;
}
acpi_status acpi_install_gpe_handler(acpi_handle, u32, u32, acpi_event_handler handler, void *context)
{
	gpe_fn = handler;
	gpe_ctx = context;
	return AE_OK;
}
acpi_status acpi_remove_gpe_handler(acpi_handle, u32, acpi_event_handler)
{
	gpe_fn = nullptr;
	return AE_OK;
}
acpi_status acpi_set_gpe_type(acpi_handle, u32, u8) { return AE_OK; }
acpi_status acpi_enable_gpe(acpi_handle, u32)
{
	gpe_enabled++;
	return AE_OK;
}
acpi_status acpi_disable_gpe(acpi_handle, u32)
{
	gpe_disabled++;
	return AE_OK;
}
// The namespace the controller sees: nothing beyond what a test names.
// A test may give the controller's device a _REG, and put one EC device
// (its two ports and GPE) in the DSDT.
static bool reg_present;
static acpi_status reg_status;
static const acpi_handle reg_handle = (acpi_handle)0x2000;
static acpi_handle dsdt_ec;
static u16 dsdt_data_port, dsdt_cmd_port;
static u8 dsdt_gpe;
static acpi_table_header *ecdt;
acpi_status acpi_get_handle(acpi_handle, const char *name, acpi_handle *out)
{
	if (reg_present && !strcmp(name, "_REG")) {
		*out = reg_handle;
		return AE_OK;
	}
	return AE_NOT_FOUND;
}
acpi_status acpi_evaluate_object(acpi_handle h, const char *name, acpi_object_list *, acpi_buffer *out)
{
	// An evaluation with no name on reg_handle is the _REG method found through acpi_get_handle(),
	// and its result is whatever the test put in reg_status.
	if (h == reg_handle && !name)
		return reg_status;
	if (h && h == dsdt_ec && name && !strcmp(name, "_CRS")) {
		// Two I/O port descriptors: data port, then command port.
		const u8 crs[] = {0x47, 1, (u8)dsdt_data_port, (u8)(dsdt_data_port >> 8), (u8)dsdt_data_port,
				  (u8)(dsdt_data_port >> 8), 0, 1, 0x47, 1, (u8)dsdt_cmd_port, (u8)(dsdt_cmd_port >> 8),
				  (u8)dsdt_cmd_port, (u8)(dsdt_cmd_port >> 8), 0, 1, 0x79, 0};
		// Object and bytes share one allocation, with the buffer pointer aimed just past the
		// object, so a single kfree() of out->pointer releases both.
		auto *o = (acpi_object *)kmalloc(sizeof(acpi_object) + sizeof(crs), GFP_KERNEL);
		o->buffer.type = ACPI_TYPE_BUFFER;
		o->buffer.length = sizeof(crs);
		o->buffer.pointer = (u8 *)(o + 1);
		memcpy(o + 1, crs, sizeof(crs));
		out->pointer = o;
		out->length = sizeof(acpi_object) + sizeof(crs);
		return AE_OK;
	}
	return AE_NOT_FOUND;
}
acpi_status acpi_evaluate_integer(acpi_handle h, const char *name, acpi_object_list *, unsigned long long *v)
{
	if (h && h == dsdt_ec && !strcmp(name, "_GPE")) {
		*v = dsdt_gpe;
		return AE_OK;
	}
	return AE_NOT_FOUND;
}
acpi_status acpi_get_name(acpi_handle, u32, acpi_buffer *) { return AE_NOT_FOUND; }
acpi_status acpi_walk_namespace(u32, acpi_handle, u32, acpi_walk_callback, void *, void **) { return AE_OK; }
// Offers the one DSDT device, if a test has set it, and drops the callback's result. With dsdt_ec
// null the walk still succeeds, so the driver has to notice by itself that nothing was found.
acpi_status acpi_get_devices(const char *, acpi_walk_callback fn, void *context, void **)
{
	if (dsdt_ec)
		(void)fn(dsdt_ec, 1, context, nullptr);
	return AE_OK;
}
acpi_status acpi_get_table(const char *sig, u32, acpi_table_header **out)
{
	if (!ecdt || strcmp(sig, "ECDT"))
		return AE_NOT_FOUND;
	*out = ecdt;
	return AE_OK;
}
int dmi_check_system(const dmi_system_id *) { return 0; }
int dmi_name_in_vendors(const char *) { return 0; }
static acpi_driver_record *ec_driver;
int acpi_bus_register_driver(acpi_driver_record *driver)
{
	ec_driver = driver;
	return 0;
}
proc_dir_entry *acpi_root_dir;
int acpi_disabled;
// No /proc here: the info file is the machine's to show. Directories
// are only tokens, so that the driver can be registered.
static proc_dir_entry *proc_token = (proc_dir_entry *)0x4000;
// Yields a directory only under a non-null parent, so a test that registers the driver has to set
// acpi_root_dir first.
proc_dir_entry *proc_mkdir(const char *, proc_dir_entry *parent) { return parent ? proc_token : nullptr; }
proc_dir_entry *proc_create_data(const char *, umode_t, proc_dir_entry *, const file_operations *, void *)
{
	return nullptr;
}
void remove_proc_entry(const char *, proc_dir_entry *) {}
int single_open(file *, int (*)(seq_file *, void *), void *) { return -ENOSYS; }
int single_release(inode *, file *) { return 0; }
ssize_t seq_read(file *, char *, size_t, loff_t *) { return -ENOSYS; }
loff_t seq_lseek(file *, loff_t, int) { return -ENOSYS; }
int seq_printf(seq_file *, const char *, ...) { return 0; }
}
acpi_status aml_install_space_handler(u8, aml_space_handler handler, void *)
{
	space_fn = handler;
	return AE_OK;
}
void aml_remove_space_handler(u8) { space_fn = nullptr; }

// Gives each test a controller with its handlers installed and first_ec pointing at it, so both
// the byte routines and direct calls on ec reach sim.
class Ec : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim.reset();
		deferred.clear();
		gpe_enabled = gpe_disabled = glk_taken = glk_calls = glk_fail_at = 0;
		interrupts_arrive = false;
		busy_irqs = 0;
		gpe_fn = nullptr;
		space_fn = nullptr;
		reg_present = false;
		dsdt_ec = nullptr;
		ecdt = nullptr;
		EC_FLAGS_MSI = EC_FLAGS_VALIDATE_ECDT = EC_FLAGS_SKIP_DSDT_SCAN = 0;
		// The polling half of the first test turns interrupts off, and that state is global, so it
		// is put back here along with the flags above.
		local_irq_enable();
		host_log_take();
		ec = make_acpi_ec();
		ec->command_addr = CMD_PORT;
		ec->data_addr = DATA_PORT;
		ec->gpe = 0x17;
		ec->handle = (acpi_handle)0x1000;
		ASSERT_EQ(ec_install_handlers(ec), 0);
		// A new controller starts with its query marked as pending, which keeps events from being
		// queued. Clearing the bit lets the event tests see their queries.
		clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
		first_ec = ec;
	}
	void TearDown() override
	{
		// Drops the global pointer before the memory goes, so that nothing can reach the freed
		// controller through first_ec.
		first_ec = nullptr;
		kfree(ec);
	}
	void run_deferred()
	{
		while (!deferred.empty()) {
			// Copies the entry and removes it before the call, because the work may queue more and
			// so move the vector's storage. The loop goes on until such late entries have run too.
			auto d = deferred.front();
			deferred.erase(deferred.begin());
			d.first(d.second);
		}
	}
	ec_controller *ec;
};

TEST_F(Ec, ByteTransactionsPolledAndInterruptDriven)
{
	// The same three transactions run in both modes. Polling is brought about by disabling
	// interrupts; in the other pass each sleep in schedule_timeout() delivers the interrupt that
	// moves the transaction on.
	for (bool irq : {false, true}) {
		SCOPED_TRACE(irq ? "interrupts" : "polling");
		sim.reset();
		sim.slow = 2;	/* the controller takes a while over each byte */
		interrupts_arrive = irq;
		if (irq)
			local_irq_enable();
		else
			local_irq_disable();
		sim.regs[0x42] = 0x5A;
		u8 v = 0;
		EXPECT_EQ(ec_read(0x42, &v), 0);
		EXPECT_EQ(v, 0x5A);
		EXPECT_EQ(ec_write(0x43, 0xC3), 0);
		EXPECT_EQ(sim.regs[0x43], 0xC3);
		u8 wd[1] = {0x43}, rd[1] = {0};
		EXPECT_EQ(ec_transaction(0x80, wd, 1, rd, 1, 0), 0);
		EXPECT_EQ(rd[0], 0xC3);
		EXPECT_EQ(sim.log, (std::vector<std::string>{"cmd 80", "cmd 81", "cmd 80"}));
		EXPECT_EQ(glk_taken, 0);
	}
	local_irq_enable();
}

TEST_F(Ec, BadRequestsAndNoController)
{
	// The seventh field is the write length and the eighth the read length. Each request claims
	// one byte with a null pointer behind it, and must be turned down before a command reaches the
	// port.
	ec_transaction_request t = {nullptr, nullptr, 0, 0x80, 0, 0, 1, 0, false};
	EXPECT_EQ(acpi_ec_transaction(ec, &t), -EINVAL) << "write length without data";
	t = {nullptr, nullptr, 0, 0x80, 0, 0, 0, 1, false};
	EXPECT_EQ(acpi_ec_transaction(ec, &t), -EINVAL) << "read length without buffer";
	EXPECT_EQ(acpi_ec_transaction(nullptr, &t), -EINVAL);
	EXPECT_TRUE(sim.log.empty());
	first_ec = nullptr;
	// A recognisable value, to show that a failed read leaves the caller's byte untouched.
	u8 v = 0x77;
	EXPECT_EQ(ec_read(1, &v), -ENODEV);
	EXPECT_EQ(v, 0x77);
	EXPECT_EQ(ec_write(1, 1), -ENODEV);
	EXPECT_EQ(ec_burst_enable(), -ENODEV);
}

TEST_F(Ec, GlobalLockIsHeldAroundTransactions)
{
	sim.regs[1] = 9;
	u8 v;
	for (int lock : {0, 1}) {
		ec->global_lock = (unsigned long)lock;
		// Neither expected value is -1, so the check also fails if no command goes out at all.
		glk_at_command = -1;
		EXPECT_EQ(ec_read(1, &v), 0);
		EXPECT_EQ(glk_at_command, lock) << "taken while the command goes out";
		EXPECT_EQ(glk_taken, 0) << "and released again";
		EXPECT_EQ(v, 9);
	}
}

TEST_F(Ec, AddressSpaceUsesBurstForWideAccesses)
{
	ASSERT_TRUE(space_fn);
	sim.regs[0x10] = 0x34;
	sim.regs[0x11] = 0x12;
	u64 value = 0;
	// Function 0 reads and 1 writes. The low byte comes from the lower address: 0x34 at 0x10 and
	// 0x12 at 0x11 make 0x1234. The log shows burst mode opened before the two reads and closed
	// after them.
	EXPECT_EQ(space_fn(0, 0x10, 16, &value, ec, nullptr), AE_OK);
	EXPECT_EQ(value, 0x1234u);
	EXPECT_EQ(sim.log, (std::vector<std::string>{"cmd 82", "cmd 80", "cmd 80", "cmd 83"}));
	sim.log.clear();
	value = 0xAB;
	EXPECT_EQ(space_fn(1, 0x20, 8, &value, ec, nullptr), AE_OK);
	EXPECT_EQ(sim.regs[0x20], 0xAB);
	EXPECT_EQ(sim.log, (std::vector<std::string>{"cmd 81"})) << "a byte needs no burst";

	// One fault per row: 0x100 is one past the last of the 256 registers, then a null value
	// pointer, then a function that is neither read nor write.
	struct {
		u32 function;
		u64 address;
		u64 *value;
	} bad[] = {{0, 0x100, &value}, {0, 1, nullptr}, {2, 1, &value}};
	for (auto &b : bad)
		EXPECT_EQ(space_fn(b.function, b.address, 8, b.value, ec, nullptr), AE_BAD_PARAMETER) << b.function;
	EXPECT_EQ(space_fn(0, 1, 8, &value, nullptr, nullptr), AE_BAD_PARAMETER);

	// A byte that fails ends the access, whatever a later one would do:
	// the burst enable takes the global lock first, the low byte second.
	ec->global_lock = 1;
	for (u32 function : {0u, 1u}) {
		SCOPED_TRACE(function);
		glk_calls = 0;
		// Call 1 lets the burst enable through and call 2 refuses the low byte. Later calls
		// succeed, so the closing cmd 83 still goes out and burst mode is not left on after an
		// error.
		glk_fail_at = 2;
		sim.log.clear();
		value = 0x5566;
		EXPECT_EQ(space_fn(function, 0x10, 16, &value, ec, nullptr), AE_NOT_FOUND);
		EXPECT_EQ(sim.log, (std::vector<std::string>{"cmd 82", "cmd 83"})) << "no byte after the failed one";
		EXPECT_EQ(glk_taken, 0);
	}
	// A write that carried on would have put 0x55, the high half of 0x5566, here.
	EXPECT_EQ(sim.regs[0x11], 0x12) << "the high byte was not written";
	ec->global_lock = 0;
}

TEST_F(Ec, StuckInputBufferAbortsWithoutACommand)
{
	// The buffer is full before the driver starts and take_in() will not drain it, so the wait for
	// an empty buffer runs out before the first command.
	sim.status = 0x02;
	sim.stuck_ibf = true;
	u8 v;
	EXPECT_EQ(ec_read(1, &v), -ETIME);
	EXPECT_TRUE(sim.log.empty()) << "no command is sent to a busy controller";
	EXPECT_NE(host_log_take().find("input buffer is not empty, aborting transaction"), std::string::npos);
	u64 value = 0;
	EXPECT_EQ(space_fn(0, 1, 8, &value, ec, nullptr), AE_TIME) << "firmware sees a time-out";
}

TEST_F(Ec, ControllerThatStopsMidwayTimesOutAfterTwoStarts)
{
	// command() loads this count into slow_left, so the input buffer reads as full for about a
	// billion status reads once the command is out. A restart needs it empty, hence the single
	// entry in the log.
	sim.slow = 1 << 30;	/* takes the command in, never the address */
	u8 v;
	EXPECT_EQ(ec_read(1, &v), -ETIME);
	EXPECT_EQ(sim.log.size(), 1u) << "the command is restarted only when the input buffer drained";
}

TEST_F(Ec, FalseInterruptsSwitchToPolling)
{
	interrupts_arrive = true;
	// Eight interrupts that find nothing to do are tolerated.
	busy_irqs = 8;
	EXPECT_EQ(ec_write(5, 2), 0);
	EXPECT_FALSE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
	EXPECT_EQ(host_log_take().find("GPE storm"), std::string::npos);
	// Nine are a storm.
	busy_irqs = 9;
	// Writes 1 where the tolerated case wrote 2, so the read further down also proves that the
	// write which met the storm was completed.
	EXPECT_EQ(ec_write(5, 1), 0);
	EXPECT_NE(host_log_take().find("GPE storm detected, transactions will use polling mode"), std::string::npos);
	EXPECT_TRUE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
	// Baselines, since the counters may already have moved while the handlers were installed or
	// during the two writes.
	int on = gpe_enabled, off = gpe_disabled;
	u8 v;
	busy_irqs = 9;
	EXPECT_EQ(ec_read(5, &v), 0);
	EXPECT_EQ(v, 1);
	EXPECT_EQ(gpe_disabled, off + 1) << "the GPE is off during the transaction";
	EXPECT_EQ(gpe_enabled, on + 1) << "and on again after it";
	EXPECT_EQ(host_log_take().find("GPE storm"), std::string::npos) << "the message comes once";
}

static int query_runs;
static void *query_data;
static int on_query(void *data)
{
	query_runs++;
	query_data = data;
	return 0;
}

TEST_F(Ec, QueryEventsRunTheirHandlers)
{
	query_runs = 0;
	int cookie;
	ASSERT_EQ(acpi_ec_add_query_handler(ec, 0x34, nullptr, on_query, &cookie), 0);
	// The controller raises an event with no transaction going on.
	sim.events = {0x34};
	sim.status |= 0x20;
	EXPECT_EQ(acpi_ec_gpe_handler(ec), ACPI_INTERRUPT_HANDLED);
	EXPECT_TRUE(test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));
	// The event bit is still up, but the pending flag set by the first call keeps the second from
	// queuing the same query again.
	EXPECT_EQ(acpi_ec_gpe_handler(ec), ACPI_INTERRUPT_HANDLED);
	ASSERT_EQ(deferred.size(), 1u) << "one query in flight";
	run_deferred();
	EXPECT_EQ(query_runs, 1);
	EXPECT_EQ(query_data, &cookie);
	EXPECT_EQ(sim.log, (std::vector<std::string>{"cmd 84"}));
	EXPECT_FALSE(test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));

	// A value nobody handles, then an empty answer: nothing runs, not
	// even a handler that claims zero.
	ASSERT_EQ(acpi_ec_add_query_handler(ec, 0x00, nullptr, on_query, nullptr), 0);
	// 0x35 has no handler. The 0 that follows means no event, so the handler registered for 0x00
	// must stay idle as well.
	sim.events = {0x35};
	sim.status |= 0x20;
	acpi_ec_gpe_handler(ec);
	run_deferred();
	sim.events = {0};
	sim.status |= 0x20;
	acpi_ec_gpe_handler(ec);
	run_deferred();
	EXPECT_EQ(query_runs, 1);

	// An event seen at the end of a transaction is queried inside it.
	sim.events = {0x34};
	sim.status |= 0x20;
	u8 v;
	sim.log.clear();
	// No interrupt is raised here: the transaction itself notices the event bit once the read is
	// done and sends cmd 84. The handler is still deferred, so it runs in run_deferred().
	EXPECT_EQ(ec_read(3, &v), 0);
	EXPECT_EQ(sim.log, (std::vector<std::string>{"cmd 80", "cmd 84"}));
	run_deferred();
	EXPECT_EQ(query_runs, 2);

	acpi_ec_remove_query_handler(ec, 0x34);
	sim.events = {0x34};
	sim.status |= 0x20;
	acpi_ec_gpe_handler(ec);
	run_deferred();
	EXPECT_EQ(query_runs, 2) << "removed handlers do not run";
	acpi_ec_remove_query_handler(ec, 0x00);
}

// Unlike the fixture's controller, this one keeps the pending mark it was created with, so an
// event that is already up queues no work.
TEST_F(Ec, NewControllerQueriesNothingUntilSetUp)
{
	ec_controller *fresh = make_acpi_ec();
	fresh->command_addr = CMD_PORT;
	fresh->data_addr = DATA_PORT;
	sim.events = {0x34};
	sim.status |= 0x20;
	acpi_ec_gpe_handler(fresh);
	EXPECT_TRUE(deferred.empty());
	kfree(fresh);
}

TEST_F(Ec, FailingRegKeepsTheHandlers)
{
	ec_controller *fresh = make_acpi_ec();
	fresh->handle = (acpi_handle)0x1000;
	reg_present = true;
	// A _REG that merely returns no value counts as success. The other two results log the
	// firmware complaint, yet installation still returns 0 with both handlers in place.
	struct {
		acpi_status reg;
		bool broken;
	} cases[] = {{AE_AML_NO_RETURN_VALUE, false}, {AE_NOT_FOUND, true}, {AE_AML_OPERAND_TYPE, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.reg);
		reg_status = c.reg;
		gpe_fn = nullptr;
		space_fn = nullptr;
		// Without this the flag from the previous pass would still be set, and the check below
		// could not tell whether this pass had set it.
		clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &fresh->flags);
		host_log_take();
		EXPECT_EQ(ec_install_handlers(fresh), 0);
		EXPECT_TRUE(gpe_fn && space_fn) << "firmware can still reach the controller";
		EXPECT_TRUE(test_bit(EC_FLAGS_HANDLERS_INSTALLED, &fresh->flags));
		EXPECT_EQ(host_log_take().find("_REG object of EC device. Broken bios is suspected.") != std::string::npos,
			  c.broken);
	}
	kfree(fresh);
}

// An ECDT: control register address at 40, data register address at 52,
// GPE at 64, the device's path from 65.
static std::vector<u8> make_ecdt(u16 cmd, u16 data, u8 gpe, const char *path)
{
	std::vector<u8> t(65 + strlen(path) + 1, 0);
	memcpy(t.data(), "ECDT", 4);
	u32 len = (u32)t.size();
	memcpy(&t[4], &len, 4);
	t[36] = t[48] = 1;	/* system I/O */
	t[40] = (u8)cmd;
	t[41] = (u8)(cmd >> 8);
	t[52] = (u8)data;
	t[53] = (u8)(data >> 8);
	t[64] = gpe;
	memcpy(&t[65], path, strlen(path));
	return t;
}

TEST_F(Ec, BootControllerFromTheEcdtOrTheDsdt)
{
	std::vector<u8> table = make_ecdt(0x66, 0x62, 0x1C, "\\_SB.PCI0.LPCB.EC0");
	const acpi_handle dsdt_dev = (acpi_handle)0x3000;
	// The DSDT device has other ports and another GPE than the table, so the values found in
	// boot_ec tell which source was used. In the first row the handle stays at the root because
	// the acpi_get_handle() stub does not resolve the table's path.
	struct {
		const char *what;
		bool validate, in_dsdt;
		int ret;
		unsigned long cmd, data, gpe;
		acpi_handle handle;
		bool broken_ecdt_line;
	} cases[] = {
		{"ECDT trusted", false, false, 0, 0x66, 0x62, 0x1C, ACPI_ROOT_OBJECT, false},
		{"ECDT checked against a DSDT without EC", true, false, -ENODEV, 0, 0, 0, nullptr, false},
		{"ECDT checked against another DSDT EC", true, true, 0, 0x6C, 0x68, 0x17, dsdt_dev, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ecdt = (acpi_table_header *)table.data();
		EC_FLAGS_VALIDATE_ECDT = c.validate;
		dsdt_ec = c.in_dsdt ? dsdt_dev : nullptr;
		dsdt_cmd_port = 0x6C;
		dsdt_data_port = 0x68;
		dsdt_gpe = 0x17;
		// Cleared in each round so that the checks see what this probe set, not the fixture's
		// controller or the handlers of an earlier row.
		first_ec = nullptr;
		gpe_fn = nullptr;
		space_fn = nullptr;
		host_log_take();
		EXPECT_EQ(acpi_ec_ecdt_probe(), c.ret);
		std::string log = host_log_take();
		EXPECT_NE(log.find("EC description table is found, configuring boot EC"), std::string::npos);
		EXPECT_EQ(log.find("ASUSTek keeps feeding us with broken ECDT tables") != std::string::npos,
			  c.broken_ecdt_line);
		if (c.ret) {
			EXPECT_EQ(boot_ec, nullptr);
			EXPECT_EQ(first_ec, nullptr);
			EXPECT_FALSE(gpe_fn || space_fn) << "no handler for a controller that is not there";
			continue;
		}
		ASSERT_TRUE(boot_ec);
		EXPECT_EQ(first_ec, boot_ec);
		EXPECT_EQ(boot_ec->command_addr, c.cmd);
		EXPECT_EQ(boot_ec->data_addr, c.data);
		EXPECT_EQ(boot_ec->gpe, c.gpe);
		EXPECT_EQ(boot_ec->handle, c.handle);
		EXPECT_TRUE(gpe_fn && space_fn);
		// The probe allocated this controller and the fixture does not know of it, so the test
		// frees it and clears the pointer before the next row.
		kfree(boot_ec);
		boot_ec = nullptr;
	}
	first_ec = ec;
}

// A device whose description cannot be read is refused; a boot controller
// it took over goes with it and is no longer the one the byte routines use.
TEST_F(Ec, DeviceThatCannotBeParsedTakesTheBootControllerWithIt)
{
	acpi_root_dir = proc_token;
	ASSERT_EQ(acpi_ec_init(), 0);
	ASSERT_TRUE(ec_driver && ec_driver->ops.add);
	boot_ec = make_acpi_ec();
	boot_ec->handle = ACPI_ROOT_OBJECT;	/* from an ECDT whose path did not resolve */
	first_ec = boot_ec;
	// The handle matches no device in the stubs, so both _CRS and _GPE come back as AE_NOT_FOUND
	// and add() has no ports to work with. The test does not free boot_ec afterwards, since add()
	// has taken it over.
	acpi_device_record device = {};
	device.handle = (acpi_handle)0x5000;	/* no _CRS, no _GPE */
	EXPECT_EQ(ec_driver->ops.add(&device), -EINVAL);
	EXPECT_EQ(boot_ec, nullptr);
	EXPECT_EQ(first_ec, nullptr);
	u8 v;
	EXPECT_EQ(ec_read(1, &v), -ENODEV);
	acpi_root_dir = nullptr;
	first_ec = ec;
}
