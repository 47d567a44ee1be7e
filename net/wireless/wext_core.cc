// The wireless-extensions ioctl core: every command 0x8B00-0x8BFF is
// checked against its description, its argument copied in and out, and
// handed to the handler the device's driver registered; selected changes
// and driver events go to user space as routing-netlink link messages.
#include "net/iw_handler.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/compat.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/workqueue.h"

namespace {

// Runs a request in layers: a native or 32-bit entry point picks a pair of call functions, the
// dispatcher checks privilege and takes the rtnl lock, and the next step finds the device and its
// handler and calls the standard or private member of the pair. Arguments passed by pointer go
// through a zeroed kernel buffer. A handler may answer -EIWCOMMIT, which the call functions
// replace with the result of the driver's commit handler. Events are built at once without
// sleeping, queued per namespace, and sent later by a work item.
constexpr iw_ioctl_description null_d = {IW_HEADER_TYPE_NULL, 0, 0, 0, 0, 0};
constexpr iw_ioctl_description param_d = {IW_HEADER_TYPE_PARAM, 0, 0, 0, 0, 0};
constexpr iw_ioctl_description d(u8 type, u32 flags) { return {type, 0, 0, 0, 0, flags}; }
// For arguments passed by pointer. The limits count tokens, not bytes: a size of 16 with a maximum
// of 8 allows 128 bytes.
constexpr iw_ioctl_description pt(u16 size, u16 min, u16 max, u32 flags = 0)
{
	return {IW_HEADER_TYPE_POINT, 0, size, min, max, flags};
}

} // namespace

extern "C" {

// Indexed by command minus SIOCIWFIRST, so a row's position is its meaning and unused commands
// need a null_d row to hold their place. Command 0x8B1A, for example, uses row 26.
const iw_ioctl_description standard_ioctl[] = {
	/* 0x8B00 */ null_d,
	d(IW_HEADER_TYPE_CHAR, IW_DESCR_FLAG_DUMP),
	d(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_EVENT),
	d(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_DUMP),
	d(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_EVENT),
	d(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_DUMP),
	d(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_EVENT),
	d(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_DUMP),
	/* 0x8B08 */ param_d,
	param_d,
	null_d,
	pt(1, 0, 568, IW_DESCR_FLAG_DUMP),
	null_d,
	pt(sizeof(iw_priv_args), 0, 16, IW_DESCR_FLAG_NOMAX),
	null_d,
	pt(1, 0, sizeof(iw_statistics), IW_DESCR_FLAG_DUMP),
	/* 0x8B10 */ pt(sizeof(iw_sockaddr), 0, IW_MAX_SPY),
	pt(sizeof(iw_sockaddr) + sizeof(iw_quality), 0, IW_MAX_SPY),
	pt(sizeof(iw_thrspy), 1, 1),
	pt(sizeof(iw_thrspy), 1, 1),
	d(IW_HEADER_TYPE_ADDR, 0),
	d(IW_HEADER_TYPE_ADDR, IW_DESCR_FLAG_DUMP),
	pt(1, 20, 20),
	pt(sizeof(iw_sockaddr) + sizeof(iw_quality), 0, 64, IW_DESCR_FLAG_NOMAX),
	/* 0x8B18 */ pt(1, 0, 316),
	pt(1, 0, 4096, IW_DESCR_FLAG_NOMAX),
	pt(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_EVENT),
	pt(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_DUMP),
	pt(1, 0, IW_ESSID_MAX_SIZE),
	pt(1, 0, IW_ESSID_MAX_SIZE),
	null_d,
	null_d,
	/* 0x8B20 */ param_d,
	param_d,
	param_d,
	param_d,
	param_d,
	param_d,
	param_d,
	param_d,
	/* 0x8B28 */ param_d,
	param_d,
	pt(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT),
	pt(1, 0, 64, IW_DESCR_FLAG_DUMP | IW_DESCR_FLAG_RESTRICT),
	param_d,
	param_d,
	null_d,
	null_d,
	/* 0x8B30 */ pt(1, 0, 1024),
	pt(1, 0, 1024),
	param_d,
	param_d,
	pt(1, 40, 104),
	pt(1, 40, 104),
	pt(1, 36, 36),
};
const unsigned standard_ioctl_num = sizeof(standard_ioctl) / sizeof(standard_ioctl[0]);
// The rows run from 0x8B00 to 0x8B36. A row dropped or added by mistake would shift every later
// command onto the wrong description, and this stops the build instead.
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == 55);

