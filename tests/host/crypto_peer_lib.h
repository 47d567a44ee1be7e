#pragma once
// The few calls of the host's general-purpose crypto library (libcrypto)
// the peer test drives, declared here from the library's C interface
// rather than taken from its headers. Types are opaque.
#include <cstddef>

extern "C" {
struct evp_md_st;
struct evp_cipher_st;
struct evp_cipher_ctx_st;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

EVP_MD *EVP_MD_fetch(void *libctx, const char *algorithm, const char *properties);
void EVP_MD_free(EVP_MD *md);
int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type,
	       void *engine);

EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void);
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx);
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX *ctx, int pad);
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);
int EVP_CipherInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, void *engine, const unsigned char *key,
		      const unsigned char *iv, int enc);
int EVP_CipherUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl);
int EVP_CipherFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl);

const EVP_CIPHER *EVP_aes_128_ctr(void);
const EVP_CIPHER *EVP_aes_192_ctr(void);
const EVP_CIPHER *EVP_aes_256_ctr(void);
const EVP_CIPHER *EVP_aes_128_gcm(void);
const EVP_CIPHER *EVP_aes_192_gcm(void);
const EVP_CIPHER *EVP_aes_256_gcm(void);
const EVP_CIPHER *EVP_aes_128_ccm(void);
const EVP_CIPHER *EVP_aes_192_ccm(void);
const EVP_CIPHER *EVP_aes_256_ccm(void);
const EVP_CIPHER *EVP_camellia_128_ecb(void);
const EVP_CIPHER *EVP_camellia_192_ecb(void);
const EVP_CIPHER *EVP_camellia_256_ecb(void);
const EVP_CIPHER *EVP_camellia_128_cbc(void);
const EVP_CIPHER *EVP_camellia_192_cbc(void);
const EVP_CIPHER *EVP_camellia_256_cbc(void);
const EVP_CIPHER *EVP_des_ede3_ecb(void);
const EVP_CIPHER *EVP_des_ede3_cbc(void);
const EVP_CIPHER *EVP_aes_128_ecb(void);

// libgcrypt: digests in one call, and its stream-cipher handle.
const char *gcry_check_version(const char *req);
void gcry_md_hash_buffer(int algo, void *digest, const void *buffer, size_t length);
typedef struct gcry_cipher_handle *gcry_cipher_hd_t;
unsigned int gcry_cipher_open(gcry_cipher_hd_t *h, int algo, int mode, unsigned int flags);
void gcry_cipher_close(gcry_cipher_hd_t h);
unsigned int gcry_cipher_setkey(gcry_cipher_hd_t h, const void *key, size_t len);
unsigned int gcry_cipher_setiv(gcry_cipher_hd_t h, const void *iv, size_t len);
unsigned int gcry_cipher_encrypt(gcry_cipher_hd_t h, void *out, size_t outsize, const void *in, size_t inlen);

// Nettle's block ciphers: a context, a key schedule, whole blocks.
void nettle_twofish_set_key(void *ctx, size_t length, const unsigned char *key);
void nettle_twofish_encrypt(const void *ctx, size_t length, unsigned char *dst, const unsigned char *src);
void nettle_twofish_decrypt(const void *ctx, size_t length, unsigned char *dst, const unsigned char *src);
void nettle_serpent_set_key(void *ctx, size_t length, const unsigned char *key);
void nettle_serpent_encrypt(const void *ctx, size_t length, unsigned char *dst, const unsigned char *src);
void nettle_serpent_decrypt(const void *ctx, size_t length, unsigned char *dst, const unsigned char *src);

// LibTomCrypt's Anubis, Khazad and XTEA: a key schedule in an opaque union.
int anubis_setup(const unsigned char *key, int keylen, int num_rounds, void *skey);
int anubis_ecb_encrypt(const unsigned char *pt, unsigned char *ct, const void *skey);
int anubis_ecb_decrypt(const unsigned char *ct, unsigned char *pt, const void *skey);
int khazad_setup(const unsigned char *key, int keylen, int num_rounds, void *skey);
int khazad_ecb_encrypt(const unsigned char *pt, unsigned char *ct, const void *skey);
int khazad_ecb_decrypt(const unsigned char *ct, unsigned char *pt, const void *skey);
int xtea_setup(const unsigned char *key, int keylen, int num_rounds, void *skey);
int xtea_ecb_encrypt(const unsigned char *pt, unsigned char *ct, const void *skey);
int xtea_ecb_decrypt(const unsigned char *ct, unsigned char *pt, const void *skey);

// The reference LZO library, LZO1X-1.
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len, void *wrkmem);
int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
			  void *wrkmem);
}

enum {
	GCRY_MD_TIGER = 6, // the three words in the order its authors print them
	GCRY_MD_WHIRLPOOL = 305,
	GCRY_CIPHER_SALSA20 = 313,
	GCRY_CIPHER_MODE_STREAM = 4,
	NETTLE_TWOFISH_CTX = 4 * 40 + 4 * 4 * 256,
	NETTLE_SERPENT_CTX = 33 * 16,
	LZO1X_1_WRKMEM = 16384 * 8,
	LTC_SYMMETRIC_KEY = 16384, // more than the union's 4256 bytes
};

// The authenticated modes' controls: the nonce length, and the tag read
// after encryption or given before decryption (one set for GCM and CCM).
enum {
	EVP_CTRL_GCM_SET_IVLEN = 0x9,
	EVP_CTRL_GCM_GET_TAG = 0x10,
	EVP_CTRL_GCM_SET_TAG = 0x11,
	EVP_CTRL_CCM_SET_IVLEN = EVP_CTRL_GCM_SET_IVLEN,
	EVP_CTRL_CCM_GET_TAG = EVP_CTRL_GCM_GET_TAG,
	EVP_CTRL_CCM_SET_TAG = EVP_CTRL_GCM_SET_TAG,
};
