#pragma once
// The EHCI driver's state, shared by its schedule code and debug files.
#include "drivers/usb/host/ehci.h"
#include "asm/io.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/usb/hcd.h"

struct dentry;
struct dma_pool;

#define EHCI_MAX_PORTS 15

struct ehci_hcd {
	spinlock_t lock;			/* the schedules, the registers' state */
	u8 *caps;
	u8 *regs;
	u32 hcs_params;
	u32 command;
	ehci_qh *async;				/* the ring's head, never removed */
	ehci_qh *unlink_list;			/* out of the ring, waiting for the doorbell */
	bool iaa_pending;
	ehci_periodic periodic;			/* frame list, shadow, rotor */
	dma_addr_t periodic_dma;
	unsigned int periodic_users;		/* linked interrupt QHs */
	list_head intr_qhs;			/* the linked interrupt QHs */
	dma_pool *qh_pool;
	dma_pool *qtd_pool;
	unsigned long reset_done[EHCI_MAX_PORTS];	/* jiffies a port reset ends, 0 for none */
	unsigned long port_c_reset;		/* ports whose reset just ended */
	// Per-port bit sets (port - 1), changed with atomic bit operations.
	unsigned long bus_suspended_ports;	/* suspended by bus suspend */
	unsigned long companion_owned_ports;	/* the companion's at bus suspend */
	unsigned long suspend_change_ports;	/* a C_SUSPEND to report */
	unsigned long request_suspended_ports;	/* suspended by SetPortFeature */
	unsigned long companion_ports;		/* forced to the companion ("companion") */
	unsigned long next_state_change;	/* no suspend or resume before */
	timer_list watchdog;
	usb_hcd *hcd;
	u64 stat_normal, stat_error, stat_reclaim, stat_lost_iaa, stat_complete, stat_unlink;
	dentry *debug_dir;
};

static inline ehci_hcd *hcd_to_ehci(usb_hcd *hcd) { return (ehci_hcd *)hcd->hcd_priv; }

static inline u32 ehci_readl(ehci_hcd *ehci, unsigned int reg) { return readl(ehci->regs + reg); }
static inline void ehci_writel(ehci_hcd *ehci, u32 val, unsigned int reg) { writel(val, ehci->regs + reg); }


// The URB's qTDs, in order, live on a list hung off hcpriv.
struct ehci_urb_priv {
	list_head qtds;
	list_head node;		/* on its QH's urbs */
	ehci_qh *qh;
	urb *u;
};

// Debug files under usb/ehci/<bus>.
void ehci_debug_init(void);
void create_debug_files(ehci_hcd *ehci);
void remove_debug_files(ehci_hcd *ehci);
