// Handling what a root port reported: find the functions that saw the
// error, log their registers, clear correctable errors, and take the
// drivers below through the recovery steps for uncorrectable ones.
#include "vorix/moduleparam.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "drivers/pci/pcie/aer/aerdrv.h"

#undef MODULE_PARAM_PREFIX
// The work item aer_isr empties a root port's ring and splits each entry into a correctable and an
// uncorrectable half. Each half searches the port and the bus below it for the functions
// concerned, logs them all, then handles them one by one. A correctable error only has its status
// cleared, while an uncorrectable one goes through broadcasts to the drivers, with a link reset in
// between if it is fatal. The ring is shared with the interrupt handler under e_lock; rpc_mutex
// keeps handling to one error at a time for each port.
#define MODULE_PARAM_PREFIX "aerdriver."

bool forceload;
// When set, aer_find_device_iter ignores the reported identity and goes by the status registers
// alone.
bool nosourceid;
module_param(forceload, bool, 0);
module_param(nosourceid, bool, 0);

static aer_err_info aer_cur_err_info;

// Hands out the static record itself, so its contents change when handle_error_source takes up
// another error.
extern "C" aer_err_info *aer_get_cur_err_info(void) { return &aer_cur_err_info; }
EXPORT_SYMBOL(aer_get_cur_err_info);

// Needs both the error-reporting and the express capability; if either is absent it returns -EIO
// and writes nothing.
extern "C" int pci_enable_pcie_error_reporting(pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return -EIO;
	pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return -EIO;
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &reg16);
	reg16 |= PCI_EXP_DEVCTL_REPORT_MASK;
	(void)pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, reg16);
	return 0;
}

extern "C" int pci_disable_pcie_error_reporting(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return -EIO;
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &reg16);
	reg16 &= ~PCI_EXP_DEVCTL_REPORT_MASK;
	(void)pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, reg16);
	return 0;
}

