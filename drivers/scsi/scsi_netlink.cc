// The SCSI transport netlink channel: transports and host drivers exchange
// messages with user-space daemons over protocol 18. The midlayer itself
// routes the generic transport's vendor messages to the driver registered
// for the vendor. Handlers run outside scsi_nl_lock with a use count held,
// which removal waits for.
#include "vorix/scsi_netlink.h"

#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/netlink.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_netlink_abi.h"
#include "vorix/security.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {

struct scsi_nl_transport {
	int (*msg_handler)(sk_buff *skb);
	void (*event_handler)(notifier_block *, unsigned long, void *);
	unsigned int refcnt;
	int flags;
};

struct scsi_nl_drvr {
	list_head next;
	int (*dmsg_handler)(Scsi_Host *shost, void *payload, u32 len, u32 pid);
	void (*devt_handler)(notifier_block *, unsigned long, void *);
	const scsi_host_template *hostt;
	u64 vendor_id;
	unsigned int refcnt;
	int flags;
};

constexpr int HANDLER_DELETING = 0x1;
constexpr unsigned long STATE_EHANDLER_BSY = 0;

struct sock *scsi_nl_sock;
DEFINE_SPINLOCK(scsi_nl_lock);
scsi_nl_transport transports[SCSI_NL_MAX_TRANSPORTS];
LIST_HEAD(scsi_nl_drivers);
unsigned long scsi_nl_state;

// Registrations wait once, briefly, for a running event dispatch.
void wait_for_events(unsigned long *flags) __requires(scsi_nl_lock)
{
	if (test_bit(STATE_EHANDLER_BSY, &scsi_nl_state)) {
		spin_unlock_irqrestore(&scsi_nl_lock, *flags);
		msleep(1);
		spin_lock_irqsave(&scsi_nl_lock, *flags);
	}
}

void scsi_nl_rcv_msg(sk_buff *skb)
{
	while (skb->len >= NLMSG_HDRLEN) {
		int err = 0;
		auto *nlh = (nlmsghdr *)skb->data;
		if (nlh->nlmsg_len < sizeof(nlmsghdr) + sizeof(scsi_nl_hdr) || skb->len < nlh->nlmsg_len) {
			printk(KERN_WARNING "%s: discarding partial skb\n", "scsi_nl_rcv_msg");
			return;
		}
		u32 rlen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (rlen > skb->len)
			rlen = skb->len;
		auto *hdr = (scsi_nl_hdr *)nlmsg_data(nlh);
		if (nlh->nlmsg_type != SCSI_TRANSPORT_MSG) {
			err = -EBADMSG;
		} else if (hdr->version != SCSI_NL_VERSION || hdr->magic != SCSI_NL_MAGIC) {
			err = -EPROTOTYPE;
		} else if (security_netlink_recv(skb, CAP_SYS_ADMIN)) {
			err = -EPERM;
		} else if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN + hdr->msglen) {
			printk(KERN_WARNING "%s: discarding partial message\n", "scsi_nl_rcv_msg");
		} else {
			unsigned long flags;
			spin_lock_irqsave(&scsi_nl_lock, flags);
			u8 tport = hdr->transport;
			if (tport < SCSI_NL_MAX_TRANSPORTS && transports[tport].msg_handler &&
			    !(transports[tport].flags & HANDLER_DELETING)) {
				transports[tport].refcnt++;
				spin_unlock_irqrestore(&scsi_nl_lock, flags);
				err = transports[tport].msg_handler(skb);
				spin_lock_irqsave(&scsi_nl_lock, flags);
				transports[tport].refcnt--;
			} else {
				err = -ENOENT;
			}
			spin_unlock_irqrestore(&scsi_nl_lock, flags);
		}
		if (err || (nlh->nlmsg_flags & NLM_F_ACK))
			netlink_ack(skb, nlh, err);
		skb_pull(skb, rlen);
	}
}

