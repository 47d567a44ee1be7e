// Kexec loads before any page is taken: the segment checks (alignment,
// limits, overlaps, buffers longer than their destination) and the
// "crashkernel=" option in both its forms.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/kexec.h"
#include "vorix/kexec_image.h"

namespace {

kexec_segment seg(unsigned long mem, size_t memsz, size_t bufsz = 0)
{
	return {nullptr, bufsz, mem, memsz};
}

TEST(KexecSegments, Checks)
{
	struct {
		const char *what;
		std::vector<kexec_segment> segs;
		int want;
	} cases[] = {
		{"none", {}, 0},
		{"one page-aligned", {seg(0x100000, 0x100000, 10)}, 0},
		{"end not page aligned", {seg(0x1000, 0x1800)}, -EADDRNOTAVAIL},
		{"start not page aligned", {seg(0x1800, 0x1000)}, -EADDRNOTAVAIL},
		{"end at the limit", {seg(0xfffffff000UL, 0x1000)}, -EADDRNOTAVAIL},
		{"end just below the limit", {seg(0xffffffe000UL, 0x1000)}, 0},
		{"end wraps", {seg(0xfffffffffffff000UL, 0x2000)}, -EADDRNOTAVAIL},
		{"overlap", {seg(0x100000, 0x100000), seg(0x1ff000, 0x101000)}, -EINVAL},
		{"one inside another", {seg(0x100000, 0x100000), seg(0x180000, 0x1000)}, -EINVAL},
		{"touching", {seg(0x100000, 0x100000), seg(0x200000, 0x100000)}, 0},
		{"buffer longer than its destination", {seg(0x100000, 0x1000, 0x1001)}, -EINVAL},
		{"empty buffer, two zero pages", {seg(0x100000, 0x2000, 0)}, 0},
		{"third overlaps the first", {seg(0x100000, 0x1000), seg(0x300000, 0x1000), seg(0x100000, 0x1000)},
		 -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kexec_check_segments(c.segs.data(), c.segs.size()), c.want) << c.what;
}

struct ck_result {
	int ret;
	unsigned long long size, base;
	std::string log;
};

ck_result ck(const char *cmdline, unsigned long long ram)
{
	std::string s = cmdline;
	ck_result r{};
	host_log_take();
	r.ret = parse_crashkernel(s.data(), ram, &r.size, &r.base);
	r.log = host_log_take();
	return r;
}

TEST(Crashkernel, Forms)
{
	const unsigned long long M = 1ULL << 20, G = 1ULL << 30;
	struct {
		const char *cmdline;
		unsigned long long ram;
		int ret;
		unsigned long long size, base;
		const char *message;
	} cases[] = {
		{"root=/dev/sda crashkernel=128M@16M quiet", 4 * G, 0, 128 * M, 16 * M, nullptr},
		{"crashkernel=64M", 4 * G, 0, 64 * M, 0, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M", 4 * G, 0, 128 * M, 0, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M", 256 * M, 0, 0, 0, nullptr},
		{"crashkernel=512M-2G:64M,2G-:128M@32M", G, 0, 64 * M, 32 * M, nullptr},
		{"crashkernel=1G-512M:64M", 4 * G, -EINVAL, 0, 0, "<4>crashkernel: end <= start\n"},
		{"crashkernel=1G:64M", 4 * G, -EINVAL, 0, 0, "<4>crashkernel: '-' expected\n"},
		{"crashkernel=x-1G:64M", 4 * G, -EINVAL, 0, 0, "<4>crashkernel: Memory value expected\n"},
		{"crashkernel=0-1G64M:", 4 * G, -EINVAL, 0, 0, "<4>crashkernel: ':' expected\n"},
		{"crashkernel=0-:x", 4 * G, -EINVAL, 0, 0, "<4>Memory value expected\n"},
		{"crashkernel=0-:8G", 4 * G, -EINVAL, 0, 0, "<4>crashkernel: invalid size\n"},
		// The size was chosen before the base failed.
		{"crashkernel=0-:64M@x", 4 * G, -EINVAL, 64 * M, 0, "<4>Memory value expected after '@'\n"},
		{"crashkernel=abc", 4 * G, -EINVAL, 0, 0, "<4>crashkernel: memory value expected\n"},
		{"crashkernel=64M crashkernel=32M@48M", 4 * G, 0, 32 * M, 48 * M, nullptr},
		{"quiet", 4 * G, -EINVAL, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		ck_result r = ck(c.cmdline, c.ram);
		EXPECT_EQ(r.ret, c.ret) << c.cmdline;
		EXPECT_EQ(r.size, c.size) << c.cmdline;
		EXPECT_EQ(r.base, c.base) << c.cmdline;
		if (c.message) {
			EXPECT_EQ(r.log, c.message) << c.cmdline;
		}
	}
}

} // namespace
