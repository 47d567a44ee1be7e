// The congestion-control registry (registration, the default, the allowed
// list, the per-socket choice), Reno's slow start and additive increase,
// and CUBIC: the cube root, the reduction with fast convergence, the
// window curve over time, the TCP-friendly region and HyStart's floor.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_support.h"
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/sysctl.h"
#include "vorix/time.h"

extern "C" {
u32 cubic_root(u64 a);
int cubictcp_register(void);
extern tcp_congestion_ops cubictcp;
extern volatile unsigned long jiffies;

static bool host_cap_net_admin;
static int modules_requested;
int capable(int) { return host_cap_net_admin; }
int __request_module(bool, const char *, ...)
{
	modules_requested++;
	return -ENOENT;
}
static int refusing_module_gets;
int try_module_get(module *) { return refusing_module_gets ? (refusing_module_gets--, 0) : 1; }
void module_put(module *) {}
void synchronize_rcu(void) {}
int sysctl_tcp_abc;
int sysctl_tcp_max_ssthresh;
int sysctl_tcp_tso_win_divisor = 3;
// The 1000 Hz clock.
unsigned long usecs_to_jiffies(unsigned int u) { return (u + 999) / 1000; }
// The sysctl and parameter plumbing is not under test here.
int proc_dostring(sysctl_table *, int, void *, size_t *, loff_t *) { return -EINVAL; }
int proc_dointvec(sysctl_table *, int, void *, size_t *, loff_t *) { return -EINVAL; }
int sysctl_string(sysctl_table *, void *, size_t *, void *, size_t) { return -EINVAL; }
int sysctl_intvec(sysctl_table *, void *, size_t *, void *, size_t) { return -EINVAL; }
sysctl_table_header *register_net_sysctl_rotable(const sysctl_path *, sysctl_table *) { return nullptr; }
int param_set_int(const char *, param_entry *) { return -EINVAL; }
int param_get_int(char *, param_entry *) { return -EINVAL; }
}

namespace {

struct test_sock {
	tcp_sock *tp;
	sock *sk;
	test_sock()
	{
		tp = (tcp_sock *)std::calloc(1, sizeof(tcp_sock));
		sk = (sock *)tp;
		sk->sk_state = TCP_ESTABLISHED;
		inet_csk(sk)->icsk_ca_ops = &tcp_init_congestion_ops;
		tp->snd_cwnd_clamp = ~0U;
		tp->snd_ssthresh = 0x7fffffff;
		tp->snd_cwnd = 2;
		tp->mss_cache = 1460;
		tp->reordering = 3;
	}
	~test_sock() { std::free(tp); }
};

std::string available()
{
	char buf[TCP_CA_BUF_MAX];
	tcp_get_available_congestion_control(buf, sizeof(buf));
	return buf;
}
std::string allowed()
{
	char buf[TCP_CA_BUF_MAX];
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	return buf;
}
std::string default_name()
{
	char buf[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(buf);
	return buf;
}

// A third algorithm that counts its set-ups.
int counted_inits;
void counted_init(sock *) { counted_inits++; }
tcp_congestion_ops counted = {
	.init = counted_init,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "counted",
};

// The start-up order: reno, then cubic, then cubic as the default.
class TcpCong : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(tcp_register_congestion_control(&tcp_reno), 0);
		ASSERT_EQ(cubictcp_register(), 0);
		ASSERT_EQ(tcp_set_default_congestion_control("cubic"), 0);
		ASSERT_EQ(tcp_register_congestion_control(&counted), 0);
	}
	void SetUp() override
	{
		host_cap_net_admin = false;
		modules_requested = 0;
		counted_inits = 0;
		refusing_module_gets = 0;
		// Back to the start-up order.
		ASSERT_EQ(tcp_set_default_congestion_control("counted"), 0);
		ASSERT_EQ(tcp_set_default_congestion_control("reno"), 0);
		ASSERT_EQ(tcp_set_default_congestion_control("cubic"), 0);
		char list[] = "cubic reno";
		ASSERT_EQ(tcp_set_allowed_congestion_control(list), 0);
		host_log_take();
	}
};

