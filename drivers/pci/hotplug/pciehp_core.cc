// The "pciehp" port service driver: binds the hot-plug service of every
// port that has one, creates its controller and registers its slot with
// the hot-plug core under the physical slot number.
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/slab.h"
#include "drivers/pci/hotplug/pciehp.h"

#undef MODULE_PARAM_PREFIX
// Binds the driver to ports with a hot-plug service and exposes each bound port's slot through a
// table of callbacks. pciehp_probe builds the controller, then init_slot registers the slot, and
// notifications start after that, because event handling uses the registered slot. The callbacks
// recover the pciehp_slot from the private_ pointer that init_slot stored: enable and disable
// requests go to the state machine, and the getters read registers. Teardown deregisters the slot
// before pciehp_release_ctrl frees what the callbacks point to. The module parameters are shared
// with the controller code.
#define MODULE_PARAM_PREFIX "pciehp."

bool pciehp_debug;
bool pciehp_poll_mode;
// Seconds between two polls in poll mode. Values outside 1 to 60 are replaced by 2 when the timer
// is armed.
int pciehp_poll_time;
// Skips the firmware checks in probe, and also makes probe and resume switch on an occupied slot
// by themselves.
bool pciehp_force;
module_param(pciehp_debug, bool, 0644);
module_param(pciehp_poll_mode, bool, 0644);
module_param(pciehp_poll_time, int, 0644);
module_param(pciehp_force, bool, 0644);

#define SLOT_NAME_SIZE 10

extern "C" const char *slot_name(pciehp_slot *slot)
{
	// Messages can ask for the name before registration or after it failed, when one of these
	// pointers is still null; the check keeps the kobject from being reached through it.
	if (!slot->hotplug_slot || !slot->hotplug_slot->pci_slot)
		return "";
	return kobject_name(&slot->hotplug_slot->pci_slot->kobj);
}

static pciehp_slot *hp_slot(hotplug_slot *hs) { return (pciehp_slot *)hs->private_; }

static void hp_dbg_in(pciehp_slot *slot, const char *func)
{
	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", func, slot_name(slot));
}
// A macro, so that __func__ expands to the name of the callback that uses it and not to hp_dbg_in.
#define hp_dbg(slot) hp_dbg_in((slot), __func__)

static int enable_slot(hotplug_slot *hs)
{
	pciehp_slot *slot = hp_slot(hs);
	hp_dbg(slot);
	return pciehp_sysfs_enable_slot(slot);
}

static int disable_slot(hotplug_slot *hs)
{
	pciehp_slot *slot = hp_slot(hs);
	hp_dbg(slot);
	return pciehp_sysfs_disable_slot(slot);
}

static int set_attention_status(hotplug_slot *hs, u8 status)
{
	pciehp_slot *slot = hp_slot(hs);
	hp_dbg(slot);
	// The requested value is recorded even if the port has no attention indicator or the command
	// fails. It is what get_attention_status answers when the register can't be read.
	hs->info->attention_status = status;
	if (ATTN_LED(slot->ctrl))
		(void)pciehp_set_attention_status(slot, status);
	return 0;
}

// A getter whose read fails answers what the slot last knew.
template <class T>
static int read_or_keep(hotplug_slot *hs, const char *func, int (*read)(pciehp_slot *, T *), const T *kept,
			T *value)
{
	pciehp_slot *slot = hp_slot(hs);
	hp_dbg_in(slot, func);
	// A non-zero result from the reader means failure, yet the hot-plug core still gets 0 and a
	// value. When init_slot passes the info field itself as value, both pointers are the same, so
	// a failed first read leaves the zero from kzalloc.
	if (read(slot, value))
		*value = *kept;
	return 0;
}

static int get_power_status(hotplug_slot *hs, u8 *value)
{
	return read_or_keep(hs, __func__, pciehp_get_power_status, &hs->info->power_status, value);
}

static int get_attention_status(hotplug_slot *hs, u8 *value)
{
	return read_or_keep(hs, __func__, pciehp_get_attention_status, &hs->info->attention_status, value);
}

static int get_latch_status(hotplug_slot *hs, u8 *value)
{
	return read_or_keep(hs, __func__, pciehp_get_latch_status, &hs->info->latch_status, value);
}

static int get_adapter_status(hotplug_slot *hs, u8 *value)
{
	return read_or_keep(hs, __func__, pciehp_get_adapter_status, &hs->info->adapter_status, value);
}

// The speed getters have no cached field to fall back on, so this constant takes the place of the
// kept value.
static constexpr pci_bus_speed unknown_speed = PCI_SPEED_UNKNOWN;

