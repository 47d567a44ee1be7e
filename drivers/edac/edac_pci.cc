// EDAC PCI controls: scans of every PCI device's status registers for
// parity and system errors, run by registered controls that poll.
#define MODULE_PARAM_PREFIX "edac_core."
#include "drivers/edac/edac_pci.h"
#include "asm/irqflags.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/panic.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

#define PCI_STATUS_REG 0x06
#define PCI_SEC_STATUS_REG 0x1E
#define PCI_HEADER_TYPE_REG 0x0E
#define HEADER_BRIDGE 1
#define ST_DETECTED_PARITY 0x8000
#define ST_SIG_SYSTEM_ERROR 0x4000
#define ST_MASTER_DATA_PARITY 0x0100

// Each scan and each poll reads this switch anew, so a write through sysfs takes effect without
// registering the control again. It starts at zero, which makes edac_pci_do_parity_check() return
// at once.
int check_pci_errors;
int edac_pci_panic_on_pe;
int edac_pci_log_pe = 1;
int edac_pci_log_npe = 1;
atomic_t pci_parity_count = ATOMIC_INIT(0);
atomic_t pci_nonparity_count = ATOMIC_INIT(0);

module_param(check_pci_errors, int, 0644);
module_param(edac_pci_panic_on_pe, int, 0644);

// Guards edac_pci_list and the op_state of registered controls. The poll function takes it too, so
// it must not be held while flushing the work queue.
static DEFINE_MUTEX(edac_pci_ctls_mutex);
static LIST_HEAD(edac_pci_list);
static atomic_t pci_indexes = ATOMIC_INIT(0);
static int edac_pci_idx;

extern "C" int edac_pci_get_check_errors(void) { return check_pci_errors; }
extern "C" unsigned int edac_pci_get_poll_msec(void) { return 1000; }
// Hands out the value from before the increment, so the first caller gets 0.
extern "C" int edac_pci_alloc_index(void) { return __atomic_fetch_add(&pci_indexes.counter, 1, __ATOMIC_SEQ_CST); }
EXPORT_SYMBOL_GPL(edac_pci_alloc_index);

// ---- Status registers ----

static u16 get_pci_parity_status(pci_dev *dev, int secondary)
{
	int where = secondary ? PCI_SEC_STATUS_REG : PCI_STATUS_REG;
	u16 status;

	(void)pci_read_config_word(dev, where, &status);
	// An absent device reads as all ones, but 0xFFFF alone does not prove absence, so the dword
	// with the vendor and device IDs decides.
	if (status == 0xFFFF) {
		u32 sanity;
		(void)pci_read_config_dword(dev, 0, &sanity);
		// All ones in the first word too: the device is gone.
		if (sanity == 0xFFFFFFFF)
			return 0;
	}
	// PCI status bits are cleared by writing ones, so only the error bits seen here are written
	// back and the others stay as they are. Without the write the next scan would count the same
	// error again.
	status &= ST_DETECTED_PARITY | ST_SIG_SYSTEM_ERROR | ST_MASTER_DATA_PARITY;
	if (status)
		(void)pci_write_config_word(dev, where, status);
	return status;
}

static void edac_pci_dev_parity_clear(pci_dev *dev)
{
	u8 header_type;

	(void)get_pci_parity_status(dev, 0);
	(void)pci_read_config_byte(dev, PCI_HEADER_TYPE_REG, &header_type);
	// Bit 7 of the header type marks a multi-function device and is masked off: 0x81 & 0x7F is 1,
	// a bridge, which has a second status register for its secondary bus.
	if ((header_type & 0x7F) == HEADER_BRIDGE)
		(void)get_pci_parity_status(dev, 1);
}

