/*
 * Holds the send and receive state of a TCP connection, the control block kept in each of its
 * buffers, and the small helpers that compute on both, and declares the calls by which input,
 * output, timers and socket calls work together. Buffers on the write queue carry their sequence
 * range and scoreboard bits, while counters in the sock sum up those bits, so a bit and its
 * counter have to change together. Sequence numbers wrap and are compared by signed difference.
 * Congestion modules plug in as tables of function pointers reached through the connection sock.
 */
#pragma once
// TCP: the TCP sock, the per-buffer control block, the congestion-control
// module interface and the calls shared by the TCP files.
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/inet_timewait_sock.h"
#include "net/snmp.h"
#include "vorix/jiffies.h"
#include "vorix/skbuff.h"
#include "vorix/tcp_abi.h"
#include "vorix/timekeeping.h"
#include "vorix/bug.h"

// A macro and not a function, so that the file and line reported are those of the check itself.
#define TCP_WARN_ON(cond) WARN_ON_AT(cond, __FILE__, __LINE__)

struct tcp_congestion_ops;
struct tcp_info;

#define MAX_TCP_HEADER (128 + 32)
// The header length field has 4 bits and counts 4-byte words, so a header is at most 60 bytes; the
// fixed part takes 20 and leaves 40 for options.
#define MAX_TCP_OPTION_SPACE 40
#define TCP_MIN_MSS 88U
#define TCP_BASE_MSS 512
#define TCP_MSS_DEFAULT 536U
#define TCP_MSS_DESIRED 1220U
#define MAX_TCP_WINDOW 32767U
// 65535 << 14 is just under 2^30, which keeps a whole window well inside the 2^31 distance that
// before() can order.
#define TCP_MAX_WSCALE 14U
#define TCP_FASTRETRANS_THRESH 3
// Fits the u8 reordering field of tcp_sock; a larger limit would need a wider field too.
#define TCP_MAX_REORDERING 127
#define TCP_MAX_QUICKACKS 16U
// These flags lie above the low byte of the u16 urg_data, which leaves that byte free for the
// urgent byte itself.
#define TCP_URG_VALID 0x0100
#define TCP_URG_NOTYET 0x0200
#define TCP_URG_READ 0x0400

#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
// Times given as fractions of HZ are in jiffies by integer division: HZ / 5 is 200 ms and HZ / 25
// is 40 ms, and with a HZ below 25 the latter would come out as 0.
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_DELACK_MIN ((unsigned)(HZ / 25))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_TIMEOUT_INIT ((unsigned)(3 * HZ))
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_PROBES 9
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
// The per-socket count is kept in the u8 keepalive_probes, which this limit fits.
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define TCP_SYNQ_INTERVAL (HZ / 5)
#define TCP_SYN_RETRIES 5
#define TCP_SYNACK_RETRIES 5
#define TCP_RETR1 3
#define TCP_RETR2 15
#define TCP_ORPHAN_RETRIES 7
// In seconds, unlike the timeouts above that are in jiffies, because tcp_paws_reject() compares it
// with get_seconds(). It comes to 2073600.
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_MSL 60
#define TCP_PAWS_WINDOW 1
#define TCP_TW_RECYCLE_SLOTS_LOG 5
#define TCP_TW_RECYCLE_TICK 7
#define TCP_INFINITE_SSTHRESH 0x7fffffff

#ifndef SOL_TCP
#define SOL_TCP 6
#endif

// nonagle bits.
#define TCP_NAGLE_OFF 1
// Separate bits, so that a socket can have Nagle off and be corked at once; test them with a mask
// and not by equality.
#define TCP_NAGLE_CORK 2
#define TCP_NAGLE_PUSH 4

// Option-set bits of an option request.
#define OPTION_SACK_ADVERTISE (1 << 0)
#define OPTION_TS (1 << 1)
#define OPTION_WSCALE (1 << 3)

// The aligned lengths include padding to a 4-byte boundary: the timestamp option is 10 bytes and
// takes 12, window scaling is 3 and takes 4.
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_BASE_ALIGNED 4
// One block is two 32-bit sequence numbers. Four blocks take 4 + 4 * 8 = 36 of the 40 option
// bytes; beside timestamps, 12 + 4 + 3 * 8 = 40, so just three fit.
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_MSS_ALIGNED 4

// ecn_flags.
#define TCP_ECN_OK 1
#define TCP_ECN_QUEUE_CWR 2
#define TCP_ECN_DEMAND_CWR 4

// Congestion states (icsk_ca_state).
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};
// The state numbers serve as shift counts here, so one mask can test for several states: CWR or
// Recovery is 4 | 8 = 12, and 1 << 3 hits it.
#define TCPF_CA_Open (1 << TCP_CA_Open)
#define TCPF_CA_Disorder (1 << TCP_CA_Disorder)
#define TCPF_CA_CWR (1 << TCP_CA_CWR)
#define TCPF_CA_Recovery (1 << TCP_CA_Recovery)
#define TCPF_CA_Loss (1 << TCP_CA_Loss)

// Events for the congestion module's cwnd_event.
enum tcp_ca_event {
	CA_EVENT_TX_START = 0,
	CA_EVENT_CWND_RESTART = 1,
	CA_EVENT_COMPLETE_CWR = 2,
	CA_EVENT_FRTO = 3,
	CA_EVENT_LOSS = 4,
	CA_EVENT_FAST_ACK = 5,
	CA_EVENT_SLOW_ACK = 6,
};

// TCP state bits for state-set tests.
enum {
	// Same scheme for the connection states: 1 << state is tested against an OR of these bits in
	// place of a chain of comparisons.
	TCPF_ESTABLISHED = (1 << TCP_ESTABLISHED),
	TCPF_SYN_SENT = (1 << TCP_SYN_SENT),
	TCPF_SYN_RECV = (1 << TCP_SYN_RECV),
	TCPF_FIN_WAIT1 = (1 << TCP_FIN_WAIT1),
	TCPF_FIN_WAIT2 = (1 << TCP_FIN_WAIT2),
	TCPF_TIME_WAIT = (1 << TCP_TIME_WAIT),
	TCPF_CLOSE = (1 << TCP_CLOSE),
	TCPF_CLOSE_WAIT = (1 << TCP_CLOSE_WAIT),
	TCPF_LAST_ACK = (1 << TCP_LAST_ACK),
	TCPF_LISTEN = (1 << TCP_LISTEN),
	TCPF_CLOSING = (1 << TCP_CLOSING),
};