// Indexed by event number minus IWEVFIRST; these are events that drivers raise by themselves and
// that have no ioctl behind them.
const iw_ioctl_description standard_event[] = {
	d(IW_HEADER_TYPE_ADDR, 0),
	d(IW_HEADER_TYPE_QUAL, 0),
	pt(1, 0, 256),
	d(IW_HEADER_TYPE_ADDR, 0),
	d(IW_HEADER_TYPE_ADDR, 0),
	pt(1, 0, 1024),
	pt(1, 0, 28),
	pt(1, 0, 1024),
	pt(1, 0, 1024),
	pt(1, 0, 24),
};
const unsigned standard_event_num = sizeof(standard_event) / sizeof(standard_event[0]);
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == 10);

// Event header sizes by header type: the length and command, then what
// of the argument an event carries.
const int event_type_size[] = {8, 0, 24, 0, 12, 16, 24, 0, 16, 16, 12};
// The 32-bit event header has no padding after length and command, so the argument starts at byte
// 4 instead of 8. A pointer argument shrinks from 16 to 8, because the padding after its length
// and flags goes too.
const int compat_event_type_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};

} // extern "C"

namespace {

constexpr int IW_EV_LCP_LEN = 8;
constexpr int IW_EV_POINT_OFF = 8; // the length field of iw_point
constexpr int IW_EV_COMPAT_LCP_LEN = 4;
// Bytes per element, indexed by the type bits of a private command's argument word after they are
// shifted down by 12.
constexpr int iw_priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

using standard_fn = int (*)(net_device *, iwreq *, unsigned, iw_request_info *, iw_handler);

// Filled in when wext_pernet_ops is registered; nlevents_of finds a namespace's queue through it,
// so no event may be queued before that.
int wext_net_id;
struct wext_net {
	sk_buff_head nlevents; // prepared event messages
};
sk_buff_head *nlevents_of(struct net *net) { return &((wext_net *)net_generic_ptr(net, wext_net_id))->nlevents; }

// ---- Core handlers ----

int iw_handler_get_iwstats(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	iw_statistics *stats = get_wireless_stats(dev);
	if (!stats)
		return -EOPNOTSUPP;
	// The buffer is large enough because row 0x0F of the table sets its size to exactly this
	// structure. The copy is made before the update bits are cleared, so this read still reports
	// them.
	memcpy(extra, stats, sizeof(iw_statistics));
	wrqu->data.length = sizeof(iw_statistics);
	// A non-zero flags word asks that the next read see only new values.
	if (wrqu->data.flags != 0)
		stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
	return 0;
}

int iw_handler_get_private(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	// Not checked for null here: the dispatcher takes this path only for a device that has a
	// handler table.
	const iw_handler_def *h = dev->wireless_handlers;
	if (h->num_private_args == 0 || !h->private_args)
		return -EOPNOTSUPP;
	// The length is still the caller's own, since this command is marked NOMAX. With 20
	// descriptions and room for 18 the call fails before the copy; with room for 20 or more the
	// buffer was enlarged to match.
	if (wrqu->data.length < h->num_private_args) {
		wrqu->data.length = h->num_private_args;
		return -E2BIG;
	}
	wrqu->data.length = h->num_private_args;
	memcpy(extra, h->private_args, sizeof(iw_priv_args) * wrqu->data.length);
	return 0;
}

iw_handler get_handler(net_device *dev, unsigned int cmd)
{
	const iw_handler_def *h = dev->wireless_handlers;
	if (!h)
		return nullptr;
	// Unsigned arithmetic lets one comparison test both ends of the range: a command below the
	// base wraps to a huge index and fails the test.
	unsigned index = cmd - SIOCIWFIRST;
	if (index < h->num_standard)
		return h->standard[index];
	index = cmd - SIOCIWFIRSTPRIV;
	if (index < h->num_private)
		return h->private_[index];
	return nullptr;
}

int call_commit_handler(net_device *dev)
{
	// Slot 0 of the standard handlers is the commit handler. A device that is down, or a driver
	// without one, yields 0, so the original request still succeeds.
	const iw_handler_def *h = dev->wireless_handlers;
	if (netif_running(dev) && h && h->num_standard > 0 && h->standard[0])
		return h->standard[0](dev, nullptr, nullptr, nullptr);
	return 0;
}

// ---- Standard commands ----

int ioctl_standard_iw_point(iw_point *iwp, unsigned int cmd, const iw_ioctl_description *descr, iw_handler handler,
			    net_device *dev, iw_request_info *info)
{
	int user_length = 0;
	// Room for the largest answer the description allows, whatever length the caller gave, because
	// the handler may fill all of it.
	int extra_size = descr->max_tokens * descr->token_size;
	int essid_compat = 0;

	// Old programs counted the terminating zero of a name in its length.
	switch (cmd) {
	case SIOCSIWESSID:
	case SIOCGIWESSID:
	case SIOCSIWNICKN:
	case SIOCGIWNICKN:
		// One more than the longest name can only mean that the terminator was counted. With a
		// maximum of 32, a length of 33 is treated as 32 and the extra byte is remembered.
		if (iwp->length == descr->max_tokens + 1) {
			essid_compat = 1;
		} else if (IW_IS_SET(cmd) && iwp->length != 0) {
			char essid[IW_ESSID_MAX_SIZE + 1];
			unsigned len = iwp->length * descr->token_size;
			// Must come before the copy, which would otherwise run past the end of the stack
			// buffer.
			if (len > IW_ESSID_MAX_SIZE)
				return -EFAULT;
			if (copy_from_user(essid, iwp->pointer, len))
				return -EFAULT;
			// A set of "net" with length 4 ends in a zero byte, so the handler will be given
			// length 3.
			if (essid[iwp->length - 1] == '\0')
				essid_compat = 1;
		}
		break;
	}
	// From here to the handler's return the length excludes the terminator, so the limits below
	// and the driver see the bare name.
	iwp->length = (u16)(iwp->length - essid_compat);

	if (IW_IS_SET(cmd)) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		if (iwp->length > descr->max_tokens)
			return -E2BIG;
		if (iwp->length < descr->min_tokens)
			return -EINVAL;
	} else {
		// A get without a buffer fails before the driver is asked.
		if (!iwp->pointer)
			return -EFAULT;
		// The caller's own length, the terminating zero of an old-style
		// name included: that is the room its buffer has.
		user_length = iwp->length + essid_compat;
		// Some answers, such as scan results, can exceed the table's maximum. A caller offering
		// 20000 one-byte tokens against a maximum of 4096 gets a buffer of 20000.
		if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
			extra_size = user_length * descr->token_size;
	}

