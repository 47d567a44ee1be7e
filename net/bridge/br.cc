// Start and stop of the bridge code: the spanning-tree receiver, the
// forwarding-table cache, the per-namespace clean-up, the device notifier,
// routing netlink, the socket ioctl hook and the receive hook.
#include "net/bridge/br_private.h"
#include "net/llc.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/socket_abi.h"

extern "C" notifier_block br_device_notifier;
extern "C" void brioctl_set(int (*hook)(struct net *, unsigned int, void *));

namespace {

// A zero group address takes every BPDU; br_stp_rcv checks the bridge's
// own group address, which the administrator may change.
const stp_proto br_stp_proto = {
	.group_address = {0, 0, 0, 0, 0, 0},
	.rcv = br_stp_rcv,
	.data = nullptr,
};

pernet_operations br_net_ops = {
	.list = {nullptr, nullptr},
	.init = nullptr,
	.exit = br_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

int __init br_init(void)
{
	int err = stp_proto_register(&br_stp_proto);
	if (err < 0) {
		printk(KERN_ERR "bridge: can't register sap for STP\n");
		return err;
	}
	err = br_fdb_init();
	if (err)
		goto err_out;
	// Among the device operations, registered after the generic ones, so
	// that a dying namespace deletes its bridges, ports and directories
	// first, before what is left is unregistered as plain devices.
	err = register_pernet_device(&br_net_ops);
	if (err)
		goto err_out1;
	err = register_netdevice_notifier(&br_device_notifier);
	if (err)
		goto err_out2;
	err = br_netlink_init();
	if (err)
		goto err_out3;
	brioctl_set(br_ioctl_deviceless_stub);
	br_handle_frame_hook = br_handle_frame;
	return 0;
err_out3:
	(void)unregister_netdevice_notifier(&br_device_notifier);
err_out2:
	unregister_pernet_device(&br_net_ops);
err_out1:
	br_fdb_fini();
err_out:
	stp_proto_unregister(&br_stp_proto);
	return err;
}

void br_deinit(void)
{
	stp_proto_unregister(&br_stp_proto);
	br_netlink_fini();
	(void)unregister_netdevice_notifier(&br_device_notifier);
	brioctl_set(nullptr);
	unregister_pernet_device(&br_net_ops);
	rcu_barrier();
	br_handle_frame_hook = nullptr;
	br_fdb_fini();
}

} // extern "C"

module_init(br_init);
