// The PnP resource manager over a simulated machine: conflict checks and
// the choices they lead to for ports, IRQs and DMA channels, dependent
// sets, activation through a protocol, the sysfs files that show and set
// resources by hand, and the motherboard quirk against PCI BARs.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include "host_support.h"
#include "pnp_env.h"

namespace {

// A test sets the two results to choose what the protocol answers; set_calls shows how often
// activation really reached it.
int set_result, disable_result, set_calls;
int proto_set(pnp_dev *) { set_calls++; return set_result; }
int proto_disable(pnp_dev *) { return disable_result; }
pnp_protocol proto = {.name = "test", .set = proto_set, .disable = proto_disable};

pnp_irq_mask irqs(std::initializer_list<unsigned> l)
{
	pnp_irq_mask m = {};
	for (unsigned n : l)
		pnp_irq_mask_set(&m, n);
	return m;
}

// Prints the entries in list order with numbers in hex, so IRQ 11 reads "irq b-b". "off" marks a
// disabled entry and "auto" one the manager chose, as opposed to one set by hand.
std::string table(pnp_dev *dev)
{
	std::string out;
	pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list) {
		char buf[96];
		snprintf(buf, sizeof(buf), "%s%s %llx-%llx%s;", pnp_resource_type_name(&r->res),
			 r->res.flags & IORESOURCE_DISABLED ? " off" : "", (unsigned long long)r->res.start,
			 (unsigned long long)r->res.end, r->res.flags & IORESOURCE_PNP_AUTO ? " auto" : "");
		out += buf;
	}
	return out;
}

class PnpManager : public ::testing::Test {
protected:
	void SetUp() override
	{
		pnp_env_reset();
		set_result = disable_result = set_calls = 0;
		host_log_take();
	}
	void TearDown() override { pnp_env_free_all(); }
	// A listed device with all the capabilities the manager asks about, tied to the protocol
	// above. Being in pnp_global, it is seen by the conflict checks of other devices.
	pnp_dev *dev(const char *id = "PNP0501")
	{
		pnp_dev *d = pnp_env_dev(id, true, PNP_CONFIGURABLE | PNP_WRITE | PNP_DISABLE | PNP_READ);
		d->protocol = &proto;
		return d;
	}
};

TEST_F(PnpManager, PortPlacementAroundReservationsAndBusyRanges)
{
	// The option allows starts from 0x220 to 0x280 in steps of align, 16 ports long. With 0x220
	// reserved and 0x240 busy, the search goes 0x220, 0x240, 0x260 and stops there. An align of 0
	// gives no next start to try.
	struct Case {
		const char *what;
		u64 align;
		bool reserve_220, busy_220, busy_240;
		int result;
		const char *table;
	} cases[] = {
		{"free", 0x20, false, false, false, 0, "io 220-22f auto;"},
		{"reserved by boot option", 0x20, true, false, false, 0, "io 240-24f auto;"},
		{"busy in the port tree", 0x20, false, true, false, 0, "io 240-24f auto;"},
		{"two steps", 0x20, true, false, true, 0, "io 260-26f auto;"},
		{"align 0 fails at once", 0, false, true, false, -EBUSY, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Also frees the device of the previous case, whose ports would otherwise conflict with
		// this one.
		pnp_env_reset();
		if (c.reserve_220) {
			// Reservations come in pairs: start, then length.
			pnp_reserve_io[0] = 0x220;
			pnp_reserve_io[1] = 16;
		}
		if (c.busy_220)
			pnp_env_busy_io(0x220, 0x22f);
		if (c.busy_240)
			pnp_env_busy_io(0x240, 0x24f);
		pnp_dev *d = dev();
		ASSERT_EQ(pnp_register_port_resource(d, 0, 0x220, 0x280, c.align, 16, 0), 0);
		EXPECT_EQ(pnp_auto_config_dev(d), c.result);
		EXPECT_EQ(table(d), c.table);
	}
}

TEST_F(PnpManager, PortsTakenByOtherDevicesAndByTheDeviceItself)
{
	pnp_dev *other = dev("PNP0400");
	pnp_add_io_resource(other, 0x378, 0x37f, 0);
	pnp_add_io_resource(other, 0x3f8, 0x3ff, IORESOURCE_DISABLED);	// not in use: no conflict
	pnp_dev *d = dev();
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x378, 0x3f8, 0x80, 8, 0), 0);
	// Starts 0x3f8 and 0x400 are possible here; the first is gone once the option above has
	// settled on it.
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x3f8, 0x400, 8, 8, 0), 0);
	EXPECT_EQ(pnp_auto_config_dev(d), 0);
	// The first option skips the other device's 0x378 and takes 0x3f8,
	// so the second cannot overlap its own device's entry.
	EXPECT_EQ(table(d), "io 3f8-3ff auto;io 400-407 auto;");
	// A second device sees every enabled entry of the first.
	pnp_dev *third = dev("PNP0502");
	ASSERT_EQ(pnp_register_port_resource(third, 0, 0x3f8, 0x3f8, 8, 8, 0), 0);
	EXPECT_EQ(pnp_auto_config_dev(third), -EBUSY);
	// A failed configuration leaves no entries behind.
	EXPECT_EQ(table(third), "");
}

