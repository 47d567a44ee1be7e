// PHYs over a fake MDIO bus of register files: the scan and its errors,
// binding by identifier and mask, fixups, attaching with the generic
// driver, the MII register decode, the link state machine driven pass by
// pass, ethtool settings and the MII ioctls.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "drivers/base/base.h"
#include "fake_sysfs.h"
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/ethtool.h"
#include "vorix/irq.h"
#include "vorix/netdevice.h"
#include "vorix/phy.h"

namespace {

// One PHY's registers; BMSR's link bit can latch low once.
struct fake_phy {
	// A PHY that is not present answers 0xffff to plain reads, which the scan takes as an empty
	// address.
	bool present = false;
	// Fails every read with -ETIMEDOUT, even on an absent PHY, because it is tested before
	// present. Writes still succeed.
	bool read_error = false;
	bool latched_low = false;
	u16 regs[32] = {};
	// Counts read attempts, failed ones and reads of absent PHYs included, so a test can tell an
	// address that was probed and found empty from one that was skipped.
	int reads = 0;
	// Register and value of each write in order. Tests clear it before a step that must not touch
	// the PHY and then check that it is still empty.
	std::vector<std::pair<int, u16>> writes;
};

struct fake_mdio {
	fake_phy phy[32];
	// Identifier halves given to clause 45 reads. They belong to the whole bus, so any address
	// answers with them once c45_present is set.
	u16 c45_id[2] = {0, 0};
	bool c45_present = false;
};

// The register files behind every fake bus: the callbacks ignore their mii_bus argument and go
// through this pointer. Two buses with different PHYs therefore need it swapped between their
// registrations.
fake_mdio *fm;

int fake_read(mii_bus *, int addr, int reg)
{
	fake_phy &p = fm->phy[addr];
	p.reads++;
	if (p.read_error)
		return -ETIMEDOUT;
	// A clause 45 register number carries the device address in bits 16 to 20 and the register in
	// the low 16. Only device 4 answers here, so (4 << 16) | MII_PHYSID1 gives c45_id[0], and any
	// other register of that device gives c45_id[1].
	if (reg & MII_ADDR_C45) {
		if (!fm->c45_present || ((reg >> 16) & 0x1f) != 4)
			return 0xffff;
		return (reg & 0xffff) == MII_PHYSID1 ? fm->c45_id[0] : fm->c45_id[1];
	}
	if (!p.present)
		return 0xffff;
	// The first read reports the link down and clears the flag, so the second read shows the real
	// bit. Code that reads BMSR just once would report a loss that is already over.
	if (reg == MII_BMSR && p.latched_low) {
		p.latched_low = false;
		return p.regs[reg] & ~BMSR_LSTATUS;
	}
	return p.regs[reg & 31];
}

// Values are stored as written and no bit clears itself: BMCR_ANRESTART or BMCR_RESET stays in the
// register, where a test can still see it.
int fake_write(mii_bus *, int addr, int reg, u16 val)
{
	fake_phy &p = fm->phy[addr];
	p.writes.push_back({reg, val});
	p.regs[reg & 31] = val;
	return 0;
}

int carrier_ons, carrier_offs, link_calls;
// Counts schedule_work calls. SetUp does not reset it, so a test that checks it must zero it
// first.
int work_queued;
}

extern "C" {
int devices_init(void);
int buses_init(void);
int classes_init(void);
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
// Besides counting, the carrier fakes change the real state bit, so netif_carrier_ok gives the
// tests a true answer.
void netif_carrier_on(net_device *dev)
{
	carrier_ons++;
	clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
void netif_carrier_off(net_device *dev)
{
	carrier_offs++;
	set_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
// Counts the item and reports it queued but runs nothing. A test plays the worker by calling
// phy_change itself.
int schedule_work(work_item *) { return ++work_queued, 1; }
int cancel_work_sync(work_item *) { return 0; }
// Delayed work never fires, so the state machine advances only when a test makes a pass.
int schedule_delayed_work(delayed_work *, unsigned long) { return 1; }
// What the next interrupt request returns. The resting value is a refusal, and a test that sets 0
// puts it back afterwards.
int request_irq_result = -EBUSY;
irq_handler_t got_handler;
const char *got_irq_name;
int irq_line_disabled; // disables minus enables of the line
// Keeps the handler and name whether or not the request succeeds, so a test can raise the
// interrupt by calling got_handler.
int request_threaded_irq(unsigned int, irq_handler_t handler, irq_handler_t, unsigned long, const char *name, void *)
{
	got_handler = handler;
	got_irq_name = name;
	return request_irq_result;
}
void free_irq(unsigned int, void *) {}
void init_timer_key(timer_list *, const char *, void *) {}
int param_set_int(const char *, void *) { return 0; }
int param_get_int(char *, void *) { return 0; }
void enable_irq(unsigned int) { irq_line_disabled--; }
void disable_irq(unsigned int) { irq_line_disabled++; }
void disable_irq_nosync(unsigned int) { irq_line_disabled++; }
}

namespace {

// A 10/100 PHY with negotiation, identifier 0x00221613.
void plant_phy(int addr, u32 id = 0x00221613)
{
	fake_phy &p = fm->phy[addr];
	// Starts from a blank record, so planting an address again also clears its read count, its
	// write log and its error flags.
	p = fake_phy{};
	p.present = true;
	p.regs[MII_PHYSID1] = (u16)(id >> 16);
	p.regs[MII_PHYSID2] = (u16)id;
	// Neither BMSR_LSTATUS nor BMSR_ANEGCOMPLETE is set: the link starts down and negotiation
	// unfinished until a test sets those bits.
	p.regs[MII_BMSR] = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ANEGCAPABLE;
	p.regs[MII_BMCR] = BMCR_ANENABLE;
}

// The bus is allocated but not registered, so a test can still change its mask, interrupt table or
// operations. The id becomes the first part of each PHY's name: "spec" with address 3 gives
// "spec:03".
mii_bus *new_bus(const char *id)
{
	mii_bus *bus = mdiobus_alloc();
	bus->name = "fake";
	strcpy(bus->id, id);
	bus->read = fake_read;
	bus->write = fake_write;
	return bus;
}

// For a registered bus only, and in this order. A bus whose registration failed is released with
// mdiobus_free alone.
void drop_bus(mii_bus *bus)
{
	mdiobus_unregister(bus);
	mdiobus_free(bus);
}

// A zeroed interface that is never registered, so the caller releases it with plain free once no
// PHY is attached to it.
net_device *new_netdev()
{
	auto *dev = (net_device *)calloc(1, sizeof(net_device));
	strcpy(dev->name, "eth0");
	// Starts without carrier, so a later netif_carrier_ok proves that the PHY code turned it on.
	set_bit(__LINK_STATE_NOCARRIER, &dev->state);
	return dev;
}

void note_link(net_device *) { link_calls++; }

// The driver link of a PHY, reached through the bus's device list.
std::string driver_of(const std::string &name)
{
	// Follows two links: from the bus's list to the device's directory, then that directory's
	// driver link. The result is empty when no driver is bound.
	return fake_sysfs_link_target(fake_sysfs_link_target("bus/mdio_bus/devices/" + name) + "/driver");
}

// The driver core is set up once for the suite, while register files and counters are new for each
// test. Fixups are never removed, so those registered by one test also run for matching PHYs of
// later tests in the same process.
class Phy : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		fake_sysfs_reset();
		uevent_helper[0] = '\0';
		// The device, bus and class cores come first because phy_init registers its bus type and
		// generic driver with them.
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(phy_init(), 0);
	}
	void SetUp() override
	{
		fm = new fake_mdio;
		carrier_ons = carrier_offs = link_calls = 0;
		// Taking the log also empties it, so a test's searches see only the messages of its own
		// steps.
		host_log_take();
	}
	// Tests drop their buses inside their own bodies, and an attached object goes at the end of
	// its scope, so the buses are gone before the registers behind them are freed.
	void TearDown() override { delete fm; }
};

TEST_F(Phy, BusRegistrationScansEveryAddressOnce)
{
	mii_bus *nowrite = new_bus("nw");
	nowrite->write = nullptr;
	// A bus without a write operation is refused before it is registered, which is why
	// mdiobus_free alone follows.
	EXPECT_EQ(mdiobus_register(nowrite), -EINVAL);
	mdiobus_free(nowrite);
	EXPECT_EQ(mdiobus_register(nullptr), -EINVAL);

	plant_phy(1);
	plant_phy(5, 0x01410cc2);
	// All ones in the low 29 bits is an empty address, whatever the top bits say.
	plant_phy(9, 0x1fffffff);
	// 0xbfffffff & 0x1fffffff is 0x1fffffff, so this identifier counts as empty although it is not
	// all ones.
	plant_phy(10, 0xbfffffff);
	mii_bus *bus = new_bus("fake-0");
	ASSERT_EQ(mdiobus_register(bus), 0);
	EXPECT_NE(host_log_take().find("fake: probed"), std::string::npos);
	for (int i = 0; i < 32; i++) {
		bool want = i == 1 || i == 5;
		EXPECT_EQ(bus->addr_map[i] != nullptr, want) << i;
		// Two reads, one for each identifier half, at empty and occupied addresses alike. No
		// driver matches these PHYs, so registering them adds no further reads.
		EXPECT_EQ(fm->phy[i].reads, 2) << i;
	}
	phy_device *p5 = bus->addr_map[5];
	EXPECT_EQ(p5->phy_id, 0x01410cc2u);
	EXPECT_EQ(p5->addr, 5);
	EXPECT_STREQ(dev_name(&p5->dev), "fake-0:05");
	// These are the values of a fresh record that no driver has touched. PHY_POLL comes from the
	// bus having no interrupt table.
	EXPECT_EQ(p5->state, PHY_DOWN);
	EXPECT_EQ(p5->duplex, -1);
	EXPECT_EQ(p5->link, 1);
	EXPECT_EQ(p5->irq, PHY_POLL);
	EXPECT_TRUE(fake_sysfs_exists("bus/mdio_bus/devices/fake-0:05"));
	// The lookup returns the device with a reference held, which the put_device below gives back.
	EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, "fake-0:01"), &bus->addr_map[1]->dev);
	put_device(&bus->addr_map[1]->dev);

	// The slot is taken: a second PHY record for address 5 is refused.
	phy_device *dup = phy_device_create(bus, 5, 0x1234);
	ASSERT_FALSE(IS_ERR(dup));
	// The refused record still belongs to the caller, so it is released with phy_device_free and
	// the slot keeps its first owner.
	EXPECT_EQ(phy_device_register(dup), -EINVAL);
	EXPECT_EQ(bus->addr_map[5], p5);
	phy_device_free(dup);

	drop_bus(bus);
	EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, "fake-0:05"), nullptr);
}

