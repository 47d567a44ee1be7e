#pragma once
// What the midlayer's files share among themselves.
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_host.h"

#define SCSI_EH_CANCEL_CMD 0x1

void scsi_run_host_pending_locked(Scsi_Host *shost);
void scsi_eh_finish_for_issuer(scsi_cmnd *cmd, bool retry);
[[nodiscard]] int scsi_eh_start_thread(Scsi_Host *shost);
void scsi_eh_stop_thread(Scsi_Host *shost);
// One rung after another until a handler succeeds and the device answers;
// the rung that worked (1 abort .. 5 host reset), or 0 after offlining the
// device. tur answers 0 when the device is ready.
int scsi_eh_ladder(scsi_cmnd *cmd, int (*tur)(scsi_cmnd *cmd));
const char *scsi_eh_rung_name(int rung);
[[nodiscard]] int scsi_sysfs_add_host(Scsi_Host *shost);
[[nodiscard]] int scsi_sysfs_add_sdev(scsi_device *sdev);
void scsi_sysfs_remove_sdev(scsi_device *sdev);
scsi_device *scsi_alloc_sdev(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
void scsi_free_sdev(scsi_device *sdev);
extern int scsi_logging_level;
struct proc_dir_entry;
extern proc_dir_entry *proc_scsi;
const char *scsi_device_type(unsigned int type);
