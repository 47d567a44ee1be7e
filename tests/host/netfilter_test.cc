// The hook core's walk and registries, and the IPv4 rule tables: rule
// blobs checked and walked over tables of packets, the socket options
// and their refusals of malformed requests.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "host_support.h"
#include "net/netfilter/ip_tables.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/in_abi.h"
#include "vorix/ip.h"
#include "vorix/ip_abi.h"
#include "vorix/netdevice.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"

// The one namespace the tests work in: the filter table is registered in it, the test sockets
// point to it, and listing files open in it unless open_net is changed.
struct net init_net;
unsigned long totalram_pages = 65536;
namespace {
bool has_cap = true;
// Makes vmalloc return null. No fixture resets it, so a test that sets it must clear it again
// before it goes on, or later allocations fail too. The same holds for user_faults and open_net.
bool vmalloc_fails;
// The processor the code under test believes it runs on. cpu_possible accepts 0 and 1 only, so
// tests switch between these two and go back to 0.
int cur_cpu;
std::vector<std::string> modules_asked;
std::vector<int> icmp_sent;
// What the proc files were given, what their walks printed, how many
// mutexes are held now and which namespace a file is opened in.
std::map<std::string, const file_operations *> proc_files;
std::string seq_out;
int mutexes_held;
struct net *open_net = &init_net;
// The mutexes held now, and every (outer, inner) order seen: taking two
// in both orders is a deadlock between two callers.
std::vector<mutex *> held;
// Not cleared between tests, so an order seen in one test is held against the opposite order in a
// later test of the same process.
std::set<std::pair<mutex *, mutex *>> lock_orders;
// User memory that faults on copies to it.
char fault_page[4096];
bool user_faults;
} // namespace

extern "C" {
int raw_smp_processor_id(void) { return cur_cpu; }
// Two possible processors are enough to show that counters are kept per processor and summed when
// read.
bool cpu_possible(unsigned cpu) { return cpu < 2; }
int capable(int) { return has_cap; }
void *vmalloc(unsigned long size) { return vmalloc_fails ? nullptr : std::malloc(size ? size : 1); }
int try_module_get(module *) { return 1; }
void module_put(module *) {}
void synchronize_net(void) {}
void synchronize_rcu(void) {}
// No module is ever loaded here: the formatted name is recorded and the request fails, so a lookup
// that asked for a module still ends in its own error. Tests read the names from modules_asked.
int __request_module(bool, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	modules_asked.push_back(buf);
	return -ENOENT;
}
// A count of 1 means free. The tests run on one thread, so a mutex that is already taken would
// never be released by waiting; it is reported as a test failure instead of hanging.
void mutex_lock(mutex *m)
{
	if (atomic_cmpxchg(&m->count, 1, 0) != 1)
		ADD_FAILURE() << "a mutex taken while held";
	for (mutex *outer : held) {
		// The pair is looked up reversed. If B was once taken under A, the set has (A, B); taking
		// A while B is held now looks for (A, B), finds it and fails the test.
		if (lock_orders.count({m, outer}))
			ADD_FAILURE() << "two mutexes taken in both orders";
		lock_orders.insert({outer, m});
	}
	held.push_back(m);
	mutexes_held++;
}
// No order is recorded here, since a try that fails returns instead of waiting and so cannot
// deadlock. The mutex still joins the held list and counts as the outer one for later locks.
int mutex_trylock(mutex *m)
{
	if (atomic_cmpxchg(&m->count, 1, 0) != 1)
		return 0;
	held.push_back(m);
	mutexes_held++;
	return 1;
}
void mutex_unlock(mutex *m)
{
	atomic_set(&m->count, 1);
	// The mutex is searched for, not popped from the end, so mutexes may be released in another
	// order than they were taken.
	auto it = std::find(held.begin(), held.end(), m);
	if (it != held.end())
		held.erase(it);
	mutexes_held--;
}
// Returns the number of bytes not copied, as the kernel's function does, so 0 is success. While
// user_faults is set, a copy that touches even one byte of fault_page copies nothing and returns
// n.
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	// Two half-open ranges overlap when each starts before the other ends, so a copy that ends
	// exactly where fault_page begins still succeeds.
	if (user_faults && (char *)to < fault_page + sizeof(fault_page) && (char *)to + n > fault_page)
		return n;
	memcpy(to, from, n);
	return 0;
}
int mutex_lock_interruptible(mutex *m)
{
	mutex_lock(m);
	return 0;
}
// Type and code are packed into one number so a test can compare both at once: type 3 with code 13
// is kept as 3 * 256 + 13 = 781.
void icmp_send(sk_buff *, int type, int code, __be32) { icmp_sent.push_back(type << 8 | code); }
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
// No packet these tests queue is offloaded.
sk_buff *skb_gso_segment(sk_buff *, int) { return (sk_buff *)ERR_PTR(-EINVAL); }
int netfilter_log_init(void) { return 0; }
int register_pernet_subsys(pernet_operations *) { return 0; }
void unregister_pernet_subsys(pernet_operations *) {}
// Keeps the file operations under the file's name, which is how read_listing opens a file later.
// The same static entry is handed out for each name; it only has to be non-null to mean success.
proc_dir_entry *proc_net_fops_create(struct net *, const char *name, unsigned short, const file_operations *fops)
{
	static proc_dir_entry entry;
	proc_files[name] = fops;
	return &entry;
}
void proc_net_remove(struct net *, const char *) {}
int single_open_net(inode *, file *, int (*)(seq_file *, void *)) { return -ENOMEM; }
int single_release_net(inode *, file *) { return 0; }
proc_dir_entry *proc_mkdir(const char *, proc_dir_entry *) { return nullptr; }
proc_dir_entry *proc_create_data(const char *, umode_t, proc_dir_entry *, const file_operations *, void *)
{
	return nullptr;
}
int single_open(file *, int (*)(seq_file *, void *), void *) { return -ENOMEM; }
int single_release(inode *, file *) { return 0; }
ssize_t seq_read(file *, char *, size_t, loff_t *) { return 0; }
loff_t seq_lseek(file *, loff_t, int) { return 0; }
// Output of a show step is gathered in seq_out and not in the seq_file, so a reader clears seq_out
// before a pass and takes the text from it afterwards. One call adds at most 255 characters.
int seq_printf(seq_file *, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	seq_out += buf;
	return 0;
}
// Stands in for the seq file's open step: the iterator's private area is allocated at the size the
// caller asks for and zeroed, and the seq_file is left in the file's private_data for the walk and
// for seq_release_net to free.
int seq_open_net(inode *, file *f, const seq_operations *ops, int size)
{
	auto *s = (seq_file *)calloc(1, sizeof(seq_file));
	s->op = ops;
	// The namespace is written to the front of this area, so the size asked for must cover at
	// least a seq_net_private.
	s->private_ = calloc(1, (size_t)size);
	((seq_net_private *)s->private_)->net = open_net;
	f->private_data = s;
	return 0;
}
int seq_release_net(inode *, file *f)
{
	auto *s = (seq_file *)f->private_data;
	free(s->private_);
	free(s);
	return 0;
}
// Finds the record at a position by counting down along the list: position 0 is the first entry
// after the head. An empty list or a position past the end gives null, which ends the walk.
list_head *seq_list_start(list_head *head, loff_t pos)
{
	for (list_head *l = head->next; l != head; l = l->next)
		if (pos-- == 0)
			return l;
	return nullptr;
}
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos)
{
	list_head *l = ((list_head *)v)->next;
	// The position moves on even when the last entry has been passed, so a later start at that
	// position finds nothing and does not repeat the last record.
	++*ppos;
	return l == head ? nullptr : l;
}
}

namespace {

constexpr unsigned FILTER_HOOKS = (1u << NF_INET_LOCAL_IN) | (1u << NF_INET_FORWARD) | (1u << NF_INET_LOCAL_OUT);

// One rule of a blob under construction; jump names a rule index.
struct rule {
	// Left zeroed, the address part tests nothing and the rule applies to every packet, which is
	// what a hook's policy rule must be.
	ipt_ip ip{};
	// Each element is a complete match record, header and data, already padded to the alignment;
	// build copies them one after another without changing them.
	std::vector<std::vector<unsigned char>> matches;
	std::string target; // "" standard
	// Verdicts are stored as minus the value minus one, so that they are negative and a jump
	// offset is not: accept (1) becomes -2 and drop (0) becomes -1.
	int verdict = -NF_ACCEPT - 1;
	// When this is 0 or more it wins over verdict, so a rule that is changed from a jump to a
	// verdict needs this set back to -1.
	int jump = -1;
	// Data placed behind the target's header. It is used only for a named target; build ignores it
	// for a standard one.
	std::vector<unsigned char> tdata;
	u8 log = 0;
	u8 report_hook = 0;
	u16 group = 0;
	u32 id = 0;
};

// Builds a match on one ICMP type and a range of codes. The default range of 0 to 255 takes any
// code; inv is passed through unchecked so that a test can also send bits the kernel must refuse.
std::vector<unsigned char> icmp_match(u8 type, u8 lo = 0, u8 hi = 0xFF, u8 inv = 0)
{
	std::vector<unsigned char> m(XT_ALIGN(sizeof(xt_entry_match) + sizeof(ipt_icmp)));
	auto *h = (xt_entry_match *)m.data();
	// The size covers header, data and padding. With a 32-byte header and 4 bytes of data the
	// record is padded to 40, so the kernel sees 8 bytes of data.
	h->u.user.match_size = (u16)m.size();
	strcpy(h->u.user.name, "icmp");
	ipt_icmp info{type, {lo, hi}, inv};
	memcpy(h->data, &info, sizeof(info));
	return m;
}

rule accept_all() { return rule{}; }
rule drop_all()
{
	rule r;
	r.verdict = -NF_DROP - 1;
	return r;
}
// An ERROR target carries a name. Such a rule stands at the head of a user chain, with the chain's
// name, and closes every blob that is meant to load.
rule error_rule(const char *name)
{
	rule r;
	r.target = "ERROR";
	r.tdata.assign(XT_FUNCTION_MAXNAMELEN, 0);
	strcpy((char *)r.tdata.data(), name);
	return r;
}

struct blob {
	std::vector<unsigned char> bytes;
	std::vector<unsigned> offsets;
};

// Lays the rules out in two passes. The first finds where each rule will start, the second writes
// them, because a jump may name a rule further on whose offset must be known when the jump is
// written.
blob build(const std::vector<rule> &rules)
{
	blob b;
	unsigned off = 0;
	for (const rule &r : rules) {
		b.offsets.push_back(off);
		unsigned msz = 0;
		for (auto &m : r.matches)
			msz += (unsigned)m.size();
		// These sizes must be worked out exactly as in the second pass below; if they differ, the
		// offsets and the length of the buffer no longer fit what is written.
		unsigned tsz = r.target.empty() ? XT_ALIGN(sizeof(xt_standard_target))
						: XT_ALIGN(sizeof(xt_entry_target) + (unsigned)r.tdata.size());
		off += (unsigned)sizeof(ipt_entry) + msz + tsz;
	}
	// Zeroing also gives each standard target its empty name and leaves counters and padding at
	// zero.
	b.bytes.assign(off, 0);
	for (size_t i = 0; i < rules.size(); i++) {
		const rule &r = rules[i];
		auto *e = (ipt_entry *)(b.bytes.data() + b.offsets[i]);
		e->ip = r.ip;
		e->log_flag = r.log;
		e->report_hook = r.report_hook;
		e->rule_group = r.group;
		e->rule_id = r.id;
		unsigned p = sizeof(ipt_entry);
		for (auto &m : r.matches) {
			memcpy((char *)e + p, m.data(), m.size());
			p += (unsigned)m.size();
		}
		// The target starts right after the last match. Without matches this is 136; one 40-byte
		// ICMP match moves it to 176 and makes the whole standard rule 216 bytes long instead of
		// 176.
		e->target_offset = (u16)p;
		auto *t = (xt_entry_target *)((char *)e + p);
		// A jump is stored as the byte offset of the rule it goes to. In chain_rules, rule 8
		// follows seven rules of 176 bytes and one of 200, so the jump to it is stored as 1432.
		if (r.target.empty()) {
			t->u.user.target_size = XT_ALIGN(sizeof(xt_standard_target));
			((xt_standard_target *)t)->verdict = r.jump >= 0 ? (int)b.offsets[(size_t)r.jump] : r.verdict;
		} else {
			t->u.user.target_size = (u16)XT_ALIGN(sizeof(xt_entry_target) + (unsigned)r.tdata.size());
			strcpy(t->u.user.name, r.target.c_str());
			if (!r.tdata.empty())
				memcpy(t->data, r.tdata.data(), r.tdata.size());
		}
		// The distance to the next rule counted from this one, not from the start of the blob.
		// Readers step from rule to rule by adding it.
		e->next_offset = (u16)(p + t->u.user.target_size);
	}
	return b;
}

// A replace request for table "filter": rule indices of the hooks' entries
// and underflows (INPUT, FORWARD, OUTPUT).
std::vector<unsigned char> replace_req(const blob &b, unsigned nrules, const unsigned entry[3], const unsigned uflow[3],
				       unsigned num_counters, xt_counters *old, const char *name = "filter")
{
	// The request is one buffer, the header followed at once by the rules. The kernel side checks
	// the header's size field against the length passed in, so both must agree.
	std::vector<unsigned char> req(sizeof(ipt_replace) + b.bytes.size());
	auto *r = (ipt_replace *)req.data();
	strcpy(r->name, name);
	r->valid_hooks = FILTER_HOOKS;
	r->num_entries = nrules;
	r->size = (u32)b.bytes.size();
	const unsigned hooks[3] = {NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT};
	for (int i = 0; i < 3; i++) {
		// An index below the number of rules is turned into that rule's offset. Any larger number
		// goes into the request as it is, so a caller can name a raw offset.
		r->hook_entry[hooks[i]] = entry[i] < b.offsets.size() ? b.offsets[entry[i]] : entry[i];
		r->underflow[hooks[i]] = uflow[i] < b.offsets.size() ? b.offsets[uflow[i]] : uflow[i];
	}
	// This must equal the number of rules in the table being replaced, not in the new blob; a
	// request with another number is refused with -EAGAIN.
	r->num_counters = num_counters;
	r->counters = old;
	memcpy(req.data() + sizeof(ipt_replace), b.bytes.data(), b.bytes.size());
	return req;
}

// Makes a 28-byte packet: an IPv4 header and eight bytes that start with type and code. Another
// proto changes only the header's protocol byte, which is enough for rules that test the protocol.
// The addresses are stored as given, so real ones come from ip4.
sk_buff *icmp_packet(u32 saddr, u32 daddr, u8 type, u8 code, u16 frag = 0, u8 proto = IPPROTO_ICMP)
{
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *ih = (iphdr *)skb_put(skb, sizeof(iphdr));
	memset(ih, 0, sizeof(*ih));
	ih->version = 4;
	ih->ihl = 5;
	ih->ttl = 64;
	ih->protocol = proto;
	ih->saddr = saddr;
	ih->daddr = daddr;
	// The low 13 bits are the offset in units of 8 bytes, so any value from 1 to 8191 makes this a
	// later fragment of a packet.
	ih->frag_off = htons(frag);
	// This is the length the byte counters add up: 20 + 8 = 28 for each packet, which is why the
	// tests expect multiples of 28.
	ih->tot_len = htons(sizeof(iphdr) + 8);
	unsigned char *ic = skb_put(skb, 8);
	memset(ic, 0, 8);
	ic[0] = type;
	ic[1] = code;
	return skb;
}

u32 ip4(int a, int b, int c, int d) { return htonl((u32)(a << 24 | b << 16 | c << 8 | d)); }

// Gives each test a newly registered filter table that accepts everything and is taken away again
// afterwards, so rules and counters do not pass from one test to the next. The extensions are
// registered once and stay. Tests reach the table through the socket option handlers and walk
// packets through it directly.
class IpTables : public ::testing::Test {
protected:
	xt_table *table = nullptr;
	sock sk{};
	net_device eth0{}, eth1{};

