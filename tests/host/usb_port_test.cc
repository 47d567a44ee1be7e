// The hub's port logic over a simulated port (debounce, reset verdicts,
// speeds) and the EHCI qTD arithmetic (buffer pages, status codes).
#include <gtest/gtest.h>
#include <vector>
#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ehci.h"
#include "vorix/errno.h"

namespace {
// A port whose status follows a script, one entry per read; the last
// entry repeats. The connect-change bit stays until cleared.
struct sim_port {
	// Each pair is a read's status word and its change word. It must hold at least one entry,
	// because the index clamp in sim_status takes size() - 1.
	std::vector<std::pair<u16, u16>> script;
	size_t pos = 0;
	bool change_cleared = false;
	int clears = 0;
	int slept = 0;
	// The number of reads that succeed before one fails; -1 matches no position, so no read fails.
	int fail_at = -1;
};
int sim_status(void *c, u16 *st, u16 *ch)
{
	auto *p = (sim_port *)c;
	// pos does not advance on a failure, so every later read fails too. With fail_at 2, reads 0
	// and 1 succeed and the third returns -EPIPE.
	if ((int)p->pos == p->fail_at)
		return -EPIPE;
	auto e = p->script[std::min(p->pos, p->script.size() - 1)];
	p->pos++;
	*st = e.first;
	*ch = p->change_cleared ? 0 : e.second;
	return 0;
}
void sim_clear(void *c)
{
	auto *p = (sim_port *)c;
	// Stays set for the rest of the run, so change bits in later script entries are hidden as
	// well.
	p->change_cleared = true;
	p->clears++;
}
// Only adds up the requested time, so a 1500 ms timeout is tested without waiting.
void sim_sleep(void *c, int ms) { ((sim_port *)c)->slept += ms; }
constexpr hub_port_ops sim_ops = {sim_status, sim_clear, sim_sleep, nullptr};

constexpr u16 CONN = USB_PORT_STAT_CONNECTION, POWER = USB_PORT_STAT_POWER, CC = USB_PORT_STAT_C_CONNECTION;

struct debounce_case {
	const char *name;
	std::vector<std::pair<u16, u16>> script;
	int fail_at;
	int want;		/* the status, or an errno */
	// Inclusive bounds in simulated milliseconds. A bounce on the second and third reads costs up
	// to two extra 25 ms steps: 50 + 100 = 150.
	int want_slept_min, want_slept_max;
};

class Debounce : public ::testing::TestWithParam<debounce_case> {};
TEST_P(Debounce, Script)
{
	const debounce_case &c = GetParam();
	sim_port p;
	p.script = c.script;
	p.fail_at = c.fail_at;
	int r = hub_port_debounce_core(&sim_ops, &p);
	EXPECT_EQ(r, c.want);
	EXPECT_GE(p.slept, c.want_slept_min);
	EXPECT_LE(p.slept, c.want_slept_max);
	// Holds for every case, whatever bounds its table row gives.
	EXPECT_LE(p.slept, HUB_DEBOUNCE_TIMEOUT);
}

// A port flapping on every read never holds still.
std::vector<std::pair<u16, u16>> flapping()
{
	// The script must outlast the timeout, since its repeating last entry would look stable. At 25
	// ms a read, 1500 ms uses about 60 of the 200 entries.
	std::vector<std::pair<u16, u16>> s;
	for (int i = 0; i < 200; i++)
		s.push_back({(u16)(POWER | (i & 1 ? CONN : 0)), 0});
	return s;
}

const debounce_case debounce_cases[] = {
	// First read sets the reference, then four stable 25 ms steps.
	{"stable_connect", {{POWER | CONN, CC}}, -1, POWER | CONN, 100, 100},
	{"stable_disconnect", {{POWER, 0}}, -1, POWER, 100, 100},
	{"bounce_then_settle", {{POWER | CONN, CC}, {POWER, 0}, {POWER | CONN, 0}}, -1, POWER | CONN, 125, 150},
	{"never_settles", flapping(), -1, -ETIMEDOUT, 1500, 1500},
	{"status_read_fails", {{POWER | CONN, 0}}, 2, -EPIPE, 0, 50},
};
// gtest builds test names from letters, digits and underscores, so the name field of each case
// must keep to those and be unique.
INSTANTIATE_TEST_SUITE_P(Usb, Debounce, ::testing::ValuesIn(debounce_cases),
			 [](const ::testing::TestParamInfo<debounce_case> &i) { return std::string(i.param.name); });

TEST(HubPort, DebounceClearsTheConnectChangeOnce)
{
	sim_port p;
	p.script = {{POWER | CONN, CC}};
	EXPECT_EQ(hub_port_debounce_core(&sim_ops, &p), POWER | CONN);
	// The script reports the change on every read until it is cleared, so a count of one also
	// shows that the cleared bit is not acknowledged again.
	EXPECT_EQ(p.clears, 1);
}

struct reset_case {
	u16 status, change;
	hub_reset_verdict want;
};
TEST(HubPort, ResetVerdicts)
{
	// The order of the checks matters: a lost connection or a new connect change means the device
	// is gone, even when the reset has finished or the port is enabled.
	const reset_case cases[] = {
		{CONN | USB_PORT_STAT_RESET, 0, HUB_RESET_WAIT},
		{CONN | USB_PORT_STAT_ENABLE, USB_PORT_STAT_C_RESET, HUB_RESET_DONE},
		{CONN, USB_PORT_STAT_C_RESET, HUB_RESET_NOT_ENABLED},
		{0, USB_PORT_STAT_C_RESET, HUB_RESET_GONE},
		{CONN | USB_PORT_STAT_ENABLE, CC, HUB_RESET_GONE},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hub_port_reset_step(c.status, c.change), c.want) << std::hex << c.status << " " << c.change;
}

TEST(HubPort, SpeedFromStatus)
{
	EXPECT_EQ(hub_portstatus_speed(USB_PORT_STAT_HIGH_SPEED, true), USB_SPEED_HIGH);
	EXPECT_EQ(hub_portstatus_speed(USB_PORT_STAT_LOW_SPEED, true), USB_SPEED_LOW);
	// With no speed bit set the port counts as full speed, which the text function below gives as
	// 12 Mb/s.
	EXPECT_EQ(hub_portstatus_speed(0, false), USB_SPEED_FULL);
	EXPECT_STREQ(hub_portspeed_text(0x400), "480 Mb/s");
	EXPECT_STREQ(hub_portspeed_text(0x200), "1.5 Mb/s");
	EXPECT_STREQ(hub_portspeed_text(0x800), "5.0 Gb/s");
	EXPECT_STREQ(hub_portspeed_text(0), "12 Mb/s");
}

struct fill_case {
	const char *name;
	u64 addr;
	unsigned int len, maxp;
	unsigned int want_count;
	// Counts the buffer pointers in use, the first one included even for a zero length. A start of
	// 0x10f00 with 512 bytes ends at 0x11100, so it needs two. From 0x10100, five pages hold 20480
	// - 256 = 20224 bytes, which rounds down to 39 packets of 512, or 19968.
	int want_pages;
};
TEST(EhciQtd, FillPages)
{
	const fill_case cases[] = {
		{"small_aligned", 0x10000, 512, 512, 512, 1},
		{"within_first_page", 0x10100, 100, 512, 100, 1},
		{"crosses_a_page", 0x10f00, 512, 512, 512, 2},
		{"exactly_five_pages", 0x10000, 5 * 4096, 512, 5 * 4096, 5},
		// Unaligned start: 4.9 pages fit, cut back to whole packets.
		{"too_long_cut_to_packets", 0x10100, 6 * 4096, 512, 5 * 4096 - 512, 5},
		{"zero_length", 0x10000, 0, 512, 0, 1},
	};
	for (const auto &c : cases) {
		// Must start zeroed, because the loop below takes a non-zero pointer as a page in use.
		ehci_qtd q = {};
		unsigned int n = ehci_qtd_fill(&q, c.addr, c.len, QTD_STS_ACTIVE, c.maxp);
		EXPECT_EQ(n, c.want_count) << c.name;
		EXPECT_EQ(QTD_LENGTH(q.hw_token), c.want_count) << c.name;
		EXPECT_TRUE(q.hw_token & QTD_STS_ACTIVE) << c.name;
		// Only the first pointer keeps the offset within its page; the later ones must be
		// page-aligned.
		EXPECT_EQ(q.hw_buf[0], (u32)c.addr) << c.name;
		int pages = 1;
		for (int i = 1; i < 5; i++)
			if (q.hw_buf[i]) {
				EXPECT_EQ(q.hw_buf[i] & 0xfff, 0u) << c.name;
				EXPECT_EQ(q.hw_buf[i], (u32)((c.addr & ~0xfffull) + 0x1000ull * i)) << c.name;
				pages++;
			}
		EXPECT_EQ(pages, c.want_pages) << c.name;
		// A qTD that does not reach the end of the data must stop on a packet boundary, as a short
		// packet would end the transfer early. A final piece, such as 100 bytes, may be short.
		if (c.len > c.want_count) {
			EXPECT_EQ(n % c.maxp, 0u) << c.name;
		}
	}
}

TEST(EhciQtd, HighAddressesGoToTheHighWords)
{
	ehci_qtd q = {};
	(void)ehci_qtd_fill(&q, 0x123450000ull, 8192, 0, 512);
	EXPECT_EQ(q.hw_buf[0], 0x23450000u);
	EXPECT_EQ(q.hw_buf_hi[0], 1u);
	// 8192 bytes from an aligned start cover two pages, and each page pointer needs its own high
	// word.
	EXPECT_EQ(q.hw_buf_hi[1], 1u);
}

TEST(EhciQtd, StatusCodes)
{
	struct {
		u32 token;
		// Direction decides the result only for the QTD_STS_DBE rows: -ENOSR when reading, -ECOMM
		// when writing.
		bool in;
		int want;
	} cases[] = {
		{QTD_STS_ACTIVE, true, -EINPROGRESS},
		{0, true, 0},
		{QTD_STS_HALT | (3u << 10), true, -EPIPE},
		{QTD_STS_HALT | QTD_STS_BABBLE, true, -EOVERFLOW},
		{QTD_STS_HALT | QTD_STS_DBE, true, -ENOSR},
		{QTD_STS_HALT | QTD_STS_DBE, false, -ECOMM},
		{QTD_STS_HALT | QTD_STS_XACT, true, -EPROTO},
		{QTD_STS_HALT | QTD_STS_MMF, false, -EPROTO},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ehci_qtd_status(c.token, c.in), c.want) << std::hex << c.token;
}
}  // namespace

