// The wireless-extensions core over a test driver's handler table: the
// permission rule, the size and token checks of pointer requests (as a
// table), old-style name lengths, commit handling, private commands, the
// core's own statistics and private-description answers, the spy
// handlers with their threshold events, and the event messages in both
// layouts.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "net/iw_handler.h"
#include "net/net_namespace.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/workqueue.h"
#include "net/netlink.h"

namespace {

// User memory: any pointer below 0x1000 faults.
bool bad_user(const void *p) { return (unsigned long)p < 0x1000; }
int copies_out;
bool is_admin = true;
std::vector<sk_buff *> sent;
int work_scheduled;
int pernet_id_counter;
net_device *devs[4];
}

extern "C" {
struct net init_net;
list_head net_namespace_list = LIST_HEAD_INIT(net_namespace_list);
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	copies_out++;
	if (bad_user(to))
		return n;
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (bad_user(from))
		return n;
	memcpy(to, from, n);
	return 0;
}
int capable(int cap) { return cap == CAP_NET_ADMIN && is_admin; }
void dev_load(struct net *, const char *) {}
void rtnl_lock(void) {}
void rtnl_unlock(void) {}
net_device *__dev_get_by_name(struct net *, const char *name)
{
	for (net_device *d : devs)
		if (d && !strcmp(d->name, name))
			return d;
	return nullptr;
}
unsigned int dev_get_flags(const net_device *dev) { return dev->flags; }
sk_buff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb((unsigned)nlmsg_total_size((int)payload), flags); }
void rtnl_notify(sk_buff *skb, struct net *, u32, u32 group, nlmsghdr *, gfp_t)
{
	EXPECT_EQ(group, (u32)RTNLGRP_LINK);
	sent.push_back(skb);
}
int schedule_work(work_item *w)
{
	work_scheduled++;
	w->func(w);
	return 1;
}
int register_pernet_subsys(pernet_operations *ops)
{
	if (ops->id) {
		*ops->id = ++pernet_id_counter;
		EXPECT_EQ(net_assign_generic(&init_net, *ops->id, calloc(1, ops->size)), 0);
	}
	return ops->init ? ops->init(&init_net) : 0;
}
void unregister_pernet_subsys(pernet_operations *) {}
int net_assign_generic(struct net *net, int id, void *data)
{
	if (!net->gen) {
		net->gen = (net_generic *)calloc(1, sizeof(net_generic) + 8 * sizeof(void *));
		net->gen->len = 8;
	}
	net->gen->ptr[id - 1] = data;
	return 0;
}
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
int wext_proc_init(struct net *) { return 0; }
void wext_proc_exit(struct net *) {}
}

namespace {

// ---- The test driver ----

struct tdrv {
	char essid[33];
	int essid_len;
	int answer_len = -1; // a get answers this many bytes when set
	int commits;
	int last_len;
	u32 last_flags;
	int result;
	u8 key[64];
	iw_statistics stats;
	iw_spy_data spy;
	iw_public_data pub;
} drv;

int h_commit(net_device *, iw_request_info *, iwreq_data *, char *) { return ++drv.commits, 0; }
int h_name(net_device *, iw_request_info *, iwreq_data *w, char *) { return strcpy(w->name, "IEEE 802.11b"), 0; }
int h_set_freq(net_device *, iw_request_info *, iwreq_data *w, char *) { return drv.last_len = w->freq.m, drv.result; }
int h_set_essid(net_device *, iw_request_info *info, iwreq_data *w, char *extra)
{
	drv.last_len = w->essid.length;
	drv.last_flags = info->flags;
	memcpy(drv.essid, extra, w->essid.length);
	drv.essid_len = w->essid.length;
	return drv.result;
}
int h_get_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	drv.last_len = w->essid.length;
	int n = drv.answer_len >= 0 ? drv.answer_len : drv.essid_len;
	memcpy(extra, drv.essid, n > 32 ? 32 : n);
	w->essid.length = (u16)n;
	return 0;
}
int h_set_key(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	memcpy(drv.key, extra, w->encoding.length);
	return -EINPROGRESS;
}
int h_get_scan(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	drv.last_len = w->data.length;
	memset(extra, 'S', 100);
	w->data.length = 100;
	return 0;
}
int h_get_range(net_device *, iw_request_info *, iwreq_data *w, char *)
{
	// A faulty driver claiming more than the request's buffer.
	w->data.length = (u16)drv.answer_len;
	return 0;
}
int h_set_encodeext(net_device *, iw_request_info *, iwreq_data *, char *) { return 0; }

