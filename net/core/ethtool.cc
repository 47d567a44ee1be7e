// Device settings requests: the SIOCETHTOOL command record dispatched to
// the driver's operations, with generic defaults for the offload flags.
#include "vorix/ethtool.h"
#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Serves one settings request per call: dev_ethtool finds the device, reads the command word from
// user memory, checks privilege and hands over to dispatch between the driver's begin and complete
// hooks. Handlers copy a record in, call a driver operation and copy the result out, and a missing
// operation mostly gives -EOPNOTSUPP. The exported ethtool_op functions are ready-made operations
// that read or change bits in dev->features; some also serve as defaults when a driver has no
// getter. RTNL is held throughout and serialises the feature changes, which dev_ethtool announces
// once at the end.
#define NETIF_F_LRO 0x8000

namespace {
// The features for a driver's ethtool operation, which dev_ethtool calls
// under RTNL.
unsigned long features_of(const net_device *dev)
{
	ASSERT_RTNL();
	return dev->features;
}
} // namespace

extern "C" {

u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
EXPORT_SYMBOL(ethtool_op_get_link);
// Tests the same mask as the transmit getter, so a device with any checksum feature reports
// receive checksumming as on.
u32 ethtool_op_get_rx_csum(net_device *dev) { return (features_of(dev) & NETIF_F_ALL_CSUM) != 0; }
EXPORT_SYMBOL(ethtool_op_get_rx_csum);
u32 ethtool_op_get_tx_csum(net_device *dev) { return (features_of(dev) & NETIF_F_ALL_CSUM) != 0; }
EXPORT_SYMBOL(ethtool_op_get_tx_csum);

namespace {
static int set_feature(net_device *dev, u32 data, unsigned long bits)
{
	// The update is a plain read-modify-write, so without RTNL two setters could lose each other's
	// bits. Nothing is announced here; dev_ethtool compares the mask before and after the command.
	ASSERT_RTNL();
	if (data)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}
} // namespace

int ethtool_op_set_tx_csum(net_device *dev, u32 data) { return set_feature(dev, data, NETIF_F_IP_CSUM); }
EXPORT_SYMBOL(ethtool_op_set_tx_csum);
int ethtool_op_set_tx_hw_csum(net_device *dev, u32 data) { return set_feature(dev, data, NETIF_F_HW_CSUM); }
EXPORT_SYMBOL(ethtool_op_set_tx_hw_csum);
int ethtool_op_set_tx_ipv6_csum(net_device *dev, u32 data)
{
	// Both bits move together, so turning this off ends IPv4 checksumming as well.
	return set_feature(dev, data, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
}
EXPORT_SYMBOL(ethtool_op_set_tx_ipv6_csum);
u32 ethtool_op_get_sg(net_device *dev) { return (features_of(dev) & NETIF_F_SG) != 0; }
EXPORT_SYMBOL(ethtool_op_get_sg);
int ethtool_op_set_sg(net_device *dev, u32 data) { return set_feature(dev, data, NETIF_F_SG); }
EXPORT_SYMBOL(ethtool_op_set_sg);
u32 ethtool_op_get_tso(net_device *dev) { return (features_of(dev) & NETIF_F_TSO) != 0; }
EXPORT_SYMBOL(ethtool_op_get_tso);
int ethtool_op_set_tso(net_device *dev, u32 data) { return set_feature(dev, data, NETIF_F_TSO); }
EXPORT_SYMBOL(ethtool_op_set_tso);
u32 ethtool_op_get_ufo(net_device *dev) { return (features_of(dev) & NETIF_F_UFO) != 0; }
EXPORT_SYMBOL(ethtool_op_get_ufo);
int ethtool_op_set_ufo(net_device *dev, u32 data) { return set_feature(dev, data, NETIF_F_UFO); }
EXPORT_SYMBOL(ethtool_op_set_ufo);
// Translates between the user's flag word and the kernel's feature mask, which use different bits
// for LRO.
u32 ethtool_op_get_flags(net_device *dev) { return (features_of(dev) & NETIF_F_LRO) ? ETH_FLAG_LRO : 0; }
EXPORT_SYMBOL(ethtool_op_get_flags);
// Other bits in data are dropped without an error, and a word without ETH_FLAG_LRO turns LRO off.
int ethtool_op_set_flags(net_device *dev, u32 data) { return set_feature(dev, data & ETH_FLAG_LRO, NETIF_F_LRO); }
EXPORT_SYMBOL(ethtool_op_set_flags);

} // extern "C"

namespace {

// Layout of the request as dev_ethtool reads it: 16 bytes of name, an 8-byte pointer and 16 bytes
// of padding make the 40 asserted below. The record itself is dereferenced directly and so must be
// in kernel memory, while ifr_data stays a user pointer.
struct ifreq_data {
	char ifr_name[IFNAMSIZ];
	void *ifr_data;
	char pad[16];
};
static_assert(sizeof(ifreq_data) == 40);

// getter must not be null; dispatch either tests it first or substitutes a default.
int ethtool_get_value(net_device *dev, void *useraddr, u32 cmd, u32 (*getter)(net_device *))
{
	ethtool_value edata = {cmd, getter(dev)};
	return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
}

int ethtool_set_value(net_device *dev, void *useraddr, int (*setter)(net_device *, u32))
{
	if (!setter)
		return -EOPNOTSUPP;
	ethtool_value edata;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	return setter(dev, edata.data);
}

// A whole fixed-size record to the driver and back.
template <typename R, typename G> int get_record(net_device *dev, void *useraddr, u32 cmd, G getter)
{
	if (!getter)
		return -EOPNOTSUPP;
	R rec;
	// Clearing the whole record, padding included, keeps stale stack bytes from reaching the user
	// when a driver fills only some fields.
	memset(&rec, 0, sizeof(rec));
	rec.cmd = cmd;
	// Some driver getters return void and cannot fail, others return an error; the branch is
	// chosen at compile time from the getter's type.
	if constexpr (__is_same(decltype(getter(dev, &rec)), void))
		getter(dev, &rec);
	else if (int err = getter(dev, &rec))
		return err;
	return copy_to_user(useraddr, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// Nothing is copied back, so a value the driver adjusts in rec does not reach the user.
template <typename R, typename S> int set_record(net_device *dev, void *useraddr, S setter)
{
	if (!setter)
		return -EOPNOTSUPP;
	R rec;
	if (copy_from_user(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	return setter(dev, &rec);
}

// Must cope with a null ethtool_ops, because dev_ethtool calls it for such devices too. The bus
// and driver names then come from the parent device, and without a bound parent the request is
// refused.
int ethtool_get_drvinfo(net_device *dev, void *useraddr)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	ethtool_drvinfo info;
	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GDRVINFO;
	if (ops && ops->get_drvinfo) {
		ops->get_drvinfo(dev, &info);
	} else if (dev->dev.parent && dev->dev.parent->driver) {
		strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
		strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
	} else {
		return -EOPNOTSUPP;
	}
	// get_sset_count takes precedence over the separate count hooks. A negative answer means the
	// set is not supported and leaves the length at zero instead of failing the request.
	if (ops && ops->get_sset_count) {
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);
		if (rc >= 0)
			info.testinfo_len = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = (u32)rc;
	} else if (ops) {
		if (ops->self_test_count)
			info.testinfo_len = (u32)ops->self_test_count(dev);
		if (ops->get_stats_count)
			info.n_stats = (u32)ops->get_stats_count(dev);
	}
	if (ops && ops->get_regs_len)
		info.regdump_len = (u32)ops->get_regs_len(dev);
	if (ops && ops->get_eeprom_len)
		info.eedump_len = (u32)ops->get_eeprom_len(dev);
	return copy_to_user(useraddr, &info, sizeof(info)) ? -EFAULT : 0;
}

int ethtool_get_regs(net_device *dev, char *useraddr)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	ethtool_regs regs;
	if (copy_from_user(&regs, useraddr, sizeof(regs)))
		return -EFAULT;
	u32 reglen = (u32)ops->get_regs_len(dev);
	// The user's length only limits what is copied out. With a 256-byte dump, a request for 100
	// gets 100 bytes and one for 1000 gets 256, with regs.len telling which.
	if (regs.len > reglen)
		regs.len = reglen;
	// Sized by the full dump and not by regs.len, since the driver may write all of it whatever
	// the user asked for. A zero length still allocates one byte.
	void *regbuf = kzalloc(reglen ? reglen : 1, GFP_USER);
	if (!regbuf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, regbuf);
	int ret = -EFAULT;
	if (!copy_to_user(useraddr, &regs, sizeof(regs)) && !copy_to_user(useraddr + sizeof(regs), regbuf, regs.len))
		ret = 0;
	kfree(regbuf);
	return ret;
}

// Reads or writes a range of the EEPROM through a one-page buffer, so that a large range needs no
// large allocation. The data follows the header in user memory.
int ethtool_eeprom_io(net_device *dev, char *useraddr, bool write)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	auto io = write ? ops->set_eeprom : ops->get_eeprom;
	if (!io || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	ethtool_eeprom eeprom;
	if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	// Added in 64 bits, because a 32-bit sum could wrap: offset 0xFFFFFFF0 with length 0x20 would
	// come out as 0x10 and pass the size check.
	u64 total = (u64)eeprom.offset + eeprom.len;
	if (eeprom.len == 0)
		return -EINVAL;
	if (total > (u64)ops->get_eeprom_len(dev))
		return -EINVAL;
	u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_USER);
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	char *userbuf = useraddr + sizeof(eeprom);
	int ret = 0;
	while (bytes_remaining > 0) {
		// eeprom is reused as the descriptor of the current piece. With 4096-byte pages, a request
		// for 5000 bytes at offset 100 becomes 4096 at 100, then 904 at 4196.
		eeprom.len = bytes_remaining < PAGE_SIZE ? bytes_remaining : (u32)PAGE_SIZE;
		if (write && copy_from_user(data, userbuf, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		ret = io(dev, &eeprom, data);
		if (ret)
			break;
		if (!write && copy_to_user(userbuf, data, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		userbuf += eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}
	// Turns the descriptor back into the whole range: length is what was completed, offset the
	// original start. If the second piece of the 5000-byte example fails, the user sees length
	// 4096 and offset 100 along with the error.
	eeprom.len = (u32)(userbuf - (useraddr + sizeof(eeprom)));
	eeprom.offset -= eeprom.len;
	if (copy_to_user(useraddr, &eeprom, sizeof(eeprom)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

// Number of items in a string set, from get_sset_count if the driver has it, else from the older
// per-set hooks. Negative means the set is unknown or unsupported, so callers test the sign before
// using it as a length.
int sset_count(net_device *dev, u32 set)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (ops->get_sset_count)
		return ops->get_sset_count(dev, (int)set);
	if (set == ETH_SS_TEST && ops->self_test_count)
		return ops->self_test_count(dev);
	if (set == ETH_SS_STATS && ops->get_stats_count)
		return ops->get_stats_count(dev);
	return -EINVAL;
}

// A header followed by count items of size bytes, filled by fill.
template <typename H, typename F> int header_and_items(char *useraddr, H &hdr, int count, size_t size, F fill)
{
	if (count < 0)
		return count;
	// An empty set still gets a one-byte buffer, so fill receives a real pointer and the header
	// with its zero count is returned. Zeroed memory keeps items the driver skips from exposing
	// old heap contents.
	void *buf = kzalloc(count ? (size_t)count * size : 1, GFP_USER);
	if (!buf)
		return -ENOMEM;
	fill(buf);
	int ret = -EFAULT;
	if (!copy_to_user(useraddr, &hdr, sizeof(hdr)) &&
	    !copy_to_user(useraddr + sizeof(hdr), buf, (size_t)count * size))
		ret = 0;
	kfree(buf);
	return ret;
}

int ethtool_self_test(net_device *dev, char *useraddr)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->self_test)
		return -EOPNOTSUPP;
	int count = sset_count(dev, ETH_SS_TEST);
	if (count < 0)
		return count;
	ethtool_test test;
	if (copy_from_user(&test, useraddr, sizeof(test)))
		return -EFAULT;
	test.len = (u32)count;
	// The lambda holds the address of test, the same object that is passed as the header. Whatever
	// the driver changes in it during the run is therefore included when the header is copied out
	// afterwards.
	return header_and_items(useraddr, test, count, sizeof(u64), [ops, dev, t = &test](void *b) { ops->self_test(dev, t, (u64 *)b); });
}

int ethtool_get_strings(net_device *dev, char *useraddr)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_strings)
		return -EOPNOTSUPP;
	ethtool_gstrings gstrings;
	if (copy_from_user(&gstrings, useraddr, sizeof(gstrings)))
		return -EFAULT;
	// string_set comes straight from the user, so an unknown set has to be turned away here before
	// the count sizes a buffer.
	int count = sset_count(dev, gstrings.string_set);
	if (count < 0)
		return count;
	gstrings.len = (u32)count;
	return header_and_items(useraddr, gstrings, count, ETH_GSTRING_LEN,
				[ops, dev, set = gstrings.string_set](void *b) { ops->get_strings(dev, set, (u8 *)b); });
}

int ethtool_get_stats(net_device *dev, char *useraddr)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_ethtool_stats)
		return -EOPNOTSUPP;
	int count = ops->get_sset_count ? ops->get_sset_count(dev, ETH_SS_STATS)
					: ops->get_stats_count ? ops->get_stats_count(dev) : -EOPNOTSUPP;
	if (count < 0)
		return count;
	// An empty set is logged but is no error: the user gets a header with n_stats at zero.
	if (count == 0)
		printk(KERN_WARNING "%s: no statistics to report\n", dev->name);
	ethtool_stats stats;
	if (copy_from_user(&stats, useraddr, sizeof(stats)))
		return -EFAULT;
	stats.n_stats = (u32)count;
	return header_and_items(useraddr, stats, count, sizeof(u64),
				[ops, dev, st = &stats](void *b) { ops->get_ethtool_stats(dev, st, (u64 *)b); });
}

int ethtool_get_perm_addr(net_device *dev, char *useraddr)
{
	ethtool_perm_addr epaddr;
	if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
		return -EFAULT;
	// The user states the room available and gets back the real length. For a 6-byte hardware
	// address, a size of 32 is returned as 6, and a size of 4 fails before anything is written.
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)))
		return -EFAULT;
	return copy_to_user(useraddr + sizeof(epaddr), dev->perm_addr, epaddr.size) ? -EFAULT : 0;
}