// Writing the value just read clears those bits and leaves alone an error logged in between under
// another bit.
extern "C" int pci_cleanup_aer_uncorrect_error_status(pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return -EIO;
	u32 status = 0;
	(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	if (status)
		(void)pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}

// Changes only root ports and switch ports; end points keep their setting. It returns 0 in every
// case, because any other value would end the bus walk early.
static int set_device_error_reporting(pci_dev *dev, void *data)
{
	bool enable = *(bool *)data;
	if (dev->pcie_type == PCIE_RC_PORT || dev->pcie_type == PCIE_SW_UPSTREAM_PORT ||
	    dev->pcie_type == PCIE_SW_DOWNSTREAM_PORT) {
		if (enable)
			(void)pci_enable_pcie_error_reporting(dev);
		else
			(void)pci_disable_pcie_error_reporting(dev);
	}
	return 0;
}

extern "C" void aer_set_downstream_devices_error_reporting(pci_dev *dev, bool enable)
{
	(void)set_device_error_reporting(dev, &enable);
	if (dev->subordinate)
		pci_walk_bus(dev->subordinate, set_device_error_reporting, &enable);
}

// ---- Ring of reported errors ----

static u16 ring_next(u16 i) { return (u16)(i + 1 == AER_ERROR_SOURCES_MAX ? 0 : i + 1); }

// One slot stays unused so that equal indices can only mean empty; the ring therefore holds 99
// entries. With prod_idx 99 and cons_idx 0, the next index is 0, which equals cons_idx, and the
// error is refused.
extern "C" bool aer_ring_put(aer_rpc *rpc, u32 status, u32 id)
{
	u16 next = ring_next(rpc->prod_idx);
	if (next == rpc->cons_idx)
		return false;
	rpc->e_sources[rpc->prod_idx].status = status;
	rpc->e_sources[rpc->prod_idx].id = id;
	rpc->prod_idx = next;
	return true;
}

extern "C" bool aer_ring_get(aer_rpc *rpc, aer_err_source *e_src)
{
	if (rpc->cons_idx == rpc->prod_idx)
		return false;
	*e_src = rpc->e_sources[rpc->cons_idx];
	// Moved on only after the entry has been copied out, since the slot may be reused from then
	// on.
	rpc->cons_idx = ring_next(rpc->cons_idx);
	return true;
}

// Some Intel root ports report a fixed or no source: the identity is
// taken from the port instead.
extern "C" u32 aer_platform_source_id(pci_dev *rp, u32 id)
{
	if (rp->vendor != PCI_VENDOR_ID_INTEL)
		return id;
	u32 v;
	switch (rp->device) {
	case 0x3721:
		v = 0x0100;
		break;
	case 0x3722:
		v = 0x0200;
		break;
	case 0x3723:
	case 0x0e08:
	case 0x3c08:
		v = 0x0300;
		break;
	case 0x3724:
	case 0x0e09:
	case 0x3c09:
		v = 0x0400;
		break;
	case 0x0e0a:
	case 0x3c0a:
		v = 0x0500;
		break;
	case 0x0e0b:
	case 0x3c0b:
		v = 0x0600;
		break;
	case 0x65e6:
	case 0x65f7:
	case 0x7270:
		// A bare devfn has bus number 0 in its upper byte, so aer_find_device_iter does not match
		// by identity and falls back to the status registers.
		v = rp->devfn;
		break;
	default:
		return id;
	}
	// The lower half names the correctable source and the upper half the uncorrectable one, so
	// both get the same value: 0x0300 becomes 0x03000300.
	return v << 16 | v;
}

// ---- Finding the functions that reported ----

static void add_error_device(aer_err_info *e_info, pci_dev *dev)
{
	// Reporters beyond the array's size are left out without a message, and so are neither logged
	// nor handled.
	if (e_info->error_dev_num < AER_MAX_MULTI_ERR_DEVICES) {
		e_info->dev[e_info->error_dev_num] = dev;
		e_info->error_dev_num++;
	}
}

// Returning 1 ends the search and 0 goes on to the next function. A single error stops at its
// first match; a multiple one visits everything to collect all reporters.
static int aer_find_device_iter(pci_dev *dev, void *data)
{
	auto *e_info = (aer_err_info *)data;
	if (!nosourceid && (e_info->id >> 8) != 0) {
		// The identity is the bus number in the upper byte and devfn in the lower: bus 3 with
		// devfn 0x08 gives 0x0308.
		if (((u16)(dev->bus->number << 8) | dev->devfn) == e_info->id) {
			add_error_device(e_info, dev);
			return e_info->multi_error_valid ? 0 : 1;
		}
		if (!e_info->multi_error_valid)
			return 0;
	}
	// Without a usable identity, or for further reporters of a multiple
	// error, the status registers tell.
	if (!pci_is_enabled(dev))
		return 0;
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return 0;
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &reg16);
	// A function with no reporting bit enabled cannot have sent the message, whatever its status
	// shows.
	if (!(reg16 & PCI_EXP_DEVCTL_REPORT_MASK))
		return 0;
	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return 0;
	u32 status = 0, mask = 0;
	if (e_info->severity == AER_CORRECTABLE) {
		(void)pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &status);
		(void)pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &mask);
	} else {
		(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
		(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &mask);
	}
	// Masked errors are logged in the status but not reported, so only unmasked bits count. Status
	// 0x41 with mask 0x40 leaves 0x01, a match.
	if (status & ~mask) {
		add_error_device(e_info, dev);
		return e_info->multi_error_valid ? 0 : 1;
	}
	return 0;
}

static void aer_find_source_device(pci_dev *parent, aer_err_info *e_info)
{
	// The port itself may be the reporter, and the walk covers only the bus below it, so it is
	// tried first.
	if (aer_find_device_iter(parent, e_info))
		return;
	if (parent->subordinate)
		pci_walk_bus(parent->subordinate, aer_find_device_iter, e_info);
}