// Private commands: 0x8BE0 set 2 ints fixed (in the request), 0x8BE1 get
// 64 bytes (outside), 0x8BE2 set up to 32 chars (outside).
int priv_seen[3];
int p_set_ints(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	EXPECT_EQ((void *)w, (void *)extra);
	memcpy(priv_seen, extra, 8);
	return 0;
}
int priv_answer = 10;
int p_get_bytes(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	memset(extra, 'P', 64);
	w->data.length = (u16)priv_answer;
	return 0;
}
int p_set_chars(net_device *, iw_request_info *, iwreq_data *w, char *extra)
{
	priv_seen[2] = w->data.length;
	memcpy(drv.essid, extra, 32);
	return 0;
}

iw_handler std_handlers[0x40];
constexpr iw_handler priv_handlers[] = {p_set_ints, p_get_bytes, p_set_chars};
constexpr iw_priv_args priv_args[] = {
	{0x8BE0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 2, 0, "setints"},
	{0x8BE1, 0, IW_PRIV_TYPE_BYTE | 64, "getbytes"},
	{0x8BE2, IW_PRIV_TYPE_CHAR | 32, 0, "setchars"},
};
iw_statistics *h_stats(net_device *) { return &drv.stats; }
iw_handler_def handlers;

net_device wdev, plain;

void setup_handlers()
{
	memset(std_handlers, 0, sizeof(std_handlers));
	std_handlers[0] = h_commit;
	std_handlers[SIOCGIWNAME - SIOCIWFIRST] = h_name;
	std_handlers[SIOCSIWFREQ - SIOCIWFIRST] = h_set_freq;
	std_handlers[SIOCGIWRANGE - SIOCIWFIRST] = h_get_range;
	std_handlers[SIOCSIWSPY - SIOCIWFIRST] = iw_handler_set_spy;
	std_handlers[SIOCGIWSPY - SIOCIWFIRST] = iw_handler_get_spy;
	std_handlers[SIOCSIWTHRSPY - SIOCIWFIRST] = iw_handler_set_thrspy;
	std_handlers[SIOCGIWTHRSPY - SIOCIWFIRST] = iw_handler_get_thrspy;
	std_handlers[SIOCGIWSCAN - SIOCIWFIRST] = h_get_scan;
	std_handlers[SIOCSIWESSID - SIOCIWFIRST] = h_set_essid;
	std_handlers[SIOCGIWESSID - SIOCIWFIRST] = h_get_essid;
	std_handlers[SIOCSIWENCODE - SIOCIWFIRST] = h_set_key;
	std_handlers[SIOCSIWENCODEEXT - SIOCIWFIRST] = h_set_encodeext;
	std_handlers[SIOCSIWGENIE - SIOCIWFIRST] = h_set_encodeext;
	handlers = {};
	// Beyond the commands the core knows, to reach its own range check.
	std_handlers[0x37] = h_name;
	handlers.num_standard = 0x40;
	handlers.num_private = 3;
	handlers.num_private_args = 3;
	handlers.standard = std_handlers;
	handlers.private_ = priv_handlers;
	handlers.private_args = priv_args;
	handlers.get_wireless_stats = h_stats;
}

void setup_dev(net_device *d, const char *name, bool wireless)
{
	memset(d, 0, sizeof(*d));
	strcpy(d->name, name);
	d->nd_net = &init_net;
	d->type = 1;
	d->ifindex = wireless ? 7 : 8;
	set_bit(__LINK_STATE_PRESENT, &d->state);
	set_bit(__LINK_STATE_START, &d->state);
	static const net_device_ops no_ops = {};
	d->netdev_ops = &no_ops;
	if (wireless) {
		d->wireless_handlers = &handlers;
		drv.pub.spy_data = &drv.spy;
		d->wireless_data = &drv.pub;
	}
}

extern "C" int wireless_nlevent_init(void);

