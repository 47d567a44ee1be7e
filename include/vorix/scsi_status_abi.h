#pragma once
// The host and driver status codes of a SCSI command, as the generic
// devices report them to user programs (plain C, shared with them).

#define DID_OK 0x00
#define DID_NO_CONNECT 0x01
#define DID_BUS_BUSY 0x02
#define DID_TIME_OUT 0x03
#define DID_BAD_TARGET 0x04
#define DID_ABORT 0x05
#define DID_PARITY 0x06
#define DID_ERROR 0x07
#define DID_RESET 0x08
#define DID_BAD_INTR 0x09
#define DID_PASSTHROUGH 0x0a
#define DID_SOFT_ERROR 0x0b
#define DID_IMM_RETRY 0x0c
#define DID_REQUEUE 0x0d
#define DID_TRANSPORT_DISRUPTED 0x0e
#define DID_TRANSPORT_FAILFAST 0x0f

#define DRIVER_OK 0x00
#define DRIVER_ERROR 0x04
#define DRIVER_TIMEOUT 0x06
#define DRIVER_SENSE 0x08