// Segmentation offloads depend on scatter-gather, so switching it off first switches off TSO and
// UFO, where the driver can. An error stops the sequence with scatter-gather still on. The caller
// must have checked that set_sg exists.
int __ethtool_set_sg(net_device *dev, u32 data)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!data && ops->set_tso) {
		int err = ops->set_tso(dev, 0);
		if (err)
			return err;
	}
	if (!data && ops->set_ufo) {
		int err = ops->set_ufo(dev, 0);
		if (err)
			return err;
	}
	return ops->set_sg(dev, data);
}

int ethtool_set_rx_csum(net_device *dev, char *useraddr) __requires(rtnl_mutex)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_rx_csum)
		return -EOPNOTSUPP;
	ethtool_value edata;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	if (!edata.data && ops->set_sg)
		dev->features &= ~(unsigned long)NETIF_F_GRO;
	return ops->set_rx_csum(dev, edata.data);
}

int ethtool_set_tx_csum(net_device *dev, char *useraddr)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_tx_csum)
		return -EOPNOTSUPP;
	ethtool_value edata;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// Scatter-gather may only be enabled with a checksum feature present, so it goes first. A
	// request of zero thus runs through TSO, UFO and scatter-gather before the checksum itself.
	if (!edata.data && ops->set_sg) {
		int err = __ethtool_set_sg(dev, 0);
		if (err)
			return err;
	}
	return ops->set_tx_csum(dev, edata.data);
}

