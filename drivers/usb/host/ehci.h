#pragma once
// EHCI register and schedule layouts (EHCI 1.0), shared by the driver
// and its host tests.
#include "vorix/list.h"
#include "vorix/types.h"

// Capability registers.
#define EHCI_CAPLENGTH 0x00
#define EHCI_HCSPARAMS 0x04
#define EHCI_HCCPARAMS 0x08
#define HCS_N_PORTS(p) ((p) & 0xf)
#define HCS_PPC(p) ((p) & (1 << 4))
#define HCS_N_PCC(p) (((p) >> 8) & 0xf)
#define HCS_N_CC(p) (((p) >> 12) & 0xf)
#define HCS_DEBUG_PORT(p) (((p) >> 20) & 0xf)
#define DBGP_ENABLED (1u << 28)		/* debug-port control: in use */
#define HCC_64BIT_ADDR(p) ((p) & 1)
#define HCC_PGM_FRAMELISTLEN(p) ((p) & (1 << 1))
#define HCC_CANPARK(p) ((p) & (1 << 2))
#define HCC_EXT_CAPS(p) (((p) >> 8) & 0xff)

// Operational registers, from caplength on.
#define EHCI_USBCMD 0x00
#define EHCI_USBSTS 0x04
#define EHCI_USBINTR 0x08
#define EHCI_FRINDEX 0x0c
#define EHCI_SEGMENT 0x10
#define EHCI_PERIODICLIST 0x14
#define EHCI_ASYNCLIST 0x18
#define EHCI_CONFIGFLAG 0x40
#define EHCI_PORTSC(i) (0x44 + 4 * (i))
#define EHCI_USBMODE 0x68		/* TDI controllers */
#define USBMODE_CM_HC 3			/* host mode */

#define CMD_RUN (1 << 0)
#define CMD_RESET (1 << 1)
#define CMD_PSE (1 << 4)
#define CMD_ASE (1 << 5)
#define CMD_IAAD (1 << 6)
#define CMD_LRESET (1 << 7)
#define CMD_PARK (1 << 11)
#define CMD_ITC_8 (8 << 16)

#define STS_INT (1 << 0)
#define STS_ERR (1 << 1)
#define STS_PCD (1 << 2)
#define STS_FLR (1 << 3)
#define STS_FATAL (1 << 4)
#define STS_IAA (1 << 5)
#define STS_HALT (1 << 12)
#define STS_RECL (1 << 13)
#define STS_PSS (1 << 14)
#define STS_ASS (1 << 15)
#define INTR_MASK (STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT)

#define PORT_CONNECT (1 << 0)
#define PORT_CSC (1 << 1)
#define PORT_PE (1 << 2)
#define PORT_PEC (1 << 3)
#define PORT_OC (1 << 4)
#define PORT_OCC (1 << 5)
#define PORT_RESUME (1 << 6)
#define PORT_SUSPEND (1 << 7)
#define PORT_RESET (1 << 8)
#define PORT_LS_MASK (3 << 10)
#define PORT_USB11(x) (((x) & PORT_LS_MASK) == (1 << 10))	/* K state: low speed */
#define PORT_POWER (1 << 12)
#define PORT_OWNER (1 << 13)
#define PORT_RWC_BITS (PORT_CSC | PORT_PEC | PORT_OCC)
#define PORT_WKCONN_E (1 << 20)
#define PORT_WKDISC_E (1 << 21)
#define PORT_WKOC_E (1 << 22)
#define PORT_WAKE_BITS (PORT_WKOC_E | PORT_WKDISC_E | PORT_WKCONN_E)
#define PORT_TDI_SPEED(x) (((x) >> 26) & 3)	/* 0 full, 1 low, 2 high */

// Link pointers: the next node's type in bits 2-1.
#define EHCI_LIST_END 1u
#define Q_TYPE_ITD (0u << 1)
#define Q_TYPE_QH (1u << 1)
#define Q_TYPE_SITD (2u << 1)
#define Q_TYPE_FSTN (3u << 1)
#define Q_NEXT_TYPE(link) ((link) & (3u << 1))