class Wext : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		INIT_LIST_HEAD(&init_net.dev_base_head);
		list_add(&init_net.list, &net_namespace_list);
		ASSERT_EQ(wireless_nlevent_init(), 0);
	}
	void SetUp() override
	{
		drv = tdrv{};
		setup_handlers();
		setup_dev(&wdev, "wlt0", true);
		setup_dev(&plain, "lo", false);
		devs[0] = &wdev;
		devs[1] = &plain;
		copies_out = 0;
		work_scheduled = 0;
		is_admin = true;
		drop_sent();
		host_log_take();
	}
	// The last test's events too, or the leak check counts them.
	void TearDown() override { drop_sent(); }
	static void drop_sent()
	{
		for (sk_buff *s : sent)
			kfree_skb(s);
		sent.clear();
	}
};

iwreq req(const char *name)
{
	iwreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, name);
	return r;
}

int ioctl(unsigned cmd, iwreq *r)
{
	iwreq copy = *r;
	int ret = wext_handle_ioctl(&init_net, &copy, cmd, r);
	return ret;
}

TEST_F(Wext, DispatchPermissionAndNonWirelessDevices)
{
	iwreq r = req("wlt0");
	ASSERT_EQ(ioctl(SIOCGIWNAME, &r), 0);
	EXPECT_STREQ(r.u.name, "IEEE 802.11b");
	r = req("lo");
	EXPECT_EQ(ioctl(SIOCGIWNAME, &r), -EOPNOTSUPP);
	EXPECT_EQ(ioctl(SIOCGIWSTATS, &r), -EFAULT); // no pointer: refused first
	char buf[32];
	r.u.data.pointer = buf;
	r.u.data.length = 32;
	EXPECT_EQ(ioctl(SIOCGIWSTATS, &r), -EOPNOTSUPP);
	r = req("nosuch");
	EXPECT_EQ(ioctl(SIOCGIWNAME, &r), -ENODEV);

	// Sets and the two key reads need the capability; other gets do not.
	is_admin = false;
	struct {
		unsigned cmd;
		int want;
	} rows[] = {
		{SIOCSIWFREQ, -EPERM}, {SIOCSIWESSID, -EPERM},          {SIOCSIWCOMMIT, -EPERM},
		{SIOCGIWENCODE, -EPERM}, {SIOCGIWENCODEEXT, -EPERM}, {SIOCGIWNAME, 0},
	};
	for (const auto &row : rows) {
		r = req("wlt0");
		EXPECT_EQ(ioctl(row.cmd, &r), row.want) << std::hex << row.cmd;
	}
	// Beyond the standard table, or no handler at all.
	is_admin = true;
	r = req("wlt0");
	EXPECT_EQ(ioctl(0x8B37, &r), -EOPNOTSUPP);
	EXPECT_EQ(ioctl(SIOCGIWMODE, &r), -EOPNOTSUPP);
	clear_bit(__LINK_STATE_PRESENT, &wdev.state);
	EXPECT_EQ(ioctl(SIOCGIWNAME, &r), -ENODEV);
}

struct iwp_row {
	const char *what;
	unsigned cmd;
	int len;
	bool null_ptr;
	int want;
};