TEST_F(PnpManager, IrqChoice)
{
	// A pci_irq or ide_progif of 0 adds no such device. Of {3, 7, 11} the manager takes 11, so the
	// order is one of preference, not of number. In the IDE rows bit 0 of the interface byte is
	// the primary channel's native mode and bit 2 the secondary's. 0x8e has only bit 2 set and
	// 0x8b only bit 0, and one legacy channel is enough to block both 14 and 15. A disabled entry
	// holds -1 at both ends, shown as all f.
	struct Case {
		const char *what;
		pnp_irq_mask map;
		u8 flags;
		unsigned pci_irq, ide_progif;
		int result;
		const char *table;
	} cases[] = {
		{"PCI device on 5", irqs({5, 7}), 0, 5, 0, 0, "irq 7-7 auto;"},
		{"preference order", irqs({3, 7, 11}), 0, 0, 0, 0, "irq b-b auto;"},
		{"optional and busy", irqs({5}), IORESOURCE_IRQ_OPTIONAL, 5, 0, 0,
		 "irq off ffffffffffffffff-ffffffffffffffff auto;"},
		{"busy, not optional", irqs({5}), 0, 5, 0, -EBUSY, ""},
		{"above 15 unchecked", irqs({3, 20}), 0, 20, 0, 0, "irq 14-14 auto;"},
		{"IDE legacy channel", irqs({14}), 0, 0, 0x8a, -EBUSY, ""},
		{"IDE native channels", irqs({14}), 0, 0, 0x8f, 0, "irq e-e auto;"},
		{"IDE primary legacy, secondary native", irqs({15}), 0, 0, 0x8e, -EBUSY, ""},
		{"IDE primary native, secondary legacy", irqs({14}), 0, 0, 0x8b, -EBUSY, ""},
		{"empty map", irqs({}), 0, 0, 0, 0, "irq off ffffffffffffffff-ffffffffffffffff auto;"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		pnp_env_reset();
		if (c.pci_irq)
			pnp_env_add_pci({c.pci_irq, 0x02000000, {}});
		if (c.ide_progif)
			pnp_env_add_pci({0, 0x01010000u | (c.ide_progif << 8), {}});
		pnp_dev *d = dev();
		ASSERT_EQ(pnp_register_irq_resource(d, 0, &c.map, c.flags), 0);
		EXPECT_EQ(pnp_auto_config_dev(d), c.result);
		EXPECT_EQ(table(d), c.table);
	}
}

TEST_F(PnpManager, IrqTrialRequestAndReservation)
{
	pnp_env_busy_irq(5);	// someone holds the line
	pnp_reserve_irq[0] = 10;
	pnp_dev *d = dev();
	pnp_irq_mask m = irqs({5, 10, 11});
	ASSERT_EQ(pnp_register_irq_resource(d, 0, &m, 0), 0);
	EXPECT_EQ(pnp_auto_config_dev(d), 0);
	EXPECT_EQ(table(d), "irq b-b auto;");
}

TEST_F(PnpManager, DmaChoiceNeverFails)
{
	pnp_env_busy_dma(1);
	pnp_dev *d = dev();
	// The mask has one bit per channel: 0x0a is bits 1 and 3, and with 1 busy the choice is 3. The
	// second option has no usable channel, yet it gets a disabled entry and the configuration
	// still returns 0.
	ASSERT_EQ(pnp_register_dma_resource(d, 0, 0x0a, 0), 0);	// {1, 3}
	ASSERT_EQ(pnp_register_dma_resource(d, 0, 0x10, 0), 0);	// {4}: the cascade
	EXPECT_EQ(pnp_auto_config_dev(d), 0);
	EXPECT_EQ(table(d), "dma 3-3 auto;dma off 4-4 auto;");
}

TEST_F(PnpManager, DependentSetsTriedInOrder)
{
	pnp_env_busy_io(0x300, 0x30f);
	pnp_dev *d = dev();
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x200, 0x200, 1, 8, 0), 0);	// independent
	for (u64 base : {0x300, 0x310, 0x320}) {
		// The returned flags tie the option to the set just opened; passing 0 instead would make
		// it independent.
		unsigned flags = pnp_new_dependent_set(d, PNP_RES_PRIORITY_ACCEPTABLE);
		ASSERT_EQ(pnp_register_port_resource(d, flags, base, base, 1, 16, 0), 0);
	}
	EXPECT_EQ(d->num_dependent_sets, 3u);
	EXPECT_EQ(pnp_auto_config_dev(d), 0);
	// The independent port is kept throughout. Set 0 fails on the busy 0x300, set 1 fits, and set
	// 2 is not reached.
	EXPECT_EQ(table(d), "io 200-207 auto;io 310-31f auto;");
}

