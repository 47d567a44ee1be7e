#pragma once
// The IPv4 layer's offload callbacks, the slots of its packet type
// (net/ipv4/af_inet_offload.cc).
#include "vorix/compiler.h"

struct sk_buff;

__BEGIN_C
[[nodiscard]] int inet_gso_send_check(sk_buff *skb);
sk_buff *inet_gso_segment(sk_buff *skb, int features);
sk_buff **inet_gro_receive(sk_buff **head, sk_buff *skb);
[[nodiscard]] int inet_gro_complete(sk_buff *skb);
__END_C