// 1 when there is something to report; the record then holds it.
static int aer_get_device_error_info(pci_dev *dev, aer_err_info *info)
{
	// Reset for each function, because one record serves them all and would otherwise carry over
	// the previous function's values.
	info->status = 0;
	info->tlp_header_valid = 0;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	// Without the capability there is nothing to read, yet the function is still reported, with a
	// status of 0.
	if (!pos)
		return 1;
	if (info->severity == AER_CORRECTABLE) {
		(void)pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &info->status);
		(void)pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &info->mask);
		return (info->status & ~info->mask) ? 1 : 0;
	}
	// A bridge is read even for a fatal error, as it sits above the failed link and can still be
	// reached.
	if ((dev->hdr_type & PCI_HEADER_TYPE_BRIDGE) || info->severity == AER_NONFATAL) {
		(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &info->status);
		(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &info->mask);
		if (!(info->status & ~info->mask))
			return 0;
		u32 cap = 0;
		(void)pci_read_config_dword(dev, pos + PCI_ERR_CAP, &cap);
		info->first_error = PCI_ERR_CAP_FEP(cap);
		// The header log is read only for these kinds of error, which concern a particular packet;
		// tlp_header_valid tells the printer whether the four words mean anything.
		if (info->status & (PCI_ERR_UNC_POISON_TLP | PCI_ERR_UNC_COMP_ABORT | PCI_ERR_UNC_UNX_COMP |
				    PCI_ERR_UNC_MALF_TLP | PCI_ERR_UNC_ECRC | PCI_ERR_UNC_UNSUP)) {
			for (int i = 0; i < 4; i++)
				(void)pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 4 * i, &info->tlp[i]);
			info->tlp_header_valid = 1;
		}
	}
	// A fatal error of an end point leaves its link down: nothing is read.
	return 1;
}

// ---- Recovery ----

struct aer_broadcast_data {
	pci_channel_state_t state;
	pci_ers_result_t result;
};

// Null both for a function without a driver and for a driver without handlers.
static const pci_error_handlers *dev_err_handler(pci_dev *dev)
{
	return dev->driver ? dev->driver->err_handler : nullptr;
}

// The channel state is set even where no driver is bound. A function without a handler casts no
// vote, so it does not hold up the recovery of the others.
static int report_error_detected(pci_dev *dev, void *data)
{
	auto *r = (aer_broadcast_data *)data;
	dev->error_state = r->state;
	const pci_error_handlers *err = dev_err_handler(dev);
	if (!err || !err->error_detected) {
		if (r->state == CHANNEL_FROZEN && !(dev->hdr_type & PCI_HEADER_TYPE_BRIDGE))
			pci_printk(KERN_DEBUG, dev, "device has %s\n",
			           dev->driver ? "no AER-aware driver" : "no driver");
		return 0;
	}
	r->result = merge_recovery_vote(r->result, err->error_detected(dev, r->state));
	return 0;
}

static int report_mmio_enabled(pci_dev *dev, void *data)
{
	auto *r = (aer_broadcast_data *)data;
	const pci_error_handlers *err = dev_err_handler(dev);
	if (err && err->mmio_enabled)
		r->result = merge_recovery_vote(r->result, err->mmio_enabled(dev));
	return 0;
}

static int report_slot_reset(pci_dev *dev, void *data)
{
	auto *r = (aer_broadcast_data *)data;
	const pci_error_handlers *err = dev_err_handler(dev);
	if (err && err->slot_reset)
		r->result = merge_recovery_vote(r->result, err->slot_reset(dev));
	return 0;
}

static int report_resume(pci_dev *dev, void *)
{
	// Back to normal before the callback, so that the driver's resume code already sees a working
	// channel.
	dev->error_state = CHANNEL_NORMAL;
	const pci_error_handlers *err = dev_err_handler(dev);
	if (err && err->resume)
		err->resume(dev);
	return 0;
}

// Runs one recovery step over all functions concerned and returns their merged vote.
static pci_ers_result_t broadcast_error_message(pci_dev *dev, pci_channel_state_t state, const char *error_mesg,
						int (*cb)(pci_dev *, void *))
{
	pci_printk(KERN_DEBUG, dev, "broadcast %s message\n", error_mesg);
	// The starting value is the result if no handler votes: can-recover after detection, which
	// leads on to mmio_enabled, and recovered after the later steps, which leads to resume.
	aer_broadcast_data r = {state,
				cb == report_error_detected ? ERS_RESULT_CAN_RECOVER : ERS_RESULT_RECOVERED};
	if (dev->hdr_type & PCI_HEADER_TYPE_BRIDGE) {
		// The error is its downstream link's: the functions behind it
		// take the steps.
		if (cb == report_error_detected)
			dev->error_state = state;
		// The walk does not include the bridge itself, which is why its error state and status are
		// updated here by hand.
		if (dev->subordinate)
			pci_walk_bus(dev->subordinate, cb, &r);
		if (cb == report_resume) {
			(void)pci_cleanup_aer_uncorrect_error_status(dev);
			dev->error_state = CHANNEL_NORMAL;
		}
	} else {
		// An end point shares its link with every function on its bus, so its neighbours take the
		// step too.
		pci_walk_bus(dev->bus, cb, &r);
	}
	return r.result;
}

