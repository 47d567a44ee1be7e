// A small control program for the IPv4 filter table, speaking the rule
// table socket options directly: canned rule sets, the rules' counters,
// and malformed requests that must be refused. Numbers and layouts come
// from the kernel's headers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/netfilter_ipv4_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EPERM 1
#define ENOENT 2
#define ENOMEM 12
#define EINVAL 22
#define ELOOP 40
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_QUEUE 3
#define H_IN 1
#define H_FWD 2
#define H_OUT 3

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

static long fd;
static const char *table = "filter";
static unsigned char blob[8192];
static unsigned char req[8192 + sizeof(struct ipt_replace)];
static struct xt_counters oldc[64];

static long getopt_(int opt, void *buf, int *len) { return vt_syscall5(__NR_getsockopt, fd, SOL_IP, opt, buf, len); }
static long setopt_(int opt, const void *buf, int len) { return vt_syscall5(__NR_setsockopt, fd, SOL_IP, opt, buf, len); }

static long info(struct ipt_getinfo *gi)
{
	int len = sizeof(*gi);
	memset(gi, 0, sizeof(*gi));
	strcpy(gi->name, table);
	return getopt_(IPT_SO_GET_INFO, gi, &len);
}

// The destination port a rule's tcp match takes (MATCH_TCP for icmp_type).
#define MATCH_TCP (-2)
static uint16_t tcp_dport;

// Appends one rule: optional icmp match on type (or a tcp match on
// tcp_dport), then a standard verdict or a named target with data.
static unsigned add_rule(unsigned off, int icmp_type, const char *target, int verdict, const void *tdata,
			 unsigned tlen)
{
	struct ipt_entry *e = (struct ipt_entry *)(blob + off);
	memset(e, 0, sizeof(*e));
	unsigned p = sizeof(*e);
	if (icmp_type == MATCH_TCP) {
		e->ip.proto = IPPROTO_TCP;
		struct xt_entry_match *m = (struct xt_entry_match *)(blob + off + p);
		unsigned msz = XT_ALIGN(sizeof(*m) + sizeof(struct xt_tcp));
		memset(m, 0, msz);
		m->u.user.match_size = (uint16_t)msz;
		strcpy(m->u.user.name, "tcp");
		struct xt_tcp tc = {{0, 0xFFFF}, {tcp_dport, tcp_dport}, 0, 0, 0, 0};
		memcpy(m->data, &tc, sizeof(tc));
		p += msz;
	} else if (icmp_type >= 0) {
		e->ip.proto = IPPROTO_ICMP;
		struct xt_entry_match *m = (struct xt_entry_match *)(blob + off + p);
		unsigned msz = XT_ALIGN(sizeof(*m) + sizeof(struct ipt_icmp));
		memset(m, 0, msz);
		m->u.user.match_size = (uint16_t)msz;
		strcpy(m->u.user.name, "icmp");
		struct ipt_icmp ic = {(uint8_t)icmp_type, {0, 0xFF}, 0};
		memcpy(m->data, &ic, sizeof(ic));
		p += msz;
	}
	e->target_offset = (uint16_t)p;
	struct xt_entry_target *t = (struct xt_entry_target *)(blob + off + p);
	unsigned tsz = target ? XT_ALIGN(sizeof(*t) + tlen) : XT_ALIGN(sizeof(struct xt_standard_target));
	memset(t, 0, tsz);
	t->u.user.target_size = (uint16_t)tsz;
	if (target) {
		strcpy(t->u.user.name, target);
		memcpy(t->data, tdata, tlen);
	} else {
		((struct xt_standard_target *)t)->verdict = verdict;
	}
	e->next_offset = (uint16_t)(p + tsz);
	return off + e->next_offset;
}

