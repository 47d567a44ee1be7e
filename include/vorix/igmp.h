#pragma once
// Host-side group membership: the IGMP messages, the per-interface group
// records with their source counters, and the per-socket memberships.
#include "vorix/atomic.h"
#include "vorix/in_abi.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct in_device;
struct sk_buff;
struct sock;
struct net;
struct group_filter;
struct ip_msfilter;
struct net_protocol;

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

#define IGMP_ALL_HOSTS 0xE0000001u	// host order
#define IGMP_ALL_ROUTER 0xE0000002u
#define IGMPV3_ALL_MCR 0xE0000016u

#define IGMP_V1_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_V2_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_UNSOLICITED_REPORT_INTERVAL (10 * HZ)
#define IGMP_QUERY_RESPONSE_INTERVAL (10 * HZ)
#define IGMP_TIMER_SCALE 10 // tenths of a second per unit of the response code
#define IGMP_INITIAL_REPORT_DELAY 1
#define IGMP_UNSOLICITED_COUNT 2

struct igmphdr {
	u8 type;
	u8 code;
	u16 csum;
	u32 group;
};
static_assert(sizeof(igmphdr) == 8);

struct igmpv3_grec {
	u8 grec_type;
	u8 grec_auxwords;
	u16 grec_nsrcs;
	u32 grec_mca;
	u32 grec_src[];
};
static_assert(sizeof(igmpv3_grec) == 8);

struct igmpv3_report {
	u8 type;
	u8 resv1;
	u16 csum;
	u16 resv2;
	u16 ngrec;
	igmpv3_grec grec[];
};
static_assert(sizeof(igmpv3_report) == 8);

struct igmpv3_query {
	u8 type;
	u8 code;
	u16 csum;
	u32 group;
	u8 qrv_s; // low 3 bits: robustness, bit 3: suppress
	u8 qqic;
	u16 nsrcs;
	u32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12);

// Maximum response code to tenths of a second; 128 and up are a small
// floating-point form.
static inline unsigned igmpv3_mrc(u8 code)
{
	if (code < 128)
		return code;
	return ((code & 0x0fu) | 0x10u) << (((code >> 4) & 7u) + 3);
}

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

struct ip_sf_list {
	ip_sf_list *sf_next;
	u32 sf_inaddr;
	unsigned long sf_count[2]; // exclude, include
	unsigned char sf_gsresp;
	unsigned char sf_oldin;
	unsigned char sf_crcount;
};

// A group joined on an interface, or one left and still to be reported (a
// tomb record on the interface's mc_tomb). lock covers the source lists,
// their counters and the report state; interface and multiaddr are fixed.
struct ip_mc_list {
	in_device *interface;
	u32 multiaddr; // network order
	int sfmode __guarded_by(lock);
	ip_sf_list *sources __guarded_by(lock);
	ip_sf_list *tomb __guarded_by(lock);
	unsigned long sfcount[2] __guarded_by(lock);
	ip_mc_list *next; // the interface's mc_list_lock, or mc_tomb_lock for a tomb record
	timer_list timer;
	int users; // under RTNL
	atomic_t refcnt;
	spinlock_t lock;
	char tm_running __guarded_by(lock);
	char reporter __guarded_by(lock);
	char unsolicit_count __guarded_by(lock);
	char loaded; // under RTNL
	unsigned char gsquery __guarded_by(lock);
	unsigned char crcount __guarded_by(lock);
};

struct ip_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	u32 sl_addr[];
};
#define IP_SFLSIZE(count) (sizeof(ip_sf_socklist) + (count) * sizeof(u32))
#define IP_SFBLOCK 10 // the socket's source list grows by this many

struct ip_mc_socklist {
	ip_mc_socklist *next;
	ip_mreqn multi;
	unsigned int sfmode;
	ip_sf_socklist *sflist;
};

__BEGIN_C
extern const net_protocol igmp_protocol;
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;

int ip_check_mc(in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto);
int ip_mc_sf_allow(struct sock *sk, u32 local, u32 rmt, int dif);
int igmp_rcv(sk_buff *skb);

[[nodiscard]] int ip_mc_join_group(struct sock *sk, ip_mreqn *imr);
[[nodiscard]] int ip_mc_leave_group(struct sock *sk, ip_mreqn *imr);
[[nodiscard]] int ip_mc_source(int add, int omode, struct sock *sk, ip_mreq_source *mreqs, int ifindex);
[[nodiscard]] int ip_mc_msfilter(struct sock *sk, ip_msfilter *msf, int ifindex);
[[nodiscard]] int ip_mc_msfget(struct sock *sk, ip_msfilter *msf, ip_msfilter *optval, int *optlen);
[[nodiscard]] int ip_mc_gsfget(struct sock *sk, group_filter *gsf, group_filter *optval, int *optlen);
void ip_mc_drop_socket(struct sock *sk);

void ip_mc_inc_group(in_device *in_dev, u32 addr);
void ip_mc_dec_group(in_device *in_dev, u32 addr);
void ip_mc_init_dev(in_device *in_dev);
void ip_mc_up(in_device *in_dev);
void ip_mc_down(in_device *in_dev);
void ip_mc_destroy_dev(in_device *in_dev);
void ip_mc_unmap(in_device *in_dev);
void ip_mc_remap(in_device *in_dev);
void ip_mc_rejoin_group(ip_mc_list *im);
int igmp_mc_proc_init(void);
__END_C
