# The crypto API: registry, manager, self-tests, synchronous hashes, HMAC
# and the built-in algorithms, checked against the standards' vectors and
# the host's own digest tools.
set(VORIX_CRYPTO_HOST_KERNEL crypto/api.cc crypto/algapi.cc crypto/cipher.cc crypto/shash.cc crypto/ahash.cc crypto/scatterwalk.cc crypto/blkcipher.cc crypto/ablkcipher.cc crypto/chainiv.cc crypto/eseqiv.cc crypto/crypto_wq.cc crypto/pcompress.cc crypto/aead.cc crypto/hmac.cc
    crypto/md5.cc crypto/sha1_generic.cc crypto/crc32c.cc crypto/rng.cc crypto/krng.cc crypto/algboss.cc
    crypto/testmgr.cc lib/md5.cc lib/sha1.cc lib/libcrc32c.cc lib/hexdump.cc lib/scatterlist.cc kernel/notifier.cc
    kernel/locking/spinlock.cc)
vorix_host_test(crypto_test TESTS crypto_test.cc crypto_registry_test.cc crypto_blkcipher_test.cc crypto_selftest_test.cc crypto_env.cc
                KERNEL ${VORIX_CRYPTO_HOST_KERNEL})
# The table's vectors for algorithms not built in, against OpenSSL,
# libgcrypt, Nettle, LibTomCrypt, the reference LZO library and the tree's zlib
# registered in their place.
vorix_host_test(crypto_peer_test TESTS crypto_peer_test.cc crypto_env.cc KERNEL ${VORIX_CRYPTO_HOST_KERNEL}
                LIBS crypto gcrypt nettle tomcrypt -l:liblzo2.so.2 vorix_zlib_host)
target_include_directories(crypto_peer_test PRIVATE ${VORIX_ZLIB_DIR})
target_compile_definitions(crypto_peer_test PRIVATE Z_SOLO)
