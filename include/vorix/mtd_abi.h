#pragma once
// The requests of the MTD character devices /dev/mtdN, shared by the
// kernel and user programs.
#include <stdint.h>

#ifdef __cplusplus
#define MTD_ABI_ASSERT(e) static_assert(e, #e)
#else
#define MTD_ABI_ASSERT(e) _Static_assert(e, #e)
#endif

struct mtd_info_user {
	uint8_t type;
	uint32_t flags;
	uint32_t size; /* the low 32 bits of the device size */
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	uint64_t padding;
};
MTD_ABI_ASSERT(sizeof(struct mtd_info_user) == 32);
MTD_ABI_ASSERT(__builtin_offsetof(struct mtd_info_user, flags) == 4);
MTD_ABI_ASSERT(__builtin_offsetof(struct mtd_info_user, oobsize) == 20);

struct erase_info_user {
	uint32_t start;
	uint32_t length;
};
MTD_ABI_ASSERT(sizeof(struct erase_info_user) == 8);

struct erase_info_user64 {
	uint64_t start;
	uint64_t length;
};
MTD_ABI_ASSERT(sizeof(struct erase_info_user64) == 16);

struct region_info_user {
	uint32_t offset;
	uint32_t erasesize;
	uint32_t numblocks;
	uint32_t regionindex; /* in: the region asked for */
};
MTD_ABI_ASSERT(sizeof(struct region_info_user) == 16);

// Codes: direction in bits 30-31, size in bits 16-29, 'M' and the number.
#define MEMGETINFO 0x80204d01u	     /* out mtd_info_user */
#define MEMERASE 0x40084d02u	     /* in erase_info_user */
#define MEMLOCK 0x40084d05u	     /* in erase_info_user */
#define MEMUNLOCK 0x40084d06u	     /* in erase_info_user */
#define MEMGETREGIONCOUNT 0x80044d07u /* out int */
#define MEMGETREGIONINFO 0xc0104d08u  /* in/out region_info_user */
#define MEMGETBADBLOCK 0x40084d0bu    /* in a 64-bit offset; result 1 when bad */
#define MEMSETBADBLOCK 0x40084d0cu    /* in a 64-bit offset */
#define MEMERASE64 0x40104d14u	     /* in erase_info_user64 */