struct find_aer_service_data {
	pcie_port_service_driver *aer_driver;
	int is_downstream;
};

// Looks through the children of a port for its error-reporting service. The downstream mark is set
// before the driver test, so it is known even if no such service is bound.
static int find_aer_service_iter(device *dev, void *data)
{
	auto *result = (find_aer_service_data *)data;
	if (dev->bus != &pcie_port_bus_type)
		return 0;
	auto *port_data = (pcie_port_data *)pci_get_drvdata(to_pcie_device(dev)->port);
	if (port_data && port_data->port_type == PCIE_SW_DOWNSTREAM_PORT)
		result->is_downstream = 1;
	if (dev->driver) {
		pcie_port_service_driver *sdrv = to_service_driver(dev->driver);
		if (sdrv->service == PCIE_PORT_SERVICE_AER) {
			result->aer_driver = sdrv;
			return 1;
		}
	}
	return 0;
}

static pci_ers_result_t reset_link(pcie_device *aerdev, pci_dev *dev)
{
	// A link is reset from its upper end: a bridge resets the one below itself, an end point
	// relies on the bridge above. On a root bus there is none, which ends in a disconnect.
	pci_dev *udev = (dev->hdr_type & PCI_HEADER_TYPE_BRIDGE) ? dev : dev->bus->self;
	if (!udev) {
		pci_printk(KERN_DEBUG, dev, "no link-reset support\n");
		return ERS_RESULT_DISCONNECT;
	}
	find_aer_service_data data = {nullptr, 0};
	(void)device_for_each_child(&udev->dev, &data, find_aer_service_iter);
	pcie_port_service_driver *driver = nullptr;
	// The port's own service is preferred. A switch's downstream port without one borrows the
	// reset routine of the root port service that received the error.
	if (data.aer_driver && data.aer_driver->reset_link)
		driver = data.aer_driver;
	else if (data.is_downstream && aerdev->device.driver && to_service_driver(aerdev->device.driver)->reset_link)
		driver = to_service_driver(aerdev->device.driver);
	if (!driver) {
		pci_printk(KERN_DEBUG, udev, "no link-reset support\n");
		return ERS_RESULT_DISCONNECT;
	}
	pci_ers_result_t status = driver->reset_link(udev);
	if (status != ERS_RESULT_RECOVERED) {
		printk(KERN_DEBUG "%s %s: link reset at upstream device %s failed\n", dev_driver_string(&udev->dev),
		       pci_name(udev), pci_name(udev));
		return ERS_RESULT_DISCONNECT;
	}
	return status;
}

// Each step's vote picks the next, so the order of the tests matters: mmio_enabled can still ask
// for a reset, and slot_reset can still lead to resume. For a non-fatal error with no handlers,
// detection gives can-recover, mmio_enabled gives recovered, and resume follows.
static pci_ers_result_t aer_do_recovery(pcie_device *aerdev, pci_dev *dev, int severity)
{
	pci_channel_state_t state = severity == AER_FATAL ? CHANNEL_FROZEN : CHANNEL_NORMAL;
	pci_ers_result_t status = broadcast_error_message(dev, state, "error_detected", report_error_detected);
	if (severity == AER_FATAL) {
		// The link must work again before the later callbacks touch the devices. If the reset
		// fails, recovery ends here and resume is not broadcast, so the functions stay marked
		// frozen.
		pci_ers_result_t result = reset_link(aerdev, dev);
		if (result != ERS_RESULT_RECOVERED)
			return result;
	}
	if (status == ERS_RESULT_CAN_RECOVER)
		status = broadcast_error_message(dev, state, "mmio_enabled", report_mmio_enabled);
	if (status == ERS_RESULT_NEED_RESET)
		status = broadcast_error_message(dev, state, "slot_reset", report_slot_reset);
	if (status == ERS_RESULT_RECOVERED)
		(void)broadcast_error_message(dev, state, "resume", report_resume);
	return status;
}