int scsi_nl_rcv_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *n = (netlink_notify *)ptr;
	if (n->protocol != NETLINK_SCSITRANSPORT)
		return NOTIFY_DONE;

	unsigned long flags;
	spin_lock_irqsave(&scsi_nl_lock, flags);
	set_bit(STATE_EHANDLER_BSY, &scsi_nl_state);
	for (auto &t : transports) {
		if (t.event_handler) {
			spin_unlock_irqrestore(&scsi_nl_lock, flags);
			t.event_handler(nullptr, event, ptr);
			spin_lock_irqsave(&scsi_nl_lock, flags);
		}
	}
	scsi_nl_drvr *driver;
	list_for_each_entry(driver, &scsi_nl_drivers, next) {
		if (!(driver->flags & HANDLER_DELETING) && driver->devt_handler) {
			spin_unlock_irqrestore(&scsi_nl_lock, flags);
			driver->devt_handler(nullptr, event, ptr);
			spin_lock_irqsave(&scsi_nl_lock, flags);
		}
	}
	clear_bit(STATE_EHANDLER_BSY, &scsi_nl_state);
	spin_unlock_irqrestore(&scsi_nl_lock, flags);
	return NOTIFY_DONE;
}

notifier_block scsi_netlink_notifier = {.notifier_call = scsi_nl_rcv_event};

int scsi_generic_msg_handler(sk_buff *skb)
{
	auto *nlh = (nlmsghdr *)skb->data;
	auto *snlh = (scsi_nl_hdr *)nlmsg_data(nlh);
	int err = 0;

	if (snlh->msgtype == SCSI_NL_SHOST_VENDOR) {
		auto *msg = (scsi_nl_host_vendor_msg *)snlh;
		// The receive checked the message against msglen: the vendor
		// header and the data it announces must lie within msglen.
		if (snlh->msglen < sizeof(*msg) || snlh->msglen - sizeof(*msg) < msg->vmsg_datalen) {
			printk(KERN_WARNING "%s: Msgtype %d failed - err %d\n", "scsi_generic_msg_handler",
			       snlh->msgtype, -EINVAL);
			return -EINVAL;
		}
		unsigned long flags;
		spin_lock_irqsave(&scsi_nl_lock, flags);
		scsi_nl_drvr *found = nullptr, *driver;
		list_for_each_entry(driver, &scsi_nl_drivers, next) {
			if (driver->vendor_id == msg->vendor_id) {
				found = driver;
				break;
			}
		}
		if (!found || !found->dmsg_handler) {
			err = -ESRCH;
		} else if (found->flags & HANDLER_DELETING) {
			err = -ESHUTDOWN;
		} else {
			found->refcnt++;
			spin_unlock_irqrestore(&scsi_nl_lock, flags);
			Scsi_Host *shost = scsi_host_lookup(msg->host_no);
			if (!shost) {
				err = -ENODEV;
			} else {
				if (shost->hostt != found->hostt)
					err = -EINVAL;
				else
					err = found->dmsg_handler(shost, msg + 1, msg->vmsg_datalen, NETLINK_CB(skb).pid);
				scsi_host_put(shost);
			}
			spin_lock_irqsave(&scsi_nl_lock, flags);
			found->refcnt--;
		}
		spin_unlock_irqrestore(&scsi_nl_lock, flags);
	} else {
		err = -EBADR;
	}
	if (err)
		printk(KERN_WARNING "%s: Msgtype %d failed - err %d\n", "scsi_generic_msg_handler", snlh->msgtype, err);
	return err;
}

} // namespace

