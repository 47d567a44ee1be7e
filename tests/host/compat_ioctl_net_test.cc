// The 32-bit interface-list, interface-map and route translators of
// fs/compat/compat_ioctl_net.cc against a recording native ioctl: the
// native record they build (in kernel memory, the limit lifted) and what
// comes back in the 32-bit layout. "User" memory is a mapping below 4 GiB.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "asm/thread_info.h"
#include "fs/compat/compat_ioctl.h"
#include "net/sock.h"
#include "vorix/compat_net_abi.h"
#include "vorix/errno.h"
#include "vorix/net.h"

namespace {

constexpr unsigned long USER_SIZE = 1 << 16;
unsigned char *user_mem;
thread_info test_ti;

bool reachable(const void *p, unsigned long n)
{
	auto *c = (const unsigned char *)p;
	return (c >= user_mem && c + n <= user_mem + USER_SIZE) || test_ti.addr_limit.seg == ~0UL;
}

struct native_call {
	int calls;
	unsigned int cmd;
	bool lifted;
	unsigned char rec[128];
	// The interface list: how many 40-byte entries the native request has.
	int interfaces;
	char dev[32];
} native;

// The socket the route requests find, when one is set.
sock test_sk;
socket test_sock;
bool have_socket;
int fputs_done;

u32 to32(const void *p) { return (u32)(unsigned long)p; }
template <typename T> T *at(unsigned long off) { return (T *)(user_mem + off); }
template <typename T> T rd(const unsigned char *p)
{
	T t;
	memcpy(&t, p, sizeof(t));
	return t;
}

struct NetTranslators : ::testing::Test {
	void SetUp() override
	{
		if (!user_mem) {
			void *m = mmap(nullptr, USER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
				       -1, 0);
			ASSERT_NE(m, MAP_FAILED);
			user_mem = (unsigned char *)m;
		}
		memset(&native, 0, sizeof(native));
		memset(user_mem, 0, USER_SIZE);
		test_ti.addr_limit.seg = 0xC0000000UL;
		have_socket = false;
		fputs_done = 0;
	}
};

} // namespace

extern "C" {
thread_info *current_thread_info(void) { return &test_ti; }
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!reachable(from, n))
		return n;
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!reachable(to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}
socket *sockfd_lookup(int, int *err)
{
	if (!have_socket) {
		*err = -ENOTSOCK;
		return nullptr;
	}
	return &test_sock;
}
void fput(file *) { fputs_done++; }
long strncpy_from_user(char *dst, const char *src, long count)
{
	long i = 0;
	for (; i < count; i++) {
		if (!reachable(src + i, 1))
			return -EFAULT;
		if (!(dst[i] = src[i]))
			break;
	}
	return i;
}
long sys_ioctl(unsigned int, unsigned int cmd, unsigned long arg)
{
	native.calls++;
	native.cmd = cmd;
	native.lifted = test_ti.addr_limit.seg == ~0UL;
	// Each record as long as its native form.
	memcpy(native.rec, (void *)arg, cmd == 0x8912 ? 16 : cmd == 0x8971 ? 40 : have_socket ? 80 : 120);
	if (cmd == 0x8912) {
		// The list request answers the length it filled, or needs.
		int len = native.interfaces * 40;
		int have = rd<int>((unsigned char *)arg);
		char *buf = (char *)rd<unsigned long>((unsigned char *)arg + 8);
		if (buf) {
			int fill = have / 40 < native.interfaces ? have / 40 : native.interfaces;
			for (int i = 0; i < fill; i++) {
				memset(buf + i * 40, 0, 40);
				snprintf(buf + i * 40, 16, "if%d", i);
				buf[i * 40 + 16] = (char)(0x10 + i);
			}
			len = fill * 40;
		}
		memcpy((void *)arg, &len, sizeof(len));
	} else if (cmd == 0x890B && !have_socket) {
		const char *d = rd<const char *>((unsigned char *)arg + 88);
		if (d)
			snprintf(native.dev, sizeof(native.dev), "%s", d);
	}
	return 0;
}
}

using namespace compat_ioctl;

// The interface list in 32-bit records: a null buffer asks the size in
// 32-bit units; a buffer takes only whole records that fit its length.
TEST_F(NetTranslators, InterfaceListInThirtyTwoBitRecords)
{
	native.interfaces = 3;
	auto *c = at<compat_ifconf>(0);
	*c = {64, 0};
	EXPECT_EQ(dev_ifconf(3, 0x8912, to32(c), nullptr), 0);
	EXPECT_EQ(c->ifc_len, 96);
	EXPECT_TRUE(native.lifted);

	native.interfaces = 4;
	char *buf = at<char>(256);
	memset(buf, 0x77, 200);
	*c = {64, to32(buf)};
	EXPECT_EQ(dev_ifconf(3, 0x8912, to32(c), nullptr), 0);
	EXPECT_EQ(c->ifc_len, 64);
	EXPECT_STREQ(buf, "if0");
	EXPECT_EQ(buf[16], 0x10);
	EXPECT_STREQ(buf + 32, "if1");
	EXPECT_EQ(buf[48], 0x11);
	EXPECT_EQ((unsigned char)buf[64], 0x77) << "a record past the 32-bit length was written";

	// A length that ends inside a record: only the whole ones come back.
	memset(buf, 0x77, 200);
	*c = {70, to32(buf)};
	EXPECT_EQ(dev_ifconf(3, 0x8912, to32(c), nullptr), 0);
	EXPECT_EQ(c->ifc_len, 64);
	EXPECT_EQ((unsigned char)buf[64], 0x77) << "a record past the 32-bit length was written";

	// A negative length is no buffer room at all.
	*c = {-5, to32(buf)};
	EXPECT_EQ(dev_ifconf(3, 0x8912, to32(c), nullptr), 0);
	EXPECT_EQ(c->ifc_len, 0);
}

