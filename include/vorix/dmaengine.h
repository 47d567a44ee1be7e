#pragma once
// The DMA engine layer (drivers/dma/): controllers register their channels;
// clients share them through a per-CPU table or take one privately, and
// submit memory copies through the helpers here.
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct page;
struct iovec;

typedef s32 dma_cookie_t;
#define DMA_MIN_COOKIE 1
#define DMA_MAX_COOKIE INT_MAX
// The cookie of a descriptor not yet submitted.
#define DMA_COOKIE_BUSY (-16)

enum dma_status { DMA_SUCCESS = 0, DMA_IN_PROGRESS = 1, DMA_ERROR = 2 };

enum dma_transaction_type {
	DMA_MEMCPY = 0,
	DMA_XOR,
	DMA_PQ,
	DMA_XOR_VAL,
	DMA_PQ_VAL,
	DMA_MEMSET,
	DMA_INTERRUPT,
	DMA_PRIVATE,
	DMA_ASYNC_TX,
	DMA_SLAVE,
};
#define DMA_TX_TYPE_END (DMA_SLAVE + 1)

// Descriptor flags of a copy.
#define DMA_CTRL_ACK 0x02
#define DMA_COMPL_SRC_UNMAP_SINGLE 0x10
#define DMA_COMPL_DEST_UNMAP_SINGLE 0x20

struct dma_cap_mask_t {
	unsigned long bits[1];
};

static inline void dma_cap_set(enum dma_transaction_type tx, dma_cap_mask_t *m) { m->bits[0] |= 1UL << tx; }
static inline void dma_cap_clear(enum dma_transaction_type tx, dma_cap_mask_t *m) { m->bits[0] &= ~(1UL << tx); }
static inline bool dma_has_cap(enum dma_transaction_type tx, const dma_cap_mask_t &m) { return m.bits[0] & (1UL << tx); }
static inline void dma_cap_zero(dma_cap_mask_t *m) { m->bits[0] = 0; }

struct dma_chan;
struct dma_device;

struct dma_chan_percpu {
	unsigned long memcpy_count;
	unsigned long bytes_transferred;
};

struct dma_chan_dev {
	dma_chan *chan;		/* cleared when the controller goes; under dma_list_mutex */
	device dev;
	int dev_id;
	int *id_users;		/* shared by the controller's channels */
};

struct dma_chan {
	dma_device *device;
	dma_cookie_t cookie;
	int channel_number;
	dma_chan_dev *dev;
	list_head channel_link;
	dma_chan_percpu *local;
	int clients;		/* under dma_list_mutex */
	int table_uses;		/* under dma_list_mutex */
	void *private_;
};

struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	unsigned long flags;
	dma_addr_t phys;
	dma_chan *chan;
	dma_cookie_t (*submit)(dma_async_tx_descriptor *tx);
	void (*callback)(void *param);
	void *callback_param;
	dma_async_tx_descriptor *next __guarded_by(lock);	// the dependent submitted after it
	dma_async_tx_descriptor *parent __guarded_by(lock);
	spinlock_t lock;
};

// The dependent of a descriptor whose operation finished: nothing attaches
// to it any more, and dma_run_dependencies alone takes the dependent off.
static inline dma_async_tx_descriptor *&dma_finished_next(dma_async_tx_descriptor *tx) __no_lock_analysis
{
	return tx->next;
}

struct dma_device {
	unsigned int channel_total;
	unsigned int private_grabs;
	list_head channels;
	list_head registry_link;
	dma_cap_mask_t caps;
	unsigned short xor_sources_max;
	unsigned short pq_sources_max;
	u8 copy_alignment;
	u8 xor_alignment;
	u8 pq_alignment;
	u8 fill_alignment;
	int dev_id;
	device *dev;

