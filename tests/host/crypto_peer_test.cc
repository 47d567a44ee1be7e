// The self-test table's vectors for algorithms this system does not
// build in, checked by registering the host's OpenSSL as those algorithms:
// each must pass its entry (the vectors and the procedures agree with an
// independent implementation), and one that is wrong in one byte must not.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <cstdlib>
#include "crypto/aead.h"
#include "crypto/blkcipher.h"
#include "crypto/compress.h"
#include "crypto/rng.h"
#include "crypto/hash.h"
#include "crypto/internal.h"
#include "crypto/scatterwalk.h"
#include "crypto/skcipher.h"
#include "crypto_env.h"
#include "crypto_peer_lib.h"
#include "host_support.h"
#include "zlib.h"

namespace {

using bytes = std::vector<u8>;

// Wraps OpenSSL, libgcrypt, Nettle, LibTomCrypt, zlib and LZO as kernel algorithms and lets the
// crypto API's self-tests judge them. A test builds an algorithm description, and passes()
// registers it, allocates it by name, collects the log and unregisters it. The cipher callbacks
// copy scatter lists into linear buffers with gather, call the library picked by the algorithm's
// name, and write back with scatter. Each case runs twice: once as is, and once with peer_fault
// set, which flips the lowest bit of the last output byte so that the self-test has to refuse the
// algorithm.
bytes gather(sg_entry *sg, unsigned int len)
{
	bytes b(len);
	if (len)
		scatterwalk_map_and_copy(b.data(), sg, 0, len, 0);
	return b;
}
void scatter(sg_entry *sg, const bytes &b)
{
	if (!b.empty())
		scatterwalk_map_and_copy((void *)b.data(), sg, 0, (unsigned)b.size(), 1);
}

// Set to make the next peer operation wrong in one bit.
bool peer_fault;

// --- Hashes: the descriptor buffers the message, final digests it. ---
constexpr unsigned int PEER_BUF = 400;
// Lives in the shash descriptor, which descsize makes large enough. The buffer bounds the whole
// message; under HMAC the padded key block counts too, so a 128-byte block leaves 272 bytes.
struct peer_hash_state {
	u32 len;
	u8 buf[PEER_BUF];
};

// Null means OpenSSL is not used for this name, and peer_final turns to libgcrypt.
const char *md_name(const char *alg)
{
	static const char *const map[][2] = {{"sha224", "SHA224"}, {"sha256", "SHA256"}, {"sha384", "SHA384"},
					     {"sha512", "SHA512"}, {"rmd160", "RIPEMD160"}};
	for (auto &m : map)
		if (!std::strcmp(alg, m[0]))
			return m[1];
	return nullptr;
}

int peer_init(shash_desc *desc)
{
	((peer_hash_state *)shash_desc_ctx(desc))->len = 0;
	return 0;
}
int peer_update(shash_desc *desc, const u8 *data, unsigned int len)
{
	peer_hash_state *s = (peer_hash_state *)shash_desc_ctx(desc);
	if (s->len + len > PEER_BUF)
		return -EOVERFLOW;
	std::memcpy(s->buf + s->len, data, len);
	s->len += len;
	return 0;
}
int peer_final(shash_desc *desc, u8 *out)
{
	peer_hash_state *s = (peer_hash_state *)shash_desc_ctx(desc);
	const shash_alg *alg = crypto_shash_alg(desc->tfm);
	unsigned int n = 0;
	if (const char *name = md_name(alg->base.name)) {
		EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
		if (!md || !EVP_Digest(s->buf, s->len, out, &n, md, nullptr))
			return -EIO;
		EVP_MD_free(md);
	} else {
		// Tiger and Whirlpool from libgcrypt; the shorter forms are
		// the full digest cut.
		u8 full[64];
		// The first letter is enough, since the other names in the test's table start with tgr or
		// wp. The 64 bytes of full hold either digest; tgr160 keeps the first 20 of Tiger's 24.
		gcry_md_hash_buffer(alg->base.name[0] == 't' ? GCRY_MD_TIGER : GCRY_MD_WHIRLPOOL, full, s->buf, s->len);
		n = alg->digestsize;
		std::memcpy(out, full, n);
	}
	if (peer_fault)
		out[n - 1] ^= 1;
	return 0;
}

// Registration takes the description's address, so the caller's copy has to outlive it. The driver
// name, such as sha256-peer, is what the log shows on a failure.
shash_alg peer_hash(const char *name, unsigned int digestsize, unsigned int blocksize)
{
	shash_alg a{};
	a.init = peer_init;
	a.update = peer_update;
	a.final = peer_final;
	a.descsize = sizeof(peer_hash_state);
	a.digestsize = digestsize;
	a.base.blocksize = blocksize;
	std::strcpy(a.base.name, name);
	std::snprintf(a.base.driver_name, CRYPTO_MAX_ALG_NAME, "%s-peer", name);
	return a;
}

// --- Block-cipher modes through EVP on a linear copy. ---
struct peer_cipher_ctx {
	// The raw key; the library's key schedule is rebuilt from it on each call.
	u8 key[64];
	unsigned int klen;
};

const EVP_CIPHER *evp_for(const char *alg, unsigned int klen)
{
	std::string a = alg;
	// The last 4 key bytes are the nonce, not AES key: a 20-byte key selects AES-128.
	if (a == "rfc3686(ctr(aes))")
		klen -= 4;
	if (a == "ctr(aes)" || a == "rfc3686(ctr(aes))")
		return klen == 16 ? EVP_aes_128_ctr() : klen == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
	if (a == "ecb(camellia)")
		return klen == 16 ? EVP_camellia_128_ecb() : klen == 24 ? EVP_camellia_192_ecb() : EVP_camellia_256_ecb();
	if (a == "cbc(camellia)")
		return klen == 16 ? EVP_camellia_128_cbc() : klen == 24 ? EVP_camellia_192_cbc() : EVP_camellia_256_cbc();
	if (a == "cbc(des3_ede)")
		return EVP_des_ede3_cbc();
	if (a == "ecb(des3_ede)")
		return EVP_des_ede3_ecb();
	return nullptr;
}

// Modes over Nettle's and LibTomCrypt's block ciphers and libgcrypt's
// Salsa20, which OpenSSL does not offer.
enum native { N_NONE, N_TWOFISH, N_SERPENT, N_TNEPRES, N_ANUBIS, N_KHAZAD, N_XTEA, N_SALSA20 };
struct native_mode {
	native n;
	bool cbc;
};
native_mode native_for(const char *alg)
{
	static const struct {
		const char *name;
		native_mode m;
	} map[] = {{"ecb(twofish)", {N_TWOFISH, false}}, {"cbc(twofish)", {N_TWOFISH, true}},
		   {"ecb(serpent)", {N_SERPENT, false}}, {"ecb(tnepres)", {N_TNEPRES, false}},
		   {"ecb(anubis)", {N_ANUBIS, false}},	 {"cbc(anubis)", {N_ANUBIS, true}},
		   {"ecb(khazad)", {N_KHAZAD, false}},	 {"ecb(xtea)", {N_XTEA, false}},
		   {"salsa20", {N_SALSA20, false}}};
	for (const auto &m : map)
		if (!std::strcmp(alg, m.name))
			return m.m;
	return {N_NONE, false};
}

// One block in place.
void native_block(native n, void *ctx, u8 *b, unsigned int bs, bool enc)
{
	switch (n) {
	case N_TWOFISH:
		(enc ? nettle_twofish_encrypt : nettle_twofish_decrypt)(ctx, bs, b, b);
		break;
	case N_SERPENT:
	case N_TNEPRES:
		(enc ? nettle_serpent_encrypt : nettle_serpent_decrypt)(ctx, bs, b, b);
		break;
	case N_ANUBIS: {
		u8 o[16];
		(enc ? anubis_ecb_encrypt : anubis_ecb_decrypt)(b, o, ctx);
		std::memcpy(b, o, bs);
		break;
	}
	case N_KHAZAD: {
		u8 o[8];
		(enc ? khazad_ecb_encrypt : khazad_ecb_decrypt)(b, o, ctx);
		std::memcpy(b, o, bs);
		break;
	}
	case N_XTEA: {
		// LibTomCrypt's words are big-endian, the table's little-endian.
		u8 i[8], o[8];
		// k ^ 3 reverses the bytes inside each 4-byte word: 0 to 7 become 3, 2, 1, 0, 7, 6, 5, 4.
		// The mapping is its own inverse, so the same index restores the order afterwards.
		for (int k = 0; k < 8; k++)
			i[k] = b[k ^ 3];
		(enc ? xtea_ecb_encrypt : xtea_ecb_decrypt)(i, o, ctx);
		for (int k = 0; k < 8; k++)
			b[k] = o[k ^ 3];
		break;
	}
	default:
		break;
	}
}

bytes native_crypt(native_mode m, const u8 *key, unsigned int klen, const u8 *iv, const bytes &in, bool enc)
{
	bytes out(in.size());
	if (m.n == N_SALSA20) {
		gcry_cipher_hd_t h;
		// libgcrypt initialises itself in this call and wants it before its other functions are
		// used.
		gcry_check_version(nullptr);
		gcry_cipher_open(&h, GCRY_CIPHER_SALSA20, GCRY_CIPHER_MODE_STREAM, 0);
		gcry_cipher_setkey(h, key, klen);
		gcry_cipher_setiv(h, iv, 8);
		// The cipher XORs a keystream, so encrypting again decrypts and enc is not consulted.
		gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size());
		gcry_cipher_close(h);
		return out;
	}
	std::vector<u8> ctx(LTC_SYMMETRIC_KEY > NETTLE_TWOFISH_CTX ? LTC_SYMMETRIC_KEY : NETTLE_TWOFISH_CTX);
	bool rev = m.n == N_TNEPRES;
	unsigned int bs = m.n == N_KHAZAD || m.n == N_XTEA ? 8 : 16;
	// The submission's order of Serpent: every byte string reversed.
	u8 rkey[32];
	// Runs only for tnepres, whose 32-byte key limit fits rkey. Key bytes 01 02 03 become 03 02
	// 01.
	for (unsigned int i = 0; i < klen && rev; i++)
		rkey[i] = key[klen - 1 - i];
	if (m.n == N_TWOFISH)
		nettle_twofish_set_key(ctx.data(), klen, key);
	else if (m.n == N_ANUBIS)
		anubis_setup(key, (int)klen, 0, ctx.data());
	else if (m.n == N_KHAZAD)
		khazad_setup(key, (int)klen, 0, ctx.data());
	else if (m.n == N_XTEA) {
		u8 swapped[16];
		// The key is swapped within words just as native_block swaps the data; the test's table
		// allows only 16-byte keys for XTEA.
		for (unsigned int k = 0; k < 16 && klen == 16; k++)
			swapped[k] = key[k ^ 3];
		xtea_setup(swapped, (int)klen, 0, ctx.data());
	}
	else
		nettle_serpent_set_key(ctx.data(), klen, rev ? rkey : key);
	u8 chain[16];
	if (iv)
		std::memcpy(chain, iv, bs);
	// Whole blocks only: with 16-byte blocks, the last 4 of 20 bytes would stay zero in the
	// output.
	for (size_t i = 0; i + bs <= in.size(); i += bs) {
		u8 b[16];
		// CBC mixes in the chain before the cipher when encrypting and after it when decrypting.
		// The reversed order takes the other branch and is never chained, which suits tnepres
		// being ECB only.
		for (unsigned int j = 0; j < bs; j++)
			b[j] = rev ? in[i + bs - 1 - j] : in[i + j] ^ (m.cbc && enc ? chain[j] : 0);
		native_block(m.n, ctx.data(), b, bs, enc);
		for (unsigned int j = 0; j < bs; j++)
			out[i + j] = rev ? b[bs - 1 - j] : b[j] ^ (m.cbc && !enc ? chain[j] : 0);
		// The next chain value is ciphertext either way: the output when encrypting, the input
		// when decrypting. in and out are separate buffers, so the input block is still intact.
		if (m.cbc)
			std::memcpy(chain, enc ? &out[i] : &in[i], bs);
	}
	return out;
}