	void SetUp() override
	{
		register_extensions();
		static const xt_table def = {.valid_hooks = FILTER_HOOKS, .af = NFPROTO_IPV4, .name = "filter"};
		ipt_replace *repl = ipt_alloc_initial_table(&def);
		ASSERT_NE(repl, nullptr);
		table = ipt_register_table(&init_net, &def, repl);
		// The request is only a template for registering. It is freed before the result is looked
		// at, so it is released whether registering worked or not.
		kfree(repl);
		ASSERT_FALSE(IS_ERR(table));
		// The option handlers find the namespace, and through it the table, by the socket they are
		// given.
		sk.sk_net = &init_net;
		strcpy(eth0.name, "eth0");
		strcpy(eth1.name, "eth1");
		has_cap = true;
		cur_cpu = 0;
		// The result is thrown away on purpose: taking the log empties it, so a test finds only
		// the messages it caused itself.
		host_log_take();
		icmp_sent.clear();
		modules_asked.clear();
	}
	void TearDown() override { ipt_unregister_table(table); }

	static void register_extensions();

public:
	// Public so that a test outside this fixture can have the rule tables' socket options
	// registered as well; NfSockopt calls it and so does not depend on which tests ran before.
	static void SetUpTestSuite() { register_extensions(); }

	// The length passed is that of the whole vector. A test that wants a wrong length resizes the
	// vector or changes the header inside it.
	int set(int opt, std::vector<unsigned char> &req)
	{
		return do_ipt_set_ctl(&sk, opt, req.data(), (unsigned)req.size());
	}
	// The length is a copy, so a value the handler writes back is lost here. Tests that call the
	// 32-bit entry points keep their own variable.
	int get(int opt, void *buf, int len) { return do_ipt_get_ctl(&sk, opt, buf, &len); }

	// The name has to be filled in first, as the same record carries the question in and the
	// answer out.
	ipt_getinfo info()
	{
		ipt_getinfo gi{};
		strcpy(gi.name, "filter");
		EXPECT_EQ(get(IPT_SO_GET_INFO, &gi, sizeof(gi)), 0);
		return gi;
	}

	// Loads rules through the real socket option and returns its result. entry and uflow hold rule
	// indices in the order INPUT, FORWARD, OUTPUT. The running table is asked for its rule count
	// first, as the request must name it; the old counters that come back are dropped.
	int replace(const std::vector<rule> &rules, const unsigned entry[3], const unsigned uflow[3])
	{
		blob b = build(rules);
		unsigned n = info().num_entries;
		std::vector<xt_counters> old(n);
		auto req = replace_req(b, (unsigned)rules.size(), entry, uflow, n, old.data());
		return set(IPT_SO_SET_REPLACE, req);
	}

	// Takes over the packet and frees it whatever the verdict, so each call needs a packet of its
	// own and a caller must not touch it afterwards.
	unsigned walk(unsigned hook, sk_buff *skb, const net_device *in, const net_device *out)
	{
		unsigned v = ipt_do_table(skb, hook, in, out, table);
		kfree_skb(skb);
		return v;
	}

	// Returns one element per rule in blob order, ERROR rules included, so an index here is the
	// index in the vector given to build. The size is asked for first because a request with any
	// other size is refused.
	std::vector<xt_counters> counters()
	{
		ipt_getinfo gi = info();
		std::vector<unsigned char> buf(sizeof(ipt_get_entries) + gi.size);
		auto *ge = (ipt_get_entries *)buf.data();
		strcpy(ge->name, "filter");
		ge->size = gi.size;
		EXPECT_EQ(get(IPT_SO_GET_ENTRIES, buf.data(), (int)buf.size()), 0);
		std::vector<xt_counters> out;
		for (unsigned off = 0; off < gi.size;) {
			// The rules begin where entrytable begins. elems lies one ipt_entry behind that, so
			// the header's size is taken off again before the offset is added.
			auto *e = (ipt_entry *)(ge->entrytable[0].elems - sizeof(ipt_entry) + off);
			out.push_back(e->counters);
			off += e->next_offset;
		}
		return out;
	}
};

void IpTables::register_extensions()
{
	static bool done;
	if (done)
		return;
	// Set before the calls, so a failed registration is reported once and not tried again by each
	// following test.
	done = true;
	ASSERT_EQ(ip_tables_init(), 0);
	ASSERT_EQ(tcpudp_mt_init(), 0);
	ASSERT_EQ(reject_tg_init(), 0);
}

} // namespace

namespace {

// For blobs whose first three rules are the policies of INPUT, FORWARD and OUTPUT: each hook
// enters at its own policy rule, so entry and underflow are the same.
const unsigned E3[3] = {0, 1, 2}, U3[3] = {0, 1, 2};

TEST_F(IpTables, InitialTableLayout)
{
	ipt_getinfo gi = info();
	// One unconditional standard rule for each of the three hooks at 176 bytes, then the closing
	// ERROR rule of 200: 728 bytes in all.
	EXPECT_EQ(gi.size, 3u * 176 + 200);
	EXPECT_EQ(gi.num_entries, 4u);
	EXPECT_EQ(gi.valid_hooks, FILTER_HOOKS);
	for (unsigned h : {NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT})
		EXPECT_EQ(gi.hook_entry[h], gi.underflow[h]);
	EXPECT_EQ(gi.hook_entry[NF_INET_LOCAL_IN], 0u);
	EXPECT_EQ(gi.hook_entry[NF_INET_FORWARD], 176u);
	EXPECT_EQ(gi.hook_entry[NF_INET_LOCAL_OUT], 352u);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 8, 0), &eth0, nullptr),
		  (unsigned)NF_ACCEPT);
}

// A rule set with a user chain: INPUT jumps to "icmpchk" for ICMP, which
// drops (and logs) echo requests from 10.0.1.0/24, accepts echo replies
// and returns for the rest; the INPUT policy drops; FORWARD accepts only
// via eth1; OUTPUT logs and accepts.
std::vector<rule> chain_rules()
{
	std::vector<rule> r;
	rule jump; // 0
	jump.ip.proto = IPPROTO_ICMP;
	// Goes to rule 8 and not to rule 7, because rule 7 is only the head that bears the chain's
	// name; the chain's first real rule comes after it.
	jump.jump = 8;
	r.push_back(jump);
	rule from_lo; // 1: accept anything from 127/8
	from_lo.ip.src = ip4(127, 0, 0, 0);
	from_lo.ip.smsk = ip4(255, 0, 0, 0);
	r.push_back(from_lo);
	r.push_back(drop_all()); // 2: INPUT policy
	rule fwd_in; // 3: FORWARD via eth1 accepted
	strcpy(fwd_in.ip.iniface, "eth1");
	// Five bytes cover the four letters and the ending zero, so the name must match exactly. With
	// four, a device called eth10 would match as well.
	memset(fwd_in.ip.iniface_mask, 0xFF, 5);
	r.push_back(fwd_in);
	r.push_back(drop_all()); // 4: FORWARD policy
	rule out; // 5: OUTPUT: accept, logged
	out.log = 1;
	r.push_back(out);
	r.push_back(accept_all()); // 6: OUTPUT policy
	r.push_back(error_rule("icmpchk")); // 7: the chain's head
	rule echo; // 8
	echo.ip.src = ip4(10, 0, 1, 0);
	echo.ip.smsk = ip4(255, 255, 255, 0);
	echo.ip.proto = IPPROTO_ICMP;
	echo.matches.push_back(icmp_match(8));
	echo.verdict = -NF_DROP - 1;
	echo.log = 1;
	r.push_back(echo);
	rule reply; // 9: echo replies accepted
	reply.ip.proto = IPPROTO_ICMP;
	reply.matches.push_back(icmp_match(0));
	r.push_back(reply);
	rule ret; // 10: return
	// Sends the packet back to the rule after the jump, here rule 1, so a packet the chain does
	// not decide still meets the rest of INPUT.
	ret.verdict = XT_RETURN;
	r.push_back(ret);
	r.push_back(error_rule("ERROR")); // 11
	return r;
}