int ethtool_set_sg(net_device *dev, char *useraddr) __requires(rtnl_mutex)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_sg)
		return -EOPNOTSUPP;
	ethtool_value edata;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// The dependency is checked only when enabling; disabling is let through and handles its
	// dependents in __ethtool_set_sg.
	if (edata.data && !(dev->features & NETIF_F_ALL_CSUM))
		return -EINVAL;
	return __ethtool_set_sg(dev, edata.data);
}

int ethtool_set_tso(net_device *dev, char *useraddr) __requires(rtnl_mutex)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_tso)
		return -EOPNOTSUPP;
	ethtool_value edata;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// Mirrors __ethtool_set_sg, which turns TSO off together with scatter-gather. Enabling in the
	// order checksum, scatter-gather, TSO meets the checks.
	if (edata.data && !(dev->features & NETIF_F_SG))
		return -EINVAL;
	return ops->set_tso(dev, edata.data);
}

int ethtool_set_ufo(net_device *dev, char *useraddr) __requires(rtnl_mutex)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_ufo)
		return -EOPNOTSUPP;
	ethtool_value edata;
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	if (edata.data && !(dev->features & NETIF_F_SG))
		return -EINVAL;
	// Stricter than the test for scatter-gather, which accepts any checksum feature: UFO needs
	// NETIF_F_HW_CSUM itself, so a device with only NETIF_F_IP_CSUM is refused.
	if (edata.data && !(dev->features & NETIF_F_HW_CSUM))
		return -EINVAL;
	return ops->set_ufo(dev, edata.data);
}

