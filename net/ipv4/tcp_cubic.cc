// CUBIC congestion control: after a loss the window grows as a cubic
// function of the time since it, centred on the window where the loss
// came, so that it approaches that window slowly and probes past it fast.
// It never grows slower than Reno would (the TCP-friendly region), and
// Hybrid Slow Start leaves slow start early on ACK trains or rising delay.
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include "net/tcp.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/time.h"

#define BICTCP_BETA_SCALE 1024
// The cube's scale: bic_scale / 2^10 times 2^10 per second cubed.
#define BICTCP_HZ 10

#define HYSTART_ACK_TRAIN 0x1
#define HYSTART_DELAY 0x2

// The delay threshold, in jiffies << 3.
#define HYSTART_MIN_SAMPLES 8
#define HYSTART_DELAY_MIN (2U << 3)
#define HYSTART_DELAY_MAX (16U << 3)
static inline u32 hystart_delay_thresh(u32 x) { return x < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN : x > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : x; }

static int fast_convergence = 1;
static int beta = 717; // 0.7 in 1/1024
static int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
static int hystart = 1;
static int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
static int hystart_low_window = 16;

// Derived at registration.
static u32 cube_rtt_scale;
static u32 beta_scale;
static u64 cube_factor;

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);

// The per-socket state, in the socket's private congestion area.
struct bictcp {
	u32 cnt;		// ACKs per one segment of window
	u32 last_max_cwnd;	// the window before the last reduction
	u32 loss_cwnd;		// the window at the last loss
	u32 last_cwnd;		// the window at the last cnt update
	u32 last_time;		// and its time
	u32 bic_origin_point;	// the cubic's plateau
	u32 bic_K;		// time from the epoch to the plateau, in 1/1024 s
	u32 delay_min;		// the least RTT seen, in jiffies << 3
	u32 epoch_start;	// the start of the growth epoch
	u32 ack_cnt;		// ACKs within the epoch
	u32 tcp_cwnd;		// what Reno's window would be
	u16 delayed_ack;	// packets per ACK, << 4
	u8 sample_cnt;		// delay samples this round
	u8 found;		// HyStart's exit reason
	u32 round_start;	// the start of this round
	u32 end_seq;		// the round ends when this is acknowledged
	u32 last_jiffies;	// the last ACK of the train
	u32 curr_rtt;		// the least RTT of this round's first samples
};
static_assert(sizeof(bictcp) <= ICSK_CA_PRIV_SIZE, "the private area holds the state");

#define ACK_RATIO_SHIFT 4

static inline void bictcp_reset(bictcp *ca)
{
	*ca = bictcp{};
	ca->delayed_ack = 2 << ACK_RATIO_SHIFT;
}

static inline void bictcp_hystart_reset(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	auto *ca = (bictcp *)inet_csk_ca(sk);
	ca->round_start = ca->last_jiffies = (u32)jiffies;
	ca->end_seq = tp->snd_nxt;
	ca->curr_rtt = 0;
	ca->sample_cnt = 0;
}

static void bictcp_init(sock *sk)
{
	bictcp_reset((bictcp *)inet_csk_ca(sk));
	if (hystart)
		bictcp_hystart_reset(sk);
	if (!hystart && initial_ssthresh)
		tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

// Seeds for the cube root, indexed by the top six bits of the operand.
static constexpr u8 cubic_root_v[64] = {
	0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
	157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
	200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
	231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

static inline int fls64_(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

// The cube root of a, within a few parts in a thousand: a table seed, then
// one Newton-Raphson step.
extern "C" u32 cubic_root(u64 a)
{
	u32 b = (u32)fls64_(a);
	if (b < 7)
		return ((u32)cubic_root_v[(u32)a] + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 shift = (u32)(a >> (b * 3));
	u32 x = (((u32)cubic_root_v[shift] + 10) << b) >> 6;
	// x_{k+1} = (2 x_k + a / x_k^2) / 3, with x (x - 1) for x^2 to stay
	// below the root and 341/1024 for one third.
	x = 2 * x + (u32)(a / ((u64)x * (u64)(x - 1)));
	x = (x * 341) >> 10;
	return x;
}

// Sets ca->cnt, the ACKs per segment of growth, for window cwnd.
static inline void bictcp_update(bictcp *ca, u32 cwnd)
{
	ca->ack_cnt++;
	u32 now = (u32)jiffies;
	if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= HZ / 32)
		return;
	ca->last_cwnd = cwnd;
	ca->last_time = now;

	if (ca->epoch_start == 0) {
		ca->epoch_start = now;
		ca->ack_cnt = 1;
		ca->tcp_cwnd = cwnd;
		if (ca->last_max_cwnd <= cwnd) {
			ca->bic_K = 0;
			ca->bic_origin_point = cwnd;
		} else {
			// K = cubic_root((W_max - cwnd) * 2^40 / (bic_scale * 10)), in 1/1024 s.
			ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
			ca->bic_origin_point = ca->last_max_cwnd;
		}
	}

	// The time one round trip ahead, in 1/1024 s, so that the window
	// reaches the curve's value by the time these ACKs come back.
	u64 t = (u64)(s32)(now + (ca->delay_min >> 3) - ca->epoch_start);
	t <<= BICTCP_HZ;
	t /= HZ;
	u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
	u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
	u32 bic_target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;

	if (bic_target > cwnd)
		ca->cnt = cwnd / (bic_target - cwnd);
	else
		ca->cnt = 100 * cwnd; // hardly any growth

	if (tcp_friendliness) {
		// Reno's window, grown by the same ACKs with beta's reduction.
		u32 delta_r = (cwnd * beta_scale) >> 3;
		while (delta_r && ca->ack_cnt > delta_r) {
			ca->ack_cnt -= delta_r;
			ca->tcp_cwnd++;
		}
		if (ca->tcp_cwnd > cwnd) {
			u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
			if (ca->cnt > max_cnt)
				ca->cnt = max_cnt;
		}
	}

	ca->cnt = (ca->cnt << ACK_RATIO_SHIFT) / ca->delayed_ack;
	if (ca->cnt == 0)
		ca->cnt = 1;
}

static void bictcp_cong_avoid(sock *sk, u32 ack, u32 in_flight)
{
	tcp_sock *tp = tcp_sk(sk);
	auto *ca = (bictcp *)inet_csk_ca(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->snd_cwnd <= tp->snd_ssthresh) {
		if (hystart && after(ack, ca->end_seq))
			bictcp_hystart_reset(sk);
		tcp_slow_start(tp);
	} else {
		bictcp_update(ca, tp->snd_cwnd);
		tcp_cong_avoid_ai(tp, ca->cnt);
	}
}

static u32 bictcp_recalc_ssthresh(sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	auto *ca = (bictcp *)inet_csk_ca(sk);
	ca->epoch_start = 0;
	// Fast convergence: a flow that lost below its last maximum gives way
	// further, so that a newcomer gets its share sooner.
	if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
		ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)beta)) / (2 * BICTCP_BETA_SCALE);
	else
		ca->last_max_cwnd = tp->snd_cwnd;
	ca->loss_cwnd = tp->snd_cwnd;
	return max((tp->snd_cwnd * (u32)beta) / BICTCP_BETA_SCALE, 2U);
}

