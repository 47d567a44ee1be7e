// The SCSI subsystem's start: its parts in order, undone in reverse when
// one fails.
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_netlink.h"
#include "scsi_priv.h"
#include "scsi_sgpool.h"

// Brings the subsystem up part by part; each goto label undoes the last part that succeeded and
// falls through to the earlier ones. A failure in scsi_init_hosts(), say, enters at
// cleanup_devlist and unwinds devinfo, procfs, queue and workqueue.
static int __init init_scsi(void)
{
	// First up and last down, since command completions are queued on this workqueue.
	int error = scsi_init_wq();
	if (error)
		goto cleanup_none;
	error = scsi_init_queue();
	if (error)
		goto cleanup_wq;
	error = scsi_init_procfs();
	if (error)
		goto cleanup_queue;
	error = scsi_init_devinfo();
	if (error)
		goto cleanup_procfs;
	error = scsi_init_hosts();
	if (error)
		goto cleanup_devlist;
	error = scsi_init_sysctl();
	if (error)
		goto cleanup_hosts;
	error = scsi_sysfs_register();
	if (error)
		goto cleanup_sysctl;
	(void)scsi_netlink_init();
	printk(KERN_NOTICE "SCSI subsystem initialized\n");
	return 0;
cleanup_sysctl:
	scsi_exit_sysctl();
cleanup_hosts:
	scsi_exit_hosts();
cleanup_devlist:
	scsi_exit_devinfo();
cleanup_procfs:
	scsi_exit_procfs();
cleanup_queue:
	scsi_exit_queue();
cleanup_wq:
	scsi_exit_wq();
cleanup_none:
	// Errors are negative, so -ENOMEM is logged as 12.
	printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -error);
	return error;
}
subsys_initcall(init_scsi);