TEST_F(Wext, PointerRequestSizeAndTokenChecks)
{
	char buf[8192];
	memset(buf, 'e', sizeof(buf));
	const iwp_row rows[] = {
		{"essid of 32", SIOCSIWESSID, 32, false, 0},
		{"essid of 34", SIOCSIWESSID, 34, false, -EFAULT},
		{"generic element of 1025", SIOCSIWGENIE, 1025, false, -E2BIG},
		{"essid of 200", SIOCSIWESSID, 200, false, -EFAULT},
		{"essid set, null pointer", SIOCSIWESSID, 5, true, -EFAULT},
		{"essid set, empty", SIOCSIWESSID, 0, true, 0},
		{"spy of 9 addresses", SIOCSIWSPY, 9, false, -E2BIG},
		{"thresholds without a record", SIOCSIWTHRSPY, 0, false, -EINVAL},
		{"thresholds, two records", SIOCSIWTHRSPY, 2, false, -E2BIG},
		{"extended key of 39", SIOCSIWENCODEEXT, 39, false, -EINVAL},
		{"extended key of 105", SIOCSIWENCODEEXT, 105, false, -E2BIG},
		{"extended key of 40, key 0", SIOCSIWENCODEEXT, 40, false, 0},
		{"get, null pointer", SIOCGIWESSID, 32, true, -EFAULT},
		{"scan get into 99", SIOCGIWSCAN, 99, false, -E2BIG},
		{"scan get into 100", SIOCGIWSCAN, 100, false, 0},
		{"scan get into 5000 (no maximum)", SIOCGIWSCAN, 5000, false, 0},
	};
	for (const auto &row : rows) {
		iwreq r = req("wlt0");
		memset(buf, row.cmd == SIOCSIWENCODEEXT ? 0 : 'e', sizeof(buf));
		r.u.data.pointer = row.null_ptr ? nullptr : buf;
		r.u.data.length = (u16)row.len;
		copies_out = 0;
		EXPECT_EQ(ioctl(row.cmd, &r), row.want) << row.what;
		if (row.want < 0 && IW_IS_GET(row.cmd)) {
			EXPECT_EQ(copies_out, 0) << row.what; // nothing copied out
		}
	}
	// The extended key record's own key length must fit in what was sent.
	iwreq r = req("wlt0");
	memset(buf, 0, 104);
	u16 key_len = 20;
	memcpy(buf + 38, &key_len, 2);
	r.u.data.pointer = buf;
	r.u.data.length = 59;
	EXPECT_EQ(ioctl(SIOCSIWENCODEEXT, &r), -EFAULT);
	r.u.data.length = 60;
	EXPECT_EQ(ioctl(SIOCSIWENCODEEXT, &r), 0);
	// A fault while copying in.
	r.u.data.pointer = (void *)0x10;
	r.u.data.length = 5;
	EXPECT_EQ(ioctl(SIOCSIWESSID, &r), -EFAULT);
	EXPECT_EQ(ioctl(SIOCSIWSPY, &r), -EFAULT);
	// Scan with no maximum sees the caller's length, the result copied.
	memset(buf, 0, sizeof(buf));
	r.u.data.pointer = buf;
	r.u.data.length = 5000;
	ASSERT_EQ(ioctl(SIOCGIWSCAN, &r), 0);
	EXPECT_EQ(drv.last_len, 5000);
	EXPECT_EQ(r.u.data.length, 100);
	EXPECT_EQ(std::string(buf, 101), std::string(100, 'S') + '\0');
}

TEST_F(Wext, OverlongDriverAnswerIsRefusedNotCopied)
{
	char buf[2048];
	iwreq r = req("wlt0");
	r.u.data.pointer = buf;
	r.u.data.length = 2000;
	drv.answer_len = 1000; // beyond the 568 bytes of the request's buffer
	copies_out = 0;
	EXPECT_EQ(ioctl(SIOCGIWRANGE, &r), -E2BIG);
	EXPECT_EQ(copies_out, 0);
	drv.answer_len = 568;
	EXPECT_EQ(ioctl(SIOCGIWRANGE, &r), 0);
}

TEST_F(Wext, OldStyleNameLengths)
{
	char name[40] = {};
	memcpy(name, "abcdefghijklmnopqrstuvwxyz01234", 31); // 31 and a zero
	iwreq r = req("wlt0");
	r.u.essid.pointer = name;
	r.u.essid.length = 32;
	ASSERT_EQ(ioctl(SIOCSIWESSID, &r), 0);
	EXPECT_EQ(drv.last_len, 31);
	// Length 33 (maximum + 1) is old style too.
	r.u.essid.length = 33;
	EXPECT_EQ(ioctl(SIOCSIWESSID, &r), 0);
	EXPECT_EQ(drv.last_len, 32);
	// A get that says 33 receives the driver's length plus one, the zero included.
	drv.essid_len = 32;
	memset(drv.essid, 'n', 32);
	char out[40];
	memset(out, 'x', sizeof(out));
	r.u.essid.pointer = out;
	r.u.essid.length = 33;
	ASSERT_EQ(ioctl(SIOCGIWESSID, &r), 0);
	EXPECT_EQ(r.u.essid.length, 33);
	EXPECT_EQ(std::string(out, 34), std::string(32, 'n') + '\0' + 'x');
	drv.essid_len = 5;
	r.u.essid.length = 32;
	ASSERT_EQ(ioctl(SIOCGIWESSID, &r), 0);
	EXPECT_EQ(drv.last_len, 32); // the driver is told the maximum
	EXPECT_EQ(r.u.essid.length, 5);
	r.u.essid.length = 4;
	EXPECT_EQ(ioctl(SIOCGIWESSID, &r), -E2BIG);
}