static void handle_error_source(pcie_device *aerdev, pci_dev *dev, aer_err_info *info)
{
	aer_cur_err_info = *info;
	if (info->severity == AER_CORRECTABLE) {
		int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
		// Clears just the bits that were logged; a different error that arrived since stays
		// pending.
		if (pos)
			(void)pci_write_config_dword(dev, pos + PCI_ERR_COR_STATUS, info->status);
		return;
	}
	pci_ers_result_t status = aer_do_recovery(aerdev, dev, info->severity);
	if (status == ERS_RESULT_RECOVERED)
		printk(KERN_DEBUG "%s %s: AER driver successfully recovered\n", dev_driver_string(&dev->dev),
		       pci_name(dev));
	else
		pci_printk(KERN_DEBUG, dev, "AER driver didn't recover\n");
}

static void aer_process_err_devices(pcie_device *p_device, aer_err_info *e_info)
{
	if (!e_info->error_dev_num)
		printk(KERN_DEBUG "%s %s: can't find device of ID%04x\n", dev_driver_string(&p_device->port->dev),
		       pci_name(p_device->port), e_info->id);
	// Every log first, so that a reset loses none of them.
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (aer_get_device_error_info(e_info->dev[i], e_info))
			aer_print_error(e_info->dev[i], e_info);
	// The registers are read again because the shared record now describes the last function
	// logged. A function whose unmasked bits have gone in the meantime is skipped.
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (aer_get_device_error_info(e_info->dev[i], e_info))
			handle_error_source(p_device, e_info->dev[i], e_info);
}

extern "C" void aer_isr_one_error(pcie_device *p_device, aer_err_source *e_src)
{
	auto *e_info = (aer_err_info *)kmalloc(sizeof(aer_err_info), GFP_KERNEL);
	// The entry has already left the ring, so a failed allocation loses this error; the registers
	// of the reporting functions stay uncleared.
	if (!e_info) {
		printk(KERN_DEBUG "%s %s: Can't allocate mem when processing AER errors\n",
		       dev_driver_string(&p_device->port->dev), pci_name(p_device->port));
		return;
	}
	// The correctable half first, then the uncorrectable one.
	if (e_src->status & PCI_ERR_ROOT_COR_RCV) {
		memset(e_info, 0, sizeof(*e_info));
		// For an id of 0x03000108 this half looks for 0x0108, and the uncorrectable half below for
		// 0x0300.
		e_info->id = (u16)(e_src->id & 0xffff);
		e_info->severity = AER_CORRECTABLE;
		e_info->multi_error_valid = (e_src->status & PCI_ERR_ROOT_MULTI_COR_RCV) ? 1 : 0;
		aer_print_port_info(p_device->port, e_info);
		aer_find_source_device(p_device->port, e_info);
		aer_process_err_devices(p_device, e_info);
	}
	if (e_src->status & PCI_ERR_ROOT_UNCOR_RCV) {
		// One entry can carry both halves. The wipe removes the functions found for the first,
		// which would otherwise be handled again as uncorrectable.
		memset(e_info, 0, sizeof(*e_info));
		e_info->id = (u16)(e_src->id >> 16);
		e_info->severity = (e_src->status & PCI_ERR_ROOT_FATAL_RCV) ? AER_FATAL : AER_NONFATAL;
		e_info->multi_error_valid = (e_src->status & PCI_ERR_ROOT_MULTI_UNCOR_RCV) ? 1 : 0;
		aer_print_port_info(p_device->port, e_info);
		aer_find_source_device(p_device->port, e_info);
		aer_process_err_devices(p_device, e_info);
	}
	kfree(e_info);
}

extern "C" void aer_isr(work_item *work)
{
	aer_rpc *rpc = container_of(work, aer_rpc, dpc_handler);
	pcie_device *p_device = rpc->rpd;
	aer_err_source e_src;
	// Held for the whole drain, so that two runs for the same port cannot carry out recovery steps
	// at the same time.
	mutex_lock(&rpc->rpc_mutex);
	for (;;) {
		unsigned long flags;
		// The spinlock covers only the copy out of the ring: handling an error allocates memory
		// and may sleep during a link reset, and the interrupt handler needs the lock meanwhile.
		spin_lock_irqsave(&rpc->e_lock, flags);
		bool got = aer_ring_get(rpc, &e_src);
		spin_unlock_irqrestore(&rpc->e_lock, flags);
		if (!got)
			break;
		aer_isr_one_error(p_device, &e_src);
	}
	mutex_unlock(&rpc->rpc_mutex);
	// Lets aer_remove check the ring again. The record is still used here after the ring is empty,
	// so emptiness alone does not allow it to be freed.
	wake_up(&rpc->wait_release);
}