// The TCP control block in each socket buffer's cb.
struct tcp_skb_cb {
	union {
		inet_skb_parm h4; // the IP layer's, while the buffer is below TCP
	} header;
	u32 seq;
	u32 end_seq;
	u32 when;
	u8 flags;
	// Holds the TCPCB_ scoreboard bits below. The counters lost_out, sacked_out and retrans_out of
	// the sock depend on them.
	u8 sacked;
	u32 ack_seq;
};
#define TCP_SKB_CB(__skb) ((tcp_skb_cb *)&((__skb)->cb[0]))
// cb is a fixed scratch area inside the buffer. If this struct outgrew it, writes through
// TCP_SKB_CB() would run into the members that follow, so the build stops instead.
static_assert(sizeof(tcp_skb_cb) <= sizeof(((sk_buff *)nullptr)->cb), "tcp_skb_cb");

// Scoreboard bits (sacked).
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
// The three bits that describe the buffer's present state, 1 | 2 | 4. TCPCB_EVER_RETRANS is left
// out, so clearing the tag bits keeps the memory that the data was once sent again.
#define TCPCB_TAGBITS 0x07
#define TCPCB_EVER_RETRANS 0x80
#define TCPCB_RETRANS (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS)

// A SACK block as it stands in the option, in network byte order. The end is the sequence number
// just after the block, so 1000 to 1500 covers 500 bytes.
struct tcp_sack_block_wire {
	__be32 start_seq;
	__be32 end_seq;
};
// The same block in host order, the form that before() and after() need. The two types are kept
// apart so that a missing byte swap shows up as a type mismatch.
struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// Options received from the peer, and our view of what both sides agreed.
struct tcp_options_received {
	// When ts_recent was stored, in seconds. tcp_paws_reject() uses it to tell how old the kept
	// timestamp is.
	long ts_recent_stamp;
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	// sack_ok is a small bit set and not a yes or no: a nonzero value means SACK, and the bit of
	// value 2 adds forward acknowledgment. The scale fields have 4 bits, enough for
	// TCP_MAX_WSCALE. Together the fields fill the 16 bits exactly.
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
	u8 cookie_plus : 6, cookie_out_never : 1, cookie_in_always : 1;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

// Forgets what was negotiated before a new set of options is taken in. The timestamps, user_mss,
// mss_clamp, rcv_wscale, saw_tstamp, dsack and num_sacks keep their values, so a caller that needs
// those reset has to do it itself.
static inline void tcp_clear_options(tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
	rx_opt->cookie_plus = 0;
}

// The option request of one segment being built.
struct tcp_out_options {
	u8 options;
	u8 ws;
	u8 num_sack_blocks;
	u16 mss;
	u32 tsval, tsecr;
};

struct tcp_request_sock {
	// Has to stay first, because tcp_rsk() turns a request_sock pointer into this type by a plain
	// cast.
	inet_request_sock req;
	u32 rcv_isn;
	u32 snt_isn;
};
// The cast also drops const, and it holds only for a request that was allocated with the size of
// tcp_request_sock.
static inline tcp_request_sock *tcp_rsk(const request_sock *req) { return (tcp_request_sock *)req; }

struct tcp_sock {
	// tcp_sk() reinterprets a sock pointer without adjusting it, so this member has to remain at
	// offset zero.
	inet_connection_sock inet_conn; // first

	// In bytes, options included. __tcp_fast_path_on() divides it by 4 to get the header's own
	// unit.
	u16 tcp_header_len;
	u16 xmit_size_goal_segs;
	// The expected fourth header word for header prediction, in network order so that it compares
	// with tcp_flag_word() without a byte swap.
	__be32 pred_flags;

	// Sequence space.
	u32 rcv_nxt;
	u32 copied_seq;
	// rcv_wup + rcv_wnd is the right edge of the window offered to the peer; tcp_receive_window()
	// takes rcv_nxt from it to see how much is left.
	u32 rcv_wup;
	u32 snd_nxt;
	// The oldest sequence number not yet acknowledged. Adding snd_wnd gives the end of what the
	// peer allows, see tcp_wnd_end().
	u32 snd_una;
	u32 snd_sml;
	u32 rcv_tstamp;
	u32 lsndtime;

	// The reader that waits for data to copy straight into its buffer.
	struct {
		sk_buff_head prequeue;
		struct task_struct *task;
		iovec *iov;
		int memory;
		int len;
	} ucopy;

	u32 snd_wl1;
	// In bytes, with the peer's scale already applied; tcp_fast_path_on() shifts it back down to
	// the value seen on the wire.
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u32 frto_highmark;
	u16 advmss;
	u8 frto_counter;
	u8 nonagle;

	// RTT measurement, in jiffies scaled as the estimator keeps them.
	u32 srtt;
	u32 mdev;
	u32 mdev_max;
	// Added to the timeout as it is, while srtt is stored as eight times the average. With srtt
	// 800 and rttvar 200, __tcp_set_rto() gives 100 + 200 = 300 jiffies.
	u32 rttvar;
	u32 rtt_seq;

	u32 packets_out;
	u32 retrans_out;

	u16 urg_data;
	u8 ecn_flags;
	u8 reordering;
	u32 snd_up;
	u8 keepalive_probes;

	tcp_options_received rx_opt;

	// Congestion.
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_used;
	u32 snd_cwnd_stamp;

	sk_buff_head out_of_order_queue;

