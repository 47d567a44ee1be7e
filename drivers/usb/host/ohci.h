#pragma once
// OHCI register and descriptor layouts (OHCI 1.0a).
#include "vorix/list.h"
#include "vorix/types.h"

#define OHCI_REVISION 0x00
#define OHCI_CONTROL 0x04
#define OHCI_CMDSTATUS 0x08
#define OHCI_INTRSTATUS 0x0c
#define OHCI_INTRENABLE 0x10
#define OHCI_INTRDISABLE 0x14
#define OHCI_HCCA 0x18
#define OHCI_ED_CONTROLHEAD 0x20
#define OHCI_ED_BULKHEAD 0x28
#define OHCI_FMINTERVAL 0x34
#define OHCI_FMNUMBER 0x3c
#define OHCI_PERIODICSTART 0x40
#define OHCI_LSTHRESH 0x44
#define OHCI_RH_A 0x48
#define OHCI_RH_B 0x4c
#define OHCI_RH_STATUS 0x50
#define OHCI_RH_PORT(i) (0x54 + 4 * (i))

#define OHCI_CTRL_CBSR (3 << 0)
#define OHCI_CTRL_PLE (1 << 2)
#define OHCI_CTRL_IE (1 << 3)
#define OHCI_CTRL_CLE (1 << 4)
#define OHCI_CTRL_BLE (1 << 5)
#define OHCI_CTRL_HCFS (3 << 6)
#define OHCI_USB_RESET (0 << 6)
#define OHCI_USB_RESUME (1 << 6)
#define OHCI_USB_OPER (2 << 6)
#define OHCI_USB_SUSPEND (3 << 6)
#define OHCI_SCHED_ENABLES (OHCI_CTRL_PLE | OHCI_CTRL_IE | OHCI_CTRL_CLE | OHCI_CTRL_BLE)
#define OHCI_ED_PERIODCURRENT 0x1c
#define OHCI_ED_CONTROLCURRENT_REG 0x24
#define OHCI_ED_BULKCURRENT_REG 0x2c
#define OHCI_CTRL_IR (1 << 8)
#define OHCI_CTRL_RWC (1 << 9)
#define OHCI_CTRL_RWE (1 << 10)

#define OHCI_HCR (1 << 0)
#define OHCI_CLF (1 << 1)
#define OHCI_BLF (1 << 2)
#define OHCI_OCR (1 << 3)

#define OHCI_INTR_SO (1 << 0)
#define OHCI_INTR_WDH (1 << 1)
#define OHCI_INTR_SF (1 << 2)
#define OHCI_INTR_RD (1 << 3)
#define OHCI_INTR_UE (1 << 4)
#define OHCI_INTR_FNO (1 << 5)
#define OHCI_INTR_RHSC (1 << 6)
#define OHCI_INTR_OC (1u << 30)
#define OHCI_INTR_MIE (1u << 31)
// The set enabled while running; SF only on demand.
#define OHCI_INTR_INIT (OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH)

#define RH_A_NDP 0xff
#define RH_A_PSM (1 << 8)
#define RH_A_NPS (1 << 9)
#define RH_A_POTPGT(a) (((a) >> 24) & 0xff)
#define RH_HS_LPSC (1 << 16)
#define RH_HS_OCIC (1 << 17)
#define RH_A_NOCP (1 << 12)
#define RH_A_OCPM (1 << 11)

// Port status: the hub class's wPortStatus/wPortChange in one word; the
// same bits written set or clear features.
#define RH_PS_CCS (1 << 0)	/* write: clear port enable */
#define RH_PS_PES (1 << 1)	/* write: set port enable */
#define RH_PS_PSS (1 << 2)	/* write: set suspend */
#define RH_PS_POCI (1 << 3)	/* write: clear suspend */
#define RH_PS_PRS (1 << 4)	/* write: set reset */
#define RH_PS_PPS (1 << 8)	/* write: set power */
#define RH_PS_LSDA (1 << 9)	/* write: clear power */
#define RH_PS_CSC (1 << 16)
#define RH_PS_PESC (1 << 17)
#define RH_PS_PSSC (1 << 18)
#define RH_PS_OCIC (1 << 19)
#define RH_PS_PRSC (1 << 20)
#define RH_PS_CHANGES (RH_PS_CSC | RH_PS_PESC | RH_PS_PSSC | RH_PS_OCIC | RH_PS_PRSC)

// Endpoint descriptor, 16-byte aligned.
#define ED_DEQUEUE (1 << 27)
#define ED_ISO (1 << 15)
#define ED_SKIP (1 << 14)
#define ED_LOWSPEED (1 << 13)
#define ED_OUT (1 << 11)
#define ED_IN (2 << 11)
#define ED_C 0x02u	/* toggle carry, in hwHeadP */
#define ED_H 0x01u	/* halted, in hwHeadP */