TEST_F(IpTables, WalkVerdictsAsTable)
{
	const unsigned entry[3] = {0, 3, 5}, uflow[3] = {2, 4, 6};
	auto rules = chain_rules();
	ASSERT_EQ(replace(rules, entry, uflow), 0);
	struct {
		unsigned hook;
		u32 src;
		u8 proto, type;
		const net_device *in;
		unsigned verdict;
		const char *log;
	} cases[] = {
		{NF_INET_LOCAL_IN, ip4(10, 0, 1, 5), IPPROTO_ICMP, 8, &eth0, NF_DROP, "ACL DENIED  10.0.1.5 --> 10.0.0.2"},
		{NF_INET_LOCAL_IN, ip4(10, 0, 2, 5), IPPROTO_ICMP, 0, &eth0, NF_ACCEPT, nullptr},
		// Returned from the chain, then the policy drops it.
		{NF_INET_LOCAL_IN, ip4(10, 0, 2, 5), IPPROTO_ICMP, 8, &eth0, NF_DROP, nullptr},
		// Returned from the chain, accepted by the rule after the jump.
		{NF_INET_LOCAL_IN, ip4(127, 0, 0, 9), IPPROTO_ICMP, 8, &eth0, NF_ACCEPT, nullptr},
		{NF_INET_LOCAL_IN, ip4(127, 0, 0, 9), IPPROTO_UDP, 0, &eth0, NF_ACCEPT, nullptr},
		{NF_INET_LOCAL_IN, ip4(10, 0, 1, 5), IPPROTO_UDP, 0, &eth0, NF_DROP, nullptr},
		{NF_INET_FORWARD, ip4(10, 0, 1, 5), IPPROTO_ICMP, 8, &eth1, NF_ACCEPT, nullptr},
		{NF_INET_FORWARD, ip4(10, 0, 1, 5), IPPROTO_ICMP, 8, &eth0, NF_DROP, nullptr},
		{NF_INET_LOCAL_OUT, ip4(10, 0, 0, 2), IPPROTO_ICMP, 8, nullptr, NF_ACCEPT,
		 "ACL PERMIT  10.0.0.2 --> 10.0.0.2"},
	};
	for (auto &c : cases) {
		// Empties the log before each packet, so that a line looked for below can only come from
		// this one.
		host_log_take();
		EXPECT_EQ(walk(c.hook, icmp_packet(c.src, ip4(10, 0, 0, 2), c.type, 0, 0, c.proto), c.in,
			       c.hook == NF_INET_LOCAL_OUT ? &eth0 : nullptr),
			  c.verdict)
			<< "hook " << c.hook << " src " << std::hex << ntohl(c.src) << " type " << (int)c.type;
		std::string log = host_log_take();
		if (c.log)
			EXPECT_NE(log.find(c.log), std::string::npos) << log;
		else
			EXPECT_EQ(log.find("ACL"), std::string::npos) << log;
	}
	// The six INPUT packets explain the counts up to rule 2 and from 8 to 10: four are ICMP and
	// take the jump, one is dropped at rule 8, one accepted at rule 9, and two return at rule 10.
	auto cnt = counters();
	ASSERT_EQ(cnt.size(), rules.size());
	EXPECT_EQ(cnt[0].pcnt, 4u); // every ICMP packet at INPUT jumped
	EXPECT_EQ(cnt[8].pcnt, 1u);
	EXPECT_EQ(cnt[9].pcnt, 1u);
	EXPECT_EQ(cnt[10].pcnt, 2u);
	// One ICMP packet that came back from the chain and one UDP packet that never took the jump,
	// both from 127.0.0.9.
	EXPECT_EQ(cnt[1].pcnt, 2u);
	EXPECT_EQ(cnt[2].pcnt, 2u);
	EXPECT_EQ(cnt[2].bcnt, 2u * 28);
	EXPECT_EQ(cnt[3].pcnt, 1u);
	EXPECT_EQ(cnt[4].pcnt, 1u);
	EXPECT_EQ(cnt[5].pcnt, 1u);
	EXPECT_EQ(cnt[8].pcnt_last, 0u);
}

// Counting rules at INPUT, each passing on to the next, over one packet
// from A to B and two from C to D: a rule's counter tells which packets
// its source and destination tests, plain or inverted, let through.
TEST_F(IpTables, AddressMatchesAndInversionsAsTable)
{
	const u32 A = ip4(10, 0, 1, 5), B = ip4(10, 0, 0, 2), C = ip4(172, 16, 7, 7), D = ip4(10, 9, 9, 9);
	const u32 HOST = ip4(255, 255, 255, 255), NET = ip4(255, 255, 255, 0);
	struct {
		u32 src, smsk, dst, dmsk;
		u8 inv;
		u64 pkts; // 1: A to B only, 2: C to D only, 3: both
	} rows[] = {
		{A, HOST, 0, 0, 0, 1},
		{A, HOST, 0, 0, IPT_INV_SRCIP, 2},
		{0, 0, B, HOST, 0, 1},
		{0, 0, B, HOST, IPT_INV_DSTIP, 2},
		{ip4(10, 0, 1, 0), NET, 0, 0, 0, 1},
		{ip4(10, 0, 1, 0), NET, 0, 0, IPT_INV_SRCIP, 2},
		{B, HOST, 0, 0, 0, 0}, // a packet's destination is not its source
		{0, 0, A, HOST, 0, 0},
		{A, HOST, B, HOST, 0, 1},
		{A, HOST, B, HOST, IPT_INV_DSTIP, 0},
		{A, HOST, D, HOST, IPT_INV_DSTIP, 1},
		{A, HOST, D, HOST, IPT_INV_SRCIP, 2},
		{A, HOST, B, HOST, IPT_INV_SRCIP | IPT_INV_DSTIP, 2},
		{C, HOST, D, HOST, 0, 2},
	};
	std::vector<rule> r;
	for (auto &row : rows) {
		rule c;
		c.ip.src = row.src;
		c.ip.smsk = row.smsk;
		c.ip.dst = row.dst;
		c.ip.dmsk = row.dmsk;
		c.ip.invflags = row.inv;
		// A matching packet jumps to the very next rule and one that does not match goes there
		// anyway. So no rule changes a packet's path, and each packet is tested by every row.
		c.jump = (int)r.size() + 1;
		r.push_back(c);
	}
	const unsigned n = (unsigned)r.size();
	r.push_back(accept_all());
	r.push_back(accept_all());
	r.push_back(accept_all());
	r.push_back(error_rule("ERROR"));
	// Rule n, right behind the counting rules, is the INPUT policy; FORWARD and OUTPUT have one
	// accepting rule each.
	const unsigned entry[3] = {0, n + 1, n + 2}, uflow[3] = {n, n + 1, n + 2};
	ASSERT_EQ(replace(r, entry, uflow), 0);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(A, B, 8, 0), &eth0, nullptr), (unsigned)NF_ACCEPT);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(C, D, 8, 0), &eth0, nullptr), (unsigned)NF_ACCEPT);
	auto cnt = counters();
	ASSERT_EQ(cnt.size(), r.size());
	// Row 10 as an example: source A and a destination other than D. The packet from A to B passes
	// both tests; the two from C to D fail on the source. The count is 1.
	for (unsigned i = 0; i < n; i++)
		EXPECT_EQ(cnt[i].pcnt, rows[i].pkts) << "row " << i << " src " << std::hex << ntohl(rows[i].src) << "/"
						     << ntohl(rows[i].smsk) << " dst " << ntohl(rows[i].dst) << "/"
						     << ntohl(rows[i].dmsk) << " inv " << (int)rows[i].inv;
	EXPECT_EQ(cnt[n].pcnt, 3u);
}

TEST_F(IpTables, CountersSumOverProcessorsAndSurviveReplace)
{
	const unsigned entry[3] = {0, 1, 2}, uflow[3] = {0, 1, 2};
	std::vector<rule> rules = {drop_all(), accept_all(), accept_all(), error_rule("ERROR")};
	ASSERT_EQ(replace(rules, entry, uflow), 0);
	for (int cpu = 0; cpu < 2; cpu++) {
		cur_cpu = cpu;
		// Processor 0 walks one packet and processor 1 walks two, so the sum is 3 and differs from
		// what either processor's copy holds alone.
		for (int i = 0; i <= cpu; i++)
			walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr);
	}
	cur_cpu = 0;
	EXPECT_EQ(counters()[0].pcnt, 3u);
	// A replace hands back the old rules' summed counters.
	std::vector<xt_counters> old(4);
	blob b = build(rules);
	auto req = replace_req(b, 4, entry, uflow, 4, old.data());
	ASSERT_EQ(set(IPT_SO_SET_REPLACE, req), 0);
	EXPECT_EQ(old[0].pcnt, 3u);
	EXPECT_EQ(old[0].bcnt, 3u * 28);
	// A replace does not carry counts over: the new rules start at zero and the old counts go only
	// to the caller's array.
	EXPECT_EQ(counters()[0].pcnt, 0u);
	// Adding counters: the count must match the rules.
	std::vector<unsigned char> add(sizeof(xt_counters_info) + 4 * sizeof(xt_counters));
	auto *ci = (xt_counters_info *)add.data();
	strcpy(ci->name, "filter");
	ci->num_counters = 4;
	// Rule 1 is the FORWARD policy, which no packet in this test reaches, so the value read back
	// must be exactly the amount added.
	ci->counters[1].pcnt = 7;
	ci->counters[1].bcnt = 70;
	ASSERT_EQ(set(IPT_SO_SET_ADD_COUNTERS, add), 0);
	EXPECT_EQ(counters()[1].pcnt, 7u);
	ci->num_counters = 3;
	// The buffer shrinks together with the count, so the length fits the header and the refusal is
	// due to the count, which is not the table's four. Shrinking a vector does not move its
	// storage, so ci stays valid.
	add.resize(sizeof(xt_counters_info) + 3 * sizeof(xt_counters));
	EXPECT_EQ(set(IPT_SO_SET_ADD_COUNTERS, add), -EINVAL);
}

TEST_F(IpTables, CounterDeltas)
{
	const unsigned entry[3] = {0, 2, 3}, uflow[3] = {1, 2, 3};
	// Five default rules, each accepting everything. INPUT has rules 0 and 1, FORWARD and OUTPUT
	// one each; rule 4 becomes the closing ERROR rule below.
	std::vector<rule> rules(5);
	rules[0].report_hook = NF_INET_LOCAL_IN;
	rules[0].id = 77;
	rules[0].group = 3;
	rules[0].ip.proto = IPPROTO_ICMP;
	rules[0].matches.push_back(icmp_match(8));
	rules[4] = error_rule("ERROR");
	ASSERT_EQ(replace(rules, entry, uflow), 0);
	for (int cpu = 0; cpu < 2; cpu++) {
		cur_cpu = cpu;
		walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr);
	}
	cur_cpu = 0;
	std::vector<unsigned char> q(sizeof(ipt_counter_deltas) + 2 * sizeof(ipt_counter_delta));
	auto *h = (ipt_counter_deltas *)q.data();
	auto *rec = (ipt_counter_delta *)(h + 1);
	// Builds the request anew for each call, since the answer is written into the same buffer and
	// overwrites parts of the question. The window is fixed at two records; len is separate so
	// that a wrong length can be tried.
	auto ask = [&](u32 hook, u32 start, int len) {
		memset(q.data(), 0, q.size());
		strcpy(h->name, "filter");
		h->num = 2;
		h->hook = hook;
		h->start = start;
		return get(IPT_SO_GET_TAMEK_COUNTERS, q.data(), len);
	};
	ASSERT_EQ(ask(NF_INET_LOCAL_IN, 0, (int)q.size()), 0);
	EXPECT_EQ(h->count, 0xFFFFFFFFu); // the hook's two rules fit the window
	EXPECT_EQ(rec[0].rule_id, 77u);
	EXPECT_EQ(rec[0].rule_group, 3u);
	EXPECT_EQ(rec[0].pcnt, 2u);
	EXPECT_EQ(rec[0].bcnt, 56u);
	// Each report gives what has come in since the one before and moves the mark on, so asking
	// again without traffic gives zero although the rule's own counter still stands at 2.
	ASSERT_EQ(ask(NF_INET_LOCAL_IN, 0, (int)q.size()), 0);
	EXPECT_EQ(rec[0].pcnt, 0u) << "no traffic since the last report";
	// The report words stay the kernel's: entries and a replace hand back
	// packets and bytes only.
	{
		auto cnt = counters();
		EXPECT_EQ(cnt[0].pcnt, 2u);
		EXPECT_EQ(cnt[0].pcnt_last, 0u);
		EXPECT_EQ(cnt[0].bcnt_last, 0u);
		// Filled with nines so that the zeros expected in the last-report words below must have
		// been written by the replace and cannot be leftovers of the array.
		std::vector<xt_counters> old(5, xt_counters{9, 9, 9, 9});
		auto req = replace_req(build(rules), 5, entry, uflow, 5, old.data());
		ASSERT_EQ(set(IPT_SO_SET_REPLACE, req), 0);
		EXPECT_EQ(old[0].pcnt, 2u);
		EXPECT_EQ(old[0].pcnt_last, 0u);
		EXPECT_EQ(old[0].bcnt_last, 0u);
		// The new rules start unreported: the counts walked since come whole.
		walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr);
		ASSERT_EQ(ask(NF_INET_LOCAL_IN, 0, (int)q.size()), 0);
		EXPECT_EQ(rec[0].pcnt, 1u);
	}
	// Hook 2 is FORWARD, which this table does have; it is refused here just like hooks 0 and 4,
	// which the table does not have.
	for (u32 hook : {0u, 2u, 4u})
		EXPECT_EQ(ask(hook, 0, (int)q.size()), -EINVAL);
	// The start lies beyond the table's five rules.
	EXPECT_EQ(ask(NF_INET_LOCAL_IN, 6, (int)q.size()), -EINVAL);
	EXPECT_EQ(ask(NF_INET_LOCAL_IN, 0, (int)q.size() - 1), -EINVAL);
	EXPECT_EQ(ask(NF_INET_LOCAL_IN, 0, 47), -EINVAL);
	// Shows that a report needs memory of its own and tells the caller when it gets none. The flag
	// is cleared right after the call.
	vmalloc_fails = true;
	EXPECT_EQ(ask(NF_INET_LOCAL_IN, 0, (int)q.size()), -ENOMEM);
	vmalloc_fails = false;
	// A window shorter than the hook's rules: the count is that of the
	// records sent, on every processor's copy.
	for (int cpu = 0; cpu < 2; cpu++) {
		cur_cpu = cpu;
		walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr);
	}
	cur_cpu = 0;
	// Filled in by hand because ask fixes the window at two records. INPUT has two rules, so this
	// window of one cannot hold the whole report.
	memset(q.data(), 0, q.size());
	strcpy(h->name, "filter");
	h->num = 1;
	h->hook = NF_INET_LOCAL_IN;
	ASSERT_EQ(get(IPT_SO_GET_TAMEK_COUNTERS, q.data(), (int)(sizeof(*h) + sizeof(*rec))), 0);
	EXPECT_EQ(h->count, 1u);
	EXPECT_EQ(rec[0].rule_id, 77u);
	// One packet on each processor since the last report that succeeded; the refused requests in
	// between did not move the mark.
	EXPECT_EQ(rec[0].pcnt, 2u);
}

