#pragma once
// Ethernet transceivers (PHYs) on MDIO management buses: the bus record a
// network-card driver registers, the PHY devices found on it, PHY drivers
// bound by identifier, and the per-PHY link state machine.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/mii.h"
#include "vorix/mutex.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct net_device;
struct ethtool_cmd;

// ethtool capability bits of `supported` and `advertised`.
#define SUPPORTED_10baseT_Half (1u << 0)
#define SUPPORTED_10baseT_Full (1u << 1)
#define SUPPORTED_100baseT_Half (1u << 2)
#define SUPPORTED_100baseT_Full (1u << 3)
#define SUPPORTED_1000baseT_Half (1u << 4)
#define SUPPORTED_1000baseT_Full (1u << 5)
#define SUPPORTED_Autoneg (1u << 6)
#define SUPPORTED_TP (1u << 7)
#define SUPPORTED_AUI (1u << 8)
#define SUPPORTED_MII (1u << 9)
#define SUPPORTED_FIBRE (1u << 10)
#define SUPPORTED_BNC (1u << 11)
#define SUPPORTED_10000baseT_Full (1u << 12)
#define SUPPORTED_Pause (1u << 13)
#define SUPPORTED_Asym_Pause (1u << 14)
#define ADVERTISED_Autoneg SUPPORTED_Autoneg
#define PHY_GBIT_MODES (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)

#define PORT_MII 0x02
#define XCVR_EXTERNAL 0x01
#define AUTONEG_DISABLE 0x00
#define AUTONEG_ENABLE 0x01
#define SPEED_10 10
#define SPEED_100 100
#define SPEED_1000 1000
#define SPEED_10000 10000

#define PHY_MAX_ADDR 32
#define PHY_POLL (-1)
#define PHY_INTERRUPT_DISABLED 0x0
#define PHY_INTERRUPT_ENABLED 0x80000000u
#define PHY_HAS_INTERRUPT 0x00000001
#define PHY_HAS_MAGICANEG 0x00000002
#define PHY_INTERFACE_MODE_MII 1

// Bit 30 of an address (and of a register number sent on the bus) marks a
// clause-45 transfer.
#define MII_ADDR_C45 0x40000000
#define MII_BUS_ID_SIZE 17
#define PHY_ID_FMT "%s:%02x"

// The state machine's period and how many passes negotiation and forcing get.
#define PHY_STATE_TIME 1000
#define PHY_AN_TIMEOUT 10
#define PHY_FORCE_TIMEOUT 10

enum phy_state {
	PHY_DOWN = 0,
	PHY_STARTING,
	PHY_READY,
	PHY_PENDING,
	PHY_UP,
	PHY_AN,
	PHY_RUNNING,
	PHY_NOLINK,
	PHY_FORCING,
	PHY_CHANGELINK,
	PHY_HALTED,
	PHY_RESUMING,
};

enum mdiobus_state {
	MDIOBUS_ALLOCATED = 1,
	MDIOBUS_REGISTERED,
	MDIOBUS_UNREGISTERED,
	MDIOBUS_RELEASED,
};

struct phy_device;

// The name, id, hooks, parent, skip_mask and irq are set by the bus's
// driver before mdiobus_register; state and addr_map change only in its
// registration and unregistration, which that driver runs one at a time.
// mdio_lock covers the bus itself, no field: one transfer at a time.
struct mii_bus {
	const char *name;
	char id[MII_BUS_ID_SIZE];
	void *priv;
	int (*read)(mii_bus *bus, int addr, int regnum);
	int (*write)(mii_bus *bus, int addr, int regnum, u16 val);
	int (*reset)(mii_bus *bus);
	struct mutex mdio_lock; // serialises every transfer on the bus
	device *parent;
	enum mdiobus_state state;
	device dev;
	phy_device *addr_map[PHY_MAX_ADDR]; // changed only by (un)registration
	u32 skip_mask;
	int *irq;
};

struct phy_driver;

