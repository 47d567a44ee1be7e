#pragma once
// What this system knows of wireless devices: the statistics record a
// driver's wireless handlers report (read by the class "net" attributes).
#include "vorix/types.h"

struct net_device;

struct iw_quality {
	u8 qual;
	u8 level;
	u8 noise;
	u8 updated;
};

// Packets discarded, by reason.
struct iw_discarded {
	u32 nwid;
	u32 code; // undecryptable
	u32 fragment;
	u32 retries;
	u32 misc;
};

struct iw_missed {
	u32 beacon;
};

struct iw_statistics {
	u16 status;
	iw_quality qual;
	iw_discarded discard;
	iw_missed miss;
};

struct iw_handler_def {
	iw_statistics *(*get_wireless_stats)(net_device *dev);
};

extern "C" {
// The driver's statistics record, or null when it keeps none.
iw_statistics *get_wireless_stats(net_device *dev);
}