int peer_setkey(crypto_tfm *tfm, const u8 *key, unsigned int klen)
{
	peer_cipher_ctx *ctx = (peer_cipher_ctx *)crypto_tfm_ctx(tfm);
	if (klen > sizeof(ctx->key) || (!evp_for(tfm->alg->name, klen) && !native_for(tfm->alg->name).n))
		return -EINVAL;
	std::memcpy(ctx->key, key, klen);
	ctx->klen = klen;
	return 0;
}

int peer_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes, bool enc)
{
	crypto_tfm *tfm = crypto_blkcipher_tfm(desc->tfm);
	peer_cipher_ctx *ctx = (peer_cipher_ctx *)crypto_tfm_ctx(tfm);
	const EVP_CIPHER *c = evp_for(tfm->alg->name, ctx->klen);
	bytes in = gather(src, nbytes), out(nbytes + 64);
	if (native_mode m = native_for(tfm->alg->name); m.n) {
		out = native_crypt(m, ctx->key, ctx->klen, (const u8 *)desc->info, in, enc);
		if (peer_fault && nbytes)
			out[nbytes - 1] ^= 1;
		scatter(dst, out);
		return 0;
	}
	// The nonce at the key's end, the IV, then a counter from 1.
	u8 ctrblk[16] = {};
	const u8 *iv = (const u8 *)desc->info;
	if (!std::strcmp(tfm->alg->name, "rfc3686(ctr(aes))")) {
		// 4 nonce bytes, 8 IV bytes and a 4-byte big-endian counter fill the block, so a counter
		// of 1 sits in byte 15. With a 20-byte key the nonce is bytes 16 to 19, which AES-128 does
		// not read as key.
		std::memcpy(ctrblk, ctx->key + ctx->klen - 4, 4);
		std::memcpy(ctrblk + 4, desc->info, 8);
		ctrblk[15] = 1;
		iv = ctrblk;
	}
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	int n = 0;
	EVP_CipherInit_ex(e, c, nullptr, ctx->key, iv, enc);
	// With padding on, decryption would hold the last block back for a Final call. Off, Update
	// delivers every whole block at once, in both directions.
	EVP_CIPHER_CTX_set_padding(e, 0);
	EVP_CipherUpdate(e, out.data(), &n, in.data(), (int)nbytes);
	EVP_CIPHER_CTX_free(e);
	out.resize(nbytes);
	if (peer_fault && nbytes)
		out[nbytes - 1] ^= 1;
	scatter(dst, out);
	return 0;
}
int peer_encrypt(blkcipher_desc *d, sg_entry *dst, sg_entry *src, unsigned int n) { return peer_crypt(d, dst, src, n, true); }
int peer_decrypt(blkcipher_desc *d, sg_entry *dst, sg_entry *src, unsigned int n) { return peer_crypt(d, dst, src, n, false); }

