# Identifier allocators, the radix tree, checksums, netlink attributes,
# CRCs, digests and the fast pseudo-random generator.
vorix_host_test(idr_test TESTS idr_test.cc KERNEL lib/idr.cc lib/find_bit.cc)
vorix_host_test(radix_tree_test TESTS radix_tree_test.cc KERNEL lib/radix-tree.cc)
vorix_host_test(checksum_test TESTS checksum_test.cc KERNEL lib/checksum.cc)
vorix_host_test(nlattr_test TESTS nlattr_test.cc KERNEL lib/nlattr.cc)
# The library CRC32C runs through the crypto API's "crc32c" hash.
vorix_host_test(crc_test TESTS crc_test.cc crypto_env.cc KERNEL lib/crc32.cc crypto/api.cc crypto/algapi.cc
                crypto/cipher.cc crypto/shash.cc crypto/ahash.cc crypto/scatterwalk.cc crypto/hmac.cc crypto/md5.cc crypto/sha1_generic.cc crypto/crc32c.cc
                crypto/aead.cc crypto/blkcipher.cc crypto/ablkcipher.cc crypto/chainiv.cc crypto/eseqiv.cc crypto/crypto_wq.cc crypto/rng.cc crypto/krng.cc crypto/algboss.cc crypto/testmgr.cc crypto/pcompress.cc lib/md5.cc lib/sha1.cc
                lib/libcrc32c.cc lib/hexdump.cc lib/scatterlist.cc kernel/notifier.cc kernel/locking/spinlock.cc)
vorix_host_test(digest_test TESTS digest_test.cc KERNEL lib/md5.cc lib/sha1.cc lib/halfmd4.cc)
vorix_host_test(random32_test TESTS random32_test.cc KERNEL lib/random32.cc)
vorix_host_test(bitrev_test TESTS bitrev_test.cc KERNEL lib/bitrev.cc)
# Register accessors over port and memory cookies.
vorix_host_test(iomap_test TESTS iomap_test.cc KERNEL lib/iomap.cc)
# Scatterlist tables, their walk, the mapping iterator and buffer copies.
vorix_host_test(scatterlist_test TESTS scatterlist_test.cc KERNEL lib/scatterlist.cc)