TEST_F(IpTables, InfoEntriesAndRevisionRequests)
{
	ipt_getinfo gi{};
	strcpy(gi.name, "filter");
	// The length must be exactly the 84 bytes of the record; one less and one more are both
	// refused.
	EXPECT_EQ(get(IPT_SO_GET_INFO, &gi, 83), -EINVAL);
	EXPECT_EQ(get(IPT_SO_GET_INFO, &gi, 85), -EINVAL);
	strcpy(gi.name, "nosuch");
	EXPECT_EQ(get(IPT_SO_GET_INFO, &gi, sizeof(gi)), -ENOENT);
	// An unknown table name leads to one module request under the name iptable_ plus the table's,
	// and the lookup fails only after that.
	ASSERT_EQ(modules_asked.size(), 1u);
	EXPECT_EQ(modules_asked[0], "iptable_nosuch");
	gi = info();
	// An entries request with the size from before a replace.
	std::vector<unsigned char> buf(sizeof(ipt_get_entries) + gi.size);
	auto *ge = (ipt_get_entries *)buf.data();
	strcpy(ge->name, "filter");
	ge->size = gi.size;
	// Five rules come to 4 * 176 + 200 = 904 bytes, against 728 for the initial table, so the
	// request sized before this replace no longer fits and must be told to try again.
	std::vector<rule> rules = {accept_all(), accept_all(), accept_all(), accept_all(), error_rule("ERROR")};
	const unsigned entry[3] = {0, 2, 3}, uflow[3] = {1, 2, 3};
	ASSERT_EQ(replace(rules, entry, uflow), 0);
	EXPECT_EQ(get(IPT_SO_GET_ENTRIES, buf.data(), (int)buf.size()), -EAGAIN);
	EXPECT_EQ(get(IPT_SO_GET_ENTRIES, buf.data(), 39), -EINVAL);
	// Entries come back with the extensions' names, nothing of the kernel's
	// references.
	gi = info();
	// Filled with 0xAA so that any byte the kernel side leaves unwritten shows up in the zero
	// checks below.
	buf.assign(sizeof(ipt_get_entries) + gi.size, 0xAA);
	ge = (ipt_get_entries *)buf.data();
	strcpy(ge->name, "filter");
	ge->size = gi.size;
	ASSERT_EQ(get(IPT_SO_GET_ENTRIES, buf.data(), (int)buf.size()), 0);
	// The closing ERROR rule is 200 bytes long, so it starts that far before the end of the
	// entries.
	auto *last = (ipt_entry *)((char *)ge->entrytable + gi.size - 200);
	auto *t = ipt_get_target(last);
	EXPECT_STREQ(t->u.user.name, "ERROR");
	for (size_t i = strlen("ERROR"); i < sizeof(t->u.user.name); i++)
		EXPECT_EQ(t->u.user.name[i], 0);
	// A standard target has an empty name, so every byte of the field must read zero.
	auto *first_t = ipt_get_target(ge->entrytable);
	for (size_t i = 0; i < sizeof(first_t->u.user.name); i++)
		EXPECT_EQ(first_t->u.user.name[i], 0);

	xt_get_revision rev{};
	strcpy(rev.name, "icmp");
	EXPECT_EQ(get(IPT_SO_GET_REVISION_MATCH, &rev, sizeof(rev)), 0);
	// A known name with a revision nobody has gives -EPROTONOSUPPORT, while an unknown name gives
	// -ENOENT, so a caller can tell the two apart.
	rev.revision = 1;
	EXPECT_EQ(get(IPT_SO_GET_REVISION_MATCH, &rev, sizeof(rev)), -EPROTONOSUPPORT);
	strcpy(rev.name, "REJECT");
	rev.revision = 0;
	EXPECT_EQ(get(IPT_SO_GET_REVISION_TARGET, &rev, sizeof(rev)), 0);
	strcpy(rev.name, "nosuch");
	EXPECT_EQ(get(IPT_SO_GET_REVISION_TARGET, &rev, sizeof(rev)), -ENOENT);
	EXPECT_EQ(get(IPT_SO_GET_REVISION_TARGET, &rev, 29), -EINVAL);
	EXPECT_EQ(get(70, &rev, sizeof(rev)), -EINVAL);
}

// A family without the asked revision falls back to the extensions of
// every family; the best revision is the highest of the lists searched.
TEST_F(IpTables, RevisionsFallBackToEveryFamily)
{
	// These live on the stack while registered, so they must be unregistered before the test
	// returns.
	xt_match ms[4] = {};
	const struct {
		const char *name;
		u8 revision;
		unsigned short family;
	} regs[] = {{"tstmt", 1, NFPROTO_IPV4}, {"tstmt", 2, NFPROTO_UNSPEC}, {"anyonly", 3, NFPROTO_UNSPEC},
		    {"anyonly", 1, NFPROTO_UNSPEC}};
	for (int i = 0; i < 4; i++) {
		strcpy(ms[i].name, regs[i].name);
		ms[i].revision = regs[i].revision;
		ms[i].family = regs[i].family;
		ASSERT_EQ(xt_register_match(&ms[i]), 0);
	}
	const struct {
		const char *name;
		u8 revision;
		int want;
	} cases[] = {{"tstmt", 1, 1}, {"tstmt", 2, 2}, {"tstmt", 5, -EPROTONOSUPPORT}, {"anyonly", 1, 3},
		     {"anyonly", 4, -EPROTONOSUPPORT}};
	// Traced: tstmt 1 is found in IPv4's own list, whose best is 1. tstmt 2 is not there, so every
	// family's list is searched too and the best is 2. anyonly 1 exists only in the latter, where
	// the best is 3.
	for (const auto &c : cases) {
		xt_get_revision rev{};
		strcpy(rev.name, c.name);
		rev.revision = c.revision;
		EXPECT_EQ(get(IPT_SO_GET_REVISION_MATCH, &rev, sizeof(rev)), c.want)
			<< c.name << " " << (int)c.revision;
	}
	for (auto &m : ms)
		xt_unregister_match(&m);
}

// The old rules' counters cannot be written back: the error is told, and
// the new rules stay in place as any others.
TEST_F(IpTables, ReplaceKeepsNewRulesWhenOldCountersFault)
{
	std::vector<rule> rules = {drop_all(), accept_all(), accept_all(), error_rule("ERROR")};
	// The pointer for the old counters leads into fault_page, so with user_faults set the new
	// rules are taken in but writing the counters back fails.
	auto req = replace_req(build(rules), 4, E3, U3, 4, (xt_counters *)fault_page);
	user_faults = true;
	EXPECT_EQ(set(IPT_SO_SET_REPLACE, req), -EFAULT);
	user_faults = false;
	EXPECT_EQ(info().num_entries, 4u);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr), (unsigned)NF_DROP);
	std::vector<xt_counters> old(4);
	rules[0] = accept_all();
	auto again = replace_req(build(rules), 4, E3, U3, 4, old.data());
	ASSERT_EQ(set(IPT_SO_SET_REPLACE, again), 0);
	// Exactly the one packet walked above: the rules from the request that returned an error were
	// truly in use and counted.
	EXPECT_EQ(old[0].pcnt, 1u);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr), (unsigned)NF_ACCEPT);
}

// A 32-bit caller's view of the initial table: each standard record 4
// bytes shorter, the offsets moved by what the rules before them lost.
TEST_F(IpTables, ThirtyTwoBitInfoAndEntries)
{
	ipt_getinfo gi{};
	strcpy(gi.name, "filter");
	int len = sizeof(gi);
	ASSERT_EQ(compat_nf_getsockopt(&sk, NFPROTO_IPV4, IPT_SO_GET_INFO, (char *)&gi, &len), 0);
	// Each standard rule has 172 bytes in this view, while the ERROR rule keeps its 200, which
	// gives 716. FORWARD starts at 172 and OUTPUT at 344.
	EXPECT_EQ(gi.size, 3u * 172 + 200);
	EXPECT_EQ(gi.num_entries, 4u);
	EXPECT_EQ(gi.hook_entry[NF_INET_FORWARD], 172u);
	EXPECT_EQ(gi.underflow[NF_INET_LOCAL_OUT], 344u);
	// In the 32-bit layout the header is the name and a 4-byte size, and the rules follow at once.
	// The test fills it by hand because ipt_get_entries has the native layout.
	constexpr unsigned HDR = XT_TABLE_MAXNAMELEN + 4;
	std::vector<unsigned char> buf(HDR + gi.size);
	strcpy((char *)buf.data(), "filter");
	memcpy(buf.data() + XT_TABLE_MAXNAMELEN, &gi.size, 4);
	len = (int)buf.size();
	ASSERT_EQ(compat_nf_getsockopt(&sk, NFPROTO_IPV4, IPT_SO_GET_ENTRIES, (char *)buf.data(), &len), 0);
	// Reads two bytes at an offset counted from the first rule. Copying them avoids a read through
	// a pointer that may not be aligned.
	auto u16_at = [&](unsigned off) {
		u16 v;
		memcpy(&v, buf.data() + HDR + off, 2);
		return v;
	};
	// At each rule's start, the first check reads the length of the whole rule and the second the
	// size field that opens its target, 36 instead of the native 40.
	for (unsigned off : {0u, 172u, 344u}) {
		EXPECT_EQ(u16_at(off + __builtin_offsetof(ipt_entry, next_offset)), 172u) << off;
		EXPECT_EQ(u16_at(off + sizeof(ipt_entry)), 36u) << off;
	}
	// Offset 516 is 3 * 172, the ERROR rule. Its target name comes two bytes after the target's
	// start, behind the size field.
	EXPECT_EQ(u16_at(516 + __builtin_offsetof(ipt_entry, next_offset)), 200u);
	EXPECT_STREQ((const char *)buf.data() + HDR + 516 + sizeof(ipt_entry) + 2, "ERROR");
	// Sizes given in the native layout are stale for a 32-bit caller.
	std::vector<unsigned char> native(HDR + 3 * 176 + 200);
	strcpy((char *)native.data(), "filter");
	u32 nsize = 3 * 176 + 200;
	memcpy(native.data() + XT_TABLE_MAXNAMELEN, &nsize, 4);
	len = (int)native.size();
	EXPECT_EQ(compat_nf_getsockopt(&sk, NFPROTO_IPV4, IPT_SO_GET_ENTRIES, (char *)native.data(), &len), -EAGAIN);
}

TEST_F(IpTables, UnprivilegedRequestsRefused)
{
	has_cap = false;
	ipt_getinfo gi{};
	strcpy(gi.name, "filter");
	EXPECT_EQ(get(IPT_SO_GET_INFO, &gi, sizeof(gi)), -EPERM);
	// All rules drop, so if the refused replace had still taken effect, the packet walked at the
	// end would be dropped and not accepted.
	std::vector<rule> rules = {drop_all(), drop_all(), drop_all(), error_rule("ERROR")};
	blob b = build(rules);
	std::vector<xt_counters> old(4);
	auto req = replace_req(b, 4, E3, U3, 4, old.data());
	EXPECT_EQ(set(IPT_SO_SET_REPLACE, req), -EPERM);
	has_cap = true;
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr), (unsigned)NF_ACCEPT);
}