TEST_F(PnpManager, EntriesSetByHandSurviveTheManager)
{
	pnp_dev *d = dev();
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x220, 0x280, 0x20, 16, 0), 0);
	pnp_irq_mask m = irqs({5, 7});
	ASSERT_EQ(pnp_register_irq_resource(d, 0, &m, 0), 0);
	// Takes the place of the first port option, so the manager picks no port and adds only the
	// IRQ. Disabling then drops the entry marked auto and keeps this one.
	pnp_add_io_resource(d, 0x260, 0x26f, 0);
	EXPECT_EQ(pnp_activate_dev(d), 0);
	EXPECT_EQ(d->active, 1);
	EXPECT_EQ(table(d), "io 260-26f;irq 5-5 auto;");
	EXPECT_EQ(pnp_disable_dev(d), 0);
	EXPECT_EQ(d->active, 0);
	EXPECT_EQ(table(d), "io 260-26f;");
}

TEST_F(PnpManager, ActivationThroughTheProtocol)
{
	pnp_dev *d = dev();
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x220, 0x280, 0x20, 16, 0), 0);
	// The protocol refuses, so the device must stay inactive although resources were found for it.
	set_result = -5;
	EXPECT_EQ(pnp_activate_dev(d), -EIO);
	EXPECT_EQ(d->active, 0);
	EXPECT_NE(host_log_take().find("activation failed"), std::string::npos);
	set_result = 0;
	EXPECT_EQ(pnp_activate_dev(d), 0);
	EXPECT_EQ(d->active, 1);
	EXPECT_EQ(pnp_activate_dev(d), 0) << "active: nothing to do";
	// One call for the refused attempt and one for the successful one; the third activation
	// returned before reaching the protocol.
	EXPECT_EQ(set_calls, 2);
	// A device that cannot be switched off stays active with its entries.
	d->capabilities &= ~PNP_DISABLE;
	EXPECT_EQ(pnp_disable_dev(d), -EINVAL);
	EXPECT_EQ(d->active, 1);
	EXPECT_EQ(table(d), "io 220-22f auto;");
	// Unconfigurable devices are left alone.
	pnp_dev *fixed = pnp_env_dev("PNP0c02", true, 0);
	fixed->protocol = &proto;
	EXPECT_EQ(pnp_activate_dev(fixed), -EBUSY);
}