static void edac_pci_dev_parity_test(pci_dev *dev)
{
	unsigned long flags;
	u16 status;
	u8 header_type;

	// Interrupts on this processor stay off while the status is read and cleared, so a handler
	// here cannot run the same sequence in between. The printing waits until they are restored.
	local_irq_save(flags);
	status = get_pci_parity_status(dev, 0);
	(void)pci_read_config_byte(dev, PCI_HEADER_TYPE_REG, &header_type);
	local_irq_restore(flags);

	// A device flagged broken_parity_status has had its bits cleared but is neither logged nor
	// counted. The tests are independent: a status of 0x8100 prints two lines and adds 2 to
	// pci_parity_count.
	if (status && !dev->broken_parity_status) {
		if (status & ST_SIG_SYSTEM_ERROR) {
			printk(KERN_CRIT "EDAC PCI: Signaled System Error on %s\n", pci_name(dev));
			atomic_inc(&pci_nonparity_count);
		}
		if (status & ST_MASTER_DATA_PARITY) {
			printk(KERN_CRIT "EDAC PCI: Master Data Parity Error on %s\n", pci_name(dev));
			atomic_inc(&pci_parity_count);
		}
		if (status & ST_DETECTED_PARITY) {
			printk(KERN_CRIT "EDAC PCI: Detected Parity Error on %s\n", pci_name(dev));
			atomic_inc(&pci_parity_count);
		}
	}

	if ((header_type & 0x7F) == HEADER_BRIDGE) {
		local_irq_save(flags);
		status = get_pci_parity_status(dev, 1);
		local_irq_restore(flags);
		if (status && !dev->broken_parity_status) {
			if (status & ST_SIG_SYSTEM_ERROR) {
				printk(KERN_CRIT "EDAC PCI: Bridge Signaled System Error on %s\n", pci_name(dev));
				atomic_inc(&pci_nonparity_count);
			}
			if (status & ST_MASTER_DATA_PARITY) {
				printk(KERN_CRIT "EDAC PCI: Bridge Master Data Parity Error on %s\n", pci_name(dev));
				atomic_inc(&pci_parity_count);
			}
			if (status & ST_DETECTED_PARITY) {
				printk(KERN_CRIT "EDAC PCI: Bridge Detected Parity Error on %s\n", pci_name(dev));
				atomic_inc(&pci_parity_count);
			}
		}
	}
}

static void edac_pci_dev_walk(void (*fn)(pci_dev *))
{
	pci_dev *dev = nullptr;
	for_each_pci_dev(dev)
		fn(dev);
}

// The panic depends on pci_parity_count having moved during the walk. A signaled system error
// raises only pci_nonparity_count, so on its own it never causes one.
extern "C" void edac_pci_do_parity_check(void)
{
	if (!check_pci_errors)
		return;
	int before_count = atomic_read(&pci_parity_count);
	edac_pci_dev_walk(edac_pci_dev_parity_test);
	if (edac_pci_panic_on_pe && before_count != atomic_read(&pci_parity_count))
		panic("EDAC: PCI Parity Error");
}

// Uses the clearing read without logging or counting, so that bits latched before start-up do not
// appear as new errors in the first scan.
void edac_pci_clear_parity_errors(void) { edac_pci_dev_walk(edac_pci_dev_parity_clear); }

// Raises the control's own count at once. The global counters move only if the scan that follows
// finds status bits set, so the two need not agree.
extern "C" void edac_pci_handle_pe(edac_pci_ctl_info *pci, const char *msg)
{
	atomic_inc(&pci->counters.pe_count);
	if (edac_pci_log_pe)
		printk(KERN_WARNING "EDAC PCI%d: Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->controller_name,
		       pci->pci_idx, msg);
	edac_pci_do_parity_check();
}
EXPORT_SYMBOL_GPL(edac_pci_handle_pe);

extern "C" void edac_pci_handle_npe(edac_pci_ctl_info *pci, const char *msg)
{
	atomic_inc(&pci->counters.npe_count);
	if (edac_pci_log_npe)
		printk(KERN_WARNING "EDAC PCI%d: Non-Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->controller_name,
		       pci->pci_idx, msg);
	edac_pci_do_parity_check();
}
EXPORT_SYMBOL_GPL(edac_pci_handle_npe);

// ---- Controls ----

extern "C" edac_pci_ctl_info *edac_pci_alloc_ctl_info(unsigned int sz_pvt, const char *edac_pci_name)
{
	edac_pci_ctl_info *pci;
	void *p = nullptr, *pvt;
	unsigned int size;

	// With p null, the address of pci[1] is just the size of the struct, so pvt is an offset
	// rather than a pointer. One allocation then holds both parts, and the offset is added to its
	// real base below.
	pci = (edac_pci_ctl_info *)p;
	pvt = edac_align_ptr(&pci[1], sz_pvt);
	size = (unsigned)((unsigned long)pvt) + sz_pvt;
	// The zeroing matters: edac_pci_remove_sysfs() takes a clear kobj.state_initialized to mean
	// that the control has no directory.
	pci = (edac_pci_ctl_info *)kzalloc(size, GFP_KERNEL);
	if (!pci)
		return nullptr;
	pci->private_area = sz_pvt ? (char *)pci + (unsigned long)pvt : nullptr;
	pci->op_state = OP_ALLOC;
	strlcpy(pci->name, edac_pci_name, EDAC_DEVICE_NAME_LEN + 1);
	return pci;
}
EXPORT_SYMBOL_GPL(edac_pci_alloc_ctl_info);