	// A name answered to an old-style get grows by its terminating zero.
	extra_size += essid_compat;
	// Zeroed, so bytes the handler leaves unset reach the user as zeros and not as old kernel
	// memory; it also supplies the terminator of an old-style name.
	char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
	if (!extra)
		return -ENOMEM;
	int err;
	if (IW_IS_SET(cmd) && iwp->length != 0) {
		// Fits the buffer, because a set longer than max_tokens was already refused.
		if (copy_from_user(extra, iwp->pointer, (unsigned long)iwp->length * descr->token_size)) {
			err = -EFAULT;
			goto out;
		}
		if (cmd == SIOCSIWENCODEEXT) {
			// The extended key record: 40 bytes, its key length at byte 38.
			u16 key_len;
			// The description's minimum of 40 tokens guarantees that these two bytes were copied
			// in.
			memcpy(&key_len, extra + 38, sizeof(key_len));
			// The record must hold the key it announces: length 45 with a key length of 5 passes,
			// with 13 it would need 53 and is refused before the driver reads past the data.
			if (iwp->length < 40u + key_len) {
				err = -EFAULT;
				goto out;
			}
		}
	}
	// Tells the handler how much room the buffer has. NOMAX commands keep the caller's length,
	// since it set the buffer's size.
	if (IW_IS_GET(cmd) && !(descr->flags & IW_DESCR_FLAG_NOMAX))
		iwp->length = descr->max_tokens;

