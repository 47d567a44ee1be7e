// The 32-bit device-request translators of fs/compat/compat_ioctl_dev.cc
// against a recording native ioctl: the native request number, the native
// record it is given (staged in user space or in kernel memory with the
// address limit lifted), and what comes back in the 32-bit layout. "User"
// memory is a mapping below 4 GiB, so 32-bit pointers name it; its last
// page faults.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "asm/thread_info.h"
#include "fs/compat/compat_ioctl.h"
#include "vorix/compat_dev_ioctl_abi.h"
#include "vorix/errno.h"

namespace {

constexpr unsigned long USER_SIZE = 1 << 16, FAULT_PAGE = 4096;
unsigned char *user_mem;
thread_info test_ti;

bool in_user(const void *p, unsigned long n)
{
	auto *c = (const unsigned char *)p;
	return c >= user_mem && n <= USER_SIZE - FAULT_PAGE && c + n <= user_mem + USER_SIZE - FAULT_PAGE;
}
// Kernel memory is reachable only while the limit is lifted.
bool reachable(const void *p, unsigned long n) { return in_user(p, n) || test_ti.addr_limit.seg == ~0UL; }

// What the native request saw, and what it answers.
struct native_call {
	int calls;
	unsigned int fd, cmd;
	unsigned long arg;
	bool lifted;
	unsigned char rec[64];
	unsigned char answer[64];
	unsigned long answer_len;
	long ret;
} native;

u32 to32(const void *p) { return (u32)(unsigned long)p; }
template <typename T> T *at(unsigned long off) { return (T *)(user_mem + off); }

struct Translators : ::testing::Test {
	void SetUp() override
	{
		if (!user_mem) {
			void *m = mmap(nullptr, USER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
				       -1, 0);
			ASSERT_NE(m, MAP_FAILED);
			user_mem = (unsigned char *)m;
		}
		memset(&native, 0, sizeof(native));
		memset(user_mem, 0, USER_SIZE - FAULT_PAGE);
		test_ti.addr_limit.seg = 0xC0000000UL;
	}
	// The native record as the recorder copied it.
	template <typename T> T seen() const
	{
		T t;
		memcpy(&t, native.rec, sizeof(t));
		return t;
	}
	template <typename T> void answer(const T &t, long ret = 0)
	{
		memcpy(native.answer, &t, sizeof(t));
		native.answer_len = sizeof(t);
		native.ret = ret;
	}
};

} // namespace

extern "C" {
thread_info *current_thread_info(void) { return &test_ti; }
int access_ok(int, const void *addr, unsigned long size) { return reachable(addr, size); }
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
int __get_user_4(const void *p, unsigned long *v)
{
	u32 x;
	if (copy_from_user(&x, p, 4))
		return -EFAULT;
	*v = x;
	return 0;
}
int __put_user_4(unsigned long v, void *p)
{
	u32 x = (u32)v;
	return copy_to_user(p, &x, 4) ? -EFAULT : 0;
}
// The scratch area sits at the top of the good user memory.
void *compat_alloc_user_space(long len) { return user_mem + USER_SIZE - FAULT_PAGE - len; }
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	native.calls++;
	native.fd = fd;
	native.cmd = cmd;
	native.arg = arg;
	native.lifted = test_ti.addr_limit.seg == ~0UL;
	unsigned long n = sizeof(native.rec);
	while (n && !reachable((void *)arg, n))
		n--;
	// A record in kernel memory is only as long as the number says, or
	// for numbers without a size, as long as the answer the test set.
	if (!in_user((void *)arg, 1)) {
		unsigned long len = (cmd >> 16) & 0x3fff;
		if (!len)
			len = native.answer_len;
		if (len < n)
			n = len;
	}
	memcpy(native.rec, (void *)arg, n);
	if (native.ret == 0 && native.answer_len)
		memcpy((void *)arg, native.answer, native.answer_len);
	return native.ret;
}
}

using namespace compat_ioctl;

