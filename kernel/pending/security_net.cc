// Stand-in until the network core keeps netlink control blocks: there is
// no place for a message's sender capabilities, so the receive-side check
// refuses.
#include "vorix/capability.h"

struct sk_buff;
extern "C" kernel_cap_t *netlink_skb_eff_cap(sk_buff *skb) { return nullptr; }
