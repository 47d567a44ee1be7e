// EHCI debug files: the asynchronous ring, the periodic frame list and
// the registers, each a snapshot taken under the driver's lock.
#include "drivers/usb/host/ehci-priv.h"
#include "drivers/usb/host/hcd-debug.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/usb.h"

// Renders a controller's schedules and registers as text for debugfs. ehci_debug_init makes the
// shared directory, and create_debug_files then adds a set of files for one controller, each
// backed by a fill function. A fill function writes into snap->text while holding ehci->lock and
// returns the length used. scnprintf returns what it stored, at most size - 1, so size never falls
// below 1, the text stays terminated, and size > 1 means there is still room.
static dentry *ehci_debug_root;

// The speed sits in bits 12 and 13: 0x2000 gives 2, which is h.
static char speed_char(u32 info1)
{
	switch ((info1 >> 12) & 3) {
	case 0:
		return 'f';
	case 1:
		return 'l';
	case 2:
		return 'h';
	default:
		return '?';
	}
}

static size_t qtd_count(const ehci_qh *qh)
{
	size_t n = 0;
	const ehci_qtd *q;
	list_for_each_entry(q, &qh->qtd_list, qtd_list)
		n++;
	return n;
}

// The QH's line, then one per qTD; returns the space used.
static size_t qh_lines(ehci_hcd *ehci, ehci_qh *qh, char *next, size_t size)
{
	const size_t start_size = size;
	// Address of the ring head's dummy qTD, where short reads are sent to stop a queue. The low
	// five bits are flags, not address.
	u32 head_alt = ehci->async->hw_alt_next & ~0x1fu;
	u32 token = qh->hw_token;
	char mark;
	// The order of the tests matters: @ has no next qTD, * is active, - is halted, and / is an IN
	// with bytes left. The last is refined below to # when a short read stops at the dummy, or to
	// a dot without an alternate.
	if (qh->hw_qtd_next == EHCI_LIST_END)
		mark = '@';
	else if (token & QTD_STS_ACTIVE)
		mark = '*';
	else if (token & QTD_STS_HALT)
		mark = '-';
	else if (QTD_LENGTH(token) && QTD_PID(token) == PID_IN)
		mark = '/';
	else
		mark = ' ';
	if (mark == '/') {
		if ((qh->hw_alt_next & ~0x1fu) == head_alt)
			mark = '#';
		else if (qh->hw_alt_next == EHCI_LIST_END)
			mark = '.';
	}
	u32 info1 = qh->hw_info1;
	// In the QH, bits 1 to 4 of hw_alt_next hold the NAK count, so low bits of 0x0a print as nak5.
	int n = scnprintf(next, size, "qh/%p dev%d %cs ep%d %08x %08x (%08x%c %s nak%d)", qh, info1 & 0x7f,
			  speed_char(info1), (info1 >> 8) & 0xf, info1, qh->hw_info2, token, mark,
			  (token & QTD_TOGGLE) ? "data1" : "data0", (qh->hw_alt_next >> 1) & 0xf);
	size -= (size_t)n;
	next += n;
	// hw_current is compared only while the QH is active; otherwise it may name a qTD already
	// finished.
	u32 cur_qtd = mark == '*' ? qh->hw_current : 0;
	static const char *const pids[] = {"out", "in", "setup", "?"};
	{
		ehci_qtd *q;
		list_for_each_entry(q, &qh->qtd_list, qtd_list) {
			if (size <= 1)
				return start_size - size;
			u32 t = q->hw_token;
			char m = ' ';
			// A star marks the qTD being executed and + the next one. Others with bytes left show
			// # if a short read goes to the dummy, or / if it goes elsewhere.
			if ((u32)q->qtd_dma == cur_qtd)
				m = '*';
			else if ((u32)q->qtd_dma == qh->hw_qtd_next)
				m = '+';
			else if (QTD_LENGTH(t)) {
				if ((q->hw_alt_next & ~0x1fu) == head_alt)
					m = '#';
				else if (q->hw_alt_next != EHCI_LIST_END)
					m = '/';
			}
			n = scnprintf(next, size, "\n\t%p%c%s len=%d %08x urb %p", q, m, pids[QTD_PID(t)], QTD_LENGTH(t),
				      t, q->urb);
			size -= (size_t)n;
			next += n;
		}
	}
	if (size <= 1)
		return start_size - size;
	n = scnprintf(next, size, "\n");
	size -= (size_t)n;
	return start_size - size;
}

