// The 32-bit multicast-filter options reach the native handler in the
// native layout: the interface word padded to 8, every later field moved
// by 4, lengths grown to match; other options pass through untouched.
#include "net/compat.h"
#include "vorix/compat_net_abi.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"

namespace {

struct seen_t {
	int calls, optname;
	unsigned len;
	char *ptr;
	char buf[1024];
} seen;

int fake_set(struct sock *, int, int optname, char *optval, unsigned int optlen)
{
	seen.calls++;
	seen.optname = optname;
	seen.len = optlen;
	seen.ptr = optval;
	if (optlen <= sizeof(seen.buf) && copy_from_user(seen.buf, optval, optlen))
		return -EFAULT;
	return 0;
}

// Answers a filter of one source, mode 1, on interface 9.
int fake_get(struct sock *, int, int optname, char *optval, int *optlen)
{
	seen.calls++;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	seen.len = (unsigned)len;
	char n[144 + 128] = {};
	u32 v = 9;
	memcpy(n, &v, 4);
	v = 1;
	memcpy(n + 136, &v, 4);
	memcpy(n + 140, &v, 4);
	memset(n + 144, 0x5a, 128);
	if (copy_to_user(optval, n, sizeof(n)) || put_user((int)sizeof(n), optlen))
		return -EFAULT;
	return 0;
}

u32 word(const char *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

} // namespace

KTEST(compat_mc_options)
{
	kernel_uaccess_scope lifted; // the "user" records below are kernel memory
	static char c[1024];

	// Join a group: 132 bytes become 136.
	memset(&seen, 0, sizeof(seen));
	memset(c, 0, sizeof(c));
	u32 ifc = 7;
	memcpy(c, &ifc, 4);
	c[4] = 2;
	memset(c + 6, 0x11, 126);
	KEXPECT(compat_mc_setsockopt(nullptr, 0, COMPAT_MCAST_JOIN_GROUP, c, 132, fake_set) == 0);
	KEXPECT(seen.calls == 1 && seen.len == 136 && word(seen.buf) == 7 && word(seen.buf + 4) == 0);
	KEXPECT(seen.buf[8] == 2 && seen.buf[10] == 0x11 && seen.buf[135] == 0x11);

	// A source request: the source moves from 132 to 136 + 128.
	memset(&seen, 0, sizeof(seen));
	memset(c + 132, 0x22, 128);
	KEXPECT(compat_mc_setsockopt(nullptr, 0, COMPAT_MCAST_BLOCK_SOURCE, c, 260, fake_set) == 0);
	KEXPECT(seen.len == 264 && seen.buf[136] == 0x22 && seen.buf[263] == 0x22 && seen.buf[135] == 0x11);

	// A full filter of two sources: header 140 -> 144, length + 4.
	memset(&seen, 0, sizeof(seen));
	memset(c, 0, sizeof(c));
	compat_group_filter_head h = {};
	h.gf_interface = 3;
	h.gf_fmode = 1;
	h.gf_numsrc = 2;
	memcpy(c, &h, sizeof(h));
	memset(c + 140, 0x33, 128);
	memset(c + 268, 0x44, 128);
	KEXPECT(compat_mc_setsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, c, 396, fake_set) == 0);
	KEXPECT(seen.len == 400 && word(seen.buf) == 3 && word(seen.buf + 136) == 1 && word(seen.buf + 140) == 2);
	KEXPECT(seen.buf[144] == 0x33 && seen.buf[271] == 0x33 && seen.buf[272] == 0x44 && seen.buf[399] == 0x44);

	// More sources than the length holds: refused before the handler.
	memset(&seen, 0, sizeof(seen));
	h.gf_numsrc = 3;
	memcpy(c, &h, sizeof(h));
	KEXPECT(compat_mc_setsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, c, 396, fake_set) == -EINVAL);
	h.gf_numsrc = 0x7fffffff;
	memcpy(c, &h, sizeof(h));
	KEXPECT(compat_mc_setsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, c, 396, fake_set) == -EINVAL);
	KEXPECT(seen.calls == 0);

	// Any other option is the caller's record as it is.
	KEXPECT(compat_mc_setsockopt(nullptr, 0, 32, c, 5, fake_set) == 0);
	KEXPECT(seen.calls == 1 && seen.ptr == c && seen.len == 5);

	// Reading a filter: room for two sources, one returned.
	memset(&seen, 0, sizeof(seen));
	memset(c, 0, sizeof(c));
	h = {};
	h.gf_numsrc = 2;
	memcpy(c, &h, sizeof(h));
	memset(c + 268, 0x77, 128);
	int len = 396;
	KEXPECT(compat_mc_getsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, c, &len, fake_get) == 0);
	compat_group_filter_head got;
	memcpy(&got, c, sizeof(got));
	KEXPECT(seen.len == 400 && len == 268 && got.gf_interface == 9 && got.gf_fmode == 1 && got.gf_numsrc == 1);
	KEXPECT((unsigned char)c[140] == 0x5a && (unsigned char)c[267] == 0x5a && c[268] == 0x77);

	len = 100;
	KEXPECT(compat_mc_getsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, c, &len, fake_get) == -EINVAL);
	// The short length is the answer even where no record can be read.
	KEXPECT(compat_mc_getsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, (char *)0x10, &len, fake_get) == -EINVAL);
	len = 396;
	KEXPECT(compat_mc_getsockopt(nullptr, 0, COMPAT_MCAST_MSFILTER, (char *)0x10, &len, fake_get) == -EFAULT);
}