TEST_F(TcpCong, StartUpListsDefaultFirst)
{
	EXPECT_EQ(available(), "cubic reno counted");
	EXPECT_EQ(allowed(), "cubic reno");
	EXPECT_EQ(default_name(), "cubic");
	EXPECT_EQ(tcp_ca_find("cubic"), &cubictcp);
	EXPECT_EQ(tcp_ca_find("cubi"), nullptr);
	EXPECT_EQ(tcp_ca_find("cubic "), nullptr);
}

TEST_F(TcpCong, RegistrationRefusals)
{
	tcp_congestion_ops second_cubic = {.ssthresh = tcp_reno_ssthresh, .cong_avoid = tcp_reno_cong_avoid, .name = "cubic"};
	EXPECT_EQ(tcp_register_congestion_control(&second_cubic), -EEXIST);
	EXPECT_NE(host_log_take().find("TCP cubic already registered"), std::string::npos);

	struct {
		u32 (*ssthresh)(sock *);
		void (*cong_avoid)(sock *, u32, u32);
	} missing[] = {{nullptr, tcp_reno_cong_avoid}, {tcp_reno_ssthresh, nullptr}, {nullptr, nullptr}};
	for (auto &m : missing) {
		tcp_congestion_ops half = {.ssthresh = m.ssthresh, .cong_avoid = m.cong_avoid, .name = "half"};
		EXPECT_EQ(tcp_register_congestion_control(&half), -EINVAL);
		EXPECT_NE(host_log_take().find("TCP half does not implement required ops"), std::string::npos);
		EXPECT_EQ(tcp_ca_find("half"), nullptr);
	}
	EXPECT_EQ(available(), "cubic reno counted");
}

TEST_F(TcpCong, DefaultMovesToTheFrontAndIsAllowed)
{
	EXPECT_EQ(tcp_set_default_congestion_control("reno"), 0);
	EXPECT_EQ(available(), "reno cubic counted");
	EXPECT_EQ(default_name(), "reno");
	EXPECT_EQ(tcp_set_default_congestion_control("counted"), 0);
	EXPECT_EQ(available(), "counted reno cubic");
	EXPECT_EQ(allowed(), "counted reno cubic");
	// Unknown names: nothing changes; only a privileged caller tries a module.
	EXPECT_EQ(tcp_set_default_congestion_control("vegas"), -ENOENT);
	EXPECT_EQ(modules_requested, 0);
	host_cap_net_admin = true;
	EXPECT_EQ(tcp_set_default_congestion_control("vegas"), -ENOENT);
	EXPECT_EQ(modules_requested, 1);
	EXPECT_EQ(default_name(), "counted");
}

TEST_F(TcpCong, AllowedListIsAllOrNothing)
{
	char both[] = "reno counted";
	EXPECT_EQ(tcp_set_allowed_congestion_control(both), 0);
	EXPECT_EQ(allowed(), "reno counted");
	char bad[] = "reno vegas";
	EXPECT_EQ(tcp_set_allowed_congestion_control(bad), -ENOENT);
	EXPECT_EQ(allowed(), "reno counted");
	char none[] = "";
	EXPECT_EQ(tcp_set_allowed_congestion_control(none), 0);
	EXPECT_EQ(allowed(), "");
}

TEST_F(TcpCong, ListingsStopAtTheBuffer)
{
	char buf[8];
	std::memset(buf, 'x', sizeof(buf));
	tcp_get_available_congestion_control(buf, sizeof(buf));
	EXPECT_STREQ(buf, "cubic r");
	char tiny[1] = {'x'};
	tcp_get_available_congestion_control(tiny, sizeof(tiny));
	EXPECT_EQ(tiny[0], '\0');
}

