// Whether slots are found through the PCI Express capability or through
// the firmware's ejectable objects. "auto" looks at every hot-plug port
// once: repeated slot numbers with ejectable firmware objects mean the
// firmware describes the slots better than the ports do.
#include "vorix/ata_acpi.h"
#include "vorix/moduleparam.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "drivers/pci/hotplug/pciehp.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pciehp."

#define PCIEHP_DETECT_PCIE 0
#define PCIEHP_DETECT_ACPI 1
#define PCIEHP_DETECT_AUTO 2
#define PCIEHP_DETECT_DEFAULT PCIEHP_DETECT_AUTO

int slot_detection_mode;
static char pciehp_detect_mode_buf[20];
static char *pciehp_detect_mode = pciehp_detect_mode_buf;
module_param_string(pciehp_detect_mode, pciehp_detect_mode_buf, sizeof(pciehp_detect_mode_buf), 0444);

extern "C" int pciehp_acpi_slot_detection_check(pci_dev *dev)
{
	if (slot_detection_mode != PCIEHP_DETECT_ACPI)
		return 0;
	if (acpi_pci_detect_ejectable(acpi_device_handle(&dev->dev)))
		return 0;
	return -ENODEV;
}

static int parse_detect_mode(void)
{
	if (!pciehp_detect_mode[0] || !strcmp(pciehp_detect_mode, "auto"))
		return PCIEHP_DETECT_AUTO;
	if (!strcmp(pciehp_detect_mode, "pcie"))
		return PCIEHP_DETECT_PCIE;
	if (!strcmp(pciehp_detect_mode, "acpi"))
		return PCIEHP_DETECT_ACPI;
	printk(KERN_WARNING "%s: bad specifier '%s' for pciehp_detect_mode. Use default\n", PCIE_MODULE_NAME,
	       pciehp_detect_mode);
	return PCIEHP_DETECT_DEFAULT;
}

struct dummy_slot {
	u32 number;
	list_head list;
};
static LIST_HEAD(dummy_slots);
static int dup_slot_id;
static int acpi_slot_detected;

static int dummy_probe(pcie_device *dev)
{
	pci_dev *pdev = dev->port;
	if (acpi_get_hp_hw_control_from_firmware(pdev, 0x11) || pciehp_acpi_slot_detection_check(pdev))
		return -ENODEV;
	int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
	if (!pos)
		return -ENODEV;
	u32 slot_cap = 0;
	(void)pci_read_config_dword(pdev, pos + PCI_EXP_SLTCAP, &slot_cap);
	auto *slot = (dummy_slot *)kzalloc(sizeof(dummy_slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	slot->number = slot_cap >> 19;
	dummy_slot *tmp;
	list_for_each_entry(tmp, &dummy_slots, list)
		if (tmp->number == slot->number)
			dup_slot_id++;
	list_add_tail(&slot->list, &dummy_slots);
	if (!acpi_slot_detected && acpi_pci_detect_ejectable(acpi_device_handle(&pdev->dev)))
		acpi_slot_detected = 1;
	return -ENODEV;	/* never binds */
}

static pcie_port_service_driver dummy_driver = {
	.name = "pciehp_dummy",
	.probe = dummy_probe,
	.remove = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = nullptr,
	.reset_link = nullptr,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_HP,
	.driver = {},
};

static int select_detection_mode(void)
{
	if (pcie_port_service_register(&dummy_driver))
		return PCIEHP_DETECT_ACPI;
	pcie_port_service_unregister(&dummy_driver);
	dummy_slot *slot, *tmp;
	list_for_each_entry_safe(slot, tmp, &dummy_slots, list) {
		list_del(&slot->list);
		kfree(slot);
	}
	if (acpi_slot_detected && dup_slot_id)
		return PCIEHP_DETECT_ACPI;
	return PCIEHP_DETECT_PCIE;
}

extern "C" void pciehp_acpi_slot_detection_init(void)
{
	slot_detection_mode = parse_detect_mode();
	if (slot_detection_mode != PCIEHP_DETECT_AUTO)
		goto out;
	slot_detection_mode = select_detection_mode();
out:
	if (slot_detection_mode == PCIEHP_DETECT_ACPI)
		printk(KERN_INFO "%s: Using ACPI for slot detection.\n", PCIE_MODULE_NAME);
}