// Key limits count everything passed to setkey, so rfc3686 has 20 to 36: an AES key plus 4 nonce
// bytes. The callbacks dispatch on the name given here.
crypto_alg peer_mode(const char *name, unsigned int blocksize, unsigned int ivsize, unsigned int minkey,
		     unsigned int maxkey)
{
	crypto_alg a{};
	a.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	a.blocksize = blocksize;
	a.ctxsize = sizeof(peer_cipher_ctx);
	a.type = &crypto_blkcipher_type;
	std::strcpy(a.name, name);
	std::snprintf(a.driver_name, CRYPTO_MAX_ALG_NAME, "%s-peer", name);
	a.u.blkcipher = {peer_setkey, peer_encrypt, peer_decrypt, nullptr, minkey, maxkey, ivsize};
	return a;
}

// --- AEADs: GCM and CCM, the IV of CCM being L-1 and the nonce. ---
struct peer_aead_ctx {
	// Holds up to a 32-byte AES key with RFC 4309's 3 salt bytes after it, 35 in all.
	u8 key[36];
	unsigned int klen;
	unsigned int authsize;
};

bool is_rfc4309(crypto_aead *tfm) { return !std::strcmp(crypto_aead_tfm(tfm)->alg->name, "rfc4309(ccm(aes))"); }

