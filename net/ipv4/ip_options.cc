// IPv4 options: parsing and validation, the recorded addresses and times
// when this host is a hop, source routes through it, and the options a
// reply must carry.
#include "net/icmp.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"

// Milliseconds since midnight UT, network order.
static __be32 ip_ts_now(void)
{
	timespec tv;
	getnstimeofday(&tv);
	// One hour and half a second past midnight gives 3600 * 1000 + 500 = 3600500. The largest
	// value, 86399999, fits easily in 32 bits.
	return htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_nsec / 1000000));
}

// Writes the options behind the fixed 20-byte header, for which the caller must already have made
// room. The offsets in opt count from the start of the IP header, so they index iph directly. With
// is_frag set, the record-route and timestamp options are blanked instead of filled in.
void ip_options_build(sk_buff *skb, ip_options *opt, __be32 daddr, rtable *rt, int is_frag)
{
	unsigned char *iph = skb_network_header(skb);

	memcpy(&IPCB(skb)->opt, opt, sizeof(ip_options));
	memcpy(iph + sizeof(iphdr), opt->__data, opt->optlen);
	// From here on the packet's own copy is changed, so the caller's options stay reusable.
	opt = &IPCB(skb)->opt;

	// The final destination takes the last slot. With srr at 20 and an option length of 11, the
	// slots start at 23 and 27, and 20 + 11 - 4 = 27.
	if (opt->srr)
		memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);

	if (!is_frag) {
		// The pointer byte counts from 1 and was already moved past the reserved slot, hence 1 + 4
		// = 5 back. A pointer of 8 leads to byte 3 of the option, its first slot.
		if (opt->rr_needaddr)
			ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, rt);
		// An address and time pair takes 8 bytes. With the pointer at 13, the address goes to byte
		// 4 and the time, 5 back, to byte 8.
		if (opt->ts_needaddr)
			ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, rt);
		if (opt->ts_needtime) {
			__be32 midtime = ip_ts_now();
			memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &midtime, 4);
		}
		return;
	}
	if (opt->rr) {
		memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
		opt->rr = 0;
		opt->rr_needaddr = 0;
	}
	if (opt->ts) {
		memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
		opt->ts = 0;
		opt->ts_needaddr = opt->ts_needtime = 0;
	}
}

