// The connector bus over netlink protocol 11: messages from user space
// handed to the callback registered under their identifier, messages
// from kernel users multicast to the identifier's group, and the list of
// callbacks in /proc/net/connector.
#include "net/net_namespace.h"
#include "vorix/connector.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Joins a netlink socket to the callback queue. Incoming buffers pass the length checks in
// cn_rx_skb and are queued to the slot whose identifier matches, so callbacks run later from a
// workqueue. cn_netlink_send goes the other way and broadcasts a copy of the message to a group.
// Both directions share the queue in cdev, and cn_add_callback returns -EAGAIN until cn_init has
// set it up.
#define CN_NETLINK_GROUPS 23

static struct {
	struct sock *sock;
	void (*input)(sk_buff *skb);
	cn_callback_queue *callbacks;
} cdev;
static int cn_already_initialized;

// Runs in the sender's context. Malformed and unaddressed messages are
// dropped without a word to the sender.
static void cn_rx_skb(sk_buff *__skb)
{
	// Takes a reference of our own, which cn_queue_wrapper drops once the callback has run; paths
	// that queue nothing drop it here.
	sk_buff *skb = skb_get(__skb);
	// The netlink header must be present before nlmsg_len can be read from it. The next check does
	// the same for the connector header.
	if (skb->len < NLMSG_HDRLEN) {
		kfree_skb(skb);
		return;
	}
	nlmsghdr *nlh = (nlmsghdr *)skb->data;
	if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(cn_message) || skb->len < nlh->nlmsg_len ||
	    nlh->nlmsg_len > CONNECTOR_MAX_MSG_SIZE) {
		kfree_skb(skb);
		return;
	}
	cn_message *msg = (cn_message *)nlmsg_data(nlh);
	// msg->len comes from the sender, so it must fit the netlink payload. With nlmsg_len at
	// NLMSG_HDRLEN + sizeof(cn_message) + 4, a len of 4 passes and a len of 5 is dropped.
	if (sizeof(cn_message) + msg->len > nlh->nlmsg_len - NLMSG_HDRLEN) {
		kfree_skb(skb);
		return;
	}

	cn_callback_queue *dev = cdev.callbacks;
	int err = -ENODEV;
	spin_lock_bh(&dev->queue_lock);
	cn_callback_slot *e;
	list_for_each_entry(e, &dev->entries, link) {
		if (!cn_cb_equal(&e->id, &msg->id))
			continue;
		// Both tests are needed: work is no longer pending while it runs, but held_msg stays set
		// until the callback has returned and the buffer is released.
		if (!work_pending(&e->work) && !e->held_msg) {
			e->held_msg = skb;
			err = queue_cn_work(e, &e->work) ? 0 : -EINVAL;
		} else {
			// The slot is busy: the message travels in a one-shot copy.
			cn_callback_slot *copy = (cn_callback_slot *)kzalloc(sizeof(*copy), GFP_ATOMIC);
			if (!copy) {
				err = -ENOMEM;
			} else {
				copy->held_msg = skb;
				copy->free = copy;
				copy->callback = e->callback;
				copy->owner_queue = dev;
				INIT_WORK(&copy->work, cn_queue_wrapper);
				err = queue_cn_work(copy, &copy->work) ? 0 : -EINVAL;
				if (err)
					kfree(copy);
			}
		}
		break;
	}
	spin_unlock_bh(&dev->queue_lock);
	if (err)
		kfree_skb(skb);
}

// Group 0 asks for the group stored with the callback of msg->id, which is the identifier's idx.
// Returns -ENODEV if no such callback exists and -ESRCH if nobody has joined the group. The
// message is copied into a new buffer, so the caller can build it on its own stack.
extern "C" int cn_netlink_send(cn_message *msg, u32 group, gfp_t gfp)
{
	cn_callback_queue *dev = cdev.callbacks;

	if (!group) {
		bool found = false;
		spin_lock_bh(&dev->queue_lock);
		cn_callback_slot *e;
		list_for_each_entry(e, &dev->entries, link)
			if (cn_cb_equal(&e->id, &msg->id)) {
				found = true;
				group = e->group;
				break;
			}
		spin_unlock_bh(&dev->queue_lock);
		if (!found)
			return -ENODEV;
	}
	if (!netlink_has_listeners(dev->sock, group))
		return -ESRCH;
	size_t size = NLMSG_SPACE(sizeof(*msg) + msg->len);
	sk_buff *skb = alloc_skb((unsigned)size, gfp);
	if (!skb)
		return -ENOMEM;
	if ((size_t)skb_tailroom(skb) < size) {
		kfree_skb(skb);
		return -EINVAL;
	}
	nlmsghdr *nlh = __nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)(sizeof(*msg) + msg->len), 0);
	memcpy(nlmsg_data(nlh), msg, sizeof(*msg) + msg->len);
	NETLINK_CB(skb).dst_group = group;
	return netlink_broadcast(dev->sock, skb, 0, group, gfp);
}
EXPORT_SYMBOL(cn_netlink_send);

extern "C" int cn_add_callback(cn_id *id, const char *name, cn_callback_fn callback)
{
	if (!cn_already_initialized)
		return -EAGAIN;
	return cn_queue_add_callback(cdev.callbacks, name, id, callback);
}
EXPORT_SYMBOL(cn_add_callback);

extern "C" void cn_del_callback(cn_id *id) { cn_queue_del_callback(cdev.callbacks, id); }
EXPORT_SYMBOL(cn_del_callback);

static int cn_proc_show(seq_file *m, void *)
{
	cn_callback_queue *dev = cdev.callbacks;
	seq_printf(m, "Name            ID\n");
	spin_lock_bh(&dev->queue_lock);
	cn_callback_slot *e;
	list_for_each_entry(e, &dev->entries, link)
		seq_printf(m, "%-15s %u:%u\n", e->name, e->id.idx, e->id.val);
	spin_unlock_bh(&dev->queue_lock);
	return 0;
}

static int cn_proc_open(inode *, file *file) { return single_open(file, cn_proc_show, nullptr); }

static const file_operations cn_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cn_proc_open,
	.release = single_release,
};

extern "C" int __init cn_init(void)
{
	cdev.input = cn_rx_skb;
	cdev.sock = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, CN_NETLINK_GROUPS, cdev.input, nullptr,
					  nullptr);
	if (!cdev.sock)
		return -EIO;
	cdev.callbacks = cn_queue_alloc_dev("cqueue", cdev.sock);
	if (!cdev.callbacks) {
		netlink_kernel_release(cdev.sock);
		return -EINVAL;
	}
	cn_already_initialized = 1;
	(void)proc_net_fops_create(&init_net, "connector", 0444, &cn_file_ops);
	return 0;
}
subsys_initcall(cn_init);

extern "C" void __exit cn_fini(void)
{
	// Cleared first so that cn_add_callback turns away new registrations while the queue is taken
	// down.
	cn_already_initialized = 0;
	proc_net_remove(&init_net, "connector");
	cn_queue_free_dev(cdev.callbacks);
	netlink_kernel_release(cdev.sock);
}
