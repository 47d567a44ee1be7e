// Netlink attribute streams: validation against a policy, indexing by
// type, search, payload copies and comparisons, and appending attributes
// to a socket buffer. Validation failures are returned, never printed.
#include "net/netlink.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Smallest payload of each policy type when the policy gives no length.
static const u8 nla_attr_minlen[PT_TYPE_MAX + 1] = {
	[PT_UNSPEC] = 0,
	[PT_U8] = sizeof(u8),
	[PT_U16] = sizeof(u16),
	[PT_U32] = sizeof(u32),
	[PT_U64] = sizeof(u64),
	[PT_STRING] = 0,
	[PT_FLAG] = 0,
	[PT_MSECS] = sizeof(u64),
	[PT_NESTED] = NLA_HDRLEN,
	[PT_NESTED_COMPAT] = 0,
	[PT_NUL_STRING] = 0,
	[PT_BINARY] = 0,
};

static int validate_nla(const nla_header *nla, int maxtype, const nla_rule *policy)
{
	int type = nla_type(nla);
	if (type <= 0 || type > maxtype)
		return 0;

	const nla_rule *pt = &policy[type];
	const char *payload = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);
	int minlen = 0;
	BUG_ON(pt->type > PT_TYPE_MAX);

	switch (pt->type) {
	case PT_FLAG:
		if (attrlen > 0)
			return -ERANGE;
		break;

	case PT_NUL_STRING:
		minlen = pt->len ? min_t(int, attrlen, pt->len + 1) : attrlen;
		if (minlen <= 0 || !memchr(payload, '\0', minlen))
			return -EINVAL;
		[[fallthrough]];
	case PT_STRING:
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len) {
			// One trailing NUL does not count against the limit.
			if (payload[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		break;

	case PT_BINARY:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;

	case PT_NESTED_COMPAT: {
		// A fixed structure of pt->len bytes, optionally followed by
		// nested attributes starting at its aligned end.
		int fixed = NLA_ALIGN(pt->len);
		if (attrlen < pt->len)
			return -ERANGE;
		if (attrlen < fixed)
			break;
		if (attrlen < fixed + NLA_HDRLEN)
			return -ERANGE;
		const nla_header *inner = (const nla_header *)(payload + fixed);
		if (attrlen < fixed + inner->len)
			return -ERANGE;
		break;
	}

	case PT_NESTED:
		// An empty nest is allowed; otherwise it holds at least a header.
		if (attrlen == 0)
			break;
		[[fallthrough]];
	default:
		if (pt->len)
			minlen = pt->len;
		else
			minlen = nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			return -ERANGE;
	}
	return 0;
}

extern "C" {
int nla_validate(const nla_header *head, int len, int maxtype, const nla_rule *policy)
{
	const nla_header *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem) {
		int err = validate_nla(nla, maxtype, policy);
		if (err < 0)
			return err;
	}
	return 0;
}

int nla_policy_len(const nla_rule *p, int n)
{
	int len = 0;

	for (int i = 0; i < n; i++, p++) {
		BUG_ON(p->type > PT_TYPE_MAX);
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

int nla_parse(nla_header **tb, int maxtype, const nla_header *head, int len, const nla_rule *policy)
{
	const nla_header *nla;
	int rem;

	if (maxtype < 0)
		return -EINVAL;
	memset(tb, 0, sizeof(nla_header *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);
		if (type <= 0 || type > maxtype)
			continue;
		if (policy) {
			int err = validate_nla(nla, maxtype, policy);
			if (err < 0)
				return err;
		}
		tb[type] = (nla_header *)nla;
	}
	if (unlikely(rem > 0))
		printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
	return 0;
}

nla_header *nla_find(const nla_header *head, int len, int attrtype)
{
	const nla_header *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (nla_header *)nla;
	return nullptr;
}

size_t nla_strlcpy(char *dst, const nla_header *nla, size_t dstsize)
{
	int attrlen = nla_len(nla);
	size_t srclen = attrlen > 0 ? (size_t)attrlen : 0;
	const char *src = (const char *)nla_data(nla);

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	if (dstsize > 0) {
		size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return srclen;
}

int nla_memcpy(void *dest, const nla_header *src, int count)
{
	int minlen = min_t(int, count, nla_len(src));
	if (minlen <= 0)
		return 0;
	memcpy(dest, nla_data(src), minlen);
	return minlen;
}

int nla_memcmp(const nla_header *nla, const void *data, size_t size)
{
	long d = (long)nla_len(nla) - (long)min_t(size_t, size, LONG_MAX);
	if (d)
		return d < INT_MIN ? INT_MIN : d > INT_MAX ? INT_MAX : (int)d;
	return memcmp(nla_data(nla), data, size);
}

int nla_strcmp(const nla_header *nla, const char *str)
{
	return nla_memcmp(nla, str, strlen(str) + 1);
}

nla_header *__nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
	// A longer payload would not fit the 16-bit len and corrupt the stream.
	BUG_ON(attrlen < 0 || attrlen > NLA_MAX_PAYLOAD);
	nla_header *nla = (nla_header *)skb_put(skb, nla_total_size(attrlen));
	nla->type = (u16)attrtype;
	nla->len = (u16)nla_attr_size(attrlen);
	memset((char *)nla + nla->len, 0, nla_padlen(attrlen));
	return nla;
}

void *__nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
	BUG_ON(attrlen < 0);
	void *start = skb_put(skb, NLA_ALIGN(attrlen));
	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}

nla_header *nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
	if (attrlen < 0 || attrlen > NLA_MAX_PAYLOAD ||
	    unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
	if (attrlen < 0 || attrlen > INT_MAX - NLA_ALIGNTO ||
	    unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	nla_header *nla = __nla_reserve(skb, attrtype, attrlen);
	// A flag attribute has no payload, and may come with no data pointer.
	if (attrlen)
		memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, attrlen);
}

int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (attrlen < 0 || attrlen > NLA_MAX_PAYLOAD ||
	    unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
	if (attrlen < 0 || attrlen > INT_MAX - NLA_ALIGNTO ||
	    unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(sk_buff *skb, int attrlen, const void *data)
{
	if (attrlen < 0 || attrlen > INT_MAX - NLA_ALIGNTO ||
	    unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}
}