// Attribute 0 is the resources file, 1 the options and 2 the ids. The buffer is one page, the size
// the show functions must keep to; an error comes back as an empty string.
std::string shown(pnp_dev *d, int attr)
{
	static char page[4096];
	ssize_t n = pnp_interface_attrs[attr].show(&d->dev, &pnp_interface_attrs[attr], page);
	return std::string(page, n > 0 ? n : 0);
}
// Gives the number of bytes accepted, the whole text on success, or a negative error.
long store(pnp_dev *d, const char *text)
{
	return pnp_interface_attrs[0].store(&d->dev, &pnp_interface_attrs[0], text, strlen(text));
}

TEST_F(PnpManager, ResourcesFileCommands)
{
	pnp_dev *d = dev();
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x2f8, 0x3f8, 0x100, 8, 0), 0);
	// The text is 24 characters long, and all of it counts as consumed.
	EXPECT_EQ(store(d, "set io 0x3f8-0x3ff irq 4"), 24);
	EXPECT_EQ(shown(d, 0), "state = disabled\nio 0x3f8-0x3ff\nirq 4\n");
	// Each "set" starts from an empty table, so the IRQ of the previous command is gone. A single
	// number is both start and end.
	EXPECT_EQ(store(d, "set io 0x300"), 12);
	EXPECT_EQ(shown(d, 0), "state = disabled\nio 0x300-0x300\n");
	// Commands are recognised by their beginning: this runs as "set" with nothing after it and so
	// empties the table. "disabled" below works the same way.
	EXPECT_EQ(store(d, "settle"), 6);
	EXPECT_EQ(shown(d, 0), "state = disabled\n");
	// Leading blanks and case do not matter. With the table empty, the manager places the port
	// itself at the option's first start, 0x2f8.
	EXPECT_EQ(store(d, "  ACTIVATE"), 10);
	EXPECT_EQ(shown(d, 0), "state = active\nio 0x2f8-0x2ff\n");
	EXPECT_EQ(store(d, "clear"), 5) << "active: accepted, nothing changes";
	EXPECT_EQ(shown(d, 0), "state = active\nio 0x2f8-0x2ff\n");
	EXPECT_EQ(store(d, "disabled"), 8);
	EXPECT_EQ(shown(d, 0), "state = disabled\n");
	// A device bound to a driver refuses changes by hand, even the activation it would otherwise
	// accept.
	d->status = PNP_ATTACHED;
	EXPECT_EQ(store(d, "activate"), -EBUSY);
	EXPECT_NE(host_log_take().find("in use; can't configure"), std::string::npos);
	d->status = PNP_READY;
	d->capabilities = 0;
	EXPECT_EQ(store(d, "auto"), -ENODEV);
}