static int fill_async_buffer(debug_snapshot *snap) __requires(snap->mutex_)
{
	auto *ehci = (ehci_hcd *)snap->owner;
	char *next = snap->text;
	size_t size = snap->capacity;
	*next = 0;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// Starts behind the ring's head, which never carries transfers; this software chain ends in
	// null.
	for (ehci_qh *qh = ehci->async->qh_next; qh && size > 1; qh = qh->qh_next) {
		size_t used = qh_lines(ehci, qh, next, size);
		size -= used;
		next += used;
	}
	if (ehci->reclaim && size > 1) {
		int n = scnprintf(next, size, "\nreclaim =\n");
		size -= (size_t)n;
		next += n;
		for (ehci_qh *qh = ehci->reclaim; qh && size > 1; qh = qh->reclaim) {
			size_t used = qh_lines(ehci, qh, next, size);
			size -= used;
			next += used;
		}
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return (int)(snap->capacity - size);
}

// Limits only how many QHs are remembered as printed. Past 64, a QH is shown in full each time it
// turns up.
#define DBG_SCHED_LIMIT 64

static int fill_periodic_buffer(debug_snapshot *snap) __requires(snap->mutex_)
{
	auto *ehci = (ehci_hcd *)snap->owner;
	// Allocated before the lock is taken; on failure the file is simply empty.
	auto **seen = (ehci_qh **)kmalloc(DBG_SCHED_LIMIT * sizeof(ehci_qh *), GFP_ATOMIC);
	if (!seen)
		return 0;
	unsigned int seen_count = 0;
	char *next = snap->text;
	size_t size = snap->capacity;
	int n = scnprintf(next, size, "size = %u\n", ehci_periodic_size(ehci));
	size -= (size_t)n;
	next += n;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	for (unsigned int i = 0; i < ehci->periodic.size && size > 1; i++) {
		ehci_shadow here = ehci->periodic.shadow[i];
		u32 link = ehci->periodic.frames[i];
		if (!here.ptr)
			continue;
		n = scnprintf(next, size, "%4d: ", i);
		size -= (size_t)n;
		next += n;
		while (here.ptr && size > 1) {
			// A node's type is held in the link that leads to it, not in the node, so here and
			// link must always advance together.
			u32 kind = Q_NEXT_TYPE(link);
			ehci_shadow after = *periodic_next_shadow(here, kind);
			u32 after_link = *periodic_next_link(here, kind);
			if (kind == Q_TYPE_FSTN) {
				n = scnprintf(next, size, " fstn-%8x/%p", here.fstn->hw_prev, here.fstn);
			} else if (kind == Q_TYPE_ITD) {
				n = scnprintf(next, size, " itd/%p", here.itd);
			} else if (kind == Q_TYPE_SITD) {
				n = scnprintf(next, size, " sitd%d-%04x/%p", here.sitd->stream->interval,
					      here.sitd->split_masks & 0xffff, here.sitd);
			} else {
				// A QH is printed further down; without this, the previous n would be counted
				// twice.
				n = 0;
			}
			size -= (size_t)n;
			next += n;
			if (kind != Q_TYPE_QH) {
				here = after;
				link = after_link;
				continue;
			}
			ehci_qh *qh = here.qh;
			here = after;
			link = after_link;
			n = scnprintf(next, size, " qh%d-%04x/%p", qh->period, qh->hw_info2 & (QH_SMASK | QH_CMASK), qh);
			size -= (size_t)n;
			next += n;
			unsigned int k;
			for (k = 0; k < seen_count; k++)
				if (seen[k] == qh)
					break;
			// A QH is linked into every frame it serves, so its details are printed once and later
			// frames show just the short form.
			if (k < seen_count) {
				if (qh->p_next.ptr) {
					n = scnprintf(next, size, " ...");
					size -= (size_t)n;
					next += n;
				}
				continue;
			}
			const char *type = "";
			{
				ehci_qtd *q;
				list_for_each_entry(q, &qh->qtd_list, qtd_list) {
					unsigned int pid = QTD_PID(q->hw_token);
					if (pid == PID_IN)
						type = "in";
					else if (pid == PID_OUT)
						type = "out";
				}
			}
			u32 info1 = qh->hw_info1;
			// An info1 of 0x02002103 reads as h3 ep1 with p512: high speed, device 3, endpoint 1,
			// 512-byte packets. The brackets hold usecs and c_usecs.
			n = scnprintf(next, size, " (%c%d ep%d%s [%d/%d] q%d p%d)", speed_char(info1), info1 & 0x7f,
				      (info1 >> 8) & 0xf, type, qh->usecs, qh->c_usecs, (int)qtd_count(qh),
				      (info1 >> 16) & 0x7ff);
			size -= (size_t)n;
			next += n;
			if (seen_count < DBG_SCHED_LIMIT)
				seen[seen_count++] = qh;
		}
		n = scnprintf(next, size, "\n");
		size -= (size_t)n;
		next += n;
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	kfree(seen);
	return (int)(snap->capacity - size);
}

static int fill_registers_buffer(debug_snapshot *snap) __requires(snap->mutex_)
{
	auto *ehci = (ehci_hcd *)snap->owner;
	usb_hcd *hcd = ehci->hcd;
	device *dev = hcd->self.controller;
	const char *bus = dev->bus ? dev->bus->name : "";
	char *next = snap->text;
	size_t size = snap->capacity;
	char line[EHCI_FMT_LEN];
	int n;
#define OUT(...)                                           \
	do {                                               \
		n = scnprintf(next, size, __VA_ARGS__);    \
		size -= (size_t)n;                         \
		next += n;                                 \
	} while (0)
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// ehci_pci_suspend clears this bit under the same lock, so access cannot be withdrawn halfway
	// through the dump.
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
		OUT("bus %s, device %s\n%s\nSUSPENDED (no register access)\n", bus, dev_name(dev), hcd->product_desc);
		goto done;
	}
	{
		u32 version = readl(ehci->caps) >> 16;
		OUT("bus %s, device %s\n%s\nEHCI %x.%02x, hcd state %d\n", bus, dev_name(dev), hcd->product_desc,
		    version >> 8, version & 0xff, hcd->state);
		u32 hcc = readl(ehci->caps + EHCI_HCCPARAMS);
		if (dev->bus && !strcmp(dev->bus->name, "pci")) {
			pci_dev *pdev = to_pci_dev(dev);
			int offset = HCC_EXT_CAPS(hcc);
			// Follows the capability list in PCI config space; the count ends a list that loops. A
			// cap of 0x01006801 has id 1, shows vorix as owner and continues at 0x68.
			for (int count = 64; offset && count--;) {
				u32 cap;
				pci_read_config_dword(pdev, offset, &cap);
				if ((cap & 0xff) == 1) {
					u32 ctl;
					OUT("ownership %08x%s%s\n", cap, (cap & (1u << 24)) ? " vorix" : "",
					    (cap & (1u << 16)) ? " firmware" : "");
					pci_read_config_dword(pdev, offset + 4, &ctl);
					OUT("SMI sts/enable 0x%08x\n", ctl);
				} else if ((cap & 0xff) == 0) {
					break;
				}
				offset = (cap >> 8) & 0xff;
			}
		}
		OUT("structural params 0x%08x\n", readl(ehci->caps + EHCI_HCSPARAMS));
		OUT("capability params 0x%08x\n", hcc);
		(void)ehci_format_status(line, "", ehci_readl(ehci, EHCI_USBSTS));
		OUT("%s\n", line);
		(void)ehci_format_command(line, "", ehci_readl(ehci, EHCI_USBCMD));
		OUT("%s\n", line);
		(void)ehci_format_intrenable(line, "", ehci_readl(ehci, EHCI_USBINTR));
		OUT("%s\n", line);
		OUT("uframe %04x\n", ehci_readl(ehci, EHCI_FRINDEX));
		// Ports count from 1, their registers from 0.
		for (unsigned int i = 1; i <= HCS_N_PORTS(ehci->hcs_params); i++) {
			(void)ehci_format_port(line, "", (int)i, ehci_readl(ehci, EHCI_PORTSC(i - 1)));
			OUT("%s\n", line);
			if (i == HCS_DEBUG_PORT(ehci->hcs_params) && ehci->debug_port)
				OUT("    debug control %08x\n", readl(ehci->debug_port));
		}
		if (ehci->reclaim)
			OUT("reclaim qh %p\n", ehci->reclaim);
		OUT("irq normal %ld err %ld reclaim %ld (lost %ld)\n", (long)ehci->stat_normal, (long)ehci->stat_error,
		    (long)ehci->stat_reclaim, (long)ehci->stat_lost_iaa);
		OUT("complete %ld unlink %ld\n", (long)ehci->stat_complete, (long)ehci->stat_unlink);
	}
done:
	spin_unlock_irqrestore(&ehci->lock, flags);
#undef OUT
	return (int)(snap->capacity - size);
}


int ehci_debug_init(void)
{
	// A second call keeps the directory already made. Failure makes ehci_hcd_init give up before
	// registering the driver.
	if (!ehci_debug_root)
		ehci_debug_root = debugfs_create_dir("ehci", usb_host_debug_root());
	return ehci_debug_root ? 0 : -ENOENT;
}

void ehci_debug_exit(void)
{
	debugfs_remove(ehci_debug_root);
	ehci_debug_root = nullptr;
}

void create_debug_files(ehci_hcd *ehci)
{
	if (!ehci_debug_root)
		return;
	ehci->debug_dir = create_hcd_debug_files(ehci_debug_root, ehci->hcd->self.bus_name, ehci,
					    &debug_snapshot_fops<fill_async_buffer, 4096>,
					    &debug_snapshot_fops<fill_periodic_buffer, 32768>,
					    &debug_snapshot_fops<fill_registers_buffer, 4096>);
}

void remove_debug_files(ehci_hcd *ehci)
{
	// ehci_stop calls this without ehci->lock and before ehci_mem_cleanup frees the schedules that
	// the fill functions read.
	debugfs_remove_recursive(ehci->debug_dir);
	ehci->debug_dir = nullptr;
}
