// The VGA arbiter: a record of every VGA-class PCI device, which of them
// decodes and owns the legacy VGA I/O ports and memory, and the moves of
// that ownership (device command bits and the bridges' VGA forwarding)
// that kernel clients and the text protocol of /dev/vga_arbiter ask for.
#include "vorix/vgaarb.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/miscdevice.h"
#include "vorix/notifier.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

// Arbitrates the legacy VGA ranges between cards. PCI bus events and the scan at init keep one
// vga_device per card on vga_list, under vga_lock. vga_get and vga_tryget go through __vga_tryget,
// which takes the ranges from other cards or reports the one that has them locked; vga_put drops
// the counts and wakes the waiters. The device file turns text commands into these same calls and
// keeps its own counts per open file, so that closing it gives back what was still held.
struct vga_device {
	list_head list;
	pci_dev *pdev;
	// The ranges this card responds to. Its legacy bits decide whether the card is counted in
	// vga_decode_count.
	unsigned int decodes;
	// The ranges now routed to this card. A put leaves these bits alone, so the next get with no
	// rival in between needs no hardware change.
	unsigned int owns;
	// Legacy bits whose lock count is above zero. While one is set, another card that needs the
	// range has to wait.
	unsigned int locks;
	unsigned int io_lock_cnt;
	unsigned int mem_lock_cnt;
	// Grants of the normal ranges are counted apart, so that __vga_put turns a normal put into a
	// legacy one just when such a grant is outstanding.
	unsigned int io_norm_cnt;
	unsigned int mem_norm_cnt;
	void *cookie;
	// Both callbacks run with vga_lock held and interrupts off, so they must not sleep or call a
	// function here that takes that lock.
	void (*irq_set_state)(void *cookie, bool enable);
	unsigned int (*set_vga_decode)(void *cookie, bool decode);
};

#define MAX_USER_CARDS 16
// The most a command can be: "target PCI:ffff:ff:1f.7" and the like.
#define VGA_ARB_MAX_CMD 64

struct vga_arb_user_card {
	pci_dev *pdev;
	unsigned int mem_cnt;
	unsigned int io_cnt;
};

// Threads sharing one open file write commands at once; lock keeps the
// file's counts exact, as close gives back exactly what they record.
struct vga_arb_private {
	list_head list;
	spinlock_t lock;
	pci_dev *target __guarded_by(lock);
	vga_arb_user_card cards[MAX_USER_CARDS] __guarded_by(lock);
};

static LIST_HEAD(vga_list);
// The first counts the records on vga_list, the second those that decode at least one legacy
// range. Both change under vga_lock.
static int vga_count, vga_decode_count;
// Stays false until the first vga_get or vga_tryget; before that clients are not asked to change
// what they decode.
static bool vga_arbiter_used;
static DEFINE_SPINLOCK(vga_lock);
static DECLARE_WAIT_QUEUE_HEAD(vga_wait_queue);
static LIST_HEAD(vga_user_list);
// Outermost of the three locks: release takes this one, then the file's lock, then vga_lock inside
// vga_put.
static DEFINE_SPINLOCK(vga_user_lock);
// Holds a device reference, taken when the card becomes the default and dropped when it is
// removed.
static pci_dev *vga_default;

#define PCI_INVALID_CARD ((pci_dev *)-1UL)

static const char *vga_iostate_to_str(unsigned int iostate)
{
	switch (iostate & VGA_RSRC_LEGACY_MASK) {
	case VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM:
		return "io+mem";
	case VGA_RSRC_LEGACY_IO:
		return "io";
	case VGA_RSRC_LEGACY_MEM:
		return "mem";
	}
	return "none";
}

// Prefix match in a fixed order; every state but "none" locks both.
static bool vga_str_to_iostate(const char *buf, unsigned int *io_state)
{
	if (!strncmp(buf, "none", 4)) {
		*io_state = VGA_RSRC_NONE;
		return true;
	}
	// "io" and "mem" give both ranges as well, so a user who writes "lock io" holds the memory
	// range too and has to unlock both.
	if (!strncmp(buf, "io+mem", 6) || !strncmp(buf, "io", 2) || !strncmp(buf, "mem", 3)) {
		*io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
		return true;
	}
	return false;
}

static vga_device *vgadev_find(pci_dev *pdev)
{
	vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list)
		if (pdev == vgadev->pdev)
			return vgadev;
	return nullptr;
}