int peer_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int klen)
{
	peer_aead_ctx *ctx = (peer_aead_ctx *)crypto_aead_ctx(tfm);
	// Without the salt, 19 bytes give AES-128. A length under 3 wraps to a huge value and fails
	// the size checks.
	unsigned int aes = is_rfc4309(tfm) ? klen - 3 : klen;
	if (klen > sizeof(ctx->key) || (aes != 16 && aes != 24 && aes != 32))
		return -EINVAL;
	std::memcpy(ctx->key, key, klen);
	ctx->klen = klen;
	return 0;
}
int peer_aead_setauthsize(crypto_aead *tfm, unsigned int as)
{
	((peer_aead_ctx *)crypto_aead_ctx(tfm))->authsize = as;
	return 0;
}

// Drives OpenSSL in the order its AEAD interface needs: cipher, nonce length, CCM's tag setting,
// key and nonce, associated data, then data. The result is built in a linear buffer, so req->dst
// is written only after success.
int peer_aead_crypt(aead_request *req, bool enc)
{
	crypto_aead *tfm = crypto_aead_reqtfm(req);
	peer_aead_ctx *ctx = (peer_aead_ctx *)crypto_aead_ctx(tfm);
	bool rfc4309 = is_rfc4309(tfm);
	bool ccm = rfc4309 || !std::strcmp(crypto_aead_tfm(tfm)->alg->name, "ccm(aes)");
	unsigned int as = crypto_aead_authsize(tfm), klen = rfc4309 ? ctx->klen - 3 : ctx->klen;
	const EVP_CIPHER *c = ccm ? (klen == 16 ? EVP_aes_128_ccm() : klen == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm())
				  : (klen == 16 ? EVP_aes_128_gcm() : klen == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm());
	const u8 *iv = req->iv;
	int ivlen = 12;
	u8 nonce[11];
	if (rfc4309) {
		// The salt at the key's end, then the IV.
		std::memcpy(nonce, ctx->key + klen, 3);
		std::memcpy(nonce + 3, req->iv, 8);
		iv = nonce;
		ivlen = 11;
	} else if (ccm) {
		// The first IV byte is L-1, and the nonce has 15-L bytes: a first byte of 1 means L = 2
		// and a 13-byte nonce starting at the second byte.
		ivlen = 15 - (iv[0] + 1);
		iv++;
	}
	bytes assoc = gather(req->assoc, req->assoclen);
	// On decryption cryptlen includes the tag; a shorter input would make the subtraction below
	// wrap.
	if (!enc && req->cryptlen < as)
		return -EINVAL;
	unsigned int len = enc ? req->cryptlen : req->cryptlen - as;
	bytes in = gather(req->src, req->cryptlen), out(len + as + 16);
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	int n = 0, ok = 1;
	EVP_CipherInit_ex(e, c, nullptr, nullptr, nullptr, enc);
	EVP_CIPHER_CTX_ctrl(e, ccm ? EVP_CTRL_CCM_SET_IVLEN : EVP_CTRL_GCM_SET_IVLEN, ivlen, nullptr);
	// CCM needs the tag length before the key. Encryption passes just the length, decryption also
	// the expected tag.
	if (ccm)
		EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_CCM_SET_TAG, (int)as, enc ? nullptr : in.data() + len);
	EVP_CipherInit_ex(e, nullptr, nullptr, ctx->key, iv, enc);
	// CCM encodes the total text length into its first block, so it has to be announced before any
	// data.
	if (ccm)
		EVP_CipherUpdate(e, nullptr, &n, nullptr, (int)len);
	if (!assoc.empty())
		EVP_CipherUpdate(e, nullptr, &n, assoc.data(), (int)assoc.size());
	// OpenSSL's CCM wants a data pointer even for no data.
	static const u8 none[1] = {};
	// For CCM this one call also checks the tag when decrypting, so its result is final.
	ok = EVP_CipherUpdate(e, out.data(), &n, len ? in.data() : none, (int)len);
	if (!ccm) {
		// GCM compares the tag in the Final call, so the expected value is set before it.
		if (!enc)
			EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_SET_TAG, (int)as, in.data() + len);
		int m = 0;
		ok = ok && EVP_CipherFinal_ex(e, out.data() + n, &m);
	}
	if (enc)
		EVP_CIPHER_CTX_ctrl(e, ccm ? EVP_CTRL_CCM_GET_TAG : EVP_CTRL_GCM_GET_TAG, (int)as, out.data() + len);
	EVP_CIPHER_CTX_free(e);
	if (!ok)
		return -EBADMSG;
	out.resize(enc ? len + as : len);
	if (peer_fault && !out.empty())
		out[out.size() - 1] ^= 1;
	scatter(req->dst, out);
	return 0;
}
int peer_aead_encrypt(aead_request *req) { return peer_aead_crypt(req, true); }
int peer_aead_decrypt(aead_request *req) { return peer_aead_crypt(req, false); }