extern "C" {

int scsi_nl_add_transport(u8 tport, int (*msg_handler)(void *skb),
			  void (*event_handler)(notifier_block *, unsigned long, void *))
{
	if (tport >= SCSI_NL_MAX_TRANSPORTS)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&scsi_nl_lock, flags);
	wait_for_events(&flags);
	int err = 0;
	if (transports[tport].msg_handler || transports[tport].event_handler) {
		err = -EALREADY;
	} else {
		transports[tport].msg_handler = (int (*)(sk_buff *))msg_handler;
		transports[tport].event_handler = event_handler;
		transports[tport].flags = 0;
		transports[tport].refcnt = 0;
	}
	spin_unlock_irqrestore(&scsi_nl_lock, flags);
	return err;
}

void scsi_nl_remove_transport(u8 tport)
{
	if (tport >= SCSI_NL_MAX_TRANSPORTS)
		return;
	unsigned long flags;
	spin_lock_irqsave(&scsi_nl_lock, flags);
	wait_for_events(&flags);
	transports[tport].flags |= HANDLER_DELETING;
	while (transports[tport].refcnt) {
		spin_unlock_irqrestore(&scsi_nl_lock, flags);
		schedule_timeout_uninterruptible(250);
		spin_lock_irqsave(&scsi_nl_lock, flags);
	}
	transports[tport] = scsi_nl_transport{};
	spin_unlock_irqrestore(&scsi_nl_lock, flags);
}

int scsi_nl_add_driver(u64 vendor_id, const scsi_host_template *hostt,
		       int (*nlmsg_handler)(Scsi_Host *shost, void *payload, u32 len, u32 pid),
		       void (*nlevt_handler)(notifier_block *, unsigned long, void *))
{
	auto *driver = (scsi_nl_drvr *)kzalloc(sizeof(scsi_nl_drvr), GFP_KERNEL);
	if (!driver) {
		printk(KERN_ERR "%s: allocation failure\n", "scsi_nl_add_driver");
		return -ENOMEM;
	}
	driver->dmsg_handler = nlmsg_handler;
	driver->devt_handler = nlevt_handler;
	driver->hostt = hostt;
	driver->vendor_id = vendor_id;

	unsigned long flags;
	spin_lock_irqsave(&scsi_nl_lock, flags);
	wait_for_events(&flags);
	list_add_tail(&driver->next, &scsi_nl_drivers);
	spin_unlock_irqrestore(&scsi_nl_lock, flags);
	return 0;
}

void scsi_nl_remove_driver(u64 vendor_id)
{
	unsigned long flags;
	spin_lock_irqsave(&scsi_nl_lock, flags);
	wait_for_events(&flags);
	scsi_nl_drvr *driver;
	list_for_each_entry(driver, &scsi_nl_drivers, next) {
		if (driver->vendor_id != vendor_id)
			continue;
		driver->flags |= HANDLER_DELETING;
		while (driver->refcnt) {
			spin_unlock_irqrestore(&scsi_nl_lock, flags);
			schedule_timeout_uninterruptible(250);
			spin_lock_irqsave(&scsi_nl_lock, flags);
		}
		list_del(&driver->next);
		spin_unlock_irqrestore(&scsi_nl_lock, flags);
		kfree(driver);
		return;
	}
	spin_unlock_irqrestore(&scsi_nl_lock, flags);
	printk(KERN_ERR "%s: removal of driver failed - vendor_id 0x%llx\n", "scsi_nl_remove_driver",
	       (unsigned long long)vendor_id);
}

// A transport's message to a daemon: the SCSI header says how long it is.
void scsi_nl_send_transport_msg(u32 pid, scsi_nl_hdr *hdr)
{
	const char *fn = "netlink socket";
	int err = -ENOENT;
	sk_buff *skb;
	nlmsghdr *nlh;
	u32 len = NLMSG_SPACE(hdr->msglen);
	if (!scsi_nl_sock)
		goto msg_fail;
	err = -ENOBUFS;
	fn = "alloc_skb";
	skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		goto msg_fail;
	fn = "nlmsg_put";
	nlh = nlmsg_put(skb, pid, 0, SCSI_TRANSPORT_MSG, (int)(len - sizeof(*nlh)), 0);
	if (!nlh) {
		kfree_skb(skb);
		goto msg_fail;
	}
	memcpy(nlmsg_data(nlh), hdr, hdr->msglen);
	fn = "nlmsg_unicast";
	err = netlink_unicast(scsi_nl_sock, skb, pid, MSG_DONTWAIT);
	if (err < 0)
		goto msg_fail;
	return;
msg_fail:
	printk(KERN_WARNING "%s: Dropped Message : pid %d Transport %d, msgtype x%x, msglen %d: %s : err %d\n",
	       "scsi_nl_send_transport_msg", pid, hdr->transport, hdr->msgtype, hdr->msglen, fn, err);
}

