// MDIO management buses: registration with the scan of all 32 addresses,
// serialised register transfers, and the bus type that binds PHY drivers
// to PHYs by identifier.
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hardirq.h"
#include "vorix/netdevice.h"
#include "vorix/phy.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

void mdiobus_release(device *d)
{
	mii_bus *bus = to_mii_bus(d);
	BUG_ON(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED);
	kfree(bus);
}

struct class_ mdio_bus_class = {
	.name = "mdio_bus",
	.dev_release = mdiobus_release,
};

bool may_wakeup(const device *d) { return d && d->power.can_wakeup && d->power.should_wakeup; }

// Whether suspend and resume reach the PHY driver: it must have a suspend
// operation, and an attached interface that can wake the system keeps its
// PHY powered.
bool mdio_bus_phy_may_suspend(phy_device *phydev)
{
	if (!phydev->drv || !phydev->drv->suspend)
		return false;
	net_device *netdev = phydev->netdev;
	if (!netdev)
		return true;
	if (may_wakeup(netdev->dev.parent))
		return false;
	return !may_wakeup(&netdev->dev);
}

} // namespace

extern "C" {

bus_type mdio_bus_type = {
	.name = "mdio_bus",
	.match = mdio_bus_match,
	.suspend = mdio_bus_suspend,
	.resume = mdio_bus_resume,
};
EXPORT_SYMBOL(mdio_bus_type);

mii_bus *mdiobus_alloc(void)
{
	auto *bus = (mii_bus *)kzalloc(sizeof(mii_bus), GFP_KERNEL);
	if (bus)
		bus->state = MDIOBUS_ALLOCATED;
	return bus;
}
EXPORT_SYMBOL(mdiobus_alloc);

int mdiobus_register(mii_bus *bus)
{
	if (!bus || !bus->name || !bus->read || !bus->write)
		return -EINVAL;
	BUG_ON(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED);

	bus->dev.parent = bus->parent;
	bus->dev.class_ = &mdio_bus_class;
	bus->dev.groups = nullptr;
	// A bus registered before (or whose scan failed) keeps its device set
	// up from then: it is only added again.
	bool set_up = bus->dev.kobj.state_initialized;
	if (dev_set_name(&bus->dev, "%s", bus->id) || (set_up ? device_add(&bus->dev) : device_register(&bus->dev))) {
		printk(KERN_ERR "mii_bus %s failed to register\n", bus->id);
		return -EINVAL;
	}

	mutex_init(&bus->mdio_lock);
	if (bus->reset)
		(void)bus->reset(bus);

	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		if (bus->skip_mask & (1u << i))
			continue;
		phy_device *phydev = mdiobus_scan(bus, i);
		if (IS_ERR(phydev)) {
			int err = (int)PTR_ERR(phydev);
			while (--i >= 0) {
				if (bus->addr_map[i]) {
					device_unregister(&bus->addr_map[i]->dev);
					bus->addr_map[i] = nullptr;
				}
			}
			device_del(&bus->dev);
			return err;
		}
	}
	bus->state = MDIOBUS_REGISTERED;
	printk(KERN_INFO "%s: probed\n", bus->name);
	return 0;
}
EXPORT_SYMBOL(mdiobus_register);

void mdiobus_unregister(mii_bus *bus)
{
	BUG_ON(bus->state != MDIOBUS_REGISTERED);
	bus->state = MDIOBUS_UNREGISTERED;
	device_del(&bus->dev);
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		if (bus->addr_map[i])
			device_unregister(&bus->addr_map[i]->dev);
		bus->addr_map[i] = nullptr;
	}
}
EXPORT_SYMBOL(mdiobus_unregister);

void mdiobus_free(mii_bus *bus)
{
	if (bus->state == MDIOBUS_ALLOCATED) {
		// A registration that failed after its device was set up leaves
		// the device's reference: dropping it frees the bus with the
		// device's own allocations. Otherwise nothing else owns the bus.
		if (bus->dev.kobj.state_initialized)
			put_device(&bus->dev);
		else
			kfree(bus);
		return;
	}
	BUG_ON(bus->state != MDIOBUS_UNREGISTERED);
	bus->state = MDIOBUS_RELEASED;
	put_device(&bus->dev);
}
EXPORT_SYMBOL(mdiobus_free);

phy_device *mdiobus_scan(mii_bus *bus, int addr)
{
	phy_device *phydev = get_phy_device(bus, addr);
	if (IS_ERR(phydev) || !phydev)
		return phydev;
	if (phy_device_register(phydev)) {
		phy_device_free(phydev);
		return nullptr;
	}
	return phydev;
}
EXPORT_SYMBOL(mdiobus_scan);

int mdiobus_read(mii_bus *bus, int addr, u32 regnum)
{
	BUG_ON(in_interrupt());
	mutex_guard g(&bus->mdio_lock);
	return bus->read(bus, addr, (int)regnum);
}
EXPORT_SYMBOL(mdiobus_read);

int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val)
{
	BUG_ON(in_interrupt());
	mutex_guard g(&bus->mdio_lock);
	return bus->write(bus, addr, (int)regnum, val);
}
EXPORT_SYMBOL(mdiobus_write);

int mdio_bus_match(device *dev, device_driver *drv)
{
	phy_device *phydev = to_phy_device(dev);
	phy_driver *phydrv = to_phy_driver(drv);
	return ((phydrv->phy_id & phydrv->id_mask) == (phydev->phy_id & phydrv->id_mask));
}

int mdio_bus_suspend(device *dev, int)
{
	phy_device *phydev = to_phy_device(dev);
	if (!mdio_bus_phy_may_suspend(phydev))
		return 0;
	return phydev->drv->suspend(phydev);
}

int mdio_bus_resume(device *dev)
{
	phy_device *phydev = to_phy_device(dev);
	if (!mdio_bus_phy_may_suspend(phydev))
		return 0;
	return phydev->drv->resume(phydev);
}

int mdio_bus_init(void)
{
	int ret = class_register(&mdio_bus_class);
	if (ret)
		return ret;
	ret = bus_register(&mdio_bus_type);
	if (ret)
		class_unregister(&mdio_bus_class);
	return ret;
}

void mdio_bus_exit(void)
{
	class_unregister(&mdio_bus_class);
	bus_unregister(&mdio_bus_type);
}

} // extern "C"