extern "C" pci_dev *vga_default_device(void) { return vga_default; }

// Called with vga_lock held. Returns null once the ranges are granted and counted, or the card
// whose lock stands in the way; in that case no count of vgadev has changed.
static vga_device *__vga_tryget(vga_device *vgadev, unsigned int rsrc)
{
	// One command bit switches normal and legacy decoding of a kind together. A card that decodes
	// legacy I/O therefore cannot have normal I/O enabled without also claiming the legacy ports.
	if ((rsrc & VGA_RSRC_NORMAL_IO) && (vgadev->decodes & VGA_RSRC_LEGACY_IO))
		rsrc |= VGA_RSRC_LEGACY_IO;
	if ((rsrc & VGA_RSRC_NORMAL_MEM) && (vgadev->decodes & VGA_RSRC_LEGACY_MEM))
		rsrc |= VGA_RSRC_LEGACY_MEM;

	// Ranges already owned need no hardware work; if nothing is left, the call just adds to the
	// counts below.
	unsigned int wants = rsrc & ~vgadev->owns;
	if (wants) {
		unsigned int legacy_wants = wants & VGA_RSRC_LEGACY_MASK;
		if (legacy_wants) {
			vga_device *conflict;
			list_for_each_entry(conflict, &vga_list, list) {
				if (vgadev == conflict)
					continue;
				unsigned int lwants = legacy_wants;
				bool change_bridge = false;
				// Across buses the route is set by the bridges' VGA forwarding, which covers I/O
				// and memory at once. A request for memory alone then has to take both from the
				// other card. On a shared bus the command bits are enough.
				if (vgadev->pdev->bus != conflict->pdev->bus) {
					change_bridge = true;
					lwants = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
				}
				if (conflict->locks & lwants)
					return conflict;
				if ((conflict->owns & ~conflict->decodes) & VGA_RSRC_LEGACY_MASK)
					printk(KERN_WARNING "vgaarb: PCI:%s owns resources it does not decode\n",
					       pci_name(conflict->pdev));
				// A card that owns none of the wanted ranges is left as it is.
				unsigned int match = lwants & conflict->owns;
				if (!match)
					continue;
				// The client must silence its interrupts before its card stops decoding, since a
				// handler could otherwise touch registers that no longer answer.
				if (conflict->irq_set_state)
					conflict->irq_set_state(conflict->cookie, false);
				unsigned int pci_bits = 0;
				if (lwants & (VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_MEM))
					pci_bits |= PCI_COMMAND_MEMORY;
				if (lwants & (VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_IO))
					pci_bits |= PCI_COMMAND_IO;
				pci_set_vga_state(conflict->pdev, false, pci_bits, change_bridge);
				conflict->owns &= ~lwants;
				// Clearing a command bit turned off the normal range of that kind too, so its
				// ownership goes with the legacy one.
				if (lwants & VGA_RSRC_LEGACY_MEM)
					conflict->owns &= ~VGA_RSRC_NORMAL_MEM;
				if (lwants & VGA_RSRC_LEGACY_IO)
					conflict->owns &= ~VGA_RSRC_NORMAL_IO;
			}
		}
		unsigned int pci_bits = 0;
		if (wants & (VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_MEM))
			pci_bits |= PCI_COMMAND_MEMORY;
		if (wants & (VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_IO))
			pci_bits |= PCI_COMMAND_IO;
		// The losing cards are switched off first, so that two cards do not answer the same
		// addresses. Bridges are changed just when a legacy range is wanted.
		pci_set_vga_state(vgadev->pdev, true, pci_bits, !!(wants & VGA_RSRC_LEGACY_MASK));
		if (vgadev->irq_set_state)
			vgadev->irq_set_state(vgadev->cookie, true);
		// Ranges the card does not decode are not recorded as owned, even when they were asked
		// for.
		vgadev->owns |= wants & vgadev->decodes;
	}
	// Normal ranges are counted but never locked: they belong to the card alone and cannot
	// conflict.
	vgadev->locks |= rsrc & VGA_RSRC_LEGACY_MASK;
	if (rsrc & VGA_RSRC_LEGACY_IO)
		vgadev->io_lock_cnt++;
	if (rsrc & VGA_RSRC_LEGACY_MEM)
		vgadev->mem_lock_cnt++;
	if (rsrc & VGA_RSRC_NORMAL_IO)
		vgadev->io_norm_cnt++;
	if (rsrc & VGA_RSRC_NORMAL_MEM)
		vgadev->mem_norm_cnt++;
	return nullptr;
}