// Derives the options of a reply from those parsed out of skb, writing them to the data area
// behind dopt, which the caller must provide. Slots this host has yet to fill are reserved by
// moving the pointer and setting the need flags; ip_options_build fills them on sending.
int ip_options_echo(ip_options *dopt, sk_buff *skb)
{
	const ip_options *sopt = &IPCB(skb)->opt;
	unsigned char *dptr = dopt->__data;

	memset(dopt, 0, sizeof(ip_options));
	if (sopt->optlen == 0)
		return 0;

	const unsigned char *sptr = skb_network_header(skb);
	rtable *rt = skb_rtable(skb);
	__be32 daddr = rt->rt_spec_dst;

	if (sopt->rr) {
		int optlen = sptr[sopt->rr + 1];
		int soffset = sptr[sopt->rr + 2];
		dopt->rr = (unsigned char)(dopt->optlen + sizeof(iphdr));
		memcpy(dptr, sptr + sopt->rr, (size_t)optlen);
		// With length 11 and pointer 8 one slot is left: the pointer becomes 12 and the need flag
		// is set. With pointer 12 the record is full and is echoed as it stands.
		if (sopt->rr_needaddr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = (unsigned char)(soffset + 4);
			dopt->rr_needaddr = 1;
		}
		dptr += optlen;
		dopt->optlen = (unsigned char)(dopt->optlen + optlen);
	}
	if (sopt->ts) {
		int optlen = sptr[sopt->ts + 1];
		int soffset = sptr[sopt->ts + 2];
		dopt->ts = (unsigned char)(dopt->optlen + sizeof(iphdr));
		memcpy(dptr, sptr + sopt->ts, (size_t)optlen);
		if (soffset <= optlen) {
			if (sopt->ts_needaddr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_needaddr = 1;
				soffset += 4;
			}
			if (sopt->ts_needtime) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
					dopt->ts_needtime = 1;
					soffset += 4;
				} else {
					dopt->ts_needtime = 0;
					// A prespecified slot is ours to stamp only if its address passes the same
					// test as in ip_options_compile; otherwise the pointer stays and no time is
					// asked for.
					if (soffset + 7 <= optlen) {
						__be32 addr;
						memcpy(&addr, dptr + soffset - 1, 4);
						if (inet_addr_type(dev_net(skb_dst(skb)->dev), addr) != RTN_UNICAST) {
							dopt->ts_needtime = 1;
							soffset += 8;
						}
					}
				}
			}
			dptr[2] = (unsigned char)soffset;
		}
		dptr += optlen;
		dopt->optlen = (unsigned char)(dopt->optlen + optlen);
	}
	if (sopt->srr) {
		const unsigned char *start = sptr + sopt->srr;
		int optlen = start[1];
		int soffset = start[2];
		int doffset = 0;

		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		// The hops are copied in reverse. For slots A, B with pointer 12, B becomes faddr, the
		// reply's first hop, A goes to the first new slot and doffset ends at 8, giving an option
		// of 11 bytes. If A is the sender, doffset drops to 4 and the option to 7 bytes.
		if (soffset > 3) {
			memcpy(&dopt->faddr, &start[soffset - 1], 4);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			// An illegal route whose first hop is the sender is repaired
			// by letting the final destination take its slot.
			if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		if (doffset > 3) {
			memcpy(&dptr[doffset - 1], &daddr, 4);
			dptr[0] = start[0];
			dptr[1] = (unsigned char)(doffset + 3);
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->srr = (unsigned char)(dopt->optlen + sizeof(iphdr));
			dopt->optlen = (unsigned char)(dopt->optlen + doffset + 3);
			dopt->is_strictroute = sopt->is_strictroute;
		}
	}
	if (sopt->cipso) {
		int optlen = sptr[sopt->cipso + 1];
		dopt->cipso = (unsigned char)(dopt->optlen + sizeof(iphdr));
		memcpy(dptr, sptr + sopt->cipso, (size_t)optlen);
		dptr += optlen;
		dopt->optlen = (unsigned char)(dopt->optlen + optlen);
	}
	// The header length counts 4-byte words, so 11 option bytes get one END byte and become 12.
	while (dopt->optlen & 3) {
		*dptr++ = IPOPT_END;
		dopt->optlen++;
	}
	return 0;
}
EXPORT_SYMBOL(ip_options_echo);

// Prepares the header for the fragments after the first: options without the copy bit turn into
// NOOPs of equal length, so the header size and the offsets of the remaining options hold.
void ip_options_fragment(sk_buff *skb)
{
	unsigned char *optptr = skb_network_header(skb) + sizeof(iphdr);
	ip_options *opt = &IPCB(skb)->opt;
	int l = opt->optlen;

	while (l > 0) {
		switch (*optptr) {
		case IPOPT_END:
			return;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l)
			return;
		if (!(*optptr & IPOPT_COPY))
			memset(optptr, IPOPT_NOOP, (size_t)optlen);
		l -= optlen;
		optptr += optlen;
	}
	// Record-route and timestamp do not carry the copy bit, so they were just blanked and their
	// offsets would point at NOOPs.
	opt->ts = 0;
	opt->rr = 0;
	opt->rr_needaddr = 0;
	opt->ts_needaddr = 0;
	opt->ts_needtime = 0;
}

