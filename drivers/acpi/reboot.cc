// Reset through the FADT's reset register, for the "reboot=a" method.
#include "asm/io.h"
#include "asm/reboot.h"
#include "vorix/acpi.h"
#include "vorix/delay.h"
#include "vorix/io.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

#define ACPI_FADT_RESET_REGISTER (1u << 10)
#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1
#define ACPI_ADR_SPACE_PCI_CONFIG 2

extern "C" void acpi_reboot(void)
{
	const acpi_generic_address &rr = acpi_gbl_FADT.reset_register;
	if (acpi_disabled || !(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER))
		return;
	if (rr.bit_width != 8 || rr.bit_offset != 0)
		return;
	u8 value = acpi_gbl_FADT.reset_value;
	switch (rr.space_id) {
	case ACPI_ADR_SPACE_PCI_CONFIG: {
		pci_bus *bus0 = pci_find_bus(0, 0);
		if (!bus0)
			return;
		unsigned int dev = (unsigned int)(rr.address >> 32) & 0xffff, fn = (unsigned int)(rr.address >> 16) & 0xffff;
		unsigned int devfn = ((dev << 3) | (fn & 7)) & 0xff;
		printk(KERN_DEBUG "Resetting with ACPI PCI RESET_REG.\n");
		pci_bus_write_config_byte(bus0, devfn, (int)(rr.address & 0xffff), value);
		break;
	}
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
	case ACPI_ADR_SPACE_SYSTEM_IO:
		printk(KERN_DEBUG "ACPI MEMORY or I/O RESET_REG.\n");
		if (rr.space_id == ACPI_ADR_SPACE_SYSTEM_IO) {
			outb(value, (u16)rr.address);
		} else if (void *reg = ioremap_nocache(rr.address, 1)) {
			writeb(value, reg);
		}
		break;
	default:
		// Nothing this code can write there; the wait stays the same.
		break;
	}
	// Give the reset time to take the machine.
	for (int ms = 0; ms < 10000; ms++)
		udelay(1000);
}