// Undoes one grant of __vga_tryget, with vga_lock held. Ownership stays with the card until
// another one asks for it.
static void __vga_put(vga_device *vgadev, unsigned int rsrc)
{
	unsigned int old_locks = vgadev->locks;
	// Mirrors the widening done by the grant: a normal put also drops the legacy count if the card
	// decodes that range. A put without a matching grant stops at zero and does not wrap.
	if ((rsrc & VGA_RSRC_NORMAL_IO) && vgadev->io_norm_cnt > 0) {
		vgadev->io_norm_cnt--;
		if (vgadev->decodes & VGA_RSRC_LEGACY_IO)
			rsrc |= VGA_RSRC_LEGACY_IO;
	}
	if ((rsrc & VGA_RSRC_NORMAL_MEM) && vgadev->mem_norm_cnt > 0) {
		vgadev->mem_norm_cnt--;
		if (vgadev->decodes & VGA_RSRC_LEGACY_MEM)
			rsrc |= VGA_RSRC_LEGACY_MEM;
	}
	if ((rsrc & VGA_RSRC_LEGACY_IO) && vgadev->io_lock_cnt > 0)
		vgadev->io_lock_cnt--;
	if ((rsrc & VGA_RSRC_LEGACY_MEM) && vgadev->mem_lock_cnt > 0)
		vgadev->mem_lock_cnt--;
	// With two holders the first put takes the count from 2 to 1 and the lock stays; the second
	// clears the bit, and only such a change wakes the waiters.
	if (vgadev->io_lock_cnt == 0)
		vgadev->locks &= ~VGA_RSRC_LEGACY_IO;
	if (vgadev->mem_lock_cnt == 0)
		vgadev->locks &= ~VGA_RSRC_LEGACY_MEM;
	if (old_locks != vgadev->locks)
		wake_up_all(&vga_wait_queue);
}

static void vga_arbiter_notify_clients(void);

static void vga_arbiter_check_first_use(void)
{
	if (!vga_arbiter_used) {
		vga_arbiter_used = true;
		vga_arbiter_notify_clients();
	}
}

