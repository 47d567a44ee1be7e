// A wireless device's statistics come from its driver's handlers.
#include "vorix/netdevice.h"
#include "vorix/wireless.h"

extern "C" iw_statistics *get_wireless_stats(net_device *dev)
{
	if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
		return dev->wireless_handlers->get_wireless_stats(dev);
	return nullptr;
}