extern "C" void edac_pci_free_ctl_info(edac_pci_ctl_info *pci) { edac_pci_remove_sysfs(pci); }
EXPORT_SYMBOL_GPL(edac_pci_free_ctl_info);

static edac_pci_ctl_info *find_edac_pci_by_dev(device *dev)
{
	edac_pci_ctl_info *pci;
	list_for_each_entry(pci, &edac_pci_list, link)
		if (pci->dev == dev)
			return pci;
	return nullptr;
}

// Keeps the list in ascending pci_idx order and returns 1 for a device or index already present.
// With 0, 2 and 5 listed, 3 goes before 5, while 7 meets no larger index and goes before the head,
// which is the end. The caller holds edac_pci_ctls_mutex.
static int add_edac_pci_to_global_list(edac_pci_ctl_info *pci)
{
	list_head *item, *insert_before = &edac_pci_list;
	edac_pci_ctl_info *rover = find_edac_pci_by_dev(pci->dev);

	if (unlikely(rover)) {
		printk(KERN_WARNING "EDAC PCI: %s (%s) %s %s already assigned %d\n", dev_name(rover->dev),
		       pci->bus_device_name, rover->driver_module, rover->controller_name, rover->pci_idx);
		return 1;
	}
	list_for_each(item, &edac_pci_list) {
		rover = list_entry(item, edac_pci_ctl_info, link);
		if (rover->pci_idx >= pci->pci_idx) {
			if (unlikely(rover->pci_idx == pci->pci_idx)) {
				printk(KERN_WARNING "EDAC PCI: but in low-level driver: attempt to assign\n"
						    "\tduplicate pci_idx %d in %s()\n",
				       rover->pci_idx, "add_edac_pci_to_global_list");
				return 1;
			}
			insert_before = item;
			break;
		}
	}
	list_add_tail_rcu(&pci->link, insert_before);
	return 0;
}

static void complete_edac_pci_list_del(rcu_head *head)
{
	edac_pci_ctl_info *pci = container_of(head, edac_pci_ctl_info, rcu);
	INIT_LIST_HEAD(&pci->link);
}

// The barrier waits for the callback, which still writes to pci->link; without it the caller could
// free the control first. It sleeps, so this cannot be called from atomic context.
static void del_edac_pci_from_global_list(edac_pci_ctl_info *pci)
{
	list_del_rcu(&pci->link);
	call_rcu(&pci->rcu, complete_edac_pci_list_del);
	rcu_barrier();
}

// Queues itself again only while the state is OP_RUNNING_POLL. edac_pci_del_device() changes the
// state under the same mutex, so a run that starts later ends the cycle. With check_pci_errors off
// the cycle goes on without checking, so the checks resume once the switch is set.
static void edac_pci_workq_function(work_item *work_req)
{
	delayed_work *d_work = container_of(work_req, delayed_work, work);
	edac_pci_ctl_info *pci = container_of(d_work, edac_pci_ctl_info, work);

	mutex_lock(&edac_pci_ctls_mutex);
	if (pci->op_state == OP_RUNNING_POLL) {
		if (pci->poll_check && edac_pci_get_check_errors())
			pci->poll_check(pci);
		unsigned long delay = round_jiffies_relative(msecs_to_jiffies(edac_pci_get_poll_msec()));
		queue_delayed_work(edac_workqueue, &pci->work, delay);
	}
	mutex_unlock(&edac_pci_ctls_mutex);
}

static void edac_pci_workq_setup(edac_pci_ctl_info *pci, unsigned int)
{
	INIT_DELAYED_WORK(&pci->work, edac_pci_workq_function);
	queue_delayed_work(edac_workqueue, &pci->work, msecs_to_jiffies(edac_pci_get_poll_msec()));
}

// Pending work is cancelled outright; otherwise it may be running, and the flush waits for it. The
// caller must not hold edac_pci_ctls_mutex, which the running work needs, or both would wait
// forever.
static void edac_pci_workq_teardown(edac_pci_ctl_info *pci)
{
	if (!cancel_delayed_work(&pci->work))
		flush_workqueue(edac_workqueue);
}

extern "C" void edac_pci_reset_delay_period(edac_pci_ctl_info *pci, unsigned long value)
{
	edac_pci_workq_teardown(pci);
	mutex_lock(&edac_pci_ctls_mutex);
	edac_pci_workq_setup(pci, (unsigned)value);
	mutex_unlock(&edac_pci_ctls_mutex);
}
EXPORT_SYMBOL_GPL(edac_pci_reset_delay_period);

