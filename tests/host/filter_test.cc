// The socket-filter checker over valid and invalid programs, and the
// interpreter over packets.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "host_support.h"
#include "net/filter.h"
#include "vorix/netdevice.h"
#include "vorix/errno.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"

// What filter.cc calls beyond the checker and interpreter.
namespace {
// Returned by the security hook stub for each packet. It starts at 0, which lets packets through,
// and it is shared by the whole file, so a test that changes it has to put 0 back.
int security_verdict;
// With 8-byte instructions, a 4096-instruction program needs 32768 bytes and exceeds this limit,
// while the one- and two-instruction programs used elsewhere fit easily.
constexpr int optmem_limit = 20480;
// Callbacks waiting for the end of a grace period.
std::vector<std::pair<rcu_head *, void (*)(rcu_head *)>> rcu_pending;
// Recognised by its address and not read through. It must not be null, or the attach would stop at
// its pointer check and not reach the copy.
const void *const bad_user_pointer = (const void *)8;
} // namespace

extern "C" {
int security_sock_rcv_skb(sock *, sk_buff *) { return security_verdict; }
void *sock_kmalloc(sock *sk, int size, gfp_t)
{
	// What the socket already holds counts too, and reaching the limit exactly is refused: a total
	// of 20479 bytes passes, 20480 does not.
	if (atomic_read(&sk->sk_omem_alloc) + size >= optmem_limit)
		return nullptr;
	atomic_add(size, &sk->sk_omem_alloc);
	return kmalloc((size_t)size, GFP_KERNEL);
}
// The caller has to pass the size it allocated with, since that number alone is taken off the
// charge; the tests rely on it to see the count return to exactly 0.
void sock_kfree_s(sock *sk, void *mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}
// Only queues the callback. Nothing runs until the test drains the list, so its length tells how
// many retired filters are still waiting.
void call_rcu_bh(rcu_head *head, void (*func)(rcu_head *)) { rcu_pending.emplace_back(head, func); }
int net_ratelimit(void) { return 0; }
// Follows the kernel convention of returning the number of bytes not copied: 0 is success, and n
// for the bad pointer means nothing arrived, which the attach turns into -EFAULT.
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (from == bad_user_pointer)
		return n;
	std::memcpy(to, from, n);
	return 0;
}
// The packets here have no fragments.
void put_page(page *) {}
void *page_address(const page *) { return nullptr; }
}