	err = handler(dev, info, (iwreq_data *)iwp, extra);
	// Counts the terminator again for an old-style caller: a three-letter name is reported,
	// checked and copied as 4 bytes.
	iwp->length = (u16)(iwp->length + essid_compat);

	if (!err && IW_IS_GET(cmd)) {
		unsigned long bytes = (unsigned long)iwp->length * descr->token_size;
		// Neither more than the caller has room for nor more than was
		// allocated: a driver's over-long answer must not copy out memory
		// that is not its answer.
		if (user_length < iwp->length || bytes > (unsigned long)extra_size) {
			err = -E2BIG;
			goto out;
		}
		if (copy_to_user(iwp->pointer, extra, bytes)) {
			err = -EFAULT;
			goto out;
		}
	}
	if ((descr->flags & IW_DESCR_FLAG_EVENT) && err == -EIWCOMMIT)
		wireless_send_event(dev, cmd, (iwreq_data *)iwp, (descr->flags & IW_DESCR_FLAG_RESTRICT) ? nullptr : extra);
out:
	kfree(extra);
	return err;
}

int ioctl_standard_call(net_device *dev, iwreq *iwr, unsigned int cmd, iw_request_info *info, iw_handler handler)
{
	// A command below the range wraps around and is refused by the same test as one past the end,
	// such as 0x8B37 with index 55.
	if (cmd - SIOCIWFIRST >= standard_ioctl_num)
		return -EOPNOTSUPP;
	const iw_ioctl_description *descr = &standard_ioctl[cmd - SIOCIWFIRST];
	int ret;
	// Such an argument lies wholly inside the request, so the handler works on it in place and
	// gets no extra buffer.
	if (descr->header_type != IW_HEADER_TYPE_POINT) {
		ret = handler(dev, info, &iwr->u, nullptr);
		if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
			wireless_send_event(dev, cmd, &iwr->u, nullptr);
	} else {
		ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
	}
	// Done after the handler has accepted the change, and the caller sees the commit's result
	// instead of the internal code.
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

int compat_standard_call(net_device *dev, iwreq *iwr, unsigned int cmd, iw_request_info *info, iw_handler handler)
{
	if (cmd - SIOCIWFIRST >= standard_ioctl_num)
		return -EOPNOTSUPP;
	const iw_ioctl_description *descr = &standard_ioctl[cmd - SIOCIWFIRST];
	// Only a pointer argument has a different layout for 32-bit callers; the others can use the
	// native path unchanged.
	if (descr->header_type != IW_HEADER_TYPE_POINT)
		return ioctl_standard_call(dev, iwr, cmd, info, handler);
	// With a 4-byte pointer, length and flags lie at bytes 4 and 6 instead of 8 and 10, so the
	// argument is widened into a native iw_point first.
	auto *iwp_compat = (compat_iw_point *)&iwr->u.data;
	iw_point iwp;
	iwp.pointer = compat_ptr(iwp_compat->pointer);
	iwp.length = iwp_compat->length;
	iwp.flags = iwp_compat->flags;
	int err = ioctl_standard_iw_point(&iwp, cmd, descr, handler, dev, info);
	// Written back in the narrow layout because the entry point returns the whole request to the
	// user after a successful get.
	iwp_compat->pointer = (u32)(unsigned long)iwp.pointer;
	iwp_compat->length = iwp.length;
	iwp_compat->flags = iwp.flags;
	// A 32-bit caller's change is committed as a native one's is, not
	// left pending with -EINPROGRESS handed back as a failure.
	if (err == -EIWCOMMIT)
		err = call_commit_handler(dev);
	return err;
}

// ---- Private commands ----

int get_priv_size(u16 args) { return (args & IW_PRIV_SIZE_MASK) * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12]; }

