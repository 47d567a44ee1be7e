// The multicast-filter options of 32-bit callers. Their records put the
// address storage right after a 32-bit interface word, where the native
// ones align it to 8: every field after the interface moves by 4.
#include "net/compat.h"
#include "vorix/compat_net_abi.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"

namespace {

constexpr unsigned SS_SIZE = sizeof(compat_sockaddr_storage);
constexpr unsigned GROUP_REQ = 8 + SS_SIZE, GROUP_SOURCE_REQ = 8 + 2 * SS_SIZE;
constexpr unsigned FILTER_HEAD = 8 + SS_SIZE + 8, COMPAT_FILTER_HEAD = sizeof(compat_group_filter_head);
static_assert(GROUP_REQ == 136 && GROUP_SOURCE_REQ == 264 && FILTER_HEAD == 144);

// Native filter header: interface, padding, group, mode, count.
void put_filter_head(char *n, const compat_group_filter_head &c)
{
	memcpy(n, &c.gf_interface, 4);
	memset(n + 4, 0, 4);
	memcpy(n + 8, &c.gf_group, SS_SIZE);
	memcpy(n + 8 + SS_SIZE, &c.gf_fmode, 4);
	memcpy(n + 12 + SS_SIZE, &c.gf_numsrc, 4);
}

// The scratch record comes from the kernel's heap; an allocation that
// cannot be had is an access failure, as a scratch area on the caller's
// stack would be.
char *scratch(size_t len) { return (char *)kzalloc(len, GFP_KERNEL | __GFP_NOWARN); }

} // namespace

extern "C" int compat_mc_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen,
				    compat_mc_set_fn setsockopt)
{
	unsigned clen, nlen;
	switch (optname) {
	case COMPAT_MCAST_JOIN_GROUP:
	case COMPAT_MCAST_LEAVE_GROUP:
		clen = sizeof(compat_group_req);
		nlen = GROUP_REQ;
		break;
	case COMPAT_MCAST_BLOCK_SOURCE:
	case COMPAT_MCAST_UNBLOCK_SOURCE:
	case COMPAT_MCAST_JOIN_SOURCE_GROUP:
	case COMPAT_MCAST_LEAVE_SOURCE_GROUP:
		clen = sizeof(compat_group_source_req);
		nlen = GROUP_SOURCE_REQ;
		break;
	case COMPAT_MCAST_MSFILTER: {
		compat_group_filter_head c;
		if (copy_from_user(&c, optval, sizeof(c)))
			return -EFAULT;
		if (optlen > 0x7fffffffU - 4)
			return -EFAULT;
		nlen = optlen + 4;
		if ((u64)nlen < FILTER_HEAD + (u64)SS_SIZE * c.gf_numsrc)
			return -EINVAL;
		char *n = scratch(nlen);
		if (!n)
			return -EFAULT;
		put_filter_head(n, c);
		int err = 0;
		if (copy_from_user(n + FILTER_HEAD, optval + COMPAT_FILTER_HEAD, (size_t)SS_SIZE * c.gf_numsrc))
			err = -EFAULT;
		if (!err) {
			kernel_uaccess_scope lifted;
			err = setsockopt(sk, level, optname, n, nlen);
		}
		kfree(n);
		return err;
	}
	default:
		return setsockopt(sk, level, optname, optval, optlen);
	}

	// The requests: interface word, padding, then the one or two
	// addresses unchanged.
	char n[GROUP_SOURCE_REQ] = {};
	char c[sizeof(compat_group_source_req)];
	if (copy_from_user(c, optval, clen))
		return -EFAULT;
	memcpy(n, c, 4);
	memcpy(n + 8, c + 4, clen - 4);
	kernel_uaccess_scope lifted;
	return setsockopt(sk, level, optname, n, nlen);
}

extern "C" int compat_mc_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen,
				    compat_mc_get_fn getsockopt)
{
	if (optname != COMPAT_MCAST_MSFILTER)
		return getsockopt(sk, level, optname, optval, optlen);

	int ulen;
	compat_group_filter_head c;
	if (get_user(ulen, optlen))
		return -EFAULT;
	// A length too short for the header is refused before the record is
	// read at all.
	if (ulen < 0 || ulen > 0x7fffffff - 4 || ulen + 4 < (int)FILTER_HEAD)
		return -EINVAL;
	if (copy_from_user(&c, optval, sizeof(c)))
		return -EFAULT;
	const int room = ulen + 4;
	int klen = room;
	char *n = scratch((size_t)klen);
	if (!n)
		return -EFAULT;
	put_filter_head(n, c);
	int err;
	{
		kernel_uaccess_scope lifted;
		err = getsockopt(sk, level, optname, n, &klen);
	}
	if (!err) {
		compat_group_filter_head back = c;
		memcpy(&back.gf_interface, n, 4);
		memcpy(&back.gf_fmode, n + 8 + SS_SIZE, 4);
		memcpy(&back.gf_numsrc, n + 12 + SS_SIZE, 4);
		int fit = klen > (int)FILTER_HEAD ? (klen - (int)FILTER_HEAD) / (int)SS_SIZE : 0;
		if (fit > (room - (int)FILTER_HEAD) / (int)SS_SIZE)
			fit = (room - (int)FILTER_HEAD) / (int)SS_SIZE;
		if (put_user(klen - 4, optlen) || copy_to_user(&((compat_group_filter_head *)optval)->gf_interface,
							       &back.gf_interface, 4) ||
		    copy_to_user(&((compat_group_filter_head *)optval)->gf_fmode, &back.gf_fmode, 8) ||
		    copy_to_user(optval + COMPAT_FILTER_HEAD, n + FILTER_HEAD, (size_t)fit * SS_SIZE))
			err = -EFAULT;
	}
	kfree(n);
	return err;
}
