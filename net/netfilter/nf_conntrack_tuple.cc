// The bucket of a tuple in the connection table.
#include "net/netfilter/nf_conntrack_tuple.h"
#include "vorix/export.h"
#include "vorix/jhash.h"

extern "C" {

// The source part and destination address are hashed as nine words; the
// destination value and protocol go into the start value. The product
// spreads the hash over any table size without a division.
u32 __hash_conntrack(const nf_ct_tuple *tuple, unsigned int size, unsigned int rnd)
{
	static_assert(__builtin_offsetof(nf_ct_tuple, dst.u) == 36);
	u32 words[9];
	__builtin_memcpy(words, tuple, sizeof(words));
	u32 n = (u32)tuple->dst.protonum;
	u16 v;
	__builtin_memcpy(&v, &tuple->dst.u.all, sizeof(v));
	u32 h = jhash2(words, 9, rnd ^ (((u32)v << 16) | n));
	return (u32)(((u64)h * size) >> 32);
}
EXPORT_SYMBOL(__hash_conntrack);

} // extern "C"
