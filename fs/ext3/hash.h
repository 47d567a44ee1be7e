#pragma once
// Directory name hashes: the order of the hashed index and of hash-order
// readdir. Pure functions of the name, the version and the seed.
#include "vorix/ext3_fs.h"

struct dx_hash_info {
	u32 hash;
	u32 minor_hash;
	int hash_version;
	const u32 *seed;	/* four words, or null */
};

extern "C" {
// 0, or -1 for an unknown version (hash 0, minor hash untouched).
int ext3fs_dirhash(const char *name, int len, dx_hash_info *hinfo);
void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num);
void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num);
}