namespace {

using prog = std::vector<sock_filter>;

constexpr unsigned short LD_B_ABS = BPF_LD | BPF_B | BPF_ABS, LD_H_ABS = BPF_LD | BPF_H | BPF_ABS,
			  LD_W_ABS = BPF_LD | BPF_W | BPF_ABS, RET_K = BPF_RET | BPF_K, RET_A = BPF_RET | BPF_A,
			  JEQ_K = BPF_JMP | BPF_JEQ | BPF_K;

// The value returned by a program is the number of bytes to keep: ret(0) drops the packet, ret(3)
// trims "Keep" to "Kee".
prog ret(unsigned k) { return {BPF_STMT(RET_K, k)}; }

TEST(FilterCheck, ValidAndInvalidPrograms)
{
	// Both long programs end in a return, so the one instruction beyond 4096 is the only reason
	// left to refuse the second.
	prog long_ok(4096, BPF_STMT(BPF_LD | BPF_IMM, 1));
	long_ok.back() = BPF_STMT(RET_A, 0);
	prog too_long = long_ok;
	too_long.push_back(BPF_STMT(RET_A, 0));
	// Jump offsets count from the following instruction. In a two-instruction program, a jump at
	// index 0 with offset 0 lands on index 1, and offset 1 lands on 2, past the end. The huge
	// offset checks for wrapping: 0 + 1 + 0xffffffff is 0 in 32 bits, which would look in range.
	struct {
		const char *what;
		prog p;
		int want;
	} cases[] = {
		{"return only", ret(0), 0},
		{"4096 instructions", long_ok, 0},
		{"4097 instructions", too_long, -EINVAL},
		{"no instructions", {}, -EINVAL},
		{"no return at the end", {BPF_STMT(BPF_LD | BPF_IMM, 1)}, -EINVAL},
		{"unknown code", {BPF_STMT(0xff, 0), BPF_STMT(RET_A, 0)}, -EINVAL},
		{"division by constant 0", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(RET_A, 0)}, -EINVAL},
		{"division by X", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(RET_A, 0)}, 0},
		{"scratch 15", {BPF_STMT(BPF_ST, 15), BPF_STMT(BPF_LDX | BPF_MEM, 15), BPF_STMT(RET_A, 0)}, 0},
		{"scratch 16 load", {BPF_STMT(BPF_LD | BPF_MEM, 16), BPF_STMT(RET_A, 0)}, -EINVAL},
		{"scratch 16 store", {BPF_STMT(BPF_STX, 16), BPF_STMT(RET_A, 0)}, -EINVAL},
		{"jump to the last", {BPF_STMT(BPF_JMP | BPF_JA, 0), BPF_STMT(RET_A, 0)}, 0},
		{"jump past the end", {BPF_STMT(BPF_JMP | BPF_JA, 1), BPF_STMT(RET_A, 0)}, -EINVAL},
		{"huge jump", {BPF_STMT(BPF_JMP | BPF_JA, 0xffffffff), BPF_STMT(RET_A, 0)}, -EINVAL},
		{"conditional in range", {BPF_JUMP(JEQ_K, 1, 0, 1), BPF_STMT(RET_K, 1), BPF_STMT(RET_K, 0)}, 0},
		{"true branch out", {BPF_JUMP(JEQ_K, 1, 2, 0), BPF_STMT(RET_K, 1), BPF_STMT(RET_K, 0)}, -EINVAL},
		{"false branch out", {BPF_JUMP(JEQ_K, 1, 0, 2), BPF_STMT(RET_K, 1), BPF_STMT(RET_K, 0)}, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(sk_chk_filter(c.p.data(), (int)c.p.size()), c.want) << c.what;

	// A negative count is refused before anything is read: the slot just
	// before the program holds a return, which a look at the "last"
	// instruction would take for the program's end.
	prog rets = {BPF_STMT(RET_K, 0), BPF_STMT(RET_K, 0), BPF_STMT(RET_K, 0)};
	// Shows the array is valid under its true count, so the refusal that follows can only come
	// from the negative count. Passing the third element keeps indexes -1 and -2 inside the
	// vector.
	ASSERT_EQ(sk_chk_filter(rets.data(), 3), 0);
	EXPECT_EQ(sk_chk_filter(&rets[2], -1), -EINVAL);
}

// A packet of the given bytes, with its network header at net_off.
sk_buff *packet(const std::string &bytes, unsigned net_off = 0)
{
	sk_buff *skb = alloc_skb((unsigned)bytes.size() + 16, GFP_KERNEL);
	// Headroom can be reserved only while the buffer is empty, so this comes before skb_put. The
	// 16 bytes match the extra size allocated above.
	skb_reserve(skb, 16);
	std::memcpy(skb_put(skb, (unsigned)bytes.size()), bytes.data(), bytes.size());
	// Counted from the start of the buffer, not of the data, hence the 16 bytes of headroom: a
	// net_off of 14 gives 30.
	skb->network_header = 16 + net_off;
	// Stored in network byte order; the ancillary protocol load is expected to give back 0x0800 in
	// host order.
	skb->protocol = __builtin_bswap16(0x0800);
	skb->pkt_type = 3;
	return skb;
}

// Checks the program before interpreting it. The result is the raw return value, which may exceed
// the packet length; trimming is left to sk_filter.
unsigned run(prog p, sk_buff *skb)
{
	EXPECT_EQ(sk_chk_filter(p.data(), (int)p.size()), 0);
	return sk_run_filter(skb, p.data(), (int)p.size());
}

TEST(FilterRun, Programs)
{
	// Ethernet-like frame: type 0x0800 at offset 12.
	std::string frame(20, '\0');
	frame[12] = 0x08;
	frame[13] = 0x00;
	// Serves as the first byte of an IP header: the low four bits, 5, count 4-byte words, so the
	// header length row expects 5 * 4 = 20.
	frame[14] = 0x45;
	sk_buff *ip = packet(frame, 14);
	std::string other = frame;
	other[12] = 0x86;
	sk_buff *not_ip = packet(other, 14);
	// On a match the jump falls through to 65535; otherwise it skips one instruction and returns
	// 0, as for the second frame, whose type reads 0x8600.
	prog ipv4_only = {
		BPF_STMT(LD_H_ABS, 12),
		BPF_JUMP(JEQ_K, 0x0800, 0, 1),
		BPF_STMT(RET_K, 65535),
		BPF_STMT(RET_K, 0),
	};
	EXPECT_EQ(run(ipv4_only, ip), 65535u);
	EXPECT_EQ(run(ipv4_only, not_ip), 0u);

	// A load outside the packet ends the program with 0, so those rows follow it with a nonzero
	// return that must not be reached. The frame has 20 bytes: a word at 18 would need bytes 18 to
	// 21, and network offset 6 is byte 14 + 6 = 20. A shift by 33 uses 33 & 31 = 1, so 1 becomes
	// 2.
	struct {
		const char *what;
		prog p;
		unsigned want;
	} cases[] = {
		{"word load big-endian", {BPF_STMT(LD_W_ABS, 12), BPF_STMT(RET_A, 0)}, 0x08004500u},
		{"load beyond the packet", {BPF_STMT(LD_B_ABS, 20), BPF_STMT(RET_K, 7)}, 0},
		{"word load straddling the end", {BPF_STMT(LD_W_ABS, 18), BPF_STMT(RET_K, 7)}, 0},
		{"unwritten scratch reads 0", {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_LD | BPF_MEM, 3), BPF_STMT(RET_A, 0)}, 0},
		{"scratch round trip",
		 {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_ST, 3), BPF_STMT(BPF_LD | BPF_IMM, 1),
		  BPF_STMT(BPF_LD | BPF_MEM, 3), BPF_STMT(RET_A, 0)},
		 9},
		{"length", {BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(RET_A, 0)}, 20},
		{"ip header length", {BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14), BPF_STMT(BPF_MISC | BPF_TXA, 0), BPF_STMT(RET_A, 0)}, 20},
		{"indirect load", {BPF_STMT(BPF_LDX | BPF_IMM, 10), BPF_STMT(BPF_LD | BPF_B | BPF_IND, 4), BPF_STMT(RET_A, 0)}, 0x45},
		{"division by X 0 drops", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(RET_K, 5)}, 0},
		{"arithmetic wraps", {BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 1), BPF_STMT(RET_A, 0)}, 0xffffffffu},
		{"shift uses 5 bits", {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 33), BPF_STMT(RET_A, 0)}, 2},
		{"negate", {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_ALU | BPF_NEG, 0), BPF_STMT(RET_A, 0)}, 0xffffffffu},
		{"network header load", {BPF_STMT(LD_B_ABS, (unsigned)SKF_NET_OFF), BPF_STMT(RET_A, 0)}, 0x45},
		{"network header past the data", {BPF_STMT(LD_B_ABS, (unsigned)SKF_NET_OFF + 6), BPF_STMT(RET_K, 1)}, 0},
		{"link header unset", {BPF_STMT(LD_B_ABS, (unsigned)SKF_LL_OFF), BPF_STMT(RET_K, 1)}, 0},
		{"below the link offsets", {BPF_STMT(LD_B_ABS, (unsigned)SKF_LL_OFF - 1), BPF_STMT(RET_K, 1)}, 0},
		{"ancillary protocol", {BPF_STMT(LD_H_ABS, (unsigned)SKF_AD_OFF + SKF_AD_PROTOCOL), BPF_STMT(RET_A, 0)}, 0x0800},
		{"ancillary packet type", {BPF_STMT(LD_B_ABS, (unsigned)SKF_AD_OFF + SKF_AD_PKTTYPE), BPF_STMT(RET_A, 0)}, 3},
		{"ancillary device without one", {BPF_STMT(LD_W_ABS, (unsigned)SKF_AD_OFF + SKF_AD_IFINDEX), BPF_STMT(RET_K, 1)}, 0},
		{"unknown ancillary", {BPF_STMT(LD_W_ABS, (unsigned)SKF_AD_OFF + 20), BPF_STMT(RET_K, 1)}, 0},
		{"jset", {BPF_STMT(BPF_LD | BPF_IMM, 6), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 4, 0, 1), BPF_STMT(RET_K, 1), BPF_STMT(RET_K, 2)}, 1},
		{"jgt unsigned", {BPF_STMT(BPF_LD | BPF_IMM, 0xffffffff), BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 1), BPF_STMT(RET_K, 1), BPF_STMT(RET_K, 2)}, 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(run(c.p, ip), c.want) << c.what;
	net_device dev{};
	dev.ifindex = 7;
	ip->dev = &dev;
	EXPECT_EQ(run({BPF_STMT(LD_W_ABS, (unsigned)SKF_AD_OFF + SKF_AD_IFINDEX), BPF_STMT(RET_A, 0)}, ip), 7u);
	// The device is a local variable that the packet does not own, so the link is cut before the
	// packet is freed.
	ip->dev = nullptr;
	kfree_skb(ip);
	kfree_skb(not_ip);
}