// Malformed blobs: each refused with its error, the running table kept.
TEST_F(IpTables, MalformedReplaceRefused)
{
	// INPUT: rule 0 then its policy (offset 176); FORWARD 352; OUTPUT 528.
	std::vector<rule> good = {accept_all(), drop_all(), accept_all(), accept_all(), error_rule("ERROR")};
	static const unsigned GE[3] = {0, 2, 3}, GU[3] = {1, 2, 3};
	// mangle edits the bytes of a finished, valid request, so each case differs from a good one in
	// a single respect and its error can be put down to that.
	struct bad {
		const char *what;
		int err;
		void (*mangle)(std::vector<rule> &r, std::vector<unsigned char> &req);
	} cases[] = {
		{"entry not 8-aligned", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace));
			 // 180 is longer than the shortest allowed rule but not a multiple of 8, so only the
			 // alignment check can refuse it.
			 e->next_offset = 180;
		 }},
		{"entry shorter than 168", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_entry *)(req.data() + sizeof(ipt_replace)))->next_offset = 160;
		 }},
		{"next offset past the blob", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 auto *r = (ipt_replace *)req.data();
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace) + r->size - 200);
			 // A multiple of 8, so it passes the alignment check and must be caught by comparing
			 // it with the end of the blob.
			 e->next_offset = 0xFFF8;
		 }},
		{"target offset past the rule", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_entry *)(req.data() + sizeof(ipt_replace)))->target_offset = 170;
		 }},
		{"target offset inside the header", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_entry *)(req.data() + sizeof(ipt_replace)))->target_offset = 8;
		 }},
		{"target size zero", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ipt_get_target((ipt_entry *)(req.data() + sizeof(ipt_replace)))->u.target_size = 0;
		 }},
		{"rule count too high", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { ((ipt_replace *)req.data())->num_entries = 6; }},
		{"rule count too low", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { ((ipt_replace *)req.data())->num_entries = 4; }},
		{"huge rule count", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_replace *)req.data())->num_entries = 0x7FFFFFFF;
		 }},
		{"size not the length", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { ((ipt_replace *)req.data())->size += 8; }},
		{"size wraps the length", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { ((ipt_replace *)req.data())->size = 0xFFFFFFF0; }},
		{"huge counter count", -ENOMEM,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_replace *)req.data())->num_counters = 0x7FFFFFFF;
		 }},
		{"stale counter count", -EAGAIN,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { ((ipt_replace *)req.data())->num_counters = 3; }},
		{"valid hooks differ", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { ((ipt_replace *)req.data())->valid_hooks |= 1; }},
		{"hook entry inside a rule", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_replace *)req.data())->hook_entry[NF_INET_FORWARD] = 360;
		 }},
		{"unknown table", -ENOENT,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) { strcpy(((ipt_replace *)req.data())->name, "nat"); }},
		{"conditional underflow", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_entry *)(req.data() + sizeof(ipt_replace) + 176))->ip.src = 1;
		 }},
		{"return as underflow", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 // Offset 176 is rule 1, the INPUT policy. A hook's underflow must end the walk with a
			 // real verdict, and there is no caller to return to at that point.
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace) + 176);
			 ((xt_standard_target *)ipt_get_target(e))->verdict = XT_RETURN;
		 }},
		{"jump past the table", -ELOOP,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 // The blob is 904 bytes long, so an offset of 4096 is past its end.
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace));
			 ((xt_standard_target *)ipt_get_target(e))->verdict = 4096;
		 }},
		{"jump into a rule's middle", -ELOOP,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 // Offset 8 is inside the blob but inside rule 0 too, so checking against the size
			 // alone would let it through.
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace));
			 ((xt_standard_target *)ipt_get_target(e))->verdict = 8;
		 }},
		{"verdict below stop", -ELOOP,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 // Negative verdicts stand for minus the value minus one, so -7 means 6, one above
			 // NF_STOP, which is 5.
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace));
			 ((xt_standard_target *)ipt_get_target(e))->verdict = -7;
		 }},
		{"conditional verdict below stop", -ELOOP,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace));
			 // A protocol test makes the rule conditional, so this covers the same bad verdict on
			 // a rule that some packets pass by.
			 e->ip.proto = IPPROTO_ICMP;
			 ((xt_standard_target *)ipt_get_target(e))->verdict = -7;
		 }},
		{"bad flags", -EINVAL,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 ((ipt_entry *)(req.data() + sizeof(ipt_replace)))->ip.flags = 4;
		 }},
		{"unknown target", -ENOENT,
		 [](std::vector<rule> &, std::vector<unsigned char> &req) {
			 auto *e = (ipt_entry *)(req.data() + sizeof(ipt_replace));
			 strcpy(ipt_get_target(e)->u.user.name, "NOSUCH");
		 }},
	};
	for (auto &c : cases) {
		auto rules = good;
		blob b = build(rules);
		// Four, the rule count of the initial table. That stays right for every case because none
		// of the requests replaces the table.
		std::vector<xt_counters> old(4);
		auto req = replace_req(b, 5, GE, GU, 4, old.data());
		c.mangle(rules, req);
		EXPECT_EQ(set(IPT_SO_SET_REPLACE, req), c.err) << c.what;
		EXPECT_EQ(info().num_entries, 4u) << c.what;
		EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr), (unsigned)NF_ACCEPT) << c.what;
	}
	// The loop does not empty the log, so the message of an earlier case is still there to be
	// found.
	EXPECT_NE(host_log_take().find("Underflows must be unconditional"), std::string::npos);
}

TEST_F(IpTables, LoopsBetweenChainsRefused)
{
	// INPUT jumps to chain A, A jumps to B, B jumps back to A.
	std::vector<rule> r(9);
	// The blob is laid out as the INPUT jump and policy, FORWARD, OUTPUT, the head of A and its
	// rule, the head of B and its rule, then ERROR. Jumps go to the rule after a chain's head.
	r[0].jump = 5; // INPUT -> A
	r[1] = drop_all(); // INPUT policy
	r[4] = error_rule("A");
	r[5].jump = 7; // A -> B
	r[6] = error_rule("B");
	r[7].jump = 5; // B -> A
	r[8] = error_rule("ERROR");
	// FORWARD and OUTPUT: rules 2, 3.
	const unsigned entry[3] = {0, 2, 3}, uflow[3] = {1, 2, 3};
	EXPECT_EQ(replace(r, entry, uflow), -ELOOP);
	EXPECT_NE(host_log_take().find("loop"), std::string::npos);
	// A chain that runs off the blob's end through rules of other targets
	// (OUTPUT enters at rule 3) is refused without reading past the last.
	{
		// OUTPUT enters at rule 3, and neither rule 3 nor rule 4 is a standard target that would
		// end the walk, so following them leads past the last rule. The error is -ELOOP and not
		// the -ENOENT of an unknown target, so chains are followed before targets are looked up.
		std::vector<rule> off_end(5);
		off_end[3].target = off_end[4].target = "NOSUCH";
		const unsigned oe[3] = {0, 1, 3}, ou[3] = {0, 1, 2};
		EXPECT_EQ(replace(off_end, oe, ou), -ELOOP);
	}
	// Without the jump back, B falls through to its end and the set loads.
	r[7] = rule();
	r[7].verdict = XT_RETURN;
	EXPECT_EQ(replace(r, entry, uflow), 0);
}

TEST_F(IpTables, MatchChecks)
{
	const unsigned entry[3] = {0, 1, 2}, uflow[3] = {0, 1, 2};
	std::vector<rule> r = {accept_all(), accept_all(), rule(), accept_all(), error_rule("ERROR")};
	r[2].matches.push_back(icmp_match(8, 0, 255, 0x02)); // invalid inversion bit
	r[2].ip.proto = IPPROTO_ICMP;
	// OUTPUT enters at rule 2, which carries the match, and has rule 3 as its policy; the policy
	// has to be a rule without conditions.
	const unsigned e2[3] = {0, 1, 2}, u2[3] = {0, 1, 3};
	EXPECT_EQ(replace(r, e2, u2), -EINVAL);
	r[2].matches[0] = icmp_match(8);
	r[2].ip.proto = IPPROTO_UDP; // icmp only for protocol 1
	EXPECT_EQ(replace(r, e2, u2), -EINVAL);
	EXPECT_NE(host_log_take().find("ip_tables: icmp match: only valid for protocol 1"), std::string::npos);
	r[2].ip.proto = IPPROTO_ICMP;
	// A rule for anything but ICMP would hand the ICMP match packets of other protocols, so the
	// inverted protocol is refused although the number is right.
	r[2].ip.invflags = IPT_INV_PROTO;
	EXPECT_EQ(replace(r, e2, u2), -EINVAL);
	r[2].ip.invflags = 0;
	// The record grows from 40 to 48 bytes and its size field with it, so the rule is well formed.
	// Behind the 32-byte header that leaves 16 bytes of data where the match takes 8.
	r[2].matches[0].resize(r[2].matches[0].size() + 8); // data larger than the match's
	((xt_entry_match *)r[2].matches[0].data())->u.match_size += 8;
	EXPECT_EQ(replace(r, e2, u2), -EINVAL);
	EXPECT_NE(host_log_take().find("icmp match: invalid size 8 != 16"), std::string::npos);
	(void)entry;
	(void)uflow;
}

// A match that answers true but drops the packet: the rule is not
// counted and its target not reached.
TEST_F(IpTables, HotDropStopsTheRule)
{
	// Static because it is never unregistered and must outlive the test. The check below keeps it
	// from being registered a second time if the test runs again in the same process.
	static xt_match drops = {};
	if (!drops.match) {
		strcpy(drops.name, "dropsall");
		drops.family = NFPROTO_IPV4;
		drops.match = [](const sk_buff *, const xt_match_param *par) {
			*par->hotdrop = true;
			return true;
		};
		ASSERT_EQ(xt_register_match(&drops), 0);
	}
	// The match has no data, so its record is the header alone.
	std::vector<unsigned char> m(sizeof(xt_entry_match));
	((xt_entry_match *)m.data())->u.user.match_size = (u16)m.size();
	strcpy(((xt_entry_match *)m.data())->u.user.name, "dropsall");
	std::vector<rule> r = {rule(), accept_all(), accept_all(), accept_all(), error_rule("ERROR")};
	r[0].matches.push_back(m);
	// Logging is switched on so that an ACL line would give away a rule that was carried out in
	// spite of the drop.
	r[0].log = 1;
	const unsigned entry[3] = {0, 2, 3}, uflow[3] = {1, 2, 3};
	ASSERT_EQ(replace(r, entry, uflow), 0);
	host_log_take();
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr), (unsigned)NF_DROP);
	EXPECT_EQ(host_log_take().find("ACL"), std::string::npos);
	auto cnt = counters();
	EXPECT_EQ(cnt[0].pcnt, 0u);
	// The policy drops nothing here: its zero shows that the verdict came from the match and the
	// walk ended there.
	EXPECT_EQ(cnt[1].pcnt, 0u);
}

TEST_F(IpTables, IcmpAndFragmentMatching)
{
	std::vector<rule> r = {rule(), drop_all(), accept_all(), accept_all(), error_rule("ERROR")};
	r[0].ip.proto = IPPROTO_ICMP;
	// Type 3 with codes 1 to 3, both ends included: the cases below accept 1 and 3 and drop 0 and
	// 4.
	r[0].matches.push_back(icmp_match(3, 1, 3));
	const unsigned entry[3] = {0, 2, 3}, uflow[3] = {1, 2, 3};
	ASSERT_EQ(replace(r, entry, uflow), 0);
	struct {
		u8 type, code;
		u16 frag;
		unsigned v;
	} cases[] = {
		{3, 1, 0, NF_ACCEPT}, {3, 3, 0, NF_ACCEPT}, {3, 0, 0, NF_DROP}, {3, 4, 0, NF_DROP},
		{8, 1, 0, NF_DROP},   {3, 1, 1, NF_DROP},	   // non-first fragments never match
	};
	for (auto &c : cases)
		EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, c.type, c.code, c.frag), &eth0, nullptr), c.v)
			<< (int)c.type << "/" << (int)c.code << " frag " << c.frag;
	// A truncated ICMP header is dropped at once.
	sk_buff *skb = icmp_packet(1, 2, 3, 1);
	// Leaves four of the eight ICMP bytes. Type and code are still there, but the packet is
	// dropped and not matched.
	skb_trim(skb, sizeof(iphdr) + 4);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, skb, &eth0, nullptr), (unsigned)NF_DROP);
	// Only the two accepted packets are counted at this rule, not the refused ones, the fragment
	// or the cut one.
	EXPECT_EQ(counters()[0].pcnt, 2u);
}