TEST(HubPort, LedBlinkingAlternatesItsPhases)
{
	// hub_led_step rewrites this array in place, so each step starts from the modes the previous
	// one left. After two steps the modes are back where they began.
	u8 modes[4] = {HUB_LED_MODE_GREEN_BLINK, HUB_LED_MODE_AMBER_BLINK, HUB_LED_MODE_ALT_GREEN, HUB_LED_MODE_AUTO};
	u8 sel[4];
	struct {
		u8 sel[4];
		u8 modes[4];
	} const steps[] = {
		{{HUB_LED_GREEN, HUB_LED_AMBER, HUB_LED_GREEN, HUB_LED_KEEP},
		 {HUB_LED_MODE_GREEN_OFF, HUB_LED_MODE_AMBER_OFF, HUB_LED_MODE_ALT_AMBER, HUB_LED_MODE_AUTO}},
		{{HUB_LED_OFF, HUB_LED_OFF, HUB_LED_AMBER, HUB_LED_KEEP},
		 {HUB_LED_MODE_GREEN_BLINK, HUB_LED_MODE_AMBER_BLINK, HUB_LED_MODE_ALT_GREEN, HUB_LED_MODE_AUTO}},
	};
	for (const auto &st : steps) {
		EXPECT_TRUE(hub_led_step(modes, 4, false, sel));
		EXPECT_EQ(memcmp(sel, st.sel, 4), 0);
		EXPECT_EQ(memcmp(modes, st.modes, 4), 0);
	}
	// Nothing blinking and no cycling: the work stops.
	u8 idle[4] = {};
	EXPECT_FALSE(hub_led_step(idle, 4, false, sel));
	// sel still held the selections of the second step, so this shows that it is overwritten even
	// when the function returns false.
	for (u8 v : sel)
		EXPECT_EQ(v, HUB_LED_KEEP);
}