// qTD token.
#define QTD_TOGGLE (1u << 31)
#define QTD_LENGTH(tok) (((tok) >> 16) & 0x7fff)
#define QTD_IOC (1u << 15)
#define QTD_CERR(tok) (((tok) >> 10) & 0x3)
#define QTD_PID(tok) (((tok) >> 8) & 0x3)
#define QTD_STS_ACTIVE (1u << 7)
#define QTD_STS_HALT (1u << 6)
#define QTD_STS_DBE (1u << 5)
#define QTD_STS_BABBLE (1u << 4)
#define QTD_STS_XACT (1u << 3)
#define QTD_STS_MMF (1u << 2)
#define QTD_STS_STS (1u << 1)
#define QTD_STS_PING (1u << 0)
#define PID_OUT 0
#define PID_IN 1
#define PID_SETUP 2

// QH endpoint characteristics.
#define QH_HEAD (1u << 15)
#define QH_TOGGLE_CTL (1u << 14)
#define QH_HIGH_SPEED (2u << 12)
#define QH_LOW_SPEED (1u << 12)
#define QH_CONTROL_EP (1u << 27)
#define QH_SMASK 0x000000ffu
#define QH_CMASK 0x0000ff00u
#define QH_NO_START 0xffffu

// One transfer descriptor as the controller sees it (32-byte aligned),
// with our bookkeeping after it.
struct ehci_qtd {
	u32 hw_next;
	u32 hw_alt_next;
	u32 hw_token;
	u32 hw_buf[5];
	u32 hw_buf_hi[5];
	dma_addr_t qtd_dma;
	list_head qtd_list;		/* in its QH's order */
	struct urb *urb;		/* the URB it belongs to */
	unsigned int length;		/* bytes this qTD was given */
} __attribute__((aligned(32)));
static_assert(__builtin_offsetof(ehci_qtd, hw_buf_hi) == 32);

struct ehci_hcd;
struct urb;
struct usb_device;
struct ehci_qh;
struct ehci_itd;
struct ehci_sitd;
struct ehci_fstn;

// The software twin of a frame-list link: which member is live is told by
// the hardware link word that points to the same node.
union ehci_shadow {
	ehci_qh *qh;
	ehci_itd *itd;
	ehci_sitd *sitd;
	ehci_fstn *fstn;
	void *ptr;
};

// QH states (the numbers appear in messages).
#define QH_STATE_LINKED 1
#define QH_STATE_UNLINK 2
#define QH_STATE_IDLE 3
#define QH_STATE_UNLINK_WAIT 4
#define QH_STATE_COMPLETING 5
struct usb_host_endpoint;

// A queue head: the hardware part first (32-byte aligned).
struct ehci_qh {
	u32 hw_next;
	u32 hw_info1;
	u32 hw_info2;
	u32 hw_current;
	u32 hw_qtd_next;		/* the overlay starts here */
	u32 hw_alt_next;
	u32 hw_token;
	u32 hw_buf[5];
	u32 hw_buf_hi[5];
	dma_addr_t qh_dma;
	ehci_qh *qh_next;		/* in the async ring */
	list_head qtd_list;		/* its qTDs, in order */
	ehci_qtd *dummy;		/* inactive, always last for the controller */
	ehci_qh *reclaim;		/* next waiting to leave the async ring */
	ehci_hcd *ehci;
	unsigned long unlink_time;	/* an empty QH may leave the ring after */
	int refcount;			/* endpoint, ring, reclaim, each URB */
	u8 needs_rescan;		/* cancelled during a completion */
	u8 qh_state;			/* QH_STATE_* */
	u8 xacterrs;			/* transaction-error retries */
	// The periodic schedule (interrupt QHs): the next node of every frame
	// chain this QH sits in, and the slot it was given.
	ehci_shadow p_next;
	list_head intr_node;		/* on the controller's linked interrupt QHs */
	u16 period;			/* frames; 0 for every micro-frame */
	u16 start;			/* first frame, QH_NO_START before placement */
	u8 usecs;			/* start-split or high-speed transaction */
	u8 c_usecs;			/* each complete-split */
	u16 tt_usecs;			/* on the full/low-speed bus behind the TT */
	const void *tt;			/* the translator, for TT-sharing checks */
	int ttport;
	bool tt_multi;
	struct usb_device *dev;
	unsigned int is_out : 1;
	unsigned int clearing_tt : 1;	/* a CLEAR_TT_BUFFER is in flight */
} __attribute__((aligned(32)));
static_assert(__builtin_offsetof(ehci_qh, hw_buf_hi) == 48);

