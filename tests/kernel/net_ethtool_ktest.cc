// Device settings requests on a test device with a recording driver: the
// flow-classification record reaches the driver with the command that was
// dispatched (a user rewriting the word meanwhile changes nothing), rule
// locations come back after the record, scatter-gather off turns TSO off
// first, and the EEPROM moves in page-sized pieces with the header given
// back whole; driver information from the parent device.
#include "net/net_namespace.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess_scope.h"

namespace {

int ke_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const net_device_ops ke_netdev_ops = {.ndo_start_xmit = ke_xmit};

// Set by a test: begin writes this word over the caller's command, as a
// second user thread could between the read of the word and the record.
u32 *ke_rewrite_at;
u32 ke_rewrite_to;
int ke_begin(net_device *)
{
	if (ke_rewrite_at)
		*ke_rewrite_at = ke_rewrite_to;
	return 0;
}

u32 ke_rxnfc_cmd;
bool ke_rxnfc_had_buf;
int ke_get_rxnfc(net_device *, ethtool_rxnfc *info, void *rules)
{
	ke_rxnfc_cmd = info->cmd;
	ke_rxnfc_had_buf = rules != nullptr;
	if (info->cmd == ETHTOOL_GRXCLSRLALL) {
		if (!rules)
			return -EFAULT; // where a real driver would write through it
		for (u32 i = 0; i < info->rule_cnt; i++)
			((u32 *)rules)[i] = 100 + i;
	}
	info->data = 42;
	return 0;
}

char ke_order[8];
int ke_norder;
int ke_set_sg(net_device *dev, u32 data)
{
	ke_order[ke_norder++] = 's';
	return ethtool_op_set_sg(dev, data);
}
int ke_set_tso(net_device *dev, u32 data)
{
	ke_order[ke_norder++] = 't';
	return ethtool_op_set_tso(dev, data);
}

constexpr u32 KE_EEPROM_LEN = 3 * PAGE_SIZE;
int ke_eeprom_calls;
int ke_get_eeprom_len(net_device *) { return KE_EEPROM_LEN; }
int ke_get_eeprom(net_device *, ethtool_eeprom *ee, u8 *data)
{
	ke_eeprom_calls++;
	if (ee->len > PAGE_SIZE)
		return -EINVAL;
	for (u32 i = 0; i < ee->len; i++)
		data[i] = (u8)((ee->offset + i) * 7);
	ee->magic = 0x5a5a;
	return 0;
}

const ethtool_ops ke_ethops = {
	.get_link = ethtool_op_get_link,
	.get_eeprom_len = ke_get_eeprom_len,
	.get_eeprom = ke_get_eeprom,
	.set_sg = ke_set_sg,
	.set_tso = ke_set_tso,
	.begin = ke_begin,
	.get_rxnfc = ke_get_rxnfc,
};

void ke_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ke_netdev_ops;
	dev->ethtool_ops = &ke_ethops;
	dev->destructor = free_netdev;
}

device_driver ke_parent_driver;
device ke_parent;

struct ke_ifreq {
	char ifr_name[IFNAMSIZ];
	void *ifr_data;
	char pad[16];
};

int ke_request(net_device *dev, void *data)
{
	ke_ifreq ifr = {};
	strlcpy(ifr.ifr_name, dev->name, sizeof(ifr.ifr_name));
	ifr.ifr_data = data;
	kernel_uaccess_scope scope;
	rtnl_lock();
	int rc = dev_ethtool(&init_net, &ifr);
	rtnl_unlock();
	return rc;
}

} // namespace