int adjust_priv_size(u16 args, const iw_point *iwp)
{
	// For variable-size answers: the handler's element count, capped at the declared maximum. With
	// 16 four-byte integers declared, a count of 5 gives 20 bytes and a count of 40 gives 64, so
	// the copy stays inside the buffer.
	int num = iwp->length;
	int max = args & IW_PRIV_SIZE_MASK;
	if (max < num)
		num = max;
	return num * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

// The description of a private command and the size of its data outside
// the request (0: the data live in the request's 16 bytes).
int get_priv_descr_and_size(net_device *dev, unsigned int cmd, const iw_priv_args **descrp)
{
	const iw_handler_def *h = dev->wireless_handlers;
	const iw_priv_args *descr = nullptr;
	int extra_size = 0;
	// The first match wins. A command the driver did not describe leaves the description null and
	// the size 0, and is then handled inside the request.
	for (int i = 0; h->private_args && i < h->num_private_args; i++) {
		if (cmd == h->private_args[i].cmd) {
			descr = &h->private_args[i];
			break;
		}
	}
	if (descr) {
		if (IW_IS_SET(cmd)) {
			// A sub-command's first 4 bytes select it.
			int offset = descr->name[0] == '\0' ? (int)sizeof(u32) : 0;
			// Only fixed-size data can stay in the request, and only if they fit its 16 bytes.
			// Four 4-byte integers fit exactly; as a sub-command they need 16 + 4 = 20 and go
			// through the pointer.
			extra_size = get_priv_size(descr->set_args);
			if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= IFNAMSIZ)
				extra_size = 0;
		} else {
			extra_size = get_priv_size(descr->get_args);
			if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= IFNAMSIZ)
				extra_size = 0;
		}
	}
	*descrp = descr;
	return extra_size;
}

int ioctl_private_iw_point(iw_point *iwp, unsigned int cmd, const iw_priv_args *descr, iw_handler handler,
			   net_device *dev, iw_request_info *info, int extra_size)
{
	if (IW_IS_SET(cmd)) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		// Without this limit a driver that trusts the length could read past the buffer, which is
		// sized from the declared maximum.
		if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
			return -E2BIG;
	} else if (!iwp->pointer) {
		return -EFAULT;
	}
	char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
	if (!extra)
		return -ENOMEM;
	int err = 0;
	if (IW_IS_SET(cmd) && iwp->length != 0 && copy_from_user(extra, iwp->pointer, (unsigned long)extra_size)) {
		err = -EFAULT;
		goto out;
	}
	err = handler(dev, info, (iwreq_data *)iwp, extra);
	if (!err && IW_IS_GET(cmd)) {
		// A fixed-size answer is copied at its full declared size; otherwise the count the handler
		// left in the length decides.
		if (!(descr->get_args & IW_PRIV_SIZE_FIXED))
			extra_size = adjust_priv_size(descr->get_args, iwp);
		if (copy_to_user(iwp->pointer, extra, (unsigned long)extra_size))
			err = -EFAULT;
	}
out:
	kfree(extra);
	return err;
}

int ioctl_private_call(net_device *dev, iwreq *iwr, unsigned int cmd, iw_request_info *info, iw_handler handler)
{
	const iw_priv_args *descr;
	int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
	int ret;
	// The handler's extra pointer aims at the request's own union, so it reads and writes small
	// data in place. The description may be null here and is not used.
	if (extra_size == 0)
		ret = handler(dev, info, &iwr->u, (char *)&iwr->u);
	else
		ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info, extra_size);
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

