// The LOG target and the IPv4 packet logger behind it: one kernel log
// line naming the devices, the IP header and the transport header.
#include "net/netfilter/ip_tables.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/ip_abi.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/tcp_abi.h"
#include "vorix/udp_abi.h"

extern "C" {

// Held only around the printk call in ipt_log_packet; the text is built in a stack buffer
// beforehand, so formatting needs no lock.
static DEFINE_SPINLOCK(log_lock);

#define NIPQUAD(a) ((const u8 *)&(a))[0], ((const u8 *)&(a))[1], ((const u8 *)&(a))[2], ((const u8 *)&(a))[3]

static void dump_packet(char *buf, size_t size, const sk_buff *skb, unsigned int iphoff)
{
	size_t n = 0;
	iphdr ih;
// snprintf returns the length it wanted to write, so n can pass size; the size argument then
// becomes 0 and later calls store nothing.
#define ADD(...) n += (size_t)snprintf(buf + n, n < size ? size - n : 0, __VA_ARGS__)
	// Headers are copied out because packet data need not lie in one linear piece.
	if (skb_copy_bits(skb, (int)iphoff, &ih, sizeof(ih)) < 0) {
		ADD("TRUNCATED");
		return;
	}
	ADD("SRC=%u.%u.%u.%u DST=%u.%u.%u.%u ", NIPQUAD(ih.saddr), NIPQUAD(ih.daddr));
	// One header byte feeds both fields: 0xB8 prints as TOS=0x18 PREC=0xA0, and bit 0 shows in
	// neither.
	ADD("LEN=%u TOS=0x%02X PREC=0x%02X TTL=%u ID=%u ", ntohs(ih.tot_len), ih.tos & 0x1e, ih.tos & 0xe0, ih.ttl,
	    ntohs(ih.id));
	u16 frag = ntohs(ih.frag_off);
	if (frag & IP_DF)
		ADD("DF ");
	if (frag & IP_MF)
		ADD("MF ");
	// The offset is printed raw, in units of 8 bytes, so FRAG:185 means 1480 bytes into the
	// datagram.
	if (frag & IP_OFFSET)
		ADD("FRAG:%u ", frag & IP_OFFSET);
	// ihl counts 32-bit words, so options are skipped too: ihl 5 puts the transport header 20
	// bytes after iphoff.
	unsigned int thoff = iphoff + ih.ihl * 4u;
	switch (ih.protocol) {
	case IPPROTO_TCP: {
		ADD("PROTO=TCP ");
		tcphdr th;
		// A fragment with a nonzero offset starts in mid-payload, so its bytes must not be read as
		// ports or flags.
		if ((frag & IP_OFFSET) || skb_copy_bits(skb, (int)thoff, &th, sizeof(th)) < 0) {
			ADD("INCOMPLETE [%u bytes] ", skb->len - thoff);
			break;
		}
		ADD("SPT=%u DPT=%u WINDOW=%u RES=0x%02x ", ntohs(th.source), ntohs(th.dest), ntohs(th.window),
		    (u8)(((const u8 *)&th)[12] & 0x0F));
		u8 flags = ((const u8 *)&th)[13];
		static const char *const names[] = {"FIN ", "SYN ", "RST ", "PSH ", "ACK ", "URG ", "ECE ", "CWR "};
		// Runs from the high bit down, so flags 0x12 print as "ACK SYN ".
		for (int b = 7; b >= 0; b--)
			if (flags & (1u << b))
				ADD("%s", names[b]);
		ADD("URGP=%u ", ntohs(th.urg_ptr));
		break;
	}
	case IPPROTO_UDP: {
		ADD("PROTO=UDP ");
		udphdr uh;
		if ((frag & IP_OFFSET) || skb_copy_bits(skb, (int)thoff, &uh, sizeof(uh)) < 0) {
			ADD("INCOMPLETE [%u bytes] ", skb->len - thoff);
			break;
		}
		ADD("SPT=%u DPT=%u LEN=%u ", ntohs(uh.source), ntohs(uh.dest), ntohs(uh.len));
		break;
	}
	case IPPROTO_ICMP: {
		ADD("PROTO=ICMP ");
		u8 ic[8];
		// Type and code need just 4 bytes; echo request and reply (type 0) read 8 to add ID and
		// SEQ, which are left out if that longer copy fails.
		if ((frag & IP_OFFSET) || skb_copy_bits(skb, (int)thoff, ic, 4) < 0) {
			ADD("INCOMPLETE [%u bytes] ", skb->len - thoff);
			break;
		}
		ADD("TYPE=%u CODE=%u ", ic[0], ic[1]);
		if ((ic[0] == ICMP_ECHO || ic[0] == 0) && skb_copy_bits(skb, (int)thoff, ic, 8) >= 0)
			ADD("ID=%u SEQ=%u ", (unsigned)(ic[4] << 8 | ic[5]), (unsigned)(ic[6] << 8 | ic[7]));
		break;
	}
	default:
		ADD("PROTO=%u ", ih.protocol);
	}
#undef ADD
}

static void ipt_log_packet(u8 pf, unsigned int hooknum, const sk_buff *skb, const net_device *in,
			   const net_device *out, const nf_loginfo *loginfo, const char *prefix)
{
	char line[384];
	dump_packet(line, sizeof(line), skb, (unsigned int)skb_network_offset(skb));
	// Level 4 applies when the caller passes no loginfo or one of another type.
	unsigned int level = loginfo && loginfo->type == NF_LOG_TYPE_LOG ? loginfo->log.level : 4;
	spin_lock_bh(&log_lock);
	printk("<%u>%sIN=%s OUT=%s %s\n", level & 7, prefix, in ? in->name : "", out ? out->name : "", line);
	spin_unlock_bh(&log_lock);
}

static unsigned int log_tg(sk_buff *skb, const xt_target_param *par)
{
	const ipt_log_info *info = (const ipt_log_info *)par->targinfo;
	nf_loginfo li = {.type = NF_LOG_TYPE_LOG, .log = {.level = info->level, .logflags = info->logflags}};
	// The copy on the stack gets a forced terminator, since the prefix is printed with %s.
	char prefix[sizeof(info->prefix)];
	memcpy(prefix, info->prefix, sizeof(prefix));
	prefix[sizeof(prefix) - 1] = '\0';
	ipt_log_packet(NFPROTO_IPV4, par->hooknum, skb, par->in, par->out, &li, prefix);
	// Logging gives no verdict, so the packet goes on to the next rule.
	return XT_CONTINUE;
}

// Accepts levels 0 to 7, the range that the mask in ipt_log_packet leaves unchanged, and a prefix
// whose last byte is NUL.
static bool log_tg_check(const xt_tgchk_param *par)
{
	const ipt_log_info *info = (const ipt_log_info *)par->targinfo;
	if (info->level >= 8)
		return false;
	if (info->prefix[sizeof(info->prefix) - 1] != '\0')
		return false;
	return true;
}

static xt_target log_tg_reg = {
	.name = "LOG",
	.target = log_tg,
	.checkentry = log_tg_check,
	.targetsize = sizeof(ipt_log_info),
	.family = NFPROTO_IPV4,
};

// Shares ipt_log_packet with the target, so both routes print the same line format.
static nf_logger ipt_log_logger = {
	.logfn = ipt_log_packet,
	.name = "ipt_LOG",
};

int __init log_tg_init(void)
{
	// If the target can't be registered, the logger isn't either.
	int ret = xt_register_target(&log_tg_reg);
	if (ret < 0)
		return ret;
	return nf_log_register(NFPROTO_IPV4, &ipt_log_logger);
}
device_initcall(log_tg_init);

} // extern "C"