// Records that carry a user pointer are widened into the scratch area below
// the stack, the pointer zero-extended; the native number is the Part's.
TEST_F(Translators, PointerRecordsAreStagedWidened)
{
	u32 buf = to32(user_mem + 0x800);
	struct row {
		const char *name;
		long (*h)(unsigned int, unsigned int, unsigned long, file *);
		unsigned int cmd32, native_cmd;
		std::vector<u32> in;		// the 32-bit record, in words
		unsigned long native_size;
		std::vector<std::pair<unsigned, u64>> fields;	// native offset, value (8 bytes at 8)
	} rows[] = {
		{"ppp compress", ppp_ioctl_trans, PPPIOCSCOMPRESS32, PPPIOCSCOMPRESS, {buf, 40, 1}, 16,
		 {{0, buf}, {8, 40 | (1ULL << 32)}}},
		{"ppp pass filter", ppp_sock_fprog_ioctl_trans, PPPIOCSPASS32, PPPIOCSPASS, {3, buf}, 16, {{0, 3}, {8, buf}}},
		{"ppp active filter", ppp_sock_fprog_ioctl_trans, PPPIOCSACTIVE32, PPPIOCSACTIVE, {2, buf}, 16,
		 {{0, 2}, {8, buf}}},
		{"i2c smbus", do_i2c_smbus_ioctl, I2C_SMBUS, I2C_SMBUS, {0x0701, 5, buf}, 16, {{0, 0x0701 | (5ULL << 32)}, {8, buf}}},
		{"still picture", do_video_stillpicture, VIDEO_STILLPICTURE, VIDEO_STILLPICTURE, {buf, 77}, 16,
		 {{0, buf}, {8, 77}}},
		{"spu palette", do_video_set_spu_palette, VIDEO_SET_SPU_PALETTE, VIDEO_SET_SPU_PALETTE, {16, buf}, 16,
		 {{0, 16}, {8, buf}}},
		{"printer time-out", lp_timeout_trans, LPSETTIMEOUT, LPSETTIMEOUT, {(u32)-3, 500}, 16,
		 {{0, (u64)-3LL}, {8, 500}}},
	};
	for (const row &r : rows) {
		SetUp();
		memcpy(user_mem, r.in.data(), r.in.size() * 4);
		EXPECT_EQ(r.h(4, r.cmd32, to32(user_mem), nullptr), 0) << r.name;
		EXPECT_EQ(native.calls, 1) << r.name;
		EXPECT_EQ(native.cmd, r.native_cmd) << r.name;
		EXPECT_FALSE(native.lifted) << r.name;
		EXPECT_EQ(native.arg, (unsigned long)(user_mem + USER_SIZE - FAULT_PAGE - r.native_size)) << r.name;
		for (auto [off, v] : r.fields) {
			u64 got = 0;
			memcpy(&got, native.rec + off, 8);
			EXPECT_EQ(got, v) << r.name << " at " << off;
		}
		// A record that faults never reaches the driver.
		SetUp();
		EXPECT_EQ(r.h(4, r.cmd32, to32(user_mem + USER_SIZE - FAULT_PAGE), nullptr), -EFAULT) << r.name;
		EXPECT_EQ(native.calls, 0) << r.name;
	}
}

