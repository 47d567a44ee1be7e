#pragma once
// Block compression functions of MD5, SHA-1 and the cut-down MD4 used for
// hashing. Callers do their own padding, length encoding and chaining.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64
#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES 64
#define SHA_WORKSPACE_WORDS 80

__BEGIN_C
// One MD5 block: sixteen words in host (little-endian) order.
void md5_transform(u32 *hash, const u32 *in);
void sha_init(u32 *buf);
// One SHA-1 block of 64 bytes read as big-endian words. W is an 80-word
// workspace; it is left holding the expanded block, so callers hashing
// secrets clear it.
void sha_transform(u32 *digest, const char *data, u32 *W);
// Updates buf[4] with eight input words; returns buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
__END_C