static int get_max_bus_speed(hotplug_slot *hs, pci_bus_speed *value)
{
	return read_or_keep(hs, __func__, pciehp_get_max_link_speed, &unknown_speed, value);
}

static int get_cur_bus_speed(hotplug_slot *hs, pci_bus_speed *value)
{
	return read_or_keep(hs, __func__, pciehp_get_cur_link_speed, &unknown_speed, value);
}

// One table per driver: the core stores the owner in it.
static hotplug_slot_ops pciehp_hotplug_slot_ops = {
	.owner = nullptr,
	.mod_name = nullptr,
	.enable_slot = enable_slot,
	.disable_slot = disable_slot,
	.set_attention_status = set_attention_status,
	.hardware_test = nullptr,
	.get_power_status = get_power_status,
	.get_attention_status = get_attention_status,
	.get_latch_status = get_latch_status,
	.get_adapter_status = get_adapter_status,
	.get_max_bus_speed = get_max_bus_speed,
	.get_cur_bus_speed = get_cur_bus_speed,
};

// Installed as the slot's release callback. It frees the two allocations made by init_slot, but
// not the pciehp_slot behind private_, which belongs to the controller and goes in
// pcie_cleanup_slot.
static void release_slot(hotplug_slot *hs)
{
	kfree(hs->info);
	kfree(hs);
}

static int init_slot(pciehp_controller *ctrl)
{
	pciehp_slot *slot = ctrl->slot;
	auto *hotplug = (hotplug_slot *)kzalloc(sizeof(hotplug_slot), GFP_KERNEL);
	auto *info = (hotplug_slot_info *)kzalloc(sizeof(hotplug_slot_info), GFP_KERNEL);
	// Both allocations are tested together; kfree accepts null, so the one that failed needs no
	// separate case.
	if (!hotplug || !info) {
		kfree(info);
		kfree(hotplug);
		return -ENOMEM;
	}
	hotplug->info = info;
	hotplug->private_ = slot;
	hotplug->release = release_slot;
	hotplug->ops = &pciehp_hotplug_slot_ops;
	// Set before registration so that slot_name and update_slot_info can find the slot as soon as
	// it is registered.
	slot->hotplug_slot = hotplug;
	char name[SLOT_NAME_SIZE];
	// The slot's name is its physical slot number in decimal, for example "12". The buffer holds
	// nine characters and the terminator.
	snprintf(name, SLOT_NAME_SIZE, "%u", PSN(ctrl));
	pci_bus *sub = ctrl_port(ctrl)->subordinate;
	ctrl_dbg(ctrl, "Registering domain:bus:dev=%04x:%02x:00 sun=%x\n", pci_domain_nr(sub), sub->number,
		 PSN(ctrl));
	// The slot is device 0 on the bus below the port; pciehp_probe has already refused ports
	// without such a bus.
	int retval = __pci_hp_register(hotplug, sub, 0, name, nullptr, PCIE_MODULE_NAME);
	if (retval) {
		ctrl_err(ctrl, "pci_hp_register failed with error %d\n", retval);
		// The structure is freed just below, so the pointer is cleared first: slot_name and
		// update_slot_info test it for null, and the messages printed later in the failing probe
		// call slot_name-style helpers on the same slot.
		slot->hotplug_slot = nullptr;
		kfree(info);
		kfree(hotplug);
		return retval;
	}
	(void)get_power_status(hotplug, &info->power_status);
	(void)get_attention_status(hotplug, &info->attention_status);
	(void)get_latch_status(hotplug, &info->latch_status);
	(void)get_adapter_status(hotplug, &info->adapter_status);
	return 0;
}

static void cleanup_slot(pciehp_controller *ctrl) { (void)pci_hp_deregister(ctrl->slot->hotplug_slot); }