	u32 rcv_wnd;
	u32 write_seq;
	u32 pushed_seq;
	// Counted in segments, not in buffers: one lost buffer adds its whole tcp_skb_pcount().
	u32 lost_out;
	u32 sacked_out;
	u32 fackets_out;
	u32 tso_deferred;
	u32 bytes_acked;

	// Hints that keep scoreboard walks short.
	sk_buff *lost_skb_hint;
	sk_buff *scoreboard_skb_hint;
	sk_buff *retransmit_skb_hint;
	// The first buffer after the highest SACKed one. Null while sacked_out is nonzero means that
	// nothing follows it, and tcp_add_write_queue_tail() then points it at the next new buffer.
	sk_buff *highest_sack;
	int lost_cnt_hint;
	// The end sequence up to which lost buffers reach. It means something only while lost_out is
	// nonzero; tcp_skb_mark_lost() overwrites it at the first loss.
	u32 retransmit_high;

	tcp_sack_block duplicate_sack[1];
	tcp_sack_block selective_acks[4];
	tcp_sack_block recv_sack_cache[4];

	u32 prior_ssthresh;
	u32 high_seq;
	u32 retrans_stamp;
	u32 undo_marker;
	int undo_retrans;
	u32 total_retrans;
	u32 urg_seq;
	// Zero in these two, as in keepalive_probes, means that the system-wide setting applies, so a
	// change of the setting reaches sockets that have no value of their own.
	unsigned int keepalive_time;
	unsigned int keepalive_intvl;
	int linger2;

	// Receiver-side window autotuning.
	struct {
		u32 rtt;
		u32 seq;
		u32 time;
	} rcv_rtt_est;
	struct {
		int space;
		u32 seq;
		u32 time;
	} rcvq_space;

	// Path-MTU probe in flight.
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;

