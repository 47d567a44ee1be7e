#pragma once
// What the midlayer's files share among themselves.
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

#define SCSI_EH_CANCEL_CMD 0x1

// The host is in error recovery or a task-management function runs: no
// new command goes to it. Read without the host lock: a command that gets
// past it as recovery starts is in flight, and recovery waits for it.
static inline bool scsi_host_in_recovery(const Scsi_Host *shost) __no_lock_analysis
{
	return shost->shost_state == SHOST_RECOVERY || shost->shost_state == SHOST_CANCEL_RECOVERY ||
	       shost->shost_state == SHOST_DEL_RECOVERY || shost->tmf_active;
}

// The unit is blocked: the dispatch gives its commands nothing but a wait.
static inline bool scsi_state_blocked(scsi_device_state state)
{
	return state == SDEV_BLOCK || state == SDEV_CREATED_BLOCK;
}
static inline bool scsi_device_blocked_state(const scsi_device *sdev) __requires(sdev->host->host_lock)
{
	return scsi_state_blocked(sdev->sdev_state);
}
// The midlayer's own answer of the dispatch for a blocked unit's command:
// it goes back to its queue (or waits on the pending list) until the unblock.
#define SCSI_MLQUEUE_DEVICE_BLOCKED 0x1059

void scsi_run_host_pending_locked(Scsi_Host *shost) __requires(shost->host_lock);
void scsi_kick_host_pending(Scsi_Host *shost) __requires(shost->host_lock);
void scsi_host_pending_work_fn(work_item *work);
void scsi_complete_unsent(scsi_cmnd *cmd);
int scsi_dispatch_from_queue(scsi_cmnd *cmd);
bool scsi_queue_retry(scsi_cmnd *cmd, int reason);
ssize_t sdev_store_queue_type(device *dev, device_attribute *attr, const char *buf, size_t count);
bool scsi_target_is_busy(const Scsi_Host *shost, scsi_target *starget) __requires(shost->host_lock);
bool scsi_host_is_busy(const Scsi_Host *shost) __requires(shost->host_lock);
void scsi_eh_finish_for_issuer(scsi_cmnd *cmd, bool retry);
void scsi_finish_timed_out(scsi_cmnd *cmd);
// The subsystem's parts, started by init_scsi in order.
__BEGIN_C
// The midlayer's own work queue (completions, refused commands sent again).
[[nodiscard]] int scsi_init_wq(void);
void scsi_exit_wq(void);
int scsi_init_procfs(void);
void scsi_exit_procfs(void);
int scsi_init_devinfo(void);
void scsi_exit_devinfo(void);
int scsi_init_sysctl(void);
void scsi_exit_sysctl(void);
// The per-driver /proc/scsi directory, made with its first host and
// removed with its last, and each host's file in it.
void scsi_proc_hostdir_add(const scsi_host_template *sht);
void scsi_proc_hostdir_rm(const scsi_host_template *sht);
void scsi_proc_host_add(Scsi_Host *shost);
void scsi_proc_host_rm(Scsi_Host *shost);
int scsi_sysfs_register(void);
void scsi_sysfs_unregister(void);
__END_C
int scsi_host_class_register(void);
void scsi_host_class_unregister(void);
[[nodiscard]] int scsi_eh_start_thread(Scsi_Host *shost);
void scsi_eh_stop_thread(Scsi_Host *shost);
[[nodiscard]] int scsi_sysfs_add_host(Scsi_Host *shost);
[[nodiscard]] int scsi_sysfs_add_sdev(scsi_device *sdev);
void scsi_sysfs_remove_sdev(scsi_device *sdev);
scsi_device *scsi_alloc_sdev(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
extern int scsi_logging_level;
// scsi_logging_level holds ten 3-bit levels, named here by first bit; a
// message of level n in a field is printed when the field is above n.
enum scsi_log_field : unsigned int {
	SCSI_LOG_ERROR = 0,
	SCSI_LOG_TIMEOUT = 3,
	SCSI_LOG_SCAN = 6,
	SCSI_LOG_MLQUEUE = 9,
	SCSI_LOG_MLCOMPLETE = 12,
	SCSI_LOG_LLQUEUE = 15,
	SCSI_LOG_LLCOMPLETE = 18,
	SCSI_LOG_HLQUEUE = 21,
	SCSI_LOG_HLCOMPLETE = 24,
	SCSI_LOG_IOCTL = 27,
};
static inline unsigned int scsi_log_level(scsi_log_field field)
{
	return ((unsigned int)scsi_logging_level >> field) & 7;
}
struct proc_dir_entry;
extern proc_dir_entry *proc_scsi;
const char *scsi_device_type(unsigned int type);
void scsi_evt_flush(scsi_device *sdev);

// A reference the holder already has a right to (a command's, a
// completion's): taken whatever the device's state.
static inline void scsi_device_hold(scsi_device *sdev)
{
	unsigned long flags;
	spin_lock_irqsave(sdev->host->host_lock, flags);
	sdev->refs++;
	spin_unlock_irqrestore(sdev->host->host_lock, flags);
}