crypto_alg peer_aead(const char *name, unsigned int ivsize)
{
	crypto_alg a{};
	a.flags = CRYPTO_ALG_TYPE_AEAD;
	a.blocksize = 1;
	a.ctxsize = sizeof(peer_aead_ctx);
	a.type = &crypto_aead_type;
	std::strcpy(a.name, name);
	std::snprintf(a.driver_name, CRYPTO_MAX_ALG_NAME, "%s-peer", name);
	a.u.aead = {peer_aead_setkey, peer_aead_setauthsize, peer_aead_encrypt, peer_aead_decrypt, nullptr, nullptr,
		    nullptr, ivsize, 16};
	return a;
}

// --- Compressors: raw deflate (2 KiB window, the largest memory level)
// through the tree's own zlib, and the reference LZO library. ---
voidpf z_alloc(voidpf, uInt n, uInt size) { return std::calloc(n, size); }
void z_free(voidpf, voidpf p) { std::free(p); }

// dlen is the room in dst on entry and the number of bytes produced on return.
int peer_comp(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, bool comp)
{
	if (!std::strcmp(tfm->alg->name, "lzo")) {
		std::vector<u8> wrk(LZO1X_1_WRKMEM);
		size_t n = *dlen;
		int r = comp ? lzo1x_1_compress(src, slen, dst, &n, wrk.data())
			     : lzo1x_decompress_safe(src, slen, dst, &n, nullptr);
		if (r)
			return -EINVAL;
		*dlen = (unsigned int)n;
	} else {
		z_stream z = {};
		z.zalloc = z_alloc;
		z.zfree = z_free;
		// Negative window bits mean raw deflate without header or checksum, and 11 means 2^11 =
		// 2048 bytes. Both directions have to agree on it.
		int r = comp ? deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 9, Z_DEFAULT_STRATEGY)
			     : inflateInit2(&z, -11);
		if (r != Z_OK)
			return -EINVAL;
		z.next_in = (Bytef *)src;
		z.avail_in = slen;
		z.next_out = dst;
		z.avail_out = *dlen;
		// All input and all output room are given at once, so anything short of Z_STREAM_END means
		// the result did not fit or the input was bad.
		r = comp ? deflate(&z, Z_FINISH) : inflate(&z, Z_FINISH);
		*dlen = (unsigned int)z.total_out;
		// The stream is ended before the result is checked, so the failure path frees its memory
		// too.
		comp ? deflateEnd(&z) : inflateEnd(&z);
		if (r != Z_STREAM_END)
			return -EINVAL;
	}
	if (peer_fault && *dlen)
		dst[*dlen - 1] ^= 1;
	return 0;
}
int peer_compress(crypto_tfm *t, const u8 *s, unsigned int sl, u8 *d, unsigned int *dl) { return peer_comp(t, s, sl, d, dl, true); }
int peer_decompress(crypto_tfm *t, const u8 *s, unsigned int sl, u8 *d, unsigned int *dl) { return peer_comp(t, s, sl, d, dl, false); }