static u32 bictcp_undo_cwnd(sock *sk)
{
	auto *ca = (bictcp *)inet_csk_ca(sk);
	return max(tcp_sk(sk)->snd_cwnd, ca->last_max_cwnd);
}

static void bictcp_state(sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		bictcp_reset((bictcp *)inet_csk_ca(sk));
		bictcp_hystart_reset(sk);
	}
}

static void hystart_update(sock *sk, u32 delay)
{
	tcp_sock *tp = tcp_sk(sk);
	auto *ca = (bictcp *)inet_csk_ca(sk);
	if (ca->found & (u32)hystart_detect)
		return;
	u32 now = (u32)jiffies;
	// ACKs that come closely spaced form a train; one as long as half the
	// least round trip means the pipe is full.
	if ((s32)(now - ca->last_jiffies) <= (s32)msecs_to_jiffies(2)) {
		ca->last_jiffies = now;
		if ((s32)(now - ca->round_start) >= (s32)(ca->delay_min >> 4))
			ca->found |= HYSTART_ACK_TRAIN;
	}
	// A round's least RTT that rose past the least ever means queueing.
	if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
		if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
			ca->curr_rtt = delay;
		ca->sample_cnt++;
	} else if (ca->curr_rtt > ca->delay_min + hystart_delay_thresh(ca->delay_min >> 4)) {
		ca->found |= HYSTART_DELAY;
	}
	if (ca->found & (u32)hystart_detect)
		tp->snd_ssthresh = tp->snd_cwnd;
}

// Tracks packets per ACK and the least RTT.
static void bictcp_acked(sock *sk, u32 cnt, s32 rtt_us)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	const tcp_sock *tp = tcp_sk(sk);
	auto *ca = (bictcp *)inet_csk_ca(sk);
	if (icsk->icsk_ca_state == TCP_CA_Open) {
		int ratio = (int)ca->delayed_ack + (int)cnt - (int)(ca->delayed_ack >> ACK_RATIO_SHIFT);
		ca->delayed_ack = (u16)ratio;
	}
	// A sample without a time, or one right after a loss, says nothing.
	if (rtt_us < 0 || (s32)((u32)jiffies - ca->epoch_start) < HZ)
		return;
	u32 delay = usecs_to_jiffies((u32)rtt_us) << 3;
	if (delay == 0)
		delay = 1;
	if (ca->delay_min == 0 || ca->delay_min > delay)
		ca->delay_min = delay;
	if (hystart && tp->snd_cwnd <= tp->snd_ssthresh && tp->snd_cwnd >= (u32)hystart_low_window)
		hystart_update(sk, delay);
}

tcp_congestion_ops cubictcp = {
	.init = bictcp_init,
	.ssthresh = bictcp_recalc_ssthresh,
	.cong_avoid = bictcp_cong_avoid,
	.set_state = bictcp_state,
	.undo_cwnd = bictcp_undo_cwnd,
	.pkts_acked = bictcp_acked,
	.name = "cubic",
	.owner = THIS_MODULE,
};

extern "C" int __init cubictcp_register(void)
{
	// beta_scale: Reno's growth, in 1/8 segments per ACK, that matches
	// CUBIC's average under the same loss rate.
	beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)beta) / 3 / (BICTCP_BETA_SCALE - (u32)beta);
	cube_rtt_scale = (u32)bic_scale * 10;
	// 2^40 / (bic_scale * 10): with offs in 1/1024 s, K's cube root comes
	// out in 1/1024 s too.
	cube_factor = 1ULL << (10 + 3 * BICTCP_HZ);
	cube_factor /= (u64)bic_scale * 10;
	return tcp_register_congestion_control(&cubictcp);
}
module_init(cubictcp_register);

extern "C" void cubictcp_unregister(void) { tcp_unregister_congestion_control(&cubictcp); }
