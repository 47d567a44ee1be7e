/*
 * Fixes the byte layout of one request record so that C and C++ code, built for 32 or 64 bits,
 * agree on it. Fields have explicit widths, addresses travel as 64-bit integers, and the
 * assertions stop the build when the layout moves.
 */
#pragma once
// The version-4 SCSI generic header of the bsg nodes (plain C, shared with
// user programs).
#include <stdint.h>

#define BSG_PROTOCOL_SCSI 0
#define BSG_SUB_PROTOCOL_SCSI_CMD 0
#define BSG_SUB_PROTOCOL_SCSI_TMF 1
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2
#define BSG_FLAG_Q_AT_TAIL 0x10

struct sg_io_v4 {
	int32_t guard;		/* 'Q' */
	uint32_t protocol;
	uint32_t subprotocol;
	uint32_t request_len;
	uint64_t request;
	uint64_t request_tag;
	uint32_t request_attr;
	uint32_t request_priority;
	uint32_t request_extra;
	uint32_t max_response_len;
	uint64_t response;
	uint32_t dout_iovec_count;
	uint32_t dout_xfer_len;
	uint32_t din_iovec_count;
	uint32_t din_xfer_len;
	uint64_t dout_xferp;
	uint64_t din_xferp;
	uint32_t timeout;
	uint32_t flags;
	uint64_t usr_ptr;
	uint32_t spare_in;
	uint32_t driver_status;
	uint32_t transport_status;
	uint32_t device_status;
	uint32_t retry_delay;
	uint32_t info;
	uint32_t duration;
	uint32_t response_len;
	int32_t din_resid;
	int32_t dout_resid;
	uint64_t generated_tag;
	uint32_t spare_out;
	// Follows spare_out at offset 152 and brings the size to 160, a multiple of the 8-byte
	// alignment, so the record has no implicit padding.
	uint32_t padding;
};
#ifdef __cplusplus
static_assert(sizeof(struct sg_io_v4) == 160, "sg_io_v4");
static_assert(__builtin_offsetof(struct sg_io_v4, driver_status) == 108, "sg_io_v4 status");
static_assert(__builtin_offsetof(struct sg_io_v4, din_resid) == 136, "sg_io_v4 residual");
#else
_Static_assert(sizeof(struct sg_io_v4) == 160, "sg_io_v4");
#endif