extern "C" {

// Waits until the ranges are granted. A null pdev means the default card, and with no default
// there is nothing to arbitrate, so the call succeeds. Each successful call needs one vga_put with
// the same ranges.
int vga_get(pci_dev *pdev, unsigned int rsrc, int interruptible)
{
	vga_arbiter_check_first_use();
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return 0;
	for (;;) {
		// On the queue and asleep-to-be before trying: a put between a
		// failed try and joining the queue would wake nobody, and this
		// task would sleep until some later put.
		wait_queue_t wait;
		init_waitqueue_entry(&wait, current);
		add_wait_queue(&vga_wait_queue, &wait);
		set_current_state(interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
		unsigned long flags;
		spin_lock_irqsave(&vga_lock, flags);
		// Looked up again on each round, as the card may have been removed during the sleep; the
		// removal wakes the queue and the caller then gets -ENODEV.
		vga_device *vgadev = vgadev_find(pdev);
		vga_device *conflict = vgadev ? __vga_tryget(vgadev, rsrc) : nullptr;
		spin_unlock_irqrestore(&vga_lock, flags);
		if (!vgadev || !conflict) {
			__set_current_state(TASK_RUNNING);
			// The wait entry lives on this stack, so it must leave the queue on each way out of
			// the round.
			remove_wait_queue(&vga_wait_queue, &wait);
			return vgadev ? 0 : -ENODEV;
		}
		if (signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			remove_wait_queue(&vga_wait_queue, &wait);
			return -EINTR;
		}
		// A put that releases the conflict wakes every waiter; each
		// retries from the start.
		schedule();
		remove_wait_queue(&vga_wait_queue, &wait);
		__set_current_state(TASK_RUNNING);
	}
}
EXPORT_SYMBOL(vga_get);

// As vga_get, but a conflict gives -EBUSY at once and nothing sleeps on the wait queue.
int vga_tryget(pci_dev *pdev, unsigned int rsrc)
{
	vga_arbiter_check_first_use();
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return 0;
	unsigned long flags;
	int rc = 0;
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev = vgadev_find(pdev);
	if (!vgadev)
		rc = -ENODEV;
	else if (__vga_tryget(vgadev, rsrc))
		rc = -EBUSY;
	spin_unlock_irqrestore(&vga_lock, flags);
	return rc;
}
EXPORT_SYMBOL(vga_tryget);

void vga_put(pci_dev *pdev, unsigned int rsrc)
{
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return;
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev = vgadev_find(pdev);
	if (vgadev)
		__vga_put(vgadev, rsrc);
	spin_unlock_irqrestore(&vga_lock, flags);
}
EXPORT_SYMBOL(vga_put);
}

static bool vga_arbiter_add_pci_device(pci_dev *pdev)
{
	// The class code's low byte is the programming interface; shifting it away leaves base class
	// and subclass to compare.
	if ((pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
		return false;
	auto *vgadev = (vga_device *)kzalloc(sizeof(vga_device), GFP_KERNEL);
	if (!vgadev) {
		printk(KERN_ERR "vgaarb: failed to allocate pci device\n");
		return false;
	}
	// The command and bridge registers are read before the lock: reading
	// configuration space may sleep on this system's access paths.
	u16 cmd;
	(void)pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	// Works out what the boot firmware left enabled: the command bits say what the card answers
	// to, and the bridges above it whether legacy accesses get that far.
	unsigned int owns = 0;
	if (cmd & PCI_COMMAND_IO)
		owns |= VGA_RSRC_LEGACY_IO;
	if (cmd & PCI_COMMAND_MEMORY)
		owns |= VGA_RSRC_LEGACY_MEM;
	for (pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 l;
		(void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &l);
		// One bridge on the way that does not forward VGA is enough to cut the card off, whatever
		// its own command bits say.
		if (!(l & PCI_BRIDGE_CTL_VGA)) {
			owns = 0;
			break;
		}
	}

	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	// A device has one record at most; a second one would make the counts and lookups wrong, so it
	// is treated as fatal.
	if (vgadev_find(pdev))
		BUG_AT("drivers/gpu/vga/vgaarb", 0);
	vgadev->pdev = pdev;
	// Each card is taken to decode everything until its driver or a user says otherwise.
	vgadev->decodes = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_IO | VGA_RSRC_NORMAL_MEM;
	vga_decode_count++;
	vgadev->owns = owns;
	// The first card found owning both legacy ranges becomes the default, and it stays so until it
	// is removed.
	if (!vga_default && (vgadev->owns & VGA_RSRC_LEGACY_MASK) == VGA_RSRC_LEGACY_MASK)
		vga_default = pci_dev_get(pdev);
	list_add(&vgadev->list, &vga_list);
	vga_count++;
	printk(KERN_INFO "vgaarb: device added: PCI:%s,decodes=%s,owns=%s,locks=%s\n", pci_name(pdev),
	       vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns),
	       vga_iostate_to_str(vgadev->locks));
	spin_unlock_irqrestore(&vga_lock, flags);
	return true;
}

static bool vga_arbiter_del_pci_device(pci_dev *pdev)
{
	unsigned long flags;
	bool ret = false;
	// The reference is remembered here and dropped after the unlock, so that a final put does not
	// run under the spinlock.
	pci_dev *put = nullptr;
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev = vgadev_find(pdev);
	if (vgadev) {
		if (vga_default == pdev) {
			put = vga_default;
			vga_default = nullptr;
		}
		if (vgadev->decodes & VGA_RSRC_LEGACY_MASK)
			vga_decode_count--;
		list_del(&vgadev->list);
		vga_count--;
		// Tasks waiting for this card, or for ranges it had locked, must look again now that it is
		// gone.
		wake_up_all(&vga_wait_queue);
		ret = true;
	}
	spin_unlock_irqrestore(&vga_lock, flags);
	if (put)
		pci_dev_put(put);
	// For a device without a record this is null, which kfree accepts.
	kfree(vgadev);
	return ret;
}

// Called with vga_lock held.
static void vga_update_device_decodes(vga_device *vgadev, unsigned int new_decodes)
{
	unsigned int old_decodes = vgadev->decodes;
	vgadev->decodes = new_decodes;
	printk(KERN_INFO "vgaarb: device changed decodes: PCI:%s,olddecodes=%s,decodes=%s:owns=%s\n",
	       pci_name(vgadev->pdev), vga_iostate_to_str(old_decodes), vga_iostate_to_str(vgadev->decodes),
	       vga_iostate_to_str(vgadev->owns));
	// A card that gives up ranges it owned passes them to another one, provided there is another.
	if ((vgadev->owns & old_decodes) && vga_count > 1) {
		vgadev->owns &= ~old_decodes;
		vga_device *new_vgadev;
		list_for_each_entry(new_vgadev, &vga_list, list) {
			if (new_vgadev != vgadev && (new_vgadev->decodes & VGA_RSRC_LEGACY_MASK)) {
				printk(KERN_INFO "vgaarb: transferring owner from PCI:%s to PCI:%s\n",
				       pci_name(vgadev->pdev), pci_name(new_vgadev->pdev));
				// Taking and at once putting back moves the ownership without leaving a lock
				// behind. If some card has the ranges locked, nothing is granted, so there is
				// nothing to put. The first other card with a legacy decode is the only one tried.
				if (!__vga_tryget(new_vgadev, VGA_RSRC_LEGACY_MASK))
					__vga_put(new_vgadev, VGA_RSRC_LEGACY_MASK);
				break;
			}
		}
	}
	// The count is of devices decoding any legacy range: it moves only
	// when this one starts or stops, not when it trades io for mem or
	// drops its normal decodes.
	bool decoded = old_decodes & VGA_RSRC_LEGACY_MASK, decodes = new_decodes & VGA_RSRC_LEGACY_MASK;
	if (decoded != decodes) {
		if (decodes)
			vga_decode_count++;
		else
			vga_decode_count--;
	}
}

static void __vga_set_legacy_decoding(pci_dev *pdev, unsigned int decodes, bool userspace)
{
	unsigned long flags;
	// Normal decodes are dropped here: after this call the card's record holds legacy bits at
	// most.
	decodes &= VGA_RSRC_LEGACY_MASK;
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev = vgadev_find(pdev);
	// A driver that registered set_vga_decode has the say over its card, so a user's "decodes"
	// command is then ignored, although the write still reports success.
	if (vgadev && !(userspace && vgadev->set_vga_decode))
		vga_update_device_decodes(vgadev, decodes);
	spin_unlock_irqrestore(&vga_lock, flags);
}

extern "C" {
void vga_set_legacy_decoding(pci_dev *pdev, unsigned int decodes)
{
	__vga_set_legacy_decoding(pdev, decodes, false);
}
EXPORT_SYMBOL(vga_set_legacy_decoding);

// Stores the driver's callbacks, replacing earlier ones; passing null pointers therefore
// unregisters. Returns -1 for a device that is not on the list.
int vga_client_register(pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool state),
			unsigned int (*set_vga_decode)(void *cookie, bool decode))
{
	int ret = -1;
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev = vgadev_find(pdev);
	if (vgadev) {
		vgadev->irq_set_state = irq_set_state;
		vgadev->set_vga_decode = set_vga_decode;
		vgadev->cookie = cookie;
		ret = 0;
	}
	spin_unlock_irqrestore(&vga_lock, flags);
	return ret;
}
EXPORT_SYMBOL(vga_client_register);
}

static void vga_arbiter_notify_clients(void)
{
	if (!vga_arbiter_used)
		return;
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list) {
		// A lone card may keep its legacy decoding. With two or more, each client is asked to do
		// without it, and its answer becomes the card's new decodes.
		bool new_state = vga_count <= 1;
		if (vgadev->set_vga_decode) {
			unsigned int new_decodes = vgadev->set_vga_decode(vgadev->cookie, new_state);
			vga_update_device_decodes(vgadev, new_decodes);
		}
	}
	spin_unlock_irqrestore(&vga_lock, flags);
}

