#pragma once
// What the error-reporting service's files share: the per-root-port
// record with its ring of errors the interrupt saw and the work item
// that handles them.
#include "vorix/aer.h"
#include "vorix/mutex.h"
#include "vorix/pcieport_if.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

#define AER_ERROR_SOURCES_MAX 100

struct aer_err_source {
	u32 status;
	u32 id;
};

// rpd and isr are set by the probe (isr once the interrupt is requested)
// and read by its remove, which the device core serialises with it.
struct aer_rpc {
	pcie_device *rpd;
	work_item dpc_handler;
	aer_err_source e_sources[AER_ERROR_SOURCES_MAX] __guarded_by(e_lock);
	u16 prod_idx __guarded_by(e_lock);
	u16 cons_idx __guarded_by(e_lock);
	int isr;
	spinlock_t e_lock;		/* the root status registers and the indices */
	mutex rpc_mutex;		/* one error at a time per root port */
	wait_queue_head_t wait_release;
};

__BEGIN_C
extern bool nosourceid;
void aer_isr(work_item *work);
void aer_isr_one_error(pcie_device *p_device, aer_err_source *e_src);
// Records an error the root port reported: false when the ring is full
// and the error was dropped.
bool aer_ring_put(aer_rpc *rpc, u32 status, u32 id) __requires(rpc->e_lock);
bool aer_ring_get(aer_rpc *rpc, aer_err_source *e_src) __requires(rpc->e_lock);
u32 aer_platform_source_id(pci_dev *rp, u32 id);
void aer_set_downstream_devices_error_reporting(pci_dev *dev, bool enable);
__END_C