TEST_F(Phy, SkipMaskAndInterruptTable)
{
	for (int i = 0; i < 32; i++)
		plant_phy(i);
	int irqs[32];
	for (int i = 0; i < 32; i++)
		irqs[i] = 40 + i;
	mii_bus *bus = new_bus("skip");
	// A set bit skips its address. Only bit 0 is clear, so address 0 alone is probed although all
	// 32 hold a PHY.
	bus->skip_mask = 0xfffffffe;
	// The table is indexed by address, so address 0 gets interrupt 40.
	bus->irq = irqs;
	ASSERT_EQ(mdiobus_register(bus), 0);
	EXPECT_NE(bus->addr_map[0], nullptr);
	EXPECT_EQ(bus->addr_map[0]->irq, 40);
	for (int i = 1; i < 32; i++) {
		EXPECT_EQ(bus->addr_map[i], nullptr);
		// A skipped address must see no bus traffic at all, not merely have its result thrown
		// away.
		EXPECT_EQ(fm->phy[i].reads, 0);
	}
	drop_bus(bus);
}

TEST_F(Phy, ReadErrorFailsTheWholeRegistration)
{
	plant_phy(0);
	plant_phy(2);
	plant_phy(4);
	fm->phy[7].read_error = true;
	mii_bus *bus = new_bus("bad");
	// The scan reports -EIO whatever the bus returned; the fake read itself gives -ETIMEDOUT. The
	// PHYs at 0, 2 and 4 were already registered and have to be taken off again.
	EXPECT_EQ(mdiobus_register(bus), -EIO);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(bus->addr_map[i], nullptr);
	EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, "bad:00"), nullptr);
	EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, "bad:02"), nullptr);
	EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, "bad:04"), nullptr);
	// The scan stops at the first error, so address 8 is never asked.
	EXPECT_EQ(fm->phy[8].reads, 0);
	mdiobus_free(bus);
}

// A bus may be registered again after a failed scan or an unregistration:
// its device is set up once and only added again.
TEST_F(Phy, BusRegistersAgainAfterFailureOrUnregistration)
{
	plant_phy(3);
	fm->phy[6].read_error = true;
	mii_bus *bus = new_bus("again");
	EXPECT_EQ(mdiobus_register(bus), -EIO);
	// Drops the messages of the failed attempt, so the search below covers the two later
	// registrations.
	host_log_take();
	fm->phy[6].read_error = false;
	ASSERT_EQ(mdiobus_register(bus), 0);
	EXPECT_NE(bus->addr_map[3], nullptr);
	EXPECT_TRUE(fake_sysfs_exists("bus/mdio_bus/devices/again:03"));
	mdiobus_unregister(bus);
	EXPECT_EQ(bus->addr_map[3], nullptr);
	ASSERT_EQ(mdiobus_register(bus), 0);
	EXPECT_NE(bus->addr_map[3], nullptr);
	// The kobject code logs this phrase when an object is initialized a second time, so its
	// absence shows that the bus device was set up only once.
	EXPECT_EQ(host_log_take().find("initialized object"), std::string::npos);
	drop_bus(bus);
	EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, "again:03"), nullptr);
}

TEST_F(Phy, MatchByIdentifierUnderTheMask)
{
	struct {
		// A PHY matches when both identifiers agree in the bits set in the mask. 0x00221613 and
		// 0x00221610 differ only in the low four bits, which 0xfffffff0 ignores, while 0x00221623
		// also differs above them. A zero mask matches everything.
		u32 dev_id, drv_id, mask;
		bool match;
	} rows[] = {
		{0x00221613, 0x00221610, 0xfffffff0, true},  {0x00221623, 0x00221610, 0xfffffff0, false},
		{0x00221613, 0x00221613, 0xffffffff, true},  {0x00221612, 0x00221613, 0xffffffff, false},
		{0x12345678, 0x00000000, 0x00000000, true},  {0x00221613, 0xffffffff, 0xffffffff, false},
	};
	for (const auto &r : rows) {
		// Matching needs only the identifiers and the mask, so neither object is registered.
		phy_device pd = {};
		pd.phy_id = r.dev_id;
		phy_driver pdrv = {};
		pdrv.phy_id = r.drv_id;
		pdrv.id_mask = r.mask;
		EXPECT_EQ(mdio_bus_match(&pd.dev, &pdrv.driver) != 0, r.match) << std::hex << r.dev_id;
	}
}

int specific_probes;
int specific_probe(phy_device *) { return ++specific_probes, 0; }

TEST_F(Phy, SpecificDriverBindsAndStaysOnDetach)
{
	phy_driver drv = {};
	drv.phy_id = 0x00221610;
	drv.name = "fake-specific";
	// Ignoring the low four bits, the driver takes 0x00221613 at address 3 and leaves 0x00221620
	// at address 4 alone.
	drv.id_mask = 0xfffffff0;
	drv.features = SUPPORTED_100baseT_Full | SUPPORTED_Autoneg;
	drv.flags = 0;
	drv.probe = specific_probe;
	drv.config_aneg = genphy_config_aneg;
	drv.read_status = genphy_read_status;
	// Registered before the bus, so the driver binds during the scan, while mdiobus_register is
	// still running.
	ASSERT_EQ(phy_driver_register(&drv), 0);
	specific_probes = 0;
	plant_phy(3);
	plant_phy(4, 0x00221620);
	mii_bus *bus = new_bus("spec");
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p3 = bus->addr_map[3], *p4 = bus->addr_map[4];
	EXPECT_EQ(p3->drv, &drv);
	EXPECT_EQ(specific_probes, 1);
	EXPECT_EQ(p3->state, PHY_READY);
	// Probing copies the driver's feature set into both fields; the status registers, which offer
	// more modes, are not consulted.
	EXPECT_EQ(p3->supported, drv.features);
	EXPECT_EQ(p3->advertised, drv.features);
	// The generic driver does not bind by itself: a PHY that no specific driver claims stays
	// unbound until an interface attaches.
	EXPECT_EQ(p4->dev.driver, nullptr);
	EXPECT_EQ(driver_of("spec:03"), "bus/mdio_bus/drivers/fake-specific");

	net_device *nd = new_netdev();
	EXPECT_EQ(phy_attach_direct(nd, p3, 0, PHY_INTERFACE_MODE_MII), 0);
	EXPECT_EQ(p3->netdev, nd);
	// Without a suspend operation system sleep leaves the PHY alone.
	size_t writes = fm->phy[3].writes.size();
	EXPECT_EQ(mdio_bus_suspend(&p3->dev, 0), 0);
	EXPECT_EQ(mdio_bus_resume(&p3->dev), 0);
	EXPECT_EQ(fm->phy[3].writes.size(), writes);
	phy_detach(p3);
	EXPECT_EQ(p3->netdev, nullptr);
	// Detaching takes only the generic driver away. A specific driver was bound by the bus, not by
	// the attach, and remains.
	EXPECT_EQ(p3->dev.driver, &drv.driver);
	drop_bus(bus);
	// The driver lives on this stack frame, so it must be unregistered before the test returns,
	// after the bus with the PHY bound to it is gone.
	phy_driver_unregister(&drv);
	free(nd);
}

