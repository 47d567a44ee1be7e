/*
 * Declares how transports and host drivers register message and event handlers on the channel,
 * remove them and send messages out. A transport is keyed by a small number, a driver by a 64-bit
 * vendor id.
 */
#pragma once
// The SCSI transport netlink channel: host drivers exchange vendor
// messages with user-space daemons.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct Scsi_Host;
struct scsi_host_template;
struct notifier_block;
struct scsi_nl_hdr;

__BEGIN_C
[[nodiscard]] int scsi_nl_add_transport(u8 tport, int (*msg_handler)(void *skb),
					 void (*event_handler)(notifier_block *, unsigned long, void *));
void scsi_nl_remove_transport(u8 tport);
[[nodiscard]] int scsi_nl_add_driver(u64 vendor_id, const scsi_host_template *hostt,
				     int (*nlmsg_handler)(Scsi_Host *shost, void *payload, u32 len, u32 pid),
				     void (*nlevt_handler)(notifier_block *, unsigned long, void *));
void scsi_nl_remove_driver(u64 vendor_id);
// data_len has to fit the 16-bit vmsg_datalen of the vendor message.
[[nodiscard]] int scsi_nl_send_vendor_msg(u32 pid, unsigned short host_no, u64 vendor_id, char *data_buf,
					  u32 data_len);
void scsi_nl_send_transport_msg(u32 pid, scsi_nl_hdr *hdr);
int scsi_netlink_init(void);
void scsi_netlink_exit(void);
__END_C
