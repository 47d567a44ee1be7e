// Socket filters: the classic packet-filter checker, which validates a
// program and renumbers its operations densely, the interpreter, and
// attaching and detaching a socket's filter.
#include "net/filter.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

// The dense numbering the checker gives each accepted operation.
enum bpf_op : unsigned short {
	// Numbering starts at 1, so a zeroed instruction matches no operation and ends the run in the
	// interpreter's default branch.
	OP_RET_K = 1, OP_RET_A, OP_ALU_ADD_K, OP_ALU_ADD_X, OP_ALU_SUB_K, OP_ALU_SUB_X, OP_ALU_MUL_K,
	OP_ALU_MUL_X, OP_ALU_DIV_X, OP_ALU_DIV_K, OP_ALU_AND_K, OP_ALU_AND_X, OP_ALU_OR_K, OP_ALU_OR_X,
	OP_ALU_LSH_K, OP_ALU_LSH_X, OP_ALU_RSH_K, OP_ALU_RSH_X, OP_ALU_NEG, OP_LD_W_ABS, OP_LD_H_ABS,
	OP_LD_B_ABS, OP_LD_W_LEN, OP_LD_W_IND, OP_LD_H_IND, OP_LD_B_IND, OP_LD_IMM, OP_LDX_W_LEN,
	OP_LDX_B_MSH, OP_LDX_IMM, OP_MISC_TAX, OP_MISC_TXA, OP_LD_MEM, OP_LDX_MEM, OP_ST, OP_STX, OP_JMP_JA,
	OP_JMP_JEQ_K, OP_JMP_JEQ_X, OP_JMP_JGE_K, OP_JMP_JGE_X, OP_JMP_JGT_K, OP_JMP_JGT_X, OP_JMP_JSET_K,
	OP_JMP_JSET_X,
};

struct code_map {
	unsigned short code;
	bpf_op op;
};

// Doubles as the list of accepted operations: a code without an entry makes sk_chk_filter refuse
// the program. A new operation needs an entry here and a case in sk_run_filter.
constexpr code_map codes[] = {
	{BPF_RET | BPF_K, OP_RET_K},
	{BPF_RET | BPF_A, OP_RET_A},
	{BPF_ALU | BPF_ADD | BPF_K, OP_ALU_ADD_K},
	{BPF_ALU | BPF_ADD | BPF_X, OP_ALU_ADD_X},
	{BPF_ALU | BPF_SUB | BPF_K, OP_ALU_SUB_K},
	{BPF_ALU | BPF_SUB | BPF_X, OP_ALU_SUB_X},
	{BPF_ALU | BPF_MUL | BPF_K, OP_ALU_MUL_K},
	{BPF_ALU | BPF_MUL | BPF_X, OP_ALU_MUL_X},
	{BPF_ALU | BPF_DIV | BPF_X, OP_ALU_DIV_X},
	{BPF_ALU | BPF_DIV | BPF_K, OP_ALU_DIV_K},
	{BPF_ALU | BPF_AND | BPF_K, OP_ALU_AND_K},
	{BPF_ALU | BPF_AND | BPF_X, OP_ALU_AND_X},
	{BPF_ALU | BPF_OR | BPF_K, OP_ALU_OR_K},
	{BPF_ALU | BPF_OR | BPF_X, OP_ALU_OR_X},
	{BPF_ALU | BPF_LSH | BPF_K, OP_ALU_LSH_K},
	{BPF_ALU | BPF_LSH | BPF_X, OP_ALU_LSH_X},
	{BPF_ALU | BPF_RSH | BPF_K, OP_ALU_RSH_K},
	{BPF_ALU | BPF_RSH | BPF_X, OP_ALU_RSH_X},
	{BPF_ALU | BPF_NEG, OP_ALU_NEG},
	{BPF_LD | BPF_W | BPF_ABS, OP_LD_W_ABS},
	{BPF_LD | BPF_H | BPF_ABS, OP_LD_H_ABS},
	{BPF_LD | BPF_B | BPF_ABS, OP_LD_B_ABS},
	{BPF_LD | BPF_W | BPF_LEN, OP_LD_W_LEN},
	{BPF_LD | BPF_W | BPF_IND, OP_LD_W_IND},
	{BPF_LD | BPF_H | BPF_IND, OP_LD_H_IND},
	{BPF_LD | BPF_B | BPF_IND, OP_LD_B_IND},
	{BPF_LD | BPF_IMM, OP_LD_IMM},
	{BPF_LDX | BPF_W | BPF_LEN, OP_LDX_W_LEN},
	{BPF_LDX | BPF_B | BPF_MSH, OP_LDX_B_MSH},
	{BPF_LDX | BPF_IMM, OP_LDX_IMM},
	{BPF_MISC | BPF_TAX, OP_MISC_TAX},
	{BPF_MISC | BPF_TXA, OP_MISC_TXA},
	{BPF_LD | BPF_MEM, OP_LD_MEM},
	{BPF_LDX | BPF_MEM, OP_LDX_MEM},
	{BPF_ST, OP_ST},
	{BPF_STX, OP_STX},
	{BPF_JMP | BPF_JA, OP_JMP_JA},
	{BPF_JMP | BPF_JEQ | BPF_K, OP_JMP_JEQ_K},
	{BPF_JMP | BPF_JEQ | BPF_X, OP_JMP_JEQ_X},
	{BPF_JMP | BPF_JGE | BPF_K, OP_JMP_JGE_K},
	{BPF_JMP | BPF_JGE | BPF_X, OP_JMP_JGE_X},
	{BPF_JMP | BPF_JGT | BPF_K, OP_JMP_JGT_K},
	{BPF_JMP | BPF_JGT | BPF_X, OP_JMP_JGT_X},
	{BPF_JMP | BPF_JSET | BPF_K, OP_JMP_JSET_K},
	{BPF_JMP | BPF_JSET | BPF_X, OP_JMP_JSET_X},
};