// --- The X9.31 generator over OpenSSL's AES-128: seed V, key, DT. ---
struct peer_rng_ctx {
	// The field order is the layout of the 48-byte seed, which peer_rng_reset copies over the
	// struct as a whole.
	u8 v[16], key[16], dt[16];
};
// One state for all instances: the callbacks ignore their crypto_rng argument.
peer_rng_ctx rng_state;

void aes128(const u8 *key, const u8 *in, u8 *out)
{
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	int n = 0;
	EVP_CipherInit_ex(e, EVP_aes_128_ecb(), nullptr, key, nullptr, 1);
	EVP_CIPHER_CTX_set_padding(e, 0);
	EVP_CipherUpdate(e, out, &n, in, 16);
	EVP_CIPHER_CTX_free(e);
}
int peer_rng_get(crypto_rng *, u8 *out, unsigned int n)
{
	peer_rng_ctx &c = rng_state;
	// Each round encrypts DT to I, outputs R = E(I ^ V) and sets the next V to E(R ^ I).
	for (unsigned int done = 0; done < n; done += 16) {
		u8 i[16], x[16], r[16];
		aes128(c.key, c.dt, i);
		for (int k = 0; k < 16; k++)
			x[k] = i[k] ^ c.v[k];
		aes128(c.key, x, r);
		for (int k = 0; k < 16; k++)
			x[k] = r[k] ^ i[k];
		aes128(c.key, x, c.v);
		// Adds one to DT as a big-endian number, carrying while a byte wraps to zero: an ending of
		// 00 FF becomes 01 00.
		for (int k = 15; k >= 0 && !++c.dt[k]; k--)
			;
		std::memcpy(out + done, r, n - done < 16 ? n - done : 16);
	}
	if (peer_fault)
		out[n - 1] ^= 1;
	return (int)n;
}
int peer_rng_reset(crypto_rng *, u8 *seed, unsigned int len)
{
	if (len != 48)
		return -EINVAL;
	std::memcpy(&rng_state, seed, 48);
	return 0;
}