int compat_private_call(net_device *dev, iwreq *iwr, unsigned int cmd, iw_request_info *info, iw_handler handler)
{
	const iw_priv_args *descr;
	int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
	int ret;
	if (extra_size == 0) {
		ret = handler(dev, info, &iwr->u, (char *)&iwr->u);
	} else {
		// The same widening and narrowing as for standard commands; data held inside the request
		// need no conversion.
		auto *iwp_compat = (compat_iw_point *)&iwr->u.data;
		iw_point iwp;
		iwp.pointer = compat_ptr(iwp_compat->pointer);
		iwp.length = iwp_compat->length;
		iwp.flags = iwp_compat->flags;
		ret = ioctl_private_iw_point(&iwp, cmd, descr, handler, dev, info, extra_size);
		iwp_compat->pointer = (u32)(unsigned long)iwp.pointer;
		iwp_compat->length = iwp.length;
		iwp_compat->flags = iwp.flags;
	}
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

// ---- Dispatch ----

int wireless_process_ioctl(struct net *net, iwreq *iwr, unsigned int cmd, iw_request_info *info, standard_fn standard,
			   standard_fn private_fn)
{
	// This lookup takes no reference on the device; the rtnl lock held by the dispatcher keeps it
	// from going away during the call.
	net_device *dev = __dev_get_by_name(net, iwr->ifr_name);
	if (!dev)
		return -ENODEV;
	// Statistics and the list of private commands are answered by the core, even for a device that
	// is registered but not present.
	if (cmd == SIOCGIWSTATS)
		return standard(dev, iwr, cmd, info, iw_handler_get_iwstats);
	if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
		return standard(dev, iwr, cmd, info, iw_handler_get_private);
	if (!netif_device_present(dev))
		return -ENODEV;
	// The driver's handler table comes first, and the plain ioctl hook is only a fallback for
	// commands with no handler there.
	iw_handler handler = get_handler(dev, cmd);
	if (handler)
		return cmd < SIOCIWFIRSTPRIV ? standard(dev, iwr, cmd, info, handler)
					     : private_fn(dev, iwr, cmd, info, handler);
	if (dev->netdev_ops && dev->netdev_ops->ndo_do_ioctl)
		return dev->netdev_ops->ndo_do_ioctl(dev, iwr, (int)cmd);
	return -EOPNOTSUPP;
}

int wext_permission_check(unsigned int cmd)
{
	// Changing settings needs privilege, and so do the two gets that can return encryption keys.
	if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	return 0;
}

int wext_ioctl_dispatch(struct net *net, iwreq *iwr, unsigned int cmd, iw_request_info *info, standard_fn standard,
			standard_fn private_fn)
{
	int ret = wext_permission_check(cmd);
	if (ret)
		return ret;
	// Must run before the lock is taken: it may load a driver module, and registering a device
	// takes the rtnl lock itself. Permission is checked earlier still, so a refused command loads
	// nothing.
	dev_load(net, iwr->ifr_name);
	rtnl_lock();
	ret = wireless_process_ioctl(net, iwr, cmd, info, standard, private_fn);
	rtnl_unlock();
	return ret;
}

// ---- Events ----

nlmsghdr *rtnetlink_ifinfo_prep(net_device *dev, sk_buff *skb)
{
	// The message is left open on success, so the caller can add the event attribute and must then
	// close it with nlmsg_end.
	nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
	if (!nlh)
		return nullptr;
	auto *r = (ifinfomsg *)nlmsg_data(nlh);
	r->ifi_family = AF_UNSPEC;
	r->__ifi_pad = 0;
	r->ifi_type = netdev_type_hint(dev);
	r->ifi_index = dev->ifindex;
	r->ifi_flags = dev_get_flags(dev);
	r->ifi_change = 0;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
		// Takes the half-written message off the buffer again; the buffer itself stays with the
		// caller.
		nlmsg_cancel(skb, nlh);
		return nullptr;
	}
	return nlh;
}

// Runs in process context, where waiting for the rtnl lock is allowed. One run empties the queues
// of all namespaces, so many events may share a single scheduling of the work.
void wireless_nlevent_process(work_item *)
{
	rtnl_lock();
	struct net *net;
	list_for_each_entry(net, &net_namespace_list, list) {
		sk_buff *skb;
		while ((skb = skb_dequeue(nlevents_of(net))))
			rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
	}
	rtnl_unlock();
}

DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

int wext_pernet_init(struct net *net)
{
	skb_queue_head_init(nlevents_of(net));
	return 0;
}

// Frees events still waiting when the namespace goes away, as nothing would deliver them
// afterwards.
void wext_pernet_exit(struct net *net) { skb_queue_purge(nlevents_of(net)); }