TEST_F(TcpCong, PerSocketChoice)
{
	test_sock s;
	inet_connection_sock *icsk = inet_csk(s.sk);
	tcp_init_congestion_control(s.sk);
	EXPECT_EQ(icsk->icsk_ca_ops, &cubictcp);

	struct {
		const char *name;
		bool admin;
		int want;
		const tcp_congestion_ops *after;
		int requests;
	} cases[] = {
		{"cubic", false, 0, &cubictcp, 0},
		{"reno", false, 0, &tcp_reno, 0},
		{"counted", false, -EPERM, &tcp_reno, 0},
		{"vegas", false, -ENOENT, &tcp_reno, 0},
		{"vegas", true, -ENOENT, &tcp_reno, 1},
		{"counted", true, 0, &counted, 0},
		{"counted", false, 0, &counted, 0},
		{"cubic", false, 0, &cubictcp, 0},
	};
	for (auto &c : cases) {
		host_cap_net_admin = c.admin;
		modules_requested = 0;
		EXPECT_EQ(tcp_set_congestion_control(s.sk, c.name), c.want) << c.name;
		EXPECT_EQ(icsk->icsk_ca_ops, c.after) << c.name;
		EXPECT_EQ(modules_requested, c.requests) << c.name;
	}
	// The algorithm in use again: no new set-up.
	host_cap_net_admin = true;
	counted_inits = 0;
	ASSERT_EQ(tcp_set_congestion_control(s.sk, "counted"), 0);
	EXPECT_EQ(counted_inits, 1);
	EXPECT_EQ(tcp_set_congestion_control(s.sk, "counted"), 0);
	EXPECT_EQ(counted_inits, 1);
	// A module on its way out keeps the socket where it was.
	refusing_module_gets = 1;
	EXPECT_EQ(tcp_set_congestion_control(s.sk, "reno"), -EBUSY);
	EXPECT_EQ(icsk->icsk_ca_ops, &counted);
	// A closed socket takes the algorithm without starting it.
	s.sk->sk_state = TCP_CLOSE;
	ASSERT_EQ(tcp_set_congestion_control(s.sk, "reno"), 0);
	ASSERT_EQ(tcp_set_congestion_control(s.sk, "counted"), 0);
	EXPECT_EQ(counted_inits, 1);
}

TEST_F(TcpCong, InitSkipsAGoingDefault)
{
	test_sock s;
	refusing_module_gets = 1;
	tcp_init_congestion_control(s.sk);
	EXPECT_EQ(inet_csk(s.sk)->icsk_ca_ops, &tcp_reno);
	// A socket already bound keeps its algorithm and is started again.
	ASSERT_EQ(tcp_set_default_congestion_control("counted"), 0);
	tcp_init_congestion_control(s.sk);
	EXPECT_EQ(inet_csk(s.sk)->icsk_ca_ops, &tcp_reno);
	test_sock t;
	tcp_init_congestion_control(t.sk);
	EXPECT_EQ(inet_csk(t.sk)->icsk_ca_ops, &counted);
	EXPECT_EQ(counted_inits, 1);
}

TEST(TcpReno, Halving)
{
	test_sock s;
	struct {
		u32 cwnd, ssthresh, min_cwnd;
	} cases[] = {{1, 2, 1}, {3, 2, 1}, {4, 2, 1}, {100, 50, 25}, {101, 50, 25}};
	for (auto &c : cases) {
		s.tp->snd_cwnd = c.cwnd;
		EXPECT_EQ(tcp_reno_ssthresh(s.sk), c.ssthresh) << c.cwnd;
		s.tp->snd_ssthresh = c.ssthresh;
		EXPECT_EQ(tcp_reno_min_cwnd(s.sk), c.min_cwnd) << c.cwnd;
	}
}

