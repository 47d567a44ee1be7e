// PHY devices: discovery by identifier, board fixups, PHY drivers and
// their binding, attaching a PHY to a network interface, and the generic
// driver for any clause-22 PHY.
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/phy.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Takes a PHY from an address on an MDIO bus to a device attached to a network interface, and
// supplies the driver used when no other is bound. get_phy_device reads the identifier and creates
// the record, phy_device_register publishes it on the bus, and phy_probe ties it to a driver.
// Attaching falls back to genphy_driver, runs the board fixups and then the driver's init;
// connecting also starts the state machine and the interrupt. phy_disconnect undoes this in the
// opposite order. Link settings are shared with the state machine and guarded by phydev->lock,
// while the fixup list has its own mutex.
LIST_HEAD(phy_fixup_list);
// Held while the fixups run as well as while one is added, so a fixup's run hook must not register
// or scan fixups itself.
DEFINE_MUTEX(phy_fixup_lock);

// Both the device name and the identifier have to match, and each has a wildcard that accepts
// anything.
bool phy_needs_fixup(phy_device *phydev, const phy_fixup *fixup)
{
	if (strcmp(fixup->device_name, dev_name(&phydev->dev)) != 0 && strcmp(fixup->device_name, PHY_ANY_ID) != 0)
		return false;
	// The mask lets one fixup cover several revisions: uid 0x12345670 with mask 0xfffffff0 accepts
	// 0x12345675.
	if ((fixup->uid & fixup->uid_mask) != (phydev->phy_id & fixup->uid_mask) && fixup->uid != PHY_ANY_UID)
		return false;
	return true;
}

} // namespace

extern "C" {

// Joins two 16-bit registers, the first as the upper half: 0x1234 and 0x5670 give 0x12345670. If
// the second read fails, the upper half is already stored, so the result counts only when 0 is
// returned.
int get_phy_id(mii_bus *bus, int addr, u32 *phy_id)
{
	bool c45 = addr & MII_ADDR_C45;
	// The clause-45 flag travels inside addr. It is taken out here because mdiobus_read gets it in
	// the register number instead.
	addr &= ~MII_ADDR_C45;
	// A clause-45 PHY answers its identifier in MMD 4 (the interface device).
	u32 reg2 = c45 ? (MII_ADDR_C45 | 4u << 16 | MII_PHYSID1) : MII_PHYSID1;
	u32 reg3 = c45 ? (MII_ADDR_C45 | 4u << 16 | MII_PHYSID2) : MII_PHYSID2;
	int phy_reg = mdiobus_read(bus, addr, reg2);
	if (phy_reg < 0)
		return -EIO;
	*phy_id = (u32)(phy_reg & 0xffff) << 16;
	phy_reg = mdiobus_read(bus, addr, reg3);
	if (phy_reg < 0)
		return -EIO;
	*phy_id |= (u32)(phy_reg & 0xffff);
	return 0;
}
EXPORT_SYMBOL(get_phy_id);

// Has three outcomes: an error pointer when the bus fails, null when nobody answers at the
// address, or a new unregistered device. Callers must test for both null and IS_ERR.
phy_device *get_phy_device(mii_bus *bus, int addr)
{
	u32 phy_id = 0;
	int r = get_phy_id(bus, addr, &phy_id);
	if (r)
		return (phy_device *)ERR_PTR(r);
	// An empty address reads all ones; bits 29-31 may float.
	if ((phy_id & 0x1fffffff) == 0x1fffffff)
		return nullptr;
	return phy_device_create(bus, addr, phy_id);
}
EXPORT_SYMBOL(get_phy_device);

// The kobject layer frees the name after this.
void phy_device_release(device *d) { kfree(to_phy_device(d)); }

// A new device's link and line, before anything can reach the device (so
// without its lock).
static void phy_link_init_unseen(phy_device *dev) __no_lock_analysis
{
	dev->speed = 0;
	// Neither this nor speed 0 matches an entry in the settings table, so forcing without an
	// earlier setting begins at the table's last entry.
	dev->duplex = -1;
	dev->pause = dev->pause_asym = 0;
	dev->link = 1;
	dev->aneg_enabled = AUTONEG_ENABLE;
	dev->irq = dev->bus->irq ? dev->bus->irq[dev->addr] : PHY_POLL;
}

// The record belongs to the caller until it is registered; phy_device_free is the way to drop it
// before that. addr may carry the clause-45 flag, which is split off into its own field.
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id)
{
	auto *dev = (phy_device *)kzalloc(sizeof(phy_device), GFP_KERNEL);
	if (!dev)
		return (phy_device *)ERR_PTR(-ENOMEM);
	dev->dev.release = phy_device_release;
	dev->interface = PHY_INTERFACE_MODE_MII;
	dev->clause45 = addr & MII_ADDR_C45;
	dev->addr = addr & ~MII_ADDR_C45;
	dev->phy_id = phy_id;
	dev->bus = bus;
	// Looks up the interrupt with dev->bus and dev->addr, so both must be set by now.
	phy_link_init_unseen(dev);
	dev->dev.parent = bus->parent;
	dev->dev.bus = &mdio_bus_type;
	if (dev_set_name(&dev->dev, PHY_ID_FMT, bus->id, dev->addr)) {
		kfree(dev);
		return (phy_device *)ERR_PTR(-ENOMEM);
	}
	// state is not assigned in this function, so the zeroed memory has to mean PHY_DOWN.
	static_assert(PHY_DOWN == 0, "kzalloc leaves a new device down");
	mutex_init(&dev->lock);
	return dev;
}
EXPORT_SYMBOL(phy_device_create);

