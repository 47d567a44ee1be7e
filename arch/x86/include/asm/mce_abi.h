#pragma once
// What a read of /dev/mcelog returns and the ioctls it answers. Shared
// with the guest test programs, so this header is plain C.

// One machine-check event, little-endian, fixed.
struct mce_record {
	unsigned long long status;
	unsigned long long misc;
	unsigned long long addr;
	unsigned long long mcg_status;
	unsigned long long ip;
	unsigned long long tsc;
	unsigned long long time;
	unsigned char cpu_vendor;
	unsigned char pad1;
	unsigned short pad2;
	unsigned int cpuid;
	unsigned char cs;
	unsigned char bank;
	unsigned char cpu;
	unsigned char finished;
	unsigned int ext_cpu;
	unsigned int socket_id;
	unsigned int apic_id;
	unsigned long long mcg_cap;
};

#define MCE_LOG_LEN 32
#define MCE_LOG_SIGNATURE "MACHINECHECK"
#define MCE_OVERFLOW 0	/* bit of the log's flags: a record was lost */
#define MCE_THERMAL_BANK 128

#define MCE_GET_RECORD_LEN 0x80044d01U
#define MCE_GET_LOG_LEN 0x80044d02U
#define MCE_GETCLEAR_FLAGS 0x80044d03U

// Status bits of a bank and of the global status.
#define MCI_STATUS_VAL (1ULL << 63)
#define MCI_STATUS_OVER (1ULL << 62)
#define MCI_STATUS_UC (1ULL << 61)
#define MCI_STATUS_EN (1ULL << 60)
#define MCI_STATUS_MISCV (1ULL << 59)
#define MCI_STATUS_ADDRV (1ULL << 58)
#define MCI_STATUS_PCC (1ULL << 57)
#define MCI_STATUS_S (1ULL << 56)
#define MCI_STATUS_AR (1ULL << 55)
#define MCG_STATUS_RIPV (1ULL << 0)
#define MCG_STATUS_EIPV (1ULL << 1)
#define MCG_STATUS_MCIP (1ULL << 2)

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(mce_record) == 88);
static_assert(offsetof(mce_record, time) == 48 && offsetof(mce_record, cpu_vendor) == 56 && offsetof(mce_record, cpuid) == 60);
static_assert(offsetof(mce_record, cs) == 64 && offsetof(mce_record, finished) == 67 && offsetof(mce_record, ext_cpu) == 68);
static_assert(offsetof(mce_record, apic_id) == 76 && offsetof(mce_record, mcg_cap) == 80);
#endif