int refusing_probe(phy_device *) { return -EIO; }

// A driver that refuses a PHY is neither kept as its driver nor held.
TEST_F(Phy, RefusedProbeLeavesNoDriverBehind)
{
	phy_driver drv = {};
	drv.phy_id = 0x00221630;
	drv.name = "fake-refusing";
	drv.id_mask = 0xfffffff0;
	drv.probe = refusing_probe;
	ASSERT_EQ(phy_driver_register(&drv), 0);
	// Taken after registration, when the driver's private part exists, and before the scan, so a
	// reference leaked by the failed probe would show as a higher count.
	int held = atomic_read(&drv.driver.p->kobj.kref.refcount);
	plant_phy(5, 0x00221631);
	mii_bus *bus = new_bus("refuse");
	// A refused probe does not fail the scan: the PHY stays on the bus without a driver.
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p = bus->addr_map[5];
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->dev.driver, nullptr);
	EXPECT_EQ(p->drv, nullptr);
	EXPECT_EQ(atomic_read(&drv.driver.p->kobj.kref.refcount), held);
	// System sleep finds no driver to call.
	EXPECT_EQ(mdio_bus_suspend(&p->dev, 0), 0);
	drop_bus(bus);
	phy_driver_unregister(&drv);
}

TEST_F(Phy, GenericDriverForAttachOnlyAndClause45Refused)
{
	plant_phy(6);
	// BMSR_ESTATEN says that the extended status register is valid. Without it the 1000/full
	// ability planted in the next line would not be looked at.
	fm->phy[6].regs[MII_BMSR] |= BMSR_ESTATEN;
	fm->phy[6].regs[MII_ESTATUS] = ESTATUS_1000_TFULL;
	mii_bus *bus = new_bus("gen");
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p = bus->addr_map[6];
	EXPECT_EQ(p->dev.driver, nullptr);
	net_device *nd = new_netdev();
	// The attach looks the PHY up by name, finds it without a driver and binds the generic one.
	// The flags are kept unchanged in attach_flags.
	phy_device *got = phy_attach(nd, "gen:06", 0x5, PHY_INTERFACE_MODE_MII);
	ASSERT_EQ(got, p);
	EXPECT_EQ(p->drv, &genphy_driver);
	EXPECT_EQ(p->state, PHY_READY);
	EXPECT_EQ(p->attach_flags, 0x5u);
	EXPECT_EQ(driver_of("gen:06"), "bus/mdio_bus/drivers/Generic PHY");
	// config_init read the abilities from the status registers.
	EXPECT_EQ(p->supported, 0xf80u | SUPPORTED_Autoneg | SUPPORTED_100baseT_Full | SUPPORTED_100baseT_Half |
					SUPPORTED_10baseT_Full | SUPPORTED_10baseT_Half | SUPPORTED_1000baseT_Full);
	EXPECT_EQ(p->advertised, p->supported);

	net_device *other = new_netdev();
	// A PHY serves one interface at a time. An occupied one gives -EBUSY, an unknown name -ENODEV.
	EXPECT_EQ(PTR_ERR(phy_attach(other, "gen:06", 0, 1)), -EBUSY);
	EXPECT_NE(host_log_take().find("PHY already attached"), std::string::npos);
	EXPECT_EQ(PTR_ERR(phy_attach(other, "gen:07", 0, 1)), -ENODEV);
	EXPECT_NE(host_log_take().find("PHY gen:07 not found"), std::string::npos);

	phy_detach(p);
	// The generic driver was bound only for this attachment, so detaching unbinds it and empties
	// both driver fields.
	EXPECT_EQ(p->dev.driver, nullptr);
	EXPECT_EQ(p->drv, nullptr);
	EXPECT_EQ(driver_of("gen:06"), "");
	// Once detached it can be attached again.
	EXPECT_EQ(phy_attach(other, "gen:06", 0, 1), p);
	phy_detach(p);

	fm->c45_present = true;
	fm->c45_id[0] = 0x0143;
	fm->c45_id[1] = 0xbc30;
	// The clause 45 flag travels in the address argument and is stripped from the record: addr is
	// 12 and clause45 is set. The two halves join to 0x0143bc30.
	phy_device *c45 = get_phy_device(bus, MII_ADDR_C45 | 12);
	ASSERT_FALSE(IS_ERR_OR_NULL(c45));
	EXPECT_EQ(c45->phy_id, 0x0143bc30u);
	EXPECT_TRUE(c45->clause45);
	EXPECT_EQ(c45->addr, 12);
	// Once registered, the record belongs to the bus and goes with drop_bus, so there is no
	// phy_device_free here.
	ASSERT_EQ(phy_device_register(c45), 0);
	// The generic driver does not serve a clause 45 PHY, so with no specific driver the attach has
	// nothing to bind.
	EXPECT_EQ(phy_attach_direct(nd, c45, 0, 1), -ENODEV);
	EXPECT_NE(host_log_take().find("No driver for phy 143bc30"), std::string::npos);
	drop_bus(bus);
	free(nd);
	free(other);
}

// A PHY that cannot be configured is not left attached to the interface
// whose driver saw the attach fail, nor bound to the generic driver.
TEST_F(Phy, FailedConfigurationLeavesThePhyDetached)
{
	plant_phy(9, 0x01410cc2);
	mii_bus *bus = new_bus("cfgfail");
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p = bus->addr_map[9];
	ASSERT_NE(p, nullptr);
	net_device *nd = new_netdev();
	// The error is switched on after the scan, so registration succeeds and only the configuration
	// during the attach fails.
	fm->phy[9].read_error = true;
	// Unlike the scan, the attach passes the bus error on unchanged.
	EXPECT_EQ(PTR_ERR(phy_attach(nd, "cfgfail:09", 0, 1)), -ETIMEDOUT);
	EXPECT_EQ(p->netdev, nullptr);
	EXPECT_EQ(p->dev.driver, nullptr);
	EXPECT_EQ(driver_of("cfgfail:09"), "");
	fm->phy[9].read_error = false;
	net_device *other = new_netdev();
	// Attaching a different interface succeeds only if the failed attempt left neither netdev nor
	// driver behind.
	EXPECT_EQ(phy_attach(other, "cfgfail:09", 0, 1), p);
	EXPECT_EQ(p->netdev, other);
	phy_detach(p);
	drop_bus(bus);
	free(nd);
	free(other);
}

// A generic driver that probed but could not be bound is handed back:
// the PHY keeps no driver and the driver no hold from it.
TEST_F(Phy, FailedBindGivesTheProbedDriverBack)
{
	plant_phy(10);
	mii_bus *bus = new_bus("bindfail");
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p = bus->addr_map[10];
	ASSERT_NE(p, nullptr);
	kobject *drv_kobj = &genphy_driver.driver.p->kobj;
	// A name already taken in the driver's directory refuses the link.
	ASSERT_EQ(sysfs_create_link(drv_kobj, &p->dev.kobj, "bindfail:0a"), 0);
	// Counted with the blocking link in place, so any difference later comes from the attach
	// alone.
	int held = atomic_read(&drv_kobj->kref.refcount);
	net_device *nd = new_netdev();
	// The probe has already succeeded when the link is refused, so the error path must undo the
	// probe as well as the attachment.
	EXPECT_EQ(PTR_ERR(phy_attach(nd, "bindfail:0a", 0, 1)), -EEXIST);
	EXPECT_EQ(p->netdev, nullptr);
	EXPECT_EQ(p->dev.driver, nullptr);
	EXPECT_EQ(p->drv, nullptr);
	EXPECT_EQ(atomic_read(&drv_kobj->kref.refcount), held);
	sysfs_remove_link(drv_kobj, "bindfail:0a");
	EXPECT_EQ(phy_attach(nd, "bindfail:0a", 0, 1), p);
	// A bound PHY holds exactly one reference on the driver, and detaching returns it.
	EXPECT_EQ(atomic_read(&drv_kobj->kref.refcount), held + 1);
	phy_detach(p);
	EXPECT_EQ(atomic_read(&drv_kobj->kref.refcount), held);
	drop_bus(bus);
	free(nd);
}

