// The 8250 PnP driver over fake PnP devices: the generic modem classes'
// name and window checks, the port described from the resources, the
// line kept for removal, and the ID table.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "pnp_env.h"
#include "vorix/errno.h"
#include "vorix/pnp.h"
#include "vorix/serial_core.h"

extern "C" {
// Ends at a row whose id is an empty string, which is what the loops below stop on.
extern const pnp_device_id pnp_dev_table[];
int serial_pnp_probe(pnp_dev *dev, const pnp_device_id *dev_id);
void serial_pnp_remove(pnp_dev *dev);
int serial_pnp_suspend(pnp_dev *dev, int state);
int serial_pnp_resume(pnp_dev *dev);
int serial8250_pnp_init(void);
}

namespace {
std::vector<uart_port> registered;
std::vector<int> unregistered;
std::vector<std::string> power;
pnp_driver *driver_registered;
// The line the next registration returns. A negative value makes registration fail with that
// error. Tests that change it put 3 back, since the variable outlives them.
int next_line = 3;
} // namespace

extern "C" {
// Keeps the driver's address, not a copy, so the test sees the driver's own structure.
int pnp_register_driver(pnp_driver *drv)
{
	driver_registered = drv;
	return drv->name ? 0 : -EINVAL;
}
void pnp_unregister_driver(pnp_driver *) {}
// The same line is returned until a test changes next_line, and a refused port is not recorded.
int serial8250_register_port(uart_port *port)
{
	if (next_line < 0)
		return next_line;
	registered.push_back(*port);
	return next_line;
}
void serial8250_unregister_port(int line) { unregistered.push_back(line); }
// Suspend and resume share one list, so their relative order can be checked.
void serial8250_suspend_port(int line) { power.push_back("suspend " + std::to_string(line)); }
void serial8250_resume_port(int line) { power.push_back("resume " + std::to_string(line)); }
}

// Compares the text exactly, so a wildcard row such as PNPCXXX is found only by its literal
// spelling.
static const pnp_device_id *find_id(const char *id)
{
	for (const pnp_device_id *p = pnp_dev_table; p->id[0]; p++)
		if (!strcmp(p->id, id))
			return p;
	return nullptr;
}

TEST(SerialPnp, GenericModemNeedsANameAndALegacyWindow)
{
	// min and max bound the base address, align is the step between possible bases, and size is
	// the number of ports.
	struct opt {
		u64 min, max, align, size;
	};
	const opt com2[] = {{0x2f8, 0x2f8, 8, 8}};
	// The first option reaches no legacy base, and the second has the right base but 4 ports where
	// 8 are needed.
	const opt odd[] = {{0x100, 0x1f8, 8, 8}, {0x3f8, 0x3f8, 8, 4}};
	// In steps of 0x100 from 0x200 the possible bases are 0x200 and 0x300. In steps of 8, as in
	// range8, 0x2f8 is among them.
	const opt range[] = {{0x200, 0x3ff, 0x100, 8}};	// 0x2e8 and 0x3e8 not aligned
	const opt range8[] = {{0x200, 0x3ff, 8, 8}};
	struct Case {
		// Either name may identify a modem: the second row passes on its card's name alone.
		const char *name, *card;
		const opt *opts;
		unsigned n;
		int result;
	} cases[] = {
		{"56K Voice Fax", nullptr, com2, 1, 0},
		{"Serial thing", "Acme V.90 card", com2, 1, 0},
		{"Serial thing", "Acme card", com2, 1, -ENODEV},
		{"Data/Fax device", nullptr, odd, 2, -ENODEV},	// no 8-port legacy window
		{"Data/Fax device", nullptr, range, 1, -ENODEV},
		{"Data/Fax device", nullptr, range8, 1, 0},
		{nullptr, nullptr, com2, 1, -ENODEV},
	};
	// The row is handed to the probe directly, since no bus matching takes place here.
	const pnp_device_id *generic = find_id("PNPCXXX");
	ASSERT_NE(generic, nullptr);
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << (k.name ? k.name : "(none)") << " / " << (k.card ? k.card : "-"));
		registered.clear();
		pnp_env_reset();
		pnp_dev *dev = pnp_env_dev("PNPC000");
		pnp_card card = {};
		if (k.name)
			strcpy(dev->name, k.name);
		if (k.card) {
			strcpy(card.name, k.card);
			dev->card = &card;
		}
		for (unsigned i = 0; i < k.n; i++)
			ASSERT_EQ(pnp_register_port_resource(dev, 0, k.opts[i].min, k.opts[i].max, k.opts[i].align,
							     k.opts[i].size, 0), 0);
		// Every case has a usable address assigned, so a refusal comes from the name or the
		// options and not from a missing resource.
		pnp_add_io_resource(dev, 0x2f8, 0x2ff, 0);
		EXPECT_EQ(serial_pnp_probe(dev, generic), k.result);
		EXPECT_EQ(registered.size(), k.result ? 0u : 1u);
		// The card is local to this round of the loop, and the device must not keep a pointer to
		// it.
		dev->card = nullptr;
	}
	// A listed ID is taken without either check.
	pnp_dev *dev = pnp_env_dev("PNP0501");
	pnp_add_io_resource(dev, 0x3e8, 0x3ef, 0);
	EXPECT_EQ(serial_pnp_probe(dev, find_id("PNP0501")), 0);
	pnp_env_reset();
}

