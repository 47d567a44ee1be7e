#pragma once
// The OHCI driver's state, shared by its schedule code and debug files.
#include "drivers/usb/host/ohci.h"
#include "asm/io.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/usb/hcd.h"
#include "vorix/workqueue.h"

struct dentry;
struct dma_pool;

struct ohci_hcca {
	u32 int_table[32];
	u32 frame_no;
	u32 done_head;
	u8 reserved[116];
	u8 what[4];
} __attribute__((aligned(256)));
static_assert(sizeof(ohci_hcca) == 256);

// Quirk flags.
#define OHCI_QUIRK_AMD756 0x01
#define OHCI_QUIRK_SUPERIO 0x02
#define OHCI_QUIRK_INITRESET 0x04
#define OHCI_QUIRK_ZFMICRO 0x20
#define OHCI_QUIRK_NEC 0x40
#define OHCI_QUIRK_HUB_POWER 0x100
#define OHCI_QUIRK_AMD_ISO 0x200
#define OHCI_QUIRK_AMD_PREFETCH 0x400
#define OHCI_QUIRK_SHUTDOWN 0x800

struct ohci_hcd {
	spinlock_t lock;	/* the state, the lists and the descriptors */
	// Set up by reset and init before the controller runs.
	u8 *regs;
	ohci_hcca *hcca;
	dma_addr_t hcca_dma;
	ohci_ed *ed_rm_list __guarded_by(lock);	/* EDs waiting for a frame boundary to leave */
	ohci_ed *ed_bulktail __guarded_by(lock);	/* last of the bulk list */
	ohci_ed *ed_controltail __guarded_by(lock);	/* last of the control list */
	ohci_tree tree __guarded_by(lock);		/* interrupt/iso EDs by branch, over the HCCA's table; the loads */
	dma_pool *td_pool;		/* made at init, destroyed at stop */
	dma_pool *ed_pool;
	ohci_td *td_hash[TD_HASH_SIZE] __guarded_by(lock);
	list_head pending __guarded_by(lock);	/* URBs in flight */
	unsigned int takebacks __guarded_by(lock);	/* done-list givebacks whose ED is looked at after */
	unsigned int num_ports;		/* read at init */
	u32 hc_control __guarded_by(lock);	/* HcControl as last written */
	unsigned long next_state_change __guarded_by(lock);	/* no suspend or resume before */
	u32 fminterval;		/* FI with FSMP, computed once */
	bool auto_stopped __guarded_by(lock);	/* suspended by itself while idle */
	unsigned long flags;	/* OHCI_QUIRK_*, set at reset */
	work_item nec_work;	/* the NEC restart */
	// ZFMicro orphan TDs.
	timer_list unlink_watchdog;
	unsigned int eds_scheduled __guarded_by(lock);
	ohci_ed *ed_to_check __guarded_by(lock);
	unsigned int zf_delay __guarded_by(lock);
	usb_hcd *hcd;		/* set at creation */
	dentry *debug_dir;	/* made at start, removed at stop */
};

static inline ohci_hcd *hcd_to_ohci(usb_hcd *hcd) { return (ohci_hcd *)hcd->hcd_priv; }
// HcControl's copy where the controller has one user: reset, start,
// resume and shutdown run with its interrupt masked and no URB queued.
static inline u32 &ohci_control_unshared(ohci_hcd *o) __no_lock_analysis { return o->hc_control; }
static inline u32 ohci_readl(ohci_hcd *o, unsigned int reg) { return readl(o->regs + reg); }
static inline void ohci_writel(ohci_hcd *o, u32 v, unsigned int reg) { writel(v, o->regs + reg); }

// Root-hub registers read with the AMD-756 erratum in mind; all ones (the
// controller is gone) halts the controller's state.
u32 roothub_a(ohci_hcd *o);
u32 roothub_portstatus(ohci_hcd *o, unsigned int i);

// Debug files under usb/ohci/<bus> and the state dump in the log.
// The driver's "ohci" directory: 0 or -ENOENT / removed again.
int ohci_debug_init(void);
void ohci_debug_exit(void);
void ohci_create_debug_files(ohci_hcd *ohci);
void ohci_remove_debug_files(ohci_hcd *ohci);
void ohci_dump(ohci_hcd *ohci);

// Descriptors, schedules and the done list (ohci-q.cc); all but the
// allocation under lock.
ohci_td *td_alloc(ohci_hcd *ohci, gfp_t mem_flags);
void td_free(ohci_hcd *ohci, ohci_td *td) __requires(ohci->lock);
void urb_free_priv(ohci_hcd *ohci, ohci_urb_priv *urb_priv) __requires(ohci->lock);
int ed_schedule(ohci_hcd *ohci, ohci_ed *ed) __requires(ohci->lock);
void ed_deschedule(ohci_hcd *ohci, ohci_ed *ed) __requires(ohci->lock);
int td_done(ohci_hcd *ohci, urb *u, ohci_td *td);
void finish_urb(ohci_hcd *ohci, urb *u, int status, unsigned long *flags);
void takeback_td(ohci_hcd *ohci, ohci_td *td, unsigned long *flags);
void dl_done_list(ohci_hcd *ohci, unsigned long *flags);
void finish_unlinks(ohci_hcd *ohci, u16 tick, unsigned long *flags);
// Halted: every URB given back and the schedule emptied; may sleep.
void ohci_abort_schedule(ohci_hcd *ohci, unsigned long *flags) __requires(ohci->lock);
void unlink_watchdog_func(unsigned long data);
void ohci_zf_check_sof(ohci_hcd *ohci, unsigned long *flags);
extern const int cc_to_error[16];
// The AMD switches around isochronous use (ohci-hcd.cc).
void quirk_amd_pll(int on);
void sb800_prefetch(ohci_hcd *ohci, int on);
// URB submission, cancellation and teardown of an endpoint.
int ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags);
int ohci_urb_dequeue(usb_hcd *hcd, urb *u, int status);
void ohci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep);