TEST_F(PnpManager, OptionsFile)
{
	pnp_dev *d = dev();
	// The alignment is shown less one: 0x10 prints as 0xf, and 1 as 0x0.
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x220, 0x280, 0x10, 16, IORESOURCE_IO_16BIT_ADDR), 0);
	unsigned set0 = pnp_new_dependent_set(d, PNP_RES_PRIORITY_PREFERRED);
	pnp_irq_mask m = irqs({2, 9, 11});
	ASSERT_EQ(pnp_register_irq_resource(d, set0, &m, IORESOURCE_IRQ_HIGHEDGE), 0);
	ASSERT_EQ(pnp_register_dma_resource(d, set0, 0x0a, IORESOURCE_DMA_MASTER), 0);
	unsigned set1 = pnp_new_dependent_set(d, PNP_RES_PRIORITY_FUNCTIONAL);
	ASSERT_EQ(pnp_register_port_resource(d, set1, 0x300, 0x300, 1, 8, 0), 0);
	EXPECT_EQ(shown(d, 1),
		  "port 0x220-0x280, align 0xf, size 0x10, 16-bit address decoding\n"
		  "Dependent: 00 - Priority preferred\n"
		  "  irq 2/9,2/9,11 High-Edge\n"
		  "  dma 1,3 8-bit master compatible\n"
		  "Dependent: 01 - Priority functional\n"
		  "  port 0x300-0x300, align 0x0, size 0x8, 10-bit address decoding\n");
	// Output that would pass a page is cut after the last whole piece.
	for (int i = 0; i < 80; i++)
		ASSERT_EQ(pnp_register_port_resource(d, 0, 0x1000 + i, 0x2000, 1, 1, 0), 0);
	std::string all = shown(d, 1);
	EXPECT_LT(all.size(), 4096u);
	// A line cut in the middle would not end in a newline.
	EXPECT_EQ(all.back(), '\n');
	EXPECT_EQ(shown(d, 2), "PNP0501\n");
}

TEST_F(PnpManager, MotherboardRangesCuttingIntoPciBarsAreDisabled)
{
	pnp_env_add_pci({0, 0, {{0xcfc, 0xcff}}});
	// The id selects the quirk. The device is unlisted and has no protocol, as the fix-up needs
	// only its own entries and the PCI BARs.
	pnp_dev *d = pnp_env_dev("PNP0c02", false, 0);
	pnp_add_io_resource(d, 0xcf8, 0xcfd, 0);	// overlaps part of the BAR
	pnp_add_io_resource(d, 0xc00, 0xcff, 0);	// covers it whole
	pnp_add_io_resource(d, 0x400, 0x47f, 0);	// does not touch it
	pnp_fixup_device(d);
	// 0xcf8-0xcfd ends inside the BAR 0xcfc-0xcff and is switched off but stays in the table. A
	// range that holds the whole BAR is left enabled.
	EXPECT_EQ(table(d), "io off cf8-cfd;io c00-cff;io 400-47f;");
	EXPECT_NE(host_log_take().find("io resource (0xcf8-0xcfd) overlaps 0000:00:1f.1 BAR 0 (0xcfc-0xcff), disabling"),
		  std::string::npos);
}

TEST_F(PnpManager, IsActiveAndPossibleConfig)
{
	pnp_dev *d = dev();
	EXPECT_EQ(pnp_is_active(d), 0);
	pnp_add_io_resource(d, 0, 0, 0);
	pnp_add_irq_resource(d, -1, 0);
	// A port range of 0-0 and an IRQ of -1 count as not set, so neither makes the device active; a
	// real DMA channel does.
	EXPECT_EQ(pnp_is_active(d), 0);
	pnp_add_dma_resource(d, 3, 0);
	EXPECT_EQ(pnp_is_active(d), 1);
	ASSERT_EQ(pnp_register_port_resource(d, 0, 0x3f8, 0x3f8, 8, 8, 0), 0);
	// Start and size must both fit an option: 8 ports at 0x3f8 do, the same size at 0x2f8 does
	// not.
	EXPECT_EQ(pnp_possible_config(d, IORESOURCE_IO, 0x3f8, 8), 1);
	EXPECT_EQ(pnp_possible_config(d, IORESOURCE_IO, 0x2f8, 8), 0);
	EXPECT_EQ(pnp_range_reserved(0x3f0, 0x3f8), 0) << "options are no reservation";
	pnp_add_io_resource(d, 0x3f8, 0x3ff, IORESOURCE_DISABLED);
	// Both ends are included, so the ranges meet at 0x3f8. Even a disabled entry counts as a
	// reservation here, unlike in the conflict checks above.
	EXPECT_EQ(pnp_range_reserved(0x3f0, 0x3f8), 1);
}

}  // namespace