// With an id and a size given, the namespace core allocates a wext_net for each namespace before
// calling init.
pernet_operations wext_pernet_ops = {
	.list = LIST_HEAD_INIT(wext_pernet_ops.list),
	.init = wext_pernet_init,
	.exit = wext_pernet_exit,
	.exit_batch = nullptr,
	.id = &wext_net_id,
	.size = sizeof(wext_net),
};

int wext_proc_net_init(struct net *net) { return wext_proc_init(net); }
void wext_proc_net_exit(struct net *net) { wext_proc_exit(net); }

pernet_operations wext_proc_ops = {
	.list = LIST_HEAD_INIT(wext_proc_ops.list),
	.init = wext_proc_net_init,
	.exit = wext_proc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

// The event queues are set up before the proc entries, and a failure of the second step removes
// the first, so the result is both or neither.
extern "C" int wireless_nlevent_init(void)
{
	int err = register_pernet_subsys(&wext_pernet_ops);
	if (err)
		return err;
	err = register_pernet_subsys(&wext_proc_ops);
	if (err)
		unregister_pernet_subsys(&wext_pernet_ops);
	return err;
}

// This level runs before ordinary device initcalls, so the queues exist when built-in drivers
// start sending events.
subsys_initcall(wireless_nlevent_init);

extern "C" {

// The request is already in kernel memory; arg is the user address it is written back to, and only
// after a successful get.
int wext_handle_ioctl(struct net *net, iwreq *iwr, unsigned int cmd, void *arg)
{
	iw_request_info info = {.cmd = (u16)cmd, .flags = 0};
	int ret = wext_ioctl_dispatch(net, iwr, cmd, &info, ioctl_standard_call, ioctl_private_call);
	if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(iwreq)))
		return -EFAULT;
	return ret;
}

int compat_wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg)
{
	void *argp = compat_ptr((compat_uptr_t)arg);
	iwreq iwr;
	if (copy_from_user(&iwr, argp, sizeof(iwr)))
		return -EFAULT;
	// The name comes straight from the user and may lack a terminator, which the search below
	// relies on.
	iwr.ifr_name[IFNAMSIZ - 1] = 0;
	// An alias name selects its base device: "wlan0:1" becomes "wlan0".
	if (char *colon = strchr(iwr.ifr_name, ':'))
		*colon = 0;
	// The flag lets a handler see that the caller is 32-bit and lay out any nested data
	// accordingly.
	iw_request_info info = {.cmd = (u16)cmd, .flags = IW_REQUEST_FLAG_COMPAT};
	int ret = wext_ioctl_dispatch(net, &iwr, cmd, &info, compat_standard_call, compat_private_call);
	if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(argp, &iwr, sizeof(iwr)))
		return -EFAULT;
	return ret;
}

