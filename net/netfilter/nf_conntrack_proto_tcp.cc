// TCP connection tracking: a ten-state machine driven by a fixed table,
// with window tracking per direction so that segments outside what the
// peer could have announced are refused.
#include "net/netfilter/nf_conntrack.h"
#include "vorix/bug.h"
#include "vorix/byteorder.h"
#include "vorix/jiffies.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/tcp_abi.h"

extern "C" {

// Follows a TCP connection from its first segment and judges later ones by their flags and
// sequence numbers. tcp_error checks header, checksum and flag combination, tcp_new seeds a fresh
// entry, and tcp_packet looks up the next state, has tcp_in_window test the segment and update the
// two per-direction records, then picks a timeout. State, records and the last_ fields live in
// ct->proto.tcp, which tcp_packet reads and changes under ct->lock. Timeouts and switches are
// static variables that the sysctl entries write directly. nf_ct_nat_offset, when set, supplies a
// sequence correction for IPv4.
s16 (*nf_ct_nat_offset)(const nf_conn *ct, unsigned int dir, u32 seq);

static int nf_ct_tcp_be_liberal = 0;
static int nf_ct_tcp_loose = 1;
static int nf_ct_tcp_max_retrans = 3;

// Indexed by state number, so the order must follow the TCP_CONNTRACK_ values; tcp_print_conntrack
// reads it.
static const char *const tcp_conntrack_names[] = {
	"NONE", "SYN_SENT", "SYN_RECV", "ESTABLISHED", "FIN_WAIT", "CLOSE_WAIT", "LAST_ACK", "TIME_WAIT", "CLOSE",
	"SYN_SENT2",
};

// These expand as text behind a number, each building on the one before: 5 DAYS becomes 5 *24 *60
// *60 *HZ, a count of jiffies.
#define SECS *HZ
#define MINS *60 SECS
#define HOURS *60 MINS
#define DAYS *24 HOURS

// Indexed by the state a segment leads to, in the same order as the names above. tcp_packet reads
// it for each segment it accepts into the state machine, so a value changed by sysctl applies from
// the next such segment on.
static unsigned int tcp_timeouts[TCP_CONNTRACK_MAX] = {
	0, 2 MINS, 60 SECS, 5 DAYS, 2 MINS, 60 SECS, 30 SECS, 2 MINS, 10 SECS, 2 MINS,
};
static unsigned int nf_ct_tcp_timeout_max_retrans = 5 MINS;
static unsigned int nf_ct_tcp_timeout_unacknowledged = 5 MINS;

#define sNO TCP_CONNTRACK_NONE
#define sSS TCP_CONNTRACK_SYN_SENT
#define sSR TCP_CONNTRACK_SYN_RECV
#define sES TCP_CONNTRACK_ESTABLISHED
#define sFW TCP_CONNTRACK_FIN_WAIT
#define sCW TCP_CONNTRACK_CLOSE_WAIT
#define sLA TCP_CONNTRACK_LAST_ACK
#define sTW TCP_CONNTRACK_TIME_WAIT
#define sCL TCP_CONNTRACK_CLOSE
#define sS2 TCP_CONNTRACK_SYN_SENT2
// sIV equals the number of states and so is no state itself: tcp_packet refuses the segment. sIG
// lets the segment pass but leaves the state alone.
#define sIV TCP_CONNTRACK_MAX
#define sIG TCP_CONNTRACK_IGNORE

// The order must match the rows of tcp_conntracks, because get_conntrack_index returns these
// values as the middle index.
enum tcp_bit_set { TCP_SYN_SET, TCP_SYNACK_SET, TCP_FIN_SET, TCP_ACK_SET, TCP_RST_SET, TCP_NONE_SET };

// [direction][flag index][old state] -> new state.
const u8 tcp_conntracks[2][6][TCP_CONNTRACK_MAX] = {
	{
		/*	     sNO, sSS, sSR, sES, sFW, sCW, sLA, sTW, sCL, sS2 */
		/*syn*/ {sSS, sSS, sIG, sIG, sIG, sIG, sIG, sSS, sSS, sS2},
		/*synack*/ {sIV, sIV, sIG, sIG, sIG, sIG, sIG, sIG, sIG, sSR},
		/*fin*/ {sIV, sIV, sFW, sFW, sLA, sLA, sLA, sTW, sCL, sIV},
		/*ack*/ {sES, sIV, sES, sES, sCW, sCW, sTW, sTW, sCL, sIV},
		/*rst*/ {sIV, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL},
		/*none*/ {sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV},
	},
	{
		/*syn*/ {sIV, sS2, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sS2},
		/*synack*/ {sIV, sSR, sSR, sIG, sIG, sIG, sIG, sIG, sIG, sSR},
		/*fin*/ {sIV, sIV, sFW, sFW, sLA, sLA, sLA, sTW, sCL, sIV},
		/*ack*/ {sIV, sIG, sSR, sES, sCW, sCW, sTW, sTW, sCL, sIG},
		/*rst*/ {sIV, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL},
		/*none*/ {sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV},
	},
};

// The signed difference keeps the order right when sequence numbers wrap: before(0xfffffff0, 0x10)
// computes -32 and is true. It holds as long as the two numbers lie less than 2^31 apart.
static inline bool before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool after(u32 a, u32 b) { return before(b, a); }

static bool tcp_pkt_to_tuple(const sk_buff *skb, unsigned int dataoff, nf_ct_tuple *tuple)
{
	__be16 ports[2];
	const __be16 *p = (const __be16 *)skb_header_pointer(skb, (int)dataoff, 8, ports);
	if (!p)
		return false;
	// Ports stay in network byte order inside the tuple; tcp_print_tuple converts them for
	// display.
	tuple->src.u.tcp.port = p[0];
	tuple->dst.u.tcp.port = p[1];
	return true;
}

static bool tcp_invert_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *orig)
{
	tuple->src.u.tcp.port = orig->dst.u.tcp.port;
	tuple->dst.u.tcp.port = orig->src.u.tcp.port;
	return true;
}

