#pragma once
// The EHCI driver's state, shared by its schedule code and debug files.
#include "drivers/usb/host/ehci.h"
#include "asm/io.h"
#include "vorix/bitops.h"
#include "vorix/jiffies.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/usb/hcd.h"

struct dentry;
struct dma_pool;

#define EHCI_MAX_PORTS 15

struct ehci_hcd {
	spinlock_t lock;			/* the schedules, the registers' state */
	// Set by the probe and reset before the controller runs.
	u8 *caps;
	u8 *regs;
	u32 hcs_params;
	u8 *debug_port;				/* its control register while the firmware uses it */
	u32 command __guarded_by(lock);
	ehci_qh *async;				/* the ring's head, never removed: set at setup */
	ehci_qh *reclaim __guarded_by(lock);	/* leaving the ring, heading those that wait */
	ehci_qh *qh_scan_next __guarded_by(lock);	/* the async scan's next QH */
	unsigned int scan_active : 1 __guarded_by(lock);	/* ehci_work runs */
	// Quirks the reset sets before the controller runs; only scan_active
	// changes afterwards, under lock, so its word is not written otherwise.
	unsigned int io_watchdog_needed : 1;
	unsigned int periodic_switch_delay : 1;
	unsigned int no_port_suspend : 1;
	unsigned int amd_link_power_fix : 1;
	u8 sbrn;
	// The frame list, shadow and rotor change under lock; its size and
	// the arrays themselves are set up before the controller runs
	// (ehci_periodic_size, ehci_periodic_unshared).
	ehci_periodic periodic __guarded_by(lock);
	dma_addr_t periodic_dma;
	unsigned int periodic_users __guarded_by(lock);	/* linked interrupt QHs, queued iso URBs */
	list_head intr_qhs __guarded_by(lock);	/* the linked interrupt QHs */
	int scan_uframe __guarded_by(lock);	/* where the periodic scan goes on, -1 off */
	int scan_frame __guarded_by(lock);	/* the frame the scan last saw the clock in */
	list_head cached_itds __guarded_by(lock);	/* done, but perhaps in the frame cache */
	list_head cached_sitds __guarded_by(lock);
	// Made at setup, destroyed at stop with the schedules empty.
	dma_pool *qh_pool;
	dma_pool *qtd_pool;
	dma_pool *itd_pool;
	dma_pool *sitd_pool;
	unsigned long reset_done[EHCI_MAX_PORTS] __guarded_by(lock);	/* jiffies a port reset ends, 0 for none */
	unsigned long port_c_reset __guarded_by(lock);	/* ports whose reset just ended */
	// Per-port bit sets (port - 1), changed with atomic bit operations.
	unsigned long bus_suspended_ports;	/* suspended by bus suspend */
	unsigned long companion_owned_ports;	/* the companion's at bus suspend */
	unsigned long suspend_change_ports;	/* a C_SUSPEND to report */
	unsigned long request_suspended_ports;	/* suspended by SetPortFeature */
	unsigned long companion_ports;		/* forced to the companion ("companion") */
	unsigned long next_state_change __guarded_by(lock);	/* no suspend or resume before */
	timer_list watchdog;			/* ehci_watchdog: the actions below */
	timer_list iaa_watchdog;		/* a doorbell whose interrupt never came */
	unsigned long actions;			/* TIMER_* bits pending: atomic bit operations */
	unsigned long periodic_enabled_at __guarded_by(lock);
	usb_hcd *hcd;				/* set at creation */
	u64 stat_normal __guarded_by(lock), stat_error __guarded_by(lock), stat_reclaim __guarded_by(lock);
	u64 stat_lost_iaa __guarded_by(lock), stat_complete __guarded_by(lock), stat_unlink __guarded_by(lock);
	dentry *debug_dir;			/* made at start, removed at stop */
};

static inline ehci_hcd *hcd_to_ehci(usb_hcd *hcd) { return (ehci_hcd *)hcd->hcd_priv; }
// The frame list's length: set before the controller runs, never changed.
static inline unsigned int ehci_periodic_size(const ehci_hcd *ehci) __no_lock_analysis { return ehci->periodic.size; }

static inline u32 ehci_readl(ehci_hcd *ehci, unsigned int reg) { return readl(ehci->regs + reg); }
static inline void ehci_writel(ehci_hcd *ehci, u32 val, unsigned int reg) { writel(val, ehci->regs + reg); }


static inline bool ehci_running(const ehci_hcd *ehci) { return HC_IS_RUNNING(ehci->hcd->state); }

// Watchdog actions (bits of actions).
enum ehci_timer_action {
	TIMER_IO_WATCHDOG,
	TIMER_ASYNC_SHRINK,
	TIMER_ASYNC_OFF,
};
#define EHCI_IAA_MSECS 10
#define EHCI_IO_JIFFIES (HZ / 10)
#define EHCI_ASYNC_JIFFIES (HZ / 20)
#define EHCI_SHRINK_JIFFIES (DIV_ROUND_UP(HZ, 200) + 1)

