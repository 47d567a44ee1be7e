#pragma once
// The OHCI driver's state, shared by its schedule code and debug files.
#include "drivers/usb/host/ohci.h"
#include "asm/io.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/usb/hcd.h"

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

struct ohci_urb_priv {
	list_head tds;
	list_head node;
	ohci_ed *ed;
	urb *u;
};

struct ohci_hcd {
	spinlock_t lock;
	u8 *regs;
	ohci_hcca *hcca;
	dma_addr_t hcca_dma;
	dma_pool *td_pool;
	dma_pool *ed_pool;
	ohci_ed *ed_lists[4];	/* by pipe type: our view of the hardware lists */
	ohci_tree tree;		/* interrupt EDs by branch, over the HCCA's table */
	u32 hc_control;
	u32 fminterval;
	unsigned int num_ports;
	timer_list watchdog;
	usb_hcd *hcd;
	dentry *debug_dir;
	unsigned long next_state_change;	/* no suspend or resume before */
};

static inline ohci_hcd *hcd_to_ohci(usb_hcd *hcd) { return (ohci_hcd *)hcd->hcd_priv; }
static inline u32 ohci_readl(ohci_hcd *o, unsigned int reg) { return readl(o->regs + reg); }
static inline void ohci_writel(ohci_hcd *o, u32 v, unsigned int reg) { writel(v, o->regs + reg); }

// Debug files under usb/ohci/<bus> and the state dump in the log.
void ohci_debug_init(void);
void ohci_create_debug_files(ohci_hcd *ohci);
void ohci_remove_debug_files(ohci_hcd *ohci);
void ohci_dump(ohci_hcd *ohci);