static int tcp_print_tuple(seq_file *s, const nf_ct_tuple *tuple)
{
	return seq_printf(s, "sport=%hu dport=%hu ", ntohs(tuple->src.u.tcp.port), ntohs(tuple->dst.u.tcp.port));
}

static int tcp_print_conntrack(seq_file *s, nf_conn *ct)
{
	// The lock covers just the copy of the state, so it is not held while printing.
	spin_lock_bh(&ct->lock);
	u8 state = ct->proto.tcp.state;
	spin_unlock_bh(&ct->lock);
	return seq_printf(s, "%s ", tcp_conntrack_names[state < TCP_CONNTRACK_MAX ? state : 0]);
}

// Reduces the flags to one table row, the strongest flag first: RST wins over everything, then
// SYN, then FIN. A FIN+ACK therefore counts as FIN, and the ACK row is left for segments that
// carry neither RST, SYN nor FIN.
static unsigned int get_conntrack_index(const tcphdr *tcph)
{
	if (tcph->rst)
		return TCP_RST_SET;
	if (tcph->syn)
		return tcph->ack ? TCP_SYNACK_SET : TCP_SYN_SET;
	if (tcph->fin)
		return TCP_FIN_SET;
	if (tcph->ack)
		return TCP_ACK_SET;
	return TCP_NONE_SET;
}

// Gives the sequence number just after the segment. SYN and FIN take up one number each. With len
// 1500, dataoff 20 and doff 5 the payload is 1460, so the result is seq + 1460; a SYN of len 60
// with doff 10 has no payload and gives seq + 1. It relies on doff and length having passed
// tcp_error, or the subtraction would wrap.
static u32 segment_seq_plus_len(u32 seq, size_t len, unsigned int dataoff, const tcphdr *tcph)
{
	return seq + (u32)len - dataoff - tcph->doff * 4 + (tcph->syn ? 1 : 0) + (tcph->fin ? 1 : 0);
}

// Floor for the distance an acknowledgement may lag behind, used in tcp_in_window when the
// sender's largest window is smaller than this.
#define MAXWIN_ACK_LOWER 66000