/* The text protocol of /dev/vga_arbiter. */

static ssize_t vga_arb_read(file *file, char *buf, size_t count, loff_t *)
{
	// The file position is ignored, so each read reports the current state from its beginning.
	auto *priv = (vga_arb_private *)file->private_data;
	char lbuf[128];
	size_t len;
	unsigned long flags;
	// The file's lock is released before vga_lock is taken; the target is copied out for that
	// reason.
	spin_lock(&priv->lock);
	pci_dev *pdev = priv->target;
	spin_unlock(&priv->lock);
	spin_lock_irqsave(&vga_lock, flags);
	vga_device *vgadev = (pdev && pdev != PCI_INVALID_CARD) ? vgadev_find(pdev) : nullptr;
	if (!vgadev) {
		spin_unlock_irqrestore(&vga_lock, flags);
		len = sprintf(lbuf, "invalid");
	} else {
		len = snprintf(lbuf, sizeof(lbuf), "count:%d,PCI:%s,decodes=%s,owns=%s,locks=%s(%d:%d)\n",
			       vga_decode_count, pci_name(pdev), vga_iostate_to_str(vgadev->decodes),
			       vga_iostate_to_str(vgadev->owns), vga_iostate_to_str(vgadev->locks),
			       vgadev->io_lock_cnt, vgadev->mem_lock_cnt);
		spin_unlock_irqrestore(&vga_lock, flags);
	}
	// snprintf returns the length the full text would have had: for 140 characters the buffer
	// holds 127 and the terminator, so the length is cut to what is there.
	if (len > sizeof(lbuf) - 1)
		len = sizeof(lbuf) - 1;
	if (len > count)
		len = count;
	if (copy_to_user(buf, lbuf, len))
		return -EFAULT;
	return len;
}