// General transfer descriptor, 16-byte aligned.
#define TD_CC_GET(i) (((i) >> 28) & 0x0f)
#define TD_CC (0x0fu << 28)	/* not accessed */
#define TD_T_DATA0 (0x02u << 24)
#define TD_T_DATA1 (0x03u << 24)
#define TD_T_TOGGLE (0x00u << 24)
#define TD_DI_SET(x) (((x) & 7u) << 21)
#define TD_DP_SETUP (0u << 19)
#define TD_DP_IN (2u << 19)
#define TD_DP_OUT (1u << 19)
#define TD_R (1u << 18)

#define TD_CC_NOERROR 0
#define TD_CC_CRC 1
#define TD_CC_BITSTUFFING 2
#define TD_CC_DATATOGGLEM 3
#define TD_CC_STALL 4
#define TD_DEVNOTRESP 5
#define TD_PIDCHECK 6
#define TD_UNEXPECTEDPID 7
#define TD_DATAOVERRUN 8
#define TD_DATAUNDERRUN 9
#define TD_BUFFEROVERRUN 12
#define TD_BUFFERUNDERRUN 13
#define TD_NOTACCESSED 15

// The errno a TD's condition code stands for.
int ohci_cc_to_error(unsigned int cc);

struct urb;
struct ohci_ed;

// Software bits the driver keeps in a TD's info word.
#define TD_ISO 0x00010000u	/* an isochronous TD */
#define TD_DONE 0x00020000u	/* came back on the done list */
#define TD_CC_SET(cc) (((u32)(cc) & 0xf) << 28)
#define TD_TOGGLE_MASK (0x03u << 24)
#define TD_PID_MASK (0x03u << 19)
#define TD_FC_SET(x) (((u32)(x) & 7u) << 24)	/* iso: frame count - 1 */
#define TD_PSW_CC(p) (((p) >> 12) & 0x0f)
#define TD_PSW_SIZE(p) ((p) & 0x03ff)

// Transfer descriptor: the controller's 16 or 32 bytes, then ours.
struct ohci_td {
	u32 hwINFO;
	u32 hwCBP;
	u32 hwNextTD;
	u32 hwBE;
	u16 hwPSW[2];		/* isochronous offset/status words */
	u8 index;		/* position in its URB */
	ohci_ed *ed;
	ohci_td *td_hash;	/* bucket chain of the bus-address hash */
	ohci_td *next_dl_td;	/* the done list, reversed */
	struct urb *urb;
	dma_addr_t td_dma;
	dma_addr_t data_dma;	/* where this TD's bytes start */
	list_head td_list;	/* in its ED's queue */
} __attribute__((aligned(32)));
static_assert(__builtin_offsetof(ohci_td, hwPSW) == 0x10);

// ED states (printed in messages).
#define ED_IDLE 0x00
#define ED_UNLINK 0x01
#define ED_OPER 0x02

// Endpoint descriptor, 16-byte aligned: the controller's 16 bytes, then ours.
struct ohci_ed {
	u32 hwINFO;
	u32 hwTailP;
	u32 hwHeadP;
	u32 hwNextED;
	dma_addr_t dma;
	ohci_td *dummy;		/* the tail: never executed */
	ohci_ed *ed_next;	/* next in its list or tree branch */
	ohci_ed *ed_prev;	/* previous in the control or bulk list */
	list_head td_list;	/* queued TDs, in order */
	u8 state;
	u8 type;		/* pipe type */
	u8 branch;
	u16 interval;		/* frames */
	u16 load;		/* µs per frame it is polled in */
	u16 last_iso;		/* frame of the last isochronous TD queued */
	u16 tick;		/* the frame after which the HC no longer looks at it */
	unsigned int in_tree : 1;
} __attribute__((aligned(16)));

// An URB's part: its ED and its TDs.
struct ohci_urb_priv {
	ohci_ed *ed;
	u16 length;		/* TDs of the URB */
	u16 td_cnt;		/* TDs retired */
	list_head pending;	/* on the controller's pending URBs */
	ohci_td *td[];
};

// The TD address hash.
#define TD_HASH_SIZE 64
#define TD_HASH_FUNC(td_dma) (((td_dma) ^ ((td_dma) >> 6)) % TD_HASH_SIZE)

#define NUM_INTS 32		/* branches of the interrupt tree */
#define OHCI_BRANCH_BUDGET 900	/* periodic µs per 1 ms frame */

// The interrupt tree: the HCCA's 32 link words, our mirror of them and
// the load on each branch.
struct ohci_tree {
	u32 *int_table;
	ohci_ed *periodic[NUM_INTS];
	int load[NUM_INTS];
};

// The least-loaded branch where an ED of this interval and load fits:
// the branch, or -ENOSPC.
int ohci_balance(const ohci_tree *t, unsigned int interval, unsigned int load);
// Links the ED into every branch of its tree position (slower EDs first,
// faster ones as shared tails) / takes it out again; both keep the loads.
void ohci_periodic_link(ohci_tree *t, ohci_ed *ed);
void ohci_periodic_unlink(ohci_tree *t, ohci_ed *ed);

// The root hub's class descriptor from HcRhDescriptorA/B (at most 11 bytes).
void ohci_hub_descriptor(u32 rh_a, u32 rh_b, unsigned int ports, u8 *desc);