// ACKs per increment of the window: one per ACK in slow start (doubling
// per round trip), one per window's worth above the threshold.
TEST(TcpReno, SlowStartThenAdditiveIncrease)
{
	test_sock s;
	tcp_sock *tp = s.tp;
	tp->snd_cwnd = 2;
	tp->snd_ssthresh = 16;
	u32 rtt_cwnd[8];
	for (int rtt = 0; rtt < 8; rtt++) {
		u32 acks = tp->snd_cwnd;
		for (u32 i = 0; i < acks; i++)
			tcp_reno_cong_avoid(s.sk, 0, tp->snd_cwnd);
		rtt_cwnd[rtt] = tp->snd_cwnd;
	}
	const u32 want[8] = {4, 8, 16, 17, 18, 19, 20, 21};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(rtt_cwnd[i], want[i]) << "round trip " << i;

	// Not using the window: no growth.
	u32 before = tp->snd_cwnd;
	for (int i = 0; i < 100; i++)
		tcp_reno_cong_avoid(s.sk, 0, tp->snd_cwnd - 4);
	EXPECT_EQ(tp->snd_cwnd, before);
	// Within the allowed burst it still counts as using it.
	for (int i = 0; i < 100; i++)
		tcp_reno_cong_avoid(s.sk, 0, tp->snd_cwnd - 3);
	EXPECT_GT(tp->snd_cwnd, before);
	// The clamp holds.
	tp->snd_cwnd_clamp = tp->snd_cwnd;
	for (int i = 0; i < 1000; i++)
		tcp_reno_cong_avoid(s.sk, 0, tp->snd_cwnd);
	EXPECT_EQ(tp->snd_cwnd, tp->snd_cwnd_clamp);
}

// An offloading sender defers a small remainder of the window to send
// larger buffers; that still uses the window, within the route's limits.
TEST(TcpReno, CwndLimitedWithOffload)
{
	struct {
		bool gso;
		u32 left, max_size, max_segs;
		bool limited;
	} cases[] = {
		{false, 9, 65536, 65535, false}, // beyond the burst, no offload
		{true, 9, 65536, 65535, true},
		{true, 10, 65536, 65535, false},  // a third of the window or more
		{true, 9, 9 * 1460, 65535, false}, // not below the largest buffer
		{true, 9, 65536, 9, false},	   // not below the segment count
		{false, 3, 0, 0, true},		   // the allowed burst
	};
	for (auto &c : cases) {
		test_sock s;
		s.tp->snd_cwnd = 30;
		s.sk->sk_gso_type = SK_GSO_TCPV4;
		s.sk->sk_route_caps = c.gso ? SK_GSO_TCPV4 << 16 : 0;
		s.sk->sk_gso_max_size = c.max_size;
		s.sk->sk_gso_max_segs = (unsigned short)c.max_segs;
		EXPECT_EQ(tcp_is_cwnd_limited(s.sk, 30 - c.left) != 0, c.limited) << c.gso << " " << c.left;
	}
}

// Above the threshold: one segment after w + 1 ACKs (w counted, the next
// grows the window).
TEST(TcpReno, AdditiveIncreaseStep)
{
	test_sock s;
	tcp_sock *tp = s.tp;
	for (u32 w : {2u, 10u, 57u}) {
		tp->snd_cwnd = 100;
		tp->snd_cwnd_cnt = 0;
		for (u32 i = 0; i < w; i++)
			tcp_cong_avoid_ai(tp, w);
		EXPECT_EQ(tp->snd_cwnd, 100u) << w;
		EXPECT_EQ(tp->snd_cwnd_cnt, w);
		tcp_cong_avoid_ai(tp, w);
		EXPECT_EQ(tp->snd_cwnd, 101u) << w;
		EXPECT_EQ(tp->snd_cwnd_cnt, 0u);
	}
}

TEST(TcpReno, ByteCountingAndLimitedSlowStart)
{
	test_sock s;
	tcp_sock *tp = s.tp;
	tp->snd_cwnd = 10;
	tp->snd_ssthresh = 1000;
	sysctl_tcp_abc = 1;
	tp->bytes_acked = 100; // less than a segment: nothing
	tcp_slow_start(tp);
	EXPECT_EQ(tp->snd_cwnd, 10u);
	tp->bytes_acked = 1460;
	tcp_slow_start(tp);
	EXPECT_EQ(tp->bytes_acked, 0u);
	EXPECT_EQ(tp->snd_cwnd, 11u);
	sysctl_tcp_abc = 2; // two segments in one ACK count double
	tp->snd_cwnd_cnt = 0;
	tp->bytes_acked = 2 * 1460;
	tcp_slow_start(tp);
	EXPECT_EQ(tp->snd_cwnd, 12u);
	EXPECT_EQ(tp->snd_cwnd_cnt, 11u);
	sysctl_tcp_abc = 0;

	// Past tcp_max_ssthresh the window grows by at most half of it per
	// round trip (200 ACKs adding 50 each: 45 steps of about 220), not
	// double.
	sysctl_tcp_max_ssthresh = 100;
	tp->snd_cwnd = 200;
	tp->snd_cwnd_cnt = 0;
	for (int i = 0; i < 200; i++)
		tcp_slow_start(tp);
	EXPECT_EQ(tp->snd_cwnd, 245u);
	sysctl_tcp_max_ssthresh = 0;
}

