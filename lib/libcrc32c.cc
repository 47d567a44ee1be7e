// CRC32C for library users, computed by the crypto API's "crc32c" hash:
// the seed goes into the descriptor as the running state and comes back
// out of it after the update, with no inversion either way.
#include "crypto/hash.h"
#include "vorix/bug.h"
#include "vorix/crc32c.h"
#include "vorix/export.h"
#include "vorix/init.h"

static crypto_shash *tfm;

extern "C" u32 crc32c(u32 crc, const void *address, unsigned int length)
{
	SHASH_DESC_ON_STACK(desc, sizeof(u32));

	BUG_ON(!tfm);
	desc->tfm = tfm;
	desc->flags = 0;
	*(u32 *)shash_desc_ctx(desc) = crc;
	int err = crypto_shash_update(desc, (const u8 *)address, length);
	BUG_ON(err);
	return *(u32 *)shash_desc_ctx(desc);
}
EXPORT_SYMBOL(crc32c);

extern "C" int libcrc32c_mod_init(void)
{
	tfm = crypto_alloc_shash("crc32c", 0, 0);
	if (IS_ERR(tfm)) {
		int err = (int)PTR_ERR(tfm);
		tfm = nullptr;
		return err;
	}
	return 0;
}
device_initcall(libcrc32c_mod_init);