// Window scale and SACK permission of a SYN or SYN+ACK.
void tcp_options(const sk_buff *skb, unsigned int dataoff, const tcphdr *tcph, tcp_dir_state *state)
{
	// Room for the longest option area: doff is at most 15 words, which leaves 40 bytes after the
	// fixed header.
	unsigned char buff[(15 * 4) - sizeof(tcphdr)];
	int length = (tcph->doff * 4) - (int)sizeof(tcphdr);
	// A header without options returns before anything is cleared, so the scale and flags in state
	// keep their earlier values.
	if (!length)
		return;
	const unsigned char *ptr =
		(const unsigned char *)skb_header_pointer(skb, (int)(dataoff + sizeof(tcphdr)), length, buff);
	if (!ptr)
		return;
	state->td_scale = state->flags = 0;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;
		switch (opcode) {
		case TCPOPT_EOL:
			return;
		case TCPOPT_NOP:
			length--;
			continue;
		default:
			// Options other than EOL and NOP have a length byte that counts kind and length too.
			// Below 2 the walk would not move forward, and above what is left it would run past
			// the option area, so both end the parse with what was found so far.
			if (length < 2)
				return;
			opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return;
			if (opcode == TCPOPT_SACK_PERM && opsize == 2)
				state->flags |= CT_TCP_FLAG_SACK_PERM;
			else if (opcode == TCPOPT_WINDOW && opsize == 3) {
				state->td_scale = *ptr;
				// 14 is the largest shift TCP allows. It also keeps a scaled window within 32
				// bits: 65535 << 14 is just under 2^30.
				if (state->td_scale > 14)
					state->td_scale = 14;
				state->flags |= CT_TCP_FLAG_WINDOW_SCALE;
			}
			// Kind and length were already stepped over, so the pointer moves by two less than the
			// remaining length shrinks.
			ptr += opsize - 2;
			length -= opsize;
		}
	}
}

static u32 get_unaligned_be32(const unsigned char *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// Raises *sack to the highest right edge among the SACK blocks. The caller passes in the plain
// acknowledgement number, so without a block beyond it the value stays as it was.
static void tcp_sack(const sk_buff *skb, unsigned int dataoff, const tcphdr *tcph, u32 *sack)
{
	unsigned char buff[(15 * 4) - sizeof(tcphdr)];
	int length = (tcph->doff * 4) - (int)sizeof(tcphdr);
	if (!length)
		return;
	const unsigned char *ptr =
		(const unsigned char *)skb_header_pointer(skb, (int)(dataoff + sizeof(tcphdr)), length, buff);
	if (!ptr)
		return;
	// Timestamps alone: nothing to look at.
	if (length == 12 && ptr[0] == TCPOPT_NOP && ptr[1] == TCPOPT_NOP && ptr[2] == TCPOPT_TIMESTAMP &&
	    ptr[3] == 10)
		return;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;
		switch (opcode) {
		case TCPOPT_EOL:
			return;
		case TCPOPT_NOP:
			length--;
			continue;
		default:
			if (length < 2)
				return;
			opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return;
			// A block is 8 bytes, left edge then right edge, behind the two bytes of kind and
			// length. An opsize of 10 holds one block and 34 holds four; the + 4 below picks the
			// right edge.
			if (opcode == TCPOPT_SACK && opsize >= 10 && !((opsize - 2) % 8)) {
				for (int i = 0; i < opsize - 2; i += 8) {
					u32 tmp = get_unaligned_be32(ptr + i + 4);
					if (after(tmp, *sack))
						*sack = tmp;
				}
				return;
			}
			ptr += opsize - 2;
			length -= opsize;
		}
	}
}

static void tcp_log(const nf_conn *ct, const sk_buff *skb, u8 pf, const char *msg)
{
	if (nf_ct_log_invalid(nf_ct_net(ct), 6))
		nf_log_packet(pf, 0, skb, nullptr, nullptr, nullptr, "%s", msg);
}