// A rule set with one rule in front of the policy of hook `hook` (0: none);
// the policies accept.
static int build(int hook, int icmp_type, const char *target, int verdict, const void *tdata, unsigned tlen,
		 struct ipt_replace *r)
{
	unsigned off = 0, n = 0;
	memset(r, 0, sizeof(*r));
	for (int h = H_IN; h <= H_OUT; h++) {
		r->hook_entry[h] = off;
		if (h == hook) {
			off = add_rule(off, icmp_type, target, verdict, tdata, tlen);
			n++;
		}
		r->underflow[h] = off;
		off = add_rule(off, -1, 0, -NF_ACCEPT - 1, 0, 0);
		n++;
	}
	char err[XT_FUNCTION_MAXNAMELEN] = "ERROR";
	off = add_rule(off, -1, XT_ERROR_TARGET, 0, err, sizeof(err));
	n++;
	strcpy(r->name, "filter");
	r->valid_hooks = (1u << H_IN) | (1u << H_FWD) | (1u << H_OUT);
	r->num_entries = n;
	r->size = off;
	return (int)off;
}

static long replace(struct ipt_replace *r, unsigned size)
{
	struct ipt_getinfo gi;
	long ret = info(&gi);
	if (ret < 0)
		return ret;
	r->num_counters = gi.num_entries;
	r->counters = oldc;
	memcpy(req, r, sizeof(*r));
	memcpy(req + sizeof(*r), blob, size);
	return setopt_(IPT_SO_SET_REPLACE, req, (int)(sizeof(*r) + size));
}

static int install(int hook, int icmp_type, const char *target, int verdict, const void *tdata, unsigned tlen)
{
	struct ipt_replace r;
	int size = build(hook, icmp_type, target, verdict, tdata, tlen, &r);
	long ret = replace(&r, (unsigned)size);
	if (ret < 0)
		vt_printf("iptctl: replace failed: %ld\n", ret);
	return ret < 0;
}

// jump-ping HOOK: the hook's first rule jumps to a chain of its own that
// drops echo requests and returns; jumps are offsets in the caller's own
// layout, which the kernel converts for a 32-bit caller.
static int jump_ping(int hook)
{
	struct ipt_replace r;
	unsigned off = 0, n = 0, jump_at = 0;
	memset(&r, 0, sizeof(r));
	for (int h = H_IN; h <= H_OUT; h++) {
		r.hook_entry[h] = off;
		if (h == hook) {
			jump_at = off;
			off = add_rule(off, -1, 0, 0, 0, 0);
			n++;
		}
		r.underflow[h] = off;
		off = add_rule(off, -1, 0, -NF_ACCEPT - 1, 0, 0);
		n++;
	}
	const unsigned chain = off;
	off = add_rule(off, ICMP_ECHO, 0, -NF_DROP - 1, 0, 0);
	off = add_rule(off, -1, 0, XT_RETURN, 0, 0);
	char err[XT_FUNCTION_MAXNAMELEN] = "ERROR";
	off = add_rule(off, -1, XT_ERROR_TARGET, 0, err, sizeof(err));
	n += 3;
	struct ipt_entry *e = (struct ipt_entry *)(blob + jump_at);
	((struct xt_standard_target *)((char *)e + e->target_offset))->verdict = (int)chain;
	strcpy(r.name, "filter");
	r.valid_hooks = (1u << H_IN) | (1u << H_FWD) | (1u << H_OUT);
	r.num_entries = n;
	r.size = off;
	long ret = replace(&r, off);
	if (ret < 0)
		vt_printf("iptctl: replace failed: %ld\n", ret);
	return ret < 0;
}

