// Probing of the old built-in Ethernet cards, unit by unit, through the
// tables of the buses they sit on. This system builds no such driver: the
// tables are empty, and only the boot options are looked at.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"

namespace {

// One probe of a table: a device for the unit or an error pointer; status
// is the error an automatic probe left, so that it is not tried again.
struct devprobe2 {
	net_device *(*probe)(int unit);
	int status;
};

constexpr int OLDDEV_UNITS = 8;

// The tables, by bus; each ends with an empty entry.
devprobe2 eisa_probes[] = {{nullptr, 0}};
devprobe2 mca_probes[] = {{nullptr, 0}};
devprobe2 isa_probes[] = {{nullptr, 0}};
devprobe2 parport_probes[] = {{nullptr, 0}};
devprobe2 board_probes[] = {{nullptr, 0}};

devprobe2 *const probe_tables[] = {board_probes, eisa_probes, mca_probes, isa_probes, parport_probes};

// 0 when a probe of the table found the unit, else -ENODEV.
[[nodiscard]] int __init probe_list2(int unit, devprobe2 *p, bool autoprobe)
{
	for (; p->probe; p++) {
		if (autoprobe && p->status)
			continue;
		net_device *dev = p->probe(unit);
		if (!IS_ERR(dev))
			return 0;
		if (autoprobe)
			p->status = (int)PTR_ERR(dev);
	}
	return -ENODEV;
}

void __init ethif_probe2(int unit)
{
	rtnl_lock();
	unsigned long base_addr = netdev_boot_base("eth", unit);
	rtnl_unlock();
	// 1: the unit exists already or was disabled at boot.
	if (base_addr == 1)
		return;
	for (devprobe2 *table : probe_tables)
		if (probe_list2(unit, table, base_addr == 0) == 0)
			return;
}

} // namespace

extern "C" int __init net_olddevs_init(void)
{
	for (int unit = 0; unit < OLDDEV_UNITS; unit++)
		ethif_probe2(unit);
	return 0;
}

device_initcall(net_olddevs_init);