// drv, bus, the identity, address and interface are set before the
// device is attached.
struct phy_device {
	phy_driver *drv;
	mii_bus *bus;
	device dev;
	u32 phy_id;
	enum phy_state state __guarded_by(lock);
	u32 attach_flags;
	u16 x_mode;
	bool clause45;
	u32 interface;
	int addr;
	// The link and what negotiation works from: changed under lock by the
	// state machine, ethtool, the MII ioctls, probe and attach, and by the
	// driver operations they call holding it (phy_driver's contract); first
	// set by phy_device_create before anyone sees the device.
	int speed __guarded_by(lock);
	int duplex __guarded_by(lock);
	int pause __guarded_by(lock);
	int pause_asym __guarded_by(lock);
	int link __guarded_by(lock);
	u32 interrupts __guarded_by(lock); // what config_interrupt writes
	u32 supported __guarded_by(lock);
	u32 advertised __guarded_by(lock);
	int aneg_enabled __guarded_by(lock);
	int timeout_passes __guarded_by(lock);
	// The interrupt line, or PHY_POLL: falls back to polling under lock
	// when the line cannot be had, while the state machine may be running.
	int irq __guarded_by(lock);
	void *priv;
	work_item irq_work;
	delayed_work machine_work;
	atomic_t irq_disables;
	struct mutex lock; // the state machine's
	// Set by attach and connect before the machine starts, cleared once it
	// has stopped (phy_stop_machine waits for its last pass).
	net_device *netdev;
	// Called by the state machine under lock, and set under it too: a
	// driver may start the machine again while connect's is running.
	void (*link_change_cb)(net_device *dev) __guarded_by(lock);
	int (*pass_hook)(phy_device *phydev) __guarded_by(lock);
};

// probe, config_init, config_aneg, read_status and config_interrupt are
// called with the device's lock held (phy_lock_held at the top of one that
// touches the link fields, as the analysis cannot follow the pointer);
// suspend, resume, clear_interrupt, interrupt_pending and remove without.
struct phy_driver {
	u32 phy_id;
	const char *name;
	u32 id_mask;
	u32 features;
	u32 flags;
	int (*config_init)(phy_device *phydev);
	int (*probe)(phy_device *phydev);
	int (*suspend)(phy_device *phydev);
	int (*resume)(phy_device *phydev);
	int (*config_aneg)(phy_device *phydev);
	int (*read_status)(phy_device *phydev);
	int (*clear_interrupt)(phy_device *phydev);
	int (*config_interrupt)(phy_device *phydev);
	int (*interrupt_pending)(phy_device *phydev);
	void (*remove)(phy_device *phydev);
	void (*reserved)(phy_device *phydev); // nothing here calls it
	device_driver driver;
};

#define PHY_ANY_ID "MATCH ANY PHY"
#define PHY_ANY_UID 0xffffffffu
#define PHY_FIXUP_NAME_SIZE 20

struct phy_fixup {
	list_head list;
	char device_name[PHY_FIXUP_NAME_SIZE];
	u32 uid;
	u32 uid_mask;
	int (*run)(phy_device *phydev);
};

// For a driver operation called through phy_driver. Generates no code.
static inline void phy_lock_held(phy_device *phydev) __asserts_held(phydev->lock) { (void)phydev; }

// config_init through this, so that the analysis checks its callers.
static inline int phy_drv_config_init(phy_device *phydev) __requires(phydev->lock)
{
	return phydev->drv->config_init(phydev);
}

// The line for the caller that connects or disconnects the PHY, the only
// one that changes it once probed, and for the interrupt work, which runs
// only on a line that was had and so is never changed.
static inline int phy_irq_connector(const phy_device *phydev) __no_lock_analysis { return phydev->irq; }

static inline phy_device *to_phy_device(device *d) { return container_of(d, phy_device, dev); }
static inline phy_driver *to_phy_driver(device_driver *d) { return container_of(d, phy_driver, driver); }
static inline mii_bus *to_mii_bus(device *d) { return container_of(d, mii_bus, dev); }

__BEGIN_C
extern bus_type mdio_bus_type;
extern phy_driver genphy_driver;