// Buffer pointers of one qTD: up to five 4 KiB pages from addr; the bytes
// it can take (whole packets when it cannot take all of len).
unsigned int ehci_qtd_fill(ehci_qtd *qtd, u64 addr, unsigned int len, unsigned int token, unsigned int maxpacket);
// The completion status a finished qTD token stands for (0 when good).
int ehci_qtd_status(u32 token, bool is_in);

// Descriptors are written in an order the controller may watch: a full
// fence keeps the compiler and the processor from reordering them.
static inline void ehci_wmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Isochronous transaction word (one per micro-frame of an iTD).
#define ITD_ACTIVE (1u << 31)
#define ITD_BUF_ERR (1u << 30)
#define ITD_BABBLE (1u << 29)
#define ITD_XACT_ERR (1u << 28)
#define ITD_ERRS (ITD_BUF_ERR | ITD_BABBLE | ITD_XACT_ERR)
#define ITD_LENGTH(t) (((t) >> 16) & 0x0fff)
#define ITD_IOC (1u << 15)
#define ITD_PG(pg) ((u32)(pg) << 12)

// A high-speed isochronous descriptor: eight micro-frames of one frame.
struct ehci_iso_stream;
struct ehci_itd {
	u32 next_link;
	u32 transaction[8];
	u32 page[7];
	u32 page_hi[7];
	dma_addr_t dma;
	ehci_shadow next;
	struct urb *urb;
	ehci_iso_stream *stream;
	list_head list;			/* on the stream's or the URB schedule's list */
	unsigned int frame;		/* where it is linked */
	unsigned int page_index;	/* the page being filled */
	int packet_index[8];		/* URB packet per micro-frame, -1 none */
} __attribute__((aligned(32)));
static_assert(__builtin_offsetof(ehci_itd, page_hi) == 0x40);

// siTD status word.
#define SITD_IOC (1u << 31)
#define SITD_PAGE (1u << 30)
#define SITD_LENGTH(s) (((s) >> 16) & 0x3ff)
#define SITD_STS_ACTIVE (1u << 7)
#define SITD_STS_ERR (1u << 6)
#define SITD_STS_DBE (1u << 5)
#define SITD_STS_BABBLE (1u << 4)
#define SITD_STS_XACT (1u << 3)
#define SITD_STS_MMF (1u << 2)
#define SITD_STS_STS (1u << 1)
#define SITD_ERRS (SITD_STS_ERR | SITD_STS_DBE | SITD_STS_BABBLE | SITD_STS_XACT | SITD_STS_MMF)
#define SITD_ENDPOINT_IN (1u << 31)
#define SITD_POS_BEGIN (1u << 3)

// A full-speed isochronous descriptor, split through a translator.
struct ehci_sitd {
	u32 next_link;
	u32 endpoint;
	u32 split_masks;
	u32 status;
	u32 page[2];
	u32 back_link;
	u32 page_hi[2];
	dma_addr_t dma;
	ehci_shadow next;
	struct urb *urb;
	ehci_iso_stream *stream;
	list_head list;
	unsigned int frame;
	unsigned int packet_index;
} __attribute__((aligned(32)));
static_assert(__builtin_offsetof(ehci_sitd, page_hi) == 0x1c);

// A frame span traversal node; never built here, but walked past.
struct ehci_fstn {
	u32 hw_next;
	u32 hw_prev;
	ehci_shadow fstn_next;
} __attribute__((aligned(32)));

