// /proc/net/wireless of every namespace: one line per wireless device
// with its driver's status, link quality and discard counters.
#include "net/iw_handler.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"

namespace {

// Builds a text table of a namespace's wireless devices through a one-shot seq_file. Opening ties
// the show routine to the namespace; showing prints the header, then walks the device list and has
// this helper format each row. Printing also changes state: it clears the update flags in the
// driver's own statistics, so a dot marks a value refreshed since the previous read.
void wireless_seq_printf_stats(seq_file *seq, net_device *dev)
{
	iw_statistics *stats = get_wireless_stats(dev);
	// Static storage makes this record all zero. It is shared by the devices without statistics,
	// so nothing may write to it.
	static iw_statistics nullstats;
	// A device with handlers but no statistics still shows, all zero.
	if (!stats) {
		if (!dev->wireless_handlers)
			return;
		stats = &nullstats;
	}
	const iw_quality &q = stats->qual;
	// With IW_QUAL_DBM set, level and noise are negative dBm values stored plus 256: a stored 200
	// prints as -56.
	seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status, q.qual,
		   (q.updated & IW_QUAL_QUAL_UPDATED) ? '.' : ' ',
		   (q.updated & IW_QUAL_DBM) ? (int)q.level - 256 : (int)q.level,
		   (q.updated & IW_QUAL_LEVEL_UPDATED) ? '.' : ' ',
		   (q.updated & IW_QUAL_DBM) ? (int)q.noise - 256 : (int)q.noise,
		   (q.updated & IW_QUAL_NOISE_UPDATED) ? '.' : ' ', stats->discard.nwid, stats->discard.code,
		   stats->discard.fragment, stats->discard.retries, stats->discard.misc, stats->miss.beacon);
	if (stats != &nullstats)
		stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
}

int wireless_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_printf(seq, "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
			" face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
		   WIRELESS_EXT);
	// The RTNL lock keeps devices from being added or removed during the walk.
	rtnl_lock();
	net_device *dev;
	for_each_netdev(net, dev)
		wireless_seq_printf_stats(seq, dev);
	rtnl_unlock();
	return 0;
}

int wireless_seq_open(inode *inode, file *file) { return single_open_net(inode, file, wireless_seq_show); }

// single_release_net must pair with single_open_net, as it drops the namespace reference taken at
// open.
constexpr file_operations wireless_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = wireless_seq_open,
	.release = single_release_net,
};

} // namespace

extern "C" {

int wext_proc_init(struct net *net)
{
	return proc_net_fops_create(net, "wireless", 0444, &wireless_seq_fops) ? 0 : -ENOMEM;
}

void wext_proc_exit(struct net *net) { proc_net_remove(net, "wireless"); }

} // extern "C"