// state is ct's own, under its lock.
static bool tcp_in_window(const nf_conn *ct, tcp_ct_state *state, unsigned int dir, unsigned int index,
			  const sk_buff *skb, unsigned int dataoff, const tcphdr *tcph, u8 pf) __requires(ct->lock)
{
	tcp_dir_state *sender = &state->seen[dir];
	tcp_dir_state *receiver = &state->seen[!dir];
	u32 seq = ntohl(tcph->seq);
	u32 ack = ntohl(tcph->ack_seq);
	u32 sack = ack;
	u32 win = ntohs(tcph->window);
	u32 end = segment_seq_plus_len(seq, skb->len, dataoff, tcph);
	// The receiver's flag counts, since SACK blocks may be sent only to a peer that announced it
	// accepts them.
	if (receiver->flags & CT_TCP_FLAG_SACK_PERM)
		tcp_sack(skb, dataoff, tcph, &sack);

	// Loaded once, so that the null test and the call below see the same pointer.
	s16 (*offset)(const nf_conn *, unsigned int, u32) = __atomic_load_n(&nf_ct_nat_offset, __ATOMIC_ACQUIRE);
	if (pf == NFPROTO_IPV4 && offset) {
		s16 receiver_offset = offset(ct, !dir, ack - 1);
		// Takes the offset out of ack and sack so that they compare with the receiver's td_end,
		// which is recorded from the numbers its segments carried here. The sign has to survive
		// the widening: an offset of -5 becomes 0xfffffffb, and subtracting that adds 5 modulo
		// 2^32.
		ack -= (u32)(s32)receiver_offset;
		sack -= (u32)(s32)receiver_offset;
	}

	// A td_maxwin of zero marks a direction that has sent nothing yet. That is why a window of 0
	// is stored as 1 wherever the field is set up.
	if (sender->td_maxwin == 0) {
		if (tcph->syn) {
			sender->td_end = sender->td_maxend = end;
			sender->td_maxwin = (win == 0 ? 1 : win);
			tcp_options(skb, dataoff, tcph, sender);
			// Scaling applies only if both ends offered it, so one missing offer clears both
			// shifts. A SYN without ACK returns right after this, as it has no acknowledgement to
			// check; a SYN+ACK goes on to the tests below.
			if (!(sender->flags & CT_TCP_FLAG_WINDOW_SCALE && receiver->flags & CT_TCP_FLAG_WINDOW_SCALE))
				sender->td_scale = receiver->td_scale = 0;
			if (!tcph->ack)
				return true;
		} else {
			// First segment seen from this side and no SYN, so its own end and window are the only
			// basis for the limits.
			sender->td_end = end;
			sender->td_maxwin = (win == 0 ? 1 : win);
			sender->td_maxend = end + sender->td_maxwin;
		}
	} else if (((state->state == TCP_CONNTRACK_SYN_SENT && dir == IP_CT_DIR_ORIGINAL) ||
		    (state->state == TCP_CONNTRACK_SYN_RECV && dir == IP_CT_DIR_REPLY)) &&
		   after(end, sender->td_end)) {
		// A peer that reinitialised its sequence space.
		sender->td_end = sender->td_maxend = end;
		sender->td_maxwin = (win == 0 ? 1 : win);
		tcp_options(skb, dataoff, tcph, sender);
	}

	if (!tcph->ack) {
		// Without an acknowledgement number the receiver's own end stands in for it, which makes
		// both acknowledgement tests below pass.
		ack = sack = receiver->td_end;
	} else if ((tcph->ack && tcph->rst) && ack == 0) {
		// Broken stacks send resets with ACK set and a zero number.
		ack = sack = receiver->td_end;
	}

	// An empty segment is placed at the sender's known end, so that its acknowledgement alone
	// decides. Resets keep their real number and must fit the window, except one with sequence 0
	// in SYN_SENT, the form a reset takes when it answers a SYN.
	if ((seq == end && !tcph->rst) || (tcph->rst && seq == 0 && state->state == TCP_CONNTRACK_SYN_SENT))
		seq = end = sender->td_end;

	// Four limits follow. Data may not start beyond what the receiver allowed, nor end too far
	// back: with td_end 1000 and a receiver window of 500, end must be at least 500. An
	// acknowledgement may not cover data not yet seen, nor lag too far: with the receiver's td_end
	// at 100000 and a small sender window, sack must be at least 34000.
	u32 maxwin = sender->td_maxwin > MAXWIN_ACK_LOWER ? sender->td_maxwin : MAXWIN_ACK_LOWER;
	bool c1 = !after(seq, sender->td_maxend);
	bool c2 = after(end, sender->td_end - receiver->td_maxwin - 1);
	bool c3 = !after(sack, receiver->td_end);
	bool c4 = after(sack, receiver->td_end - maxwin - 1);
	if (c1 && c2 && c3 && c4) {
		// The window field of a SYN is never scaled, so the shift is applied to the other
		// segments.
		if (!tcph->syn)
			win <<= sender->td_scale;
		// The window counts from ack, while the edge below counts from sack; adding the gap widens
		// the remembered maximum to match.
		u32 swin = win + (sack - ack);
		if (sender->td_maxwin < swin)
			sender->td_maxwin = swin;
		if (after(end, sender->td_end)) {
			sender->td_end = end;
			sender->flags |= CT_TCP_FLAG_DATA_UNACKNOWLEDGED;
		}
		if (tcph->ack) {
			if (!(sender->flags & CT_TCP_FLAG_MAXACK_SET)) {
				sender->td_maxack = ack;
				sender->flags |= CT_TCP_FLAG_MAXACK_SET;
			} else if (after(ack, sender->td_maxack)) {
				sender->td_maxack = ack;
			}
		}
		// The segment starts within the limit but ends past it, so the receiver must have allowed
		// more than was seen. With td_maxend 5000 and end 5100 its td_maxwin grows by 100.
		if (receiver->td_maxwin != 0 && after(end, sender->td_maxend))
			receiver->td_maxwin += end - sender->td_maxend;
		// The sender's acknowledgement plus window is the new limit for the receiver's data. The
		// limit never moves back, and a closed window still leaves one byte, enough for a window
		// probe.
		if (after(sack + win, receiver->td_maxend - 1)) {
			receiver->td_maxend = sack + win;
			if (win == 0)
				receiver->td_maxend++;
		}
		if (ack == receiver->td_end)
			receiver->flags &= ~CT_TCP_FLAG_DATA_UNACKNOWLEDGED;
		// Counts repeats of the same segment, data or bare ACK. Any change in direction, sequence,
		// acknowledgement, end or window starts the count again. tcp_packet shortens the timeout
		// once the count reaches nf_ct_tcp_max_retrans.
		if (index == TCP_ACK_SET) {
			if (state->last_dir == dir && state->last_seq == seq && state->last_ack == ack &&
			    state->last_end == end && state->last_win == win)
				state->retrans++;
			else {
				state->last_dir = (u8)dir;
				state->last_seq = seq;
				state->last_ack = ack;
				state->last_end = end;
				state->last_win = (u16)win;
				state->retrans = 0;
			}
		}
		return true;
	}
	// In liberal mode a segment outside the limits passes, but the limits are not updated from it.
	// tcp_new sets the flag for both directions of a connection picked up midway, whose window
	// scale is unknown.
	if (sender->flags & CT_TCP_FLAG_BE_LIBERAL || nf_ct_tcp_be_liberal)
		return true;
	const char *why = !c1 ? "SEQ is over the upper bound (over the window of the receiver)"
		: !c2	      ? "SEQ is under the lower bound (already ACKed data retransmitted)"
		: !c3	      ? "ACK is over the upper bound (ACKed data not seen yet)"
		: !c4	      ? "ACK is under the lower bound (possible overly delayed ACK)"
			      : "BUG";
	if (nf_ct_log_invalid(nf_ct_net(ct), 6))
		nf_log_packet(pf, 0, skb, nullptr, nullptr, nullptr, "nf_ct_tcp: %s ", why);
	return false;
}

