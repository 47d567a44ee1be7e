// Half-open connections by the handful: synflood <from a.b.c.d> <to a.b.c.d>
// <port> <count> sends count SYNs (MSS 1460) from the given source, one
// source port each, through a raw socket, and never answers the SYN-ACKs.
// Numbers and layouts come from the kernel's headers.
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/tcp_abi.h"
#include "vt.h"
#include "vt_frames.h"

static unsigned addr_of(const char *s)
{
	unsigned a = 0;
	for (int i = 0; i < 4; i++) {
		a |= (unsigned)vt_dec(s) << (8 * i);
		while (*s >= '0' && *s <= '9')
			s++;
		if (*s == '.')
			s++;
	}
	return a;
}

static unsigned short swap16(unsigned v) { return (unsigned short)((v >> 8 & 0xff) | (v << 8 & 0xff00)); }

// The Internet checksum over big-endian 16-bit words, starting from sum.
static unsigned short csum(const unsigned char *p, int n, unsigned sum)
{
	for (int i = 0; i + 1 < n; i += 2)
		sum += (unsigned)p[i] << 8 | p[i + 1];
	if (n & 1)
		sum += (unsigned)p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return swap16(~sum & 0xffff);
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		vt_printf("synflood: usage: synflood <from> <to> <port> <count>\n");
		return 2;
	}
	unsigned from = addr_of(argv[1]), to = addr_of(argv[2]);
	unsigned short port = swap16((unsigned)vt_dec(argv[3]));
	long count = (long)vt_dec(argv[4]);
	long s = vt_syscall3(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_RAW);
	if (s < 0) {
		vt_printf("synflood: no raw socket %ld\n", s);
		return 1;
	}
	for (long i = 0; i < count; i++) {
		unsigned char pkt[44] = {0};
		struct iphdr *iph = (struct iphdr *)pkt;
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = swap16(sizeof(pkt));
		iph->id = swap16((unsigned)(i + 1));
		iph->frag_off = swap16(IP_DF);
		iph->ttl = 64;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = from;
		iph->daddr = to;
		iph->check = csum(pkt, 20, 0);
		struct tcphdr *th = (struct tcphdr *)(pkt + 20);
		th->source = swap16((unsigned)(20000 + i));
		th->dest = port;
		unsigned seq = 0x1000000u * (unsigned)(i + 1);
		th->seq = (seq >> 24) | (seq >> 8 & 0xff00) | (seq << 8 & 0xff0000) | (seq << 24);
		th->doff = 6;
		th->syn = 1;
		th->window = swap16(8192);
		unsigned char *opt = pkt + 40;
		opt[0] = TCPOPT_MSS;
		opt[1] = TCPOLEN_MSS;
		opt[2] = 1460 >> 8;
		opt[3] = 1460 & 0xff;
		// The pseudo-header: addresses, protocol, TCP length.
		unsigned sum = 0;
		const unsigned char *a = pkt + 12;
		for (int k = 0; k < 8; k += 2)
			sum += (unsigned)a[k] << 8 | a[k + 1];
		sum += IPPROTO_TCP + 24;
		th->check = csum(pkt + 20, 24, sum);
		struct sockaddr_in dst = {AF_INET, port, {to}, {0}};
		long n = vt_syscall6(__NR_sendto, s, (long)pkt, sizeof(pkt), 0, (long)&dst, sizeof(dst));
		if (n != (long)sizeof(pkt)) {
			vt_printf("synflood: send %ld failed %ld\n", i, n);
			return 1;
		}
	}
	vt_printf("synflood: sent %ld\n", count);
	return 0;
}
