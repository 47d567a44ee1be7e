// The single-block cipher and compression kinds.
#include "crypto/internal.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// The key and block hooks of a transform are wrapped so that an algorithm with an alignmask is
// handed only suitably aligned pointers. crypto_init_cipher_ops installs the hooks: setkey checks
// the length and copies a misaligned key to the heap, while misaligned blocks take a detour
// through a stack buffer. An algorithm without an alignmask has its block functions installed
// directly. The compression hooks only forward to the algorithm.
static int setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	cipher_alg *cia = &tfm->alg->u.cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	// The alignmask spare bytes are enough to move the start up to the next boundary; GFP_ATOMIC
	// keeps the allocation from sleeping.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

static int setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	cipher_alg *cia = &tfm->alg->u.cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	// Result bits of an earlier attempt are cleared so that the caller sees only those of this
	// one.
	tfm->flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cia->cia_setkey(tfm, key, keylen);
}

static void cipher_crypt_unaligned(void (*fn)(crypto_tfm *, u8 *, const u8 *), crypto_tfm *tfm, u8 *dst,
				   const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	u8 buffer[CRYPTO_MAX_BLOCKSIZE + 64];
	// Rounding up skips at most alignmask bytes, 63 at the limit set in crypto_init_cipher_ops,
	// which the extra 64 cover. With alignmask 15, an address ending in 0x09 becomes 0x18 and is
	// masked to 0x10.
	u8 *tmp = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);

	memcpy(tmp, src, size);
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
}

static void cipher_encrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	cipher_alg *cipher = &tfm->alg->u.cipher;

	// OR-ing the addresses tests both at once: with alignmask 3, endings 0x4 and 0x2 give 0x6, and
	// 0x6 & 3 is nonzero.
	if (unlikely(((unsigned long)dst | (unsigned long)src) & crypto_tfm_alg_alignmask(tfm)))
		cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
	else
		cipher->cia_encrypt(tfm, dst, src);
}

static void cipher_decrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	cipher_alg *cipher = &tfm->alg->u.cipher;

	if (unlikely(((unsigned long)dst | (unsigned long)src) & crypto_tfm_alg_alignmask(tfm)))
		cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
	else
		cipher->cia_decrypt(tfm, dst, src);
}

int crypto_init_cipher_ops(crypto_tfm *tfm)
{
	cipher_tfm *ops = &tfm->ops.cipher;
	cipher_alg *cipher = &tfm->alg->u.cipher;

	// The stack buffer of the aligning wrapper bounds the alignment.
	if (tfm->alg->alignmask >= 64)
		return -EINVAL;
	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
	return 0;
}

static int crypto_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->alg->u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

static int crypto_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->alg->u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

int crypto_init_compress_ops(crypto_tfm *tfm)
{
	tfm->ops.compress.cot_compress = crypto_compress;
	tfm->ops.compress.cot_decompress = crypto_decompress;
	return 0;
}