int scsi_nl_send_vendor_msg(u32 pid, unsigned short host_no, u64 vendor_id, char *data_buf, u32 data_len)
{
	int err;
	if (!scsi_nl_sock) {
		err = -ENOENT;
		goto send_fail;
	}
	{
		u32 msglen = (sizeof(scsi_nl_host_vendor_msg) + data_len + 7) & ~7U;
		sk_buff *skb = alloc_skb(NLMSG_SPACE(msglen), GFP_ATOMIC);
		if (!skb) {
			err = -ENOBUFS;
			goto send_fail;
		}
		nlmsghdr *nlh = nlmsg_put(skb, 0, 0, SCSI_TRANSPORT_MSG, (int)msglen, 0);
		if (!nlh) {
			kfree_skb(skb);
			err = -ENOBUFS;
			goto send_fail;
		}
		auto *msg = (scsi_nl_host_vendor_msg *)nlmsg_data(nlh);
		memset(msg, 0, msglen);
		msg->snlh = scsi_nl_hdr{SCSI_NL_VERSION, SCSI_NL_TRANSPORT, SCSI_NL_MAGIC, SCSI_NL_SHOST_VENDOR,
					(unsigned short)msglen};
		msg->vendor_id = vendor_id;
		msg->host_no = host_no;
		msg->vmsg_datalen = (unsigned short)data_len;
		memcpy(msg + 1, data_buf, data_len);
		err = netlink_unicast(scsi_nl_sock, skb, pid, MSG_DONTWAIT);
		if (err < 0)
			goto send_fail;
		return 0;
	}
send_fail:
	printk(KERN_WARNING "%s: Dropped SCSI Msg : host %d vendor_unique - err %d\n", "scsi_nl_send_vendor_msg",
	       host_no, err);
	return err;
}

} // extern "C"

extern "C" int scsi_netlink_init(void)
{
	INIT_LIST_HEAD(&scsi_nl_drivers);
	int error = netlink_register_notifier(&scsi_netlink_notifier);
	if (error) {
		printk(KERN_ERR "%s: register of event handler failed - %d\n", "scsi_netlink_init", error);
		return 0;
	}
	scsi_nl_sock = netlink_kernel_create(&init_net, NETLINK_SCSITRANSPORT, SCSI_NL_GRP_CNT, scsi_nl_rcv_msg,
					     nullptr, nullptr);
	if (!scsi_nl_sock) {
		printk(KERN_ERR "%s: register of recieve handler failed\n", "scsi_netlink_init");
		(void)netlink_unregister_notifier(&scsi_netlink_notifier);
		return 0;
	}
	error = scsi_nl_add_transport(SCSI_NL_TRANSPORT, (int (*)(void *))scsi_generic_msg_handler, nullptr);
	if (error)
		printk(KERN_ERR "%s: register of GENERIC transport handler  failed - %d\n", "scsi_netlink_init", error);
	return 0;
}

extern "C" void scsi_netlink_exit(void)
{
	scsi_nl_remove_transport(SCSI_NL_TRANSPORT);
	if (scsi_nl_sock) {
		netlink_kernel_release(scsi_nl_sock);
		scsi_nl_sock = nullptr;
		(void)netlink_unregister_notifier(&scsi_netlink_notifier);
	}
}
