#pragma once
// Netlink attributes: a stream of type-length-value records, each 4-byte
// aligned, with policies that say what a receiver accepts.
#include "vorix/compiler.h"
#include "vorix/skbuff.h"
#include "vorix/types.h"

// Attribute header, host byte order. len counts the header and payload,
// not the padding up to the next multiple of 4.
struct nla_header {
	u16 len;
	u16 type;
};
static_assert(sizeof(nla_header) == 4);
static_assert(__builtin_offsetof(nla_header, len) == 0 && __builtin_offsetof(nla_header, type) == 2);

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK 0x3fff

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(nla_header)))
// The largest payload a 16-bit len can describe.
#define NLA_MAX_PAYLOAD (0xffff - NLA_HDRLEN)

// Policy types.
enum {
	PT_UNSPEC,
	PT_U8,
	PT_U16,
	PT_U32,
	PT_U64,
	PT_STRING,
	PT_FLAG,
	PT_MSECS,
	PT_NESTED,
	PT_NESTED_COMPAT,
	PT_NUL_STRING,
	PT_BINARY,
	__PT_TYPE_MAX,
};
#define PT_TYPE_MAX (__PT_TYPE_MAX - 1)

// What one attribute type must look like; a table of these is indexed by
// attribute type (entry 0 unused). The meaning of len depends on type.
struct nla_rule {
	u16 type;
	u16 len;
};

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const nla_header *nla) { return nla->type & NLA_TYPE_MASK; }
static inline void *nla_data(const nla_header *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const nla_header *nla) { return nla->len - NLA_HDRLEN; }

// The walk rule: an attribute is used while at least a header remains and
// its len lies between the header size and what remains.
static inline bool nla_ok(const nla_header *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->len >= sizeof(*nla) && nla->len <= remaining;
}

static inline nla_header *nla_next(const nla_header *nla, int *remaining)
{
	int totlen = NLA_ALIGN(nla->len);
	*remaining -= totlen;
	return (nla_header *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = (nla_header *)(head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

__BEGIN_C
[[nodiscard]] int nla_validate(const nla_header *head, int len, int maxtype, const nla_rule *policy);
[[nodiscard]] int nla_parse(nla_header **tb, int maxtype, const nla_header *head, int len,
			    const nla_rule *policy);
int nla_policy_len(const nla_rule *p, int n);
nla_header *nla_find(const nla_header *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const nla_header *nla, size_t dstsize);
int nla_memcpy(void *dest, const nla_header *src, int count);
int nla_memcmp(const nla_header *nla, const void *data, size_t size);
int nla_strcmp(const nla_header *nla, const char *str);

// The __ forms assume the caller checked the tail room; the others check
// it (and the length) and leave the buffer unchanged when it is short.
nla_header *__nla_reserve(sk_buff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(sk_buff *skb, int attrlen);
nla_header *nla_reserve(sk_buff *skb, int attrtype, int attrlen);
void *nla_reserve_nohdr(sk_buff *skb, int attrlen);
void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(sk_buff *skb, int attrlen, const void *data);
__END_C
