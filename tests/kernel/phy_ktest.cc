// PHYs and the wireless core on the real machine, with fakes of the
// tests' own (no MDIO hardware or wireless device exists here): a fake
// bus of register files scanned, its PHYs seen in sysfs with the generic
// driver bound on attach, and the state machine run by the shared work
// queue to running with carrier on the attached interface; and a test
// wireless device left registered for the guest program that follows.
#include "ktest_net.h"
#include "asm/thread_info.h"
#include "net/iw_handler.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/phy.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/timer.h"
#include "vorix/uaccess_scope.h"

namespace {

// One fake bus's register files, reached through the bus's priv.
struct kt_mdio {
	u16 regs[32][32];
	bool present[32];
};
kt_mdio kt_bus_a, kt_bus_b;
auto &kt_regs = kt_bus_a.regs;
auto &kt_present = kt_bus_a.present;

int kt_read(mii_bus *bus, int addr, int reg)
{
	auto *m = (kt_mdio *)bus->priv;
	if (reg & MII_ADDR_C45 || !m->present[addr])
		return 0xffff;
	return m->regs[addr][reg & 31];
}

int kt_write(mii_bus *bus, int addr, int reg, u16 val)
{
	((kt_mdio *)bus->priv)->regs[addr][reg & 31] = val;
	return 0;
}


atomic_t kt_link_changes;
phy_device *kt_phy;
// What a network driver does with a link change: tell the log.
void kt_link_change(net_device *)
{
	atomic_inc(&kt_link_changes);
	phy_print_status(kt_phy);
}

// Waits up to ms for the PHY to reach state and the carrier to match.
bool wait_for(phy_device *p, net_device *dev, phy_state state, bool carrier, int ms)
{
	for (int t = 0; t < ms; t += 50) {
		if (p->state == state && netif_carrier_ok(dev) == carrier)
			return true;
		msleep(50);
	}
	return false;
}

} // namespace

KTEST_THREADED(phy_fake_bus_to_running)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	memset(kt_regs, 0, sizeof(kt_regs));
	memset(kt_present, 0, sizeof(kt_present));
	static const int addrs[] = {3, 17};
	for (int a : addrs) {
		kt_present[a] = true;
		kt_regs[a][MII_PHYSID1] = 0x0022;
		kt_regs[a][MII_PHYSID2] = (u16)(0x1610 | a);
		kt_regs[a][MII_BMSR] = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ANEGCAPABLE |
				       BMSR_ANEGCOMPLETE | BMSR_LSTATUS;
		kt_regs[a][MII_LPA] = LPA_100FULL | LPA_100HALF;
	}
	mii_bus *bus = mdiobus_alloc();
	KEXPECT(bus != nullptr);
	if (!bus)
		return;
	bus->name = "ktest-mdio";
	bus->priv = &kt_bus_a;
	strcpy(bus->id, "ktmdio");
	bus->read = kt_read;
	bus->write = kt_write;
	KEXPECT(mdiobus_register(bus) == 0);
	for (int i = 0; i < 32; i++)
		KEXPECT((bus->addr_map[i] != nullptr) == (i == 3 || i == 17));
	phy_device *p = bus->addr_map[3];
	if (!p || !bus->addr_map[17]) {
		mdiobus_unregister(bus);
		mdiobus_free(bus);
		return;
	}
	KEXPECT(p->phy_id == 0x00221613);

	(void)sys_mkdir("/ktest-phy", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-phy", (char *)"sysfs", 0, nullptr) == 0);
	kstat st;
	KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/devices/ktmdio:03", &st) == 0);
	KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/devices/ktmdio:11", &st) == 0);
	KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/devices/ktmdio:04", &st) == -ENOENT);
	KEXPECT(vfs_stat("/ktest-phy/class/mdio_bus/ktmdio", &st) == 0);
	KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/drivers/Generic PHY", &st) == 0);
	KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/devices/ktmdio:03/driver", &st) == -ENOENT);

	net_device *dev = alloc_netdev(0, "ktphy%d", ktest_ether_drop_setup);
	KEXPECT(dev != nullptr);
	if (dev && register_netdev(dev) == 0) {
		atomic_set(&kt_link_changes, 0);
		kt_phy = p;
		phy_device *got = phy_connect(dev, "ktmdio:03", kt_link_change, 0, PHY_INTERFACE_MODE_MII);
		KEXPECT(got == p);
		if (got == p) {
			KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/devices/ktmdio:03/driver", &st) == 0);
			KEXPECT(p->drv == &genphy_driver);
			netif_carrier_off(dev);
			phy_start(p);
			// First pass after a second starts negotiation, the next finds it done.
			KEXPECT(wait_for(p, dev, PHY_RUNNING, true, 6000));
			KEXPECT(p->speed == 100 && p->duplex == DUPLEX_FULL);
			KEXPECT(atomic_read(&kt_link_changes) >= 1);
			KEXPECT((kt_regs[3][MII_BMCR] & BMCR_ANENABLE) != 0);
			// A polled PHY notices a lost link within two passes.
			kt_regs[3][MII_BMSR] &= ~BMSR_LSTATUS;
			KEXPECT(wait_for(p, dev, PHY_NOLINK, false, 4000));
			kt_regs[3][MII_BMSR] |= BMSR_LSTATUS;
			KEXPECT(wait_for(p, dev, PHY_RUNNING, true, 4000));
			phy_stop(p);
			KEXPECT(wait_for(p, dev, PHY_HALTED, false, 4000));
			phy_disconnect(p);
			KEXPECT(vfs_stat("/ktest-phy/bus/mdio_bus/devices/ktmdio:03/driver", &st) == -ENOENT);
		}
		unregister_netdev(dev);
	}
	if (dev)
		free_netdev(dev);
	(void)sys_umount((char *)"/ktest-phy", 0);
	(void)sys_rmdir("/ktest-phy");
	mdiobus_unregister(bus);
	mdiobus_free(bus);
}