// Records of longs are read back from a kernel record into 32-bit words.
TEST_F(Translators, LongsComeBackNarrowed)
{
	mtget mt = {1, 2, 3, 4, 5, 6, 7};
	answer(mt);
	EXPECT_EQ(mt_ioctl_trans(3, MTIOCGET32, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)MTIOCGET);
	EXPECT_TRUE(native.lifted);
	EXPECT_EQ(test_ti.addr_limit.seg, 0xC0000000UL);
	u32 words[8];
	memcpy(words, user_mem, sizeof(words));
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(words[i], (u32)(i + 1));
	EXPECT_EQ(words[7], 0u);

	SetUp();
	answer((s64)0x123456789LL);
	EXPECT_EQ(mt_ioctl_trans(3, MTIOCPOS32, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)MTIOCPOS);
	EXPECT_EQ(*at<u32>(0), 0x23456789u);
	EXPECT_EQ(*at<u32>(4), 0u);

	SetUp();
	answer(0xffffffff0000000fUL);
	EXPECT_EQ(w_long(3, I2C_FUNCS, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)I2C_FUNCS);
	EXPECT_TRUE(native.lifted);
	EXPECT_EQ(*at<u32>(0), 0xfu);
	EXPECT_EQ(*at<u32>(4), 0u);

	// The mount owner is 16 bits natively, 32 for the caller; a positive
	// native answer is passed on.
	SetUp();
	*at<u32>(0) = 0xdeadbeef;
	answer((u16)0xfffe, 0);
	EXPECT_EQ(do_smb_getmountuid(3, SMB_IOC_GETMOUNTUID32, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)SMB_IOC_GETMOUNTUID);
	EXPECT_EQ(*at<u32>(0), 0xfffeu);

	// The automounter's time-out goes in as a long and comes back.
	SetUp();
	*at<u32>(0) = 90;
	EXPECT_EQ(ioc_settimeout(3, AUTOFS_IOC_SETTIMEOUT32, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)AUTOFS_IOC_SETTIMEOUT);
	EXPECT_EQ(seen<u64>(), 90u);

	// Video events: type, the low half of the time stamp, three words.
	SetUp();
	video_event ev = {};
	ev.type = 5;
	ev.timestamp = 0x1111111122222222LL;
	ev.u[0] = 7;
	ev.u[1] = 8;
	ev.u[2] = 9;
	answer(ev);
	EXPECT_EQ(do_video_get_event(3, VIDEO_GET_EVENT, to32(user_mem), nullptr), 0);
	video_event32 e32;
	memcpy(&e32, user_mem, sizeof(e32));
	EXPECT_EQ(e32.type, 5);
	EXPECT_EQ((u32)e32.timestamp, 0x22222222u);
	EXPECT_EQ(e32.u[0], 7u);
	EXPECT_EQ(e32.u[2], 9u);

	// A native error leaves the caller's record alone.
	SetUp();
	*at<u32>(0) = 0xdeadbeef;
	answer(mt, -ENOTTY);
	EXPECT_EQ(mt_ioctl_trans(3, MTIOCGET32, to32(user_mem), nullptr), -ENOTTY);
	EXPECT_EQ(*at<u32>(0), 0xdeadbeefu);
}

// Raw binding: 20 bytes packed for 32-bit programs, 24 natively; only the
// query writes back.
TEST_F(Translators, RawBinding)
{
	raw_config_request32 c = {3, 8, 17};
	memcpy(user_mem, &c, sizeof(c));
	answer(raw_config_request{9, 9, 9});
	EXPECT_EQ(raw_ioctl(3, RAW_SETBIND, to32(user_mem), nullptr), 0);
	EXPECT_EQ(memcmp(user_mem, &c, sizeof(c)), 0);
	raw_config_request n = seen<raw_config_request>();
	EXPECT_TRUE(native.lifted);
	EXPECT_EQ(native.cmd, (unsigned)RAW_SETBIND);
	EXPECT_EQ(n.raw_minor, 3u);
	EXPECT_EQ(n.block_major, 8u);
	EXPECT_EQ(n.block_minor, 17u);

	SetUp();
	memcpy(user_mem, &c, sizeof(c));
	answer(raw_config_request{3, 65, 0x100000002ULL});
	EXPECT_EQ(raw_ioctl(3, RAW_GETBIND, to32(user_mem), nullptr), 0);
	memcpy(&c, user_mem, sizeof(c));
	EXPECT_EQ(c.block_major, 65u);
	EXPECT_EQ(c.block_minor, 0x100000002ULL);

	// A record that runs into the faulting page is refused whole.
	SetUp();
	EXPECT_EQ(raw_ioctl(3, RAW_SETBIND, to32(user_mem + USER_SIZE - FAULT_PAGE - 12), nullptr), -EFAULT);
	EXPECT_EQ(native.calls, 0);
}