// The whole code must match, so stray bits also lead to -1. The linear search runs when a program
// is checked, not per packet.
int map_code(unsigned short code)
{
	for (const code_map &c : codes)
		if (c.code == code)
			return c.op;
	return -1;
}

// Builds the value byte by byte, most significant first, so host byte order and alignment do not
// matter. Bytes 0x12, 0x34 give 0x1234.
u32 load_be(const u8 *p, int size)
{
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v = (v << 8) | p[i];
	return v;
}

// Header offsets are relative to the buffer's start; the bytes must lie
// in the linear data.
const u8 *load_special(const sk_buff *skb, int k, int size)
{
	const u8 *ptr;
	// Both bases are negative and the network one is the higher, so it has to be tested first.
	// SKF_NET_OFF + 9 selects byte 9 of the network header.
	if (k >= SKF_NET_OFF)
		ptr = skb->head + skb->network_header + (k - SKF_NET_OFF);
	else if (k >= SKF_LL_OFF) {
		// All ones marks a link-layer header that was never set, so there is no base to add to.
		if (skb->mac_header == ~0u)
			return nullptr;
		ptr = skb->head + skb->mac_header + (k - SKF_LL_OFF);
	} else
		return nullptr;
	if (ptr >= skb->head && ptr + size <= skb_tail_pointer(skb))
		return ptr;
	return nullptr;
}

// One packet load of size bytes at offset k (data, header or ancillary);
// false when the program must end with 0.
bool load(const sk_buff *skb, int k, int size, u32 *out)
{
	if (k >= 0) {
		// Holds the bytes when they do not lie in the linear data; four covers the widest load.
		u8 tmp[4];
		const u8 *p = (const u8 *)skb_header_pointer(skb, k, size, tmp);
		if (!p)
			return false;
		*out = load_be(p, size);
		return true;
	}
	if (k >= SKF_AD_OFF)
		return false;	// ancillary offsets are handled by the caller
	const u8 *p = load_special(skb, k, size);
	if (!p)
		return false;
	*out = load_be(p, size);
	return true;
}

struct nla_hdr {
	u16 nla_len;
	u16 nla_type;
};