// Each step that fails undoes the earlier ones, and whatever the inner error was, the port driver
// sees -ENODEV.
static int pciehp_probe(pcie_device *dev)
{
	if (!dev->port->subordinate)
		return -ENODEV;
	// Without the force parameter, an error from either firmware check leaves the port alone.
	if (pciehp_force)
		printk(KERN_INFO "%s %s: Bypassing BIOS check for pciehp use on %s\n", dev_driver_string(&dev->device),
		       dev_name(&dev->device), pci_name(dev->port));
	else if (acpi_get_hp_hw_control_from_firmware(dev->port, 0x11) ||
		 pciehp_acpi_slot_detection_check(dev->port))
		return -ENODEV;

	pciehp_controller *ctrl = pcie_init(dev);
	if (!ctrl) {
		printk(KERN_ERR "%s %s: Controller initialization failed\n", dev_driver_string(&dev->device),
		       dev_name(&dev->device));
		return -ENODEV;
	}
	set_service_data(dev, ctrl);

	int rc = init_slot(ctrl);
	if (rc) {
		if (rc == -EBUSY)
			ctrl_warn(ctrl, "Slot already registered by another hotplug driver\n");
		else
			ctrl_err(ctrl, "Slot initialization failed\n");
		goto err_out_release_ctlr;
	}
	// Comes after init_slot because the event handlers print the slot's name and update its
	// registered info.
	if (pcie_init_notification(ctrl)) {
		ctrl_err(ctrl, "Notification initialization failed\n");
		goto err_out_free_ctrl_slot;
	}
	{
		pciehp_slot *slot = ctrl->slot;
		u8 occupied = 0;
		(void)pciehp_get_adapter_status(slot, &occupied);
		// An occupied slot is switched on here only with the force parameter; otherwise it stays
		// as found. An empty slot with a power controller is powered off.
		if (occupied && pciehp_force) {
			(void)pciehp_enable_slot(slot);
		} else if (!occupied && POWER_CTRL(ctrl)) {
			if (pciehp_power_off_slot(slot))
				goto err_out_free_ctrl_slot;
		}
	}
	return 0;

// The labels undo in reverse order. Notification needs no label of its own, since
// pciehp_release_ctrl shuts it down if it was enabled.
err_out_free_ctrl_slot:
	cleanup_slot(ctrl);
err_out_release_ctlr:
	set_service_data(dev, nullptr);
	pciehp_release_ctrl(ctrl);
	return -ENODEV;
}

static void pciehp_remove(pcie_device *dev)
{
	auto *ctrl = (pciehp_controller *)get_service_data(dev);
	if (!ctrl)
		return;
	// Deregistered first, while the pciehp_slot that the callbacks reach through private_ still
	// exists; pciehp_release_ctrl frees it.
	cleanup_slot(ctrl);
	pciehp_release_ctrl(ctrl);
	set_service_data(dev, nullptr);
}

static int pciehp_suspend(pcie_device *dev)
{
	printk(KERN_INFO "%s %s: %s ENTRY\n", dev_driver_string(&dev->device), dev_name(&dev->device), __func__);
	return 0;
}

static int pciehp_resume(pcie_device *dev)
{
	printk(KERN_INFO "%s %s: %s ENTRY\n", dev_driver_string(&dev->device), dev_name(&dev->device), __func__);
	// Only a forced driver restores the slot itself: it turns notification on again, then enables
	// or disables the slot according to whether a card is present now. Results are ignored, as a
	// slot already in the wanted state is refused with -EINVAL.
	if (pciehp_force) {
		auto *ctrl = (pciehp_controller *)get_service_data(dev);
		if (!ctrl)
			return 0;
		(void)pcie_enable_notification(ctrl);
		u8 status = 0;
		(void)pciehp_get_adapter_status(ctrl->slot, &status);
		if (status)
			(void)pciehp_enable_slot(ctrl->slot);
		else
			(void)pciehp_disable_slot(ctrl->slot);
	}
	return 0;
}

static pcie_port_service_driver hpdriver_portdrv = {
	.name = PCIE_MODULE_NAME,
	.probe = pciehp_probe,
	.remove = pciehp_remove,
	.suspend = pciehp_suspend,
	.resume = pciehp_resume,
	.err_handler = nullptr,
	.reset_link = nullptr,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_HP,
	.driver = {},
};

static int __init pcied_init(void)
{
	// Must run before registration, which can lead to pciehp_probe and its call of
	// pciehp_acpi_slot_detection_check.
	pciehp_acpi_slot_detection_init();
	int retval = pcie_port_service_register(&hpdriver_portdrv);
	if (pciehp_debug)
		printk(KERN_DEBUG "%s: pcie_port_service_register = %d\n", PCIE_MODULE_NAME, retval);
	printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4\n", PCIE_MODULE_NAME);
	if (retval && pciehp_debug)
		printk(KERN_DEBUG "%s: Failure to register service\n", PCIE_MODULE_NAME);
	return retval;
}
device_initcall(pcied_init);

// Never called while the driver is built in; the module build's exit.
[[maybe_unused]] static void __exit pcied_cleanup(void)
{
	if (pciehp_debug)
		printk(KERN_DEBUG "%s: unload_pciehpd()\n", PCIE_MODULE_NAME);
	pcie_port_service_unregister(&hpdriver_portdrv);
	printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4 unloaded\n", PCIE_MODULE_NAME);
}
module_exit(pcied_cleanup);
