// Device feature rules: what registration drops and what a master keeps
// from its slaves.
#include <gtest/gtest.h>

#include "vorix/netdevice.h"

namespace {

constexpr unsigned long SG = NETIF_F_SG, IP = NETIF_F_IP_CSUM, NO = NETIF_F_NO_CSUM, HW = NETIF_F_HW_CSUM,
			IP6 = NETIF_F_IPV6_CSUM, TSO = NETIF_F_TSO, UFO = NETIF_F_UFO, FRAG = NETIF_F_FRAGLIST,
			HIGH = NETIF_F_HIGHDMA, LLTX = NETIF_F_LLTX, GSO = NETIF_F_GSO, VLAN = NETIF_F_HW_VLAN_TX;

TEST(DevFeatures, FixDropsWhatLacksItsBase)
{
	struct {
		unsigned long in, out;
	} cases[] = {
		{SG, 0},				// scatter-gather needs a checksum offload
		{SG | IP, SG | IP},
		{TSO | IP, IP},				// TSO needs SG
		{SG | TSO | IP, SG | TSO | IP},
		{UFO | SG | IP, SG | IP},		// UFO needs a generic checksum
		{UFO | SG | HW, UFO | SG | HW},
		{UFO | NO, NO},				// and SG
		{SG | TSO | UFO, 0},			// one drop leads to the next
	};
	for (auto &c : cases)
		EXPECT_EQ(netdev_fix_features(c.in, nullptr), c.out) << std::hex << c.in;
}

// A bridge starts from its limit without the one-for-all group and folds
// in each port, as the bridge does.
unsigned long master(unsigned long limit, std::initializer_list<unsigned long> ports)
{
	unsigned long f = limit & ~(unsigned long)NETIF_F_ONE_FOR_ALL;
	for (unsigned long p : ports)
		f = netdev_increment_features(f, p, limit);
	return f;
}

TEST(DevFeatures, MasterFollowsItsSlaves)
{
	const unsigned long limit = SG | FRAG | HIGH | TSO | NO | LLTX | GSO;
	struct {
		std::initializer_list<unsigned long> ports;
		unsigned long out;
	} cases[] = {
		// Two ports that need no checksumming keep it.
		{{NO | SG, NO | SG}, NO | SG | LLTX | GSO},
		// A port that needs IP checksumming downgrades the master to it;
		// a later port that needs none lifts it to generic checksumming,
		// which each port's transmit still finishes for itself.
		{{NO | SG, IP | SG}, IP | SG | LLTX | GSO},
		{{IP | SG, NO | SG}, HW | SG | LLTX | GSO},
		// A port without checksum offload takes none away.
		{{HW, 0}, HW | LLTX | GSO},
		// The one-for-all group comes from any port within the limit...
		{{IP | TSO | SG, IP}, IP | TSO | SG | LLTX | GSO},
		{{IP | FRAG | HIGH}, IP | FRAG | HIGH | LLTX | GSO},
		// ...and the rest only while every port has it.
		{{IP | VLAN}, IP | LLTX | GSO},
	};
	for (auto &c : cases) {
		unsigned long got = master(limit, c.ports);
		EXPECT_EQ(got, c.out) << std::hex << got;
	}
	// An offload outside the limit never comes in.
	EXPECT_EQ(master(NO | LLTX, {NO | SG | TSO}) & (SG | TSO), 0UL);
	// IPv6 checksumming survives beside IPv4 from the same port.
	EXPECT_EQ(master(limit, {IP | IP6}) & NETIF_F_ALL_CSUM, IP | IP6);
}

} // namespace