static bool tcp_valid_flags(u8 f)
{
	// The listed combinations are the accepted ones; SYN+FIN, a lone FIN or no flags at all fall
	// to the default. PSH, ECE and CWR must be masked out beforehand, as tcp_error does.
	switch (f) {
	case TCPHDR_SYN:
	case TCPHDR_SYN | TCPHDR_URG:
	case TCPHDR_SYN | TCPHDR_ACK:
	case TCPHDR_RST:
	case TCPHDR_RST | TCPHDR_ACK:
	case TCPHDR_FIN | TCPHDR_ACK:
	case TCPHDR_FIN | TCPHDR_ACK | TCPHDR_URG:
	case TCPHDR_ACK:
	case TCPHDR_ACK | TCPHDR_URG:
		return true;
	default:
		return false;
	}
}

static void tcp_error_log(net *net, const sk_buff *skb, u8 pf, const char *msg)
{
	if (nf_ct_log_invalid(net, 6))
		nf_log_packet(pf, 0, skb, nullptr, nullptr, nullptr, "%s", msg);
}

static int tcp_error(net *net, sk_buff *skb, unsigned int dataoff, unsigned int *, u8 pf, unsigned int hooknum)
{
	// Wraps if dataoff lies beyond the packet, but the short-packet test below returns before the
	// value is used.
	unsigned int tcplen = skb->len - dataoff;
	tcphdr _tcph;
	const tcphdr *th = (const tcphdr *)skb_header_pointer(skb, (int)dataoff, sizeof(_tcph), &_tcph);
	if (!th || skb->len < dataoff + sizeof(tcphdr)) {
		tcp_error_log(net, skb, pf, "nf_ct_tcp: short packet ");
		return -NF_ACCEPT;
	}
	// The header length must cover the fixed 20 bytes and fit into the packet. tcp_options,
	// tcp_sack and segment_seq_plus_len subtract with it and do not check it again.
	if (th->doff * 4u < sizeof(tcphdr) || tcplen < th->doff * 4u) {
		tcp_error_log(net, skb, pf, "nf_ct_tcp: truncated/malformed packet ");
		return -NF_ACCEPT;
	}
	// Verified at the pre-routing hook alone, and only while the namespace's nf_conntrack_checksum
	// is on. A nonzero result means the checksum is wrong.
	if (nf_ct_pernet(net)->sysctl_checksum && hooknum == NF_INET_PRE_ROUTING) {
		const struct nf_afinfo *af = __atomic_load_n(&nf_afinfo[pf], __ATOMIC_ACQUIRE);
		if (af && af->checksum(skb, hooknum, dataoff, 6)) {
			tcp_error_log(net, skb, pf, "nf_ct_tcp: bad TCP checksum ");
			return -NF_ACCEPT;
		}
	}
	// Byte 13 of the TCP header holds the flag bits.
	u8 tcpflags = ((const u8 *)th)[13] & ~(TCPHDR_ECE | TCPHDR_CWR | TCPHDR_PSH);
	if (!tcp_valid_flags(tcpflags)) {
		tcp_error_log(net, skb, pf, "nf_ct_tcp: invalid TCP flag combination ");
		return -NF_ACCEPT;
	}
	return NF_ACCEPT;
}