KTEST(ethtool_requests_through_the_driver)
{
	net_device *dev = alloc_netdev(0, "kte%d", ke_setup);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	if (register_netdev(dev)) {
		free_netdev(dev);
		KEXPECT(!"registered");
		return;
	}

	// The record as the interface lays it out: rule locations straight
	// after the count, inside the record's own tail padding.
	u64 rxbuf[(sizeof(ethtool_rxnfc) + 8 * sizeof(u32)) / sizeof(u64)];
	auto *rx = (ethtool_rxnfc *)rxbuf;

	// The word turns into "all rules" after it was read: the driver still
	// sees the flow-hash request it was dispatched, not a rule fetch with
	// nowhere to put the rules.
	memset(rxbuf, 0, sizeof(rxbuf));
	rx->cmd = ETHTOOL_GRXFH;
	rx->rule_cnt = 4;
	ke_rewrite_at = &rx->cmd;
	ke_rewrite_to = ETHTOOL_GRXCLSRLALL;
	int rc = ke_request(dev, rx);
	ke_rewrite_at = nullptr;
	KEXPECT(rc == 0);
	KEXPECT(ke_rxnfc_cmd == ETHTOOL_GRXFH && !ke_rxnfc_had_buf);
	KEXPECT(rx->cmd == ETHTOOL_GRXFH && rx->data == 42);

	// All rules: the record, then the locations the driver wrote, and
	// nothing past them.
	memset(rxbuf, 0, sizeof(rxbuf));
	rx->cmd = ETHTOOL_GRXCLSRLALL;
	rx->rule_cnt = 3;
	rx->rule_locs[3] = 0xdead;
	KEXPECT(ke_request(dev, rx) == 0);
	KEXPECT(ke_rxnfc_had_buf && rx->data == 42 && rx->rule_cnt == 3);
	KEXPECT(rx->rule_locs[0] == 100 && rx->rule_locs[1] == 101 && rx->rule_locs[2] == 102);
	KEXPECT(rx->rule_locs[3] == 0xdead);

	// Scatter-gather: on needs a checksum feature; off takes TSO first.
	rtnl_lock();
	dev->features &= ~(unsigned long)(NETIF_F_ALL_CSUM | NETIF_F_SG | NETIF_F_TSO);
	rtnl_unlock();
	ethtool_value v = {ETHTOOL_SSG, 1};
	KEXPECT(ke_request(dev, &v) == -EINVAL);
	v = {ETHTOOL_STSO, 1};
	KEXPECT(ke_request(dev, &v) == -EINVAL);
	rtnl_lock();
	dev->features |= NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_TSO;
	rtnl_unlock();
	ke_norder = 0;
	v = {ETHTOOL_SSG, 0};
	KEXPECT(ke_request(dev, &v) == 0);
	KEXPECT(ke_norder == 2 && ke_order[0] == 't' && ke_order[1] == 's');
	KEXPECT(!(dev->features & (NETIF_F_SG | NETIF_F_TSO)));

	// The EEPROM in page-sized pieces; the header comes back as asked.
	const u32 off = 100, len = 2 * PAGE_SIZE + 50;
	auto *ee = (ethtool_eeprom *)kzalloc(sizeof(ethtool_eeprom) + len, GFP_KERNEL);
	KEXPECT(ee != nullptr);
	if (ee) {
		ee->cmd = ETHTOOL_GEEPROM;
		ee->offset = off;
		ee->len = len;
		ke_eeprom_calls = 0;
		KEXPECT(ke_request(dev, ee) == 0);
		KEXPECT(ke_eeprom_calls == 3 && ee->offset == off && ee->len == len && ee->magic == 0x5a5a);
		bool same = true;
		for (u32 i = 0; i < len; i++)
			same = same && ee->data[i] == (u8)((off + i) * 7);
		KEXPECT(same);
		struct Case {
			u32 offset, len;
		} bad[] = {{0, 0}, {KE_EEPROM_LEN - 1, 2}, {0xffffff00u, 0x200}};
		for (const Case &c : bad) {
			ee->cmd = ETHTOOL_GEEPROM;
			ee->offset = c.offset;
			ee->len = c.len;
			KEXPECT(ke_request(dev, ee) == -EINVAL);
		}
		kfree(ee);
	}

	// Driver information from the parent when the driver gives none, with
	// or without ethtool operations; no parent driver: nothing to say.
	ethtool_drvinfo info;
	memset(&info, 0xff, sizeof(info));
	info.cmd = ETHTOOL_GDRVINFO;
	KEXPECT(ke_request(dev, &info) == -EOPNOTSUPP);
	ke_parent_driver.name = "ktdrv";
	ke_parent.init_name = "kt:01.2";
	ke_parent.driver = &ke_parent_driver;
	const ethtool_ops *const tables[] = {&ke_ethops, nullptr};
	for (const ethtool_ops *ops : tables) {
		rtnl_lock();
		dev->ethtool_ops = ops;
		dev->dev.parent = &ke_parent;
		rtnl_unlock();
		memset(&info, 0xff, sizeof(info));
		info.cmd = ETHTOOL_GDRVINFO;
		int got = ke_request(dev, &info);
		rtnl_lock();
		dev->dev.parent = nullptr;
		dev->ethtool_ops = &ke_ethops;
		rtnl_unlock();
		KEXPECT(got == 0 && info.cmd == ETHTOOL_GDRVINFO);
		KEXPECT(!strcmp(info.driver, "ktdrv") && !strcmp(info.bus_info, "kt:01.2") && !info.version[0]);
		KEXPECT(info.n_stats == 0 && info.testinfo_len == 0 && info.n_priv_flags == 0 && info.regdump_len == 0);
		KEXPECT(info.eedump_len == (ops ? KE_EEPROM_LEN : 0));
	}

	unregister_netdev(dev);
}
