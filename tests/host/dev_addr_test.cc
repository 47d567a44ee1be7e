// A device's address lists: reference counts of unicast and multicast
// entries, global multicast references, mirroring into a lower device,
// the promiscuity a device without a unicast filter enters, and the
// counters' overflow.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/netdevice.h"

extern "C" {
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
int call_netdevice_notifiers(unsigned long, net_device *) { return 0; }
void call_rcu(rcu_head *head, void (*func)(rcu_head *)) { func(head); }
}

// Set to make the next allocations fail; or, when non-negative, the
// number of allocations that succeed before they fail.
static bool fail_allocs;
static int allocs_left = -1;
extern "C" void *__kmalloc(size_t size, unsigned flags)
{
	if (fail_allocs || allocs_left == 0)
		return nullptr;
	if (allocs_left > 0)
		allocs_left--;
	return (flags & 0x8000u) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

namespace {

struct fake {
	net_device dev{};
	net_device_ops ops{};
	int rx_mode_calls = 0;
	fake(bool up = true)
	{
		strcpy(dev.name, "fk0");
		dev.addr_len = 6;
		dev.netdev_ops = &ops;
		dev.flags = up ? IFF_UP : 0;
		set_bit(__LINK_STATE_PRESENT, &dev.state);
		EXPECT_EQ(dev_addr_init(&dev), 0);
	}
	~fake()
	{
		dev_unicast_flush(&dev);
		dev_addr_discard(&dev);
		dev_addr_flush(&dev);
	}
};

unsigned char addrs[8][6] = {{1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 2}, {2, 0, 0, 0, 0, 3}, {2, 0, 0, 0, 0, 4}};

TEST(DevAddr, GlobalMulticastReferenceIsOne)
{
	fake f;
	EXPECT_EQ(dev_mc_add(&f.dev, addrs[0], 6, 1), 0);
	EXPECT_EQ(dev_mc_add(&f.dev, addrs[0], 6, 1), 0);
	ASSERT_NE(f.dev.mc_list, nullptr);
	EXPECT_EQ(f.dev.mc_list->da_users, 1);
	EXPECT_EQ(f.dev.mc_list->da_gusers, 1);
	// A protocol's own reference comes on top.
	EXPECT_EQ(dev_mc_add(&f.dev, addrs[0], 6, 0), 0);
	EXPECT_EQ(f.dev.mc_list->da_users, 2);
	EXPECT_EQ(dev_mc_delete(&f.dev, addrs[0], 6, 1), 0);
	EXPECT_EQ(dev_mc_delete(&f.dev, addrs[0], 6, 1), -ENOENT);
	EXPECT_EQ(f.dev.mc_count, 1);
	EXPECT_EQ(dev_mc_delete(&f.dev, addrs[0], 6, 0), 0);
	EXPECT_EQ(f.dev.mc_count, 0);
	EXPECT_EQ(dev_mc_delete(&f.dev, addrs[1], 6, 0), -ENOENT);
	EXPECT_EQ(dev_mc_add(&f.dev, addrs[1], 33, 0), -EINVAL);
}

TEST(DevAddr, SecondaryUnicastMakesAFilterlessDevicePromiscuous)
{
	fake f;
	host_log_take();
	EXPECT_EQ(dev_unicast_add(&f.dev, addrs[2]), 0);
	EXPECT_EQ(f.dev.promiscuity, 1u);
	EXPECT_TRUE(f.dev.flags & IFF_PROMISC);
	EXPECT_NE(host_log_take().find("device fk0 entered promiscuous mode"), std::string::npos);
	EXPECT_EQ(dev_unicast_add(&f.dev, addrs[2]), 0);
	EXPECT_EQ(f.dev.uc.count, 1);
	EXPECT_EQ(dev_unicast_add(&f.dev, addrs[3]), 0);
	EXPECT_EQ(f.dev.promiscuity, 1u);
	EXPECT_EQ(dev_unicast_delete(&f.dev, addrs[3]), 0);
	EXPECT_EQ(dev_unicast_delete(&f.dev, addrs[2]), 0);
	EXPECT_EQ(f.dev.promiscuity, 1u);
	EXPECT_EQ(dev_unicast_delete(&f.dev, addrs[2]), 0);
	EXPECT_EQ(f.dev.promiscuity, 0u);
	EXPECT_FALSE(f.dev.flags & IFF_PROMISC);
	EXPECT_NE(host_log_take().find("device fk0 left promiscuous mode"), std::string::npos);
	EXPECT_EQ(dev_unicast_delete(&f.dev, addrs[2]), -ENOENT);
	// A device with its own receive filter programs it instead.
	static int calls;
	f.ops.ndo_set_rx_mode = [](net_device *) { calls++; };
	EXPECT_EQ(dev_unicast_add(&f.dev, addrs[2]), 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(f.dev.promiscuity, 0u);
}

// What the driver is asked to do: filter reprogramming and receive-flag
// changes, which reach a device only while it is up.
struct driver_calls {
	static inline int mc_list, rx_flags, last_flags;
	static void set_multicast_list(net_device *) { mc_list++; }
	static void change_rx_flags(net_device *, int flags)
	{
		rx_flags++;
		last_flags = flags;
	}
};

TEST(DevAddr, ReceiveModeChangesReachAnUpDriver)
{
	fake f(false);
	f.ops.ndo_set_multicast_list = driver_calls::set_multicast_list;
	f.ops.ndo_change_rx_flags = driver_calls::change_rx_flags;
	driver_calls::mc_list = driver_calls::rx_flags = 0;
	EXPECT_EQ(dev_mc_add(&f.dev, addrs[0], 6, 0), 0);
	EXPECT_EQ(dev_unicast_add(&f.dev, addrs[2]), 0);
	EXPECT_EQ(dev_set_promiscuity(&f.dev, 1), 0);
	EXPECT_EQ(dev_set_allmulti(&f.dev, 1), 0);
	EXPECT_EQ(driver_calls::mc_list, 0);
	EXPECT_EQ(driver_calls::rx_flags, 0);
	// The secondary address waits for the device to come up.
	EXPECT_EQ(f.dev.promiscuity, 1u);
	EXPECT_EQ(dev_set_allmulti(&f.dev, -1), 0);
	EXPECT_EQ(dev_set_promiscuity(&f.dev, -1), 0);
	EXPECT_EQ(dev_unicast_delete(&f.dev, addrs[2]), 0);

	f.dev.flags |= IFF_UP;
	EXPECT_EQ(dev_mc_add(&f.dev, addrs[1], 6, 0), 0);
	EXPECT_EQ(driver_calls::mc_list, 1);
	EXPECT_EQ(dev_set_promiscuity(&f.dev, 1), 0);
	EXPECT_EQ(driver_calls::rx_flags, 1);
	EXPECT_EQ(driver_calls::last_flags, IFF_PROMISC);
	EXPECT_EQ(driver_calls::mc_list, 2);
	// A further reference changes no flag: the driver hears nothing.
	EXPECT_EQ(dev_set_promiscuity(&f.dev, 1), 0);
	EXPECT_EQ(driver_calls::rx_flags, 1);
	EXPECT_EQ(driver_calls::mc_list, 2);
	EXPECT_EQ(dev_set_allmulti(&f.dev, 1), 0);
	EXPECT_EQ(driver_calls::rx_flags, 2);
	EXPECT_EQ(driver_calls::last_flags, IFF_ALLMULTI);
	EXPECT_EQ(driver_calls::mc_list, 3);
	EXPECT_EQ(dev_set_allmulti(&f.dev, -1), 0);
	EXPECT_EQ(driver_calls::rx_flags, 3);
	EXPECT_FALSE(f.dev.flags & IFF_ALLMULTI);
}

TEST(DevAddr, CountersRefuseToWrap)
{
	fake f;
	f.dev.promiscuity = 0xffffffffu;
	host_log_take();
	EXPECT_EQ(dev_set_promiscuity(&f.dev, 1), -EOVERFLOW);
	EXPECT_EQ(f.dev.promiscuity, 0xffffffffu);
	EXPECT_NE(host_log_take().find("fk0: promiscuity touches roof"), std::string::npos);
	f.dev.allmulti = 0xffffffffu;
	EXPECT_EQ(dev_set_allmulti(&f.dev, 1), -EOVERFLOW);
	EXPECT_EQ(f.dev.allmulti, 0xffffffffu);
	f.dev.allmulti = 0;
	EXPECT_EQ(dev_set_allmulti(&f.dev, 1), 0);
	EXPECT_TRUE(f.dev.flags & IFF_ALLMULTI);
	EXPECT_EQ(dev_set_allmulti(&f.dev, -1), 0);
	EXPECT_FALSE(f.dev.flags & IFF_ALLMULTI);
}

TEST(DevAddr, OwnAddressesKeepTheCurrentOne)
{
	fake f;
	ASSERT_EQ(f.dev.dev_addrs.count, 1);
	unsigned char cur[6];
	memcpy(cur, f.dev.dev_addr, 6);
	EXPECT_EQ(dev_addr_del(&f.dev, cur, NETDEV_HW_ADDR_T_LAN), -ENOENT);
	EXPECT_EQ(dev_addr_add(&f.dev, addrs[2], NETDEV_HW_ADDR_T_SAN), 0);
	EXPECT_EQ(f.dev.dev_addrs.count, 2);
	// Type 0 removes an entry of any type.
	EXPECT_EQ(dev_addr_del(&f.dev, addrs[2], 0), 0);
	EXPECT_EQ(f.dev.dev_addrs.count, 1);
	// A second entry with the current address's bytes but another type is
	// not the current address: it can be removed.
	EXPECT_EQ(dev_addr_add(&f.dev, cur, NETDEV_HW_ADDR_T_SAN), 0);
	EXPECT_EQ(f.dev.dev_addrs.count, 2);
	EXPECT_EQ(dev_addr_del(&f.dev, cur, NETDEV_HW_ADDR_T_SAN), 0);
	EXPECT_EQ(f.dev.dev_addrs.count, 1);
	EXPECT_EQ(dev_addr_del(&f.dev, cur, 0), -ENOENT);
	EXPECT_EQ(f.dev.dev_addrs.count, 1);
	fake other;
	other.dev.addr_len = 8;
	EXPECT_EQ(dev_addr_add_multiple(&f.dev, &other.dev, 0), -EINVAL);
}

// Taking another device's own addresses is all or nothing: a failure
// part-way gives back the references already taken.
TEST(DevAddr, AddressesOfAnotherDeviceComeWholeOrNotAtAll)
{
	fake to, from;
	ASSERT_EQ(dev_addr_add(&from.dev, addrs[2], NETDEV_HW_ADDR_T_LAN), 0);
	ASSERT_EQ(dev_addr_add(&from.dev, addrs[3], NETDEV_HW_ADDR_T_LAN), 0);
	// from's current address has to's bytes and type: a reference, not an
	// allocation; addrs[2] takes the one allocation allowed, addrs[3] fails.
	allocs_left = 1;
	EXPECT_EQ(dev_addr_add_multiple(&to.dev, &from.dev, 0), -ENOMEM);
	allocs_left = -1;
	EXPECT_EQ(to.dev.dev_addrs.count, 1);
	EXPECT_EQ(list_first_entry(&to.dev.dev_addrs.list, netdev_hw_addr, list)->refcount, 1);
	// With a type every address is taken as that type, and given back so.
	EXPECT_EQ(dev_addr_add_multiple(&to.dev, &from.dev, NETDEV_HW_ADDR_T_SLAVE), 0);
	EXPECT_EQ(to.dev.dev_addrs.count, 4);
	EXPECT_EQ(dev_addr_del_multiple(&to.dev, &from.dev, NETDEV_HW_ADDR_T_SLAVE), 0);
	EXPECT_EQ(to.dev.dev_addrs.count, 1);
	EXPECT_EQ(list_first_entry(&to.dev.dev_addrs.list, netdev_hw_addr, list)->refcount, 1);
}

// Without its first own address a device could not be given one: the
// set-up fails, so that allocating the device fails.
TEST(DevAddr, InitFailsWithoutTheFirstOwnAddress)
{
	net_device dev{};
	dev.dev_addr = dev.perm_addr;
	fail_allocs = true;
	int err = dev_addr_init(&dev);
	fail_allocs = false;
	EXPECT_EQ(err, -ENOMEM);
	EXPECT_EQ(dev.dev_addrs.count, 0);
	EXPECT_EQ(dev.dev_addr, dev.perm_addr);
	EXPECT_EQ(dev_addr_init(&dev), 0);
	EXPECT_EQ(dev.dev_addrs.count, 1);
	EXPECT_NE(dev.dev_addr, dev.perm_addr);
	dev_addr_flush(&dev);
}

TEST(DevAddr, UpperListsMirrorIntoTheLowerDevice)
{
	fake lower, upper;
	ASSERT_EQ(dev_unicast_add(&upper.dev, addrs[2]), 0);
	ASSERT_EQ(dev_unicast_add(&upper.dev, addrs[3]), 0);
	ASSERT_EQ(dev_mc_add(&upper.dev, addrs[0], 6, 0), 0);
	EXPECT_EQ(dev_unicast_sync(&lower.dev, &upper.dev), 0);
	EXPECT_EQ(dev_mc_sync(&lower.dev, &upper.dev), 0);
	EXPECT_EQ(lower.dev.uc.count, 2);
	EXPECT_EQ(lower.dev.mc_count, 1);
	EXPECT_EQ(lower.dev.promiscuity, 1u);
	// The upper owner drops an address: the next sync removes the mirror.
	EXPECT_EQ(dev_unicast_delete(&upper.dev, addrs[3]), 0);
	EXPECT_EQ(dev_mc_delete(&upper.dev, addrs[0], 6, 0), 0);
	EXPECT_EQ(dev_unicast_sync(&lower.dev, &upper.dev), 0);
	EXPECT_EQ(dev_mc_sync(&lower.dev, &upper.dev), 0);
	EXPECT_EQ(lower.dev.uc.count, 1);
	EXPECT_EQ(upper.dev.uc.count, 1);
	EXPECT_EQ(lower.dev.mc_count, 0);
	EXPECT_EQ(upper.dev.mc_count, 0);
	dev_unicast_unsync(&lower.dev, &upper.dev);
	EXPECT_EQ(lower.dev.uc.count, 0);
	EXPECT_EQ(upper.dev.uc.count, 1);
	EXPECT_EQ(lower.dev.promiscuity, 0u);
	// The multicast mirror goes back the same way, leaving the owner's
	// reference and taking the mirror's.
	ASSERT_EQ(dev_mc_add(&upper.dev, addrs[1], 6, 0), 0);
	EXPECT_EQ(dev_mc_sync(&lower.dev, &upper.dev), 0);
	ASSERT_EQ(lower.dev.mc_count, 1);
	EXPECT_EQ(upper.dev.mc_list->da_users, 2);
	dev_mc_unsync(&lower.dev, &upper.dev);
	EXPECT_EQ(lower.dev.mc_count, 0);
	ASSERT_EQ(upper.dev.mc_count, 1);
	EXPECT_EQ(upper.dev.mc_list->da_users, 1);
	EXPECT_EQ(upper.dev.mc_list->da_synced, 0);
	fake wide;
	wide.dev.addr_len = 8;
	EXPECT_EQ(dev_unicast_sync(&wide.dev, &upper.dev), -EINVAL);
	// Lists of unequal address lengths are left alone.
	EXPECT_EQ(dev_unicast_sync(&lower.dev, &upper.dev), 0);
	dev_unicast_unsync(&wide.dev, &upper.dev);
	EXPECT_TRUE(list_first_entry(&upper.dev.uc.list, netdev_hw_addr, list)->synced);
	EXPECT_EQ(lower.dev.uc.count, 1);
}

// A mirror that runs out of memory part-way still programs the lower
// device for what it did mirror: a filterless lower device holding a
// secondary address is promiscuous, a filtering one is reprogrammed.
TEST(DevAddr, PartialMirrorStillReachesTheLowerFilter)
{
	fake lower, upper;
	ASSERT_EQ(dev_unicast_add(&upper.dev, addrs[2]), 0);
	ASSERT_EQ(dev_unicast_add(&upper.dev, addrs[3]), 0);
	allocs_left = 1;
	EXPECT_EQ(dev_unicast_sync(&lower.dev, &upper.dev), -ENOMEM);
	allocs_left = -1;
	EXPECT_EQ(lower.dev.uc.count, 1);
	EXPECT_EQ(lower.dev.promiscuity, 1u);
	EXPECT_TRUE(lower.dev.flags & IFF_PROMISC);
	// The next mirror finishes the job.
	EXPECT_EQ(dev_unicast_sync(&lower.dev, &upper.dev), 0);
	EXPECT_EQ(lower.dev.uc.count, 2);
	dev_unicast_unsync(&lower.dev, &upper.dev);
	EXPECT_EQ(lower.dev.promiscuity, 0u);

	fake filtered;
	static int mc_calls;
	mc_calls = 0;
	filtered.ops.ndo_set_multicast_list = [](net_device *) { mc_calls++; };
	ASSERT_EQ(dev_mc_add(&upper.dev, addrs[0], 6, 0), 0);
	ASSERT_EQ(dev_mc_add(&upper.dev, addrs[1], 6, 0), 0);
	allocs_left = 1;
	EXPECT_EQ(dev_mc_sync(&filtered.dev, &upper.dev), -ENOMEM);
	allocs_left = -1;
	EXPECT_EQ(filtered.dev.mc_count, 1);
	EXPECT_EQ(mc_calls, 1);
	dev_mc_unsync(&filtered.dev, &upper.dev);
	EXPECT_EQ(filtered.dev.mc_count, 0);
}

TEST(DevAddr, DiscardReportsReferencesLeftBehind)
{
	fake f;
	ASSERT_EQ(dev_mc_add(&f.dev, addrs[0], 6, 1), 0);
	ASSERT_EQ(dev_mc_add(&f.dev, addrs[1], 6, 1), 0);
	ASSERT_EQ(dev_mc_add(&f.dev, addrs[1], 6, 0), 0);
	host_log_take();
	dev_addr_discard(&f.dev);
	std::string log = host_log_take();
	EXPECT_EQ(f.dev.mc_list, nullptr);
	EXPECT_EQ(f.dev.mc_count, 0);
	// Only the entry a protocol still holds is leftover; a global one is not.
	EXPECT_NE(log.find("__dev_addr_discard: address leakage! da_users=2\n"), std::string::npos);
	EXPECT_EQ(log.find("da_users=1"), std::string::npos);
}

} // namespace
