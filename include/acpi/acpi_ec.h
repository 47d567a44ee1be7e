#pragma once
// The embedded controller: its transactions, for firmware methods through
// the EmbeddedControl address space and for drivers through ec_read and
// its kin.
#include "acpi/acpixf.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

// Atomic bits of ec_controller::flags.
#define EC_FLAGS_QUERY_PENDING 0
#define EC_FLAGS_GPE_STORM 1
#define EC_FLAGS_HANDLERS_INSTALLED 2

struct ec_transaction_request {
	const u8 *wdata;
	u8 *rdata;
	unsigned short irq_count;	/* false interrupts seen */
	u8 command;
	u8 wi;
	u8 ri;
	u8 wlen;
	u8 rlen;
	bool done;
};

typedef int (*acpi_ec_query_func)(void *data);

struct ec_query_entry {
	list_head node;
	acpi_ec_query_func func;
	void *data;
	acpi_handle handle;	/* its _Qxx method */
	u8 query_bit;
};

// The handle, GPE, ports and global-lock choice are set by the probe
// before the handlers are installed and fixed after; flags changes by
// atomic bit operations.
struct ec_controller {
	acpi_handle handle;
	unsigned long gpe;
	unsigned long command_addr;
	unsigned long data_addr;
	unsigned long global_lock;
	unsigned long flags;
	mutex lock;
	wait_queue_head_t wait;
	list_head list __guarded_by(lock);	/* query handlers */
	ec_transaction_request *curr __guarded_by(curr_lock);	/* the transaction under way */
	spinlock_t curr_lock;
};

__BEGIN_C
extern ec_controller *boot_ec, *first_ec;
extern int EC_FLAGS_MSI, EC_FLAGS_VALIDATE_ECDT, EC_FLAGS_SKIP_DSDT_SCAN;
ec_controller *make_acpi_ec(void);
int acpi_ec_transaction(ec_controller *ec, ec_transaction_request *t);
int acpi_ec_add_query_handler(ec_controller *ec, u8 query_bit, acpi_handle handle, acpi_ec_query_func func, void *data);
void acpi_ec_remove_query_handler(ec_controller *ec, u8 query_bit);
acpi_status acpi_ec_space_handler(u32 function, u64 address, u32 bits, u64 *value, void *handler_context,
				  void *region_context);
u32 acpi_ec_gpe_handler(void *data);
acpi_status ec_parse_device(acpi_handle handle, u32 level, void *context, void **ret);
int ec_install_handlers(ec_controller *ec);
int acpi_ec_ecdt_probe(void);
int acpi_boot_ec_enable(void);
int acpi_ec_init(void);

int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len, int force_poll);
int ec_burst_enable(void);
int ec_burst_disable(void);
__END_C
