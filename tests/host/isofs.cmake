# ISO 9660's recorded dates and name translations.
vorix_host_test(isofs_names_test TESTS isofs_names_test.cc KERNEL fs/isofs/util.cc fs/nls/nls_base.cc
  fs/nls/nls_iso8859-1.cc kernel/locking/spinlock.cc)