TEST_F(IpTables, RejectSendsIcmpAndErrorTargetDrops)
{
	std::vector<rule> r = {rule(), accept_all(), accept_all(), accept_all(), error_rule("ERROR")};
	r[0].target = "REJECT";
	r[0].tdata.assign(sizeof(ipt_reject_info), 0);
	ipt_reject_info ri{IPT_ICMP_ADMIN_PROHIBITED};
	// The target's data is kept as raw bytes in the rule, so each change to ri has to be copied in
	// again before the rules are loaded.
	memcpy(r[0].tdata.data(), &ri, sizeof(ri));
	const unsigned entry[3] = {0, 2, 3}, uflow[3] = {1, 2, 3};
	ASSERT_EQ(replace(r, entry, uflow), 0);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, icmp_packet(1, 2, 8, 0), &eth0, nullptr), (unsigned)NF_DROP);
	ASSERT_EQ(icmp_sent.size(), 1u);
	// The chosen kind of refusal decides the ICMP message: destination unreachable, type 3, with
	// code 13.
	EXPECT_EQ(icmp_sent[0], ICMP_DEST_UNREACH << 8 | ICMP_PKT_FILTERED);
	// Refused: a reset (not built), an echo reply, an unknown kind.
	for (u32 with : {(u32)IPT_TCP_RESET, (u32)IPT_ICMP_ECHOREPLY, 42u}) {
		ri.with = with;
		memcpy(r[0].tdata.data(), &ri, sizeof(ri));
		EXPECT_EQ(replace(r, entry, uflow), -EINVAL) << with;
	}
}

} // namespace

namespace {

// The order in which hooks ran, each adding its own number: 1 is hook_a, 2 hook_b, 3 hook_stop, 4
// hook_drop, 5 hook_queue and 6 hook_c.
std::vector<int> calls;
int repeat_left;
unsigned hook_a(unsigned, sk_buff *, const net_device *, const net_device *, nf_okfn_t)
{
	calls.push_back(1);
	return NF_ACCEPT;
}
unsigned hook_b(unsigned, sk_buff *, const net_device *, const net_device *, nf_okfn_t)
{
	calls.push_back(2);
	// Asks to be called again while repeat_left is above zero. With 2 it repeats twice and then
	// accepts, so it runs three times.
	return repeat_left-- > 0 ? NF_REPEAT : NF_ACCEPT;
}
unsigned hook_c(unsigned, sk_buff *, const net_device *, const net_device *, nf_okfn_t)
{
	calls.push_back(6);
	return NF_ACCEPT;
}
unsigned hook_stop(unsigned, sk_buff *, const net_device *, const net_device *, nf_okfn_t)
{
	calls.push_back(3);
	return NF_STOP;
}
unsigned hook_drop(unsigned, sk_buff *, const net_device *, const net_device *, nf_okfn_t)
{
	calls.push_back(4);
	return NF_DROP;
}
unsigned hook_queue(unsigned, sk_buff *, const net_device *, const net_device *, nf_okfn_t)
{
	calls.push_back(5);
	// The queue number travels inside the verdict itself; the handler gets it back as a separate
	// argument.
	return NF_QUEUE_NR(7);
}
int okfn_calls;
// The last step for a packet that passes the hooks. It owns the packet and frees it, and the count
// shows whether a packet got this far.
int count_ok(sk_buff *skb)
{
	okfn_calls++;
	kfree_skb(skb);
	return 0;
}

nf_queue_entry *queued;
unsigned queued_num;
int queue_answer;
// With a negative answer the entry is refused and not kept. Otherwise it stays in queued until a
// test hands it back through nf_reinject, as it would by any later verdict.
int take(nf_queue_entry *e, unsigned num)
{
	if (queue_answer < 0)
		return queue_answer;
	queued = e;
	queued_num = num;
	return 0;
}
const nf_queue_handler test_qh = {.outfn = take, .name = "test"};
u16 no_csum(sk_buff *, unsigned, unsigned, u8) { return 0; }
const struct nf_afinfo test_afinfo = {.family = NFPROTO_IPV4, .checksum = no_csum, .route_key_size = 16};

struct HookCore : ::testing::Test {
	std::list<nf_hook_ops> regs; // linked into the hook lists: never moved
	void SetUp() override
	{
		calls.clear();
		okfn_calls = 0;
		repeat_left = 0;
		queued = nullptr;
		queue_answer = 0;
	}
	// Unregisters whatever is still in regs. A test that unregisters a hook itself must also take
	// it out of the list, or it would be unregistered twice.
	void TearDown() override
	{
		for (auto &r : regs)
			nf_unregister_hook(&r);
	}
	// The hook is put into the list first and registered at its address there, because the hook
	// core links the element itself.
	void add(nf_hookfn *fn, int prio)
	{
		regs.push_back(nf_hook_ops{.hook = fn, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = prio});
		ASSERT_EQ(nf_register_hook(&regs.back()), 0);
	}
	// Sends a new packet through the FORWARD hooks with count_ok as the last step: 0 when it is
	// passed on, -EPERM when a hook drops it.
	int run() { return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, icmp_packet(1, 2, 8, 0), nullptr, nullptr, count_ok); }
};

TEST_F(HookCore, PriorityOrderAndRepeat)
{
	add(hook_a, -100);
	add(hook_b, -200); // runs first despite registering later
	add(hook_c, -100); // equal priority: after the earlier one
	repeat_left = 2;
	EXPECT_EQ(run(), 0);
	// hook_b has the lowest priority number and runs three times because of its repeats, then come
	// hook_a and hook_c with equal priority in the order they were added.
	EXPECT_EQ(calls, (std::vector<int>{2, 2, 2, 1, 6}));
	EXPECT_EQ(okfn_calls, 1);
	// Below the threshold a hook is skipped.
	calls.clear();
	// The threshold of -150 lies between the two priorities, so hook_b at -200 is left out and the
	// hooks at -100 run.
	EXPECT_EQ(NF_HOOK_THRESH(NFPROTO_IPV4, NF_INET_FORWARD, icmp_packet(1, 2, 8, 0), nullptr, nullptr, count_ok, -150), 0);
	EXPECT_EQ(calls, (std::vector<int>{1, 6}));
}

TEST_F(HookCore, StopDropAndQueueVerdicts)
{
	add(hook_stop, 0);
	add(hook_drop, 10);
	EXPECT_EQ(run(), 0);
	// The stop verdict ends the walk with the packet accepted, so hook_drop, which is next in
	// line, is not asked.
	EXPECT_EQ(calls, (std::vector<int>{3}));
	EXPECT_EQ(okfn_calls, 1);
	// Unregister before removing: the hook core still has the element linked, and removing it from
	// regs frees its memory.
	nf_unregister_hook(&regs.front());
	regs.pop_front();
	calls.clear();
	EXPECT_EQ(run(), -EPERM);
	EXPECT_EQ(okfn_calls, 1) << "a dropped packet does not continue";

	// A queue verdict with no handler drops the packet.
	nf_unregister_hook(&regs.front());
	regs.clear();
	calls.clear();
	add(hook_queue, 0);
	add(hook_a, 5);
	// The result is 0 although the packet is lost. That it went no further shows in okfn_calls,
	// still 1, and in hook_a not being called.
	EXPECT_EQ(run(), 0);
	EXPECT_EQ(okfn_calls, 1);
	EXPECT_EQ(calls, (std::vector<int>{5}));

	// With a handler the packet waits; its verdict resumes the walk after
	// the queuing hook.
	ASSERT_EQ(nf_register_afinfo(&test_afinfo), 0);
	ASSERT_EQ(nf_register_queue_handler(NFPROTO_IPV4, &test_qh), 0);
	// Registering the same handler again gives -EEXIST, while a different one for a taken family
	// gives -EBUSY.
	EXPECT_EQ(nf_register_queue_handler(NFPROTO_IPV4, &test_qh), -EEXIST);
	static const nf_queue_handler other = {.outfn = take, .name = "other"};
	EXPECT_EQ(nf_register_queue_handler(NFPROTO_IPV4, &other), -EBUSY);
	calls.clear();
	EXPECT_EQ(run(), 0);
	ASSERT_NE(queued, nullptr);
	EXPECT_EQ(queued_num, 7u);
	EXPECT_EQ(okfn_calls, 1);
	// The entry belongs to nf_reinject from here on. The walk goes on at hook_a, not at the
	// queuing hook, so 5 appears only once in calls.
	nf_reinject(queued, NF_ACCEPT);
	EXPECT_EQ(okfn_calls, 2);
	EXPECT_EQ(calls, (std::vector<int>{5, 1}));
	// A handler that refuses: dropped, nothing continues.
	queue_answer = -ENOSPC;
	queued = nullptr;
	EXPECT_EQ(run(), 0);
	EXPECT_EQ(okfn_calls, 2);
	// Only the handler that is registered can be taken out; naming another is an error and leaves
	// the registered one in place.
	EXPECT_EQ(nf_unregister_queue_handler(NFPROTO_IPV4, &other), -EINVAL);
	EXPECT_EQ(nf_unregister_queue_handler(NFPROTO_IPV4, &test_qh), 0);
	nf_unregister_afinfo(&test_afinfo);
}

// The two handlers return different positive numbers, so the result of a call tells which of them
// was reached.
int dummy_set(sock *, int, void *, unsigned) { return 11; }
int dummy_get(sock *, int, void *, int *) { return 12; }

// A clone may rewrite its header area in place only while no other
// buffer shares that area; otherwise it gets a private copy first.
TEST(SkbMakeWritable, CopiesSharedHeaders)
{
	sk_buff *orig = alloc_skb(128, GFP_KERNEL);
	skb_reserve(orig, 64);
	memset(skb_put(orig, 40), 0x11, 40);
	// As a sender keeps its data: the header room goes to one clone.
	skb_header_release(orig);
	sk_buff *c1 = skb_clone(orig, GFP_ATOMIC);
	// Writes a 20-byte header in front of the shared data, in the room that skb_header_release
	// gave up to the clones.
	memset(skb_push(c1, 20), 0x45, 20);
	ASSERT_EQ(skb_make_writable(c1, 20), 1);
	EXPECT_EQ(c1->head, orig->head) << "its own header area is written in place";
	// Now c1 and c2 share the header area, so the next request for writing must give c1 a copy of
	// its own.
	sk_buff *c2 = skb_clone(c1, GFP_ATOMIC);
	ASSERT_EQ(skb_make_writable(c1, 20), 1);
	EXPECT_NE(c1->head, c2->head) << "a header area another clone sees is copied";
	// Changing c1 and reading the old byte from c2 proves the copy is real and not merely another
	// pointer.
	c1->data[0] = 0;
	EXPECT_EQ(c2->data[0], 0x45);
	// More bytes than the packet has cannot be made writable; the answer is 0, which means failure
	// here.
	EXPECT_EQ(skb_make_writable(c1, c1->len + 1), 0);
	// A plain clone of a received packet is copied as well.
	sk_buff *rx = alloc_skb(128, GFP_KERNEL);
	memset(skb_put(rx, 60), 0x22, 60);
	sk_buff *tap = skb_clone(rx, GFP_ATOMIC);
	ASSERT_EQ(skb_make_writable(rx, 20), 1);
	EXPECT_NE(rx->head, tap->head);
	// Each clone is a buffer of its own and is freed by itself; the shared data goes with its last
	// user.
	for (sk_buff *b : {c2, c1, orig, tap, rx})
		kfree_skb(b);
}

