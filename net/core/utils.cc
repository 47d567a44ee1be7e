// Small shared services of the network core: address text conversion and
// the checksum adjustment for a rewritten 32-bit field.
#include "net/utils.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "asm/checksum.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	return (c | 0x20) - 'a' + 10;
}

// A cursor over the text: it ends at the length, a terminator, the
// delimiter, or (delimiter -1) at a character no address can hold.
struct cursor {
	const char *s;
	int rem;
	int delim;
	bool at_end() const
	{
		if (rem <= 0 || *s == '\0' || *s == delim)
			return true;
		return delim == -1 && !is_hex(*s) && *s != ':' && *s != '.';
	}
	void step()
	{
		s++;
		rem--;
	}
};

u32 csum_unfold(__sum16 n) { return (u32)n; }

} // namespace

extern "C" {

u32 in_aton(const char *str)
{
	unsigned long l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str != '\0') {
			unsigned int val = 0;
			while (*str != '\0' && *str != '.' && *str != '\n') {
				val *= 10;
				val += (unsigned)(*str - '0');
				str++;
			}
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return __builtin_bswap32((u32)l);
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	cursor c{src, srclen < 0 ? (int)strlen(src) : srclen, delim};
	u8 out[4];
	int fields = 0, ret = 0;
	for (;;) {
		int v = 0, digits = 0;
		while (!c.at_end() && *c.s >= '0' && *c.s <= '9') {
			v = v * 10 + (*c.s - '0');
			if (v > 255)
				goto done;
			digits++;
			c.step();
		}
		if (!digits)
			goto done;
		out[fields++] = (u8)v;
		if (c.at_end() || *c.s == ':') {
			ret = fields == 4;
			break;
		}
		if (*c.s != '.' || fields == 4)
			goto done;
		c.step();
	}
	if (ret)
		memcpy(dst, out, sizeof(out));
done:
	if (end)
		*end = c.s;
	return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	cursor c{src, srclen < 0 ? (int)strlen(src) : srclen, delim};
	u8 out[16] = {};
	int n = 0, gap = -1, ret = 0;  // bytes so far; where "::" stands
	if (!c.at_end() && *c.s == ':') {
		c.step();
		if (c.at_end() || *c.s != ':')
			goto done;
		c.step();
		gap = 0;
	}
	while (!c.at_end()) {
		const char *group = c.s;
		int rem = c.rem, v = 0, digits = 0;
		while (!c.at_end() && is_hex(*c.s)) {
			if (++digits > 4)
				goto done;
			v = (v << 4) | hex_value(*c.s);
			c.step();
		}
		if (!c.at_end() && *c.s == '.') {
			// A dotted quad for the last 32 bits.
			if (n > 12)
				goto done;
			const char *e;
			if (!in4_pton(group, rem, out + n, delim, &e)) {
				c.s = e;
				goto done;
			}
			c.s = e;
			n += 4;
			break;
		}
		if (!digits || digits > 4 || n == 16)
			goto done;
		out[n++] = (u8)(v >> 8);
		out[n++] = (u8)v;
		if (c.at_end())
			break;
		if (*c.s != ':')
			goto done;
		c.step();
		if (!c.at_end() && *c.s == ':') {
			if (gap >= 0)
				goto done;
			gap = n;
			c.step();
			continue;
		}
		if (c.at_end())
			goto done;  // a lone trailing colon
	}
	if (gap < 0 ? n != 16 : n > 14)
		goto done;
	if (gap >= 0) {
		// The groups after the gap move to the end; zeros fill the gap.
		int tail = n - gap;
		memmove(out + 16 - tail, out + gap, (size_t)tail);
		memset(out + gap, 0, (size_t)(16 - tail - gap));
	}
	memcpy(dst, out, sizeof(out));
	ret = 1;
done:
	if (end)
		*end = c.s;
	return ret;
}

void inet_proto_csum_replace4(u16 *sum, sk_buff *skb, u32 from, u32 to, int pseudohdr)
{
	u32 diff[] = {~from, to};
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(*sum)));
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
	} else if (pseudohdr) {
		*sum = ~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum)));
	}
}

} // extern "C"
