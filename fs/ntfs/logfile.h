#pragma once
// The journal's restart pages, as far as the driver checks them: it never
// replays the journal, it only refuses to write a volume whose journal is
// inconsistent or was left open.
#include "fs/ntfs/ntfs.h"

struct __attribute__((packed)) RESTART_PAGE_HEADER {
	u32 magic;
	u16 usa_ofs;
	u16 usa_count;
	LSN chkdsk_lsn;
	u32 system_page_size;
	u32 log_page_size;
	u16 restart_area_offset;
	s16 minor_ver;
	s16 major_ver;
};
static_assert(sizeof(RESTART_PAGE_HEADER) == 30);

enum : u16 { RESTART_VOLUME_IS_CLEAN = 0x0002 };

struct __attribute__((packed)) RESTART_AREA {
	LSN current_lsn;
	u16 log_clients;
	u16 client_free_list;
	u16 client_in_use_list;
	u16 flags;
	u32 seq_number_bits;
	u16 restart_area_length;
	u16 client_array_offset;
	s64 file_size;
	u32 last_lsn_data_length;
	u16 log_record_header_length;
	u16 log_page_data_offset;
	u32 restart_log_open_count;
	u32 reserved;
};
static_assert(__builtin_offsetof(RESTART_AREA, file_size) == 24);
static_assert(__builtin_offsetof(RESTART_AREA, log_record_header_length) == 36);

struct __attribute__((packed)) LOG_CLIENT_RECORD {
	LSN oldest_lsn;
	LSN client_restart_lsn;
	u16 prev_client;
	u16 next_client;
	u8 rest[140];
};
static_assert(sizeof(LOG_CLIENT_RECORD) == 160);

__BEGIN_C
// Reads the journal's bytes [pos, pos + len): 0 or a negative errno.
typedef int (*ntfs_logfile_read_fn)(void *priv, s64 pos, u32 len, u8 *dst);
// True when the journal of size bytes, read through read, is consistent
// or empty; the newest restart page is copied to *rp (kfree) when asked
// for and one was found. Only the pages the scan looks at are read.
bool ntfs_check_logfile_pages(ntfs_volume *vol, ntfs_logfile_read_fn read, void *priv, s64 size,
			      RESTART_PAGE_HEADER **rp);
// The same for a journal whose bytes [0, size) are at log.
bool ntfs_check_logfile_data(ntfs_volume *vol, const u8 *log, s64 size, RESTART_PAGE_HEADER **rp);
// True when the journal is empty or its newest restart page shows that no
// client has it open or that the volume was shut down cleanly.
bool ntfs_is_logfile_clean(ntfs_volume *vol, const RESTART_PAGE_HEADER *rp);
__END_C
