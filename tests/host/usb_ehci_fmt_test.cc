// The EHCI register lines of the log and the registers debug file.
#include <gtest/gtest.h>
#include <string>
#include "drivers/usb/host/ehci.h"

namespace {
TEST(EhciFormat, RegisterLines)
{
	struct {
		// The three formatters take no buffer size, so a caller must always hand them at least
		// EHCI_FMT_LEN bytes.
		int (*fmt)(char *, const char *, u32);
		// An empty label must leave no leading space; any other is followed by one.
		const char *label;
		u32 value;
		// Flags print from the highest bit down, and multi-bit fields are decoded: in command
		// 010b08, bits 16-23 give ithresh=1, bits 8-9 give park=3 and bits 2-3, being 2, give
		// period=256.
		const char *want;
	} cases[] = {
		{ehci_format_status, "", 0xf03f, "status f03f Async Periodic Recl Halt IAA FATAL FLR PCD ERR INT"},
		{ehci_format_status, "fatal", 0x1010, "fatal status 1010 Halt FATAL"},
		{ehci_format_status, "", 0, "status 0000"},
		{ehci_format_command, "", 0x080031, "command 080031 (park)=0 ithresh=8 Async Periodic period=1024 RUN"},
		{ehci_format_command, "init", 0x010b08, "init command 010b08 park=3 ithresh=1 period=256 HALT"},
		{ehci_format_command, "reset", 0x0000c6, "reset command 0000c6 (park)=0 ithresh=0 LReset IAAD period=512 Reset HALT"},
		{ehci_format_command, "", 0x00000c, "command 00000c (park)=0 ithresh=0 period=?? HALT"},
		{ehci_format_intrenable, "", 0x37, "intrenable 37 IAA FATAL PCD ERR INT"},
	};
	for (auto &c : cases) {
		char buf[EHCI_FMT_LEN];
		int n = c.fmt(buf, c.label, c.value);
		EXPECT_EQ(std::string(buf), c.want);
		// The return value counts the characters written, without the terminating NUL.
		EXPECT_EQ(n, (int)strlen(c.want));
	}
}

TEST(EhciFormat, PortLines)
{
	struct {
		const char *label;
		int port;
		u32 value;
		// sig comes from bits 10-11: 0 is se0, 1 is k, 2 is j, and 3 prints as a question mark.
		const char *want;
	} cases[] = {
		{"", 1, 0x001005, "port 1 status 001005 POWER sig=se0 PE CONNECT"},
		{"GetStatus", 3, 0x002400, "GetStatus port 3 status 002400 OWNER sig=k"},
		{"", 2, 0x0019ff, "port 2 status 0019ff POWER sig=j RESET SUSPEND RESUME OCC OC PEC PE CSC CONNECT"},
		{"", 6, 0x000c00, "port 6 status 000c00 sig=?"},
	};
	for (auto &c : cases) {
		char buf[EHCI_FMT_LEN];
		(void)ehci_format_port(buf, c.label, c.port, c.value);
		EXPECT_EQ(std::string(buf), c.want);
	}
	// Every bit and a long label still fit the line: cut, never overrun.
	char buf[EHCI_FMT_LEN + 8];
	// The eight bytes past EHCI_FMT_LEN act as a guard: an overrun would replace the first x.
	memset(buf, 'x', sizeof(buf));
	int n = ehci_format_port(buf, "a-rather-long-label", 15, 0x7fffff);
	// Unlike snprintf, a cut line returns the length kept, so n can index the terminator.
	EXPECT_LE(n, EHCI_FMT_LEN - 1);
	EXPECT_EQ(buf[n], 0);
	EXPECT_EQ(buf[EHCI_FMT_LEN], 'x');
}
TEST(EhciFormat, CapabilityLines)
{
	char buf[128];
	(void)ehci_format_hcs_params(buf, sizeof(buf), "reset", 0x00103206);
	// Clear bits are named here too: bit 7 clear prints ordered, bit 4 clear prints !ppc.
	EXPECT_EQ(std::string(buf), "reset hcs_params 0x103206 dbg=1 cc=3 pcc=2 ordered !ppc ports=6");
	(void)ehci_format_hcs_params(buf, sizeof(buf), "reset", 0x00211396);
	EXPECT_EQ(std::string(buf), "reset hcs_params 0x211396 dbg=2 ind cc=1 pcc=3 ports=6");
	const u8 route[] = {0x01, 0x23, 0x40};
	(void)ehci_format_portroute(buf, sizeof(buf), "reset", route, 5);
	// Each byte holds two ports, high nibble first, so five ports end at the 4 of 0x40.
	EXPECT_EQ(std::string(buf), "reset portroute 0 1 2 3 4 ");
	(void)ehci_format_hcc_params(buf, sizeof(buf), "reset", 0x6871);
	EXPECT_EQ(std::string(buf), "reset hcc_params 6871 thresh 7 uframes 1024 64 bit addr");
	(void)ehci_format_hcc_params(buf, sizeof(buf), "reset", 0x0086);
	// Bit 7 selects caching frame in place of a microframe threshold.
	EXPECT_EQ(std::string(buf), "reset hcc_params 0086 caching frame 256/512/1024 park");
}
}  // namespace