// The bus transfer list: 12-byte messages widened to 16 after a native
// header that points at them; more than 42 messages, or fewer than none,
// are refused.
TEST_F(Translators, I2cTransferList)
{
	i2c_msg32 m[2] = {{0x50, 1, 4, to32(user_mem + 0x400)}, {0x51, 0, 2, to32(user_mem + 0x500)}};
	memcpy(user_mem + 0x100, m, sizeof(m));
	i2c_rdwr_ioctl_data32 d = {to32(user_mem + 0x100), 2};
	memcpy(user_mem, &d, sizeof(d));
	EXPECT_EQ(do_i2c_rdwr_ioctl(3, I2C_RDWR, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)I2C_RDWR);
	i2c_rdwr_ioctl_data h = seen<i2c_rdwr_ioctl_data>();
	EXPECT_EQ(h.nmsgs, 2u);
	EXPECT_EQ(h.msgs, native.arg + 16);
	i2c_msg got[2];
	memcpy(got, (void *)h.msgs, sizeof(got));
	EXPECT_EQ(got[0].addr, 0x50);
	EXPECT_EQ(got[0].flags, 1);
	EXPECT_EQ(got[0].len, 4);
	EXPECT_EQ(got[0].buf, (u64)to32(user_mem + 0x400));
	EXPECT_EQ(got[1].addr, 0x51);
	EXPECT_EQ(got[1].buf, (u64)to32(user_mem + 0x500));

	for (int count : {42, 43, -1}) {
		SetUp();
		d = {to32(user_mem + 0x100), count};
		memcpy(user_mem, &d, sizeof(d));
		EXPECT_EQ(do_i2c_rdwr_ioctl(3, I2C_RDWR, to32(user_mem), nullptr), count == 42 ? 0 : -EINVAL) << count;
	}
}

// ATM: the interface requests are renumbered and their records widened,
// the SONET ones keep their number; after success only the length comes
// back; the name list has a record of its own.
TEST_F(Translators, AtmInterfaces)
{
	struct row {
		unsigned int cmd32, native_cmd;
	} rows[] = {{ATM_GETLINKRATE32, ATM_GETLINKRATE}, {ATM_QUERYLOOP32, ATM_QUERYLOOP},
		    {ATM_GETSTAT32, ATM_GETSTAT},	  {SONET_GETSTAT, SONET_GETSTAT},
		    {SONET_GETFRSENSE, SONET_GETFRSENSE}};
	for (const row &r : rows) {
		SetUp();
		atmif_sioc32 c = {2, 64, to32(user_mem + 0x200)};
		memcpy(user_mem, &c, sizeof(c));
		answer(atmif_sioc{2, 12, to32(user_mem + 0x200)});
		EXPECT_EQ(do_atm_ioctl(3, r.cmd32, to32(user_mem), nullptr), 0) << std::hex << r.cmd32;
		EXPECT_EQ(native.cmd, r.native_cmd);
		atmif_sioc n;
		memcpy(&n, native.rec, sizeof(n));
		EXPECT_EQ(n.number, 2);
		EXPECT_EQ(n.length, 64);
		EXPECT_EQ(n.arg, (u64)to32(user_mem + 0x200));
		memcpy(&c, user_mem, sizeof(c));
		EXPECT_EQ(c.length, 12);
	}

	SetUp();
	atm_iobuf32 b = {100, to32(user_mem + 0x300)};
	memcpy(user_mem, &b, sizeof(b));
	answer(atm_iobuf{24, to32(user_mem + 0x300)});
	EXPECT_EQ(do_atm_ioctl(3, ATM_GETNAMES32, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)ATM_GETNAMES);
	atm_iobuf nb = seen<atm_iobuf>();
	EXPECT_EQ(nb.length, 100);
	EXPECT_EQ(nb.buffer, (u64)to32(user_mem + 0x300));
	memcpy(&b, user_mem, sizeof(b));
	EXPECT_EQ(b.length, 24);

	SetUp();
	EXPECT_EQ(do_atm_ioctl(3, 0x400C6199, to32(user_mem), nullptr), -EINVAL);
	EXPECT_EQ(native.calls, 0);
}

// PPP idle times come back as two 32-bit words.
TEST_F(Translators, PppIdle)
{
	answer(ppp_idle{5, 0x100000007LL});
	EXPECT_EQ(ppp_ioctl_trans(3, PPPIOCGIDLE32, to32(user_mem), nullptr), 0);
	EXPECT_EQ(native.cmd, (unsigned)PPPIOCGIDLE);
	EXPECT_FALSE(native.lifted);
	EXPECT_EQ(*at<u32>(0), 5u);
	EXPECT_EQ(*at<u32>(4), 7u);
	EXPECT_EQ(*at<u32>(8), 0u);
}