// Checks the options and notes their offsets in opt, whose optlen must be set and other fields
// zero on entry. With skb, they are parsed in the received header and this host's address and time
// are written in. Without skb, they come from a local user in opt->__data, and slots are merely
// reserved. Failure gives -EINVAL, plus an ICMP parameter problem for a received packet.
int ip_options_compile(struct net *net, ip_options *opt, sk_buff *skb)
{
	unsigned char *pp_ptr = nullptr;
	unsigned char *optptr, *iph;
	rtable *rt = nullptr;
	int l;

	if (skb) {
		rt = skb_rtable(skb);
		optptr = skb_network_header(skb) + sizeof(iphdr);
	} else {
		optptr = opt->__data;
	}
	// Without a packet this is a notional header start 20 bytes before the data, so offsets mean
	// the same in both modes.
	iph = optptr - sizeof(iphdr);

	for (l = opt->optlen; l > 0;) {
		switch (*optptr) {
		case IPOPT_END:
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr != IPOPT_END) {
					*optptr = IPOPT_END;
					// Any byte rewritten in the header makes its checksum stale;
					// ip_forward_options recomputes it when this flag is set.
					opt->is_changed = 1;
				}
			}
			goto eol;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l) {
			pp_ptr = optptr;
			goto error;
		}
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			// The pointer counts from 1 and the first three bytes are type, length and pointer, so
			// 4 is the earliest slot.
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (opt->srr) {
				pp_ptr = optptr;
				goto error;
			}
			if (!skb) {
				if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					pp_ptr = optptr + 1;
					goto error;
				}
				// The first hop becomes the address to route to, and the rest slide down. For hops
				// A, B, faddr is A and B moves to the first slot, leaving the last one for the
				// final destination in ip_options_build.
				memcpy(&opt->faddr, &optptr[3], 4);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
			}
			opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
			opt->srr = (unsigned char)(optptr - iph);
			break;
		case IPOPT_RR:
			if (opt->rr) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				// A slot must fit whole: with length 7, pointer 4 ends exactly at byte 7, while
				// pointer 5 would need 8.
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				if (skb) {
					memcpy(&optptr[optptr[2] - 1], &rt->rt_spec_dst, 4);
					opt->is_changed = 1;
				}
				optptr[2] = (unsigned char)(optptr[2] + 4);
				opt->rr_needaddr = 1;
			}
			opt->rr = (unsigned char)(optptr - iph);
			break;
		case IPOPT_TIMESTAMP:
			if (opt->ts) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 5) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				unsigned char *timeptr = nullptr;
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				switch (optptr[3] & 0xF) {
				case IPOPT_TS_TSONLY:
					opt->ts = (unsigned char)(optptr - iph);
					if (skb)
						timeptr = &optptr[optptr[2] - 1];
					opt->ts_needtime = 1;
					optptr[2] = (unsigned char)(optptr[2] + 4);
					break;
				case IPOPT_TS_TSANDADDR:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					opt->ts = (unsigned char)(optptr - iph);
					if (skb) {
						memcpy(&optptr[optptr[2] - 1], &rt->rt_spec_dst, 4);
						timeptr = &optptr[optptr[2] + 3];
					}
					opt->ts_needaddr = 1;
					opt->ts_needtime = 1;
					optptr[2] = (unsigned char)(optptr[2] + 8);
					break;
				case IPOPT_TS_PRESPEC:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					opt->ts = (unsigned char)(optptr - iph);
					{
						__be32 addr;
						memcpy(&addr, &optptr[optptr[2] - 1], 4);
						// The slot names another host, so this leaves the inner switch with the
						// pointer unmoved and no time requested.
						if (inet_addr_type(net, addr) == RTN_UNICAST)
							break;
						if (skb)
							timeptr = &optptr[optptr[2] + 3];
					}
					opt->ts_needtime = 1;
					optptr[2] = (unsigned char)(optptr[2] + 8);
					break;
				default:
					if (!skb && !capable(CAP_NET_RAW)) {
						pp_ptr = optptr + 3;
						goto error;
					}
					break;
				}
				if (timeptr) {
					__be32 midtime = ip_ts_now();
					memcpy(timeptr, &midtime, 4);
					opt->is_changed = 1;
				}
			} else {
				// No slot is left, so the high four bits count the hosts that could not record:
				// 0x21 becomes 0x31. At 15 the counter cannot grow and the packet is refused.
				unsigned overflow = optptr[3] >> 4;
				if (overflow == 15) {
					pp_ptr = optptr + 3;
					goto error;
				}
				opt->ts = (unsigned char)(optptr - iph);
				if (skb) {
					optptr[3] = (unsigned char)((optptr[3] & 0xF) | ((overflow + 1) << 4));
					opt->is_changed = 1;
				}
			}
			break;
		case IPOPT_RA:
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->router_alert = (unsigned char)(optptr - iph);
			break;
		case IPOPT_CIPSO:
			if ((!skb && !capable(CAP_NET_RAW)) || opt->cipso) {
				pp_ptr = optptr;
				goto error;
			}
			opt->cipso = (unsigned char)(optptr - iph);
			// No labelled networking: the option is refused.
			pp_ptr = optptr;
			goto error;
		default:
			if (!skb && !capable(CAP_NET_RAW)) {
				pp_ptr = optptr;
				goto error;
			}
			break;
		}
		l -= optlen;
		optptr += optlen;
	}