	u32 prior_cwnd;
	u8 defer_accept; // SYN-ACK retransmissions to wait for data on, 0 off
	u8 thin_lto;
	u32 max_sacked_out_seen;
	u32 lost_retrans_low; // snd_nxt when the oldest retransmission in flight left
};

// Valid only for a full TCP sock. A time-wait socket has another, smaller layout and goes through
// tcp_twsk(); mixing the two would read unrelated memory. The cast also drops const, so the
// compiler won't stop writes through the result.
static inline tcp_sock *tcp_sk(const struct sock *sk) { return (tcp_sock *)sk; }

// Time-wait socket of TCP.
struct tcp_timewait_sock {
	// First for the same reason as in tcp_sock: tcp_twsk() is a plain cast.
	inet_timewait_sock tw_sk;
	u32 tw_rcv_nxt;
	u32 tw_snd_nxt;
	u32 tw_rcv_wnd; // unscaled
	u8 tw_rcv_wscale;
	u32 tw_ts_recent;
	long tw_ts_recent_stamp;
};
static inline tcp_timewait_sock *tcp_twsk(const struct sock *sk) { return (tcp_timewait_sock *)sk; }

// Congestion-control modules.
#define TCP_CA_NAME_MAX 16
#define TCP_CA_MAX 128
// Room for 128 names of 16 bytes, 2048 in all, for the calls that list modules as text.
#define TCP_CA_BUF_MAX (TCP_CA_NAME_MAX * TCP_CA_MAX)
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_RTT_STAMP 0x2

// The table a congestion module fills in. The helpers in this header test set_state and cwnd_event
// for null before calling them, so a module may leave those two out.
struct tcp_congestion_ops {
	list_head list;
	unsigned long flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	u32 (*min_cwnd)(const struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 in_flight);
	// tcp_set_ca_state() calls this before it stores the new state, so the hook can still read the
	// old one from the connection sock and gets the new one as its argument.
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
	void (*get_info)(struct sock *sk, u32 ext, sk_buff *skb);
	char name[TCP_CA_NAME_MAX];
	module *owner;
};

// Results of time-wait and open-request processing of a segment.
enum tcp_tw_status {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
};

// TCP's counters: the "Tcp" block of the snmp file and the TCP lines of
// the extended block, named as the file shows them.
enum {
	// These values index tcp_mib, and TCP_MIB_MAX gives that array its length, so a new counter
	// goes before it.
	TCP_MIB_ACTIVEOPENS,
	TCP_MIB_PASSIVEOPENS,
	TCP_MIB_ATTEMPTFAILS,
	TCP_MIB_ESTABRESETS,
	TCP_MIB_CURRESTAB, // a gauge: up on entering ESTABLISHED, down on leaving it
	TCP_MIB_INSEGS,
	TCP_MIB_OUTSEGS,
	TCP_MIB_RETRANSSEGS,
	TCP_MIB_INERRS,
	TCP_MIB_OUTRSTS,
	TCP_MIB_MAX
};
enum {
	// Indexes for tcp_ext_mib, numbered from 0 again. Both sets are plain integers to the
	// compiler: TCPEXT_MIB_SYNCOOKIESSENT passed to TCP_INC_STATS would compile and raise
	// TCP_MIB_ACTIVEOPENS. Use TCP_NET_INC for this set.
	TCPEXT_MIB_SYNCOOKIESSENT,
	TCPEXT_MIB_SYNCOOKIESRECV,
	TCPEXT_MIB_SYNCOOKIESFAILED,
	TCPEXT_MIB_EMBRYONICRSTS,
	TCPEXT_MIB_TIMEWAITED,
	TCPEXT_MIB_TIMEWAITRECYCLED,
	TCPEXT_MIB_TIMEWAITKILLED,
	TCPEXT_MIB_PAWSPASSIVE,
	TCPEXT_MIB_PAWSACTIVE,
	TCPEXT_MIB_PAWSESTABREJECTED,
	TCPEXT_MIB_DELAYEDACKS,
	TCPEXT_MIB_DELAYEDACKLOCKED,
	TCPEXT_MIB_LISTENOVERFLOWS,
	TCPEXT_MIB_LISTENDROPS,
	TCPEXT_MIB_TCPPUREACKS,
	TCPEXT_MIB_TCPHPACKS,
	TCPEXT_MIB_TCPRENORECOVERY,
	TCPEXT_MIB_TCPLOSS,
	TCPEXT_MIB_TCPFASTRETRANS,
	TCPEXT_MIB_TCPSLOWSTARTRETRANS,
	TCPEXT_MIB_TCPTIMEOUTS,
	TCPEXT_MIB_TCPABORTONDATA,
	TCPEXT_MIB_TCPABORTONCLOSE,
	TCPEXT_MIB_TCPABORTONTIMEOUT,
	TCPEXT_MIB_TCPABORTONLINGER,
	TCPEXT_MIB_TCPMEMORYPRESSURES,
	TCPEXT_MIB_TCPBADSEGS, // checksum, header length or flag errors
	TCPEXT_MIB_TCPOUTOFWINDOW,
	TCPEXT_MIB_TCPOFOQUEUE,
	TCPEXT_MIB_TCPDSACKOLDSENT,
	TCPEXT_MIB_TCPABORTONMEMORY,
	TCPEXT_MIB_TCPSACKRECOVERY,
	TCPEXT_MIB_TCPSACKRENEGING,
	TCPEXT_MIB_TCPFACKREORDER,
	TCPEXT_MIB_TCPSACKREORDER,
	TCPEXT_MIB_TCPRENOREORDER,
	TCPEXT_MIB_TCPTSREORDER,
	TCPEXT_MIB_TCPLOSTRETRANSMIT,
	TCPEXT_MIB_TCPFORWARDRETRANS,
	TCPEXT_MIB_TCPDSACKOFOSENT,
	TCPEXT_MIB_TCPDSACKRECV,
	TCPEXT_MIB_TCPDSACKOFORECV,
	TCPEXT_MIB_TCPSACKDISCARD,
	TCPEXT_MIB_TCPDSACKIGNOREDOLD,
	TCPEXT_MIB_TCPDSACKIGNOREDNOUNDO,
	TCPEXT_MIB_TCPFULLUNDO,
	TCPEXT_MIB_TCPPARTIALUNDO,
	TCPEXT_MIB_TCPDSACKUNDO,
	TCPEXT_MIB_TCPLOSSUNDO,
	TCPEXT_MIB_TCPSPURIOUSRTOS,
	TCPEXT_MIB_PRUNECALLED,
	TCPEXT_MIB_RCVPRUNED,
	TCPEXT_MIB_OFOPRUNED,
	TCPEXT_MIB_TCPRCVCOLLAPSED,
	TCPEXT_MIB_DELAYEDACKLOST,
	TCPEXT_MIB_TCPHPHITS,
	TCPEXT_MIB_TCPHPHITSTOUSER,
	TCPEXT_MIB_TCPPREQUEUED,
	TCPEXT_MIB_TCPDIRECTCOPYFROMBACKLOG,
	TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE,
	TCPEXT_MIB_TCPPREQUEUEDROPPED,
	TCPEXT_MIB_TCPSCHEDULERFAILED,
	TCPEXT_MIB_TCPSACKSHIFTED,
	TCPEXT_MIB_TCPSACKMERGED,
	TCPEXT_MIB_TCPSACKSHIFTFALLBACK,
	TCPEXT_MIB_TCPRENOFAILURES,
	TCPEXT_MIB_TCPSACKFAILURES,
	TCPEXT_MIB_TCPLOSSFAILURES,
	TCPEXT_MIB_TCPRENORECOVERYFAIL,
	TCPEXT_MIB_TCPSACKRECOVERYFAIL,
	TCPEXT_MIB_TCPABORTFAILED,
	TCPEXT_MIB_OUTOFWINDOWICMPS,
	TCPEXT_MIB_LOCKDROPPEDICMPS,
	TCP_EXT_MIB_MAX
};

__BEGIN_C
extern atomic_long_t tcp_mib[TCP_MIB_MAX];
// The counting macros ignore their net argument, so the counts are for the whole system.
extern atomic_long_t tcp_ext_mib[TCP_EXT_MIB_MAX];
extern inet_conn_tables tcp_hashinfo;
extern inet_timewait_death_row tcp_death_row;
extern proto tcp_prot;
extern const inet_connection_sock_af_ops ipv4_specific;
extern request_sock_ops tcp_request_sock_ops;
extern kmem_cache *tcp_timewait_cachep;
// Totals over the sockets of the whole system, changed from several CPUs at once, hence atomic.
extern atomic_t tcp_orphan_count;
extern atomic_t tcp_sockets_allocated;
extern atomic_t tcp_memory_allocated;
extern int tcp_memory_pressure;
// Orphans beyond tcp_max_orphans (the count shifted left by shift), or this
// socket's queue held while TCP memory is past its hard limit.
bool tcp_too_many_orphans(struct sock *sk, int shift);

// Settings.
extern u32 sysctl_rmem_max;
extern u32 sysctl_wmem_max;
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_ecn;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_tw_reuse;
extern int sysctl_tcp_frto;
extern int sysctl_tcp_frto_response;
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_dma_copybreak;
extern int sysctl_tcp_nometrics_save;
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_abc;
extern int sysctl_tcp_mtu_probing;
extern int sysctl_tcp_base_mss;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_max_ssthresh;

// Congestion-control registry and the Reno building blocks.
extern tcp_congestion_ops tcp_init_congestion_ops;
extern tcp_congestion_ops tcp_reno;
int tcp_register_congestion_control(tcp_congestion_ops *type);
void tcp_unregister_congestion_control(tcp_congestion_ops *type);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t len);
void tcp_get_allowed_congestion_control(char *buf, size_t len);
int tcp_set_allowed_congestion_control(char *allowed);
int tcp_set_congestion_control(struct sock *sk, const char *name);
tcp_congestion_ops *tcp_ca_find(const char *name);
void tcp_slow_start(tcp_sock *tp);
void tcp_cong_avoid_ai(tcp_sock *tp, u32 w);
int tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 in_flight);
u32 tcp_reno_ssthresh(struct sock *sk);
u32 tcp_reno_min_cwnd(const struct sock *sk);

