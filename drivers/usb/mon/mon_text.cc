// The monitor's text interface: debugfs files "%ds", "%du" and "%dt" under
// "usbmon", one line per event with at most 32 data bytes.
#include "drivers/usb/core/usb.h"
#include "drivers/usb/mon/mon_text.h"
#include "drivers/usb/mon/usb_mon.h"
#include "vorix/debugfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

// More queued than this and a slow reader loses events.
#define EVENT_MAX 92
#define PRINTF_DFL 250
#define SLAB_NAME_SZ 30

struct mon_text_reader {
	kmem_cache *cache;
	int nevents;			/* under the bus's lock */
	list_head queue;
	mon_reader reader;
	wait_queue_head_t wait;
	int printf_size;
	char *printf_buf __pt_guarded_by(printf_lock);
	struct mutex printf_lock;
	char slab_name[SLAB_NAME_SZ];
};

static dentry *mon_dir;

static void mon_text_ctor(void *mem)
{
	// Filled so that a field the capture forgets shows.
	memset(mem, 0xe5, sizeof(mon_text_record));
}

static u32 mon_get_timestamp(void)
{
	timeval tval;
	do_gettimeofday(&tval);
	return (u32)((tval.tv_sec & 0xffff) * 1000000 + tval.tv_usec);
}

static char mon_text_get_setup(mon_text_record *ep, urb *u, char ev_type, mon_bus *)
{
	if (ep->endpoint_type != 0 || ev_type != 'S')
		return '-';
	if (!u->setup_packet)
		return 'Z';
	memcpy(ep->setup, u->setup_packet, SETUP_MAX);
	return 0;
}

static char mon_text_get_data(mon_text_record *ep, urb *u, int len, char ev_type, mon_bus *)
{
	if (len <= 0)
		return 'L';
	if (len >= DATA_MAX)
		len = DATA_MAX;
	if (ep->direction_in) {
		if (ev_type == 'S')
			return '<';
	} else {
		if (ev_type == 'C')
			return '>';
	}
	if (!u->transfer_buffer)
		return 'Z';
	memcpy(ep->data_bytes, u->transfer_buffer, (size_t)len);
	return 0;
}

// The bus calls its readers' hooks with its lock held.
static void mon_text_called_by_bus(const mon_text_reader *rp) __asserts_held(rp->reader.bus->lock) { (void)rp; }

static void mon_text_event(mon_text_reader *rp, urb *u, char ev_type, int status)
{
	mon_text_called_by_bus(rp);
	u32 stamp = mon_get_timestamp();
	mon_text_record *ep;
	if (rp->nevents > EVENT_MAX || !(ep = (mon_text_record *)kmem_cache_alloc(rp->cache, GFP_ATOMIC))) {
		rp->reader.bus->text_lost++;
		return;
	}
	ep->event_type = ev_type;
	ep->urb_id = (unsigned long)u;
	ep->timestamp = stamp;
	ep->bus = u->dev->bus->busnum;
	ep->device = (char)u->dev->devnum;
	ep->endpoint = (char)usb_endpoint_num(&u->ep->desc);
	// The record numbers the types as the descriptor does.
	ep->endpoint_type = (char)usb_endpoint_type(&u->ep->desc);
	ep->direction_in = (u->transfer_flags & URB_DIR_IN) ? 1 : 0;
	ep->status = status;
	ep->length = ev_type == 'S' ? (int)u->transfer_buffer_length : (int)u->actual_length;
	if (ep->endpoint_type == 3) {
		ep->interval = u->interval;
	} else if (ep->endpoint_type == 1) {
		ep->interval = u->interval;
		ep->start_frame = u->start_frame;
		ep->iso_error_count = u->error_count;
	}
	ep->iso_packet_count = u->number_of_packets;
	if (ep->endpoint_type == 1 && u->number_of_packets > 0) {
		int ndesc = u->number_of_packets < ISODESC_MAX ? u->number_of_packets : ISODESC_MAX;
		for (int i = 0; i < ndesc; i++) {
			ep->iso_descs[i].status = u->iso_frame_desc[i].status;
			ep->iso_descs[i].offset = u->iso_frame_desc[i].offset;
			ep->iso_descs[i].length =
				ev_type == 'S' ? u->iso_frame_desc[i].length : u->iso_frame_desc[i].actual_length;
		}
	}
	ep->setup_flag = mon_text_get_setup(ep, u, ev_type, rp->reader.bus);
	ep->data_flag = mon_text_get_data(ep, u, ep->length, ev_type, rp->reader.bus);
	rp->nevents++;
	list_add_tail(&ep->link, &rp->queue);
	wake_up(&rp->wait);
}

static void mon_text_submit(void *data, urb *u)
{
	mon_text_event((mon_text_reader *)data, u, 'S', -EINPROGRESS);
}

static void mon_text_complete(void *data, urb *u, int status)
{
	mon_text_event((mon_text_reader *)data, u, 'C', status);
}