// Walks the attributes between start and end and returns the offset from base of the first one
// with this type, or 0 if there is none.
u32 nla_find_offset(const u8 *base, int start, int end, u32 type)
{
	int pos = start;
	while (pos + (int)sizeof(nla_hdr) <= end) {
		nla_hdr h;
		memcpy(&h, base + pos, sizeof(h));
		// A length below the header's size could keep the walk from advancing, and one past the
		// end would leave the packet; both end it.
		if (h.nla_len < sizeof(nla_hdr) || pos + h.nla_len > end)
			break;
		// The top two bits of the type are flags and take no part in the comparison.
		if ((h.nla_type & 0x3fff) == type)
			return (u32)pos;
		// Attributes are padded to four bytes: a length of 5 advances by 8.
		pos += (h.nla_len + 3) & ~3;
	}
	return 0;
}

// Ancillary loads; false when the program must end with 0.
bool load_ancillary(const sk_buff *skb, int off, u32 *A, u32 X)
{
	switch (off) {
	case SKF_AD_PROTOCOL:
		*A = (u32)__builtin_bswap16(skb->protocol);
		return true;
	case SKF_AD_PKTTYPE:
		*A = skb->pkt_type;
		return true;
	case SKF_AD_IFINDEX:
		// Netlink's packets have none: the program ends, the packet drops.
		if (!skb->dev)
			return false;
		*A = (u32)skb->dev->ifindex;
		return true;
	case SKF_AD_NLATTR:
	case SKF_AD_NLATTR_NEST: {
		// A is the offset to start from. The length test comes before the subtraction, which would
		// otherwise wrap for a packet shorter than one attribute header.
		if (skb_is_nonlinear(skb) || skb->len < sizeof(nla_hdr) || *A > skb->len - sizeof(nla_hdr))
			return false;
		int start = (int)*A, end = (int)skb->len;
		// Here A points at a container and only its payload is searched. With A = 20 and a
		// container length of 16, the search covers 24 to 36. A container length below 4 puts end
		// before start, and the result is 0.
		if (off == SKF_AD_NLATTR_NEST) {
			nla_hdr h;
			memcpy(&h, skb->data + *A, sizeof(h));
			if (h.nla_len > skb->len - *A)
				return false;
			start = (int)*A + (int)sizeof(nla_hdr);
			end = (int)*A + h.nla_len;
		}
		*A = nla_find_offset(skb->data, start, end, X);
		return true;
	}
	default:
		return false;
	}
}

// Offsets from SKF_AD_OFF up to -1 select packet metadata, for which size has no meaning. The rest
// go to load as data or header offsets.
bool do_load(const sk_buff *skb, int k, int size, u32 *A, u32 X)
{
	if (k < 0 && k >= SKF_AD_OFF)
		return load_ancillary(skb, k - SKF_AD_OFF, A, X);
	return load(skb, k, size, A);
}

} // namespace

