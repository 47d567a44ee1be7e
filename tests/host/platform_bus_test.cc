// The platform bus: names from name and instance, matching by name or id
// table with the MODALIAS each gives, resource claims refused on overlap,
// probe-once drivers, and early devices probed before the bus exists.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "fake_sysfs.h"
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/platform_device.h"

extern "C" {
int devices_init(void);
int buses_init(void);
int platform_bus_init(void);
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, void *) { return 0; }
int param_get_int(char *, void *) { return 0; }
void parse_early_options(char *) {}
unsigned long max_pfn = 0x8000;
resource ioport_resource = {.start = 0, .end = 0xffff};
resource iomem_resource = {.start = 0, .end = ~0ULL};

// Claims as flat lists under each root: overlap is refused.
int insert_resource(resource *parent, resource *n)
{
	for (resource *r = parent->child; r; r = r->sibling)
		if (r->start <= n->end && n->start <= r->end)
			return -EBUSY;
	n->parent = parent;
	n->sibling = parent->child;
	parent->child = n;
	return 0;
}
int release_resource(resource *old)
{
	for (resource **p = &old->parent->child; *p; p = &(*p)->sibling)
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			return 0;
		}
	return -EINVAL;
}
}

namespace {

std::vector<std::string> probes;
int record_probe(platform_device *pdev)
{
	probes.push_back(dev_name(&pdev->dev));
	return 0;
}

class PlatformBus : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		fake_sysfs_reset();
		uevent_helper[0] = '\0';
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(platform_bus_init(), 0);
	}
	void SetUp() override
	{
		probes.clear();
		host_log_take();
	}
};

TEST_F(PlatformBus, NamesMatchingAndModalias)
{
	static const platform_device_id ids[] = {{"uart-a", 1}, {"uart-b", 2}, {""}};
	platform_driver by_table = {.probe = record_probe, .driver = {.name = "uart"}, .id_table = ids};
	platform_driver by_name = {.probe = record_probe, .driver = {.name = "rtc"}};
	ASSERT_EQ(platform_driver_register(&by_table), 0);
	ASSERT_EQ(platform_driver_register(&by_name), 0);

	platform_device *one = platform_device_register_simple("rtc", -1, nullptr, 0);
	platform_device *three = platform_device_register_simple("uart-b", 3, nullptr, 0);
	platform_device *named = platform_device_register_simple("uart", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(one));
	ASSERT_FALSE(IS_ERR(three));
	ASSERT_FALSE(IS_ERR(named));
	EXPECT_STREQ(dev_name(&one->dev), "rtc");
	EXPECT_STREQ(dev_name(&three->dev), "uart-b.3");
	// A driver with a table never matches by its own name.
	EXPECT_EQ(probes, (std::vector<std::string>{"rtc", "uart-b.3"}));
	EXPECT_EQ(named->dev.driver, nullptr);
	EXPECT_EQ(three->id_entry, &ids[1]);
	EXPECT_EQ(fake_sysfs_link_target("devices/platform/uart-b.3/driver"), "bus/platform/drivers/uart");
	EXPECT_EQ(fake_sysfs_show("devices/platform/uart-b.3/modalias"), "platform:uart-b\n");
	EXPECT_NE(fake_sysfs_show("devices/platform/uart-b.3/uevent").find("MODALIAS=platform:uart-b\n"),
		  std::string::npos);
	EXPECT_EQ(platform_get_irq(three, 0), -ENXIO);

	for (platform_device *p : {one, three, named})
		platform_device_unregister(p);
	platform_driver_unregister(&by_table);
	platform_driver_unregister(&by_name);
}

