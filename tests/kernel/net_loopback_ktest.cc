// The loopback interface a VRF namespace gets: "lo" plus the VRF id, then a
// shared running suffix while that name is taken, and no interface when the
// suffixed name no longer fits a device name's eight bytes.
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

KTEST_THREADED(loopback_names_in_vrf_namespaces)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	net_device *own = ns->loopback_dev;
	KEXPECT(own && !strcmp(own->name, "lo"));
	const int vrfid = ns->vrfid;

	static const struct {
		int vrf, err;
		const char *name;
	} steps[] = {
		{3, 0, "lo3"}, {3, 0, "lo3_21"}, {3, 0, "lo3_22"}, {100, 0, "lo100"}, {100, -EEXIST, nullptr},
	};
	net_device *made[sizeof(steps) / sizeof(steps[0])] = {};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		ns->vrfid = steps[i].vrf;
		ns->loopback_dev = nullptr;
		const int err = loopback_net_ops.init(ns);
		made[i] = err ? nullptr : ns->loopback_dev;
		const char *got = made[i] ? made[i]->name : "(none)";
		if (err != steps[i].err || (steps[i].name && (!made[i] || strcmp(got, steps[i].name))))
			printk(KERN_ERR "ktest: vrf %d step %zu: %d \"%s\", want %d \"%s\"\n", steps[i].vrf, i, err, got,
			       steps[i].err, steps[i].name ? steps[i].name : "(none)");
		KEXPECT(err == steps[i].err);
		if (steps[i].name)
			KEXPECT(made[i] && !strcmp(made[i]->name, steps[i].name));
		else
			KEXPECT(!ns->loopback_dev);
	}
	ns->vrfid = vrfid;
	ns->loopback_dev = own;
	for (net_device *dev : made)
		if (dev)
			unregister_netdev(dev);
	put_net(ns);
}