extern "C" {

// Checks a program and rewrites each code to its dense number in place, so it must see the raw
// codes, and only once. sk_run_filter repeats none of these checks: it relies on them for jump
// targets, scratch indexes and constant divisors.
int sk_chk_filter(struct sock_filter *filter, int flen)
{
	if (flen <= 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	for (int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];
		int op = map_code(ftest->code);
		if (op < 0)
			return -EINVAL;
		switch (op) {
		case OP_ALU_DIV_K:
			if (ftest->k == 0)
				return -EINVAL;
			break;
		// The interpreter uses k unchecked, both as index into mem and as shift count for the
		// written mask.
		case OP_LD_MEM:
		case OP_LDX_MEM:
		case OP_ST:
		case OP_STX:
			if (ftest->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		// k counts from the next instruction. With flen 10 and pc 3, six instructions remain: k =
		// 5 lands on the last one and 6 is refused. The unsigned comparison also stops huge values
		// that would turn negative as an int.
		case OP_JMP_JA:
			if (ftest->k >= (unsigned)(flen - pc - 1))
				return -EINVAL;
			break;
		// Either branch may be taken, so both targets must lie inside the program. Offsets are
		// unsigned, so jumps go only forward and every run ends.
		case OP_JMP_JEQ_K:
		case OP_JMP_JEQ_X:
		case OP_JMP_JGE_K:
		case OP_JMP_JGE_X:
		case OP_JMP_JGT_K:
		case OP_JMP_JGT_X:
		case OP_JMP_JSET_K:
		case OP_JMP_JSET_X:
			if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
				return -EINVAL;
			break;
		}
		ftest->code = (unsigned short)op;
	}
	// With forward jumps that stay in bounds, a final return guarantees that no run falls off the
	// end.
	unsigned short last = filter[flen - 1].code;
	return (last == OP_RET_K || last == OP_RET_A) ? 0 : -EINVAL;
}

// Returns how many bytes of the packet to keep, 0 meaning drop. Jumps add only their offset to pc,
// as the loop's own step supplies the move to the next instruction.
unsigned int sk_run_filter(const sk_buff *skb, const struct sock_filter *filter, int flen)
{
	u32 A = 0, X = 0, tmp;
	u32 mem[BPF_MEMWORDS];
	// One bit per scratch word. Reading a word that was never stored gives 0 rather than whatever
	// the stack held.
	u32 written = 0;
	for (int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		int k = (int)f->k;
		switch (f->code) {
		case OP_ALU_ADD_X: A += X; break;
		case OP_ALU_ADD_K: A += f->k; break;
		case OP_ALU_SUB_X: A -= X; break;
		case OP_ALU_SUB_K: A -= f->k; break;
		case OP_ALU_MUL_X: A *= X; break;
		case OP_ALU_MUL_K: A *= f->k; break;
		// X is known only at run time, so the checker cannot rule out zero as it does for
		// constants.
		case OP_ALU_DIV_X:
			if (X == 0)
				return 0;
			A /= X;
			break;
		case OP_ALU_DIV_K: A /= f->k; break;
		case OP_ALU_AND_X: A &= X; break;
		case OP_ALU_AND_K: A &= f->k; break;
		case OP_ALU_OR_X: A |= X; break;
		case OP_ALU_OR_K: A |= f->k; break;
		// Shifting a 32-bit value by 32 or more is undefined in C++, so the count is masked: 33
		// shifts by 1.
		case OP_ALU_LSH_X: A <<= (X & 31); break;
		case OP_ALU_LSH_K: A <<= (f->k & 31); break;
		case OP_ALU_RSH_X: A >>= (X & 31); break;
		case OP_ALU_RSH_K: A >>= (f->k & 31); break;
		case OP_ALU_NEG: A = (u32)-A; break;
		case OP_JMP_JA: pc += (int)f->k; break;
		case OP_JMP_JGT_K: pc += (A > f->k) ? f->jt : f->jf; break;
		case OP_JMP_JGE_K: pc += (A >= f->k) ? f->jt : f->jf; break;
		case OP_JMP_JEQ_K: pc += (A == f->k) ? f->jt : f->jf; break;
		case OP_JMP_JSET_K: pc += (A & f->k) ? f->jt : f->jf; break;
		case OP_JMP_JGT_X: pc += (A > X) ? f->jt : f->jf; break;
		case OP_JMP_JGE_X: pc += (A >= X) ? f->jt : f->jf; break;
		case OP_JMP_JEQ_X: pc += (A == X) ? f->jt : f->jf; break;
		case OP_JMP_JSET_X: pc += (A & X) ? f->jt : f->jf; break;
		case OP_LD_W_ABS:
			if (!do_load(skb, k, 4, &A, X))
				return 0;
			break;
		case OP_LD_H_ABS:
			if (!do_load(skb, k, 2, &A, X))
				return 0;
			break;
		case OP_LD_B_ABS:
			if (!do_load(skb, k, 1, &A, X))
				return 0;
			break;
		// The sum wraps at 32 bits and is then read as signed, so an indexed load can also reach
		// the negative header and ancillary ranges.
		case OP_LD_W_IND:
			if (!do_load(skb, (int)(X + f->k), 4, &A, X))
				return 0;
			break;
		case OP_LD_H_IND:
			if (!do_load(skb, (int)(X + f->k), 2, &A, X))
				return 0;
			break;
		case OP_LD_B_IND:
			if (!do_load(skb, (int)(X + f->k), 1, &A, X))
				return 0;
			break;
		// Turns the low four bits, a length in 32-bit words, into bytes. An IPv4 first byte of
		// 0x45 gives X = 20.
		case OP_LDX_B_MSH:
			if (k < 0 || !load(skb, k, 1, &tmp))
				return 0;
			X = (tmp & 0xf) << 2;
			break;
		case OP_LD_W_LEN: A = skb->len; break;
		case OP_LDX_W_LEN: X = skb->len; break;
		case OP_LD_IMM: A = f->k; break;
		case OP_LDX_IMM: X = f->k; break;
		case OP_LD_MEM: A = (written & (1u << f->k)) ? mem[f->k] : 0; break;
		case OP_LDX_MEM: X = (written & (1u << f->k)) ? mem[f->k] : 0; break;
		case OP_MISC_TAX: X = A; break;
		case OP_MISC_TXA: A = X; break;
		case OP_RET_K: return f->k;
		case OP_RET_A: return A;
		case OP_ST:
			mem[f->k] = A;
			written |= 1u << f->k;
			break;
		case OP_STX:
			mem[f->k] = X;
			written |= 1u << f->k;
			break;
		default:
			if (net_ratelimit())
				printk(KERN_WARNING "Unknown code:%u jt:%u tf:%u k:%u\n", f->code, f->jt, f->jf, f->k);
			return 0;
		}
	}
	return 0;
}

} // extern "C"

namespace {

void sk_filter_release_rcu(rcu_head *rcu) { kfree(container_of(rcu, struct sk_filter, rcu)); }

// Returns the memory to the socket at once; frees after a grace period.
void sk_filter_uncharge(sock *sk, struct sk_filter *fp)
{
	atomic_sub((int)sk_filter_len(fp), &sk->sk_omem_alloc);
	if (atomic_dec_and_test(&fp->refcnt))
		call_rcu_bh(&fp->rcu, sk_filter_release_rcu);
}

} // namespace

extern "C" {

// The program is copied in before it is checked, so later changes to the caller's memory have no
// effect. The new filter is published only after passing; on an error the old one stays in force.
int sk_attach_filter(struct sock_fprog *fprog, sock *sk) __requires(&sk->sk_lock)
{
	if (!fprog->filter)
		return -EINVAL;
	// A zero-length program passes through here and is refused by sk_chk_filter.
	unsigned int fsize = sizeof(struct sock_filter) * fprog->len;
	struct sk_filter *fp = (struct sk_filter *)sock_kmalloc(sk, (int)(fsize + sizeof(*fp)), GFP_KERNEL);
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insns, fprog->filter, fsize)) {
		sock_kfree_s(sk, fp, (int)(fsize + sizeof(*fp)));
		return -EFAULT;
	}
	atomic_set(&fp->refcnt, 1);
	fp->len = fprog->len;
	int err = sk_chk_filter(fp->insns, (int)fp->len);
	if (err) {
		sock_kfree_s(sk, fp, (int)(fsize + sizeof(*fp)));
		return err;
	}
	rcu_read_lock_bh();
	// Remembered before the swap and released after it, because packets in flight may still run
	// the old program. sk_filter_uncharge defers the free for them.
	struct sk_filter *old_fp = sk->sk_filter;
	rcu_assign_pointer(sk->sk_filter, fp);
	rcu_read_unlock_bh();
	if (old_fp)
		sk_filter_uncharge(sk, old_fp);
	return 0;
}

