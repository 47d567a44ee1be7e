#pragma once
// Command data over plain test buffers: a flat memory model where a page
// stands for its own address, and tables cut into pieces of a chosen size
// so that walks across entries are exercised.
#include "vorix/scatterlist.h"
#include "vorix/scsi_cmnd.h"

// Fills sgl (at least len / piece + 1 entries) with buf in pieces of at
// most piece bytes, and makes it the command's data.
void scsi_test_set_data(scsi_cmnd *cmd, sg_entry *sgl, unsigned int max_ents, void *buf, unsigned int len,
			unsigned int piece = 0);