// Serves GSO and GRO, which are switched in dev->features directly without asking the driver for a
// setter.
int ethtool_feature_bit(net_device *dev, char *useraddr, u32 cmd, unsigned long bit, bool set) __requires(rtnl_mutex)
{
	ethtool_value edata = {cmd, 0};
	if (!set) {
		edata.data = (dev->features & bit) != 0;
		return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
	}
	if (copy_from_user(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// GRO can be enabled only while the driver reports receive checksumming as on; a driver
	// without get_rx_csum counts as off. Disabling GRO has no such condition.
	if (bit == NETIF_F_GRO && edata.data) {
		const ethtool_ops *ops = dev->ethtool_ops;
		if (!ops->get_rx_csum || !ops->get_rx_csum(dev))
			return -EINVAL;
	}
	return set_feature(dev, edata.data, bit);
}

// Receive classification commands share one record type. For a set, the record goes to the driver
// and nothing is copied back; for a get, the user's record is also input, since its fields select
// what is asked for.
int ethtool_rxnfc_request(net_device *dev, char *useraddr, u32 cmd, bool set)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	ethtool_rxnfc info;
	if (set) {
		if (!ops->set_rxnfc)
			return -EOPNOTSUPP;
		if (copy_from_user(&info, useraddr, sizeof(info)))
			return -EFAULT;
		info.cmd = cmd;
		return ops->set_rxnfc(dev, &info);
	}
	if (!ops->get_rxnfc)
		return -EOPNOTSUPP;
	if (copy_from_user(&info, useraddr, sizeof(info)))
		return -EFAULT;
	// The word was read once for the privilege check and the rule buffer;
	// a second user thread may have rewritten it since.
	info.cmd = cmd;
	void *rule_buf = nullptr;
	// Only the command that lists the rules needs a buffer, sized by the number of entries the
	// user says it has room for. Otherwise rule_buf stays null, and so it does for a count of
	// zero.
	if (cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt > 0) {
		rule_buf = kzalloc(info.rule_cnt * sizeof(u32), GFP_USER);
		if (!rule_buf)
			return -ENOMEM;
	}
	int ret = ops->get_rxnfc(dev, &info, rule_buf);
	if (!ret) {
		ret = -EFAULT;
		// The list goes to the offset of rule_locs and not to sizeof(info), as the two can differ
		// if the record ends in padding.
		if (!copy_to_user(useraddr, &info, sizeof(info)) &&
		    (!rule_buf || !copy_to_user(useraddr + __builtin_offsetof(ethtool_rxnfc, rule_locs), rule_buf,
						   info.rule_cnt * sizeof(u32))))
			ret = 0;
	}
	kfree(rule_buf);
	return ret;
}

int ethtool_flash_device(net_device *dev, char *useraddr)
{
	if (!dev->ethtool_ops->flash_device)
		return -EOPNOTSUPP;
	ethtool_flash efl;
	if (copy_from_user(&efl, useraddr, sizeof(efl)))
		return -EFAULT;
	// The file name is user input and may lack a terminator, so the last byte is forced to zero
	// before the driver reads it as a string.
	efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
	return dev->ethtool_ops->flash_device(dev, &efl);
}

// Lists the commands open to users without CAP_NET_ADMIN. Anything absent needs the capability,
// including some reads such as ETHTOOL_GSET and ETHTOOL_GSTATS, so a newly added command is
// restricted until it is entered here.
bool unprivileged(u32 cmd)
{
	switch (cmd) {
	case ETHTOOL_GDRVINFO:
	case ETHTOOL_GMSGLVL:
	case ETHTOOL_GCOALESCE:
	case ETHTOOL_GRINGPARAM:
	case ETHTOOL_GPAUSEPARAM:
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_GSG:
	case ETHTOOL_GSTRINGS:
	case ETHTOOL_GTSO:
	case ETHTOOL_GPERMADDR:
	case ETHTOOL_GUFO:
	case ETHTOOL_GGSO:
	case ETHTOOL_GFLAGS:
	case ETHTOOL_GPFLAGS:
	case ETHTOOL_GRXFH:
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
		return true;
	}
	return false;
}

// Expects a non-null ethtool_ops, which dev_ethtool has checked. Feature and link reads fall back
// to the generic ethtool_op getters if the driver has none, but the matching writes have no such
// fallback. An unknown command ends in -EOPNOTSUPP.
int dispatch(net_device *dev, char *useraddr, u32 cmd) __requires(rtnl_mutex)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	switch (cmd) {
	case ETHTOOL_GSET:
		return get_record<ethtool_cmd>(dev, useraddr, cmd, ops->get_settings);
	case ETHTOOL_SSET:
		return set_record<ethtool_cmd>(dev, useraddr, ops->set_settings);
	case ETHTOOL_GDRVINFO:
		return ethtool_get_drvinfo(dev, useraddr);
	case ETHTOOL_GREGS:
		return ethtool_get_regs(dev, useraddr);
	case ETHTOOL_GWOL:
		return get_record<ethtool_wolinfo>(dev, useraddr, cmd, ops->get_wol);
	case ETHTOOL_SWOL:
		return set_record<ethtool_wolinfo>(dev, useraddr, ops->set_wol);
	case ETHTOOL_GMSGLVL:
		return ops->get_msglevel ? ethtool_get_value(dev, useraddr, cmd, ops->get_msglevel) : -EOPNOTSUPP;
	case ETHTOOL_SMSGLVL:
		if (!ops->set_msglevel)
			return -EOPNOTSUPP;
		{
			ethtool_value edata;
			if (copy_from_user(&edata, useraddr, sizeof(edata)))
				return -EFAULT;
			ops->set_msglevel(dev, edata.data);
			return 0;
		}
	case ETHTOOL_NWAY_RST:
		return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
	case ETHTOOL_GLINK:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_link ? ops->get_link : ethtool_op_get_link);
	case ETHTOOL_GEEPROM:
		return ethtool_eeprom_io(dev, useraddr, false);
	case ETHTOOL_SEEPROM:
		return ethtool_eeprom_io(dev, useraddr, true);
	case ETHTOOL_GCOALESCE:
		return get_record<ethtool_coalesce>(dev, useraddr, cmd, ops->get_coalesce);
	case ETHTOOL_SCOALESCE:
		return set_record<ethtool_coalesce>(dev, useraddr, ops->set_coalesce);
	case ETHTOOL_GRINGPARAM:
		return get_record<ethtool_ringparam>(dev, useraddr, cmd, ops->get_ringparam);
	case ETHTOOL_SRINGPARAM:
		return set_record<ethtool_ringparam>(dev, useraddr, ops->set_ringparam);
	case ETHTOOL_GPAUSEPARAM:
		return get_record<ethtool_pauseparam>(dev, useraddr, cmd, ops->get_pauseparam);
	case ETHTOOL_SPAUSEPARAM:
		return set_record<ethtool_pauseparam>(dev, useraddr, ops->set_pauseparam);
	case ETHTOOL_GRXCSUM:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_rx_csum ? ops->get_rx_csum : ethtool_op_get_rx_csum);
	case ETHTOOL_SRXCSUM:
		return ethtool_set_rx_csum(dev, useraddr);
	case ETHTOOL_GTXCSUM:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_tx_csum ? ops->get_tx_csum : ethtool_op_get_tx_csum);
	case ETHTOOL_STXCSUM:
		return ethtool_set_tx_csum(dev, useraddr);
	case ETHTOOL_GSG:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_sg ? ops->get_sg : ethtool_op_get_sg);
	case ETHTOOL_SSG:
		return ethtool_set_sg(dev, useraddr);
	case ETHTOOL_TEST:
		return ethtool_self_test(dev, useraddr);
	case ETHTOOL_GSTRINGS:
		return ethtool_get_strings(dev, useraddr);
	case ETHTOOL_PHYS_ID:
		if (!ops->phys_id)
			return -EOPNOTSUPP;
		{
			ethtool_value id;
			if (copy_from_user(&id, useraddr, sizeof(id)))
				return -EFAULT;
			return ops->phys_id(dev, id.data);
		}
	case ETHTOOL_GSTATS:
		return ethtool_get_stats(dev, useraddr);
	case ETHTOOL_GTSO:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_tso ? ops->get_tso : ethtool_op_get_tso);
	case ETHTOOL_STSO:
		return ethtool_set_tso(dev, useraddr);
	case ETHTOOL_GPERMADDR:
		return ethtool_get_perm_addr(dev, useraddr);
	case ETHTOOL_GUFO:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_ufo ? ops->get_ufo : ethtool_op_get_ufo);
	case ETHTOOL_SUFO:
		return ethtool_set_ufo(dev, useraddr);
	case ETHTOOL_GGSO:
		return ethtool_feature_bit(dev, useraddr, cmd, NETIF_F_GSO, false);
	case ETHTOOL_SGSO:
		return ethtool_feature_bit(dev, useraddr, cmd, NETIF_F_GSO, true);
	case ETHTOOL_GFLAGS:
		return ethtool_get_value(dev, useraddr, cmd, ops->get_flags ? ops->get_flags : ethtool_op_get_flags);
	case ETHTOOL_SFLAGS:
		return ethtool_set_value(dev, useraddr, ops->set_flags);
	case ETHTOOL_GPFLAGS:
		return ops->get_priv_flags ? ethtool_get_value(dev, useraddr, cmd, ops->get_priv_flags) : -EOPNOTSUPP;
	case ETHTOOL_SPFLAGS:
		return ethtool_set_value(dev, useraddr, ops->set_priv_flags);
	// These cases must stay in step with the record type: ethtool_rxnfc_request copies a whole
	// ethtool_rxnfc for each of them.
	case ETHTOOL_GRXFH:
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
		return ethtool_rxnfc_request(dev, useraddr, cmd, false);
	case ETHTOOL_SRXFH:
	case ETHTOOL_SRXCLSRLDEL:
	case ETHTOOL_SRXCLSRLINS:
		return ethtool_rxnfc_request(dev, useraddr, cmd, true);
	case ETHTOOL_GGRO:
		return ethtool_feature_bit(dev, useraddr, cmd, NETIF_F_GRO, false);
	case ETHTOOL_SGRO:
		return ethtool_feature_bit(dev, useraddr, cmd, NETIF_F_GRO, true);
	case ETHTOOL_FLASHDEV:
		return ethtool_flash_device(dev, useraddr);
	}
	return -EOPNOTSUPP;
}

} // namespace