// SYN cookies.
u32 cookie_v4_init_sequence(struct sock *sk, sk_buff *skb, u16 *mss);
struct sock *cookie_v4_check(struct sock *sk, sk_buff *skb, ip_options *opt);
u32 cookie_init_timestamp(request_sock *req);
void cookie_check_timestamp(tcp_options_received *opt);

// Checksums, segmentation offload and receive aggregation.
void tcp_v4_send_check(struct sock *sk, int len, sk_buff *skb);
int tcp_v4_gso_send_check(sk_buff *skb);
sk_buff *tcp_tso_segment(sk_buff *skb, int features);
sk_buff **tcp4_gro_receive(sk_buff **head, sk_buff *skb);
int tcp4_gro_complete(sk_buff *skb);
sk_buff **tcp_gro_receive(sk_buff **head, sk_buff *skb);
int tcp_gro_complete(sk_buff *skb);

// Output.
sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
int tcp_transmit_skb(struct sock *sk, sk_buff *skb, int clone_it, gfp_t gfp_mask);
unsigned tcp_established_options(struct sock *sk, sk_buff *skb, tcp_out_options *opts);
void tcp_options_write(__be32 *ptr, tcp_sock *tp, const tcp_out_options *opts);
u32 __tcp_select_window(struct sock *sk);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
void tcp_mtup_init(struct sock *sk);
int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
void tcp_set_skb_tso_segs(struct sock *sk, sk_buff *skb, unsigned int mss_now);
int tcp_init_tso_segs(struct sock *sk, sk_buff *skb, unsigned int mss_now);
void tcp_event_new_data_sent(struct sock *sk, sk_buff *skb);
int tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
bool tcp_tso_should_defer(struct sock *sk, sk_buff *skb);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
int tcp_may_send_now(struct sock *sk);
int tcp_fragment(struct sock *sk, sk_buff *skb, u32 len, unsigned int mss_now);
int tcp_trim_head(struct sock *sk, sk_buff *skb, u32 len);
void __pskb_trim_head(sk_buff *skb, int len);
int tcp_v4_remember_stamp(struct sock *sk);
int tcp_v4_tw_remember_stamp(struct inet_timewait_sock *tw);
int tcp_retransmit_skb(struct sock *sk, sk_buff *skb);
void tcp_retrans_try_collapse(struct sock *sk, sk_buff *to, int space);
void tcp_xmit_retransmit_queue(struct sock *sk);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_send_synack(struct sock *sk);
int tcp_connect(struct sock *sk);
sk_buff *tcp_make_synack(struct sock *sk, dst_entry *dst, request_sock *req);
int tcp_write_wakeup(struct sock *sk);
void tcp_send_probe0(struct sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale);
void tcp_cwnd_application_limited(struct sock *sk);
void tcp_enter_memory_pressure(struct sock *sk);

// Input.
int tcp_v4_rcv(sk_buff *skb);
void tcp_v4_err(sk_buff *skb, u32 info);
int tcp_v4_do_rcv(struct sock *sk, sk_buff *skb);
int tcp_rcv_established(struct sock *sk, sk_buff *skb, const tcphdr *th, unsigned len);
int tcp_rcv_state_process(struct sock *sk, sk_buff *skb, const tcphdr *th, unsigned len);
void tcp_parse_options(const sk_buff *skb, tcp_options_received *opt_rx, int estab);
int tcp_parse_aligned_timestamp(tcp_sock *tp, const tcphdr *th);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_fast_path_check(struct sock *sk);
void tcp_prequeue_process(struct sock *sk);
// Hands a segment to a reader sleeping in recvmsg; 1 when it was taken.
int tcp_prequeue(struct sock *sk, sk_buff *skb);
void tcp_enter_cwr(struct sock *sk, const int set_ssthresh);

// The SACK scoreboard (tcp_sack.cc).
#define TCP_NUM_SACKS 4
// Events gathered while one ACK is processed.
#define FLAG_DATA 0x01
#define FLAG_WIN_UPDATE 0x02
#define FLAG_DATA_ACKED 0x04
#define FLAG_RETRANS_DATA_ACKED 0x08
#define FLAG_SYN_ACKED 0x10
#define FLAG_DATA_SACKED 0x20
#define FLAG_ECE 0x40
#define FLAG_DATA_LOST 0x80
#define FLAG_SLOWPATH 0x100
#define FLAG_ONLY_ORIG_SACKED 0x200
#define FLAG_SND_UNA_ADVANCED 0x400
#define FLAG_DSACKING_ACK 0x800
#define FLAG_NONHEAD_RETRANS_ACKED 0x1000
#define FLAG_SACK_RENEGING 0x2000
// The composite masks name questions asked of one ACK. FLAG_ACKED is 0x04 | 0x10 = 0x14, set when
// new data or the SYN was acknowledged.
#define FLAG_ACKED (FLAG_DATA_ACKED | FLAG_SYN_ACKED)
// 0x17. An ACK with none of these bits carries no data, leaves the window alone and acknowledges
// nothing new, which makes it a duplicate.
#define FLAG_NOT_DUP (FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED)
#define FLAG_CA_ALERT (FLAG_DATA_SACKED | FLAG_ECE)
// 0x34. SACKed data counts as progress here even when the cumulative ACK stands still;
// FLAG_ANY_PROGRESS adds a move of snd_una and comes to 0x434.
#define FLAG_FORWARD_PROGRESS (FLAG_ACKED | FLAG_DATA_SACKED)
#define FLAG_ANY_PROGRESS (FLAG_FORWARD_PROGRESS | FLAG_SND_UNA_ADVANCED)
// Handed by pointer through tcp_sacktag_walk(), tcp_sacktag_one() and tcp_shifted_skb(), so that
// what the blocks of one ACK reveal gathers in one place.
struct tcp_sacktag_state {
	int reord;	// lowest forward-acknowledged count at which reordering showed
	int fack_count; // packets from the head up to the buffer being tagged
	int flag;	// ACK event flags gathered
};
int tcp_sacktag_write_queue(struct sock *sk, const sk_buff *ack_skb, u32 prior_snd_una);
sk_buff *tcp_sacktag_walk(sk_buff *skb, struct sock *sk, const tcp_sack_block *next_dup,
			  tcp_sacktag_state *state, u32 start_seq, u32 end_seq, int dup_sack_in);
