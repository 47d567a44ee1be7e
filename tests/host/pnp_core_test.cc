// The PnP core over the device model and a sysfs stand-in: identifier
// comparison and conversion, protocol numbering, and what binding a
// driver does to a device's state and activation.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "fake_sysfs.h"
#include "host_support.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/pnp.h"

extern "C" {
int devices_init(void);
int buses_init(void);
int classes_init(void);
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, void *) { return 0; }
int param_get_int(char *, void *) { return 0; }
resource ioport_resource = {.start = 0, .end = 0xffff};
resource iomem_resource = {.start = 0, .end = ~0ULL};
// The answers of 0 here and below make the requests for regions, interrupts and DMA channels
// succeed, so nothing in these tests is busy on the machine side.
int __check_region(resource *, resource_size_t, resource_size_t) { return 0; }
int request_threaded_irq(unsigned int, irq_handler_t, irq_handler_t, unsigned long, const char *, void *) { return 0; }
void free_irq(unsigned int, void *) {}
int request_dma(unsigned int, const char *) { return 0; }
void free_dma(unsigned int) {}
void pcibios_penalize_isa_irq(int, int) {}
// Returning null ends a walk over the PCI devices at its first step.
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *) { return nullptr; }
void pci_dev_put(pci_dev *) {}
int pci_read_config_dword(pci_dev *, int, u32 *v) { *v = 0; return 0; }
}

