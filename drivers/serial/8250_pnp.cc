// The PnP driver "serial": 8250-family ports and modems that the PnP bus
// describes, registered with the 8250 driver.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/pnp.h"
#include "vorix/serial_core.h"
#include "vorix/string.h"

// The generic modem classes: taken only for devices that name themselves
// a modem and fit a legacy COM window.
#define UNKNOWN_DEV 0x3000

// Matches PnP ids, turns the resources of a matched device into a uart_port and hands that to
// serial8250_register_port. Entries marked UNKNOWN_DEV must first pass a name test and an address
// test in serial_pnp_probe; the others go straight to registration. The line number that comes
// back is kept in the device's driver_data, and remove, suspend and resume use it to find the line
// again. Nothing is bound until serial8250_pnp_init registers the driver at boot.
extern "C" const pnp_device_id pnp_dev_table[] = {
	{"AAC000F", 0}, {"ADC0001", 0}, {"ADC0002", 0}, {"AEI0250", 0}, {"AEI1240", 0}, {"AKY1021", 0},
	{"AZT4001", 0}, {"BDP3336", 0}, {"BRI0A49", 0}, {"BRI1400", 0}, {"BRI3400", 0}, {"BRI0A49", 0},
	{"BDP3336", 0}, {"CPI4050", 0}, {"CTL3001", 0}, {"CTL3011", 0}, {"DAV0336", 0}, {"DMB1032", 0},
	{"DMB2001", 0}, {"ETT0002", 0}, {"FUJ0202", 0}, {"FUJ0205", 0}, {"FUJ0206", 0}, {"FUJ0209", 0},
	{"GVC000F", 0}, {"GVC0303", 0}, {"HAY0001", 0}, {"HAY000C", 0}, {"HAY000D", 0}, {"HAY5670", 0},
	{"HAY5674", 0}, {"HAY5675", 0}, {"HAYF000", 0}, {"HAYF001", 0}, {"IBM0033", 0}, {"IXDC801", 0},
	{"IXDC901", 0}, {"IXDD801", 0}, {"IXDD901", 0}, {"IXDF401", 0}, {"IXDF801", 0}, {"IXDF901", 0},
	{"KOR4522", 0}, {"KORF661", 0}, {"LAS4040", 0}, {"LAS4540", 0}, {"LAS5440", 0}, {"MNP0281", 0},
	{"MNP0336", 0}, {"MNP0339", 0}, {"MNP0342", 0}, {"MNP0500", 0}, {"MNP0501", 0}, {"MNP0502", 0},
	{"MOT1105", 0}, {"MOT1111", 0}, {"MOT1114", 0}, {"MOT1115", 0}, {"MOT1190", 0}, {"MOT1501", 0},
	{"MOT1502", 0}, {"MOT1505", 0}, {"MOT1509", 0}, {"MOT150A", 0}, {"MOT150F", 0}, {"MOT1510", 0},
	{"MOT1550", 0}, {"MOT1560", 0}, {"MOT1580", 0}, {"MOT15B0", 0}, {"MOT15F0", 0}, {"MVX00A1", 0},
	{"MVX00F2", 0}, {"nEC8241", 0}, {"PMC2430", 0}, {"PNP0500", 0}, {"PNP0501", 0}, {"PNPC000", 0},
	{"PNPC001", 0}, {"PNPC031", 0}, {"PNPC032", 0}, {"PNPC100", 0}, {"PNPC101", 0}, {"PNPC102", 0},
	{"PNPC103", 0}, {"PNPC104", 0}, {"PNPC105", 0}, {"PNPC106", 0}, {"PNPC107", 0}, {"PNPC108", 0},
	{"PNPC109", 0}, {"PNPC10A", 0}, {"PNPC10B", 0}, {"PNPC10C", 0}, {"PNPC10D", 0}, {"PNPC10E", 0},
	{"PNPC10F", 0}, {"PNP2000", 0}, {"ROK0030", 0}, {"ROK0100", 0}, {"ROK4120", 0}, {"ROK4920", 0},
	{"RSS00A0", 0}, {"RSS0262", 0}, {"RSS0250", 0}, {"SUP1310", 0}, {"SUP1381", 0}, {"SUP1421", 0},
	{"SUP1590", 0}, {"SUP1620", 0}, {"SUP1760", 0}, {"SUP2171", 0}, {"TEX0011", 0}, {"UAC000F", 0},
	{"USR0000", 0}, {"USR0002", 0}, {"USR0004", 0}, {"USR0006", 0}, {"USR0007", 0}, {"USR0009", 0},
	{"USR2002", 0}, {"USR2070", 0}, {"USR2080", 0}, {"USR3031", 0}, {"USR3050", 0}, {"USR3070", 0},
	{"USR3080", 0}, {"USR3090", 0}, {"USR9100", 0}, {"USR9160", 0}, {"USR9170", 0}, {"USR9180", 0},
	{"USR9190", 0}, {"WACFXXX", 0}, {"FPI2002", 0}, {"FUJ02B2", 0}, {"FUJ02B3", 0}, {"FUJ02B4", 0},
	{"FUJ02B6", 0}, {"FUJ02B7", 0}, {"FUJ02B8", 0}, {"FUJ02B9", 0}, {"FUJ02BC", 0}, {"FUJ02E5", 0},
	{"FUJ02E6", 0}, {"FUJ02E7", 0}, {"FUJ02E9", 0}, {"LTS0001", 0}, {"WCI0003", 0}, {"PNPCXXX", UNKNOWN_DEV},
	{"PNPDXXX", UNKNOWN_DEV}, {"", 0},
};

