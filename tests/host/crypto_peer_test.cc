// The self-test table's vectors for algorithms this system does not
// build in, checked by registering the host's OpenSSL as those algorithms:
// each must pass its entry (the vectors and the procedures agree with an
// independent implementation), and one that is wrong in one byte must not.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "crypto/aead.h"
#include "crypto/blkcipher.h"
#include "crypto/hash.h"
#include "crypto/internal.h"
#include "crypto/scatterwalk.h"
#include "crypto/skcipher.h"
#include "crypto_env.h"
#include "crypto_peer_lib.h"
#include "host_support.h"

namespace {

using bytes = std::vector<u8>;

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
struct peer_hash_state {
	u32 len;
	u8 buf[PEER_BUF];
};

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
	EVP_MD *md = EVP_MD_fetch(nullptr, md_name(crypto_shash_alg(desc->tfm)->base.name), nullptr);
	unsigned int n = 0;
	if (!md || !EVP_Digest(s->buf, s->len, out, &n, md, nullptr))
		return -EIO;
	EVP_MD_free(md);
	if (peer_fault)
		out[n - 1] ^= 1;
	return 0;
}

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
	u8 key[64];
	unsigned int klen;
};

const EVP_CIPHER *evp_for(const char *alg, unsigned int klen)
{
	std::string a = alg;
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

int peer_setkey(crypto_tfm *tfm, const u8 *key, unsigned int klen)
{
	peer_cipher_ctx *ctx = (peer_cipher_ctx *)crypto_tfm_ctx(tfm);
	if (klen > sizeof(ctx->key) || !evp_for(tfm->alg->name, klen))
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
	// The nonce at the key's end, the IV, then a counter from 1.
	u8 ctrblk[16] = {};
	const u8 *iv = (const u8 *)desc->info;
	if (!std::strcmp(tfm->alg->name, "rfc3686(ctr(aes))")) {
		std::memcpy(ctrblk, ctx->key + ctx->klen - 4, 4);
		std::memcpy(ctrblk + 4, desc->info, 8);
		ctrblk[15] = 1;
		iv = ctrblk;
	}
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	int n = 0;
	EVP_CipherInit_ex(e, c, nullptr, ctx->key, iv, enc);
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
	u8 key[36];
	unsigned int klen;
	unsigned int authsize;
};

bool is_rfc4309(crypto_aead *tfm) { return !std::strcmp(crypto_aead_tfm(tfm)->alg->name, "rfc4309(ccm(aes))"); }

int peer_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int klen)
{
	peer_aead_ctx *ctx = (peer_aead_ctx *)crypto_aead_ctx(tfm);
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
		ivlen = 15 - (iv[0] + 1);
		iv++;
	}
	bytes assoc = gather(req->assoc, req->assoclen);
	if (!enc && req->cryptlen < as)
		return -EINVAL;
	unsigned int len = enc ? req->cryptlen : req->cryptlen - as;
	bytes in = gather(req->src, req->cryptlen), out(len + as + 16);
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	int n = 0, ok = 1;
	EVP_CipherInit_ex(e, c, nullptr, nullptr, nullptr, enc);
	EVP_CIPHER_CTX_ctrl(e, ccm ? EVP_CTRL_CCM_SET_IVLEN : EVP_CTRL_GCM_SET_IVLEN, ivlen, nullptr);
	if (ccm)
		EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_CCM_SET_TAG, (int)as, enc ? nullptr : in.data() + len);
	EVP_CipherInit_ex(e, nullptr, nullptr, ctx->key, iv, enc);
	if (ccm)
		EVP_CipherUpdate(e, nullptr, &n, nullptr, (int)len);
	if (!assoc.empty())
		EVP_CipherUpdate(e, nullptr, &n, assoc.data(), (int)assoc.size());
	// OpenSSL's CCM wants a data pointer even for no data.
	static const u8 none[1] = {};
	ok = EVP_CipherUpdate(e, out.data(), &n, len ? in.data() : none, (int)len);
	if (!ccm) {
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

// Registers the peer, faulty or not, then asks for it by name the way a
// user would: true when it was handed out (its vectors passed).
template <typename Reg, typename Alloc, typename Unreg>
bool passes(bool fault, Reg reg, Alloc alloc, Unreg unreg, std::string &log)
{
	host_log_take();
	peer_fault = fault;
	EXPECT_EQ(0, reg());
	bool ok = alloc();
	peer_fault = false;
	log = host_log_take();
	EXPECT_EQ(0, unreg());
	return ok;
}

TEST(CryptoPeer, HashAndHmacEntriesAgreeWithOpenssl)
{
	struct {
		const char *name;
		unsigned int ds, bs;
	} cases[] = {{"sha224", 28, 64}, {"sha256", 32, 64}, {"sha384", 48, 128}, {"sha512", 64, 128}, {"rmd160", 20, 64}};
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
		     {"ecb(camellia)", 16, 0, 16, 32}, {"cbc(camellia)", 16, 16, 16, 32}};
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

} // namespace