// The bus. All transfers sleep: process context only.
mii_bus *mdiobus_alloc(void);
[[nodiscard]] int mdiobus_register(mii_bus *bus);
void mdiobus_unregister(mii_bus *bus);
void mdiobus_free(mii_bus *bus);
phy_device *mdiobus_scan(mii_bus *bus, int addr);
[[nodiscard]] int mdiobus_read(mii_bus *bus, int addr, u32 regnum);
[[nodiscard]] int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val);
int mdio_bus_match(device *dev, device_driver *drv);
int mdio_bus_suspend(device *dev, int state);
int mdio_bus_resume(device *dev);
[[nodiscard]] int mdio_bus_init(void);
void mdio_bus_exit(void);

// PHY devices, fixups and drivers.
[[nodiscard]] int get_phy_id(mii_bus *bus, int addr, u32 *phy_id);
phy_device *get_phy_device(mii_bus *bus, int addr);
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id);
[[nodiscard]] int phy_device_register(phy_device *phydev);
void phy_device_free(phy_device *phydev);
void phy_device_release(device *dev);
[[nodiscard]] int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
[[nodiscard]] int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *));
[[nodiscard]] int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
[[nodiscard]] int phy_scan_fixups(phy_device *phydev);
[[nodiscard]] int phy_driver_register(phy_driver *drv);
void phy_driver_unregister(phy_driver *drv);
int phy_probe(device *dev);
int phy_remove(device *dev);

// Attaching a PHY to a network interface.
[[nodiscard]] int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, u32 interface);
phy_device *phy_attach(net_device *dev, const char *bus_id, u32 flags, u32 interface);
[[nodiscard]] int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *),
				     u32 flags, u32 interface);
phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), u32 flags,
			u32 interface);
void phy_disconnect(phy_device *phydev);
void phy_detach(phy_device *phydev);

// The state machine and its entry points.
void phy_start(phy_device *phydev);
void phy_stop(phy_device *phydev);
void phy_start_machine(phy_device *phydev, int (*pass_hook)(phy_device *));
void phy_stop_machine(phy_device *phydev);
void phy_state_machine(work_item *work);
[[nodiscard]] int phy_start_interrupts(phy_device *phydev);
[[nodiscard]] int phy_stop_interrupts(phy_device *phydev);
[[nodiscard]] int phy_enable_interrupts(phy_device *phydev);
[[nodiscard]] int phy_disable_interrupts(phy_device *phydev);
[[nodiscard]] int phy_clear_interrupt(phy_device *phydev);
[[nodiscard]] int phy_config_interrupt(phy_device *phydev, u32 interrupts) __requires(phydev->lock);
int phy_interrupt(int irq, void *phy_dat);
void phy_change(work_item *work);
[[nodiscard]] int phy_start_aneg(phy_device *phydev);
void phy_sanitize_settings(phy_device *phydev) __requires(phydev->lock);
void phy_error(phy_device *phydev);
[[nodiscard]] int phy_ethtool_gset(phy_device *phydev, ethtool_cmd *cmd);
[[nodiscard]] int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd);
[[nodiscard]] int phy_mii_ioctl(phy_device *phydev, mii_ioctl_data *mii_data, int cmd);
// From the network driver's link change callback, which runs under lock.
void phy_print_status(phy_device *phydev) __requires(phydev->lock);

// The generic clause-22 driver's operations, for specific drivers to reuse.
int genphy_config_init(phy_device *phydev) __requires(phydev->lock);
int genphy_config_aneg(phy_device *phydev) __requires(phydev->lock);
int genphy_config_advert(phy_device *phydev) __requires(phydev->lock);
int genphy_restart_aneg(phy_device *phydev);
int genphy_setup_forced(phy_device *phydev) __requires(phydev->lock);
int genphy_update_link(phy_device *phydev) __requires(phydev->lock);
int genphy_read_status(phy_device *phydev) __requires(phydev->lock);
int genphy_suspend(phy_device *phydev);
int genphy_resume(phy_device *phydev);
[[nodiscard]] int phy_init(void);
void phy_exit(void);
__END_C

static inline int phy_read(phy_device *phydev, u32 regnum) { return mdiobus_read(phydev->bus, phydev->addr, regnum); }
static inline int phy_write(phy_device *phydev, u32 regnum, u16 val)
{
	return mdiobus_write(phydev->bus, phydev->addr, regnum, val);
}