static const char *const modem_names[] = {
	"MODEM", "Modem", "modem", "FAX", "Fax", "fax", "56K", "56k", "K56", "33.6", "28.8", "14.4",
	"33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400", "V.90",
	"V.34", "V.32",
};

// Substring match, case sensitive: "Acme 56K Voice" passes through "56K", while "MoDem" matches
// nothing. A null name counts as no match, so the probe can pass names without testing them first.
static bool check_name(const char *name)
{
	if (!name)
		return false;
	for (const char *m : modem_names)
		if (strstr(name, m))
			return true;
	return false;
}

static const u64 legacy_bases[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};

// Whether some placement the device allows puts an 8-port window at one
// of the legacy COM addresses.
static bool check_resources(pnp_dev *dev)
{
	// Options other than I/O ranges, and windows under 8 ports, are passed over. A range with min
	// 0x200, max 0x3f8 and align 8 passes on 0x2f8, since 0x2f8 lies inside it and 0x2f8 % 8 is 0.
	// One fitting option is enough.
	pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (option->type != IORESOURCE_IO)
			continue;
		const pnp_port *o = &option->u.port;
		if (o->size < 8)
			continue;
		// The test takes max as the highest start address, not the end of the window. An align of
		// 0 means no constraint and is tested first, because the modulo would otherwise divide by
		// zero.
		for (u64 base : legacy_bases)
			if (base >= o->min && base <= o->max && (!o->align || base % o->align == 0))
				return true;
	}
	return false;
}

extern "C" int serial_pnp_probe(pnp_dev *dev, const pnp_device_id *dev_id)
{
	// A match by generic class says little about the device, so both tests must pass before it is
	// claimed. The name may come from the device or from its card, and a device without a card has
	// only its own name to go by.
	if (dev_id->driver_data & UNKNOWN_DEV) {
		if (!check_name(dev->name) && !(dev->card && check_name(dev->card->name)))
			return -ENODEV;
		if (!check_resources(dev))
			return -ENODEV;
	}

	uart_port port;
	memset(&port, 0, sizeof(port));
	if (pnp_irq_valid(dev, 0))
		port.irq = (unsigned)pnp_irq(dev, 0);
	// I/O ports are preferred over memory when a device has both, and a device with neither is
	// refused. The memory branch assigns flags outright, so it has to stay ahead of the lines that
	// OR further bits in.
	if (pnp_port_valid(dev, 0)) {
		port.io_base = (unsigned long)pnp_port_start(dev, 0);
		port.io_type = UPIO_PORT;
	} else if (pnp_mem_valid(dev, 0)) {
		port.map_base = pnp_mem_start(dev, 0);
		port.io_type = UPIO_MEM;
		port.flags = UARTF_IOREMAP;
	} else {
		return -ENODEV;
	}
	port.flags |= UARTF_SKIP_TEST | UARTF_BOOT_AUTOCONF;
	if (pnp_irq_valid(dev, 0) && (pnp_irq_flags(dev, 0) & IORESOURCE_IRQ_SHAREABLE))
		port.flags |= UARTF_SHARE_IRQ;
	// The clock is 16 times the highest rate: 1843200 / 16 = 115200 baud.
	port.uart_clock = 1843200;
	port.dev = &dev->dev;

	// The port structure lives on this stack frame, so only the line number outlasts the probe.
	// Any negative result reaches the PnP layer as -ENODEV, whatever the cause was.
	int line = serial8250_register_port(&port);
	if (line < 0)
		return -ENODEV;
	// Line + 1, so that 0 means none.
	dev->driver_data = (void *)(long)(line + 1);
	return 0;
}

extern "C" void serial_pnp_remove(pnp_dev *dev)
{
	long line = (long)dev->driver_data;
	dev->driver_data = nullptr;
	if (line)
		serial8250_unregister_port((int)(line - 1));
}

// The line is the PnP device's, so the legacy platform device's power
// callbacks pass it by: it is suspended and resumed from here.
extern "C" int serial_pnp_suspend(pnp_dev *dev, int)
{
	long line = (long)dev->driver_data;
	if (!line)
		return -ENODEV;
	serial8250_suspend_port((int)(line - 1));
	return 0;
}

extern "C" int serial_pnp_resume(pnp_dev *dev)
{
	long line = (long)dev->driver_data;
	if (!line)
		return -ENODEV;
	serial8250_resume_port((int)(line - 1));
	return 0;
}

// C++ wants designated initialisers in the order the members are declared, so a new callback has
// to be put in its declared place.
static pnp_driver serial_pnp_driver = {
	.name = "serial",
	.id_table = pnp_dev_table,
	.probe = serial_pnp_probe,
	.remove = serial_pnp_remove,
	.suspend = serial_pnp_suspend,
	.resume = serial_pnp_resume,
};

extern "C" int __init serial8250_pnp_init(void) { return pnp_register_driver(&serial_pnp_driver); }
extern "C" void serial8250_pnp_exit(void) { pnp_unregister_driver(&serial_pnp_driver); }
device_initcall(serial8250_pnp_init);
