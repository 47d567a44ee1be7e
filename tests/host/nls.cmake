# The character-set registry, the built-in code pages and the UTF-8/UTF-16
# conversions.
vorix_host_test(nls_test TESTS nls_test.cc KERNEL fs/nls/nls_base.cc fs/nls/nls_cp437.cc
  fs/nls/nls_ascii.cc fs/nls/nls_iso8859-1.cc fs/nls/nls_utf8.cc kernel/locking/spinlock.cc)