int phy_device_register(phy_device *phydev)
{
	mii_bus *bus = phydev->bus;
	// The range test comes first because addr indexes the map. An address that is already taken is
	// refused as well, so one PHY cannot replace another.
	if (phydev->addr < 0 || phydev->addr >= PHY_MAX_ADDR || bus->addr_map[phydev->addr])
		return -EINVAL;
	bus->addr_map[phydev->addr] = phydev;
	// Board code may need to adjust the PHY before any driver sees it.
	(void)phy_scan_fixups(phydev);
	int err = device_register(&phydev->dev);
	if (err) {
		printk(KERN_ERR "phy %d failed to register\n", phydev->addr);
		// Gives the address back so that it can be registered again. The record itself is not
		// freed here.
		bus->addr_map[phydev->addr] = nullptr;
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(phy_device_register);

// For a record that was never registered: nothing else owns its name.
void phy_device_free(phy_device *phydev)
{
	kfree(phydev->dev.kobj.name);
	kfree(phydev);
}
EXPORT_SYMBOL(phy_device_free);

// The record is filled in completely before it goes on the list, so a scan does not meet a
// half-built one. Adding at the tail makes fixups run in the order they were registered.
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *))
{
	auto *fixup = (phy_fixup *)kzalloc(sizeof(phy_fixup), GFP_KERNEL);
	if (!fixup)
		return -ENOMEM;
	strlcpy(fixup->device_name, bus_id, sizeof(fixup->device_name));
	fixup->uid = phy_uid;
	fixup->uid_mask = phy_uid_mask;
	fixup->run = run;
	mutex_guard g(&phy_fixup_lock);
	list_add_tail(&fixup->list, &phy_fixup_list);
	return 0;
}
EXPORT_SYMBOL(phy_register_fixup);

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *))
{
	return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}
EXPORT_SYMBOL(phy_register_fixup_for_uid);

int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *))
{
	// With PHY_ANY_UID the identifier test passes whatever the mask is, so only the name decides.
	return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}
EXPORT_SYMBOL(phy_register_fixup_for_id);