// One isochronous endpoint's stream. Its first word is always 0, where a
// QH sharing the endpoint's slot has its (never 0) link.
struct ehci_iso_stream {
	u32 hw_info1;
	int refcount;			/* the endpoint's, each URB's, each descriptor's */
	u8 bEndpointAddress;
	u8 high_speed;
	u16 depth;			/* micro-frames of packets queued */
	list_head tds;			/* in the schedule, in order */
	list_head free_tds;		/* kept for reuse */
	struct usb_device *udev;
	struct usb_host_endpoint *ep;
	int next_slot;			/* micro-frame of the next packet, -1 none */
	u32 split_masks;		/* siTD S/C masks at the chosen start */
	u8 usecs, csplit_usecs;
	u16 interval;			/* micro-frames (high speed) or frames */
	u16 tt_usecs;
	u16 max_bytes;
	u16 base_masks;			/* S/C pattern from the start micro-frame */
	unsigned int bandwidth;		/* µs per frame while descriptors are queued */
	u32 itd_word0, itd_word1, itd_word2;
	u32 sitd_endpoint;
	const void *tt;			/* for the translator's budget */
	int ttport;
	bool tt_multi;
};

// One packet of an URB, prepared before the lock is taken.
struct ehci_iso_packet {
	u64 bufp;
	u32 transaction;		/* iTD transaction or siTD status word */
	u8 cross;			/* crosses a 4096-byte boundary */
	u32 page1;			/* siTD page 1 */
};

// The descriptors reserved for one URB and its packets.
struct ehci_iso_sched {
	list_head tds;
	unsigned int span;		/* packets × interval */
	ehci_iso_packet packet[];
};

// The links that follow a node of the given type in its frame chain.
static inline ehci_shadow *periodic_next_shadow(ehci_shadow here, u32 type)
{
	switch (type) {
	case Q_TYPE_QH:
		return &here.qh->p_next;
	case Q_TYPE_FSTN:
		return &here.fstn->fstn_next;
	case Q_TYPE_ITD:
		return &here.itd->next;
	default:
		return &here.sitd->next;
	}
}
static inline u32 *periodic_next_link(ehci_shadow here, u32 type)
{
	switch (type) {
	case Q_TYPE_QH:
		return &here.qh->hw_next;
	case Q_TYPE_FSTN:
		return &here.fstn->hw_next;
	case Q_TYPE_ITD:
		return &here.itd->next_link;
	default:
		return &here.sitd->next_link;
	}
}

#define EHCI_SCHEDULE_SLOP 80		/* micro-frames ahead of the controller */
#define EHCI_ISO_CATCHUP 160		/* a stream this close to the end fell behind */

// The frame list and its software shadow (one chain head per frame);
// isochronous nodes first, then interrupt QHs sorted slowest first, so
// faster ones form shared tails.
struct ehci_periodic {
	u32 *frames;
	ehci_shadow *shadow;
	unsigned int size;		/* 1024 or 256 */
	unsigned int frame_rotor;	/* where the next placement starts */
};

#define EHCI_UFRAME_BUDGET 100		/* periodic µs per 125 µs micro-frame */

// Bus times (ns) of one transaction, by the USB 2.0 formulas.
unsigned long ehci_hs_bus_ns(bool iso, unsigned int bytes);
unsigned long ehci_fsls_bus_ns(bool low_speed, bool is_in, bool iso, unsigned int bytes);
// An interrupt QH's budget and period from its endpoint; returns the
// interval the URB runs with (micro-frames for high speed, else frames).
// think_time: ns the device's translator takes between transactions.
int ehci_intr_qh_init(ehci_qh *qh, bool high_speed, bool low_speed, bool is_in, u16 wMaxPacketSize, int interval,
		      unsigned int frames, unsigned int think_time);

unsigned int periodic_usecs(const ehci_periodic *p, unsigned int frame, unsigned int uframe);
bool check_period(const ehci_periodic *p, unsigned int frame, unsigned int uframe, unsigned int period,
		  unsigned int usecs);
// Room on a translator (identified by tt, and by port on a multi-TT hub).
bool tt_available(const ehci_periodic *p, unsigned int period, const void *tt, int ttport, bool tt_multi,
		  unsigned int frame, unsigned int uframe, unsigned int usecs);
static inline bool tt_available(const ehci_periodic *p, unsigned int period, const ehci_qh *qh, unsigned int frame,
				unsigned int uframe, unsigned int usecs)
{
	return tt_available(p, period, qh->tt, qh->ttport, qh->tt_multi, frame, uframe, usecs);
}
[[nodiscard]] int check_intr_schedule(const ehci_periodic *p, unsigned int frame, unsigned int uframe,
				      const ehci_qh *qh, u32 *c_mask);