int tcp_match_skb_to_sack(struct sock *sk, sk_buff *skb, u32 start_seq, u32 end_seq);
u8 tcp_sacktag_one(sk_buff *skb, struct sock *sk, tcp_sacktag_state *state, int dup_sack, int pcount);
int tcp_shifted_skb(struct sock *sk, sk_buff *skb, tcp_sacktag_state *state, unsigned int pcount, int shifted,
		    int mss, int dup_sack);
void tcp_adjust_pcount(struct sock *sk, const sk_buff *skb, int decr);
void tcp_update_reordering(struct sock *sk, const int metric, const int ts);
void tcp_mark_head_lost(struct sock *sk, int packets);
void tcp_add_reno_sack(struct sock *sk);
void tcp_cwnd_down(struct sock *sk, int flag);
void tcp_undo_cwr(struct sock *sk, const int undo);
int tcp_try_undo_recovery(struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
void tcp_enter_loss(struct sock *sk, int how);
void tcp_enter_frto(struct sock *sk);
void tcp_enter_frto_loss(struct sock *sk, int allowed_segments, int flag);
int tcp_use_frto(struct sock *sk);
void tcp_clear_retrans(tcp_sock *tp);
void tcp_update_metrics(struct sock *sk);
void tcp_init_metrics(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
void tcp_fin(sk_buff *skb, struct sock *sk, const tcphdr *th);
void tcp_urg(struct sock *sk, sk_buff *skb, const tcphdr *th);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_ecn_check_ce(struct sock *sk, const sk_buff *skb);
void tcp_valid_rtt_meas(struct sock *sk, u32 seq_rtt);
void tcp_simple_retransmit(struct sock *sk);
int tcp_prune_queue(struct sock *sk);
int tcp_prune_ofo_queue(struct sock *sk);
void tcp_collapse(struct sock *sk, sk_buff_head *list, sk_buff *head, sk_buff *tail, u32 start, u32 end);
sk_buff *tcp_collapse_one(struct sock *sk, sk_buff *skb, sk_buff_head *list);
int tcp_v4_conn_request(struct sock *sk, sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, sk_buff *skb, request_sock *req, dst_entry *dst);
struct sock *tcp_check_req(struct sock *sk, sk_buff *skb, request_sock *req, request_sock **prev);
int tcp_child_process(struct sock *parent, struct sock *child, sk_buff *skb);
struct sock *tcp_create_openreq_child(struct sock *sk, request_sock *req, sk_buff *skb);
void tcp_retransmit_timer(struct sock *sk);
bool tcp_retransmits_timed_out(struct sock *sk, int boundary);
// Kills an orphan when orphans or TCP's memory are over their limits:
// 1 when it did, with a reset sent when one is due.
int tcp_out_of_resources(struct sock *sk, int do_reset);
// The write timer's give-up and route-advice step: 1 when the socket was ended.
int tcp_write_timeout(struct sock *sk);
enum tcp_tw_status tcp_timewait_state_process(inet_timewait_sock *tw, sk_buff *skb, const tcphdr *th);
void tcp_time_wait(struct sock *sk, int state, int timeo);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
void tcp_v4_send_reset(struct sock *sk, sk_buff *skb);
void tcp_v4_send_ack(sk_buff *skb, u32 seq, u32 ack, u32 win, u32 ts, int oif, int reply_flags);
int tcp_v4_connect(struct sock *sk, sockaddr *uaddr, int addr_len);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_reset(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);

// Timers.
void tcp_init_xmit_timers(struct sock *sk);
void tcp_write_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);
void tcp_set_keepalive(struct sock *sk, int val);

// Socket calls.
int tcp_sendmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t size);
int tcp_recvmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len, int nonblock, int flags, int *addr_len);
ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
ssize_t tcp_sendpages(struct sock *sk, struct page **pages, int offset, size_t size, int flags);
int tcp_read_sock(struct sock *sk, struct read_descriptor_t *desc,
		  int (*recv_actor)(struct read_descriptor_t *, sk_buff *, unsigned int, size_t));
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
// The annotation on the declaration demands that the caller already holds the socket lock.
ssize_t do_tcp_sendpages(struct sock *sk, struct page **pages, int poffset, size_t psize, int flags)
	__requires(&sk->sk_lock);
unsigned int tcp_poll(struct file *file, struct socket *sock, poll_table_struct *wait);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
int tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int compat_tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int compat_tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int do_tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
void tcp_get_info(struct sock *sk, tcp_info *info);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
void tcp_init(void);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);
void tcp_v4_init(void);
int tcp_v4_register(void);
unsigned long tcp_mib_value(const char *name);
unsigned long tcp_ext_mib_value(const char *name);
__END_C

#define TCP_INC_STATS(net, field) atomic64_inc(&tcp_mib[field])
#define TCP_INC_STATS_BH(net, field) TCP_INC_STATS(net, field)
#define TCP_ADD_STATS(net, field, n) atomic64_add((n), &tcp_mib[field])
#define TCP_DEC_STATS(net, field) atomic64_dec(&tcp_mib[field])
#define TCP_NET_INC(net, field) atomic64_inc(&tcp_ext_mib[field])
#define TCP_NET_ADD(net, field, n) atomic64_add((n), &tcp_ext_mib[field])

// Sequence arithmetic modulo 2^32.
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
// Both tests take the wrapped difference as a signed number. 0xFFFFFFF0 is before 0x10, since the
// difference 0xFFFFFFE0 reads as -32. For equal numbers both are false, and the order is
// meaningful only for numbers less than 2^31 apart. The macro swaps its arguments, so after(a, b)
// is before(b, a).
#define after(seq2, seq1) before(seq1, seq2)
// True when seq1 lies from seq2 to seq3, both ends included. Measuring from seq2 makes it hold
// across the wrap: for 4 between 0xFFFFFFF0 and 0x10 it compares 0x20 >= 0x14.
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// The low 32 bits of jiffies. They wrap, so two stamps are compared by their difference and not by
// size.
static inline u32 tcp_time_stamp_now() { return (u32)jiffies; }
#define tcp_time_stamp ((u32)jiffies)

