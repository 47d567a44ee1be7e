// The EDAC layer's start-up: the "edac" system-device class, the "mc" set
// and the "edac-poller" work queue, and the state the NMI handler reads.
#include "drivers/edac/edac_core.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sysdev.h"

#define EDAC_VERSION "Ver: 2.1.0 " __DATE__

int edac_op_state = EDAC_OPSTATE_INVAL;
EXPORT_SYMBOL_GPL(edac_op_state);
atomic_t edac_handlers = ATOMIC_INIT(0);
EXPORT_SYMBOL_GPL(edac_handlers);
// A plain int, so it is touched through the __atomic builtins: each assertion adds one and the
// check swaps in zero.
int edac_err_assert;
EXPORT_SYMBOL_GPL(edac_err_assert);

workqueue *edac_workqueue;

static sysdev_class edac_class = {
	.name = "edac",
	.drivers = LIST_HEAD_INIT(edac_class.drivers),
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.kset = {},
};
// Set once sysdev_class_register() has succeeded and cleared again if edac_init() unwinds. While
// it is false edac_get_edac_class() returns null, and the PCI sysfs setup then fails with -ENODEV.
static bool edac_class_valid;

extern "C" int edac_handler_set(void)
{
	if (edac_op_state == EDAC_OPSTATE_POLL)
		return 0;
	return atomic_read(&edac_handlers);
}
EXPORT_SYMBOL_GPL(edac_handler_set);

extern "C" void edac_atomic_assert_error(void) { __atomic_fetch_add(&edac_err_assert, 1, __ATOMIC_SEQ_CST); }
EXPORT_SYMBOL_GPL(edac_atomic_assert_error);

// Poll mode reports true without looking at the count. Otherwise three assertions since the last
// call give one true and then false. The exchange reads and clears in one step, so an assertion
// arriving meanwhile is not lost.
bool edac_mc_assert_error_check_and_clear(void)
{
	if (edac_op_state == EDAC_OPSTATE_POLL)
		return true;
	return __atomic_exchange_n(&edac_err_assert, 0, __ATOMIC_SEQ_CST) != 0;
}

// Takes the OP_* state of a control, not the EDAC_OPSTATE_* mode held in edac_op_state.
extern "C" const char *edac_op_state_to_string(int opstate)
{
	switch (opstate) {
	case OP_ALLOC:
		return "ALLOC";
	case OP_RUNNING_POLL:
		return "POLLED";
	case OP_RUNNING_INTERRUPT:
		return "INTERRUPT";
	case OP_RUNNING_POLL_INTR:
		return "POLL-INTR";
	case OP_OFFLINE:
		return "OFFLINE";
	}
	return "UNKNOWN";
}
EXPORT_SYMBOL_GPL(edac_op_state_to_string);

extern "C" sysdev_class *edac_get_edac_class(void) { return edac_class_valid ? &edac_class : nullptr; }
EXPORT_SYMBOL_GPL(edac_get_edac_class);

static int __init edac_init(void)
{
	printk(KERN_INFO "EDAC MC: " EDAC_VERSION "\n");
	edac_pci_clear_parity_errors();

	if (sysdev_class_register(&edac_class)) {
		printk(KERN_ERR "EDAC MC: Error initializing 'edac' kobject\n");
		return -ENODEV;
	}
	edac_class_valid = true;
	int err = edac_sysfs_setup_mc_kset();
	if (err)
		goto error_sysclass;
	// Polled PCI controls queue their work here, so the queue must exist before one of them is
	// added.
	edac_workqueue = create_singlethread_workqueue("edac-poller");
	if (!edac_workqueue) {
		printk(KERN_ERR "EDAC MC: init WorkQueue failure\n");
		err = -ENODEV;
		goto error_mem;
	}
	return 0;

// The labels undo the steps in reverse order, the first falling through to the second.
error_mem:
	edac_sysfs_teardown_mc_kset();
error_sysclass:
	edac_class_valid = false;
	sysdev_class_unregister(&edac_class);
	return err;
}
device_initcall(edac_init);