TEST(TcpCubic, CubeRoot)
{
	EXPECT_EQ(cubic_root(0), 0u);
	EXPECT_NEAR((double)cubic_root(1000000), 100.0, 1.0);
	// Close to the true root over the whole range the window needs.
	for (u64 a : {1ULL, 8ULL, 27ULL, 64ULL, 100ULL, 1000ULL, 12345ULL, 1ULL << 20, 999999999ULL, 1ULL << 40,
		      1ULL << 50, 123456789012345ULL}) {
		double want = std::cbrt((double)a);
		EXPECT_NEAR((double)cubic_root(a), want, want * 0.02 + 1.0) << a;
	}
}

TEST(TcpCubic, ReductionAndFastConvergence)
{
	test_sock s;
	inet_csk(s.sk)->icsk_ca_ops = &cubictcp;
	cubictcp.init(s.sk);
	struct {
		u32 cwnd, last_max_before, ssthresh, last_max_after;
	} cases[] = {
		{100, 0, 70, 100},   // first loss: the window is the maximum
		{100, 120, 70, 85},  // below the previous maximum: give way further
		{100, 100, 70, 100}, // at it: no convergence step
		{2, 0, 2, 2},	     // never below two segments
		{3, 10, 2, 2},
	};
	for (auto &c : cases) {
		u32 *priv = (u32 *)inet_csk_ca(s.sk);
		priv[1] = c.last_max_before; // last_max_cwnd
		s.tp->snd_cwnd = c.cwnd;
		EXPECT_EQ(cubictcp.ssthresh(s.sk), c.ssthresh) << c.cwnd;
		EXPECT_EQ(priv[1], c.last_max_after) << c.cwnd;
		EXPECT_EQ(priv[2], c.cwnd) << "loss_cwnd";
		s.tp->snd_cwnd = 10;
		EXPECT_EQ(cubictcp.undo_cwnd(s.sk), std::max(10u, c.last_max_after));
	}
}

// Drives one connection with a fixed round trip: every round trip a
// window's worth of ACKs, each acknowledging one segment.
struct cubic_run {
	test_sock s;
	u32 rtt_ms;
	explicit cubic_run(u32 rtt, u32 w_max) : rtt_ms(rtt)
	{
		inet_csk(s.sk)->icsk_ca_ops = &cubictcp;
		jiffies = 100000;
		cubictcp.init(s.sk);
		// Start ACKs one at a time so packets-per-ACK reads 1.
		for (int i = 0; i < 64; i++)
			cubictcp.pkts_acked(s.sk, 1, -1);
		s.tp->snd_cwnd = w_max;
		s.tp->snd_ssthresh = cubictcp.ssthresh(s.sk);
		s.tp->snd_cwnd = s.tp->snd_ssthresh;
		jiffies = jiffies + 2000; // RTT samples count from a second after the loss
		for (int i = 0; i < 8; i++)
			cubictcp.pkts_acked(s.sk, 1, (s32)(rtt * 1000));
	}
	// Runs until ms milliseconds after the loss have passed.
	void run_to(u32 ms)
	{
		while (jiffies < 100000 + 2000 + ms) {
			u32 acks = s.tp->snd_cwnd;
			// A round trip's ACKs arrive together.
			for (u32 i = 0; i < acks; i++)
				cubictcp.cong_avoid(s.sk, s.tp->snd_nxt, s.tp->snd_cwnd);
			jiffies = jiffies + rtt_ms;
		}
	}
};

