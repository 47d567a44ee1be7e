// Boot-time IP configuration on the host: the "ip=" and "dhcpclass="
// options as tables, the BOOTP/DHCP request as a server would read it,
// and answers of every kind a server or a stranger might send.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "net/ipconfig.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "vorix/netdevice.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/utsname.h"

namespace {
// Everything printk formats since the last reset, run together. Tests search it for messages, so a
// search may also hit text from an earlier step of the same case.
std::string logged;
new_utsname names;
} // namespace

extern "C" {
// Formats into a fixed buffer and appends to logged. The level prefix is ordinary text here, which
// is why expected messages begin with "<3>" or "<5>". A message of 512 bytes or more is cut,
// though the return value still counts its full length.
int printk(const char *fmt, ...)
{
	char b[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(b, sizeof(b), fmt, ap);
	va_end(ap);
	logged += b;
	return n;
}
new_utsname *init_utsname(void) { return &names; }
u32 in_aton(const char *s)
{
	unsigned q[4] = {0, 0, 0, 0};
	sscanf(s, "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]);
	return q[0] | q[1] << 8 | q[2] << 16 | q[3] << 24;
}
struct net init_net;
void rtnl_lock(void) {}
void rtnl_unlock(void) {}
proc_dir_entry *proc_net_fops_create(struct net *, const char *, unsigned short, const struct file_operations *)
{
	return nullptr;
}
int single_open_net(struct inode *, struct file *, int (*)(struct seq_file *, void *)) { return -1; }
int single_release_net(struct inode *, struct file *) { return 0; }
loff_t seq_lseek(struct file *, loff_t, int) { return 0; }
ssize_t seq_read(struct file *, char *, size_t, loff_t *) { return 0; }
int seq_puts(seq_file *, const char *) { return 0; }
int seq_printf(seq_file *, const char *, ...) { return 0; }
// One thread here: the receive lock has nothing to do.
void _raw_spin_lock(raw_spinlock_t *) {}
void _raw_spin_unlock(raw_spinlock_t *) {}
// Plain malloc, so that World's destructor can release what is left of the device list with free.
void *__kmalloc(size_t size, gfp_t) { return malloc(size); }
void kfree(const void *p) { free(const_cast<void *>(p)); }
// The receive handlers' buffer calls: not reached by these tests.
void kfree_skb(sk_buff *) {}
int skb_linearize(sk_buff *) { return 0; }
int net_ratelimit(void) { return 1; }
sk_buff *skb_clone(sk_buff *skb, gfp_t) { return skb; }
}

namespace {

// All ones marks an address that is not set. The tests compare against it to show that a refused
// answer or a skipped field left the address alone.
constexpr u32 NONE = 0xffffffffu;
u32 ip(const char *s) { return in_aton(s); }

// Puts the configuration globals back to their unset state with all methods allowed. The code
// under test keeps its results in globals, so each table case calls this first, either directly or
// through World. It does not touch ic_dev_xid, ic_io or the device list, which the tests or World
// set themselves.
void reset()
{
	ic_enable = ic_set_manually = ic_host_name_set = ic_got_reply = ic_dhcp_msgtype = 0;
	ic_proto_enabled = IC_PROTO_BOOTP | IC_PROTO_RARP | IC_PROTO_USE_DHCP;
	ic_myaddr = ic_servaddr = ic_gateway = ic_netmask = NONE;
	for (auto &n : ic_nameservers)
		n = NONE;
	ic_domain[0] = root_server_path[0] = user_dev_name[0] = vendor_class_identifier[0] = 0;
	ic_dev = nullptr;
	ic_dev_mtu = 0;
	memset(&names, 0, sizeof(names));
	logged.clear();
}

// One option string and the globals expected after parsing it.
struct option_case {
	const char *value;
	int enable, protos;
	u32 myaddr, servaddr, gateway, netmask;
	const char *node, *domain, *dev;
};

TEST(IpConfig, IpOption)
{
	const int all = IC_PROTO_BOOTP | IC_PROTO_RARP | IC_PROTO_USE_DHCP;
	const option_case cases[] = {
		{"dhcp", 1, IC_PROTO_BOOTP | IC_PROTO_USE_DHCP, NONE, NONE, NONE, NONE, "", "", ""},
		{"bootp", 1, IC_PROTO_BOOTP, NONE, NONE, NONE, NONE, "", "", ""},
		{"rarp", 1, IC_PROTO_RARP, NONE, NONE, NONE, NONE, "", "", ""},
		{"both", 1, IC_PROTO_BOOTP | IC_PROTO_RARP, NONE, NONE, NONE, NONE, "", "", ""},
		{"on", 1, all, NONE, NONE, NONE, NONE, "", "", ""},
		{"any", 1, all, NONE, NONE, NONE, NONE, "", "", ""},
		{"off", 0, all, NONE, NONE, NONE, NONE, "", "", ""},
		{"none", 0, all, NONE, NONE, NONE, NONE, "", "", ""},
		{"", 0, all, NONE, NONE, NONE, NONE, "", "", ""},
		{"10.0.0.5::10.0.0.1:255.255.255.0:box.example.org:eth0:off", 1, all, ip("10.0.0.5"), NONE,
		 ip("10.0.0.1"), ip("255.255.255.0"), "box", "example.org", "eth0"},
		{":::::eth1:off", 0, all, NONE, NONE, NONE, NONE, "", "", "eth1"},
		{"0.0.0.0:10.0.0.9::::eth0:dhcp", 1, IC_PROTO_BOOTP | IC_PROTO_USE_DHCP, NONE, ip("10.0.0.9"), NONE, NONE,
		 "", "", "eth0"},
		{"10.1.1.1:::::averyveryverylongdevicename:rarp:extra:fields", 1, IC_PROTO_RARP, ip("10.1.1.1"), NONE, NONE,
		 NONE, "", "", "averyveryverylo"},
		{"10.1.1.2", 1, all, ip("10.1.1.2"), NONE, NONE, NONE, "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		reset();
		// The parser takes a writable char pointer, so it gets a copy and the table's literal
		// stays intact.
		std::string v = c.value;
		EXPECT_EQ(ip_auto_config_setup(v.data()), 1);
		EXPECT_EQ(ic_set_manually, 1);
		EXPECT_EQ(ic_enable, c.enable);
		EXPECT_EQ(ic_proto_enabled, c.protos);
		EXPECT_EQ(ic_myaddr, c.myaddr);
		EXPECT_EQ(ic_servaddr, c.servaddr);
		EXPECT_EQ(ic_gateway, c.gateway);
		EXPECT_EQ(ic_netmask, c.netmask);
		EXPECT_STREQ(names.nodename, c.node);
		EXPECT_STREQ(names.domainname, c.domain);
		EXPECT_STREQ(user_dev_name, c.dev);
	}
	// The older option is the same parser.
	reset();
	char old[] = "10.2.2.2:::::eth3";
	EXPECT_EQ(nfsaddrs_config_setup(old), 1);
	EXPECT_EQ(ic_myaddr, ip("10.2.2.2"));
	EXPECT_STREQ(user_dev_name, "eth3");
}

TEST(IpConfig, VendorClass)
{
	reset();
	// 300 characters are cut to 252 with a warning. The short identifier further down must be kept
	// whole and log nothing.
	std::string longer(300, 'x');
	EXPECT_EQ(vendor_class_identifier_setup(longer.data()), 1);
	EXPECT_EQ(strlen(vendor_class_identifier), 252u);
	EXPECT_NE(logged.find("<4>DHCP: vendorclass too long, truncated to \"xxx"), std::string::npos);
	reset();
	char shorter[] = "vorix-test";
	EXPECT_EQ(vendor_class_identifier_setup(shorter), 1);
	EXPECT_STREQ(vendor_class_identifier, "vorix-test");
	EXPECT_EQ(logged, "");
}

// Returns the same static device on each call, wiped and filled again. A change made through an
// earlier pointer is therefore lost at the next call, and a test that wants a variant has to copy
// the struct first.
net_device *eth_dev()
{
	static net_device dev;
	memset(&dev, 0, sizeof(dev));
	strcpy(dev.name, "eth0");
	dev.type = 1;
	dev.addr_len = 6;
	// Static because the device holds a pointer to the address, not the bytes, and the pointer has
	// to outlive this call.
	static u8 mac[32] = {2, 0, 0, 0, 0, 7};
	dev.dev_addr = mac;
	dev.mtu = 1500;
	return &dev;
}

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// Options of the extensions by code, as a server reads them.
std::vector<std::vector<u8>> options(const u8 *ext, size_t len)
{
	// One slot for each possible code byte. An absent option and one of length 0 both come out
	// empty, and if a code is repeated the last one wins.
	std::vector<std::vector<u8>> o(256);
	// Starts behind the 4-byte cookie. Code 255 ends the list, code 0 is a single padding byte
	// without a length, and any other code is followed by a length byte and that many bytes of
	// data.
	for (size_t i = 4; i < len && ext[i] != 255;) {
		if (ext[i] == 0) {
			i++;
			continue;
		}
		o[ext[i]].assign(ext + i + 2, ext + i + 2 + ext[i + 1]);
		i += 2 + ext[i + 1];
	}
	return o;
}

TEST(IpConfig, Request)
{
	// The server address decides the message type: with it unset the packet is a DISCOVER, with it
	// set a REQUEST for the address in ic_myaddr. Without the DHCP bit there is no message type at
	// all.
	struct {
		const char *name;
		int protos;
		u32 server;
		const char *vendor;
		int msgtype; // 0: plain BOOTP
	} cases[] = {
		{"discover", IC_PROTO_BOOTP | IC_PROTO_USE_DHCP, NONE, "", DHCPDISCOVER},
		{"request after an offer", IC_PROTO_BOOTP | IC_PROTO_USE_DHCP, ip("10.0.0.1"), "", DHCPREQUEST},
		{"class identifier", IC_PROTO_BOOTP | IC_PROTO_USE_DHCP, NONE, "vorix", DHCPDISCOVER},
		{"plain bootp", IC_PROTO_BOOTP, NONE, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		ic_proto_enabled = c.protos;
		ic_servaddr = c.server;
		if (c.server != NONE)
			ic_myaddr = ip("10.0.0.50");
		strcpy(vendor_class_identifier, c.vendor);
		u8 pkt[IC_BOOTP_SIZE];
		ic_bootp_fill(pkt, eth_dev(), 0x12345678, 3);
		EXPECT_EQ(pkt[0], 0x45);
		// The sizes nest: 576 bytes in all, less 20 for the IP header gives the UDP length 556,
		// and less 8 more gives 548 for the BOOTP message, of which 312 are extensions starting at
		// offset 236.
		EXPECT_EQ(be16(pkt + 2), 576);
		EXPECT_EQ(be16(pkt + 6), 0x4000);
		EXPECT_EQ(pkt[8], 64);
		EXPECT_EQ(pkt[9], 17);
		// Summing a header that includes its own correct checksum gives 0, so the stored value
		// need not be known here.
		EXPECT_EQ(ip_fast_csum(pkt, 5), 0) << "header checksum";
		EXPECT_EQ(*(u32 *)(pkt + 16), NONE);
		EXPECT_EQ(be16(pkt + 20), 68);
		EXPECT_EQ(be16(pkt + 22), 67);
		EXPECT_EQ(be16(pkt + 24), 556);
		const u8 *b = pkt + 28;
		EXPECT_EQ(b[0], 1);
		EXPECT_EQ(b[1], 1);
		EXPECT_EQ(b[2], 6);
		// The transaction id is compared as the raw word, since it goes into the packet without a
		// byte swap, while the seconds count on the following line is big-endian.
		EXPECT_EQ(*(u32 *)(b + 4), 0x12345678u);
		EXPECT_EQ(be16(b + 8), 3);
		EXPECT_EQ(memcmp(b + 28, eth_dev()->dev_addr, 6), 0);
		const u8 *ext = b + 236;
		EXPECT_EQ(memcmp(ext, "\x63\x82\x53\x63", 4), 0);
		auto o = options(ext, 312);
		if (c.msgtype) {
			ASSERT_EQ(o[53].size(), 1u);
			EXPECT_EQ(o[53][0], c.msgtype);
			// Comparing whole vectors fixes the order of the requested parameters as well as their
			// set.
			EXPECT_EQ(o[55], (std::vector<u8>{1, 3, 6, 12, 15, 17, 26, 40}));
			// A REQUEST has to name both the chosen server (54) and the offered address (50). A
			// DISCOVER knows neither yet, and its server option must be absent.
			if (c.msgtype == DHCPREQUEST) {
				EXPECT_EQ(o[54], (std::vector<u8>{10, 0, 0, 1}));
				EXPECT_EQ(o[50], (std::vector<u8>{10, 0, 0, 50}));
			} else {
				EXPECT_TRUE(o[54].empty());
			}
			EXPECT_EQ(std::string(o[60].begin(), o[60].end()), c.vendor);
			if (*c.vendor) {
				EXPECT_NE(logged.find("<6>DHCP: sending class identifier \"vorix\""), std::string::npos);
			}
		} else {
			// Plain BOOTP has no message type option. Its request carries fixed-size room for the
			// host name and the root path instead.
			EXPECT_TRUE(o[53].empty());
			EXPECT_EQ(o[12].size(), 32u);
			EXPECT_EQ(o[17].size(), 40u);
			EXPECT_EQ(o[57], (std::vector<u8>{1, 150}));
		}
	}
	// Works on a copy, because the next eth_dev() call would undo the change of type. The two
	// types show that the device type is translated for BOOTP and not passed on as it is: 800
	// becomes 6 and 774 becomes 1.
	net_device tr = *eth_dev();
	tr.type = 800;
	EXPECT_EQ(ic_bootp_hw_type(&tr), 6);
	tr.type = 774;
	EXPECT_EQ(ic_bootp_hw_type(&tr), 1);
}

// An answer as a server would build it.
struct answer {
	// A whole IP datagram, built in place. The setters return the object so that calls can be
	// chained. done() has to come last, since it writes the end mark, the lengths and the header
	// checksum from what was added so far.
	u8 p[600];
	// Where the next option goes. The first one lands at 268: 28 bytes of IP and UDP headers, 236
	// of fixed BOOTP fields and the 4-byte cookie.
	size_t opt = 28 + 240;
	// Starts out as a valid reply from port 67 to port 68 for the device of eth_dev(), with op 2
	// meaning reply. The UDP checksum stays 0, which in IPv4 means that none was computed.
	answer(u32 xid, int op = 2)
	{
		memset(p, 0, sizeof(p));
		p[0] = 0x45;
		p[9] = 17;
		p[21] = 67;
		p[23] = 68;
		u8 *b = p + 28;
		b[0] = (u8)op;
		memcpy(b + 4, &xid, 4);
		memcpy(b + 28, eth_dev()->dev_addr, 6);
		memcpy(b + 236, "\x63\x82\x53\x63", 4);
	}
	answer &yours(const char *a)
	{
		u32 v = ip(a);
		memcpy(p + 28 + 16, &v, 4);
		return *this;
	}
	answer &server(const char *a)
	{
		u32 v = ip(a);
		memcpy(p + 28 + 20, &v, 4);
		return *this;
	}
	answer &option(u8 code, std::vector<u8> v)
	{
		p[opt] = code;
		p[opt + 1] = (u8)v.size();
		memcpy(p + opt + 2, v.data(), v.size());
		opt += 2 + v.size();
		return *this;
	}
	// Counts the end mark and pads short answers to 300 bytes. An offer with options 53 and 54
	// ends at 268 + 3 + 6 + 1 = 278 and is sent as 300.
	int len() const { return (int)(opt + 1 < 300 ? 300 : opt + 1); }
	const u8 *done(int tot = 0)
	{
		p[opt] = 255;
		int l = tot ? tot : len();
		p[2] = (u8)(l >> 8);
		p[3] = (u8)l;
		int ul = l - 20;
		p[24] = (u8)(ul >> 8);
		p[25] = (u8)ul;
		// The checksum field must be 0 while the header is summed. Clearing it here also lets
		// done() be called again on the same answer.
		p[10] = p[11] = 0;
		u16 c = ip_fast_csum(p, 5);
		memcpy(p + 10, &c, 2);
		return p;
	}
};

TEST(IpConfig, Answers)
{
	const u32 xid = 0xabcd;
	struct {
		const char *name;
		answer a;
		int want;
		u32 myaddr, servaddr, netmask, gateway, ns0;
		int mtu;
		const char *domain;
	} cases[] = {
		{"bootp reply",
		 answer(xid).yours("10.0.0.50").server("10.0.0.1").option(1, {255, 255, 255, 0}).option(3, {10, 0, 0, 254}).option(6, {10, 0, 0, 2, 10, 0, 0, 3}).option(15, {'l', 'a', 'b'}).option(26, {5, 220}),
		 IC_TAKEN, ip("10.0.0.50"), ip("10.0.0.1"), ip("255.255.255.0"), ip("10.0.0.254"), ip("10.0.0.2"), 1500, "lab"},
		{"dhcp offer", answer(xid).yours("10.0.0.60").server("10.0.0.1").option(53, {DHCPOFFER}).option(54, {10, 0, 0, 9}), IC_TAKEN,
		 ip("10.0.0.60"), ip("10.0.0.9"), NONE, NONE, ip("10.0.0.9"), 0, ""},
		{"dhcp ack", answer(xid).yours("10.0.0.61").server("10.0.0.1").option(53, {DHCPACK}).option(1, {255, 0, 0, 0}), IC_TAKEN,
		 ip("10.0.0.61"), ip("10.0.0.1"), ip("255.0.0.0"), NONE, ip("10.0.0.1"), 0, ""},
		{"dhcp nak", answer(xid).yours("10.0.0.62").option(53, {6}), IC_DROP_DHCP_TYPE, NONE, NONE, NONE, NONE, NONE, 0, ""},
		{"request, not a reply", answer(xid, 1).yours("10.0.0.63"), IC_DROP_NOT_OURS, NONE, NONE, NONE, NONE, NONE, 0, ""},
		{"bootp answer while DHCP is on", answer(xid).yours("10.0.0.66"), IC_DROP_DHCP_TYPE, NONE, NONE, NONE, NONE, NONE, 0, ""},
		{"another transaction", answer(0x999).yours("10.0.0.64"), IC_DROP_NOT_OURS, NONE, NONE, NONE, NONE, NONE, 0, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		ic_dev_xid = xid;
		// A plain BOOTP server's answer is taken only when DHCP is off.
		ic_proto_enabled = strcmp(c.name, "bootp reply") ? IC_PROTO_BOOTP | IC_PROTO_USE_DHCP : IC_PROTO_BOOTP;
		// The length handed over is the full 600-byte buffer although the datagram says 300, so
		// bytes trailing the datagram must not get an answer refused.
		EXPECT_EQ(ic_bootp_answer(eth_dev(), xid, c.a.done(), 600), c.want);
		// For a refused answer the table expects each of these to be still unset, which shows that
		// nothing is stored before the answer has been accepted.
		EXPECT_EQ(ic_myaddr, c.myaddr);
		EXPECT_EQ(ic_servaddr, c.servaddr);
		EXPECT_EQ(ic_netmask, c.netmask);
		EXPECT_EQ(ic_gateway, c.gateway);
		EXPECT_EQ(ic_nameservers[0], c.ns0);
		EXPECT_EQ(ic_dev_mtu, c.mtu);
		EXPECT_STREQ(ic_domain, c.domain);
		EXPECT_EQ(ic_got_reply != 0, c.want == IC_TAKEN);
	}

	// An option whose length runs past the datagram is not read.
	reset();
	ic_dev_xid = xid;
	ic_proto_enabled = IC_PROTO_BOOTP;
	answer lie(xid);
	lie.yours("10.0.0.65");
	// Remembered before option() moves opt on, so that the length byte can be falsified
	// afterwards.
	size_t at = lie.opt;
	lie.option(15, {'a', 'b'});
	// The option would now end at 268 + 2 + 200 = 470. That lies inside the 600-byte buffer but
	// past the 300-byte datagram, so the limit must come from the IP length. The rest of the
	// answer is still taken, only the domain stays empty.
	lie.p[at + 1] = 200;
	EXPECT_EQ(ic_bootp_answer(eth_dev(), xid, lie.done(), 600), IC_TAKEN);
	EXPECT_STREQ(ic_domain, "");

	// Broken datagrams, each refused before anything is taken.
	struct {
		// Each entry damages a finished, otherwise acceptable datagram, or hands over fewer bytes
		// than it has. The length is what the receiver is told: 20 is less than the two headers,
		// and 250 is less than the 300 the datagram claims.
		const char *name;
		void (*spoil)(u8 *p);
		int len, want;
	} bad[] = {
		{"too short for the headers", [](u8 *) {}, 20, IC_DROP_SHORT},
		{"bad header checksum", [](u8 *p) { p[10] ^= 1; }, 600, IC_DROP_CHECKSUM},
		{"not UDP", [](u8 *p) { p[9] = 6; }, 600, IC_DROP_HEADER},
		{"options in the header", [](u8 *p) { p[0] = 0x46; }, 600, IC_DROP_HEADER},
		{"a fragment", [](u8 *p) { p[6] = 0x20; }, 600, IC_DROP_FRAGMENT},
		{"wrong ports", [](u8 *p) { p[23] = 69; }, 600, IC_DROP_PORTS},
		{"shorter than its length", [](u8 *) {}, 250, IC_DROP_SHORT},
	};
	for (auto &c : bad) {
		SCOPED_TRACE(c.name);
		reset();
		ic_dev_xid = xid;
		answer a(xid);
		a.yours("10.0.0.70");
		u8 *p = (u8 *)a.done();
		c.spoil(p);
		// The checksum is made right again after the damage, so that the refusal comes from the
		// check named in the entry. The entry with header options keeps its stale checksum and
		// still expects IC_DROP_HEADER, which fixes that the header length is looked at before the
		// checksum.
		if (strcmp(c.name, "bad header checksum") && strcmp(c.name, "options in the header")) {
			p[10] = p[11] = 0;
			u16 cs = ip_fast_csum(p, 5);
			memcpy(p + 10, &cs, 2);
		}
		EXPECT_EQ(ic_bootp_answer(eth_dev(), xid, p, c.len), c.want);
		EXPECT_EQ(ic_myaddr, NONE);
		EXPECT_EQ(ic_got_reply, 0);
	}

	// An acknowledgement for another hardware address is ignored; an
	// answer after one was taken is late.
	reset();
	ic_dev_xid = xid;
	answer other(xid);
	other.yours("10.0.0.80").option(53, {DHCPACK});
	// The last byte of the client hardware address: 28 bytes of headers, offset 28 in the BOOTP
	// message, byte 5. The transaction id still matches, so the address alone must get the answer
	// refused.
	other.p[28 + 28 + 5] = 9;
	EXPECT_EQ(ic_bootp_answer(eth_dev(), xid, other.done(), 600), IC_DROP_NOT_OURS);
	ic_proto_enabled = IC_PROTO_BOOTP;
	answer first(xid);
	first.yours("10.0.0.81");
	EXPECT_EQ(ic_bootp_answer(eth_dev(), xid, first.done(), 600), IC_TAKEN);
	// Differs from the first answer just in the address it offers. It would have been taken on its
	// own, so the refusal comes from the reply already recorded.
	answer second(xid);
	second.yours("10.0.0.82");
	EXPECT_EQ(ic_bootp_answer(eth_dev(), xid, second.done(), 600), IC_DROP_LATE);
	EXPECT_EQ(ic_myaddr, ip("10.0.0.81"));
}

// A RARP reply: ARP header, sender (server) and target (this host).
std::vector<u8> rarp_reply(u16 op, const u8 *tha, const char *server, const char *mine, int hln = 6)
{
	// Two address pairs follow the 8-byte header, each a hardware address and a 4-byte IP address.
	// With hln 6 that makes 28 bytes, with the sender's IP at 14, the target's hardware address at
	// 18 and its IP at 24. tha must point to at least hln bytes. The sender's hardware address is
	// left zero.
	std::vector<u8> m(8 + 2 * (hln + 4));
	m[0] = 0;
	m[1] = 1;
	m[2] = 8;
	m[3] = 0;
	m[4] = (u8)hln;
	m[5] = 4;
	m[6] = (u8)(op >> 8);
	m[7] = (u8)op;
	u32 s = ip(server), t = ip(mine);
	memcpy(&m[8 + hln], &s, 4);
	memcpy(&m[8 + hln + 4], tha, (size_t)hln);
	memcpy(&m[8 + 2 * hln + 4], &t, 4);
	return m;
}

TEST(IpConfig, RarpAnswers)
{
	const u8 *mine = eth_dev()->dev_addr;
	const u8 other[6] = {2, 0, 0, 0, 0, 8};
	// Operation 4 is a reply and 3 a request. If a server address was already set, a reply from
	// any other sender is refused; if it was unset, the sender becomes the server. The entry with
	// address length 4 is a consistent 24-byte message, refused for its length field.
	struct {
		const char *name;
		std::vector<u8> msg;
		u32 server_before;
		int want;
		u32 myaddr, servaddr;
	} cases[] = {
		{"reply", rarp_reply(4, mine, "10.0.0.1", "10.0.0.90"), NONE, IC_TAKEN, ip("10.0.0.90"), ip("10.0.0.1")},
		{"a request, not a reply", rarp_reply(3, mine, "10.0.0.1", "10.0.0.91"), NONE, IC_DROP_NOT_OURS, NONE, NONE},
		{"for another host", rarp_reply(4, other, "10.0.0.1", "10.0.0.92"), NONE, IC_DROP_NOT_OURS, NONE, NONE},
		{"from another server", rarp_reply(4, mine, "10.0.0.7", "10.0.0.93"), ip("10.0.0.1"), IC_DROP_NOT_OURS, NONE,
		 ip("10.0.0.1")},
		{"wrong address length", rarp_reply(4, mine, "10.0.0.1", "10.0.0.94", 4), NONE, IC_DROP_HEADER, NONE, NONE},
		{"cut short", rarp_reply(4, mine, "10.0.0.1", "10.0.0.95"), NONE, IC_DROP_SHORT, NONE, NONE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		ic_servaddr = c.server_before;
		if (!strcmp(c.name, "cut short"))
			c.msg.resize(20);
		EXPECT_EQ(ic_rarp_answer(eth_dev(), c.msg.data(), (int)c.msg.size()), c.want);
		EXPECT_EQ(ic_myaddr, c.myaddr);
		EXPECT_EQ(ic_servaddr, c.servaddr);
		EXPECT_EQ(ic_got_reply, c.want == IC_TAKEN ? IC_PROTO_RARP : 0);
	}
	// Only the first answer counts.
	reset();
	auto first = rarp_reply(4, mine, "10.0.0.1", "10.0.0.96"), second = rarp_reply(4, mine, "10.0.0.2", "10.0.0.97");
	EXPECT_EQ(ic_rarp_answer(eth_dev(), first.data(), (int)first.size()), IC_TAKEN);
	EXPECT_EQ(ic_rarp_answer(eth_dev(), second.data(), (int)second.size()), IC_DROP_LATE);
	EXPECT_EQ(ic_myaddr, ip("10.0.0.96"));
}

} // namespace

// ---- the sequence over fake devices, clock and address layer -------------

namespace {

// What the fake operations share: a record of the calls made, the failures to inject and a clock
// that moves just when f_sleep or f_tick is called, so a run of many seconds finishes at once and
// with exact times.
struct fake_world {
	std::vector<net_device *> devs;
	std::vector<std::string> calls; // opens, closes, settings, routes
	std::vector<std::pair<unsigned long, std::string>> sends; // time, "dev:kind"
	// Errors to return, keyed by device name for opens and by "addr", "mask" or "bcast" for
	// address settings. An entry makes the operation fail without being recorded in calls.
	std::map<std::string, int> open_fails, addr_fails;
	int route_fail = 0, send_fail = 0;
	unsigned long now = 0;
	u32 rnd = 500;
	// The server: called for each BOOTP request, may answer at a time.
	std::function<void(net_device *, const u8 *)> server;
	// Callbacks and the time from which they may run. f_tick empties an entry when it fires, so
	// each runs once.
	std::vector<std::pair<unsigned long, std::function<void()>>> due;
	std::vector<u8> last_msgtypes;
};
// The operations are plain functions without a context argument, so they find their state through
// this pointer. World sets it and clears it again, which allows one World at a time.
fake_world *W;

int f_open(net_device *dev)
{
	// A refused open is neither recorded nor marks the device up, so calls lists successful opens
	// alone.
	if (W->open_fails.count(dev->name))
		return W->open_fails[dev->name];
	W->calls.push_back(std::string("open ") + dev->name);
	dev->flags |= IFF_UP;
	return 0;
}
int f_close(net_device *dev, unsigned short flags)
{
	W->calls.push_back(std::string("close ") + dev->name);
	// Takes over the flags it is given, so a test can see whether the caller saved the right ones
	// before opening.
	dev->flags = flags;
	return 0;
}
int f_send_bootp(net_device *dev, const u8 *pkt, int len)
{
	EXPECT_EQ(len, IC_BOOTP_SIZE);
	W->sends.push_back({W->now, std::string(dev->name) + ":bootp"});
	// 264 is where the extensions start in the datagram, and 4 more skips the cookie. The message
	// type has to be recorded before the server runs, because dhcp_server reads the latest one
	// back. A plain BOOTP request adds nothing to the list.
	for (int i = 264 + 4; i < IC_BOOTP_SIZE && pkt[i] != 255; i += 2 + pkt[i + 1])
		if (pkt[i] == 53)
			W->last_msgtypes.push_back(pkt[i + 2]);
	if (W->server)
		W->server(dev, pkt);
	return W->send_fail ? -1 : 0;
}
int f_send_rarp(net_device *dev)
{
	W->sends.push_back({W->now, std::string(dev->name) + ":rarp"});
	return W->send_fail ? -1 : 0;
}
void f_handlers(int bootp, int rarp, int on)
{
	W->calls.push_back(std::string(on ? "add" : "remove") + (bootp ? " bootp" : "") + (rarp ? " rarp" : ""));
}
// Moves the clock without running anything that is due. Pending answers are delivered by the next
// f_tick.
void f_sleep(unsigned ms) { W->now += ms; }
void f_tick(void)
{
	W->now++;
	for (auto &d : W->due)
		if (d.second && d.first <= W->now) {
			// The entry is cleared before its callback runs, hence the copy. A callback must not
			// add to W->due, because growing the vector would invalidate the loop around it.
			auto f = d.second;
			d.second = nullptr;
			f();
		}
}
unsigned long f_now(void) { return W->now; }
// Counts up from a value the test can set, which makes ids and jitter predictable.
u32 f_random(void) { return W->rnd++; }
// Reads the bytes in memory order and so reverses in_aton on a little-endian host.
std::string dotted(u32 a)
{
	char b[20];
	const u8 *q = (const u8 *)&a;
	snprintf(b, sizeof(b), "%u.%u.%u.%u", q[0], q[1], q[2], q[3]);
	return b;
}
int f_addr(unsigned cmd, void *arg)
{
	auto *r = (ic_ifreq *)arg;
	const char *what = cmd == IFREQ_SET_ADDR ? "addr" : cmd == IFREQ_SET_NETMASK ? "mask" : cmd == IFREQ_SET_BROADCAST ? "bcast" : "?";
	EXPECT_EQ(r->family, 2);
	// Checked before the call is recorded, so a refused setting leaves no trace in calls and the
	// list ends with the last step that worked.
	if (W->addr_fails.count(what))
		return W->addr_fails[what];
	W->calls.push_back(std::string(what) + " " + r->name + " " + dotted(r->addr));
	return 0;
}
int f_mtu(void *arg)
{
	auto *r = (ic_ifreq *)arg;
	int mtu;
	// The MTU is read straight from byte 16 of the request, behind the interface name, where the
	// address calls have their family and address.
	memcpy(&mtu, (u8 *)arg + 16, 4);
	W->calls.push_back(std::string("mtu ") + r->name + " " + std::to_string(mtu));
	return 0;
}
int f_route(unsigned cmd, rtentry *rt)
{
	u32 dst, gw, mask;
	// The address lies 2 bytes into the data of a socket address, behind the port.
	memcpy(&dst, rt->rt_dst.data + 2, 4);
	memcpy(&gw, rt->rt_gateway.data + 2, 4);
	memcpy(&mask, rt->rt_genmask.data + 2, 4);
	EXPECT_EQ(cmd, (unsigned)RTREQ_ADD_ROUTE);
	EXPECT_EQ(rt->rt_flags, ROUTE_FLAG_UP | ROUTE_FLAG_GATEWAY);
	if (W->route_fail)
		return W->route_fail;
	W->calls.push_back("route " + dotted(dst) + "/" + dotted(mask) + " via " + dotted(gw));
	return 0;
}
// Filled by position, so the order here must follow the members of ic_ops.
const ic_ops fake_ops = {f_open, f_close, f_send_bootp, f_send_rarp, f_handlers, f_sleep,
			 f_tick,  f_now,   f_random,     f_addr,      f_mtu,      f_route};

struct dev_spec {
	const char *name;
	unsigned flags;
	unsigned mtu;
};

// Sets up a fresh run: fake operations, an empty list of opened devices and the given network
// devices. Anything a test wants to preset, such as user_dev_name or a parsed option, has to be
// set after construction, because the constructor resets it.
struct World {
	fake_world w;
	std::vector<net_device> store;
	World(std::vector<dev_spec> specs)
	{
		reset();
		W = &w;
		ic_io = &fake_ops;
		ic_first_dev = nullptr;
		ic_proto_have_if = 0;
		ic_proto_used = 0;
		root_server_addr = NONE;
		// reset() has just cleared this. Without it ic_auto_config would have nothing to do in
		// tests that parse no option.
		ic_enable = 1;
		INIT_LIST_HEAD(&init_net.dev_base_head);
		// Sized once, before linking. The list nodes are inside the devices, so a vector that grew
		// later would move them and leave the list pointing at freed memory.
		store.resize(specs.size());
		static u8 mac[6] = {2, 0, 0, 0, 0, 7};
		for (size_t i = 0; i < specs.size(); i++) {
			net_device &d = store[i];
			memset(&d, 0, sizeof(d));
			strcpy(d.name, specs[i].name);
			d.flags = specs[i].flags;
			d.mtu = specs[i].mtu;
			d.type = 1;
			d.addr_len = 6;
			d.dev_addr = mac;
			list_add_tail(&d.dev_list, &init_net.dev_base_head);
		}
	}
	~World()
	{
		// Releases entries that ic_close_devs did not, as after a successful run or a direct call
		// of ic_dynamic. The next pointer is read before its entry is freed.
		while (ic_first_dev) {
			ic_device *n = ic_first_dev->next;
			free(ic_first_dev);
			ic_first_dev = n;
		}
		W = nullptr;
	}
	std::string calls() const
	{
		std::string s;
		for (auto &c : w.calls)
			s += c + ";";
		return s;
	}
};

// A loopback device starts out up, whereas the broadcast devices start down, so opening them makes
// a visible change in their flags.
constexpr unsigned BC = IFF_BROADCAST, LO = IFF_LOOPBACK | IFF_UP;

TEST(IpConfigRun, WhichDevicesOpen)
{
	// Loopback is opened but never put on the list. BOOTP and DHCP need an MTU of at least 364 and
	// RARP needs a device that does ARP, so a 363-byte device is kept for RARP alone, and a no-ARP
	// device of 300 bytes can do neither and is not opened. With no method allowed, devices are
	// opened all the same, for static settings.
	struct {
		const char *name;
		std::vector<dev_spec> devs;
		const char *user_dev;
		int protos;
		const char *opened; // in order; names after '|' are the list kept
		const char *list;
		int have_if;
		const char *msg;
	} cases[] = {
		{"broadcast devices, not dummies or plain ones",
		 {{"lo", LO, 65536}, {"eth0", BC, 1500}, {"dummy0", BC, 1500}, {"sit0", 0, 1480}, {"ptp0", IFF_POINTOPOINT, 1500}},
		 "", 0x103, "open lo;open eth0;open ptp0;", "eth0,ptp0,", 0x103, ""},
		{"only the named device", {{"lo", LO, 65536}, {"eth0", BC, 1500}, {"eth1", BC, 1500}}, "eth1", 0x103,
		 "open lo;open eth1;", "eth1,", 0x103, ""},
		{"MTU 363 is not for DHCP, RARP still", {{"eth0", BC, 363}}, "", 0x103, "open eth0;", "eth0,", IC_PROTO_RARP,
		 "<4>DHCP/BOOTP: Ignoring device eth0, MTU 363 too small"},
		{"MTU 364 carries DHCP", {{"eth0", BC | IFF_NOARP, 364}}, "", 0x103, "open eth0;", "eth0,", 0x101, ""},
		{"a no-ARP device with a small MTU can do nothing allowed", {{"eth0", BC | IFF_NOARP, 300}}, "", 0x103, "", "",
		 0, "<3>IP-Config: No network devices available.\n"},
		{"named device missing", {{"lo", LO, 65536}, {"eth0", BC, 1500}}, "eth9", 0x103, "open lo;", "", 0,
		 "<3>IP-Config: Device `eth9' not found.\n"},
		{"RARP only skips no-ARP devices", {{"eth0", BC | IFF_NOARP, 1500}, {"eth1", BC, 1500}}, "", IC_PROTO_RARP,
		 "open eth1;", "eth1,", IC_PROTO_RARP, ""},
		{"no method allowed still opens", {{"eth0", BC | IFF_NOARP, 1500}}, "", 0, "open eth0;", "eth0,", 0, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		World wd(c.devs);
		strcpy(user_dev_name, c.user_dev);
		ic_proto_enabled = c.protos;
		int err = ic_open_devs();
		// Opening counts as failed exactly when no device was kept, even if loopback came up.
		EXPECT_EQ(err == 0, c.list[0] != 0);
		EXPECT_EQ(wd.calls(), c.opened);
		std::string list;
		for (ic_device *d = ic_first_dev; d; d = d->next) {
			list += std::string(d->dev->name) + ",";
			// A transaction id is drawn just for devices that can do BOOTP, and 0 means none.
			EXPECT_EQ(d->xid != 0, (d->able & IC_PROTO_BOOTP) != 0);
			// These are the flags saved before the open, which ic_close_devs gives back. With
			// IFF_UP among them the device would stay up after closing.
			EXPECT_FALSE(d->flags & IFF_UP);
		}
		EXPECT_EQ(list, c.list);
		EXPECT_EQ(ic_proto_have_if, c.have_if);
		if (c.msg[0]) {
			EXPECT_NE(logged.find(c.msg), std::string::npos) << logged;
		}
	}
}

TEST(IpConfigRun, OpenFailureSkipsTheDevice)
{
	World wd({{"lo", LO, 65536}, {"eth0", BC, 1500}, {"eth1", BC, 1500}});
	wd.w.open_fails["eth0"] = -5;
	wd.w.open_fails["lo"] = -5;
	ASSERT_EQ(ic_open_devs(), 0);
	EXPECT_EQ(wd.calls(), "open eth1;");
	EXPECT_NE(logged.find("<3>IP-Config: Failed to open eth0\n"), std::string::npos);
	EXPECT_NE(logged.find("<3>IP-Config: Failed to open lo\n"), std::string::npos);
	ASSERT_TRUE(ic_first_dev && !ic_first_dev->next);
}

TEST(IpConfigRun, CloseKeepsTheChosenAndRestoresFlags)
{
	World wd({{"eth0", BC, 1500}, {"eth1", BC, 1500}, {"eth2", BC, 1500}});
	ASSERT_EQ(ic_open_devs(), 0);
	ic_dev = &wd.store[1];
	// Drops the opens from the record so that the closes can be compared alone.
	wd.w.calls.clear();
	ic_close_devs();
	EXPECT_EQ(wd.calls(), "close eth0;close eth2;");
	EXPECT_EQ(wd.store[0].flags, BC);
	EXPECT_EQ(wd.store[1].flags, BC | IFF_UP);
	EXPECT_EQ(ic_first_dev, nullptr);
}

// The send schedule with no server: times of each request over the passes.
TEST(IpConfigRun, ScheduleGrowsAndGivesUp)
{
	// Each case runs with no server, so all six passes are used. The random value sets the first
	// timeout through its remainder by 1000: 500 gives 2500 ms, 999 gives 2999 and 0 gives 2000.
	struct {
		const char *name;
		std::vector<dev_spec> devs;
		int protos;
		u32 rnd;
		const char *progress;
	} cases[] = {
		{"one device, DHCP", {{"eth0", BC | IFF_NOARP, 1500}}, 0x101, 500, "<5>Sending DHCP requests ...... timed out!\n"},
		{"two devices, BOOTP and RARP", {{"eth0", BC, 1500}, {"eth1", BC, 1500}}, 0x003, 999,
		 "<5>Sending BOOTP and RARP requests ...... timed out!\n"},
		{"RARP only", {{"eth0", BC, 1500}}, 0x002, 0, "<5>Sending RARP requests ...... timed out!\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		World wd(c.devs);
		ic_proto_enabled = c.protos;
		ASSERT_EQ(ic_open_devs(), 0);
		// Set after the devices are open, because opening draws transaction ids from the same
		// counter.
		wd.w.rnd = c.rnd; // the jitter is drawn first
		wd.w.sends.clear();
		// Preset so that the check after the run shows the address being cleared on failure.
		ic_myaddr = ip("10.9.9.9");
		unsigned long start = wd.w.now;
		EXPECT_EQ(ic_dynamic(), -1);
		EXPECT_EQ(ic_myaddr, NONE);
		EXPECT_NE(logged.find(c.progress), std::string::npos) << logged;
		EXPECT_EQ(logged.find("Got"), std::string::npos);
		// Expected: per pass each device in turn, 500 ms apart, the last waits the timeout.
		std::vector<std::pair<unsigned long, std::string>> want;
		// Works out the expected times independently of the code under test. From 2500 the
		// timeouts go 4375, 7656, 13398 and 23446, each rounded down, and the sixth would be 41030
		// and is capped at 30000.
		unsigned long t = start, timeout = 2000 + c.rnd % 1000;
		for (int pass = 0; pass < 6; pass++) {
			for (size_t i = 0; i < c.devs.size(); i++) {
				if (c.protos & IC_PROTO_BOOTP)
					want.push_back({t, std::string(c.devs[i].name) + ":bootp"});
				if (c.protos & IC_PROTO_RARP)
					want.push_back({t, std::string(c.devs[i].name) + ":rarp"});
				t += i + 1 < c.devs.size() ? 500 : timeout;
			}
			timeout = timeout * 7 / 4 > 30000 ? 30000 : timeout * 7 / 4;
		}
		EXPECT_EQ(wd.w.sends, want);
		EXPECT_EQ(wd.w.now, t);
		// Starting the backward search at size - 2 skips the final semicolon and finds the one
		// before the last entry. The equality thus says that removing the handlers is the last
		// call made.
		EXPECT_EQ(wd.calls().find("remove"), wd.calls().rfind(";", wd.calls().size() - 2) + 1);
	}
}

TEST(IpConfigRun, TimeoutCapsAtThirtySeconds)
{
	World wd({{"eth0", BC | IFF_NOARP, 1500}});
	ic_proto_enabled = 0x101;
	ASSERT_EQ(ic_open_devs(), 0);
	wd.w.rnd = 999;
	wd.w.sends.clear();
	EXPECT_EQ(ic_dynamic(), -1);
	ASSERT_EQ(wd.w.sends.size(), 6u);
	std::vector<unsigned long> gaps;
	for (size_t i = 1; i < 6; i++)
		gaps.push_back(wd.w.sends[i].first - wd.w.sends[i - 1].first);
	// 2999, then 7/4 each pass: 5248, 9184, 16072, 28126, then capped.
	EXPECT_EQ(gaps, (std::vector<unsigned long>{2999, 5248, 9184, 16072, 28126}));
	// Six requests give five gaps, so the wait after the last one is measured up to the final
	// time. It would have been 28126 * 7 / 4 = 49220 without the cap.
	EXPECT_EQ(wd.w.now - wd.w.sends[5].first, 30000u);
}

TEST(IpConfigRun, SendFailuresPrintE)
{
	World wd({{"eth0", BC, 1500}});
	ic_proto_enabled = 0x003;
	ASSERT_EQ(ic_open_devs(), 0);
	wd.w.send_fail = 1;
	EXPECT_EQ(ic_dynamic(), -1);
	// One dot for the pass, then an E for the failed BOOTP request and another for the failed RARP
	// request.
	EXPECT_NE(logged.find("requests .EE"), std::string::npos) << logged;
}

// A DHCP server: offer on DISCOVER, acknowledge on REQUEST.
void dhcp_server(net_device *dev, const u8 *pkt, bool ack_other_mac = false)
{
	u32 xid;
	memcpy(&xid, pkt + 28 + 4, 4);
	// The message type f_send_bootp has just recorded. At least one DHCP packet must have been
	// sent before, or the list is empty.
	u8 mt = W->last_msgtypes.back();
	// The answer is queued for 300 ms later, not given at once, so it arrives while the client is
	// waiting. The lambda keeps copies of the id and the type, because pkt belongs to the sender
	// and may be gone by then.
	W->due.push_back({W->now + 300, [dev, xid, mt, ack_other_mac] {
				  answer a(xid);
				  a.yours("10.0.0.60").server("10.0.0.1").option(54, {10, 0, 0, 1});
				  if (mt == DHCPDISCOVER)
					  a.option(53, {DHCPOFFER});
				  else {
					  a.option(53, {DHCPACK}).option(1, {255, 255, 255, 0}).option(3, {10, 0, 0, 254});
					  a.option(26, {5, 0});
					  if (ack_other_mac)
						  a.p[28 + 28] = 0x99;
				  }
				  ic_bootp_answer(dev, xid, a.done(), 600);
			  }});
}

TEST(IpConfigRun, DhcpOfferThenAckConfigures)
{
	World wd({{"lo", LO, 65536}, {"eth0", BC, 1500}});
	ic_proto_enabled = IC_PROTO_BOOTP | IC_PROTO_USE_DHCP;
	wd.w.server = [](net_device *d, const u8 *p) { dhcp_server(d, p); };
	EXPECT_EQ(ic_auto_config(), 0);
	EXPECT_EQ(wd.w.last_msgtypes, (std::vector<u8>{DHCPDISCOVER, DHCPREQUEST}));
	// The dot stands for the pass and the comma for the offer. The REQUEST that follows the offer
	// adds no second dot.
	EXPECT_NE(logged.find("<5>Sending DHCP requests ., OK\n"), std::string::npos) << logged;
	EXPECT_NE(logged.find("IP-Config: Got DHCP answer from "), std::string::npos) << logged;
	EXPECT_EQ(ic_dev, &wd.store[1]);
	EXPECT_EQ(ic_myaddr, ip("10.0.0.60"));
	EXPECT_EQ(ic_proto_used, IC_PROTO_BOOTP | IC_PROTO_USE_DHCP);
	// No host name was configured or received, so the address itself becomes the node name.
	EXPECT_STREQ(names.nodename, "10.0.0.60");
	EXPECT_EQ(wd.calls(), "open lo;open eth0;add bootp;remove bootp;addr eth0 10.0.0.60;mask eth0 255.255.255.0;"
			      "bcast eth0 10.0.0.255;mtu eth0 1280;route 0.0.0.0/0.0.0.0 via 10.0.0.254;");
	EXPECT_NE(logged.find("IP-Config: Complete:"), std::string::npos);
	EXPECT_NE(logged.find(", mtu=1280"), std::string::npos);
}

TEST(IpConfigRun, AckForAnotherMacIsIgnoredAndFails)
{
	World wd({{"eth0", BC | IFF_NOARP, 1500}});
	ic_proto_enabled = IC_PROTO_BOOTP | IC_PROTO_USE_DHCP;
	// The offer is accepted but no acknowledgement ever is, so the run ends by timeout. The whole
	// sequence is then tried once more from opening the devices before it gives up.
	wd.w.server = [](net_device *d, const u8 *p) { dhcp_server(d, p, true); };
	EXPECT_EQ(ic_auto_config(), -1);
	EXPECT_NE(logged.find("<3>IP-Config: Reopening network devices...\n"), std::string::npos);
	EXPECT_NE(logged.find("<3>IP-Config: Auto-configuration of network failed.\n"), std::string::npos);
	EXPECT_EQ(logged.find("Complete"), std::string::npos);
	EXPECT_EQ(logged.find(" OK"), std::string::npos);
	EXPECT_EQ(wd.calls().find("addr "), std::string::npos);
	// Opened twice, closed twice.
	EXPECT_EQ(wd.calls(), "open eth0;add bootp;remove bootp;close eth0;open eth0;add bootp;remove bootp;close eth0;");
}

TEST(IpConfigRun, StaticAndFailures)
{
	struct {
		const char *name;
		const char *option;
		std::function<void(fake_world &)> setup;
		int ret;
		const char *calls;
		const char *msg;
	} cases[] = {
		{"static with gateway", "10.0.0.5::10.0.0.1:255.255.255.0:box:eth0:off", nullptr, 0,
		 "open eth0;addr eth0 10.0.0.5;mask eth0 255.255.255.0;bcast eth0 10.0.0.255;route 0.0.0.0/0.0.0.0 via 10.0.0.1;",
		 "IP-Config: Complete:"},
		{"class mask guessed", "172.16.1.2::::box:eth0:off", nullptr, 0,
		 "open eth0;addr eth0 172.16.1.2;mask eth0 255.255.0.0;bcast eth0 172.16.255.255;", "IP-Config: Guessing netmask"},
		{"gateway off the subnet", "10.0.0.5::10.1.0.1:255.255.255.0:box:eth0:off", nullptr, -1,
		 "open eth0;addr eth0 10.0.0.5;mask eth0 255.255.255.0;bcast eth0 10.0.0.255;",
		 "<3>IP-Config: Gateway not on directly connected network.\n"},
		{"no netmask for class D", "224.0.0.9::::box:eth0:off", nullptr, -1, "open eth0;close eth0;",
		 "<3>IP-Config: Unable to guess netmask for address"},
		{"address refused", "10.0.0.5:::255.0.0.0:box:eth0:off", [](fake_world &w) { w.addr_fails["addr"] = -22; }, -1,
		 "open eth0;", "<3>IP-Config: Unable to set interface address (-22).\n"},
		{"netmask refused", "10.0.0.5:::255.0.0.0:box:eth0:off", [](fake_world &w) { w.addr_fails["mask"] = -22; }, -1,
		 "open eth0;addr eth0 10.0.0.5;", "<3>IP-Config: Unable to set interface netmask (-22).\n"},
		{"broadcast refused", "10.0.0.5:::255.0.0.0:box:eth0:off", [](fake_world &w) { w.addr_fails["bcast"] = -19; },
		 -1, "open eth0;addr eth0 10.0.0.5;mask eth0 255.0.0.0;",
		 "<3>IP-Config: Unable to set interface broadcast address (-19).\n"},
		{"route refused", "10.0.0.5::10.0.0.1:255.0.0.0:box:eth0:off", [](fake_world &w) { w.route_fail = -17; }, -1,
		 "open eth0;addr eth0 10.0.0.5;mask eth0 255.0.0.0;bcast eth0 10.255.255.255;",
		 "<3>IP-Config: Cannot add default route (-17).\n"},
		{"device missing", "10.0.0.5::::box:eth7:off", nullptr, -ENODEV, "", "<3>IP-Config: Device `eth7' not found.\n"},
		{"off", "off", nullptr, 0, "", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		World wd({{"eth0", BC, 1500}, {"eth1", BC, 1500}});
		std::string opt = c.option;
		// Has to follow the construction of World, whose reset would otherwise wipe the parsed
		// values. The "off" case turns ic_enable back to 0, and nothing is then called.
		ip_auto_config_setup(opt.data());
		if (c.setup)
			c.setup(wd.w);
		EXPECT_EQ(ic_auto_config(), c.ret);
		EXPECT_EQ(wd.calls(), c.calls);
		if (c.msg[0]) {
			EXPECT_NE(logged.find(c.msg), std::string::npos) << logged;
		}
		if (c.ret) {
			EXPECT_EQ(logged.find("Complete"), std::string::npos);
		}
		// A static address means that no request is sent, whether the configuration succeeds or
		// fails.
		EXPECT_EQ(wd.w.sends.size(), 0u);
	}
}

TEST(IpConfigRun, DynamicNeedsAMethod)
{
	struct {
		const char *name;
		int enabled, have;
		const char *msg;
	} cases[] = {
		{"nothing allowed", 0, 0, "<3>IP-Config: Incomplete network configuration information.\n"},
		{"no BOOTP device", 0x103, 0x002, "<3>DHCP/BOOTP: No suitable device found.\n"},
		{"no RARP device", 0x103, 0x101, "<3>RARP: No suitable device found.\n"},
		{"no device at all", 0x103, 0, "<3>RARP: No suitable device found.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		World wd({{"eth0", BC, 1500}});
		ic_proto_enabled = c.enabled;
		ASSERT_EQ(ic_open_devs(), 0);
		// Overrides what opening found, to get the combinations a single Ethernet device would not
		// give. The list entry is changed along with the total so that the two agree.
		ic_proto_have_if = c.have;
		ic_first_dev->able = (unsigned short)c.have;
		int r = ic_dynamic();
		EXPECT_NE(logged.find(c.msg), std::string::npos) << logged;
		if (!c.have) {
			EXPECT_EQ(r, -1);
		}
		EXPECT_EQ(r, -1); // no server answers either way
	}
}

TEST(IpConfigRun, RarpAnswerEndsThePhase)
{
	World wd({{"eth0", BC, 1500}});
	ic_proto_enabled = IC_PROTO_RARP;
	ASSERT_EQ(ic_open_devs(), 0);
	// Plays the part of the receive handler by writing the globals an accepted RARP answer would
	// set. At 700 ms it falls inside the first wait, which lasts at least 2000 ms, so a single
	// request is sent.
	wd.w.due.push_back({700, [] {
				    ic_dev = ic_first_dev->dev;
				    ic_myaddr = ip("10.0.0.7");
				    ic_servaddr = ip("10.0.0.1");
				    ic_got_reply = IC_PROTO_RARP;
			    }});
	EXPECT_EQ(ic_dynamic(), 0);
	EXPECT_NE(logged.find("<5>Sending RARP requests . OK\n"), std::string::npos) << logged;
	EXPECT_NE(logged.find("IP-Config: Got RARP answer from "), std::string::npos);
	EXPECT_EQ(wd.w.sends.size(), 1u);
}

} // namespace