// The controller core (ehci-hcd.cc).
[[nodiscard]] int handshake(ehci_hcd *ehci, unsigned int reg, u32 mask, u32 done, int usec);
[[nodiscard]] int handshake_on_error_set_halt(ehci_hcd *ehci, unsigned int reg, u32 mask, u32 done, int usec);
void timer_action(ehci_hcd *ehci, enum ehci_timer_action action);
static inline void timer_action_done(ehci_hcd *ehci, enum ehci_timer_action action)
{
	clear_bit(action, &ehci->actions);
}
// Switches the AMD chipset's link power management off (disable) or on
// again around isochronous use; only where amd_link_power_fix is set.
void ehci_quirk_amd_L1(ehci_hcd *ehci, bool disable);
void iaa_watchdog_start(ehci_hcd *ehci);
void iaa_watchdog_done(ehci_hcd *ehci);
// The QH whose unlink a doorbell was rung for (or, stopped, is ended at
// once). While end_unlink_async gives the last one's URBs back, reclaim
// heads the waiting QHs, none started: still on the ring, with no ring or
// reclaim reference to drop, so no doorbell interrupt or watchdog ends them.
static inline ehci_qh *reclaim_started(ehci_hcd *ehci) __requires(ehci->lock)
{
	ehci_qh *qh = ehci->reclaim;
	return qh && qh->qh_state == QH_STATE_UNLINK ? qh : nullptr;
}

// qTDs, QHs and the async schedule (ehci-q.cc); under lock unless said.
ehci_qtd *ehci_qtd_alloc(ehci_hcd *ehci, gfp_t flags);
ehci_qh *ehci_qh_alloc(ehci_hcd *ehci, gfp_t flags);
void qh_destroy(ehci_qh *qh);
static inline ehci_qh *qh_get(ehci_qh *qh)
{
	qh->refcount++;
	return qh;
}
static inline void qh_put(ehci_qh *qh)
{
	if (!--qh->refcount)
		qh_destroy(qh);
}
void qh_refresh(ehci_hcd *ehci, ehci_qh *qh);
list_head *qh_urb_transaction(ehci_hcd *ehci, urb *u, list_head *head, gfp_t flags);
void qtd_list_free(ehci_hcd *ehci, urb *u, list_head *qtd_list);
ehci_qh *qh_append_tds(ehci_hcd *ehci, urb *u, list_head *qtd_list, int epnum, void **ptr);
unsigned int qh_completions(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags);
void ehci_urb_done(ehci_hcd *ehci, urb *u, int status, unsigned long *flags);
void qh_link_async(ehci_hcd *ehci, ehci_qh *qh) __requires(ehci->lock);
void start_unlink_async(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags);
void end_unlink_async(ehci_hcd *ehci, unsigned long *flags);
void unlink_async(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags);
void scan_async(ehci_hcd *ehci, unsigned long *flags);
// One look at an endpoint's QH for ehci_endpoint_disable: true while it
// is to be waited for, else the endpoint lets it go (hcpriv cleared).
bool qh_endpoint_disable(ehci_hcd *ehci, usb_host_endpoint *ep, ehci_qh *qh, unsigned long *flags)
	__requires(ehci->lock);
int submit_async(ehci_hcd *ehci, urb *u, list_head *qtd_list, gfp_t mem_flags);
void ehci_clear_tt_buffer(ehci_hcd *ehci, ehci_qh *qh, urb *u, u32 token);
void ehci_clear_tt_buffer_complete(usb_hcd *hcd, usb_host_endpoint *ep);

// The periodic schedule's switch (ehci-hcd.cc) and its isochronous
// streams (ehci-iso.cc).
[[nodiscard]] int enable_periodic(ehci_hcd *ehci) __requires(ehci->lock);
int disable_periodic(ehci_hcd *ehci) __requires(ehci->lock);
int iso_submit(ehci_hcd *ehci, urb *u, gfp_t mem_flags);
// Completes one unlinked iTD / siTD: whether an URB was given back.
bool itd_complete(ehci_hcd *ehci, ehci_itd *itd, unsigned long *flags);
bool sitd_complete(ehci_hcd *ehci, ehci_sitd *sitd, unsigned long *flags);
void free_cached_lists(ehci_hcd *ehci) __requires(ehci->lock);
void iso_stream_put(ehci_hcd *ehci, ehci_iso_stream *stream);

// Debug files under usb/ehci/<bus>.
// The driver's "ehci" directory: 0 or -ENOENT / removed again.
int ehci_debug_init(void);
void ehci_debug_exit(void);
void create_debug_files(ehci_hcd *ehci);
void remove_debug_files(ehci_hcd *ehci);