TEST_F(Wext, CommitEventsAndRestrictedPayload)
{
	iwreq r = req("wlt0");
	r.u.freq.m = 2412;
	drv.result = -EINPROGRESS;
	ASSERT_EQ(ioctl(SIOCSIWFREQ, &r), 0);
	EXPECT_EQ(drv.commits, 1);
	ASSERT_EQ(sent.size(), 1u); // the freq set is an event command
	EXPECT_EQ(work_scheduled, 1);
	// Not running: no commit, the result becomes 0.
	clear_bit(__LINK_STATE_START, &wdev.state);
	ASSERT_EQ(ioctl(SIOCSIWFREQ, &r), 0);
	EXPECT_EQ(drv.commits, 1);
	set_bit(__LINK_STATE_START, &wdev.state);
	drv.result = -EIO;
	EXPECT_EQ(ioctl(SIOCSIWFREQ, &r), -EIO);
	EXPECT_EQ(sent.size(), 2u);

	// A key set sends its event without the key.
	char key[16] = "secretkey";
	r = req("wlt0");
	r.u.encoding.pointer = key;
	r.u.encoding.length = 9;
	ASSERT_EQ(ioctl(SIOCSIWENCODE, &r), 0);
	EXPECT_EQ(drv.commits, 2);
	ASSERT_EQ(sent.size(), 3u);
	std::string msg((char *)sent.back()->data, sent.back()->len);
	EXPECT_EQ(msg.find("secretkey"), std::string::npos);
	// The essid set event carries the name when the driver asks for a commit.
	drv.result = -EINPROGRESS;
	char name[8] = "mynet";
	r = req("wlt0");
	r.u.essid.pointer = name;
	r.u.essid.length = 5;
	ASSERT_EQ(ioctl(SIOCSIWESSID, &r), 0);
	ASSERT_EQ(sent.size(), 4u);
	msg.assign((char *)sent.back()->data, sent.back()->len);
	EXPECT_NE(msg.find("mynet"), std::string::npos);
}

TEST_F(Wext, PrivateCommands)
{
	iwreq r = req("wlt0");
	int v[2] = {11, -3};
	memcpy(&r.u, v, 8);
	ASSERT_EQ(ioctl(0x8BE0, &r), 0);
	EXPECT_EQ(priv_seen[0], 11);
	EXPECT_EQ(priv_seen[1], -3);
	// A variable-size get copies min(returned length, count) units.
	char out[80];
	memset(out, 'x', sizeof(out));
	r = req("wlt0");
	r.u.data.pointer = out;
	r.u.data.length = 64;
	ASSERT_EQ(ioctl(0x8BE1, &r), 0);
	EXPECT_EQ(std::string(out, 11), std::string(10, 'P') + 'x');
	// A driver answering more than the description's count: only the count.
	char wide[200];
	memset(wide, 'x', sizeof(wide));
	priv_answer = 100;
	r.u.data.pointer = wide;
	ASSERT_EQ(ioctl(0x8BE1, &r), 0);
	EXPECT_EQ(std::string(wide, 65), std::string(64, 'P') + 'x');
	priv_answer = 10;
	r.u.data.pointer = nullptr;
	EXPECT_EQ(ioctl(0x8BE1, &r), -EFAULT);
	// A set beyond its count, with a null pointer, and within.
	char in[40] = "0123456789";
	r = req("wlt0");
	r.u.data.pointer = in;
	r.u.data.length = 33;
	EXPECT_EQ(ioctl(0x8BE2, &r), -E2BIG);
	r.u.data.pointer = nullptr;
	r.u.data.length = 3;
	EXPECT_EQ(ioctl(0x8BE2, &r), -EFAULT);
	r.u.data.pointer = in;
	r.u.data.length = 10;
	ASSERT_EQ(ioctl(0x8BE2, &r), 0);
	EXPECT_EQ(priv_seen[2], 10);
	// No handler for this private number.
	EXPECT_EQ(ioctl(0x8BE4, &r), -EOPNOTSUPP);

	// The descriptions: too short a buffer says how many there are.
	iw_priv_args got[16];
	r = req("wlt0");
	r.u.data.pointer = got;
	r.u.data.length = 2;
	EXPECT_EQ(ioctl(SIOCGIWPRIV, &r), -E2BIG);
	r.u.data.length = 16;
	ASSERT_EQ(ioctl(SIOCGIWPRIV, &r), 0);
	EXPECT_EQ(r.u.data.length, 3);
	EXPECT_STREQ(got[2].name, "setchars");
	handlers.num_private_args = 0;
	EXPECT_EQ(ioctl(SIOCGIWPRIV, &r), -EOPNOTSUPP);
}