int sk_detach_filter(sock *sk) __requires(&sk->sk_lock)
{
	rcu_read_lock_bh();
	struct sk_filter *filter = sk->sk_filter;
	if (filter)
		rcu_assign_pointer(sk->sk_filter, nullptr);
	rcu_read_unlock_bh();
	if (!filter)
		return -ENOENT;
	sk_filter_uncharge(sk, filter);
	return 0;
}

// The security hook decides first, and its error skips the filter. A nonzero return means the
// packet is not to be delivered.
int sk_filter(sock *sk, sk_buff *skb)
{
	int err = security_sock_rcv_skb(sk, skb);
	if (err)
		return err;
	rcu_read_lock_bh();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		unsigned int pkt_len = sk_run_filter(skb, filter->insns, (int)filter->len);
		// The filter's result is a length: 0 refuses the packet, and a value below its length cuts
		// it down.
		err = pkt_len ? pskb_trim(skb, pkt_len) : -EPERM;
	}
	rcu_read_unlock_bh();
	return err;
}

// Frees a closing socket's filter.
void sk_filter_free(sock *sk)
{
	sk_unshared_covered(sk);
	struct sk_filter *filter = sk->sk_filter;
	if (filter) {
		sk->sk_filter = nullptr;
		sk_filter_uncharge(sk, filter);
	}
}

} // extern "C"