// ---- A wireless test device for the guest program ----

namespace {

char kw_essid[33];
u16 kw_essid_len;
iw_statistics kw_stats;
iw_spy_data kw_spy;
iw_public_data kw_pub = {.spy_data = &kw_spy};

int kw_name(net_device *, iw_request_info *, iwreq_data *w, char *) { return strcpy(w->name, "IEEE 802.11-test"), 0; }
int kw_set_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	memcpy(kw_essid, extra, w->essid.length);
	kw_essid_len = w->essid.length;
	return 0;
}
int kw_get_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	memcpy(extra, kw_essid, kw_essid_len);
	w->essid.length = kw_essid_len;
	return 0;
}
int kw_set_freq(net_device *, iw_request_info *, iwreq_data *, char *) { return 0; }
iw_statistics *kw_get_stats(net_device *) { return &kw_stats; }

constinit iw_handler kw_std[SIOCGIWTHRSPY - SIOCIWFIRST + 0x10] = {};
iw_handler_def kw_handlers;

void kw_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ktest_drop_ops;
	kw_std[SIOCGIWNAME - SIOCIWFIRST] = kw_name;
	kw_std[SIOCSIWFREQ - SIOCIWFIRST] = kw_set_freq;
	kw_std[SIOCSIWSPY - SIOCIWFIRST] = iw_handler_set_spy;
	kw_std[SIOCGIWSPY - SIOCIWFIRST] = iw_handler_get_spy;
	kw_std[SIOCSIWESSID - SIOCIWFIRST] = kw_set_essid;
	kw_std[SIOCGIWESSID - SIOCIWFIRST] = kw_get_essid;
	kw_handlers.num_standard = SIOCGIWESSID - SIOCIWFIRST + 1;
	kw_handlers.standard = kw_std;
	kw_handlers.get_wireless_stats = kw_get_stats;
	dev->wireless_handlers = &kw_handlers;
	dev->wireless_data = &kw_pub;
}

} // namespace

KTEST(wext_test_device)
{
	net_device *dev = alloc_netdev(0, "wlt0", kw_setup);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	kw_stats.status = 0x12;
	kw_stats.qual = {.qual = 70, .level = 0xc8, .noise = 0xa1, .updated = IW_QUAL_QUAL_UPDATED | IW_QUAL_DBM};
	kw_stats.discard = {.nwid = 1, .code = 2, .fragment = 3, .retries = 4, .misc = 5};
	kw_stats.miss.beacon = 6;
	memcpy(kw_essid, "vorix", 5);
	kw_essid_len = 5;
	KEXPECT(register_netdev(dev) == 0);
	// Left registered: the guest program asks it.
}

// ---- An interface with a PHY, for the guest program's MII requests ----

namespace {

phy_device *km_phy;

int km_ioctl(net_device *, void *ifr, int cmd)
{
	// The MII record sits in the request's argument area, after the name.
	return phy_mii_ioctl(km_phy, (mii_ioctl_data *)((char *)ifr + IFNAMSIZ), cmd);
}
const net_device_ops km_ops = {.ndo_start_xmit = ktest_drop_xmit, .ndo_do_ioctl = km_ioctl};
void km_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &km_ops;
}

} // namespace

KTEST(mii_test_device)
{
	kt_mdio &m = kt_bus_b;
	memset(&m, 0, sizeof(m));
	m.present[5] = true;
	m.regs[5][MII_PHYSID1] = 0x0141;
	m.regs[5][MII_PHYSID2] = 0x0cc2;
	m.regs[5][MII_BMSR] = BMSR_100FULL | BMSR_ANEGCAPABLE | BMSR_LSTATUS;
	mii_bus *bus = mdiobus_alloc();
	KEXPECT(bus != nullptr);
	if (!bus)
		return;
	bus->name = "ktest-mii";
	bus->priv = &m;
	strcpy(bus->id, "ktmii");
	bus->read = kt_read;
	bus->write = kt_write;
	KEXPECT(mdiobus_register(bus) == 0);
	km_phy = bus->addr_map[5];
	KEXPECT(km_phy != nullptr);
	net_device *dev = alloc_netdev(0, "mii0", km_setup);
	KEXPECT(dev != nullptr);
	if (!dev || !km_phy)
		return;
	KEXPECT(phy_attach_direct(dev, km_phy, 0, PHY_INTERFACE_MODE_MII) == 0);
	KEXPECT(register_netdev(dev) == 0);
	// Left attached and registered: the guest program asks it.
}