// The window after a loss at 100 segments against the cubic
// W(t) = 100 + C (t - K)^3 with C = 410/1024 and K = cbrt(100 × 0.3 / C)
// ≈ 4.2 s: concave up to the old maximum, flat around it, convex beyond.
// The window runs up to one round trip ahead of the curve (it aims where
// the curve will be when the ACKs return) or behind it (it grows only as
// ACKs come).
TEST(TcpCubic, WindowCurveOverTime)
{
	cubic_run r(100, 100);
	EXPECT_EQ(r.s.tp->snd_cwnd, 70u);
	const double C = 410.0 / 1024, K = std::cbrt(100 * 0.3 / C);
	auto W = [&](double t) { return 100 + C * (t - K) * (t - K) * (t - K); };
	u32 prev = 70;
	for (u32 ms : {500u, 1000u, 2000u, 3000u, 4000u, 4200u, 5000u, 6000u, 7000u, 8000u, 9000u, 10000u}) {
		r.run_to(ms);
		double t = ms / 1000.0, w = r.s.tp->snd_cwnd;
		EXPECT_GE(w, W(t - 0.2) - 1) << "at " << ms << " ms";
		EXPECT_LE(w, W(t + 0.2) + 1) << "at " << ms << " ms";
		EXPECT_GE(r.s.tp->snd_cwnd, prev);
		prev = r.s.tp->snd_cwnd;
	}
}

// With a short round trip and a small maximum the cubic alone would sit
// near 20 segments for seconds; the friendly region makes CUBIC grow at
// least as Reno with its gentler reduction would: 8/15 of a segment per
// round trip, some 160 segments in 300 round trips.
TEST(TcpCubic, TcpFriendlyRegion)
{
	cubic_run r(10, 20);
	EXPECT_EQ(r.s.tp->snd_cwnd, 14u);
	const double C = 410.0 / 1024, K = std::cbrt(20 * 0.3 / C);
	struct {
		u32 ms;
		double reno;
	} points[] = {{1000, 14 + 100 * 8.0 / 15}, {2000, 14 + 200 * 8.0 / 15}, {3000, 14 + 300 * 8.0 / 15}};
	for (auto &p : points) {
		r.run_to(p.ms);
		double t = p.ms / 1000.0, cubic = 20 + C * (t - K) * (t - K) * (t - K);
		double w = r.s.tp->snd_cwnd;
		EXPECT_GT(w, cubic + 20) << p.ms;
		EXPECT_NEAR(w, p.reno, p.reno * 0.15) << p.ms;
	}
}

// Delayed ACKs acknowledge more per ACK, so fewer ACKs make a segment of
// growth. At the plateau (the window at its old maximum) the cubic asks
// for 100 × cwnd ACKs per segment, scaled by 16 / (packets per ACK × 16).
TEST(TcpCubic, DelayedAckRatio)
{
	struct {
		u32 per_ack, low, high;
	} cases[] = {
		{1, 10000 * 16 / 32, 10000}, // the average settles in [16, 32)
		{4, 10000 * 16 / 80, 10000 * 16 / 64},
	};
	for (auto &c : cases) {
		test_sock s;
		inet_csk(s.sk)->icsk_ca_ops = &cubictcp;
		jiffies = 700000;
		cubictcp.init(s.sk);
		for (int i = 0; i < 200; i++)
			cubictcp.pkts_acked(s.sk, c.per_ack, -1);
		s.tp->snd_cwnd = 100;
		s.tp->snd_ssthresh = 50;
		u32 *priv = (u32 *)inet_csk_ca(s.sk);
		priv[1] = 100; // the last maximum: no growth wanted
		cubictcp.cong_avoid(s.sk, 0, 100);
		EXPECT_GE(priv[0], c.low) << c.per_ack;
		EXPECT_LE(priv[0], c.high) << c.per_ack;
	}
}