static int show(void)
{
	struct ipt_getinfo gi;
	if (info(&gi) < 0)
		return 1;
	static unsigned char buf[8192 + sizeof(struct ipt_get_entries)];
	struct ipt_get_entries *ge = (struct ipt_get_entries *)buf;
	memset(ge, 0, sizeof(*ge));
	strcpy(ge->name, table);
	ge->size = gi.size;
	int len = (int)(sizeof(*ge) + gi.size);
	long ret = getopt_(IPT_SO_GET_ENTRIES, buf, &len);
	if (ret < 0) {
		vt_printf("iptctl: entries failed: %ld\n", ret);
		return 1;
	}
	unsigned i = 0;
	for (unsigned off = 0; off < gi.size; i++) {
		struct ipt_entry *e = (struct ipt_entry *)(buf + sizeof(*ge) + off);
		struct xt_entry_target *t = (struct xt_entry_target *)((char *)e + e->target_offset);
		vt_printf("iptctl: rule %u %s pkts %lu bytes %lu\n", i, t->u.user.name[0] ? t->u.user.name : "standard",
			  (unsigned long)e->counters.pcnt, (unsigned long)e->counters.bcnt);
		off += e->next_offset;
	}
	return 0;
}

// save FILE: the table's description and rules as the kernel hands them
// out (counters included); restore FILE puts them back, then adds the
// saved counters, so that a save after a restore is the same file.
static int save(const char *path)
{
	struct ipt_getinfo gi;
	if (info(&gi) < 0)
		return 1;
	static unsigned char buf[8192 + sizeof(struct ipt_get_entries)];
	struct ipt_get_entries *ge = (struct ipt_get_entries *)buf;
	memset(ge, 0, sizeof(*ge));
	strcpy(ge->name, table);
	ge->size = gi.size;
	int len = (int)(sizeof(*ge) + gi.size);
	long ret = getopt_(IPT_SO_GET_ENTRIES, buf, &len);
	if (ret < 0) {
		vt_printf("iptctl: entries failed: %ld\n", ret);
		return 1;
	}
	FILE *f = fopen(path, "w");
	if (!f || fwrite(&gi, sizeof(gi), 1, f) != 1 || fwrite(buf + sizeof(*ge), gi.size, 1, f) != 1) {
		vt_printf("iptctl: cannot write %s\n", path);
		return 1;
	}
	return fclose(f) != 0;
}

static int restore(const char *path)
{
	struct ipt_getinfo gi;
	FILE *f = fopen(path, "r");
	if (!f || fread(&gi, sizeof(gi), 1, f) != 1 || gi.size > sizeof(blob) || fread(blob, gi.size, 1, f) != 1) {
		vt_printf("iptctl: cannot read %s\n", path);
		return 1;
	}
	fclose(f);
	struct ipt_replace r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, gi.name);
	r.valid_hooks = gi.valid_hooks;
	r.num_entries = gi.num_entries;
	r.size = gi.size;
	memcpy(r.hook_entry, gi.hook_entry, sizeof(r.hook_entry));
	memcpy(r.underflow, gi.underflow, sizeof(r.underflow));
	long ret = replace(&r, gi.size);
	if (ret < 0) {
		vt_printf("iptctl: replace failed: %ld\n", ret);
		return 1;
	}
	static unsigned char cbuf[sizeof(struct xt_counters_info) + 64 * sizeof(struct xt_counters)];
	struct xt_counters_info *ci = (struct xt_counters_info *)cbuf;
	memset(cbuf, 0, sizeof(cbuf));
	strcpy(ci->name, gi.name);
	unsigned n = 0;
	for (unsigned off = 0; off < gi.size && n < 64; n++) {
		struct ipt_entry *e = (struct ipt_entry *)(blob + off);
		ci->counters[n].pcnt = e->counters.pcnt;
		ci->counters[n].bcnt = e->counters.bcnt;
		off += e->next_offset;
	}
	ci->num_counters = n;
	ret = setopt_(IPT_SO_SET_ADD_COUNTERS, cbuf, (int)(sizeof(*ci) + n * sizeof(struct xt_counters)));
	if (ret < 0)
		vt_printf("iptctl: add counters failed: %ld\n", ret);
	return ret < 0;
}