TEST_F(PlatformBus, OverlappingClaimsAreRefusedAndGivenBack)
{
	resource a = {.start = 0x1000, .end = 0x1fff, .flags = IORESOURCE_MEM};
	resource b[2] = {{.start = 0x3000, .end = 0x3fff, .flags = IORESOURCE_MEM},
			 {.start = 0x1800, .end = 0x2800, .flags = IORESOURCE_MEM}};
	platform_device *first = platform_device_register_simple("mem", 0, &a, 1);
	ASSERT_FALSE(IS_ERR(first));
	platform_device *second = platform_device_register_simple("mem", 1, b, 2);
	ASSERT_TRUE(IS_ERR(second));
	EXPECT_EQ(PTR_ERR(second), -EBUSY);
	EXPECT_NE(host_log_take().find("mem.1: failed to claim resource 1"), std::string::npos);
	// The claim made before the failing one was given back.
	EXPECT_EQ(iomem_resource.child, &first->resource[0]);
	EXPECT_EQ(iomem_resource.child->sibling, nullptr);
	EXPECT_EQ(platform_get_resource(first, IORESOURCE_MEM, 0)->start, 0x1000u);
	EXPECT_EQ(platform_get_resource(first, IORESOURCE_MEM, 1), nullptr);
	platform_device_unregister(first);
	EXPECT_EQ(iomem_resource.child, nullptr);
}

TEST_F(PlatformBus, ProbeOnceDriversTakeOnlyWhatIsThere)
{
	platform_driver lonely = {.driver = {.name = "lonely"}};
	EXPECT_EQ(platform_driver_probe(&lonely, record_probe), -ENODEV);
	EXPECT_EQ(driver_find("lonely", &platform_bus_type), nullptr);

	platform_device *dev = platform_device_register_simple("once", -1, nullptr, 0);
	platform_driver once = {.driver = {.name = "once"}};
	ASSERT_EQ(platform_driver_probe(&once, record_probe), 0);
	EXPECT_EQ(probes, (std::vector<std::string>{"once"}));
	EXPECT_FALSE(fake_sysfs_exists("bus/platform/drivers/once/bind"));
	// A device that comes later is refused.
	platform_device *late = platform_device_alloc("once", 2);
	ASSERT_EQ(platform_device_add(late), 0);
	EXPECT_EQ(late->dev.driver, nullptr);
	EXPECT_EQ(probes.size(), 1u);
	platform_device_unregister(late);
	platform_device_unregister(dev);
	platform_driver_unregister(&once);
}

// Early devices: the one named on the command line is probed first, then
// the others by rising instance number; a failing probe or an option that
// does not parse is warned about and probing goes on.
std::vector<std::string> early_probes;
int early_probe(platform_device *pdev)
{
	early_probes.push_back(std::string(pdev->name) + "." + std::to_string(pdev->id));
	return pdev->id == 2 ? -EIO : 0;
}

TEST_F(PlatformBus, EarlyDevicesNamedOnTheCommandLineComeFirst)
{
	early_probes.clear();
	platform_device d0 = {.name = "early", .id = 0}, d1 = {.name = "early", .id = 1};
	platform_device d2 = {.name = "early", .id = 2}, odd = {.name = "odd", .id = -1};
	platform_device *devs[] = {&d0, &d1, &d2, &odd};
	early_platform_add_devices(devs, 4);
	early_platform_add_devices(devs, 1);	// listed already: not twice
	platform_driver edrv = {.probe = early_probe, .driver = {.name = "early"}};
	platform_driver odrv = {.probe = early_probe, .driver = {.name = "odd"}};
	early_platform_driver e = {.class_str = "ektest", .pdrv = &edrv, .requested_id = EARLY_PLATFORM_ID_UNSET};
	early_platform_driver o = {.class_str = "ektest", .pdrv = &odrv, .requested_id = EARLY_PLATFORM_ID_UNSET};
	char cls[] = "ektest", one[] = "early.1", bad[] = "odd.x";
	EXPECT_EQ(early_platform_driver_register(&e, nullptr), 0);
	EXPECT_EQ(early_platform_driver_register(&o, nullptr), 0);
	EXPECT_EQ(early_platform_driver_register(&e, one), 0);
	EXPECT_EQ(e.requested_id, 1);

	EXPECT_EQ(early_platform_driver_probe(cls, 10, 0), 3);
	EXPECT_EQ(early_probes, (std::vector<std::string>{"early.1", "odd.-1", "early.0", "early.2"}));
	EXPECT_NE(host_log_take().find("ektest: unable to probe early early.\n"), std::string::npos);

	// The last driver named moves to the front; its option is unreadable.
	early_probes.clear();
	EXPECT_EQ(early_platform_driver_register(&o, bad), 0);
	EXPECT_EQ(o.requested_id, EARLY_PLATFORM_ID_ERROR);
	EXPECT_EQ(early_platform_driver_probe(cls, 10, 1), 1);
	EXPECT_EQ(early_probes, (std::vector<std::string>{"early.1"}));
	EXPECT_NE(host_log_take().find("ektest: unable to parse odd parameter\n"), std::string::npos);

	early_platform_cleanup();
	EXPECT_EQ(d0.dev.devres_list.next, nullptr);
	list_del(&e.list);
	list_del(&o.list);
}