// Lengths are little-endian and include the 4-byte header: 8 covers "abcd", and 6 covers "xy" plus
// two bytes of padding. The literal is split because a hex escape would swallow the "a" that
// follows, and the explicit 16 keeps the embedded zero bytes.
TEST(FilterRun, NetlinkAttributeSearch)
{
	// Two attributes: type 1 (4 bytes of payload) at 0, type 7 at 8.
	std::string msg = std::string("\x08\x00\x01\x00" "abcd" "\x06\x00\x07\x00" "xy\0\0", 16);
	sk_buff *skb = packet(msg);
	// X holds the wanted type and A the offset to start from; the load leaves the offset of the
	// matching attribute in A, or 0 if there is none.
	prog find7 = {BPF_STMT(BPF_LDX | BPF_IMM, 7), BPF_STMT(BPF_LD | BPF_IMM, 0),
		      BPF_STMT(LD_W_ABS, (unsigned)SKF_AD_OFF + SKF_AD_NLATTR), BPF_STMT(RET_A, 0)};
	EXPECT_EQ(run(find7, skb), 8u);
	prog find9 = find7;
	find9[0].k = 9;
	find9[0].code = BPF_LDX | BPF_IMM;
	EXPECT_EQ(run(find9, skb), 0u);
	// From offset 13 only 3 of the 16 bytes remain, too few for an attribute header, so the
	// program ends with 0 before its return of 1.
	prog start_late = {BPF_STMT(BPF_LDX | BPF_IMM, 7), BPF_STMT(BPF_LD | BPF_IMM, 13),
			   BPF_STMT(LD_W_ABS, (unsigned)SKF_AD_OFF + SKF_AD_NLATTR), BPF_STMT(RET_K, 1)};
	EXPECT_EQ(run(start_late, skb), 0u);
	kfree_skb(skb);
}

