#pragma once
// The drive ioctls of ATA devices behind a SCSI disk: numbers and argument
// layouts shared by the kernel and user programs.
#define HDIO_GET_32BIT 0x0309
#define HDIO_GET_IDENTITY 0x030d
#define HDIO_DRIVE_TASK 0x031e
#define HDIO_DRIVE_CMD 0x031f
#define HDIO_SET_32BIT 0x0324

// HDIO_DRIVE_CMD: in command, sector number, feature, sector count; out
// status, error, sector count, then count * 512 bytes of data at byte 4.
#define HDIO_DRIVE_CMD_HDR_SIZE 4
// HDIO_DRIVE_TASK: command/status, feature/error, count, LBA low, mid, high, device.
#define HDIO_DRIVE_TASK_HDR_SIZE 7
#define HDIO_IDENTITY_SIZE 512