// Resource lookups by index and by name, by type; a set of devices that
// cannot all be added is taken back whole; registered data is a copy.
void static_release(device *) {}

TEST_F(PlatformBus, LookupsArraysAndData)
{
	resource res[] = {{.start = 0x5000, .end = 0x50ff, .name = "regs", .flags = IORESOURCE_MEM},
			  {.start = 4, .end = 4, .name = "tx", .flags = IORESOURCE_IRQ},
			  {.start = 5, .end = 5, .name = "rx", .flags = IORESOURCE_IRQ},
			  {.start = 0x6000, .end = 0x60ff, .name = "fifo", .flags = IORESOURCE_MEM}};
	platform_device *pdev = platform_device_register_simple("looks", -1, res, 4);
	ASSERT_FALSE(IS_ERR(pdev));
	EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 1)->start, 0x6000u);
	EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_IRQ, 2), nullptr);
	EXPECT_EQ(platform_get_irq(pdev, 1), 5);
	EXPECT_EQ(platform_get_irq_byname(pdev, "tx"), 4);
	EXPECT_EQ(platform_get_irq_byname(pdev, "regs"), -ENXIO);	// a memory range, not an interrupt
	EXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_MEM, "fifo")->start, 0x6000u);
	EXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_MEM, "rx"), nullptr);

	// The second device's range overlaps the first one's: both go.
	resource ra = {.start = 0x7000, .end = 0x70ff, .flags = IORESOURCE_MEM};
	resource rb = {.start = 0x7080, .end = 0x70ff, .flags = IORESOURCE_MEM};
	platform_device a = {.name = "arr", .id = 0, .dev = {.release = static_release}, .num_resources = 1,
			     .resource = &ra};
	platform_device b = {.name = "arr", .id = 1, .dev = {.release = static_release}, .num_resources = 1,
			     .resource = &rb};
	platform_device *arr[] = {&a, &b};
	EXPECT_EQ(platform_add_devices(arr, 2), -EBUSY);
	EXPECT_FALSE(fake_sysfs_exists("devices/platform/arr.0"));
	EXPECT_EQ(ra.parent, nullptr);
	platform_device_put(&b);	// the one that failed is still its owner's to drop

	int data[2] = {7, 8};
	platform_device *withdata = platform_device_register_data(&pdev->dev, "wd", 2, data, sizeof(data));
	ASSERT_FALSE(IS_ERR(withdata));
	EXPECT_TRUE(fake_sysfs_exists("devices/platform/looks/wd.2"));
	ASSERT_NE(withdata->dev.platform_data, nullptr);
	EXPECT_NE(withdata->dev.platform_data, (void *)data);
	EXPECT_EQ(((int *)withdata->dev.platform_data)[1], 8);
	platform_device_unregister(withdata);
	platform_device_unregister(pdev);
	EXPECT_EQ(iomem_resource.child, nullptr);
}

// The DMA mask that covers all memory, for memory below and above 4 GiB.
TEST_F(PlatformBus, RequiredDmaMaskCoversTheLastPage)
{
	unsigned long saved = max_pfn;
	struct {
		unsigned long pfns;
		u64 mask;
	} rows[] = {{0x8000, 0x7ffffff},	   {0x8001, 0xfffffff},	      {0x100000, 0xffffffff},
		    {0x100001, 0x1ffffffffULL}, {0x140000, 0x1ffffffffULL}, {0x300000, 0x3ffffffffULL}};
	for (auto &r : rows) {
		max_pfn = r.pfns;
		EXPECT_EQ(dma_get_required_mask(nullptr), r.mask) << std::hex << r.pfns;
	}
	max_pfn = saved;
}

} // namespace
