#pragma once
// A message-signalled interrupt's route: the address and data a device
// writes to raise it.
#include "vorix/types.h"

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