// Reads a stored count and computes nothing: a buffer whose gso_segs is still 0 adds nothing to
// the counters, so the segment count has to be set before the buffer is accounted.
static inline unsigned int tcp_skb_pcount(const sk_buff *skb) { return skb_shinfo(skb)->gso_segs; }
static inline int tcp_skb_mss(const sk_buff *skb) { return skb_shinfo(skb)->gso_size; }
static inline const tcphdr *tcp_hdr(const sk_buff *skb) { return (const tcphdr *)skb_transport_header(skb); }
// doff counts 4-byte words: 5 is a bare 20-byte header, 8 is 32 bytes with 12 of options.
static inline unsigned int tcp_hdrlen(const sk_buff *skb) { return tcp_hdr(skb)->doff * 4; }
// Byte 13 of the header holds the flag bits, so they can be tested as one value without going
// through the bitfields.
static inline u8 tcp_flag_byte(const tcphdr *th) { return ((const u8 *)th)[13]; }
// The fourth header word (data offset, flags, window) as it is on the wire.
static inline __be32 tcp_flag_word(const tcphdr *th) { return ((const __be32 *)th)[3]; }
// Header prediction ignores PSH and the reserved bits.
#define TCP_HP_BITS (~htonl(0x0F000000U | ((u32)TCPHDR_PSH << 16)))

// The word an in-order segment of the peer shows while nothing unusual
// is going on: our header length, ACK alone, the window it last gave us.
static inline void __tcp_fast_path_on(tcp_sock *tp, u32 snd_wnd)
{
	// A 32-byte header and a window of 229 give 8 << 28 | 0x10 << 16 | 0xE5 = 0x801000E5 before
	// the byte swap. The window part has room for 16 bits; a larger value would spill into the
	// flags, which is why the wire value is passed and not the scaled one.
	tp->pred_flags = htonl((u32)(tp->tcp_header_len >> 2) << 28 | (u32)TCPHDR_ACK << 16 | snd_wnd);
}
// Undoes the scaling: with snd_wnd 29312 and a scale of 7 the header field is 29312 >> 7 = 229.
static inline void tcp_fast_path_on(tcp_sock *tp) { __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale); }

static inline bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opt.sack_ok; }
static inline bool tcp_is_reno(const tcp_sock *tp) { return !tcp_is_sack(tp); }
// The bit with value 2 of sack_ok, so FACK implies that tcp_is_sack() is true as well.
static inline bool tcp_is_fack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & 2; }
static inline void tcp_disable_fack(tcp_sock *tp)
{
	// The loss hint belongs to counting under FACK and can't be carried over to plain SACK rules.
	// When FACK was already off, the hint stays.
	if (tcp_is_fack(tp))
		tp->lost_skb_hint = nullptr;
	// Clears just the FACK bit: a sack_ok of 3 becomes 1, and plain SACK goes on.
	tp->rx_opt.sack_ok &= ~2;
}
// Buffers after the highest SACKed one start at highest_sack.
static inline u32 tcp_highest_sack_seq(const tcp_sock *tp)
{
	// With nothing SACKed, highest_sack isn't consulted, since the range starts at the oldest
	// unacknowledged byte.
	if (!tp->sacked_out)
		return tp->snd_una;
	// Something is SACKed and no buffer follows it, so the next data is whatever gets sent next.
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}
static inline bool tcp_skb_is_last(const struct sock *sk, const sk_buff *skb)
{
	// The queue is a ring closed by its head, so the last buffer's next pointer is the head
	// itself. The cast serves the comparison; the head isn't a buffer and mustn't be read as one.
	return skb->next == (const sk_buff *)&sk->sk_write_queue;
}
static inline sk_buff *tcp_write_queue_next(const struct sock *sk, const sk_buff *skb)
{
	// Turns the end of the ring into null, which spares callers from mistaking the queue head for
	// a buffer.
	return tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
}
static inline sk_buff *tcp_write_queue_head(const struct sock *sk)
{
	sk_queue_covered(sk, &sk->sk_write_queue);
	// Null when the queue is empty.
	return skb_peek(&sk->sk_write_queue);
}
// Marks a sent buffer lost; the retransmission walk reaches up to it. The
// first one lost starts the range afresh: an older end may lie anywhere in
// the sequence space by now.
static inline void tcp_skb_mark_lost(tcp_sock *tp, sk_buff *skb)
{
	// A buffer that is already marked lost would be counted twice, and one that is SACKed has
	// arrived; both are passed over.
	if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		// With lost_out 0, a buffer ending at 3000 sets the mark to 3000 whatever it held; a
		// second one ending at 2000 leaves it there. The test has to come before lost_out is
		// raised below.
		if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
			tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost_out += tcp_skb_pcount(skb);
	}
}
// The sum is right only if no segment is both SACKed and lost, since it would then be taken off
// twice. Code that marks a lost buffer as SACKed has to clear the lost bit and lower lost_out.
static inline unsigned int tcp_left_out(const tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }
static inline unsigned int tcp_packets_in_flight(const tcp_sock *tp)
{
	// What is presumed to be in the network: 10 sent, 3 SACKed, 2 lost and 1 of those sent again
	// leaves 10 - 5 + 1 = 6. The arithmetic is unsigned, so counters out of step would give a huge
	// number and not a negative one.
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}
// The same value as TCP_INFINITE_SSTHRESH: no threshold has been set by a loss so far.
static inline bool tcp_in_initial_slowstart(const tcp_sock *tp) { return tp->snd_ssthresh >= 0x7fffffff; }
static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	// In these two states the window is being brought down on purpose, so the threshold is
	// returned as it is and not raised from the current window.
	if ((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery))
		return tp->snd_ssthresh;
	// Three quarters of the window by shifts, each rounded down: 10 gives 5 + 2 = 7. With a
	// threshold of 5 the result is 7, so the knowledge that a window of that order worked isn't
	// lost.
	u32 t = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
	return tp->snd_ssthresh > t ? tp->snd_ssthresh : t;
}
// The retransmission timeout the estimate gives, before any backoff.
static inline u32 __tcp_set_rto(const tcp_sock *tp) { return (tp->srtt >> 3) + tp->rttvar; }
// Takes 64 bits so that a backed-off timeout can be compared before it is cut to 32. There is no
// lower limit here; tcp_rto_min() is a separate call.
static inline u32 tcp_bound_rto(u64 rto) { return rto > TCP_RTO_MAX ? TCP_RTO_MAX : (u32)rto; }
// May wrap past 2^32, so compare the result with after() and not with >.
static inline u32 tcp_wnd_end(const tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
static inline u32 tcp_receive_window(const tcp_sock *tp)
{
	// Offered 500 bytes at 1000 and now at 1200, 300 remain. At 1600 the difference is -100; read
	// as unsigned that would be an enormous window, so it is taken as signed and cut to 0.
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	return win < 0 ? 0 : (u32)win;
}
static inline void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	inet_connection_sock *icsk = inet_csk(sk);
	// Both the table and the hook may be absent; the state is stored below in either case.
	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state;
}
static inline void tcp_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}
// The first congestion window: the route's, or 2 to 4 segments by MSS.
u32 tcp_init_cwnd(const tcp_sock *tp, const dst_entry *dst);
// The lowest retransmission time-out: the route's when it locks one.
u32 tcp_rto_min(struct sock *sk);
static inline int keepalive_intvl_when(const tcp_sock *tp);
static inline int keepalive_time_when(const tcp_sock *tp);
static inline int keepalive_probes(const tcp_sock *tp)
{
	// Zero stands for "not set", so a socket can't ask for zero probes through this field.
	return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}