// A socket's filter: attached, replaced, refused, detached, with its
// option memory charged and returned and the old program freed only after
// a grace period.
TEST(FilterSocket, AttachReplaceDetach)
{
	// Zeroed storage stands for a socket with no filter and no option memory charged.
	alignas(sock) unsigned char mem[sizeof(sock)] = {};
	sock *sk = (sock *)mem;
	auto attach = [&](prog p, const void *user = nullptr) {
		sock_fprog fprog = {(unsigned short)p.size(), (sock_filter *)(user ? user : p.data())};
		return sk_attach_filter(&fprog, sk);
	};
	auto charged = [](size_t n) { return (int)(sizeof(struct sk_filter) + n * sizeof(sock_filter)); };
	auto verdict = [&](const char *bytes, unsigned *len) {
		sk_buff *skb = packet(bytes);
		int err = sk_filter(sk, skb);
		*len = skb->len;
		// The length must be read before this call, which gives up the packet.
		kfree_skb(skb);
		return err;
	};
	unsigned len;
	rcu_pending.clear();

	EXPECT_EQ(verdict("Keep", &len), 0);
	EXPECT_EQ(len, 4u);
	prog keep3 = ret(3);
	ASSERT_EQ(attach(keep3), 0);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged(1));
	EXPECT_EQ(verdict("Keep", &len), 0);
	EXPECT_EQ(len, 3u);
	EXPECT_EQ(verdict("Hi", &len), 0);
	EXPECT_EQ(len, 2u) << "a result past the end keeps the packet whole";

	prog drop = {BPF_STMT(BPF_LD | BPF_IMM, 0), BPF_STMT(RET_A, 0)};
	ASSERT_EQ(attach(drop), 0);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged(2)) << "the old filter's memory comes back at once";
	EXPECT_EQ(rcu_pending.size(), 1u) << "the old filter is freed after a grace period";
	EXPECT_EQ(verdict("Keep", &len), -EPERM);

	// Refused programs leave the installed filter and the charge as they were.
	struct {
		const char *what;
		prog p;
		const void *user;
		// Needs its own flag because a null user pointer already means "use the program's own
		// array".
		bool null_pointer;
		int want;
	} refused[] = {
		{"no return", {BPF_STMT(BPF_LD | BPF_IMM, 1)}, nullptr, false, -EINVAL},
		{"no instructions", {}, nullptr, false, -EINVAL},
		{"no pointer", ret(1), nullptr, true, -EINVAL},
		{"bad user memory", ret(1), bad_user_pointer, false, -EFAULT},
		{"over the option memory", prog(4096, BPF_STMT(RET_K, 1)), nullptr, false, -ENOMEM},
	};
	for (auto &c : refused) {
		sock_fprog fprog = {(unsigned short)c.p.size(),
				    c.null_pointer ? nullptr : (sock_filter *)(c.user ? c.user : c.p.data())};
		EXPECT_EQ(sk_attach_filter(&fprog, sk), c.want) << c.what;
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged(2)) << c.what;
		EXPECT_EQ(verdict("Keep", &len), -EPERM) << c.what;
	}

	// The installed filter would answer -EPERM, so -EACCES shows that the security hook's refusal
	// takes precedence.
	security_verdict = -EACCES;
	EXPECT_EQ(verdict("Keep", &len), -EACCES);
	security_verdict = 0;

	EXPECT_EQ(sk_detach_filter(sk), 0);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	EXPECT_EQ(sk_detach_filter(sk), -ENOENT);
	EXPECT_EQ(verdict("Keep", &len), 0);
	EXPECT_EQ(len, 4u);

	// Closing frees a filter still attached.
	ASSERT_EQ(attach(keep3), 0);
	sk_filter_free(sk);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	// One each from the replacement, the detach and the close.
	EXPECT_EQ(rcu_pending.size(), 3u);
	for (auto &[head, func] : rcu_pending)
		func(head);
	rcu_pending.clear();
}

} // namespace