static int tcp_packet(nf_conn *ct, const sk_buff *skb, unsigned int dataoff, unsigned int ctinfo, u8 pf,
		      unsigned int)
{
	tcphdr _tcph;
	const tcphdr *th = (const tcphdr *)skb_header_pointer(skb, (int)dataoff, sizeof(_tcph), &_tcph);
	BUG_ON(th == nullptr);
	// Held from reading the old state to storing the new one, so that two segments cannot both
	// start from the same state. The paths below unlock before they kill the connection or log
	// through tcp_log.
	spin_lock_bh(&ct->lock);
	unsigned int old_state = ct->proto.tcp.state;
	unsigned int dir = CTINFO2DIR(ctinfo);
	unsigned int index = get_conntrack_index(th);
	// A handshake runs NONE to SYN_SENT on the SYN, SYN_RECV on the SYN+ACK of the reply
	// direction, and ESTABLISHED on the client's ACK.
	unsigned int new_state = tcp_conntracks[dir][index][old_state];
	tcp_dir_state *sender = &ct->proto.tcp.seen[dir];
	tcp_dir_state *receiver = &ct->proto.tcp.seen[!dir];
	const tcp_ct_state *st = &ct->proto.tcp;

	switch (new_state) {
	case TCP_CONNTRACK_SYN_SENT:
		// A first or repeated SYN, from NONE or SYN_SENT, takes the normal path; what remains here
		// is TIME_WAIT and CLOSE.
		if (old_state < TCP_CONNTRACK_TIME_WAIT)
			break;
		// A SYN reopening a closed connection: a new one on an old tuple.
		if ((st->seen[0].flags | st->seen[1].flags) & CT_TCP_FLAG_CLOSE_INIT ||
		    (st->last_dir == dir && st->last_index == TCP_RST_SET)) {
			spin_unlock_bh(&ct->lock);
			// Once the old entry is gone the hook is run again, so that the SYN starts a
			// connection of its own.
			if (nf_ct_kill(ct))
				return -NF_REPEAT;
			return NF_DROP;
		}
		[[fallthrough]];
	case TCP_CONNTRACK_IGNORE:
		if (index == TCP_SYNACK_SET && st->last_index == TCP_SYN_SET && st->last_dir != dir &&
		    ntohl(th->ack_seq) == st->last_end) {
			// We missed a SYN both ends saw: start over from the client's retry.
			spin_unlock_bh(&ct->lock);
			tcp_log(ct, skb, pf, "nf_ct_tcp: killing out of sync session ");
			nf_ct_kill(ct);
			return NF_DROP;
		}
		// Remembers the ignored segment so that the answer can be recognised. A SYN with sequence
		// 1000 and no payload stores last_end 1001; if a SYN+ACK acknowledging 1001 then comes
		// from the other side, the test above ends the entry. State and timeout stay as they are.
		ct->proto.tcp.last_index = (u8)index;
		ct->proto.tcp.last_dir = (u8)dir;
		ct->proto.tcp.last_seq = ntohl(th->seq);
		ct->proto.tcp.last_end = segment_seq_plus_len(ntohl(th->seq), skb->len, dataoff, th);
		spin_unlock_bh(&ct->lock);
		tcp_log(ct, skb, pf, "nf_ct_tcp: invalid packet ignored ");
		return NF_ACCEPT;
	case TCP_CONNTRACK_MAX:
		spin_unlock_bh(&ct->lock);
		tcp_log(ct, skb, pf, "nf_ct_tcp: invalid state ");
		return -NF_ACCEPT;
	case TCP_CONNTRACK_CLOSE:
		// The receiver has already acknowledged data beyond this reset's sequence number, so the
		// reset is too old to close the connection.
		if (index == TCP_RST_SET && (receiver->flags & CT_TCP_FLAG_MAXACK_SET) &&
		    before(ntohl(th->seq), receiver->td_maxack)) {
			spin_unlock_bh(&ct->lock);
			tcp_log(ct, skb, pf, "nf_ct_tcp: invalid RST ");
			return -NF_ACCEPT;
		}
		if (index == TCP_RST_SET &&
		    ((ct->status & CTS_SEEN_REPLY && st->last_index == TCP_SYN_SET) ||
		     (!(ct->status & CTS_ASSURED) && st->last_index == TCP_ACK_SET)) &&
		    ntohl(th->ack_seq) == st->last_end) {
			// The reset answers a segment we let through.
			goto in_window;
		}
		break;
	default:
		break;
	}

	// A refused segment changes neither the state nor last_index, and it does not extend the
	// timeout.
	if (!tcp_in_window(ct, &ct->proto.tcp, dir, index, skb, dataoff, th, pf)) {
		spin_unlock_bh(&ct->lock);
		return -NF_ACCEPT;
	}
in_window:
	ct->proto.tcp.last_index = (u8)index;
	ct->proto.tcp.last_dir = (u8)dir;
	ct->proto.tcp.state = (u8)new_state;
	// Marks the side that closed first; a later SYN on the closed connection checks this flag
	// before replacing the entry.
	if (old_state != new_state && new_state == TCP_CONNTRACK_FIN_WAIT)
		sender->flags |= CT_TCP_FLAG_CLOSE_INIT;

	unsigned long timeout;
	// Repeated or unacknowledged segments can only shorten the timeout. At the defaults, three
	// repeats in ESTABLISHED cut 5 days to 5 minutes, while TIME_WAIT keeps its 2 minutes.
	if (ct->proto.tcp.retrans >= nf_ct_tcp_max_retrans && tcp_timeouts[new_state] > nf_ct_tcp_timeout_max_retrans)
		timeout = nf_ct_tcp_timeout_max_retrans;
	else if (((ct->proto.tcp.seen[0].flags | ct->proto.tcp.seen[1].flags) & CT_TCP_FLAG_DATA_UNACKNOWLEDGED) &&
		 tcp_timeouts[new_state] > nf_ct_tcp_timeout_unacknowledged)
		timeout = nf_ct_tcp_timeout_unacknowledged;
	else
		timeout = tcp_timeouts[new_state];
	spin_unlock_bh(&ct->lock);

	if (!(ct->status & CTS_SEEN_REPLY)) {
		// A reset before any reply ends the connection at once.
		if (th->rst) {
			nf_ct_kill_acct(ct, ctinfo, skb);
			return NF_ACCEPT;
		}
	} else if (!(ct->status & CTS_ASSURED) && new_state == TCP_CONNTRACK_ESTABLISHED &&
		   (old_state == TCP_CONNTRACK_SYN_RECV || old_state == TCP_CONNTRACK_ESTABLISHED)) {
		nf_ct_set_bit(ct, CTS_ASSURED_BIT);
	}
	nf_ct_refresh_acct(ct, ctinfo, skb, timeout);
	return NF_ACCEPT;
}