static inline int keepalive_intvl_when(const tcp_sock *tp)
{
	return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}
static inline int keepalive_time_when(const tcp_sock *tp)
{
	return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}
// PAWS where no window of slack is granted (a handshake, time-wait): a
// timestamp older than the one kept is an old duplicate, unless the kept
// one is 24 days old or, for a reset, a minute old (the peer may have
// restarted its clock since).
static inline bool tcp_paws_reject(const tcp_options_received *opt, int rst)
{
	const unsigned long now = get_seconds();
	// A signed difference, so it works across a wrap of the peer's clock. A timestamp equal to the
	// kept one or newer passes; kept 5000 and received 4990 gives 10 and goes on to the age
	// checks.
	if ((s32)(opt->ts_recent - opt->rcv_tsval) <= 0)
		return false;
	// After 24 days without an update the peer's clock may have moved by half its range, and the
	// sign of the difference no longer tells old from new.
	if (now >= (unsigned long)opt->ts_recent_stamp + TCP_PAWS_24DAYS)
		return false;
	// With a kept stamp 100 seconds old, a late timestamp on a reset is let through, while on
	// another segment it is still rejected.
	return !(rst && now >= (unsigned long)opt->ts_recent_stamp + TCP_PAWS_MSL);
}
static inline int tcp_fin_time(const struct sock *sk)
{
	// linger2 of 0 selects the system setting. A negative value isn't special here: it is below
	// the minimum that follows and gets raised to it.
	int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
	const int rto = inet_csk(sk)->icsk_rto;
	// 4 * rto - rto / 2 is three and a half timeouts, 700 jiffies for an rto of 200. The wait is
	// at least this long, so that a lost FIN can be sent again before the socket goes.
	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}
static inline int tcp_space(const struct sock *sk)
{
	// Negative when more memory is charged than the buffer allows, and the result is then negative
	// too, so callers have to be ready for a value below zero.
	int space = sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc);
	return sysctl_tcp_adv_win_scale <= 0 ? (space >> -sysctl_tcp_adv_win_scale)
					     : space - (space >> sysctl_tcp_adv_win_scale);
}
// The window a receive buffer of this size can offer (the rest is overhead).
static inline int tcp_win_from_space(int space)
{
	// The sign of the setting picks the formula. A scale of 2 keeps three quarters, so 87380 gives
	// 87380 - 21845 = 65535; a scale of -2 keeps one quarter, 21845; 0 keeps everything.
	// tcp_space() applies the same rule to the free part alone.
	return sysctl_tcp_adv_win_scale <= 0 ? (space >> -sysctl_tcp_adv_win_scale)
					     : space - (space >> sysctl_tcp_adv_win_scale);
}
// The most the window could be with an empty buffer; what is queued now isn't taken off, unlike in
// tcp_space().
static inline int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk->sk_rcvbuf); }
// The first buffer not yet sent, or null when everything on the queue has gone out. Buffers before
// it are awaiting acknowledgment.
static inline sk_buff *tcp_send_head(const struct sock *sk) { return sk->sk_send_head; }
static inline bool tcp_write_queue_empty(const struct sock *sk) { return skb_queue_empty(&sk->sk_write_queue); }
// A new unsent buffer at the tail. When everything sent was SACKed to the
// end (no buffer after the highest SACKed one), the first new buffer is
// where the data beyond the highest SACK begins.
static inline void tcp_add_write_queue_tail(struct sock *sk, sk_buff *skb)
{
	skb_queue_tail(&sk->sk_write_queue, skb);
	// If unsent buffers are already waiting, the new one lies behind them and both pointers stay
	// as they are.
	if (!sk->sk_send_head) {
		sk->sk_send_head = skb;
		if (!tcp_sk(sk)->highest_sack)
			tcp_sk(sk)->highest_sack = skb;
	}
}
static inline void tcp_push_pending_frames(struct sock *sk)
{
	// With nothing unsent the work of finding the current MSS is skipped as well.
	if (tcp_send_head(sk))
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}
