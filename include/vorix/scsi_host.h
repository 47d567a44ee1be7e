#pragma once
// SCSI hosts: one per adapter (or ATA port), described by its driver's template.
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/scsi.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct scsi_cmnd;
struct Scsi_Host;
struct scsi_device;
struct scsi_target;
struct task_struct;
struct work_item;
struct workqueue;

// What a transport adds to its hosts: user-asked scans done its own way.
struct scsi_transport_template {
	int (*user_scan)(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
	// Each host gets a work queue of its own for the transport's work.
	unsigned int create_work_queue : 1;
	// The transport's own recovery, run by the EH thread instead of the ladder.
	void (*eh_strategy)(Scsi_Host *shost);
};

struct scsi_host_template {
	const char *name;
	const char *proc_name;
	int (*queuecommand)(scsi_cmnd *cmd, void (*done)(scsi_cmnd *cmd));
	int (*eh_abort_handler)(scsi_cmnd *cmd);
	int (*eh_device_reset_handler)(scsi_cmnd *cmd);
	int (*eh_target_reset_handler)(scsi_cmnd *cmd);
	int (*eh_bus_reset_handler)(scsi_cmnd *cmd);
	int (*eh_host_reset_handler)(scsi_cmnd *cmd);
	int (*slave_alloc)(scsi_device *sdev);
	int (*slave_configure)(scsi_device *sdev);
	void (*slave_destroy)(scsi_device *sdev);
	// The depth asked for through sysfs: the depth now in use, or an errno.
	int (*change_queue_depth)(scsi_device *sdev, int depth);
	// The tag type asked for through sysfs (0, MSG_SIMPLE_TAG or
	// MSG_ORDERED_TAG): the type now in use, or an errno.
	int (*change_queue_type)(scsi_device *sdev, int tag_type);
	int (*ioctl)(scsi_device *sdev, int cmd, void *arg);
	// The same for 32-bit callers; absent: -ENOIOCTLCMD to the caller.
	int (*compat_ioctl)(scsi_device *sdev, int cmd, void *arg);
	// The BIOS geometry of a disk: heads, sectors, cylinders into geom.
	int (*bios_param)(scsi_device *sdev, struct bdev *bdev, u64 capacity, int geom[]);
	// The text of /proc/scsi/<proc_name>/<host>: with inout 0 up to length
	// bytes from offset (*start where they begin), the count; with inout 1
	// the length bytes written there, the count taken or an errno.
	int (*proc_info)(Scsi_Host *host, char *buffer, char **start, long offset, int length, int inout);
	// Recovery asked for by the driver itself (scsi_schedule_eh), run by the EH thread.
	void (*eh_strategy_handler)(Scsi_Host *shost);
	int can_queue;
	int this_id;
	unsigned short sg_tablesize;
	unsigned short max_sectors;	/* 0: 1024 */
	unsigned long dma_boundary_mask;	/* 0: 0xffffffff */
	short cmd_per_lun;
	unsigned int skip_settle_delay : 1;
	unsigned int unchecked_isa_dma : 1;
	unsigned int supported_mode : 2;	/* 0 not set (initiator), 1 initiator, 2 target */
	// Not a SCSI bus behind it but a translation (ATA, USB): told to sg users.
	unsigned int emulated : 1;
	unsigned int blocked_reset_value;	/* host back-off after a busy refusal; 0: 7 */
	const device_attribute *const *shost_attrs;	/* null-terminated */
	const device_attribute *const *sdev_attrs;
	// A new target before its first unit is probed (an error drops it),
	// and the target's end.
	int (*target_alloc)(scsi_target *starget);
	void (*target_destroy)(scsi_target *starget);
	// A scan the driver runs itself: scan_start sets it going, then the
	// whole-host scan asks scan_finished (jiffies since the start) every
	// 10 ms until it answers nonzero. Without scan_finished the midlayer
	// scans every target.
	int (*scan_finished)(Scsi_Host *shost, unsigned long elapsed);
	void (*scan_start)(Scsi_Host *shost);
	// Hosts made by scsi_register, for drivers that still detect their own.
	int (*legacy_detect)(const scsi_host_template *sht);
	list_head *legacy_hosts;	/* the driver's list head, or none */
};

enum scsi_host_state {
	SHOST_CREATED = 1,
	SHOST_RUNNING,
	SHOST_CANCEL,
	SHOST_DEL,
	SHOST_RECOVERY,
	SHOST_CANCEL_RECOVERY,
	SHOST_DEL_RECOVERY,
};

struct Scsi_Host {
	list_head __devices __guarded_by(host_lock);
	list_head __targets __guarded_by(host_lock);
	list_head eh_cmd_q __guarded_by(host_lock);	/* commands owned by the error handler */
	list_head pending __guarded_by(host_lock);	/* refused as busy, retried on completion: those with no
							   request, retries and device refusals */
	delayed_work pending_work;	/* sends them again when nothing outstanding will */
	list_head node;			/* on the list of all hosts, under hosts.cc's mutex */
	list_head starved_devices __guarded_by(host_lock);	/* refused for a busy host or target */
	list_head legacy_link;		/* on the template's legacy_hosts: the driver's own detect and release */
	// cmd_pool, the template's limits and ids below, dma_dev and the
	// transport: set while the host is allocated and added, fixed after.
	struct scsi_host_cmd_pool *cmd_pool;	/* where its commands come from */
	spinlock_t free_list_lock;
	list_head free_list __guarded_by(free_list_lock);	/* the reserve command(s) */
	mutex scan_mutex;		/* scans, additions and removal of this host */
	spinlock_t default_lock;
	spinlock_t *host_lock;
	task_struct *ehandler;		/* started with the host, stopped at its release */
	struct completion *eh_completion;	/* what the handler's own command signals; set and cleared
						   by the handler around that command */
	wait_queue_head_t host_wait;	/* recovery waiters */
	wait_queue_head_t eh_wait;	/* the EH thread */
	const scsi_host_template *hostt;
	unsigned int host_busy __guarded_by(host_lock);
	unsigned int host_failed __guarded_by(host_lock);	/* commands on eh_cmd_q */
	unsigned int host_eh_scheduled __guarded_by(host_lock);	/* EH runs asked for without a failed command */
	unsigned int host_no;
	// The driver holds new commands back, set and cleared from any context
	// without a lock: read through scsi_host_self_blocked.
	unsigned int host_self_blocked;
	unsigned int tmf_active __guarded_by(host_lock);	/* resets asked for by users now running */
	// From queueing a scan thread to its announcing the devices found:
	// changed under scan_mutex and the host lock, so either one keeps it
	// still. Units added meanwhile wait for the thread to announce them.
	unsigned int async_scan_pending __guarded_by(host_lock);
	union {
		unsigned int last_channel;	/* inclusive */
		unsigned int max_channel;
	};
	unsigned int max_id, max_lun;
	unsigned int max_cmd_len;
	unsigned int prot_capabilities;	/* SHOST_DIF_TYPE*_PROTECTION the host checks */
	unsigned char prot_guard_type;
	unsigned int active_mode : 2;	/* the template's mode, initiator when it has none */
	unsigned int reverse_ordering : 1;	/* scans go from the highest id down */
	union {
		int initiator_id;		/* the adapter's own id, skipped by scans */
		int this_id;
	};
	int can_queue;
	short cmd_per_lun;
	unsigned int blocked_count __guarded_by(host_lock);	/* host back-off */
	unsigned int blocked_reset_value;
	unsigned int reset_pending;	/* a driver's bus reset; the dispatch clears it unlocked, and a
					   second settle wait is harmless */
	unsigned long dma_boundary_mask;
	unsigned long next_serial __guarded_by(host_lock);
	unsigned short sg_tablesize;
	unsigned short max_sectors;
	unsigned int unique_id;
	scsi_host_state shost_state __guarded_by(host_lock);
	unsigned long last_reset;	/* of reset_pending's reset, stored before it */
	union {
		device bus_device;	/* "host%d", on no bus */
		device shost_gendev;
	};
	union {
		device class_device;	/* "host%d" in class "scsi_host" */
		device shost_dev;
	};
	device *dma_dev;		/* the device that does DMA for the host */
	bool parent_held;		/* the add's reference on the parent, dropped at the release */
	const scsi_transport_template *transportt;	/* none: the midlayer scans */
	char work_q_name[20];
	workqueue *work_q;		/* the transport's, or none */
	unsigned long hostdata[] __aligned(sizeof(unsigned long));
};
#define shost_priv(h) ((void *)(h)->hostdata)

// The protection type the host checks for a disk of the given type, or 0.
static inline unsigned int scsi_host_dif_type(const Scsi_Host *shost, unsigned int type)
{
	static const unsigned char cap[4] = {0, SHOST_DIF_TYPE1_PROTECTION, SHOST_DIF_TYPE2_PROTECTION,
					     SHOST_DIF_TYPE3_PROTECTION};
	return type && type < 4 && (shost->prot_capabilities & cap[type]) ? type : 0;
}

__BEGIN_C
Scsi_Host *scsi_host_alloc(const scsi_host_template *sht, int privsize);
// Sleeps. dev is the parent (the platform bus when none), dma_dev the
// device that moves the host's data. 0 or the errno.
[[nodiscard]] int scsi_add_host_with_dma(Scsi_Host *shost, device *dev, device *dma_dev);
void scsi_remove_host(Scsi_Host *shost);
// A reference, or none for a host already deleted.
Scsi_Host *scsi_host_get(Scsi_Host *shost);
void scsi_host_put(Scsi_Host *shost);
bool scsi_is_host_device(const device *dev);
// The host's own work queue (transports that ask for one): queueing
// answers -EINVAL without it.
int scsi_queue_work(Scsi_Host *shost, work_item *work);
void scsi_flush_work(Scsi_Host *shost);
// The driver holds back new commands for a while, then lets them go again.
void scsi_block_requests(Scsi_Host *shost);
void scsi_unblock_requests(Scsi_Host *shost);
Scsi_Host *scsi_host_lookup(unsigned short hostnum);
[[nodiscard]] int scsi_host_set_state(Scsi_Host *shost, scsi_host_state state) __requires(shost->host_lock);
const char *scsi_host_state_name(scsi_host_state state);
void scsi_scan_host(Scsi_Host *shost);
int scsi_for_each_host(void *data, int (*fn)(Scsi_Host *shost, void *data));
// Recovery without a failed command (the driver saw an error of its own).
void scsi_schedule_eh(Scsi_Host *shost);
void scsi_schedule_eh_locked(Scsi_Host *shost) __requires(shost->host_lock);
// Runs every device's queue after what the host refused.
void scsi_run_host_queues(Scsi_Host *shost);
// Hosts of drivers that detect their adapters themselves.
Scsi_Host *scsi_register(const scsi_host_template *sht, int privsize);
void scsi_unregister(Scsi_Host *shost);
[[nodiscard]] int scsi_init_hosts(void);
void scsi_exit_hosts(void);
int scsi_block_when_processing_errors(scsi_device *sdev);
// A reset asked for from user space: 1 device, 2 bus, 3 host, 4 target; SUCCESS or FAILED.
int scsi_reset_provider(scsi_device *sdev, int flag);
// Resets the host driver did itself; the host lock is held.
void scsi_report_bus_reset(Scsi_Host *shost, int channel) __requires(shost->host_lock);
void scsi_report_device_reset(Scsi_Host *shost, int channel, int target) __requires(shost->host_lock);
__END_C

#include "vorix/ref_owner.h"
using shost_ref = ref_owner<Scsi_Host, scsi_host_put>;

// The host's state without the host lock, for waits on recovery's end
// (woken after the change), the scan's and a reset's tests and sysfs: a
// change they race with is checked again by the dispatch under the lock.
static inline scsi_host_state scsi_host_state_hint(const Scsi_Host *shost) __no_lock_analysis
{
	return READ_ONCE(shost->shost_state);
}

// Tells the analysis that the caller holds the host lock, taken under
// another name (the port lock an ATA host shares). Generates no code.
static inline void scsi_host_lock_held_as(Scsi_Host *shost) __asserts_held(shost->host_lock) { (void)shost; }

// Whether the driver holds new commands back: a queue run that misses a
// change is run again by scsi_unblock_requests, or refused by the driver.
static inline bool scsi_host_self_blocked(const Scsi_Host *shost) { return READ_ONCE(shost->host_self_blocked); }

// The host a device of it (a target, a unit) hangs under.
static inline Scsi_Host *dev_to_shost(device *dev)
{
	while (!scsi_is_host_device(dev)) {
		if (!dev->parent)
			return nullptr;
		dev = dev->parent;
	}
	return container_of(dev, Scsi_Host, shost_gendev);
}

[[nodiscard]] static inline int scsi_add_host(Scsi_Host *shost, device *dev)
{
	return scsi_add_host_with_dma(shost, dev, dev);
}