TEST_F(Wext, StatisticsRecord)
{
	drv.stats.status = 0x12;
	drv.stats.qual = {70, 0xc8, 0xa1, IW_QUAL_ALL_UPDATED};
	drv.stats.miss.beacon = 6;
	iw_statistics out;
	iwreq r = req("wlt0");
	r.u.data.pointer = &out;
	r.u.data.length = 31;
	EXPECT_EQ(ioctl(SIOCGIWSTATS, &r), -E2BIG);
	r.u.data.length = 32;
	ASSERT_EQ(ioctl(SIOCGIWSTATS, &r), 0);
	EXPECT_EQ(r.u.data.length, 32);
	EXPECT_EQ(out.status, 0x12);
	EXPECT_EQ(out.miss.beacon, 6u);
	EXPECT_EQ(drv.stats.qual.updated, IW_QUAL_ALL_UPDATED);
	r.u.data.flags = 1; // and clear the updated bits
	ASSERT_EQ(ioctl(SIOCGIWSTATS, &r), 0);
	EXPECT_EQ(out.qual.updated, IW_QUAL_ALL_UPDATED);
	EXPECT_EQ(drv.stats.qual.updated, 0);
}

// The wireless attribute of a sent link message.
std::string wireless_attr(sk_buff *skb, bool compat)
{
	sk_buff *m = compat ? skb_shinfo(skb)->frag_list : skb;
	auto *nlh = (nlmsghdr *)m->data;
	EXPECT_EQ(nlh->nlmsg_type, RTM_NEWLINK);
	auto *ifi = (ifinfomsg *)nlmsg_data(nlh);
	EXPECT_EQ(ifi->ifi_index, 7);
	char *p = (char *)ifi + NLMSG_ALIGN(sizeof(ifinfomsg));
	char *end = (char *)nlh + nlh->nlmsg_len;
	while (p < end) {
		auto *a = (nla_header *)p;
		if (a->type == IFLA_WIRELESS)
			return std::string((char *)nla_data(a), a->len - NLA_HDRLEN);
		p += NLA_ALIGN(a->len);
	}
	return "<none>";
}