static void mon_text_error(void *data, urb *u, int error)
{
	auto *rp = (mon_text_reader *)data;
	mon_text_called_by_bus(rp);
	mon_text_record *ep;
	if (rp->nevents > EVENT_MAX || !(ep = (mon_text_record *)kmem_cache_alloc(rp->cache, GFP_ATOMIC))) {
		rp->reader.bus->text_lost++;
		return;
	}
	ep->event_type = 'E';
	ep->urb_id = (unsigned long)u;
	ep->timestamp = 0;
	ep->bus = 0;
	ep->device = (char)u->dev->devnum;
	ep->endpoint = (char)usb_endpoint_num(&u->ep->desc);
	ep->endpoint_type = (char)usb_endpoint_type(&u->ep->desc);
	ep->direction_in = (u->transfer_flags & URB_DIR_IN) ? 1 : 0;
	ep->length = 0;
	ep->status = error;
	ep->iso_packet_count = 0;
	ep->setup_flag = '-';
	ep->data_flag = 'E';
	rp->nevents++;
	list_add_tail(&ep->link, &rp->queue);
	wake_up(&rp->wait);
}

static mon_text_record *mon_text_fetch(mon_text_reader *rp, mon_bus *mbus)
{
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	if (list_empty(&rp->queue)) {
		spin_unlock_irqrestore(&mbus->lock, flags);
		return nullptr;
	}
	list_head *p = rp->queue.next;
	list_del(p);
	--rp->nevents;
	spin_unlock_irqrestore(&mbus->lock, flags);
	return list_entry(p, mon_text_record, link);
}

// ---- The statistics file ----

#define STAT_BUF_SIZE 80

struct snap {
	int slen;
	char str[STAT_BUF_SIZE];
};

static int mon_stat_open(inode *ino, file *filp)
{
	auto *mbus = (mon_bus *)ino->i_private;
	auto *sp = (snap *)kmalloc(sizeof(snap), GFP_KERNEL);
	if (!sp)
		return -ENOMEM;
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	sp->slen = snprintf(sp->str, STAT_BUF_SIZE, "nreaders %d events %u text_lost %u\n", mbus->nreaders,
			    mbus->events, mbus->text_lost);
	spin_unlock_irqrestore(&mbus->lock, flags);
	filp->private_data = sp;
	return 0;
}

static ssize_t mon_stat_read(file *filp, char *buf, size_t nbytes, loff_t *ppos)
{
	auto *sp = (snap *)filp->private_data;
	loff_t pos = *ppos;
	if (pos < 0 || pos >= sp->slen)
		return 0;
	size_t cnt = min_t(size_t, nbytes, (size_t)(sp->slen - pos));
	if (copy_to_user(buf, sp->str + pos, cnt))
		return -EFAULT;
	*ppos = pos + (loff_t)cnt;
	return (ssize_t)cnt;
}

static int mon_stat_release(inode *, file *filp)
{
	kfree(filp->private_data);
	return 0;
}

static const file_operations mon_fops_stat = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = mon_stat_read,
	.open = mon_stat_open,
	.release = mon_stat_release,
};

// ---- The event files ----

static int mon_text_open(inode *ino, file *filp)
{
	mutex_lock(&mon_lock);
	auto *mbus = (mon_bus *)ino->i_private;
	auto *rp = (mon_text_reader *)kzalloc(sizeof(mon_text_reader), GFP_KERNEL);
	if (!rp) {
		mutex_unlock(&mon_lock);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&rp->queue);
	init_waitqueue_head(&rp->wait);
	mutex_init(&rp->printf_lock);
	rp->printf_size = PRINTF_DFL;
	rp->printf_buf = (char *)kmalloc((size_t)rp->printf_size, GFP_KERNEL);
	if (!rp->printf_buf)
		goto err_alloc_pr;
	rp->reader.bus = mbus;
	rp->reader.data = rp;
	rp->reader.on_submit = mon_text_submit;
	rp->reader.on_error = mon_text_error;
	rp->reader.on_complete = mon_text_complete;
	snprintf(rp->slab_name, SLAB_NAME_SZ, "mon_text_%p", rp);
	rp->cache = kmem_cache_create(rp->slab_name, sizeof(mon_text_record), sizeof(long), 0, mon_text_ctor);
	if (!rp->cache)
		goto err_slab;
	mon_reader_add(mbus, &rp->reader);
	filp->private_data = rp;
	mutex_unlock(&mon_lock);
	return 0;
err_slab:
	kfree(rp->printf_buf);
err_alloc_pr:
	kfree(rp);
	mutex_unlock(&mon_lock);
	return -ENOMEM;
}