// Asked for null, this finds a free slot, as unused slots have a null pdev.
static vga_arb_user_card *find_card(vga_arb_private *priv, pci_dev *pdev) __requires(priv->lock)
{
	for (int i = 0; i < MAX_USER_CARDS; i++)
		if (priv->cards[i].pdev == pdev)
			return &priv->cards[i];
	return nullptr;
}

static int vga_pci_str_to_vars(const char *buf, unsigned *domain, unsigned *bus, unsigned *devfn)
{
	unsigned slot, func;
	char tail;
	// Exactly four numbers; trailing blanks and a newline are allowed.
	int n = sscanf(buf, "PCI:%x:%x:%x.%x%c", domain, bus, &slot, &func, &tail);
	// "PCI:0000:01:02.1" gives bus 1, slot 2 and function 1, and so a devfn of 2 * 8 + 1 = 17. Any
	// other character after the function number is refused.
	if (n < 4 || (n == 5 && tail != '\n' && tail != ' '))
		return 0;
	*devfn = ((slot << 3) & 0xff) | (func & 7);
	return 1;
}

// The card a user's commands act on, or null while none is chosen.
static pci_dev *arb_target(vga_arb_private *priv) __requires(priv->lock)
{
	pci_dev *pdev = priv->target;
	if (!pdev || pdev == PCI_INVALID_CARD)
		return nullptr;
	return pdev;
}

// "lock" waits for the ranges and "trylock" gives up at once; both count the
// grant against the user's card so that release can give it back.
static ssize_t vga_arb_user_get(vga_arb_private *priv, const char *curr_pos, size_t count,
				bool try_only)
{
	unsigned int io_state;
	// "none" is refused here, since there would be nothing to wait for or to count.
	if (!vga_str_to_iostate(curr_pos, &io_state) || io_state == VGA_RSRC_NONE)
		return -EPROTO;
	spin_lock(&priv->lock);
	pci_dev *pdev = arb_target(priv);
	vga_arb_user_card *uc = pdev ? find_card(priv, pdev) : nullptr;
	spin_unlock(&priv->lock);
	if (!pdev)
		return -ENODEV;
	// Without a slot the grant could not be recorded and close could not give it back, so it is
	// not even tried.
	if (!uc)
		return -EINVAL;
	// The wait is outside the file's lock; a card's slot stays its own.
	int err = try_only ? vga_tryget(pdev, io_state) : vga_get(pdev, io_state, 0);
	if (err)
		return err;
	spin_lock(&priv->lock);
	if (io_state & VGA_RSRC_LEGACY_IO)
		uc->io_cnt++;
	if (io_state & VGA_RSRC_LEGACY_MEM)
		uc->mem_cnt++;
	spin_unlock(&priv->lock);
	return count;
}

