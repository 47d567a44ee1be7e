// The sysctl directories of neighbour parameter sets:
// net/<protocol>/neigh/<device> ("default" for a table's own set).
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/netdevice.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"

namespace {

// Gives each neighbour parameter set a sysctl directory whose files read and write the set's
// integers in place. Registering copies a constant template to the heap, points its entries at the
// set's fields, may swap the handlers of the retransmit and reachable times, and hangs the table
// under a path ending in the device's name or "default". The set keeps the pointer to that copy,
// and unregistering frees everything through it.
constexpr int CTL_NET_NUM = 3;
constexpr int NET_PROTO_NEIGH_DEFAULT = 0;

// These values index neigh_template, neigh_vars and the fields array, which are matched by
// position alone: an entry added here needs the same place in all of them. The per-set entries
// must stay ahead of GC_INTERVAL.
enum neigh_entry {
	MCAST_SOLICIT,
	UCAST_SOLICIT,
	APP_SOLICIT,
	RETRANS_TIME,
	BASE_REACHABLE_TIME,
	DELAY_FIRST_PROBE_TIME,
	GC_STALE_TIME,
	UNRES_QLEN,
	PROXY_QLEN,
	ANYCAST_DELAY,
	PROXY_DELAY,
	LOCKTIME,
	RETRANS_TIME_MS,
	BASE_REACHABLE_TIME_MS,
	// The table-wide ones, in the default directory only.
	GC_INTERVAL,
	GC_THRESH1,
	GC_THRESH2,
	GC_THRESH3,
	NEIGH_ENTRIES
};

#define NEIGH_ENTRY(num, nm, handler, strategy) \
	{num, nm, nullptr, sizeof(int), 0644, nullptr, nullptr, handler, strategy, nullptr, nullptr}

// The data pointers are null here and are set in each copy. The time handlers differ in the unit
// they show: a base reachable time of 30 seconds reads 30 in base_reachable_time and 30000 in
// base_reachable_time_ms.
const sysctl_table neigh_template[NEIGH_ENTRIES + 1] = {
	NEIGH_ENTRY(1, "mcast_solicit", proc_dointvec, nullptr),
	NEIGH_ENTRY(2, "ucast_solicit", proc_dointvec, nullptr),
	NEIGH_ENTRY(3, "app_solicit", proc_dointvec, nullptr),
	NEIGH_ENTRY(0, "retrans_time", proc_dointvec_userhz_jiffies, nullptr),
	NEIGH_ENTRY(5, "base_reachable_time", proc_dointvec_jiffies, sysctl_jiffies),
	NEIGH_ENTRY(6, "delay_first_probe_time", proc_dointvec_jiffies, sysctl_jiffies),
	NEIGH_ENTRY(7, "gc_stale_time", proc_dointvec_jiffies, sysctl_jiffies),
	NEIGH_ENTRY(8, "unres_qlen", proc_dointvec, nullptr),
	NEIGH_ENTRY(9, "proxy_qlen", proc_dointvec, nullptr),
	NEIGH_ENTRY(0, "anycast_delay", proc_dointvec_userhz_jiffies, nullptr),
	NEIGH_ENTRY(0, "proxy_delay", proc_dointvec_userhz_jiffies, nullptr),
	NEIGH_ENTRY(0, "locktime", proc_dointvec_userhz_jiffies, nullptr),
	NEIGH_ENTRY(17, "retrans_time_ms", proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
	NEIGH_ENTRY(18, "base_reachable_time_ms", proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
	NEIGH_ENTRY(13, "gc_interval", proc_dointvec_jiffies, sysctl_jiffies),
	NEIGH_ENTRY(14, "gc_thresh1", proc_dointvec, nullptr),
	NEIGH_ENTRY(15, "gc_thresh2", proc_dointvec, nullptr),
	NEIGH_ENTRY(16, "gc_thresh3", proc_dointvec, nullptr),
	{},
};

struct neigh_sysctl_table {
	sysctl_table_header *sysctl_header;
	sysctl_table neigh_vars[NEIGH_ENTRIES + 1];
	char *dev_name;
};

} // namespace

extern "C" {

int neigh_sysctl_register(net_device *dev, neigh_parms *p, int p_id, int pdev_id, const char *p_name,
			  proc_handler *handler, binary_handler *strategy)
{
	auto *t = (neigh_sysctl_table *)kmalloc(sizeof(neigh_sysctl_table), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	memcpy(t->neigh_vars, neigh_template, sizeof(neigh_template));
	// Positions 3 and 12 share one integer, as do 4 and 13, so a write through either file changes
	// what its twin reads.
	int *fields[] = {&p->mcast_probes,   &p->ucast_probes, &p->app_probes,    &p->retrans_time,
			 &p->base_reachable_time, &p->delay_probe_time, &p->gc_staletime, &p->queue_len,
			 &p->proxy_qlen,     &p->anycast_delay, &p->proxy_delay,   &p->locktime,
			 &p->retrans_time,   &p->base_reachable_time};
	for (int i = 0; i <= BASE_REACHABLE_TIME_MS; i++)
		t->neigh_vars[i].data = fields[i];
	const char *dev_name_source;
	// For a device the cleared entry at GC_INTERVAL ends the table early, so the threshold entries
	// behind it, whose data is still null, are not reached.
	if (dev) {
		dev_name_source = dev->name;
		// A device's directory holds only its own parameters.
		memset(&t->neigh_vars[GC_INTERVAL], 0, sizeof(t->neigh_vars[GC_INTERVAL]));
	} else {
		dev_name_source = "default";
		neigh_table *tbl = p->tbl;
		t->neigh_vars[GC_INTERVAL].data = &tbl->gc_interval;
		t->neigh_vars[GC_THRESH1].data = &tbl->gc_thresh1;
		t->neigh_vars[GC_THRESH2].data = &tbl->gc_thresh2;
		t->neigh_vars[GC_THRESH3].data = &tbl->gc_thresh3;
	}
	if (handler || strategy) {
		const int own[] = {RETRANS_TIME, BASE_REACHABLE_TIME, RETRANS_TIME_MS, BASE_REACHABLE_TIME_MS};
		for (int i : own) {
			t->neigh_vars[i].handler = handler;
			t->neigh_vars[i].strategy = strategy;
			t->neigh_vars[i].extra1 = dev;
			// Number 0 takes the entry out of the numbered call and leaves it reachable by name.
			if (!strategy)
				t->neigh_vars[i].number = 0;
		}
	}
	size_t len = strlen(dev_name_source) + 1;
	t->dev_name = (char *)kmalloc(len, GFP_KERNEL);
	if (!t->dev_name)
		goto free;
	memcpy(t->dev_name, dev_name_source, len);
	{
		// The braces end this array's scope before the labels; without them the earlier goto would
		// jump past its initialisation, which C++ rejects.
		const sysctl_path neigh_path[] = {
			{"net", CTL_NET_NUM},
			{p_name, p_id},
			{"neigh", pdev_id},
			// The numbered call reaches a device's directory by its index.
			{t->dev_name, dev ? dev->ifindex : NET_PROTO_NEIGH_DEFAULT},
			{},
		};
		t->sysctl_header = register_net_sysctl_table(p->net, neigh_path, t->neigh_vars);
	}
	if (!t->sysctl_header)
		goto free_procname;
	p->sysctl_table = t;
	return 0;
free_procname:
	kfree(t->dev_name);
free:
	kfree(t);
	return -ENOBUFS;
}

void neigh_sysctl_unregister(neigh_parms *p)
{
	auto *t = (neigh_sysctl_table *)p->sysctl_table;
	if (!t)
		return;
	p->sysctl_table = nullptr;
	// The registered table lies inside t, so it has to be unregistered before t is freed.
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t->dev_name);
	kfree(t);
}

} // extern "C"
