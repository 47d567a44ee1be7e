// Stand-in until netlink sockets are built: the SCSI transport channel
// has no socket, so every registration and message fails.
#include "vorix/errno.h"
#include "vorix/scsi_netlink.h"

extern "C" {
int scsi_nl_add_transport(u8, int (*)(void *), void (*)(notifier_block *, unsigned long, void *))
{
	return -EPROTONOSUPPORT;
}
void scsi_nl_remove_transport(u8) {}
int scsi_nl_add_driver(u64, const scsi_host_template *, int (*)(Scsi_Host *, void *, u32, u32),
		       void (*)(notifier_block *, unsigned long, void *))
{
	return -EPROTONOSUPPORT;
}
void scsi_nl_remove_driver(u64) {}
int scsi_nl_send_vendor_msg(u32, unsigned short, u64, char *, u32) { return -EPROTONOSUPPORT; }
}