// Chooses frame and micro-frames for an interrupt QH (its old place
// first): 0 or -ENOSPC. Sets start and the S/C masks; *reused tells
// whether the old place was kept.
[[nodiscard]] int qh_place(ehci_periodic *p, ehci_qh *qh, bool *reused = nullptr);
// Links the placed QH into every frame it serves / takes it out again.
void periodic_link_qh(ehci_periodic *p, ehci_qh *qh);
void periodic_unlink_qh(ehci_periodic *p, ehci_qh *qh);

// Isochronous streams and descriptors (the arithmetic; the driver's
// glue with pools and URBs is in ehci-iso.cc).
// µs of a high-speed isochronous transaction of bytes.
unsigned int ehci_hs_iso_usecs(unsigned int bytes);
// The stream's fixed words and budgets from its endpoint. hub_addr is 0
// when the translator is the root hub's own.
void iso_stream_init(ehci_iso_stream *stream, bool high_speed, bool is_in, unsigned int devnum, unsigned int epnum,
		     u16 wMaxPacketSize, unsigned int interval, unsigned int hub_port, unsigned int hub_addr,
		     unsigned int think_time);
// Prepares one packet at bus address buf.
void itd_packet_init(ehci_iso_packet *pkt, u64 buf, unsigned int length, bool ioc);
void sitd_packet_init(ehci_iso_packet *pkt, u64 buf, unsigned int length, bool ioc, bool is_out);
// iTDs an URB of packets needs on this stream.
static inline unsigned int itd_count(const ehci_iso_stream *stream, unsigned int packets)
{
	unsigned int span = packets * stream->interval;
	return stream->interval >= 8 ? packets : 1 + (span + 7) / 8;
}
// Chooses where the URB's packets go (sets next_slot, and split_masks for
// a new full-speed stream): 0, -EFBIG or -ENOSPC. now in micro-frames.
[[nodiscard]] int iso_stream_window(const ehci_periodic *p, ehci_iso_stream *stream, unsigned int span,
				    unsigned int now, const void *req);
// Lays the schedule's packets into its reserved descriptors from next_slot
// on and links them into their frames; advances next_slot and depth.
// Each descriptor used takes a stream reference.
void itd_link_urb(ehci_periodic *p, ehci_iso_stream *stream, ehci_iso_sched *sched, unsigned int packets,
		  struct urb *u);
void sitd_link_urb(ehci_periodic *p, ehci_iso_stream *stream, ehci_iso_sched *sched, unsigned int packets,
		   struct urb *u);
// The status and length one finished micro-frame or siTD stands for;
// returns whether an error bit was set.
bool itd_packet_status(u32 t, bool is_in, int *status, unsigned int *actual);
bool sitd_packet_status(u32 t, bool is_in, unsigned int requested, int *status, unsigned int *actual);
// Takes the node at (prev, hw_prev) out of its frame chain.
void periodic_unlink_node(ehci_shadow *prev, u32 *hw_prev, ehci_shadow next, u32 next_link);

// The bandwidth (µs per frame) the QH claims on the bus.
static inline int ehci_qh_bandwidth(const ehci_qh *qh)
{
	return qh->period ? (qh->usecs + qh->c_usecs) / qh->period : qh->usecs * 8;
}

// One-line register renderings (at most 79 characters) for the log and
// the registers debug file; each returns the line's length.
#define EHCI_FMT_LEN 80
int ehci_format_status(char *buf, const char *label, u32 status);
int ehci_format_intrenable(char *buf, const char *label, u32 enable);
int ehci_format_command(char *buf, const char *label, u32 command);
int ehci_format_port(char *buf, const char *label, int port, u32 status);
// The capability lines logged at bring-up.
int ehci_format_hcs_params(char *buf, size_t size, const char *label, u32 params);
int ehci_format_portroute(char *buf, size_t size, const char *label, const u8 *route, unsigned int ports);
int ehci_format_hcc_params(char *buf, size_t size, const char *label, u32 params);