// HyStart in slow start at 16 segments: a round's least RTT that rose
// past the least ever by clamp(RTT / 16, 2 ms, 16 ms), or ACKs closely
// spaced for half the least RTT, end slow start.
TEST(TcpCubic, HyStartLeavesSlowStart)
{
	struct {
		const char *what;
		u32 base_us, rtt_us, gap;
		int samples;
		bool leaves;
	} cases[] = {
		{"delay at the threshold", 10000, 12000, 0, 9, false},
		{"delay past the threshold", 10000, 13000, 0, 9, true},
		{"delay under the ceiling", 300000, 316000, 0, 9, false},
		{"delay past the ceiling", 300000, 317000, 0, 9, true},
		{"fewer than nine samples", 10000, 13000, 0, 8, false},
		{"a train of half the RTT", 10000, 10000, 1, 5, true},
		{"a train too short", 10000, 10000, 1, 4, false},
		{"ACKs too far apart", 10000, 10000, 3, 20, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		test_sock s;
		inet_csk(s.sk)->icsk_ca_ops = &cubictcp;
		jiffies = 900000;
		cubictcp.init(s.sk);
		s.tp->snd_cwnd = 16;
		cubictcp.pkts_acked(s.sk, 1, (s32)c.base_us);
		// The next round starts when an ACK passes the round's end.
		s.tp->snd_nxt = 5000;
		cubictcp.cong_avoid(s.sk, 1, s.tp->snd_cwnd);
		ASSERT_EQ(s.tp->snd_cwnd, 17u);
		for (int i = 0; i < c.samples; i++) {
			jiffies = jiffies + c.gap;
			cubictcp.pkts_acked(s.sk, 1, (s32)c.rtt_us);
		}
		EXPECT_EQ(s.tp->snd_ssthresh, c.leaves ? 17u : 0x7fffffffu);
	}
}

// A timeout starts CUBIC afresh: no maximum, no epoch, two packets per ACK,
// a new round; other states keep what it learnt.
TEST(TcpCubic, LossResets)
{
	test_sock s;
	inet_csk(s.sk)->icsk_ca_ops = &cubictcp;
	jiffies = 300000;
	cubictcp.init(s.sk);
	s.tp->snd_cwnd = 100;
	s.tp->snd_ssthresh = 50;
	u32 *priv = (u32 *)inet_csk_ca(s.sk);
	priv[1] = 120;
	cubictcp.cong_avoid(s.sk, 0, 100);
	ASSERT_NE(priv[8], 0u); // an epoch began
	const u32 cnt = priv[0];
	jiffies = jiffies + 50;
	s.tp->snd_nxt = 777;
	cubictcp.set_state(s.sk, TCP_CA_Recovery);
	EXPECT_EQ(priv[0], cnt);
	EXPECT_EQ(priv[1], 120u);
	cubictcp.set_state(s.sk, TCP_CA_Loss);
	for (int i : {0, 1, 5, 6, 7, 8, 9, 10, 15})
		EXPECT_EQ(priv[i], 0u) << i;
	EXPECT_EQ(priv[11] & 0xffff, 32u); // packets per ACK << 4
	EXPECT_EQ(priv[12], (u32)jiffies);  // the round
	EXPECT_EQ(priv[13], 777u);
}

TEST(TcpCubic, HyStartNotBelowLowWindow)
{
	test_sock s;
	inet_csk(s.sk)->icsk_ca_ops = &cubictcp;
	jiffies = 500000;
	cubictcp.init(s.sk);
	s.tp->snd_cwnd = 10;
	jiffies = jiffies + 2000;
	// A delay sample far above the minimum would end slow start.
	for (int i = 0; i < 20; i++)
		cubictcp.pkts_acked(s.sk, 1, 10000);
	for (int i = 0; i < 20; i++)
		cubictcp.pkts_acked(s.sk, 1, 200000);
	EXPECT_EQ(s.tp->snd_ssthresh, 0x7fffffffu);
	s.tp->snd_cwnd = 16;
	for (int i = 0; i < 20; i++)
		cubictcp.pkts_acked(s.sk, 1, 200000);
	EXPECT_EQ(s.tp->snd_ssthresh, 16u);
}

} // namespace
