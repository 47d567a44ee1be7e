#pragma once
// What the kernel knows of a wireless driver: its handler table, reached
// from the net_device, and the statistics record it reports (also read by
// the class "net" attributes). Layouts shared with user space are in
// wireless_abi.h; the core's own tables and the spy support in
// net/iw_handler.h.
#include "vorix/types.h"
#include "vorix/wireless_abi.h"

struct net_device;

// What a handler is told about the request: the command, and flags
// (IW_REQUEST_FLAG_COMPAT when it came through the 32-bit interface).
struct iw_request_info {
	u16 cmd;
	u16 flags;
};
#define IW_REQUEST_FLAG_COMPAT 0x0001

// 0, a negative errno, or -EINPROGRESS: applied, the commit handler is due.
typedef int (*iw_handler)(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);

struct iw_handler_def {
	u16 num_standard;
	u16 num_private;
	u16 num_private_args;
	const iw_handler *standard; // index: command - SIOCIWFIRST; 0 is commit
	const iw_handler *private_; // index: command - SIOCIWFIRSTPRIV
	const iw_priv_args *private_args;
	iw_statistics *(*get_wireless_stats)(net_device *dev);
};

extern "C" {
// The driver's statistics record, or null when it keeps none.
iw_statistics *get_wireless_stats(net_device *dev);
}