// Each entry is the fixup's letter and the PHY's name, so one comparison checks which fixups ran,
// on which PHY and in what order.
std::vector<std::string> fixup_runs;
int fixup_a(phy_device *p) { return fixup_runs.push_back("a:" + std::string(dev_name(&p->dev))), 0; }
int fixup_b(phy_device *p) { return fixup_runs.push_back("b:" + std::string(dev_name(&p->dev))), 0; }
// Records itself before failing, so the list shows that it ran and that nothing came after it.
int fixup_fail(phy_device *p) { return fixup_runs.push_back("f:" + std::string(dev_name(&p->dev))), -EIO; }
int fixup_after(phy_device *p) { return fixup_runs.push_back("z:" + std::string(dev_name(&p->dev))), 0; }

TEST_F(Phy, FixupsByIdMaskAndByName)
{
	fixup_runs.clear();
	ASSERT_EQ(phy_register_fixup_for_uid(0x00221610, 0xfffffff0, fixup_a), 0);
	ASSERT_EQ(phy_register_fixup_for_id("fx2:02", fixup_b), 0);
	plant_phy(1, 0x00221611);
	plant_phy(2, 0x0022161f);
	plant_phy(3, 0x00221620);
	mii_bus *b1 = new_bus("fx1");
	ASSERT_EQ(mdiobus_register(b1), 0);
	// The second bus needs its own PHYs, and the callbacks know only fm. The first set is kept
	// aside for b1's removal.
	fake_mdio *first = fm;
	fm = new fake_mdio;
	plant_phy(2, 0x00221615);
	mii_bus *b2 = new_bus("fx2");
	ASSERT_EQ(mdiobus_register(b2), 0);
	// Fixups run in the order they were registered. fx1:03 is missing because 0x00221620 differs
	// from 0x00221610 above the masked bits, and fixup_b runs only for the one name it was given.
	EXPECT_EQ(fixup_runs, (std::vector<std::string>{"a:fx1:01", "a:fx1:02", "a:fx2:02", "b:fx2:02"}));

	// A failing fixup ends the scan with its error; later ones do not run.
	ASSERT_EQ(phy_register_fixup_for_id("fx2:02", fixup_fail), 0);
	ASSERT_EQ(phy_register_fixup_for_id("fx2:02", fixup_after), 0);
	fixup_runs.clear();
	EXPECT_EQ(phy_scan_fixups(b2->addr_map[2]), -EIO);
	EXPECT_EQ(fixup_runs, (std::vector<std::string>{"a:fx2:02", "b:fx2:02", "f:fx2:02"}));
	// b2 goes while its own register files still exist. Then the first set returns for b1, and
	// TearDown frees it.
	drop_bus(b2);
	delete fm;
	fm = first;
	drop_bus(b1);
}

// A bus with one attached PHY at address 1 under the generic driver.
struct attached {
	mii_bus *bus;
	phy_device *p;
	net_device *nd;
	// Checks here use EXPECT because the ASSERT macros return from the enclosing function and
	// cannot be used in a constructor.
	attached()
	{
		// Planted before the bus is registered, because the scan happens inside mdiobus_register.
		plant_phy(1);
		bus = new_bus("sm");
		EXPECT_EQ(mdiobus_register(bus), 0);
		nd = new_netdev();
		p = bus->addr_map[1];
		// Connecting attaches the PHY and also installs note_link, which counts reported link
		// changes in link_calls.
		EXPECT_EQ(phy_connect_direct(nd, p, note_link, 0, PHY_INTERFACE_MODE_MII), 0);
	}
	// The order matters: the PHY lets go of the interface first, then the bus frees the PHY, and
	// only then is the interface freed.
	~attached()
	{
		phy_disconnect(p);
		drop_bus(bus);
		free(nd);
	}
	// Runs one turn of the state machine, handing over the embedded work item that a workqueue
	// would pass.
	void pass() { phy_state_machine(&p->machine_work.work); }
	fake_phy &regs() { return fm->phy[1]; }
};

struct decode_row {
	// Raw register contents: own control and advertisement, the partner's abilities, then the
	// gigabit control and status pair. The second line holds what they must decode to.
	u16 bmcr, adv, lpa, ctrl1000, stat1000;
	bool gig;
	int speed, duplex, pause, asym;
};

TEST_F(Phy, StatusRegistersDecodeToSpeedAndDuplex)
{
	// Traced: 0x1e0 & 0x0a0 leaves 0x0a0, whose best mode is 100/half. In the gigabit rows the
	// partner's bit sits two above our own: 0x800 >> 2 is 0x200, which 0x300 contains and 0x100
	// does not, so the latter falls back to 100/full. 0xce0 has both pause bits but decodes to
	// half duplex, where pause does not apply.
	const decode_row rows[] = {
		// Negotiated: the best common ability wins.
		{BMCR_ANENABLE, 0x1e0, 0x1e0, 0, 0, false, 100, DUPLEX_FULL, 0, 0},
		{BMCR_ANENABLE, 0x1e0, 0x0a0, 0, 0, false, 100, DUPLEX_HALF, 0, 0},
		{BMCR_ANENABLE, 0x0e0, 0x1e0, 0, 0, false, 100, DUPLEX_HALF, 0, 0},
		{BMCR_ANENABLE, 0x060, 0x1e0, 0, 0, false, 10, DUPLEX_FULL, 0, 0},
		{BMCR_ANENABLE, 0x020, 0x060, 0, 0, false, 10, DUPLEX_HALF, 0, 0},
		{BMCR_ANENABLE, 0xde0, 0xde0, 0, 0, false, 100, DUPLEX_FULL, 1, 1},
		{BMCR_ANENABLE, 0xce0, 0xce0, 0, 0, false, 100, DUPLEX_HALF, 0, 0},
		{BMCR_ANENABLE, 0x5e0, 0x1e0, 0, 0, false, 100, DUPLEX_FULL, 0, 0},
		{BMCR_ANENABLE, 0x1e0, 0x1e0, 0x300, 0x800, true, 1000, DUPLEX_FULL, 0, 0},
		{BMCR_ANENABLE, 0x1e0, 0x1e0, 0x300, 0x400, true, 1000, DUPLEX_HALF, 0, 0},
		{BMCR_ANENABLE, 0x1e0, 0x1e0, 0x100, 0x800, true, 100, DUPLEX_FULL, 0, 0},
		// Forced: the control register alone.
		{BMCR_SPEED1000 | BMCR_FULLDPLX, 0x1e0, 0x1e0, 0, 0, true, 1000, DUPLEX_FULL, 0, 0},
		{BMCR_SPEED100, 0x1e0, 0x1e0, 0, 0, false, 100, DUPLEX_HALF, 0, 0},
		{BMCR_FULLDPLX, 0x1e0, 0x1e0, 0, 0, false, 10, DUPLEX_FULL, 0, 0},
	};
	plant_phy(1);
	mii_bus *bus = new_bus("dec");
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p = bus->addr_map[1];
	// Set by hand instead of attaching, so nothing configures the PHY between rows.
	p->drv = &genphy_driver;
	for (const auto &r : rows) {
		fake_phy &f = fm->phy[1];
		f.regs[MII_BMCR] = r.bmcr;
		f.regs[MII_ADVERTISE] = r.adv;
		f.regs[MII_LPA] = r.lpa;
		f.regs[MII_CTRL1000] = r.ctrl1000;
		f.regs[MII_STAT1000] = r.stat1000;
		f.regs[MII_BMSR] |= BMSR_LSTATUS;
		// This flag, not the register, selects how the status is decoded: from the common
		// abilities or from the control register alone.
		p->aneg_enabled = (r.bmcr & BMCR_ANENABLE) ? AUTONEG_ENABLE : AUTONEG_DISABLE;
		p->supported = r.gig ? PHY_GBIT_MODES : 0;
		// A value that no row expects, so a zero result proves that the decode wrote both fields
		// and did not leave old ones.
		p->pause = p->pause_asym = 7;
		ASSERT_EQ(genphy_read_status(p), 0);
		EXPECT_EQ(p->speed, r.speed) << std::hex << r.adv << "/" << r.lpa << " bmcr " << r.bmcr;
		EXPECT_EQ(p->duplex, r.duplex) << std::hex << r.adv << "/" << r.lpa << " bmcr " << r.bmcr;
		EXPECT_EQ(p->pause, r.pause) << std::hex << r.adv;
		EXPECT_EQ(p->pause_asym, r.asym) << std::hex << r.adv;
	}
	// The link bit latches low: one stale read does not report a loss.
	fm->phy[1].latched_low = true;
	// The fake clears the link bit on one read only, so a result of 1 means that BMSR was read a
	// second time.
	ASSERT_EQ(genphy_update_link(p), 0);
	EXPECT_EQ(p->link, 1);
	fm->phy[1].regs[MII_BMSR] &= ~BMSR_LSTATUS;
	ASSERT_EQ(genphy_update_link(p), 0);
	EXPECT_EQ(p->link, 0);
	// Undoes the manual assignment, so the bus removes a PHY that counts as unbound.
	p->drv = nullptr;
	drop_bus(bus);
}

