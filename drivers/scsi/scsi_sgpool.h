#pragma once
// Scatterlist tables for command data, from the midlayer's pools.
#include "vorix/gfp.h"
#include "vorix/types.h"

struct kmem_cache;
struct scsi_data_buffer;

// Entries of one chunk; longer tables chain chunks of this size.
#define SCSI_MAX_SG_SEGMENTS 128
// Physical segments of one request, chained tables included.
#define SCSI_MAX_SG_CHAIN_SEGMENTS 2048

extern kmem_cache *scsi_sdb_cache;
unsigned int scsi_sgpool_index(unsigned int nents);
// A table of nents entries in sdb->table: 0, or -ENOMEM with nothing kept.
[[nodiscard]] int scsi_alloc_sgtable(scsi_data_buffer *sdb, unsigned int nents, gfp_t gfp);
void scsi_free_sgtable(scsi_data_buffer *sdb);
// A table over a kernel buffer (direct or vmalloc mapped), one entry per
// page it touches, or over nr pinned pages with the data from offset in the
// first: 0 or -ENOMEM. Released with scsi_free_sgtable.
struct page;
[[nodiscard]] int scsi_sdb_map_kern(scsi_data_buffer *sdb, void *buf, unsigned int len, gfp_t gfp);
[[nodiscard]] int scsi_sdb_map_pages(scsi_data_buffer *sdb, page **pages, unsigned int nr, unsigned int offset,
				     unsigned int len, gfp_t gfp);
__BEGIN_C
// The descriptor cache and the pools: 0, or -ENOMEM with nothing kept.
[[nodiscard]] int scsi_init_queue(void);
void scsi_exit_queue(void);
__END_C
