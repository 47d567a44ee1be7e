// The error-reporting port service: binds the service of every root
// port, records what the port's interrupt reports in a ring and leaves
// the handling to a work item; resets a root port's link on request.
#include "vorix/init.h"
#include "vorix/export.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/timer.h"
#include "drivers/pci/pcie/aer/aerdrv.h"

// Start-up registers a port service driver whose probe builds one record for a root port, hooks
// the interrupt and only then turns reporting on. From there aer_irq reads the port's status and
// source under e_lock, clears the status and adds a ring entry, which aer_isr takes out later in a
// context that may sleep. Removal undoes this in order: no more interrupts, an empty ring, no work
// item under way, reporting off, record freed. The recovery code calls back into the reset and
// resume functions here.
bool pcie_aer_disable;

// aer_service_init tests the flag once, so a call made after it has run does not undo the
// registration.
extern "C" void pci_no_aer(void) { pcie_aer_disable = true; }

static const char *rp_drv(pcie_device *dev) { return dev_driver_string(&dev->device); }

extern "C" int aer_irq(int, void *context)
{
	auto *pdev = (pcie_device *)context;
	auto *rpc = (aer_rpc *)get_service_data(pdev);
	int pos = pci_find_ext_capability(pdev->port, PCI_EXT_CAP_ID_ERR);
	unsigned long flags;
	u32 status = 0, id = 0;

	// Status, source and ring entry form one unit under the lock. The port keeps a source identity
	// only while the matching received bit is set, so the identity has to be read before the
	// status is written back.
	spin_lock_irqsave(&rpc->e_lock, flags);
	(void)pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, &status);
	// The line is shared, so with none of the received bits set the interrupt belongs to another
	// device and must be disowned.
	if (!(status & (PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_MULTI_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV |
			PCI_ERR_ROOT_MULTI_UNCOR_RCV))) {
		spin_unlock_irqrestore(&rpc->e_lock, flags);
		return IRQ_NONE;
	}
	(void)pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_COR_SRC, &id);
	id = aer_platform_source_id(pdev->port, id);
	(void)pci_write_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, status);
	// A full ring drops the error: the registers are cleared all the same
	// so that the port can report the next one.
	bool queued = aer_ring_put(rpc, status, id);
	spin_unlock_irqrestore(&rpc->e_lock, flags);
	// A refused entry needs no scheduling of its own: the entries filling the ring already had
	// theirs, and one run of aer_isr drains all it finds.
	if (queued)
		schedule_work(&rpc->dpc_handler);
	return IRQ_HANDLED;
}
EXPORT_SYMBOL(aer_irq);

// Touches only Intel ports with the listed device numbers, the same set for which
// aer_platform_source_id replaces the source. Each write puts back the value read with bits added,
// so other settings survive.
static void aer_platform_enable(pci_dev *pdev)
{
	if (pdev->vendor != PCI_VENDOR_ID_INTEL)
		return;
	unsigned int d = pdev->device;
	if (d == 0x65e6 || d == 0x65f7 || d == 0x7270) {
		u32 v32 = 0;
		u8 v8 = 0;
		(void)pci_read_config_dword(pdev, 0x48, &v32);
		(void)pci_write_config_dword(pdev, 0x48, v32 | 0x2);
		(void)pci_read_config_byte(pdev, 0x4d, &v8);
		(void)pci_write_config_byte(pdev, 0x4d, (u8)(v8 | 0x1));
	} else if ((d >= 0x3721 && d <= 0x3724) || (d >= 0x3c08 && d <= 0x3c0b) || (d >= 0x0e08 && d <= 0x0e0b)) {
		u32 v32 = 0;
		u16 v16 = 0;
		(void)pci_read_config_dword(pdev, 0x188, &v32);
		(void)pci_write_config_dword(pdev, 0x188, v32 | (1u << 26));
		(void)pci_read_config_word(pdev, PCI_BRIDGE_CONTROL, &v16);
		(void)pci_write_config_word(pdev, PCI_BRIDGE_CONTROL,
					    (u16)(v16 | PCI_BRIDGE_CTL_PARITY | PCI_BRIDGE_CTL_SERR));
	}
}

// Old status is cleared before the interrupt is switched on, so that errors logged before the
// probe do not raise it at once.
static void aer_enable_rootport(aer_rpc *rpc)
{
	pci_dev *pdev = rpc->rpd->port;
	int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	u32 reg32 = 0;
	(void)pci_read_config_word(pdev, pos + PCI_EXP_DEVSTA, &reg16);
	(void)pci_write_config_word(pdev, pos + PCI_EXP_DEVSTA, reg16);
	(void)pci_read_config_word(pdev, pos + PCI_EXP_RTCTL, &reg16);
	// With these three bits off, correctable, non-fatal and fatal errors no longer raise a system
	// error; the interrupt enabled further down reports them instead.
	reg16 &= ~(PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE);
	(void)pci_write_config_word(pdev, pos + PCI_EXP_RTCTL, reg16);

	int aer_pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
	// These registers clear a bit when a one is written to it, so writing back the value read
	// clears exactly what was seen.
	const int clear[] = {PCI_ERR_ROOT_STATUS, PCI_ERR_COR_STATUS, PCI_ERR_UNCOR_STATUS};
	for (int reg : clear) {
		(void)pci_read_config_dword(pdev, aer_pos + reg, &reg32);
		(void)pci_write_config_dword(pdev, aer_pos + reg, reg32);
	}
	// The ports below start sending their messages first; the root command write that follows lets
	// those messages interrupt.
	aer_set_downstream_devices_error_reporting(pdev, true);
	(void)pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, ROOT_PORT_INTR_ON_MESG_MASK);
	aer_platform_enable(pdev);
}