	int (*alloc_resources)(dma_chan *chan);
	void (*free_resources)(dma_chan *chan);
	dma_async_tx_descriptor *(*prep_copy)(dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len,
					      unsigned long flags);
	dma_async_tx_descriptor *(*prep_xor)(dma_chan *chan, dma_addr_t dest, dma_addr_t *src, unsigned int src_cnt,
					     size_t len, unsigned long flags);
	dma_async_tx_descriptor *(*prep_xor_check)(dma_chan *chan, dma_addr_t *src, unsigned int src_cnt, size_t len,
						   u32 *result, unsigned long flags);
	dma_async_tx_descriptor *(*prep_pq)(dma_chan *chan, dma_addr_t *dst, dma_addr_t *src, unsigned int src_cnt,
					    const unsigned char *scf, size_t len, unsigned long flags);
	dma_async_tx_descriptor *(*prep_pq_check)(dma_chan *chan, dma_addr_t *pq, dma_addr_t *src,
						  unsigned int src_cnt, const unsigned char *scf, size_t len,
						  u32 *pqres, unsigned long flags);
	dma_async_tx_descriptor *(*prep_fill)(dma_chan *chan, dma_addr_t dest, int value, size_t len,
					      unsigned long flags);
	dma_async_tx_descriptor *(*prep_interrupt)(dma_chan *chan, unsigned long flags);
	dma_async_tx_descriptor *(*prep_peripheral_sg)(dma_chan *chan, void *sgl, unsigned int sg_len, int direction,
						       unsigned long flags);
	void (*abort_all)(dma_chan *chan);
	enum dma_status (*cookie_status)(dma_chan *chan, dma_cookie_t cookie, dma_cookie_t *last, dma_cookie_t *used);
	void (*flush_pending)(dma_chan *chan);
};

// One pinned iovec entry and the whole pinned list.
struct dma_page_list {
	int entry_pages;
	char *user_base;
	page **pages;
};

struct dma_pinned_list {
	int iovec_count;
	dma_page_list page_list[];
};

typedef bool (*dma_filter_fn)(dma_chan *chan, void *filter_param);

__BEGIN_C
extern dma_cap_mask_t dma_cap_mask_all;

[[nodiscard]] int dma_async_device_register(dma_device *device);
void dma_async_device_unregister(dma_device *device);
void dmaengine_get(void);
void dmaengine_put(void);
// The caller holds a public reference (dmaengine_get).
dma_chan *dma_find_channel(enum dma_transaction_type tx_type);
void dma_issue_pending_all(void);
dma_chan *__dma_request_channel(dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(dma_chan *chan);
enum dma_status dma_sync_wait(dma_chan *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(dma_async_tx_descriptor *tx);
void dma_run_dependencies(dma_async_tx_descriptor *tx);
void dma_async_tx_descriptor_init(dma_async_tx_descriptor *tx, dma_chan *chan);
dma_cookie_t dma_async_memcpy_buf_to_buf(dma_chan *chan, void *dest, void *src, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_pg(dma_chan *chan, page *page, unsigned int offset, void *kdata, size_t len);
dma_cookie_t dma_async_memcpy_pg_to_pg(dma_chan *chan, page *dest_pg, unsigned int dest_off, page *src_pg,
				       unsigned int src_off, size_t len);

dma_pinned_list *dma_pin_iovec_pages(iovec *iov, size_t len);
void dma_unpin_iovec_pages(dma_pinned_list *pinned_list);
dma_cookie_t dma_memcpy_to_iovec(dma_chan *chan, iovec *iov, dma_pinned_list *pinned_list, unsigned char *kdata,
				 size_t len);
dma_cookie_t dma_memcpy_pg_to_iovec(dma_chan *chan, iovec *iov, dma_pinned_list *pinned_list, page *page,
				    unsigned int offset, size_t len);
__END_C

#define dma_request_channel(mask, x, y) __dma_request_channel(&(mask), x, y)

static inline void async_tx_ack(dma_async_tx_descriptor *tx) { tx->flags |= DMA_CTRL_ACK; }