TEST_F(Wext, SpyAndThresholdEvents)
{
	u8 a1[6] = {2, 0, 0, 0, 0, 1}, a2[6] = {2, 0, 0, 0, 0, 2}, other[6] = {9, 9, 9, 9, 9, 9};
	iw_sockaddr addrs[2] = {};
	memcpy(addrs[0].sa_data, a1, 6);
	memcpy(addrs[1].sa_data, a2, 6);
	iwreq r = req("wlt0");
	r.u.data.pointer = addrs;
	r.u.data.length = 2;
	ASSERT_EQ(ioctl(SIOCSIWSPY, &r), 0);
	EXPECT_EQ(drv.spy.spy_number, 2);
	iw_thrspy thr = {};
	thr.low.level = 50;
	thr.high.level = 80;
	r.u.data.pointer = &thr;
	r.u.data.length = 1;
	ASSERT_EQ(ioctl(SIOCSIWTHRSPY, &r), 0);
	iw_thrspy thr_out = {};
	r.u.data.pointer = &thr_out;
	ASSERT_EQ(ioctl(SIOCGIWTHRSPY, &r), 0);
	EXPECT_EQ(thr_out.low.level, 50);
	EXPECT_EQ(thr_out.high.level, 80);
	sent.clear();

	// Levels: 60 (between), 40 (under: event), 45, 60 (between again: no
	// event until past high), 90 (over: event), 95, 200.
	const u8 levels[] = {60, 40, 45, 60, 90, 95, 200};
	const size_t events_after[] = {0, 1, 1, 1, 2, 2, 2};
	for (size_t i = 0; i < sizeof(levels); i++) {
		iw_quality q = {1, levels[i], 0, IW_QUAL_LEVEL_UPDATED};
		wireless_spy_update(&wdev, a2, &q);
		wireless_spy_update(&wdev, other, &q);
		EXPECT_EQ(sent.size(), events_after[i]) << (int)levels[i];
	}
	// The threshold event: command 0x8B13, length 1, the 28-byte record.
	std::string ev = wireless_attr(sent[1], false);
	ASSERT_EQ(ev.size(), 16u + 28u);
	u16 len, cmd;
	memcpy(&len, ev.data(), 2);
	memcpy(&cmd, ev.data() + 2, 2);
	EXPECT_EQ(len, 44);
	EXPECT_EQ(cmd, SIOCGIWTHRSPY);
	u16 tokens;
	memcpy(&tokens, ev.data() + 8, 2);
	EXPECT_EQ(tokens, 1);
	iw_thrspy got;
	memcpy(&got, ev.data() + 16, 28);
	EXPECT_EQ(got.addr.sa_family, 1);
	EXPECT_EQ(memcmp(got.addr.sa_data, a2, 6), 0);
	EXPECT_EQ(got.qual.level, 90);
	EXPECT_EQ(got.high.level, 80);
	// The 32-bit companion: 4-byte head, length and flags, the record.
	std::string cev = wireless_attr(sent[1], true);
	ASSERT_EQ(cev.size(), 8u + 28u);
	memcpy(&len, cev.data(), 2);
	memcpy(&tokens, cev.data() + 4, 2);
	EXPECT_EQ(len, 36);
	EXPECT_EQ(tokens, 1);
	EXPECT_EQ(cev.substr(8), ev.substr(16));

	// Get spy: addresses, then their qualities; updated bits cleared after.
	struct {
		iw_sockaddr a[2];
		iw_quality q[2];
	} spy_out;
	r = req("wlt0");
	r.u.data.pointer = &spy_out;
	r.u.data.length = 8;
	ASSERT_EQ(ioctl(SIOCGIWSPY, &r), 0);
	EXPECT_EQ(r.u.data.length, 2);
	EXPECT_EQ(memcmp(spy_out.a[1].sa_data, a2, 6), 0);
	EXPECT_EQ(spy_out.a[1].sa_family, 1);
	EXPECT_EQ(spy_out.q[1].level, 200);
	EXPECT_EQ(spy_out.q[1].updated, IW_QUAL_LEVEL_UPDATED);
	EXPECT_EQ(drv.spy.spy_stat[1].updated, 0);
	// Without spy data the handlers refuse.
	wdev.wireless_data = nullptr;
	EXPECT_EQ(ioctl(SIOCGIWSPY, &r), -EOPNOTSUPP);
}

