#pragma once
// Loop devices: the status record and the transfer types other modules
// register (drivers/block/loop.cc).
#include "vorix/bio.h"
#include "vorix/types.h"

struct loop_device;
struct module;
struct page;

#define LO_NAME_SIZE 64
#define LO_KEY_SIZE 32
#define LO_FLAGS_READ_ONLY 1
#define LO_FLAGS_USE_AOPS 2
#define LO_FLAGS_AUTOCLEAR 4
#define LO_CRYPT_NONE 0
#define LO_CRYPT_XOR 1
#define LO_CRYPT_CRYPTOAPI 18
#define MAX_LO_CRYPT 20

// LOOP_SET_STATUS64 and LOOP_GET_STATUS64, the same for 32-bit callers.
struct loop_info64 {
	u64 lo_device;
	u64 lo_inode;
	u64 lo_rdevice;
	u64 lo_offset;
	u64 lo_sizelimit;
	u32 lo_number;
	u32 lo_encrypt_type;
	u32 lo_encrypt_key_size;
	u32 lo_flags;
	u8 lo_file_name[LO_NAME_SIZE];
	u8 lo_crypt_name[LO_NAME_SIZE];
	u8 lo_encrypt_key[LO_KEY_SIZE];
	u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);

// A transfer turns backing-file bytes into device bytes (cmd READ) or back
// (WRITE); real_block is the backing-file byte position / 512.
struct loop_transfer_ops {
	int number;
	int (*transfer)(loop_device *lo, int cmd, page *raw_page, unsigned raw_off, page *loop_page, unsigned loop_off,
			int size, sector_t real_block);
	int (*init)(loop_device *lo, const loop_info64 *info);
	int (*release)(loop_device *lo);
	int (*ioctl)(loop_device *lo, int cmd, unsigned long arg);
	module *owner;
};

extern "C" {
// -EINVAL for a number past the table or a slot already taken.
int loop_register_transfer(loop_transfer_ops *funcs);
// -EINVAL for 0, a number past the table or an empty slot; devices using
// the type let it go.
int loop_unregister_transfer(int number);
}