static void expect_refused(const char *name, unsigned size, long want)
{
	struct ipt_getinfo before, after;
	info(&before);
	struct ipt_replace *r = (struct ipt_replace *)req;
	r->num_counters = before.num_entries;
	r->counters = oldc;
	memcpy(req + sizeof(*r), blob, size);
	long got = setopt_(IPT_SO_SET_REPLACE, req, (int)(sizeof(*r) + size));
	info(&after);
	vt_result(name, got == want && after.num_entries == before.num_entries && after.size == before.size,
		  "got %ld, want %ld; %u rules before, %u after", got, want, before.num_entries, after.num_entries);
}

// Malformed rule sets: each refused and the table left as it was.
static int bad(void)
{
	struct ipt_replace r;
	unsigned size;
	// The first rule's target: after its header and its icmp match.
	const unsigned tgt = sizeof(struct ipt_entry) + XT_ALIGN(sizeof(struct xt_entry_match) + sizeof(struct ipt_icmp));

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	memcpy(req, &r, sizeof(r));
	((struct xt_standard_target *)(blob + tgt))->verdict = 4000; // jump past the table
	expect_refused("bad-jump-past-end", size, -ELOOP);

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	memcpy(req, &r, sizeof(r));
	((struct xt_standard_target *)(blob + tgt))->verdict = 0; // the rule jumps to itself
	expect_refused("bad-loop", size, -ELOOP);

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	memcpy(req, &r, sizeof(r));
	((struct ipt_entry *)blob)->next_offset = 4; // shorter than a rule
	expect_refused("bad-next-offset", size, -EINVAL);

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	memcpy(req, &r, sizeof(r));
	((struct ipt_entry *)blob)->target_offset = 0xFFF0; // target beyond the rule
	expect_refused("bad-target-offset", size, -EINVAL);

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	memcpy(req, &r, sizeof(r));
	strcpy(((struct xt_entry_match *)(blob + 136))->u.user.name, "nosuch");
	expect_refused("bad-unknown-match", size, -ENOENT);

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	r.num_entries = 0x7FFFFFFF;
	memcpy(req, &r, sizeof(r));
	expect_refused("bad-huge-count", size, -EINVAL);

	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	r.size = 0xFFFFFF00; // the header says more than was passed
	memcpy(req, &r, sizeof(r));
	expect_refused("bad-huge-size", size, -EINVAL);

	// A stale counter count (the rule set changed in between).
	size = (unsigned)build(H_IN, 8, 0, -NF_DROP - 1, 0, 0, &r);
	memcpy(req, &r, sizeof(r));
	memcpy(req + sizeof(r), blob, size);
	((struct ipt_replace *)req)->num_counters = 99;
	((struct ipt_replace *)req)->counters = oldc;
	long got = setopt_(IPT_SO_SET_REPLACE, req, (int)(sizeof(r) + size));
	vt_result("bad-stale-counters", got == -11, "got %ld", got);
	return 0;
}

static int unpriv(void)
{
	long ret = vt_syscall1(__NR_setuid, 1000);
	if (ret < 0)
		return vt_result("unpriv-setuid", 0, "setuid: %ld", ret);
	struct ipt_getinfo gi;
	vt_expect_ret("unpriv-get-info", info(&gi), -EPERM);
	struct ipt_replace r;
	int size = build(0, -1, 0, 0, 0, 0, &r);
	r.counters = oldc;
	memcpy(req, &r, sizeof(r));
	memcpy(req + sizeof(r), blob, (unsigned)size);
	vt_expect_ret("unpriv-replace", setopt_(IPT_SO_SET_REPLACE, req, (int)sizeof(r) + size), -EPERM);
	return 0;
}