void wireless_send_event(net_device *dev, unsigned int cmd, iwreq_data *wrqu, const char *extra)
{
	const iw_ioctl_description *descr = nullptr;
	int extra_len = 0;
	int wrqu_off = 0;

	if (cmd == SIOCGIWSCAN && extra) {
		printk(KERN_WARNING "%s (WE) : scan results are not sent as events\n", dev->name);
		// The event still goes out, but with only length and flags, as a notice that results can
		// be fetched.
		extra = nullptr;
	}
	// Private commands also fall in this branch, but their index lies past the table (0x8BE0 gives
	// 224), so they end as unknown events below.
	if (cmd <= SIOCIWLAST) {
		if (cmd - SIOCIWFIRST < standard_ioctl_num)
			descr = &standard_ioctl[cmd - SIOCIWFIRST];
	} else if (cmd - IWEVFIRST < standard_event_num) {
		descr = &standard_event[cmd - IWEVFIRST];
	}
	if (!descr) {
		printk(KERN_ERR "%s (WE) : Invalid/Unknown Wireless Event (0x%04X)\n", dev->name, cmd);
		return;
	}
	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		// The table's maximum applies here even to commands marked NOMAX, and the length must be
		// right because it decides how much of extra is read.
		if (wrqu->data.length > descr->max_tokens) {
			printk(KERN_ERR "%s (WE) : Wireless Event too big (%d)\n", dev->name, wrqu->data.length);
			return;
		}
		if (wrqu->data.length < descr->min_tokens) {
			printk(KERN_ERR "%s (WE) : Wireless Event too small (%d)\n", dev->name, wrqu->data.length);
			return;
		}
		if (extra)
			extra_len = wrqu->data.length * descr->token_size;
		// Skips the 8-byte native pointer, so the event starts with the length and never exposes a
		// kernel address.
		wrqu_off = IW_EV_POINT_OFF;
	}

	int hdr_len = event_type_size[descr->header_type];
	// A five-byte name makes 16 + 5 = 21 here and 8 + 5 = 13 in the 32-bit copy.
	int event_len = hdr_len + extra_len;
	// Drivers may raise events where sleeping is not allowed, hence the atomic allocation; when it
	// fails the event is dropped.
	sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
	if (!skb)
		return;
	nlmsghdr *nlh = rtnetlink_ifinfo_prep(dev, skb);
	nla_header *nla = nlh ? nla_reserve(skb, IFLA_WIRELESS, event_len) : nullptr;
	if (!nla) {
		if (!nlh)
			printk(KERN_WARNING "%s (WE) : no room for the link header\n", dev->name);
		kfree_skb(skb);
		return;
	}
	auto *event = (iw_event *)nla_data(nla);
	// Clears the padding as well, which would otherwise carry old kernel bytes to user space.
	memset(event, 0, (size_t)hdr_len);
	event->len = (u16)event_len;
	event->cmd = (u16)cmd;
	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		// Length and flags only: the rest of the argument is its pointer
		// and padding, which user space has no use for.
		memcpy(&event->u, (char *)wrqu + wrqu_off, 2 * sizeof(u16));
	} else {
		// The size table counts the 8 header bytes, so this copies just the argument, and nothing
		// for a type that has none.
		memcpy(&event->u, (char *)wrqu + wrqu_off, (size_t)(hdr_len - IW_EV_LCP_LEN));
	}
	if (extra_len)
		memcpy((char *)event + hdr_len, extra, (size_t)extra_len);
	nlmsg_end(skb, nlh);

	// The same event in the 32-bit layout, for 32-bit receivers.
	hdr_len = compat_event_type_size[descr->header_type];
	event_len = hdr_len + extra_len;
	sk_buff *compskb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
	// Without its 32-bit twin the native message is dropped too, so the two kinds of receiver
	// never see different events.
	if (!compskb) {
		kfree_skb(skb);
		return;
	}
	nlh = rtnetlink_ifinfo_prep(dev, compskb);
	nla = nlh ? nla_reserve(compskb, IFLA_WIRELESS, event_len) : nullptr;
	if (!nla) {
		kfree_skb(skb);
		kfree_skb(compskb);
		return;
	}
	auto *ce = (char *)nla_data(nla);
	memset(ce, 0, (size_t)hdr_len);
	// Built from plain 16-bit arrays because the native event structure has its argument at the
	// wrong offset for this layout.
	u16 lc[2] = {(u16)event_len, (u16)cmd};
	memcpy(ce, lc, sizeof(lc));
	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		u16 lf[2] = {wrqu->data.length, wrqu->data.flags};
		memcpy(ce + IW_EV_COMPAT_LCP_LEN, lf, sizeof(lf));
	} else {
		memcpy(ce + IW_EV_COMPAT_LCP_LEN, wrqu, (size_t)(hdr_len - IW_EV_COMPAT_LCP_LEN));
	}
	if (extra_len)
		memcpy(ce + hdr_len, extra, (size_t)extra_len);
	nlmsg_end(compskb, nlh);

	// The 32-bit message now belongs to the native one: they are queued as one buffer, and freeing
	// the first frees both.
	skb_shinfo(skb)->frag_list = compskb;
	// Queued before the work is scheduled, so a worker already pending or started by the next line
	// finds it.
	skb_queue_tail(nlevents_of(dev_net(dev)), skb);
	schedule_work(&wireless_nlevent_work);
}
EXPORT_SYMBOL(wireless_send_event);

} // extern "C"
