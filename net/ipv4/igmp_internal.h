#pragma once
// What the socket side of group membership shares with the device side.
#include "vorix/igmp.h"
#include "vorix/inetdevice.h"

__BEGIN_C
[[nodiscard]] int ip_mc_add_src(in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta);
int ip_mc_del_src(in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta);
int ip_mc_leave_src(struct sock *sk, ip_mc_socklist *iml, in_device *in_dev);
in_device *ip_mc_find_dev(struct net *net, ip_mreqn *imr);
void ip_ma_put(ip_mc_list *im);
// The version in force on the interface: 1, 2 or 3.
int igmp_version(const in_device *in_dev);
__END_C