static mon_text_record *mon_text_read_wait(mon_text_reader *rp, file *filp)
{
	mon_bus *mbus = rp->reader.bus;
	DECLARE_WAITQUEUE(waita, current);
	mon_text_record *ep;
	add_wait_queue(&rp->wait, &waita);
	set_current_state(TASK_INTERRUPTIBLE);
	while ((ep = mon_text_fetch(rp, mbus)) == nullptr) {
		if (file_flags_hint(filp) & O_NONBLOCK) {
			set_current_state(TASK_RUNNING);
			remove_wait_queue(&rp->wait, &waita);
			return (mon_text_record *)ERR_PTR(-EWOULDBLOCK);
		}
		schedule();
		if (signal_pending(current)) {
			remove_wait_queue(&rp->wait, &waita);
			return (mon_text_record *)ERR_PTR(-EINTR);
		}
		set_current_state(TASK_INTERRUPTIBLE);
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rp->wait, &waita);
	return ep;
}

// A count shorter than the line gets its head; the rest is dropped.
static ssize_t mon_text_read(file *filp, char *buf, size_t nbytes, bool extended)
{
	auto *rp = (mon_text_reader *)filp->private_data;
	mon_text_record *ep = mon_text_read_wait(rp, filp);
	if (IS_ERR(ep))
		return PTR_ERR(ep);
	mutex_lock(&rp->printf_lock);
	int cnt = extended ? mon_text_format_u(ep, rp->printf_buf, rp->printf_size)
			   : mon_text_format_t(ep, rp->printf_buf, rp->printf_size);
	size_t n = min_t(size_t, (size_t)cnt, nbytes);
	ssize_t ret = copy_to_user(buf, rp->printf_buf, n) ? -EFAULT : (ssize_t)n;
	mutex_unlock(&rp->printf_lock);
	kmem_cache_free(rp->cache, ep);
	return ret;
}

static ssize_t mon_text_read_u(file *filp, char *buf, size_t nbytes, loff_t *) { return mon_text_read(filp, buf, nbytes, true); }
static ssize_t mon_text_read_t(file *filp, char *buf, size_t nbytes, loff_t *) { return mon_text_read(filp, buf, nbytes, false); }

static int mon_text_release(inode *ino, file *filp)
{
	auto *rp = (mon_text_reader *)filp->private_data;
	mutex_lock(&mon_lock);
	auto *mbus = (mon_bus *)ino->i_private;
	if (mbus->nreaders <= 0) {
		printk(KERN_ERR "usbmon: consistency error on close\n");
		mutex_unlock(&mon_lock);
		return 0;
	}
	mon_reader_del(mbus, &rp->reader);
	// The reader is off the bus: nothing queues behind the lock now.
	while (!list_empty(&rp->queue)) {
		list_head *p = rp->queue.next;
		list_del(p);
		--rp->nevents;
		kmem_cache_free(rp->cache, list_entry(p, mon_text_record, link));
	}
	kmem_cache_destroy(rp->cache);
	kfree(rp->printf_buf);
	kfree(rp);
	mutex_unlock(&mon_lock);
	return 0;
}

static const file_operations mon_fops_text_t = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = mon_text_read_t,
	.open = mon_text_open,
	.release = mon_text_release,
};

static const file_operations mon_fops_text_u = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = mon_text_read_u,
	.open = mon_text_open,
	.release = mon_text_release,
};

extern "C" int mon_text_add(mon_bus *mbus, const usb_bus *ubus)
{
	if (!mon_dir)
		return 0;
	int busnum = ubus ? ubus->busnum : 0;
	char name[8];
	if (ubus) {
		snprintf(name, sizeof(name), "%dt", busnum);
		mbus->text_file_t = debugfs_create_file(name, 0600, mon_dir, mbus, &mon_fops_text_t);
		if (!mbus->text_file_t)
			return 0;
	}
	snprintf(name, sizeof(name), "%du", busnum);
	mbus->text_file_u = debugfs_create_file(name, 0600, mon_dir, mbus, &mon_fops_text_u);
	if (!mbus->text_file_u)
		goto err_create_u;
	snprintf(name, sizeof(name), "%ds", busnum);
	mbus->stat_file = debugfs_create_file(name, 0600, mon_dir, mbus, &mon_fops_stat);
	if (!mbus->stat_file)
		goto err_create_s;
	return 1;
err_create_s:
	debugfs_remove(mbus->text_file_u);
	mbus->text_file_u = nullptr;
err_create_u:
	debugfs_remove(mbus->text_file_t);
	mbus->text_file_t = nullptr;
	return 0;
}

extern "C" void mon_text_del(mon_bus *mbus)
{
	debugfs_remove(mbus->text_file_u);
	debugfs_remove(mbus->text_file_t);
	debugfs_remove(mbus->stat_file);
}

extern "C" int mon_text_init(void)
{
	if (!usb_debug_root) {
		printk(KERN_NOTICE "usbmon: debugfs is not available\n");
		return -ENODEV;
	}
	mon_dir = debugfs_create_dir("usbmon", usb_debug_root);
	if (!mon_dir) {
		printk(KERN_NOTICE "usbmon: unable to create usbmon directory\n");
		return -ENODEV;
	}
	return 0;
}

extern "C" void mon_text_exit(void)
{
	debugfs_remove(mon_dir);
}