// Returns 0, or 1 when the control was not added and is still the caller's to free. The device,
// poll_check and the name strings must be set beforehand. The mutex is held throughout, so the
// first poll cannot see a half-added control.
extern "C" int edac_pci_add_device(edac_pci_ctl_info *pci, int edac_idx)
{
	pci->pci_idx = edac_idx;
	pci->reset_time = jiffies;

	mutex_lock(&edac_pci_ctls_mutex);
	if (add_edac_pci_to_global_list(pci))
		goto fail0;
	if (edac_pci_create_sysfs(pci)) {
		printk(KERN_WARNING "EDAC PCI%d: failed to create sysfs pci\n", pci->pci_idx);
		goto fail1;
	}
	if (pci->poll_check) {
		pci->op_state = OP_RUNNING_POLL;
		edac_pci_workq_setup(pci, 1000);
	} else {
		pci->op_state = OP_RUNNING_INTERRUPT;
	}
	printk(KERN_INFO "EDAC PCI%d: Giving out device to module '%s' controller '%s': DEV '%s' (%s)\n",
	       pci->pci_idx, pci->driver_module, pci->controller_name, pci->bus_device_name, edac_op_state_to_string(pci->op_state));
	mutex_unlock(&edac_pci_ctls_mutex);
	return 0;

fail1:
	del_edac_pci_from_global_list(pci);
fail0:
	mutex_unlock(&edac_pci_ctls_mutex);
	return 1;
}
EXPORT_SYMBOL_GPL(edac_pci_add_device);

// Unlinks the control and stops its polling, but leaves its memory and sysfs directory for
// edac_pci_free_ctl_info(). Returns null if no control has this device.
extern "C" edac_pci_ctl_info *edac_pci_del_device(device *dev)
{
	mutex_lock(&edac_pci_ctls_mutex);
	edac_pci_ctl_info *pci = find_edac_pci_by_dev(dev);
	if (!pci) {
		mutex_unlock(&edac_pci_ctls_mutex);
		return nullptr;
	}
	// The old state is kept because only a polled control has initialised work to tear down.
	int prev_state = pci->op_state;
	pci->op_state = OP_OFFLINE;
	del_edac_pci_from_global_list(pci);
	mutex_unlock(&edac_pci_ctls_mutex);
	if (prev_state == OP_RUNNING_POLL)
		edac_pci_workq_teardown(pci);
	printk(KERN_INFO "EDAC PCI: Removed device %d for %s %s: DEV %s\n", pci->pci_idx, pci->driver_module,
	       pci->controller_name, pci->bus_device_name);
	return pci;
}
EXPORT_SYMBOL_GPL(edac_pci_del_device);

static void edac_pci_generic_check(edac_pci_ctl_info *) { edac_pci_do_parity_check(); }

struct edac_pci_gen_data {
	int edac_idx;
};

#define EDAC_PCI_GENCTL_NAME "EDAC PCI controller"

extern "C" edac_pci_ctl_info *edac_pci_create_generic_ctl(device *dev, const char *mod_name)
{
	edac_pci_ctl_info *pci = edac_pci_alloc_ctl_info(sizeof(edac_pci_gen_data), EDAC_PCI_GENCTL_NAME);
	if (!pci)
		return nullptr;
	edac_pci_gen_data *pdata = (edac_pci_gen_data *)pci->private_area;
	pci->dev = dev;
	dev_set_drvdata(pci->dev, pci);
	pci->bus_device_name = pci_name(to_pci_dev(dev));
	pci->driver_module = mod_name;
	pci->controller_name = EDAC_PCI_GENCTL_NAME;
	pci->poll_check = edac_pci_generic_check;
	pdata->edac_idx = edac_pci_idx++;
	// A failed add leaves kobj zeroed, so the call below frees the control directly with kfree().
	if (edac_pci_add_device(pci, pdata->edac_idx) > 0) {
		edac_pci_free_ctl_info(pci);
		return nullptr;
	}
	return pci;
}
EXPORT_SYMBOL_GPL(edac_pci_create_generic_ctl);

extern "C" void edac_pci_release_generic_ctl(edac_pci_ctl_info *pci)
{
	(void)edac_pci_del_device(pci->dev);
	edac_pci_free_ctl_info(pci);
}
EXPORT_SYMBOL_GPL(edac_pci_release_generic_ctl);