// Silences the ports below, then the root port's interrupt, and last clears what was logged
// meanwhile so that no stale status stays behind.
static void aer_disable_rootport(aer_rpc *rpc)
{
	pci_dev *pdev = rpc->rpd->port;
	aer_set_downstream_devices_error_reporting(pdev, false);
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
	(void)pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, 0);
	u32 reg32 = 0;
	(void)pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, &reg32);
	(void)pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, reg32);
}

// Serves as the wait condition in aer_remove. The lock keeps both indices from moving between the
// two reads.
static bool aer_ring_empty(aer_rpc *rpc)
{
	unsigned long flags;
	spin_lock_irqsave(&rpc->e_lock, flags);
	bool empty = rpc->cons_idx == rpc->prod_idx;
	spin_unlock_irqrestore(&rpc->e_lock, flags);
	return empty;
}

// Also the clean-up path of a failed probe. There isr is still zero and the zeroed indices are
// equal, so no interrupt is freed and the wait ends at once.
static void aer_remove(pcie_device *dev)
{
	auto *rpc = (aer_rpc *)get_service_data(dev);
	if (!rpc)
		return;
	if (rpc->isr)
		free_irq((unsigned int)dev->irq, dev);
	// With the interrupt gone nothing adds entries, so the ring can only drain; aer_isr wakes this
	// queue after its last entry.
	wait_event(rpc->wait_release, aer_ring_empty(rpc));
	// A work item queued by the last interrupt may still be on its way
	// to the mutex: it must not run on a freed record.
	flush_scheduled_work();
	aer_disable_rootport(rpc);
	kfree(rpc);
	// Clearing the pointer makes a second call return at the null test above.
	set_service_data(dev, nullptr);
}

static int aer_probe(pcie_device *dev)
{
	auto *rpc = (aer_rpc *)kzalloc(sizeof(aer_rpc), GFP_KERNEL);
	if (!rpc) {
		printk(KERN_DEBUG "%s %s: alloc rpc failed\n", rp_drv(dev), dev_name(&dev->device));
		return -ENOMEM;
	}
	// Everything aer_irq and aer_isr use must be in place before request_irq, because a shared
	// line can call the handler straight away.
	spin_lock_init(&rpc->e_lock);
	rpc->rpd = dev;
	INIT_WORK(&rpc->dpc_handler, aer_isr);
	mutex_init(&rpc->rpc_mutex);
	init_waitqueue_head(&rpc->wait_release);
	set_service_data(dev, rpc);

	int status = dev->irq >= 0 ? request_irq((unsigned int)dev->irq, aer_irq, IRQF_SHARED_LINE, "aerdrv", dev)
				   : -EINVAL;
	if (status) {
		printk(KERN_DEBUG "%s %s: request IRQ failed\n", rp_drv(dev), dev_name(&dev->device));
		aer_remove(dev);
		return status;
	}
	// Set only after request_irq succeeded, so that aer_remove frees only an interrupt that was
	// really obtained.
	rpc->isr = 1;
	aer_enable_rootport(rpc);
	return 0;
}

// The port's error interrupt stays off during the reset, since the link going down can itself be
// logged as an error. That status is cleared before the interrupt is enabled again.
static pci_ers_result_t aer_root_reset(pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	(void)pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, 0);
	u16 p2p_ctrl = 0;
	(void)pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &p2p_ctrl);
	(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, (u16)(p2p_ctrl | PCI_BRIDGE_CTL_BUS_RESET));
	(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, (u16)(p2p_ctrl & ~PCI_BRIDGE_CTL_BUS_RESET));
	// Gives the link and the devices behind it time to come back before anything talks to them.
	msleep(200);
	pci_printk(KERN_DEBUG, dev, "Root Port link has been reset\n");
	u32 status = 0;
	(void)pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &status);
	(void)pci_write_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, status);
	(void)pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, ROOT_PORT_INTR_ON_MESG_MASK);
	return ERS_RESULT_RECOVERED;
}

// Votes to go on without asking for a reset, whatever the channel state.
static pci_ers_result_t aer_error_detected(pci_dev *, pci_channel_state_t) { return ERS_RESULT_CAN_RECOVER; }

static void aer_error_resume(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVSTA, &reg16);
	(void)pci_write_config_word(dev, pos + PCI_EXP_DEVSTA, reg16);
	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	u32 status = 0, mask = 0;
	(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_SEVER, &mask);
	if (dev->error_state == CHANNEL_NORMAL)
		status &= ~mask;	/* the non-fatal ones */
	else
		status &= mask;		/* the fatal ones */
	(void)pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
}

static const pci_error_handlers aer_error_handlers = {
	.error_detected = aer_error_detected,
	.mmio_enabled = nullptr,
	.link_reset = nullptr,
	.slot_reset = nullptr,
	.resume = aer_error_resume,
};

static pcie_port_service_driver aerdriver = {
	.name = "aer",
	.probe = aer_probe,
	.remove = aer_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = &aer_error_handlers,
	.reset_link = aer_root_reset,
	.port_type = PCIE_RC_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};

// Without message-signalled interrupts the service is not registered at all, so no root port is
// probed.
static int __init aer_service_init(void)
{
	if (pcie_aer_disable || !pci_msi_enabled())
		return -ENXIO;
	return pcie_port_service_register(&aerdriver);
}
device_initcall(aer_service_init);