// Registers the peer, faulty or not, then asks for it by name the way a
// user would: true when it was handed out (its vectors passed).
template <typename Reg, typename Alloc, typename Unreg>
bool passes(bool fault, Reg reg, Alloc alloc, Unreg unreg, std::string &log)
{
	host_log_take();
	// The fault is on during both registration and allocation, so it is in force whichever of them
	// runs the vectors.
	peer_fault = fault;
	EXPECT_EQ(0, reg());
	bool ok = alloc();
	peer_fault = false;
	log = host_log_take();
	// Runs even after a refused allocation. The description is a local of the calling test, so it
	// must be unregistered before the test moves on; alloc has to free its handle first.
	EXPECT_EQ(0, unreg());
	return ok;
}

TEST(CryptoPeer, HashAndHmacEntriesAgreeWithOpenssl)
{
	struct {
		const char *name;
		unsigned int ds, bs;
	} cases[] = {{"sha224", 28, 64}, {"sha256", 32, 64}, {"sha384", 48, 128}, {"sha512", 64, 128}, {"rmd160", 20, 64},
		     {"tgr192", 24, 64}, {"tgr160", 20, 64}, {"tgr128", 16, 64}, {"wp512", 64, 64}, {"wp384", 48, 64},
		     {"wp256", 32, 64}};
	for (bool fault : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (fault ? " faulty" : ""));
			shash_alg a = peer_hash(c.name, c.ds, c.bs);
			std::string log;
			bool ok = passes(fault, [&] { return crypto_register_shash(&a); },
					 [&] {
						 crypto_shash *tfm = crypto_alloc_shash(c.name, 0, 0);
						 bool got = !IS_ERR(tfm);
						 if (got)
							 crypto_free_shash(tfm);
						 // HMAC over it runs its own entry.
						 std::string h = std::string("hmac(") + c.name + ")";
						 // HMAC is tried only if the plain hash was handed out, and a refusal of
						 // either makes the result false.
						 if (got) {
							 tfm = crypto_alloc_shash(h.c_str(), 0, 0);
							 got = !IS_ERR(tfm);
							 if (got)
								 crypto_free_shash(tfm);
						 }
						 return got;
					 },
					 [&] { return crypto_unregister_shash(&a); }, log);
			EXPECT_EQ(!fault, ok) << log;
			// The faulty run must fail at the first vector of the plain hash under the peer's
			// driver name, which shows that the refusal came from the self-test and not from
			// something else.
			if (fault)
				EXPECT_NE(std::string::npos, log.find(std::string("alg: hash: Test 1 failed for ") + c.name + "-peer"))
					<< log;
			else
				EXPECT_EQ(std::string::npos, log.find("alg: hash:")) << log;
		}
	}
}

TEST(CryptoPeer, ModeEntriesAgreeWithOpenssl)
{
	struct {
		const char *name;
		unsigned int bs, ivsize, minkey, maxkey;
	} cases[] = {{"ctr(aes)", 1, 16, 16, 32}, {"rfc3686(ctr(aes))", 1, 8, 20, 36}, {"ecb(des3_ede)", 8, 0, 24, 24}, {"cbc(des3_ede)", 8, 8, 24, 24},
		     {"ecb(camellia)", 16, 0, 16, 32}, {"cbc(camellia)", 16, 16, 16, 32}, {"ecb(twofish)", 16, 0, 16, 32},
		     {"cbc(twofish)", 16, 16, 16, 32}, {"ecb(serpent)", 16, 0, 0, 32}, {"ecb(tnepres)", 16, 0, 0, 32},
		     {"ecb(anubis)", 16, 0, 16, 40}, {"cbc(anubis)", 16, 16, 16, 40}, {"ecb(khazad)", 8, 0, 16, 16},
		     {"ecb(xtea)", 8, 0, 16, 16}, {"salsa20", 1, 8, 16, 32}};
	for (bool fault : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (fault ? " faulty" : ""));
			crypto_alg a = peer_mode(c.name, c.bs, c.ivsize, c.minkey, c.maxkey);
			std::string log;
			bool ok = passes(fault, [&] { return crypto_register_alg(&a); },
					 [&] {
						 crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(c.name, 0, 0);
						 if (IS_ERR(tfm))
							 return false;
						 crypto_free_ablkcipher(tfm);
						 return true;
					 },
					 [&] { return crypto_unregister_alg(&a); }, log);
			EXPECT_EQ(!fault, ok) << log;
			if (fault)
				EXPECT_NE(std::string::npos, log.find("alg: skcipher: Test 1 failed on encryption for ")) << log;
			else
				EXPECT_EQ(std::string::npos, log.find("alg: skcipher:")) << log;
		}
	}
}