namespace {

int set_calls, disable_calls;
int proto_set(pnp_dev *) { set_calls++; return 0; }
int proto_disable(pnp_dev *) { disable_calls++; return 0; }

std::vector<std::string> probes;
int probe_result;
// Notes "device name, matched table id", so a test sees both that the probe ran and which table
// entry the bus chose. The result comes from probe_result, which must be set before the driver is
// registered.
int record_probe(pnp_dev *dev, const pnp_device_id *id)
{
	probes.push_back(std::string(dev_name(&dev->dev)) + " " + id->id);
	return probe_result;
}

class PnpCore : public ::testing::Test {
protected:
	// Runs once for the whole suite, so bus, protocol numbers and pnp_global carry over from test
	// to test. Each test has to remove its own devices and protocols, or the numbers expected by a
	// later one shift.
	static void SetUpTestSuite()
	{
		fake_sysfs_reset();
		uevent_helper[0] = '\0';
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(bus_register(&pnp_bus_type), 0);
	}
	void SetUp() override
	{
		probes.clear();
		probe_result = 0;
		set_calls = disable_calls = 0;
		// Takes and drops the log text left by an earlier test.
		host_log_take();
	}
};

TEST_F(PnpCore, IdentifierComparison)
{
	pnp_dev dev = {};
	// Two ids chained by hand: the match may come from either, which is how "ABC1234" gives 1
	// although the first id is PNP0c02.
	pnp_id id = {}, second = {};
	memcpy(id.id, "PNP0c02", 8);
	memcpy(second.id, "ABC1234", 8);
	id.next = &second;
	dev.id = &id;
	// The driver's id may hold a capital X in place of a hex digit; a small x is no wildcard, so
	// "PNP0xXX" fails. Digits compare without regard to case, the three vendor letters with it,
	// and the length must agree.
	struct Case {
		const char *driver_id;
		int match;
	} cases[] = {
		{"PNP0C02", 1}, {"PNP0c02", 1}, {"PNP0CXX", 1}, {"PNPXXXX", 1}, {"pnp0c02", 0}, {"PNP0C0", 0},
		{"PNP0C021", 0}, {"ANYDEVS", 1}, {"ABC1234", 1}, {"ABCX234", 1}, {"ABDX234", 0}, {"PNP0c03", 0}, {"PNP0xXX", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(compare_pnp_id(dev.id, c.driver_id), c.match) << c.driver_id;
	EXPECT_EQ(compare_pnp_id(nullptr, "ANYDEVS"), 0) << "a device without ids";
	EXPECT_EQ(compare_pnp_id(dev.id, nullptr), 0);

	char text[8];
	// The first two bytes hold three 5-bit letters counted from A = 1: 0x41d0 splits into 16, 14,
	// 16, which is P, N, P. The other two bytes are printed as hex digits. Copying with memcpy
	// keeps this byte order whatever the host's own is.
	const u8 bytes[4] = {0x41, 0xd0, 0x0c, 0x02};
	u32 eisa;
	memcpy(&eisa, bytes, 4);
	pnp_eisa_id_to_string(eisa, text);
	EXPECT_STREQ(text, "PNP0c02");
}

TEST_F(PnpCore, ProtocolsAndDevices)
{
	pnp_protocol a = {.name = "a"}, b = {.name = "b"}, c = {.name = "c"};
	ASSERT_EQ(pnp_register_protocol(&a), 0);
	ASSERT_EQ(pnp_register_protocol(&b), 0);
	EXPECT_EQ(a.number, 0);
	EXPECT_EQ(b.number, 1);
	// Giving up number 0 while 1 is still taken shows that a new protocol gets the lowest free
	// number, not the next one.
	pnp_unregister_protocol(&a);
	ASSERT_EQ(pnp_register_protocol(&c), 0);
	EXPECT_EQ(c.number, 0);
	EXPECT_STREQ(dev_name(&c.dev), "pnp0");

	// The id is stored with its hex digits in lower case. Protocol number 0 and device number 3
	// make up the name "00:03" in the sysfs paths below.
	pnp_dev *dev = pnp_alloc_dev(&c, 3, "PNP0C0A");
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->id->id, "PNP0c0a");
	// 24 address bits, which reach the first 16 MiB.
	EXPECT_EQ(dev->dma_mask, 0xffffffu);
	ASSERT_NE(pnp_add_id(dev, "ABCDEF0"), nullptr);
	EXPECT_STREQ(dev->id->next->id, "ABCdef0");
	pnp_add_io_resource(dev, 0x3f8, 0x3ff, 0);
	ASSERT_EQ(pnp_add_device(dev), 0);
	EXPECT_EQ(fake_sysfs_show("devices/pnp0/00:03/id"), "PNP0c0a\nABCdef0\n");
	EXPECT_EQ(fake_sysfs_show("devices/pnp0/00:03/resources"), "state = disabled\nio 0x3f8-0x3ff\n");
	pnp_card card = {};
	// Only the pointer being set matters for the refusal. It is cleared again before the removal,
	// so the device goes away as one without a card.
	dev->card = &card;
	EXPECT_EQ(pnp_add_device(dev), -EINVAL) << "a card's device is added through its card";
	dev->card = nullptr;
	__pnp_remove_device(dev);
	pnp_unregister_protocol(&c);
	pnp_unregister_protocol(&b);
}

TEST_F(PnpCore, BindingFlagsAndStates)
{
	pnp_protocol proto = {.name = "t", .set = proto_set, .disable = proto_disable};
	ASSERT_EQ(pnp_register_protocol(&proto), 0);
	// Ports start at 0x2f8 + 8n, so device 0 has 0x2f8-0x2ff and device 1 has 0x300-0x307, and the
	// two do not conflict. The state and capabilities are filled in before the device is added.
	auto make = [&](int n, bool active, int caps) {
		pnp_dev *d = pnp_alloc_dev(&proto, n, "PNP0501");
		d->active = active;
		d->capabilities = caps;
		pnp_add_io_resource(d, 0x2f8 + n * 8, 0x2ff + n * 8, 0);
		EXPECT_EQ(pnp_add_device(d), 0);
		return d;
	};
	// PNP0501 misses the first entry and matches the second by its wildcards, so the recorded
	// probe names PNP05XX.
	static const pnp_device_id ids[] = {{"PNP0500", 1}, {"PNP05XX", 2}, {"", 0}};

	// Do not change: an inactive device stays inactive, the probe runs
	// with the first matching table entry.
	pnp_dev *inactive = make(0, false, PNP_CONFIGURABLE | PNP_WRITE);
	pnp_driver keep = {.name = "keep", .id_table = ids, .flags = PNP_DRIVER_RES_DO_NOT_CHANGE, .probe = record_probe};
	// Registration binds the devices already on the bus, so the probe has run by the time it
	// returns.
	ASSERT_EQ(pnp_register_driver(&keep), 0);
	EXPECT_EQ(probes, std::vector<std::string>{"00:00 PNP05XX"});
	EXPECT_EQ(inactive->active, 0);
	EXPECT_EQ(inactive->status, PNP_ATTACHED);
	EXPECT_EQ(inactive->driver, &keep);
	pnp_unregister_driver(&keep);
	EXPECT_EQ(inactive->status, PNP_READY);

	// Disable: an active device that cannot be switched off is refused.
	pnp_dev *stuck = make(1, true, 0);
	pnp_driver off = {.name = "off", .id_table = ids, .flags = PNP_DRIVER_RES_DISABLE, .probe = record_probe};
	probes.clear();
	// The refusal concerns one device only; registering the driver still succeeds.
	ASSERT_EQ(pnp_register_driver(&off), 0);
	EXPECT_EQ(stuck->status, PNP_READY);
	EXPECT_EQ(stuck->driver, nullptr);
	EXPECT_EQ(stuck->active, 1);
	// ... while one that can be is disabled before its probe.
	EXPECT_EQ(inactive->status, PNP_ATTACHED) << "inactive: nothing to disable";
	pnp_unregister_driver(&off);

	// Default flags activate; a failing probe leaves the device READY
	// and disabled again.
	probe_result = -EIO;
	ASSERT_EQ(0, pnp_register_port_resource(inactive, 0, 0x3e8, 0x3e8, 8, 8, 0));
	pnp_driver failing = {.name = "failing", .id_table = ids, .probe = record_probe};
	// Needed for the clean-up after the failed probe: without PNP_DISABLE the device would stay
	// active.
	inactive->capabilities |= PNP_DISABLE;
	ASSERT_EQ(pnp_register_driver(&failing), 0);
	// Device 1 matches this driver too, but it is already active and cannot be switched off, so it
	// adds to neither counter. The one set and the one disable both belong to device 0.
	EXPECT_EQ(set_calls, 1);
	EXPECT_EQ(inactive->status, PNP_READY);
	EXPECT_EQ(inactive->active, 0);
	EXPECT_EQ(disable_calls, 1);
	pnp_unregister_driver(&failing);

	// An attached device refuses a second attach.
	EXPECT_EQ(pnp_device_attach(inactive), 0);
	EXPECT_EQ(pnp_device_attach(inactive), -EBUSY);
	pnp_device_detach(inactive);
	EXPECT_EQ(inactive->status, PNP_READY);

	// Both devices refer to proto, a local, so they go before it is unregistered.
	__pnp_remove_device(inactive);
	__pnp_remove_device(stuck);
	pnp_unregister_protocol(&proto);
}

}  // namespace

// A firmware device whose registration fails (its name is taken on the
// bus) is neither listed nor left behind in the global list once freed.
TEST_F(PnpCore, FirmwareDeviceRefusedByTheBusLeavesNoTrace)
{
	pnp_protocol holder = {.name = "h"};
	ASSERT_EQ(pnp_register_protocol(&holder), 0);
	ASSERT_EQ(holder.number, 0);
	pnp_dev *taken = pnp_alloc_dev(&holder, 0, "PNP0c02");
	ASSERT_NE(taken, nullptr);
	// The firmware protocol will be number 1, its first device "01:00".
	ASSERT_EQ(dev_set_name(&taken->dev, "01:00"), 0);
	ASSERT_EQ(pnp_add_device(taken), 0);

	const char *ids[] = {"PNP0501"};
	resource res[] = {{.start = 0x3f8, .end = 0x3ff, .flags = IORESOURCE_IO}};
	EXPECT_NE(pnp_firmware_add_device(ids, 1, "COM1", res, 1), 0);
	std::vector<pnp_dev *> listed;
	pnp_dev *d;
	list_for_each_entry(d, &pnp_global, global_list)
		listed.push_back(d);
	// Only the device that was added properly may be linked. A refused device still on the list
	// would leave it pointing into freed memory, which this walk or the removal below would touch.
	EXPECT_EQ(listed, std::vector<pnp_dev *>{taken});
	__pnp_remove_device(taken);
	EXPECT_TRUE(list_empty(&pnp_global));
	pnp_unregister_protocol(&holder);
}