static bool tcp_new(nf_conn *ct, const sk_buff *skb, unsigned int dataoff)
{
	tcphdr _tcph;
	const tcphdr *th = (const tcphdr *)skb_header_pointer(skb, (int)dataoff, sizeof(_tcph), &_tcph);
	BUG_ON(th == nullptr);
	// From NONE the original direction accepts two rows: a SYN gives SYN_SENT and a plain ACK
	// gives ESTABLISHED. The others give sIV and no connection is made.
	unsigned int new_state = tcp_conntracks[0][get_conntrack_index(th)][TCP_CONNTRACK_NONE];
	if (new_state >= TCP_CONNTRACK_MAX)
		return false;
	tcp_ct_state *st = &ct->proto.tcp;
	if (new_state == TCP_CONNTRACK_SYN_SENT) {
		st->seen[0].td_end = segment_seq_plus_len(ntohl(th->seq), skb->len, dataoff, th);
		st->seen[0].td_maxwin = ntohs(th->window);
		if (st->seen[0].td_maxwin == 0)
			st->seen[0].td_maxwin = 1;
		// Until the peer answers it has allowed nothing beyond the SYN, so the limit is the SYN's
		// own end.
		st->seen[0].td_maxend = st->seen[0].td_end;
		tcp_options(skb, dataoff, th, &st->seen[0]);
		st->seen[1].flags = 0;
	} else if (nf_ct_tcp_loose == 0) {
		return false;
	} else {
		// A connection in progress: take what the segment shows.
		st->seen[0].td_end = segment_seq_plus_len(ntohl(th->seq), skb->len, dataoff, th);
		st->seen[0].td_maxwin = ntohs(th->window);
		if (st->seen[0].td_maxwin == 0)
			st->seen[0].td_maxwin = 1;
		st->seen[0].td_maxend = st->seen[0].td_end + st->seen[0].td_maxwin;
		st->seen[0].td_scale = 0;
		st->seen[0].flags = st->seen[1].flags = CT_TCP_FLAG_SACK_PERM | CT_TCP_FLAG_BE_LIBERAL;
	}
	// The zero td_maxwin makes tcp_in_window set up the reply side from its first segment. The
	// state stays NONE because tcp_packet makes the first transition itself.
	st->seen[1].td_end = 0;
	st->seen[1].td_maxend = 0;
	st->seen[1].td_maxwin = 0;
	st->seen[1].td_scale = 0;
	st->state = TCP_CONNTRACK_NONE;
	st->last_index = TCP_NONE_SET;
	return true;
}