TEST_F(Wext, EventLayoutsAndRefusals)
{
	iwreq_data w;
	memset(&w, 0xAB, sizeof(w)); // padding a driver left uninitialised
	w.data.pointer = nullptr;
	w.data.length = 5;
	w.data.flags = 0x0102;
	wireless_send_event(&wdev, IWEVCUSTOM, &w, "hello");
	ASSERT_EQ(sent.size(), 1u);
	std::string ev = wireless_attr(sent[0], false);
	ASSERT_EQ(ev.size(), 21u);
	u16 head[4];
	memcpy(head, ev.data(), 8);
	EXPECT_EQ(head[0], 21);
	EXPECT_EQ(head[1], IWEVCUSTOM);
	u16 lf[2];
	memcpy(lf, ev.data() + 8, 4);
	EXPECT_EQ(lf[0], 5);
	EXPECT_EQ(lf[1], 0x0102);
	EXPECT_EQ(ev.substr(12, 4), std::string(4, '\0')); // no stale bytes
	EXPECT_EQ(ev.substr(16), "hello");
	std::string cev = wireless_attr(sent[0], true);
	ASSERT_EQ(cev.size(), 13u);
	EXPECT_EQ(cev.substr(8), "hello");

	// A non-pointer event copies its argument after the head.
	memset(&w, 0, sizeof(w));
	w.ap_addr.sa_family = 1;
	memcpy(w.ap_addr.sa_data, "\x00\x11\x22\x33\x44\x55", 6);
	wireless_send_event(&wdev, SIOCGIWAP, &w, nullptr);
	ASSERT_EQ(sent.size(), 2u);
	ev = wireless_attr(sent[1], false);
	ASSERT_EQ(ev.size(), 24u);
	EXPECT_EQ(ev.substr(8), std::string((char *)&w, 16));
	cev = wireless_attr(sent[1], true);
	ASSERT_EQ(cev.size(), 20u);
	EXPECT_EQ(cev.substr(4), std::string((char *)&w, 16));

	struct {
		unsigned cmd;
		int len;
		const char *log;
	} refused[] = {
		{0x8C0A, 0, "wlt0 (WE) : Invalid/Unknown Wireless Event (0x8C0A)"},
		{0x8B37, 0, "wlt0 (WE) : Invalid/Unknown Wireless Event (0x8B37)"},
		{IWEVCUSTOM, 257, "wlt0 (WE) : Wireless Event too big (257)"},
		{SIOCSIWPMKSA, 35, "wlt0 (WE) : Wireless Event too small (35)"},
	};
	static char big[2048];
	for (const auto &row : refused) {
		memset(&w, 0, sizeof(w));
		w.data.length = (u16)row.len;
		wireless_send_event(&wdev, row.cmd, &w, big);
		EXPECT_NE(host_log_take().find(row.log), std::string::npos) << row.log;
	}
	EXPECT_EQ(sent.size(), 2u);
	// Scan results never travel as event data.
	memset(&w, 0, sizeof(w));
	w.data.length = 100;
	wireless_send_event(&wdev, SIOCGIWSCAN, &w, big);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(wireless_attr(sent[2], false).size(), 16u);
}

TEST_F(Wext, CompatEntryConvertsThePointer)
{
	// The 32-bit request: the name cut at ':' and the pointer widened;
	// both live below 4 GiB as a 32-bit program's memory does.
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	ASSERT_NE(page, MAP_FAILED);
	ASSERT_EQ((unsigned long)page >> 32, 0u);
	char *name_buf = (char *)page + 512;
	memcpy(name_buf, "short", 5);
	struct creq_t {
		char name[16];
		compat_iw_point p;
		char pad[8];
	};
	auto *creq = (creq_t *)page;
	strcpy(creq->name, "wlt0:1");
	creq->p.pointer = (u32)(unsigned long)name_buf;
	creq->p.length = 5;
	ASSERT_EQ(compat_wext_handle_ioctl(&init_net, SIOCSIWESSID, (unsigned long)creq), 0);
	EXPECT_EQ(drv.last_flags, (u32)IW_REQUEST_FLAG_COMPAT);
	EXPECT_EQ(std::string(drv.essid, 5), "short");
	// A get converts the pointer back and answers in the 32-bit record.
	memset(name_buf, 0, 40);
	creq->p.length = 32;
	ASSERT_EQ(compat_wext_handle_ioctl(&init_net, SIOCGIWESSID, (unsigned long)creq), 0);
	EXPECT_EQ(creq->p.length, 5);
	EXPECT_EQ(creq->p.pointer, (u32)(unsigned long)name_buf);
	EXPECT_STREQ(name_buf, "short");

	// A driver asking for a commit: the 32-bit set is committed and
	// succeeds exactly as the native one does.
	drv.result = -EINPROGRESS;
	creq->p.length = 5;
	EXPECT_EQ(compat_wext_handle_ioctl(&init_net, SIOCSIWESSID, (unsigned long)creq), 0);
	EXPECT_EQ(drv.commits, 1);
	drv.result = 0;

	// A private get with its data outside the request: the 32-bit buffer
	// reference is widened for the copy out and its length answered.
	char *priv_buf = (char *)page + 1024;
	memset(priv_buf, 'x', 80);
	creq->p.pointer = (u32)(unsigned long)priv_buf;
	creq->p.length = 64;
	ASSERT_EQ(compat_wext_handle_ioctl(&init_net, 0x8BE1, (unsigned long)creq), 0);
	EXPECT_EQ(creq->p.length, 10);
	EXPECT_EQ(creq->p.pointer, (u32)(unsigned long)priv_buf);
	EXPECT_EQ(std::string(priv_buf, 11), std::string(10, 'P') + 'x');
	munmap(page, 4096);
}

} // namespace