// GCM, CCM and CCM in RFC 4309's layout with the table's vectors: associated data, chunked
// requests, and the tampered tags the decryption sets expect refused.
TEST(CryptoPeer, AeadEntriesAgreeWithOpenssl)
{
	// The IV sizes follow what peer_aead_crypt reads: 12 nonce bytes for GCM, 16 for CCM with its
	// leading length byte, 8 for RFC 4309, whose other 3 come from the key.
	struct {
		const char *name;
		unsigned int ivsize;
	} cases[] = {{"gcm(aes)", 12}, {"ccm(aes)", 16}, {"rfc4309(ccm(aes))", 8}};
	for (bool fault : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (fault ? " faulty" : ""));
			crypto_alg a = peer_aead(c.name, c.ivsize);
			std::string log;
			bool ok = passes(fault, [&] { return crypto_register_alg(&a); },
					 [&] {
						 crypto_aead *tfm = crypto_alloc_aead(c.name, 0, 0);
						 if (IS_ERR(tfm))
							 return false;
						 crypto_free_aead(tfm);
						 return true;
					 },
					 [&] { return crypto_unregister_alg(&a); }, log);
			EXPECT_EQ(!fault, ok) << log;
			if (fault)
				EXPECT_NE(std::string::npos, log.find("alg: aead: Test ")) << log;
			else
				EXPECT_EQ(std::string::npos, log.find("alg: aead:")) << log;
		}
	}
}

// Deflate (the tree's zlib) and LZO in both directions, and the X9.31
// generator over AES with its seed laid out as V, key, DT.
TEST(CryptoPeer, CompressorAndGeneratorEntriesAgreeWithTheirPeers)
{
	for (bool fault : {false, true}) {
		for (const char *name : {"deflate", "lzo", "ansi_cprng"}) {
			SCOPED_TRACE(std::string(name) + (fault ? " faulty" : ""));
			// The generator needs other callbacks, another type and another log text than the
			// compressors, so this flag picks between them throughout.
			bool rng = !std::strcmp(name, "ansi_cprng");
			crypto_alg a{};
			std::strcpy(a.name, name);
			std::snprintf(a.driver_name, CRYPTO_MAX_ALG_NAME, "%s-peer", name);
			if (rng) {
				a.flags = CRYPTO_ALG_TYPE_RNG;
				a.type = &crypto_rng_type;
				a.u.rng = {peer_rng_get, peer_rng_reset, 48};
			} else {
				a.flags = CRYPTO_ALG_TYPE_COMPRESS;
				a.u.compress = {peer_compress, peer_decompress};
			}
			u32 type = rng ? CRYPTO_ALG_TYPE_RNG : CRYPTO_ALG_TYPE_COMPRESS;
			std::string log;
			bool ok = passes(fault, [&] { return crypto_register_alg(&a); },
					 [&] {
						 crypto_tfm *tfm = crypto_alloc_base(name, type, CRYPTO_ALG_TYPE_MASK);
						 if (IS_ERR(tfm))
							 return false;
						 crypto_free_tfm(tfm);
						 return true;
					 },
					 [&] { return crypto_unregister_alg(&a); }, log);
			EXPECT_EQ(!fault, ok) << log;
			// The expected texts number the first vector differently: 0 for the generator, 1 for
			// the compressors.
			if (fault)
				EXPECT_NE(std::string::npos,
					  log.find(rng ? "alg: cprng: Test 0 failed for ansi_cprng-peer"
						       : "alg: comp: Compression test 1 failed for "))
					<< log;
			else
				EXPECT_EQ(std::string::npos, log.find("alg: ")) << log;
		}
	}
}

} // namespace
