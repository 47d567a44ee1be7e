#pragma once
/* The SCSI transport netlink protocol as daemons see it. Plain C: shared
 * with the guest test programs. */

#define NETLINK_SCSITRANSPORT 18
#define SCSI_NL_GRP_CNT 3
#define SCSI_TRANSPORT_MSG 0x11 /* the netlink message type of every SCSI message */
#define SCSI_NL_VERSION 1
#define SCSI_NL_MAGIC 0xA1B2
#define SCSI_NL_TRANSPORT 0 /* the generic transport */
#define SCSI_NL_MAX_TRANSPORTS 2
#define SCSI_NL_SHOST_VENDOR 0x0001 /* generic transport: a host vendor message */
#define SCSI_NL_VID_TYPE_PCI 0x01ULL

struct scsi_nl_hdr {
	unsigned char version;
	unsigned char transport;
	unsigned short magic;
	unsigned short msgtype;
	unsigned short msglen;
} __attribute__((aligned(8)));

struct scsi_nl_host_vendor_msg {
	struct scsi_nl_hdr snlh;
	unsigned long long vendor_id;
	unsigned short host_no;
	unsigned short vmsg_datalen;
} __attribute__((aligned(8)));

#ifdef __cplusplus
static_assert(sizeof(scsi_nl_hdr) == 8, "the SCSI header is 8 bytes");
static_assert(sizeof(scsi_nl_host_vendor_msg) == 24, "vendor data starts at 24");
#endif
