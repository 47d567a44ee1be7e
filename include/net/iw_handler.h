#pragma once
// The wireless-extensions core: the description of every standard
// command and event, the entry points the socket layer calls, events to
// user space, and the ready-made spy handlers drivers may use.
#include "vorix/compiler.h"
#include "vorix/types.h"
#include "vorix/wireless.h"

struct net;
struct net_device;

#define IW_HEADER_TYPE_NULL 0
#define IW_HEADER_TYPE_CHAR 2
#define IW_HEADER_TYPE_UINT 4
#define IW_HEADER_TYPE_FREQ 5
#define IW_HEADER_TYPE_ADDR 6
#define IW_HEADER_TYPE_POINT 8
#define IW_HEADER_TYPE_PARAM 9
#define IW_HEADER_TYPE_QUAL 10

#define IW_DESCR_FLAG_DUMP 0x0001
#define IW_DESCR_FLAG_EVENT 0x0002
#define IW_DESCR_FLAG_RESTRICT 0x0004
#define IW_DESCR_FLAG_NOMAX 0x0008

#define EIWCOMMIT EINPROGRESS

// How the core checks and copies one command's argument.
struct iw_ioctl_description {
	u8 header_type;
	u8 token_type;
	u16 token_size;
	u16 min_tokens;
	u16 max_tokens;
	u32 flags;
};
static_assert(sizeof(iw_ioctl_description) == 12);

// A driver's spied addresses, read without locks by the receive path:
// spy_number is 0 while the list is rewritten.
struct iw_spy_data {
	int spy_number;
	u8 spy_address[IW_MAX_SPY][6];
	iw_quality spy_stat[IW_MAX_SPY];
	iw_quality spy_thr_low;
	iw_quality spy_thr_high;
	u8 spy_thr_under[IW_MAX_SPY];
};

struct iw_public_data {
	iw_spy_data *spy_data;
};

__BEGIN_C
extern const iw_ioctl_description standard_ioctl[];
extern const unsigned standard_ioctl_num;
extern const iw_ioctl_description standard_event[];
extern const unsigned standard_event_num;
extern const int event_type_size[];
extern const int compat_event_type_size[];

// Socket-layer entries for commands SIOCIWFIRST..SIOCIWLAST: the request
// is already copied in (name cut at ':'); it goes back to arg for gets.
[[nodiscard]] int wext_handle_ioctl(struct net *net, iwreq *iwr, unsigned int cmd, void *arg);
[[nodiscard]] int compat_wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg);

// Any context: built with atomic allocations, sent by a work item.
void wireless_send_event(net_device *dev, unsigned int cmd, iwreq_data *wrqu, const char *extra);
void wireless_spy_update(net_device *dev, const unsigned char *address, iw_quality *wstats);

int iw_handler_set_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);

[[nodiscard]] int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);
__END_C