static ssize_t vga_arb_write(file *file, const char *buf, size_t count, loff_t *)
{
	auto *priv = (vga_arb_private *)file->private_data;
	unsigned int io_state;
	ssize_t ret_val;

	// Moving the legacy ranges between devices reprograms the hardware
	// and can block the display for everyone.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Checked before the allocation, so a user cannot choose how much kernel memory is taken.
	if (count > VGA_ARB_MAX_CMD)
		return -EINVAL;
	char *kbuf = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	if (copy_from_user(kbuf, buf, count)) {
		kfree(kbuf);
		return -EFAULT;
	}
	// User data has no terminator of its own, and the string functions below depend on one.
	kbuf[count] = '\0';
	const char *curr_pos = kbuf;

	if (!strncmp(curr_pos, "lock ", 5)) {
		ret_val = vga_arb_user_get(priv, curr_pos + 5, count, false);
	} else if (!strncmp(curr_pos, "unlock ", 7)) {
		curr_pos += 7;
		if (!strncmp(curr_pos, "all", 3)) {
			io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
		} else if (!vga_str_to_iostate(curr_pos, &io_state)) {
			ret_val = -EPROTO;
			goto done;
		}
		// The counts are checked and lowered in one step under the lock, so two threads cannot
		// both give back the same grant. A file can release just what it locked itself; "unlock
		// none" passes with nothing to give back.
		spin_lock(&priv->lock);
		pci_dev *pdev = arb_target(priv);
		vga_arb_user_card *uc = pdev ? find_card(priv, pdev) : nullptr;
		if (!pdev) {
			ret_val = -ENODEV;
		} else if (!uc || ((io_state & VGA_RSRC_LEGACY_IO) && uc->io_cnt == 0) ||
			   ((io_state & VGA_RSRC_LEGACY_MEM) && uc->mem_cnt == 0)) {
			ret_val = -EINVAL;
		} else {
			if (io_state & VGA_RSRC_LEGACY_IO)
				uc->io_cnt--;
			if (io_state & VGA_RSRC_LEGACY_MEM)
				uc->mem_cnt--;
			ret_val = count;
		}
		spin_unlock(&priv->lock);
		// The arbiter is called after the file's lock is dropped, and just if the counts were
		// really lowered.
		if (ret_val == (ssize_t)count)
			vga_put(pdev, io_state);
	} else if (!strncmp(curr_pos, "trylock ", 8)) {
		ret_val = vga_arb_user_get(priv, curr_pos + 8, count, true);
	} else if (!strncmp(curr_pos, "target ", 7)) {
		curr_pos += 7;
		pci_dev *pdev;
		if (!strncmp(curr_pos, "default", 7)) {
			// Under the lock: a removal drops the default's reference.
			unsigned long flags;
			spin_lock_irqsave(&vga_lock, flags);
			// The extra reference matches the one pci_get_slot returns in the other branch, so
			// both are dropped the same way below.
			pdev = pci_dev_get(vga_default);
			spin_unlock_irqrestore(&vga_lock, flags);
		} else {
			unsigned domain, bus, devfn;
			if (!vga_pci_str_to_vars(curr_pos, &domain, &bus, &devfn)) {
				ret_val = -EPROTO;
				goto done;
			}
			pci_bus *pbus = pci_find_bus(domain, bus);
			if (!pbus) {
				printk(KERN_ERR "vgaarb: invalid PCI domain and/or bus address %x:%x\n", domain, bus);
				ret_val = -ENODEV;
				goto done;
			}
			pdev = pci_get_slot(pbus, devfn);
			if (!pdev) {
				printk(KERN_ERR "vgaarb: invalid PCI address %x:%x\n", bus, devfn);
				ret_val = -ENODEV;
				goto done;
			}
		}
		unsigned long flags;
		spin_lock_irqsave(&vga_lock, flags);
		vga_device *vgadev = pdev ? vgadev_find(pdev) : nullptr;
		spin_unlock_irqrestore(&vga_lock, flags);
		if (!vgadev) {
			printk(KERN_ERR "vgaarb: this pci device is not a vga device\n");
			if (pdev)
				pci_dev_put(pdev);
			ret_val = -ENODEV;
			goto done;
		}
		ret_val = count;
		spin_lock(&priv->lock);
		priv->target = pdev;
		// A card chosen before keeps its slot and its counts; a new one takes the first free slot.
		// Slots are not freed until close, so a file can use 16 different cards in its lifetime.
		if (!find_card(priv, pdev)) {
			vga_arb_user_card *slot = find_card(priv, nullptr);
			if (slot)
				*slot = {pdev, 0, 0};
			else
				ret_val = -ENOMEM;
		}
		spin_unlock(&priv->lock);
		if (ret_val == -ENOMEM)
			printk(KERN_ERR "vgaarb: maximum user cards (%d) number reached!\n", MAX_USER_CARDS);
		pci_dev_put(pdev);
	} else if (!strncmp(curr_pos, "decodes ", 8)) {
		curr_pos += 8;
		if (!vga_str_to_iostate(curr_pos, &io_state)) {
			ret_val = -EPROTO;
			goto done;
		}
		spin_lock(&priv->lock);
		pci_dev *pdev = arb_target(priv);
		spin_unlock(&priv->lock);
		if (!pdev) {
			ret_val = -ENODEV;
			goto done;
		}
		__vga_set_legacy_decoding(pdev, io_state, true);
		ret_val = count;
	} else {
		ret_val = -EPROTO;
	}
done:
	kfree(kbuf);
	return ret_val;
}