// Every valid hook of the table accepts: the table's rules run (and count)
// without changing what passes.
static int accept_all(void)
{
	struct ipt_getinfo gi;
	long ret = info(&gi);
	if (ret < 0) {
		vt_printf("iptctl: info failed: %ld\n", ret);
		return 1;
	}
	struct ipt_replace r;
	memset(&r, 0, sizeof(r));
	unsigned off = 0, n = 0;
	for (int h = 0; h < 5; h++) {
		if (!(gi.valid_hooks & (1u << h)))
			continue;
		r.hook_entry[h] = r.underflow[h] = off;
		off = add_rule(off, -1, 0, -NF_ACCEPT - 1, 0, 0);
		n++;
	}
	char err[XT_FUNCTION_MAXNAMELEN] = "ERROR";
	off = add_rule(off, -1, XT_ERROR_TARGET, 0, err, sizeof(err));
	strcpy(r.name, table);
	r.valid_hooks = gi.valid_hooks;
	r.num_entries = n + 1;
	r.size = off;
	ret = replace(&r, off);
	if (ret < 0)
		vt_printf("iptctl: replace failed: %ld\n", ret);
	return ret < 0;
}

static uint32_t addr_of(const char *s)
{
	unsigned a, b, c, d;
	if (sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
		return 0;
	return (uint32_t)(a | b << 8 | c << 16 | d << 24);
}

// A nat rule set: one rule at `hook` (POSTROUTING for SNAT, PREROUTING
// for DNAT), optionally only for TCP to one destination address, with
// the target's range; accepting policies at the three nat hooks.
static int nat_install(int hook, const char *target, uint32_t match_dst, const struct nf_nat_range_set *rs)
{
	static const int hooks[] = {0, 3, 4};
	struct ipt_replace r;
	memset(&r, 0, sizeof(r));
	unsigned off = 0, n = 0;
	for (unsigned i = 0; i < 3; i++) {
		int h = hooks[i];
		r.hook_entry[h] = off;
		if (h == hook) {
			unsigned at = off;
			off = add_rule(off, -1, target, 0, rs, sizeof(*rs));
			struct ipt_entry *e = (struct ipt_entry *)(blob + at);
			if (match_dst) {
				e->ip.proto = IPPROTO_TCP;
				e->ip.dst = match_dst;
				e->ip.dmsk = 0xFFFFFFFFu;
			}
			n++;
		}
		r.underflow[h] = off;
		off = add_rule(off, -1, 0, -NF_ACCEPT - 1, 0, 0);
		n++;
	}
	char err[XT_FUNCTION_MAXNAMELEN] = "ERROR";
	off = add_rule(off, -1, XT_ERROR_TARGET, 0, err, sizeof(err));
	n++;
	strcpy(r.name, "nat");
	r.valid_hooks = (1u << 0) | (1u << 3) | (1u << 4);
	r.num_entries = n;
	r.size = off;
	table = "nat";
	long ret = replace(&r, off);
	if (ret < 0)
		vt_printf("iptctl: replace failed: %ld\n", ret);
	return ret < 0 ? (int)-ret : 0;
}

static int hook_of(const char *s)
{
	return s[0] == 'I' ? H_IN : s[0] == 'F' ? H_FWD : H_OUT;
}

int main(int argc, char **argv)
{
	fd = vt_syscall3(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_RAW);
	if (fd < 0) {
		vt_printf("iptctl: socket: %ld\n", fd);
		return 1;
	}
	if (argc >= 3 && !strncmp(argv[1], "-t", 2)) {
		table = argv[2];
		argv += 2;
		argc -= 2;
	}
	if (argc < 2)
		return 1;
	const char *cmd = argv[1];
	if (!strcmp(cmd, "accept-all"))
		return accept_all();
	if (!strcmp(cmd, "flush"))
		return install(0, -1, 0, 0, 0, 0);
	if (!strcmp(cmd, "drop-ping") && argc == 3)
		return install(hook_of(argv[2]), ICMP_ECHO, 0, -NF_DROP - 1, 0, 0);
	if (!strcmp(cmd, "queue-ping") && argc == 3)
		return install(hook_of(argv[2]), ICMP_ECHO, 0, -NF_QUEUE - 1, 0, 0);
	if (!strcmp(cmd, "accept-ping") && argc == 3)
		return install(hook_of(argv[2]), ICMP_ECHO, 0, -NF_ACCEPT - 1, 0, 0);
	if (!strcmp(cmd, "drop-tcp") && argc == 4) {
		// drop-tcp HOOK PORT: TCP to that destination port is dropped.
		tcp_dport = (uint16_t)atoi(argv[3]);
		return install(hook_of(argv[2]), MATCH_TCP, 0, -NF_DROP - 1, 0, 0);
	}
	if (!strcmp(cmd, "queue-tcp") && argc == 4) {
		tcp_dport = (uint16_t)atoi(argv[3]);
		return install(hook_of(argv[2]), MATCH_TCP, 0, -NF_QUEUE - 1, 0, 0);
	}
	if (!strcmp(cmd, "reject-tcp") && argc == 3) {
		// reject-tcp PORT: TCP to that port arriving here gets a port unreachable.
		tcp_dport = (uint16_t)atoi(argv[2]);
		struct ipt_reject_info ri = {IPT_ICMP_PORT_UNREACHABLE};
		return install(H_IN, MATCH_TCP, "REJECT", 0, &ri, sizeof(ri));
	}
	if (!strcmp(cmd, "reject-ping")) {
		struct ipt_reject_info ri = {IPT_ICMP_ADMIN_PROHIBITED};
		return install(H_IN, ICMP_ECHO, "REJECT", 0, &ri, sizeof(ri));
	}
	if (!strcmp(cmd, "log-ping") && argc == 3) {
		struct ipt_log_info li;
		memset(&li, 0, sizeof(li));
		li.level = 4;
		strncpy(li.prefix, argv[2], sizeof(li.prefix) - 1);
		return install(H_IN, ICMP_ECHO, "LOG", 0, &li, sizeof(li));
	}
	if (!strcmp(cmd, "snat") && argc >= 3) {
		// snat ADDR [COUNT]: COUNT ranges (only 1 is valid).
		struct nf_nat_range_set rs;
		memset(&rs, 0, sizeof(rs));
		rs.rangesize = argc >= 4 ? (uint32_t)atoi(argv[3]) : 1;
		rs.range[0].flags = IP_NAT_RANGE_MAP_IPS;
		rs.range[0].min_ip = rs.range[0].max_ip = addr_of(argv[2]);
		return nat_install(4, "SNAT", 0, &rs);
	}
	if ((!strcmp(cmd, "dnat") || !strcmp(cmd, "dnat-out")) && argc == 5) {
		// dnat MATCH-DST TO-ADDR TO-PORT: TCP to MATCH-DST goes to TO-ADDR:TO-PORT;
		// dnat-out the same for locally sent TCP.
		struct nf_nat_range_set rs;
		memset(&rs, 0, sizeof(rs));
		rs.rangesize = 1;
		rs.range[0].flags = IP_NAT_RANGE_MAP_IPS | IP_NAT_RANGE_PROTO_SPECIFIED;
		rs.range[0].min_ip = rs.range[0].max_ip = addr_of(argv[3]);
		uint16_t port = (uint16_t)atoi(argv[4]);
		rs.range[0].min = rs.range[0].max = (uint16_t)(port >> 8 | port << 8);
		return nat_install(cmd[4] ? 3 : 0, "DNAT", addr_of(argv[2]), &rs);
	}
	if (!strcmp(cmd, "jump-ping") && argc == 3)
		return jump_ping(hook_of(argv[2]));
	if (!strcmp(cmd, "show"))
		return show();
	if (!strcmp(cmd, "save") && argc == 3)
		return save(argv[2]);
	if (!strcmp(cmd, "restore") && argc == 3)
		return restore(argv[2]);
	if (!strcmp(cmd, "bad")) {
		bad();
		vt_end();
	}
	if (!strcmp(cmd, "unpriv")) {
		unpriv();
		vt_end();
	}
	vt_printf("iptctl: unknown command\n");
	return 1;
}
