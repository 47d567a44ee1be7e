#pragma once
// The USB monitor's binary interface, /dev/usbmonN: the event record of
// its ring and its requests, shared by the kernel and user programs.
#include <stdint.h>

#ifdef __cplusplus
#define USBMON_ABI_ASSERT(e) static_assert(e, #e)
#else
#define USBMON_ABI_ASSERT(e) _Static_assert(e, #e)
#endif

// One event in the ring: this header, the isochronous descriptors, then
// the data. read() and MON_IOCX_GET hand out the first 48 bytes only.
struct mon_bin_hdr {
	uint64_t id;			/* the URB's address */
	uint8_t type;			/* 'S', 'C', 'E', or '@' for a filler */
	uint8_t xfer_type;		/* 0 isochronous, 1 interrupt, 2 control, 3 bulk */
	uint8_t epnum;			/* plus 0x80 for device-to-host */
	uint8_t devnum;
	uint16_t busnum;
	char flag_setup;		/* 0 setup captured, '-' none, 'Z' */
	char flag_data;			/* 0 data captured, '<', '>', 'Z', 'E' */
	int64_t ts_sec;
	int32_t ts_usec;
	int32_t status;
	uint32_t len_urb;
	uint32_t len_cap;
	union {
		uint8_t setup[8];
		struct {
			int32_t error_count;
			int32_t numdesc;
		} iso;
	} s;
	int32_t interval;
	int32_t start_frame;
	uint32_t xfer_flags;
	uint32_t ndesc;
};

struct mon_bin_isodesc {
	int32_t iso_status;
	uint32_t iso_off;
	uint32_t iso_len;
	uint32_t iso_pad;
};

#define MON_BIN_HDR_SHORT 48

struct mon_bin_stats {
	uint32_t queued;
	uint32_t dropped;
};

struct mon_bin_get {
	struct mon_bin_hdr *hdr;	/* 48 or 64 bytes */
	void *data;
	uint64_t alloc;			/* room at data */
};

struct mon_bin_mfetch {
	uint32_t *offvec;
	uint32_t nfetch;		/* in: room in offvec; out: offsets stored */
	uint32_t nflush;		/* in: events to remove first; out: removed */
};

struct mon_bin_get32 {
	uint32_t hdr32;
	uint32_t data32;
	uint32_t alloc32;
};

struct mon_bin_mfetch32 {
	uint32_t offvec32;
	uint32_t nfetch32;
	uint32_t nflush32;
};

#define MON_IOC_MAGIC 0x92
#define MON_IOCQ_URB_LEN 0x9201u
#define MON_IOCG_STATS 0x80089203u
#define MON_IOCT_RING_SIZE 0x9204u
#define MON_IOCQ_RING_SIZE 0x9205u
#define MON_IOCX_GET 0x40189206u
#define MON_IOCX_MFETCH 0xC0109207u
#define MON_IOCH_MFLUSH 0x9208u
#define MON_IOCX_GETX 0x4018920Au
#define MON_IOCX_GET32 0x400C9206u
#define MON_IOCX_MFETCH32 0xC00C9207u
#define MON_IOCX_GETX32 0x400C920Au

#define MON_RING_DEFAULT (300 * 1024)
#define MON_RING_MIN 8192
#define MON_RING_MAX (1200 * 1024)

USBMON_ABI_ASSERT(sizeof(struct mon_bin_hdr) == 64);
USBMON_ABI_ASSERT(__builtin_offsetof(struct mon_bin_hdr, ts_sec) == 16);
USBMON_ABI_ASSERT(__builtin_offsetof(struct mon_bin_hdr, status) == 28);
USBMON_ABI_ASSERT(__builtin_offsetof(struct mon_bin_hdr, len_cap) == 36);
USBMON_ABI_ASSERT(__builtin_offsetof(struct mon_bin_hdr, s) == 40);
USBMON_ABI_ASSERT(__builtin_offsetof(struct mon_bin_hdr, interval) == 48);
USBMON_ABI_ASSERT(__builtin_offsetof(struct mon_bin_hdr, ndesc) == 60);
USBMON_ABI_ASSERT(sizeof(struct mon_bin_isodesc) == 16);
USBMON_ABI_ASSERT(sizeof(struct mon_bin_stats) == 8);
#if __SIZEOF_POINTER__ == 8
USBMON_ABI_ASSERT(sizeof(struct mon_bin_get) == 24);
USBMON_ABI_ASSERT(sizeof(struct mon_bin_mfetch) == 16);
#endif
USBMON_ABI_ASSERT(sizeof(struct mon_bin_get32) == 12);
USBMON_ABI_ASSERT(sizeof(struct mon_bin_mfetch32) == 12);