eol:
	return 0;
error:
	// The ICMP pointer sits in the top byte of the word, so a bad byte at header offset 22 is sent
	// as 22 << 24.
	if (skb)
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(pp_ptr - iph) << 24));
	return -EINVAL;
}
EXPORT_SYMBOL(ip_options_compile);

// Turns options compiled without a packet back into the form the user gave: the first hop returns
// to the front of the source route, and reserved slots are cleared with their pointers moved back.
void ip_options_undo(ip_options *opt)
{
	if (opt->srr) {
		unsigned char *optptr = opt->__data + opt->srr - sizeof(iphdr);
		memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
		memcpy(optptr + 3, &opt->faddr, 4);
	}
	if (opt->rr_needaddr) {
		unsigned char *optptr = opt->__data + opt->rr - sizeof(iphdr);
		optptr[2] = (unsigned char)(optptr[2] - 4);
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
	if (opt->ts) {
		unsigned char *optptr = opt->__data + opt->ts - sizeof(iphdr);
		// The time lies behind the address in a slot, so it is undone first: pointer 13 goes to 9,
		// then to 5. For a prespecified slot the address is the user's own, so the pointer skips
		// back over it without clearing.
		if (opt->ts_needtime) {
			optptr[2] = (unsigned char)(optptr[2] - 4);
			memset(&optptr[optptr[2] - 1], 0, 4);
			if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
				optptr[2] = (unsigned char)(optptr[2] - 4);
		}
		if (opt->ts_needaddr) {
			optptr[2] = (unsigned char)(optptr[2] - 4);
			memset(&optptr[optptr[2] - 1], 0, 4);
		}
	}
}

static ip_options *ip_options_get_alloc(int optlen)
{
	// Rounded up to whole words so that the END padding added in ip_options_get_finish stays
	// inside the allocation; zeroed because ip_options_compile expects empty offsets.
	return (ip_options *)kzalloc(sizeof(ip_options) + (size_t)((optlen + 3) & ~3), GFP_KERNEL);
}

// Takes ownership of opt. On success it replaces and frees the old options; on failure opt is
// freed and *optp keeps its former value.
static int ip_options_get_finish(struct net *net, ip_options **optp, ip_options *opt, int optlen)
{
	while (optlen & 3)
		opt->__data[optlen++] = IPOPT_END;
	opt->optlen = (unsigned char)optlen;
	if (optlen && ip_options_compile(net, opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	kfree(*optp);
	*optp = opt;
	return 0;
}

int ip_options_get_from_user(struct net *net, ip_options **optp, unsigned char *data, int optlen)
{
	ip_options *opt = ip_options_get_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen && copy_from_user(opt->__data, data, (unsigned long)optlen)) {
		kfree(opt);
		return -EFAULT;
	}
	return ip_options_get_finish(net, optp, opt, optlen);
}

int ip_options_get(struct net *net, ip_options **optp, unsigned char *data, int optlen)
{
	ip_options *opt = ip_options_get_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen)
		memcpy(opt->__data, data, (size_t)optlen);
	return ip_options_get_finish(net, optp, opt, optlen);
}

// Completes the options once the outgoing route is known, putting the address for that route where
// ip_options_compile had recorded the receiving one.
void ip_forward_options(sk_buff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	rtable *rt = skb_rtable(skb);
	unsigned char *raw = skb_network_header(skb);

	if (opt->rr_needaddr) {
		unsigned char *optptr = raw + opt->rr;
		ip_rt_get_source(&optptr[optptr[2] - 5], rt);
		opt->is_changed = 1;
	}
	if (opt->srr_is_hit) {
		unsigned char *optptr = raw + opt->srr;
		int srrptr, srrspace;
		// The search starts at the pointer but may pass several slots, since ip_options_rcv_srr
		// steps over hops that are this host without moving the pointer.
		for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (memcmp(&rt->rt_dst, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->is_changed = 1;
			// This host's address replaces the hop just used, while that hop becomes the
			// destination. A match at 4 leaves the pointer at 8.
			ip_rt_get_source(&optptr[srrptr - 1], rt);
			ip_hdr(skb)->daddr = rt->rt_dst;
			optptr[2] = (unsigned char)(srrptr + 4);
		} else if (net_ratelimit()) {
			printk("<2>ip_forward(): Argh! Destination lost!\n");
		}
		if (opt->ts_needaddr) {
			optptr = raw + opt->ts;
			ip_rt_get_source(&optptr[optptr[2] - 9], rt);
			opt->is_changed = 1;
		}
	}
	if (opt->is_changed) {
		opt->is_changed = 0;
		ip_send_check(ip_hdr(skb));
	}
}

// Finds the next source-route hop that is not this host and leaves its route on the packet.
// Returns 0 to go on, with srr_is_hit set if such a hop was found, or -EINVAL, after which the
// caller drops the packet.
int ip_options_rcv_srr(sk_buff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	iphdr *iph = ip_hdr(skb);
	rtable *rt = skb_rtable(skb);
	rtable *rt2;

	if (!opt->srr)
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		return -EINVAL;
	// The packet is passing through without being addressed to us. A loose route allows that; a
	// strict one does not, and the error points at byte 16, the destination address.
	if (rt->rt_type == RTN_UNICAST) {
		if (!opt->is_strictroute)
			return 0;
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	unsigned char *optptr = skb_network_header(skb) + opt->srr;
	int srrptr, srrspace;
	for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(opt->srr + 2) << 24));
			return -EINVAL;
		}
		__be32 nexthop;
		memcpy(&nexthop, &optptr[srrptr - 1], 4);

		// The old route is held aside during the lookup. It goes back on the packet if the lookup
		// fails and is released once the new one is accepted, so one reference stays with the
		// packet.
		rt = skb_rtable(skb);
		skb->dst = nullptr;
		int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		rt2 = skb_rtable(skb);
		if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			ip_rt_put(rt2);
			skb->dst = &rt->dst;
			return -EINVAL;
		}
		ip_rt_put(rt);
		if (rt2->rt_type != RTN_LOCAL)
			break;
		// The next hop is this host too: go on along the route.
		memcpy(&iph->daddr, &optptr[srrptr - 1], 4);
		opt->is_changed = 1;
	}
	// If the loop ran off the end, every remaining hop was this host, and the packet is delivered
	// here without a hit.
	if (srrptr <= srrspace) {
		opt->srr_is_hit = 1;
		opt->is_changed = 1;
	}
	return 0;
}
