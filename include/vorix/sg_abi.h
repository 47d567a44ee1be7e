#pragma once
// The SCSI generic device's user interface: headers, records, ioctls
// (plain C, shared with user programs).
#include <stdint.h>

#ifdef __cplusplus
#define SG_ABI_ASSERT(e) static_assert(e, #e)
#else
#define SG_ABI_ASSERT(e) _Static_assert(e, #e)
#endif

#define SCSI_GENERIC_MAJOR 21
#define SG_MAX_DEVS 32768

typedef struct sg_header {
	int32_t pack_len;		/* length_echo */
	int32_t reply_len;
	int32_t pack_id;
	int32_t result;
	uint32_t flags;		/* bit 0 twelve_byte; 1-5 target_status; 6-13 host_status; 14-21 driver_status */
	uint8_t sense_buffer[16];
} sg_header;
SG_ABI_ASSERT(sizeof(sg_header) == 36);

typedef struct sg_io_hdr {
	int32_t interface_id;
	int32_t dxfer_direction;
	uint8_t cmd_len;
	uint8_t mx_sb_len;
	uint16_t iovec_count;
	uint32_t dxfer_len;
	uint64_t dxferp;
	uint64_t cmdp;
	uint64_t sbp;
	uint32_t timeout;
	uint32_t flags;
	int32_t pack_id;
	uint32_t pad0;
	uint64_t usr_ptr;
	uint8_t status;
	uint8_t masked_status;
	uint8_t msg_status;
	uint8_t sb_len_wr;
	uint16_t host_status;
	uint16_t driver_status;
	int32_t resid;
	uint32_t duration;
	uint32_t info;
} sg_io_hdr;
SG_ABI_ASSERT(sizeof(sg_io_hdr) == 88);
SG_ABI_ASSERT(__builtin_offsetof(sg_io_hdr, usr_ptr) == 56);
SG_ABI_ASSERT(__builtin_offsetof(sg_io_hdr, info) == 80);

#ifndef VORIX_SG_IOVEC_DEFINED
#define VORIX_SG_IOVEC_DEFINED
typedef struct sg_iovec {
	uint64_t iov_base;
	uint64_t iov_len;
} sg_iovec;
#endif
SG_ABI_ASSERT(sizeof(struct sg_iovec) == 16);

typedef struct sg_scsi_id {
	int32_t host_no;
	int32_t channel;
	int32_t scsi_id;
	int32_t lun;
	int32_t scsi_type;
	int16_t h_cmd_per_lun;
	int16_t d_queue_depth;
	int32_t unused[2];
} sg_scsi_id;
SG_ABI_ASSERT(sizeof(sg_scsi_id) == 32);

typedef struct sg_req_info {
	uint8_t req_state;
	uint8_t orphan;
	uint8_t sg_io_owned;
	uint8_t problem;
	int32_t pack_id;
	uint64_t usr_ptr;
	uint32_t duration;
	int32_t unused;
} sg_req_info;
SG_ABI_ASSERT(sizeof(sg_req_info) == 24);

#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)

#define SG_FLAG_DIRECT_IO 1
#define SG_FLAG_MMAP_IO 4
#define SG_INFO_OK_MASK 0x1
#define SG_INFO_CHECK 0x1
#define SG_INFO_DIRECT_IO 0x2
#define SG_INFO_MIXED_IO 0x4
#define SG_INFO_DIRECT_IO_MASK 0x6

#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_TRANSFORM 0x2205
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_SCSI_ID 0x2276
#define SG_SET_FORCE_LOW_DMA 0x2279
#define SG_GET_LOW_DMA 0x227a
#define SG_SET_FORCE_PACK_ID 0x227b
#define SG_GET_PACK_ID 0x227c
#define SG_GET_NUM_WAITING 0x227d
#define SG_SET_DEBUG 0x227e
#define SG_GET_SG_TABLESIZE 0x227f
#define SG_GET_VERSION_NUM 0x2282
#define SG_NEXT_CMD_LEN 0x2283
#define SG_SCSI_RESET 0x2284
#define SG_IO 0x2285
#define SG_GET_REQUEST_TABLE 0x2286
#define SG_SET_KEEP_ORPHAN 0x2287
#define SG_GET_KEEP_ORPHAN 0x2288
#define SG_GET_ACCESS_COUNT 0x2289
#define CDROMEJECT 0x5309
#define CDROMCLOSETRAY 0x5319
#define CDROM_GET_CAPABILITY 0x5331
#define CDROM_SEND_PACKET 0x5393
// The CD-ROM packet record (data_direction: 0 unknown, 1 write, 2 read,
// 3 none; timeout in clock ticks).
typedef struct cdrom_generic_command {
	uint8_t cmd[12];
	uint64_t buffer;
	uint32_t buflen;
	int32_t stat;
	uint64_t sense;
	uint8_t data_direction;
	int32_t quiet;
	int32_t timeout;
	uint64_t reserved;
} cdrom_generic_command;
SG_ABI_ASSERT(sizeof(cdrom_generic_command) == 64);
SG_ABI_ASSERT(__builtin_offsetof(cdrom_generic_command, data_direction) == 40);
SG_ABI_ASSERT(__builtin_offsetof(cdrom_generic_command, timeout) == 48);
#define SCSI_IOCTL_SEND_COMMAND 1
// Its record: on input the command bytes then inlen bytes of data; on
// output outlen bytes of data, or the sense bytes.
typedef struct scsi_ioctl_command {
	uint32_t inlen;
	uint32_t outlen;
	uint8_t data[];
} scsi_ioctl_command;
SG_ABI_ASSERT(__builtin_offsetof(scsi_ioctl_command, data) == 8);
#define SCSI_IOCTL_TEST_UNIT_READY 2
#define SCSI_IOCTL_BENCHMARK_COMMAND 3
#define SCSI_IOCTL_SYNC 4
#define SCSI_IOCTL_START_UNIT 5
#define SCSI_IOCTL_STOP_UNIT 6
#define SCSI_IOCTL_DOORLOCK 0x5380
#define SCSI_IOCTL_DOORUNLOCK 0x5381
#define SCSI_IOCTL_GET_PCI 0x5387
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_PROBE_HOST 0x5385
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define BLKSECTGET 0x1267

#define SG_SCSI_RESET_NOTHING 0
#define SG_SCSI_RESET_DEVICE 1
#define SG_SCSI_RESET_BUS 2
#define SG_SCSI_RESET_HOST 3
#define SG_SCSI_RESET_TARGET 4

#define SG_MAX_QUEUE 16
#define SG_DEF_RESERVED_SIZE 32768
#define SG_VERSION_NUM 30534
