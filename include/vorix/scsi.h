#pragma once
// SCSI protocol values shared by the midlayer, its host drivers and the
// ATA translation: opcodes, status bytes, the result word, sense keys.
#include "vorix/types.h"

// Opcodes the kernel itself builds or inspects.
#define TEST_UNIT_READY 0x00
#define REZERO_UNIT 0x01
#define REQUEST_SENSE 0x03
#define FORMAT_UNIT 0x04
#define READ_6 0x08
#define WRITE_6 0x0a
#define SEEK_6 0x0b
#define INQUIRY 0x12
#define MODE_SELECT 0x15
#define MODE_SENSE 0x1a
#define START_STOP 0x1b
#define SEND_DIAGNOSTIC 0x1d
#define ALLOW_MEDIUM_REMOVAL 0x1e
#define READ_CAPACITY 0x25
#define READ_10 0x28
#define WRITE_10 0x2a
#define SEEK_10 0x2b
#define VERIFY 0x2f
#define SYNCHRONIZE_CACHE 0x35
#define MODE_SELECT_10 0x55
#define MODE_SENSE_10 0x5a
#define ATA_16 0x85
#define READ_16 0x88
#define WRITE_16 0x8a
#define VERIFY_16 0x8f
#define SERVICE_ACTION_IN 0x9e
#define SAI_READ_CAPACITY_16 0x10
#define REPORT_LUNS 0xa0
#define ATA_12 0xa1

// Status byte values.
#define SAM_STAT_GOOD 0x00
#define SAM_STAT_CHECK_CONDITION 0x02
#define SAM_STAT_CONDITION_MET 0x04
#define SAM_STAT_BUSY 0x08
#define SAM_STAT_INTERMEDIATE 0x10
#define SAM_STAT_INTERMEDIATE_CONDITION_MET 0x14
#define SAM_STAT_RESERVATION_CONFLICT 0x18
#define SAM_STAT_COMMAND_TERMINATED 0x22
#define SAM_STAT_TASK_SET_FULL 0x28
#define SAM_STAT_ACA_ACTIVE 0x30
#define SAM_STAT_TASK_ABORTED 0x40

// The result word: status in bits 0-7, message byte 8-15, host byte 16-23,
// driver byte 24-31.
#define status_byte(r) (((r) >> 1) & 0x7f)
#define msg_byte(r) (((r) >> 8) & 0xff)
#define host_byte(r) (((r) >> 16) & 0xff)
#define driver_byte(r) (((r) >> 24) & 0xff)

// Queue tag messages: the kind of tagged queuing a device uses.
#define MSG_SIMPLE_TAG 0x20
#define MSG_ORDERED_TAG 0x22

#include "vorix/scsi_status_abi.h"

// Sense keys.
#define NO_SENSE 0x00
#define RECOVERED_ERROR 0x01
#define NOT_READY 0x02
#define MEDIUM_ERROR 0x03
#define HARDWARE_ERROR 0x04
#define ILLEGAL_REQUEST 0x05
#define UNIT_ATTENTION 0x06
#define DATA_PROTECT 0x07
#define BLANK_CHECK 0x08
#define COPY_ABORTED 0x0a
#define ABORTED_COMMAND 0x0b
#define VOLUME_OVERFLOW 0x0d
#define MISCOMPARE 0x0e

#define SCSI_SENSE_BUFFERSIZE 96
#define MAX_COMMAND_SIZE 16
#define SCSI_MAX_VARLEN_CDB_SIZE 32

// Protection operations of a command (host side of T10 DIF/DIX).
enum {
	SCSI_PROT_NORMAL = 0,
	SCSI_PROT_READ_INSERT = 1,
	SCSI_PROT_WRITE_STRIP = 2,
	SCSI_PROT_READ_STRIP = 3,
	SCSI_PROT_WRITE_INSERT = 4,
	SCSI_PROT_READ_PASS = 5,
	SCSI_PROT_WRITE_PASS = 6,
};
#define SHOST_DIF_TYPE1_PROTECTION 0x1
#define SHOST_DIF_TYPE2_PROTECTION 0x2
#define SHOST_DIF_TYPE3_PROTECTION 0x4

// Peripheral device types.
#define TYPE_DISK 0x00
#define TYPE_ROM 0x05
#define TYPE_SCANNER 0x06
#define TYPE_NO_LUN 0x7f

// Dispositions of a finished command.
#define NEEDS_RETRY 0x2001
#define SUCCESS 0x2002
#define FAILED 0x2003
#define QUEUED 0x2004
#define SOFT_ERROR 0x2005
#define ADD_TO_MLQUEUE 0x2006
#define TIMEOUT_ERROR 0x2007

// queuecommand answers other than 0.
#define SCSI_MLQUEUE_HOST_BUSY 0x1055
#define SCSI_MLQUEUE_DEVICE_BUSY 0x1056
#define SCSI_MLQUEUE_EH_RETRY 0x1057
#define SCSI_MLQUEUE_TARGET_BUSY 0x1058

// Command size by opcode group (opcode >> 5).
static inline unsigned int COMMAND_SIZE(u8 opcode)
{
	static constexpr u8 sizes[8] = {6, 10, 10, 12, 16, 12, 10, 10};
	return sizes[(opcode >> 5) & 7];
}

static inline u32 scsi_get_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
static inline u64 scsi_get_be64(const u8 *p)
{
	return (u64)scsi_get_be32(p) << 32 | scsi_get_be32(p + 4);
}
static inline void scsi_put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}
static inline void scsi_put_be64(u8 *p, u64 v)
{
	scsi_put_be32(p, (u32)(v >> 32));
	scsi_put_be32(p + 4, (u32)v);
}