// RTNL held by the caller. -ENODEV, -EFAULT, -EPERM, -EOPNOTSUPP or the
// command's own result.
extern "C" int dev_ethtool(struct net *net, void *ifr_arg)
{
	ASSERT_RTNL();
	auto *ifr = (ifreq_data *)ifr_arg;
	// The lookup takes no reference on the device; RTNL, asserted above, is what keeps it from
	// going away during the request.
	net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	char *useraddr = (char *)ifr->ifr_data;
	u32 ethcmd;
	if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
		return -EFAULT;
	// Tested ahead of the privilege check and the begin hook, since there is no driver table to
	// use. Only driver information can be answered, from the parent device.
	if (!dev->ethtool_ops)
		return ethcmd == ETHTOOL_GDRVINFO ? ethtool_get_drvinfo(dev, useraddr) : -EOPNOTSUPP;
	if (!unprivileged(ethcmd) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	const ethtool_ops *ops = dev->ethtool_ops;
	if (ops->begin) {
		// If begin fails, complete is not called; once it succeeds, complete runs whatever
		// dispatch returns.
		int rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	unsigned long old_features = dev->features;
	int rc = dispatch(dev, useraddr, ethcmd);
	if (ops->complete)
		ops->complete(dev);
	// Compared regardless of rc, because a command can fail halfway: turning off checksums may
	// already have cleared TSO when a later step reports an error, and that change still has to be
	// announced.
	if (old_features != dev->features)
		netdev_features_change(dev);
	return rc;
}