TEST(NfSockopt, RangesAndDispatch)
{
	// The rule tables hold family 2's set [64,66) and get [64,69).
	IpTables::SetUpTestSuite();
	// Its set range is free, but its get range includes 68, which the rule tables hold. One
	// overlap is enough to refuse the whole registration.
	nf_sockopt_ops overlap = {.pf = NFPROTO_IPV4, .set_optmin = 90, .set_optmax = 91, .set = dummy_set,
				  .get_optmin = 68, .get_optmax = 70, .get = dummy_get};
	// The upper ends are not part of the ranges, so starting at 66 and 69, right where the rule
	// tables' ranges end, is no overlap.
	nf_sockopt_ops touching = {.pf = NFPROTO_IPV4, .set_optmin = 66, .set_optmax = 67, .set = dummy_set,
				   .get_optmin = 69, .get_optmax = 70, .get = dummy_get};
	EXPECT_EQ(nf_register_sockopt(&overlap), -EBUSY);
	ASSERT_EQ(nf_register_sockopt(&touching), 0);
	sock sk{};
	sk.sk_net = &init_net;
	int len = 4;
	char buf[4];
	EXPECT_EQ(nf_getsockopt(&sk, NFPROTO_IPV4, 69, buf, &len), 12);
	EXPECT_EQ(nf_setsockopt(&sk, NFPROTO_IPV4, 66, buf, 4), 11);
	// 70 is the excluded end of the range, so no handler answers it.
	EXPECT_EQ(nf_getsockopt(&sk, NFPROTO_IPV4, 70, buf, &len), -ENOPROTOOPT);
	EXPECT_EQ(nf_getsockopt(&sk, NFPROTO_IPV6, 69, buf, &len), -ENOPROTOOPT);
	// These options have no 32-bit handler of their own, so the call falls back to the ordinary
	// one.
	EXPECT_EQ(compat_nf_getsockopt(&sk, NFPROTO_IPV4, 69, buf, &len), 12);
	// 32-bit callers reach the 32-bit handlers: a table that is not there,
	// a replace shorter than its 92-byte header; revisions answered as
	// for native callers.
	ipt_getinfo gi{};
	strcpy(gi.name, "nosuch");
	len = sizeof(gi);
	EXPECT_EQ(compat_nf_getsockopt(&sk, NFPROTO_IPV4, IPT_SO_GET_INFO, (char *)&gi, &len), -ENOENT);
	// The info record is 84 bytes long, 8 fewer than the header needs.
	EXPECT_EQ(compat_nf_setsockopt(&sk, NFPROTO_IPV4, IPT_SO_SET_REPLACE, (char *)&gi, sizeof(gi)), -EINVAL);
	xt_get_revision rev{};
	strcpy(rev.name, "icmp");
	len = sizeof(rev);
	EXPECT_EQ(compat_nf_getsockopt(&sk, NFPROTO_IPV4, IPT_SO_GET_REVISION_MATCH, (char *)&rev, &len), 0);
	// The options record is on the stack, so it has to be unregistered before the test ends; the
	// next call shows that it no longer answers.
	nf_unregister_sockopt(&touching);
	EXPECT_EQ(nf_getsockopt(&sk, NFPROTO_IPV4, 69, buf, &len), -ENOPROTOOPT);
}

} // namespace

namespace {

// Wraps the given ports, flags and option test in a match record padded to the alignment. Tests
// set the rule's protocol to TCP themselves, as a match record does not say it.
std::vector<unsigned char> tcp_match(xt_tcp info)
{
	std::vector<unsigned char> m(XT_ALIGN(sizeof(xt_entry_match) + sizeof(xt_tcp)));
	auto *h = (xt_entry_match *)m.data();
	h->u.user.match_size = (u16)m.size();
	strcpy(h->u.user.name, "tcp");
	memcpy(h->data, &info, sizeof(info));
	return m;
}

std::vector<unsigned char> udp_match(xt_udp info)
{
	std::vector<unsigned char> m(XT_ALIGN(sizeof(xt_entry_match) + sizeof(xt_udp)));
	auto *h = (xt_entry_match *)m.data();
	h->u.user.match_size = (u16)m.size();
	strcpy(h->u.user.name, "udp");
	memcpy(h->data, &info, sizeof(info));
	return m;
}

// A TCP segment with the given ports, flag byte and options.
sk_buff *tcp_packet(u16 sport, u16 dport, u8 flags, std::vector<u8> opts = {}, u16 frag = 0)
{
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *ih = (iphdr *)skb_put(skb, sizeof(iphdr));
	memset(ih, 0, sizeof(*ih));
	ih->version = 4;
	ih->ihl = 5;
	ih->protocol = IPPROTO_TCP;
	ih->frag_off = htons(frag);
	// The options are rounded up to whole 4-byte words because the header length is counted in
	// them. Six bytes take eight, which gives a 28-byte header; the padding stays zero, the mark
	// for the end of options.
	unsigned thlen = 20 + (unsigned)((opts.size() + 3) & ~3u);
	ih->tot_len = htons((u16)(sizeof(iphdr) + thlen));
	unsigned char *th = skb_put(skb, thlen);
	memset(th, 0, thlen);
	// Ports are written byte by byte with the high byte first, which is network order whatever the
	// host's.
	th[0] = (u8)(sport >> 8), th[1] = (u8)sport, th[2] = (u8)(dport >> 8), th[3] = (u8)dport;
	// The upper four bits hold the header length in words: 20 bytes give 5, stored as 0x50.
	th[12] = (u8)((thlen / 4) << 4);
	th[13] = flags;
	if (!opts.empty())
		memcpy(th + 20, opts.data(), opts.size());
	return skb;
}

sk_buff *udp_packet(u16 sport, u16 dport)
{
	// The eight bytes behind the IP header are just the length of a UDP header; the ports go into
	// the first four, and length and checksum stay zero.
	sk_buff *skb = icmp_packet(1, 2, 0, 0, 0, IPPROTO_UDP);
	unsigned char *uh = skb->data + sizeof(iphdr);
	uh[0] = (u8)(sport >> 8), uh[1] = (u8)sport, uh[2] = (u8)(dport >> 8), uh[3] = (u8)dport;
	return skb;
}

TEST_F(IpTables, TcpAndUdpMatches)
{
	// INPUT: rule 0 accepts TCP to ports 20-25 with SYN set and ACK clear;
	// rule 1 accepts TCP carrying the MSS option; rule 2 accepts UDP from
	// any port but 53; then the dropping policy.
	std::vector<rule> r(7);
	r[0].ip.proto = IPPROTO_TCP;
	// The mask 0x12 looks at SYN and ACK only and the value 0x02 wants SYN alone, so 0x02 passes
	// and 0x12 does not.
	r[0].matches.push_back(tcp_match({{0, 0xFFFF}, {20, 25}, 0, 0x12, 0x02, 0}));
	r[1].ip.proto = IPPROTO_TCP;
	// No port or flag is tested, only that option 2 is present. In the case below two one-byte
	// fillers come first, so the options must really be stepped through.
	r[1].matches.push_back(tcp_match({{0, 0xFFFF}, {0, 0xFFFF}, 2, 0, 0, 0}));
	r[2].ip.proto = IPPROTO_UDP;
	// Source port 53 with the inversion bit: every other source port passes.
	r[2].matches.push_back(udp_match({{53, 53}, {0, 0xFFFF}, XT_UDP_INV_SRCPT, 0}));
	r[3] = drop_all();
	r[6] = error_rule("ERROR");
	const unsigned entry[3] = {0, 4, 5}, uflow[3] = {3, 4, 5};
	ASSERT_EQ(replace(r, entry, uflow), 0);
	struct {
		const char *what;
		sk_buff *skb;
		unsigned verdict;
	} cases[] = {
		{"syn to 22", tcp_packet(1000, 22, 0x02), NF_ACCEPT},
		{"syn to 26", tcp_packet(1000, 26, 0x02), NF_DROP},
		{"syn-ack to 22", tcp_packet(1000, 22, 0x12), NF_DROP},
		{"mss option", tcp_packet(1000, 80, 0x10, {1, 1, 2, 4, 5, 0xb4}), NF_ACCEPT},
		{"other options", tcp_packet(1000, 80, 0x10, {1, 1, 4, 2}), NF_DROP},
		{"option length zero", tcp_packet(1000, 80, 0x10, {3, 0, 1, 1}), NF_DROP},
		{"no options", tcp_packet(1000, 80, 0x10), NF_DROP},
		{"later fragment", tcp_packet(1000, 22, 0x02, {}, 100), NF_DROP},
		{"udp from 1000", udp_packet(1000, 53), NF_ACCEPT},
		{"udp from 53", udp_packet(53, 1000), NF_DROP},
	};
	// The packets were all built with the table above, and walk frees each one as it goes.
	for (auto &c : cases)
		EXPECT_EQ(walk(NF_INET_LOCAL_IN, c.skb, &eth0, nullptr), c.verdict) << c.what;
	// A fragment at offset 1 could rewrite the flags: dropped by the match
	// itself, before the policy counts it.
	auto before = counters()[3].pcnt;
	// The offset counts in units of 8 bytes, so this fragment would start at byte 8 of the TCP
	// header, before the flags at byte 13.
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, tcp_packet(1000, 22, 0x02, {}, 1), &eth0, nullptr), (unsigned)NF_DROP);
	EXPECT_EQ(counters()[3].pcnt, before);
	// A header shorter than TCP's is dropped at once too.
	sk_buff *skb = tcp_packet(1000, 22, 0x02);
	// Leaves 10 of the 20 header bytes: the ports are there but the flags are not.
	skb_trim(skb, sizeof(iphdr) + 10);
	EXPECT_EQ(walk(NF_INET_LOCAL_IN, skb, &eth0, nullptr), (unsigned)NF_DROP);
	EXPECT_EQ(counters()[3].pcnt, before);
	// Invalid inversion bits are refused at load.
	r[0].matches[0] = tcp_match({{0, 0xFFFF}, {20, 25}, 0, 0, 0, 0x10});
	EXPECT_EQ(replace(r, entry, uflow), -EINVAL);
	r[0].matches[0] = tcp_match({{0, 0xFFFF}, {20, 25}, 0, 0, 0, 0});
	// Rule 0 is put back into a valid state first, so that this refusal can only come from the UDP
	// match.
	r[2].matches[0] = udp_match({{53, 53}, {0, 0xFFFF}, 0x04, 0});
	EXPECT_EQ(replace(r, entry, uflow), -EINVAL);
}

} // namespace

namespace {

// A listing file read whole in one pass, and read again one record per
// pass from each position, as small reads of a seq file go.
struct listing {
	// The two texts must be equal for a file that can be read in small pieces; max_held is the
	// largest number of mutexes held at any record.
	std::string whole, by_record;
	int max_held = 0;
};

// Opens a file by the operations kept in proc_files and calls the iterator's steps itself, in the
// order the seq file code does: start, show and next for each record, then stop. An unknown name
// fails the test and gives an empty listing.
listing read_listing(const char *name)
{
	listing out;
	const file_operations *fops = proc_files[name];
	EXPECT_NE(fops, nullptr) << name;
	if (!fops)
		return out;
	file f{};
	EXPECT_EQ(fops->open(nullptr, &f), 0);
	auto *seq = (seq_file *)f.private_data;
	const seq_operations *op = seq->op;
	seq_out.clear();
	loff_t pos = 0;
	int steps = 0;
	// The limit of 1000 steps keeps a walk that goes round in circles from hanging the test; the
	// check after the loop then reports it.
	for (void *v = op->start(seq, &pos); v && steps < 1000; steps++) {
		out.max_held = std::max(out.max_held, mutexes_held);
		EXPECT_EQ(op->show(seq, v), 0);
		// Each step moves the position on: a reader comes back there.
		const loff_t before = pos;
		v = op->next(seq, v, &pos);
		if (v) {
			EXPECT_EQ(pos, before + 1) << name;
		}
	}
	EXPECT_LT(steps, 1000) << name << ": the walk does not end";
	// Stop is due even after the walk has reached its end, since the start step may have taken a
	// mutex that only this step gives back.
	op->stop(seq, nullptr);
	EXPECT_EQ(mutexes_held, 0) << name << ": the stop step left a mutex held";
	out.whole = seq_out;
	seq_out.clear();
	// Each round starts again at position k, prints one record and stops, so nothing but the
	// position is carried by the caller. The first position without a record ends the pass.
	for (loff_t k = 0; k < 1000; k++) {
		pos = k;
		void *v = op->start(seq, &pos);
		if (v) {
			EXPECT_EQ(op->show(seq, v), 0);
		}
		op->stop(seq, v);
		EXPECT_EQ(mutexes_held, 0) << name << " at " << k;
		if (!v)
			break;
	}
	out.by_record = seq_out;
	fops->release(nullptr, &f);
	return out;
}

// Splits at line ends and keeps empty lines, which the caller looks for as a sign of an unnamed
// entry. A last line without a line end is kept too.
std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < s.size();) {
		size_t nl = s.find('\n', at);
		if (nl == std::string::npos)
			nl = s.size();
		out.push_back(s.substr(at, nl - at));
		at = nl + 1;
	}
	return out;
}

