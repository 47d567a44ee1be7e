// The firmware's side of hot-plug on QEMU's q35 with a root port whose
// slot the firmware serves itself: the slot below the port is ejectable,
// the port's object has its full path, no object up the tree gives
// settings (_HPX, _HPP) or OSHP, and the host bridge's _OSC keeps native
// control while the firmware does hot-plug.
#include "acpi/acpi_glue.h"
#include "vorix/acpi.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/pci_regs.h"
#include "vorix/string.h"

extern "C" const char *acpi_pcihp_object_path(void *handle);
extern "C" acpi_status acpi_pcihp_run_method(void *handle, const char *method);

KTEST(acpi_pcihp_firmware_services)
{
	pci_dev *rp = nullptr;
	while ((rp = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, rp)))
		if (rp->pcie_cap && rp->pcie_type == PCI_EXP_TYPE_ROOT_PORT && acpi_device_handle(&rp->dev))
			break;
	if (!rp)
		KTEST_SKIP("no root port with a firmware object");
	void *h = acpi_device_handle(&rp->dev);
	KEXPECT(acpi_pci_detect_ejectable(h) == 1);
	const char *path = acpi_pcihp_object_path(h);
	KEXPECT(!strncmp(path, "\\_SB_.PCI0.", 11));
	hotplug_params hpp = {};
	KEXPECT(pci_get_hp_params(rp, &hpp) == -ENODEV && !hpp.t0 && !hpp.t1 && !hpp.t2);
	KEXPECT(acpi_pcihp_run_method(h, "OSHP") == AE_NOT_FOUND);
	KEXPECT(acpi_get_hp_hw_control_from_firmware(rp, 0x4) == -EINVAL);
	KEXPECT(acpi_get_hp_hw_control_from_firmware(rp, 0x11) == -ENODEV);
	pci_dev_put(rp);
}