TEST(SerialPnp, PortFromResourcesAndTheLineForRemoval)
{
	const pnp_device_id *id = find_id("PNP0501");
	registered.clear();
	unregistered.clear();
	next_line = 3;
	pnp_env_reset();
	pnp_dev &dev = *pnp_env_dev("PNP0501");
	pnp_add_io_resource(&dev, 0x3f8, 0x3ff, 0);
	// The shareable flag on the interrupt is what adds UARTF_SHARE_IRQ to the port; the memory
	// port below, without a usable interrupt, lacks it.
	pnp_add_irq_resource(&dev, 4, IORESOURCE_IRQ_SHAREABLE);
	ASSERT_EQ(serial_pnp_probe(&dev, id), 0);
	ASSERT_EQ(registered.size(), 1u);
	EXPECT_EQ(registered[0].io_base, 0x3f8u);
	EXPECT_EQ(registered[0].io_type, UPIO_PORT);
	EXPECT_EQ(registered[0].irq, 4u);
	// 115200 baud times 16.
	EXPECT_EQ(registered[0].uart_clock, 1843200u);
	EXPECT_EQ(registered[0].flags, UARTF_SKIP_TEST | UARTF_BOOT_AUTOCONF | UARTF_SHARE_IRQ);
	EXPECT_EQ(registered[0].dev, &dev.dev);
	serial_pnp_remove(&dev);
	serial_pnp_remove(&dev);
	EXPECT_EQ(unregistered, std::vector<int>{3}) << "line 3, once, though stored as 4";

	// Memory only: mapped by the 8250 driver.
	registered.clear();
	pnp_dev &mdev = *pnp_env_dev("PNP0501");
	pnp_add_mem_resource(&mdev, 0xfed00000, 0xfed000ff, 0);
	pnp_add_irq_resource(&mdev, 5, IORESOURCE_DISABLED);	// an unused line gives none
	ASSERT_EQ(serial_pnp_probe(&mdev, id), 0);
	EXPECT_EQ(registered[0].map_base, 0xfed00000u);
	EXPECT_EQ(registered[0].io_type, UPIO_MEM);
	// UARTF_IOREMAP is set because the port gives only a physical address, not a mapped one.
	EXPECT_EQ(registered[0].flags, UARTF_IOREMAP | UARTF_SKIP_TEST | UARTF_BOOT_AUTOCONF);
	EXPECT_EQ(registered[0].irq, 0u);

	// No address, or a refused registration: no device.
	pnp_dev *none = pnp_env_dev("PNP0501");
	// A disabled window does not count as an address.
	pnp_add_io_resource(none, 0x2e8, 0x2ef, IORESOURCE_DISABLED);
	EXPECT_EQ(serial_pnp_probe(none, id), -ENODEV);
	next_line = -ENOSPC;
	// The device still has its resources from above, so only the registration can fail. The probe
	// reports -ENODEV whatever the error, here -ENOSPC.
	EXPECT_EQ(serial_pnp_probe(&dev, id), -ENODEV);
	// A failed probe must leave no line behind, or a later removal would unregister a port that
	// was never registered.
	EXPECT_EQ(dev.driver_data, nullptr);
	next_line = 3;
	pnp_env_reset();
}

TEST(SerialPnp, IdTable)
{
	int rows = 0, generic = 0;
	for (const pnp_device_id *p = pnp_dev_table; p->id[0]; p++, rows++) {
		// An ID is three letters for the maker and four characters for the product.
		EXPECT_EQ(strlen(p->id), 7u) << rows;
		// Adds one for each row with the value 0x3000, which marks the generic modem classes that
		// need the name and window checks.
		generic += p->driver_data == 0x3000;
	}
	EXPECT_EQ(rows, 151);
	EXPECT_EQ(generic, 2);
	EXPECT_EQ(find_id("PNPDXXX")->driver_data, 0x3000u);
}

TEST(SerialPnp, RegistersTheDriverSerial)
{
	EXPECT_EQ(serial8250_pnp_init(), 0);
	// Must hold before the name and the hooks are read through the pointer.
	ASSERT_NE(driver_registered, nullptr);
	EXPECT_STREQ(driver_registered->name, "serial");
	EXPECT_EQ(driver_registered->suspend, serial_pnp_suspend);
	EXPECT_EQ(driver_registered->resume, serial_pnp_resume);
}

// The line the probe registered is suspended and resumed; a device
// without one refuses both.
TEST(SerialPnp, PowerGoesToTheRegisteredLine)
{
	power.clear();
	next_line = 1;
	pnp_env_reset();
	pnp_dev *dev = pnp_env_dev("PNP0501");
	// No probe has run yet, so the device has no line to act on.
	EXPECT_EQ(serial_pnp_suspend(dev, 3), -ENODEV);
	EXPECT_EQ(serial_pnp_resume(dev), -ENODEV);
	pnp_add_io_resource(dev, 0x2f8, 0x2ff, 0);
	ASSERT_EQ(serial_pnp_probe(dev, find_id("PNP0501")), 0);
	EXPECT_EQ(serial_pnp_suspend(dev, 3), 0);
	EXPECT_EQ(serial_pnp_resume(dev), 0);
	// Two entries and no more: the refused calls above did not reach the 8250 driver.
	EXPECT_EQ(power, (std::vector<std::string>{"suspend 1", "resume 1"}));
	next_line = 3;
	pnp_env_reset();
}