// The matches and targets of every family come before IPv4's own; each
// is listed once, unnamed ones (the standard target) not at all; a walk
// holds one family's mutex at a time and none after its stop step.
TEST_F(IpTables, ListingFilesWalkFamilyThenOwn)
{
	// Registered for every family, so they have to appear in IPv4's files, and ahead of IPv4's own
	// entries.
	static xt_match any_match = {.name = "vx_any", .family = NFPROTO_UNSPEC};
	static xt_target any_target = {.name = "VXANY", .family = NFPROTO_UNSPEC};
	ASSERT_EQ(xt_register_match(&any_match), 0);
	ASSERT_EQ(xt_register_target(&any_target), 0);
	// Creates the listing files, which is what fills proc_files for read_listing.
	ASSERT_EQ(xt_proto_init(&init_net, NFPROTO_IPV4), 0);
	ASSERT_EQ(mutexes_held, 0);
	struct case_ {
		const char *file;
		std::vector<std::string> want; // the first line, then the rest in any order
	} cases[] = {
		{"ip_tables_matches", {"vx_any", "icmp", "tcp", "udp"}},
		{"ip_tables_targets", {"VXANY", "ERROR", "REJECT"}},
		{"ip_tables_names", {"filter"}},
	};
	for (const case_ &c : cases) {
		SCOPED_TRACE(c.file);
		listing l = read_listing(c.file);
		EXPECT_EQ(l.max_held, 1);
		EXPECT_EQ(l.whole, l.by_record);
		std::vector<std::string> got = lines(l.whole);
		ASSERT_FALSE(got.empty());
		// Only the first line's place is checked; the rest may come in any order, but each exactly
		// once.
		EXPECT_EQ(got[0], c.want[0]);
		for (const std::string &w : c.want)
			EXPECT_EQ(std::count(got.begin(), got.end(), w), 1) << w;
		EXPECT_EQ(std::count(got.begin(), got.end(), std::string()), 0);
	}
	// Another namespace's walk sees the registry but not this one's tables.
	static struct net other;
	// Later opens get the other namespace until this is set back. The table names are kept per
	// namespace, the matches are not.
	open_net = &other;
	EXPECT_EQ(read_listing("ip_tables_names").whole, "");
	EXPECT_NE(read_listing("ip_tables_matches").whole.find("tcp\n"), std::string::npos);
	open_net = &init_net;
	xt_proto_fini(&init_net, NFPROTO_IPV4);
	xt_unregister_target(&any_target);
	xt_unregister_match(&any_match);
	EXPECT_EQ(mutexes_held, 0);
}

// The checks every rule's extension data passes, straight on the
// registry: each refusal with its message, in the order they are made.
TEST(XTables, ExtensionChecksAndTheirMessages)
{
	// Static so that the check function below, which captures nothing, can read it; each row sets
	// whether the check passes.
	static bool check_ok;
	// The data size is 20, which is padded to 24 in a rule. That is why size 24 passes below and
	// 20 is refused.
	static xt_target dnat = {.name = "VXDNAT",
				 .checkentry = [](const xt_tgchk_param *) { return check_ok; },
				 .table = "nat",
				 .targetsize = 20,
				 .hooks = (1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_OUT),
				 .family = NFPROTO_IPV4};
	// The target allows PREROUTING and OUTPUT. A mask with POSTROUTING added is refused as a
	// whole, even though PREROUTING alone would pass.
	const unsigned pre = 1u << NF_INET_PRE_ROUTING, post = 1u << NF_INET_POST_ROUTING;
	struct {
		const char *table;
		unsigned hooks, size;
		u8 proto;
		bool check, inv;
		int want;
		const char *msg;
	} tcases[] = {
		{"nat", pre, 24, 0, true, false, 0, nullptr},
		{"nat", pre, 20, 0, true, false, -EINVAL, "ip_tables: VXDNAT target: invalid size 24 != 20"},
		{"filter", pre, 24, 0, true, false, -EINVAL, "ip_tables: VXDNAT target: only valid in nat table, not filter"},
		{"nat", post | pre, 24, 0, true, false, -EINVAL,
		 "ip_tables: VXDNAT target: used from hooks PREROUTING/POSTROUTING, but only usable from PREROUTING/OUTPUT"},
		{"nat", pre, 24, 0, false, false, -EINVAL, nullptr},
	};
	host_log_take();
	for (const auto &c : tcases) {
		check_ok = c.check;
		xt_tgchk_param par = {.table = c.table, .target = &dnat, .hook_mask = c.hooks, .family = NFPROTO_IPV4};
		EXPECT_EQ(xt_check_target(&par, c.size, c.proto, c.inv), c.want) << c.table << " " << c.size;
		std::string log = host_log_take();
		if (c.msg)
			EXPECT_NE(log.find(c.msg), std::string::npos) << log;
		else
			EXPECT_EQ(log, "");
	}
	// A match restricted to one protocol, and one taking data of any size.
	static xt_match tcpish = {.name = "vxtcp", .matchsize = 12, .hooks = post, .proto = IPPROTO_TCP,
				  .family = NFPROTO_IPV4};
	// The largest unsigned value as size switches the size check off, so both 40 and 0 bytes pass.
	static xt_match anysize = {.name = "vxany", .matchsize = (unsigned)-1, .family = NFPROTO_IPV4};
	// This one names a table and no size, so size 0 is right and the table is what refuses it.
	static xt_match mangleonly = {.name = "vxmgl", .table = "mangle", .family = NFPROTO_IPV4};
	struct {
		const xt_match *m;
		unsigned hooks, size;
		u8 proto;
		bool inv;
		int want;
		const char *msg;
	} mcases[] = {
		{&tcpish, post, 16, IPPROTO_TCP, false, 0, nullptr},
		{&tcpish, post, 16, IPPROTO_UDP, false, -EINVAL, "ip_tables: vxtcp match: only valid for protocol 6"},
		{&tcpish, post, 16, IPPROTO_TCP, true, -EINVAL, "ip_tables: vxtcp match: only valid for protocol 6"},
		{&tcpish, (1u << NF_INET_LOCAL_IN) | (1u << NF_INET_FORWARD), 16, IPPROTO_TCP, false, -EINVAL,
		 "ip_tables: vxtcp match: used from hooks INPUT/FORWARD, but only valid from POSTROUTING"},
		{&tcpish, post, 8, IPPROTO_TCP, false, -EINVAL, "ip_tables: vxtcp match: invalid size 16 != 8"},
		{&anysize, pre, 40, 0, false, 0, nullptr},
		{&anysize, pre, 0, 0, false, 0, nullptr},
		{&mangleonly, pre, 0, 0, false, -EINVAL, "ip_tables: vxmgl match: only valid in mangle table, not filter"},
	};
	for (const auto &c : mcases) {
		// All rows are checked as if for the filter table, which is why only the match bound to
		// mangle fails on the table.
		xt_mtchk_param par = {.table = "filter", .match = c.m, .hook_mask = c.hooks, .family = NFPROTO_IPV4};
		EXPECT_EQ(xt_check_match(&par, c.size, c.proto, c.inv), c.want) << c.m->name << " " << c.size;
		std::string log = host_log_take();
		if (c.msg)
			EXPECT_NE(log.find(c.msg), std::string::npos) << log;
		else
			EXPECT_EQ(log, "");
	}
}

// Another revision in the own family is forgotten once the search moves
// on to every family's extensions; only there does it stay an answer.
TEST(XTables, FindKeepsOnlyTheLastFamilysRevisionMiss)
{
	static xt_match own = {.name = "vxrev", .revision = 0, .family = NFPROTO_IPV4};
	static xt_match all = {.name = "vxall", .revision = 0, .family = NFPROTO_UNSPEC};
	static xt_target town = {.name = "VXREV", .family = NFPROTO_IPV4, .revision = 0};
	static xt_target tall = {.name = "VXALL", .family = NFPROTO_UNSPEC, .revision = 0};
	ASSERT_EQ(xt_register_match(&own), 0);
	ASSERT_EQ(xt_register_match(&all), 0);
	ASSERT_EQ(xt_register_target(&town), 0);
	ASSERT_EQ(xt_register_target(&tall), 0);
	EXPECT_EQ(xt_find_match(NFPROTO_IPV4, "vxrev", 0), &own);
	EXPECT_EQ(xt_find_match(NFPROTO_IPV4, "vxall", 0), &all);
	// IPv4 has vxrev in revision 0, but the search goes on to every family's list, where the name
	// is not known, so the answer is a plain null.
	EXPECT_EQ(xt_find_match(NFPROTO_IPV4, "vxrev", 1), nullptr);
	// Here the name is in the list searched last, with another revision, and the caller gets an
	// error pointer instead of null.
	EXPECT_EQ(xt_find_match(NFPROTO_IPV4, "vxall", 1), ERR_PTR(-EPROTOTYPE));
	EXPECT_EQ(xt_find_match(NFPROTO_UNSPEC, "vxrev", 0), nullptr);
	EXPECT_EQ(xt_find_target(NFPROTO_IPV4, "VXREV", 0), &town);
	EXPECT_EQ(xt_find_target(NFPROTO_IPV4, "VXREV", 1), nullptr);
	EXPECT_EQ(xt_find_target(NFPROTO_IPV4, "VXALL", 1), ERR_PTR(-EPROTOTYPE));
	EXPECT_EQ(xt_find_target(NFPROTO_UNSPEC, "VXNONE", 0), nullptr);
	// The revision lookup tells the two apart: no such revision, no such name.
	int err = 0;
	// The return value says whether the name is known at all and err holds the answer: an error,
	// or the best revision. The fourth argument picks targets when it is 1, matches when it is 0.
	EXPECT_EQ(xt_find_revision(NFPROTO_IPV4, "vxrev", 1, 0, &err), 1);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	EXPECT_EQ(xt_find_revision(NFPROTO_IPV4, "vxnone", 0, 0, &err), 0);
	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(xt_find_revision(NFPROTO_IPV4, "VXALL", 0, 1, &err), 1);
	EXPECT_EQ(err, 0);
	// A failed target lookup asks for the family's module, and an error
	// pointer never reaches the caller.
	modules_asked.clear();
	// The lookup ended in an error pointer, not null, so no module is asked for, and the caller
	// gets null all the same.
	EXPECT_EQ(xt_request_find_target(NFPROTO_IPV4, "VXALL", 1), nullptr);
	EXPECT_TRUE(modules_asked.empty()) << "family 0 had the name";
	EXPECT_EQ(xt_request_find_target(NFPROTO_IPV4, "VXREV", 1), nullptr);
	ASSERT_EQ(modules_asked.size(), 1u);
	EXPECT_EQ(modules_asked[0], "ipt_VXREV");
	xt_unregister_target(&tall);
	xt_unregister_target(&town);
	xt_unregister_match(&all);
	xt_unregister_match(&own);
}

// Blobs above a page come from virtual memory on every processor; a swap
// against a stale rule count changes nothing.
TEST(XTables, BlobsAndStaleSwap)
{
	vmalloc_fails = true;
	// 5000 bytes are more than a page and need vmalloc, which fails here; 4096 still fit in a page
	// and are had without it.
	EXPECT_EQ(xt_alloc_table_info(5000), nullptr);
	xt_table_info *small = xt_alloc_table_info(4096);
	ASSERT_NE(small, nullptr);
	vmalloc_fails = false;
	xt_table_info *big = xt_alloc_table_info(5000);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(big->size, 5000u);
	// Every possible processor has its own copy of the rules. The largest byte being 0 means that
	// the whole copy is zeroed.
	for (int cpu = 0; cpu < 2; cpu++) {
		ASSERT_NE(big->entries[cpu], nullptr);
		EXPECT_EQ(*std::max_element((unsigned char *)big->entries[cpu], (unsigned char *)big->entries[cpu] + 5000), 0);
	}
	// More than the machine's memory is refused before any allocation.
	EXPECT_EQ(xt_alloc_table_info((unsigned)((totalram_pages - 1) * 4096)), nullptr);

	xt_table t = {.af = NFPROTO_IPV4};
	// The table is set up by hand as if it held three rules, so that the swap can be tried without
	// loading a blob.
	small->number = 3;
	small->initial_entries = 3;
	t.priv = small;
	big->number = 5;
	int err = 0;
	// The caller claims two rules where the table has three. The table keeps its rules and big
	// still belongs to the test.
	EXPECT_EQ(xt_replace_table(&t, 2, big, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(t.priv, small);
	// With the right count the old rules are returned and are the caller's to free; the table now
	// holds big.
	EXPECT_EQ(xt_replace_table(&t, 3, big, &err), small);
	EXPECT_EQ(t.priv, big);
	// The initial rule count is carried over from the old rules, so it stays 3 although big has 5.
	EXPECT_EQ(big->initial_entries, 3u);
	xt_free_table_info(small);
	xt_free_table_info(big);
}

} // namespace