TEST(HubPort, LedCycleMovesOnePortAndWraps)
{
	u8 modes[3] = {HUB_LED_MODE_CYCLE, HUB_LED_MODE_AUTO, HUB_LED_MODE_AUTO};
	u8 sel[3];
	for (unsigned int step = 1; step <= 4; step++) {
		// The marker moves 0 to 1, 1 to 2, 2 to 0, then 0 to 1 again; the third step is the wrap.
		unsigned int from = (step - 1) % 3, to = step % 3;
		EXPECT_TRUE(hub_led_step(modes, 3, true, sel)) << step;
		EXPECT_EQ(sel[to], HUB_LED_GREEN) << step;
		EXPECT_EQ(modes[to], HUB_LED_MODE_CYCLE) << step;
		if (from != to) {
			EXPECT_EQ(sel[from], HUB_LED_AUTO) << step;
			EXPECT_EQ(modes[from], HUB_LED_MODE_AUTO) << step;
		}
	}
	// A blinking port holds the cycle back.
	modes[0] = HUB_LED_MODE_AMBER_BLINK;
	// The fourth step left the cycle marker on port index 1; it is removed so that the blinking
	// port is the only active one.
	modes[1] = modes[2] = HUB_LED_MODE_AUTO;
	EXPECT_TRUE(hub_led_step(modes, 3, true, sel));
	EXPECT_EQ(sel[0], HUB_LED_AMBER);
	// Cycling is still requested by the true argument, yet neither idle port is given the green
	// light.
	EXPECT_EQ(sel[1], HUB_LED_KEEP);
	EXPECT_EQ(sel[2], HUB_LED_KEEP);
}