static sysctl_table_header *tcp_sysctl_header;
static unsigned int tcp_sysctl_users;
// The entries point at the live variables. proc_dointvec_jiffies shows and takes seconds while the
// variables hold jiffies, and the empty entry ends the table.
static sysctl_table tcp_sysctl_table[] = {
	{.name = "nf_conntrack_tcp_timeout_syn_sent", .data = &tcp_timeouts[TCP_CONNTRACK_SYN_SENT],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_syn_recv", .data = &tcp_timeouts[TCP_CONNTRACK_SYN_RECV],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_established", .data = &tcp_timeouts[TCP_CONNTRACK_ESTABLISHED],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_fin_wait", .data = &tcp_timeouts[TCP_CONNTRACK_FIN_WAIT],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_close_wait", .data = &tcp_timeouts[TCP_CONNTRACK_CLOSE_WAIT],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_last_ack", .data = &tcp_timeouts[TCP_CONNTRACK_LAST_ACK],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_time_wait", .data = &tcp_timeouts[TCP_CONNTRACK_TIME_WAIT],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_close", .data = &tcp_timeouts[TCP_CONNTRACK_CLOSE],
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_max_retrans", .data = &nf_ct_tcp_timeout_max_retrans,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_timeout_unacknowledged", .data = &nf_ct_tcp_timeout_unacknowledged,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_tcp_loose", .data = &nf_ct_tcp_loose, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{.name = "nf_conntrack_tcp_be_liberal", .data = &nf_ct_tcp_be_liberal, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{.name = "nf_conntrack_tcp_max_retrans", .data = &nf_ct_tcp_max_retrans, .maxlen = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec},
	{},
};

nf_ct_l4proto_ops nf_conntrack_l4proto_tcp4 = {
	.l3proto = NFPROTO_IPV4,
	.l4proto = 6,
	.pkt_to_tuple = tcp_pkt_to_tuple,
	.invert_tuple = tcp_invert_tuple,
	.packet = tcp_packet,
	.new_conn = tcp_new,
	.error = tcp_error,
	.print_tuple = tcp_print_tuple,
	.print_conntrack = tcp_print_conntrack,
	.ctl_table_header = &tcp_sysctl_header,
	.ctl_table = tcp_sysctl_table,
	.ctl_table_users = &tcp_sysctl_users,
	.name = "tcp",
};

} // extern "C"