// The set-map request widens the 32-bit device map into the native one.
TEST_F(NetTranslators, SetDeviceMapWidened)
{
	auto *r = at<compat_ifreq>(0);
	strcpy(r->ifr_name, "eth0");
	r->ifr_map = {0x12345678, 0x9abcdef0, 0x3f8, 4, 3, 2, {}};
	EXPECT_EQ(dev_ifsioc(3, 0x8971, to32(r), nullptr), 0);
	EXPECT_STREQ((char *)native.rec, "eth0");
	EXPECT_EQ(rd<u64>(native.rec + 16), 0x12345678u);
	EXPECT_EQ(rd<u64>(native.rec + 24), 0x9abcdef0u);
	EXPECT_EQ(rd<u16>(native.rec + 32), 0x3f8);
	EXPECT_EQ(native.rec[34], 4);
	EXPECT_EQ(native.rec[35], 3);
	EXPECT_EQ(native.rec[36], 2);
}

// An IPv4 route: fields move to the native offsets, the longs widen, and
// the device name is cut to 15 characters in a kernel buffer.
TEST_F(NetTranslators, Ipv4RouteWidened)
{
	auto *rt = at<compat_rtentry>(0);
	memset(rt->rt_dst, 0xd1, 16);
	memset(rt->rt_genmask, 0xd3, 16);
	rt->rt_flags = 0x8001;
	rt->rt_metric = -2;
	rt->rt_mtu = 0xfffffff0;
	rt->rt_window = 4096;
	rt->rt_irtt = 300;
	char *name = at<char>(512);
	strcpy(name, "abcdefghijklmnopqrst");
	rt->rt_dev = to32(name);
	EXPECT_EQ(routing_ioctl(3, 0x890B, to32(rt), nullptr), 0);
	EXPECT_EQ(native.rec[8], 0xd1);
	EXPECT_EQ(native.rec[8 + 32], 0xd3);
	EXPECT_EQ(rd<u16>(native.rec + 56), 0x8001);
	EXPECT_EQ(rd<s16>(native.rec + 80), -2);
	EXPECT_EQ(rd<u64>(native.rec + 96), 0xfffffff0u);
	EXPECT_EQ(rd<u64>(native.rec + 104), 4096u);
	EXPECT_EQ(rd<u16>(native.rec + 112), 300);
	EXPECT_STREQ(native.dev, "abcdefghijklmno");

	rt->rt_dev = 0;
	EXPECT_EQ(routing_ioctl(3, 0x890B, to32(rt), nullptr), 0);
	EXPECT_EQ(rd<unsigned long>(native.rec + 88), 0u);
}

// On an IPv6 socket the route message widens its info word; the socket's
// reference is given back.
TEST_F(NetTranslators, Ipv6RouteWidened)
{
	have_socket = true;
	test_sk.sk_family = AF_INET6;
	test_sock.sk = &test_sk;
	auto *m = at<compat_in6_rtmsg>(0);
	memset(m->rtmsg_dst, 0xa1, 16);
	memset(m->rtmsg_gateway, 0xa3, 16);
	m->rtmsg_type = 7;
	m->rtmsg_dst_len = 64;
	m->rtmsg_src_len = 48;
	m->rtmsg_metric = 1024;
	m->rtmsg_info = 0xfedcba98;
	m->rtmsg_flags = 0x10003;
	m->rtmsg_ifindex = -4;
	EXPECT_EQ(routing_ioctl(3, 0x890B, to32(m), nullptr), 0);
	EXPECT_EQ(native.rec[0], 0xa1);
	EXPECT_EQ(native.rec[32], 0xa3);
	EXPECT_EQ(rd<u32>(native.rec + 48), 7u);
	EXPECT_EQ(rd<u16>(native.rec + 52), 64);
	EXPECT_EQ(rd<u16>(native.rec + 54), 48);
	EXPECT_EQ(rd<u32>(native.rec + 56), 1024u);
	EXPECT_EQ(rd<u64>(native.rec + 64), 0xfedcba98u);
	EXPECT_EQ(rd<u32>(native.rec + 72), 0x10003u);
	EXPECT_EQ(rd<s32>(native.rec + 76), -4);
	EXPECT_EQ(fputs_done, 1);
}