static unsigned int vga_arb_fpoll(file *file, poll_table *wait)
{
	// Joins the queue that lock changes and card removals wake, but always reports the file as
	// readable, since a read never has to wait.
	poll_wait(file, &vga_wait_queue, wait);
	return POLLIN;
}

static int vga_arb_open(inode *, file *file)
{
	auto *priv = (vga_arb_private *)kzalloc(sizeof(vga_arb_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	spin_lock_init(&priv->lock);
	file->private_data = priv;
	unsigned long flags;
	spin_lock_irqsave(&vga_user_lock, flags);
	list_add(&priv->list, &vga_user_list);
	spin_unlock_irqrestore(&vga_user_lock, flags);
	spin_lock(&priv->lock);
	priv->target = vga_default_device();
	// With no default card this slot stays null and therefore free, and commands that need a
	// target fail with -ENODEV until one is chosen.
	priv->cards[0] = {priv->target, 0, 0};
	spin_unlock(&priv->lock);
	return 0;
}

static int vga_arb_release(inode *, file *file)
{
	auto *priv = (vga_arb_private *)file->private_data;
	if (!priv)
		return -ENODEV;
	unsigned long flags;
	spin_lock_irqsave(&vga_user_lock, flags);
	list_del(&priv->list);
	spin_lock(&priv->lock);
	for (int i = 0; i < MAX_USER_CARDS; i++) {
		vga_arb_user_card *uc = &priv->cards[i];
		if (!uc->pdev)
			continue;
		// One put for each recorded grant, per range. A lock of both ranges raised both counts, so
		// it takes one put from each loop. The counters wrap at the end, which does not matter as
		// priv is freed.
		while (uc->io_cnt--)
			vga_put(uc->pdev, VGA_RSRC_LEGACY_IO);
		while (uc->mem_cnt--)
			vga_put(uc->pdev, VGA_RSRC_LEGACY_MEM);
	}
	spin_unlock(&priv->lock);
	spin_unlock_irqrestore(&vga_user_lock, flags);
	kfree(priv);
	return 0;
}

static const file_operations vga_arb_device_fops = {
	.read = vga_arb_read,
	.write = vga_arb_write,
	.poll = vga_arb_fpoll,
	.open = vga_arb_open,
	.release = vga_arb_release,
};

static misc_device vga_arb_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "vga_arbiter",
	.fops = &vga_arb_device_fops,
};

static int pci_notify(notifier_block *, unsigned long action, void *data)
{
	pci_dev *pdev = to_pci_dev((device *)data);
	bool notify = false;
	if (action == BUS_NOTIFY_ADD_DEVICE)
		notify = vga_arbiter_add_pci_device(pdev);
	else if (action == BUS_NOTIFY_DEL_DEVICE)
		notify = vga_arbiter_del_pci_device(pdev);
	// Clients hear only about changes in the set of VGA cards, as the number of cards decides
	// whether they may keep legacy decoding.
	if (notify)
		vga_arbiter_notify_clients();
	return 0;
}

static notifier_block pci_notifier = {.notifier_call = pci_notify};

static int __init vga_arb_device_init(void)
{
	// A failure here is logged and returned at the end, but the arbiter is still set up, so kernel
	// clients can use it without the device file.
	int rc = misc_register(&vga_arb_device);
	if (rc < 0)
		printk(KERN_ERR "vgaarb: error %d registering device\n", rc);
	if (bus_register_notifier(&pci_bus_type, &pci_notifier))
		printk(KERN_ERR "vgaarb: cannot watch the PCI bus\n");
	pci_dev *pdev = nullptr;
	// Picks up the cards already present; cards that come later arrive through the notifier.
	for_each_pci_dev(pdev)
		vga_arbiter_add_pci_device(pdev);
	printk(KERN_INFO "vgaarb: loaded\n");
	return rc;
}
subsys_initcall(vga_arb_device_init);
