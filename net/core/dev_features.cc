// The consistency rules of device offload features and how a master
// device (a bridge) derives its features from its slaves'.
#include "vorix/netdevice.h"
#include "vorix/printk.h"

extern "C" {

// Offloads that need another: each message only when the device is named.
unsigned long netdev_fix_features(unsigned long features, const char *name)
{
	if ((features & NETIF_F_SG) && !(features & NETIF_F_ALL_CSUM)) {
		if (name)
			printk(KERN_NOTICE "%s: Dropping NETIF_F_SG since no checksum feature.\n", name);
		features &= ~(unsigned long)NETIF_F_SG;
	}
	if ((features & NETIF_F_TSO) && !(features & NETIF_F_SG)) {
		if (name)
			printk(KERN_NOTICE "%s: Dropping NETIF_F_TSO since no SG feature.\n", name);
		features &= ~(unsigned long)NETIF_F_TSO;
	}
	if (features & NETIF_F_UFO) {
		if (!(features & NETIF_F_GEN_CSUM)) {
			if (name)
				printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_HW_CSUM feature.\n", name);
			features &= ~(unsigned long)NETIF_F_UFO;
		}
		if (!(features & NETIF_F_SG)) {
			if (name)
				printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n", name);
			features &= ~(unsigned long)NETIF_F_UFO;
		}
	}
	return features;
}

// Folds a slave's features into its master's: the master checksums as
// the least capable slave needs, keeps an offload only while every slave
// has it, and gains the one-for-all group from any slave within mask.
unsigned long netdev_increment_features(unsigned long all, unsigned long one, unsigned long mask)
{
	if ((all & NETIF_F_NO_CSUM) && !(one & NETIF_F_NO_CSUM)) {
		all ^= NETIF_F_NO_CSUM | (one & (NETIF_F_ALL_CSUM & ~(unsigned long)NETIF_F_NO_CSUM));
	} else if (mask & NETIF_F_ALL_CSUM) {
		if ((one & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) && !(all & NETIF_F_GEN_CSUM)) {
			all &= ~(unsigned long)NETIF_F_ALL_CSUM;
			all |= one & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
		}
		if ((one & NETIF_F_GEN_CSUM) && !(all & NETIF_F_GEN_CSUM)) {
			all &= ~(unsigned long)NETIF_F_ALL_CSUM;
			all |= NETIF_F_HW_CSUM;
		}
	}
	one |= NETIF_F_ALL_CSUM;
	one |= all & NETIF_F_ONE_FOR_ALL;
	all &= one | NETIF_F_LLTX | NETIF_F_GSO;
	all |= one & mask & NETIF_F_ONE_FOR_ALL;
	return all;
}

} // extern "C"
