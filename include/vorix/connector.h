#pragma once
// The kernel connector: callbacks registered under an identifier get the
// messages user space sends to it; kernel users multicast messages back.
#include "vorix/compiler.h"
#include "vorix/connector_abi.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct netlink_skb_parms;
struct sk_buff;
struct sock;

typedef void (*cn_callback_fn)(cn_message *msg, netlink_skb_parms *nsp);

struct cn_callback_queue {
	atomic_t refcnt;
	char name[32];
	workqueue *workq;
	work_item create_work;
	atomic_t create_requested;
	wait_queue_head_t wait;
	list_head entries __guarded_by(queue_lock);
	spinlock_t queue_lock;
	struct sock *sock;
};

struct cn_callback_slot {
	list_head link;
	work_item work;
	cn_callback_queue *owner_queue;
	char name[32];
	cn_id id;
	sk_buff *held_msg;
	cn_callback_fn callback;
	void *free;
	u32 seq;
	u32 group;
};

__BEGIN_C
// 0, -EAGAIN before the connector is up, -ENOMEM, or -EINVAL for an id
// already registered.
[[nodiscard]] int cn_add_callback(cn_id *id, const char *name, cn_callback_fn callback);
// Returns once the callback can no longer run.
void cn_del_callback(cn_id *id);
// Group 0: the group of the callback registered under msg's id. -ENODEV,
// -ESRCH (nobody listens), -ENOMEM, -EINVAL or the broadcast's result.
[[nodiscard]] int cn_netlink_send(cn_message *msg, u32 group, gfp_t gfp);

cn_callback_queue *cn_queue_alloc_dev(const char *name, struct sock *sock);
void cn_queue_free_dev(cn_callback_queue *dev);
[[nodiscard]] int cn_queue_add_callback(cn_callback_queue *dev, const char *name, cn_id *id, cn_callback_fn callback);
void cn_queue_del_callback(cn_callback_queue *dev, cn_id *id);
void cn_queue_free_callback(cn_callback_slot *cbq);
void cn_queue_wrapper(work_item *work);
int queue_cn_work(cn_callback_slot *cbq, work_item *work);
int cn_cb_equal(const cn_id *a, const cn_id *b);
__END_C