// Runs the matching fixups in order and stops at the first negative result, so the later ones are
// skipped. Positive results count as success.
int phy_scan_fixups(phy_device *phydev)
{
	mutex_guard g(&phy_fixup_lock);
	phy_fixup *fixup;
	list_for_each_entry(fixup, &phy_fixup_list, list) {
		if (!phy_needs_fixup(phydev, fixup))
			continue;
		int err = fixup->run(phydev);
		if (err < 0)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(phy_scan_fixups);

int phy_probe(device *dev)
{
	phy_device *phydev = to_phy_device(dev);
	// This reference is dropped in phy_remove, or below when the driver's probe fails.
	phy_driver *phydrv = to_phy_driver(get_driver(dev->driver));
	phydev->drv = phydrv;
	// Held across the driver's probe hook, which therefore must not take phydev->lock.
	mutex_guard g(&phydev->lock);
	if (!(phydrv->flags & PHY_HAS_INTERRUPT))
		phydev->irq = PHY_POLL;
	// For the generic driver this is 0 for now; genphy_config_init fills in the real modes from
	// the PHY's registers.
	phydev->supported = phydrv->features;
	phydev->advertised = phydrv->features;
	phydev->state = PHY_READY;
	int err = phydrv->probe ? phydrv->probe(phydev) : 0;
	if (err) {
		// A refused probe leaves the PHY unbound, with no remove to come:
		// give the driver back now, so nothing calls it after it is gone.
		phydev->drv = nullptr;
		put_driver(&phydrv->driver);
	}
	return err;
}

int phy_remove(device *dev)
{
	phy_device *phydev = to_phy_device(dev);
	{
		mutex_guard g(&phydev->lock);
		// The state goes down before the driver's hook runs, so a machine pass that comes later
		// finds nothing to do and does not call into the driver.
		phydev->state = PHY_DOWN;
	}
	if (phydev->drv && phydev->drv->remove)
		phydev->drv->remove(phydev);
	put_driver(dev->driver);
	phydev->drv = nullptr;
	return 0;
}

// The embedded driver is filled in before driver_register, which may probe waiting devices right
// away through these pointers.
int phy_driver_register(phy_driver *new_driver)
{
	new_driver->driver.name = new_driver->name;
	new_driver->driver.bus = &mdio_bus_type;
	new_driver->driver.probe = phy_probe;
	new_driver->driver.remove = phy_remove;
	int retval = driver_register(&new_driver->driver);
	if (retval) {
		printk(KERN_ERR "%s: Error %d in registering driver\n", new_driver->name, retval);
		return retval;
	}
	return 0;
}
EXPORT_SYMBOL(phy_driver_register);

void phy_driver_unregister(phy_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL(phy_driver_unregister);

int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, u32 interface)
{
	device *d = &phydev->dev;
	if (!d->driver) {
		// The generic driver speaks clause 22 only, so a clause-45 PHY without its own driver
		// cannot be attached.
		if (phydev->clause45) {
			printk(KERN_ERR "No driver for phy %x\n", phydev->phy_id);
			return -ENODEV;
		}
		// Set before the probe because phy_probe finds its driver through dev->driver. On failure
		// it is cleared again, so a later attach can retry.
		d->driver = &genphy_driver.driver;
		int err = d->driver->probe(d);
		if (err) {
			d->driver = nullptr;
			return err;
		}
		err = device_bind_driver(d);
		if (err) {
			// The probe held the driver: give it back with the binding.
			phy_remove(d);
			d->driver = nullptr;
			return err;
		}
	}
	// One interface per PHY: netdev is the mark that it is in use, and phy_detach clears it.
	if (phydev->netdev) {
		printk(KERN_ERR "%s %s: PHY already attached\n", dev_driver_string(&dev->dev), dev->name);
		return -EBUSY;
	}
	phydev->netdev = dev;
	phydev->attach_flags = flags;
	phydev->interface = interface;
	if (phydev->drv->config_init) {
		int err = phy_scan_fixups(phydev);
		if (err >= 0) {
			mutex_guard g(&phydev->lock);
			// Runs after the fixups and under the lock, since it may rewrite the supported and
			// advertised modes.
			err = phy_drv_config_init(phydev);
		}
		// The caller keeps no hold on a PHY it failed to attach: left
		// attached, it would point at an interface about to be freed and
		// refuse every later attach.
		if (err < 0) {
			phy_detach(phydev);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(phy_attach_direct);

} // extern "C"

namespace {

phy_device *phy_find_by_name(const char *bus_id)
{
	device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
	if (!d) {
		printk(KERN_ERR "PHY %s not found\n", bus_id);
		return (phy_device *)ERR_PTR(-ENODEV);
	}
	// The bus holds its PHYs until they are unregistered.
	put_device(d);
	return to_phy_device(d);
}

} // namespace

extern "C" {

// Attaches by name without a callback, state machine or interrupt. Use phy_connect when the link
// is to be followed automatically.
phy_device *phy_attach(net_device *dev, const char *bus_id, u32 flags, u32 interface)
{
	phy_device *phydev = phy_find_by_name(bus_id);
	if (IS_ERR(phydev))
		return phydev;
	int rc = phy_attach_direct(dev, phydev, flags, interface);
	return rc ? (phy_device *)ERR_PTR(rc) : phydev;
}
EXPORT_SYMBOL(phy_attach);

int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *), u32 flags, u32 interface)
{
	int rc = phy_attach_direct(dev, phydev, flags, interface);
	if (rc)
		return rc;
	{
		mutex_guard g(&phydev->lock);
		// Stored before the machine starts, so that its first pass can already report a change.
		phydev->link_change_cb = handler;
	}
	phy_start_machine(phydev, nullptr);
	// The interrupt comes after the machine because phy_change cancels and requeues machine_work,
	// which phy_start_machine has to initialise first. A failure here does not fail the connect.
	if (phy_irq_connector(phydev) > 0)
		(void)phy_start_interrupts(phydev);
	return 0;
}
EXPORT_SYMBOL(phy_connect_direct);

phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), u32 flags, u32 interface)
{
	phy_device *phydev = phy_find_by_name(bus_id);
	if (IS_ERR(phydev))
		return phydev;
	int rc = phy_connect_direct(dev, phydev, handler, flags, interface);
	return rc ? (phy_device *)ERR_PTR(rc) : phydev;
}
EXPORT_SYMBOL(phy_connect);

// The interrupt goes first, since its work could otherwise requeue the machine just stopped. Only
// then can the callback and the interface be cleared without a pass still using them.
void phy_disconnect(phy_device *phydev)
{
	if (phy_irq_connector(phydev) > 0)
		(void)phy_stop_interrupts(phydev);
	phy_stop_machine(phydev);
	{
		mutex_guard g(&phydev->lock);
		phydev->link_change_cb = nullptr;
	}
	phy_detach(phydev);
}
EXPORT_SYMBOL(phy_disconnect);

void phy_detach(phy_device *phydev)
{
	phydev->netdev = nullptr;
	// The generic driver was bound only for this attachment; unbinding it
	// lets a specific driver loaded later claim the PHY.
	if (phydev->dev.driver == &genphy_driver.driver)
		device_release_driver(&phydev->dev);
}
EXPORT_SYMBOL(phy_detach);

// ---- The generic driver ----

int genphy_config_advert(phy_device *phydev)
{
	// Becomes 1 when a register was rewritten and stays 0 when the PHY already offers these modes.
	// genphy_config_aneg uses this to decide whether to restart negotiation.
	int changed = 0;
	phydev->advertised &= phydev->supported;
	u32 advertise = phydev->advertised;

	int oldadv = phy_read(phydev, MII_ADVERTISE);
	if (oldadv < 0)
		return oldadv;
	// Clears only the ability bits, so the rest of the register survives. From 0x01e1 with only
	// 100/full wanted, 0x0001 is left and the new value is 0x0101.
	int adv = oldadv & ~(ADVERTISE_ALL | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
	if (advertise & SUPPORTED_10baseT_Half)
		adv |= ADVERTISE_10HALF;
	if (advertise & SUPPORTED_10baseT_Full)
		adv |= ADVERTISE_10FULL;
	if (advertise & SUPPORTED_100baseT_Half)
		adv |= ADVERTISE_100HALF;
	if (advertise & SUPPORTED_100baseT_Full)
		adv |= ADVERTISE_100FULL;
	if (advertise & SUPPORTED_Pause)
		adv |= ADVERTISE_PAUSE_CAP;
	if (advertise & SUPPORTED_Asym_Pause)
		adv |= ADVERTISE_PAUSE_ASYM;
	// A 1000BASE-X interface advertises its gigabit modes in register 4.
	if (phydev->x_mode) {
		if (advertise & SUPPORTED_1000baseT_Half)
			adv |= ADVERTISE_1000XHALF;
		if (advertise & SUPPORTED_1000baseT_Full)
			adv |= ADVERTISE_1000XFULL;
	}
	if (adv != oldadv) {
		int err = phy_write(phydev, MII_ADVERTISE, (u16)adv);
		if (err < 0)
			return err;
		changed = 1;
	}

	// The 1000BASE-T modes sit in a register of their own, which is left alone on a PHY without
	// gigabit modes.
	if (phydev->supported & PHY_GBIT_MODES) {
		oldadv = phy_read(phydev, MII_CTRL1000);
		if (oldadv < 0)
			return oldadv;
		adv = oldadv & ~(ADVERTISE_1000FULL | ADVERTISE_1000HALF);
		if (advertise & SUPPORTED_1000baseT_Half)
			adv |= ADVERTISE_1000HALF;
		if (advertise & SUPPORTED_1000baseT_Full)
			adv |= ADVERTISE_1000FULL;
		if (adv != oldadv) {
			int err = phy_write(phydev, MII_CTRL1000, (u16)adv);
			if (err < 0)
				return err;
			changed = 1;
		}
	}
	return changed;
}
EXPORT_SYMBOL(genphy_config_advert);

int genphy_setup_forced(phy_device *phydev)
{
	phydev->pause = phydev->pause_asym = 0;
	// Starting from zero instead of the current value also clears negotiation, isolation and
	// power-down. 100/full gives 0x2100, and 10/half writes 0.
	int ctl = 0;
	if (phydev->speed == SPEED_1000)
		ctl |= BMCR_SPEED1000;
	else if (phydev->speed == SPEED_100)
		ctl |= BMCR_SPEED100;
	if (phydev->duplex == DUPLEX_FULL)
		ctl |= BMCR_FULLDPLX;
	return phy_write(phydev, MII_BMCR, (u16)ctl);
}
EXPORT_SYMBOL(genphy_setup_forced);

int genphy_restart_aneg(phy_device *phydev)
{
	int ctl = phy_read(phydev, MII_BMCR);
	if (ctl < 0)
		return ctl;
	ctl |= (BMCR_ANENABLE | BMCR_ANRESTART);
	// An isolated PHY could negotiate a link but would pass no data to the MII.
	ctl &= ~BMCR_ISOLATE;
	return phy_write(phydev, MII_BMCR, (u16)ctl);
}
EXPORT_SYMBOL(genphy_restart_aneg);

// Forces the mode or negotiates, depending on aneg_enabled. A running negotiation with unchanged
// modes is left alone, because a restart would take the link down for nothing.
int genphy_config_aneg(phy_device *phydev)
{
	if (phydev->aneg_enabled != AUTONEG_ENABLE)
		return genphy_setup_forced(phydev);
	int result = genphy_config_advert(phydev);
	if (result < 0)
		return result;
	if (result == 0) {
		// Nothing to advertise anew: restart only when negotiation is off
		// or the PHY is cut off from the MII.
		int ctl = phy_read(phydev, MII_BMCR);
		if (ctl < 0)
			return ctl;
		if (!(ctl & BMCR_ANENABLE) || (ctl & BMCR_ISOLATE))
			result = 1;
	}
	if (result > 0)
		result = genphy_restart_aneg(phydev);
	return result;
}
EXPORT_SYMBOL(genphy_config_aneg);

int genphy_update_link(phy_device *phydev)
{
	// The link bit latches low: the first read clears a past loss.
	int status = phy_read(phydev, MII_BMSR);
	if (status < 0)
		return status;
	status = phy_read(phydev, MII_BMSR);
	if (status < 0)
		return status;
	// Reached only after both reads succeed, so a bus error leaves the last known link value in
	// place.
	phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
	return 0;
}
EXPORT_SYMBOL(genphy_update_link);

int genphy_read_status(phy_device *phydev)
{
	int err = genphy_update_link(phydev);
	if (err)
		return err;

	if (phydev->aneg_enabled == AUTONEG_ENABLE) {
		int lpagb = 0;
		if (phydev->supported & PHY_GBIT_MODES) {
			lpagb = phy_read(phydev, MII_STAT1000);
			if (lpagb < 0)
				return lpagb;
			int adv = phy_read(phydev, MII_CTRL1000);
			if (adv < 0)
				return adv;
			// The partner's gigabit bits sit two places above our own: advertising 1000/full is
			// 0x0200, which shifts to 0x0800, the partner's 1000/full bit. What remains is what
			// both sides offer.
			lpagb &= adv << 2;
		}
		int lpa = phy_read(phydev, MII_LPA);
		if (lpa < 0)
			return lpa;
		int adv = phy_read(phydev, MII_ADVERTISE);
		if (adv < 0)
			return adv;
		// The registers are all read before speed or duplex is assigned, so a failed read leaves
		// the previous result whole.
		lpa &= adv;

		// 10/half is the floor when no better common mode is found. The tests below go from
		// fastest to slowest, so the first match is the best one.
		phydev->speed = SPEED_10;
		phydev->duplex = DUPLEX_HALF;
		phydev->pause = phydev->pause_asym = 0;
		if (lpagb & (LPA_1000FULL | LPA_1000HALF)) {
			phydev->speed = SPEED_1000;
			if (lpagb & LPA_1000FULL)
				phydev->duplex = DUPLEX_FULL;
		} else if (lpa & LPA_100) {
			phydev->speed = SPEED_100;
			if (lpa & LPA_100FULL)
				phydev->duplex = DUPLEX_FULL;
		} else if (lpa & LPA_10FULL) {
			phydev->duplex = DUPLEX_FULL;
		}
		// Pause frames are defined for full duplex only, so at half duplex both flags stay 0.
		if (phydev->duplex == DUPLEX_FULL) {
			phydev->pause = (lpa & LPA_PAUSE_CAP) ? 1 : 0;
			phydev->pause_asym = (lpa & LPA_PAUSE_ASYM) ? 1 : 0;
		}
	} else {
		// Without negotiation there is no partner ability to compare, so the mode is read back
		// from the control register.
		int bmcr = phy_read(phydev, MII_BMCR);
		if (bmcr < 0)
			return bmcr;
		phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
		if (bmcr & BMCR_SPEED1000)
			phydev->speed = SPEED_1000;
		else if (bmcr & BMCR_SPEED100)
			phydev->speed = SPEED_100;
		else
			phydev->speed = SPEED_10;
		phydev->pause = phydev->pause_asym = 0;
	}
	return 0;
}
EXPORT_SYMBOL(genphy_read_status);

int genphy_config_init(phy_device *phydev)
{
	u32 features = SUPPORTED_TP | SUPPORTED_AUI | SUPPORTED_MII | SUPPORTED_FIBRE | SUPPORTED_BNC;
	int val = phy_read(phydev, MII_BMSR);
	if (val < 0)
		return val;
	if (val & BMSR_ANEGCAPABLE)
		features |= SUPPORTED_Autoneg;
	if (val & BMSR_100FULL)
		features |= SUPPORTED_100baseT_Full;
	if (val & BMSR_100HALF)
		features |= SUPPORTED_100baseT_Half;
	if (val & BMSR_10FULL)
		features |= SUPPORTED_10baseT_Full;
	if (val & BMSR_10HALF)
		features |= SUPPORTED_10baseT_Half;
	// Gigabit abilities are in an extra register that exists only when this bit says so. val is
	// reused for it, so the basic status tests must come first.
	if (val & BMSR_ESTATEN) {
		val = phy_read(phydev, MII_ESTATUS);
		if (val < 0)
			return val;
		if (val & ESTATUS_1000_TFULL)
			features |= SUPPORTED_1000baseT_Full;
		if (val & ESTATUS_1000_THALF)
			features |= SUPPORTED_1000baseT_Half;
	}
	// Replaces the zero feature mask that phy_probe copied from the generic driver, and offers
	// everything the PHY can do.
	phydev->supported = features;
	phydev->advertised = features;
	return 0;
}
EXPORT_SYMBOL(genphy_config_init);

int genphy_suspend(phy_device *phydev)
{
	// Keeps the read and the write together, so a control register change made under the same lock
	// cannot be lost between them.
	mutex_guard g(&phydev->lock);
	int value = phy_read(phydev, MII_BMCR);
	if (value < 0)
		return value;
	return phy_write(phydev, MII_BMCR, (u16)(value | BMCR_PDOWN)) < 0 ? -EIO : 0;
}
EXPORT_SYMBOL(genphy_suspend);

int genphy_resume(phy_device *phydev)
{
	mutex_guard g(&phydev->lock);
	int value = phy_read(phydev, MII_BMCR);
	if (value < 0)
		return value;
	// Clears only the power-down bit, so the mode set before the suspend is written back
	// unchanged.
	return phy_write(phydev, MII_BMCR, (u16)(value & ~BMCR_PDOWN)) < 0 ? -EIO : 0;
}
EXPORT_SYMBOL(genphy_resume);

// With no flags set, phy_probe puts the PHY on polling, which fits the missing interrupt hooks.
// The null hooks are tested for before they are called.
phy_driver genphy_driver = {
	.phy_id = 0xffffffff,
	.name = "Generic PHY",
	.id_mask = 0xffffffff,
	.features = 0,
	.flags = 0,
	.config_init = genphy_config_init,
	.probe = nullptr,
	.suspend = genphy_suspend,
	.resume = genphy_resume,
	.config_aneg = genphy_config_aneg,
	.read_status = genphy_read_status,
	.clear_interrupt = nullptr,
	.config_interrupt = nullptr,
	.interrupt_pending = nullptr,
	.remove = nullptr,
	.reserved = nullptr,
	.driver = {},
};
EXPORT_SYMBOL(genphy_driver);

int phy_init(void)
{
	// The bus must exist first because the driver registers on mdio_bus_type. If that registration
	// fails, the bus is taken down again, so a failed start leaves nothing behind.
	int rc = mdio_bus_init();
	if (rc)
		return rc;
	rc = phy_driver_register(&genphy_driver);
	if (rc)
		mdio_bus_exit();
	return rc;
}

void phy_exit(void)
{
	// The reverse of phy_init: the driver leaves the bus before the bus goes away.
	phy_driver_unregister(&genphy_driver);
	mdio_bus_exit();
}

} // extern "C"

subsys_initcall(phy_init);
