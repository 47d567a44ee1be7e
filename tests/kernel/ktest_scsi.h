#pragma once
// SCSI hosts for the in-kernel tests: a host driver the test plays, added
// with the targets and units it answers for.
#include "vorix/scsi_host.h"

// The host allocated and added, or null when either step failed.
inline Scsi_Host *ktest_scsi_add_host(const scsi_host_template *t, unsigned int max_id, unsigned int max_lun)
{
	Scsi_Host *shost = scsi_host_alloc(t, 0);
	if (!shost)
		return nullptr;
	shost->max_id = max_id;
	shost->max_lun = max_lun;
	if (scsi_add_host(shost, nullptr)) {
		scsi_host_put(shost);
		return nullptr;
	}
	return shost;
}
