// The PC speaker is always there: its platform device lets a driver bind.
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/platform_device.h"

static int __init add_pcspkr(void)
{
	platform_device *pd = platform_device_register_simple("pcspkr", -1, nullptr, 0);
	return IS_ERR(pd) ? (int)PTR_ERR(pd) : 0;
}
device_initcall(add_pcspkr);