TEST_F(Phy, AdvertisementWrittenOnlyWhenItChanges)
{
	plant_phy(1);
	mii_bus *bus = new_bus("adv");
	ASSERT_EQ(mdiobus_register(bus), 0);
	phy_device *p = bus->addr_map[1];
	fake_phy &f = fm->phy[1];
	f.regs[MII_ADVERTISE] = 0x1001; // selector and next-page bits survive
	p->supported = SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half | SUPPORTED_Pause | SUPPORTED_1000baseT_Full;
	p->advertised = p->supported | SUPPORTED_100baseT_Full; // not supported: dropped
	// Returns 1 when a register had to change and 0 when it did not. genphy_config_aneg uses this
	// to decide whether negotiation must restart.
	EXPECT_EQ(genphy_config_advert(p), 1);
	EXPECT_EQ(f.regs[MII_ADVERTISE], 0x1001 | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_PAUSE_CAP);
	EXPECT_EQ(f.regs[MII_CTRL1000], ADVERTISE_1000FULL);
	EXPECT_EQ(p->advertised, p->supported);
	f.writes.clear();
	EXPECT_EQ(genphy_config_advert(p), 0);
	EXPECT_TRUE(f.writes.empty());
	// 1000BASE-X puts its gigabit modes in register 4.
	p->x_mode = 1;
	// The 1000BASE-X bits reuse positions that mean 10 Mbit/s modes on copper, so x_mode decides
	// how register 4 is filled, and the earlier 10/100 and pause bits must go.
	p->advertised = p->supported = SUPPORTED_1000baseT_Full | SUPPORTED_1000baseT_Half;
	EXPECT_EQ(genphy_config_advert(p), 1);
	EXPECT_EQ(f.regs[MII_ADVERTISE], 0x1001 | ADVERTISE_1000XFULL | ADVERTISE_1000XHALF);
	// Nothing changed, negotiation on and not isolated: no restart.
	f.regs[MII_BMCR] = BMCR_ANENABLE;
	f.writes.clear();
	EXPECT_EQ(genphy_config_aneg(p), 0);
	EXPECT_TRUE(f.writes.empty());
	// An isolated PHY needs the restart even with an unchanged advertisement. The write also drops
	// BMCR_ISOLATE.
	f.regs[MII_BMCR] = BMCR_ANENABLE | BMCR_ISOLATE;
	EXPECT_EQ(genphy_config_aneg(p), 0);
	EXPECT_EQ(f.regs[MII_BMCR], BMCR_ANENABLE | BMCR_ANRESTART);
	p->aneg_enabled = AUTONEG_DISABLE;
	p->speed = SPEED_100;
	p->duplex = DUPLEX_FULL;
	p->pause = 1;
	// Forced mode writes speed and duplex alone, without BMCR_ANENABLE. Pause is agreed by
	// negotiation, so it is cleared here.
	EXPECT_EQ(genphy_config_aneg(p), 0);
	EXPECT_EQ(f.regs[MII_BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
	EXPECT_EQ(p->pause, 0);
	drop_bus(bus);
}

TEST_F(Phy, NegotiationToRunningAndPolledLinkLoss)
{
	attached a;
	EXPECT_EQ(a.p->state, PHY_READY);
	phy_start(a.p);
	EXPECT_EQ(a.p->state, PHY_UP);
	// The pass in PHY_UP writes the advertisement, restarts negotiation and moves on to PHY_AN.
	a.pass();
	EXPECT_EQ(a.p->state, PHY_AN);
	EXPECT_EQ(a.regs().regs[MII_BMCR] & (BMCR_ANENABLE | BMCR_ANRESTART), BMCR_ANENABLE | BMCR_ANRESTART);
	// Link up but negotiation still running: stay.
	a.regs().regs[MII_BMSR] |= BMSR_LSTATUS;
	a.regs().regs[MII_LPA] = 0x1e0;
	a.pass();
	EXPECT_EQ(a.p->state, PHY_AN);
	EXPECT_EQ(carrier_ons, 0);
	a.regs().regs[MII_BMSR] |= BMSR_ANEGCOMPLETE;
	a.pass();
	EXPECT_EQ(a.p->state, PHY_RUNNING);
	EXPECT_TRUE(netif_carrier_ok(a.nd));
	EXPECT_EQ(a.p->speed, 100);
	EXPECT_EQ(a.p->duplex, DUPLEX_FULL);
	EXPECT_EQ(link_calls, 1);
	// Polled: running asks again on the next pass; a loss shows on the one after.
	a.regs().regs[MII_BMSR] &= ~BMSR_LSTATUS;
	// PHY_RUNNING does not look at the link itself. When polling it only moves to PHY_CHANGELINK,
	// whose pass reads the status.
	a.pass();
	EXPECT_EQ(a.p->state, PHY_CHANGELINK);
	a.pass();
	EXPECT_EQ(a.p->state, PHY_NOLINK);
	EXPECT_FALSE(netif_carrier_ok(a.nd));
	EXPECT_EQ(link_calls, 2);
	// A pass that finds the link still down reports nothing: the count goes from 2 straight to 3
	// when the link returns.
	a.pass();
	EXPECT_EQ(a.p->state, PHY_NOLINK);
	a.regs().regs[MII_BMSR] |= BMSR_LSTATUS;
	a.pass();
	EXPECT_EQ(a.p->state, PHY_RUNNING);
	EXPECT_TRUE(netif_carrier_ok(a.nd));
	EXPECT_EQ(link_calls, 3);
}

TEST_F(Phy, NegotiationTimeoutFallsBackToForcingAndStepsDown)
{
	struct {
		// With x_mode 0 the forced setting stays at 100/full. With x_mode 1 each further timeout
		// steps one setting down, and 10/half, the lowest, is tried again.
		u16 x_mode;
		std::vector<std::string> tries;
	} rows[] = {
		{0, {"Trying 100/FULL"}},
		{1, {"Trying 100/FULL", "Trying 100/HALF", "Trying 10/FULL", "Trying 10/HALF", "Trying 10/HALF"}},
	};
	for (const auto &r : rows) {
		attached a;
		a.p->x_mode = r.x_mode;
		phy_start(a.p);
		a.regs().regs[MII_BMSR] |= BMSR_LSTATUS; // link, but negotiation never ends
		a.pass();
		ASSERT_EQ(a.p->state, PHY_AN);
		// Ten passes count the timeout down; the eleventh acts on it.
		host_log_take();
		for (int i = 0; i < 10; i++) {
			a.pass();
			ASSERT_EQ(a.p->state, PHY_AN) << i;
		}
		a.pass();
		EXPECT_EQ(a.p->state, PHY_FORCING);
		// Dropped at once, because a link seen while forcing would move the machine to PHY_RUNNING
		// before any step down.
		a.regs().regs[MII_BMSR] &= ~BMSR_LSTATUS;
		EXPECT_EQ(a.p->aneg_enabled, AUTONEG_DISABLE);
		EXPECT_EQ(a.regs().regs[MII_BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
		std::vector<std::string> tries;
		std::string log = host_log_take();
		// Each round is one full timeout: ten passes to count down and one to act. Four rounds
		// after the first attempt give the five entries of the x_mode 1 row.
		for (int round = 0; round < 4; round++) {
			for (int i = 0; i < 11; i++)
				a.pass();
			log += host_log_take();
			EXPECT_EQ(a.p->state, PHY_FORCING);
		}
		// Cuts each message from "Trying" up to the end of its line, in the order logged.
		for (size_t at = log.find("Trying"); at != std::string::npos; at = log.find("Trying", at + 1))
			tries.push_back(log.substr(at, log.find('\n', at) - at));
		EXPECT_EQ(tries, r.tries) << "x_mode " << r.x_mode;
		// The link comes up while forcing: running at the forced setting.
		int calls = link_calls;
		a.regs().regs[MII_BMSR] |= BMSR_LSTATUS;
		a.pass();
		EXPECT_EQ(a.p->state, PHY_RUNNING);
		EXPECT_TRUE(netif_carrier_ok(a.nd));
		EXPECT_EQ(link_calls, calls + 1);
	}
}

TEST_F(Phy, MagicNegotiationKeepsNegotiating)
{
	attached a;
	// A private copy, so the flag does not affect the shared generic driver. Only the drv pointer
	// changes; the device stays bound to genphy_driver.
	phy_driver magic = genphy_driver;
	magic.flags = PHY_HAS_MAGICANEG;
	a.p->drv = &magic;
	phy_start(a.p);
	a.regs().regs[MII_BMSR] |= BMSR_LSTATUS;
	int restarts = 0;
	for (int i = 0; i < 40; i++) {
		a.regs().writes.clear();
		// Clearing the enable bit before each pass makes every attempt to configure negotiation
		// visible. With the bit set and an unchanged advertisement no restart would be written.
		a.regs().regs[MII_BMCR] &= ~BMCR_ANENABLE;
		a.pass();
		EXPECT_EQ(a.p->state, PHY_AN);
		for (auto &w : a.regs().writes)
			restarts += w.first == MII_BMCR && (w.second & BMCR_ANRESTART);
	}
	EXPECT_EQ(a.p->aneg_enabled, AUTONEG_ENABLE);
	// The first pass starts negotiation. The other 39 hold three timeouts of eleven passes, acting
	// on passes 12, 23 and 34.
	EXPECT_EQ(restarts, 1 + 3);
	EXPECT_EQ(host_log_take().find("Trying"), std::string::npos);
	// The copy is destroyed before the attached object declared above it, so the pointer must
	// leave it before the destructor disconnects the PHY.
	a.p->drv = &genphy_driver;
}

// System suspend powers a PHY down through its driver unless the interface
// it serves, or that interface's parent, may wake the system; resume powers
// it up again. A PHY without a driver is left alone.
TEST_F(Phy, SuspendSparesAPhyThatMayWakeTheSystem)
{
	const struct {
		const char *name;
		bool bound;
		// Both flags of one device must be set to spare the PHY. In the last case parent and
		// interface are able but not asked to, so the PHY is powered down.
		bool parent_can, parent_should, dev_can, dev_should;
		bool powered_down;
	} cases[] = {
		{"no driver", false, false, false, false, false, false},
		{"no wake-up", true, false, false, false, false, true},
		{"parent may wake", true, true, true, false, false, false},
		{"interface may wake", true, false, false, true, true, false},
		{"able but not asked to", true, true, false, true, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		plant_phy(2);
		mii_bus *bus = new_bus("pm");
		ASSERT_EQ(mdiobus_register(bus), 0);
		phy_device *p = bus->addr_map[2];
		net_device *nd = new_netdev();
		// Never registered; it only carries the wake-up flags that suspend looks at through the
		// interface.
		device parent{};
		nd->dev.parent = &parent;
		parent.power.can_wakeup = c.parent_can;
		parent.power.should_wakeup = c.parent_should;
		nd->dev.power.can_wakeup = c.dev_can;
		nd->dev.power.should_wakeup = c.dev_should;
		// Attaching is what binds the generic driver, so the first case skips it to keep the PHY
		// without one.
		if (c.bound) {
			ASSERT_EQ(phy_attach(nd, "pm:02", 0, PHY_INTERFACE_MODE_MII), p);
		}
		EXPECT_EQ(mdio_bus_suspend(&p->dev, 0), 0);
		EXPECT_EQ((fm->phy[2].regs[MII_BMCR] & BMCR_PDOWN) != 0, c.powered_down);
		// Power-down is one bit added to the control register. Losing BMCR_ANENABLE here would
		// bring the PHY back in forced mode.
		EXPECT_EQ(fm->phy[2].regs[MII_BMCR] & BMCR_ANENABLE, BMCR_ANENABLE);
		if (c.powered_down) {
			EXPECT_EQ(mdio_bus_resume(&p->dev), 0);
			EXPECT_EQ(fm->phy[2].regs[MII_BMCR], BMCR_ANENABLE);
		}
		if (c.bound)
			phy_detach(p);
		drop_bus(bus);
		free(nd);
	}
}

TEST_F(Phy, HaltResumeAndErrors)
{
	attached a;
	phy_start(a.p);
	a.regs().regs[MII_BMSR] |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
	a.regs().regs[MII_LPA] = 0x1e0;
	a.pass();
	// The first pass goes from PHY_UP to PHY_AN, the second to PHY_RUNNING, as link and completion
	// are already set.
	a.pass();
	ASSERT_EQ(a.p->state, PHY_RUNNING);
	phy_stop(a.p);
	EXPECT_EQ(a.p->state, PHY_HALTED);
	// New settings while halted are programmed but do not restart the machine.
	ethtool_cmd c = {};
	c.phy_address = 1;
	c.autoneg = AUTONEG_ENABLE;
	c.advertising = SUPPORTED_100baseT_Full;
	EXPECT_EQ(phy_ethtool_sset(a.p, &c), 0);
	EXPECT_EQ(a.p->state, PHY_HALTED);
	EXPECT_EQ(a.regs().regs[MII_ADVERTISE] & ADVERTISE_ALL, ADVERTISE_100FULL);
	// phy_stop only marked the state. This pass takes link and carrier down, and the next one
	// finds nothing left to report.
	a.pass();
	EXPECT_EQ(a.p->link, 0);
	EXPECT_FALSE(netif_carrier_ok(a.nd));
	int calls = link_calls;
	a.pass();
	EXPECT_EQ(link_calls, calls);
	// Negotiation already complete on resume: straight to running.
	phy_start(a.p);
	// Starting from PHY_HALTED goes through PHY_RESUMING, not PHY_UP, so a negotiation that is
	// already complete need not be repeated.
	EXPECT_EQ(a.p->state, PHY_RESUMING);
	a.pass();
	EXPECT_EQ(a.p->state, PHY_RUNNING);
	EXPECT_TRUE(netif_carrier_ok(a.nd));
	// Not complete: negotiating again.
	phy_stop(a.p);
	a.pass();
	a.regs().regs[MII_BMSR] &= ~BMSR_ANEGCOMPLETE;
	phy_start(a.p);
	a.pass();
	EXPECT_EQ(a.p->state, PHY_AN);
	// Going back to negotiation reloads the whole timeout.
	EXPECT_EQ(a.p->timeout_passes, PHY_AN_TIMEOUT);
	// A bus that stops answering halts the PHY.
	a.regs().read_error = true;
	a.pass();
	EXPECT_EQ(a.p->state, PHY_HALTED);
	a.regs().read_error = false;
	// Stopping the machine puts any later state back to up.
	phy_start(a.p);
	phy_stop_machine(a.p);
	EXPECT_EQ(a.p->state, PHY_UP);
	// Starting states as named.
	a.p->state = PHY_STARTING;
	phy_start(a.p);
	EXPECT_EQ(a.p->state, PHY_PENDING);
	phy_start(a.p);
	EXPECT_EQ(a.p->state, PHY_PENDING);
}

int hook_calls;
int count_hook(phy_device *) { return ++hook_calls, 0; }

TEST_F(Phy, PassHookRunsFirstAndInterruptLineFallsBackToPolling)
{
	attached a;
	// Connecting already started the machine without a hook, so it is stopped before being started
	// again with one.
	phy_stop_machine(a.p);
	hook_calls = 0;
	phy_start_machine(a.p, count_hook);
	a.pass();
	a.pass();
	EXPECT_EQ(hook_calls, 2);
	phy_stop_machine(a.p);
	EXPECT_EQ(a.p->pass_hook, nullptr);

	a.p->irq = 17;
	request_irq_result = -EBUSY;
	// A refused interrupt line is not an error to the caller: the PHY switches to PHY_POLL and the
	// call returns 0.
	EXPECT_EQ(phy_start_interrupts(a.p), 0);
	EXPECT_EQ(a.p->irq, PHY_POLL);
	EXPECT_NE(host_log_take().find("fake: Can't get IRQ 17 (PHY)"), std::string::npos);
}

// A PHY driver with an interrupt: what the core asked of it.
std::vector<std::string> irq_ops;
// What d_pending answers; 0 plays another device raising a shared line.
int pending = 1;
int d_clear(phy_device *) { return irq_ops.push_back("clear"), 0; }
// The core sets p->interrupts before this call, so the entry shows which way it asked the PHY to
// go.
int d_config(phy_device *p) { return irq_ops.push_back(p->interrupts ? "enable" : "disable"), 0; }
int d_pending(phy_device *) { return pending; }

TEST_F(Phy, InterruptsDeferToWorkAndBalanceTheLine)
{
	attached a;
	phy_driver irqdrv = genphy_driver;
	irqdrv.flags = PHY_HAS_INTERRUPT;
	irqdrv.clear_interrupt = d_clear;
	irqdrv.config_interrupt = d_config;
	irqdrv.interrupt_pending = d_pending;
	a.p->drv = &irqdrv;
	a.p->irq = 19;
	request_irq_result = 0;
	irq_ops.clear();
	irq_line_disabled = work_queued = 0;
	ASSERT_EQ(phy_start_interrupts(a.p), 0);
	EXPECT_STREQ(got_irq_name, "phy_interrupt");
	// Clearing comes before enabling, so an event left from earlier cannot raise the line at once.
	EXPECT_EQ(irq_ops, (std::vector<std::string>{"clear", "enable"}));
	phy_start(a.p);
	a.regs().regs[MII_BMSR] |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
	a.pass();
	a.pass();
	ASSERT_EQ(a.p->state, PHY_RUNNING);
	a.pass(); // interrupt-driven: running stays running
	EXPECT_EQ(a.p->state, PHY_RUNNING);

	// The hard handler only masks the line and queues the work.
	irq_ops.clear();
	EXPECT_EQ(got_handler(19, a.p), IRQ_HANDLED);
	EXPECT_EQ(irq_line_disabled, 1);
	// The PHY keeps its own count of disables not yet undone, which lets a later stop restore the
	// line exactly.
	EXPECT_EQ(atomic_read(&a.p->irq_disables), 1);
	EXPECT_EQ(work_queued, 1);
	EXPECT_TRUE(irq_ops.empty());
	// Plays the worker. It silences the PHY, clears the event, enables the interrupt again and
	// moves to PHY_CHANGELINK, so the next pass reads the link.
	phy_change(&a.p->irq_work);
	EXPECT_EQ(irq_ops, (std::vector<std::string>{"disable", "clear", "enable"}));
	EXPECT_EQ(a.p->state, PHY_CHANGELINK);
	EXPECT_EQ(irq_line_disabled, 0);
	EXPECT_EQ(atomic_read(&a.p->irq_disables), 0);
	a.regs().regs[MII_BMSR] &= ~BMSR_LSTATUS;
	a.pass();
	EXPECT_EQ(a.p->state, PHY_NOLINK);
	EXPECT_FALSE(netif_carrier_ok(a.nd));

	// Not ours (shared line): the line comes back, nothing else happens.
	pending = 0;
	irq_ops.clear();
	// The hard handler does not ask the PHY whether it raised the line. That check waits for
	// phy_change, so even a foreign interrupt is first reported as handled.
	EXPECT_EQ(got_handler(19, a.p), IRQ_HANDLED);
	phy_change(&a.p->irq_work);
	EXPECT_TRUE(irq_ops.empty());
	EXPECT_EQ(irq_line_disabled, 0);
	pending = 1;

	// Halted: the handler declines.
	phy_stop(a.p);
	EXPECT_EQ(got_handler(19, a.p), IRQ_NONE);
	EXPECT_EQ(irq_line_disabled, 0);
	// Work queued before the stop runs after it: the interrupt stays off.
	a.p->state = PHY_RUNNING;
	EXPECT_EQ(got_handler(19, a.p), IRQ_HANDLED);
	phy_stop(a.p);
	irq_ops.clear();
	phy_change(&a.p->irq_work);
	// There is no "enable" at the end and the state stays halted, yet the line's disable is still
	// undone.
	EXPECT_EQ(irq_ops, (std::vector<std::string>{"disable", "clear"}));
	EXPECT_EQ(a.p->state, PHY_HALTED);
	EXPECT_EQ(irq_line_disabled, 0);
	// Work cancelled before it ran leaves its disable; stopping undoes it.
	a.p->state = PHY_RUNNING;
	EXPECT_EQ(got_handler(19, a.p), IRQ_HANDLED);
	EXPECT_EQ(irq_line_disabled, 1);
	// phy_change never ran for this interrupt, so irq_disables still holds 1 and stopping enables
	// the line that many times.
	EXPECT_EQ(phy_stop_interrupts(a.p), 0);
	EXPECT_EQ(irq_line_disabled, 0);
	request_irq_result = -EBUSY;
	// Back to polling and the shared driver before the destructor disconnects, because irqdrv is
	// destroyed first.
	a.p->irq = PHY_POLL;
	a.p->drv = &genphy_driver;
}

// Settings a PHY cannot run are replaced by the fastest one it supports at
// or below them (10/half when nothing fits); without negotiation among its
// abilities negotiation is turned off.
TEST_F(Phy, SanitizedSettingsFallToTheNextSupportedOne)
{
	const u32 ten_hundred = SUPPORTED_100baseT_Full | SUPPORTED_100baseT_Half | SUPPORTED_10baseT_Full |
				SUPPORTED_10baseT_Half;
	const struct {
		// The search only goes down: 100/full on a PHY with 100/half and 10/full gives 100/half. A
		// speed of 55 is not in the table and ends at 10/half although 10/full is supported, and a
		// PHY with only 1000/full asked for 100 ends there too.
		u32 supported;
		int speed, duplex;
		int aneg, want_speed, want_duplex;
	} rows[] = {
		{ten_hundred | SUPPORTED_Autoneg, 1000, DUPLEX_FULL, AUTONEG_ENABLE, 100, DUPLEX_FULL},
		{ten_hundred | SUPPORTED_Autoneg, 100, DUPLEX_HALF, AUTONEG_ENABLE, 100, DUPLEX_HALF},
		{SUPPORTED_100baseT_Half | SUPPORTED_10baseT_Full, 100, DUPLEX_FULL, AUTONEG_DISABLE, 100, DUPLEX_HALF},
		{SUPPORTED_10baseT_Full, 10000, DUPLEX_FULL, AUTONEG_DISABLE, 10, DUPLEX_FULL},
		{ten_hundred, 55, DUPLEX_FULL, AUTONEG_DISABLE, 10, DUPLEX_HALF}, // no such setting
		{SUPPORTED_1000baseT_Full, 100, DUPLEX_FULL, AUTONEG_DISABLE, 10, DUPLEX_HALF}, // none fits
	};
	for (const auto &r : rows) {
		phy_device pd = {};
		pd.supported = r.supported;
		pd.speed = r.speed;
		pd.duplex = r.duplex;
		// Enabled in every row, so a disabled result comes from SUPPORTED_Autoneg missing in the
		// abilities.
		pd.aneg_enabled = AUTONEG_ENABLE;
		phy_sanitize_settings(&pd);
		EXPECT_EQ(pd.aneg_enabled, r.aneg) << r.speed << "/" << r.duplex;
		EXPECT_EQ(pd.speed, r.want_speed) << r.speed << "/" << r.duplex;
		EXPECT_EQ(pd.duplex, r.want_duplex) << r.speed << "/" << r.duplex;
	}
	// Forcing 1000/full on a 10/100 PHY programs 100/full.
	attached a;
	ethtool_cmd f = {};
	f.phy_address = 1;
	f.autoneg = AUTONEG_DISABLE;
	f.speed = 1000;
	f.duplex = DUPLEX_FULL;
	ASSERT_EQ(phy_ethtool_sset(a.p, &f), 0);
	EXPECT_EQ(a.p->speed, 100);
	EXPECT_EQ(a.regs().regs[MII_BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
}

TEST_F(Phy, EthtoolSettings)
{
	attached a;
	ethtool_cmd g = {};
	// Set by hand, as no pass has run to negotiate them.
	a.p->speed = 100;
	a.p->duplex = DUPLEX_FULL;
	ASSERT_EQ(phy_ethtool_gset(a.p, &g), 0);
	EXPECT_EQ(g.supported, a.p->supported);
	EXPECT_EQ(g.speed, 100);
	EXPECT_EQ(g.port, PORT_MII);
	EXPECT_EQ(g.phy_address, 1);
	EXPECT_EQ(g.transceiver, XCVR_EXTERNAL);
	EXPECT_EQ(g.autoneg, AUTONEG_ENABLE);

	struct {
		// Each refused row has one bad field: another PHY's address, an autoneg value other than
		// on or off, modes the PHY lacks, an unknown speed, an unknown duplex. With negotiation
		// on, speed and duplex are not checked, so the last row passes with zeros.
		u8 addr, autoneg;
		u32 adv;
		u16 speed;
		u8 duplex;
		int want;
	} rows[] = {
		{2, AUTONEG_ENABLE, SUPPORTED_100baseT_Full, 100, DUPLEX_FULL, -EINVAL},
		{1, 2, SUPPORTED_100baseT_Full, 100, DUPLEX_FULL, -EINVAL},
		{1, AUTONEG_ENABLE, SUPPORTED_1000baseT_Full, 100, DUPLEX_FULL, -EINVAL}, // masked to nothing
		{1, AUTONEG_DISABLE, 0, 10000, DUPLEX_FULL, -EINVAL},
		{1, AUTONEG_DISABLE, 0, 100, 2, -EINVAL},
		{1, AUTONEG_DISABLE, 0, 10, DUPLEX_HALF, 0},
		{1, AUTONEG_ENABLE, SUPPORTED_100baseT_Full | SUPPORTED_10baseT_Half, 0, 0, 0},
	};
	for (const auto &r : rows) {
		ethtool_cmd c = {};
		c.phy_address = r.addr;
		c.autoneg = r.autoneg;
		c.advertising = r.adv;
		c.speed = r.speed;
		c.duplex = r.duplex;
		EXPECT_EQ(phy_ethtool_sset(a.p, &c), r.want) << (int)r.autoneg << " " << r.speed;
	}
	// The last two rows: forced 10/half, then negotiation advertising two modes.
	EXPECT_EQ(a.p->state, PHY_AN);
	// The request did not name SUPPORTED_Autoneg; it is added when negotiation is enabled and
	// removed again by the forced setting below.
	EXPECT_EQ(a.p->advertised, SUPPORTED_100baseT_Full | SUPPORTED_10baseT_Half | SUPPORTED_Autoneg);
	EXPECT_EQ(a.regs().regs[MII_ADVERTISE] & ADVERTISE_ALL, ADVERTISE_100FULL | ADVERTISE_10HALF);
	ethtool_cmd f = {};
	f.phy_address = 1;
	f.autoneg = AUTONEG_DISABLE;
	f.speed = 10;
	f.duplex = DUPLEX_HALF;
	ASSERT_EQ(phy_ethtool_sset(a.p, &f), 0);
	EXPECT_EQ(a.p->state, PHY_FORCING);
	EXPECT_EQ(a.p->advertised & SUPPORTED_Autoneg, 0u);
	// 10/half is the absence of both the speed and the duplex bits, so the whole register is zero.
	EXPECT_EQ(a.regs().regs[MII_BMCR], 0);
}

int fixup_r(phy_device *p) { return fixup_runs.push_back("r:" + std::string(dev_name(&p->dev))), 0; }
int init_runs;
// Counts, then does the generic work, so the abilities are really read again.
int counting_init(phy_device *p) { return ++init_runs, genphy_config_init(p); }

TEST_F(Phy, MiiIoctls)
{
	attached a;
	mii_ioctl_data d = {};
	d.reg_num = MII_PHYSID2;
	// This command returns the PHY's address and also reads the requested register, here the low
	// identifier half.
	ASSERT_EQ(phy_mii_ioctl(a.p, &d, SIOCGMIIPHY), 0);
	EXPECT_EQ(d.phy_id, 1);
	EXPECT_EQ(d.val_out, 0x1613);
	d = {};
	d.reg_num = MII_BMSR;
	// phy_id is 0 here, yet the value comes from the attached PHY at address 1; the empty address
	// 0 would read as 0xffff.
	ASSERT_EQ(phy_mii_ioctl(a.p, &d, SIOCGMIIREG), 0);
	EXPECT_EQ(d.val_out, a.regs().regs[MII_BMSR]);

	struct {
		// A control write also updates the software settings. With BMCR_ANENABLE set the speed and
		// duplex bits are ignored, so the third row still expects the 1000/half left by the
		// second, and the rows depend on their order.
		u16 val;
		int aneg, speed, duplex;
	} bmcr_rows[] = {
		{BMCR_SPEED100 | BMCR_FULLDPLX, AUTONEG_DISABLE, 100, DUPLEX_FULL},
		{BMCR_SPEED1000, AUTONEG_DISABLE, 1000, DUPLEX_HALF},
		{BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED100, AUTONEG_ENABLE, 1000, DUPLEX_HALF},
	};
	for (const auto &r : bmcr_rows) {
		d = {1, MII_BMCR, r.val, 0};
		ASSERT_EQ(phy_mii_ioctl(a.p, &d, SIOCSMIIREG), 0);
		EXPECT_EQ(a.regs().regs[MII_BMCR], r.val);
		EXPECT_EQ(a.p->aneg_enabled, r.aneg) << std::hex << r.val;
		EXPECT_EQ(a.p->speed, r.speed) << std::hex << r.val;
		EXPECT_EQ(a.p->duplex, r.duplex) << std::hex << r.val;
	}
	d = {1, MII_ADVERTISE, 0x01e1, 0};
	ASSERT_EQ(phy_mii_ioctl(a.p, &d, SIOCSMIIREG), 0);
	EXPECT_EQ(a.p->advertised, 0x01e1u);
	// Another PHY id leaves this PHY's settings alone.
	d = {2, MII_ADVERTISE, 0x0021, 0};
	ASSERT_EQ(phy_mii_ioctl(a.p, &d, SIOCSMIIREG), 0);
	EXPECT_EQ(a.p->advertised, 0x01e1u);

	// A reset through the ioctl configures the PHY again, fixups first.
	phy_driver counting = genphy_driver;
	counting.config_init = counting_init;
	a.p->drv = &counting;
	init_runs = 0;
	fixup_runs.clear();
	ASSERT_EQ(phy_register_fixup_for_id("sm:01", fixup_r), 0);
	// Emptied so that a nonzero value afterwards proves the configuration ran to the end.
	a.p->supported = 0;
	d = {1, MII_BMCR, BMCR_RESET, 0};
	ASSERT_EQ(phy_mii_ioctl(a.p, &d, SIOCSMIIREG), 0);
	EXPECT_EQ(init_runs, 1);
	// Counts one entry instead of comparing the list, because fixup_a, if registered by an earlier
	// test, also matches this PHY's identifier and adds its own.
	EXPECT_EQ(std::count(fixup_runs.begin(), fixup_runs.end(), "r:sm:01"), 1);
	EXPECT_NE(a.p->supported, 0u);
	// The written value has no BMCR_ANENABLE, but a reset is not taken as a request for forced
	// mode.
	EXPECT_EQ(a.p->aneg_enabled, AUTONEG_ENABLE);
	a.p->drv = &genphy_driver;

	// Out of range: refused, nothing written.
	a.regs().writes.clear();
	struct {
		// PHY addresses and registers run from 0 to 31, so 32 is the first refused value of each.
		// The last row has valid numbers and fails on the command alone.
		u16 phy_id, reg;
		int cmd;
		int want;
	} bad[] = {
		{1, 32, SIOCSMIIREG, -EINVAL}, {32, 0, SIOCSMIIREG, -EINVAL},     {0xffff, 0xffff, SIOCSMIIREG, -EINVAL},
		{1, 32, SIOCGMIIREG, -EINVAL}, {1, 0x8000, SIOCGMIIPHY, -EINVAL}, {1, 0, 0x89f0, -EOPNOTSUPP},
	};
	for (const auto &b : bad) {
		d = {b.phy_id, b.reg, 0x1234, 0};
		EXPECT_EQ(phy_mii_ioctl(a.p, &d, b.cmd), b.want) << b.phy_id << " " << b.reg;
	}
	EXPECT_TRUE(a.regs().writes.empty());
}

TEST_F(Phy, PrintStatus)
{
	attached a;
	// Discards the messages from attaching, since the comparison below is against the whole log.
	host_log_take();
	a.p->link = 1;
	a.p->speed = 100;
	a.p->duplex = DUPLEX_FULL;
	phy_print_status(a.p);
	a.p->link = 0;
	phy_print_status(a.p);
	EXPECT_EQ(host_log_take(), "<6>PHY: sm:01 - Link is Up - 100/Full\n<6>PHY: sm:01 - Link is Down\n");
}

} // namespace
