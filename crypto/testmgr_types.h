/*
 * Defines the known-answer vectors for each kind of algorithm, the suites that group them, and the
 * descriptor that ties a suite to an algorithm name. A procedure gets the whole descriptor and
 * finds its vectors through the suite union, with a count beside each vector pointer. Ciphers,
 * AEADs and compressors keep one list per direction, so the two may differ in length. Binary data
 * is held as plain character pointers with separate length fields, because it may contain zero
 * bytes.
 */
#pragma once
// The self-tests' vector records and descriptors, shared by the table
// (crypto/testmgr.h) and the procedures that run them (crypto/testmgr.cc).
#include "vorix/types.h"

struct hash_testvec {
	const char *key;
	const char *plaintext;
	const char *digest;
	unsigned char tap[8];
	unsigned char psize;
	unsigned char np;
	unsigned char ksize;
};

struct cipher_testvec {
	const char *key;
	const char *iv;
	const char *input;
	const char *result;
	unsigned short tap[8];
	int np;
	unsigned char fail;
	unsigned char wk;
	unsigned char klen;
	unsigned short ilen;
	unsigned short rlen;
};

struct aead_testvec {
	const char *key;
	const char *iv;
	const char *input;
	const char *assoc;
	const char *result;
	unsigned char tap[8];
	unsigned char atap[8];
	int np;
	int anp;
	unsigned char fail;
	unsigned char novrfy;
	unsigned char wk;
	unsigned char klen;
	unsigned short ilen;
	unsigned short alen;
	unsigned short rlen;
};

// Both buffers are inline, so every vector takes the full 1024 bytes of data space, and inlen and
// outlen must each stay within 512.
struct comp_testvec {
	int inlen, outlen;
	char input[512];
	char output[512];
};

struct pcomp_testvec {
	const void *params;
	u32 paramsize;
	int inlen, outlen;
	char input[512];
	char output[512];
};

struct cprng_testvec {
	const char *key;
	const char *dt;
	const char *v;
	const char *result;
	unsigned char klen;
	unsigned short dtlen;
	unsigned short vlen;
	unsigned short rlen;
	unsigned short loops;
};

struct hash_test_suite {
	const hash_testvec *vecs;
	unsigned int count;
};

struct cipher_test_suite {
	struct {
		const cipher_testvec *vecs;
		unsigned int count;
	} enc, dec;
};

struct aead_test_suite {
	struct {
		const aead_testvec *vecs;
		unsigned int count;
	} enc, dec;
};

struct comp_test_suite {
	struct {
		const comp_testvec *vecs;
		unsigned int count;
	} comp, decomp;
};

struct pcomp_test_suite {
	struct {
		const pcomp_testvec *vecs;
		unsigned int count;
	} comp, decomp;
};

struct cprng_test_suite {
	const cprng_testvec *vecs;
	unsigned int count;
};

struct alg_test_desc {
	const char *alg;
	int (*test)(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	// No tag says which member is in use; the procedure in test decides how the union is read, so
	// the two must be set as a pair.
	union {
		hash_test_suite hash;
		cipher_test_suite cipher;
		aead_test_suite aead;
		comp_test_suite comp;
		pcomp_test_suite pcomp;
		cprng_test_suite cprng;
	} suite;
};

// The procedures, for descriptors of the table and of tests alike.
extern "C" {
int alg_test_hash(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_crc32c(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_skcipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_aead(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_comp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_pcomp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_cprng(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_null(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_find_test(const char *alg);
// The descriptors, sorted by name.
extern const alg_test_desc alg_test_descs[];
// The array above is declared without a size, so sizeof cannot give users of this header its
// length.
extern const unsigned int alg_test_ndescs;
}
